// Stop detection and status processing: the daemon tells only that a core
// is halted, with a stop word (non-zero at a breakpoint) and an event word
// (non-zero when there is a stop to report); this turns them into the
// status of the core's process.
#include <cstring>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/requests/dbreq_groups.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/run_state.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv/simbridge/simbridge_run_control.h"
#include "dbserv/simbridge/simbridge_settings.h"

namespace {

simbridge_run_control g_default_rc;
simbridge_run_control* g_rc = &g_default_rc;

int32_t status_of(const dbprocess* process) { return process && process->status ? process->status->status : StatNil; }

}  // namespace

simbridge_run_control::~simbridge_run_control() = default;
void simbridge_run_control::send_status_change(uint32_t pid, const TCS_XTRA& extra) {
    SendAStatusChangeWithXtra(pid, &extra);
}
void simbridge_run_control::notify_entity_changed(const TCS_ID& id) { dbserv_host().notify_entity_changed_slow(id); }
void simbridge_run_control::flush_entity_changes() { dbserv_host().flush_entity_changes(); }

simbridge_run_control& simbridge_rc() { return *g_rc; }
void simbridge_set_run_control(simbridge_run_control* rc) { g_rc = rc ? rc : &g_default_rc; }

dberr dbcpu_simbridge::fixup_after_stop(int32_t stop_kind) {
    int32_t status = StopKindTaken(stop_kind, latched_unable_to_execute);
    if (stop_word != 0) {
        if (g_simbridge.use_hwbps) {
            status = StatExecBreak;
        } else if (uses_vector_catch()) {
            if (return_from_vector() != dberr_none) return dberr_failure;
            stop_word = 0;
            status = StatExecBreak;
        }
    }
    if (process && process->status) process->status->status = status;
    return dberr_none;
}

int32_t classify_stop(dbcpu_simbridge* core, int32_t status, const simbridge_stop& stop) {
    dbprocess* process = core->process;
    if (stop.halted == 0) {
        SetProcessStatus(process, StatRunning);
        return 0;
    }
    bool stepped = status == StatStepped;
    if (stop.stop_word != 0) {
        if (core->uses_vector_catch()) {
            if (core->return_from_vector() != dberr_none) return 1;
            SetProcessStatus(process, StatExecBreak);
            core->stop_word = 0;
        }
        SetProcessStatus(process, stepped ? StatStepped : StatExecBreak);
    } else {
        SetProcessStatus(process, stepped ? StatStepped : StatHalted);
    }
    return 0;
}

void dbcpu_simbridge::note_reported_break(uint64_t pc) {
    reported_break_pc = pc;
    reported_break_generation = cadi_run_generation();
    has_reported_break = true;
}

bool dbcpu_simbridge::still_at_reported_break(uint64_t pc) const {
    return has_reported_break && reported_break_pc == pc && reported_break_generation == cadi_run_generation();
}

simbridge_stop dbcpu_simbridge::take_stop() {
    simbridge_stop stop{latched_event_word, latched_stop_word, latched_halted, latched_unable_to_execute};
    latched_unable_to_execute = false;
    latched_event_word = 0;
    latched_stop_word = 0;
    latched_halted = 0;
    event_word = 0;
    return stop;
}

void send_core_status(dbcpu_simbridge* core, int32_t shown) {
    dbprocess* process = core->process;
    if (!process || !process->status) return;
    TCS_XTRA extra;
    tcs_xtra_init(&extra);
    extra.which = static_cast<TCS_STATUS_CODE>(shown);
    static_assert(sizeof extra.data == sizeof process->status->status_data);
    std::memcpy(&extra.data, process->status->status_data, sizeof extra.data);
    simbridge_rc().send_status_change(process->pid, extra);
    simbridge_rc().notify_entity_changed(process->entity_id);
}

dbreq_result dbserv_simbridge::process_status_changes(bool send, bool adjust, const simbridge_pending_statuses& pending) {
    simbridge_run_control& rc = simbridge_rc();
    // The batch takes the stops out of the latches before it acts: what it
    // calls may run another batch (a status adjustment refreshes, a
    // breakpoint trigger halts cores), which then sees only stops that came
    // later, and neither reports nor clears the ones this batch holds.
    struct taken {
        dbcpu_simbridge* core;
        simbridge_stop stop;
    };
    std::vector<taken> batch;
    for (dbcpu* c = core_list; c; c = c->next) c->is_halted();
    for (dbcpu* c = core_list; c; c = c->next) {
        if (auto* core = dynamic_cast<dbcpu_simbridge*>(c)) batch.push_back({core, core->take_stop()});
    }
    for (taken& t : batch) {
        dbcpu_simbridge* core = t.core;
        dbprocess* process = core->process;
        if (!process) continue;
        int32_t current = status_of(process);
        if (ProgramEnded(process)) {
            // The program has ended: a halt or run of its core afterwards
            // (the daemon runs and stops the cores together) is no stop of
            // it, and the core keeps reporting its end.
            t.stop.event = 0;
            continue;
        }
        auto entry = pending.find(process);
        if (t.stop.event == 0) {
            if (entry != pending.end() && current == StatSysCall && entry->second == StatHalted) {
                process->in_syscall = 0;
                process->syscall_stage = 0;
                SetProcessStatus(process, StatHalted);
                t.stop.event = 1;
                continue;
            }
            // A core that is halted while it is taken for running has a
            // stop to report even when the daemon gave no event with it. The
            // latch alone would also keep a look at the core from before its
            // last run.
            if (!(core->halted_at_last_look && current == StatRunning)) continue;
            t.stop.event = 1;
        }
        const int32_t status = StopKindTaken(entry != pending.end() ? entry->second : current, t.stop.unable_to_execute);
        classify_stop(core, status, t.stop);
        if (!FRC_CoreStatusSettled(process, false)) continue;
        dbserv_fire_hooks(static_cast<int32_t>(process->pid), DBHOOK_HALTED);
        // A look at the core that asks no halt of it (halt kind StatRunning:
        // a request's analysis before a run, say) is no halt: a core it
        // finds at its system-call breakpoint has reached its call, which
        // must be made (set running, the next run would pass it by).
        const bool asked = entry != pending.end() && entry->second != StatRunning;
        infint pc;
        if (core->stopped_at_expected_pc(&pc)) {
            if (status == StatHalted || asked) {
                SetProcessStatus(process, status);
            } else {
                // At the system-call breakpoint.
                SetProcessStatus(process, StatSysCall);
                SetPendingHaltKind(process, -1);
                static_cast<void>(HandleTargetSyscall(process, pc.getLow()));  // a failure shows in the status
            }
            continue;
        }
        process->in_syscall = 1;
        // A core that another core's stop halted where one of its
        // breakpoints stands, before it executed it, has reached that
        // breakpoint: the daemon's next run executes the instruction a core
        // stands on, so this is the only chance to report it. A halt that
        // the server or the user asked for is that halt (and costs no look
        // at the pc); so is one of a core that has not run since it was
        // reported at that breakpoint: it is still the stop reported. A
        // look at the core that asks no halt of it (halt kind StatRunning,
        // its status asked, say) is no such halt.
        bool halted_plain = status_of(process) == StatHalted && !asked &&
                            !FRC_HaltPendingFromUser(GetProcessEntityId(process));
        if (status_of(process) != StatExecBreak && !halted_plain) continue;
        if (halted_plain && core->register_read_infint("pc", &pc) != dberr_none) continue;
        uint64_t at = pc.getLow();
        if (core->pc_32bit) at = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(at)));
        if (halted_plain && core->still_at_reported_break(at)) continue;
        if (status_of(process) == StatExecBreak) core->note_reported_break(at);
        int32_t space = 0;
        uint64_t translated = 0;
        if (core->translate_address(core->default_code_space(), at, &space, &translated) != dberr_none) continue;
        dbswbp_entry* bp = nullptr;
        if (core->swbp_find(space, translated, &bp) == dberr_none && bp && bp->refcount != 0) {
            if (halted_plain) {
                SetProcessStatus(process, StatExecBreak);
                core->note_reported_break(at);
            }
            static_cast<void>(FireBreakpointTrigger(process->pid, at));  // the stop stands either way
        }
    }
    if (!send && coherent_probe_status) {
        // A request's analysis takes the stops of every core, its partners'
        // among them, and sends none; with coherent status the request
        // itself sends nothing either. A stop that nothing else sends (the
        // coordinator tells only the stops that hold the target; a system
        // call found while a completion resumed the target is told by no
        // one) is sent by the next batch that sends (the poll after the
        // request); any status sent for the core meanwhile tells it.
        for (const taken& t : batch) {
            if (t.core->process && t.stop.event != 0) t.core->stop_unsent = true;
        }
    }
    FlushPendingSyscalls();
    for (const taken& t : batch) {
        if (t.stop.event != 0) FRC_NotifyStatusChange(t.core, false);
    }
    FRC_AdjustAfterAllCoreStatusChangeNotified(adjust);
    if (send) {
        // The coordinator's adjustment of one core's status may refresh
        // every core, in a batch that sends nothing: the stops it took from
        // cores already passed here are sent in a second pass.
        for (int pass = 0; pass < 2; ++pass) {
            for (const taken& t : batch) {
                dbprocess* process = t.core->process;
                // An exit is sent like any stop: the front end hears of it
                // nowhere else.
                const bool taken_here = pass == 0 && t.stop.event != 0;
                if (!process || (!taken_here && !t.core->stop_unsent)) continue;
                t.core->stop_unsent = false;
                send_core_status(t.core, FRC_AdjustStatus(GetProcessEntityId(process), status_of(process)));
            }
        }
        // A status that changed without a stop of its core (a completed
        // call whose core stays frozen, say) is told too: the front end's
        // last word of each core is what it is answered when it asks.
        for (const taken& t : batch) {
            dbprocess* process = t.core->process;
            if (!process || !process->status) continue;
            const TCS_ID id = GetProcessEntityId(process);
            int32_t told = StatNil;
            if (!LastToldStatus(id, &told)) continue;
            const int32_t shown = FRC_AdjustStatus(id, status_of(process));
            if (shown != told) send_core_status(t.core, shown);
        }
        rc.flush_entity_changes();
    }
    return dbreq_result::success;
}
