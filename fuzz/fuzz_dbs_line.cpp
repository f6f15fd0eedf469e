// Script lines as a user or a script file feeds them: one line per input
// line, run in a fresh context with the interpreter's own commands and a
// command that runs a nested line. Lines that open loops are dropped (a
// script may loop for ever on purpose); everything else, blocks of if,
// elif and else included, must end with a result code and leave no leak.
#include <cstdint>
#include <string>

#include "shared/dbscript/dbs_if.h"

namespace {

int32_t cmd_nest(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    std::string line = args->line;
    size_t blank = line.find(' ');
    return dbs_execute_command(context, blank == std::string::npos ? "" : line.c_str() + blank + 1, result);
}

void register_commands() {
    dbs_registry_reset();
    dbs_add_help_group("scripting", "Commands that are useful for scripting");
    dbs_add_script_command("help", "help [<command> | <group>]\n", "Prints help information\n", "server", dbs_cmd_help);
    dbs_add_script_command("listvars", "listvars\n", "Prints all variables\n", "scripting", dbs_cmd_listvars);
    dbs_add_script_command("print", "print <string>\n", "Prints the string\n", "scripting", dbs_cmd_print);
    dbs_add_script_command("undef", "undef <variable>\n", "Removes the variable\n", "scripting", dbs_cmd_undef);
    dbs_add_script_command("printcmds", nullptr, nullptr, nullptr, dbs_cmd_printcmds);
    dbs_add_script_command("nest", "nest <command>\n", "Runs a command\n", "scripting", cmd_nest);
    dbs_set_case_sensitive_names(false);
}

bool opens_loop(const std::string& line) {
    size_t at = line.find_first_not_of(" \t\n\r");
    if (at == std::string::npos) return false;
    return line.compare(at, 5, "while") == 0 || line.compare(at, 2, "do") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        register_commands();
        dbs_output_hook = [](void*, const char*) {};
        dbs_max_value_bytes = 1u << 16;
        return true;
    }();
    (void)once;
    std::string text(reinterpret_cast<const char*>(data), size);
    dbs_context* context = dbs_context_create(nullptr);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (opens_loop(line)) continue;
        dbs_value result{};
        dbs_execute_line(context, line.c_str(), &result);
        if (!result.held) dbs_value_free(&result);
    }
    dbs_context_destroy(context);
    return 0;
}
