/*
 * Runs the server's start-up registrations in order and takes the single server object down again.
 * Registration stops at the first step that reports failure and leaves the earlier ones in place.
 * Shutdown and the core queries accept a null g_dbserv.
 */
#include "dbserv/dbcore/dbserv_startup.h"

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/script/loadlist_command.h"

dbserv* g_dbserv = nullptr;

dberr RegisterServerParts(int argc, char** argv) {
    DBPSet32BitCounts(1);
    if (g_dbserv->declare_options(argc, argv, nullptr) != dberr_none) return dberr_failure;
    RegisterCheckedRangeCommands();
    ClearProcessTable();
    if (!CreateCoreStack(10)) return dberr_failure;
    RegisterStartUpSwitches();
    RegisterServerCommands();
    RegisterLoadListCommand();
    return dberr_none;
}

int32_t ShutdownServer() {
    // Comes before the null test, so the ranges are freed even when no server was created.
    FreeCheckedRanges();
    if (!g_dbserv) return 1;
    // The server goes away whatever its disconnection answered.
    static_cast<void>(g_dbserv->disconnect());
    delete g_dbserv;
    // With the pointer cleared, later core queries answer 0 or null.
    g_dbserv = nullptr;
    return 1;
}

uint32_t CountUsableCoresOfServer() { return g_dbserv ? CountUsableCores(g_dbserv) : 0; }

dbcpu* FirstUsableCore() {
    if (!g_dbserv) return nullptr;
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        if (!core->disabled) return core;
    }
    return nullptr;
}
