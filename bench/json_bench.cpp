// Parsing and writing a status-report-sized JSON document (a few hundred
// members, strings with escapes, nested arrays). Goal: parsing at 50 MB/s
// or better, writing faster than parsing, and time growing linearly with
// the document's size.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/json/json_parse.h"

namespace {

// A document with n entities of a handful of members each.
std::string make_document(int n) {
    std::string text = "{ \"entities\" : [ ";
    for (int i = 0; i < n; ++i) {
        if (i) text += ", ";
        text += "{ \"id\" : " + std::to_string(1000 + i) + ", \"name\" : \"core\\t" + std::to_string(i) +
                "\\u00e9\", \"state\" : \"halted\", \"pc\" : " + std::to_string(0x80001000LL + i * 4) +
                ", \"flags\" : [ true, false, null ], \"regs\" : [ 1, 2, 3, 4, 5, 6, 7, 8 ] }";
    }
    return text + " ] }";
}

void BM_JsonParse(benchmark::State& state) {
    const std::string text = make_document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        JsonValue* v = json_parse(text.c_str(), nullptr);
        benchmark::DoNotOptimize(v);
        json_free(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(8)->Arg(64);

void BM_JsonWriteCompact(benchmark::State& state) {
    JsonValue* v = json_parse(make_document(static_cast<int>(state.range(0))).c_str(), nullptr);
    for (auto _ : state) {
        JsonText out;
        json_write_compact(&out, v);
        benchmark::DoNotOptimize(out.text);
    }
    json_free(v);
}
BENCHMARK(BM_JsonWriteCompact)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
