// dbserv: the server framework's model of the debug target as a whole.
//
// It owns the core list (cores linked through their next pointer, in the
// order of creation), the settings that new cores inherit, the
// server-wide flags that the request layer and the run control consult,
// the debug log file and the named items (shared memory objects that
// cores may map). A target back end derives from it and replaces the
// virtual operations it needs. Exactly one instance exists, created by the
// back end's factory at start-up and deleted at shutdown; all operations
// run on the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "dbserv/dbcore/compat_processor_id.h"
#include "dbserv/dbcore/dbconfigurable.h"
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dberr.h"
#include "dbserv/infint/infint.h"
#include "shared/libcxxutil/PtrList.h"
#include "tcserv/tcs_entity.h"

struct dbprocess;

// Halt kinds that a caller already knows, by process (a status code each).
using dbserv_pending_statuses = std::map<const dbprocess*, int32_t>;

// Debug-log categories; a log line names the categories it was written
// under.
enum : uint32_t {
    DBLOG_KORVA = 0x1,
    DBLOG_DBMAIN = 0x2,
    DBLOG_CPU = 0x4,
    DBLOG_STUBCALLS = 0x8,
    DBLOG_STUB = 0x10,
    DBLOG_PROBE = 0x20,
    DBLOG_ALL = 0x3f,
};

// One shared memory object that cores may map. The server owns the item,
// its name and its region list (the regions themselves belong to their
// cores).
struct rc_group_action;
struct rc_group_list;

struct dbnamed_item {
    char* name;
    uint64_t size;  // bytes
    int32_t space;
    PtrList* regions;
    dbnamed_item* next;
};

class dbserv : public dbconfigurable {
public:
    dbserv();
    // Deletes the core list and the named items; closes the debug log.
    ~dbserv() override;

    dberr read_config() override;
    dberr apply_config() override;
    // Answers dberr_not_supported: the caller goes on with the host link.
    virtual dberr run_standalone(int argc, char** argv, int* kept_argc, char*** kept_argv);
    // Declares the server's configuration items; a back end adds its own
    // options, switches and script commands. Non-zero ends start-up.
    virtual dberr declare_options(int argc, char** argv, void* reserved);
    // A new core object for a CPU name, or null.
    virtual dbcpu* create_cpu(const char* cpu_name) = 0;
    // Connects the target named by the connection string; creates its cores.
    virtual dberr connect_target() = 0;
    virtual dberr init_cores();
    virtual dberr fill_legacy_server_info(void* info);
    virtual dberr add_server_properties(TCS_ENTITY* entity);
    virtual dberr add_run_control_properties(TCS_ENTITY* entity);
    virtual dberr add_cpu_run_control_properties(dbcpu* core, TCS_ENTITY* entity);
    // A non-zero answer drops the group's entity.
    virtual dberr add_group_properties(TCS_ENTITY* entity);
    // A group action (or breakpoint trigger) on the members of the
    // action's index-th group: dberr_failure when the group is not in
    // groups or a member failed.
    virtual dberr apply_trigger_action_to_group(rc_group_list* groups, const rc_group_action* action,
                                                uint32_t index);
    // The action on every usable core when its first group code is one of
    // the all-cores codes (1, 2, 3), else on each group it lists;
    // dberr_failure at the first failure.
    virtual dberr apply_trigger_action(rc_group_list* groups, const rc_group_action* action);
    virtual dberr disconnect();
    // Deletes every core with its process record: what a failed
    // connection made is not kept for the next one.
    void drop_cores();
    // Runs one script line; dberr_failure when it failed.
    virtual dberr execute_command(const char* line);
    // true asks the main loop to poll again at once.
    virtual bool poll();
    // Counts what the server did that may have changed the target (a write
    // of memory or registers, a run, step, halt or reset, a breakpoint, a
    // load): two reads between which it stayed the same saw the target at
    // one moment, unless a core was running (its program changes memory by
    // itself). The base, which cannot tell, answers a new count each time.
    virtual uint64_t target_changes();
    // The "cpu" option at words[index]: 0 when the server took it (moving
    // index past what it used), dberr_unimplemented for the generic
    // handling (a core of the name that follows), any other code refuses.
    virtual dberr handle_cpu_option(char** words, int& index);
    // Whether the front end should poll the server.
    virtual bool server_info_flags();
    virtual bool can_detach_running();
    virtual bool thread_unkillable();
    virtual void begin_halt_all();
    virtual void enable_coherent_status();
    virtual dberr on_host_link_init(TCS_ENTITY_ARRAY& connection);
    // Whether the target lets its cores run and stop one by one
    // (individual run control; false: the "individual_run_control" command
    // refuses it); the switch itself, false when refused.
    virtual bool supports_individual_run_control();
    virtual bool set_individual_run_control(bool on);
    virtual bool supports_trigger_groups();
    virtual bool supports_physical_swbp();
    // The cross-trigger configuration of individual run control: the
    // cores (Thread ids) that stop when a source stops, and the sources;
    // false refuses the list.
    virtual bool add_to_trigger_group(const std::vector<TCS_ID>& cores);
    virtual bool set_trigger_source(const std::vector<TCS_ID>& cores);
    virtual void clear_trigger_groups();
    virtual bool sync_run_control_supported();
    // Whether the target runs its cores together: a run of any one core
    // runs every core that the back end does not hold out of it.
    virtual bool runs_cores_together();
    virtual void begin_core_loop();
    virtual void end_core_loop();
    // Collects the stops of all cores at once (coherent status): with send
    // the changed statuses go to the front end, with adjust the run
    // control may resume the target; pending gives halt kinds the caller
    // already knows. Answers success: the request layer's analysis of a
    // stop passes the answer on.
    virtual dbreq_result process_status_changes(bool send, bool adjust, const dbserv_pending_statuses& pending);
    virtual void mark_busy();
    virtual void clear_busy();
    virtual void begin_setup_script(const TCS_ID& front_end);
    virtual void end_setup_script(const TCS_ID& front_end);
    // Text of RMT_PossibleHomogeneousCoreGroups, or null.
    virtual const char* homogeneous_core_groups();
    // Pushes a new named item; 1 when it cannot be made.
    virtual dberr add_named_item(const char* item_name, uint64_t size, int32_t space);
    // Exact (case-sensitive) name match.
    virtual dbnamed_item* find_named_item(const char* item_name);
    virtual dberr free_named_items();
    // Lift or re-plant the software breakpoints of every region of every
    // core and of every process (space 0: all spaces); the tables keep
    // them. Answers how many were lifted or planted.
    virtual uint32_t remove_all_swbps(int32_t space, int32_t stop_on_failure, int32_t owned_only);
    virtual uint32_t place_all_swbps(int32_t space, int32_t stop_on_failure, int32_t owned_only);

    const char* name = nullptr;  // set by the back end; prefix of its messages
    int32_t host_byte_order;
    char* connection_string = nullptr;
    char* host_name = nullptr;
    uint16_t ip_port = 0;
    bool ip_port_given = false;
    dbcpu* current_core = nullptr;
    dbcpu* core_list = nullptr;
    uint32_t core_count = 0;
    uint32_t attach_mode = 0;
    uint32_t hw_syscall_breakpoint = 0;
    int32_t default_byte_order = DB_BYTE_ORDER_UNKNOWN;
    uint32_t default_syscall_servicing = 1;
    uint32_t default_bpstep = 0;
    uint32_t no_sign_extension = 0;
    int32_t zeropic = -1;  // -1 undecided until the front end connects
    FILE* log_file = nullptr;
    uint32_t log_categories = 0;
    // Set by the initialisation on connection once it succeeded;
    // connection_failed while an attempt has run without succeeding.
    bool initialised = false;
    bool connection_failed = false;
    bool register_caching = true;
    bool msize_dont_care = false;
    bool memops_64bit = false;
    bool group_bp_on_all_groups = false;
    bool entity_protocol = false;
    bool async_status = false;
    bool coherent_probe_status = false;
    bool front_end_sign_extends_4_to_8 = false;
    bool strict_register_errors = false;
    bool strict_register_errors_given = false;
    // Whether BeginAtomicRegisterWrite opens a core's bracket.
    bool atomic_register_writes = true;
    bool run_mode_syscalls = true;
    bool sync_cores = false;
    bool warn_on_indirect = false;
    bool hw_reset_supported = true;
    bool visible_name_overrides_default = false;
    uint64_t run_time_start = 0;  // milliseconds of the host clock
    dbnamed_item* named_items = nullptr;
    bool busy = false;
    bool quitting = false;
    // The run-control groups: null until the server first describes itself
    // to the front end (EnsureRunControlGroups), then owned.
    rc_group_list* rc_groups = nullptr;
    // The front end's compatibility level, from its GetServerInfo.
    compat_flags compat{};
};

// Creates a core for cpu_name and appends it to the server's core list;
// its pid (1 for the first core, 2 for the second ...) goes to *pid when
// pid is given. dberr_failure when the core or its record cannot be made,
// else the core's answer to declaring its configuration items.
dberr AddCore(dbserv* server, const char* cpu_name, uint32_t* pid);
// Every core's register cache emptied and stop status refreshed (and sent
// to the front end when status goes out asynchronously), bracketed by the
// server's halt-all and core-loop hooks, after a reset of reset_core: a
// program that has ended on another core keeps its end (the reset did
// not touch it, and its halted core is no news of it).
void RefreshAllCoreStatus(const dbcpu* reset_core);
// The host link's atomic register-write bracket of a core: Begin opens it
// when the server honours atomic writes; End writes the merged value that
// waits (between the core's before and after hooks) and closes it.
void BeginAtomicRegisterWrite(dbserv* server, dbcpu* core);
dberr EndAtomicRegisterWrite(dbserv* server, dbcpu* core);
// Every core's held-back register value written and its bracket closed:
// before any core runs, steps or is reset (a daemon may take all its cores
// along).
void CloseAtomicRegisterWrites(dbserv* server);
// Cores of the list whose disabled flag is clear.
uint32_t CountUsableCores(const dbserv* server);

// The debug log. DbLogOpen answers 0, also when a log is already open
// (which it keeps), or dberr_could_not_open_file.
dberr DbLogOpen(dbserv* server, const char* path);
void DbLogClose(dbserv* server);
// Writes one line when any of categories is enabled: "[ticks] (NAMES) "
// and the formatted text, which brings its own line end.
void DbLog(dbserv* server, uint32_t categories, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
