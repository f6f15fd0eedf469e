/*
 * Writes, reads and logs a status record whose payload depends on its status code. A table drives
 * the payload: kMembers maps a code to rows of MemberField, and write_data, read_data and log_data
 * walk those rows, so the three stay in step. Scalars pass between the union and the message as
 * raw bytes through load and store, while system-call arguments go through their own SYSCALL_ARGS
 * functions. The code travels twice, outside and inside the payload, and tcs_xtra_read settles
 * what happens when only one of the two is StatSysCall.
 */
#include "protocols/DBServ1_status.h"

#include <cstddef>
#include <cstring>

#include "protocols/DBServ1_tables.h"

namespace {

// One wire field of a status member: its dictionary id, where it lives in
// the union, its width in bytes, its log label and whether it logs as a
// signed decimal. Width 0 is the system-call argument list, a nested record.
struct MemberField {
    int32_t field;
    uint8_t offset;
    // load and store copy this many bytes through a 64-bit variable, so it must not exceed 8. The
    // switches in write_data and read_data treat anything but 0, 1 and 4 as 8.
    uint8_t width;
    const char* label;
    bool decimal;
};

// The member of each status that has one, fields in wire order.
struct StatusMember {
    TCS_STATUS_CODE code;
    const MemberField* fields;
    int count;
};

// An offset within the struct also serves as the offset within the union, since every union member
// starts at byte 0.
#define NP(m) static_cast<uint8_t>(offsetof(TCS_XTRA_NEW_PROCESS, m))
// Shared by StatException and StatTerminated, as kExitStatus is by StatExited and StatZombie, so a
// change to either affects two statuses.
const MemberField kException[] = {{DBServ1_F_exception, 0, 4, "exception", false}};
const MemberField kExitStatus[] = {{DBServ1_F_exit_status, 0, 4, "exit_status", false}};
const MemberField kHardBreak[] = {
    {DBServ1_F_hardbreak_id, offsetof(TCS_XTRA_HARDBREAK, id), 4, "hardbreak.id", false},
    {DBServ1_F_hardbreak_cause, offsetof(TCS_XTRA_HARDBREAK, cause), 4, "hardbreak.cause", false},
    {DBServ1_F_hardbreak_accessSize, offsetof(TCS_XTRA_HARDBREAK, accessSize), 4, "hardbreak.accessSize", false},
};
const MemberField kSysCall[] = {{DBServ1_F_syscall, 0, 0, "syscall", false}};
const MemberField kNewProcess[] = {
    {DBServ1_F_new_process_pid, NP(pid), 4, "new_process.pid", false},
    {DBServ1_F_new_process_tcs_id_num, NP(tcs_id_num), 8, "new_process.tcs_id_num", false},
    {DBServ1_F_new_process_tcs_id_type, NP(tcs_id_type), 4, "new_process.tcs_id_type", true},
    {DBServ1_F_new_process_tcs_id_uniquifier, NP(tcs_id_uniquifier), 4, "new_process.tcs_id_uniquifier", false},
    {DBServ1_F_new_process_type, NP(type), 4, "new_process.type", false},
    {DBServ1_F_new_process_climbLevel, NP(climbLevel), 4, "new_process.climbLevel", false},
};
#undef NP
const MemberField kObject[] = {
    {DBServ1_F_object_objType, offsetof(TCS_XTRA_OBJECT, objType), 4, "object.objType", false},
    {DBServ1_F_object_objId, offsetof(TCS_XTRA_OBJECT, objId), 4, "object.objId", false},
};
// Four one-byte flags side by side, so the offsets are simply 0 to 3.
const MemberField kMappingChange[] = {
    {DBServ1_F_mapping_change_is_currently_halted, 0, 1, "mapping_change.is_currently_halted", false},
    {DBServ1_F_mapping_change_modules_were_loaded, 1, 1, "mapping_change.modules_were_loaded", false},
    {DBServ1_F_mapping_change_modules_were_unloaded, 2, 1, "mapping_change.modules_were_unloaded", false},
    {DBServ1_F_mapping_change_some_loads_were_dynamic, 3, 1, "mapping_change.some_loads_were_dynamic", false},
};
const MemberField kPid[] = {{DBServ1_F_pid, 0, 4, "pid", false}};
const MemberField kTraceEnd[] = {{DBServ1_F_trace_end_reason, 0, 4, "trace_end.reason", true}};

// sizeof counts the rows of a real array but not behind a pointer, so entries without fields are
// spelled out with nullptr and 0.
#define MEMBER(code, fields) {code, fields, static_cast<int>(sizeof(fields) / sizeof(fields[0]))}
// Statuses with an empty member have no fields; codes not listed have no
// member at all.
const StatusMember kMembers[] = {
    {StatRunning, nullptr, 0},
    MEMBER(StatException, kException),
    {StatHalted, nullptr, 0},
    MEMBER(StatExited, kExitStatus),
    MEMBER(StatTerminated, kException),
    MEMBER(StatHardBreak, kHardBreak),
    MEMBER(StatSysCall, kSysCall),
    MEMBER(StatNewProcess, kNewProcess),
    MEMBER(StatPending, kObject),
    MEMBER(StatMappingChanged, kMappingChange),
    MEMBER(StatNeedCheckStatus, kPid),
    MEMBER(StatZombie, kExitStatus),
    MEMBER(StatTraceEnd, kTraceEnd),
    {StatNoAccess, nullptr, 0},
};
#undef MEMBER

// Null means the code has no entry, which differs from an entry with count 0: log_data prints {}
// for StatRunning but nothing for an unlisted code. The writer and reader treat both as having no
// fields.
const StatusMember* member_of(TCS_STATUS_CODE code) {
    for (const StatusMember& s : kMembers) {
        if (s.code == code) return &s;
    }
    return nullptr;
}

// Copies the field into the start of a zeroed 64-bit value. This relies on a little-endian host,
// where those are the low bytes: 03 00 00 00 gives 3 and the upper half stays 0.
uint64_t load(const TCS_XTRA_DATA& data, const MemberField& f) {
    uint64_t v = 0;
    std::memcpy(&v, data.bytes + f.offset, f.width);
    return v;
}

// The reverse of load: takes the low bytes of v and leaves the neighbours alone, so storing the
// flag at offset 1 does not touch those at 0, 2 and 3.
void store(TCS_XTRA_DATA* data, const MemberField& f, uint64_t v) { std::memcpy(data->bytes + f.offset, &v, f.width); }

void write_data(const TCS_XTRA& xtra, STPMessage& m) {
    // Goes before the member because read_data picks its rows by this code. A code without an
    // entry is still sent, with no fields after it.
    m.putInt32(DBSERV1_XTRA_DATA_CODE_TAG, xtra.which);
    const StatusMember* s = member_of(xtra.which);
    for (int i = 0; s && i < s->count; ++i) {
        const MemberField& f = s->fields[i];
        uint64_t v = f.width ? load(xtra.data, f) : 0;
        switch (f.width) {
        case 0: {
            int32_t mark = 0;
            m.beginRecord(f.field, &mark);
            SYSCALL_ARGS_write(xtra.data.syscall, m.bytes);
            m.closeField(mark);
            break;
        }
        case 1: m.putInt8(f.field, static_cast<uint8_t>(v)); break;
        case 4: m.putInt32(f.field, static_cast<int32_t>(v)); break;
        default: m.putInt64(f.field, static_cast<int64_t>(v)); break;
        }
    }
}

// Reads the member of the inner code; answers that code.
TCS_STATUS_CODE read_data(TCS_XTRA_DATA* data, STPMessage& m, const int32_t* peer) {
    // The rows follow the code inside the payload and not the outer `which`, since this one was
    // written along with the fields it describes.
    TCS_STATUS_CODE code = m.getInt32(DBSERV1_XTRA_DATA_CODE_TAG);
    const StatusMember* s = member_of(code);
    for (int i = 0; s && i < s->count; ++i) {
        const MemberField& f = s->fields[i];
        int32_t id = protocol_peer_field_id(peer, f.field);
        switch (f.width) {
        case 0: {
            uint64_t saved = 0;
            m.enterField(id, &saved);
            SYSCALL_ARGS_read(&data->syscall, m.bytes);
            m.leaveField(saved);
            break;
        }
        case 1: store(data, f, m.getInt8(id)); break;
        case 4: store(data, f, static_cast<uint32_t>(m.getInt32(id))); break;
        default: store(data, f, static_cast<uint64_t>(m.getInt64(id))); break;
        }
    }
    // Tells the caller whether argument words were read, which then need an owner.
    return code;
}

void log_data(const TCS_XTRA& xtra, STPLog& log) {
    const StatusMember* s = member_of(xtra.which);
    if (!s) return;
    log.append("{");
    for (int i = 0; i < s->count; ++i) {
        const MemberField& f = s->fields[i];
        if (i > 0) log.append(" ");
        log.append(f.label);
        log.append(":");
        if (f.width == 0) {
            SYSCALL_ARGS_log(xtra.data.syscall, log);
        } else if (f.decimal) {
            // Shows a stored 0xFFFFFFFF as -1. This test comes before the one for width 8, so a
            // decimal row must be at most 4 bytes wide or its upper half is lost.
            log.printf("%d", static_cast<int32_t>(load(xtra.data, f)));
        } else if (f.width == 8) {
            log.appendHex64(load(xtra.data, f), false);
        } else {
            log.appendHex(static_cast<uint32_t>(load(xtra.data, f)), false);
        }
    }
    log.append("}");
}

}  // namespace

void tcs_xtra_log(const TCS_XTRA& xtra, STPLog& log) {
    log.append("{which:");
    log.appendHex(static_cast<uint32_t>(xtra.which), false);
    log.append(" data:");
    log_data(xtra, log);
    log.append(" minor:");
    log.appendHex(xtra.minor, false);
    log.append(" haveMinor:");
    log.appendHex(xtra.haveMinor, false);
    log.append(" callDepthChange:");
    log.appendHex(static_cast<uint32_t>(xtra.callDepthChange), false);
    log.append(" haveCallDepthChange:");
    log.appendHex(xtra.haveCallDepthChange, false);
    log.append(" serial:");
    log.appendHex64(xtra.serial, false);
    log.append(" haveSerial:");
    log.appendHex(xtra.haveSerial, false);
    log.append("}");
}

void tcs_xtra_write(const TCS_XTRA& xtra, STPMessage& m) {
    m.putInt32(DBServ1_F_which, xtra.which);
    int32_t mark = 0;
    m.beginRecord(DBServ1_F_data, &mark);
    write_data(xtra, m);
    m.closeField(mark);
    m.putInt32(DBServ1_F_minor, static_cast<int32_t>(xtra.minor));
    m.putInt8(DBServ1_F_haveMinor, xtra.haveMinor);
    m.putInt32(DBServ1_F_callDepthChange, xtra.callDepthChange);
    m.putInt8(DBServ1_F_haveCallDepthChange, xtra.haveCallDepthChange);
    m.putInt64(DBServ1_F_serial, static_cast<int64_t>(xtra.serial));
    m.putInt8(DBServ1_F_haveSerial, xtra.haveSerial);
}

void tcs_xtra_read(TCS_XTRA* xtra, STPMessage& m, const int32_t* peer) {
    // read_data fills just the bytes of the selected member, and none for an unlisted code, so the
    // rest of data keeps what is set here.
    tcs_xtra_init(xtra);
    xtra->which = m.getInt32(protocol_peer_field_id(peer, DBServ1_F_which));
    uint64_t saved = 0;
    m.enterField(protocol_peer_field_id(peer, DBServ1_F_data), &saved);
    TCS_STATUS_CODE inner = read_data(&xtra->data, m, peer);
    m.leaveField(saved);
    // The record owns argument words exactly when `which` is StatSysCall:
    // words read under another outer code would never be released, and
    // another member read under an outer StatSysCall would be released as
    // if it were a pointer. Either way the member is dropped.
    if ((inner == StatSysCall) != (xtra->which == StatSysCall)) {
        // Must precede the memset, which would wipe the pointer to the words. With `which`
        // StatExited and an inner StatSysCall the words are released and data zeroed; the other
        // way round data is only zeroed. Two different codes that are both not StatSysCall skip
        // this branch, and data stays as read.
        if (inner == StatSysCall) SYSCALL_ARGS_destroy(&xtra->data.syscall);
        std::memset(&xtra->data, 0, sizeof xtra->data);
    }
    xtra->minor = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, DBServ1_F_minor)));
    xtra->haveMinor = m.getInt8(protocol_peer_field_id(peer, DBServ1_F_haveMinor)) != 0;
    xtra->callDepthChange = m.getInt32(protocol_peer_field_id(peer, DBServ1_F_callDepthChange));
    xtra->haveCallDepthChange = m.getInt8(protocol_peer_field_id(peer, DBServ1_F_haveCallDepthChange)) != 0;
    xtra->serial = static_cast<uint64_t>(m.getInt64(protocol_peer_field_id(peer, DBServ1_F_serial)));
    xtra->haveSerial = m.getInt8(protocol_peer_field_id(peer, DBServ1_F_haveSerial)) != 0;
}
