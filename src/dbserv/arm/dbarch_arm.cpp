/*
 * Builds the register and alias lists of 32-bit and 64-bit ARM cores and carries out the
 * operations that depend on the architecture: reading arguments, finishing a system call,
 * predicting the next instruction, masking interrupts and preparing the execution state.
 * build_registers has to come first, because it stores the core pointer through which the other
 * operations reach registers and memory. Most operations read a register, change a few bits and
 * write it back, stopping at the first error. Interrupt masking also keeps the old register value
 * in the object until it is restored.
 */
#include "dbserv/arm/dbarch_arm.h"

#include <span>

#include "dbserv/arm/arm_next_pc.h"
#include "dbserv/arm/arm_regs.h"
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"

namespace {

constexpr uint64_t cpsr_thumb = 1u << 5;
constexpr uint64_t flag_carry = 1u << 29;
// MOVZ X21, #0x111: a 64-bit program's system call stops on it.
constexpr uint32_t a64_syscall_marker = 0xd2802235u;

const char* const arm_argument_registers[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};

// The register and alias lists of a table set, in table order.
void build_lists(const arm_reg_set& set, dbreg** registers, dbreg_alias** aliases) {
    // Keeping the tail pointer lets each node be appended in constant time and preserves table
    // order, which decides which of two equal names comes later. The nodes are allocated here and
    // not freed here; they pass to the caller through the two out pointers. An empty set yields
    // null lists.
    dbreg* first = nullptr;
    dbreg* last = nullptr;
    for (std::span<const arm_reg_row> table : set.tables) {
        for (const arm_reg_row& row : table) {
            auto* reg = new dbreg(row.name, row.number, row.size, row.flags);
            if (last) {
                last->next = reg;
            } else {
                first = reg;
            }
            last = reg;
        }
    }
    dbreg_alias* first_alias = nullptr;
    dbreg_alias* last_alias = nullptr;
    for (const arm_reg_alias_row& row : set.aliases) {
        auto* alias = new dbreg_alias(row.alias, row.target);
        if (last_alias) {
            last_alias->next = alias;
        } else {
            first_alias = alias;
        }
        last_alias = alias;
    }
    *registers = first;
    *aliases = first_alias;
}

dberr read_argument(dbcpu* core, int32_t n, int32_t count, infint* value) {
    // The count is the number of arguments the caller passes in registers, 4 or 8, and must not
    // exceed the eight names in the array. An index outside it fails without touching the core.
    if (n < 0 || n >= count || !core) return dberr_failure;
    return core->register_read_infint(arm_argument_registers[n], value);
}

// Reads name, sets or clears bits, writes it back.
dberr update_bits(dbcpu* core, const char* name, uint64_t bits, bool set) {
    infint value;
    // A failed read returns before the write, so the register is never overwritten with bits built
    // on an unread value.
    dberr answer = core->register_read_infint(name, &value);
    if (answer != dberr_none) return answer;
    if (set) {
        value |= bits;
    } else {
        value &= ~bits;
    }
    return core->register_write_infint(name, value);
}

// The predictor's view of the core: code-space memory in target order,
// registers by number.
int read_code(void* context, uint32_t address, uint8_t* bytes, uint32_t count) {
    // The context is the core pointer that next_pc placed in the access record.
    auto* core = static_cast<dbcpu*>(context);
    return dberr_wire(core->memory_read(core->default_code_space(), address, count, 1, bytes));
}

int read_numbered(void* context, uint32_t number, uint32_t* value) {
    auto* core = static_cast<dbcpu*>(context);
    infint read;
    dberr answer = core->register_read_by_number(number, &read);
    // The predictor works on 32-bit values, so only the low word is passed on, and the output
    // stays untouched when the read fails.
    if (answer == dberr_none) *value = static_cast<uint32_t>(read.getLow());
    return dberr_wire(answer);
}

}  // namespace

dberr dbarch_arm::build_registers(dbcpu* owner, dbreg** registers, dbreg_alias** aliases) {
    // Stored before the argument check, so a null owner leaves core null, which argument_register
    // and next_pc answer with a failure.
    core = owner;
    if (!owner || !registers || !aliases) return dberr_bad_arg;
    const uint32_t minor = GetCpuMinorType(owner->process);
    if (minor == arm_minor_cortex_r5) {
        build_lists(arm_reg_set_r5, registers, aliases);
    } else if (minor == 73 || minor == 74) {
        build_lists(arm_reg_set_v8, registers, aliases);
    } else {
        return dberr_not_supported;
    }
    // Only a setting of -1 is replaced; any other value stays as it is.
    if (g_dbserv && g_dbserv->zeropic == -1) g_dbserv->zeropic = 0;
    built = true;
    return dberr_none;
}

dberr dbarch_arm::argument_register(int32_t n, infint* value) { return read_argument(core, n, 4, value); }

dberr dbarch_arm::syscall_return(const infint& value, bool carry) {
    dberr answer = core->register_write_infint("r0", value);
    if (answer != dberr_none) return answer;
    // With the switch on, a result of 0x0000000500000002 puts 5 in r1.
    if (DebugSwitchOn(SW_SYSCALL_64_BIT_RET)) {
        infint upper = value;
        upper >>= 32;
        answer = core->register_write_infint("r1", upper);
        if (answer != dberr_none) return answer;
    }
    infint status;
    answer = core->register_read_infint(flags_register, &status);
    if (answer != dberr_none) return answer;
    if (carry) {
        status |= flag_carry;
    } else {
        status &= ~flag_carry;
    }
    answer = core->register_write_infint(flags_register, status);
    if (answer != dberr_none) return answer;
    infint pc;
    answer = core->register_read_infint("pc", &pc);
    if (answer != dberr_none) return answer;
    // The T bit comes from the status read above, which the carry change leaves alone. A call at
    // 0x8000 resumes at 0x8002 in Thumb state and at 0x8004 in ARM state.
    pc += (status.getLow() & cpsr_thumb) ? 2 : 4;
    return core->register_write_infint("pc", pc);
}

dberr dbarch_arm::next_pc(uint64_t pc, uint64_t* next) {
    if (!core) return dberr_failure;
    // The record lives on the stack for this one call, which suffices because the predictor keeps
    // nothing between calls.
    const arm_target_access access{core, read_code, read_numbered};
    return arm_next_pc(&access, pc, next) == 0 ? dberr_none : dberr_failure;
}

dberr dbarch_arm::mask_interrupts() {
    // Each call overwrites the saved value, so pair it with restore_interrupts: a second mask in a
    // row would save the bits as already set.
    dberr answer = core->register_read_infint(interrupt_register, &saved_interrupts);
    if (answer != dberr_none) return answer;
    return core->register_write_infint(interrupt_register, saved_interrupts | static_cast<uint64_t>(interrupt_mask));
}

dberr dbarch_arm::restore_interrupts() {
    infint now;
    dberr answer = core->register_read_infint(interrupt_register, &now);
    if (answer != dberr_none) return answer;
    // Works on the current value so that flags changed since masking survive. With 0x200001d3 now
    // and 0x60000153 saved, clearing the mask gives 0x20000113 and adding the saved 0x40 gives
    // 0x20000153.
    now &= ~static_cast<uint64_t>(interrupt_mask);
    now |= saved_interrupts.getLow() & interrupt_mask;
    return core->register_write_infint(interrupt_register, now);
}

dberr dbarch_arm::reset_exec_mode() {
    infint status;
    // Failure here is reported by message only, so a caller cannot tell from the answer that the T
    // bit is unchanged.
    if (core->register_read_infint(state_register, &status) != dberr_none) {
        dbserv_print_message("Unable to read CPSR to reset Thumb mode");
        return dberr_none;
    }
    status &= ~cpsr_thumb;
    if (core->register_write_infint(state_register, status) != dberr_none) {
        dbserv_print_message("Unable to write CPSR to reset Thumb mode");
    }
    return dberr_none;
}

dberr dbarch_arm::enter_at_entry(uint64_t* entry) {
    // An even entry leaves the state register as it is; it does not clear the T bit.
    if ((*entry & 1) == 0) return dberr_none;
    infint status;
    dberr answer = core->register_read_infint(state_register, &status);
    // The entry loses its low bit only after this write succeeds: 0x8001 becomes 0x8000, while on
    // failure the caller still holds 0x8001.
    if (answer == dberr_none) answer = core->register_write_infint(state_register, status | cpsr_thumb);
    if (answer != dberr_none) {
        dbserv_print_message("Unable to write CPSR to start the program in Thumb mode");
        return answer;
    }
    *entry &= ~uint64_t{1};
    return dberr_none;
}

bool dbarch_arm::read_before_partial_write(uint32_t register_number) {
    // Only the low 16 bits are compared, so 0x142ec is treated like 0x42ec, which is 17132.
    const uint32_t number = register_number & 0xffffu;
    return number != 17132 && number != 17133;
}

dberr dbarch_arm64::build_registers(dbcpu* owner, dbreg** registers, dbreg_alias** aliases) {
    core = owner;
    if (!owner || !registers || !aliases) return dberr_bad_arg;
    build_lists(arm_reg_set_arm64, registers, aliases);
    return dberr_none;
}

dberr dbarch_arm64::argument_register(int32_t n, infint* value) { return read_argument(core, n, 8, value); }

dberr dbarch_arm64::syscall_return(const infint& value, bool carry) {
    dberr answer = core->register_write_infint("r0", value);
    if (answer == dberr_none) answer = update_bits(core, "pstate", flag_carry, carry);
    if (answer != dberr_none) return answer;
    infint pc;
    answer = core->register_read_infint("pc", &pc);
    if (answer != dberr_none) return answer;
    // Taken before pc advances, because the instruction to inspect is the one the core stopped on.
    const uint64_t stop = pc.getLow();
    pc += 4;
    answer = core->register_write_infint("pc", pc);
    if (answer != dberr_none) return answer;
    uint8_t word[4] = {};
    // The address picks the call: the cast to 32 bits would lose the upper half of a stop address
    // above 4 GB.
    const dberr read = stop <= 0xffffffffu ? core->memory_read(0, static_cast<uint32_t>(stop), 1, 4, word)
                                           : core->memory_read64(0, stop, 1, 4, word);
    if (read == dberr_none) {
        // Assembled low byte first, whatever the host's byte order: the bytes 35 22 80 d2 give
        // 0xd2802235.
        const uint32_t instruction = static_cast<uint32_t>(word[0]) | (static_cast<uint32_t>(word[1]) << 8) |
                                     (static_cast<uint32_t>(word[2]) << 16) | (static_cast<uint32_t>(word[3]) << 24);
        // Since pc already points past the MOVZ, the core will not run it, so its effect on the
        // register is made here. If the memory read failed, this step is skipped and the call
        // still succeeds.
        if (instruction == a64_syscall_marker) return core->register_write_infint("r21", infint(uint64_t{0x111}));
    }
    return dberr_none;
}

dberr dbarch_arm64::write_sp(uint64_t value) { return core->register_write_infint("sp", infint(value)); }
