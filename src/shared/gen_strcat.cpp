// The concatenation builders and the two small string hashes.
#include <charconv>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// Concatenates count parts in order, a NULL part counting as "", into a
// block of the exact size. The hook ends the process when memory runs out.
char* concat_parts(const char* const* parts, int count) {
    // Nine slots match gen_strcat9, the caller with the most parts; a longer builder needs a
    // larger array, because count is not checked here.
    size_t lengths[9];
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        // The length is kept for the copy loop, so a part is measured once and a NULL part becomes
        // length 0. For {"ab", NULL, "c"} the lengths are 2, 0, 1 and total is 3.
        lengths[i] = parts[i] ? std::strlen(parts[i]) : 0;
        total += lengths[i];
    }
    // The extra byte is the terminator: the block arrives zero-filled and the copies below fill
    // just the first total bytes.
    char* out = static_cast<char*>(gen_calloc_hook(1, total + 1));
    if (!out) return nullptr;
    char* at = out;
    for (int i = 0; i < count; ++i) {
        // A zero length skips the copy, which keeps a NULL part away from memcpy.
        if (lengths[i]) std::memcpy(at, parts[i], lengths[i]);
        at += lengths[i];
    }
    return out;
}

// Builds the result first, then releases the first argument, which the
// result may have been copied from.
char* release_after(char* result, char* old) {
    // The result is an argument, so it is complete before this release runs. The old block goes
    // even when the result is NULL, so a caller must not use it again.
    if (old) gen_free_hook(old);
    return result;
}

// Decimal text of n in buffer (large enough for any 64-bit value).
const char* decimal(char (&buffer)[24], long long n) {
    // to_chars writes no terminator, so the last byte is held back for it. The longest 64-bit
    // text, "-9223372036854775808", has 20 characters and fits in the 23 offered, which is why the
    // error code can be dropped.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, n);
    (void)ec;
    *end = '\0';
    // The text lives in the caller's array and is valid only as long as that array is.
    return buffer;
}

// Common core of both hashes. Each step adds a mixed character to a, then a to h, so an early
// character is counted again in later steps and the order of the characters matters. The two
// callers set one of padded and sampled, not both.
int hash_run(const char* s, int n, bool padded, bool sampled) {
    // NULL or a negative length is hashed as an empty text: 0 when not padded, and nine blanks
    // when padded.
    if (!s || n < 0) n = 0;
    int32_t h = 0;
    int32_t a = 0;
    auto step = [&](char c) {
        // The cast to signed char gives bytes 0x80-0xFF the same value whether plain char is
        // signed or not. The low four bits of the running hash choose the table word, so the index
        // stays within 0-15.
        int32_t t = static_cast<int32_t>(static_cast<signed char>(c)) ^
                    static_cast<int32_t>(gen_hash_table[static_cast<uint32_t>(h) & 15]);
        // The sums are made in unsigned arithmetic, where wrapping is defined; signed overflow
        // would not be.
        a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(t));
        h = static_cast<int32_t>(static_cast<uint32_t>(h) + static_cast<uint32_t>(a));
    };
    // Above nine characters the cost stays at nine steps: three from the start, three around the
    // middle, three from the end. For n = 20, m is 10 and the picks are 0, 1, 2, 9, 10, 11, 17,
    // 18, 19. For n = 10 just index 3 is left out, so texts that differ only there hash alike.
    if (sampled && n > 9) {
        int m = n / 2;
        const int picks[9] = {0, 1, 2, m - 1, m, m + 1, n - 3, n - 2, n - 1};
        for (int i : picks) step(s[i]);
    } else {
        for (int i = 0; i < n; ++i) step(s[i]);
        if (padded) {
            // "ab" with n = 2 takes seven blank steps here and so hashes like the same text
            // already filled up to nine characters.
            for (int i = n; i < 9; ++i) step(' ');
        }
    }
    // Clearing the sign bit makes the result non-negative.
    return h & 0x7FFFFFFF;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage. hash_run masks its
// index with 15, so the size must stay 16, and changing a word changes the hashes.
const uint32_t gen_hash_table[16] = {
    0x96696996, 0x3CC3C33C, 0x5AA5A55A, 0xF00F0FF0, 0x66999966, 0xCC3333CC, 0xAA5555AA, 0x00FFFF00,
    0x69699696, 0xC3C33C3C, 0xA5A55A5A, 0x0F0FF0F0, 0x99999999, 0x33333333, 0x55555555, 0xFFFFFFFF,
};

// Only two non-empty texts need joining; otherwise the result is a plain duplicate, so the caller
// receives a block of its own in either case.
char* gen_strcat2(const char* a, const char* b) {
    bool has_a = a && *a;
    bool has_b = b && *b;
    if (has_a && has_b) {
        const char* parts[] = {a, b};
        return concat_parts(parts, 2);
    }
    // An empty or NULL a yields a copy of b, so "" + NULL is NULL.
    return has_a ? gen_strdup(a) : gen_strdup(b);
}

char* gen_strncat2(const char* a, const char* b, int64_t n) {
    // This test comes first, so a negative n with an empty a gives NULL through gen_strndup, while
    // with a non-empty a it gives a copy of a.
    if (!a || !*a) return gen_strndup(b, static_cast<uint64_t>(n));
    if (!b || n <= 0) return gen_strdup(a);
    size_t na = std::strlen(a);
    // The scan stops at n or at the NUL, whichever is first, so b needs no terminator within its
    // first n characters.
    size_t nb = 0;
    while (static_cast<int64_t>(nb) < n && b[nb]) ++nb;
    char* out = static_cast<char*>(gen_calloc_hook(1, na + nb + 1));
    if (!out) return nullptr;
    std::memcpy(out, a, na);
    std::memcpy(out + na, b, nb);
    return out;
}

// With one part NULL the rest follows gen_strcat2, including its NULL result: three NULLs give
// NULL, whereas gen_strcat4 with four NULLs gives "".
char* gen_strcat3(const char* a, const char* b, const char* c) {
    if (!a) return gen_strcat2(b, c);
    if (!b) return gen_strcat2(a, c);
    if (!c) return gen_strcat2(a, b);
    const char* parts[] = {a, b, c};
    return concat_parts(parts, 3);
}

// The order of the tests decides mixed cases: a NULL a wins over a zero sep, and a zero sep wins
// over a NULL b. With a = "", sep = ',' and b = "x" the result is ",x".
char* gen_strjoin_char(const char* a, char sep, const char* b) {
    if (!a) return gen_strdup(b);
    if (sep == 0) return gen_strcat2(a, b);
    if (!b) return gen_strdup(a);
    const char sep_text[2] = {sep, '\0'};
    const char* parts[] = {a, sep_text, b};
    return concat_parts(parts, 3);
}

// From four parts upward there is no shortcut for NULL or empty parts, so the result is a new
// block even when all the parts are empty.
char* gen_strcat4(const char* a, const char* b, const char* c, const char* d) {
    const char* parts[] = {a, b, c, d};
    return concat_parts(parts, 4);
}

char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e) {
    const char* parts[] = {a, b, c, d, e};
    return concat_parts(parts, 5);
}

char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f) {
    const char* parts[] = {a, b, c, d, e, f};
    return concat_parts(parts, 6);
}

char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g) {
    const char* parts[] = {a, b, c, d, e, f, g};
    return concat_parts(parts, 7);
}

char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h) {
    const char* parts[] = {a, b, c, d, e, f, g, h};
    return concat_parts(parts, 8);
}

char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h, const char* i) {
    const char* parts[] = {a, b, c, d, e, f, g, h, i};
    return concat_parts(parts, 9);
}

char* gen_strcat_int(const char* a, int n) {
    char buffer[24];
    // The digits sit on the stack, which is fine because gen_strcat2 copies them before this
    // function returns.
    return gen_strcat2(a, decimal(buffer, n));
}

char* gen_strjoin_char_long(const char* a, char sep, long n) {
    char buffer[24];
    // A NULL a yields the digits alone, without the separator.
    return gen_strjoin_char(a, sep, decimal(buffer, n));
}

// As in the other _free forms, b may point into a, because a is released only after the copy is
// made. A non-NULL a must be a block that gen_free_hook can release.
char* gen_strcat2_free(char* a, const char* b) { return release_after(gen_strcat2(a, b), a); }

char* gen_strncat2_free(char* a, const char* b, int64_t n) { return release_after(gen_strncat2(a, b, n), a); }

char* gen_strcat3_free(char* a, const char* b, const char* c) { return release_after(gen_strcat3(a, b, c), a); }

char* gen_strjoin_char_free(char* a, char sep, const char* b) {
    return release_after(gen_strjoin_char(a, sep, b), a);
}

char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d) {
    return release_after(gen_strcat4(a, b, c, d), a);
}

char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e) {
    return release_after(gen_strcat5(a, b, c, d, e), a);
}

char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f) {
    return release_after(gen_strcat6(a, b, c, d, e, f), a);
}

char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g) {
    return release_after(gen_strcat7(a, b, c, d, e, f, g), a);
}

char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h) {
    return release_after(gen_strcat8(a, b, c, d, e, f, g, h), a);
}

char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h, const char* i) {
    return release_after(gen_strcat9(a, b, c, d, e, f, g, h, i), a);
}

char* gen_strcat_int_free(char* a, int n) { return release_after(gen_strcat_int(a, n), a); }

char* gen_strjoin_char_long_free(char* a, char sep, long n) {
    return release_after(gen_strjoin_char_long(a, sep, n), a);
}

int gen_hash_padded(const char* s, int n) { return hash_run(s, n, true, false); }

int gen_hash_sampled(const char* s, int n) { return hash_run(s, n, false, true); }
