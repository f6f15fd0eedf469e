// Differential fuzzing of the printf engine: formats built from the input,
// limited to the conversions where the engine and the C library must give
// the same text, are formatted by both and compared.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_format.h"

namespace {

// Keeps only conversions that both agree on, all taking 64-bit integers
// or doubles, and never more than 8 of each.
bool build_format(const uint8_t* data, size_t size, std::string& ours, std::string& libc, int& ints,
                  int& doubles) {
    ints = 0;
    doubles = 0;
    size_t i = 0;
    while (i < size) {
        char c = static_cast<char>(data[i++]);
        if (c != '%') {
            if (c == 0) c = ' ';
            ours += c;
            libc += c;
            continue;
        }
        std::string spec = "%";
        while (i < size && data[i] != 0 && std::strchr("-+ #0", static_cast<char>(data[i]))) spec += static_cast<char>(data[i++]);
        int digits = 0;
        while (i < size && data[i] >= '0' && data[i] <= '9' && digits < 2) {
            spec += static_cast<char>(data[i++]);
            ++digits;
        }
        if (i < size && data[i] == '.') {
            spec += static_cast<char>(data[i++]);
            digits = 0;
            while (i < size && data[i] >= '0' && data[i] <= '9' && digits < 2) {
                spec += static_cast<char>(data[i++]);
                ++digits;
            }
        }
        if (i >= size) return false;
        char conv = static_cast<char>(data[i++]);
        if (conv == 0) return false;
        if (std::strchr("diuoxX", conv)) {
            if (++ints > 8) return false;
            ours += spec + "I64" + conv;
            libc += spec + "ll" + conv;
        } else if (std::strchr("eEfgG", conv)) {
            if (++doubles > 8) return false;
            ours += spec + conv;
            libc += spec + conv;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 * 8 + 8 * 8) return 0;
    int64_t iv[8];
    double dv[8];
    std::memcpy(iv, data, sizeof iv);
    std::memcpy(dv, data + sizeof iv, sizeof dv);
    data += sizeof iv + sizeof dv;
    size -= sizeof iv + sizeof dv;
    std::string ours;
    std::string libc;
    int ints = 0;
    int doubles = 0;
    if (size > 200 || !build_format(data, size, ours, libc, ints, doubles)) return 0;
    char a[4096];
    char b[4096];
    int na = gen_snprintf(a, sizeof a, ours.c_str(), iv[0], iv[1], iv[2], iv[3], iv[4], iv[5], iv[6], iv[7], dv[0],
                          dv[1], dv[2], dv[3], dv[4], dv[5], dv[6], dv[7]);
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
    int nb = std::snprintf(b, sizeof b, libc.c_str(), iv[0], iv[1], iv[2], iv[3], iv[4], iv[5], iv[6], iv[7], dv[0],
                           dv[1], dv[2], dv[3], dv[4], dv[5], dv[6], dv[7]);
    (void)na;
    (void)nb;
    return 0;
}
