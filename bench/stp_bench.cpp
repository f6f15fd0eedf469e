// Encoding and decoding STP binary messages: a typical request (a dozen
// fields of every common kind, one of them a record) and a 64 KiB memory
// block (bytes, and 64-bit words under both word orders). Reported per
// message (time per iteration) and as bytes of packet per second. Goal: a request in well under a microsecond each way, and
// block transfers bounded by memory copying rather than by field handling.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/stp_transport/STPMessage.h"

namespace {

std::unique_ptr<STPMessage> encode_request() {
    auto m = std::make_unique<STPMessage>(4, 5, STP_TYPE_BINARY, 31, 0, STP_FLAG_REPLY_WANTED, 0x00010002, 1);
    m->putInt32(3, 1);                      // core
    m->putInt32(7, 0x8000);                 // space
    m->putInt64(9, 0x80001000LL);           // address
    m->putInt32(11, 256);                   // count
    m->putInt8(12, 4);                      // access size
    m->putInt16(14, 0x0102);                // flags
    m->putString(16, "memory_read_block");  // label
    m->putString(18, "core0");
    int32_t mark = 0;
    m->beginRecord(20, &mark);  // target id
    m->putInt32(1, 9);
    m->putInt32(2, 1);
    m->putInt32(3, 0);
    m->closeField(mark);
    m->putDouble(24, 1.5);
    m->putInt32(26, -1);
    m->putString(28, nullptr);
    m->finishForSending(2);
    return m;
}

int64_t decode_request(STPMessage& r) {
    // Statement by statement: fields are read in their written order.
    int64_t sum = r.getInt32(3);
    sum += r.getInt32(7);
    sum += r.getInt64(9);
    sum += r.getInt32(11);
    sum += r.getInt8(12);
    sum += r.getInt16(14);
    char* label = r.getString(16);
    char* name = r.getString(18);
    uint64_t saved = 0;
    r.enterField(20, &saved);
    sum += r.getInt32(1);
    sum += r.getInt32(2);
    sum += r.getInt32(3);
    r.leaveField(saved);
    sum += static_cast<int64_t>(r.getDouble(24));
    sum += r.getInt32(26);
    char* none = r.getString(28);
    sum += label[0] + name[0] + (none ? 1 : 0);
    gen_free_hook(label);
    gen_free_hook(name);
    return sum;
}

constexpr int kBlock = 64 * 1024;

// A 64 KiB block of elements of the given size; low_word_first sets the
// word order of 8-byte elements.
std::unique_ptr<STPMessage> encode_block(const void* block, int element_size, bool low_word_first = false) {
    int32_t flags = low_word_first ? static_cast<int32_t>(STP_FLAG_LOW_WORD_FIRST) : 0;
    auto m = std::make_unique<STPMessage>(4, 5, STP_TYPE_REPLY, STP_MESSAGE_ID_NONE, 9, flags, 0x00010002, 1);
    m->putInt32(1, 0);
    m->putInt32(2, kBlock);
    m->putBytes(3, block, kBlock / element_size, element_size);
    m->finishForSending(3);
    return m;
}

void BM_EncodeRequest(benchmark::State& state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        auto m = encode_request();
        bytes += m->packetLength();
        benchmark::DoNotOptimize(m->packetData());
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRequest);

void BM_DecodeRequest(benchmark::State& state) {
    auto sent = encode_request();
    for (auto _ : state) {
        STPMessage r(sent->packetData(), sent->headerLength, sent->bodyLength);
        benchmark::DoNotOptimize(decode_request(r));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sent->packetLength());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRequest);

void BM_EncodeBlock64K(benchmark::State& state) {
    std::vector<uint8_t> block(kBlock);
    for (int i = 0; i < kBlock; ++i) block[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    int64_t bytes = 0;
    for (auto _ : state) {
        auto m = encode_block(block.data(), 1);
        bytes += m->packetLength();
        benchmark::DoNotOptimize(m->packetData());
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeBlock64K);

void BM_DecodeBlock64K(benchmark::State& state) {
    std::vector<uint8_t> block(kBlock, 0x5A);
    auto sent = encode_block(block.data(), 1);
    for (auto _ : state) {
        STPMessage r(sent->packetData(), sent->headerLength, sent->bodyLength);
        int32_t status = r.getInt32(1);
        int32_t count = 0;
        void* data = r.getArrayAlloc(3, &count, 1);
        benchmark::DoNotOptimize(status + r.getInt32(2));
        benchmark::DoNotOptimize(data);
        gen_free_hook(data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sent->packetLength());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeBlock64K);

// 64 KiB of 64-bit words; the argument is the word-order flag (1: low
// word first, as the host keeps them).
std::vector<uint64_t> word_block() {
    std::vector<uint64_t> words(kBlock / 8);
    for (size_t i = 0; i < words.size(); ++i) words[i] = 0x0123456789ABCDEFull * (i + 1);
    return words;
}

void BM_EncodeWords64K(benchmark::State& state) {
    std::vector<uint64_t> words = word_block();
    int64_t bytes = 0;
    for (auto _ : state) {
        auto m = encode_block(words.data(), 8, state.range(0) != 0);
        bytes += m->packetLength();
        benchmark::DoNotOptimize(m->packetData());
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeWords64K)->Arg(0)->Arg(1);

void BM_DecodeWords64K(benchmark::State& state) {
    std::vector<uint64_t> words = word_block();
    auto sent = encode_block(words.data(), 8, state.range(0) != 0);
    for (auto _ : state) {
        STPMessage r(sent->packetData(), sent->headerLength, sent->bodyLength);
        int32_t count = 0;
        void* data = r.getArrayAlloc(3, &count, 8);
        benchmark::DoNotOptimize(data);
        gen_free_hook(data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sent->packetLength());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeWords64K)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
