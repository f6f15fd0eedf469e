#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/requests/dbreq_syscall.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_profile.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/requests/dbreq_groups.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/rc_group.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/genout.h"
#include "shared/os/os_proc.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/tcs_xtra.h"

namespace {

// Calls the server serves whatever their word count, while run-mode
// system calls are on.
constexpr uint32_t kRunModeLabelCall = 0x40020;
constexpr uint32_t kRunModeTimeCall = 0x1000E;
constexpr uint32_t kRunModeQueryCall = 0x40016;
constexpr uint32_t kRunModeRefused = 22;
// Calls of word count 0, by number.
constexpr uint32_t kCallExit = 2;
constexpr uint32_t kCallTime = 14;
constexpr uint32_t kCallZero1 = 15;
constexpr uint32_t kCallOne = 16;
constexpr uint32_t kCallProfile = 17;
constexpr uint32_t kCallZero2 = 20;
constexpr uint32_t kCallRunTime = 30;
constexpr uint32_t kCallFrontEnd = 40;
constexpr int32_t kEinval = 22;
constexpr int32_t kEnospc = 28;

std::vector<syscall_completion> g_pending;
uint8_t* g_samples = nullptr;  // the profile sample buffer, kept for the program's lifetime

bool run_mode_calls() { return g_dbserv && g_dbserv->run_mode_syscalls; }

// Whether the front end has been told of the call the process waits in
// for it: a status that names the call went to it (a push, or the answer
// to its status check) since the call was handed to it. A process in no
// such call counts as told: the completion takes its usual course.
bool told_of_waiting_call(dbprocess* process) {
    if (process->status->status != StatSysCall || process->syscall_stage != 3) return true;
    return FrontEndToldOfCall(process);
}
bool coherent_status() { return g_dbserv && g_dbserv->coherent_probe_status; }

// A completion that finds the process out of its call: the call was
// completed before (a completion sent again), rather than cut short by a
// halt, a terminate or a new program.
bool already_completed(const dbprocess* process) {
    return process->syscall_stage == 1 && process->status->status != StatSysCall;
}

// The core of the thread's pid; null for an id that names no pid (never
// the current core: a completion names its core).
dbcpu* core_of(const TCS_ID& thread) {
    uint32_t pid = thread.toPid();
    if (pid == 0) return nullptr;
    dbcpu* core = FindCoreByPid(pid);
    return core && core->process && core->process->status ? core : nullptr;
}

dbreq_result exec_break(dbprocess* process) {
    SetProcessStatus(process, StatExecBreak);
    return dbreq_result::failure;
}

bool read_argument(dbprocess* process, int32_t n, uint64_t* value) {
    infint word;
    if (ReadArgumentRegister(process->pid, n, &word) != 1) return false;
    *value = word.getLow();
    return true;
}

// Writes the result into the target; false (with the stop turned into an
// execution break) when it cannot be written.
bool write_result(dbcpu* core, uint64_t value, bool error) {
    const dberr code =
        core->architecture ? core->architecture->syscall_return(infint(value), error) : dberr_not_supported;
    if (code == dberr_none) return true;
    ServerNotice("error completing system call! (code 0x%08x)", static_cast<uint32_t>(dberr_wire(code)));
    dbprocess_status* status = core->process->status;
    if (status->status == StatSysCall) {
        status->saved_status = StatExecBreak;
        SetProcessStatus(core->process, StatExecBreak);
    }
    return false;
}

// The stop that waited for the call becomes the status.
void report_saved_stop(dbcpu* core) {
    RestoreSavedStatus(core->process);
    if (coherent_status()) {
        g_dbserv->mark_busy();
    } else {
        FRC_NotifyStatusChange(core, false);
    }
    dbserv_notify_regs_changed();
}

bool stop_waits(const dbprocess* process) {
    int32_t saved = process->status->saved_status;
    return saved == StatStepped || saved == StatHalted;
}

void serve_exit(dbcpu* core, dbprocess* process, uint64_t status) {
    SetProcessStatus(process, StatExited);
    std::memset(process->status->status_data, 0, sizeof(process->status->status_data));
    process->status->status_data[0] = static_cast<uint32_t>(status);
    dbserv_fire_hooks(static_cast<int32_t>(process->pid), DBHOOK_SYSCALL);
    StopProgramProfile(process->pid);
    if (core) core->set_label(nullptr);
    process->syscall_stage = 1;
    if (!(g_dbserv && g_dbserv->entity_protocol)) gen_free_and_clear(&process->program_name);
    // In freeze mode the exit holds the target like any stop, from now on:
    // what resumes the other cores after this call must find it.
    FRC_ReportGoneCores();
}

// Counts n pcs of width bytes (4 or 8, host order) with weight 1 each.
void count_samples(DBP_Profile* profile, const uint8_t* bytes, uint32_t n, uint32_t width) {
    if (width == 4) {
        uint32_t pcs[DBREQ_PROFILE_CHUNK];
        std::memcpy(pcs, bytes, size_t{n} * 4);
        DBP_SamplePCs(profile, pcs, n);
    } else {
        uint64_t pcs[DBREQ_PROFILE_CHUNK];
        std::memcpy(pcs, bytes, size_t{n} * 8);
        DBP_SamplePCs64(profile, pcs, n);
    }
}

// Reads count samples from address in blocks of at most
// DBREQ_PROFILE_CHUNK and counts them into the profile.
void read_profile_samples(dbcpu* core, dbprocess* process, uint64_t address, uint64_t count) {
    uint32_t width = DBP_AddressWidth(process->profile) <= 32 ? 4 : 8;
    if (!g_samples) {
        g_samples = static_cast<uint8_t*>(dbserv_realloc(nullptr, int64_t{DBREQ_PROFILE_CHUNK} * 8));
    }
    TCS_ID thread = core->thread_entity_id();
    for (uint64_t done = 0; done < count;) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count - done, DBREQ_PROFILE_CHUNK));
        uint32_t bytes = chunk * width;
        // Read as elements of the sample's width: the block read puts each
        // into host order already.
        if (ReadBlockDefault(thread, core->default_code_space(), address, chunk, width, g_samples, 0) !=
            dbreq_result::success)
            break;
        count_samples(process->profile, g_samples, chunk, width);
        address += bytes;
        done += chunk;
    }
}

enum class served { done, front_end, failed };

// A call of word count 0, by its number; argument 1 is read already.
served serve_numbered(dbcpu* core, dbprocess* process, uint32_t identifier, uint64_t argument1) {
    TCS_ID thread = GetProcessEntityId(process);
    switch (identifier) {
    case kCallProfile: {
        uint64_t argument2 = 0;
        if (!read_argument(process, 2, &argument2)) return served::failed;
        if (!DBP_HasRanges(process->profile)) {
            if (argument1 == 0) process->profile_rate = static_cast<uint32_t>(argument2);
            QueueSyscallCompletion(thread, 0, true);
        } else if (argument1 == 0) {
            DBP_SetSampleRate(process->profile, static_cast<uint32_t>(argument2));
            QueueSyscallCompletion(thread, DBREQ_PROFILE_CHUNK, false);
        } else {
            read_profile_samples(core, process, argument1, argument2);
            QueueSyscallCompletion(thread, argument2, false);
        }
        return served::done;
    }
    case kCallExit:
        serve_exit(core, process, argument1);
        return served::done;
    case kCallTime:
        QueueSyscallCompletion(thread, static_cast<uint64_t>(os_time_seconds()), false);
        return served::done;
    case kCallZero1:
    case kCallZero2:
        QueueSyscallCompletion(thread, 0, false);
        return served::done;
    case kCallOne:
        QueueSyscallCompletion(thread, 1, false);
        return served::done;
    case kCallRunTime: {
        uint64_t elapsed = 0;
        if (core && core->run_time(&elapsed) == dberr_none) {
            QueueSyscallCompletion(thread, elapsed, false);
        } else {
            QueueSyscallCompletion(thread, 0, true);
        }
        return served::done;
    }
    case kCallFrontEnd:
        return served::front_end;
    default: {
        const dberr answer = core ? core->handle_syscall(identifier) : dberr_unimplemented;
        if (answer == dberr_unimplemented) {
            QueueSyscallCompletion(thread, 0, true);
            return served::done;
        }
        return answer == dberr_none ? served::done : served::failed;
    }
    }
}

// Puts the call's argument words where the front end finds them.
dbreq_result hand_to_front_end(dbprocess* process, uint32_t identifier) {
    dbprocess_status* status = process->status;
    uint32_t count = identifier >> 16;
    if (count > DBREQ_SYSCALL_MAX_WORDS) {
        char text[16];
        snprintf(text, sizeof(text), "%x", identifier);
        if (!(g_dbserv && g_dbserv->entity_protocol)) {
            char line[96];
            snprintf(line, sizeof(line), "ERROR: Syscall %s has %d arguments (max=%d).", text,
                     static_cast<int32_t>(count), static_cast<int32_t>(DBREQ_SYSCALL_MAX_WORDS));
            dbserv_print_message(line);
            return exec_break(process);
        }
        gen_error("malformed syscall");
        count = DBREQ_SYSCALL_MAX_WORDS;
    }
    // The identifier is always passed, so that the front end can tell
    // which call waits even when it has no argument words.
    count = std::max<uint32_t>(count, 1);
    std::memset(status->syscall_args, 0, sizeof(status->syscall_args));
    status->syscall_args[0] = identifier;
    for (uint32_t i = 1; i < count; ++i) {
        if (!read_argument(process, static_cast<int32_t>(i), &status->syscall_args[i])) return exec_break(process);
    }
    SYSCALL_ARGS call{status->syscall_args, static_cast<uint16_t>(count)};
    static_assert(sizeof(call) <= sizeof(status->status_data));
    std::memset(status->status_data, 0, sizeof(status->status_data));
    std::memcpy(status->status_data, &call, sizeof(call));
    process->syscall_stage = 3;
    NoteCallForFrontEnd(GetProcessEntityId(process));
    return dbreq_result::success;
}

}  // namespace

dbreq_result HandleTargetSyscall(dbprocess* process, uint64_t pc) {
    if (!process || !process->status) return dbreq_result::failure;
    if (process->in_syscall && FRC_IsSyncModeOn()) return dbreq_result::success;
    process->in_syscall = 1;
    process->syscall_stage = 2;
    dbcpu* core = FindCoreByPid(process->pid);
    TCS_ID thread = GetProcessEntityId(process);
    uint64_t word0 = 0;
    if (!read_argument(process, 0, &word0)) return exec_break(process);
    uint32_t identifier = static_cast<uint32_t>(word0);
    if (g_dbserv) {
        char at[24];
        char number[16];
        snprintf(at, sizeof(at), "%" PRIx64, pc);
        snprintf(number, sizeof(number), "%x", identifier);
        DbLog(g_dbserv, DBLOG_DBMAIN, "System call from PC = %s callnum = %s\n", at, number);
    }
    bool run_mode_served = false;
    if (run_mode_calls() && identifier == kRunModeLabelCall) {
        int32_t answer = ReadRunModeLabel(core, process);
        QueueSyscallCompletion(thread, static_cast<uint64_t>(-static_cast<int64_t>(answer)), answer < 0);
        run_mode_served = true;
    } else if (run_mode_calls() && identifier == kRunModeTimeCall) {
        QueueSyscallCompletion(thread, static_cast<uint64_t>(os_time_seconds()), false);
        run_mode_served = true;
    }
    if (!run_mode_served) {
        bool for_front_end = (identifier >> 16) > 0;
        if (!for_front_end) {
            uint64_t argument1 = 0;
            if (!read_argument(process, 1, &argument1)) return exec_break(process);
            served how = serve_numbered(core, process, identifier, argument1);
            if (how == served::failed) return dbreq_result::failure;
            for_front_end = how == served::front_end;
        }
        if (for_front_end && hand_to_front_end(process, identifier) != dbreq_result::success)
            return dbreq_result::failure;
    }
    if (core) {
        const dberr hook = core->syscall_hook(identifier);
        if (run_mode_calls() && identifier == kRunModeQueryCall &&
            (hook == dberr_unimplemented || (hook == dberr_none && process->status->status == StatSysCall))) {
            QueueSyscallCompletion(thread, kRunModeRefused, true);
        }
    }
    return dbreq_result::success;
}

void QueueSyscallCompletion(const TCS_ID& thread, uint64_t value, bool error) {
    if (coherent_status()) {
        // A core has one call at a time: a second completion of the same
        // call (serviced twice before the flush) is dropped, so none is
        // applied twice and the queue holds at most one per core.
        for (const syscall_completion& queued : g_pending) {
            if (queued.thread == thread) return;
        }
        g_pending.push_back({thread, value, error});
    } else {
        CompleteHostSyscall(thread, value, error);
    }
}

void CompleteHostSyscall(const TCS_ID& thread, uint64_t value, bool error) {
    dbcpu* core = core_of(thread);
    if (!core) {
        dbserv_print_message("(error getting core information in system call)");
        return;
    }
    dbprocess* process = core->process;
    const bool completed = already_completed(process);
    process->syscall_stage = 1;
    if (process->status->status != StatSysCall) {
        dbserv_print_message(completed ? "(ignored completion of a system call already completed)"
                                       : "(ignored completion of an interrupted system call)");
        if (core->has_post_syscall_action()) rc_group_action_free(core->post_syscall_action());
        return;
    }
    if (!write_result(core, value, error)) return;
    if (core->has_post_syscall_action()) {
        RunPostSyscallGroupAction(thread);
    } else {
        ResumeAfterSyscall(thread);
    }
}

void CompleteFrontEndSyscall(const TCS_ID& thread, uint64_t value, bool error) {
    dbcpu* core = core_of(thread);
    if (core && core->process && !told_of_waiting_call(core->process)) {
        // A completion sent again, after the one that let the program go
        // on to this call: it must not serve this call unseen.
        dbserv_print_message("(ignored completion of a system call the front end has not been told of)");
        return;
    }
    CompleteHostSyscall(thread, value, error);
}

void ResumeAfterSyscall(const TCS_ID& thread) {
    dbcpu* core = core_of(thread);
    if (!core) return;
    dbprocess* process = core->process;
    if (stop_waits(process)) {
        if (process->status->saved_status == StatHalted)
            dbserv_print_message("HostDidSyscall while waiting on resume");
        report_saved_stop(core);
        return;
    }
    if (process->status->status == StatRunning) return;
    FRC_OwnResume own;
    if (ResumeProcess(process->pid, 1, 0, 0) == dbreq_result::success && !(g_dbserv && g_dbserv->async_status))
        tcs_syscall_resumed_pid = process->pid;
}

void RunPostSyscallGroupAction(const TCS_ID& thread) {
    dbcpu* core = core_of(thread);
    if (!core) return;
    rc_group_action* action = core->post_syscall_action();
    if (!action) return;
    uint32_t pid = core->process->pid;
    switch (action->type) {
    case RC_ACTION_STEP: {
        SetProcessStatus(core->process, StatStepped);
        std::vector<TCS_ID> others;
        uint32_t first = 0;
        bool have_first = rc_group_first_code(action->group_count, action->group_codes, &first);
        if (have_first && first >= RC_GROUP_ALL_FIRST && first <= RC_GROUP_ALL_LAST) {
            for (dbcpu* other = g_dbserv ? g_dbserv->core_list : nullptr; other; other = other->next) {
                if (other == core || !other->process || FRC_CoreExcluded(other)) continue;
                TCS_ID id = other->thread_entity_id();
                if (std::find(others.begin(), others.end(), id) == others.end()) others.push_back(id);
            }
        } else if (const rc_group* group =
                       have_first ? rc_group_find(g_dbserv ? g_dbserv->rc_groups : nullptr, first) : nullptr) {
            for (int32_t i = 0; i < group->member_count; ++i) {
                uint32_t member = static_cast<uint32_t>(group->members[i]);
                if (member == pid) continue;
                TCS_ID id = TCS_ID::fromPid(member);
                if (std::find(others.begin(), others.end(), id) == others.end()) others.push_back(id);
            }
        } else {
            dbserv_print_message("(unexpected null group while handling syscall)");
        }
        // The call is complete either way; cores that did not step show it in their statuses.
        if (!others.empty()) static_cast<void>(RunTemporaryGroup(&others, RC_ACTION_STEP, nullptr));
        break;
    }
    case RC_ACTION_RESUME:
        if (dbhook_ActOnGroup) static_cast<void>(dbhook_ActOnGroup(action));  // as above
        break;
    default:
        dbserv_print_message("(unexpected group action while handling syscall)");
        break;
    }
    rc_group_action_free(action);
}

int32_t FlushPendingSyscalls() {
    if (!coherent_status() || g_pending.empty()) return 0;
    std::vector<syscall_completion> completions;
    completions.swap(g_pending);
    CompletePendingSyscalls(completions);
    return 1;
}

void CompletePendingSyscalls(const std::vector<syscall_completion>& completions) {
    std::vector<const syscall_completion*> stopped;
    std::vector<const syscall_completion*> to_run;
    for (const syscall_completion& completion : completions) {
        dbcpu* core = core_of(completion.thread);
        if (!core) {
            char line[96];
            snprintf(line, sizeof(line), "Error getting core information for TCS_ID %" PRIu64,
                     completion.thread.getNumber());
            dbserv_print_message(line);
            continue;
        }
        dbprocess* process = core->process;
        const bool completed = already_completed(process);
        process->syscall_stage = 1;
        if (process->status->status != StatSysCall) {
            char line[96];
            snprintf(line, sizeof(line), "Ignored completion of %s system call for TCS_ID %" PRIu64,
                     completed ? "a completed" : "an interrupted", completion.thread.getNumber());
            dbserv_print_message(line);
            continue;
        }
        // A result that cannot be written leaves the core stopped at an
        // execution break, as a single completion does.
        if (!write_result(core, completion.value, completion.error)) continue;
        if (stop_waits(process)) {
            stopped.push_back(&completion);
        } else if (process->status->status != StatRunning) {
            to_run.push_back(&completion);
        }
    }
    for (const syscall_completion* completion : stopped) {
        if (dbcpu* core = core_of(completion->thread)) report_saved_stop(core);
    }
    for (const syscall_completion* completion : to_run) {
        dbcpu* core = core_of(completion->thread);
        if (core && core->has_post_syscall_action()) {
            RunPostSyscallGroupAction(completion->thread);
            break;
        }
        ResumeAfterSyscall(completion->thread);
        if (FRC_IsSyncModeOn()) break;
    }
}

void CutSysCallShort(dbcpu* core) {
    if (!core || !core->process) return;
    dbprocess* process = core->process;
    ClearSysCallInfo(process);
    const TCS_ID thread = GetProcessEntityId(process);
    g_pending.erase(std::remove_if(g_pending.begin(), g_pending.end(),
                                   [&thread](const syscall_completion& c) { return c.thread == thread; }),
                    g_pending.end());
    if (core->has_post_syscall_action()) rc_group_action_free(core->post_syscall_action());
    if (process->status) {
        // No stop waits for the call any more.
        process->status->saved_status = -1;
        process->status->saved_status2 = -1;
    }
}

namespace {

bool halted_in_call(const dbcpu* core) {
    const dbprocess* process = core ? core->process : nullptr;
    // A call the front end was told of waits for its completion, which the
    // front end owes: only a core halted while in its call is left here.
    return process && process->status && process->in_syscall && process->status->status != StatSysCall;
}

}  // namespace

void LeaveCallIfPcMoved(dbcpu* core) {
    // A write held back by an open bracket has not reached the pc yet (and
    // reading the pc would send it out before the bracket's end): the
    // bracket's end asks again.
    if (!halted_in_call(core) || core->atomic_write_open()) return;
    infint value;
    if (core->register_read_infint("pc", &value) != dberr_none) return;
    const uint64_t pc = value.getLow();
    if (AtSysCallEntry(core, core->process, pc)) return;
    DbLog(g_dbserv, DBLOG_DBMAIN, "pid %u: the pc moved to 0x%" PRIx64 " in a call: the call is left\n",
          core->process->pid, pc);
    CutSysCallShort(core);
}

int32_t ReadRunModeLabel(dbcpu* core, dbprocess* process) {
    if (!core || !process || !DebugSwitchOn(SW_RUNMODE_SYSCALL) || !dbserv_host().front_end_supports_rmp_info()) {
        return -kEinval;
    }
    uint64_t selector = 0;
    uint64_t address = 0;
    uint64_t length = 0;
    if (!read_argument(process, 1, &selector) || !read_argument(process, 2, &address) ||
        !read_argument(process, 3, &length) || selector != 0) {
        return -kEinval;
    }
    // The length comes from a target register: it must not size an
    // allocation on its own.
    if (length > DBREQ_RUN_MODE_LABEL_MAX) return -kEinval;
    GenOwnedPtr<uint8_t[]> text(static_cast<uint8_t*>(gen_calloc_hook(length + 1, 1)));
    if (!text) return -kEnospc;
    if (ReadBlockDefault(core->thread_entity_id(), DB_SPACE_DATA, address, static_cast<uint32_t>(length), 1,
                         text.get(), 0) == dbreq_result::success) {
        text[length] = 0;
        core->set_label(reinterpret_cast<char*>(text.get()));
    }
    return 0;
}

void ResetSyscallService() {
    g_pending.clear();
    gen_free_and_clear(&g_samples);
}
