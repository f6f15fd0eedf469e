/*
 * Turns a binary debugger request into a call on the machine or one of its cores, and its result
 * into reply bytes. handle_request() finds the command's row in kCommands by the leading code,
 * checks the length against that row and calls the handler, which appends its data behind a reply
 * header that is already in place. The status is written afterwards, and data from a failed
 * handler are dropped in favour of zeros. Handlers read fixed offsets without bounds checks, so
 * they rely on the row's length having been checked first. No state is kept here between requests.
 */
#include "modeld_commands.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "modeld_machine.h"

namespace modeld {
namespace {

constexpr uint64_t kMaxTransfer = 16u << 20;  // bytes of one memory request
constexpr uint32_t kMaxRegisterCount = 256;
constexpr int32_t kSettleTimeoutMs = 10000;

// Starts at the last byte, so each shift makes room for the next lower one: the bytes 34 12 give
// 0x12, then 0x1234. Working byte by byte lets fields sit at unaligned offsets.
uint64_t get_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void put_le(std::vector<uint8_t>* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A view of the caller's payload, not a copy. The accessors do not check off against size; the
// length in the command's row has to cover each fixed offset its handler reads.
struct Request {
    const uint8_t* p;
    size_t size;
    uint32_t u32(size_t off) const { return static_cast<uint32_t>(get_le(p + off, 4)); }
    uint64_t u64(size_t off) const { return get_le(p + off, 8); }
    uint8_t u8(size_t off) const { return p[off]; }
};

using Handler = uint8_t (*)(Machine&, const Request&, std::vector<uint8_t>*);

// The core id sits right after the command code, so this needs a request of at least 8 bytes. The
// result may be null, which handlers answer with kStatusNoSuchCore.
Core* core_of(Machine& m, const Request& r) { return m.core(r.u32(4)); }

// Daemon spaces 0 and 1 are both the shared RAM.
bool space_ok(uint32_t space) { return space <= 1; }

uint8_t cmd_cpu_list(Machine& m, const Request&, std::vector<uint8_t>* out) {
    put_le(out, m.core_count(), 4);
    for (uint32_t i = 0; i < m.core_count(); ++i) {
        Core* c = m.core(i);
        put_le(out, Machine::core_id(i), 4);
        put_le(out, c->registers().group_count, 4);
        put_le(out, 2, 4);  // memory spaces
        out->insert(out->end(), c->name().begin(), c->name().end());
        out->push_back(0);
    }
    return kStatusOk;
}

// A client learns from the version whether the daemon supports keeping
// its cores together for synchronous multi-core debugging (version 2);
// several cores that run and stop each on its own do not.
uint8_t cmd_version(Machine& m, const Request&, std::vector<uint8_t>* out) {
    put_le(out, m.lockstep() || m.core_count() <= 1 ? kDaemonVersion : kDaemonVersionSeparateCores, 4);
    return kStatusOk;
}

// The product is formed in 64 bits, so a 32-bit count times 8 cannot overflow. A count of 0x200000
// with width 8 is exactly 16 MiB and still passes; one more is refused. A count of 0 passes with
// zero bytes.
bool transfer_size(const Request& r, uint64_t* bytes) {
    uint64_t count = r.u32(20);
    uint8_t width = r.u8(24);
    if (width != 1 && width != 2 && width != 4 && width != 8) return false;
    *bytes = count * width;
    return *bytes <= kMaxTransfer;
}

uint8_t cmd_mem_read(Machine& m, const Request& r, std::vector<uint8_t>* out) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    if (!space_ok(r.u32(8))) return kStatusBadAddress;
    uint64_t bytes = 0;
    if (!transfer_size(r, &bytes)) return kStatusBadWidth;
    // The reply already holds its header, so the data go behind it. The buffer address is taken
    // only after the resize, which may move the storage.
    size_t at = out->size();
    out->resize(at + bytes);
    if (!m.read_memory(r.u64(12), out->data() + at, bytes)) {
        out->resize(at);
        return kStatusBadAddress;
    }
    return kStatusOk;
}

uint8_t cmd_mem_write(Machine& m, const Request& r, std::vector<uint8_t>*) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    if (!space_ok(r.u32(8))) return kStatusBadAddress;
    uint64_t bytes = 0;
    if (!transfer_size(r, &bytes)) return kStatusBadWidth;
    // The table only guarantees the 25 fixed bytes, so the data length is checked here, before
    // write_memory() reads from the payload. A count of 3 with width 4 needs 37 bytes in all.
    if (r.size != 25 + bytes) return kStatusBadLength;
    return m.write_memory(r.u64(12), r.p + 25, bytes) ? kStatusOk : kStatusBadAddress;
}

// The registers that count 64-bit values cover, from index within the
// group: each register takes one value on the wire, or two for a 16-byte
// register (the less significant first). The last register may take fewer
// values than it has: a read gives only those, a write keeps the rest.
struct RegisterPiece {
    const RegDef* reg;
    uint32_t values;
};

// Walks consecutive indexes until count values are covered. With 16-byte registers and a count of
// 3, the first piece takes 2 values and the next takes 1. A gap in the indexes fails the whole run
// before any register is touched, because callers start their engine work only after this
// succeeds.
bool register_run(Core* c, const Request& r, std::vector<RegisterPiece>* pieces) {
    uint32_t group = r.u32(8), index = r.u32(12), count = r.u32(16);
    if (count == 0 || count > kMaxRegisterCount) return false;
    for (uint32_t left = count, i = 0; left > 0; ++i) {
        const RegDef* d = c->registers().find(group, index + i);
        if (!d) return false;
        const uint32_t taken = std::min(left, register_words(*d));
        pieces->push_back({d, taken});
        left -= taken;
    }
    return true;
}

uint8_t cmd_reg_read(Machine& m, const Request& r, std::vector<uint8_t>* out) {
    Core* c = core_of(m, r);
    if (!c) return kStatusNoSuchCore;
    std::vector<RegisterPiece> pieces;
    if (!register_run(c, r, &pieces)) return kStatusBadRegister;
    bool ok = true;
    std::vector<uint8_t> data;
    // on_engine() returns only when the core's thread has done the work, so capturing locals by
    // reference is sound. Reading all pieces in one job keeps the core from executing between
    // them.
    c->on_engine([&](uc_struct* engine) {
        for (const RegisterPiece& piece : pieces) {
            uint64_t w[2];
            ok = ok && register_read(engine, *piece.reg, w);
            for (uint32_t k = 0; k < piece.values; ++k) put_le(&data, w[k], 8);
        }
    });
    if (!ok) return kStatusEngineFailure;
    out->insert(out->end(), data.begin(), data.end());
    return kStatusOk;
}

// The request carries exactly count values.
uint8_t cmd_reg_write(Machine& m, const Request& r, std::vector<uint8_t>*) {
    Core* c = core_of(m, r);
    if (!c) return kStatusNoSuchCore;
    std::vector<RegisterPiece> pieces;
    if (!register_run(c, r, &pieces)) return kStatusBadRegister;
    // The values must be known to be present before the job below reads them: a count of 3 needs
    // 20 + 24 = 44 bytes. register_run() has already limited the count.
    if (r.size != 20 + size_t{8} * r.u32(16)) return kStatusBadLength;
    bool ok = true;
    c->on_engine([&](uc_struct* engine) {
        size_t at = 20;
        for (const RegisterPiece& piece : pieces) {
            uint64_t w[2] = {0, 0};
            // A register only partly covered is read first, so that writing one value of a 16-byte
            // register replaces w[0] and puts the old upper half back from w[1].
            if (piece.values < register_words(*piece.reg)) ok = ok && register_read(engine, *piece.reg, w);
            for (uint32_t k = 0; k < piece.values; ++k, at += 8) w[k] = r.u64(at);
            ok = ok && register_write(engine, *piece.reg, w);
        }
    });
    return ok ? kStatusOk : kStatusEngineFailure;
}

uint8_t cmd_reg_ids(Machine& m, const Request& r, std::vector<uint8_t>* out) {
    Core* c = core_of(m, r);
    if (!c) return kStatusNoSuchCore;
    uint32_t group = r.u32(8);
    if (group >= c->registers().group_count) return kStatusBadRegister;
    // Collected apart from the reply because the count goes in front of the entries and is known
    // only after the loop.
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    for (const RegDef& d : c->registers().regs) {
        if (d.group != group) continue;
        put_le(&entries, d.group, 4);  // the daemon's own field; clients skip it
        put_le(&entries, d.index, 4);
        entries.push_back(d.width);
        entries.insert(entries.end(), d.name.begin(), d.name.end());
        entries.push_back(0);
        ++count;
    }
    put_le(out, count, 4);
    out->insert(out->end(), entries.begin(), entries.end());
    return kStatusOk;
}

uint8_t cmd_step(Machine& m, const Request& r, std::vector<uint8_t>*) {
    Core* c = core_of(m, r);
    if (!c) return kStatusNoSuchCore;
    // A step that faults still answers kStatusOk; the client learns of the fault from the event
    // word and the fault text of the status command.
    return c->step() ? kStatusOk : kStatusCoreRunning;
}

uint8_t cmd_run(Machine& m, const Request& r, std::vector<uint8_t>*) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    m.run(r.u32(4));
    return kStatusOk;
}

uint8_t cmd_halt(Machine& m, const Request& r, std::vector<uint8_t>*) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    return m.halt(r.u32(4)) ? kStatusOk : kStatusEngineFailure;
}

uint8_t cmd_bp_set(Machine& m, const Request& r, std::vector<uint8_t>* out) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    // A breakpoint where the core can fetch nothing would never be hit.
    if (!space_ok(r.u32(8)) || !m.can_fetch(r.u32(4), r.u64(12))) return kStatusBadAddress;
    // The client passes this id to swbp_clear, and a core that hits the breakpoint shows it as its
    // stop word.
    put_le(out, m.add_breakpoint(r.u32(4), r.u64(12)), 4);
    return kStatusOk;
}

uint8_t cmd_bp_clear(Machine& m, const Request& r, std::vector<uint8_t>*) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    return m.remove_breakpoint(r.u32(4), r.u32(8)) ? kStatusOk : kStatusNoSuchBreakpoint;
}

uint8_t cmd_status(Machine& m, const Request& r, std::vector<uint8_t>* out) {
    Core* c = core_of(m, r);
    if (!c) return kStatusNoSuchCore;
    // Has to come before status(), which clears the event word and notes that the client was told
    // of a halt. Asking earlier could use up that report while a stop is still being passed on to
    // other cores.
    m.wait_stops_settled(kSettleTimeoutMs);
    uint32_t state = 0, stop = 0, event = 0;
    c->status(&state, &stop, &event);
    put_le(out, state, 4);
    put_le(out, stop, 4);
    put_le(out, event, 4);
    // A core that could not execute an instruction says where and why,
    // once, after the three words.
    uint64_t address = 0;
    std::string reason;
    // Taking the fault also clears it, so the reply is longer than 12 data bytes only the first
    // time after a fault.
    if (c->take_fault(&address, &reason)) {
        put_le(out, address, 8);
        out->insert(out->end(), reason.begin(), reason.end());
        out->push_back(0);
    }
    return kStatusOk;
}

uint8_t cmd_reset(Machine& m, const Request& r, std::vector<uint8_t>*) {
    Core* c = core_of(m, r);
    if (!c) return kStatusNoSuchCore;
    // Gives the core a fresh engine over the same RAM, so memory contents and the core's
    // breakpoints survive.
    c->reset();
    return kStatusOk;
}

// Addresses are physical already: the translation is the identity in
// space 1.
uint8_t cmd_translate(Machine& m, const Request& r, std::vector<uint8_t>* out) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    out->push_back(1);
    // The address occupies bytes 11 to 18, which is why the row asks for 19 bytes.
    put_le(out, r.u64(11), 8);
    return kStatusOk;
}

uint8_t cmd_cache_info(Machine& m, const Request& r, std::vector<uint8_t>* out) {
    if (!core_of(m, r)) return kStatusNoSuchCore;
    put_le(out, 64, 2);  // line size in bytes
    put_le(out, 20, 2);  // tag bits
    put_le(out, 4, 2);   // associativity
    out->push_back(0);   // write-back
    return kStatusOk;
}

// To add a command, size must reach the end of the last fixed field its handler reads. With
// longer_allowed set, the handler must check the exact length itself.
struct CommandRow {
    uint32_t code;
    const char* name;
    uint32_t size;         // the request's length, or its least length
    bool longer_allowed;   // data follow the fixed fields
    uint32_t fixed_reply;  // data bytes sent whatever the status
    Handler handler;
};

// Codes and names must stay unique: handle_request() takes the last row with a matching code,
// command_code() the first match.
constexpr CommandRow kCommands[] = {
    {16, "mem_read", 25, false, 0, cmd_mem_read},
    {17, "mem_write", 25, true, 0, cmd_mem_write},
    {18, "reg_read", 20, false, 0, cmd_reg_read},
    {19, "reg_write", 28, true, 0, cmd_reg_write},
    {20, "reg_ids", 16, false, 0, cmd_reg_ids},
    {32, "singlestep", 9, false, 0, cmd_step},
    {34, "run", 8, false, 0, cmd_run},
    {36, "halt", 8, false, 0, cmd_halt},
    {48, "swbp_set", 20, false, 4, cmd_bp_set},
    {49, "swbp_clear", 12, false, 0, cmd_bp_clear},
    {64, "status", 12, false, 12, cmd_status},
    {65, "reset", 12, false, 0, cmd_reset},
    {80, "translate_address", 19, false, 9, cmd_translate},
    {96, "cpu_list", 4, false, 4, cmd_cpu_list},
    {97, "version", 4, false, 4, cmd_version},
    {112, "cache_info", 12, false, 0, cmd_cache_info},
};

}  // namespace

bool command_code(const std::string& text, uint32_t* code) {
    for (const CommandRow& c : kCommands) {
        // The match is exact, so "halt" and "36" are found but "HALT" and "036" are not. On
        // failure *code is left untouched.
        if (text == c.name || text == std::to_string(c.code)) {
            *code = c.code;
            return true;
        }
    }
    return false;
}

std::string command_names() {
    std::string text;
    for (const CommandRow& c : kCommands) {
        text += std::string(text.empty() ? "" : ", ") + std::to_string(c.code) + " " + c.name;
    }
    return text;
}

void handle_request(Machine& machine, const uint8_t* payload, size_t size, std::vector<uint8_t>* reply) {
    // Puts the zeroed header in place first, so handlers can simply append and their data start at
    // byte 6.
    reply->assign(kReplyDataOffset, 0);
    if (size < 4) {
        (*reply)[0] = kStatusBadLength;
        return;
    }
    uint32_t code = static_cast<uint32_t>(get_le(payload, 4));
    const CommandRow* row = nullptr;
    for (const CommandRow& c : kCommands) {
        if (c.code == code) row = &c;
    }
    uint8_t status;
    if (!row) {
        status = kStatusUnknownCommand;
    } else if (size < row->size || (size > row->size && !row->longer_allowed)) {
        status = kStatusBadLength;
    } else {
        status = row->handler(machine, Request{payload, size}, reply);
    }
    (*reply)[0] = status;
    if (status != kStatusOk) {
        // Cutting back to the header first matters: growing directly would keep bytes a handler
        // had already appended. A failed status command thus answers 6 + 12 bytes, the last 12
        // zero, while an unknown code gets the header alone.
        reply->resize(kReplyDataOffset);
        if (row) reply->resize(kReplyDataOffset + row->fixed_reply, 0);
    }
}

}  // namespace modeld
