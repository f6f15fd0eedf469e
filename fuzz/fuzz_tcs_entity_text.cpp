// The readable text form of entity arrays and entity ids: any input must
// parse or fail cleanly, and whatever parsed must write out again.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"

namespace {

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gen_message_hook = quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    TCS_ENTITY_ARRAY array;
    tcs_entity_array_parse(text.c_str(), array);
    char* written = tcs_entity_array_format(array);
    gen_free_hook(written);
    TCS_ID id;
    const char* end = nullptr;
    if (tcs_id_parse(text.c_str(), &end, &id) && (end < text.c_str() || end > text.c_str() + text.size())) {
        __builtin_trap();
    }
    return 0;
}
