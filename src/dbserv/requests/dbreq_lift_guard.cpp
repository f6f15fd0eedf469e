/*
 * Takes the software breakpoints out of the target around a memory request and puts them back when
 * the guard goes out of scope. The constructor decides once whether to lift and stores the space,
 * the regions flag and whether anything was removed; the destructor works from these alone.
 * Whether the server supports this is asked once and remembered until SwbpLiftReset.
 */
#include "dbserv/requests/dbreq_lift_guard.h"

#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/runctl/frc.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"

namespace {

constexpr uint32_t kAnySpace = '?';

// -1 means not asked yet, 0 no, 1 yes.
int32_t g_supports_any_task_swbp = -1;
// Set while a guard lifts or plants: the memory requests that lifting and
// planting make themselves must not start guards of their own (they would
// lift again, without end).
bool g_guard_working = false;

// Leaving the scope clears the flag and does not restore an earlier value, so scopes must not
// nest. The guard's constructor sees to that by returning early while the flag is set.
class working_scope {
public:
    working_scope() { g_guard_working = true; }
    ~working_scope() { g_guard_working = false; }
    working_scope(const working_scope&) = delete;
    working_scope& operator=(const working_scope&) = delete;
};

int32_t ask_supports_any_task_swbp() {
    if (g_supports_any_task_swbp >= 0) return g_supports_any_task_swbp;
    // Stored before asking, so every way out below leaves a definite no, also when there is no
    // server.
    g_supports_any_task_swbp = 0;
    if (!g_dbserv) return 0;
    TCS_ENTITY entity(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
    // Only the items they set count: a server that adds none has no such support.
    static_cast<void>(g_dbserv->add_run_control_properties(&entity));
    static_cast<void>(g_dbserv->add_server_properties(&entity));
    bool on = false;
    if (entity.getBoolItem("RMT_SupportsAnyTaskSWBP", &on, false, false) && on) g_supports_any_task_swbp = 1;
    return g_supports_any_task_swbp;
}

bool some_core_has_regions() {
    if (!g_dbserv) return false;
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        if (!FRC_CoreExcluded(core) && core->has_regions()) return true;
    }
    return false;
}

bool target_held() {
    const frc_state& frc = FRC_State();
    return frc.sync_available && (frc.halted_by_pause || !frc.halt_sources.empty());
}

}  // namespace

SwbpLiftGuard::SwbpLiftGuard(uint32_t pid, const TCS_ID& id, int32_t space, uint64_t address, uint32_t count,
                             uint32_t size) {
    (void)id;
    (void)address;
    (void)count;
    (void)size;
    if (DebugSwitchOn(SW_NO_SWBP_LIFT) || g_guard_working) return;
    // Depth 1 is the outermost memory request. A nested one leaves the lifting to the guard around
    // it.
    active_ = tcs_memory_request_depth == 1;
    regions_ = some_core_has_regions();
    if (!active_ || !g_dbserv) return;
    if (space == 0) {
        // Space 0 stands for the core's default code space and is resolved here, so that removing
        // and placing name the same space. Without a core it stays 0.
        if (dbcpu* core = FindCoreByPid(pid)) space = core->default_code_space();
    }
    space_ = static_cast<uint32_t>(space);
    if (space_ == '@' || space_ == '_') return;
    if (ask_supports_any_task_swbp() != 1 || !target_held()) return;
    working_scope working;
    uint32_t removed = g_dbserv->remove_all_swbps(static_cast<int32_t>(space_), 0, regions_);
    if (space_ != kAnySpace) removed += g_dbserv->remove_all_swbps(kAnySpace, 0, regions_);
    // When nothing was removed the destructor has nothing to place.
    lifted_ = removed != 0;
}

SwbpLiftGuard::~SwbpLiftGuard() {
    if (!lifted_ || !g_dbserv) return;
    // Placing writes memory too, so the flag must be set again here.
    working_scope working;
    g_dbserv->place_all_swbps(static_cast<int32_t>(space_), 0, regions_);
    if (space_ != kAnySpace) g_dbserv->place_all_swbps(kAnySpace, 0, regions_);
}

int32_t SwbpLiftSupportAnswer() { return g_supports_any_task_swbp; }
void SwbpLiftReset() { g_supports_any_task_swbp = -1; }
