// Character helpers shared by the path, file and environment units of the
// library (not for use outside src/shared). Case folding is ASCII only.
#pragma once

#include <cstddef>
#include <cstring>

namespace gen_detail {

inline bool is_sep(char c) { return c == '/' || c == '\\'; }
inline bool is_sep_or_colon(char c) { return c == '/' || c == '\\' || c == ':'; }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool has_drive(const char* p) { return p && is_ascii_letter(p[0]) && p[1] == ':'; }

// Case-insensitive equality of two whole strings; both NULL are equal.
inline bool equal_ci(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && fold(*a) == fold(*b)) ++a, ++b;
    return fold(*a) == fold(*b);
}

// Case-insensitive equality of n characters.
inline bool equal_ci_n(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
        if (!a[i]) return true;
    }
    return true;
}

// Path characters equal ignoring case, with '\\' equal to '/'.
inline bool path_char_equal(char a, char b) {
    if (is_sep(a) && is_sep(b)) return true;
    return fold(a) == fold(b);
}

inline bool ends_with_sep(const char* p) {
    size_t n = p ? std::strlen(p) : 0;
    return n > 0 && is_sep(p[n - 1]);
}

}  // namespace gen_detail
