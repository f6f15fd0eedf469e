// What the server core needs of the parts of the program above it, as
// three small ports: the host link (status pushes, entity changes, the
// front end's capabilities and abort), the front end's request layer
// (memory, registers, breakpoints, status and group actions, which the
// core's own accesses go through so that they take the same checked
// path) and the trace service with the listeners that serve the target.
//
// The program builds one implementation of each and installs them
// before start-up (src/app); tests install fakes. A port that is used
// before it is installed ends the program with a message: nothing
// silently stands in for a missing part. Main thread only.
//
// The types named here belong to those other parts; the core only passes
// pointers to them along.
#pragma once

#include <cstdint>

#include "shared/genout.h"
#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

class DBServ1_target_Impl;
class TraceSession;
class dbcpu;
class front_end_told;
struct MVALUE;
struct TCS_XTRA;
struct dbprocess;
struct rc_group_action;

class dbserv_host_port {
public:
    virtual ~dbserv_host_port() = default;

    // --- Status.
    // One status of the pid with cache value 1 and no register pairs or
    // status reports (nothing without a link).
    virtual void send_host_status(uint32_t pid, const TCS_XTRA& xtra) = 0;
    // Whether the link has a core-status poller; the poller calls below
    // do nothing without one.
    virtual bool has_status_poller() = 0;
    virtual void set_poller_enabled(bool enabled) = 0;
    // Puts the pid into the poll set (running; report: its next status is
    // reported even when unchanged) or takes it out.
    virtual void poll_core_status(uint32_t pid, bool running, bool report) = 0;
    // The server has seen the core stop, end, reset or take a new program
    // itself: a running status the poller keeps for it is stale and must
    // not answer the front end's next status check. The core stays
    // watched.
    virtual void forget_kept_core_status(uint32_t pid) = 0;
    virtual void restart_poller_ramp() = 0;
    // The poller polls every core now.
    virtual void poll_all_cores() = 0;
    // The poller reports the pid's status again (with an empty extra).
    virtual void report_core_status(uint32_t pid) = 0;
    // From now on the link reports status asynchronously: it marks that,
    // switches entity-change notification to push mode and its poller,
    // when it has one, to asynchronous reporting.
    virtual void enable_async_status() = 0;

    // --- Entity changes: reported after the slow delay, at once, or the
    // ones noted so far sent now.
    virtual void notify_entity_changed_slow(const TCS_ID& id) = 0;
    virtual void notify_entity_changed_now(const TCS_ID& id) = 0;
    virtual void flush_entity_changes() = 0;

    // --- The front end.
    // The link's endpoint towards the front end (null: no link yet).
    virtual DBServ1_target_Impl* host_endpoint() = 0;
    // Whether the front end asked to abort the current operation.
    virtual bool host_abort_requested() = 0;
    // connection_died runs when the service router's client reports the
    // link's service connection gone (nothing watches without a router).
    virtual void watch_connection_death(void (*connection_died)()) = 0;
    // The front end's capabilities as the link last recorded them.
    virtual bool front_end_supports_async_status() = 0;
    virtual bool front_end_explicit_download() = 0;
    virtual bool front_end_supports_rmp_info() = 0;
    virtual bool front_end_supports_run_control_groups() = 0;
    // What the front end the link serves has been told of the cores: the
    // link owns the record, one per front end. Null without a link (no
    // front end to tell, also while the program ends).
    virtual front_end_told* front_end_told_record() = 0;
    // Installs the memory requests as the link's hooks: wide, the four
    // 64-bit hooks and, with error_messages, the four 64-bit
    // error-reporting hooks; otherwise, with error_messages, the four
    // error-reporting hooks. A hook is never removed.
    virtual void install_memory_hooks(bool wide, bool error_messages) = 0;
};

class dbserv_request_port {
public:
    virtual ~dbserv_request_port() = default;

    // The memory requests of the front end, for one value of value->size
    // bytes; true on success.
    virtual bool request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) = 0;
    virtual bool request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) = 0;
    // The front end's register write by number (32-bit value); true on
    // success.
    virtual bool request_write_register(uint32_t pid, uint32_t number, uint32_t value) = 0;
    // The front end's block requests: count elements of size bytes from
    // data (host order; WriteBlock), or count copies of the value
    // (RemoteBlockFill); true on success.
    virtual bool request_write_block(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                                     uint8_t* data) = 0;
    virtual bool request_block_fill(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                                    const MVALUE& value) = 0;
    // The server's removal of its own breakpoint (the system-call
    // breakpoint at its old place) and SetSyscallBreakpoint.
    virtual dbreq_result request_remove_breakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type) = 0;
    virtual dbreq_result request_set_syscall_breakpoint(dbcpu* core) = 0;
    // The single-step request DoSingleStep: the status after the step (a
    // status code such as StatStepped or StatFailure, not a result).
    virtual int32_t request_single_step(uint32_t pid, uint64_t address, uint64_t status_data[4], int32_t type,
                                        uint32_t flags) = 0;
    // The group-action request of the host link's ActOnGroup.
    virtual dbreq_result request_act_on_group(const rc_group_action* action) = 0;
    // Sends a status change of the pid to the front end.
    virtual void send_status_change(uint32_t pid, int32_t status) = 0;

    // --- What run control asks of the request layer besides.
    // The stop analysis of the process's core.
    virtual dbreq_result analyze_halted_core(dbprocess* process, int32_t halt_kind) = 0;
    // Before a run of a target that runs its cores together: every other
    // core's stop that nobody has looked at yet is taken in.
    virtual void take_in_unseen_stops(const dbcpu* except) = 0;
    // Runs one run-control group action of the type on the listed cores
    // (null: all cores) through a temporary group, or the prepared action
    // when given and all cores are meant; the action's answer.
    virtual dbreq_result run_temporary_group(const TCS_ID* cores, uint32_t count, uint32_t type,
                                             const rc_group_action* prepared) = 0;
    // One run-control group action applied to one pid.
    virtual dbreq_result apply_group_action_to_pid(uint32_t pid, const rc_group_action* action) = 0;
    // The front end's halt of the pid.
    virtual dbreq_result request_halt(uint32_t pid) = 0;
    // Serves the call of a process stopped at its system-call entry (pc).
    virtual void handle_target_syscall(dbprocess* process, uint64_t pc) = 0;
    // Applies the system-call completions that status processing queued.
    virtual void flush_pending_syscalls() = 0;
    // Plants the core's system-call breakpoint and copies it to the cores
    // that have no program of their own.
    virtual dbreq_result copy_syscall_breakpoint(dbcpu* core) = 0;
    // Installs ManipulateGroupHook as the link's ManipulateGroup hook and
    // the breakpoint-trigger request as its ActOnGroup hook.
    virtual void install_group_hooks() = 0;
};

class dbserv_trace_port {
public:
    virtual ~dbserv_trace_port() = default;

    // A new trace session object for the pid (the trace service's
    // DBTraceSession), or null.
    virtual TraceSession* create_trace_session(uint32_t pid) = 0;
    // The trace service's traceables document as a new compact JSON text
    // (gen_calloc_hook), or null when it holds nothing.
    virtual char* trace_traceables_json() = 0;
    // Starts the UL feeder and system-dump reader listeners (each only the
    // first time) and publishes their ports on the server entity.
    virtual void start_target_listeners(TCS_ENTITY* entity) = 0;
};

struct dbserv_ports {
    dbserv_host_port* host = nullptr;
    dbserv_request_port* requests = nullptr;
    dbserv_trace_port* trace = nullptr;
};

// Installs the ports (not owned); a null member takes that port away.
void dbserv_install_ports(const dbserv_ports& ports);
// The installed ports; using one that is not installed is fatal.
dbserv_host_port& dbserv_host();
dbserv_request_port& dbserv_requests();
dbserv_trace_port& dbserv_trace();
