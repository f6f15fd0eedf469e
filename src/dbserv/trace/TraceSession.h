// Trace sessions: the server's state for trace collection on one core, and
// the state that the sessions of one synchronised group share.
//
// A TraceSession names the core by pid and the trace server's traceable
// by id; it keeps whether collection is enabled, the target data and UTDL
// text last applied, the core's capability record, the shared-memory view
// that retrieved data goes into, the data handshake with the trace server,
// and a table of hooks through which architecture code does the real
// work. DBTraceSession is the kind the cores make: CreateTraceSession
// points its hooks at the core's trace operations.
//
// Sessions tell the trace service what it must know (a start, a stop, a
// buffer to watch, a session going) through TraceSessionEvents, never by
// calling it: the service implements the events and hands them in when it
// comes up, so sessions work, and can be driven, without a service.
//
// Ownership: every session belongs to the process-wide session list; it
// is deleted only by TraceSession_End (or TraceSession_EndAll, which the
// trace service runs when it goes). The core's trace_session field only
// borrows it and is cleared by the end-session hook. A session's
// TraceSessionSyncer is shared by the members of its group (shared_ptr):
// it goes with the last session that uses it. A session's TraceChecker is
// made by the service and deleted with the session (the ending event).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "dbserv/dbcore/dberr.h"
#include "dbserv/trace/TraceConfigItems_struct.h"
#include "dbserv/trace/utdl.h"
#include "protocols/TraceServ1_records.h"

class TraceChecker;
class TraceSession;

// Bytes of the shared-memory segment of a TraceDataRequest.
inline constexpr uint64_t TRACE_SHM_SIZE = 0x200000;
inline constexpr uint32_t TRACE_NO_SHM_KEY = 0xffffffffu;
// A session's pending trigger and trigger-for-data-ready: none, or (the
// latter) announced by a data-info request or a put-data message.
inline constexpr int32_t TRACE_NO_TRIGGER = -1;
inline constexpr int32_t TRACE_TRIGGER_ANNOUNCED = -2;

struct TraceSessionHooks {
    int32_t (*enable)(TraceSession* session) = nullptr;
    int32_t (*after_enable)(TraceSession* session) = nullptr;
    int32_t (*pre_enable)(TraceSession* session) = nullptr;
    int32_t (*disable)(TraceSession* session, bool use_stop_notify, bool suppress, bool call) = nullptr;
    int32_t (*pause)(TraceSession* session) = nullptr;
    void (*before_disable)(TraceSession* session) = nullptr;
    int32_t (*before_restart)(TraceSession* session) = nullptr;
    int32_t (*set_trigger_position)(TraceSession* session, double fraction) = nullptr;
    int32_t (*aux)(TraceSession* session, uint32_t a, uint32_t b, uint32_t c) = nullptr;
    // arch_union: the 108-byte union of the target data, or null.
    int32_t (*set_target_data)(TraceSession* session, const void* arch_union) = nullptr;
    int32_t (*get_data_info)(TraceSession* session, uint32_t* num_packets, uint32_t* trigger, bool* buffer_wrapped,
                             float* frequency) = nullptr;
    // view holds view_size bytes; the hook writes nothing beyond it.
    int32_t (*retrieve)(TraceSession* session, uint32_t* start, uint32_t num_probe, uint32_t* num, uint8_t* view,
                        uint64_t view_size) = nullptr;
    void (*end_session)(TraceSession* session) = nullptr;
    uint8_t (*read_unknown_from_target)(TraceSession* session) = nullptr;
    void (*ready_for_data)(TraceSession* session, bool now, bool due_to_halt, bool due_to_exit, bool retrieve_more,
                           uint64_t retrieve_more_bytes, bool retrieve_all) = nullptr;
    void (*start)(uint8_t* area) = nullptr;  // the session's 48-byte start area
    void (*before_enable)(TraceSession* session) = nullptr;
    void (*abort_download)(TraceSession* session) = nullptr;
    void (*before_retrieve)(TraceSession* session, uint32_t* start, uint32_t num_probe, uint32_t* num) = nullptr;
    void (*stop_notify)(TraceSession* session) = nullptr;
    int32_t (*get_config_items)(TraceSession* session, TraceConfigItems* items) = nullptr;
    int32_t (*physical_buffer_size)(TraceSession* session, uint64_t* bytes, uint64_t* incremental_bytes) = nullptr;
};

// What the sessions of one synchronised group share (one per session
// until sessions join a group).
class TraceSessionSyncer {
public:
    TraceSessionSyncer();
    virtual ~TraceSessionSyncer();
    TraceSessionSyncer(const TraceSessionSyncer&) = delete;
    TraceSessionSyncer& operator=(const TraceSessionSyncer&) = delete;
    TraceSessionSyncer* identity() { return this; }

    uint32_t last_retrieved_pid = 0;  // 0: none yet
    uint8_t all_collect = 1;
    uint8_t paused_for_reading = 0;
    uint8_t stop_arming = 0;
    uint8_t ran_since_pause = 0;
    uint64_t per_core_values[100] = {};
    uint64_t group_value = 0;
    uint8_t value_set = 0;
    // The set-config-items hook; 1 ok.
    int32_t (*set_items)(TraceSession* session, TraceConfigItems* items) = nullptr;
    TraceConfigItems items;
    uint8_t items_changed = 0;
    uint8_t capabilities_changed = 0;
    uint8_t start_cores_with_triggers_last = 0;
    uint8_t no_clear = 0;
    uint8_t no_clear_copy = 0;
    uint8_t start_pending = 0;
    uint8_t incremental_retrieve = 1;
};

struct TraceDeferredReady {
    uint8_t pending = 0;
    uint8_t now_due_to_halt = 0;
    uint8_t now_due_to_exit = 0;
    uint8_t retrieve_more = 0;
    uint64_t retrieve_more_bytes = 0;
    uint8_t retrieve_all = 0;
};

struct TraceQueuedRequest {
    uint32_t start, num_probe, num, shm_key, backwards;
};

class TraceSession : public UtdlSession {
public:
    explicit TraceSession(uint32_t pid);
    ~TraceSession() override;
    virtual TraceSession* identity() { return this; }
    // Whether the core of pid is halted (the request layer's status is
    // not StatRunning).
    virtual bool isTargetHalted(uint32_t pid);

    std::shared_ptr<TraceSessionSyncer> syncer;
    uint8_t in_group = 0;
    uint8_t synchronizer_set = 0;
    uint8_t unshared_synchronizer = 0;
    uint8_t shared_buffer = 0;
    TraceSession* next_group_member = nullptr;
    uint8_t halt_marked = 0;
    int32_t id = 0;
    int32_t enabled = 0;
    uint8_t pre_enable_on_resume = 0;
    uint8_t re_enable_pending = 0;
    uint8_t buffer_not_cleared = 0;
    TraceTargetData target_data{};
    uint8_t task_trace = 0;
    uint8_t collect_when_target_halts = 0;
    uint8_t collect_when_buffer_fills = 0;
    uint8_t custom_ready_for_data = 0;
    int32_t probe_value = -1;
    TraceHardwareCaps caps{};
    uint8_t* view = nullptr;  // TRACE_SHM_SIZE bytes while mapped
    uint32_t shm_key = TRACE_NO_SHM_KEY;
    uint8_t waiting_for_done_with_old_data = 0;
    TraceDeferredReady deferred;
    uint8_t re_enable_failure = 0;
    uint8_t start_area[48] = {};
    int32_t pending_trigger = TRACE_NO_TRIGGER;
    uint64_t equalised = 0;
    int32_t trigger_for_data_ready = TRACE_NO_TRIGGER;
    uint8_t has_triggers = 0;
    uint8_t keep_utdl_on_disable = 0;
    TraceSessionHooks hooks;
    const TraceConfigDescriptorTable* descriptors = nullptr;
    TraceChecker* checker = nullptr;  // owned
    TraceSession* next_session = nullptr;
    uint8_t backwards = 0;
    uint8_t precise_trace_only_when_halted = 1;
    uint8_t registered = 0;
    uint8_t queue_data_requests = 0;
    std::deque<TraceQueuedRequest> pending_requests;
    uint8_t restarting = 0;
};

// What sessions and groups report to the trace service. The service
// implements it once; TraceSession_SetEvents hands it in. The session's
// id and fields are valid during each call; a call may send and so run
// the event loop, in which sessions can end.
class TraceSessionEvents {
public:
    virtual ~TraceSessionEvents() = default;
    // Collection went from off to on: the trace server is told at once.
    virtual void started(TraceSession* session) = 0;
    // Collection stopped (or every member was marked off): the trace server
    // is told from the top level of the event loop, never inside a wait.
    virtual void stopped(TraceSession* session) = 0;
    // The session was enabled to collect when its buffer fills and no
    // member of its group has a checker: one should watch the buffer.
    virtual void watchBuffer(TraceSession* session) = 0;
    // A ready-for-data request that waited on member is due now (it has
    // been taken off the member).
    virtual void readyAgain(TraceSession* member, const TraceDeferredReady& request) = 0;
    // A registered session joined the synchronised group: 1 when its
    // synchronizer is set up, else 0.
    virtual int32_t joinedGroup(TraceSession* session) = 0;
    // The synchronised group lost its last member.
    virtual void groupEmptied() = 0;
    // The session is being destroyed and is off every list already:
    // whatever serves it (its checker among them) goes now. others_remain:
    // other sessions are left.
    virtual void ending(TraceSession* session, bool others_remain) = 0;
    // The last session has been destroyed.
    virtual void lastSessionEnded() = 0;
};

// Hands in the events of every session; null takes them back. Until
// events are handed in no trace server listens: nothing is told, no
// checker is made, and a registered session gets no synchronizer.
// Answers the events that were installed before (null: none).
TraceSessionEvents* TraceSession_SetEvents(TraceSessionEvents* events);
// The events the sessions report through now.
TraceSessionEvents& trace_session_events();

// The session the cores make: its halted test asks the core.
class DBTraceSession : public TraceSession {
public:
    explicit DBTraceSession(uint32_t pid);
    bool isTargetHalted(uint32_t pid) override;
};

// --- Lookups.
TraceSession* TraceSession_FindById(int32_t id);
TraceSession* TraceSession_FindByPid(uint32_t pid);
// The newest session, warning "Multiple trace sessions detected. Random
// session returned." when there are several.
TraceSession* TraceSession_Any();
uint32_t TraceSession_Count();

// Makes the session of a core for the front end's trace lookup: dberr_none
// when the session exists and is attached, else the failure.
dberr CreateTraceSession(uint32_t pid, uint32_t id, const char* argument);

// Ends a session: its end-session hook, its deletion, and the trace
// service's shutdown when it was the last. End all ends the newest until
// none is left.
void TraceSession_End(TraceSession* session);
void TraceSession_EndAll();

// --- Session operations: 1 success, 0 failure.
int32_t TraceSession_Enable(TraceSession* session, bool call_enable_hook);
int32_t TraceSession_EnableIfNeeded(TraceSession* session, bool call_enable_hook);
int32_t TraceSession_Disable(TraceSession* session, bool use_stop_notify, bool suppress_notification,
                             bool call_disable_hook);
int32_t TraceSession_PauseForReading(TraceSession* session);
int32_t TraceSession_ResumeAfterReading(TraceSession* session);
int32_t TraceSession_Restart(TraceSession* session, bool no_clear, bool mark_others);
int32_t TraceSession_PreEnable(TraceSession* session);
bool TraceSession_GroupMayStop(TraceSession* session);
int32_t TraceSession_GroupStart(TraceSession* session);
int32_t TraceSession_GroupStop(TraceSession* session, bool suppress_notification);
int32_t TraceSession_GroupDisable(TraceSession* session, bool suppress_notification);
int32_t TraceSession_GroupRestart(TraceSession* session, bool no_clear, bool mark_others);
void TraceSession_GroupCatchUp(TraceSession* session);
void TraceSession_MarkAllDisabled(TraceSession* session);
// Joins the synchronised group (no caller in this server yet).
int32_t TraceSession_JoinGroup(TraceSession* session);

// Members: the group's list for a group member, else the session alone.
// Walk with first, then next until null.
TraceSession* TraceSession_FirstMember(TraceSession* session);
TraceSession* TraceSession_NextMember(TraceSession* session, TraceSession* member);
// The members' ids in walking order. A loop whose steps send (and so may
// run the event loop, in which sessions can end) walks these and finds
// each member again by its id, never keeping a member's pointer across a
// step.
std::vector<int32_t> TraceSession_MemberIds(TraceSession* session);
// The member of that id that is still in the session's group (or is the
// session itself); null once it ended or left.
TraceSession* TraceSession_FindMember(int32_t session_id, int32_t member_id);

// Copies the target data's collect flags into the session and hands its
// architecture union to the set-target-data hook (null for the codes that
// carry none). 1, or the hook's answer for the codes whose hook may fail.
int32_t TraceServ_ApplyTargetData(TraceSession* session);

// How much data waits, for the trace server or the buffer checker: marks
// the trigger as announced (trigger-for-data-ready -2, no pending trigger)
// and sets *result to the get-data-info hook's answer; without the hook
// *result and the counts stay as they are.
void TraceSession_GetDataInfo(TraceSession* session, uint32_t* num_packets, uint32_t* trigger, uint32_t* result,
                              bool* buffer_wrapped, float* frequency);

bool TraceSession_IsCollector(TraceSession* session, uint32_t start);
bool TraceSession_NobodyWaits(TraceSession* session);
// Hands the first deferred ready-for-data request of a member to the
// events; true when there was one.
bool TraceSession_ReplayDeferred(TraceSession* session);
// The session's checker, or in a group the first member's that exists.
TraceChecker* TraceSession_GroupChecker(TraceSession* session);

// Maps the segment of key (TRACE_SHM_SIZE bytes, writable) in place of the
// current view. A segment that is missing, smaller than that or not the
// user's is refused with a warning and leaves no view. 1 when mapped.
int32_t TraceSession_MapSharedMemory(TraceSession* session, uint32_t key);
void TraceSession_UnmapSharedMemory(TraceSession* session);

// Run-control callbacks (the pid's load, reset, run and step events).
void TraceSession_OnLoadOrReset(int32_t pid);
void TraceSession_OnRunOrStep(int32_t pid);
