#include "shared/gen_string.h"

#include <cstring>

#include "shared/gen_memory.h"

char* gen_strdup(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* copy = static_cast<char*>(gen_calloc_hook(1, n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, s, n);
    return copy;
}

char* gen_strndup(const char* s, uint64_t n) {
    if (!s || static_cast<int64_t>(n) < 0) return nullptr;
    size_t len = 0;
    while (len < n && s[len]) ++len;
    char* copy = static_cast<char*>(gen_calloc_hook(1, n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, s, len);
    return copy;
}

char* gen_strcat2(const char* a, const char* b) {
    bool has_a = a && *a;
    bool has_b = b && *b;
    if (has_a && has_b) {
        size_t na = std::strlen(a);
        size_t nb = std::strlen(b);
        char* out = static_cast<char*>(gen_calloc_hook(1, na + nb + 1));
        std::memcpy(out, a, na);
        std::memcpy(out + na, b, nb);
        return out;
    }
    if (!has_b) return gen_strdup(a);
    return gen_strdup(b);
}
