// Fakes of the program around the server core: ports that record
// every call by name (with its argument where it matters) and answer what
// the test sets, a core whose run state the test sets, and a server that
// makes such cores. Test thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "refusing_ports.h"

// Words that stay alive while a test uses them, as a writable
// null-terminated array (the form of a command line).
class CommandLine {
public:
    CommandLine(std::initializer_list<std::string> words) : words_(words) {
        for (std::string& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// The three ports in one, so that one journal shows the order of the
// calls across them.
class FakePorts : public RefusingHostPort, public RefusingRequestPort, public RefusingTracePort {
public:
    FakePorts();
    ~FakePorts() override;

    // The calls in order, e.g. "set_script_pid 1".
    std::vector<std::string> calls;
    // Only the calls whose name starts with prefix.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;
    bool called(const std::string& call) const;

    // Installs this object as all three ports.
    void install();

    // Answers the test sets.
    bool have_poller = true;

    bool has_status_poller() override;
    void set_poller_enabled(bool enabled) override;
    void notify_entity_changed_slow(const TCS_ID& id) override;
    TraceSession* create_trace_session(uint32_t pid) override;
    DBServ1_target_Impl* host_endpoint() override;
    bool host_abort_requested() override;
    void watch_connection_death(void (*connection_died)()) override;
    bool request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) override;
    bool request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) override;
    // "write_register <pid> <number> 0x<value>"; fails for numbers in
    // failing_registers.
    bool request_write_register(uint32_t pid, uint32_t number, uint32_t value) override;
    // Into memory like request_write_memory; "write_block ..." and
    // "fill ..." (size: the element size) in memory_calls.
    bool request_write_block(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                             uint8_t* data) override;
    bool request_block_fill(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                            const MVALUE& value) override;
    // "remove_breakpoint 0x<address> <type>", "set_syscall_breakpoint";
    // both answer 1.
    dbreq_result request_remove_breakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type) override;
    dbreq_result request_set_syscall_breakpoint(dbcpu* core) override;
    // "status_change <pid> <status>".
    void send_status_change(uint32_t pid, int32_t status) override;
    std::set<uint32_t> failing_registers;
    // Run-control group actions: the pids whose group action fails
    // ("group_action <pid>").
    dbreq_result apply_group_action_to_pid(uint32_t pid, const rc_group_action* action) override;
    std::set<uint32_t> failing_pids;

    // The link's endpoint and abort flag; the listener of its death.
    DBServ1_target_Impl* endpoint = nullptr;
    bool abort_requested = false;
    void (*connection_died)() = nullptr;
    // The front end's capabilities as the host link reports them.
    bool front_end_async_status = false;
    bool front_end_explicit = false;
    bool front_end_rmp_info = false;
    bool front_end_run_groups = false;
    bool front_end_supports_async_status() override;
    bool front_end_explicit_download() override;
    bool front_end_supports_rmp_info() override;
    bool front_end_supports_run_control_groups() override;
    // "enable_async_status", "install_memory_hooks wide=1 errors=0",
    // "install_group_hooks", "start_target_listeners".
    void enable_async_status() override;
    void install_memory_hooks(bool wide, bool error_messages) override;
    void install_group_hooks() override;
    void start_target_listeners(TCS_ENTITY* entity) override;

    // Target memory by byte address, as the memory requests see it; reads
    // of other bytes give 0. Accesses that touch a failing address fail;
    // writes to a read-only address do nothing.
    std::map<uint64_t, uint8_t> memory;
    std::set<uint64_t> failing_reads, failing_writes, read_only;
    // "read <pid> <space> 0x<address> <size>" and "write ...".
    std::vector<std::string> memory_calls;
};

// Without a host link the server's messages go to the standard output;
// death tests read the standard error stream, so a death test's statement
// sends the one to the other first.
void SendStdoutToStderr();

// Installs a FakePorts as all three ports for the lifetime of the object, with an empty
// process table, no pending server messages, fresh message state and the
// command-line registries, switches and settings at their start values,
// before and after.
class ScopedPorts {
public:
    ScopedPorts();
    ~ScopedPorts();
    FakePorts fake;
};

// A core in memory: registers by descriptor name (a register never
// written reads as zero), a byte array of target memory from address 0
// (accesses beyond it fail) and a halted flag. Register and memory
// accesses of the back end are counted and journalled.
class FakeCpu : public dbcpu {
public:
    std::map<std::string, std::vector<uint8_t>> registers;  // least significant byte first
    std::set<std::string> failing_registers;
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000);
    std::vector<std::string> target_calls;  // "read pc", "write r0", "mem_write ' ' 0x100 3x4", "run 1", "step"
    int register_reads = 0;
    dberr step_answer = dberr_none;

    int32_t halted = 1;
    bool inaccessible = false;
    bool powered_off = false;
    dberr init_answer = dberr_none;
    dberr swbp_answer = dberr_none;
    int32_t cleanup_answer = -1;  // -1: the base's clean-up
    dberr halt_answer = dberr_none;
    int halt_calls = 0;
    std::vector<std::string>* journal = nullptr;

    // "profile_start <file> <rate>" and "profile_stop" go to target_calls.
    dberr profile_answer = dberr_none;
    dberr profile_start(const char* file, uint32_t rate) override {
        target_calls.push_back(std::string("profile_start ") + (file ? file : "(null)") + " " + std::to_string(rate));
        return profile_answer;
    }
    dberr profile_stop() override {
        target_calls.push_back("profile_stop");
        return dberr_none;
    }

    dberr reset_answer = dberr_none;
    dberr target_reset(int32_t mode) override {
        target_calls.push_back("reset " + std::to_string(mode));
        return reset_answer;
    }
    int32_t is_halted() override { return halted; }
    bool is_inaccessible() override { return inaccessible; }
    bool is_powered_off() override { return powered_off; }
    dberr target_halt() override {
        ++halt_calls;
        return halt_answer;
    }
    dberr run_answer = dberr_none;  // of a run with any flag but 7 (77)
    dberr target_run(int32_t flag) override;
    dberr target_singlestep() override;
    dberr target_register_read(dbreg* reg, regbuf* value) override;
    dberr target_register_write(dbreg* reg, const regbuf* value) override;
    dberr target_memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                               uint8_t* buffer) override;
    dberr target_memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                const uint8_t* data) override;
    // The register's value as a number (its low 64 bits).
    uint64_t reg(const std::string& name) const;
    void set_reg(const std::string& name, uint64_t value, uint32_t size = 4);
    dberr fixup_after_stop(int32_t) override { return dberr_none; }
    dberr init_core() override;
    dberr init_swbp_table() override;
    dberr cleanup_after_stop() override;
    ~FakeCpu() override;
};

// A server whose connect_target adds one core per name in cpu_names (with
// the CPU id of its family), or answers connect_answer when that is not
// 0.
class FakeServer : public dbserv {
public:
    std::vector<std::string> cpu_names;
    std::set<std::string> refused_names;   // create_cpu answers null
    std::set<std::string> disabled_names;  // made disabled
    dberr connect_answer = dberr_none;
    dberr declare_answer = dberr_none;
    dberr standalone_answer = dberr_not_supported;
    dberr server_properties_answer = dberr_none;
    std::vector<std::string>* journal = nullptr;  // "deleted", "core N deleted"
    // Set on each core made: what its init_core answers, by name.
    std::map<std::string, dberr> init_answers;
    // CPU family of the process of a core index (default 24).
    std::map<uint32_t, uint32_t> major_by_index;

    dbcpu* create_cpu(const char* cpu_name) override;
    dberr connect_target() override;
    dberr declare_options(int argc, char** argv, void* reserved) override;
    dberr run_standalone(int argc, char** argv, int* kept_argc, char*** kept_argv) override;
    dberr add_server_properties(TCS_ENTITY* entity) override;
    ~FakeServer() override;
};

// The ARM breakpoint pattern, the core's software-breakpoint table, a
// "pc" register (number 15) and the status StatHalted: a fake core that
// can stop at a breakpoint.
void PrepareBreakpointCore(dbcpu* core);

// Whether the script registry holds a command of that name.
bool ScriptCommandExists(const char* name);
