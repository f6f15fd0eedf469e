// The number parsers and the hex decoder on arbitrary text. The first
// byte picks the base; where the parsers and the C library are meant to
// agree (bases 0, 8, 10, 16, no backspace, no "0x" without a hex digit)
// their answers are compared, and every answer is checked for an end
// inside the text.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"

namespace {

bool comparable(const std::string& s, int base) {
    if (base != 0 && base != 8 && base != 10 && base != 16) return false;
    if (s.find('\b') != std::string::npos) return false;
    size_t i = s.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return true;
    if (s[i] == '-' || s[i] == '+') ++i;
    bool prefix = s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0;
    if (!prefix || (base != 0 && base != 16)) return true;
    return i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2]));
}

void check_end(const std::string& s, const char* end) {
    if (end < s.c_str() || end > s.c_str() + s.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256) return 0;
    int base = data[0] % 40;
    std::string s(reinterpret_cast<const char*>(data + 1), size - 1);
    s = s.c_str();  // up to the first NUL, like a C text

    char* end = nullptr;
    errno = 0;
    uint64_t u = gen_strtoull(s.c_str(), &end, base);
    int u_errno = errno;
    check_end(s, end);
    char* end_s = nullptr;
    errno = 0;
    int64_t v = gen_strtoll(s.c_str(), &end_s, base);
    int v_errno = errno;
    check_end(s, end_s);
    if (end != end_s) std::abort();

    if (comparable(s, base)) {
        char* libc_end = nullptr;
        errno = 0;
        unsigned long long lu = std::strtoull(s.c_str(), &libc_end, base);
        if (lu != u || libc_end != end || errno != u_errno) std::abort();
        errno = 0;
        long long lv = std::strtoll(s.c_str(), &libc_end, base);
        if (lv != v || libc_end != end || errno != v_errno) std::abort();
    }

    int count = -1;
    uint8_t* bytes = gen_hex_decode(s.c_str(), &count);
    if (count != static_cast<int>(s.size() / 2)) std::abort();
    if (bytes) {
        char* again = gen_hex_encode(bytes, count);
        for (int i = 0; i < 2 * count; ++i) {
            if (again[i] != std::tolower(static_cast<unsigned char>(s[static_cast<size_t>(i)]))) std::abort();
        }
        gen_free_hook(again);
        gen_free_hook(bytes);
    }
    return 0;
}
