/*
 * Finds where tokens of configuration text end, copies them out, and converts quoted strings and
 * numbers, with no state between calls. The functions that copy words, identifiers and quoted
 * strings get the span from the matching end function and report that same end, so a parser can
 * step through text with one pointer. cfg_quote and cfg_unquote must change together:
 * cfg_escape_letter picks the letters that unescape_one turns back. The number functions meet in
 * parse_base and differ in base and suffix.
 */
#include "shared/libcxxutil/cfg_scan.h"

#include <cstring>

#include "shared/gen_mbchar.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ident_char(int c) { return is_letter(c) || cfg_is_digit(c) || c == '_'; }

bool is_octal(int c) { return c >= '0' && c <= '7'; }

// Length of the character at p when it takes two or more bytes, else 0.
int multibyte_length(const char* p) {
    // Callers take such a character whole, since in some encodings (Shift-JIS, for one) its second
    // byte can have the value of a backslash.
    int n = gen_mblen(p);
    return n >= 2 ? n : 0;
}

// The value of the escape after a backslash at *cursor (which points at
// the character after the backslash); *cursor moves past it.
int unescape_one(const char** cursor) {
    const char* p = *cursor;
    int c = static_cast<unsigned char>(*p++);
    switch (c) {
    case 'a': c = 7; break;
    case 'b': c = 8; break;
    case 'f': c = 12; break;
    case 'n': c = 10; break;
    case 'r': c = 13; break;
    case 't': c = 9; break;
    case 'v': c = 11; break;
    // At most two hex digits are taken: \x4A1 gives 4 * 16 + 10 = 74 and leaves the 1 as text.
    // With no digit after the x the result is byte 0.
    case 'x': {
        c = 0;
        for (int i = 0; i < 2; ++i) {
            int d = gen_hex_digit_value(static_cast<unsigned char>(*p));
            if (d < 0) break;
            c = c * 16 + d;
            ++p;
        }
        break;
    }
    // The first digit is at most 3, so three octal digits still fit a byte: \101 goes 1, 8, 65 and
    // \377 gives 255. A backslash before 4 to 7 takes the default case and yields that digit
    // itself.
    case '0': case '1': case '2': case '3': {
        c -= '0';
        for (int i = 0; i < 2 && is_octal(*p); ++i) c = c * 8 + (*p++ - '0');
        break;
    }
    default: break;  // the character itself: " ' ? \ and anything else
    }
    *cursor = p;
    return c;
}

// gen_strtoull's reading without its NULL exit: *end gets s when no digit
// was read.
uint64_t parse_base(const char* s, const char** end, int base) {
    if (!s) {
        if (end) *end = s;
        return 0;
    }
    char* e = nullptr;
    uint64_t v = gen_strtoull(s, &e, base);
    if (end) *end = e;
    return v;
}

}  // namespace

const char* cfg_skip_blanks(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    return s;
}

const char* cfg_trimmed_end(const char* s) {
    const char* e = s + strlen(s);
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
    return e;
}

const char* cfg_comment_start(const char* s) {
    if (!s) return nullptr;
    bool in_single = false, in_double = false;
    const char* p = s;
    for (; *p; ++p) {
        char c = *p;
        // A backslash hides the next character only inside quotes; outside them it is ordinary
        // text.
        if ((in_single || in_double) && c == '\\') {
            // The backslash was the last character: p + 1 is the terminator, and the loop must not
            // step over it.
            if (!p[1]) return p + 1;
            ++p;
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else if (c == '#' && !in_single && !in_double) {
            while (p > s && (p[-1] == ' ' || p[-1] == '\t')) --p;
            return p;
        }
    }
    return p;
}

bool cfg_is_word_char(int c) { return is_ident_char(c) || c == '"'; }

const char* cfg_word_end(const char* s) {
    if (*s == '"') {
        const char* p = s + 1;
        while (*p && *p != '"' && *p != '\n') ++p;
        return *p == '"' ? p + 1 : p;
    }
    while (is_ident_char(*s) || *s == '/') ++s;
    return s;
}

char* cfg_copy_word(const char* s, const char** end) {
    const char* e = cfg_word_end(s);
    if (end) *end = e;
    const char* from = s;
    const char* to = e;
    if (*s == '"') {
        ++from;
        // A closing quote is dropped only if there was one, so "abc without it keeps its three
        // letters. For a lone quote, from equals to, and the first test keeps the opening quote
        // from being taken off again, which would make the length negative.
        if (to > from && to[-1] == '"') --to;
    }
    return gen_strndup(from, static_cast<uint64_t>(to - from));
}

bool cfg_is_ident_start(int c) { return is_letter(c) || c == '_'; }

const char* cfg_ident_end(const char* s) {
    if (!cfg_is_ident_start(*s)) return s;
    ++s;
    while (is_ident_char(*s)) ++s;
    return s;
}

char* cfg_copy_ident(const char* s, const char** end) {
    const char* e = cfg_ident_end(s);
    if (end) *end = e;
    return gen_strndup(s, static_cast<uint64_t>(e - s));
}

int cfg_escape_letter(int c) {
    switch (c) {
    // Codes 1 to 3 follow the backslash as they are; unescape_one gives them back through its
    // default case.
    case 1: case 2: case 3: case '"': case '\'': case '\\': return c;
    case 7: return 'a';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 11: return 'v';
    case 12: return 'f';
    case 13: return 'r';
    default: return 0;
    }
}

bool cfg_is_quote(int c) { return c == '"'; }

const char* cfg_quoted_end(const char* s) {
    if (*s != '"') return s;
    const char* p = s + 1;
    while (*p && *p != '"') {
        if (*p == '\\' && p[1]) ++p;
        ++p;
    }
    return *p == '"' ? p + 1 : p;
}

void cfg_unquote(char* dst, const char* s) {
    const char* p = s + 1;
    for (;;) {
        if (int n = multibyte_length(p)) {
            // When dst equals s the areas overlap, hence memmove. Reading starts one byte ahead,
            // after the opening quote, and no step writes more than it reads, so dst never
            // overtakes p.
            memmove(dst, p, static_cast<size_t>(n));
            dst += n;
            p += n;
        } else if (*p == '\\' && p[1]) {
            ++p;
            *dst++ = static_cast<char>(unescape_one(&p));
        } else if (*p == '"' || !*p) {
            *dst = '\0';
            return;
        } else {
            *dst++ = *p++;
        }
    }
}

char* cfg_copy_unquoted(const char* s, const char** end) {
    const char* e = cfg_quoted_end(s);
    if (end) *end = e;
    if (*s != '"') return nullptr;
    // The unquoted text never outgrows the quoted one.
    char* out = static_cast<char*>(gen_calloc_hook(strlen(s) + 1, 1));
    cfg_unquote(out, s);
    return out;
}

char* cfg_quote(const char* s) {
    if (!s) return nullptr;
    size_t escapes = 0;
    for (const char* p = s; *p;) {
        if (int n = multibyte_length(p)) {
            p += n;
            continue;
        }
        if (cfg_escape_letter(static_cast<unsigned char>(*p))) ++escapes;
        ++p;
    }
    // Room for the text, a backslash per escape, two quotes and the terminator, which is not
    // written below but comes from the zeroed block: a"b needs 3 + 1 + 3 = 7 bytes. Both loops
    // must apply the same tests or the size is wrong.
    char* out = static_cast<char*>(gen_calloc_hook(strlen(s) + escapes + 3, 1));
    char* d = out;
    *d++ = '"';
    for (const char* p = s; *p;) {
        if (int n = multibyte_length(p)) {
            memcpy(d, p, static_cast<size_t>(n));
            d += n;
            p += n;
            continue;
        }
        int letter = cfg_escape_letter(static_cast<unsigned char>(*p));
        if (letter) {
            *d++ = '\\';
            *d++ = static_cast<char>(letter);
        } else {
            *d++ = *p;
        }
        ++p;
    }
    *d = '"';
    return out;
}

bool cfg_is_digit(int c) { return c >= '0' && c <= '9'; }

const char* cfg_number_end(const char* s) {
    const char* end = s;
    parse_base(s, &end, 0);
    return end;
}

uint64_t cfg_parse_number(const char* s, const char** end) { return parse_base(s, end, 0); }

const char* cfg_hex_number_end(const char* s) {
    const char* end = s;
    parse_base(s, &end, 16);
    return end;
}

uint64_t cfg_parse_hex_number(const char* s, const char** end) { return parse_base(s, end, 16); }

const char* cfg_size_number_end(const char* s) {
    const char* end = s;
    cfg_parse_size_number(s, &end);
    return end;
}

uint64_t cfg_parse_size_number(const char* s, const char** end) {
    const char* e = s;
    uint64_t v = parse_base(s, &e, 0);
    // A suffix counts only after digits, so K alone gives 0 with *end at s. 4K is 4 << 10 = 4096;
    // bits shifted beyond the 64th are lost. In 4KB the B is left to the caller.
    if (e != s) {
        int shift = *e == 'K' ? 10 : *e == 'M' ? 20 : *e == 'G' ? 30 : 0;
        if (shift) {
            v <<= shift;
            ++e;
        }
    }
    if (end) *end = e;
    return v;
}
