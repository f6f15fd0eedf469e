/*
 * Reads hexadecimal numbers and steps over blanks directly in the terminated text, without
 * copying.
 */
#include "tcserv/tcs_entity_text.h"

#include "shared/gen_number.h"

const char* tcs_text_read_hex(const char* text, uint64_t* value) {
    const char* at = text;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) at += 2;
    if (gen_hex_digit_value(*at) < 0) return text;
    uint64_t v = 0;
    bool overflow = false;
    for (int d; (d = gen_hex_digit_value(*at)) >= 0; ++at) {
        // Tested before the multiplication, which would wrap. The limit is 2^60-1 for every digit,
        // so 2^60 followed by one more digit sets the flag.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / 16) overflow = true;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    *value = overflow ? UINT64_MAX : v;
    return at;
}

bool tcs_text_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

const char* tcs_text_skip_blanks(const char* text) {
    while (tcs_text_is_blank(*text)) ++text;
    return text;
}
