// generated, do not edit: made by tools/protogen/protogen.py from Wide.tables
#include "wide/Wide_Impl.h"

#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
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

// Notify: arch:%u4% dir:%fn% on:%u1% 
void Wide_Impl::send_Notify(uint32_t arch, const char* dir, bool on, bool sync, RetryHandler* handler, STPStatus* status) {
    STPSpecSendOp stp_op(this, Wide_S_Notify, sync, handler, status);
    if (!stp_op.begin()) return;
    if (STPLog* stp_log = stp_op.argumentLog()) {
        stp_log->append("arch:");
        stp_log->printf("%d", static_cast<int32_t>(arch));
        stp_log->append(", dir:");
        log_quoted(*stp_log, dir);
        stp_log->append(", on:");
        stp_log->appendHex(static_cast<uint32_t>(on), false);
    }
    STPMessage& stp_m = *stp_op.message();
    stp_m.putInt32(Wide_F_arch, static_cast<int32_t>(arch));
    {
        char* full = gen_full_path_name(dir);
        stp_m.putString(Wide_F_dir, full);
        gen_free_hook(full);
    }
    stp_m.putInt8(Wide_F_on, static_cast<uint8_t>(on));
    stp_op.send();
}

// Query: id:%u4% | ok:%u1% rate:%r4% 
void Wide_Impl::send_Query(uint32_t id, bool* ok, float* rate, RetryHandler* handler, STPStatus* status) {
    *ok = false;
    *rate = 0;
    STPSpecSendOp stp_op(this, Wide_S_Query, true, handler, status);
    if (!stp_op.begin()) return;
    if (STPLog* stp_log = stp_op.argumentLog()) {
        stp_log->append("id:");
        stp_log->appendHex(static_cast<uint32_t>(id), false);
    }
    STPMessage& stp_m = *stp_op.message();
    stp_m.putInt32(Wide_F_id, static_cast<int32_t>(id));
    if (!stp_op.send()) return;
    STPMessage* stp_reply = stp_op.awaitReply();
    if (!stp_reply) return;
    *ok = (*stp_reply).getInt8(stp_op.peerField(Wide_F_ok)) != 0;
    *rate = (*stp_reply).getFloat(stp_op.peerField(Wide_F_rate));
    if (STPLog* stp_log = stp_op.resultLog()) {
        stp_log->append("ok:");
        stp_log->appendHex(static_cast<uint32_t>((*ok)), false);
        stp_log->append(", rate:");
        stp_log->printf("%f", static_cast<double>((*rate)));
    }
}
