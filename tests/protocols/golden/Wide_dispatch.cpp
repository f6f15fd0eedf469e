// generated, do not edit: made by tools/protogen/protogen.py from Wide.tables
#include "wide/Wide_Impl.h"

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
using ReceiveCase = void (*)(Wide_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op);

// Caps: id:%u4% | result:%u4% caps:{arch:%u4% ok:%u1% u:{??union??} } 
void receive_Caps(Wide_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    uint32_t in_id = 0;
    uint32_t out_result = 0;
    Caps out_caps{};
    caps_init(&out_caps);
    in_id = static_cast<uint32_t>(m.getInt32(op.peerField(Wide_F_id)));
    if (STPLog* log = op.enter()) {
        log->append("id:");
        log->appendHex(static_cast<uint32_t>(in_id), false);
    }
    op.endRequestLog();
    self->msg_Caps(in_id, &out_result, &out_caps);
    if (reply) {
        (*reply).putInt32(Wide_F_result, static_cast<int32_t>(out_result));
        {
            int32_t mark = 0;
            (*reply).beginRecord(Wide_F_caps, &mark);
            caps_write(out_caps, (*reply));
            (*reply).closeField(mark);
        }
        if (STPLog* log = op.replyLog()) {
            log->append("result:");
            log->appendHex(static_cast<uint32_t>(out_result), false);
            log->append(", caps:");
            caps_log(out_caps, *log);
        }
    }
}

// Opcodes: id:%u4% | rate:%r4% length:%u4% data:%dar%(length, %u1%) code:%u1% 
void receive_Opcodes(Wide_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    uint32_t in_id = 0;
    float out_rate = 0;
    uint32_t out_length = 0;
    uint8_t* out_data = nullptr;
    uint8_t out_code = 0;
    in_id = static_cast<uint32_t>(m.getInt32(op.peerField(Wide_F_id)));
    if (STPLog* log = op.enter()) {
        log->append("id:");
        log->appendHex(static_cast<uint32_t>(in_id), false);
    }
    op.endRequestLog();
    self->msg_Opcodes(in_id, &out_rate, &out_length, &out_data, &out_code);
    if (reply) {
        if (!out_data) out_length = 0;
        (*reply).putFloat(Wide_F_rate, out_rate);
        (*reply).putInt32(Wide_F_length, static_cast<int32_t>(out_length));
        (*reply).putBytes(Wide_F_data, out_data, out_data ? static_cast<int32_t>(out_length) : 0, 1);
        (*reply).putInt8(Wide_F_code, static_cast<uint8_t>(out_code));
        if (STPLog* log = op.replyLog()) {
            log->append("rate:");
            log->printf("%f", static_cast<double>(out_rate));
            log->append(", length:");
            log->appendHex(static_cast<uint32_t>(out_length), false);
            log->append(", data:");
            log->appendHexEach(out_data, static_cast<uint32_t>(out_length));
            log->append(", code:");
            log->appendHex(static_cast<uint32_t>(out_code), false);
        }
    }
    gen_free_hook(out_data);
}

// Start: dir:%fn% on:%u1% 
void receive_Start(Wide_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    (void)reply;
    char* in_dir = nullptr;
    bool in_on = false;
    in_dir = m.getString(op.peerField(Wide_F_dir));
    in_on = m.getInt8(op.peerField(Wide_F_on)) != 0;
    if (STPLog* log = op.enter()) {
        log->append("dir:");
        log_quoted(*log, in_dir);
        log->append(", on:");
        log->appendHex(static_cast<uint32_t>(in_on), false);
    }
    op.endRequestLog();
    self->msg_Start(in_dir, in_on);
    gen_free_hook(in_dir);
}

// Take: id:%u4% | result:%u4% note:%str% block:{count:%u4% data:%dar%(count, %u1%) } 
void receive_Take(Wide_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    uint32_t in_id = 0;
    uint32_t out_result = 0;
    char* out_note = nullptr;
    Block out_block{};
    block_init(&out_block);
    in_id = static_cast<uint32_t>(m.getInt32(op.peerField(Wide_F_id)));
    if (STPLog* log = op.enter()) {
        log->append("id:");
        log->appendHex(static_cast<uint32_t>(in_id), false);
    }
    op.endRequestLog();
    // The handler may write the block straight into the reply.
    STPReplyBytes place(self, reply, 32);
    self->msg_Take(in_id, &out_result, &out_note, &out_block);
    if (reply) {
        // A text ahead of the block takes room of its own: the block moves out first.
        if (out_note) place.detach(&out_block.data);
        (*reply).putInt32(Wide_F_result, static_cast<int32_t>(out_result));
        (*reply).putString(Wide_F_note, out_note);
        {
            int32_t mark = 0;
            (*reply).beginRecord(Wide_F_block, &mark);
            (*reply).putInt32(Wide_F_count, static_cast<int32_t>(out_block.count));
            place.put(Wide_F_data, &out_block.data, out_block.count);
            (*reply).closeField(mark);
        }
        if (STPLog* log = op.replyLog()) {
            log->append("result:");
            log->appendHex(static_cast<uint32_t>(out_result), false);
            log->append(", note:");
            log_quoted(*log, out_note);
            log->append(", block:");
            block_log(out_block, *log);
        }
    }
    place.release(&out_block.data);
    gen_free_hook(out_note);
    block_destroy(&out_block);
}

// Write: id:%u4% block:{count:%u4% data:%dar%(count, %u1%) } | result:%u4% 
void receive_Write(Wide_Impl* self, STPMessage& m, STPMessage* reply, STPSpecReceiveOp& op) {
    const int32_t* peer = self->peerFieldIds();
    uint32_t in_id = 0;
    Block in_block{};
    block_init(&in_block);
    bool in_block_viewed = false;
    uint32_t out_result = 0;
    in_id = static_cast<uint32_t>(m.getInt32(op.peerField(Wide_F_id)));
    // The block is read where it lies in the message.
    {
        uint64_t saved = 0;
        m.enterField(op.peerField(Wide_F_block), &saved);
        in_block_viewed = block_view(&in_block, m, peer);
        m.leaveField(saved);
    }
    if (STPLog* log = op.enter()) {
        log->append("id:");
        log->appendHex(static_cast<uint32_t>(in_id), false);
        log->append(", block:");
        block_log(in_block, *log);
    }
    op.endRequestLog();
    self->msg_Write(in_id, in_block, &out_result);
    if (reply) {
        (*reply).putInt32(Wide_F_result, static_cast<int32_t>(out_result));
        if (STPLog* log = op.replyLog()) {
            log->append("result:");
            log->appendHex(static_cast<uint32_t>(out_result), false);
        }
    }
    if (in_block_viewed) in_block.data = nullptr;  // the message's own
    block_destroy(&in_block);
}

const ReceiveCase kCases[5] = {
    receive_Caps,
    receive_Opcodes,
    receive_Start,
    receive_Take,
    receive_Write,
};

}  // namespace

void Wide_Impl::handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) {
    if (id < 0 || id >= Wide_RECEIVE_COUNT || !message) {
        // Nothing read, no handler, no scope; a reply asked for goes out empty.
        if (STPLog* log = getReceiveLog()) {
            log->logStart(this);
            log->printf("RECV: Wide_Impl: Received unknown message ID: %d\n", id);
            log->logEnd(this);
        }
        return;
    }
    STPSpecReceiveOp op(this, "Wide_Impl", message, reply, id);
    kCases[id](this, *message, reply, op);
}
