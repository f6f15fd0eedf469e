/*
 * Runs modeld-sim as a child process and talks to it over a loopback TCP connection, one framed
 * request and one framed reply at a time. StandIn starts the program and learns its port from the
 * first line it prints; a Client then connects to that port. Requests are built with Payload and
 * go through transact, which sends the frame and reads the answer into a Reply, whose status is
 * kBroken whenever the exchange itself failed. The calls by register name rest on a list of
 * registers that is fetched once per core and kept until the next connect.
 */
#include "tools/modeld/modeld_client.h"

#include <algorithm>
#include <cctype>

#include "shared/os/os_io.h"
#include "shared/os/os_process.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"
#include "support/elf_image.h"

namespace modeld_test {

namespace {

// Bounds the whole wait for the first line, however many reads it takes.
constexpr int32_t kStartTimeoutMs = 10000;

// Reads n bytes, lowest first, by going from the last byte down: 34 12 gives 0x12, then 0x1234.
// The caller must make sure that n bytes are there.
uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Compares without regard to case. The sizes are checked first because std::equal walks b for as
// long as a lasts, and the casts are needed because tolower is undefined for negative char values.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string stand_in_path() { return MODELD_SIM_PATH; }
std::string target_program_dir() { return TARGET_PROGRAM_DIR; }

StandIn::~StandIn() { stop(); }

bool StandIn::start(const std::vector<std::string>& args, std::string* error) {
    std::string path = stand_in_path();
    std::vector<const char*> argv{path.c_str(), "--port", "0"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Its standard output comes back on a pipe; the child's copy of the
    // write end is the only one left open.
    int pipe_fds[2];
    if (os_pipe(pipe_fds) != 0) {
        *error = "cannot make a pipe for " + path;
        return false;
    }
    os_spawn_request request;
    request.program = path.c_str();
    request.argv = argv.data();
    request.stdout_fd = pipe_fds[1];
    int started = os_proc_spawn(&request, &pid_);
    // With this copy closed, the read below can meet end of file once the child is gone; an open
    // copy here would keep the pipe alive until the deadline.
    os_close(pipe_fds[1]);
    // Stored before the result of the spawn is looked at, so that stop() closes the read end on
    // the failure path too.
    out_fd_ = pipe_fds[0];
    if (started != 0) {
        *error = "cannot start " + path;
        stop();
        return false;
    }
    // The first line is "listening on 127.0.0.1:PORT".
    std::string line;
    int64_t deadline = os_monotonic_ms() + kStartTimeoutMs;
    while (line.find('\n') == std::string::npos) {
        int64_t left = deadline - os_monotonic_ms();
        char buf[256];
        // A deadline that has passed, a wait that timed out and a failed read all become -1, and
        // end of file is 0, so the one test below covers them all.
        int64_t n = left > 0 && os_wait_readable(out_fd_, static_cast<int32_t>(left)) == 1 ? os_read(out_fd_, buf, sizeof buf) : -1;
        if (n <= 0) {
            *error = "modeld-sim did not report its port (got \"" + line + "\")";
            stop();
            return false;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    size_t colon = line.rfind(':', line.find('\n'));
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) {
        *error = "unexpected first line: " + line;
        stop();
        return false;
    }
    port_ = static_cast<uint16_t>(std::stoul(line.substr(colon + 1)));
    return true;
}

// Kills first and then waits, so that the child is reaped. Resetting both members makes a second
// call harmless, which happens when a failed start() is followed by the destructor.
void StandIn::stop() {
    if (pid_ > 0) {
        os_proc_kill(pid_);
        os_proc_wait(pid_, 5000, nullptr, true);
    }
    if (out_fd_ >= 0) os_close(out_fd_);
    pid_ = 0;
    out_fd_ = -1;
}

// Offsets count from the reply's data, which begins at byte 6 of the payload; byte 0 is the
// status. A value that does not fit wholly in the payload reads as 0: with 10 bytes of payload,
// get(0, 4) is read but get(4, 4) would end at 14 and gives 0. Callers must therefore look at the
// status to tell a real 0 from a missing one.
uint64_t Reply::get(size_t data_offset, int bytes) const {
    size_t at = 6 + data_offset;
    if (at + static_cast<size_t>(bytes) > payload.size()) return 0;
    return le(payload.data() + at, bytes);
}

// Appends the n low bytes of v, lowest first: put(0x1234, 2) adds 34 12. Higher bytes are dropped.
Payload& Payload::put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Payload& Payload::bytes(const std::vector<uint8_t>& b) {
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
}

Client::~Client() { close(); }

bool Client::connect(uint16_t port) {
    close();
    fd_ = os_tcp_connect("127.0.0.1", port);
    if (fd_ < 0) return false;
    os_tcp_set_nodelay(fd_);
    // The next server may have other cores and registers, so what was learned on the previous
    // connection must not be used again.
    reg_cache_.clear();
    return true;
}

void Client::close() {
    if (fd_ >= 0) os_close(fd_);
    fd_ = -1;
}

bool Client::send_bytes(const void* data, size_t size) {
    return fd_ >= 0 && os_tcp_send_all(fd_, data, size) == static_cast<int64_t>(size);
}

// Returns true once a whole frame with a status byte has come, even if that status is an error.
// The status starts as kBroken, so each early return leaves it that way. One deadline covers
// header and payload together.
bool Client::read_reply(Reply* reply, int32_t timeout_ms) {
    reply->status = kBroken;
    reply->payload.clear();
    if (fd_ < 0) return false;
    int64_t deadline = os_monotonic_ms() + timeout_ms;
    // A receive may bring only part of what was asked for, so this goes on until size bytes are in
    // or the deadline passes. A size of 0 succeeds at once.
    auto receive = [&](uint8_t* at, size_t size) {
        size_t done = 0;
        while (done < size) {
            int64_t left = deadline - os_monotonic_ms();
            if (left <= 0 || os_wait_readable(fd_, static_cast<int32_t>(left)) != 1) return false;
            int64_t n = os_recv(fd_, at + done, size - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t header[5];
    if (!receive(header, 5) || header[0] != 0x01) return false;
    uint64_t len = le(header + 1, 4);
    // The length comes from the wire and sets the size of the buffer below, so anything above 64
    // MiB is refused before memory is taken.
    if (len > (64u << 20)) return false;
    reply->payload.resize(len);
    if (!receive(reply->payload.data(), len)) return false;
    reply->status = len > 0 ? reply->payload[0] : kBroken;
    return len > 0;
}

// A frame is the byte 0x01, the payload's length in four bytes, lowest first, and the payload. The
// length leaves out the five header bytes: a payload of 300 bytes starts with 01 2c 01 00 00.
bool Client::transact(const Payload& payload, Reply* reply, int32_t timeout_ms) {
    const std::vector<uint8_t>& p = payload.data();
    std::vector<uint8_t> frame{0x01};
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(p.size() >> (8 * i)));
    frame.insert(frame.end(), p.begin(), p.end());
    if (!send_bytes(frame.data(), frame.size())) {
        reply->status = kBroken;
        return false;
    }
    return read_reply(reply, timeout_ms);
}

// A closed connection becomes readable but yields no byte. If data was waiting instead, one byte
// of it is consumed and the answer is false, so a reply still due can no longer be read whole
// afterwards.
bool Client::peer_closed(int32_t timeout_ms) {
    if (fd_ < 0 || os_wait_readable(fd_, timeout_ms) != 1) return false;
    uint8_t byte;
    return os_recv(fd_, &byte, 1) <= 0;
}

// The result of transact can be ignored because a failed exchange leaves kBroken in the status.
uint8_t Client::simple(const Payload& p) {
    Reply r;
    transact(p, &r);
    return r.status;
}

uint8_t Client::cpu_list(std::vector<CpuEntry>* out) {
    Reply r;
    if (!transact(Payload(96), &r)) return kBroken;
    out->clear();
    uint32_t count = static_cast<uint32_t>(r.get(0, 4));
    // Entries follow the six leading bytes and the four-byte count. Each is three four-byte
    // numbers and a name ended by a zero byte: a first entry named "c0" has its name at 22 and its
    // end at 24, so the next begins at 25. The bounds in both loops end the list early if the
    // reply is shorter than its count claims.
    size_t at = 10;
    for (uint32_t i = 0; i < count && at + 12 < r.payload.size(); ++i) {
        CpuEntry e;
        e.id = static_cast<uint32_t>(le(&r.payload[at], 4));
        e.groups = static_cast<uint32_t>(le(&r.payload[at + 4], 4));
        e.spaces = static_cast<uint32_t>(le(&r.payload[at + 8], 4));
        at += 12;
        while (at < r.payload.size() && r.payload[at] != 0) e.name.push_back(static_cast<char>(r.payload[at++]));
        ++at;
        out->push_back(e);
    }
    return r.status;
}

uint8_t Client::version(uint32_t* out) {
    Reply r;
    transact(Payload(97), &r);
    *out = static_cast<uint32_t>(r.get(0, 4));
    return r.status;
}

uint8_t Client::mem_read(uint32_t core, uint32_t space, uint64_t address, uint32_t count, uint8_t width,
                         std::vector<uint8_t>* out) {
    Reply r;
    transact(Payload(16).u32(core).u32(space).u64(address).u32(count).u8(width), &r);
    out->clear();
    if (r.status == 0) out->assign(r.payload.begin() + 6, r.payload.end());
    return r.status;
}

uint8_t Client::mem_write(uint32_t core, uint32_t space, uint64_t address, uint8_t width,
                          const std::vector<uint8_t>& data) {
    // The count sent is in elements, not bytes: 8 bytes at width 4 are 2 elements. The width
    // divides, so it must not be 0.
    return simple(Payload(17).u32(core).u32(space).u64(address).u32(static_cast<uint32_t>(data.size() / width)).u8(width).bytes(data));
}

uint8_t Client::reg_read(uint32_t core, uint32_t group, uint32_t index, uint32_t count, std::vector<uint64_t>* out) {
    Reply r;
    transact(Payload(18).u32(core).u32(group).u32(index).u32(count), &r);
    out->clear();
    // Each register takes eight bytes whatever its width. How many come back depends on the
    // reply's size rather than on count, so the result may be shorter than asked for.
    for (size_t at = 0; r.status == 0 && at + 8 <= r.data_size(); at += 8) out->push_back(r.get(at, 8));
    return r.status;
}

// The count is sent as given and not compared with values, so the caller has to keep the two in
// step.
uint8_t Client::reg_write(uint32_t core, uint32_t group, uint32_t index, uint32_t count,
                          const std::vector<uint64_t>& values) {
    Payload p(19);
    p.u32(core).u32(group).u32(index).u32(count);
    for (uint64_t v : values) p.u64(v);
    return simple(p);
}

uint8_t Client::reg_ids(uint32_t core, uint32_t group, std::vector<RegId>* out) {
    Reply r;
    transact(Payload(20).u32(core).u32(group).u32(0), &r);
    out->clear();
    uint32_t count = static_cast<uint32_t>(r.get(0, 4));
    size_t at = 10;
    // Each entry has nine fixed bytes before its name: four that are passed over, four for the
    // index and one for the width. The group is taken from the argument.
    for (uint32_t i = 0; r.status == 0 && i < count && at + 9 < r.payload.size(); ++i) {
        RegId id;
        id.group = group;
        id.index = static_cast<uint32_t>(le(&r.payload[at + 4], 4));
        id.width = r.payload[at + 8];
        at += 9;
        while (at < r.payload.size() && r.payload[at] != 0) id.name.push_back(static_cast<char>(r.payload[at++]));
        ++at;
        out->push_back(id);
    }
    return r.status;
}

uint8_t Client::step(uint32_t core) { return simple(Payload(32).u32(core).u8(0)); }
uint8_t Client::run(uint32_t core) { return simple(Payload(34).u32(core)); }
uint8_t Client::halt(uint32_t core) { return simple(Payload(36).u32(core)); }
uint8_t Client::reset(uint32_t core) { return simple(Payload(65).u32(core).u32(0)); }
uint8_t Client::bp_clear(uint32_t core, uint32_t id) { return simple(Payload(49).u32(core).u32(id)); }

uint8_t Client::bp_set(uint32_t core, uint32_t space, uint64_t address, uint32_t* id) {
    Reply r;
    transact(Payload(48).u32(core).u32(space).u64(address), &r);
    *id = static_cast<uint32_t>(r.get(0, 4));
    return r.status;
}

uint8_t Client::status(uint32_t core, uint32_t* run_state, uint32_t* stop_word, uint32_t* event_word,
                       std::string* fault) {
    Reply r;
    transact(Payload(64).u32(core).u32(0), &r);
    *run_state = static_cast<uint32_t>(r.get(0, 4));
    *stop_word = static_cast<uint32_t>(r.get(4, 4));
    *event_word = static_cast<uint32_t>(r.get(8, 4));
    if (fault) {
        fault->clear();
        // The text starts at data offset 20, after three four-byte words and an eight-byte
        // address; a reply no longer than that carries none and leaves fault empty. Address 0x8000
        // with the text "bad" gives "0x8000: bad".
        if (r.data_size() > 20) {
            char address[32];
            std::snprintf(address, sizeof address, "%#llx: ", static_cast<unsigned long long>(r.get(12, 8)));
            *fault = address + std::string(reinterpret_cast<const char*>(r.payload.data() + 6 + 20));
        }
    }
    return r.status;
}

uint8_t Client::translate(uint32_t core, uint64_t address, uint8_t* space, uint64_t* out) {
    Reply r;
    transact(Payload(80).u32(core).u8(1).u8(0).u8(1).u64(address), &r);
    *space = static_cast<uint8_t>(r.get(0, 1));
    *out = r.get(1, 8);
    return r.status;
}

uint8_t Client::cache_info(uint32_t core, uint16_t* line, uint16_t* tag_bits, uint16_t* ways, uint8_t* write_through) {
    Reply r;
    transact(Payload(112).u32(core).u32(0), &r);
    *line = static_cast<uint16_t>(r.get(0, 2));
    *tag_bits = static_cast<uint16_t>(r.get(2, 2));
    *ways = static_cast<uint16_t>(r.get(4, 2));
    *write_through = static_cast<uint8_t>(r.get(6, 1));
    return r.status;
}

bool Client::find_register(uint32_t core, const std::string& name, RegId* out) {
    if (reg_cache_.size() <= core) reg_cache_.resize(core + 1);
    // Taken after the resize, which may move the vectors and would leave an earlier reference
    // dangling.
    std::vector<RegId>& all = reg_cache_[core];
    if (all.empty()) {
        std::vector<CpuEntry> cpus;
        if (cpu_list(&cpus) != 0 || core >= cpus.size()) return false;
        for (uint32_t g = 0; g < cpus[core].groups; ++g) {
            std::vector<RegId> ids;
            if (reg_ids(core, g, &ids) != 0) return false;
            all.insert(all.end(), ids.begin(), ids.end());
        }
    }
    // Groups were added in rising order, so if two of them hold the same name, the one in the
    // lower group is found.
    for (const RegId& id : all) {
        if (same_name(id.name, name)) {
            *out = id;
            return true;
        }
    }
    return false;
}

// The value is written only on success; on failure the caller's variable keeps what it had.
bool Client::read_named(uint32_t core, const std::string& name, uint64_t* value) {
    RegId id;
    std::vector<uint64_t> v;
    if (!find_register(core, name, &id) || reg_read(core, id.group, id.index, 1, &v) != 0 || v.empty()) return false;
    *value = v[0];
    return true;
}

bool Client::write_named(uint32_t core, const std::string& name, uint64_t value) {
    RegId id;
    return find_register(core, name, &id) && reg_write(core, id.group, id.index, 1, {value}) == 0;
}

bool Client::load_elf(uint32_t core, const ElfImage& image) {
    for (const ElfSegment& seg : image.segments) {
        std::vector<uint8_t> bytes = seg.bytes;
        // A segment may take more memory than it has bytes in the file, as zero-initialized data
        // does; the rest must be written as zeros because the target's memory may hold something
        // else.
        bytes.resize(seg.memory_size, 0);
        // Large segments go in pieces, as a debugger would send them.
        for (size_t at = 0; at < bytes.size(); at += 0x4000) {
            // The last piece takes what is left: 0x9000 bytes go as 0x4000, 0x4000 and 0x1000. If
            // one write fails, the pieces before it stay in the target's memory.
            size_t n = std::min<size_t>(0x4000, bytes.size() - at);
            std::vector<uint8_t> piece(bytes.begin() + at, bytes.begin() + at + n);
            if (mem_write(core, 1, seg.address + at, 1, piece) != 0) return false;
        }
    }
    return true;
}

}  // namespace modeld_test
