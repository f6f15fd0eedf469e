// Freeze mode: the run-control items of the target's Remote entity, each
// core's CPU entity and each core's Thread entity, through which the front
// end learns what the run control can do and which core holds the target.
#include <algorithm>
#include <string>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/frc_internal.h"
#include "shared/gen_format.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

// One buffer that each FRC_FrozenCausedByText call overwrites.
char g_frozen_text[32];

int32_t shown_number(const TCS_ID& id) { return static_cast<int32_t>(id.getNumber()) - 1; }

// The text for a thread given the active halt sources.
const char* frozen_caused_by_text(const TCS_ID& thread, const frc_core_list& active) {
    const frc_state& s = FRC_State();
    if (s.halted_by_pause) {
        gen_snprintf(g_frozen_text, sizeof g_frozen_text, "debugger");
        return g_frozen_text;
    }
    if (!FRC_IsHaltSource(thread, false) && !active.empty()) {
        gen_snprintf(g_frozen_text, sizeof g_frozen_text, active.size() == 1 ? "Core %d" : "Core %d...",
                     shown_number(active.front()));
        FRC_LogIfOn("Block info for Core %d (GUI ID): %s", shown_number(thread), g_frozen_text);
        return g_frozen_text;
    }
    FRC_LogIfOn("Block info for Core %d: N/A", shown_number(thread));
    return nullptr;
}

}  // namespace

const char* FRC_FrozenCausedByText(const TCS_ID& thread) {
    frc_core_list active;
    FRC_GetActiveHaltSources(&active, true, false);
    return frozen_caused_by_text(thread, active);
}

std::string FRC_HeldTargetText(uint32_t pid) {
    const frc_state& s = FRC_State();
    if (!s.sync_mode_on || FRC_CanRunPending()) return {};
    if (s.halted_by_pause) return "pid " + std::to_string(pid) + " waits to run: the debugger holds the target.";
    frc_core_list holders = s.halt_sources;
    for (const TCS_ID& id : s.cores_to_be_halted_by_user) frc_add(holders, id);
    // Named in the order of their pids, whatever order they came to hold it in.
    std::sort(holders.begin(), holders.end(),
              [](const TCS_ID& a, const TCS_ID& b) { return a.getNumber() < b.getNumber(); });
    std::string text;
    for (const TCS_ID& id : holders) {
        const dbprocess* process = frc_names_core(id) ? frc_process_of(id) : nullptr;
        if (!process || process->pid == pid) continue;
        const char* why = !process->program_name ? "halted, no program"
                          : FRC_ProcessGone(process) ? "its program ended"
                          : frc_waits_in_syscall(process) ? "in a system call"
                                                          : "halted";
        text += (text.empty() ? "" : ", ") + std::string("pid ") + std::to_string(process->pid) + " (" + why + ")";
    }
    if (text.empty()) return {};
    return "pid " + std::to_string(pid) + " waits to run: the target is held by " + text +
           "; resume those, or run all, to run it.";
}

dberr FRC_AddRunControlProperties(dbserv& server, TCS_ENTITY* entity) {
    frc_state& s = FRC_State();
    if (!s.run_control_properties_given) {
        s.run_control_properties_given = true;
        FRC_AdjustAfterAllCoreStatusChangeNotified(false);
    }
    if (!entity || entity->getTcsId().getType() != TCS_ENTITY_TYPE_REMOTE) return dberr_none;
    entity->setBoolItem("RMT_HWBPIsForSupervisor", false);
    if (!server.sync_cores || CountUsableCores(&server) <= 1) return dberr_none;
    const bool available = s.sync_available;
    entity->setBoolItem("RMT_SupportsPhysicalAddressForSWBP", available && server.supports_physical_swbp());
    for (const char* name : {"RMT_SupportsSyncDebugHalt", "RMT_DefaultEnablesSyncDebugHalt",
                             "RMT_SupportsSyncDebugHaltToggle", "RMT_SupportsAnyTaskSWBP", "RMT_SupportsAnyTaskHWBP"}) {
        entity->setBoolItem(name, available);
    }
    entity->setBoolItem("RMT_NoGroupBpSupport", true);
    const bool sync_cores_mode = FRC_SyncCoresMode();
    entity->setBoolItem("RMT_SupportsSyncrcGroupInfo", sync_cores_mode);
    if (sync_cores_mode) {
        // Once installed, the push-now test stays for the rest of the run.
        if (!tcs_push_gate) tcs_push_gate = FRC_CanPushNow;
        entity->setUint64Item("RMT_PauseTriggerForGroup", FRC_PauseTriggerGroupOf(nullptr));
    }
    const char* groups = server.homogeneous_core_groups();
    if (groups && *groups) entity->setStringItem("RMT_PossibleHomogeneousCoreGroups", groups);
    return dberr_none;
}

dberr FRC_AddCpuRunControlProperties(TCS_ENTITY* entity) {
    if (!entity || entity->getTcsId().getType() != TCS_ENTITY_TYPE_CPU || !FRC_SyncCoresMode()) return dberr_none;
    entity->setStringItem("CPU_SyncRCGroupsInclude", FRC_PauseTriggerGroupText());
    return dberr_none;
}

dberr FRC_ThreadEntityInit(dbcpu& core, TCS_ENTITY* entity) {
    if (!entity) return dberr_none;
    frc_core_list active;
    FRC_GetActiveHaltSources(&active, true, false);
    const TCS_ID& own = entity->getTcsId();
    if (FRC_SyncCoresMode()) {
        TCS_ID thread = core.thread_entity_id();
        char name[32];
        gen_snprintf(name, sizeof name, "Core %I64d", static_cast<int64_t>(thread.getNumber()) - 1);
        entity->setStringItem("THR_VisibleName", name);
        entity->setStringItem("THR_SyncRCGroupsInclude", FRC_PauseTriggerGroupText());
        uint64_t trigger = 0;
        if (frc_in(active, own) || frc_in(FRC_State().halt_sources_from_user, own)) {
            trigger = FRC_PauseTriggerGroupOf(&core);
            if (trigger != 0) {
                FRC_Log("dbcpu::frc_thread_entity_init: core %I64d is pause trigger for group 0x%I64x",
                        static_cast<int64_t>(thread.getNumber()), trigger);
            }
        }
        entity->setUint64Item("THR_PauseTriggerForGroup", trigger);
    }
    // In both forms a frozen core says which core holds it: a core that the
    // user ran and that waits for the others is told running, and without
    // the name of what holds it the user could not tell that it waits.
    if (!active.empty()) {
        // The sources just worked out are the ones the text names.
        const char* text = frozen_caused_by_text(own, active);
        if (text && *text) entity->setStringItem("THR_FrozenCausedBy", text);
    }
    return dberr_none;
}
