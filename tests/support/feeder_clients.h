// Stand-ins for the two programs that use the server's feeder sockets,
// written from the wire formats alone (they share nothing with the
// server's code): a trace-splitter client of the UL feeder and a snapshot
// client of the system-dump reader. Both connect to 127.0.0.1, use
// blocking sockets and wait a bounded time for every answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

class FeederClient {
public:
    FeederClient() = default;
    ~FeederClient();
    FeederClient(const FeederClient&) = delete;
    FeederClient& operator=(const FeederClient&) = delete;

    bool connect(uint16_t port);
    void close();
    bool send(const Bytes& bytes);
    // The bytes in pieces of at most piece bytes, pausing between them so
    // that the server sees them in separate receives.
    bool sendSplit(const Bytes& bytes, size_t piece, int32_t pauseMs = 30);
    // Exactly n bytes within ms; false on time-out or end of stream.
    bool receive(size_t n, Bytes* out, int32_t ms = 10000);
    // n bytes handed to take as they arrive (take(bytes, count, offset)),
    // without holding them all; ms is the longest wait for more.
    bool receiveEach(size_t n, const std::function<void(const uint8_t*, size_t, size_t)>& take, int32_t ms = 10000);
    // Sends request(0), request(1), ... without reading anything, until
    // most bytes went or the socket took nothing for stallMs; the number of
    // requests that went whole (a part of the next may have gone too).
    size_t flood(const std::function<Bytes(size_t)>& request, size_t most, int32_t stallMs);
    // True when nothing arrives within ms and the connection stays open.
    bool silentFor(int32_t ms);
    // True when the server closes the connection within ms (bytes that
    // arrive before the close are skipped).
    bool closedWithin(int32_t ms);
    uint32_t u32(const Bytes& b, size_t at) const;

protected:
    int fd = -1;
};

class ULFeederClient : public FeederClient {
public:
    // The 32-byte read request.
    static Bytes readRequest(uint64_t space, int32_t uniquifier, uint64_t start, uint64_t count);
    // The version handshake: 32 zero bytes, the u16 text length, the text.
    static Bytes handshake(const std::string& json);
    // One reply {u32 n, n bytes}.
    bool reply(Bytes* data, int32_t ms = 10000);
};

class SystemDumpClient : public FeederClient {
public:
    static Bytes readBlock(uint64_t start, uint64_t length, uint64_t entity, uint32_t uniquifier, char kind,
                           uint32_t accessSize);
    static Bytes readRegister(uint64_t entity, uint32_t uniquifier, const std::vector<uint16_t>& numbers);
    // The count as written may differ from the numbers that follow.
    static Bytes readRegisterCounted(uint64_t entity, uint32_t uniquifier, const std::string& count,
                                     const std::vector<uint16_t>& numbers);
    static Bytes capabilities(const std::string& json);
    static Bytes capabilitiesCounted(uint64_t length, const std::string& json);
    static Bytes memoryMap();
    static Bytes fail(uint32_t countdown, uint32_t mode);

    // A u32 word, after any keep-alive words (0xFFFFFFFF), which are
    // counted in keepAlives.
    bool word(uint32_t* value, int32_t ms = 10000);
    // ReqReadBlock's reply: the length word and its bytes (none after a 0).
    bool blockReply(uint32_t* length, Bytes* data, int32_t ms = 10000);
    bool registerReply(std::vector<std::pair<uint16_t, uint32_t>>* registers, int32_t ms = 10000);
    bool capabilitiesReply(std::string* json, int32_t ms = 10000);
    bool memoryMapReply(uint32_t* n, uint32_t* m, Bytes* records, int32_t ms = 10000);

    uint32_t keepAlives = 0;
};
