/*
 * Converts between plain text and text with backslash escapes, with or without quotes. For
 * writing, gen_escape_quote runs escape_into twice, first to measure and then to fill the buffer.
 * For reading, gen_unescape steps through the text and leaves each escape to gen_parse_escape.
 * Most of the other functions only choose the quote character and the flags for these two.
 */
#include "shared/gen_escape.h"

#include <cstring>

#include "shared/gen_mbchar.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

// The lettered control escapes, both ways.
struct LetterEscape {
    char value;
    char letter;
};
// One table serves both directions, so a control character written as a letter is read back as the
// same byte.
constexpr LetterEscape kLetterEscapes[] = {
    {7, 'a'}, {8, 'b'}, {12, 'f'}, {10, 'n'}, {13, 'r'}, {9, 't'}, {11, 'v'},
};

int letter_value(char letter) {
    for (const LetterEscape& e : kLetterEscapes) {
        if (e.letter == letter) return static_cast<unsigned char>(e.value);
    }
    return -1;
}

char escape_letter(char value) {
    for (const LetterEscape& e : kLetterEscapes) {
        if (e.value == value) return e.letter;
    }
    return 0;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Writes the escaped form of s (when out is not NULL) and answers its
// length. Bytes 1..3 are written as one octal digit, or as three when an
// octal digit follows, so that reading the text back gives the same bytes.
size_t escape_into(const char* s, int c_escapes, char* out) {
    size_t n = 0;
    // Counts even when out is NULL, so the measuring and the writing pass follow the same path and
    // agree on the length.
    auto put = [&](char c) {
        if (out) out[n] = c;
        ++n;
    };
    for (const char* at = s; *at;) {
        int length = gen_mblen(at);
        if (length >= 2) {
            // Bytes of a multibyte character are copied unchanged, even one that equals a quote or
            // backslash. The test of *at stops at the terminator when the character is cut short.
            for (int i = 0; i < length && *at; ++i) put(*at++);
            continue;
        }
        char c = *at++;
        if (c == '"' || c == '\'' || c == '\\') {
            put('\\');
            put(c);
        } else if (c_escapes && (c >= 1 && c <= 3)) {
            put('\\');
            // Byte 1 before '7' becomes \0017, which reads back as 1 and '7'; written as \17 it
            // would be the single byte 15.
            if (is_octal(*at)) {
                put('0');
                put('0');
            }
            put(static_cast<char>('0' + c));
        } else if (c_escapes && escape_letter(c)) {
            put('\\');
            put(escape_letter(c));
        } else {
            put(c);
        }
    }
    return n;
}

}  // namespace

// Answers one byte value and moves the cursor past what it used. At the terminator it answers 0
// and stays put, but \0 also gives 0, so a caller has to test the text itself for the end.
int gen_parse_escape(const char** cursor) {
    if (!cursor || !*cursor) return 0;
    const char* at = *cursor;
    if (*at != '\\') {
        if (*at) *cursor = at + 1;
        return static_cast<unsigned char>(*at);
    }
    char c = at[1];
    if (c == '\0') {
        *cursor = at + 1;
        return 0;
    }
    if (is_octal(c)) {
        int value = 0;
        at += 1;
        // Three digits can reach 511, and the mask below keeps the low byte: \777 gives 255.
        for (int i = 0; i < 3 && is_octal(*at); ++i) value = value * 8 + (*at++ - '0');
        *cursor = at;
        return value & 0xFF;
    }
    if (c == 'x') {
        int value = 0;
        at += 2;
        // Takes two digits at most, so \x414 is 'A' followed by a plain '4'; with no digit the
        // value is 0.
        for (int i = 0; i < 2 && gen_hex_digit_value(static_cast<unsigned char>(*at)) >= 0; ++i) {
            value = value * 16 + gen_hex_digit_value(static_cast<unsigned char>(*at++));
        }
        *cursor = at;
        return value;
    }
    *cursor = at + 2;
    int lettered = letter_value(c);
    return lettered >= 0 ? lettered : static_cast<unsigned char>(c);
}

char* gen_escape_quote(const char* s, char quote, int c_escapes) {
    if (!s) return nullptr;
    size_t body = escape_into(s, c_escapes, nullptr);
    // Room for both quotes and the terminator.
    char* out = static_cast<char*>(gen_calloc_hook(1, body + 3));
    if (!out) return nullptr;
    char* at = out;
    if (quote) *at++ = quote;
    at += escape_into(s, c_escapes, at);
    if (quote) *at = quote;
    return out;
}

char* gen_quote_string(const char* s) { return gen_escape_quote(s, '"', 0); }

char* gen_quote_single(const char* s) { return gen_escape_quote(s, '\'', 0); }

char* gen_escape_string(const char* s) { return gen_escape_quote(s, 0, 1); }

// Drops the quote character wherever it stands, not just at the ends. With resolve set, an escaped
// quote survives because gen_parse_escape takes it together with its backslash; without resolve
// the backslash is copied and the quote dropped.
char* gen_unescape(const char* s, char quote, int resolve) {
    if (!s) return nullptr;
    // The result is never longer than s.
    char* out = static_cast<char*>(gen_calloc_hook(1, std::strlen(s) + 1));
    if (!out) return nullptr;
    char* w = out;
    for (const char* at = s; *at;) {
        if (quote && *at == quote) {
            ++at;
        } else if (resolve) {
            *w++ = static_cast<char>(gen_parse_escape(&at));
        } else {
            *w++ = *at++;
        }
    }
    return out;
}

char* gen_unquote(const char* s) {
    if (!s) return nullptr;
    // The first character picks the quote to drop, and the other kind stays in the text. Without a
    // leading quote nothing is dropped, but escapes are still resolved.
    char quote = (s[0] == '\'' || s[0] == '"') ? s[0] : 0;
    return gen_unescape(s, quote, 1);
}

char* gen_unquote_single(const char* s) { return gen_unescape(s, '\'', 1); }

char* gen_unquote_double(const char* s) { return gen_unescape(s, '"', 1); }

char* gen_unescape_string(const char* s) { return gen_unescape(s, 0, 1); }

int gen_needs_quotes(const char* s) { return (s && std::strpbrk(s, " \"")) ? 1 : 0; }

char* gen_quote_if_needed(const char* s, int escape) {
    if (!gen_needs_quotes(s)) return gen_strdup(s);
    if (escape) return gen_quote_string(s);
    return gen_strcat3("'", s, "'");
}

// Double-quoted text also has its escapes resolved, while single-quoted text loses only its outer
// quotes and keeps backslashes. This matches the two forms gen_quote_if_needed writes: 'a b' comes
// back as a b.
char* gen_strip_quotes(const char* s) {
    if (!s) return nullptr;
    if (s[0] == '"') return gen_unquote(s);
    if (s[0] != '\'') return gen_strdup(s);
    const char* body = s + 1;
    size_t n = std::strlen(body);
    // The closing quote is optional, and the length test keeps a lone ' from reading before body.
    if (n > 0 && body[n - 1] == '\'') --n;
    return gen_strndup(body, n);
}
