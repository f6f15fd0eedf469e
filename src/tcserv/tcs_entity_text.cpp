#include "tcserv/tcs_entity_text.h"

#include <cstring>

#include "shared/gen_memory.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// C escapes for the control characters that have one; others go octal.
const char kEscapeFrom[] = "\a\b\t\n\v\f\r";
const char kEscapeTo[] = "abtnvfr";

}  // namespace

const char* tcs_text_read_hex(const char* text, uint64_t* value) {
    const char* at = text;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) at += 2;
    if (hex_digit(*at) < 0) return text;
    uint64_t v = 0;
    bool overflow = false;
    for (int d; (d = hex_digit(*at)) >= 0; ++at) {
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

void tcs_text_append_quoted(std::string& out, const char* text) {
    out += '"';
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        const char* esc = c != 0 ? std::strchr(kEscapeFrom, c) : nullptr;
        if (c == '"' || c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (esc) {
            out += '\\';
            out += kEscapeTo[esc - kEscapeFrom];
        } else if (c < 0x20 || c == 0x7f) {
            char octal[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7)), 0};
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

char* tcs_text_unquote(const char* text, size_t n) {
    char* result = static_cast<char*>(gen_calloc_hook(n + 1, 1));
    size_t out = 0;
    size_t i = 0;
    while (i < n) {
        char c = text[i++];
        if (c == '"') continue;
        if (c != '\\') {
            result[out++] = c;
            continue;
        }
        if (i >= n) break;  // a backslash at the end stands for nothing
        c = text[i++];
        const char* esc = std::strchr(kEscapeTo, c);
        if (c != 0 && esc) {
            result[out++] = kEscapeFrom[esc - kEscapeTo];
        } else if (c >= '0' && c <= '7') {
            unsigned v = static_cast<unsigned>(c - '0');
            for (int k = 0; k < 2 && i < n && text[i] >= '0' && text[i] <= '7'; ++k) v = v * 8 + (text[i++] - '0');
            result[out++] = static_cast<char>(v & 0xff);
        } else if (c == 'x') {
            unsigned v = 0;
            for (int k = 0; k < 2 && i < n && hex_digit(text[i]) >= 0; ++k) v = v * 16 + hex_digit(text[i++]);
            result[out++] = static_cast<char>(v);
        } else {
            result[out++] = c;
        }
    }
    return result;
}
