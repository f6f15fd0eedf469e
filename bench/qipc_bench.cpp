// The QIPC channel over its window cache: host transfers (each one an
// exchange with the model daemon) per message received, when the agent has
// a run of messages waiting. Reported as the "transfers/msg" counter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "probe/qipc_channel.h"

namespace {

constexpr uint64_t kRingBytes = 0x10000;
constexpr uint64_t kAgentRing = 0x100000;
constexpr uint64_t kHostRing = kAgentRing + kRingBytes;
constexpr uint32_t kSlots = kRingBytes / 64 - 2;

struct Target {
    std::vector<uint8_t> memory = std::vector<uint8_t>(2 * kRingBytes);
    int64_t transfers = 0;
};

void put32(Target& t, uint64_t address, uint32_t value) {
    uint8_t* p = t.memory.data() + (address - kAgentRing);
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

int transfer(void* context, uint64_t address, void* buffer, uint32_t size, bool write) {
    auto* t = static_cast<Target*>(context);
    ++t->transfers;
    uint8_t* at = t->memory.data() + (address - kAgentRing);
    write ? std::memcpy(at, buffer, size) : std::memcpy(buffer, at, size);
    return 0;
}

void noop(void*) {}

// The agent publishes `count` messages of `bytes` each from slot `start`.
uint32_t agent_fill(Target& t, uint32_t start, uint32_t index, uint32_t count, uint32_t bytes) {
    uint32_t n = (bytes + 63) / 64 + 1;
    uint32_t position = start;
    for (uint32_t i = 0; i < count; ++i) {
        if (position + n > kSlots) {
            break;
        }
        uint64_t header = kAgentRing + 128 + 64ull * position;
        put32(t, header, 0xAAAAAAAAu);
        put32(t, header + 12, bytes);
        put32(t, header + 16, bytes);
        position += n;
        index += n;
    }
    put32(t, kAgentRing, index);
    // Wake the agent only when its ring runs out of room, as an agent does.
    put32(t, kAgentRing + 4, index - kSlots + 1);
    return position;
}

void BM_ReceiveRun(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    Target target;
    put32(target, kAgentRing + 8, 2);  // agent ready
    qipc_cache_host host{};
    host.context = &target;
    host.read = [](void* c, uint64_t a, void* b, uint32_t n) { return transfer(c, a, b, n, false); };
    host.write = [](void* c, uint64_t a, void* b, uint32_t n) { return transfer(c, a, b, n, true); };
    host.read_limit = 0x3000;
    host.write_limit = 0x3000;
    qipc_channel_events events = {noop, noop, noop, noop};
    qipc_channel* channel = nullptr;
    if (qipc_channel_create_mapped(&host, nullptr, &events, kAgentRing, kRingBytes, kHostRing, kRingBytes, 0x100000,
                                   nullptr, &channel) != QIPC_OK ||
        qipc_channel_poll(channel) != QIPC_OK) {
        state.SkipWithError("channel did not come up");
        return;
    }
    std::vector<uint8_t> buffer(bytes);
    int64_t messages = 0;
    target.transfers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass starts the ring afresh at slot 0 after the channel drained it.
        uint32_t index = channel->receive_count;
        channel->receive_position = 0;
        agent_fill(target, 0, index, 64, bytes);
        state.ResumeTiming();
        uint32_t length = 0;
        uint32_t tag = 0;
        while (qipc_channel_receive(channel, buffer.data(), bytes, &length, &tag) == QIPC_OK) {
            ++messages;
        }
    }
    state.counters["transfers/msg"] =
        messages != 0 ? static_cast<double>(target.transfers) / static_cast<double>(messages) : 0.0;
    qipc_channel_destroy(channel);
}
BENCHMARK(BM_ReceiveRun)->Arg(16)->Arg(200)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
