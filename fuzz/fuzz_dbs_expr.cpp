// Expression texts from script lines: evaluated in a context that holds
// an integer, a string and a nested list, with one command that adds its
// arguments. Every result must be an owned value or an error code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/dbscript/dbs_if.h"

namespace {

int32_t cmd_add(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    int32_t sum = 0;
    for (int32_t i = 1; i < args->count; ++i) {
        int32_t v = 0;
        if (dbs_arg_int(&args->words[i], &v) != 0) return DBS_ERR_BAD_PARAMETER;
        sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(v));
    }
    return dbs_result_set_int(result, sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        dbs_registry_reset();
        dbs_add_script_command("add", "add <n>...\n", "Adds integers\n", nullptr, cmd_add);
        dbs_set_case_sensitive_names(false);
        dbs_output_hook = [](void*, const char*) {};
        dbs_max_value_bytes = 1u << 16;
        return true;
    }();
    (void)once;
    std::string text(reinterpret_cast<const char*>(data), size);
    dbs_context* context = dbs_context_create(nullptr);
    dbs_execute_line(context, "i = 0x7FFFFFFF", nullptr);
    dbs_execute_line(context, "s = \"12\"", nullptr);
    dbs_execute_line(context, "l = {1, \"a\", {2, 3}}", nullptr);
    dbs_value v = dbs_evaluate(context, text.c_str());
    if (v.held) abort();
    if (v.kind == DBS_KIND_ERROR && (dbs_value_error_code(&v) <= 0 || dbs_value_error_code(&v) >= DBS_ERROR_COUNT)) {
        abort();
    }
    dbs_value_free(&v);
    dbs_context_destroy(context);
    return 0;
}
