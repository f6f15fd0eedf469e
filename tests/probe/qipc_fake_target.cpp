/*
 * Backs a table of host callbacks with plain memory and plays the far end of a two-ring message
 * channel in that same memory. The callbacks find their FakeTarget through the context pointer and
 * share one checked, logged transfer path, while the agent touches the bytes directly and so
 * leaves the log and counters alone. Each ring carries its owner's write index, its handshake word
 * and how far the owner has read in the other ring. Neither send nor receive looks at the
 * handshake state, so a caller runs reset and step first.
 */
#include "qipc_fake_target.h"

#include <cstdlib>
#include <cstring>

namespace qipc_test {

namespace {

FakeTarget* self(void* context) {
    return static_cast<FakeTarget*>(context);
}

// Returns 0 on success, 1 for an injected failure and 2 for a range or size refusal. Only
// successes are counted and logged, so once the threshold is reached the failure repeats until the
// test changes the setting. A limit of 0 turns the size check off.
int transfer(void* context, uint64_t address, void* buffer, uint32_t bytes, bool write) {
    FakeTarget* t = self(context);
    int& done = write ? t->writes : t->reads;
    int fail_after = write ? t->fail_writes_after : t->fail_reads_after;
    if (fail_after >= 0 && done >= fail_after) {
        return 1;
    }
    if (address < t->base || address + bytes > t->base + t->memory.size() || (t->limit != 0 && bytes > t->limit)) {
        return 2;
    }
    ++done;
    t->log.push_back({write, address, bytes});
    uint8_t* target = t->memory.data() + (address - t->base);
    if (write) {
        std::memcpy(target, buffer, bytes);
    } else {
        std::memcpy(buffer, target, bytes);
    }
    return 0;
}

void* allocate(void* context, size_t count, size_t size) {
    FakeTarget* t = self(context);
    // The call number advances on failure too, so a single allocation fails and the next one goes
    // through.
    if (t->allocation_calls++ == t->fail_allocation_at) {
        return nullptr;
    }
    ++t->allocations;
    return std::calloc(count, size);
}

void release(void* context, void* block) {
    --self(context)->allocations;
    std::free(block);
}

}  // namespace

FakeTarget::FakeTarget(uint64_t base_address, size_t size, uint32_t transfer_limit)
    : memory(size, 0), base(base_address), limit(transfer_limit) {}

qipc_cache_host FakeTarget::host() {
    qipc_cache_host h{};
    // The table holds a bare pointer to this object, which must therefore stay in place and
    // outlive the table's use.
    h.context = this;
    h.closed = [](void* c) { ++self(c)->closed; };
    h.notify = [](void* c) { ++self(c)->notifies; };
    h.wait = [](void* c) {
        if (self(c)->on_wait) {
            self(c)->on_wait();
        }
    };
    h.read = [](void* c, uint64_t a, void* b, uint32_t n) { return transfer(c, a, b, n, false); };
    h.write = [](void* c, uint64_t a, void* b, uint32_t n) { return transfer(c, a, b, n, true); };
    h.allocate = allocate;
    h.free = release;
    h.read_limit = limit;
    h.write_limit = limit;
    return h;
}

uint8_t* FakeTarget::at(uint64_t address) {
    return memory.data() + (address - base);
}

uint32_t FakeTarget::get32(uint64_t address) const {
    const uint8_t* p = memory.data() + (address - base);
    // Words are big-endian in target memory, whatever the byte order of the machine running the
    // tests.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void FakeTarget::put32(uint64_t address, uint32_t value) {
    uint8_t* p = at(address);
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Each ring starts with 128 bytes of control words, two 64-byte units, and the rest is message
// slots: a 4096-byte ring has 64 - 2 = 62.
FakeAgent::FakeAgent(FakeTarget& target, uint64_t agent_ring_address, uint32_t agent_size,
                     uint64_t host_ring_address, uint32_t host_size)
    : agent_ring(agent_ring_address),
      host_ring(host_ring_address),
      target_(target),
      agent_slots_(agent_size / 64 - 2),
      host_slots_(host_size / 64 - 2) {}

void FakeAgent::receive_side_reset() {
    read_index_ = 0;
    read_position_ = 0;
    target_.put32(agent_ring + 64, 0);
    target_.put32(agent_ring + 68, 1);
}

void FakeAgent::send_side_reset() {
    write_index_ = 0;
    write_position_ = 0;
    target_.put32(agent_ring + 0, 0);
    target_.put32(agent_ring + 4, 1 - agent_slots_);
    target_.put32(agent_ring + 12, 0);
}

// The send side is left alone here; step clears it once the host's handshake word shows 1 or 2.
void FakeAgent::reset() {
    receive_side_reset();
    state_ = 1;
    target_.put32(agent_ring + 8, 1);
}

void FakeAgent::step() {
    uint32_t host = target_.get32(host_ring + 8);
    if (state_ == 1 && (host == 1 || host == 2)) {
        send_side_reset();
        state_ = host == 1 ? 2 : 3;
    } else if (state_ == 2 && host != 1) {
        // A host word of 1 while the agent is up means the host has started over, so both
        // directions restart from zero before the new state is published.
        state_ = 3;
    } else if (state_ == 3 && host == 1) {
        send_side_reset();
        receive_side_reset();
        state_ = 2;
    } else {
        return;
    }
    target_.put32(agent_ring + 8, state_);
}

bool FakeAgent::send(uint32_t tag, const std::string& data) {
    uint32_t n = static_cast<uint32_t>((data.size() + 63) / 64 + 1);
    uint32_t room = agent_slots_ - write_position_;
    // A message takes one header slot plus its data rounded up to slots. If it would cross the
    // end, the header stays and the data moves to slot 0, with the slots between counted as used.
    // With 62 slots, position 60 and 100 bytes, n is 3 and room 2, so need is 4 and the next
    // position is 2.
    uint32_t need = n <= room ? n : room + n - 1;
    uint32_t consumed = target_.get32(host_ring + 64);  // host's read index
    // The indexes run freely, and their unsigned difference stays right when they wrap past 2^32.
    if (agent_slots_ - (write_index_ - consumed) < need) {
        return false;
    }
    uint64_t header = agent_ring + 128 + 64ull * write_position_;
    uint64_t payload = n <= room ? header + 64 : agent_ring + 128;
    target_.put32(header + 0, 0xAAAAAAAAu);
    target_.put32(header + 8, tag);
    target_.put32(header + 12, static_cast<uint32_t>(data.size()));
    target_.put32(header + 16, static_cast<uint32_t>(data.size()));
    std::memcpy(target_.at(payload), data.data(), data.size());
    write_position_ = n <= room ? (write_position_ + n) % agent_slots_ : n - 1;
    write_index_ += need;
    // Published last, so the header and data are in place before the index covers them.
    target_.put32(agent_ring + 0, write_index_);
    return true;
}

bool FakeAgent::receive(uint32_t* tag, std::string* data) {
    uint32_t published = target_.get32(host_ring + 0);
    if (published == read_index_) {
        return false;
    }
    uint64_t header = host_ring + 128 + 64ull * read_position_;
    if (target_.get32(header) != 0xAAAAAAAAu) {
        return false;
    }
    *tag = target_.get32(header + 8);
    uint32_t length = target_.get32(header + 12);
    uint32_t capacity = target_.get32(header + 16);
    // The slots to skip follow from the capacity word, while the length word says how many bytes
    // to copy; the two may differ.
    uint32_t n = (capacity + 63) / 64 + 1;
    uint32_t room = host_slots_ - read_position_;
    uint64_t payload = n <= room ? header + 64 : host_ring + 128;
    data->assign(reinterpret_cast<const char*>(target_.at(payload)), length);
    read_position_ = n <= room ? (read_position_ + n) % host_slots_ : n - 1;
    read_index_ += n <= room ? n : room + n - 1;
    publish_read_index();
    return true;
}

// The ring positions stay as they are. They are kept apart from the indexes because an index
// modulo the slot count would jump at the 2^32 wrap.
void FakeAgent::set_indexes(uint32_t write_index, uint32_t read_index) {
    write_index_ = write_index;
    read_index_ = read_index;
    target_.put32(agent_ring + 0, write_index_);
    publish_read_index();
}

void FakeAgent::publish_read_index() {
    target_.put32(agent_ring + 64, read_index_);
}

}  // namespace qipc_test
