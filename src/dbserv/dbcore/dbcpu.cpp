/*
 * Gives a debugged core its common state and its default behaviour, which a back end refines.
 * Status questions rest on is_inaccessible, is_powered_off and is_halted; memory access passes to
 * the target_ calls; optional features answer dberr_not_supported or dberr_unimplemented, and
 * hooks with nothing to do answer success. The core owns its register and alias lists, indexed by
 * two hash tables that must be rebuilt whenever the lists change. Its settings are declared from
 * the current fields and later read back into them. Entity ids derive from the pid of the process
 * record.
 */
#include "dbserv/dbcore/dbcpu.h"

#include <cstring>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbregdef_names.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/dbcore/run_control_observer.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

dbcpu::dbcpu() {
    dbhash_table_init(&register_table);
    dbhash_table_init(&alias_table);
    dbhash_table_init(&register_cache);
    // The instruction a software breakpoint plants until the back end's
    // init_core sets its own; host byte order, no width yet.
    const uint32_t placeholder = 0xdeadc0deu;
    std::memcpy(breakpoint_instruction.bytes, &placeholder, sizeof placeholder);
    breakpoint_instruction.size = 0;
}

dbcpu::~dbcpu() {
    delete architecture;
    free_regions();
    free_register_groups();
    dbreg_cache_clear(&register_cache);
    delete register_list;
    delete alias_list;
    gen_free_hook(display_name);
    gen_free_hook(label_text);
    gen_free_hook(status_text);
    gen_free_hook(held_back_register);
    // The core's process record goes with the core.
    FreeProcess(process);
    db_delete_followers(next);
}

// Ends in apply_config, so one call refreshes all three settings. Text that does not compare equal
// to "big endian" selects 0.
dberr dbcpu::read_config() {
    byte_order = gen_strequal(get_config_string("endianness"), "big endian") ? 1 : 0;
    return apply_config();
}

// Leaves byte_order alone; that one is taken over in read_config.
dberr dbcpu::apply_config() {
    syscall_servicing = static_cast<uint32_t>(get_config_int("syscalls"));
    bpstep = static_cast<uint32_t>(get_config_int("bpstep"));
    return dberr_none;
}

bool dbcpu::is_inaccessible() { return false; }
bool dbcpu::is_powered_off() { return false; }
// Just the low byte of is_halted counts: an answer of 0x100 means not halted. The halt question
// comes last and is skipped for a core that is inaccessible or powered off.
bool dbcpu::is_running() { return !is_inaccessible() && !is_powered_off() && (is_halted() & 0xff) == 0; }
// Asks for the halt state without the access and power checks that is_running makes first.
bool dbcpu::halted_now() { return (is_halted() & 0xff) != 0; }

dberr dbcpu::target_memory_read64(int32_t, uint64_t, uint32_t, uint32_t, uint8_t*) { return dberr_not_supported; }
dberr dbcpu::memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width, uint8_t* buffer) {
    return target_memory_read(space, address, count, width, buffer);
}
// The 32-bit and 64-bit forms do not convert into each other. A core that supplies just the 32-bit
// target access answers dberr_not_supported here, even for an address that would fit in 32 bits.
dberr dbcpu::memory_read64(int32_t space, uint64_t address, uint32_t count, uint32_t width, uint8_t* buffer) {
    return target_memory_read64(space, address, count, width, buffer);
}
dberr dbcpu::target_memory_write64(int32_t, uint64_t, uint32_t, uint32_t, const uint8_t*) {
    return dberr_not_supported;
}
dberr dbcpu::memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width, const uint8_t* data) {
    return target_memory_write(space, address, count, width, data);
}
dberr dbcpu::memory_write64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                              const uint8_t* data) {
    return target_memory_write64(space, address, count, width, data);
}

// The order sets the precedence: no access hides power off, and power off hides a halt.
// StatRunning is left for exactly the case in which is_running holds.
dberr dbcpu::update_stop_status() {
    int32_t status = StatRunning;
    if (is_inaccessible()) {
        status = StatNoAccess;
    } else if (is_powered_off()) {
        status = StatPowerOff;
    } else if (is_halted() & 0xff) {
        status = StatHalted;
    }
    SetProcessStatus(process, status);
    return dberr_none;
}

dberr dbcpu::status_sent() { return dberr_none; }
bool dbcpu::is_halt_source() { return false; }
int32_t dbcpu::halt_cause_core() { return -1; }
bool dbcpu::takes_part_in_sync() { return !disabled; }
bool dbcpu::classifies_exec_break() { return false; }
bool dbcpu::exec_break_is_foreign() { return false; }
bool dbcpu::counts_for_pending_halt() { return true; }
bool dbcpu::accepts_syscall_bp_copy() { return true; }
dberr dbcpu::hw_breakpoint_set(uint32_t*, const dbhw_bp_request&) { return dberr_not_supported; }
dberr dbcpu::hw_breakpoint_remove(uint32_t) { return dberr_not_supported; }
dberr dbcpu::hw_breakpoint_remove_at(uint64_t) { return dberr_not_supported; }
dberr dbcpu::prepare_download() { return dberr_none; }
// Either pointer may be null; a caller that passes one gets 0 and not an unset word.
dberr dbcpu::status_detail(uint32_t* first, uint32_t* second) {
    if (first) *first = 0;
    if (second) *second = 0;
    return dberr_none;
}
// The flag is not written here, so a caller has to check the answer before reading it.
dberr dbcpu::hw_breakpoint_lift(uint64_t, bool*) { return dberr_not_supported; }
dberr dbcpu::hw_breakpoint_restore(uint64_t) { return dberr_not_supported; }
bool dbcpu::code_cross_endian() { return false; }
dberr dbcpu::syscall_bp_copied() { return dberr_none; }

// Hands out the list heads without giving them away: the core still deletes them, and
// set_register_lists makes them invalid.
dberr dbcpu::register_lists(dbreg** registers, dbreg_alias** aliases) {
    if (registers) *registers = register_list;
    if (aliases) *aliases = alias_list;
    return dberr_none;
}

// A register hides an alias of the same name. An alias is followed one level only, because its
// target is looked up among the registers: an alias that names another alias gives null.
dbreg* dbcpu::find_register(const char* reg_name) const {
    if (auto* reg = static_cast<dbreg*>(dbhash_find(&register_table, reg_name))) return reg;
    auto* alias = static_cast<dbreg_alias*>(dbhash_find(&alias_table, reg_name));
    if (!alias || !alias->target_name) return nullptr;
    return static_cast<dbreg*>(dbhash_find(&register_table, alias->target_name));
}

// Takes both lists over. The old ones are deleted first, so the lists already held must not be
// passed in again, and register pointers obtained earlier become invalid. The tables are emptied
// before the inserts because they still refer to the deleted entries.
void dbcpu::set_register_lists(dbreg* registers, dbreg_alias* aliases) {
    delete register_list;
    delete alias_list;
    dbhash_table_init(&register_table);
    dbhash_table_init(&alias_table);
    register_list = registers;
    alias_list = aliases;
    dbhash_insert_list(&register_table, registers);
    dbhash_insert_list(&alias_table, aliases);
}

// The fields as they stand now become the default texts, so byte_order, syscall_servicing and
// bpstep must have their initial values before this call. No value text is added, so
// get_config_string answers null for these items until something adds one.
dberr dbcpu::declare_config_items() {
    auto* endianness =
        new dbconfig_item("endianness", DBCONFIG_CHOICE, byte_order == DB_BIG_ENDIAN ? "big endian" : "little endian",
                          1, 0);
    // The choice texts have to match the text that read_config compares with; a changed spelling
    // here must be changed there too.
    dbconfig_item_add_choice(endianness, "little endian");
    dbconfig_item_add_choice(endianness, "big endian");
    add_config_item(endianness);
    add_config_item(new dbconfig_item("syscalls", DBCONFIG_ON_OFF, syscall_servicing ? "on" : "off", 2, 0));
    add_config_item(new dbconfig_item("bpstep", DBCONFIG_ON_OFF, bpstep ? "on" : "off", 2, 0));
    return dberr_none;
}

dberr dbcpu::init_core() { return dberr_none; }

dberr dbcpu::register_group_op54() { return dberr_unimplemented; }
dberr dbcpu::register_group_op55() { return dberr_unimplemented; }
// Belongs after init_core, since the table is built with breakpoint_instruction, which has size 0
// until the back end sets it. The existing table goes in as an argument and whatever comes back
// replaces it, null included, which is reported as a failure.
dberr dbcpu::init_swbp_table() {
    if (!process) return dberr_failure;
    process->swbp_table = NewSwbpTable(process->swbp_table, process->pid, 50, breakpoint_instruction);
    return process->swbp_table ? dberr_none : dberr_failure;
}

dberr dbcpu::trace_arch_code(int32_t default_code, int32_t* code) {
    if (code) *code = default_code;
    return dberr_none;
}
dberr dbcpu::trace_probe_support(TraceProbeResult*) { return dberr_not_supported; }
TraceSession* dbcpu::trace_create_session(TraceProbeResult*) {
    return dbserv_trace().create_trace_session(process ? process->pid : 0);
}
// Takes no attach options: null or empty text succeeds, and other text is refused.
dberr dbcpu::trace_attach(const char* text) { return text && *text ? dberr_bad_arg : dberr_none; }
dberr dbcpu::trace_end_session() { return dberr_none; }
dberr dbcpu::trace_set_trigger_position(double) { return dberr_not_supported; }
dberr dbcpu::trace_aux_op1(uint32_t, uint32_t, uint32_t) { return dberr_not_supported; }
dberr dbcpu::trace_aux_op2(const void*) { return dberr_not_supported; }
dberr dbcpu::trace_enable() { return dberr_not_supported; }
dberr dbcpu::trace_disable() { return dberr_not_supported; }
dberr dbcpu::trace_data_info(uint32_t*, uint32_t*, bool*, float*) { return dberr_not_supported; }
dberr dbcpu::trace_retrieve_data(uint32_t*, uint32_t, uint32_t*, uint8_t*, uint64_t) { return dberr_not_supported; }

// Releases what the result holds; the result record itself stays with the caller.
void trace_probe_result_free(TraceProbeResult* probe) {
    if (!probe) return;
    gen_free_and_clear(&probe->buffer);
    gen_free_and_clear(&probe->config_name);
}

// Identity mapping, for a core whose addresses need no translation. Unlike in status_detail, both
// output pointers must be valid.
dberr dbcpu::translate_address(int32_t space, uint64_t address, int32_t* space_out, uint64_t* address_out) {
    *space_out = space;
    *address_out = address;
    return dberr_none;
}
dberr dbcpu::get_pipeline_annotation() { return dberr_not_supported; }
dberr dbcpu::get_icache_annotation() { return dberr_not_supported; }
dberr dbcpu::get_dcache_annotation() { return dberr_not_supported; }
dberr dbcpu::get_cache_info() { return dberr_not_supported; }
dberr dbcpu::get_cache_data() { return dberr_not_supported; }
dberr dbcpu::find_cache_entries() { return dberr_not_supported; }
dberr dbcpu::profile_start(const char*, uint32_t) { return dberr_none; }
dberr dbcpu::profile_stop() { return dberr_none; }
dberr dbcpu::set_program_arguments(int32_t, char**, char**) { return dberr_none; }
dberr dbcpu::before_register_write_num(uint32_t, uint64_t) { return dberr_none; }
dberr dbcpu::before_register_write_name(const char*, uint64_t) { return dberr_none; }
dberr dbcpu::after_register_write_num(uint32_t, uint64_t) { return dberr_none; }
dberr dbcpu::after_register_write_name(const char*, uint64_t) { return dberr_none; }

int32_t dbcpu::classify_resume_address(uint64_t) { return 1; }
uint32_t dbcpu::extra_download_flags() { return 0; }
dberr dbcpu::run_core(int32_t flag) { return target_run(flag); }
dberr dbcpu::load_hook_a() { return dberr_unimplemented; }
bool dbcpu::load_hook_b() { return true; }
// Without an architecture object there is nothing to reset, and that counts as success.
dberr dbcpu::reset_exec_mode() { return architecture ? architecture->reset_exec_mode() : dberr_none; }
bool dbcpu::attach_hook() { return true; }
dberr dbcpu::add_cpu_properties(TCS_ENTITY*) { return dberr_none; }
dberr dbcpu::add_address_space_properties(TCS_ENTITY*) { return dberr_none; }
dberr dbcpu::add_thread_properties(TCS_ENTITY*) { return dberr_none; }
dberr dbcpu::add_group_properties(TCS_ENTITY*) { return dberr_none; }
dberr dbcpu::download(uint32_t, uint32_t, uint32_t) { return dberr_unimplemented; }
dberr dbcpu::handle_syscall(uint32_t) { return dberr_unimplemented; }
void dbcpu::after_attach() {}
void dbcpu::after_detach() {}
dberr dbcpu::halt_cause(bool*) { return dberr_unimplemented; }
dberr dbcpu::syscall_bp_set() { return dberr_unimplemented; }
int32_t dbcpu::default_code_space() { return DB_SPACE_CODE; }
dberr dbcpu::get_tlb_info(TLB_INFO*) { return dberr_unimplemented; }
dberr dbcpu::get_tlb_data(int32_t, TLB_DATA*) { return dberr_unimplemented; }
bool dbcpu::runs_itself() { return false; }
dberr dbcpu::run_override() { return dberr_unimplemented; }
dberr dbcpu::rom_to_ram_copied() { return dberr_unimplemented; }
bool dbcpu::has_post_syscall_action() { return false; }
rc_group_action* dbcpu::post_syscall_action() { return nullptr; }
dbreg* dbcpu::find_dynamic_register(const char*) { return nullptr; }
dberr dbcpu::syscall_hook(uint32_t) { return dberr_unimplemented; }

char* dbcpu::register_definition_file(char** predefines) {
    // Cleared before the process check, so the caller finds null and not an unset pointer when
    // there is no process.
    if (predefines) *predefines = nullptr;
    if (!process) return nullptr;
    return register_definition_file_name(process->cpu_type, 0, 0, predefines);
}

dberr dbcpu::frc_thread_entity_init(TCS_ENTITY* entity) {
    run_control_observer* run_control = dbserv_run_control();
    // Without a run control observer the entity simply gets no extra items, which is not an error.
    return run_control ? run_control->add_thread_items(*this, entity) : dberr_none;
}

void dbcpu::set_label(const char* text) {
    // The same pointer, including null for null, counts as unchanged; null against a text counts
    // as changed; two texts are compared by content. It must be worked out before the old label is
    // replaced below.
    bool changed = text != label_text && (!text || !label_text || gen_strcmp(text, label_text) != 0);
    // Copied before the old label goes: text may be the stored label itself.
    gen_replace_owned(&label_text, gen_strdup(text));
    // Sent after the new label is stored, so a query that the notification triggers finds the new
    // text.
    if (changed) dbserv_host().notify_entity_changed_slow(address_space_entity_id());
}

// Unlike set_label, this sends no notification.
void dbcpu::set_name2(const char* text) { gen_strreplace(&status_text, text); }

// The id is built on first use and then kept, so the process record must be in place before the
// first call; without one the number is 0.
TCS_ID dbcpu::cpu_entity_id() {
    if (cpu_entity == TCS_ID_INVALID) {
        cpu_entity = TCS_ID(process ? process->pid : 0, TCS_ENTITY_TYPE_CPU, 0, false);
    }
    return cpu_entity;
}

// Takes its number from the cached CPU id, as the address space id does, so the three agree even
// if the process record changes later.
TCS_ID dbcpu::application_entity_id() {
    return TCS_ID(cpu_entity_id().getNumber(), TCS_ENTITY_TYPE_APPLICATION, 0, false);
}

TCS_ID dbcpu::address_space_entity_id() {
    return TCS_ID(cpu_entity_id().getNumber(), TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false);
}

// Built anew on each call from the current pid, not from the cached CPU id.
TCS_ID dbcpu::thread_entity_id() {
    return TCS_ID(process ? process->pid : 0, TCS_ENTITY_TYPE_THREAD, 0, false);
}
