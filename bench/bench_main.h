// The main() of a benchmark program that fails (exits non-zero) when one
// of its benchmarks could not measure what it claims or missed its goal:
// such a benchmark sets the flag it is given.
#pragma once

#include <benchmark/benchmark.h>

inline int run_benchmarks(int argc, char** argv, const bool& failed) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
