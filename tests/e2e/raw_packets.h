// Reading the server's STP packets straight off a front end's socket, for
// a lean client of a test or benchmark that sends its own requests on the
// connection fe-sim's session made. Blocking reads; the socket's receive
// time-out bounds each.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_process.h"
#include "shared/gen_number.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPPacket.h"

// One received packet: its header words that tell what it is, and its
// body with the padding.
struct RawPacket {
    int32_t type = 0;
    int32_t inReplyTo = 0;
    uint32_t flags = 0;
    // What a reply to it needs.
    int32_t source = 0;
    int32_t destination = 0;
    int32_t serial = 0;
    int32_t context = 0;
    int32_t depth = 0;
    std::vector<uint8_t> body;
};

inline bool raw_receive_all(int fd, uint8_t* into, size_t n) {
    for (size_t got = 0; got < n;) {
        const int64_t r = os_recv(fd, into + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// False when the connection ended, the wait timed out or the packet is
// not one the server sends.
inline bool raw_receive_packet(int fd, RawPacket* p) {
    uint8_t header[STP_HEADER_BYTES];
    if (!raw_receive_all(fd, header, sizeof header)) return false;
    const auto word = [&](int w) { return gen_load_le32(header + 4 * w); };
    const uint32_t headerLength = word(STP_WORD_HEADER_LENGTH);
    const uint32_t bodyLength = word(STP_WORD_BODY_LENGTH);
    if (headerLength != STP_HEADER_BYTES || bodyLength > (64u << 20)) return false;
    const size_t rest = ((headerLength + bodyLength + 3u) & ~3u) - headerLength;
    p->type = static_cast<int32_t>(word(STP_WORD_TYPE));
    p->inReplyTo = static_cast<int32_t>(word(STP_WORD_IN_REPLY_TO));
    p->flags = word(STP_WORD_FLAGS);
    p->source = static_cast<int32_t>(word(STP_WORD_SOURCE_ID));
    p->destination = static_cast<int32_t>(word(STP_WORD_DESTINATION_ID));
    p->serial = static_cast<int32_t>(word(STP_WORD_SERIAL));
    p->context = static_cast<int32_t>(word(STP_WORD_CONTEXT));
    p->depth = static_cast<int32_t>(word(STP_WORD_DEPTH));
    p->body.resize(rest);
    return raw_receive_all(fd, p->body.data(), rest);
}

// A reply's result when its first field is the result, whose tag (the
// body's first word) is resultTag (InProcessFrontEnd::resultTag()); ~0
// otherwise.
inline uint32_t raw_result(const RawPacket& p, uint32_t resultTag) {
    return p.body.size() >= 8 && gen_load_le32(p.body.data()) == resultTag ? gen_load_le32(p.body.data() + 4) : ~0u;
}

// Sends the packets on a thread of its own (a server that stops reading
// stalls it); counts what went.
class Sender {
public:
    Sender(int fd, std::vector<std::vector<uint8_t>> packets) : packets_(std::move(packets)) {
        thread_ = std::thread([this, fd] {
            for (const std::vector<uint8_t>& p : packets_) {
                if (os_tcp_send_all(fd, p.data(), p.size()) != static_cast<int64_t>(p.size())) {
                    failed = true;
                    return;
                }
                ++sent;
            }
        });
    }
    ~Sender() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<size_t> sent{0};
    std::atomic<bool> failed{false};

private:
    std::vector<std::vector<uint8_t>> packets_;
    std::thread thread_;
};

// The most resident memory of the process pid while the sender sends:
// until all total packets went, or the sending stood still for 2 s (the
// server no longer reads); then until the memory stood still for 2 s (the
// server works through what it took), 60 s at the most.
inline int64_t most_memory_while_sending(int32_t pid, const Sender& sender, size_t total) {
    using Clock = std::chrono::steady_clock;
    int64_t most = e2e_resident_kib(pid);
    size_t lastSent = 0;
    auto lastMove = Clock::now();
    while (sender.sent < total && !sender.failed && Clock::now() - lastMove < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        most = std::max(most, e2e_resident_kib(pid));
        if (sender.sent != lastSent) {
            lastSent = sender.sent;
            lastMove = Clock::now();
        }
    }
    for (auto still = Clock::now(), start = Clock::now(); Clock::now() - still < std::chrono::seconds(2) &&
                                                          Clock::now() - start < std::chrono::seconds(60);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t now = e2e_resident_kib(pid);
        if (now > most + 1024) still = Clock::now();
        most = std::max(most, now);
    }
    return most;
}
