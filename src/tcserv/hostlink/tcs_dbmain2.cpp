#include "tcserv/hostlink/tcs_dbmain2.h"

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "shared/gen_string.h"
#include "tcserv/hostlink/tcs_hostlink_listeners.h"
#include "tcserv/hostlink/tcs_server_init.h"

void TCS_dbmain2::msg_GetConnectionErrors(TCS_ENTITY_ARRAY& korva_entity_array, uint32_t* result,
                                          char** error_strings) {
    *result = InitServerOnConnect(korva_entity_array) == dberr_none ? 1 : 0;
    const char* messages = GetServerMessages();
    *error_strings = messages ? gen_strdup(messages) : nullptr;
    if (!DebugSwitchOn(SW_ASYNC_STATUS) || korva_entity_array.getCount() == 0) return;
    uint32_t infoResult = 0;
    SERVER_INFO info{};
    TCS_SERVER_INFO board{};
    msg_GetServerInfo(13, 2, &infoResult, &info, &board);
    uint32_t targetResult = 0;
    uint8_t supported = 0;
    TCS_ENTITY_ARRAY entities;
    msg_GetTargetInformation(korva_entity_array, TCS_ID_ARRAY{0, nullptr}, &targetResult, &supported, &entities);
    if (entities.getCount() != 0 && g_dbserv && g_dbserv->async_status) send_Push(entities, true, nullptr, nullptr);
}

void TCS_dbmain2::msg_BeginAtomicRegisterWrite(uint32_t pid, TCS_ID tcs_id, uint16_t, uint32_t, uint32_t* result) {
    *result = 1;
    if (!g_dbserv || !g_dbserv->atomic_register_writes) return;
    // The bracket is the named core's own; its word writes go to the core
    // by the same rule.
    const uint32_t core_pid = tcs_request_core(pid, tcs_id).pid;
    dbcpu* core = FindCoreByPid(core_pid);
    // No core, or one that runs and so takes no register writes: no
    // bracket opens, so none is left open to hold back later writes.
    if (!core || IsProcessRunning(core_pid)) {
        *result = 0;
        return;
    }
    BeginAtomicRegisterWrite(g_dbserv, core);
}

void TCS_dbmain2::msg_EndAtomicRegisterWrite(uint32_t pid, TCS_ID tcs_id, uint16_t, uint32_t, uint32_t* result) {
    *result = 1;
    if (!g_dbserv || !g_dbserv->atomic_register_writes) return;
    dbcpu* core = FindCoreByPid(tcs_request_core(pid, tcs_id).pid);
    if (!core) {
        *result = 0;  // no such core, so no bracket of it
        return;
    }
    // A held-back write that the core refuses fails the bracket: the front
    // end must not take the register for written.
    if (EndAtomicRegisterWrite(g_dbserv, core) != dberr_none) *result = 0;
    LeaveCallIfPcMoved(core);
}

void TCS_dbmain2::msg_BeginSetupScript(TCS_ID tcs_id) {
    if (g_dbserv) g_dbserv->begin_setup_script(tcs_id);
}

void TCS_dbmain2::msg_EndSetupScript(TCS_ID tcs_id) {
    if (g_dbserv) g_dbserv->end_setup_script(tcs_id);
}
