#include "dbserv/requests/dbreq_run.h"

#include <cstring>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_profile.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_groups.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/requests/dbreq_told.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/run_state.h"
#include "protocols/DBServ1_target_Impl.h"
#include "shared/gen_memory.h"
#include "shared/os/os_poll.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"
#include "tcserv/tcs_xtra_customparsing.h"

namespace {

constexpr int32_t kStepLooks = 20;
constexpr uint32_t kStepWaitMs = 50;

int32_t status_of(const dbprocess* process) {
    return process && process->status ? process->status->status : StatNoProcess;
}

void set_status(dbprocess* process, int32_t status) {
    if (process && process->status) SetProcessStatus(process, status);
}

// An ended process reports exception code 0: its status data may still
// hold what an earlier status left there (system-call words, the address
// of the record's own argument words), none of which may reach the wire.
void set_terminated(dbprocess* process) {
    set_status(process, StatTerminated);
    if (process && process->status) std::memset(process->status->status_data, 0, sizeof process->status->status_data);
}

}  // namespace

bool AtSysCallEntry(dbcpu* core, const dbprocess* process, uint64_t pc) {
    int32_t kind = core->classify_resume_address(pc);
    return kind == 2 || (kind == 1 && pc == process->syscall_bp_address);
}

void ForgetPolledRunningStatus(const dbprocess* process) {
    if (process && process->status && status_of(process) != StatRunning)
        dbserv_host().forget_kept_core_status(process->pid);
}

namespace {

void timing(const char* text) {
    if (RequestTimingOn()) DebugTimingLine(text);
}

TCS_ID thread_of(dbcpu* core) { return core->thread_entity_id(); }

void hex64(char* out, size_t size, uint64_t value) {
    snprintf(out, size, "%llx", static_cast<unsigned long long>(value));
}

// The core's pc as a 64-bit number; false when it cannot be read.
bool read_pc(dbcpu* core, uint64_t* pc, dberr* answer_out = nullptr) {
    infint value;
    dberr answer = core->register_read_infint("pc", &value);
    if (answer_out) *answer_out = answer;
    if (answer != dberr_none) return false;
    *pc = value.getLow();
    return true;
}

// A halted core whose program (not ended) stands at a call's entry: a
// call it waited in and was cut short, or one it reached that nobody has
// looked at yet.
bool stands_at_call_entry(dbcpu* core) {
    uint64_t pc = 0;
    return core->process && !ProgramEnded(core->process) && read_pc(core, &pc) &&
           AtSysCallEntry(core, core->process, pc);
}

// The user's resume of the core (ResumeProcess), its pid resolved.
dbreq_result resume_core(dbcpu* core, uint64_t address, int32_t in_step);

// A fresh stop of a halted core whose status still says it runs: 1, 0 on
// failure, StatFailure when a profiling stop could not resume the core.
int32_t analyse_fresh_stop(dbcpu* core, dbprocess* process, int32_t halt_kind) {
    dbserv_fire_hooks(static_cast<int32_t>(process->pid), DBHOOK_HALTED);
    const dberr answer = core->fixup_after_stop(halt_kind);
    if (answer != dberr_none) {
        if (g_dbserv) DbLog(g_dbserv, DBLOG_DBMAIN, "Could not determine halt cause: %s\n", dberr_name(answer));
        return 0;
    }
    // A halted core is never left reported as running: a fix-up that found
    // no cause of its own leaves the status the halt kind gave, which is
    // StatRunning for a status check.
    if (status_of(process) == StatRunning) set_status(process, StatHalted);
    uint64_t pc = 0;
    if (!read_pc(core, &pc)) return 0;
    if (core->bpstep_breakpoint_set) {
        set_status(process, StatHalted);
        uint64_t address = core->bpstep_breakpoint;
        if (pc != address) {
            char text[32];
            hex64(text, sizeof(text), pc);
            ServerNotice("Interrupted during single-step at %s.", text);
        }
        // The core took the temporary breakpoint as a shared one; its own
        // removal matches that owner.
        if (core->remove_bpstep_breakpoint() != dberr_none) {
            ServerNotice("Unable to remove bpstep breakpoint at 0x%08x.", static_cast<uint32_t>(address));
            return 0;
        }
    }
    switch (status_of(process)) {
    case StatExecBreak: {
        int32_t space = core->default_code_space();
        uint64_t address = pc;
        // A pc the core cannot translate is looked up as it is.
        static_cast<void>(core->translate_address(space, pc, &space, &address));
        dbswbp_entry* entry = nullptr;
        if (core->swbp_find(space, address, &entry) != dberr_none || !entry || entry->refcount == 0) break;
        // A trigger that fails leaves this core's stop as it is.
        static_cast<void>(FireBreakpointTrigger(process->pid, pc));
        if (AtSysCallEntry(core, process, pc)) {
            if (halt_kind == StatHalted) {
                set_status(process, StatHalted);
            } else {
                SetPendingHaltKind(process, halt_kind);
                set_status(process, StatSysCall);
                // A call that cannot be served leaves the core in a breakpoint stop.
                static_cast<void>(HandleTargetSyscall(process, pc));
            }
        }
        break;
    }
    case StatHardBreak:
        if (g_dbserv && g_dbserv->hw_syscall_breakpoint && pc == process->syscall_bp_address) {
            SetPendingHaltKind(process, halt_kind);
            set_status(process, StatSysCall);
            if (DebugSwitchOn(SW_1792A)) {
                // The hardware breakpoint gives way to the core's own or a
                // software one: -hwbpsc is off for this one placing.
                static_cast<void>(core->hw_breakpoint_remove(core->hw_syscall_breakpoint));
                const uint32_t hwbpsc = g_dbserv->hw_syscall_breakpoint;
                g_dbserv->hw_syscall_breakpoint = 0;
                // The call is served below whether or not the new one took.
                static_cast<void>(SetSyscallBreakpoint(core));
                g_dbserv->hw_syscall_breakpoint = hwbpsc;
            }
            // A call that cannot be served leaves the core in a breakpoint stop.
            static_cast<void>(HandleTargetSyscall(process, pc));
        }
        break;
    case StatHalted:
        if (StopKindTaken(halt_kind, core->stopped_unable_to_execute()) == StatStepped) set_status(process, StatStepped);
        if (halt_kind == StatHardBreak) {
            // A profiling stop: count where the core was and let it go on.
            DBP_SampleOnePC64(process->profile, pc, 1);
            FRC_OwnResume own;
            if (resume_core(core, 1, 0) != dbreq_result::success) return StatFailure;
        }
        break;
    default:
        break;
    }
    return 1;
}

// The analysis of the core's stop; the core is the process's, resolved by
// the request that asks.
int32_t analyze_halted_core(dbcpu* core, dbprocess* process, int32_t halt_kind);

// Whether a resume of the core runs the target without it: in freeze mode
// the cores run as one target, and a core whose program has ended stays at
// its end while any other has a program to run.
bool others_run_without(const dbcpu* core) {
    if (!FRC_IsSyncModeOn()) return false;
    for (const dbcpu* other : CoupledCores(core)) {
        if (!FRC_ProcessGone(other->process)) return true;
    }
    return false;
}

// The coupled cores that still run are halted with a core that stopped
// alone, as a stop of one core stops them all (their stops analysed).
void halt_coupled_others(dbcpu* stopped) {
    for (dbcpu* other : CoupledCores(stopped)) {
        if (status_of(other->process) != StatRunning) continue;
        if (HaltCore(other)) static_cast<void>(analyze_halted_core(other, other->process, StatHalted));
    }
}

// In freeze mode a core reset to a halt holds the target as a user's halt
// does; the coupled cores that still run are halted with it, as a halt of
// one core halts them all. Left running, they would show the front end a
// freeze that never completes: no status of any core, the reset one's
// first, could be pushed again (sync-cores mode pushes only a complete
// freeze), and a later group halt would find them running still.
void freeze_with(dbcpu* reset) {
    if (FRC_IsSyncModeOn()) halt_coupled_others(reset);
}

// Whether, in freeze mode, another core of the coupled target runs while
// this one stands: a new program waiting at its entry is held out of the
// others' runs. Read before the core is stepped; the coordinator's own
// queued steps count too (a group step runs through them).
bool others_run_beside(const dbcpu* core) {
    if (!FRC_IsAvailable()) return false;
    for (dbcpu* other : CoupledCores(core)) {
        if (status_of(other->process) == StatRunning && !other->halted_now()) return true;
    }
    return false;
}

// The pid whose halt HaltProcess is reporting itself, at its end: the
// stop analysis's report of the same status change would send it twice.
uint32_t g_halt_reported_by_request = 0;

}  // namespace

namespace {

// Sending a status may come back here (the status reader analyses stops,
// the host link's poller looks at cores, and either may report another
// core): a send asked for meanwhile is kept and made after the one under
// way, in the order asked, so that none is lost and none is interleaved.
struct status_send {
    uint32_t pid;
    int32_t new_status;  // -1: the pid's status when it is sent
    bool with_xtra;
    TCS_XTRA xtra;
};
bool g_sending_status = false;
std::vector<status_send> g_later_sends;
// A bound on the sends made for one outer send, against sends that keep
// asking for each other.
constexpr size_t kMaxLaterSends = 1024;

void send_xtra_now(uint32_t pid, const TCS_XTRA& xtra) {
    dbserv_host_port& host = dbserv_host();
    host.send_host_status(pid, xtra);
    host.poll_core_status(pid, xtra.which == StatRunning, false);
    // Only a notice to the core; the status has gone whatever it answers.
    if (dbcpu* core = FindCoreByPid(pid)) static_cast<void>(core->status_sent());
}

void send_now(const status_send& send) {
    if (send.with_xtra) {
        send_xtra_now(send.pid, send.xtra);
        return;
    }
    TCS_XTRA xtra{};
    tcs_xtra_init(&xtra);
    if (send.new_status == -1) {
        dbreq_status_data data{};
        xtra.which = static_cast<TCS_STATUS_CODE>(CheckStatus(send.pid, data));
        std::memcpy(xtra.data.bytes, data, sizeof(data));
    } else {
        xtra.which = static_cast<TCS_STATUS_CODE>(send.new_status);
    }
    send_xtra_now(send.pid, xtra);
    if (g_dbserv->coherent_probe_status) {
        dbserv_host().restart_poller_ramp();
    }
}

bool same_send(const status_send& a, const status_send& b) {
    return a.pid == b.pid && a.new_status == b.new_status && a.with_xtra == b.with_xtra &&
           (!a.with_xtra || std::memcmp(&a.xtra, &b.xtra, sizeof a.xtra) == 0);
}

void send_in_turn(const status_send& send) {
    if (g_sending_status) {
        // One still waiting for its turn says the same.
        for (const status_send& waiting : g_later_sends) {
            if (same_send(waiting, send)) return;
        }
        if (g_later_sends.size() < kMaxLaterSends) g_later_sends.push_back(send);
        return;
    }
    g_sending_status = true;
    send_now(send);
    for (size_t i = 0; i < g_later_sends.size() && g_dbserv && g_dbserv->async_status; ++i) {
        const status_send later = g_later_sends[i];  // the list may grow meanwhile
        send_now(later);
    }
    g_later_sends.clear();
    g_sending_status = false;
}

}  // namespace

void SendStatusChange(uint32_t pid, int32_t new_status) {
    if (!g_dbserv || !g_dbserv->async_status) return;
    if (new_status == -1 && pid != 0 && pid == g_halt_reported_by_request) return;
    status_send send{pid, new_status, false, {}};
    send_in_turn(send);
}

void SendAStatusChangeWithXtra(uint32_t pid, const TCS_XTRA* xtra) {
    if (!g_dbserv || !g_dbserv->async_status) return;
    GEN_ASSERT(xtra != nullptr, "SendAStatusChangeWithXtra called with NULL xtra");
    send_in_turn(status_send{pid, -1, true, *xtra});
}

void SendNoProcessStatus() {
    TCS_XTRA xtra{};
    tcs_xtra_init(&xtra);
    xtra.which = StatNoProcess;
    dbserv_host().send_host_status(0, xtra);
}

namespace {

// What the front end has been told; null while there is none to tell.
front_end_told* told_record() { return dbserv_host().front_end_told_record(); }

// While the coordinator serves a core's system call, the statuses of the
// call's stages are no news for the front end; only a call that waits for
// it (stage 3) is.
bool inside_served_call(const dbcpu* core) {
    return core && FRC_IsSyncModeOn() && status_of(core->process) == StatSysCall && core->process->syscall_stage != 3;
}

// Whether the front end knows the status already (coherent status only);
// the reason is logged.
bool told_already(const TCS_ID& id, int32_t status) {
    const char* reason = nullptr;
    front_end_told* told = told_record();
    if (!told) return false;
    if (told->running_again(id, status)) {
        reason = "";
    } else if (told->call_told_before(id, status)) {
        reason = ", its call told already";
    } else if (told->end_told_before(id, status)) {
        reason = ", its end told already";
    } else if (told->load_told_before(id, status)) {
        reason = ", its load told already";
    }
    if (!reason) return false;
    FRC_Log("ProcessStatusChange(ignored): on core %I64d with status %s%s", static_cast<int64_t>(id.getNumber()),
            tcs_status_name(static_cast<TCS_STATUS_CODE>(status)), reason);
    return true;
}

// Numbers the status, logs it, keeps its readable form as the core's
// second name (which the core's entity shows) and reports the entity
// changed at once.
void publish_status(const TCS_ID& id, dbcpu* core, const TCS_XTRA& xtra) {
    TCS_XTRA numbered = xtra;
    if (front_end_told* told = told_record()) {
        numbered.serial = told->next_serial();
        numbered.haveSerial = 1;
    }
    char* text = tcs_xtra_format(&numbered);
    DbLog(g_dbserv, DBLOG_DBMAIN, "ProcessStatusChange: on core %lld with %s\n", static_cast<long long>(id.toPid()),
          text ? text : "");
    if (core) {
        core->set_name2(text);
        dbserv_host().notify_entity_changed_now(id);
    }
    gen_free(text);
}

}  // namespace

void NoteCallForFrontEnd(const TCS_ID& id) {
    if (front_end_told* told = told_record()) told->new_call(id);
}

bool LastToldStatus(const TCS_ID& id, int32_t* status) {
    const front_end_told* told = told_record();
    return told && told->last(id, status);
}

void NoteStatusToFrontEnd(uint32_t pid, int32_t status) {
    if (status != StatSysCall) return;
    front_end_told* told = told_record();
    if (dbprocess* process = told && pid ? FindProcessByPid(pid) : nullptr) {
        told->status_sent(GetProcessEntityId(process), status);
    }
}

bool FrontEndToldOfCall(dbprocess* process) {
    const front_end_told* told = told_record();
    return told && told->call_told(GetProcessEntityId(process));
}

void NoteProgramLoaded(dbprocess* process) {
    if (!process) return;
    const TCS_ID id = GetProcessEntityId(process);
    if (front_end_told* told = told_record()) told->new_program(id);
    FRC_ForgetEnd(id);
}

void ProcessStatusChange(const TCS_ID& id, const TCS_XTRA& xtra) {
    if (!g_dbserv || !g_dbserv->async_status) return;
    dbcpu* core = FindCoreByPid(id.toPid());
    if (core && core->disabled) return;
    if (inside_served_call(core)) return;
    front_end_told* told = told_record();
    if (g_dbserv->coherent_probe_status) {
        if (told_already(id, xtra.which)) return;
        if (told) told->record(id, xtra.which);
    }
    if (told) told->status_sent(id, xtra.which);
    publish_status(id, core, xtra);
}

void StatusSender(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra, const U32_ARRAY& reg_value_pairs,
                  const TCS_STATUS_REPORT_LIST& statuses) {
    if (statuses.count == 0) {
        dbcpu* core = FindCoreByPid(pid);
        ProcessStatusChange(core ? core->thread_entity_id() : TCS_ID::fromPid(pid), xtra);
    }
    for (uint32_t i = 0; i < statuses.count; ++i) ProcessStatusChange(statuses.data[i].tcs_id, statuses.data[i].xtra);
    if (g_dbserv && g_dbserv->async_status) return;
    if (DBServ1_target_Impl* endpoint = dbserv_host().host_endpoint()) {
        endpoint->send_StatusChangedEvent(pid, cacheValue, xtra, reg_value_pairs, statuses, true, nullptr, nullptr);
    }
}

namespace {

// Whether a run or step of the core is refused as it stands: it runs
// already, its status could not be read, or its program has ended (run,
// it would serve its exit call again, a new end told for no new program,
// or run on past it) or is gone.
bool run_refused(const dbprocess* process) {
    const int32_t status = status_of(process);
    return status == StatFailure || status == StatRunning || FRC_ProcessGone(process);
}

// A request resolves its pid to the core once, at its entry; the core is
// passed on from there.
dbreq_result start_running(dbcpu* core, uint64_t address, int32_t new_status, int32_t in_step) {
    if (!core || !core->process) return dbreq_result::failure;
    dbprocess* process = core->process;
    const uint32_t pid = process->pid;
    if (run_refused(process)) return dbreq_result::failure;
    char text[32];
    hex64(text, sizeof(text), address);
    if (g_dbserv)
        DbLog(g_dbserv, DBLOG_DBMAIN, "StartRunning(pid=%d, addr=0x%s, newstatus=%d)\n", pid, text, new_status);
    if (core->runs_itself()) {
        const dberr answer = core->run_override();
        if (answer == dberr_none) {
            set_status(process, StatRunning);
            SendStatusChange(pid, -1);
            return dbreq_result::success;
        }
        if (answer != dberr_unimplemented) return dbreq_result::failure;
    }
    uint64_t pc = 0;
    dberr pc_answer = dberr_none;
    bool have_pc = read_pc(core, &pc, &pc_answer);
    bool not_halted = DebugSwitchOn(SW_SYNC_RESUME) && !(core->is_halted() & 0xff);
    if (not_halted || (!have_pc && pc_answer == dberr_target_not_stopped)) {
        dbserv_print_message("Target was already running.");
        set_status(process, StatRunning);
        SendStatusChange(pid, -1);
        return dbreq_result::success;
    }
    if (!have_pc) return dbreq_result::failure;
    if (address == 1) {
        address = pc;
    } else if (address != pc) {
        if (core->register_write_infint("pc", infint(address)) != dberr_none) return dbreq_result::failure;
    }
    if (AtSysCallEntry(core, process, address)) {
        set_status(process, StatSysCall);
        process->status->saved_status = new_status;
        const dbreq_result answer = HandleTargetSyscall(process, address);
        // Under coherent status the call's completion is queued; complete
        // it here, or the core sits in StatSysCall until something else
        // flushes, and a step from the entry never reports its stop.
        bool flushed = FlushPendingSyscalls() != 0;
        SendStatusChange(pid, flushed && new_status == StatStepped ? StatStepped : -1);
        return answer;
    }
    if (new_status != StatStepped) TakeInUnseenStops(core);
    const dberr answer = new_status == StatStepped ? core->singlestep() : core->run(in_step);
    if (answer != dberr_none) return dbreq_result::failure;
    set_status(process, StatRunning);
    SendStatusChange(pid, 0);
    return dbreq_result::success;
}

}  // namespace

dbreq_result StartRunning(uint32_t pid, uint64_t address, int32_t new_status, int32_t in_step) {
    return start_running(pid ? FindCoreByPid(pid) : nullptr, address, new_status, in_step);
}

dbreq_result ResumeProcess(uint32_t pid, uint64_t address, int32_t in_step, int32_t type) {
    (void)type;
    return resume_core(FindCoreByPid(pid), address, in_step);
}

namespace {

dbreq_result resume_core(dbcpu* core, uint64_t address, int32_t in_step) {
    if (!core || !core->process) return dbreq_result::failure;
    dbprocess* process = core->process;
    if (ProgramEnded(process) && !others_run_without(core)) {
        char text[96];
        snprintf(text, sizeof text, "Cannot run pid %u: its program has ended; load a program to run it again.",
                 process->pid);
        dbserv_print_message(text);
        return dbreq_result::failure;
    }
    if (status_of(process) == StatSysCall && process->syscall_stage == 3)
        dbserv_print_message("Resume before syscall handled");
    FRC_UpdateAsyncStatusHelper hold(true, true, false);
    FRC_NotifyUserResume();
    TCS_ID thread = thread_of(core);
    if (FRC_DoesSysCall({thread}, nullptr, nullptr)) return dbreq_result::success;
    if (core->disabled) return start_running(core, address, 0, in_step);
    FRC_NotifyRunRequest(thread);
    bool write_pc = address != 1;
    if (!FRC_CanRunPending() || FRC_IsSyncModeOn()) {
        if (write_pc && core->register_write_infint("pc", infint(address)) != dberr_none) return dbreq_result::failure;
        if (!FRC_CanRunPending()) {
            // The run is taken, but runs nothing yet: never silently.
            if (const std::string held = FRC_HeldTargetText(process->pid); !held.empty())
                dbserv_print_message(held.c_str());
            return dbreq_result::success;
        }
        return dbreq_of(FRC_ResumeTarget(nullptr));
    }
    if (IRC_IsOn(true)) return IRC_Resume(thread, address);
    return start_running(core, address, 0, in_step);
}

}  // namespace

int32_t DoSingleStep(uint32_t pid, uint64_t address, dbreq_status_data data, int32_t type, uint32_t flags) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core || !core->process) return StatFailure;
    dbprocess* process = core->process;
    // A program that has ended has nothing to step: the step would serve
    // its exit call again and run the core on past its end. Its end is
    // the answer, and the core stays where it ended.
    if (status_of(process) == StatExited && g_dbserv && g_dbserv->entity_protocol) {
        if (data) std::memcpy(data, process->status->status_data, sizeof(dbreq_status_data));
        return StatExited;
    }
    // A program that was terminated (or has ended, or has no process) can
    // never start: its step fails at once and moves nothing. Queued while
    // the target is held, it would be answered Running and then refused
    // when the queue runs, and the front end would wait for a stop that
    // never comes; taken further when nothing holds the target, it would
    // run the other cores (individual run control steps a core by a run of
    // its group) and let a core that waits in a call pass it by.
    if (const int32_t status = status_of(process);
        FRC_IsSyncModeOn() && (ProgramEnded(process) || status == StatNoProcess || status == StatFailure))
        return StatFailure;
    // While nothing holds the target, a step that the run below would
    // refuse (a core that runs, say) is refused before it counts as the
    // user's run, which would let a new program waiting at its entry go
    // with the target although nothing ran: a refused request leaves the
    // target as it was.
    if (!IRC_IsOn(true) && FRC_CanRunPending() && run_refused(process)) return StatFailure;
    FRC_UpdateAsyncStatusHelper hold(true, true, false);
    FRC_NotifyUserResume();
    TCS_ID thread = thread_of(core);
    FRC_NotifyRunRequest(thread);
    if (!FRC_CanRunPending()) {
        FRC_QueueSingleStep(thread, address, type, flags);
        return StatRunning;
    }
    FRC_RunPending();
    timing("DoSingleStep (entry)");
    if (IRC_IsOn(true)) return IRC_SingleStep(thread, address, data, type, flags);
    // A core that stands while the others of its coupled target run steps
    // alone; its stop is a stop of the target, as any other stop of one of
    // its cores is: the others are halted with it. Left running, they
    // would show the front end a freeze that never completes, and the
    // stepped core's stop would be told to nobody.
    const bool stands_alone = !core->is_running() && others_run_beside(core);
    if (start_running(core, address, StatStepped, 0) != dbreq_result::success) return StatFailure;
    for (int32_t look = 0; look < kStepLooks; ++look) {
        if (analyze_halted_core(core, process, StatStepped) != 1) return StatFailure;
        if (status_of(process) != StatRunning) break;
        os_sleep_ms(kStepWaitMs);
    }
    if (stands_alone && status_of(process) != StatRunning) halt_coupled_others(core);
    timing("DoSingleStep (exit)");
    if (data) std::memcpy(data, process->status->status_data, sizeof(dbreq_status_data));
    return status_of(process);
}

dbreq_result HaltProcess(uint32_t pid, int32_t type) {
    (void)type;
    dbcpu* core = FindCoreByPid(pid);
    if (!core || !core->process) return dbreq_result::failure;
    dbprocess* process = core->process;
    int32_t explicit_halt = 1;
    IRC_ExplicitHaltBegin(&explicit_halt, thread_of(core), false);
    dbreq_result answer = dbreq_result::failure;
    {
        FRC_UpdateAsyncStatusHelper hold(true, true, false);
        bool coherent = g_dbserv && g_dbserv->coherent_probe_status;
        uint32_t outer_report = g_halt_reported_by_request;
        if (!coherent) g_halt_reported_by_request = process->pid;
        int32_t status = status_of(process);
        // An ended program stays at its end: the halt finds nothing new,
        // and its end told again would be a second end to the front end.
        const bool ended_before = ProgramEnded(process);
        if ((status == StatNoAccess || status == StatPowerOff) && coherent) {
            g_dbserv->begin_halt_all();
            // A batch always succeeds: what it found is in the statuses.
            static_cast<void>(g_dbserv->process_status_changes(false, false, {}));
        }
        if (status_of(process) == StatRunning) HaltCore(core);
        const bool analysed = analyze_halted_core(core, process, StatHalted) == 1;
        if (analysed) {
            switch (status_of(process)) {
            case StatRunning:
                dbserv_print_message("Process won't halt");
                break;
            case StatStepped:
            case StatSysCall:
                set_status(process, StatHalted);
                answer = dbreq_result::success;
                break;
            case StatNoAccess:
            case StatPowerOff:
                dbserv_print_message("Process not accessible");
                break;
            default:
                answer = dbreq_result::success;
                break;
            }
        }
        g_halt_reported_by_request = outer_report;
        if (analysed) {
            if (!coherent && !(ended_before && ProgramEnded(process))) SendStatusChange(process->pid, -1);
            if (answer == dbreq_result::success) FRC_NotifyHaltRequest(thread_of(core), "HaltProcess", true, true);
        }
        // A halt that failed never reports: left pending it would hold the
        // target for good.
        if (answer != dbreq_result::success) FRC_WithdrawUserHalt(thread_of(core));
    }
    IRC_ExplicitHaltEnd(explicit_halt);
    return answer;
}

int32_t CheckStatus(uint32_t pid, dbreq_status_data data) {
    dbserv_fire_hooks(static_cast<int32_t>(pid), DBHOOK_STATUS_ASKED);
    if (g_dbserv && !g_dbserv->entity_protocol && g_dbserv->attach_mode) {
        g_dbserv->attach_mode = 0;
        if (CountUsableCores(g_dbserv) == 1) {
            for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
                if (core->disabled) continue;
                g_dbserv->current_core = core;
                if (data) {
                    std::memset(data, 0, sizeof(dbreq_status_data));
                    data[0] = core->process ? core->process->pid : 0;
                }
                return StatNewProcess;
            }
            return StatFailure;
        }
    }
    if (pid == 0) {
        SendNoProcessStatus();
        return StatNoProcess;
    }
    dbprocess* process = FindProcessByPid(pid);
    if (!process) return StatFailure;
    TCS_ID thread = GetProcessEntityId(process);
    if (AnalyzeHaltedCore(process, 0) != 1) return FRC_AdjustStatus(thread, StatFailure);
    // The adjustment may look at the cores again and find a new stop (a
    // program's exit, say): the data told is that of the status told.
    const int32_t status = FRC_AdjustStatus(thread, status_of(process));
    if (data) std::memcpy(data, process->status->status_data, sizeof(dbreq_status_data));
    return status;
}

int32_t AnalyzeHaltedCore(dbprocess* process, int32_t halt_kind) {
    return analyze_halted_core(process ? FindCoreByPid(process->pid) : nullptr, process, halt_kind);
}

namespace {

int32_t analyze_halted_core(dbcpu* core, dbprocess* process, int32_t halt_kind) {
    if (!process || !process->status) return 0;
    if (g_dbserv && g_dbserv->async_status && g_dbserv->coherent_probe_status)
        return g_dbserv->process_status_changes(false, false, {{process, halt_kind}}) == dbreq_result::success ? 1 : 0;
    if (!core) return 0;
    int32_t before = status_of(process);
    // In freeze mode a core whose program has ended is run and halted along
    // with the others (a coupled target runs every core with any one): that
    // is no stop of it and no free run, and halting it would stop the
    // others. It keeps reporting its end.
    if (ProgramEnded(process) && FRC_IsSyncModeOn()) return 1;
    bool halted = (core->is_halted() & 0xff) != 0;
    if (!halted && before == StatSysCall) {
        bool keep = false;
        const dberr answer = core->halt_cause(&keep);
        if (answer != dberr_none && answer != dberr_unimplemented) return 0;
        if (answer == dberr_none && keep) {
            set_status(process, StatSysCall);
            return 1;
        }
    }
    if (!halted && status_of(process) != StatRunning && g_running_free_check) {
        ServerNotice("target (core %d) is running free (has it been reset?)", core->core_number);
        if (!HaltCore(core)) {
            set_status(process, StatRunning);
            return 0;
        }
        ServerNotice("regained control of target CPU");
        halt_kind = StatHalted;
        halted = true;
        // The core ran since its last stop: its new stop is analysed like
        // any fresh one (breakpoint, system call), which only a core whose
        // status says it runs gets.
        set_status(process, StatRunning);
    }
    if (status_of(process) == StatNoProcess) set_status(process, StatHalted);
    if (halted && status_of(process) == StatRunning) {
        const int32_t analysed = analyse_fresh_stop(core, process, halt_kind);
        if (analysed == 0 || analysed == StatFailure) return analysed;
    } else if (!halted && status_of(process) == StatRunning && core->syscall_servicing) {
        bool keep = false;
        const dberr answer = core->halt_cause(&keep);
        if (answer != dberr_none && answer != dberr_unimplemented) return StatFailure;
        if (answer == dberr_none && keep) {
            SetPendingHaltKind(process, halt_kind);
            set_status(process, StatSysCall);
            // A call that cannot be served leaves the core in a breakpoint stop.
            static_cast<void>(HandleTargetSyscall(process, ~0ull));
        }
    }
    if (status_of(process) != before) {
        ForgetPolledRunningStatus(process);
        FRC_NotifyStatusChange(core, false);
    }
    return 1;
}

}  // namespace

void TakeInUnseenStops(const dbcpu* except) {
    if (!CoresRunWithoutFreeze()) return;
    for (dbcpu* other : CoupledCores(except)) {
        dbprocess* process = other->process;
        const int32_t status = status_of(process);
        if (status == StatRunning) {
            if (other->halted_now()) static_cast<void>(analyze_halted_core(other, process, 0));
        } else if (!except && status != StatSysCall && other->halted_now() && stands_at_call_entry(other)) {
            // Halted at a call's entry by a partner's stop (the core had
            // not made the call yet): a run of every core, or the step
            // that lets a held core go, would pass the call by and its
            // output would be lost. It makes the call as a run from there
            // does, and goes on when the call is completed. A run of one
            // core leaves the others standing where they are.
            SetProcessStatus(process, StatSysCall);
            SetPendingHaltKind(process, StatRunning);
            static_cast<void>(HandleTargetSyscall(process, process->syscall_bp_address));
            FlushPendingSyscalls();
        }
    }
}

dbreq_result TerminateProcess(uint32_t pid) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core || !HaltCore(core)) return dbreq_result::failure;
    if (dbprocess* process = core->process) {
        // The front end is told of the end as of any other status change:
        // nothing else would tell it while no other core stops.
        FRC_UpdateAsyncStatusHelper push(true, true, false);
        StopProgramProfile(process->pid);
        // A call the program waited in ends with it.
        CutSysCallShort(core);
        set_terminated(process);
        ForgetPolledRunningStatus(process);
        // In freeze mode the end holds the target as an exit does: the
        // other cores stay where it found them until the user resumes.
        FRC_ReportGoneCores();
        static_cast<void>(ClearProgramName(process));  // the name only: the process has ended
        dbserv_fire_hooks(static_cast<int32_t>(process->pid), DBHOOK_PROCESS_ENDED);
        SendStatusChange(process->pid, -1);
    }
    core->set_label(nullptr);
    return dbreq_result::success;
}

dbreq_result DetachProcess(uint32_t pid, int32_t fCont) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core) return dbreq_result::failure;
    core->set_label(nullptr);
    dbprocess* process = core->process;
    bool keep_running =
        fCont && !(process && DBP_HasRanges(process->profile)) && DebugSwitchOn(SW_FAST_DETACH);
    if (!keep_running) {
        if (!HaltCore(core)) return dbreq_of(g_dbserv && g_dbserv->can_detach_running());
        if (process) StopProgramProfile(process->pid);
    }
    // The front end leaves the program with any call it waited in: the core
    // stands halted at the call's entry (and makes the call again when it
    // goes on).
    const bool in_call = status_of(process) == StatSysCall;
    CutSysCallShort(core);
    if (in_call) {
        set_status(process, StatHalted);
        // The call held the target; left halted, the core holds it as a
        // user's halt would, until the user resumes it.
        if (!fCont) FRC_NotifyHaltRequest(thread_of(core), "DetachProcess", true, true);
    }
    bool makes_call = false;
    if (fCont) {
        TCS_ID thread = thread_of(core);
        FRC_NotifyRunRequest(thread);
        if (FRC_CanRunPending()) {
            if (FRC_IsSyncModeOn()) {
                // As any run of the target: the cores are looked at first,
                // and a call found or waiting holds the run.
                if (!FRC_DoesSysCall({thread}, nullptr, nullptr) && !FRC_ResumeTarget(nullptr))
                    return dbreq_result::failure;
            } else if (ProgramEnded(process)) {
                // An ended program stays at its end: run, it would serve
                // its exit call again or run on past it.
            } else if (stands_at_call_entry(core)) {
                // Run on from there, the core would pass its call by and
                // the call's output would be lost: it makes the call, as
                // any run from a call's entry does, and the front end is
                // told of it as of any other.
                set_status(process, StatHalted);
                if (StartRunning(process->pid, 1, 0, 0) != dbreq_result::success)
                    return dbreq_of(g_dbserv && g_dbserv->can_detach_running());
                makes_call = status_of(process) == StatSysCall;
            } else if (keep_running && status_of(process) == StatRunning) {
                // Not halted and still running: it goes on by itself. A
                // run now could find it stopped at a call it reached since
                // the look above, nobody having seen it, and start it
                // again past the call, its output lost; the next status
                // check finds that stop as any other.
            } else if (core->run(0) != dberr_none) {
                return dbreq_of(g_dbserv && g_dbserv->can_detach_running());
            }
        }
    }
    bool attached = tcs_connection_mode == 2 || tcs_connection_mode == 3;
    if (!attached && !(g_dbserv && g_dbserv->entity_protocol)) {
        set_terminated(process);
        if (process) dbserv_fire_hooks(static_cast<int32_t>(process->pid), DBHOOK_PROCESS_ENDED);
    } else if (fCont && !makes_call && !ProgramEnded(process)) {
        set_status(process, StatRunning);
    }
    static_cast<void>(ClearProgramName(process));  // the name only: the program is left
    core->after_detach();
    return dbreq_result::success;
}

dbreq_result AttachProcess(uint32_t pid, int32_t fHalt) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core || !core->attach_hook()) return dbreq_result::failure;
    int32_t before = core->process && core->process->status ? status_of(core->process) : -1;
    FRC_UpdateAsyncStatusHelper hold(true, false, false);
    const dbreq_result answer = fHalt ? HaltProcess(pid, 0) : dbreq_result::success;
    if (answer == dbreq_result::success) {
        // The base always succeeds; a back end's failure leaves the status as it was.
        static_cast<void>(core->update_stop_status());
        core->after_attach();
    }
    int32_t after = core->process && core->process->status ? status_of(core->process) : -1;
    if (!FRC_IsSyncModeOn() || after != before) {
        SendStatusChange(pid, -1);
        hold.SetPushAtEnd(true);
    }
    return answer;
}

dbreq_result DB_HardwareReset(uint32_t pid, int32_t action) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core) return dbreq_result::failure;
    // One push, at the end: the front end learns the status after the reset.
    FRC_UpdateAsyncStatusHelper hold(true, true, true);
    core->set_label(nullptr);
    // A load under way on the core (this reset was served inside it) stops.
    if (core->process) ++core->process->program_serial;
    // In freeze mode the run of a reset that runs its core is a run of the
    // target. Another core may stand at a call: one that waits for the
    // front end, or one it reached while this core was being reset, that
    // nobody has looked at yet. A run of the daemon would let it pass that
    // call by. So the core is reset halted and run as any run is: the cores
    // are looked at first, and a call that holds the target keeps the run
    // waiting until the call is completed.
    const bool run_as_resume = action == 1 && FRC_IsSyncModeOn();
    dberr answer;
    if (action == 0 || action == 2 || run_as_resume) {
        set_status(core->process, StatHalted);
        answer = core->reset(0);
    } else if (action == 1) {
        set_status(core->process, StatRunning);
        FRC_NotifyResetAndRunStarts();
        answer = core->reset(1);
    } else {
        return dbreq_result::failure;
    }
    if (answer == dberr_none) {
        FRC_NotifyResetRequest(thread_of(core), action, "DB_HardwareReset");
        if (action != 1) {
            ForgetPolledRunningStatus(core->process);
            freeze_with(core);
        }
        IRC_ClearTriggerGroups();
        if (run_as_resume) {
            // The server's run: it lets no new program go that waits for
            // the user's.
            FRC_OwnResume own;
            return resume_core(core, 1, 0);
        }
    }
    return dbreq_of(answer);
}
