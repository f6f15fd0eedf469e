/*
 * Compares, tests, searches and copies NUL-terminated texts with ASCII-only case folding. The
 * public functions are mostly thin wrappers that settle NULL, negative lengths and empty needles,
 * then call a shared helper with a limit and an ignore_case flag. The equality functions build on
 * the ordering helper, and the backward searches share one loop. The copying functions take
 * zero-filled blocks from gen_calloc_hook, which supplies the terminator, and the replacing ones
 * make the new copy before releasing the old text.
 */
#include "shared/gen_string.h"

#include <climits>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/genout.h"

namespace {

// Values outside 'A'..'Z' pass unchanged, so it serves callers that read bytes as signed as well
// as those that read them as unsigned.
int fold(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Three-way comparison of at most limit characters, bytes read as signed.
// The terminator orders below every byte, so the result is a consistent
// ordering even for bytes 0x80-0xFF (a text that ends first is smaller
// from both sides).
int compare3(const char* a, const char* b, uint64_t limit, bool ignore_case) {
    if (!a) a = "";
    if (!b) b = "";
    for (uint64_t i = 0; i < limit; ++i) {
        int ca = static_cast<signed char>(a[i]);
        int cb = static_cast<signed char>(b[i]);
        if (ignore_case) {
            ca = fold(ca);
            cb = fold(cb);
        }
        if (ca != cb) {
            // Without these two tests a byte such as 0x80, read as -128, would order below the
            // terminator: "ab" would come after "ab\x80" instead of before it.
            if (ca == 0) return -1;
            if (cb == 0) return 1;
            return ca < cb ? -1 : 1;
        }
        // Both texts end here; going on would read past their terminators.
        if (ca == 0) return 0;
    }
    return 0;
}

// NULL is settled before the limit is looked at, so NULL and "x" are unequal even for a limit of
// 0, for which two real strings are equal.
int equal3(const char* a, const char* b, uint64_t limit, bool ignore_case) {
    if (!a || !b) return a == b ? 1 : 0;
    return compare3(a, b, limit, ignore_case) == 0 ? 1 : 0;
}

// 1 when s begins with the first n characters of prefix (fewer when
// prefix is shorter); n < 0 means the whole prefix.
int prefix3(const char* s, const char* prefix, int64_t n, bool ignore_case) {
    if (!prefix) return 1;
    if (!s) return 0;
    // The end of s needs no test of its own: its NUL differs from the non-zero prefix character,
    // so the loop answers 0 before reading further.
    for (int64_t i = 0; (n < 0 || i < n) && prefix[i]; ++i) {
        int cs = static_cast<unsigned char>(s[i]);
        int cp = static_cast<unsigned char>(prefix[i]);
        if (ignore_case ? fold(cs) != fold(cp) : cs != cp) return 0;
    }
    return 1;
}

// Both texts must have n readable bytes; the search helpers ensure this by limiting the start
// position.
bool same_chars(const char* a, const char* b, size_t n, bool ignore_case) {
    if (!ignore_case) return std::memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Tries the start positions from left to right, the last being nt - nn. The caller has already
// dealt with NULL and with an empty needle.
char* search_forward(const char* text, const char* needle, bool ignore_case) {
    size_t nt = std::strlen(text);
    size_t nn = std::strlen(needle);
    if (nn > nt) return nullptr;
    for (size_t i = 0; i + nn <= nt; ++i) {
        if (same_chars(text + i, needle, nn, ignore_case)) return const_cast<char*>(text + i);
    }
    return nullptr;
}

char* search_backward(const char* text, const char* needle, bool ignore_case) {
    if (!text || !needle) return nullptr;
    size_t nt = std::strlen(text);
    size_t nn = std::strlen(needle);
    if (nn > nt) return nullptr;
    // The index is unsigned, so it is tested before the decrement and the loop ends after position
    // 0 without wrapping into the body. For "abab" and "ab" it starts at 3 and the body first sees
    // 2, which matches. An empty needle matches at nt, the terminator.
    for (size_t i = nt - nn + 1; i-- > 0;) {
        if (same_chars(text + i, needle, nn, ignore_case)) return const_cast<char*>(text + i);
    }
    return nullptr;
}

char* mapped_copy(const char* s, int (*map)(int)) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* out = static_cast<char*>(gen_calloc_hook(1, n + 1));
    if (!out) return nullptr;
    // The map receives 0-255, not negative values, and must return something that fits a byte.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(map(static_cast<unsigned char>(s[i])));
    return out;
}

}  // namespace

int gen_isspace(int c) { return (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') ? 1 : 0; }

int gen_isblank(int c) { return (c == ' ' || c == '\t') ? 1 : 0; }

int gen_isalnum(int c) {
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? 1 : 0;
}

int gen_isupper(int c) { return (c >= 'A' && c <= 'Z') ? 1 : 0; }

int gen_is_slash(int c) {
    // The narrowing drops the higher bits, so 0x12F counts as '/'.
    char ch = static_cast<char>(c);
    return (ch == '/' || ch == '\\') ? 1 : 0;
}

// A byte from 0x80 up gives 1 whether it was passed signed (negative, so up to 32) or unsigned
// (above 126).
int gen_is_separator_char(int c) { return (c == ';' || c <= 32 || c > 126) ? 1 : 0; }

int gen_is_blank_string(const char* s) {
    if (!s) return 0;
    for (; *s; ++s) {
        if (!gen_isblank(static_cast<unsigned char>(*s))) return 0;
    }
    return 1;
}

int gen_utf8_bom_length(const char* s) {
    // The tests run left to right and stop at the first mismatch, so a shorter text is not read
    // past its NUL.
    if (s && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
        static_cast<unsigned char>(s[2]) == 0xBF) {
        return 3;
    }
    return 0;
}

int gen_letter_case(const char* s) {
    if (!s) return 3;
    bool upper = false;
    bool lower = false;
    for (; *s; ++s) {
        if (*s >= 'A' && *s <= 'Z') upper = true;
        if (*s >= 'a' && *s <= 'z') lower = true;
        // Once both cases are seen the answer cannot change, so the scan ends early.
        if (upper && lower) return 2;
    }
    if (upper) return 0;
    return lower ? 1 : 3;
}

int32_t gen_strlen(const char* s) {
    size_t n = std::strlen(s);
    // A length of 2147483648 is one past the limit and would be returned as -2147483648 by the
    // cast below.
    if (n > static_cast<size_t>(INT32_MAX)) gen_error("result of strlen() call truncated");
    return static_cast<int32_t>(n);
}

int gen_strequal_cs(const char* a, const char* b) { return equal3(a, b, UINT64_MAX, false); }

int gen_strequal(const char* a, const char* b) { return equal3(a, b, UINT64_MAX, true); }

int gen_strnequal_cs(const char* a, const char* b, uint64_t n) { return equal3(a, b, n, false); }

int gen_strnequal(const char* a, const char* b, uint64_t n) { return equal3(a, b, n, true); }

// High bytes order differently here than in gen_strncmp: "\x80" is greater than "a" for this
// function and smaller for that one.
int gen_strcmp(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

int gen_strcasecmp(const char* a, const char* b) { return compare3(a, b, UINT64_MAX, true); }

int gen_strncmp(const char* a, const char* b, int n) {
    // n must be tested before the cast, which would turn -1 into the largest limit and compare the
    // whole texts.
    return n <= 0 ? 0 : compare3(a, b, static_cast<uint64_t>(n), false);
}

int gen_strncasecmp(const char* a, const char* b, int64_t n) {
    return n <= 0 ? 0 : compare3(a, b, static_cast<uint64_t>(n), true);
}

int gen_strprefix(const char* s, const char* prefix) { return prefix3(s, prefix, -1, false); }

int gen_strnprefix(const char* s, const char* prefix, int n) {
    // prefix3 takes a negative n as the whole prefix, so it is raised to 0 here, which matches any
    // non-NULL s.
    return prefix3(s, prefix, n < 0 ? 0 : n, false);
}

int gen_strprefix_nocase(const char* s, const char* prefix) { return prefix3(s, prefix, -1, true); }

int gen_strnprefix_nocase(const char* s, const char* prefix, int n) {
    return prefix3(s, prefix, n < 0 ? 0 : n, true);
}

int gen_strsuffix(const char* s, const char* suffix) {
    if (!suffix) return 1;
    if (!s) return 0;
    size_t ns = std::strlen(s);
    size_t nx = std::strlen(suffix);
    if (nx > ns) return 0;
    // The tail includes the terminator, so this compares to the end of both: "name.txt" with
    // ".txt" starts at 8 - 4 = 4.
    return std::strcmp(s + ns - nx, suffix) == 0 ? 1 : 0;
}

char* gen_strstr(const char* text, const char* needle) {
    // std::strstr would return text itself for an empty needle, so that case is answered first.
    if (!text || !needle || !*needle) return nullptr;
    return const_cast<char*>(std::strstr(text, needle));
}

char* gen_strcasestr(const char* text, const char* needle) {
    if (!text || !needle) return nullptr;
    if (!*needle) return *text ? const_cast<char*>(text) : nullptr;
    return search_forward(text, needle, true);
}

char* gen_strrstr(const char* text, const char* needle) { return search_backward(text, needle, false); }

char* gen_strrcasestr(const char* text, const char* needle) { return search_backward(text, needle, true); }

char* gen_strdup(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* copy = static_cast<char*>(gen_calloc_hook(1, n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, s, n);
    return copy;
}

char* gen_strndup(const char* s, uint64_t n) {
    // Refusing values that are negative as signed also keeps n + 1 below from wrapping to 0.
    if (!s || static_cast<int64_t>(n) < 0) return nullptr;
    size_t len = 0;
    while (len < n && s[len]) ++len;
    // The block is sized by n, not by the length found: "ab" with n = 10 gets 11 bytes, zero after
    // the text.
    char* copy = static_cast<char*>(gen_calloc_hook(1, n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, s, len);
    return copy;
}

char* gen_strlower(const char* s) {
    return mapped_copy(s, [](int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
}

char* gen_strupper(const char* s) {
    return mapped_copy(s, [](int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
}

char* gen_strdup_free(char* old, const char* s) {
    // Copying first lets s point into old.
    char* copy = gen_strdup(s);
    if (old) gen_free_hook(old);
    return copy;
}

char* gen_strndup_free(char* old, const char* s, int n) {
    // Widening through int64_t keeps a negative n negative, so gen_strndup answers NULL; old is
    // released all the same.
    char* copy = gen_strndup(s, static_cast<uint64_t>(static_cast<int64_t>(n)));
    if (old) gen_free_hook(old);
    return copy;
}

void gen_strreplace(char** slot, const char* s) {
    if (!slot || *slot == s) return;
    *slot = gen_strdup_free(*slot, s);
}

void gen_strnreplace(char** slot, const char* s, int n) {
    // There is no test for the same pointer here: passing *slot itself is how a held text is cut
    // to n characters. A negative n leaves NULL in the slot.
    if (!slot) return;
    *slot = gen_strndup_free(*slot, s, n);
}
