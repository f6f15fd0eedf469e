/*
 * Owns the list of process records and the status record attached to each. NewProcess builds a
 * record completely before linking it at the head, and FreeProcess unlinks it before releasing
 * what it owns, so lookups by pid or core index meet only complete records. Status changes pass
 * through SetProcessStatus, which logs, to StoreProcessStatus, which stores and tells the
 * run-control observer about exec breaks. RestoreSavedStatus brings back the statuses parked in
 * the saved fields.
 */
#include "dbserv/dbcore/dbprocess.h"

#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/dbcore/run_control_observer.h"
#include "dbserv/profile/dbp_profile.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/os/os_io.h"
#include "shared/qmklog/orvel.h"

namespace {

dbprocess* g_process_list = nullptr;
uint32_t g_process_count = 0;
uint32_t g_pid_counter = 0;

// A pid that no record of the table has: the host's process id, its low
// half folded into the high half, plus a counter that wraps at 65536.
uint32_t generate_pid() {
    for (;;) {
        auto host = static_cast<uint32_t>(os_getpid());
        // A host id of 0x1234 becomes 0x12341234; with the counter at 5 the candidate is
        // 0x12341239.
        if ((host & 0xffffu) != 0) host ^= host << 16;
        uint32_t candidate = host + g_pid_counter;
        ++g_pid_counter;
        if (g_pid_counter & 0xffff0000u) g_pid_counter = 0;
        // The loop ends because NewProcess calls it with fewer than 65536 records in the table,
        // while the counter runs through 65536 different candidates.
        if (!FindProcessByPid(candidate)) return candidate;
    }
}

// Compares addresses without reading through the argument, so FreeProcess can be handed a pointer
// whose record is already gone.
bool in_table(const dbprocess* process) {
    for (const dbprocess* p = g_process_list; p; p = p->next) {
        if (p == process) return true;
    }
    return false;
}

}  // namespace

void ClearProcessTable() {
    g_pid_counter = 0;
    while (g_process_list) FreeProcess(g_process_list);
}

dbprocess* NewProcess(uint32_t core_index) {
    if (FindProcessByCoreIndex(core_index) || g_process_count >= DBPROCESS_MAX) return nullptr;
    // The owning pointer releases the record if the status allocation below fails; after release()
    // the table is the owner.
    GenOwnedPtr<dbprocess> record(static_cast<dbprocess*>(gen_calloc_hook(1, sizeof(dbprocess))));
    if (!record) return nullptr;
    dbprocess_status* status = NewProcessStatus();
    if (!status) return nullptr;
    dbprocess* process = record.release();
    InitProcessRecord(process);
    process->status = status;
    // Picked before the record is linked, so the search for a free pid sees only the other
    // records.
    process->pid = generate_pid();
    process->core_index = core_index;
    process->quiet_load = GetQuietDownloadDefault() ? 1 : 0;
    process->next = g_process_list;
    g_process_list = process;
    ++g_process_count;
    return process;
}

void FreeProcess(dbprocess* process) {
    if (!process || !in_table(process)) return;
    dbprocess** link = &g_process_list;
    while (*link != process) link = &(*link)->next;
    *link = process->next;
    // The profile is released by pid while the record still exists, though a lookup by that pid no
    // longer finds it.
    process->profile = DBP_FreeProfile(process->pid, process->profile);
    gen_free_hook(process->status);
    gen_free_hook(process->status_channel);
    // Normally released by the requests that end the process and by the
    // table's owner; a record freed without them must not leak them.
    gen_free_hook(process->program_name);
    FreeSwbpTable(process->swbp_table);
    gen_free_hook(process);
    --g_process_count;
}

dbprocess* FindProcessByPid(uint32_t pid) {
    for (dbprocess* p = g_process_list; p; p = p->next) {
        if (p->pid == pid) return p;
    }
    return nullptr;
}

dbprocess* FindProcessByCoreIndex(uint32_t core_index) {
    for (dbprocess* p = g_process_list; p; p = p->next) {
        if (p->core_index == core_index) return p;
    }
    return nullptr;
}

dbprocess* GetProcessList() { return g_process_list; }
uint32_t ProcessCount() { return g_process_count; }

TCS_ID GetProcessEntityId(dbprocess* process) {
    if (!process) return TCS_ID_INVALID;
    if (process->entity_id == TCS_ID_INVALID || process->entity_id == TCS_ID_THREAD_ZERO) {
        process->entity_id = TCS_ID::fromPid(process->core_index);
    }
    return process->entity_id;
}

dbprocess_status* NewProcessStatus() {
    auto* status = static_cast<dbprocess_status*>(gen_calloc_hook(1, sizeof(dbprocess_status)));
    if (!status) return nullptr;
    status->status = StatNoProcess;
    // -1 marks an empty slot; RestoreSavedStatus does nothing while saved_status holds it.
    status->saved_status = -1;
    status->saved_status2 = -1;
    // Points into the same allocation, so a byte copy of the record would still refer to the
    // arguments of the original.
    status->status_data[0] = reinterpret_cast<uintptr_t>(status->syscall_args);
    return status;
}

void SetProcessStatus(dbprocess* process, int32_t status) {
    if (!process) return;
    if (process->status_channel) ORVEL_LogStringAlt(process->status_channel, tcs_status_name(status));
    StoreProcessStatus(process, status);
}

void StoreProcessStatus(dbprocess* process, int32_t status) {
    if (!process || !process->status) return;
    process->status->status = status;
    // Cleared on every store, so the class of an earlier break does not outlive it. The observer
    // is called only after the new status is in place.
    process->status->break_class = 0;
    if (status != StatExecBreak) return;
    if (run_control_observer* run_control = dbserv_run_control()) run_control->exec_break_stored(GetProcessEntityId(process));
}

// Replaces only the first slot; a status waiting in saved_status2 stays behind it.
void SetPendingHaltKind(dbprocess* process, int32_t status) {
    if (process && process->status) process->status->saved_status = status;
}

void ClearSysCallInfo(dbprocess* process) {
    if (!process) return;
    process->in_syscall = 0;
    process->syscall_stage = 0;
}

void RestoreSavedStatus(dbprocess* process) {
    if (!process || !process->status || process->status->saved_status == -1) return;
    dbprocess_status* record = process->status;
    // Stored before the front end is notified, so a status read in response is already the new
    // one.
    SetProcessStatus(process, record->saved_status);
    dbserv_host().notify_entity_changed_slow(process->entity_id);
    // With 5 in saved_status and 7 in saved_status2, the first call restores 5 and moves 7 up, the
    // second restores 7, and a third changes nothing.
    if (record->saved_status2 != -1) {
        record->saved_status = record->saved_status2;
        record->saved_status2 = -1;
    } else {
        record->saved_status = -1;
    }
}
