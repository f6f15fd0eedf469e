// Hands arbitrary message bodies to the DBServ1 receive dispatcher as a
// front end's requests would arrive: the first byte picks the message id
// (also ids outside the table), the second the word order, whether a reply
// is wanted and whether the handler fills the reply. Every request field
// kind is decoded, logged, handed to a handler, written into the reply and
// released; LeakSanitizer reports anything left behind.
//
// Without filling, the rest of the input is the request body and every
// reply field keeps its prepared value. With filling (bit 2 of the second
// byte), two bytes give the request body's length and what follows the
// body fills every reply field in order: numbers from its bytes, texts and
// the bodies of records and custom values from length-prefixed pieces, as
// a handler could produce them from what it was asked. Bit 3 has
// ReadBlock's handler hand its block back inside the reply.
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocols/DBServ1_entity.h"
#include "protocols/DBServ1_status.h"
#include "protocols/DBServ1_target_Impl.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"
#include "fuzz_protocol_util.h"

namespace {

// The bytes that fill reply fields; nothing left reads as zeros.
struct ReplySource {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t flags = 0;

    template <class T>
    T number() {
        T value{};
        const size_t n = size < sizeof value ? size : sizeof value;
        if (n) std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
    // A piece of at most 64 KiB, its length first.
    std::vector<uint8_t> piece() {
        size_t n = number<uint16_t>();
        if (n > size) n = size;
        std::vector<uint8_t> out(data, data + n);
        data += n;
        size -= n;
        return out;
    }
    // Reads a piece as a message body with read.
    template <class Read>
    void asMessage(Read read) {
        std::vector<uint8_t> body = piece();
        std::vector<uint8_t> packet = fuzz_protocol::packet_of(body.data(), body.size(), 7, flags);
        STPMessage m(packet.data(), 44, static_cast<int32_t>(body.size()));
        read(m);
    }
    template <class Read>
    void asBody(Read read) {
        std::vector<uint8_t> body = piece();
        ByteBuffer b(body.data(), static_cast<int>(body.size()));
        read(b);
    }
};

ReplySource* g_source = nullptr;

void fill(ReplySource& s, uint8_t* v) { *v = s.number<uint8_t>(); }
void fill(ReplySource& s, uint32_t* v) { *v = s.number<uint32_t>(); }
void fill(ReplySource& s, uint64_t* v) { *v = s.number<uint64_t>(); }
void fill(ReplySource& s, char** v) {
    std::vector<uint8_t> text = s.piece();
    // An odd first byte stands for no text at all.
    if (!text.empty() && (text[0] & 1)) return;
    *v = gen_strndup(reinterpret_cast<const char*>(text.data()), text.size());
}
void fill(ReplySource& s, TCS_ID* v) {
    s.asBody([&](ByteBuffer& b) { TCS_ID_read(v, b); });
}
void fill(ReplySource& s, gadr_t* v) {
    s.asBody([&](ByteBuffer& b) { gadr_read(v, b); });
}
void fill(ReplySource& s, MVALUE* v) {
    s.asBody([&](ByteBuffer& b) { MVALUE_read(v, b); });
}
void fill(ReplySource& s, TCS_XTRA* v) {
    s.asMessage([&](STPMessage& m) { tcs_xtra_read(v, m, nullptr); });
}
void fill(ReplySource& s, TCS_ENTITY_ARRAY* v) {
    s.asMessage([&](STPMessage& m) { tcs_entity_array_read(v, m, nullptr); });
}
// Not every record type is a reply field of its own.
#define DBS_FUZZ_FILL_RECORD(TYPE, prefix, destroy)                      \
    [[maybe_unused]] void fill(ReplySource& s, TYPE* v) {                \
        s.asMessage([&](STPMessage& m) { prefix##_read(v, m, nullptr); }); \
    }
DBServ1_RECORD_TYPES(DBS_FUZZ_FILL_RECORD)
#undef DBS_FUZZ_FILL_RECORD

// The request arguments are the dispatcher's to check; the handler only
// answers.
template <class... In>
void ignore_request(const In&...) {}

template <class... Out>
void fill_replies(Out*... out) {
    if (g_source) (fill(*g_source, out), ...);
}

class FuzzTarget : public DBServ1_target_Impl {
public:
#define DBS_FUZZ_HANDLER(name, named, request, replies) \
    void msg_##name named override {                   \
        ignore_request request;                         \
        fill_replies replies;                           \
    }
    DBServ1_HANDLER_ARGUMENTS(DBS_FUZZ_HANDLER)
#undef DBS_FUZZ_HANDLER
};

// ReadBlock's handler may also hand its block back inside the reply
// (reserveReplyBytes), whatever the rest of its answer.
bool g_in_place = false;

class PlacingTarget : public FuzzTarget {
public:
    void msg_ReadBlock(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count, uint8_t size,
                       uint32_t* result, char** error_message, U8_ARRAY* data, READ_BLOCK_INFO info) override {
        FuzzTarget::msg_ReadBlock(pid, tcs_id, space, start, count, size, result, error_message, data, info);
        if (!g_in_place || !data->data) return;
        uint8_t* room = reserveReplyBytes(data->count);
        std::memcpy(room, data->data, data->count);
        gen_free_hook(data->data);
        data->data = room;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 18)) return 0;
    static fuzz_protocol::LocalEndpoint<PlacingTarget> local;
    const uint32_t flags = (data[1] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0;
    const int32_t id = static_cast<int32_t>(data[0] % (DBServ1_RECEIVE_COUNT + 3)) - 1;
    const bool wantReply = (data[1] & 2) != 0;
    g_in_place = (data[1] & 8) != 0;
    const uint8_t* body = data + 2;
    size_t bodySize = size - 2;
    ReplySource source;
    if (data[1] & 4) {
        if (bodySize < 2) return 0;
        const size_t n = static_cast<size_t>(body[0] | body[1] << 8);
        body += 2;
        bodySize -= 2;
        source.data = body + (n < bodySize ? n : bodySize);
        source.size = bodySize - (n < bodySize ? n : bodySize);
        source.flags = flags;
        bodySize = n < bodySize ? n : bodySize;
        g_source = &source;
    }
    fuzz_protocol::dispatch_body(local.endpoint, id, flags, wantReply, body, bodySize);
    g_source = nullptr;
    return 0;
}
