// The cost of one record on the logging thread. Goal: a record costs a
// slot lookup, one counter read and a few word stores, without a lock, an
// allocation or a system call, so that an integer or short-text record
// stays in the tens of nanoseconds and grows only with the text copied.
// A formatted record adds the formatting.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/qmklog/orvel.h"

namespace {

void BM_LogInt(benchmark::State& state) {
    ORVEL_GetThreadLog();
    int32_t i = 0;
    for (auto _ : state) ORVEL_LogInt("bench", ++i);
}
BENCHMARK(BM_LogInt);

void BM_LogString(benchmark::State& state) {
    ORVEL_GetThreadLog();
    const std::string text(static_cast<size_t>(state.range(0)), 's');
    for (auto _ : state) ORVEL_LogString("bench", text.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LogString)->Arg(16)->Arg(256)->Arg(4096);

void BM_Logf(benchmark::State& state) {
    ORVEL_GetThreadLog();
    int32_t i = 0;
    for (auto _ : state) ORVEL_Logf("bench", "request %d on %s", ++i, "socket");
}
BENCHMARK(BM_Logf);

void BM_Scope(benchmark::State& state) {
    ORVEL_GetThreadLog();
    static ORVEL_Scope scope{"Stack", 0};
    for (auto _ : state) {
        ORVEL_EnterScope(&scope, "step");
        ORVEL_LeaveScope(&scope);
    }
}
BENCHMARK(BM_Scope);

}  // namespace

BENCHMARK_MAIN();
