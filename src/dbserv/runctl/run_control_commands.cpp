/*
 * Script commands that show and switch individual run control and freeze mode, set the trigger
 * group and copy system-call breakpoints between cores. The handlers find their arguments by
 * position, word 0 being the command itself, and answer with a DBS code after printing what the
 * user should see. Copying and removing breakpoints both rely on the address kept in each process
 * record, where a reserved value means that none is set. Changes to several cores run inside an
 * IrcOperation, whose result is read after End and counts towards the answer.
 */
#include "dbserv/runctl/run_control_commands.h"

#include <string>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/irc.h"
#include "shared/gen_string.h"

namespace {

// All bits set means "no breakpoint", so address 0 still counts as a real one.
constexpr uint64_t kNoSyscallBp = ~0ull;
constexpr const char* kCopyUsage = "mc_copy_syscall_bp <from_core> [<to_cores>]\n";

// The text of argument i ("" when absent).
const char* word(const dbs_arg_list* args, int32_t i) {
    // A missing word, a failed conversion and a null text all come back as "", so callers can
    // compare and print the answer without a null check.
    const char* text = nullptr;
    if (i >= args->count || dbs_arg_string(&args->words[i], &text) != DBS_OK || !text) return "";
    return text;
}

bool is(const char* text, const char* keyword) { return gen_strcasecmp(text, keyword) == 0; }

// Whether argument i is an integer; its value into *value.
bool integer(const dbs_arg_list* args, int32_t i, int32_t* value) {
    // The position is checked first, since reading a word past the count would leave the array.
    // Callers use the value only after true.
    return i < args->count && dbs_arg_int(&args->words[i], value) == DBS_OK;
}

// The cores that take part in run control, in list order.
std::vector<dbcpu*> participants() {
    // Without a server the list is empty, so "all" then names no core.
    std::vector<dbcpu*> out;
    for (dbcpu* core = g_dbserv ? g_dbserv->core_list : nullptr; core; core = core->next) {
        if (!FRC_CoreExcluded(core)) out.push_back(core);
    }
    return out;
}

// A core list of trigger_group at argument *i: "all", "none", or core IDs
// up to the first word that is not an integer. 0, or the command's code.
int32_t read_core_list(const dbs_arg_list* args, int32_t* i, irc_core_list* out) {
    // *i moves past each word taken, so the caller goes on where this stops. For "trigger_group 0
    // 2 -source 1" it starts at 1, takes IDs 0 and 2 as pids 1 and 3, and stops at 3 on "-source";
    // the caller steps to 4, and a second call takes ID 1 as pid 2. With no words left the list
    // stays empty and the answer is DBS_OK.
    if (*i >= args->count) return DBS_OK;
    const char* first = word(args, *i);
    if (is(first, "all")) {
        for (dbcpu* core : participants()) out->push_back(core->thread_entity_id());
        ++*i;
        return DBS_OK;
    }
    if (is(first, "none")) {
        ++*i;
        return DBS_OK;
    }
    int32_t number = 0;
    // A word that is not an integer ends the list without an error; the caller decides whether it
    // is "-source" or a mistake.
    while (integer(args, *i, &number)) {
        // Core ID n is pid n + 1; a negative ID names no core (pid 0 would
        // be the current one).
        dbcpu* core = number >= 0 ? FindCoreByPid(static_cast<uint32_t>(number) + 1) : nullptr;
        // A core without a process is reported like an unknown ID. IDs read before it are already
        // in the list, so a caller must drop the list on any code but DBS_OK.
        if (!core || !core->process) {
            dbserv_print_outputf("Core ID %s does not exist.\n", word(args, *i));
            return DBS_ERR_BAD_PARAMETER;
        }
        out->push_back(core->thread_entity_id());
        ++*i;
    }
    return DBS_OK;
}

}  // namespace

// A new command needs RUN_CONTROL_COMMAND_COUNT raised with it: a row too many does not compile,
// while a count too high leaves an empty row that is registered as well.
const ScriptCommandRow run_control_commands[RUN_CONTROL_COMMAND_COUNT] = {
    {"individual_run_control", "system", "individual_run_control [on|off]\n",
     "Enable/disable individual run control.\n", nullptr, cmd_individual_run_control},
    {"syncrc", "system", "syncrc [on|off]\n", "Enable/disable freeze-mode run control.\n", nullptr, cmd_syncrc},
    {"mc_copy_syscall_bp", "system", kCopyUsage, "Copy system call BP from a core to other cores.\n", nullptr,
     cmd_mc_copy_syscall_bp},
    {"trigger_group", "system", "trigger_group [<core> ... | all | none] [-source <core>]\n",
     "Set trigger group and source to the specified core(s).\n", nullptr, cmd_trigger_group},
    {"sync_run_control_supported", "target", "sync_run_control_supported\n",
     "Display 1 when synchronous run control is supported by probehub, korva and the probe on this target, 0 "
     "otherwise.\n",
     nullptr, cmd_sync_run_control_supported},
};

void register_run_control_commands() { RegisterScriptCommands(run_control_commands, RUN_CONTROL_COMMAND_COUNT); }

int32_t cmd_individual_run_control(dbs_context*, dbs_value*, dbs_arg_list* args) {
    const char* state = word(args, 1);
    if (!*state) {
        dbserv_print_outputf("individual-run-control is: %s\n", IRC_IsOn(false) ? "on" : "off");
        return DBS_OK;
    }
    // Past this test the state can only be one of the two keywords, so anything that is not "on"
    // means "off".
    if (is(state, "on") || is(state, "off")) return IRC_SetMode(is(state, "on")) ? DBS_OK : DBS_ERR_GENERAL;
    dbserv_print_outputf("individual_run_control: unknown state '%s',\nknown states are 'on' or 'off'.\n", state);
    return DBS_ERR_PARSE;
}

int32_t cmd_syncrc(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    // A target without freeze mode is not treated as an error: the script result becomes 0, the
    // same value as for "off".
    if (!g_dbserv || !g_dbserv->sync_cores) {
        dbserv_print_output("Freeze-mode run-control is not supported.\n");
        return dbs_result_set_int(result, 0);
    }
    const char* state = word(args, 1);
    if (!*state) {
        // The state goes both to the console and into the script result, so a script can read it
        // without parsing text.
        bool on = FRC_IsSyncModeOn();
        dbserv_print_outputf("Freeze-mode run-control is: %s\n", on ? "on" : "off");
        dbs_result_set_int(result, on ? 1 : 0);
        return DBS_OK;
    }
    if (is(state, "on")) {
        if (FRC_ChangeSyncMode(true)) return DBS_OK;
        dbserv_print_output("Failed to enable freeze-mode run-control.\n");
        return DBS_ERR_GENERAL;
    }
    if (is(state, "off")) {
        if (FRC_ChangeSyncMode(false)) return DBS_OK;
        dbserv_print_output("Failed to disable freeze-mode run-control.\n");
        return DBS_ERR_GENERAL;
    }
    dbserv_print_outputf("syncrc: unknown state '%s',\nknown states are 'on' or 'off'.\n", state);
    return DBS_ERR_PARSE;
}

int32_t cmd_mc_copy_syscall_bp(dbs_context*, dbs_value*, dbs_arg_list* args) {
    if (args->count < 2) {
        dbserv_print_output(kCopyUsage);
        return DBS_ERR_BAD_PARAMETER;
    }
    int32_t from = 0;
    if (!integer(args, 1, &from)) {
        dbserv_print_output(kCopyUsage);
        return DBS_ERR_PARSE;
    }
    // The number is used as a pid without adding 1: 2 means pid 2 here, but pid 3 in
    // trigger_group. A negative number is caught before the cast, which would turn it into a huge
    // pid.
    dbcpu* source = from >= 0 ? FindCoreByPid(static_cast<uint32_t>(from)) : nullptr;
    if (!source || !source->process) {
        dbserv_print_outputf("The source core ID %d does not exist.\n", from);
        return DBS_ERR_BAD_PARAMETER;
    }
    std::vector<dbcpu*> targets;
    // With no targets named, the copy goes to the cores that take part in run control. Cores named
    // by the user are not filtered that way.
    if (args->count == 2) {
        for (dbcpu* core : participants()) {
            if (core != source) targets.push_back(core);
        }
    }
    // The whole list is read before the first copy, so one bad word ends the command with no core
    // changed.
    for (int32_t i = 2; i < args->count; ++i) {
        int32_t pid = 0;
        if (!integer(args, i, &pid)) {
            dbserv_print_outputf("Invalid core ID %s.\n", word(args, i));
            return DBS_ERR_PARSE;
        }
        dbcpu* core = pid >= 0 ? FindCoreByPid(static_cast<uint32_t>(pid)) : nullptr;
        if (!core) {
            dbserv_print_outputf("Core ID %s does not exist.\n", word(args, i));
            return DBS_ERR_BAD_PARAMETER;
        }
        targets.push_back(core);
    }
    return CopySyscallBp(source, targets) ? DBS_OK : DBS_ERR_GENERAL;
}

int32_t cmd_trigger_group(dbs_context*, dbs_value*, dbs_arg_list* args) {
    if (args->count < 2) {
        std::string text = "Current trigger group:";
        // Entity numbers are pids, so pid 3 prints as core ID 2. The signed cast comes before the
        // subtraction, so a number of 0 gives -1 and does not wrap.
        for (const TCS_ID& id : IRC_TriggerGroup()) text += " " + std::to_string(static_cast<int64_t>(id.getNumber()) - 1);
        text += "\n";
        dbserv_print_output(text.c_str());
        return DBS_OK;
    }
    // Individual run control must be on unless the debug switch lifts that condition. Showing the
    // group, above, works without it.
    if (!DebugSwitchOn(SW_CROSS_TRIGGER_WITHOUT_IRC) && !IRC_IsOn(true)) {
        dbserv_print_output("Cross trigger groups not supported without Individual Run Control.\n");
        return DBS_ERR_GENERAL;
    }
    int32_t i = 1;
    irc_core_list group;
    irc_core_list sources;
    // Both lists are parsed in full before anything is changed, so a wrong word leaves the current
    // group and sources as they were.
    if (int32_t code = read_core_list(args, &i, &group); code != DBS_OK) return code;
    if (i < args->count && is(word(args, i), "-source")) {
        ++i;
        if (i >= args->count) {
            dbserv_print_output("Missing core ID after -source.\n");
            return DBS_ERR_PARSE;
        }
        if (int32_t code = read_core_list(args, &i, &sources); code != DBS_OK) return code;
    }
    // Whatever neither list could use ends up here, such as "x" in "trigger_group 0 x", where
    // reading stops at position 2.
    if (i < args->count) {
        dbserv_print_outputf("Invalid core ID %s.\n", word(args, i));
        return DBS_ERR_PARSE;
    }
    for (const TCS_ID& id : sources) {
        dbcpu* core = FindCoreByPid(static_cast<uint32_t>(id.getNumber()));
        // The watch is set for a source whose status is not settled and cleared for one that is
        // settled. Cores that are not sources keep their flag.
        if (core) core->irc_trigger_watch = !FRC_CoreStatusSettled(core->process, false);
    }
    IrcOperation operation("cmd_trigger_group", false, false);
    if (operation.result() != 1 || !g_dbserv) return DBS_ERR_GENERAL;
    // The server must accept each list before it is recorded, so a refused list does not replace
    // the recorded one. The group goes first and stays in place if the sources are refused.
    if (!g_dbserv->add_to_trigger_group(group)) return DBS_ERR_GENERAL;
    IRC_SetTriggerGroup(group);
    if (!g_dbserv->set_trigger_source(sources)) return DBS_ERR_GENERAL;
    IRC_SetTriggerSources(sources);
    operation.End();
    // The result is read again after End, so that a failure known only by then still reaches the
    // script.
    return operation.result() == 1 ? DBS_OK : DBS_ERR_GENERAL;
}

int32_t cmd_sync_run_control_supported(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (args->count > 1) {
        dbserv_print_output("Usage: sync_run_control_supported\n");
    } else {
        dbserv_print_output(FRC_SyncCoresMode() ? "1\n" : "0\n");
    }
    dbs_result_set_int(result, 0);
    return DBS_OK;
}

// --- System-call breakpoints of several cores.

bool CopySyscallBp(dbcpu* source, const std::vector<dbcpu*>& targets) {
    if (!source || !source->process) return false;
    const uint64_t address = source->process->syscall_bp_address;
    // Nothing to copy is a success, and the targets keep the breakpoints they have.
    if (!source->syscall_servicing || address == kNoSyscallBp) return true;
    IrcOperation operation("CopySyscallBp", false, false);
    // Failures are collected so that the remaining targets still get their copy. Targets that are
    // skipped do not count as failures.
    bool failed = false;
    for (dbcpu* target : targets) {
        if (!target || target == source || !target->process) continue;
        dbprocess* process = target->process;
        if (process->status && process->status->status == StatRunning) continue;
        if (!target->syscall_servicing || !target->accepts_syscall_bp_copy()) continue;
        // The address is stored before the planting request, which is passed the core but no
        // address.
        process->syscall_bp_address = address;
        if (target->has_regions()) {
            // The regions share the source's breakpoint; only the front
            // end's view of the address is refreshed for the family that
            // keeps one.
            if (GetCpuMajorType(process) == DB_SIGN_EXTENDED_FAMILY)
                target->front_end_syscall_answer = SendRegisterValue64(process->pid, address) != 0;
            continue;
        }
        // The answers of these steps are dropped; for a core without regions only the planting
        // request can mark the copy as failed.
        static_cast<void>(target->swbp_free_all());
        static_cast<void>(target->prepare_download());
        static_cast<void>(target->syscall_bp_copied());  // a notice; the planting below decides
        if (dbserv_requests().request_set_syscall_breakpoint(target) != dbreq_result::success) {
            dbserv_print_outputf("Failed to copy syscall BP to core %d.\n", static_cast<int32_t>(process->pid) - 1);
            failed = true;
        }
    }
    operation.End();
    return !failed && operation.result() == 1;
}

void RemoveAllSyscallBps() {
    if (!g_dbserv) return;
    // Set once freeze mode has halted the cores together. Later cores then need no halt of their
    // own, and a single run after the loop releases them all.
    bool all_halted = false;
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        dbprocess* process = core->process;
        if (FRC_CoreExcluded(core) || !process || process->syscall_bp_address == kNoSyscallBp ||
            !core->syscall_servicing) {
            continue;
        }
        bool run_again = false;
        if (core->is_running()) {
            if (FRC_IsSyncModeOn()) {
                // If the joint halt fails the flag stays clear, and the next running core in the
                // list tries again.
                if (!all_halted) all_halted = FRC_RunOrHaltCores(nullptr, false, nullptr) == dbreq_result::success;
            } else {
                // Only a halt that worked is undone later. The removal below is tried even when
                // the halt failed.
                run_again = core->target_halt() == dberr_none;
            }
        }
        int32_t type = core->has_regions() ? 3 : 0;
        if (dbserv_requests().request_remove_breakpoint(process->pid, 0, process->syscall_bp_address, type) ==
            dbreq_result::success) {
            // The address is cleared only after a successful removal. After a failure it stays, so
            // a later call tries this core again.
            process->syscall_bp_address = kNoSyscallBp;
        } else {
            dbserv_print_outputf("Failed to remove syscall BP from core %lld.\n", static_cast<long long>(process->pid));
        }
        if (run_again) {
            // The core was running before; one that will not run again shows it in its status.
            static_cast<void>(core->run_default());
        } else if (all_halted) {
            // Under a joint halt a core is not restarted by itself: its run request is noted here,
            // before the joint run that follows the loop.
            FRC_NotifyRunRequest(core->thread_entity_id());
        }
    }
    // The breakpoints are gone either way; a failed resume leaves the
    // cores halted, which the front end sees in their statuses.
    if (all_halted) static_cast<void>(FRC_RunOrHaltCores(nullptr, true, nullptr));
}
