// The QIPC channel reading an agent ring that may hold anything: the input
// is the image of the agent's ring in target memory (its header words and
// message slots). The channel must answer with its result codes and never
// read or write outside the two windows, whatever the image says.
//
// Input: bytes 0-1023 the agent ring (zero-filled when shorter); byte 1024,
// when present, picks the receive buffer size (bits 0-3, times 64) and
// whether the handshake word is left as given (bit 4; else forced to
// "ready" so that the channel comes up). Every further 6 bytes are one
// change the agent makes between two rounds: a 16-bit ring offset (mod
// 1024) and a 32-bit word stored there.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "probe/qipc_channel.h"

namespace {

constexpr uint64_t kRingBytes = 0x400;
constexpr uint64_t kAgentRing = 0x10000;
constexpr uint64_t kHostRing = kAgentRing + kRingBytes;

struct Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2 * kRingBytes);
};

int transfer(void* context, uint64_t address, void* buffer, uint32_t size, bool write) {
    auto* memory = static_cast<Memory*>(context);
    if (address < kAgentRing || address + size > kAgentRing + memory->bytes.size()) {
        std::abort();  // the cache asked for memory outside both windows
    }
    uint8_t* at = memory->bytes.data() + (address - kAgentRing);
    if (write) {
        if (address < kHostRing) {
            std::abort();  // the agent's ring is never written by us
        }
        std::memcpy(at, buffer, size);
    } else {
        std::memcpy(buffer, at, size);
    }
    return 0;
}

void noop(void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Memory memory;
    std::memcpy(memory.bytes.data(), data, std::min<size_t>(size, kRingBytes));
    uint8_t control = size > kRingBytes ? data[kRingBytes] : 0;
    if ((control & 0x10) == 0) {
        memory.bytes[8] = 0;
        memory.bytes[9] = 0;
        memory.bytes[10] = 0;
        memory.bytes[11] = 2;
    }
    qipc_cache_host host{};
    host.context = &memory;
    host.read = [](void* c, uint64_t a, void* b, uint32_t n) { return transfer(c, a, b, n, false); };
    host.write = [](void* c, uint64_t a, void* b, uint32_t n) { return transfer(c, a, b, n, true); };
    host.read_limit = 0x100;  // several transfers per line
    host.write_limit = 0x100;
    qipc_channel_events events = {noop, noop, noop, noop};
    qipc_channel* channel = nullptr;
    if (qipc_channel_create_mapped(&host, nullptr, &events, kAgentRing, kRingBytes, kHostRing, kRingBytes,
                                   0x1800, nullptr, &channel) != QIPC_OK) {
        return 0;
    }
    uint32_t buffer_size = (control & 0x0f) * 64u;
    std::vector<uint8_t> buffer(buffer_size + 1);
    const uint8_t payload[100] = {1, 2, 3};
    for (int round = 0; round < 24; ++round) {
        qipc_channel_poll(channel);
        uint32_t length = 0;
        uint32_t tag = 0;
        qipc_result result = qipc_channel_receive(channel, buffer.data(), buffer_size, &length, &tag);
        if (result == QIPC_OK && length > buffer_size) {
            std::abort();
        }
        if (result == QIPC_ERR_BUFFER_SMALL) {
            qipc_channel_peek(channel, &length, &tag);
            qipc_channel_release(channel);
        }
        qipc_channel_send(channel, payload, static_cast<uint32_t>(round * 7 % 100), 1);
        if (round % 8 == 7) {
            qipc_channel_end_pass(channel);
        }
        size_t change = kRingBytes + 1 + static_cast<size_t>(round) * 6;
        if (change + 6 <= size) {
            size_t offset = ((size_t{data[change]} << 8) | data[change + 1]) % (kRingBytes - 3);
            std::memcpy(memory.bytes.data() + offset, data + change + 2, 4);
        }
    }
    qipc_channel_destroy(channel);
    return 0;
}
