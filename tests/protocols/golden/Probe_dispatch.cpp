// generated, do not edit: made by tools/protogen/protogen.py from Probe.tables
#include "probe/Probe_Impl.h"

#include <algorithm>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPEndpointOps.h"

namespace {

// A text in double quotes; a null one as an empty pair.
[[maybe_unused]] void log_quoted(STPLog& log, const char* text) {
    log.append("\"");
    log.append(text);
    log.append("\"");
}

// One case per received message: its request fields are read into
// slots of this frame, logged, handed to the handler; the reply slots
// are written, logged and released.
using ReceiveCase = void (*)(Probe_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op);

// Echo: text:%str% key:%str% on:%u1% | text:%str% n:%u4% 
void receive_Echo(Probe_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    char* in_text = nullptr;
    char* in_key = nullptr;
    uint8_t in_on = 0;
    char* out_text = nullptr;
    uint32_t out_n = 0;
    in_text = m.getString(op.peerField(Probe_F_text));
    in_key = m.getString(op.peerField(Probe_F_key));
    in_on = m.getInt8(op.peerField(Probe_F_on)) != 0 ? 1 : 0;
    if (STPLog* log = op.enter()) {
        log->append("text:");
        log_quoted(*log, in_text);
        log->append(", key:");
        log->append("<hidden>");
        log->append(", on:");
        log->appendHex(static_cast<uint32_t>(in_on), false);
    }
    op.endRequestLog();
    self->msg_Echo(in_text, in_key, in_on, &out_text, &out_n);
    if (reply) {
        (*reply).putString(Probe_F_text, out_text);
        (*reply).putInt32(Probe_F_n, static_cast<int32_t>(out_n));
        if (STPLog* log = op.replyLog()) {
            log->append("text:");
            log_quoted(*log, out_text);
            log->append(", n:");
            log->appendHex(static_cast<uint32_t>(out_n), false);
        }
    }
    gen_free_hook(in_text);
    gen_free_hook(in_key);
    gen_free_hook(out_text);
}

// Fetch: id:{} count:%u4% spans:*(count)[{a:%u4% b:%str% }] | pair:{a:%u4% b:%str% } info:{flag:%u1% } 
void receive_Fetch(Probe_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    const int32_t* peer = self->peerFieldIds();
    PROBE_ID in_id{};
    probe_id_init(&in_id);
    uint32_t in_count = 0;
    PAIR* in_spans = nullptr;
    int32_t in_spans_count = 0;
    INFO in_info{};
    info_init(&in_info);
    PAIR out_pair{};
    pair_init(&out_pair);
    {
        uint64_t saved = 0;
        m.enterField(op.peerField(Probe_F_id), &saved);
        probe_id_read(&in_id, m.bytes);
        m.leaveField(saved);
    }
    in_count = static_cast<uint32_t>(m.getInt32(op.peerField(Probe_F_count)));
    {
        const int32_t n = m.getListCount();
        in_spans_count = n;
        in_spans = n > 0 ? static_cast<PAIR*>(gen_calloc_hook(static_cast<size_t>(n), sizeof *in_spans)) : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            {
                uint64_t saved = 0;
                m.enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
                pair_read(&in_spans[i], m, peer);
                m.leaveField(saved);
            }
        }
    }
    {
        uint64_t saved = 0;
        m.enterField(op.peerField(Probe_F_info), &saved);
        info_read(&in_info, m, peer);
        m.leaveField(saved);
    }
    if (STPLog* log = op.enter()) {
        log->append("id:");
        probe_id_log(in_id, *log);
        log->append(", count:");
        log->appendHex(static_cast<uint32_t>(in_count), false);
        log->append(", spans:");
        for (int32_t i = 0; i < in_spans_count && !log->isFull(); ++i) {
            pair_log(in_spans[i], *log);
            log->append(", ");
        }
        log->append(", info:");
        info_log(in_info, *log);
    }
    op.endRequestLog();
    self->msg_Fetch(in_id, std::min(in_count, static_cast<uint32_t>(in_spans_count)), in_spans, &out_pair, in_info);
    if (reply) {
        {
            int32_t mark = 0;
            (*reply).beginRecord(Probe_F_pair, &mark);
            pair_write(out_pair, (*reply));
            (*reply).closeField(mark);
        }
        if (STPLog* log = op.replyLog()) {
            log->append("pair:");
            pair_log(out_pair, *log);
        }
    }
    probe_id_destroy(&in_id);
    for (int32_t i = 0; i < in_spans_count; ++i) pair_destroy(&in_spans[i]);
    gen_free_hook(in_spans);
    pair_destroy(&out_pair);
}

// Ping: 
void receive_Ping(Probe_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    (void)m;
    (void)reply;
    op.enter();
    op.endRequestLog();
    self->msg_Ping();
}

const ReceiveCase kCases[3] = {
    receive_Echo,
    receive_Fetch,
    receive_Ping,
};

}  // namespace

void Probe_Impl::handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) {
    if (id < 0 || id >= Probe_RECEIVE_COUNT || !message) {
        // Nothing read, no handler, no scope; a reply asked for goes out empty.
        if (STPLog* log = getReceiveLog()) {
            log->logStart(this);
            log->printf("RECV: Probe_Impl: Received unknown message ID: %d\n", id);
            log->logEnd(this);
        }
        return;
    }
    STPSpecReceiveOp op(this, "Probe_Impl", message, reply, id);
    kCases[id](this, *message, reply, op);
}
