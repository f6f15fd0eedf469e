/*
 * Plays the ports of the server core and the target behind it, recording what is asked and
 * answering as the test has set. FakePorts fills all three port slots with one object, so its
 * calls form one ordered list, while memory requests are kept apart in memory_calls. FakeCpu goes
 * one level deeper and holds register bytes and a flat memory that reads and writes really change.
 * ScopedPorts must wrap a test's use of the core, since it resets the global state before
 * installing the fake and again after removing it. FakeServer supplies such cores through its
 * connect step.
 */
#include "fake_ports.h"

#include <cstdio>
#include <cstring>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_args.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "shared/dbscript/dbs_if.h"
#include "shared/gen_string.h"
#include "shared/os/os_io.h"

FakePorts::FakePorts() = default;
FakePorts::~FakePorts() = default;

namespace {

// Besides the tables and settings, both argument parsing switches go back to on and the hooks are
// removed, since these too are process-wide and would carry over into the next test.
void fresh_state() {
    ClearProcessTable();
    SetServerMessages(nullptr);
    dbserv_messages_reset();
    ResetCommandLine();
    ResetServerSettings();
    dbserv_set_better_argument_parsing(true);
    dbserv_set_windows_argument_rules(true);
    dbserv_remove_all_hooks();
}

}  // namespace

void SendStdoutToStderr() {
    // Flushing first sends buffered text to the old stdout; after the descriptor is replaced it
    // would come out on stderr.
    std::fflush(stdout);
    os_dup_at(2, 1);
}

ScopedPorts::ScopedPorts() {
    fresh_state();
    fake.install();
}

ScopedPorts::~ScopedPorts() {
    // The refusing ports replace the fake while it is still alive. The reset that follows, and
    // code running after this scope, then no longer reach the fake through the installed ports.
    InstallRefusingPorts();
    fresh_state();
}

std::vector<std::string> FakePorts::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
}

bool FakePorts::called(const std::string& call) const {
    for (const std::string& c : calls) {
        if (c == call) return true;
    }
    return false;
}

// The core keeps pointers to this object, so it must stay alive until other ports are installed,
// as ScopedPorts ensures.
void FakePorts::install() { dbserv_install_ports({this, this, this}); }

bool FakePorts::has_status_poller() { return have_poller; }
void FakePorts::set_poller_enabled(bool enabled) {
    calls.push_back(std::string("set_poller_enabled ") + (enabled ? "on" : "off"));
}
void FakePorts::notify_entity_changed_slow(const TCS_ID& id) {
    calls.push_back("notify_entity_changed_slow " + std::to_string(id.getType()) + ":" +
                    std::to_string(id.getNumber()));
}
TraceSession* FakePorts::create_trace_session(uint32_t pid) {
    calls.push_back("create_trace_session " + std::to_string(pid));
    return nullptr;
}
DBServ1_target_Impl* FakePorts::host_endpoint() { return endpoint; }
bool FakePorts::host_abort_requested() { return abort_requested; }
void FakePorts::watch_connection_death(void (*died)()) {
    calls.push_back("watch_connection_death");
    connection_died = died;
}
bool FakePorts::request_write_register(uint32_t pid, uint32_t number, uint32_t value) {
    char line[64];
    std::snprintf(line, sizeof line, "write_register %u %u 0x%x", pid, number, value);
    calls.push_back(line);
    // A refused write is recorded like any other, for example "write_register 2 5 0x1f". The value
    // is kept nowhere but in that line; it does not reach a FakeCpu's registers.
    return !failing_registers.count(number);
}
dbreq_result FakePorts::apply_group_action_to_pid(uint32_t pid, const rc_group_action*) {
    calls.push_back("group_action " + std::to_string(pid));
    // The action's content is ignored: the pid alone decides, so a test can make one member of a
    // group fail while the others succeed.
    return dbreq_of(!failing_pids.count(pid));
}
void FakePorts::send_status_change(uint32_t pid, int32_t status) {
    calls.push_back("status_change " + std::to_string(pid) + " " + std::to_string(status));
}

namespace {

std::string memory_call(const char* kind, uint32_t pid, int32_t space, uint64_t address, uint8_t size) {
    char line[96];
    std::snprintf(line, sizeof line, "%s %u %c 0x%llx %u", kind, pid, static_cast<char>(space),
                  static_cast<unsigned long long>(address), size);
    return line;
}

bool touches(const std::set<uint64_t>& addresses, uint64_t address, uint8_t size) {
    for (uint8_t i = 0; i < size; ++i) {
        if (addresses.count(address + i)) return true;
    }
    return false;
}

}  // namespace

bool FakePorts::request_read_memory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    memory_calls.push_back(memory_call("read", pid, space, address, value->size));
    // Both checks come before the copy, so a refused read leaves value unchanged. The size check
    // keeps the loop below inside the value's array.
    if (value->size > sizeof value->bytes || touches(failing_reads, address, value->size)) return false;
    for (uint8_t i = 0; i < value->size; ++i) {
        auto byte = memory.find(address + i);
        value->bytes[i] = byte == memory.end() ? 0 : byte->second;
    }
    return true;
}

bool FakePorts::request_write_block(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                                         uint32_t size, uint8_t* data) {
    memory_calls.push_back(memory_call("write_block", pid, space, address, static_cast<uint8_t>(size)));
    // The count is widened before multiplying, because 0x10000 items of 0x10000 bytes would come
    // to 0 in 32 bits.
    for (uint64_t i = 0; i < uint64_t{count} * size; ++i) {
        // Fails in the middle of the block: with four bytes at 0x100 and 0x102 marked, 0x100 and
        // 0x101 are already written. request_write_memory differs, as it checks the whole range
        // first. The read_only set is not consulted here.
        if (failing_writes.count(address + i)) return false;
        memory[address + i] = data[i];
    }
    return true;
}

bool FakePorts::request_block_fill(uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                                        const MVALUE& value) {
    memory_calls.push_back(memory_call("fill", pid, space, address, value.size));
    for (uint64_t i = 0; i < uint64_t{count} * value.size; ++i) {
        if (failing_writes.count(address + i)) return false;
        // The value repeats through the range: with size 4 and count 2, byte 5 takes bytes[1]. A
        // size of 0 makes the loop empty, so the remainder is never taken by zero.
        memory[address + i] = value.bytes[i % value.size];
    }
    return true;
}

dbreq_result FakePorts::request_remove_breakpoint(uint32_t, int32_t, uint64_t address, int32_t type) {
    char line[64];
    std::snprintf(line, sizeof line, "remove_breakpoint 0x%llx %d", static_cast<unsigned long long>(address), type);
    calls.push_back(line);
    return dbreq_result::success;
}

dbreq_result FakePorts::request_set_syscall_breakpoint(dbcpu*) {
    calls.push_back("set_syscall_breakpoint");
    return dbreq_result::success;
}

bool FakePorts::request_write_memory(uint32_t pid, int32_t space, uint64_t address, const MVALUE& value) {
    memory_calls.push_back(memory_call("write", pid, space, address, value.size));
    // The whole range is checked before the first byte changes, so a failed write leaves memory as
    // it was.
    if (value.size > sizeof value.bytes || touches(failing_writes, address, value.size)) return false;
    for (uint8_t i = 0; i < value.size; ++i) {
        // Bytes in read_only keep their old content although the request reports success, so a
        // caller notices only by reading back.
        if (!read_only.count(address + i)) memory[address + i] = value.bytes[i];
    }
    return true;
}

dberr FakeCpu::target_run(int32_t flag) {
    target_calls.push_back("run " + std::to_string(flag));
    // Flag 7 answers 77 whatever run_answer holds, so a test can see that the flag went down and
    // the result came back unaltered.
    return flag == 7 ? static_cast<dberr>(77) : run_answer;
}

dberr FakeCpu::target_singlestep() {
    target_calls.push_back("step");
    return step_answer;
}

dberr FakeCpu::target_register_read(dbreg* r, regbuf* value) {
    // Counted and recorded before the failure check, so refused reads show up too and a test can
    // tell a cached value from a new read.
    ++register_reads;
    target_calls.push_back(std::string("read ") + r->name);
    if (failing_registers.count(r->name)) return dberr_failure;
    std::vector<uint8_t> bytes = registers[r->name];
    // Fits the stored bytes to the register's size: 34 12 read as four bytes gives 34 12 00 00,
    // and longer contents are cut. A register never set reads as zeros, and the lookup leaves an
    // empty entry for it.
    bytes.resize(r->size);
    // Releases what the caller's buffer held before a new one is allocated, so value must be an
    // initialized buffer.
    regbuf_free(value);
    if (!regbuf_alloc(value, r->size)) return dberr_no_memory;
    if (r->size) regbuf_put(value, 0, bytes.data(), r->size);
    return dberr_none;
}

dberr FakeCpu::target_register_write(dbreg* r, const regbuf* value) {
    target_calls.push_back(std::string("write ") + r->name);
    if (failing_registers.count(r->name)) return dberr_failure;
    regbuf copy;
    if (!regbuf_dup(&copy, value)) return dberr_no_memory;
    // Registers are stored least significant byte first, the order reg and set_reg work with. The
    // flip is done on a copy because the caller's buffer is const and must keep its own order.
    if (copy.byte_order != REGBUF_LSB_FIRST) regbuf_flip_order(&copy);
    // The stored length comes from the value written, not from the register's size. The bytes must
    // be copied out before the buffer is freed.
    registers[r->name].assign(copy.data, copy.data + copy.length);
    regbuf_free(&copy);
    return dberr_none;
}

namespace {

// Count comes before width: four items of two bytes at 0x100 in space 'D' give "mem_read 'D' 0x100
// 4x2".
std::string memory_line(const char* kind, int32_t space, uint32_t address, uint32_t count, uint32_t width) {
    char line[96];
    std::snprintf(line, sizeof line, "%s '%c' 0x%x %ux%u", kind, static_cast<char>(space), address, count, width);
    return line;
}

}  // namespace

dberr FakeCpu::target_memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                    uint8_t* buffer) {
    target_calls.push_back(memory_line("mem_read", space, address, count, width));
    uint64_t size = uint64_t{count} * width;
    // The sum is made in 64 bits, so an address near the top of the 32-bit range cannot wrap past
    // the check. With 0x100 bytes of memory, two words at 0xf8 end exactly at the limit and pass;
    // three fail and copy nothing.
    if (address + size > memory.size()) return dberr_failure;
    std::memcpy(buffer, memory.data() + address, size);
    return dberr_none;
}

dberr FakeCpu::target_memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                     const uint8_t* data) {
    // The space appears in the record but does not select the memory, so a write in one space is
    // seen by a read in another.
    target_calls.push_back(memory_line("mem_write", space, address, count, width));
    uint64_t size = uint64_t{count} * width;
    if (address + size > memory.size()) return dberr_failure;
    std::memcpy(memory.data() + address, data, size);
    return dberr_none;
}

uint64_t FakeCpu::reg(const std::string& name) const {
    auto found = registers.find(name);
    if (found == registers.end()) return 0;
    uint64_t value = 0;
    // Puts the bytes together from the lowest up, so 78 56 gives 0x5678. Bytes after the eighth
    // are left out, and a register without an entry gives 0.
    for (size_t i = 0; i < found->second.size() && i < 8; ++i) value |= uint64_t{found->second[i]} << (8 * i);
    return value;
}

void FakeCpu::set_reg(const std::string& name, uint64_t value, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    // The size fixes how much is kept: 0x12345 with size 2 stores 45 23 and reads back as 0x2345.
    // Bytes beyond the eighth stay 0, which also avoids a shift by 64 or more.
    for (uint32_t i = 0; i < size && i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    registers[name] = bytes;
}

dberr FakeCpu::init_core() {
    if (journal) journal->push_back("init_core " + std::to_string(core_number));
    return init_answer;
}

dberr FakeCpu::init_swbp_table() {
    if (journal) journal->push_back("init_swbp_table " + std::to_string(core_number));
    // With an error set, the base is not run and the core gets no table from it.
    return swbp_answer != dberr_none ? swbp_answer : dbcpu::init_swbp_table();
}

dberr FakeCpu::cleanup_after_stop() {
    if (journal) journal->push_back("cleanup_after_stop " + std::to_string(core_number));
    // Any answer from 0 up skips the base's clean-up; a negative one lets it run and returns its
    // result.
    if (cleanup_answer >= 0) return static_cast<dberr>(cleanup_answer);
    return dbcpu::cleanup_after_stop();
}

FakeCpu::~FakeCpu() {
    if (journal) journal->push_back("core " + std::to_string(core_number) + " deleted");
}

// Answered from the test's flags without a record, so asking them any number of times leaves calls
// unchanged.
bool FakePorts::front_end_supports_async_status() { return front_end_async_status; }
bool FakePorts::front_end_explicit_download() { return front_end_explicit; }
bool FakePorts::front_end_supports_rmp_info() { return front_end_rmp_info; }
bool FakePorts::front_end_supports_run_control_groups() { return front_end_run_groups; }
void FakePorts::enable_async_status() { calls.push_back("enable_async_status"); }

void FakePorts::install_memory_hooks(bool wide, bool error_messages) {
    calls.push_back(std::string("install_memory_hooks wide=") + (wide ? "1" : "0") + " errors=" +
                    (error_messages ? "1" : "0"));
}

void FakePorts::install_group_hooks() { calls.push_back("install_group_hooks"); }

// The listeners publish a port the way the trace service does.
void FakePorts::start_target_listeners(TCS_ENTITY* entity) {
    calls.push_back("start_target_listeners");
    entity->setUint32Item("RMT_FakeListenerPort", 4711);
}

dbcpu* FakeServer::create_cpu(const char* cpu_name) {
    // A null name is looked up as an empty one, because the sets and maps are keyed by
    // std::string, which cannot be built from null.
    const std::string name = cpu_name ? cpu_name : "";
    if (refused_names.count(name)) return nullptr;
    auto* core = new FakeCpu;
    core->journal = journal;
    auto answer = init_answers.find(name);
    if (answer != init_answers.end()) core->init_answer = answer->second;
    return core;
}

dberr FakeServer::connect_target() {
    if (connect_answer != dberr_none) return connect_answer;
    for (const std::string& cpu : cpu_names) {
        uint32_t pid = 0;
        // The first core that cannot be added ends the connect step with a general failure; cores
        // added earlier stay where they are.
        if (AddCore(this, cpu.c_str(), &pid) != dberr_none) return dberr_failure;
        auto major = major_by_index.find(pid);
        // Depends on AddCore leaving the new core in current_core. The pid it returned picks the
        // major type, or 24 without an entry, and the disabled mark below goes to the same core.
        SetProcessCpuType(current_core->process, {major != major_by_index.end() ? major->second : 24, 0, 0});
        if (disabled_names.count(cpu)) current_core->disabled = true;
    }
    return dberr_none;
}

dberr FakeServer::declare_options(int argc, char** argv, void* reserved) {
    if (journal) journal->push_back("declare_options");
    static_cast<void>(dbserv::declare_options(argc, argv, reserved));  // the base only declares its items
    return declare_answer;
}

dberr FakeServer::run_standalone(int, char**, int*, char***) { return standalone_answer; }

dberr FakeServer::add_server_properties(TCS_ENTITY* entity) {
    entity->setBoolItem("RMT_FakeServer", true);
    return server_properties_answer;
}

FakeServer::~FakeServer() {
    // Written before the base destructor runs, so a core deleted there would appear after this
    // entry. The journal has to outlive both.
    if (journal) journal->push_back("server deleted");
}

bool ScriptCommandExists(const char* name) {
    // dbs_find_command takes a writable char pointer, so it gets a copy and the caller's text
    // stays untouched. The name must not be null.
    std::string copy = name;
    return dbs_find_command(copy.data()) != nullptr;
}

// Gives a bare core what breakpoint tests need: an instruction pattern, a breakpoint table, a
// register list with pc and a halted status. The core must already have its process, since the
// status is set on that.
void PrepareBreakpointCore(dbcpu* core) {
    static const uint8_t bkpt[] = {0x70, 0x00, 0x20, 0xe1};
    MVALUE pattern{};
    std::memcpy(pattern.bytes, bkpt, sizeof bkpt);
    pattern.size = sizeof bkpt;
    core->breakpoint_instruction = pattern;
    // The result is dropped. On a FakeCpu this still goes through its override, so a journal gets
    // an entry and a swbp_answer other than dberr_none leaves the core without the base's table.
    static_cast<void>(core->init_swbp_table());
    core->set_register_lists(new dbreg("pc", 15, 4, 0), nullptr);
    SetProcessStatus(core->process, StatHalted);
}
