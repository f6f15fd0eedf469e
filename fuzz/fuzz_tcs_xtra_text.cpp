// The compact status text form: any input must parse or fail cleanly;
// whatever parsed must fill a record, and its text form must parse again.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "tcserv/tcs_xtra_customparsing.h"

namespace {

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gen_message_hook = quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    SharedString errors;
    JsonValue* object = tcs_xtra_custom_parse(text.c_str(), &errors);
    if (!object) return 0;
    TCS_XTRA xtra;
    tcs_xtra_init(&xtra);
    tcs_xtra_from_json(&xtra, object);
    char* formatted = tcs_xtra_format(&xtra);
    gen_free_hook(formatted);
    tcs_xtra_destroy(&xtra);

    TextBuffer written;
    tcs_xtra_custom_write(written, object);
    json_free(object);
    JsonValue* again = tcs_xtra_custom_parse(written.text(), &errors);
    if (!again) __builtin_trap();
    json_free(again);
    return 0;
}
