// Differential fuzzing of the printf engine: formats built from the input,
// limited to the conversions and values where the engine and the C library
// must give the same text, are formatted by both; a difference aborts.
//
// Input layout: 8 integer arguments (8 bytes each), 8 raw words that pick
// the double arguments, then the format text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_format.h"
#include "support/format_agreement.h"

namespace {

constexpr int kArgs = 8;

struct Formats {
    std::string ours;
    std::string libc;
    int ints = 0;
    int doubles = 0;
};

// Reads up to two decimal digits; answers -1 when there are none.
int read_digits(const uint8_t* data, size_t size, size_t& i, std::string& spec) {
    int value = -1;
    for (int n = 0; n < 2 && i < size && data[i] >= '0' && data[i] <= '9'; ++n) {
        value = (value < 0 ? 0 : value * 10) + (data[i] - '0');
        spec += static_cast<char>(data[i++]);
    }
    return value;
}

// Builds the two formats; answers false for input outside the agreeing
// subset. Integer conversions read 64-bit arguments ("I64" for the engine,
// "ll" for the C library); %c reads an int from the same slots.
bool build_formats(const uint8_t* data, size_t size, const double* doubles, Formats& out) {
    size_t i = 0;
    while (i < size) {
        char c = static_cast<char>(data[i++]);
        if (c != '%') {
            if (c == 0) c = ' ';
            out.ours += c;
            out.libc += c;
            continue;
        }
        std::string spec = "%";
        bool zero = false;
        bool alternate = false;
        while (i < size && data[i] != 0 && std::strchr("-+ #0", static_cast<char>(data[i]))) {
            zero |= data[i] == '0';
            alternate |= data[i] == '#';
            spec += static_cast<char>(data[i++]);
        }
        read_digits(data, size, i, spec);
        int precision = -1;
        if (i < size && data[i] == '.') {
            spec += static_cast<char>(data[i++]);
            precision = read_digits(data, size, i, spec);
            if (precision < 0) precision = 0;
        }
        if (i >= size) return false;
        const char conversion = static_cast<char>(data[i++]);
        if (conversion != 0 && std::strchr("diuoxX", conversion)) {
            if (++out.ints > kArgs) return false;
            out.ours += spec + "I64" + conversion;
            out.libc += spec + "ll" + conversion;
        } else if (conversion == 'c') {
            // The engine fills "%05c" with zeros, the C library with blanks.
            if (zero || ++out.ints > kArgs) return false;
            out.ours += spec + conversion;
            out.libc += spec + conversion;
        } else if (conversion != 0 && std::strchr("eEfFgG", conversion)) {
            if (out.doubles >= kArgs) return false;
            if (!format_agreement::float_agrees(doubles[out.doubles++], conversion, precision, alternate)) {
                return false;
            }
            out.ours += spec + conversion;
            out.libc += spec + conversion;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t iv[kArgs];
    uint64_t picks[kArgs];
    if (size < sizeof iv + sizeof picks) return 0;
    std::memcpy(iv, data, sizeof iv);
    std::memcpy(picks, data + sizeof iv, sizeof picks);
    data += sizeof iv + sizeof picks;
    size -= sizeof iv + sizeof picks;
    if (size > 200) return 0;
    double dv[kArgs];
    for (int k = 0; k < kArgs; ++k) dv[k] = format_agreement::short_double(picks[k]);
    Formats formats;
    if (!build_formats(data, size, dv, formats)) return 0;

    // On x86-64 integer and floating-point arguments travel apart, so each
    // conversion kind takes its own arguments in order.
    char ours[4096];
    char libc[4096];
    int n_ours = gen_snprintf(ours, sizeof ours, formats.ours.c_str(), iv[0], iv[1], iv[2], iv[3], iv[4], iv[5],
                              iv[6], iv[7], dv[0], dv[1], dv[2], dv[3], dv[4], dv[5], dv[6], dv[7]);
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
    int n_libc = std::snprintf(libc, sizeof libc, formats.libc.c_str(), iv[0], iv[1], iv[2], iv[3], iv[4], iv[5],
                               iv[6], iv[7], dv[0], dv[1], dv[2], dv[3], dv[4], dv[5], dv[6], dv[7]);
    if (n_ours != n_libc || std::memcmp(ours, libc, static_cast<size_t>(n_libc < 4095 ? n_libc : 4095)) != 0) {
        std::fprintf(stderr, "format \"%s\"\n  engine (%d): \"%s\"\n  libc   (%d): \"%s\"\n", formats.libc.c_str(),
                     n_ours, ours, n_libc, libc);
        std::abort();
    }
    return 0;
}
