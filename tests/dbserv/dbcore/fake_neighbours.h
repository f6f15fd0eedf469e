// Fakes of the program around the server core: neighbours that record
// every call by name (with its argument where it matters) and answer what
// the test sets, a core whose run state the test sets, and a server that
// makes such cores. Test thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_neighbours.h"

// What the fake process table keeps of a process.
struct FakeProcess {
    uint32_t core_index = 0;
    uint32_t pid = 0;
    uint32_t cpu_type = 0x1800;  // a family-24 core
    uint32_t cpu_major = 24;
    uint8_t byte_order = 0;
    int32_t status = -100;  // never set
    bool pic_dropped = false;
};

class FakeNeighbours : public dbserv_neighbours {
public:
    FakeNeighbours();
    ~FakeNeighbours() override;

    // The calls in order, e.g. "register_server_option cpu".
    std::vector<std::string> calls;
    // Only the calls whose name starts with prefix.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;
    bool called(const std::string& call) const;

    FakeProcess& process(dbprocess* p) { return *reinterpret_cast<FakeProcess*>(p); }
    bool isLive(dbprocess* p) const { return live_.count(p) != 0; }
    size_t liveProcesses() const { return live_.size(); }

    // Answers the test sets.
    bool router_option = false;
    bool numeric_host = false;
    bool service_link_fails = false;
    bool core_stack = true;
    bool fail_new_process = false;
    std::set<int32_t> switches_on;
    std::string connection_string;  // empty: none
    std::string parse_error;        // non-empty: the parser fails with it
    std::string connection_error;   // last text set
    std::string server_messages;    // appended texts
    bool host_clock = false;
    uint64_t clock_ms = 0;
    int32_t script_line_answer = 0;
    bool have_poller = true;
    // Words the router proxy consumes, from proxy_first_word on.
    int proxy_consumes = 0;
    int proxy_first_word = 1;
    // CPU major family of the process made for a core index (default 24).
    std::map<uint32_t, uint32_t> major_by_index;
    // Called inside the main loop, as if the front end had connected.
    std::function<void()> during_run;
    int kept_argc_at_setup = -1;

    gen_message_fn severity_printer() override;
    bool has_service_router_connect_option(int argc, char** argv) override;
    ServiceRouter_Proxy* startup_global_proxy(int* argc, char** argv) override;
    TCS_HostLink* create_service_host_link() override;
    TCS_HostLink* create_direct_host_link(const char* host, uint32_t port) override;
    void clear_poll_core0(TCS_HostLink* link) override;
    bool host_is_numeric(TCS_HostLink* link) override;
    void parse_db_servicename(int* argc, char** argv) override;
    DBServ_ServiceFactory* make_service_factory(const char* program_path, TCS_HostLink* link) override;
    void release_service_factory(DBServ_ServiceFactory* factory) override;
    bool setup_service_link(TCS_HostLink* link, ServiceRouter_Proxy* proxy) override;
    void run_host_link(TCS_HostLink* link, bool poll_server) override;
    void install_request_hooks() override;
    void install_status_sender(TCS_HostLink* link) override;
    void refresh_entities(TCS_HostLink* link, TCS_ENTITY_ARRAY& connection) override;
    void install_target_information_hook(TCS_HostLink* link) override;
    CSPoller* core_status_poller(TCS_HostLink* link) override;
    void set_poller_enabled(CSPoller* poller, bool enabled) override;
    void notify_entity_changed_slow(const TCS_ID& id) override;
    void trace_shutdown() override;
    DBTraceSession* create_trace_session(uint32_t pid) override;
    void set_32bit_profile_counts(bool on) override;
    void register_checked_range_commands() override;
    void register_load_list_command() override;
    void add_server_command(const dbserv_command_text& command) override;
    void set_script_pid(uint32_t pid) override;
    int32_t execute_script_line(const char* line) override;
    void set_setup_script(const char* path) override;
    void free_checked_ranges() override;
    void register_builtin_server_options() override;
    void register_server_option(const char* name) override;
    void register_debug_switch(const char* name, int32_t number, int32_t default_value) override;
    bool debug_switch(int32_t number) override;
    char* parse_server_arguments(int argc, char** argv, char** error) override;
    void set_windows_argument_rules(bool on) override;
    bool host_clock_timing() override;
    uint64_t host_clock_ms() override;
    void register_run_control_commands() override;
    bool create_core_stack(uint32_t capacity) override;
    void set_connection_error(const char* text) override;
    int32_t append_server_message(const char* text) override;
    void frc_notify_status_change(dbcpu* core, int32_t flag) override;
    void clear_process_table() override;
    dbprocess* new_process(uint32_t core_index) override;
    void free_process(dbprocess* process) override;
    TCS_ID process_entity_id(dbprocess* process) override;
    uint32_t process_pid(dbprocess* process) override;
    void set_process_pid(dbprocess* process, uint32_t pid) override;
    void install_default_setters(dbprocess* process) override;
    uint32_t process_cpu_type(dbprocess* process) override;
    uint32_t cpu_major_type(dbprocess* process) override;
    void set_process_byte_order(dbprocess* process, uint8_t byte_order) override;
    void init_remote_cpu(dbprocess* process) override;
    void drop_pic_register_if_pc(dbprocess* process) override;
    void set_process_status(dbprocess* process, int32_t status) override;

    // Words the parser was given.
    std::vector<std::string> parsed_words;

private:
    std::set<dbprocess*> live_;
};

// Installs a FakeNeighbours for the lifetime of the object.
class ScopedNeighbours {
public:
    ScopedNeighbours() { dbserv_set_neighbours(&fake); }
    ~ScopedNeighbours() { dbserv_set_neighbours(nullptr); }
    FakeNeighbours fake;
};

class FakeCpu : public dbcpu {
public:
    int32_t halted = 1;
    bool inaccessible = false;
    bool powered_off = false;
    int32_t init_answer = 0;
    int32_t swbp_answer = 0;
    int32_t cleanup_answer = -1;  // -1: the base's clean-up
    std::vector<std::string>* journal = nullptr;

    int32_t target_reset(int32_t) override { return 0; }
    int32_t is_halted() override { return halted; }
    bool is_inaccessible() override { return inaccessible; }
    bool is_powered_off() override { return powered_off; }
    int32_t target_halt() override { return 0; }
    int32_t target_run(int32_t flag) override { return flag == 7 ? 77 : 0; }
    int32_t target_singlestep() override { return 0; }
    int32_t target_memory_read(int32_t, uint32_t, uint32_t, uint32_t, uint8_t*) override { return 0; }
    int32_t target_memory_write(int32_t, uint32_t, uint32_t, uint32_t, const uint8_t*) override { return 0; }
    int32_t fixup_after_stop(int32_t) override { return 0; }
    int32_t init_core() override;
    int32_t init_swbp_table() override;
    int32_t cleanup_after_stop() override;
    ~FakeCpu() override;
};

// A server whose connect_target adds one core per name in cpu_names, or
// answers connect_answer when that is not 0.
class FakeServer : public dbserv {
public:
    std::vector<std::string> cpu_names;
    std::set<std::string> refused_names;   // create_cpu answers null
    std::set<std::string> disabled_names;  // made disabled
    int32_t connect_answer = 0;
    int32_t declare_answer = 0;
    int32_t standalone_answer = dberr_not_supported;
    int32_t server_properties_answer = 0;
    std::vector<std::string>* journal = nullptr;  // "deleted", "core N deleted"
    // Set on each core made: what its init_core answers, by name.
    std::map<std::string, int32_t> init_answers;

    dbcpu* create_cpu(const char* cpu_name) override;
    int32_t connect_target() override;
    int32_t declare_options(int argc, char** argv, void* reserved) override;
    int32_t run_standalone(int argc, char** argv, int* kept_argc, char*** kept_argv) override;
    int32_t add_server_properties(TCS_ENTITY* entity) override;
    ~FakeServer() override;
};
