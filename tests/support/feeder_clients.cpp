/*
 * Plays the client end of two request and reply protocols over TCP to 127.0.0.1. The request
 * builders only return bytes; the caller passes them to send, sendSplit or flood and then reads
 * the answer with the matching reply method. Everything goes through the one descriptor that
 * connect opens, and the reply methods keep no place in the stream, so replies must be read whole
 * and in the order they arrive. After a read that failed part way, the next one would start in the
 * middle of a reply.
 */
#include "feeder_clients.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"

namespace {

// Least significant byte first: 0x1234 in 2 bytes becomes 34 12. Bits above the given width are
// dropped.
void put_le(Bytes* b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A keyword and its NUL, then the argument text and its NUL.
Bytes request(const char* keyword, const std::string& args) {
    Bytes b = text_bytes(keyword);
    b.push_back(0);
    // Without arguments the second NUL is left out too, so memoryMap() is just the keyword and one
    // NUL, 13 bytes.
    if (!args.empty()) {
        b.insert(b.end(), args.begin(), args.end());
        b.push_back(0);
    }
    return b;
}

}  // namespace

FeederClient::~FeederClient() { close(); }

bool FeederClient::connect(uint16_t port) {
    close();
    fd = os_tcp_connect("127.0.0.1", port);
    // A failed connect leaves fd negative, which the other methods treat as not connected.
    return fd >= 0;
}

void FeederClient::close() {
    if (fd >= 0) os_close(fd);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    fd = -1;
}

bool FeederClient::send(const Bytes& bytes) {
    return fd >= 0 && os_tcp_send_all(fd, bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
}

// Ten bytes with a piece of 4 go as 4, 4 and 2, with a pause after each, the last included. The
// piece must be at least 1, as it is the loop's step.
bool FeederClient::sendSplit(const Bytes& bytes, size_t piece, int32_t pauseMs) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
        if (fd < 0 || os_tcp_send_all(fd, bytes.data() + at, n) != static_cast<int64_t>(n)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

// The time limit covers the whole read, however many parts it comes in. On failure out still has n
// bytes, with zeros where nothing arrived.
bool FeederClient::receive(size_t n, Bytes* out, int32_t ms) {
    out->assign(n, 0);
    const int64_t deadline = os_monotonic_ms() + ms;
    size_t done = 0;
    while (done < n) {
        const int64_t left = deadline - os_monotonic_ms();
        if (fd < 0 || left <= 0 || os_wait_readable(fd, static_cast<int32_t>(left)) != 1) return false;
        const int64_t got = os_recv(fd, out->data() + done, n - done);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Here ms limits each wait rather than the whole, so a slow but steady sender can take longer. The
// callback gets the piece, its size and its offset in the stream, and the piece is overwritten by
// the next read.
bool FeederClient::receiveEach(size_t n, const std::function<void(const uint8_t*, size_t, size_t)>& take,
                               int32_t ms) {
    uint8_t piece[65536];
    for (size_t done = 0; done < n;) {
        if (fd < 0 || os_wait_readable(fd, ms) != 1) return false;
        const int64_t got = os_recv(fd, piece, std::min(sizeof piece, n - done));
        if (got <= 0) return false;
        take(piece, static_cast<size_t>(got), done);
        done += static_cast<size_t>(got);
    }
    return true;
}

// Answers how many requests went out completely; the last one may have been cut short when the
// peer stopped reading for stallMs. The limit is checked between sends, so the total can pass it
// by part of one send. An empty request ends the loop, as nothing is sent.
size_t FeederClient::flood(const std::function<Bytes(size_t)>& request, size_t most, int32_t stallMs) {
    if (fd < 0 || os_set_nonblocking(fd, true) != 0) return 0;
    size_t whole = 0;
    size_t total = 0;
    Bytes next = request(0);
    size_t at = 0;
    while (total < most) {
        os_pollfd p{fd, OS_POLL_OUT, 0};
        if (os_poll(&p, 1, stallMs) != 1) break;
        const int64_t sent = os_send(fd, next.data() + at, next.size() - at);
        if (sent < 0 && os_would_block()) continue;
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
        total += static_cast<size_t>(sent);
        if (at == next.size()) {
            // The count of finished requests is also the index of the next one.
            next = request(++whole);
            at = 0;
        }
    }
    // The other methods share this descriptor and expect it to block.
    os_set_nonblocking(fd, false);
    return whole;
}

// Only a wait that times out counts as silence; arriving data or a close by the peer makes it
// false.
bool FeederClient::silentFor(int32_t ms) { return fd >= 0 && os_wait_readable(fd, ms) == 0; }

bool FeederClient::closedWithin(int32_t ms) {
    const int64_t deadline = os_monotonic_ms() + ms;
    uint8_t skip[256];
    for (;;) {
        const int64_t left = deadline - os_monotonic_ms();
        if (fd < 0 || left <= 0 || os_wait_readable(fd, static_cast<int32_t>(left)) != 1) return false;
        const int64_t got = os_recv(fd, skip, sizeof skip);
        // Data that arrives before the close is read and thrown away; an end of stream and a
        // receive error both count as closed.
        if (got <= 0) return true;
    }
}

// Starts at the highest byte, so 01 02 00 00 gives 0x201. The caller must make sure that four
// bytes exist from at on.
uint32_t FeederClient::u32(const Bytes& b, size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

// ---- UL feeder ----

Bytes ULFeederClient::readRequest(uint64_t space, int32_t uniquifier, uint64_t start, uint64_t count) {
    Bytes b;
    put_le(&b, space, 8);
    put_le(&b, static_cast<uint32_t>(uniquifier), 4);
    put_le(&b, 0, 4);
    put_le(&b, start, 8);
    put_le(&b, count, 8);
    return b;
}

Bytes ULFeederClient::handshake(const std::string& json) {
    // The length lies at offset 32, after as many zero bytes as one readRequest has, and the text
    // starts at 34. The length has two bytes, so it matches only texts of up to 65535 bytes.
    Bytes b(32, 0);
    put_le(&b, json.size(), 2);
    b.insert(b.end(), json.begin(), json.end());
    return b;
}

bool ULFeederClient::reply(Bytes* data, int32_t ms) {
    Bytes head;
    if (!receive(4, &head, ms)) return false;
    const uint32_t n = u32(head, 0);
    // A zero length is a valid, empty reply and not a failure.
    if (n == 0) {
        data->clear();
        return true;
    }
    return receive(n, data, ms);
}

// ---- System-dump reader ----

Bytes SystemDumpClient::readBlock(uint64_t start, uint64_t length, uint64_t entity, uint32_t uniquifier, char kind,
                                  uint32_t accessSize) {
    char args[200];
    std::snprintf(args, sizeof args, "(0x%llx, 0x%llx, 0x%llx, 0x%x, %c, %u)", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(length), static_cast<unsigned long long>(entity), uniquifier, kind,
                  accessSize);
    return request("ReqReadBlock", args);
}

Bytes SystemDumpClient::readRegisterCounted(uint64_t entity, uint32_t uniquifier, const std::string& count,
                                            const std::vector<uint16_t>& numbers) {
    char args[200];
    std::snprintf(args, sizeof args, "(0x%llx, 0x%x, %s)", static_cast<unsigned long long>(entity), uniquifier,
                  count.c_str());
    // The count in the text is the caller's and need not match the numbers, which follow the
    // text's NUL as two bytes each.
    Bytes b = request("ReqReadRegister", args);
    for (uint16_t n : numbers) put_le(&b, n, 2);
    return b;
}

Bytes SystemDumpClient::readRegister(uint64_t entity, uint32_t uniquifier, const std::vector<uint16_t>& numbers) {
    return readRegisterCounted(entity, uniquifier, std::to_string(numbers.size()), numbers);
}

// The length is written as given, whatever the text's size; capabilities("{}") passes the true one
// and gives "(2, {})".
Bytes SystemDumpClient::capabilitiesCounted(uint64_t length, const std::string& json) {
    return request("ReqCapabilities", "(" + std::to_string(length) + ", " + json + ")");
}

Bytes SystemDumpClient::capabilities(const std::string& json) { return capabilitiesCounted(json.size(), json); }

Bytes SystemDumpClient::memoryMap() { return request("ReqMemoryMap", ""); }

Bytes SystemDumpClient::fail(uint32_t countdown, uint32_t mode) {
    return request("ReqFail", "(" + std::to_string(countdown) + ", " + std::to_string(mode) + ")");
}

// Skips and counts words of all ones as keep-alives, so that value never reaches a caller. Each
// word gets the full ms again, so a peer that keeps sending them can hold this longer.
bool SystemDumpClient::word(uint32_t* value, int32_t ms) {
    for (;;) {
        Bytes b;
        if (!receive(4, &b, ms)) return false;
        *value = u32(b, 0);
        if (*value != 0xffffffffu) return true;
        ++keepAlives;
    }
}

bool SystemDumpClient::blockReply(uint32_t* length, Bytes* data, int32_t ms) {
    if (!word(length, ms)) return false;
    data->clear();
    return *length == 0 || receive(*length, data, ms);
}

bool SystemDumpClient::registerReply(std::vector<std::pair<uint16_t, uint32_t>>* registers, int32_t ms) {
    uint32_t n = 0;
    if (!word(&n, ms)) return false;
    Bytes b;
    if (n && !receive(6 * static_cast<size_t>(n), &b, ms)) return false;
    registers->clear();
    // Each record is 6 bytes, a two-byte number and a four-byte value: record 1 has its number at
    // offset 6 and its value at 8.
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t number = static_cast<uint16_t>(b[6 * i] | (b[6 * i + 1] << 8));
        registers->emplace_back(number, u32(b, 6 * i + 2));
    }
    return true;
}

bool SystemDumpClient::capabilitiesReply(std::string* json, int32_t ms) {
    uint32_t n = 0;
    Bytes b;
    if (!word(&n, ms) || (n && !receive(n, &b, ms))) return false;
    json->assign(b.begin(), b.end());
    return true;
}

bool SystemDumpClient::memoryMapReply(uint32_t* n, uint32_t* m, Bytes* records, int32_t ms) {
    if (!word(n, ms) || !word(m, ms)) return false;
    records->clear();
    // Both counts come before the records, which are 42 bytes each: counts of 2 and 1 mean 126
    // bytes. The cast comes before the sum, so that it is done in size_t.
    const size_t bytes = 42 * (static_cast<size_t>(*n) + *m);
    return bytes == 0 || receive(bytes, records, ms);
}
