// What the server core needs of the parts of the program above it: the
// host link, the trace service, and the front end's requests
// (memory, registers, breakpoints, status) and run control.
//
// The core calls these only through the one installed dbserv_neighbours
// object. The program installs the host link's implementation
// (tcs_hostlink_neighbours, which takes the requests from
// dbreq_neighbours) before start-up; an operation that no part overrides
// yet behaves as if that part were absent (it does nothing, answers "no"
// or "not there"). Tests install a fake. Main thread only.
//
// The types named here belong to those other parts; the core only passes
// pointers to them along.
#pragma once

#include <cstdint>

#include "shared/genout.h"
#include "tcserv/tcs_entity.h"

class CSPoller;
class DBServ1_target_Impl;
class TraceSession;
class TCS_HostLink;
class dbcpu;
class infint;
struct MVALUE;
struct TCS_XTRA;
struct dbprocess;
struct rc_group_action;

class dbserv_neighbours {
public:
    virtual ~dbserv_neighbours();

    // --- Host link.
    virtual CSPoller* core_status_poller(TCS_HostLink* link);
    virtual void set_poller_enabled(CSPoller* poller, bool enabled);
    // The entity is reported as changed after the slow delay.
    virtual void notify_entity_changed_slow(const TCS_ID& id);
    // The link's endpoint towards the front end (null: no link yet).
    virtual DBServ1_target_Impl* host_endpoint(TCS_HostLink* link);
    // Whether the front end asked to abort the current operation.
    virtual bool host_abort_requested(TCS_HostLink* link);
    // connection_died runs when the service router's client reports a
    // service connection gone (the host link's neighbours register with
    // it; without them nothing watches).
    virtual void watch_connection_death(TCS_HostLink* link, void (*connection_died)());

    // --- Trace: a new trace session object for the pid (the trace
    // service's DBTraceSession), or null without a trace service.
    virtual TraceSession* create_trace_session(uint32_t pid);
    // The trace service's traceables document as a new compact JSON text
    // (gen_calloc_hook), or null when it holds nothing.
    virtual char* trace_traceables_json();

    // --- Request layer and run control.
    // The request layer's stop analysis of the process's core (1 success).
    virtual int32_t analyze_halted_core(dbprocess* process, int32_t halt_kind);
    // Runs one run-control group action of the type on the listed cores
    // (null: all cores) through a temporary group, or the prepared action
    // when given and all cores are meant; the action's answer (1 success,
    // 0 failure).
    virtual int32_t run_temporary_group(const TCS_ID* cores, uint32_t count, uint32_t type,
                                        const rc_group_action* prepared);
    // Sends a status change of the pid to the front end.
    virtual void send_status_change(uint32_t pid, int32_t status);
    // The link's status path: one status of the pid with cache value 1 and
    // no register pairs or status reports.
    virtual void send_host_status(TCS_HostLink* link, uint32_t pid, const TCS_XTRA& xtra);
    // Puts the pid into the poller's poll set (running; report: its next
    // status is reported even when unchanged) or takes it out.
    virtual void poll_core_status(CSPoller* poller, uint32_t pid, bool running, bool report);
    virtual void restart_poller_ramp(CSPoller* poller);
    // The poller polls every core now.
    virtual void poll_all_cores(CSPoller* poller);
    // The poller reports the pid's status again (with an empty extra).
    virtual void report_core_status(CSPoller* poller, uint32_t pid);
    // The entity is reported as changed at once.
    virtual void notify_entity_changed_now(const TCS_ID& id);
    // Sends the entity changes noted so far to the front end now.
    virtual void flush_entity_changes();
    // One run-control group action applied to one pid through the
    // request layer (1 success); refused (0) without it.
    virtual int32_t apply_group_action_to_pid(uint32_t pid, const rc_group_action* action);
    // The memory requests of the front end, for one value of value->size
    // bytes; true on success.
    virtual bool request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value);
    virtual bool request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value);
    // The front end's register write by number (32-bit value); true on
    // success.
    virtual bool request_write_register(uint32_t pid, uint32_t number, uint32_t value);
    // The front end's block requests: count elements of size bytes from
    // data (host order; WriteBlock), or count copies of the value
    // (RemoteBlockFill); true on success.
    virtual bool request_write_block(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                                     uint8_t* data);
    virtual bool request_block_fill(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                                    const MVALUE& value);
    // The breakpoint requests RemoveBreakpoint and SetSyscallBreakpoint;
    // 1 success, 0 failure.
    virtual int32_t request_remove_breakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type);
    virtual int32_t request_set_syscall_breakpoint(dbcpu* core);
    // The single-step request DoSingleStep (the status after the step;
    // StatFailure without the request layer) and the group-action request
    // of the host link's ActOnGroup (1 success, 0 failure).
    virtual int32_t request_single_step(uint32_t pid, uint64_t address, uint64_t status_data[4], int32_t type,
                                        uint32_t flags);
    virtual int32_t request_act_on_group(const rc_group_action* action);

    // --- Target information: what the entity builder needs of the host
    // link and the trace listeners.
    // The front end's capabilities as the link last recorded them.
    virtual bool front_end_supports_async_status(TCS_HostLink* link);
    virtual bool front_end_explicit_download(TCS_HostLink* link);
    virtual bool front_end_supports_rmp_info(TCS_HostLink* link);
    virtual bool front_end_supports_run_control_groups(TCS_HostLink* link);
    // From now on the link reports status asynchronously: it marks that,
    // switches entity-change notification to push mode and its core-status
    // poller, when it has one, to asynchronous reporting.
    virtual void enable_async_status(TCS_HostLink* link);
    // Installs the memory requests as the link's hooks: wide, the four
    // 64-bit hooks and, with error_messages, the four 64-bit
    // error-reporting hooks; otherwise, with error_messages, the four
    // error-reporting hooks. A hook is never removed.
    virtual void install_memory_hooks(TCS_HostLink* link, bool wide, bool error_messages);
    // Installs ManipulateGroupHook as the link's ManipulateGroup hook and
    // the breakpoint-trigger request as its ActOnGroup hook.
    virtual void install_group_hooks(TCS_HostLink* link);
    // Starts the UL feeder and system-dump reader listeners (each only the
    // first time) and publishes their ports on the server entity.
    virtual void start_target_listeners(TCS_ENTITY* entity, TCS_HostLink* link);
};

// The installed object (a default one until the program installs its own).
dbserv_neighbours& dbserv_env();
// Installs neighbours (not owned); null puts the default back.
void dbserv_set_neighbours(dbserv_neighbours* neighbours);
