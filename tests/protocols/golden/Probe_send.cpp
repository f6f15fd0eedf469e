// generated, do not edit: made by tools/protogen/protogen.py from Probe.tables
#include "probe/Probe_Impl.h"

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

}  // namespace

// Ask: id:{} wide:%u8% | ok:%u1% pair:{a:%u4% b:%str% } 
void Probe_Impl::send_Ask(PROBE_ID id, uint64_t wide, uint8_t* ok, PAIR* pair, RetryHandler* handler, STPStatus* status) {
    *ok = 0;
    pair_init(&*pair);
    STPSpecSendOp stp_op(this, Probe_S_Ask, true, handler, status);
    if (!stp_op.begin()) return;
    if (STPLog* stp_log = stp_op.argumentLog()) {
        stp_log->append("id:");
        probe_id_log(id, *stp_log);
        stp_log->append(", wide:");
        stp_log->appendHex64(static_cast<uint64_t>(wide), false);
    }
    STPMessage& stp_m = *stp_op.message();
    {
        int32_t mark = 0;
        stp_m.beginRecord(Probe_F_id, &mark);
        probe_id_write(id, stp_m.bytes);
        stp_m.closeField(mark);
    }
    stp_m.putInt64(Probe_F_wide, static_cast<int64_t>(wide));
    if (!stp_op.send()) return;
    STPMessage* stp_reply = stp_op.awaitReply();
    if (!stp_reply) return;
    *ok = stp_reply->getInt8(stp_op.peerField(Probe_F_ok)) != 0 ? 1 : 0;
    {
        uint64_t saved = 0;
        (*stp_reply).enterField(stp_op.peerField(Probe_F_pair), &saved);
        pair_read(pair, (*stp_reply), peerFieldIds());
        (*stp_reply).leaveField(saved);
    }
    if (STPLog* stp_log = stp_op.resultLog()) {
        stp_log->append("ok:");
        stp_log->appendHex(static_cast<uint32_t>((*ok)), false);
        stp_log->append(", pair:");
        pair_log((*pair), *stp_log);
    }
}

// Tell: text:%str% pair:{a:%u4% b:%str% } 
void Probe_Impl::send_Tell(const char* text, PAIR pair, bool sync, RetryHandler* handler, STPStatus* status) {
    STPSpecSendOp stp_op(this, Probe_S_Tell, sync, handler, status);
    if (!stp_op.begin()) return;
    if (STPLog* stp_log = stp_op.argumentLog()) {
        stp_log->append("text:");
        log_quoted(*stp_log, text);
        stp_log->append(", pair:");
        pair_log(pair, *stp_log);
    }
    STPMessage& stp_m = *stp_op.message();
    stp_m.putString(Probe_F_text, text);
    {
        int32_t mark = 0;
        stp_m.beginRecord(Probe_F_pair, &mark);
        pair_write(pair, stp_m);
        stp_m.closeField(mark);
    }
    stp_op.send();
}
