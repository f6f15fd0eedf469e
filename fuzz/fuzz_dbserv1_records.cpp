// Decodes arbitrary bytes as a front end's DBServ1 data would arrive: as
// the body of each custom field type, and as a message body read as each
// record type, the status extra and the entity array. What was read is
// logged, written again and released. A written record must read back to
// the same record (compared through its log text), which fails when a count
// disagrees with the elements really held. The first byte picks the type,
// the second the message's word order.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_entity.h"
#include "protocols/DBServ1_records.h"
#include "protocols/DBServ1_status.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

int custom_body(uint8_t which, const uint8_t* data, size_t size) {
    ByteBuffer in(data, static_cast<int>(size));
    ByteBuffer out;
    STPLog log;
    switch (which % 5) {
    case 0: {
        TCS_ID id;
        TCS_ID_init(&id);
        TCS_ID_read(&id, in);
        check(id.type >= 0 && id.type <= 10 && !id.hostOnly);
        TCS_ID_log(id, log);
        TCS_ID_write(id, out);
        break;
    }
    case 1: {
        gadr_t a{};
        gadr_read(&a, in);
        gadr_log(a, log);
        gadr_write(a, out);
        break;
    }
    case 2: {
        U64_WORDS v;
        U64_WORDS_init(&v);
        U64_WORDS_read(&v, in);
        U64_WORDS_log(v, log);
        U64_WORDS_write(v, out);
        break;
    }
    case 3: {
        MVALUE v;
        MVALUE_init(&v);
        MVALUE_read(&v, in);
        MVALUE_log(v, log);
        MVALUE_write(v, out);
        break;
    }
    default: {
        SYSCALL_ARGS s;
        SYSCALL_ARGS_init(&s);
        SYSCALL_ARGS_read(&s, in);
        check(s.count <= SYSCALL_ARGS_MAX_WORDS && (s.count == 0) == (s.args == nullptr));
        SYSCALL_ARGS_log(s, log);
        SYSCALL_ARGS_write(s, out);
        SYSCALL_ARGS_destroy(&s);
        break;
    }
    }
    check(in.readPos >= in.begin && in.readPos <= in.writePos);
    return 0;
}

// A received message whose body is the given bytes.
std::vector<uint8_t> packet_of(const uint8_t* body, size_t size, uint32_t flags) {
    const uint32_t header[11] = {44, static_cast<uint32_t>(size), 1, 2, 2, 0, 15, 7, flags, 0, 1};
    std::vector<uint8_t> packet(44 + size);
    for (int i = 0; i < 11; ++i) {
        for (int b = 0; b < 4; ++b) packet[static_cast<size_t>(i * 4 + b)] = static_cast<uint8_t>(header[i] >> (8 * b));
    }
    if (size) std::memcpy(packet.data() + 44, body, size);
    return packet;
}

// One record type's operations, so that every type goes through the same
// read, log, write, read again, compare.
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

#define DBS_FUZZ_OPS(TYPE, prefix, destroy_kind)                                                        \
    Ops{[]() -> void* {                                                                                  \
            auto* h = new Holder<TYPE>;                                                                  \
            prefix##_init(&h->value);                                                                    \
            return h;                                                                                    \
        },                                                                                               \
        [](void* h, STPMessage& m) { prefix##_read(&static_cast<Holder<TYPE>*>(h)->value, m, nullptr); }, \
        [](const void* h, STPLog& l) { prefix##_log(static_cast<const Holder<TYPE>*>(h)->value, l); },     \
        [](const void* h, STPMessage& m) { prefix##_write(static_cast<const Holder<TYPE>*>(h)->value, m); }, \
        [](void* h) {                                                                                    \
            auto* held = static_cast<Holder<TYPE>*>(h);                                                  \
            DBS_FUZZ_RELEASE_##destroy_kind(prefix, &held->value);                                       \
            delete held;                                                                                 \
        }},
#define DBS_FUZZ_RELEASE_0(prefix, value) (void)(value)
#define DBS_FUZZ_RELEASE_1(prefix, value) prefix##_destroy(value)
#define DBS_FUZZ_RELEASE_2(prefix, value) prefix##_destroy(value, 2)

void entity_array_init(TCS_ENTITY_ARRAY*) {}
void entity_array_destroy(TCS_ENTITY_ARRAY* a) { a->clear(); }
void entity_array_read(TCS_ENTITY_ARRAY* a, STPMessage& m, const int32_t* peer) { tcs_entity_array_read(a, m, peer); }
void entity_array_log(const TCS_ENTITY_ARRAY& a, STPLog& l) { tcs_entity_array_log(a, l); }
void entity_array_write(const TCS_ENTITY_ARRAY& a, STPMessage& m) { tcs_entity_array_write(a, m); }

const Ops kOps[] = {
    DBServ1_RECORD_TYPES(DBS_FUZZ_OPS)  //
    DBS_FUZZ_OPS(TCS_XTRA, tcs_xtra, 1)  //
    DBS_FUZZ_OPS(TCS_ENTITY_ARRAY, entity_array, 1)
};

std::string read_and_log(const Ops& ops, STPMessage& in, void** out) {
    *out = ops.make();
    ops.read(*out, in);
    STPLog log;
    ops.log(*out, log);
    return log.text();
}

int record_body(uint8_t which, uint32_t flags, const uint8_t* data, size_t size) {
    const Ops& ops = kOps[which % (sizeof kOps / sizeof kOps[0])];
    std::vector<uint8_t> packet = packet_of(data, size, flags);
    STPMessage in(packet.data(), 44, static_cast<int32_t>(size));
    void* first = nullptr;
    std::string text = read_and_log(ops, in, &first);

    STPMessage out(1, 2, 15, 7, 0, flags, 0, 1);
    ops.write(first, out);
    out.finishForSending(3);
    STPMessage again(out.packetData(), out.headerLength, out.bodyLength);
    void* second = nullptr;
    check(read_and_log(ops, again, &second) == text);
    ops.release(first);
    ops.release(second);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    if (data[0] < 16) return custom_body(data[0], data + 2, size - 2);
    uint32_t flags = (data[1] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0;
    return record_body(static_cast<uint8_t>(data[0] - 16), flags, data + 2, size - 2);
}
