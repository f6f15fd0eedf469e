// Decodes arbitrary bytes as a front end's DBServ1 data would arrive: as
// the body of each custom field type, and as a message body read as each
// record type, the status extra and the entity array. What was read is
// logged, written again and released. A written record must read back to
// the same record (compared through its log text), which fails when a count
// disagrees with the elements really held. Each byte block is also read
// in place and compared with its copy (first byte 15, the second's upper
// bits pick the type). The first byte picks the type, bit 0 of the second
// the message's word order.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_entity.h"
#include "protocols/DBServ1_records.h"
#include "protocols/DBServ1_status.h"
#include "fuzz_protocol_util.h"

namespace {

using fuzz_protocol::check;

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

void entity_array_init(TCS_ENTITY_ARRAY*) {}
void entity_array_destroy(TCS_ENTITY_ARRAY* a) { a->clear(); }
void entity_array_read(TCS_ENTITY_ARRAY* a, STPMessage& m, const int32_t* peer) { tcs_entity_array_read(a, m, peer); }
void entity_array_log(const TCS_ENTITY_ARRAY& a, STPLog& l) { tcs_entity_array_log(a, l); }
void entity_array_write(const TCS_ENTITY_ARRAY& a, STPMessage& m) { tcs_entity_array_write(a, m); }

// A byte block read where it lies and read as a copy: the same record (by
// its log text), and bytes read in place lie inside the message.
using ViewCheck = void (*)(STPMessage& viewed, STPMessage& copied);
#define DBS_FUZZ_VIEW(TYPE, prefix, array, count)                                                                  \
    [](STPMessage& viewed, STPMessage& copied) {                                                                  \
        TYPE v;                                                                                                   \
        prefix##_init(&v);                                                                                        \
        const bool inPlace = prefix##_view(&v, viewed, nullptr);                                                  \
        if (inPlace && v.array) {                                                                                 \
            check(v.array >= viewed.bytes.begin + viewed.headerLength &&                                          \
                  v.array + v.count <= viewed.bytes.begin + viewed.packetLength());                               \
        }                                                                                                         \
        TYPE c;                                                                                                   \
        prefix##_init(&c);                                                                                        \
        prefix##_read(&c, copied, nullptr);                                                                       \
        fuzz_protocol::QuietLog a;                                                                                \
        fuzz_protocol::QuietLog b;                                                                                \
        prefix##_log(v, a);                                                                                       \
        prefix##_log(c, b);                                                                                       \
        check(std::strcmp(a.text(), b.text()) == 0);                                                              \
        prefix##_destroy(&c);                                                                                     \
        if (!inPlace) prefix##_destroy(&v);                                                                       \
    },
const ViewCheck kViews[] = {DBServ1_BYTE_BLOCK_TYPES(DBS_FUZZ_VIEW)};
#undef DBS_FUZZ_VIEW

int byte_block_view(uint8_t which, uint32_t flags, const uint8_t* data, size_t size) {
    std::vector<uint8_t> packet = fuzz_protocol::packet_of(data, size, 7, flags);
    STPMessage viewed(packet.data(), 44, static_cast<int32_t>(size));
    STPMessage copied(packet.data(), 44, static_cast<int32_t>(size));
    kViews[which % (sizeof kViews / sizeof kViews[0])](viewed, copied);
    return 0;
}

const fuzz_protocol::Ops kOps[] = {
    DBServ1_RECORD_TYPES(DBS_FUZZ_OPS)  //
    DBS_FUZZ_OPS(TCS_XTRA, tcs_xtra, 1)  //
    DBS_FUZZ_OPS(TCS_ENTITY_ARRAY, entity_array, 1)
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    uint32_t flags = (data[1] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0;
    if (data[0] == 15) return byte_block_view(static_cast<uint8_t>(data[1] >> 1), flags, data + 2, size - 2);
    if (data[0] < 16) return custom_body(data[0], data + 2, size - 2);
    const uint8_t which = static_cast<uint8_t>(data[0] - 16);
    return fuzz_protocol::record_round_trip(kOps[which % (sizeof kOps / sizeof kOps[0])], flags, data + 2, size - 2);
}
