// The live link's handlers that describe the server and its cores: the
// legacy server information, the trace-service lookup, a core's register
// list and the three annotation requests.
#include "dbserv/dbcore/compat_processor_id.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hostlink/tcs_hostlink_listeners.h"

namespace {

// Counts a singly linked list of register items.
template <typename Item, typename Next>
uint32_t list_length(Item* first, Next next) {
    // An empty list (null first) gives 0; the walk ends at the first null successor.
    uint32_t count = 0;
    for (Item* item = first; item; item = (item->*next)()) ++count;
    return count;
}

using AnnotationHook = dbreq_result (*)(uint32_t pid, uint32_t* count, ANNOTATION** entries);

// Shared body of the three annotation handlers. The reply is emptied first, so a null hook answers
// result 0 with an empty list; otherwise the hook fills count and data in place.
void annotate(AnnotationHook hook, uint32_t pid, uint32_t* result, ANNOTATION_LIST* data) {
    *result = 0;
    *data = ANNOTATION_LIST{};
    if (hook) *result = tcs_result_word(hook(pid, &data->count, &data->data));
}

}  // namespace

void TCS_dbmain2::msg_GetServerInfo(uint32_t protocolRev, uint32_t connectionMode, uint32_t* result,
                                    SERVER_INFO* server_info, TCS_SERVER_INFO* tcs_server_info) {
    server_info->bigendian_target = static_cast<int8_t>(255);  // not stated
    // Kept before the server check, so the mode is recorded even when the request then fails for
    // want of a server.
    tcs_connection_mode = connectionMode;
    if (!g_dbserv) {
        *result = 0;
        return;
    }
    front_end_compat_flags(static_cast<int32_t>(protocolRev), &g_dbserv->compat);
    // Modes 0 and 1 leave the flag as it is; nothing here clears it.
    if (connectionMode == 2 || connectionMode == 3) g_dbserv->attach_mode = 1;
    *result = tcs_result_word(GetServerInfo(server_info));
    dbcpu* current = g_dbserv ? g_dbserv->current_core : nullptr;
    // The board pid is filled only for a server that does not report multi_proc and whose current
    // core has a process; otherwise the field stays as the caller prepared it.
    if (server_info->multi_proc == 0 && current && current->process) tcs_server_info->board_pid = current->process->pid;
}

// Works in stages: find the core, probe its trace support, create the session, then register the
// traceable. Result is set to 0 up front, so every early return answers failure.
void TCS_dbmain2::msg_TraceFindService(uint32_t pid, TCS_ID tcs_id, uint32_t id, const char* arg, uint8_t use_cwd,
                                       const char* korva_cwd, uint32_t* result) {
    *result = 0;
    if (!tcs_request_core(pid, tcs_id).named) return;
    const uint32_t core_pid = pidFromTcsId(pid, tcs_id);
    dbcpu* core = FindCoreByPid(core_pid);
    if (!core) return;
    TraceProbeResult probe;
    // Declared after probe, so it is destroyed first and frees the probe's contents on every way
    // out. The last return still reads probe.config_name, which is released only after that call.
    struct Release {
        TraceProbeResult* probe;
        ~Release() { trace_probe_result_free(probe); }
    } release{&probe};
    // The model daemon's cores answer "not supported" here: no session and
    // no trace-server connection is made for them.
    if (core->trace_probe_support(&probe) != dberr_none) return;
    if (CreateTraceSession(core_pid, id, arg) != dberr_none) return;
    int32_t code = -1;
    // The session already exists at this point; a core that gives no code for the probed
    // architecture still answers 0.
    if (core->trace_arch_code(probe.arch, &code) != dberr_none) return;
    *result = static_cast<uint32_t>(
        TraceServ_RegisterTraceable(id, code, use_cwd != 0, korva_cwd, false, probe.config_name));
}

void TCS_dbmain2::msg_GetRegisterList(uint32_t pid, TCS_ID tcs_id, REGISTER_LIST* regs, REGISTER_ALIAS_LIST* aliases,
                                      uint32_t* result) {
    *result = 0;
    *regs = REGISTER_LIST{};
    *aliases = REGISTER_ALIAS_LIST{};
    if (!tcs_request_core(pid, tcs_id).named) return;
    dbcpu* core = FindCoreByPid(pidFromTcsId(pid, tcs_id));
    if (!core) return;
    dbreg* registers = nullptr;
    dbreg_alias* alias_list = nullptr;
    // A core that succeeds but hands back no registers also answers 0, with both lists empty.
    if (core->register_lists(&registers, &alias_list) != dberr_none || !registers) return;

    // Counted in a first pass so that the reply is one array; with three registers, count is 3 and
    // the loop fills entries 0 to 2.
    const uint32_t count = list_length(registers, &dbreg::next_reg);
    regs->data = static_cast<REGISTER_INFO*>(gen_calloc_hook(count, sizeof(REGISTER_INFO)));
    if (!regs->data) return;
    // Set only once the array exists, so a failed allocation never leaves a count without data.
    regs->count = count;
    uint32_t i = 0;
    for (dbreg* r = registers; r && i < count; r = r->next_reg(), ++i) {
        // The name is duplicated, so the reply does not point into the core's own register list.
        regs->data[i].name = gen_strdup(r->name);
        regs->data[i].korva_num = r->number;
        regs->data[i].korva_num_2 = static_cast<uint32_t>(r->alternate_number);
        regs->data[i].size = r->size;
        regs->data[i].flags = r->flags;
    }
    const uint32_t alias_count = list_length(alias_list, &dbreg_alias::next_alias);
    // Aliases are optional: with none, or when their array cannot be allocated, the alias list
    // stays empty and the result is still 1.
    if (alias_count != 0) {
        aliases->data = static_cast<REGISTER_ALIAS*>(gen_calloc_hook(alias_count, sizeof(REGISTER_ALIAS)));
        if (aliases->data) {
            aliases->count = alias_count;
            uint32_t k = 0;
            for (dbreg_alias* a = alias_list; a && k < alias_count; a = a->next_alias(), ++k) {
                aliases->data[k].name = gen_strdup(a->name);
                aliases->data[k].real_name = gen_strdup(a->target_name);
            }
        }
    }
    *result = 1;
}

void TCS_dbmain2::msg_GetPipelineAnnotation(uint32_t pid, TCS_ID tcs_id, uint32_t* result, ANNOTATION_LIST* data) {
    // A valid tcs_id wins over pid, and its number, cut to 32 bits, is taken as the core's pid
    // directly, without the pidFromTcsId call that the two cache handlers make.
    const uint32_t core_pid = tcs_id != TCS_ID_INVALID ? static_cast<uint32_t>(tcs_id.number) : pid;
    annotate(DB_GetPipelineAnnotation, core_pid, result, data);
}

void TCS_dbmain2::msg_GetICacheAnnotation(uint32_t pid, TCS_ID tcs_id, uint32_t* result, ANNOTATION_LIST* data) {
    annotate(DB_GetICacheAnnotation, pidFromTcsId(pid, tcs_id), result, data);
}

void TCS_dbmain2::msg_GetDCacheAnnotation(uint32_t pid, TCS_ID tcs_id, uint32_t* result, ANNOTATION_LIST* data) {
    annotate(DB_GetDCacheAnnotation, pidFromTcsId(pid, tcs_id), result, data);
}
