// The host link's handlers of the front end's memory and register
// requests. Each turns its message into one call of the request layer, or
// of a request hook the server installed in its place, and leaves the
// answer in the reply slots: result 1 for success, 0 for failure.
//
// Requests that do not hold together (a value wider than its record, data
// shorter than its announced block, fewer values than registers, a block
// too large to read) are answered with failure before anything reaches
// the target. Texts and arrays put into reply slots come from the
// library's allocation hooks, so that the dispatcher's release frees them
// with the hooks that made them; a ReadBlock's block may sit in the reply
// itself (reserveReplyBytes).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_memory.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_hostlink_listeners.h"

// Refuses a ReadBlock of more than kMostReadBlockBytes (on by default).
GEN_SWITCH(g_prevent_obviously_wrong_read_block, "PreventObviouslyWrongReadBlock", 1);

TCS_RegisterGroupTable reggroup_table;

namespace {

// The largest block one ReadBlock may ask for while the switch is on
// (1 GiB); with it off, the largest a reply can carry.
constexpr uint64_t kMostReadBlockBytes = 0x40000000;
constexpr uint64_t kMostReplyBytes = UINT32_MAX;

uint64_t address_of(const gadr_t& address) { return gadr_to_u64(&address); }

// Whether a value fits the record that carries it.
bool value_fits(const MVALUE& value) { return value.size >= 1 && value.size <= sizeof(value.bytes); }

void refuse_value(const char* request, const MVALUE& value, uint32_t* result, char** error_message) {
    *result = 0;
    gen_free_hook(*error_message);
    *error_message = gen_asprintf("Error: %s with a value of %u bytes.", request, static_cast<unsigned>(value.size));
}

// A zero-filled array of n words from the allocation hook (none for 0).
uint32_t* new_words(uint32_t n) {
    return n ? static_cast<uint32_t*>(gen_calloc_hook(n, sizeof(uint32_t))) : nullptr;
}

// Every memory handler's choice of variant: its hooks are listed with
// their calls in the order the handler tries them (wide with error text,
// error text, wide), and the first installed answers; the request layer's
// default entry, last, answers when none is.
dbreq_result first_installed(const auto& default_entry) { return default_entry(); }

template <typename Hook, typename Call, typename... Rest>
dbreq_result first_installed(Hook* hook, const Call& call, const Rest&... rest) {
    return hook ? call(hook) : first_installed(rest...);
}

template <typename Read>
dbreq_result read_in_pieces(TCS_HostLink& link, uint64_t address, uint32_t count, uint8_t size, uint8_t* buffer,
                            const Read& read, char** error_message) {
    // More than the model daemon reads in one request: in pieces, and
    // between them one pass of the event loop to hear of the front end's
    // abort (or its going), as a download does; its other requests wait
    // until the read has answered.
    link.setAbortRequested(false);
    const TCS_HostLink::RequestHold hold(link);
    const uint64_t unit = size ? size : 1;
    const uint64_t pieceUnits = std::max<uint64_t>(tcs_read_piece_bytes / unit, 1);
    for (uint64_t done = 0; done < count;) {
        if (done > 0 && dbserv_poll_abort()) {
            gen_free_hook(*error_message);
            *error_message = gen_asprintf("Error: ReadBlock of %llu bytes aborted by user request.",
                                          static_cast<unsigned long long>(uint64_t{count} * unit));
            return dbreq_result::failure;
        }
        const auto units = static_cast<uint32_t>(std::min<uint64_t>(pieceUnits, count - done));
        const dbreq_result answer = read(address + done * unit, units, buffer + done * unit);
        if (answer != dbreq_result::success) return answer;
        done += units;
    }
    return dbreq_result::success;
}

}  // namespace

uint64_t tcs_read_block_most_bytes() {
    return gen_switch_value(&g_prevent_obviously_wrong_read_block) ? kMostReadBlockBytes : kMostReplyBytes;
}

TCS_RequestCore tcs_request_core(uint32_t pid, const TCS_ID& tcs_id) {
    const uint32_t core = pidFromTcsIdAlt(pid, tcs_id);
    const bool thread = tcs_id.getType() == TCS_ENTITY_TYPE_THREAD;
    return {core, thread ? tcs_id : TCS_ID::fromPid(core), thread || tcs_id == TCS_ID_INVALID};
}

TCS_RequestCore tcs_breakpoint_core(uint32_t pid, const TCS_ID& tcs_id) {
    if (tcs_id.getType() != TCS_ENTITY_TYPE_ADDRESS_SPACE) return tcs_request_core(pid, tcs_id);
    const uint32_t core = numberToPid(tcs_id.getNumber());
    return {core, TCS_ID::fromPid(core), true};
}

void TCS_HostLink::msg_ReadMemory(uint32_t pid, TCS_ID, uint32_t space, gadr_t addr, MVALUE value,
                                  uint32_t* result, char** error_message, MVALUE* rvalue, READ_MEMORY_INFO info) {
    TCS_MemoryRequestScope depth;
    *rvalue = value;  // its size is the width to read
    if (!value_fits(value)) {
        refuse_value("ReadMemory", value, result, error_message);
        return;
    }
    // The one request that names its core by its pid alone: its tcs_id is
    // not consulted.
    const uint32_t core = pid;
    const uint64_t address = address_of(addr);
    const uint8_t speculative = info.speculative ? 1 : 0;
    const auto reported = [&](auto hook) { return hook(core, space, address, rvalue, error_message, speculative); };
    const dbreq_result answer = first_installed(
        dbhook_ReadMemoryWideErr, reported, dbhook_ReadMemoryErr, reported,
        dbhook_ReadMemoryWide, [&](auto hook) { return hook(core, space, address, rvalue); },
        [&] { return ReadMemoryDefault(core, static_cast<int32_t>(space), address, rvalue); });
    *result = tcs_result_word(answer);
}

void TCS_HostLink::msg_WriteMemory(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, MVALUE value,
                                   uint32_t* result, char** error_message) {
    if (!value_fits(value)) {
        refuse_value("WriteMemory", value, result, error_message);
        return;
    }
    const TCS_RequestCore named = tcs_request_core(pid, tcs_id);
    if (!named.named) return;
    const uint32_t core = named.pid;
    const uint64_t address = address_of(addr);
    const auto reported = [&](auto hook) { return hook(core, space, address, value, error_message); };
    const dbreq_result answer = first_installed(
        dbhook_WriteMemoryWideErr, reported, dbhook_WriteMemoryErr, reported,
        dbhook_WriteMemoryWide, [&](auto hook) { return hook(core, space, address, value); },
        [&] {
            MVALUE copy = value;  // the request puts it into the core's byte order in place
            return WriteMemoryDefault(core, static_cast<int32_t>(space), address, &copy);
        });
    *result = tcs_result_word(answer);
}

void TCS_HostLink::msg_ReadBlock(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count,
                                 uint8_t size, uint32_t* result, char** error_message, U8_ARRAY* data,
                                 READ_BLOCK_INFO info) {
    TCS_MemoryRequestScope depth;
    // Formed in 64 bits: a product that wrapped in 32 bits would leave a
    // buffer smaller than the block the request layer reads.
    const uint64_t bytes = static_cast<uint64_t>(count) * (size ? size : 1u);
    if (bytes > tcs_read_block_most_bytes()) {
        *result = 0;
        gen_free_hook(*error_message);
        *error_message = gen_asprintf("Error: ReadBlock attempted to read %llu bytes. The most one ReadBlock reads is "
                                      "%llu bytes.",
                                      static_cast<unsigned long long>(bytes),
                                      static_cast<unsigned long long>(tcs_read_block_most_bytes()));
        return;
    }
    data->count = static_cast<uint32_t>(bytes);
    // Straight into the reply when the dispatcher offers it. Not
    // zero-filled: a read that succeeds writes every byte, and a failed
    // one is cleared.
    data->data = reserveReplyBytes(bytes);
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!core.named) {
        if (data->data) std::memset(data->data, 0, bytes);
        return;
    }
    const uint8_t speculative = info.speculative ? 1 : 0;
    // units elements from address into buffer, through the first installed
    // of the chain.
    const auto read = [&](uint64_t address, uint32_t units, uint8_t* buffer) {
        return first_installed(
            dbhook_ReadBlockWideErr,
            [&](auto hook) { return hook(core.pid, space, address, units, size, buffer, error_message, speculative); },
            dbhook_ReadBlockErr,
            [&](auto hook) { return hook(core.id, space, address, units, size, buffer, error_message, speculative); },
            dbhook_ReadBlockWide, [&](auto hook) { return hook(core.pid, space, address, units, size, buffer); },
            [&] {
                return ReadBlockDefault(core.id, static_cast<int32_t>(space), address, units, size, buffer,
                                        speculative);
            });
    };
    const dbreq_result answer = bytes <= tcs_target_read_most_bytes
                                    ? read(address_of(start), count, data->data)
                                    : read_in_pieces(*this, address_of(start), count, size, data->data, read, error_message);
    // A failed read still returns its bytes, all zero: the layers below
    // take no data from a read that fails.
    if (answer != dbreq_result::success && data->data) std::memset(data->data, 0, bytes);
    *result = tcs_result_word(answer);
}

uint64_t TCS_HostLink::targetChanges() {
    if (g_dbserv) return g_dbserv->target_changes();
    static uint64_t told = 0;
    return ++told;
}

void TCS_HostLink::msg_WriteBlock(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count,
                                  uint8_t size, U8_ARRAY buf, uint32_t* result, char** error_message) {
    const uint64_t bytes = static_cast<uint64_t>(count) * (size ? size : 1u);
    if (buf.count != bytes) {
        *result = 0;
        gen_free_hook(*error_message);
        *error_message = gen_asprintf("Error: WriteBlock of %llu bytes came with %u bytes of data.",
                                      static_cast<unsigned long long>(bytes), buf.count);
        return;
    }
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!core.named) return;
    const uint64_t address = address_of(start);
    const dbreq_result answer = first_installed(
        dbhook_WriteBlockWideErr,
        [&](auto hook) { return hook(core.pid, space, address, count, size, buf.data, error_message); },
        dbhook_WriteBlockErr,
        [&](auto hook) { return hook(core.id, space, address, count, size, buf.data, error_message); },
        dbhook_WriteBlockWide, [&](auto hook) { return hook(core.pid, space, address, count, size, buf.data); },
        // The message's own buffer: the request may swap it in place.
        [&] { return WriteBlockDefault(core.id, static_cast<int32_t>(space), address, count, size, buf.data); });
    *result = tcs_result_word(answer);
}

void TCS_HostLink::msg_ReadCString(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, uint32_t* result,
                                   char** cstr, uint32_t* len) {
    const char* text = nullptr;
    uint32_t length = 0;
    const TCS_ID core = tcsIdFromPid(pid, tcs_id);
    if (core == TCS_ID_INVALID) return;  // a valid id that names no core
    *result = tcs_result_word(
        ReadCString(core, static_cast<int32_t>(space), address_of(addr), &text, &length));
    *cstr = text ? gen_strdup(text) : nullptr;  // the request's text is its own buffer
    *len = length;
}

void TCS_HostLink::msg_RemoteBlockFill(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count,
                                       MVALUE value, uint32_t* result) {
    if (!value_fits(value)) {
        *result = 0;
        return;
    }
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!core.named) return;
    MVALUE pattern = value;
    *result = tcs_result_word(
        RemoteBlockFill(core.pid, static_cast<int32_t>(space), address_of(start), count, &pattern));
}

void TCS_HostLink::msg_RemoteCopyBlock(uint32_t pid, TCS_ID tcs_id, uint32_t srcSpace, gadr_t src,
                                       uint32_t destSpace, gadr_t dest, uint32_t len, uint8_t size,
                                       uint32_t* result) {
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!core.named) return;
    *result = tcs_result_word(RemoteCopyBlock(core.pid, static_cast<int32_t>(srcSpace), address_of(src),
                                              static_cast<int32_t>(destSpace), address_of(dest), len, size));
}

void TCS_HostLink::msg_ReadRegister(uint32_t pid, TCS_ID tcs_id, uint16_t regNum, uint32_t* result,
                                    uint32_t* value) {
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!core.named) return;
    *result = tcs_result_word(ReadRegister(core.pid, regNum, value));
}

void TCS_HostLink::msg_ReadMultipleRegisters(uint32_t pid, TCS_ID tcs_id, U32_ARRAY registers, U32_ARRAY* results,
                                             U32_ARRAY* values) {
    const uint32_t n = registers.data ? registers.count : 0;
    results->count = values->count = n;
    results->data = new_words(n);
    values->data = new_words(n);
    const TCS_RequestCore named = tcs_request_core(pid, tcs_id);
    if (!named.named) return;
    const uint32_t core = named.pid;
    // Every register is tried; a failed one answers 0 with its value 0.
    for (uint32_t i = 0; i < n; ++i) {
        results->data[i] =
            tcs_result_word(ReadRegister(core, static_cast<uint16_t>(registers.data[i]), &values->data[i]));
    }
}

void TCS_HostLink::msg_WriteRegister(uint32_t pid, TCS_ID tcs_id, uint16_t regNum, uint32_t val, uint32_t* result) {
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!core.named) return;
    *result = tcs_result_word(WriteRegister(core.pid, regNum, val));
}

void TCS_HostLink::msg_WriteMultipleRegisters(uint32_t pid, TCS_ID tcs_id, U32_ARRAY registers, U32_ARRAY values,
                                              U32_ARRAY* results) {
    const uint32_t n = registers.data ? registers.count : 0;
    results->count = n;
    results->data = new_words(n);
    // Without a value for every register nothing is written: every
    // register answers 0.
    const uint32_t have = values.data ? values.count : 0;
    if (have < n) return;
    const TCS_RequestCore named = tcs_request_core(pid, tcs_id);
    if (!named.named) return;
    const uint32_t core = named.pid;
    for (uint32_t i = 0; i < n; ++i) {
        results->data[i] =
            tcs_result_word(WriteRegister(core, static_cast<uint16_t>(registers.data[i]), values.data[i]));
    }
}

void TCS_HostLink::msg_FormatRegister(uint32_t pid, TCS_ID tcs_id, uint16_t reg, uint32_t format, char** text) {
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!dbhook_FormatRegister || !core.named) return;
    char* formatted = nullptr;
    if (dbhook_FormatRegister(core.pid, reg, format, &formatted) == 1) {
        *text = formatted;
    } else {
        gen_free_hook(formatted);  // a text left behind by a refusal goes nowhere
    }
}

void TCS_HostLink::msg_ReadThreadRegister(uint32_t pid, TCS_ID tcs_id, uint32_t tid, uint16_t reg, uint32_t* result,
                                          uint32_t* val) {
    *result = 0;
    *val = 0;
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!dbhook_ReadThreadRegister || !core.named) return;
    const uint32_t request[3] = {tid, reg, 0};
    *result = static_cast<uint32_t>(dbhook_ReadThreadRegister(core.pid, request, val));
}

void TCS_HostLink::msg_WriteThreadRegister(uint32_t pid, TCS_ID tcs_id, uint32_t tid, uint16_t reg, uint32_t val,
                                           uint32_t* result) {
    *result = 0;
    const TCS_RequestCore core = tcs_request_core(pid, tcs_id);
    if (!dbhook_WriteThreadRegister || !core.named) return;
    const uint32_t request[3] = {tid, reg, val};
    *result = static_cast<uint32_t>(dbhook_WriteThreadRegister(core.pid, request));
}

void TCS_HostLink::msg_GetRegisterList(uint32_t, TCS_ID, REGISTER_LIST* regs, REGISTER_ALIAS_LIST*,
                                       uint32_t* result) {
    const auto n = static_cast<uint32_t>(reggroup_table.registers.size());
    *result = n ? 1 : 0;
    if (!n) return;
    regs->count = n;
    regs->data = static_cast<REGISTER_INFO*>(gen_calloc_hook(n, sizeof(REGISTER_INFO)));
    for (uint32_t i = 0; i < n; ++i) {
        const TCS_RegisterGroupTable::Register& r = reggroup_table.registers[i];
        regs->data[i].name = gen_strdup(r.name.c_str());
        regs->data[i].korva_num = r.number;
        regs->data[i].size = r.size;
    }
}
