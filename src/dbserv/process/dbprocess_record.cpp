/*
 * Sets a process record to its "nothing known yet" state and answers questions about byte order,
 * unit size and CPU type from it. The CPU type is held twice, as three full words and as one
 * packed word; the getters trust the words once cpu_major is non-zero and otherwise unpack
 * cpu_type.
 */
#include "dbserv/process/dbprocess_record.h"

#include <cstring>

void InitProcessRecord(dbprocess* process) {
    std::memset(static_cast<void*>(process), 0, sizeof(dbprocess));
    process->entity_id = TCS_ID_INVALID;
    process->run_group_id = TCS_ID_INVALID;
    process->byte_order = DBPROCESS_BYTE_ORDER_UNKNOWN;
    process->cpu_type = DBPROCESS_UNSET;
    process->address_unit = 1;
    process->pc_reg = -1;
    process->sp_reg = -1;
    process->pic_reg = -1;
    process->pid_reg = -1;
    process->arg_passing = DBPROCESS_UNSET;
    process->stack_align = DBPROCESS_UNSET;
    process->syscall_bp_address = DBPROCESS_NO_ADDRESS;
    process->stack_address = DBPROCESS_NO_ADDRESS;
    process->download_alignment = 1;
}

bool ProcessIsBigEndian(const dbprocess* process) { return process->byte_order != 0; }

uint32_t ProcessUnitSize(const dbprocess* process) { return process->address_unit != 0 ? process->address_unit : 1; }

// The packed word is filled only once and only for a minor below 256, while the three words are
// replaced on each call. Major 0x12, minor 0x34, coproc 5 pack to 0x31254: the minor's high digit
// goes on top, its low digit at the bottom.
void SetProcessCpuType(dbprocess* process, const dbprocess_cpu_id& id) {
    if (!process) return;
    process->cpu_major = id.major;
    process->cpu_minor = id.minor;
    process->cpu_coproc = id.coproc;
    if (id.minor < 256 && process->cpu_type == DBPROCESS_UNSET) {
        process->cpu_type = ((id.minor & 0xf0u) << 12) | ((id.major & 0xffu) << 8) | ((id.coproc & 0xfu) << 4) |
                            (id.minor & 0xfu);
    }
}

uint32_t GetCpuMajorType(const dbprocess* process) {
    if (!process) return 0;
    return process->cpu_major != 0 ? process->cpu_major : (process->cpu_type >> 8) & 0xffu;
}

uint32_t GetCpuMinorType(const dbprocess* process) {
    if (!process) return 0;
    if (process->cpu_major != 0) return process->cpu_minor;
    return ((process->cpu_type >> 12) & 0xf0u) | (process->cpu_type & 0xfu);
}

uint32_t GetCpuCoprocType(const dbprocess* process) {
    if (!process) return 0;
    return process->cpu_major != 0 ? process->cpu_coproc : (process->cpu_type >> 4) & 0xfu;
}
