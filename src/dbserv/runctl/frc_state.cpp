// The freeze-mode coordinator's state, core predicates, set-up, shutdown,
// refresh, run-or-halt and log.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <string>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/frc_internal.h"
#include "dbserv/runctl/run_state.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/runctl/run_control_commands.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_process.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/qmklog/orvel.h"

namespace {

constexpr int32_t kWaitStepMs = 50;
constexpr uint32_t kAllCoresCode = 3;

// The text goes straight into the log: one formatting into a buffer on
// the stack, and an allocated one only for a longer line.
void log_text(const char* format, va_list args) {
    char line[512];
    va_list again;
    va_copy(again, args);
    const int n = gen_vsnprintf(line, sizeof line, format, args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
        ORVEL_LogString("FRC", line);
    } else if (char* text = gen_vstrprintf(format, again)) {
        ORVEL_LogString("FRC", text);
        gen_free_hook(text);
    }
    va_end(again);
}

// A group's sync flag switches freeze mode.
int32_t group_sync_hook(rc_group_list* groups, const rc_group_request* request) {
    return FRC_GroupSyncCallback(groups, request) ? 1 : 0;
}

}  // namespace

frc_state& FRC_State() {
    static frc_state state;
    return state;
}

// --- Helpers shared by the coordinator's files.

bool frc_names_core(const TCS_ID& id) {
    return id != TCS_ID_INVALID && id != TCS_ID::fromPid(0) && id.getType() == TCS_ENTITY_TYPE_THREAD;
}

dbcpu* frc_core_of(const TCS_ID& id) { return FindCoreByPid(static_cast<uint32_t>(id.getNumber())); }

dbprocess* frc_process_of(const TCS_ID& id) {
    dbcpu* core = frc_core_of(id);
    return core ? core->process : nullptr;
}

int32_t frc_status(const dbprocess* process) {
    return process && process->status ? process->status->status : StatNil;
}

bool frc_inaccessible(int32_t status) {
    return status == StatNoAccess || (status == StatPowerOff && DebugSwitchOn(SW_POWER_OFF_INACCESSIBLE));
}

bool frc_in(const frc_core_list& list, const TCS_ID& id) {
    for (const TCS_ID& each : list) {
        if (each == id) return true;
    }
    return false;
}

bool frc_add(frc_core_list& list, const TCS_ID& id) {
    // Only ids of existing cores, each once: no list outgrows the cores.
    if (!frc_names_core(id) || !frc_core_of(id) || frc_in(list, id)) return false;
    list.push_back(id);
    return true;
}

bool frc_remove(frc_core_list& list, const TCS_ID& id) {
    bool removed = false;
    for (auto it = list.begin(); it != list.end();) {
        if (*it == id) {
            it = list.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

dbcpu* frc_participant(dbprocess* process) {
    dbcpu* core = process ? FindCoreByPid(process->pid) : nullptr;
    return FRC_CoreExcluded(core) ? nullptr : core;
}

bool frc_coherent() { return g_dbserv && g_dbserv->coherent_probe_status; }

void frc_send_status(const TCS_ID& id) {
    dbserv_requests().send_status_change(static_cast<uint32_t>(id.getNumber()), -1);
}

bool frc_poller() { return dbserv_host().has_status_poller(); }

namespace {

// "[" then the ids' numbers ("%I64d", the others after a ","), then "]".
// Writes at most size - 1 characters and a NUL; answers the length of
// the whole text.
size_t list_text(const frc_core_list& list, char* out, size_t size) {
    size_t length = 0;
    auto put = [&](const char* from, size_t n) {
        if (length < size) std::memcpy(out + length, from, std::min(n, size - 1 - length));
        length += n;
    };
    put("[", 1);
    for (size_t i = 0; i < list.size(); ++i) {
        char number[24];
        number[0] = ',';
        const auto end = std::to_chars(number + 1, number + sizeof number, static_cast<int64_t>(list[i].getNumber()));
        put(i == 0 ? number + 1 : number, static_cast<size_t>(end.ptr - number) - (i == 0 ? 1 : 0));
    }
    put("]", 1);
    out[std::min(length, size - 1)] = '\0';
    return length;
}

}  // namespace

char* FRC_ListText(const frc_core_list& list) {
    char small[96];
    const size_t length = list_text(list, small, sizeof small);
    if (length < sizeof small) return gen_strprintf("%s", small);
    std::string text(length + 1, '\0');
    list_text(list, text.data(), text.size());
    return gen_strprintf("%s", text.c_str());
}

frc_list_text::frc_list_text(const frc_core_list& list) {
    const size_t length = list_text(list, short_, sizeof short_);
    if (length >= sizeof short_) {
        long_.assign(length + 1, '\0');
        list_text(list, long_.data(), long_.size());
        long_.resize(length);
    }
}

void FRC_Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_text(format, args);
    va_end(args);
}

void FRC_LogIfOn(const char* format, ...) {
    if (!FRC_State().sync_available || !format || !*format) return;
    va_list args;
    va_start(args, format);
    log_text(format, args);
    va_end(args);
}

// --- Set-up and mode.

void FRC_Init(frc_enable_fn enable, frc_disable_fn disable) {
    frc_state& s = FRC_State();
    s.enable = enable;
    s.disable = disable;
    s.enabled_by_target = 0;
    s.sync_available = false;
    s.sync_mode_on = false;
    if (enable) {
        bool accepted = enable(&s.enabled_by_target) != 0;
        s.sync_available = accepted;
        s.sync_mode_on = accepted;
    }
    rc_group_sync_hook = group_sync_hook;
}

void FRC_Shutdown(frc_disable_fn disable, bool full) {
    frc_state& s = FRC_State();
    if (full) RemoveAllSyscallBps();
    if (!disable) disable = s.disable;
    if (s.sync_available && !s.enabled_by_target && disable) disable(0);
    s.enabled_by_target = 0;
    s.sync_available = false;
    s.sync_mode_on = false;
    if (!full) return;
    IRC_SetMode(false);
    // The full shutdown ends the connection to the target: the cores the
    // lists name go with it, and a later connection must not find them.
    s.halt_sources.clear();
    s.halt_sources_from_user.clear();
    s.cores_to_be_halted_by_user.clear();
    s.target_halt_cause.clear();
    s.exits_held.clear();
    s.exits_replaced.clear();
    s.loads_waiting.clear();
    s.halted_by_pause = false;
    s.pause_trigger_core = TCS_ID::fromPid(0);
    s.pending_steps.clear();
    s.pause_trigger_code = 0;
    s.pause_trigger_text[0] = 0;
}

bool FRC_IsSyncModeOn() { return FRC_State().sync_mode_on; }

bool FRC_IsAvailable() { return FRC_State().sync_available; }

bool FRC_SyncCoresMode() {
    return g_dbserv && g_dbserv->sync_cores && CountUsableCores(g_dbserv) > 1 && FRC_State().sync_available &&
           DebugSwitchOn(SW_ASYNC_STATUS) && dbserv_host().front_end_supports_async_status() &&
           g_dbserv->sync_run_control_supported();
}

// --- Core predicates.

bool FRC_CoreExcluded(const dbcpu* core) {
    if (!core) return true;
    if (FRC_State().sync_available) return !const_cast<dbcpu*>(core)->takes_part_in_sync();
    return core->disabled;
}

bool FRC_CoreStatusSettled(const dbprocess* process, bool only_breaks) {
    if (!process || !process->status) return true;
    int32_t status = process->status->status;
    if (status == StatRunning || status == StatPending || status == StatStepping) return false;
    if (only_breaks) return status == StatExecBreak || status == StatHardBreak;
    return true;
}

bool FRC_ProcessGone(const dbprocess* process) {
    if (!process || !process->status) return true;
    return ProgramEnded(process) || process->status->status == StatNoProcess;
}

bool FRC_SomeCoreRunning(bool only_pending_halt) {
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        dbcpu* core = frc_participant(process);
        if (!core) continue;
        if (!frc_coherent() && !core->is_halt_source()) return false;
        if (!process->status) continue;
        if (!FRC_CoreStatusSettled(process, false) || process->status->status == StatNoProcess) {
            if (!only_pending_halt || core->counts_for_pending_halt()) return true;
        }
    }
    return false;
}

bool FRC_FreezeIncomplete() {
    const frc_state& s = FRC_State();
    bool running_seen = false;
    bool stopped_seen = false;
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        dbcpu* core = frc_participant(process);
        if (!core) continue;
        if (!frc_coherent() && !core->is_halt_source()) return false;
        if (!process->status || frc_inaccessible(process->status->status)) continue;
        // A core whose program has ended takes no part in a freeze: it
        // stays at its end while the others run, which is no freeze that
        // is still being completed (the pushes it holds back would wait
        // for good).
        // Nor does a program loaded and not run since: it stands at its
        // entry, the others may run.
        if (ProgramEnded(process) || LoadedAndNotRunSince(process)) continue;
        if (process->status->status == StatNoProcess || !FRC_CoreStatusSettled(process, false)) {
            running_seen = true;
            if (frc_in(s.halt_sources, GetProcessEntityId(process))) return true;
        } else {
            stopped_seen = true;
        }
        if (running_seen && stopped_seen) return true;
    }
    return false;
}

bool FRC_TargetHeld(bool* paused) {
    const frc_state& s = FRC_State();
    if (paused) *paused = s.halted_by_pause;
    return s.sync_mode_on && (s.halted_by_pause || !s.halt_sources.empty());
}

// --- Refresh, wait, run or halt.

bool FRC_RefreshCoreStatuses() {
    if (frc_coherent()) {
        // A batch always succeeds: what it found is in the statuses.
        static_cast<void>(g_dbserv->process_status_changes(false, false, {}));
        return true;
    }
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        if (FRC_CoreExcluded(core)) continue;
        // The stop-analysis flag tells the analysis that the coordinator,
        // not a request, looks at the core.
        core->syscall_flags[0] = true;
        const dbreq_result answer = dbserv_requests().analyze_halted_core(core->process, 0);
        core->syscall_flags[0] = false;
        if (answer != dbreq_result::success) return false;
    }
    return true;
}

bool FRC_WaitAllStopped(int32_t timeout_ms) {
    int64_t deadline = ut_time_ms() + timeout_ms;
    for (;;) {
        if (!FRC_RefreshCoreStatuses()) return false;
        if (!FRC_SomeCoreRunning(true)) return true;
        gen_sleep_ms(kWaitStepMs);
        if (timeout_ms >= 0 && ut_time_ms() > deadline) return false;
    }
}

dbreq_result FRC_RunOrHaltCores(const frc_core_list* cores, bool run, const rc_group_action* action) {
    uint32_t type = run ? RC_ACTION_RESUME : RC_ACTION_HALT;
    const dbreq_result result =
        cores ? dbserv_requests().run_temporary_group(cores->data(), static_cast<uint32_t>(cores->size()), type, action)
              : dbserv_requests().run_temporary_group(nullptr, 0, type, action);
    if (result != dbreq_result::success || !run) return result;
    if (cores) {
        for (const TCS_ID& id : *cores) {
            dbprocess* process = frc_process_of(id);
            // A core whose program has ended runs nothing: it keeps its end;
            // a new program that waits for the user's run keeps its entry.
            if (!process || FRC_ProcessGone(process) || NewProgramWaits(process)) continue;
            SetProcessStatus(process, StatRunning);
            if (frc_poller()) dbserv_host().poll_core_status(process->pid, true, true);
        }
        return result;
    }
    frc_mark_target_running();
    return result;
}

void frc_mark_target_running() {
    // Every core is marked running, also with coherent status (a core left
    // with the status of its last stop would not be halted by a later halt
    // request) and also without a host link; only the polling needs one.
    // A core whose program has ended keeps its end, one whose new program
    // waits for the user's run its entry.
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (!frc_participant(process) || FRC_ProcessGone(process) || NewProgramWaits(process)) continue;
        SetProcessStatus(process, StatRunning);
        if (frc_poller()) dbserv_host().poll_core_status(process->pid, true, true);
    }
}

int32_t frc_all_cores_code() { return kAllCoresCode; }
