// The cores of the model-daemon back end.
//
// dbcpu_simbridge implements the framework's primitive core operations
// over the daemon protocol: memory and register access, run, halt, single
// step, reset, the status query (which latches the stop) and the planting
// of breakpoints in the daemon. dbcpu_simbridge_arm (32-bit ARM) and
// dbcpu_simbridge_arm64 (64-bit ARMv8) add their architecture object and
// breakpoint instruction. At init_core a core matches its architecture's
// register list against the register ids the daemon reports, by name, and
// keeps each register's daemon group and index in a dbreg_simbridge.
// Main thread only; every daemon exchange takes the link lock.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbreg.h"

class dbarch;
struct rc_group_action;

// A run of every core, made as one daemon run by the back end's group
// action, is under way: while it is, a run holds out only the cores that
// must stand (see dbcpu_simbridge::target_run). The cores whose status
// said they run when the group run began: one of them found stopped by
// the run's own look at the cores stays at that stop.
void simbridge_begin_group_run();
void simbridge_end_group_run();
// Whether the next daemon run holds the core out, standing where it is,
// whichever core the run is addressed to (see dbcpu_simbridge::target_run).
bool simbridge_core_stands(const dbcpu* core);

// A register with its place in the daemon: group and index within it.
class dbreg_simbridge : public dbreg {
public:
    // A copy of an architecture register (name, number, size, flags).
    dbreg_simbridge(const dbreg& from, uint32_t group, uint32_t index);
    // A daemon register of its own name and number, flags 0.
    dbreg_simbridge(const char* reg_name, uint32_t number, uint32_t size, uint32_t group, uint32_t index);

    uint32_t group;
    uint32_t index;
};

// The reset mode that runs the core after the reset.
inline constexpr int32_t SIMBRIDGE_RESET_AND_RUN = 1;

// A core's latched stop as a status batch takes it.
struct simbridge_stop {
    uint32_t event = 0;
    uint32_t stop_word = 0;
    uint32_t halted = 0;
    bool unable_to_execute = false;
};

class dbcpu_simbridge : public dbcpu {
public:
    dbcpu_simbridge() = default;
    ~dbcpu_simbridge() override = default;

    // Mode SIMBRIDGE_RESET_AND_RUN runs the core after the reset.
    dberr target_reset(int32_t mode) override;
    // Asks the daemon and latches the stop (see the latched_ fields). A
    // failed query counts as halted.
    int32_t is_halted() override;
    // Without a system-call breakpoint no stop is expected anywhere, and
    // the pc is wanted only for a breakpoint stop: other stops read none.
    bool stopped_at_expected_pc(infint* pc) override;
    bool stopped_unable_to_execute() override { return latched_unable_to_execute; }
    bool is_inaccessible() override { return false; }
    bool is_powered_off() override { return false; }
    bool is_running() override;
    bool halted_now() override;
    dberr target_halt() override;
    dberr target_run(int32_t flag) override;
    dberr target_singlestep() override;
    dberr target_register_read(dbreg* reg, regbuf* value) override;
    dberr target_register_write(dbreg* reg, const regbuf* value) override;
    dberr target_memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                               uint8_t* buffer) override;
    dberr target_memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                const uint8_t* data) override;
    dberr fixup_after_stop(int32_t stop_kind) override;
    // A stop left for a later batch to send is told by any status sent.
    dberr status_sent() override {
        stop_unsent = false;
        return dberr_none;
    }
    bool is_halt_source() override { return false; }
    int32_t halt_cause_core() override { return -1; }
    bool classifies_exec_break() override { return false; }
    bool exec_break_is_foreign() override { return false; }
    bool counts_for_pending_halt() override { return true; }
    bool accepts_syscall_bp_copy() override { return true; }
    bool code_cross_endian() override { return false; }
    dberr syscall_bp_copied() override { return dberr_none; }
    dberr cleanup_after_stop() override;
    // A stop latched for the old program is no stop of the new one: a
    // poll after the load would otherwise take it as a breakpoint at the
    // new program's entry, and run control would run the new program on.
    bool load_hook_b() override;
    bool has_post_syscall_action() override { return has_post_syscall; }
    rc_group_action* post_syscall_action() override;
    dbreg* find_dynamic_register(const char*) override { return nullptr; }

    // Breakpoint patterns in memory trap through the exception vector,
    // where a daemon breakpoint catches them (64-bit cores only).
    bool uses_vector_catch() const;
    virtual bool is_64bit() const = 0;
    // A register the core answers itself, kept without a daemon register.
    virtual bool is_pseudo_register(uint32_t) const { return false; }

    // Clears the latches: the core runs again, so what they hold is past.
    void forget_stop();
    // The latched stop, leaving the latches (and the last event word)
    // clear for the next one.
    simbridge_stop take_stop();
    // A breakpoint stop taken at pc; whether the core is still there with
    // no run, step or reset sent to the daemon since (the run generation
    // has not moved), so that a halt there is no new stop.
    void note_reported_break(uint64_t pc);
    bool still_at_reported_break(uint64_t pc) const;

    // Moves a core that trapped through the software-breakpoint vector back
    // to the breakpoint: PC = ELR. 0, or 1 after a ServerError.
    dberr return_from_vector();

    rc_group_action* post_action = nullptr;  // never set by this back end
    uint32_t cadi_core_index = 0;
    // Of the last status reply.
    uint32_t stop_word = 0;
    uint32_t event_word = 0;
    // Kept from the first status reply in which each was non-zero, until
    // the stop is processed or the core runs again.
    uint32_t latched_event_word = 0;
    uint32_t latched_stop_word = 0;
    uint32_t latched_halted = 0;
    // The daemon said that the core could not execute an instruction.
    bool latched_unable_to_execute = false;
    // A stop that a status batch took without sending it, still owed to
    // the front end (until sent, or the core runs again).
    bool stop_unsent = false;
    // The run state of the last status reply (false after a failed one).
    bool halted_at_last_look = false;
    // The last breakpoint stop taken, and the run generation it was taken in.
    uint64_t reported_break_pc = 0;
    uint64_t reported_break_generation = 0;
    bool has_reported_break = false;
    // The daemon's stop word of the last reply, and the run generation
    // (cadi_run_generation) it was taken in.
    uint32_t looked_stop_word = 0;
    uint64_t looked_generation = 0;
    bool has_post_syscall = false;
    // The daemon holds this core out of the runs of the others (see
    // target_run).
    bool held_at_daemon = false;
    // The daemon breakpoint on the software-breakpoint vector.
    uint32_t vector_bp_id = 0;
    bool vector_bp_set = false;

protected:
    // init_core with the core's architecture object (taken over) and
    // breakpoint instruction.
    dberr init_with(dbarch* arch, uint32_t breakpoint_pattern);
    // The common part of init_core, after the architecture built the lists.
    dberr init_common();
    // Rebuilds the register list against the daemon's register ids.
    dberr build_daemon_registers();
};

// The architecture object goes with the base core.
class dbcpu_simbridge_arm : public dbcpu_simbridge {
public:
    dberr init_core() override;
    bool is_64bit() const override { return false; }
};

class dbcpu_simbridge_arm64 : public dbcpu_simbridge {
public:
    dberr init_core() override;
    // Pseudo-registers 4096 and 4097 come from the debug-feature cache.
    dberr target_register_read(dbreg* reg, regbuf* value) override;

    bool debug_features_read = false;
    uint32_t debug_features[2] = {0, 0};  // registers 4096 and 4097
    bool is_64bit() const override { return true; }
    // 4096 and 4097.
    bool is_pseudo_register(uint32_t number) const override;

private:
    dberr fill_debug_features();
};

// The daemon space of a memory-space character: ' ', '@' and 0 are space
// 1, '?' and '_' space 0; -1 for any other.
int32_t simbridge_daemon_space(int32_t space);

// The software-breakpoint hooks (installed when the daemon plants
// breakpoints): 1 done, 0 failed.
int32_t cadi_swbp_place(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only);
int32_t cadi_swbp_remove(dbswbp_table* table, dbswbp_entry* entry, int32_t owned_only);
int32_t cadi_swbp_discard(dbswbp_table* table, dbswbp_entry* entry);

// The daemon names of the architecture's r0..r31 on a 64-bit core
// ("x0".."x31"); null for any other name.
const char* simbridge_daemon_rename(const char* arch_name);
