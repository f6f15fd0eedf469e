// The library's printf engine against the C library's snprintf on a mix of
// formats like those the server prints (log lines, addresses, sizes,
// register values). Goal: no worse than twice the C library's time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "shared/gen_format.h"

namespace {

char g_buffer[512];

void format_mix_gen() {
    gen_snprintf(g_buffer, sizeof g_buffer, "%s: read %d bytes at 0x%08x", "ReadBlock", 4096, 0x20001000u);
    gen_snprintf(g_buffer, sizeof g_buffer, "%I64x", static_cast<int64_t>(0x123456789abcdefLL));
    gen_snprintf(g_buffer, sizeof g_buffer, "core %d status %d (%s) %5.2f%%", 2, 5, "halted", 99.5);
    gen_snprintf(g_buffer, sizeof g_buffer, "%-20s|%10u|%#o", "name", 4000000000u, 511);
    gen_snprintf(g_buffer, sizeof g_buffer, "%g %e", 0.000123, 12345.678);
}

void format_mix_libc() {
    std::snprintf(g_buffer, sizeof g_buffer, "%s: read %d bytes at 0x%08x", "ReadBlock", 4096, 0x20001000u);
    std::snprintf(g_buffer, sizeof g_buffer, "%llx", static_cast<long long>(0x123456789abcdefLL));
    std::snprintf(g_buffer, sizeof g_buffer, "core %d status %d (%s) %5.2f%%", 2, 5, "halted", 99.5);
    std::snprintf(g_buffer, sizeof g_buffer, "%-20s|%10u|%#o", "name", 4000000000u, 511);
    std::snprintf(g_buffer, sizeof g_buffer, "%g %e", 0.000123, 12345.678);
}

void BM_FormatMix_Gen(benchmark::State& state) {
    for (auto _ : state) {
        format_mix_gen();
        benchmark::DoNotOptimize(g_buffer);
    }
}
BENCHMARK(BM_FormatMix_Gen);

void BM_FormatMix_Libc(benchmark::State& state) {
    for (auto _ : state) {
        format_mix_libc();
        benchmark::DoNotOptimize(g_buffer);
    }
}
BENCHMARK(BM_FormatMix_Libc);

}  // namespace

BENCHMARK_MAIN();
