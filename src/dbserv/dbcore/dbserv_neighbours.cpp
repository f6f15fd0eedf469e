/*
 * Supplies the inert answer for each operation the server core asks of the parts above it, and
 * holds the one pointer that selects the implementation in use. The core gets that object from
 * dbserv_env and makes a virtual call; an operation the installed class overrides runs there, and
 * one it leaves alone ends in a body here. The bodies keep no state and touch none of their
 * arguments, so a result passed by pointer stays as the caller left it.
 */
#include "dbserv/dbcore/dbserv_neighbours.h"

#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbserv_messages.h"

// Every operation behaves as if its part were absent.

dbserv_neighbours::~dbserv_neighbours() = default;

// The null answered here may go straight into the other poller operations, whose bodies below
// ignore the pointer.
CSPoller* dbserv_neighbours::core_status_poller(TCS_HostLink*) { return nullptr; }
void dbserv_neighbours::set_poller_enabled(CSPoller*, bool) {}
void dbserv_neighbours::notify_entity_changed_slow(const TCS_ID&) {}
DBServ1_target_Impl* dbserv_neighbours::host_endpoint(TCS_HostLink*) { return nullptr; }
bool dbserv_neighbours::host_abort_requested(TCS_HostLink*) { return false; }
// The callback is dropped, not kept, so it never runs from here.
void dbserv_neighbours::watch_connection_death(TCS_HostLink*, void (*)()) {}
TraceSession* dbserv_neighbours::create_trace_session(uint32_t) { return nullptr; }
char* dbserv_neighbours::trace_traceables_json() { return nullptr; }

int32_t dbserv_neighbours::analyze_halted_core(dbprocess*, int32_t) { return 0; }
// Unlike the other defaults this one also tells the user why nothing happened; the 0 is the
// action's failure answer.
int32_t dbserv_neighbours::run_temporary_group(const TCS_ID*, uint32_t, uint32_t, const rc_group_action*) {
    dbserv_print_message("Group support is required for the run-control mode.");
    return 0;
}
void dbserv_neighbours::poll_all_cores(CSPoller*) {}
void dbserv_neighbours::report_core_status(CSPoller*, uint32_t) {}
void dbserv_neighbours::flush_entity_changes() {}
void dbserv_neighbours::send_status_change(uint32_t, int32_t) {}
void dbserv_neighbours::send_host_status(TCS_HostLink*, uint32_t, const TCS_XTRA&) {}
void dbserv_neighbours::poll_core_status(CSPoller*, uint32_t, bool, bool) {}
void dbserv_neighbours::restart_poller_ramp(CSPoller*) {}
void dbserv_neighbours::notify_entity_changed_now(const TCS_ID&) {}
int32_t dbserv_neighbours::apply_group_action_to_pid(uint32_t, const rc_group_action*) { return 0; }
int32_t dbserv_neighbours::request_halt(uint32_t) { return 0; }
void dbserv_neighbours::handle_target_syscall(dbprocess*, uint64_t) {}
void dbserv_neighbours::flush_pending_syscalls() {}
int32_t dbserv_neighbours::copy_syscall_breakpoint(dbcpu*) { return 0; }
// On false the value has not been filled in, so the caller must test the answer before reading it.
bool dbserv_neighbours::request_read_memory(uint32_t, int32_t, uint64_t, MVALUE*) { return false; }
bool dbserv_neighbours::request_write_memory(uint32_t, int32_t, uint64_t, const MVALUE&) { return false; }
bool dbserv_neighbours::request_write_register(uint32_t, uint32_t, uint32_t) { return false; }
bool dbserv_neighbours::request_write_block(uint32_t, int32_t, uint64_t, uint32_t, uint32_t, uint8_t*) {
    return false;
}
bool dbserv_neighbours::request_block_fill(uint32_t, int32_t, uint64_t, uint32_t, const MVALUE&) { return false; }
int32_t dbserv_neighbours::request_remove_breakpoint(uint32_t, int32_t, uint64_t, int32_t) { return 0; }
int32_t dbserv_neighbours::request_set_syscall_breakpoint(dbcpu*) { return 0; }
// The answer is a status, not a success flag, hence StatFailure instead of 0; status_data is not
// written.
int32_t dbserv_neighbours::request_single_step(uint32_t, uint64_t, uint64_t*, int32_t, uint32_t) {
    return StatFailure;
}
int32_t dbserv_neighbours::request_act_on_group(const rc_group_action*) { return 0; }

bool dbserv_neighbours::front_end_supports_async_status(TCS_HostLink*) { return false; }
bool dbserv_neighbours::front_end_explicit_download(TCS_HostLink*) { return false; }
bool dbserv_neighbours::front_end_supports_rmp_info(TCS_HostLink*) { return false; }
bool dbserv_neighbours::front_end_supports_run_control_groups(TCS_HostLink*) { return false; }
void dbserv_neighbours::enable_async_status(TCS_HostLink*) {}
void dbserv_neighbours::install_memory_hooks(TCS_HostLink*, bool, bool) {}
void dbserv_neighbours::install_group_hooks(TCS_HostLink*) {}
void dbserv_neighbours::start_target_listeners(TCS_ENTITY*, TCS_HostLink*) {}

namespace {

dbserv_neighbours g_absent;
dbserv_neighbours* g_installed = &g_absent;

}  // namespace

// Never refers to a null object, because dbserv_set_neighbours turns null into g_absent.
dbserv_neighbours& dbserv_env() { return *g_installed; }

// The object installed before is not deleted, and the new one must live as long as it is
// installed: a test whose fake is a local object has to pass null before that object goes out of
// scope.
void dbserv_set_neighbours(dbserv_neighbours* neighbours) { g_installed = neighbours ? neighbours : &g_absent; }
