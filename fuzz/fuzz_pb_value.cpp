// Probe value text: parsing any text into an empty slot and into values of
// several widths, then formatting the result (also through %v into short
// buffers). Input: byte 0 picks the width of the existing value (0: an
// empty slot) and byte 1 the output size; the rest is the text.
#include <cstdint>
#include <cstring>
#include <string>

#include "probe/pb_error.h"
#include "probe/pb_value.h"
#include "shared/gen_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t bits = data[0];
    long out_size = data[1];
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    pb_value* v = bits ? pb_value_new_bits(bits, 2) : nullptr;
    for (uint32_t mode = 0; mode < 2; ++mode) {
        if (pb_value_parse_ex(&v, bits ? 1 : 0, text.c_str(), mode) == 0 && v) {
            char out[300];
            pb_value_format(v, 0, 0, out, out_size);
            pb_value_format(v, 0, data[1] % 70, out, -1 < out_size ? static_cast<long>(sizeof out) : 0);
            pb_snprintf(out, static_cast<size_t>(out_size), "%v %*v", v, 1, v);
            char* copy = pb_value_to_new_text(v, 0, 0);
            gen_free_hook(copy);
        }
    }
    gen_free_hook(v);
    pb_error_clear();
    return 0;
}
