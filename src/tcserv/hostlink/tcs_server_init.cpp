#include "tcserv/hostlink/tcs_server_init.h"

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_args.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/script/script_glue.h"
#include "shared/gen_init.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_hostlink.h"

int g_kept_argc = 0;
char** g_kept_argv = nullptr;

namespace {
// CPU major family whose cores take the "steps" command.
constexpr int32_t kRealModeFamily = 4;

// The front end's entities, merged into the link's, and the server's
// status sender, when the entity model is on.
void take_front_end_entities(TCS_ENTITY_ARRAY& connection) {
    if (!DebugSwitchOn(SW_ASYNC_STATUS) || !tcs_host_link) return;
    tcs_host_link->setStatusSender(StatusSender);
    tcs_host_link->refreshEntities(&connection);
}

}  // namespace

dberr InitServerOnConnect(TCS_ENTITY_ARRAY& connection) {
    if (!g_dbserv) return dberr_failure;
    // The front end may ask again. After an initialisation that succeeded
    // the target stays connected and its cores stay as they are, with
    // their programs and breakpoints: the answer is the first one's, and
    // only the front end's entities are merged again.
    if (g_dbserv->initialised) {
        take_front_end_entities(connection);
        return dberr_none;
    }
    // After one that failed the next starts on clean state: the cores the
    // failed one made go, and the target is connected afresh. Until this
    // attempt succeeds, it counts as failed.
    if (g_dbserv->connection_failed) {
        // A load that this request was served inside holds one of the cores.
        if (LoadUnderway()) {
            SetServerMessages("Cannot connect again while a program load is under way.\n");
            return dberr_failure;
        }
        g_dbserv->drop_cores();
    }
    g_dbserv->connection_failed = true;
    // The answer carries only what this attempt collected.
    SetServerMessages(nullptr);
    GenErrorSlot error;
    const char* connection_string = ParseServerArguments(g_kept_argc, g_kept_argv, error.out());
    if (connection_string) {
        char* copy = gen_strdup(connection_string);
        if (!copy) return dberr_no_memory;
        gen_replace_owned(&g_dbserv->connection_string, copy);
    } else if (error) {
        SetServerMessages(GenOwned(gen_asprintf("%s: %s", gen_progname(), error.get())).get());
        return dberr_failure;
    }
    take_front_end_entities(connection);
    if (!DebugSwitchOn(SW_WINARGPARSING)) dbserv_set_windows_argument_rules(false);
    // A back end's own set-up; the base and this system's back end do nothing.
    static_cast<void>(g_dbserv->on_host_link_init(connection));
    dberr answer = g_dbserv->connect_target();
    if (answer != dberr_none) return answer;
    answer = g_dbserv->init_cores();
    if (answer != dberr_none) return answer;
    dbcpu* first = FirstUsableCore();
    if (!first) return dberr_failure;
    SetScriptPid(first->process ? first->process->pid : 0);
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        if (GetCpuMajorType(core->process) == kRealModeFamily) RegisterScriptCommands(&dbserv_steps_command, 1);
    }
    TCS_ENTITY entity(GetServerEntityId(), TCS_ID_INVALID, false, false);
    // Only the items it sets count; the hook below asks for the server's own answer.
    static_cast<void>(g_dbserv->add_run_control_properties(&entity));
    if (g_dbserv->add_server_properties(&entity) == dberr_none) dbhook_GetTargetInformation = GetTargetInformationHook;
    if (g_dbserv->zeropic == -1) g_dbserv->zeropic = 1;
    if (g_server_settings.host_clock_timing) g_dbserv->run_time_start = HostClockMs();
    g_dbserv->initialised = true;
    g_dbserv->connection_failed = false;
    return dberr_none;
}
