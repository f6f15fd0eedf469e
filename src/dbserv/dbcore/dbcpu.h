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
#include "dbserv/infint/infint.h"
#include "dbserv/infint/regbuf.h"
#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_records.h"
#include "tcserv/tcs_entity.h"

class TraceSession;
class dbarch;
struct DBSERV_BP_INFO;
struct dbnamed_item;
struct dbprocess;
struct dbswbp_entry;
struct dbswbp_table;
struct rc_group_action;

// What a hardware breakpoint is to do; the request layer fills it (zeroed
// first) and the core's hw_breakpoint_set reads it.
enum : uint32_t {
    DBHWBP_EXEC_ADDRESS = 0x1,
    DBHWBP_EXEC_END = 0x8,
    DBHWBP_EXEC_MASK = 0x10,
    DBHWBP_DATA_ADDRESS = 0x1002,
    DBHWBP_DATA_END = 0x40,
    DBHWBP_DATA_MASK = 0x80,
    DBHWBP_COMPARE = 0x204,
    DBHWBP_ACCESS_SIZE = 0x800,
    DBHWBP_COUNT = 0x2000,
    DBHWBP_OPTION_100 = 0x8000,
    DBHWBP_OPTION_200 = 0x10000,
    DBHWBP_OPTION_400 = 0x20000,
};

struct dbhw_bp_request {
    uint32_t flags;  // which fields below are valid (DBHWBP_ bits)
    uint64_t exec_address;
    uint64_t exec_end_or_mask;
    uint32_t exec_size;
    uint64_t data_address;
    uint64_t data_end_or_mask;
    infint compare_value;  // width: access size x 8
    infint compare_mask;
    uint8_t access_size;
    uint8_t access_kind;  // bit 0 read, bit 1 write
    uint32_t count;       // pass count when above 1
    uint8_t trailing[2];
};

// A named register group: copies of its members' names, in order.
struct dbreg_group {
    uint32_t count;
    char** names;
};

// One shared memory object (named item) as a core maps it. The region
// belongs to its core; the item lists it too.
struct dbregion {
    dbnamed_item* item;
    uint64_t base;  // the item's address in this core's address space
    dbswbp_table* swbp_table;  // owned
    dbregion* next;            // the core's next region
};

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

class UtdlSession;
struct UtdlGlobalCondition;

// What a core's trace probe says about its trace support: for its CPU
// entity, the server information and a new trace session. Whoever made
// the record releases it with trace_probe_result_free.
struct TraceProbeResult {
    int32_t arch = -1;              // probe value (trace architecture code); -1: trace unavailable
    void* buffer = nullptr;         // owned by the record (gen_calloc_hook)
    const char* reason = nullptr;   // why trace is unavailable; stays the core's
    char* config_name = nullptr;    // owned by the record (gen_calloc_hook); may stay null
    // The session's UTDL hooks (see utdl.h); null when the core has none.
    int32_t (*utdl_apply)(UtdlSession* session, UtdlGlobalCondition* conditions, int32_t count) = nullptr;
    int32_t (*utdl_translate)(UtdlSession* session, UtdlGlobalCondition** conditions, int32_t* count) = nullptr;
};

// Frees what the record owns and empties those members.
void trace_probe_result_free(TraceProbeResult* probe);

class dbcpu : public dbconfigurable {
public:
    dbcpu();
    // Deletes the cores that follow in the core list too.
    ~dbcpu() override;

    // --- Configuration.
    dberr read_config() override;
    dberr apply_config() override;

    // --- Run state.
    virtual dberr target_reset(int32_t mode) = 0;
    // A boolean in the low byte.
    virtual int32_t is_halted() = 0;
    virtual bool is_inaccessible();
    virtual bool is_powered_off();
    virtual bool is_running();
    virtual bool halted_now();
    virtual dberr target_halt() = 0;
    virtual dberr target_run(int32_t flag) = 0;
    virtual dberr target_singlestep() = 0;

    // --- Raw register access of the back end: the whole register of the
    // descriptor, value sized to its size (read) or holding it (write).
    virtual dberr target_register_read(dbreg* reg, regbuf* value) = 0;
    virtual dberr target_register_write(dbreg* reg, const regbuf* value) = 0;

    // --- Memory: count elements of width bytes; buffer holds count * width.
    virtual dberr target_memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                       uint8_t* buffer) = 0;
    virtual dberr target_memory_read64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                         uint8_t* buffer);
    virtual dberr memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width, uint8_t* buffer);
    virtual dberr memory_read64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                  uint8_t* buffer);
    virtual dberr target_memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                        const uint8_t* data) = 0;
    virtual dberr target_memory_write64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                          const uint8_t* data);
    virtual dberr memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                 const uint8_t* data);
    virtual dberr memory_write64(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                                   const uint8_t* data);

    // --- Stops and the run control.
    virtual dberr fixup_after_stop(int32_t stop_kind) = 0;
    // Sets the process status from the run state; answers 0.
    virtual dberr update_stop_status();
    virtual dberr status_sent();
    virtual bool is_halt_source();
    virtual int32_t halt_cause_core();
    virtual bool takes_part_in_sync();
    virtual bool classifies_exec_break();
    virtual bool exec_break_is_foreign();
    virtual bool counts_for_pending_halt();
    virtual bool accepts_syscall_bp_copy();
    // Places a hardware breakpoint; its id goes to *id.
    virtual dberr hw_breakpoint_set(uint32_t* id, const dbhw_bp_request& request);
    virtual dberr hw_breakpoint_remove(uint32_t id);
    virtual dberr hw_breakpoint_remove_at(uint64_t address);
    virtual dberr prepare_download();
    virtual dberr status_detail(uint32_t* first, uint32_t* second);
    // Takes the software breakpoint at (space, address) out for a while
    // (*lifted set when one was); swbp_restore plants it again.
    virtual dberr swbp_lift(int32_t space, uint64_t address, bool* lifted);
    virtual dberr swbp_restore(int32_t space, uint64_t address);
    virtual dberr hw_breakpoint_lift(uint64_t address, bool* lifted);
    virtual dberr hw_breakpoint_restore(uint64_t address);
    virtual bool code_cross_endian();
    virtual dberr syscall_bp_copied();
    // Whether the halted core stands at its process's system-call
    // breakpoint; the pc read goes to *pc when given.
    virtual bool stopped_at_expected_pc(infint* pc);
    // Whether the core's last stop came because it could not execute the
    // instruction it stood on (the back end has said where and why): a
    // step that ends so has stepped nowhere.
    virtual bool stopped_unable_to_execute();

    // --- Registers: the descriptor and alias lists; answers 0.
    virtual dberr register_lists(dbreg** registers, dbreg_alias** aliases);
    // The register a 32-bit word number names, with the word's byte offset
    // in the register (negative for a big-endian register whose size is
    // not a multiple of 4); null when none.
    virtual dbreg* register_by_number(uint32_t number, int32_t* offset);

    // --- Configuration items and set-up.
    virtual dberr declare_config_items();
    virtual dberr init_core();
    // Releases what a stop left behind at shutdown; the core has no
    // process record afterwards.
    virtual dberr cleanup_after_stop();
    // Register groups by index: create from names (all must exist),
    // delete, read (an array of count regbufs the caller owns, sized and
    // read in order) and write (one value per member).
    virtual dberr register_group_create(uint32_t count, const char* const* names, uint32_t* index);
    virtual dberr register_group_delete(uint32_t index);
    virtual dberr register_group_read(uint32_t index, regbuf** values, uint32_t* count);
    virtual dberr register_group_write(uint32_t index, const regbuf* values);
    virtual dberr register_group_op54();
    virtual dberr register_group_op55();
    // Memory filled with a pattern of width bytes (a divisor of 4096), or
    // copied; count units of width bytes.
    virtual dberr block_fill(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                               const uint8_t* pattern);
    virtual dberr block_copy(int32_t source_space, uint64_t source, int32_t destination_space,
                               uint64_t destination, uint32_t count, uint32_t width);
    // Creates the core's software-breakpoint table; non-zero on failure.
    virtual dberr init_swbp_table();
    // Software breakpoints in the table the address belongs to (the
    // process's, or a region's). shared is 0 for a breakpoint of this
    // core's own (owned by its pid when the core has regions), 3 for one
    // every core shares. 0 success, 1 failure.
    virtual dberr swbp_set(int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t shared);
    virtual dberr swbp_remove(int32_t space, uint64_t address, int32_t shared);
    // The same for the front end's breakpoints (its requests, scripts and
    // group triggers): counted apart from the server's own at the same
    // place (the system-call breakpoint, a step's temporary breakpoint),
    // so that removing one side's never takes out the other's.
    dberr front_end_swbp_set(int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t shared);
    dberr front_end_swbp_remove(int32_t space, uint64_t address, int32_t shared);
    // Whether the front end holds a reference to the entry's breakpoint
    // (set with that shared flag).
    bool front_end_holds(const dbswbp_entry& entry, int32_t shared) const;
    // The entry of (space, address), else a free one (refcount 0);
    // dberr_failure when there is neither.
    virtual dberr swbp_find(int32_t space, uint64_t address, dbswbp_entry** entry);
    // Forgets every breakpoint of the core's tables; answers 0.
    virtual dberr swbp_free_all();

    // --- Trace: this framework's cores offer none by default (the
    // operations answer 5, not supported). 0 is success.
    virtual dberr trace_arch_code(int32_t default_code, int32_t* code);
    // 0 when the core offers trace and the record was filled.
    virtual dberr trace_probe_support(TraceProbeResult* info);
    // A new trace session for the core's pid (the trace service's
    // DBTraceSession, made through the trace port), or null. The caller
    // records it in trace_session.
    virtual TraceSession* trace_create_session(TraceProbeResult* probe);
    virtual dberr trace_attach(const char* text);
    virtual dberr trace_end_session();
    // fraction: where the trigger sits in the buffer, 0.0 to 1.0.
    virtual dberr trace_set_trigger_position(double fraction);
    virtual dberr trace_aux_op1(uint32_t a, uint32_t b, uint32_t c);
    // arch_union: the 108-byte architecture union of the target data, or
    // null.
    virtual dberr trace_aux_op2(const void* arch_union);
    virtual dberr trace_enable();
    virtual dberr trace_disable();
    virtual dberr trace_data_info(uint32_t* num_packets, uint32_t* trigger, bool* buffer_wrapped, float* frequency);
    // Copies at most *num packets from *start into view (view_size bytes,
    // never more), updating *start and *num to what was copied.
    virtual dberr trace_retrieve_data(uint32_t* start, uint32_t num_probe, uint32_t* num, uint8_t* view,
                                        uint64_t view_size);

    // --- Addresses, caches, profiles, registers around writes.
    virtual dberr translate_address(int32_t space, uint64_t address, int32_t* space_out, uint64_t* address_out);
    virtual dberr get_pipeline_annotation();
    virtual dberr get_icache_annotation();
    virtual dberr get_dcache_annotation();
    virtual dberr get_cache_info();
    virtual dberr get_cache_data();
    virtual dberr find_cache_entries();
    virtual dberr profile_start(const char* file, uint32_t rate);
    virtual dberr profile_stop();
    virtual dberr set_program_arguments(int32_t argc, char** argv, char** environment);
    virtual dberr before_register_write_num(uint32_t number, uint64_t value);
    virtual dberr before_register_write_name(const char* name, uint64_t value);
    virtual dberr after_register_write_num(uint32_t number, uint64_t value);
    virtual dberr after_register_write_name(const char* name, uint64_t value);

    // --- Resume, download and attach.
    virtual int32_t classify_resume_address(uint64_t pc);
    virtual uint32_t extra_download_flags();
    virtual dberr run_core(int32_t flag);
    virtual dberr load_hook_a();
    virtual bool load_hook_b();
    // Forwards to the architecture (0 without one).
    virtual dberr reset_exec_mode();
    virtual bool attach_hook();
    virtual dberr add_cpu_properties(TCS_ENTITY* entity);
    virtual dberr add_address_space_properties(TCS_ENTITY* entity);
    virtual dberr add_thread_properties(TCS_ENTITY* entity);
    virtual dberr add_group_properties(TCS_ENTITY* entity);
    virtual dberr download(uint32_t x86_poke, uint32_t x86_load_reset, uint32_t steps);
    // A target system call the generic service does not know (the call
    // identifier): 0 served, dberr_unimplemented not a call of this core.
    virtual dberr handle_syscall(uint32_t identifier);
    virtual void after_attach();
    virtual void after_detach();
    virtual dberr halt_cause(bool* keep_in_syscall);
    virtual dberr syscall_bp_set();
    virtual int32_t default_code_space();
    virtual dberr get_tlb_info(TLB_INFO* info);
    virtual dberr get_tlb_data(int32_t entry, TLB_DATA* data);
    virtual bool runs_itself();
    virtual dberr run_override();
    virtual dberr rom_to_ram_copied();
    // The group action to apply once the current system call is complete:
    // handed out once (the caller frees it with rc_group_action_free).
    virtual bool has_post_syscall_action();
    virtual rc_group_action* post_syscall_action();
    // A descriptor for a name that is not in the register table, or null.
    virtual dbreg* find_dynamic_register(const char* reg_name);
    // Milliseconds since the run-time start; dberr_not_supported unless
    // the host clock times runs.
    virtual dberr run_time(uint64_t* elapsed);
    // Told of every system call the server serves (the call identifier).
    virtual dberr syscall_hook(uint32_t identifier);
    // Stores a copy of text (or none); a change reports the core's Address
    // Space entity as changed after the slow delay.
    virtual void set_label(const char* text);
    // Regions: the named item of that name mapped at base (1 when there is
    // no such item); every region dropped (answers 0); the region holding
    // (space, address); the first region of an item.
    virtual dberr add_region(const char* item_name, uint64_t base);
    virtual dberr clear_regions();
    virtual dbregion* find_region(int32_t space, uint64_t address);
    virtual dbregion* find_region_by_object(dbnamed_item* item);

    // --- Run control. reset: the target's reset, then every core's stop
    // status refreshed and the reset hooks fired. singlestep: by a
    // temporary breakpoint at the next instruction when bpstep is on, else
    // by the back end (interrupts masked when stepint is on). run: the
    // flag goes to run_core. The register cache is emptied before a step
    // and after a run started.
    dberr reset(int32_t mode);
    dberr singlestep();
    dberr run(int32_t flag);
    dberr run_default() { return run(0); }
    // Takes the temporary breakpoint of the last bpstep step out (when
    // there is one); the stop handling calls it.
    dberr remove_bpstep_breakpoint();

    // --- Registers by name (register table, alias, else
    // find_dynamic_register), through the register cache; dberr_ codes.
    // Values are regbufs of the register's size or infints of its width;
    // a register wider than 64 bits keeps all its bytes.
    void hash_registers();
    // Register table, alias, else find_dynamic_register; null for none.
    dbreg* lookup_register(const char* reg_name);
    // Sizes value (zeroed) for the register.
    dberr register_buffer_init(regbuf* value, const char* reg_name);
    dberr register_read(const char* reg_name, regbuf* value);
    dberr register_read_infint(const char* reg_name, infint* value);
    // The low 32 bits; value may be null.
    dberr register_read_u32(const char* reg_name, uint32_t* value);
    // A null value writes zero.
    dberr register_write(const char* reg_name, const regbuf* value);
    dberr register_write_infint(const char* reg_name, const infint& value);
    // By 32-bit word number (low 16 bits count); a word of a wider
    // register is merged into it, and held back while the core's atomic
    // register write is open.
    virtual dberr register_read_by_number(uint32_t number, infint* value);
    virtual dberr register_write_by_number(uint32_t number, const infint& value);

    // The core's atomic register-write bracket. While it is open the words
    // written by number to one register are merged and held back; the
    // merged value reaches the target when the bracket ends, when a word
    // of another register is written, and before anything could see the
    // register without it: a read or a write of it by name, another
    // open_atomic_write, and a run, step or reset of any core (which ends
    // the bracket). Each core has its own, so words of one core never
    // reach another's register.
    // Opens it (writing a value held back from an earlier bracket first).
    void open_atomic_write();
    // Writes the held-back value and closes the bracket; the write's answer.
    dberr close_atomic_write();
    // Writes the held-back value, when there is one, and leaves the bracket
    // as it was; the write's answer.
    dberr write_held_back_register();
    bool atomic_write_open() const { return atomic_write_state != 0; }

    // The register group of an index, or null.
    dbreg_group* register_group_at(uint32_t index) const;

    bool has_regions() const { return regions != nullptr; }
    // The core maps regions and an earlier core has a program loaded.
    bool is_secondary_region_core() const;
    // The relative path of the front end's register-definition file for
    // the process's processor id, or null; with predefines given, also
    // its preprocessor predefines. The caller frees both texts.
    virtual char* register_definition_file(char** predefines);
    // Adds the run control's items to the core's Thread entity; non-zero
    // drops the entity.
    virtual dberr frc_thread_entity_init(TCS_ENTITY* entity);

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
    // The id of the hardware breakpoint placed as the system-call
    // breakpoint (option -hwbpsc), for the stop that takes it out again.
    uint32_t hw_syscall_breakpoint = 0;
    uint32_t bpstep = 0;
    // The temporary breakpoint of the last bpstep step, until the stop
    // that follows it.
    uint64_t bpstep_breakpoint = 0;
    bool bpstep_breakpoint_set = false;
    uint32_t no_sw_syscall_breakpoint = 0;
    uint32_t pc_32bit = 0;
    // The back end's code of the last look at the run state (is_halted)
    // that failed, 0 after one that answered: such a look answers "not
    // halted", which says nothing about the core.
    uint32_t run_state_error = 0;
    bool front_end_syscall_answer = false;
    bool stepint = false;
    char* label_text = nullptr;
    char* status_text = nullptr;
    dbarch* architecture = nullptr;
    TraceSession* trace_session = nullptr;  // owned by the trace sessions; cleared when it ends
    dbhash_table register_table;
    dbhash_table alias_table;
    dbreg* register_list = nullptr;     // owned, in defining order
    dbreg_alias* alias_list = nullptr;  // owned, in defining order
    dbhash_table register_cache;
    // The atomic register-write bracket: 0 closed, 1 open, 2 open with the
    // merged value of held_back_register waiting.
    int32_t atomic_write_state = 0;
    char* held_back_register = nullptr;  // owned: the descriptor's name
    infint held_back_value;
    uint32_t register_group_count = 0;     // places of register_groups
    dbreg_group** register_groups = nullptr;  // by index; null: free
    bool has_hw_breakpoints = false;  // the first capability flag; the only one read
    bool disabled = false;
    bool disable_request = false;
    bool syscall_flags[4] = {false, false, false, true};
    bool front_end_rom_copy_download = false;
    bool individual_run_control = false;
    // Individual run control: a system call of the core was completed
    // while an operation held the cores (resume it at the operation's
    // end); a trigger source runs and has not been seen stopped yet.
    bool irc_resume_wanted = false;
    bool irc_trigger_watch = false;
    bool step_off = false;
    dbregion* regions = nullptr;  // newest first

private:
    // Whether the bracket holds back a value of that register.
    bool holds_back(const dbreg* reg) const;
    void free_register_groups();
    void free_regions();
    // The owner a breakpoint is recorded under: a pid for a core's own
    // breakpoint in a region, else the front end's or the server's.
    int32_t swbp_owner(int32_t shared, bool front_end) const;
    dbswbp_table* swbp_table_for(const char* operation, int32_t space, uint64_t* address, int32_t shared,
                                 bool front_end, int32_t* owner);
    dberr add_swbp(int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t shared, bool front_end);
    dberr remove_swbp(int32_t space, uint64_t address, int32_t shared, bool front_end);
    // Memory access with a 64-bit address: the 32-bit operation when the
    // address fits, else the 64-bit one.
    dberr write_memory_at(int32_t space, uint64_t address, uint32_t count, uint32_t width, const uint8_t* data);
    dberr read_memory_at(int32_t space, uint64_t address, uint32_t count, uint32_t width, uint8_t* buffer);
    // Filled by the breakpoint fix-up set-up.
    uint64_t bp_fixup_addresses[3] = {0, 0, 0};
    bool bp_fixup_set = false;
};

// The table a breakpoint at (space, *address) belongs to: the process's,
// or for an address in one of the core's regions the region's own table,
// unless another region of the same item already holds the breakpoint
// (then that one, with *address translated into it). 1 when an argument
// is missing.
int32_t SwbpTableForAddress(dbcpu* core, int32_t space, uint64_t* address, dbswbp_table** table);
// The status that a stop of halt_kind reports: a core that could not
// execute the instruction it stood on has not stepped, so a step's stop
// there is a plain halt. Every analysis of a stop asks this.
int32_t StopKindTaken(int32_t halt_kind, bool unable_to_execute);
// Milliseconds of the host's monotonic clock.
uint64_t HostClockMs();
