// dbcpu: the server framework's model of one target core.
//
// The request layer, the run control and the entity builder reach a core
// only through these virtual operations; a target back end derives from
// dbcpu and implements the target access. The base answers what a core
// without the feature answers (dberr_not_supported, or
// dberr_unimplemented where the caller then does the generic thing).
// Cores are created by the server's AddCore and owned by its core list:
// deleting a core deletes the cores after it. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbconfigurable.h"
#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbreg.h"
#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_records.h"
#include "tcserv/tcs_entity.h"

class DBTraceSession;
class dbarch;
struct dbprocess;

// Memory spaces are single characters.
enum : int32_t {
    DB_SPACE_CODE = ' ',  // default code space; code breakpoints live here
    DB_SPACE_DATA = '@',  // where the request layer reads target data
};

// Byte orders of cores and of the server's defaults.
enum : int32_t {
    DB_BYTE_ORDER_UNKNOWN = -1,
    DB_LITTLE_ENDIAN = 0,
    DB_BIG_ENDIAN = 1,
};

// What a core says about its trace support for its CPU entity.
struct dbtrace_info {
    int32_t arch;   // trace architecture code; -1: trace unavailable
    void* buffer;   // owned; freed by whoever made the record
    const char* reason;  // why trace is unavailable; stays the core's
};

class dbcpu : public dbconfigurable {
public:
    dbcpu();
    // Deletes the cores that follow in the core list too.
    ~dbcpu() override;

    // --- Configuration.
    int32_t read_config() override;
    int32_t apply_config() override;

    // --- Run state.
    virtual int32_t target_reset(int32_t mode) = 0;
    // A boolean in the low byte.
    virtual int32_t is_halted() = 0;
    virtual bool is_inaccessible();
    virtual bool is_powered_off();
    virtual bool is_running();
    virtual bool halted_now();
    virtual int32_t target_halt() = 0;
    virtual int32_t target_run(int32_t flag) = 0;
    virtual int32_t target_singlestep() = 0;

    // --- Memory: count elements of width bytes; buffer holds count * width.
    virtual int32_t target_memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                       uint8_t* buffer) = 0;
    virtual int32_t target_memory_read64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                         uint8_t* buffer);
    virtual int32_t memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width, uint8_t* buffer);
    virtual int32_t memory_read64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                  uint8_t* buffer);
    virtual int32_t target_memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                        const uint8_t* data) = 0;
    virtual int32_t target_memory_write64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                          const uint8_t* data);
    virtual int32_t memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                 const uint8_t* data);
    virtual int32_t memory_write64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                   const uint8_t* data);

    // --- Stops and the run control.
    virtual int32_t fixup_after_stop(int32_t stop_kind) = 0;
    // Sets the process status from the run state; answers 0.
    virtual int32_t update_stop_status();
    virtual int32_t status_sent();
    virtual bool is_halt_source();
    virtual int32_t halt_cause_core();
    virtual bool takes_part_in_sync();
    virtual bool classifies_exec_break();
    virtual bool exec_break_is_foreign();
    virtual bool counts_for_pending_halt();
    virtual bool accepts_syscall_bp_copy();
    virtual int32_t hw_breakpoint_remove(uint32_t id);
    virtual int32_t hw_breakpoint_remove_at(uint64_t address);
    virtual int32_t prepare_download();
    virtual int32_t status_detail(uint32_t* first, uint32_t* second);
    virtual int32_t hw_breakpoint_lift(uint64_t address, bool* lifted);
    virtual int32_t hw_breakpoint_restore(uint64_t address);
    virtual bool code_cross_endian();
    virtual int32_t syscall_bp_copied();

    // --- Registers: the descriptor and alias lists; answers 0.
    virtual int32_t register_lists(dbreg** registers, dbreg_alias** aliases);

    // --- Configuration items and set-up.
    virtual int32_t declare_config_items();
    virtual int32_t init_core();
    // Releases what a stop left behind at shutdown; the core has no
    // process record afterwards.
    virtual int32_t cleanup_after_stop();
    virtual int32_t register_group_op54();
    virtual int32_t register_group_op55();
    // Creates the core's software-breakpoint table; non-zero on failure.
    virtual int32_t init_swbp_table();

    // --- Trace: this framework's cores offer none by default.
    virtual int32_t trace_arch_code(int32_t default_code, int32_t* code);
    // 0 when the record was filled.
    virtual int32_t trace_probe_support(dbtrace_info* info);
    // A new trace session for the core's pid, or null.
    virtual DBTraceSession* trace_create_session();
    virtual int32_t trace_attach(const char* text);
    virtual int32_t trace_end_session();
    virtual int32_t trace_set_trigger_position();
    virtual int32_t trace_aux_op1();
    virtual int32_t trace_aux_op2();
    virtual int32_t trace_enable();
    virtual int32_t trace_disable();
    virtual int32_t trace_data_info();
    virtual int32_t trace_retrieve_data();

    // --- Addresses, caches, profiles, registers around writes.
    virtual int32_t translate_address(int32_t space, uint64_t address, int32_t* space_out, uint64_t* address_out);
    virtual int32_t get_pipeline_annotation();
    virtual int32_t get_icache_annotation();
    virtual int32_t get_dcache_annotation();
    virtual int32_t get_cache_info();
    virtual int32_t get_cache_data();
    virtual int32_t find_cache_entries();
    virtual int32_t profile_start(const char* file, uint32_t rate);
    virtual int32_t profile_stop();
    virtual int32_t set_program_arguments(int32_t argc, char** argv, char** environment);
    virtual int32_t before_register_write_num(uint32_t number, uint64_t value);
    virtual int32_t before_register_write_name(const char* name, uint64_t value);
    virtual int32_t after_register_write_num(uint32_t number, uint64_t value);
    virtual int32_t after_register_write_name(const char* name, uint64_t value);

    // --- Resume, download and attach.
    virtual int32_t classify_resume_address(uint64_t pc);
    virtual uint32_t extra_download_flags();
    virtual int32_t run_core(int32_t flag);
    virtual int32_t load_hook_a();
    virtual bool load_hook_b();
    virtual bool attach_hook();
    virtual int32_t add_cpu_properties(TCS_ENTITY* entity);
    virtual int32_t add_address_space_properties(TCS_ENTITY* entity);
    virtual int32_t add_thread_properties(TCS_ENTITY* entity);
    virtual int32_t add_group_properties(TCS_ENTITY* entity);
    virtual int32_t download(uint32_t x86_poke, uint32_t x86_load_reset, uint32_t steps);
    virtual int32_t handle_syscall();
    virtual void after_attach();
    virtual void after_detach();
    virtual int32_t halt_cause(bool* keep_in_syscall);
    virtual int32_t syscall_bp_set();
    virtual int32_t default_code_space();
    virtual int32_t get_tlb_info(TLB_INFO* info);
    virtual int32_t get_tlb_data(int32_t entry, TLB_DATA* data);
    virtual bool runs_itself();
    virtual int32_t run_override();
    virtual int32_t rom_to_ram_copied();
    virtual bool has_post_syscall_action();
    virtual const char* post_syscall_action();
    // A descriptor for a name that is not in the register table, or null.
    virtual dbreg* find_dynamic_register(const char* reg_name);
    virtual int32_t syscall_hook();
    // Stores a copy of text (or none); a change reports the core's Address
    // Space entity as changed after the slow delay.
    virtual void set_label(const char* text);
    // The relative path of the front end's register-definition file for
    // the process's processor id, or null; with predefines given, also
    // its preprocessor predefines. The caller frees both texts.
    virtual char* register_definition_file(char** predefines);
    // Adds the run control's items to the core's Thread entity; non-zero
    // drops the entity.
    virtual int32_t frc_thread_entity_init(TCS_ENTITY* entity);

    // --- Accessors.
    // The descriptor of name: from the register table, else through an
    // alias (an alias of an alias is not followed); null when neither.
    dbreg* find_register(const char* reg_name) const;
    // Takes both lists over (either may be null) and indexes them; lists
    // set before are deleted.
    void set_register_lists(dbreg* registers, dbreg_alias* aliases);
    const char* label() const { return label_text; }
    const char* name2() const { return status_text; }
    void set_name2(const char* text);
    // Made from the process's pid on first use, then kept.
    TCS_ID cpu_entity_id();
    TCS_ID application_entity_id();
    TCS_ID address_space_entity_id();
    TCS_ID thread_entity_id();

    dbcpu* next = nullptr;
    char* display_name = nullptr;
    uint32_t core_number = 0;
    int32_t byte_order = DB_BYTE_ORDER_UNKNOWN;
    dbprocess* process = nullptr;  // freed with the core
    TCS_ID cpu_entity = TCS_ID_INVALID;
    MVALUE breakpoint_instruction;
    uint32_t download_block_size = 4096;
    uint32_t syscall_servicing = 1;
    uint32_t hw_syscall_breakpoint = 0;
    uint32_t bpstep = 0;
    uint32_t bpstep_breakpoint = 0xffffffffu;  // none
    uint32_t no_sw_syscall_breakpoint = 0;
    uint32_t pc_32bit = 0;
    bool front_end_syscall_answer = false;
    bool stepint = false;
    char* label_text = nullptr;
    char* status_text = nullptr;
    dbarch* architecture = nullptr;
    DBTraceSession* trace_session = nullptr;
    dbhash_table register_table;
    dbhash_table alias_table;
    dbreg* register_list = nullptr;     // owned, in defining order
    dbreg_alias* alias_list = nullptr;  // owned, in defining order
    dbhash_table register_cache;
    bool has_hw_breakpoints = false;  // the first capability flag; the only one read
    bool disabled = false;
    bool disable_request = false;
    bool syscall_flags[4] = {false, false, false, true};
    bool front_end_rom_copy_download = false;
    bool individual_run_control = false;
    bool step_off = false;
    // Filled by the breakpoint fix-up set-up.
    uint64_t bp_fixup_addresses[3] = {0, 0, 0};
    bool bp_fixup_set = false;
};
