// The library's sort and its stable variant against the C library's qsort
// on arrays of 32-bit keys: random, few distinct keys and already sorted.
// Goal: within a small factor of qsort on every shape, never quadratic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "shared/gen_sort.h"

namespace {

int compare_keys(void*, const void* a, const void* b) {
    int32_t x = *static_cast<const int32_t*>(a);
    int32_t y = *static_cast<const int32_t*>(b);
    return (x > y) - (x < y);
}

int compare_keys_libc(const void* a, const void* b) { return compare_keys(nullptr, a, b); }

std::vector<int32_t> make_keys(int shape, size_t n) {
    std::mt19937 rng(1);
    std::vector<int32_t> keys(n);
    for (size_t i = 0; i < n; ++i) {
        if (shape == 0) keys[i] = static_cast<int32_t>(rng());
        if (shape == 1) keys[i] = static_cast<int32_t>(rng() % 4);
        if (shape == 2) keys[i] = static_cast<int32_t>(i);
    }
    return keys;
}

template <class Sort>
void run(benchmark::State& state, Sort sort) {
    std::vector<int32_t> keys = make_keys(static_cast<int>(state.range(0)), 100000);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<int32_t> work = keys;
        state.ResumeTiming();
        sort(work);
        benchmark::DoNotOptimize(work.data());
    }
}

void BM_GenQsort(benchmark::State& state) {
    run(state, [](std::vector<int32_t>& v) {
        gen_qsort(nullptr, v.data(), v.size(), sizeof(int32_t), compare_keys, nullptr);
    });
}

void BM_GenQsortIndex(benchmark::State& state) {
    run(state, [](std::vector<int32_t>& v) {
        gen_qsort_index(nullptr, v.data(), v.size(), sizeof(int32_t), compare_keys, nullptr);
    });
}

void BM_LibcQsort(benchmark::State& state) {
    run(state, [](std::vector<int32_t>& v) { std::qsort(v.data(), v.size(), sizeof(int32_t), compare_keys_libc); });
}

// Argument: 0 random, 1 four distinct keys, 2 sorted.
BENCHMARK(BM_GenQsort)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_GenQsortIndex)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_LibcQsort)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
