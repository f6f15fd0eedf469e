// Fake target memory for the QIPC channel and window cache tests, and a
// stand-in for the target agent written from the ring layout alone (it
// shares no code with the channel).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "probe/qipc_cache.h"

namespace qipc_test {

// Target memory as a byte array at `base`, with injectable failures and a
// log of every host transfer.
class FakeTarget {
public:
    struct Transfer {
        bool write;
        uint64_t address;
        uint32_t bytes;
    };

    FakeTarget(uint64_t base, size_t size, uint32_t limit = 0x3000);

    // The host table the cache gets; the limits are the largest transfers.
    qipc_cache_host host();

    uint32_t get32(uint64_t address) const;
    void put32(uint64_t address, uint32_t value);
    uint8_t* at(uint64_t address);

    std::vector<uint8_t> memory;
    uint64_t base;
    uint32_t limit;
    std::vector<Transfer> log;
    std::function<void()> on_wait;  // the host table's wait entry (blocking channels)
    int notifies = 0;
    int closed = 0;
    int fail_reads_after = -1;   // fail every read once this many succeeded
    int fail_writes_after = -1;  // the same for writes
    int reads = 0;
    int writes = 0;
    int allocations = 0;         // live host allocations
    int fail_allocation_at = -1; // fail the n-th allocation (0-based)
    int allocation_calls = 0;
};

// The agent's side: its ring is the host's read window, and it reads the
// host's ring (the write window).
class FakeAgent {
public:
    FakeAgent(FakeTarget& target, uint64_t agent_ring, uint32_t agent_size, uint64_t host_ring, uint32_t host_size);

    // Reset: read words cleared, handshake word 1.
    void reset();
    // One step of the handshake against the host's handshake word.
    void step();
    bool up() const { return state_ == 3; }

    // Writes one message into the agent's ring; false when it does not fit.
    bool send(uint32_t tag, const std::string& data);
    // Reads one message from the host's ring; false when none is waiting.
    bool receive(uint32_t* tag, std::string* data);

    uint32_t slots() const { return agent_slots_; }
    uint32_t write_index() const { return write_index_; }
    uint32_t read_index() const { return read_index_; }
    // Moves both of the agent's indexes (tests of the 2^32 wrap).
    void set_indexes(uint32_t write_index, uint32_t read_index);
    void publish_read_index();

    uint64_t agent_ring;
    uint64_t host_ring;

private:
    void send_side_reset();
    void receive_side_reset();

    FakeTarget& target_;
    uint32_t agent_slots_;
    uint32_t host_slots_;
    uint32_t state_ = 0;
    uint32_t write_index_ = 0;
    uint32_t write_position_ = 0;
    uint32_t read_index_ = 0;
    uint32_t read_position_ = 0;
};

}  // namespace qipc_test
