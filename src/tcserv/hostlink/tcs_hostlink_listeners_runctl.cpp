// The host link's handlers for running, stepping and halting cores, their
// breakpoints and status, run-control groups, hardware reset, abort and
// quit. Each turns its message into a call of the server's request layer
// or of a request hook and leaves the answer in the reply slots.
//
// A request is never read past its end: a list whose count its data does
// not back is answered with failure. Main thread only; the request layer
// may run the event loop, so these handlers nest, and what they set for
// their own duration is put back by scope guards.
#include <cstring>
#include <utility>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/rc_group.h"
#include "shared/gen_memory.h"
#include "shared/gen_random.h"
#include "shared/gen_string.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_hostlink_listeners.h"

namespace {

// Sets a process-wide value for its lifetime and puts the previous one
// back on every way out, so that nested handlers see their own.
template <typename T>
class SavedValueGuard {
public:
    SavedValueGuard(T& place, T value) : place_(place), saved_(place) { place_ = value; }
    ~SavedValueGuard() { place_ = saved_; }
    SavedValueGuard(const SavedValueGuard&) = delete;
    SavedValueGuard& operator=(const SavedValueGuard&) = delete;

private:
    T& place_;
    T saved_;
};

uint64_t address_of(const gadr_t& address) { return gadr_to_u64(&address); }

// Whether a list of count elements really holds them.
bool holds(uint32_t count, const void* data) { return count == 0 || data != nullptr; }

// A zero-filled reply array of count words; the dispatcher frees it.
U32_ARRAY new_words(uint32_t count) {
    if (count == 0) return U32_ARRAY{0, nullptr};
    return U32_ARRAY{count, static_cast<uint32_t*>(gen_calloc_hook(count, sizeof(uint32_t)))};
}

// A status record with every field zero.
TCS_XTRA cleared_xtra() {
    TCS_XTRA x{};
    tcs_xtra_init(&x);
    std::memset(&x.data, 0, sizeof(x.data));
    return x;
}

// The status the request layer answered, with its data, as a reply record
// of its own: the data may point at words that the process record owns,
// so the reply takes a deep copy.
void answer_status(TCS_XTRA* reply, int32_t status, const dbreq_status_data data) {
    TCS_XTRA x = cleared_xtra();
    x.which = static_cast<TCS_STATUS_CODE>(status);
    std::memcpy(x.data.bytes, data, sizeof(x.data.bytes));
    tcs_xtra_copy(reply, &x);
}

// Input value for a register whose value the front end left open: run 1
// draws a random value with the two low bits clear; run 2 inverts run 1's
// value above bit 1 and flips one more bit back (one of bits 2-9, 18-25),
// so that every input differs between the runs.
uint32_t open_input(int32_t run, uint32_t first) {
    if (run == 1) {
        const uint32_t r1 = static_cast<uint32_t>(gen_random());
        const uint32_t r2 = static_cast<uint32_t>(gen_random());
        return (r1 << 16) | (r2 << 2);
    }
    const uint32_t r = static_cast<uint32_t>(gen_random());
    return (~first & ~3u) ^ (1u << ((r & 0x17) + 2));
}

// What an execution of one instruction on a core overwrites: the
// instruction's word, the registers it reads and writes, and the pc.
// Taken before the runs and put back after them, so that the core goes on
// as if nothing had run.
class CoreSnapshot {
public:
    CoreSnapshot(uint32_t pid, uint64_t address, const U32_ARRAY& inputs, const U32_ARRAY& outputs)
        : pid_(pid), address_(address) {
        instruction_.size = 4;
        haveInstruction_ = ReadMemoryDefault(pid, 0, address, &instruction_) == dbreq_result::success;
        core_ = FindCoreByPid(pid);
        if (!core_) return;
        havePc_ = core_->register_read_infint("pc", &pc_) == dberr_none;
        for (const U32_ARRAY* list : {&inputs, &outputs}) {
            for (uint32_t i = 0; i < list->count; ++i) keep(static_cast<uint16_t>(list->data[i]));
        }
    }
    ~CoreSnapshot() {
        // Putting the core back is best effort: a destructor has no one to tell.
        if (haveInstruction_) static_cast<void>(WriteMemoryDefault(pid_, 0, address_, &instruction_));
        if (!core_ || FindCoreByPid(pid_) != core_) return;
        for (auto it = registers_.rbegin(); it != registers_.rend(); ++it) {
            static_cast<void>(core_->register_write_by_number(it->first, it->second));
        }
        if (havePc_) static_cast<void>(core_->register_write_infint("pc", pc_));
    }
    CoreSnapshot(const CoreSnapshot&) = delete;
    CoreSnapshot& operator=(const CoreSnapshot&) = delete;

private:
    void keep(uint16_t number) {
        for (const auto& kept : registers_) {
            if (kept.first == number) return;
        }
        infint value;
        if (core_->register_read_by_number(number, &value) == dberr_none) registers_.emplace_back(number, value);
    }

    uint32_t pid_;
    uint64_t address_;
    dbcpu* core_ = nullptr;
    MVALUE instruction_{};
    bool haveInstruction_ = false;
    infint pc_;
    bool havePc_ = false;
    std::vector<std::pair<uint16_t, infint>> registers_;
};

// The core of a step or resume item: only a Thread id names one, by the
// rule of every other request (its number, whatever its uniquifier).
bool item_core(const TCS_ID& id, uint32_t* core) {
    if (id.getType() != TCS_ENTITY_TYPE_THREAD) return false;
    *core = tcs_request_core(0, id).pid;
    return true;
}

}  // namespace

void TCS_HostLink::msg_Resume(uint32_t pid, uint32_t, gadr_t addr, uint8_t fInStep, uint8_t type,
                              RESUME_ITEM_LIST items, uint32_t* result) {
    SavedValueGuard<bool> resuming(tcs_resume_in_progress, true);
    if (items.count == 0) {
        *result = tcs_result_word(ResumeProcess(pid, address_of(addr), fInStep, type));
        return;
    }
    if (!items.data) {
        *result = 0;
        return;
    }
    if (dbhook_ResumeItems) {
        *result = static_cast<uint32_t>(dbhook_ResumeItems(items));
        return;
    }
    uint32_t core = 0;
    if (items.count > 1 || !item_core(items.data[0].tcs_id, &core)) {
        *result = 0;
        return;
    }
    const RESUME_ITEM& item = items.data[0];
    *result = tcs_result_word(ResumeProcess(core, address_of(item.addr), item.doing_source_step ? 1 : 0, 0));
}

void TCS_HostLink::msg_DoSingleStep(uint32_t pid, uint32_t, gadr_t addr, uint8_t type, uint8_t flags,
                                    STEP_ITEM_LIST items, uint32_t* result, TCS_XTRA* xtra) {
    dbreq_status_data data = {};
    int32_t status = StatFailure;
    uint32_t stepped = 0;
    if (items.count == 0) {
        stepped = pid;
        status = DoSingleStep(pid, address_of(addr), data, type, flags);
    } else if (!items.data) {
        status = StatFailure;
    } else if (dbhook_SingleStepItems) {
        TCS_XTRA x = cleared_xtra();
        status = dbhook_SingleStepItems(items, &x);
        std::memcpy(data, x.data.bytes, sizeof(data));
    } else if (uint32_t core = 0; items.count == 1 && item_core(items.data[0].tcs_id, &core)) {
        stepped = core;
        status = DoSingleStep(core, address_of(items.data[0].addr), data, 0, 0);
    }
    answer_status(xtra, status, data);
    // A step that ends in a system call answers with the call: the front
    // end has been told of it, as by the answer to its status check.
    NoteStatusToFrontEnd(stepped, xtra->which);
    *result = static_cast<uint32_t>(status);
}

void TCS_HostLink::msg_DoTraceservSingleStep(uint32_t pid, TCS_ID tcs_id, uint32_t pc, uint64_t pc64,
                                             uint32_t opcode, U32_ARRAY wr_reg, U32_ARRAY wr_val,
                                             U32_ARRAY wr_known, U32_ARRAY rd_reg, U32_ARRAY* rd_val,
                                             U32_ARRAY* rd_known) {
    // A request whose lists do not back their counts learns nothing: every
    // output unknown, and the core is not touched.
    const uint32_t outputs = holds(rd_reg.count, rd_reg.data) ? rd_reg.count : 0;
    *rd_val = new_words(outputs);
    *rd_known = new_words(outputs);
    const uint32_t inputs = wr_reg.count;
    if (outputs != rd_reg.count || !holds(inputs, wr_reg.data) || wr_val.count < inputs || wr_known.count < inputs ||
        !holds(inputs, wr_val.data) || !holds(inputs, wr_known.data)) {
        return;
    }

    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    const uint64_t address = pc64 != 0 ? pc64 : pc;
    MVALUE instruction{};
    instruction.size = 4;
    std::memcpy(instruction.bytes, &opcode, sizeof(opcode));

    // An output is known only when both runs executed the instruction and
    // read it alike: a core that could not be set up, stepped or read
    // teaches nothing.
    std::vector<uint32_t> read[2] = {std::vector<uint32_t>(outputs), std::vector<uint32_t>(outputs)};
    std::vector<bool> readable(outputs, true);
    bool ran = true;
    {
        CoreSnapshot snapshot(core, address, wr_reg, rd_reg);
        for (int32_t run = 1; run <= 2 && ran; ++run) {
            for (uint32_t i = 0; i < inputs; ++i) {
                uint32_t value = wr_val.data[i];
                if (wr_known.data[i] == 0) {
                    value = open_input(run, wr_val.data[i]);
                    if (run == 1) wr_val.data[i] = value;
                }
                if (WriteRegister(core, static_cast<uint16_t>(wr_reg.data[i]), value) != dbreq_result::success)
                    ran = false;
            }
            if (WriteMemoryDefault(core, 0, address, &instruction) != dbreq_result::success) ran = false;
            dbreq_status_data scratch = {};
            const int32_t status = DoSingleStep(core, address, scratch, 0, 0);
            if (status == StatFailure || status == StatRunning) ran = false;
            for (uint32_t j = 0; j < outputs; ++j) {
                if (ReadRegister(core, static_cast<uint16_t>(rd_reg.data[j]), &read[run - 1][j]) !=
                    dbreq_result::success) {
                    readable[j] = false;
                }
            }
        }
    }
    if (!ran || !rd_val->data || !rd_known->data) return;
    for (uint32_t j = 0; j < outputs; ++j) {
        if (!readable[j] || read[0][j] != read[1][j]) continue;
        rd_val->data[j] = read[0][j];
        rd_known->data[j] = 1;
    }
}

void TCS_HostLink::msg_Halt(TCS_ID_ARRAY tcs_ids, uint32_t* result) {
    if (!dbhook_Halt || !holds(tcs_ids.count, tcs_ids.data)) return;
    *result = static_cast<uint32_t>(dbhook_Halt(tcs_ids));
}

void TCS_HostLink::msg_HaltProcess(uint32_t pid, TCS_ID tcs_id, uint8_t type, uint32_t* result) {
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    *result = tcs_result_word(HaltProcess(core, type));
}

void TCS_HostLink::msg_CheckStatus(uint32_t pid, TCS_ID tcs_id, uint32_t* result, TCS_XTRA* xtra, U32_ARRAY*) {
    *xtra = cleared_xtra();
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) {
        const dbreq_status_data none = {};
        answer_status(xtra, StatFailure, none);
    } else if (poller) {
        poller->reportStatus(core, xtra);
    } else {
        dbreq_status_data data = {};
        const int32_t status = CheckStatus(core, data);
        answer_status(xtra, status, data);
    }
    // The answer tells the front end of a call it names.
    NoteStatusToFrontEnd(core, xtra->which);
    *result = static_cast<uint32_t>(xtra->which);
}

void TCS_HostLink::msg_HostDidSysCall(uint32_t pid, TCS_ID tcs_id, uint32_t ret, uint64_t ret64, uint8_t err) {
    const TCS_RequestCore request = tcs_request_core(pid, tcs_id);
    if (!request.named) return;
    const uint32_t core = request.pid;
    tcs_syscall_resumed_pid = 0;
    CompleteFrontEndSyscall(request.id, dbgSupports64BitHostIOReturn ? ret64 : ret, err != 0);
    if (!poller) return;
    // The completion may have resumed the core: watch it (or its run
    // group) again, without telling the front end that it runs.
    if (tcs_syscall_resumed_pid == core) {
        const TCS_ID group = poller->getRunGroup(core);
        if (group != TCS_ID_INVALID) {
            poller->setPollMe(group, false);
        } else {
            poller->setPollMe(core, false);
        }
        poller->restartRamp();
    }
    if (poller->pollsPidZero() && poller->isAwaitingHostSysCall(core)) {
        poller->clearAwaitingHostSysCall(core);
        if (!poller->hasPollmePids()) {
            poller->addPollmePid(0);
            TCS_XTRA none = cleared_xtra();
            none.which = StatNoProcess;
            sendStatus(0, 1, none, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr}, false);
        }
    }
}

void TCS_HostLink::msg_SetBreakpoint(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, uint8_t type,
                                     uint8_t action, uint32_t count, DBSERV_BP_INFO dbserv_bp_info, uint32_t* result,
                                     char**) {
    const TCS_RequestCore core = tcs_breakpoint_core(pid, tcs_id);
    if (!core.named) return;
    const DBSERV_BP_INFO info = dbserv_bp_info;
    *result = tcs_result_word(SetBreakpoint(core.pid, static_cast<int32_t>(space), address_of(addr), type, action,
                                            static_cast<int32_t>(count), &info));
}

void TCS_HostLink::msg_RemoveBreakpoint(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, uint8_t type,
                                        uint32_t* result, char**, uint64_t* count_remaining) {
    *count_remaining = 0;
    const TCS_RequestCore core = tcs_breakpoint_core(pid, tcs_id);
    if (!core.named) return;
    *result = tcs_result_word(RemoveBreakpoint(core.pid, static_cast<int32_t>(space), address_of(addr), type));
}

void TCS_HostLink::msg_SetHardwareBreak(uint32_t pid, TCS_ID tcs_id, uint32_t type, uint32_t space, gadr_t start,
                                        gadr_t size, gadr_t mask, uint32_t count, MVALUE cmpval, MVALUE cmpmask,
                                        HWBREAK_INFO, uint32_t* result, uint32_t* id, char**,
                                        HWBREAK_EXTENDED_RESULT*) {
    // The request layer takes a 32-bit size: a wider one would set a
    // breakpoint over another range than the one asked for.
    const uint64_t bytes = address_of(size);
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    if (bytes > UINT32_MAX) {
        *result = 0;
        return;
    }
    const MVALUE compare_value = cmpval;
    const MVALUE compare_mask = cmpmask;
    *result = tcs_result_word(SetHardwareBreak(core, type, static_cast<int32_t>(space), address_of(start),
                                               static_cast<uint32_t>(bytes), address_of(mask), count, id,
                                               &compare_value, &compare_mask));
}

void TCS_HostLink::msg_RemoveHardwareBreak(uint32_t pid, TCS_ID tcs_id, uint32_t id, uint32_t* result, char**) {
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    *result = tcs_result_word(RemoveHardwareBreak(core, id));
}

void TCS_HostLink::msg_AttachProcess(uint32_t pid, TCS_ID tcs_id, uint8_t fHalt, uint32_t* result,
                                     TCS_ENTITY_ARRAY*) {
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    *result = tcs_result_word(AttachProcess(core, fHalt));
}

void TCS_HostLink::msg_DetachProcess(uint32_t pid, TCS_ID tcs_id, uint8_t fCont, uint32_t* result) {
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    *result = tcs_result_word(DetachProcess(core, fCont));
    if (poller) poller->forgetPid(core);
}

void TCS_HostLink::msg_Process_Terminate(uint32_t pid, TCS_ID tcs_id, uint32_t* result) {
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    *result = tcs_result_word(TerminateProcess(core));
}

namespace {

// What both program loads answer about the core: its pid, or none.
TCS_ID thread_of_load(uint32_t pid) { return pid != 0 ? TCS_ID::threadId(pid) : TCS_ID_INVALID; }

}  // namespace

void TCS_HostLink::msg_LoadUserProgram(const char* filename, const char* args, gadr_t stack_ptr, uint32_t pid,
                                       TCS_ID tcs_id, gadr_t textbase, gadr_t database, uint32_t flags, const char*,
                                       const char* runDirectory, uint32_t* result, uint32_t* new_pid,
                                       TCS_ID* new_tcs_id, TCS_ENTITY_ARRAY* entity_array) {
    uint32_t core = 0;
    const bool named = tcs_request_pid(pid, tcs_id, &core);
    setAbortRequested(false);
    *new_pid = core;
    if (!named) {
        *new_tcs_id = TCS_ID_INVALID;
        return;
    }
    // A refused load changes nothing, the run directory of the program
    // already there included.
    if (!LoadAccepted(filename, core)) {
        *new_tcs_id = thread_of_load(core);
        return;
    }
    gen_strreplace(&tcs_kept_run_directory, runDirectory);
    // The download runs the event loop to hear of an abort: every other
    // request waits until the load has answered.
    const RequestHold hold(*this);
    *result = tcs_result_word(LoadUserProgram(filename, args ? args : "", address_of(stack_ptr), new_pid,
                                              address_of(textbase), address_of(database), flags, entity_array));
    *new_tcs_id = thread_of_load(*new_pid);
}

void TCS_HostLink::msg_LoadUserProgramWithEnv(const char*, const char*, gadr_t, uint32_t pid, TCS_ID tcs_id, gadr_t,
                                              gadr_t, uint32_t, const char*, const char* runDirectory, STRING_LIST,
                                              STRING_LIST, uint32_t* result, uint32_t* new_pid, TCS_ID* new_tcs_id,
                                              TCS_ENTITY_ARRAY*) {
    const uint32_t core = tcs_request_core(pid, tcs_id).pid;
    gen_strreplace(&tcs_kept_run_directory, runDirectory);
    *new_pid = core;
    *result = 0;
    *new_tcs_id = thread_of_load(core);
}

void TCS_HostLink::msg_Quit(uint8_t, uint32_t* result) {
    *result = tcs_result_word(QuitServer());
    synchronized = false;
}

void TCS_HostLink::msg_AbortCommand() { setAbortRequested(true); }

void TCS_HostLink::msg_ActOnGroup(STRING_LIST groupNames, U32_ARRAY groupCodes, uint32_t type,
                                  STRING_LIST triggerNames, U32_ARRAY triggerCodes, uint32_t triggerType, gadr_t addr,
                                  uint32_t* result) {
    if (!dbhook_ActOnGroup) return;
    SavedValueGuard<bool> resuming(tcs_resume_in_progress, type == RC_ACTION_RESUME || type == RC_ACTION_STEP);
    // A group is a code with its name: the shorter list decides, and a
    // list without data counts as empty.
    auto pairs = [](const STRING_LIST& names, const U32_ARRAY& codes) {
        const uint32_t named = names.data ? names.count : 0;
        const uint32_t coded = codes.data ? codes.count : 0;
        return named < coded ? named : coded;
    };
    rc_group_action action{};
    action.type = type;
    action.group_count = pairs(groupNames, groupCodes);
    action.group_codes = action.group_count ? groupCodes.data : nullptr;
    action.group_names = action.group_count ? groupNames.data : nullptr;
    action.address = address_of(addr);
    action.trigger_type = triggerType;
    action.trigger_count = pairs(triggerNames, triggerCodes);
    action.trigger_codes = action.trigger_count ? triggerCodes.data : nullptr;
    action.trigger_names = action.trigger_count ? triggerNames.data : nullptr;
    *result = tcs_result_word(dbhook_ActOnGroup(&action));
}

void TCS_HostLink::msg_ManipulateGroup(const char* name, uint32_t code, U32_ARRAY ids, uint32_t type,
                                       TCS_ID_ARRAY tcs_ids, uint32_t* result) {
    if (!dbhook_ManipulateGroup) return;
    const rc_group_request request = rc_group_request_from_message(name, code, ids, type, tcs_ids);
    *result = tcs_result_word(dbhook_ManipulateGroup(&request));
}

void TCS_HostLink::msg_HardwareReset(uint32_t pid, TCS_ID tcs_id, uint32_t action, uint32_t flags, uint32_t* status,
                                     uint32_t* result) {
    uint32_t core = 0;
    if (!dbhook_HardwareReset || !tcs_request_pid(pid, tcs_id, &core)) return;
    *result = tcs_result_word(dbhook_HardwareReset(core, action, flags, status));
}
