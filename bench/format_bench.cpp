// The library's printf engine against the C library's snprintf on formats
// like those the server prints (log lines, addresses, sizes, register
// values, timings), one pair of benchmarks per format plus the whole mix.
// After the runs a table gives engine time / C library time per pair.
// Goal: no worse than twice the C library's time on the mix.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "shared/gen_format.h"

namespace {

char g_buffer[512];

// Each case formats once with the engine (ours) and once with the C
// library (libc), with the same arguments.
struct FormatCase {
    const char* name;
    void (*ours)();
    void (*libc)();
};

#pragma GCC diagnostic ignored "-Wformat"  // the engine's "%I64x" is not the C library's

const FormatCase kCases[] = {
    {"log_line",
     [] { gen_snprintf(g_buffer, sizeof g_buffer, "%s: read %d bytes at 0x%08x", "ReadBlock", 4096, 0x20001000u); },
     [] { std::snprintf(g_buffer, sizeof g_buffer, "%s: read %d bytes at 0x%08x", "ReadBlock", 4096, 0x20001000u); }},
    {"hex64",
     [] { gen_snprintf(g_buffer, sizeof g_buffer, "%I64x", static_cast<int64_t>(0x123456789abcdefLL)); },
     [] { std::snprintf(g_buffer, sizeof g_buffer, "%" PRIx64, static_cast<uint64_t>(0x123456789abcdefLL)); }},
    {"status",
     [] { gen_snprintf(g_buffer, sizeof g_buffer, "core %d status %d (%s) %5.2f%%", 2, 5, "halted", 99.5); },
     [] { std::snprintf(g_buffer, sizeof g_buffer, "core %d status %d (%s) %5.2f%%", 2, 5, "halted", 99.5); }},
    {"columns",
     [] { gen_snprintf(g_buffer, sizeof g_buffer, "%-20s|%10u|%#o", "name", 4000000000u, 511); },
     [] { std::snprintf(g_buffer, sizeof g_buffer, "%-20s|%10u|%#o", "name", 4000000000u, 511); }},
    {"floats",
     [] { gen_snprintf(g_buffer, sizeof g_buffer, "%g %e", 0.000123, 12345.678); },
     [] { std::snprintf(g_buffer, sizeof g_buffer, "%g %e", 0.000123, 12345.678); }},
    {"registers",
     [] { gen_snprintf(g_buffer, sizeof g_buffer, "r%-2d = 0x%08X  sp = 0x%I64x", 12, 0xdeadbeefu, int64_t{0x7ffe1000}); },
     [] { std::snprintf(g_buffer, sizeof g_buffer, "r%-2d = 0x%08X  sp = 0x%" PRIx64, 12, 0xdeadbeefu, uint64_t{0x7ffe1000}); }},
    {"timing",
     [] { gen_snprintf(g_buffer, sizeof g_buffer, "%I64d.%06d sec", int64_t{1700000000}, 123456); },
     [] { std::snprintf(g_buffer, sizeof g_buffer, "%" PRId64 ".%06d sec", int64_t{1700000000}, 123456); }},
};

void run_case(benchmark::State& state, void (*format)()) {
    for (auto _ : state) {
        format();
        benchmark::DoNotOptimize(g_buffer);
        benchmark::ClobberMemory();
    }
}

void run_mix(benchmark::State& state, bool ours) {
    for (auto _ : state) {
        for (const FormatCase& c : kCases) (ours ? c.ours : c.libc)();
        benchmark::DoNotOptimize(g_buffer);
        benchmark::ClobberMemory();
    }
}

// Prints the usual console table, then the ratio of each engine run to
// its C library twin ("Engine/x" against "Libc/x").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median replaces the single runs.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nengine time / C library time (goal: at most 2.00 on the mix)\n");
        for (const auto& [name, time] : times_) {
            if (name.rfind("Engine/", 0) != 0) continue;
            const std::string rest = name.substr(7);
            auto twin = times_.find("Libc/" + rest);
            if (twin == times_.end() || twin->second <= 0) continue;
            std::printf("  %-12s %6.2f\n", rest.c_str(), time / twin->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Engine/mix", run_mix, true);
    benchmark::RegisterBenchmark("Libc/mix", run_mix, false);
    for (const FormatCase& c : kCases) {
        benchmark::RegisterBenchmark((std::string("Engine/") + c.name).c_str(), run_case, c.ours);
        benchmark::RegisterBenchmark((std::string("Libc/") + c.name).c_str(), run_case, c.libc);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
