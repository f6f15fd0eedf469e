// Sessions: construction and destruction, the process-wide lists, the
// events they report through, the lookups, the session of a core
// (CreateTraceSession and the forwarding hooks of DBTraceSession), the end
// of sessions, the shared-memory view and the run-control callbacks.
#include "dbserv/trace/TraceSession.h"

#include <cerrno>
#include <cstring>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/requests/dbreq_run.h"
#include "shared/gen_shmseg.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"

namespace {

// Intrusive lists: the links are the next_session and next_group_member fields of the sessions
// themselves, so one session can sit on both lists and nothing is allocated. The constructor and
// destructor keep g_sessions and g_session_count in step.
TraceSession* g_sessions = nullptr;  // newest first
uint32_t g_session_count = 0;
TraceSession* g_group = nullptr;  // members of the synchronised group, newest first

// The events before the service hands in its own: nobody hears them.
class Unheard final : public TraceSessionEvents {
public:
    void started(TraceSession*) override {}
    void stopped(TraceSession*) override {}
    void watchBuffer(TraceSession*) override {}
    void readyAgain(TraceSession*, const TraceDeferredReady&) override {}
    // Answering 0 makes TraceSession_JoinGroup report failure for a registered session, although
    // the session is by then in the group.
    int32_t joinedGroup(TraceSession*) override { return 0; }
    void groupEmptied() override {}
    void ending(TraceSession*, bool) override {}
    void lastSessionEnded() override {}
};

Unheard g_unheard;
// Points at g_unheard rather than null when no service is installed, so the sessions can call
// through it without a check.
TraceSessionEvents* g_events = &g_unheard;

// --- The forwarding hooks of a core's session.

dbcpu* core_of(TraceSession* session) { return FindCoreByPid(session->pid); }

// Like the other forwarding hooks, this finds the core again by pid on every call instead of
// keeping a pointer. That is why CreateTraceSession can move a session to a new pid by changing
// the pid field alone. A pid without a core answers 0.
int32_t forward_enable(TraceSession* s) {
    dbcpu* core = core_of(s);
    return core && core->trace_enable() == dberr_none ? 1 : 0;
}

// The three flags are part of the hook's signature but have no bearing on a core's own disable.
int32_t forward_disable(TraceSession* s, bool, bool, bool) {
    dbcpu* core = core_of(s);
    return core && core->trace_disable() == dberr_none ? 1 : 0;
}

int32_t forward_trigger_position(TraceSession* s, double fraction) {
    dbcpu* core = core_of(s);
    return core ? dberr_wire(core->trace_set_trigger_position(fraction)) : 0;
}

int32_t forward_aux(TraceSession* s, uint32_t a, uint32_t b, uint32_t c) {
    dbcpu* core = core_of(s);
    if (!core) return 0;
    const dberr answer = core->trace_aux_op1(a, b, c);
    // A core that does not support the operation counts as success, so only a real error reaches
    // the caller as 0.
    return answer == dberr_none || answer == dberr_not_supported ? 1 : 0;
}

int32_t forward_target_data(TraceSession* s, const void* arch_union) {
    dbcpu* core = core_of(s);
    if (!core) return 0;
    const dberr answer = core->trace_aux_op2(arch_union);
    return answer == dberr_none || answer == dberr_not_supported ? 1 : 0;
}

int32_t forward_data_info(TraceSession* s, uint32_t* num_packets, uint32_t* trigger, bool* buffer_wrapped,
                          float* frequency) {
    // The outputs get their defaults before the core is looked up, so a caller reads "wrapped" and
    // 0 Hz even when there is no core. The packet count and trigger get no such default and stay
    // as they were.
    if (buffer_wrapped) *buffer_wrapped = true;
    if (frequency) *frequency = 0.0f;
    dbcpu* core = core_of(s);
    return core && core->trace_data_info(num_packets, trigger, buffer_wrapped, frequency) == dberr_none ? 1 : 0;
}

int32_t forward_retrieve(TraceSession* s, uint32_t* start, uint32_t num_probe, uint32_t* num, uint8_t* view,
                         uint64_t view_size) {
    dbcpu* core = core_of(s);
    return core && core->trace_retrieve_data(start, num_probe, num, view, view_size) == dberr_none ? 1 : 0;
}

void forward_end_session(TraceSession* s) {
    dbcpu* core = core_of(s);
    if (!core) return;
    // The session ends on this side whatever the core answers.
    static_cast<void>(core->trace_end_session());
    // Compared first, so that a different session the core may hold by now is not dropped.
    if (core->trace_session == s) core->trace_session = nullptr;
}

uint8_t forward_read_unknown(TraceSession* s) {
    if (!core_of(s)) return 0;
    dbreq_status_data data{};
    const int32_t status = CheckStatus(s->pid, data);
    // A core stopped in a system call answers 0 here, whereas TraceSession::isTargetHalted counts
    // that same status as halted.
    return status != StatRunning && status != StatSysCall ? 1 : 0;
}

// Walks the addresses of the links rather than the nodes, so removing the head needs no special
// case: for the newest session, link is head itself. The member pointer next selects which of the
// two lists is walked. A session that is not on the list leaves it unchanged.
void unlink_from(TraceSession** head, TraceSession* session, TraceSession* TraceSession::*next) {
    for (TraceSession** link = head; *link; link = &((*link)->*next)) {
        if (*link == session) {
            *link = session->*next;
            return;
        }
    }
}

}  // namespace

// Pairs with the destroy in the destructor. Copying is deleted in the class, so the items are
// released once.
TraceSessionSyncer::TraceSessionSyncer() { traceconfigitems_init(&items); }

TraceSessionSyncer::~TraceSessionSyncer() { traceconfigitems_destroy(&items); }

// Puts the new session at the head of the process-wide list and installs the load and reset
// callbacks under its pid. The run-or-step callback is not installed here.
TraceSession::TraceSession(uint32_t pid_) : UtdlSession(pid_), syncer(std::make_shared<TraceSessionSyncer>()) {
    next_session = g_sessions;
    g_sessions = this;
    ++g_session_count;
    dbserv_add_hook(static_cast<int32_t>(pid), DBHOOK_PROGRAM_LOADED, TraceSession_OnLoadOrReset);
    dbserv_add_hook(static_cast<int32_t>(pid), DBHOOK_RESET, TraceSession_OnLoadOrReset);
}

TraceSession::~TraceSession() {
    const int32_t key = static_cast<int32_t>(pid);
    dbserv_remove_hook(key, DBHOOK_PROGRAM_LOADED, TraceSession_OnLoadOrReset);
    dbserv_remove_hook(key, DBHOOK_RESET, TraceSession_OnLoadOrReset);
    // This callback removes itself when it fires, so it may or may not still be installed at this
    // point.
    dbserv_remove_hook(key, DBHOOK_RUN_OR_STEP, TraceSession_OnRunOrStep);
    unlink_from(&g_sessions, this, &TraceSession::next_session);
    --g_session_count;
    if (in_group) {
        unlink_from(&g_group, this, &TraceSession::next_group_member);
        // Tested after the unlink, so the event fires only when this session was the last member.
        if (!g_group) g_events->groupEmptied();
    }
    TraceSession_UnmapSharedMemory(this);
    // The count has already been lowered: with two sessions it is now 1 and others_remain is true,
    // with one it is 0 and the flag is false. The list and the view are already dealt with, so the
    // handler finds a session that lookups no longer return.
    g_events->ending(this, g_session_count != 0);
    checker = nullptr;
}

bool TraceSession::isTargetHalted(uint32_t core_pid) {
    dbreq_status_data data{};
    return CheckStatus(core_pid, data) != StatRunning;
}

DBTraceSession::DBTraceSession(uint32_t pid_) : TraceSession(pid_) {
    precise_trace_only_when_halted = g_debug_switches[SW_PRECISE_TRACE_ONLY_WHEN_HALTED] ? 1 : 0;
    // The switches are read once, at construction. This one lands in the session's own syncer, so
    // the value is left behind if the session later joins a group that has members and takes over
    // their syncer.
    syncer->start_cores_with_triggers_last = g_debug_switches[SW_TRACE_START_CORES_WITH_TRIGGERS_LAST] ? 1 : 0;
}

// A pid without a core counts as not halted.
bool DBTraceSession::isTargetHalted(uint32_t core_pid) {
    dbcpu* core = FindCoreByPid(core_pid);
    return core && core->halted_now();
}

TraceSessionEvents* TraceSession_SetEvents(TraceSessionEvents* events) {
    // The built-in listener is reported as null, so a caller can restore the earlier state by
    // passing the answer back in.
    TraceSessionEvents* before = g_events == &g_unheard ? nullptr : g_events;
    g_events = events ? events : &g_unheard;
    return before;
}

TraceSessionEvents& trace_session_events() { return *g_events; }

TraceSession* TraceSession_FindById(int32_t id) {
    for (TraceSession* s = g_sessions; s; s = s->next_session) {
        if (s->id == id) return s;
    }
    return nullptr;
}

// The list runs newest first, so if two sessions carried the same pid the newer one would be
// found.
TraceSession* TraceSession_FindByPid(uint32_t pid) {
    for (TraceSession* s = g_sessions; s; s = s->next_session) {
        if (s->pid == pid) return s;
    }
    return nullptr;
}

TraceSession* TraceSession_Any() {
    if (g_session_count > 1) gen_warning("Multiple trace sessions detected. Random session returned.");
    return g_sessions;
}

uint32_t TraceSession_Count() { return g_session_count; }

dberr CreateTraceSession(uint32_t pid, uint32_t id, const char* argument) {
    TraceProbeResult probe;
    dbcpu* core = FindCoreByPid(pid);
    if (!core) return dberr_failure;
    struct Release {
        TraceProbeResult* probe;
        // Frees the probe result on every return below, early failures included. The guard is
        // declared after probe and is therefore destroyed before it.
        ~Release() { trace_probe_result_free(probe); }
    } release{&probe};

    // A core holds one session. If its pid changed, say from 100 to 120, the old session is kept
    // and moved; if the pid is the same, the request is refused as a second session.
    if (TraceSession* existing = core->trace_session) {
        if (existing->pid != pid) {
            // The run-control callbacks follow the session to its new pid.
            const int32_t old_key = static_cast<int32_t>(existing->pid);
            const int32_t new_key = static_cast<int32_t>(pid);
            for (int32_t kind : {DBHOOK_PROGRAM_LOADED, DBHOOK_RESET}) {
                dbserv_remove_hook(old_key, kind, TraceSession_OnLoadOrReset);
                dbserv_add_hook(new_key, kind, TraceSession_OnLoadOrReset);
            }
            dbserv_remove_hook(old_key, DBHOOK_RUN_OR_STEP, TraceSession_OnRunOrStep);
            existing->pid = pid;
            return dberr_none;
        }
        dbserv_print_output("Warning: KORVA is attempting to create a second trace session to the same core.\n");
        return dberr_failure;
    }
    if (const dberr answer = core->trace_probe_support(&probe); answer != dberr_none) {
        dbserv_print_output("trace is not supported on this core.\n");
        return answer;
    }
    TraceSession* session = core->trace_create_session(&probe);
    if (!session) return dberr_failure;
    core->trace_session = session;
    int32_t code = -1;
    if (core->trace_arch_code(probe.arch, &code) != dberr_none) return dberr_failure;

    session->caps.arch = static_cast<uint32_t>(code);
    session->id = static_cast<int32_t>(id);
    session->probe_value = probe.arch;
    session->utdl_hooks.apply = probe.utdl_apply;
    session->utdl_hooks.translate = probe.utdl_translate;
    // Only the hooks listed here are replaced. The rest, such as pause or ready_for_data, keep
    // what the session came with, which is null by default.
    TraceSessionHooks& h = session->hooks;
    h.enable = forward_enable;
    h.disable = forward_disable;
    h.set_trigger_position = forward_trigger_position;
    h.aux = forward_aux;
    h.set_target_data = forward_target_data;
    h.get_data_info = forward_data_info;
    h.retrieve = forward_retrieve;
    h.end_session = forward_end_session;
    h.read_unknown_from_target = forward_read_unknown;

    const dberr attached = core->trace_attach(argument);
    if (attached == dberr_none) return dberr_none;
    // The destructor takes the session off the list and removes its callbacks; the core's borrowed
    // pointer must then be cleared or it would dangle.
    delete session;
    core->trace_session = nullptr;
    return attached;
}

void TraceSession_End(TraceSession* session) {
    if (!session) return;
    // Runs while the session is still whole, because the hook needs its pid to find the core.
    if (session->hooks.end_session) session->hooks.end_session(session);
    // A core that made its own session may still point at it.
    if (dbcpu* core = FindCoreByPid(session->pid); core && core->trace_session == session) {
        core->trace_session = nullptr;
    }
    delete session;
    // The destructor lowered the count, so this must follow the delete. The session pointer is no
    // longer valid here.
    if (g_session_count == 0) g_events->lastSessionEnded();
}

// Each pass deletes the head, and the destructor moves g_sessions on to the next session, which is
// what ends the loop.
void TraceSession_EndAll() {
    while (g_sessions) TraceSession_End(g_sessions);
}

// For a group member the walk starts at the newest member, not at the session passed in, which
// turns up somewhere along the way.
TraceSession* TraceSession_FirstMember(TraceSession* session) { return session->in_group ? g_group : session; }

TraceSession* TraceSession_NextMember(TraceSession* session, TraceSession* member) {
    return session->in_group ? member->next_group_member : nullptr;
}

std::vector<int32_t> TraceSession_MemberIds(TraceSession* session) {
    std::vector<int32_t> ids;
    for (TraceSession* m = TraceSession_FirstMember(session); m; m = TraceSession_NextMember(session, m)) {
        ids.push_back(m->id);
    }
    return ids;
}

// Both ids are looked up afresh, so the caller need not hold a pointer that may have died in the
// meantime.
TraceSession* TraceSession_FindMember(int32_t session_id, int32_t member_id) {
    TraceSession* session = TraceSession_FindById(session_id);
    if (!session) return nullptr;
    for (TraceSession* m = TraceSession_FirstMember(session); m; m = TraceSession_NextMember(session, m)) {
        if (m->id == member_id) return m;
    }
    return nullptr;
}

int32_t TraceSession_JoinGroup(TraceSession* session) {
    if (session->in_group) return 1;
    session->in_group = 1;
    TraceSession* first = g_group;
    session->next_group_member = g_group;
    g_group = session;
    // The first member brings its own syncer to the group and later ones adopt it: after A and
    // then B join, the list is B, A and both use A's syncer. B's former syncer goes once nothing
    // else refers to it. This precedes the event, so the handler sees the shared one.
    if (first) session->syncer = first->syncer;
    return session->registered ? g_events->joinedGroup(session) : 1;
}

bool TraceSession_IsCollector(TraceSession* session, uint32_t start) {
    const TraceSessionSyncer& g = *session->syncer;
    // With all_collect and shared_buffer off, start 0 selects a session only while nothing has
    // been retrieved yet, and 0xffffffff selects only the session retrieved last. If that was pid
    // 12, the session of pid 12 answers true for 0xffffffff and false for 0 or 5.
    return g.all_collect || session->shared_buffer || (start == 0 && g.last_retrieved_pid == 0) ||
           (start == 0xffffffffu && g.last_retrieved_pid == session->pid);
}

bool TraceSession_NobodyWaits(TraceSession* session) {
    for (TraceSession* m = TraceSession_FirstMember(session); m; m = TraceSession_NextMember(session, m)) {
        if (m->waiting_for_done_with_old_data) return false;
    }
    return true;
}

TraceChecker* TraceSession_GroupChecker(TraceSession* session) {
    if (session->checker || !session->in_group) return session->checker;
    for (TraceSession* m = g_group; m; m = m->next_group_member) {
        if (m->checker) return m->checker;
    }
    return nullptr;
}

int32_t TraceSession_MapSharedMemory(TraceSession* session, uint32_t key) {
    // The old view goes first, so a failure further down leaves view null rather than pointing at
    // the previous segment. The new key is recorded even if its segment is then refused.
    TraceSession_UnmapSharedMemory(session);
    session->shm_key = key;
    uint32_t number = key;
    const int32_t handle = qmk_shmseg_open(&number, static_cast<uint32_t>(TRACE_SHM_SIZE), false);
    if (handle < 0) {
        // errno is read before gen_warning or any other call can change it.
        const char* why = errno == EINVAL   ? "smaller than the trace data written into it"
                          : errno == EACCES ? "not owned by this user"
                                            : "not there";
        gen_warning("Trace data segment QMK_%u refused: %s", key, why);
        return 0;
    }
    session->view = static_cast<uint8_t*>(qmk_shmseg_map(handle, false));
    if (!session->view) {
        gen_warning("Trace data segment QMK_%u cannot be mapped", key);
        return 0;
    }
    return 1;
}

// Clearing view makes a second call do nothing, which lets both the mapping function and the
// destructor call this without knowing whether a view exists.
void TraceSession_UnmapSharedMemory(TraceSession* session) {
    if (session->view) qmk_shmseg_unmap(session->view);
    session->view = nullptr;
}

void TraceSession_OnLoadOrReset(int32_t pid) {
    TraceSession* session = TraceSession_FindByPid(static_cast<uint32_t>(pid));
    if (!session) return;
    // Cleared even for a session that is not enabled, so UTDL text counts as unapplied after any
    // load or reset.
    session->utdl_applied = 0;
    if (!session->enabled) return;
    // While the group is paused for reading, a restart is not attempted; the mark records that one
    // is owed.
    if (session->syncer->paused_for_reading) {
        session->re_enable_pending = 1;
        return;
    }
    // A failed restart is reported only when re_enable_failure is set. Every member is then marked
    // off before the single stopped event goes out for the group.
    if (TraceSession_Restart(session, false, true) == 0 && session->re_enable_failure) {
        for (TraceSession* m = TraceSession_FirstMember(session); m; m = TraceSession_NextMember(session, m)) {
            m->enabled = 0;
        }
        g_events->stopped(session);
        dbserv_print_message("Failed to re-enable trace");
    }
}

void TraceSession_OnRunOrStep(int32_t pid) {
    if (TraceSession* session = TraceSession_FindByPid(static_cast<uint32_t>(pid))) {
        // The flag sits in the syncer, so one core running marks the whole group.
        session->syncer->ran_since_pause = 1;
    }
    // Fires once per installation: the callback is removed after the first run or step, whether or
    // not a session was found.
    dbserv_remove_hook(pid, DBHOOK_RUN_OR_STEP, TraceSession_OnRunOrStep);
}
