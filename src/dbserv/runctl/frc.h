// Freeze-mode run control: the coordinator that keeps the cores of a
// multi-core target together.
//
// While freeze mode is on, a core that stops (breakpoint, step, exception,
// hardware break, system call, user halt) becomes a halt source and holds
// the others frozen with it; the front end sees the halt sources with
// their real status and the frozen cores as running. A resume of one core
// only takes it out of the halt sources; the whole target resumes, all
// cores in one group action, once nothing holds it any more. Status
// changes are collected while a run-control request runs and pushed to
// the front end once, at the end of the outermost request. A core stopped
// at its system-call breakpoint has its call serviced before the others
// run; steps that arrive while the target is held are queued and run when
// it resumes. Pause holds the whole target without a halt source.
//
// The coordinator is one module with global state and free functions. The
// request layer asks it before and after every run, step, halt, reset and
// status query; the back end's status processing reports status changes
// to it, and the server framework (dbserv::init_cores, stored exec breaks,
// the entities' items) reaches it through the observer that RunControlInit
// registers (run_control.h). It reaches the front end only through the
// request layer's status changes and the host link's entity-change
// notification (both through the server's ports). Cores are named by their
// Thread entity ids (uniquifier 0, number = pid); TCS_ID_INVALID and the
// Thread id 0 name no core. Every list it keeps holds each core at most
// once and only ids of existing cores, so none grows beyond the number of
// cores. Transitions are written to the per-thread log under the channel
// "FRC"; nothing of that reaches the front end.
//
// Main thread only; nothing is locked. The coordinator is re-entered
// through the requests it issues; its nesting counters keep the nested
// calls apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/dbcore/dberr.h"
#include "tcserv/tcs_entity.h"

class dbcpu;
class dbserv;
struct dbprocess;
struct rc_group_action;
struct rc_group_list;
struct rc_group_request;

// A list of core ids in insertion order, each id at most once.
using frc_core_list = std::vector<TCS_ID>;

// A single step waiting for the target to resume.
struct frc_step_request {
    TCS_ID core;
    uint64_t address;  // 1: from the core's current pc
    uint8_t type;      // the step request's type and flags, passed on
    uint8_t flags;
};

// The coordinator's state; the initial values hold at program start.
struct frc_state {
    bool sync_available = false;     // the enable callback accepted freeze mode
    bool sync_mode_on = false;       // coordination active (cleared while it runs the target itself)
    int32_t enabled_by_target = 0;   // the target keeps its cores together by itself
    int32_t (*enable)(int32_t* enabled_by_target) = nullptr;
    void (*disable)(uint64_t zero) = nullptr;
    bool init_cores = false;         // set while freeze mode is being switched on
    int32_t handling_syscall = 0;    // nesting of the system-call handling
    bool halted_by_pause = false;    // the target is paused
    bool hold_async_status_push = false;
    int32_t push_scope_nesting = 0;  // of FRC_UpdateAsyncStatusHelper scopes
    int32_t can_push_depth = 0;      // re-entry guard of FRC_CanPushNow
    frc_core_list halt_sources;            // cores that hold the target
    frc_core_list halt_sources_from_user;  // of them, those the user halted
    frc_core_list cores_to_be_halted_by_user;  // user halts not reported yet
    frc_core_list target_halt_cause;       // causes reported by the target, pending
    frc_core_list exits_held;              // cores whose exit has held the target once
    // Cores whose exit held the target and that have a new program since:
    // the user's next resume still releases them.
    frc_core_list exits_replaced;
    // Cores given a new program that no run of the user's has taken in
    // yet: each stands at its entry, held out of the target's runs (also
    // those the server makes by itself after a system call).
    frc_core_list loads_waiting;
    int32_t own_resumes = 0;               // nesting of FRC_OwnResume scopes
    TCS_ID pause_trigger_core = TCS_ID::fromPid(0);  // the core FRC_Pause halts now
    std::vector<frc_step_request> pending_steps;  // at most one per core
    uint64_t pause_trigger_code = 0;              // 0: none cached
    char pause_trigger_text[24] = {};
    bool run_control_properties_given = false;  // the server entity's items were asked for once
};
frc_state& FRC_State();

// While one lives, the resumes that the server makes by itself (after it
// served a system call, after a profiling sample) are not the user's: they
// release no exit that holds the target until his next resume.
class FRC_OwnResume {
public:
    FRC_OwnResume() { ++FRC_State().own_resumes; }
    ~FRC_OwnResume() { --FRC_State().own_resumes; }
    FRC_OwnResume(const FRC_OwnResume&) = delete;
    FRC_OwnResume& operator=(const FRC_OwnResume&) = delete;
};

// The enable callback writes into the flag whether the target keeps its
// cores together by itself and answers whether freeze mode may be on; the
// disable callback is always given 0.
using frc_enable_fn = int32_t (*)(int32_t* enabled_by_target);
using frc_disable_fn = void (*)(uint64_t zero);

// --- Set-up and mode.
void FRC_Init(frc_enable_fn enable, frc_disable_fn disable);
// full also removes the system-call breakpoints and switches individual
// run control off. Leaves the flags clear; the lists are kept.
void FRC_Shutdown(frc_disable_fn disable, bool full);
bool FRC_IsSyncModeOn();
// Whether freeze mode is in force, also while the coordinator runs the
// target or its queued steps itself (FRC_IsSyncModeOn answers false then).
bool FRC_IsAvailable();
// Whether the coordinator reports every core's status by itself and
// pushes grouped changes (option "synccores", several usable cores,
// freeze mode available, switch 67, a front end that takes asynchronous
// status, and a server that supports it).
bool FRC_SyncCoresMode();
// Switches freeze mode on or off for the whole target; true when it is in
// the asked state at the end.
bool FRC_ChangeSyncMode(bool on);

// --- Core predicates.
bool FRC_CoreExcluded(const dbcpu* core);
bool FRC_CoreStatusSettled(const dbprocess* process, bool only_breaks);
bool FRC_ProcessGone(const dbprocess* process);
bool FRC_SomeCoreRunning(bool only_pending_halt);
bool FRC_FreezeIncomplete();
bool FRC_TargetHeld(bool* paused);

// --- Refresh, wait, run or halt.
bool FRC_RefreshCoreStatuses();
// timeout_ms negative: no time-out.
bool FRC_WaitAllStopped(int32_t timeout_ms);
// Resumes (run) or halts the listed cores, or all (null list), in one
// group action; the action's answer.
dbreq_result FRC_RunOrHaltCores(const frc_core_list* cores, bool run, const rc_group_action* action);

// --- Halt sources, run requests and halt events.
bool FRC_NotifyHaltRequest(const TCS_ID& id, const char* name, bool notify, bool from_user);
bool FRC_NotifyRunRequest(const TCS_ID& id);
// cause: index (core number - 1) of the core the target reports as the
// cause of the halt, negative when none.
bool FRC_NotifyHaltEvent(const TCS_ID& id, int32_t cause, bool initialising);
bool FRC_NotifyResetRequest(const TCS_ID& id, int32_t type, const char* origin);
// A reset-and-run of one core is about to start. A target that keeps its
// cores together runs every core with it: each participating core is
// marked running (an ended program and a new program that waits for the
// user's run keep theirs), so that a stop of one of them, a console call
// say, is analysed as in any run of the target.
void FRC_NotifyResetAndRunStarts();
void FRC_NotifyCoresToBeHaltedByUser(const TCS_ID& id);
void FRC_NotifyCoresToBeHaltedByUser(rc_group_list* groups, const rc_group_action* action);
void FRC_NotifyAllCoresToBeHaltedByUser();
// The user's halt of the core, or of the cores of a halt action, failed:
// it is pending no more.
void FRC_WithdrawUserHalt(const TCS_ID& id);
void FRC_WithdrawUserHalts(rc_group_list* groups, const rc_group_action* action);
bool FRC_GroupAction(rc_group_list* groups, const rc_group_action* action, bool before_run);
void FRC_CollectGroupMembers(frc_core_list* out, rc_group_list* groups, const rc_group_action* action);
void FRC_ReportSysCallCoresHalted();
void FRC_GetActiveHaltSources(frc_core_list* out, bool not_in_syscall, bool not_exited);
bool FRC_IsHaltSource(const TCS_ID& id, bool as_only_source);
// Whether the user asked for a halt of the core that it has not reported
// yet: a stop of it now is that halt.
bool FRC_HaltPendingFromUser(const TCS_ID& id);
// Whether a core stopped at an execution break that is not one of the
// server's own software breakpoints; cached in the status's break_class.
bool FRC_ExecBreakIsForeign(const TCS_ID& id);
int32_t FRC_CollectStoppedCores(frc_core_list* cores, bool only_breaks);

// --- Status changes, reported status and the status push.
bool FRC_NotifyStatusChange(dbcpu* core, bool initialising);
void FRC_ReportGoneCores();
// The user resumes or steps a core or a group: every core whose exit has
// held the target holds it no more (nothing while an FRC_OwnResume lives).
void FRC_NotifyUserResume();
// A new program on the core: its exit holds the target once, as the former
// program's did (which the user's next resume still releases).
void FRC_ForgetEnd(const TCS_ID& id);
// A program is being loaded on the core: in freeze mode it stands at its
// entry, out of the target's runs, until the user's next run or step
// takes it in (a load never runs a program by itself). Forgotten when the
// load fails, and when the core is reset, run or detached to run; a core
// whose program ended (terminated, say) is held out of the runs anyway.
void FRC_HoldNewProgram(const TCS_ID& id);
void FRC_ForgetNewProgram(const TCS_ID& id);
// The freeze-mode record of the new programs held at their entry; every
// path asks NewProgramWaits (run_state.h), which reads it.
bool FRC_NewProgramWaits(const TCS_ID& id);
bool FRC_AllCoresPlainHalted();
// Ends a batch of status changes: settles which cores really hold the
// target and, with resume_if_possible, resumes it when none does.
bool FRC_AdjustAfterAllCoreStatusChangeNotified(bool resume_if_possible);
// The status the front end is told for the core.
int32_t FRC_AdjustStatus(const TCS_ID& id, int32_t status);
void FRC_StatusChanged(const TCS_ID& except, bool force, bool per_core, bool on_system);
void FRC_PushChangesNow();
// The host link's push-now test for its entity-change timer.
bool FRC_CanPushNow();

// Holds status pushes while a run-control request runs; the outermost
// scope pushes at its end (when asked to).
class FRC_UpdateAsyncStatusHelper {
public:
    FRC_UpdateAsyncStatusHelper(bool hold, bool push_at_end, bool full_push);
    ~FRC_UpdateAsyncStatusHelper();
    FRC_UpdateAsyncStatusHelper(const FRC_UpdateAsyncStatusHelper&) = delete;
    FRC_UpdateAsyncStatusHelper& operator=(const FRC_UpdateAsyncStatusHelper&) = delete;
    // Pushes now, unless this is an inner scope or switch 67 is off.
    bool PushNow();
    void SetPushAtEnd(bool push) { push_at_end_ = push; }

private:
    bool saved_hold_;
    bool restores_;
    bool push_at_end_;
    bool full_push_;
};

// --- Target resume.
void FRC_ClearSysCallInfo();
// Whether some participating process waits in a system call.
bool FRC_AnyCoreInSysCall();
// Whether a run may start now.
bool FRC_CanRunPending();
bool FRC_ResumeTarget(const rc_group_action* action);
void FRC_PreActionForTargetResume();
void FRC_AfterTargetResume();

// --- System calls and queued steps.
// Whether the coordinator has dealt with a resume of the listed cores
// (serviced a system call first, or absorbed the resume while a call
// waits for the front end), so that the caller must not run them. The
// group form passes the action's groups and action; the single form
// passes the one core being resumed and no group.
bool FRC_DoesSysCall(const frc_core_list& to_resume, rc_group_list* groups = nullptr,
                     const rc_group_action* action = nullptr);
// Takes the listed cores whose system call has been completed out of the
// halt sources; true when one of them was a source.
bool FRC_ResumeCoresAfterSysCall(const frc_core_list& cores);
// Queues a step to run when the target resumes; the queue holds at most
// one step per existing core (a newer one replaces the older). True while
// freeze mode is off (nothing to queue); false for an id that names no
// core.
bool FRC_QueueSingleStep(const TCS_ID& id, uint64_t address, int32_t type, uint32_t flags);
// A step (address 1) for every member of the step action's groups except
// the skipped ones.
bool FRC_QueueGroupStep(rc_group_list* groups, const rc_group_action* action, const frc_core_list* skip);
// Runs the queued steps, each once; the count run, -1 when none may run.
int32_t FRC_RunPending();
// Forgets the core's queued step; TCS_ID_INVALID or the Thread id 0: all.
void FRC_DropQueuedSteps(const TCS_ID& id);

// --- Switching freeze mode, and pause.
// The run-control groups' sync hook (ManipulateGroup types 4 and 5): sets
// or clears the group's sync flag and switches freeze mode with it.
bool FRC_GroupSyncCallback(rc_group_list* groups, const rc_group_request* request);
// Pause holds the whole target without making a core a halt source.
bool FRC_Pause();
bool FRC_Unpause();
// dberr_none a pause or unpause done, dberr_failure one that failed,
// dberr_unimplemented not a pause request: the caller goes on with the
// action.
dberr FRC_PauseRequest(rc_group_list* groups, const rc_group_action* action);
// The cached code of the group that triggers pause (the first group with
// its sync flag set, in sync-cores mode); refreshed on first need.
void FRC_PauseTriggerGroupCode();
// The cached code as "0x%x", or null; owned by the coordinator.
const char* FRC_PauseTriggerGroupText();
// While paused: the pause-trigger group code, for a core only when it is
// a halt source; 0 otherwise.
uint64_t FRC_PauseTriggerGroupOf(dbcpu* core);

// --- Run-control properties of the entities; the framework's
// dbserv::add_run_control_properties, dbserv::add_cpu_run_control_properties
// and dbcpu::frc_thread_entity_init answer with them. 0 (dberr_none) keeps
// the entity.
dberr FRC_AddRunControlProperties(dbserv& server, TCS_ENTITY* entity);
dberr FRC_AddCpuRunControlProperties(TCS_ENTITY* entity);
dberr FRC_ThreadEntityInit(dbcpu& core, TCS_ENTITY* entity);
// Which core froze the thread's core: "Core n" (from 0, "..." after it
// when several hold the target), "debugger" while paused, or null. The
// text lives in one buffer of the coordinator that each call overwrites.
const char* FRC_FrozenCausedByText(const TCS_ID& thread);

// What the user is told when a run of the pid's core leaves the target
// held (freeze mode runs the cores as one target): which cores hold it and
// why. Empty when nothing holds it.
std::string FRC_HeldTargetText(uint32_t pid);

// --- The "FRC" log. Formats are the library's ("%I64d" for 64 bits).
void FRC_Log(const char* format, ...);
void FRC_LogIfOn(const char* format, ...);
// "[1,3]": the ids' numbers; a new text, released with gen_free_hook.
char* FRC_ListText(const frc_core_list& list);
