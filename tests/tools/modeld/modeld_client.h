// A small client of the model-daemon protocol for tests and benchmarks,
// written apart from the server's own link code so that a fault in one
// cannot hide in the other, and a launcher for the modeld-sim process.
//
// Every wait is bounded. Single-threaded: one client per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ElfImage;

namespace modeld_test {

// Starts modeld-sim with the given arguments on a free loopback port and
// kills it when destroyed.
class StandIn {
public:
    StandIn() = default;
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool start(const std::vector<std::string>& args, std::string* error);
    uint16_t port() const { return port_; }
    void stop();

private:
    int32_t pid_ = 0;
    int out_fd_ = -1;
    uint16_t port_ = 0;
};

// One reply frame: status at byte 0 of the payload, data from byte 6.
struct Reply {
    uint8_t status = 0xff;
    std::vector<uint8_t> payload;
    uint64_t get(size_t data_offset, int bytes) const;  // 0 when out of range
    size_t data_size() const { return payload.size() > 6 ? payload.size() - 6 : 0; }
};

// Builds a request payload: the command code, then little-endian fields.
class Payload {
public:
    explicit Payload(uint32_t code) { u32(code); }
    Payload& u8(uint8_t v) { return put(v, 1); }
    Payload& u32(uint32_t v) { return put(v, 4); }
    Payload& u64(uint64_t v) { return put(v, 8); }
    Payload& bytes(const std::vector<uint8_t>& b);
    const std::vector<uint8_t>& data() const { return data_; }

private:
    Payload& put(uint64_t v, int n);
    std::vector<uint8_t> data_;
};

struct CpuEntry {
    uint32_t id = 0, groups = 0, spaces = 0;
    std::string name;
};

struct RegId {
    uint32_t group = 0, index = 0;
    uint8_t width = 0;
    std::string name;
};

inline constexpr uint8_t kBroken = 0xff;  // the exchange itself failed

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(uint16_t port);
    void close();
    bool connected() const { return fd_ >= 0; }
    bool send_bytes(const void* data, size_t size);
    // Reads one reply frame; false on a bad start byte, a time-out or a
    // closed connection.
    bool read_reply(Reply* reply, int32_t timeout_ms = 5000);
    bool transact(const Payload& payload, Reply* reply, int32_t timeout_ms = 5000);
    // True when the peer has closed the connection (within timeout_ms).
    bool peer_closed(int32_t timeout_ms);

    // The commands; each answers the status byte, or kBroken.
    uint8_t cpu_list(std::vector<CpuEntry>* out);
    uint8_t version(uint32_t* out);
    uint8_t mem_read(uint32_t core, uint32_t space, uint64_t address, uint32_t count, uint8_t width,
                     std::vector<uint8_t>* out);
    uint8_t mem_write(uint32_t core, uint32_t space, uint64_t address, uint8_t width, const std::vector<uint8_t>& data);
    uint8_t reg_read(uint32_t core, uint32_t group, uint32_t index, uint32_t count, std::vector<uint64_t>* out);
    uint8_t reg_write(uint32_t core, uint32_t group, uint32_t index, uint32_t count, const std::vector<uint64_t>& values);
    uint8_t reg_ids(uint32_t core, uint32_t group, std::vector<RegId>* out);
    uint8_t step(uint32_t core);
    uint8_t run(uint32_t core);
    uint8_t halt(uint32_t core);
    uint8_t bp_set(uint32_t core, uint32_t space, uint64_t address, uint32_t* id);
    uint8_t bp_clear(uint32_t core, uint32_t id);
    // *fault: what the reply says after the three words (the address in
    // hexadecimal, ": " and the reason), empty when it says nothing.
    uint8_t status(uint32_t core, uint32_t* run_state, uint32_t* stop_word, uint32_t* event_word,
                   std::string* fault = nullptr);
    uint8_t reset(uint32_t core);
    uint8_t translate(uint32_t core, uint64_t address, uint8_t* space, uint64_t* out);
    uint8_t cache_info(uint32_t core, uint16_t* line, uint16_t* tag_bits, uint16_t* ways, uint8_t* write_through);

    // Finds a register by name, without regard to case, over every group
    // of the core (groups from the core list).
    bool find_register(uint32_t core, const std::string& name, RegId* out);
    bool read_named(uint32_t core, const std::string& name, uint64_t* value);
    bool write_named(uint32_t core, const std::string& name, uint64_t value);
    // Writes every loadable segment of the image through the given core.
    bool load_elf(uint32_t core, const ElfImage& image);

private:
    uint8_t simple(const Payload& p);
    int fd_ = -1;
    std::vector<std::vector<RegId>> reg_cache_;  // per core, all groups
};

// The modeld-sim program and the directory of the built target programs.
std::string stand_in_path();
std::string target_program_dir();

}  // namespace modeld_test
