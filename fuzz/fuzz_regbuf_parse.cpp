// Register values typed by the user: regbuf_parse on arbitrary text into
// regbufs of any size and byte order, checked against a digit-by-digit
// reference, then read into an infint and written back.
//
// Input: byte 0 the regbuf's length (mod 33), byte 1 its byte order (bit 0)
// and the base (bits 1-2: 0, 10, 16, 8), then the text up to the first NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbserv/infint/infint.h"
#include "dbserv/infint/regbuf.h"
#include "shared/gen_memory.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte n from the least significant end, whatever the order.
uint8_t byte_at(const regbuf& rb, uint32_t n) {
    return rb.data[rb.byte_order == REGBUF_LSB_FIRST ? n : rb.length - 1 - n];
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 300) return 0;
    uint32_t length = data[0] % 33;
    int32_t order = data[1] & 1;
    static const int bases[] = {0, 10, 16, 8};
    int base = bases[(data[1] >> 1) & 3];
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    text = text.c_str();

    regbuf rb;
    check(regbuf_alloc(&rb, length) == 1);
    for (uint32_t i = 0; i < length; ++i) rb.data[i] = static_cast<uint8_t>(0xa5 ^ (i * 37));
    rb.byte_order = order;
    uint8_t before[32];
    for (uint32_t i = 0; i < length; ++i) before[i] = byte_at(rb, i);

    int answer = regbuf_parse(&rb, text.c_str(), base);
    bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = prefixed ? text.substr(2) : text;
    uint8_t want[32];
    std::memcpy(want, before, sizeof want);
    if (base == 16 || prefixed) {
        bool good = !digits.empty();
        for (char c : digits) good = good && hex_value(c) >= 0;
        check((answer == 1) == good);
        if (good) {
            check(rb.byte_order == order);
            for (size_t k = 0; k < length && 2 * k < digits.size(); ++k) {
                size_t low = digits.size() - 1 - 2 * k;
                int v = hex_value(digits[low]);
                if (low > 0) v |= hex_value(digits[low - 1]) << 4;
                want[k] = static_cast<uint8_t>(v);
            }
        }
    } else {
        bool good = !text.empty();
        for (char c : text) good = good && c >= '0' && c <= '9';
        check((answer == 1) == good);
        if (good) {
            check(rb.byte_order == REGBUF_LSB_FIRST);
            // The exact number, one digit at a time; 300 digits fit in 128 bytes.
            uint8_t number[128] = {};
            for (char c : text) {
                unsigned carry = static_cast<unsigned>(c - '0');
                for (uint8_t& b : number) {
                    unsigned v = b * 10u + carry;
                    b = static_cast<uint8_t>(v);
                    carry = v >> 8;
                }
            }
            uint32_t used = 128;
            while (used > 0 && number[used - 1] == 0) --used;
            for (uint32_t k = 0; k < length && k < used; ++k) want[k] = number[k];
        }
    }
    if (answer == 1) {
        for (uint32_t i = 0; i < length; ++i) check(byte_at(rb, i) == want[i]);
    }

    char* hex = regbuf_to_hex(&rb);
    check(hex && std::strlen(hex) == 2 * static_cast<size_t>(length));
    gen_free_hook(hex);

    // The bytes as an unsigned value, and back.
    infint value(rb);
    char* text_form = value.toHex(nullptr, "_");
    check(text_form && std::strlen(text_form) < value.hexBufferSize("_"));
    gen_free_hook(text_form);
    regbuf again;
    check(value.toRegbuf(again, 0) == 1);
    if (length > 0) {
        check(again.length == length);
        for (uint32_t i = 0; i < length; ++i) check(byte_at(again, i) == byte_at(rb, i));
    }
    regbuf_free(&again);
    regbuf_free(&rb);
    return 0;
}
