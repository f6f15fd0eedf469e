// Pieces shared by the fuzz targets of the generated protocols: a log that
// builds every line and drops it, a received packet around arbitrary body
// bytes, and one record type's operations behind plain function pointers,
// so that every type goes through the same read, log, write, read again,
// compare.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"

namespace fuzz_protocol {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Builds every line and drops it.
class QuietLog : public STPLog {
protected:
    void write(const char*) override {}
};

// A received binary message (1 -> 2) with message id `id` whose body is the
// given bytes.
inline std::vector<uint8_t> packet_of(const uint8_t* body, size_t size, int32_t id, uint32_t flags) {
    const uint32_t header[11] = {44, static_cast<uint32_t>(size), 1,     2, 2, 0,
                                 15, static_cast<uint32_t>(id),   flags, 0, 1};
    std::vector<uint8_t> packet(44 + size);
    for (int i = 0; i < 11; ++i) {
        for (int b = 0; b < 4; ++b) packet[static_cast<size_t>(i * 4 + b)] = static_cast<uint8_t>(header[i] >> (8 * b));
    }
    if (size) std::memcpy(packet.data() + 44, body, size);
    return packet;
}

// An endpoint of a generated protocol class negotiated with itself (the
// peer uses this side's field ids), its log built and dropped.
template <class Endpoint>
struct LocalEndpoint {
    LocalEndpoint() : endpoint(new Endpoint()) {
        endpoint->negotiateLocal(nullptr);
        endpoint->setLog(&log);
    }
    ~LocalEndpoint() { endpoint->release(); }
    LocalEndpoint(const LocalEndpoint&) = delete;
    LocalEndpoint& operator=(const LocalEndpoint&) = delete;
    QuietLog log;
    Endpoint* endpoint;
};

// Hands the body to the endpoint's receive dispatcher as message id, with
// a reply to fill when one is wanted.
template <class Endpoint>
void dispatch_body(Endpoint* endpoint, int32_t id, uint32_t flags, bool wantReply, const uint8_t* body, size_t size) {
    std::vector<uint8_t> packet = packet_of(body, size, id, flags);
    STPMessage request(packet.data(), 44, static_cast<int32_t>(size));
    STPMessage reply(1, 2, 15, id, 1, flags, 0, 0);
    endpoint->handleBinaryMessage(&request, wantReply ? &reply : nullptr, id);
}

struct Ops {
    void* (*make)();
    void (*read)(void*, STPMessage&);
    void (*log)(const void*, STPLog&);
    void (*write)(const void*, STPMessage&);
    void (*release)(void*);
};

template <class T>
struct Holder {
    T value;
};

inline std::string read_and_log(const Ops& ops, STPMessage& in, void** out) {
    *out = ops.make();
    ops.read(*out, in);
    STPLog log;
    ops.log(*out, log);
    return log.text();
}

// The record written into a fresh message and read back from it.
inline std::string write_and_reread(const Ops& ops, const void* value, uint32_t flags, void** out) {
    STPMessage m(1, 2, 15, 7, 0, flags, 0, 1);
    ops.write(value, m);
    m.finishForSending(3);
    STPMessage again(m.packetData(), m.headerLength, m.bodyLength);
    return read_and_log(ops, again, out);
}

// Reads the bytes as a message body of the record type, logs it, writes it
// and reads that again: both reads must log alike, which fails when a count
// disagrees with the elements really held. With settle, the first read may
// differ (a union read by its own code but written and logged by the
// record's selector shows another member's bytes until written once), and
// the second and third reads must log alike.
inline int record_round_trip(const Ops& ops, uint32_t flags, const uint8_t* data, size_t size, bool settle = false) {
    std::vector<uint8_t> packet = packet_of(data, size, 7, flags);
    STPMessage in(packet.data(), 44, static_cast<int32_t>(size));
    void* first = nullptr;
    std::string text = read_and_log(ops, in, &first);
    void* second = nullptr;
    std::string again = write_and_reread(ops, first, flags, &second);
    if (settle) {
        void* third = nullptr;
        check(write_and_reread(ops, second, flags, &third) == again);
        ops.release(third);
    } else {
        check(again == text);
    }
    ops.release(first);
    ops.release(second);
    return 0;
}

}  // namespace fuzz_protocol

// One Ops entry from a line of a generated <Name>_RECORD_TYPES(X) list.
#define DBS_FUZZ_OPS(TYPE, prefix, destroy_kind)                                                                      \
    fuzz_protocol::Ops{                                                                                               \
        []() -> void* {                                                                                               \
            auto* h = new fuzz_protocol::Holder<TYPE>;                                                                \
            prefix##_init(&h->value);                                                                                 \
            return h;                                                                                                 \
        },                                                                                                            \
        [](void* h, STPMessage& m) {                                                                                  \
            prefix##_read(&static_cast<fuzz_protocol::Holder<TYPE>*>(h)->value, m, nullptr);                          \
        },                                                                                                            \
        [](const void* h, STPLog& l) { prefix##_log(static_cast<const fuzz_protocol::Holder<TYPE>*>(h)->value, l); }, \
        [](const void* h, STPMessage& m) {                                                                            \
            prefix##_write(static_cast<const fuzz_protocol::Holder<TYPE>*>(h)->value, m);                             \
        },                                                                                                            \
        [](void* h) {                                                                                                 \
            auto* held = static_cast<fuzz_protocol::Holder<TYPE>*>(h);                                                \
            DBS_FUZZ_RELEASE_##destroy_kind(prefix, &held->value);                                                    \
            delete held;                                                                                              \
        }},
#define DBS_FUZZ_RELEASE_0(prefix, value) (void)(value)
#define DBS_FUZZ_RELEASE_1(prefix, value) prefix##_destroy(value)
#define DBS_FUZZ_RELEASE_2(prefix, value) prefix##_destroy(value, 2)
