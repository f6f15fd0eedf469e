/*
 * Implements recording doubles for what surrounds the server core, so a test can drive startup,
 * requests and shutdown without a real link, factory or target. FakeNeighbours appends a text line
 * to calls for the steps a test may check and answers from fields the test fills in beforehand;
 * memory requests go to a list of their own, memory_calls, and work on a byte map.
 * ScopedNeighbours resets process-wide state and puts its fake in place, then undoes both in its
 * destructor. FakeServer makes FakeCpu cores, and both report life-cycle steps to one optional
 * journal, so initialization and deletion can be checked as a single sequence.
 */
#include "fake_neighbours.h"

#include <cstdio>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "shared/gen_string.h"
#include "shared/os/os_io.h"

namespace {

// Stand-ins for objects of other parts: only their addresses travel.
char g_link_token;
char g_factory_token;
char g_proxy_token;
char g_poller_token;

// A std::string may not be built from a null pointer, so null is recorded as the word (null),
// which also keeps it distinct from an empty string.
std::string text(const char* s) { return s ? s : "(null)"; }

}  // namespace

FakeNeighbours::FakeNeighbours() = default;
FakeNeighbours::~FakeNeighbours() = default;

namespace {

// The process table, messages, command line and settings are globals that outlast a test. Each is
// put back here so that what one test leaves behind cannot change the next.
void fresh_state() {
    ClearProcessTable();
    SetServerMessages(nullptr);
    dbserv_messages_reset();
    ResetCommandLine();
    ResetServerSettings();
}

}  // namespace

void SendStdoutToStderr() {
    // Text still in the stdio buffer has to go out before descriptor 1 is replaced, or it would
    // end up at the new destination.
    std::fflush(stdout);
    os_dup_at(2, 1);
}

// The reset comes before the fake is installed, so calls is still empty at that point and holds
// just what the test itself causes.
ScopedNeighbours::ScopedNeighbours() {
    fresh_state();
    dbserv_set_neighbours(&fake);
}

// The pointer is withdrawn first: the reset then cannot reach the fake, and nothing installed
// points at the member once it is destroyed after this body.
ScopedNeighbours::~ScopedNeighbours() {
    dbserv_set_neighbours(nullptr);
    fresh_state();
}

std::vector<std::string> FakeNeighbours::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
        // With a start position of 0, rfind tests the beginning of the string and does not search
        // further. The prefix "set_poller" matches "set_poller_enabled on"; an empty prefix
        // matches every call.
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
}

// Compares the whole recorded line, arguments included: "create_trace_session" does not match
// "create_trace_session 2". Use callsStartingWith when the arguments are not known.
bool FakeNeighbours::called(const std::string& call) const {
    for (const std::string& c : calls) {
        if (c == call) return true;
    }
    return false;
}

bool FakeNeighbours::has_service_router_connect_option(int, char**) { return router_option; }

ServiceRouter_Proxy* FakeNeighbours::startup_global_proxy(int* argc, char** argv) {
    calls.push_back("startup_global_proxy");
    // Closes the gap over the consumed words and moves the terminating null along with the rest.
    // With argc 5, proxy_first_word 1 and proxy_consumes 2, argv[3], argv[4] and the null in
    // argv[5] move to 1, 2 and 3, and argc becomes 3. argv must therefore have its null entry at
    // argv[argc].
    for (int i = proxy_first_word; i + proxy_consumes <= *argc; ++i) argv[i] = argv[i + proxy_consumes];
    *argc -= proxy_consumes;
    return reinterpret_cast<ServiceRouter_Proxy*>(&g_proxy_token);
}

TCS_HostLink* FakeNeighbours::create_service_host_link() {
    calls.push_back("create_service_host_link");
    return reinterpret_cast<TCS_HostLink*>(&g_link_token);
}

TCS_HostLink* FakeNeighbours::create_direct_host_link(const char* host, uint32_t port) {
    calls.push_back("create_direct_host_link " + text(host) + " " + std::to_string(port));
    // Both ways of creating a link hand out the same token, so a test tells them apart by the
    // recorded call and not by the pointer.
    return reinterpret_cast<TCS_HostLink*>(&g_link_token);
}

void FakeNeighbours::clear_poll_core0(TCS_HostLink*) { calls.push_back("clear_poll_core0"); }

bool FakeNeighbours::host_is_numeric(TCS_HostLink*) {
    calls.push_back("host_is_numeric");
    return numeric_host;
}

void FakeNeighbours::parse_db_servicename(int*, char**) { calls.push_back("parse_db_servicename"); }

DBServ_ServiceFactory* FakeNeighbours::make_service_factory(const char* program_path, TCS_HostLink*) {
    calls.push_back("make_service_factory " + text(program_path));
    return reinterpret_cast<DBServ_ServiceFactory*>(&g_factory_token);
}

void FakeNeighbours::release_service_factory(DBServ_ServiceFactory* factory) {
    // A pointer other than the one make_service_factory gave out is recorded with a question mark,
    // so an exact match on the plain name also proves that the right factory came back.
    calls.push_back(factory == reinterpret_cast<DBServ_ServiceFactory*>(&g_factory_token) ? "release_service_factory"
                                                                                        : "release_service_factory ?");
}

bool FakeNeighbours::setup_service_link(TCS_HostLink*, ServiceRouter_Proxy* proxy) {
    calls.push_back(proxy ? "setup_service_link" : "setup_service_link without proxy");
    // Taken at the moment of the call, so a test can see how many words had been kept when the
    // link was set up, even if the global changes later.
    kept_argc_at_setup = g_kept_argc;
    return service_link_fails;
}

void FakeNeighbours::run_host_link(TCS_HostLink* link, bool poll_server) {
    // The question mark shows that the link passed in is not the global g_host_link. A polling run
    // on the expected link reads "run_host_link poll".
    calls.push_back(std::string("run_host_link") + (poll_server ? " poll" : "") + (link == g_host_link ? "" : " ?"));
    // There is no loop here: the callback is the whole run, and control goes back to the caller as
    // soon as it returns. An unset callback means an immediate return.
    if (during_run) during_run();
}

void FakeNeighbours::install_request_hooks() { calls.push_back("install_request_hooks"); }
void FakeNeighbours::install_status_sender(TCS_HostLink*) { calls.push_back("install_status_sender"); }
void FakeNeighbours::refresh_entities(TCS_HostLink*, TCS_ENTITY_ARRAY& connection) {
    calls.push_back("refresh_entities " + std::to_string(connection.getCount()));
}
void FakeNeighbours::install_target_information_hook(TCS_HostLink*) {
    calls.push_back("install_target_information_hook");
}
CSPoller* FakeNeighbours::core_status_poller(TCS_HostLink*) {
    return have_poller ? reinterpret_cast<CSPoller*>(&g_poller_token) : nullptr;
}
void FakeNeighbours::set_poller_enabled(CSPoller*, bool enabled) {
    calls.push_back(std::string("set_poller_enabled ") + (enabled ? "on" : "off"));
}
void FakeNeighbours::notify_entity_changed_slow(const TCS_ID& id) {
    calls.push_back("notify_entity_changed_slow " + std::to_string(id.getType()) + ":" +
                    std::to_string(id.getNumber()));
}
void FakeNeighbours::trace_shutdown() { calls.push_back("trace_shutdown"); }
DBTraceSession* FakeNeighbours::create_trace_session(uint32_t pid) {
    calls.push_back("create_trace_session " + std::to_string(pid));
    // The request is recorded but no session is made, so callers get null and have to cope with
    // it.
    return nullptr;
}
void FakeNeighbours::set_32bit_profile_counts(bool on) {
    calls.push_back(std::string("set_32bit_profile_counts ") + (on ? "1" : "0"));
}
void FakeNeighbours::register_checked_range_commands() { calls.push_back("register_checked_range_commands"); }
void FakeNeighbours::register_load_list_command() { calls.push_back("register_load_list_command"); }
void FakeNeighbours::add_server_command(const dbserv_command_text& command) {
    calls.push_back(std::string("add_server_command ") + command.name);
}
void FakeNeighbours::set_script_pid(uint32_t pid) { calls.push_back("set_script_pid " + std::to_string(pid)); }
int32_t FakeNeighbours::execute_script_line(const char* line) {
    calls.push_back("execute_script_line " + text(line));
    return script_line_answer;
}
void FakeNeighbours::free_checked_ranges() { calls.push_back("free_checked_ranges"); }
void FakeNeighbours::set_windows_argument_rules(bool on) {
    calls.push_back(std::string("set_windows_argument_rules ") + (on ? "on" : "off"));
}
void FakeNeighbours::set_better_argument_parsing(bool on) {
    calls.push_back(std::string("set_better_argument_parsing ") + (on ? "on" : "off"));
}
void FakeNeighbours::register_run_control_commands() { calls.push_back("register_run_control_commands"); }
void FakeNeighbours::frc_notify_status_change(dbcpu* core, int32_t flag) {
    calls.push_back("frc_notify_status_change " + std::to_string(core->core_number) + " " + std::to_string(flag));
}
DBServ1_target_Impl* FakeNeighbours::host_endpoint(TCS_HostLink*) { return endpoint; }
bool FakeNeighbours::host_abort_requested(TCS_HostLink*) { return abort_requested; }
void FakeNeighbours::watch_connection_death(TCS_HostLink*, void (*died)()) {
    calls.push_back("watch_connection_death");
    // The callback is kept, not called, so the test decides when the connection dies by calling
    // connection_died itself. A second registration replaces the first.
    connection_died = died;
}
void FakeNeighbours::free_profile(uint32_t pid, void* profile) {
    // The profile is read as C text, so a test must pass a null-terminated string, or null, in
    // place of a real profile.
    calls.push_back("free_profile " + std::to_string(pid) + " " + text(static_cast<const char*>(profile)));
}
bool FakeNeighbours::frc_exec_break_is_foreign(const TCS_ID& id) {
    calls.push_back("frc_exec_break_is_foreign " + std::to_string(id.getType()) + ":" +
                    std::to_string(id.getNumber()));
    return false;
}
int32_t FakeNeighbours::argument_register(dbcpu* core, int32_t n, infint* value) {
    calls.push_back("argument_register " + std::to_string(core->core_number) + " " + std::to_string(n));
    auto found = arguments.find(n);
    // A register the test did not list is reported as unavailable and value stays untouched. The
    // lookup goes by n alone, so all cores share the same arguments.
    if (found == arguments.end()) return dberr_reg_unavailable;
    *value = infint(found->second);
    return dberr_none;
}

namespace {

// The space is printed as its character: pid 2, space 'D', address 0x100 and size 4 give "read 2 D
// 0x100 4". Tests compare these lines literally, so the format is part of what they rely on.
std::string memory_call(const char* kind, uint32_t pid, int32_t space, uint64_t address, uint8_t size) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %u %c 0x%llx %u", kind, pid, static_cast<char>(space),
                  static_cast<unsigned long long>(address), size);
    return line;
}

// Checks each byte of the access, so a marked address is hit from any access that overlaps it:
// 0x102 is hit by four bytes at 0x100. A size of 0 hits nothing.
bool touches(const std::set<uint64_t>& addresses, uint64_t address, uint8_t size) {
    for (uint8_t i = 0; i < size; ++i) {
        if (addresses.count(address + i)) return true;
    }
    return false;
}

}  // namespace

// The call is recorded before it can be refused. A size beyond the value's own array or a marked
// byte fails the whole read and leaves value as it was; bytes never written read as 0. Neither pid
// nor space selects the memory, so all share one map.
bool FakeNeighbours::request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    memory_calls.push_back(memory_call("read", pid, space, address, value->size));
    if (value->size > sizeof value->bytes || touches(failing_reads, address, value->size)) return false;
    for (uint8_t i = 0; i < value->size; ++i) {
        auto byte = memory.find(address + i);
        value->bytes[i] = byte == memory.end() ? 0 : byte->second;
    }
    return true;
}

bool FakeNeighbours::request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) {
    memory_calls.push_back(memory_call("write", pid, space, address, value.size));
    if (value.size > sizeof value.bytes || touches(failing_writes, address, value.size)) return false;
    for (uint8_t i = 0; i < value.size; ++i) {
        // A read-only byte is skipped while the write still succeeds, as with memory that silently
        // ignores writes. Only reading back shows the difference. Marked failing bytes are checked
        // earlier, so a failed write changes nothing.
        if (!read_only.count(address + i)) memory[address + i] = value.bytes[i];
    }
    return true;
}

void FakeNeighbours::install_default_setters(dbprocess* p) {
    calls.push_back("install_default_setters " + std::to_string(p->core_index));
}
void FakeNeighbours::init_remote_cpu(dbprocess* p) {
    calls.push_back("init_remote_cpu " + std::to_string(p->core_index));
}

int32_t FakeCpu::init_core() {
    if (journal) journal->push_back("init_core " + std::to_string(core_number));
    return init_answer;
}

int32_t FakeCpu::init_swbp_table() {
    if (journal) journal->push_back("init_swbp_table " + std::to_string(core_number));
    // A non-zero answer replaces the base's work altogether, so no table is set up by it; 0 runs
    // the base and passes on its result.
    return swbp_answer != 0 ? swbp_answer : dbcpu::init_swbp_table();
}

int32_t FakeCpu::cleanup_after_stop() {
    if (journal) journal->push_back("cleanup_after_stop " + std::to_string(core_number));
    // Here 0 is a real answer that skips the base, which is why the default that lets the base run
    // is negative.
    if (cleanup_answer >= 0) return cleanup_answer;
    return dbcpu::cleanup_after_stop();
}

FakeCpu::~FakeCpu() {
    if (journal) journal->push_back("core " + std::to_string(core_number) + " deleted");
}

// These queries just return the test's flags and leave no trace in calls, so they cannot disturb a
// comparison of the call order.
bool FakeNeighbours::front_end_supports_async_status(TCS_HostLink*) { return front_end_async_status; }
bool FakeNeighbours::front_end_explicit_download(TCS_HostLink*) { return front_end_explicit; }
bool FakeNeighbours::front_end_supports_rmp_info(TCS_HostLink*) { return front_end_rmp_info; }
bool FakeNeighbours::front_end_supports_run_control_groups(TCS_HostLink*) { return front_end_run_groups; }
void FakeNeighbours::enable_async_status(TCS_HostLink*) { calls.push_back("enable_async_status"); }

void FakeNeighbours::install_memory_hooks(TCS_HostLink*, bool wide, bool error_messages) {
    calls.push_back(std::string("install_memory_hooks wide=") + (wide ? "1" : "0") + " errors=" +
                    (error_messages ? "1" : "0"));
}

void FakeNeighbours::install_group_hooks(TCS_HostLink*) { calls.push_back("install_group_hooks"); }

// The listeners publish a port the way the trace service does.
void FakeNeighbours::start_target_listeners(TCS_ENTITY* entity, TCS_HostLink*) {
    calls.push_back("start_target_listeners");
    entity->setUint32Item("RMT_FakeListenerPort", 4711);
}

dbcpu* FakeServer::create_cpu(const char* cpu_name) {
    if (refused_names.count(cpu_name)) return nullptr;
    auto* core = new FakeCpu;
    core->journal = journal;
    auto answer = init_answers.find(cpu_name);
    if (answer != init_answers.end()) core->init_answer = answer->second;
    return core;
}

int32_t FakeServer::connect_target() {
    if (connect_answer != 0) return connect_answer;
    for (const std::string& cpu : cpu_names) {
        uint32_t pid = 0;
        // A core that cannot be added ends the connection at once; nothing here removes the cores
        // added before it.
        if (AddCore(this, cpu.c_str(), &pid) != 0) return 1;
        auto major = major_by_index.find(pid);
        // The type goes to current_core, so this relies on AddCore having made the new core the
        // current one. If pid is 1 and major_by_index maps 1 to 20, the type is {20, 0, 0}; a pid
        // without an entry gets {24, 0, 0}.
        SetProcessCpuType(current_core->process, {major != major_by_index.end() ? major->second : 24, 0, 0});
        if (disabled_names.count(cpu)) current_core->disabled = true;
    }
    return 0;
}

int32_t FakeServer::declare_options(int argc, char** argv, void* reserved) {
    if (journal) journal->push_back("declare_options");
    // The base still declares its options, but its result is dropped, so the test's answer decides
    // how the step ends.
    dbserv::declare_options(argc, argv, reserved);
    return declare_answer;
}

int32_t FakeServer::run_standalone(int, char**, int*, char***) { return standalone_answer; }

int32_t FakeServer::add_server_properties(TCS_ENTITY* entity) {
    // The item is set even when the answer reports an error, so a test can check what the caller
    // does with a partly filled entity.
    entity->setBoolItem("RMT_FakeServer", true);
    return server_properties_answer;
}

// Runs before the base destructor, so cores deleted by the base would be journalled after this
// line. The journal must outlive the server and its cores.
FakeServer::~FakeServer() {
    if (journal) journal->push_back("server deleted");
}
