// The host link's handlers of the target information, of the requests
// answered by request hooks, and of the requests this target does not
// support.
#include <cstring>
#include <vector>

#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/requests/dbreq_server.h"
#include "shared/gadr.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_hostlink_listeners.h"
#include "tcserv/hostlink/tcs_server_shared.h"

// Answers front-end requests by passing them to dbhook function pointers or to request-layer calls
// and turning the outcome into reply fields. Handlers that go through tcs_request_pid first
// resolve pid and tcs_id to one core and refuse a request that names none. Apart from
// msg_GetTargetInformation, a handler whose hook is null leaves *result as its caller set it, so
// the caller must preset it. Records and texts that a hook keeps are copied into the reply.
// msg_GetTargetInformation also updates state that outlives the request: the merged entities, the
// poller's run groups and the last sent entities.
bool tcs_target_connection_published = false;

namespace {

// The most bytes a tracepoint buffer request may ask for.
constexpr uint32_t kMaxTracepointBuffer = 0x40000000;

// A null text stays null and never reaches gen_strdup; otherwise the caller owns the new copy.
char* copy_text(const char* text) { return text ? gen_strdup(text) : nullptr; }

}  // namespace

// Collects the ids to describe, lets the hook fill entity_array, then completes that array with a
// gone mark for each id left undescribed. Without a hook the answer is supported 0 with result 1,
// and the steps after the branch still run.
void TCS_HostLink::msg_GetTargetInformation(TCS_ENTITY_ARRAY& korva_entity_array, TCS_ID_ARRAY tcs_id_array,
                                            uint32_t* result, uint8_t* supported, TCS_ENTITY_ARRAY* entity_array) {
    TCS_ID_REQUEST_SET requested;
    tcs_id_request_set_init(&requested, tcs_id_array, true);
    tcs_take_pending_entity_changes(&requested);
    // Copied only after the pending changes were taken, so the hook's id list and the unanswered
    // set both start from the request as that call left it.
    const std::vector<TCS_ID> ids = requested.list;
    TCS_ID_SET unanswered(ids.begin(), ids.end());

    if (dbhook_GetTargetInformation) {
        *supported = 1;
        // Has to run before the hook and the run-group step: it rewrites korva_entity_array to the
        // merged entities the hook receives, and it can change dbgSupportsRunControlGroups, which
        // is tested below.
        tcs_merge_frontend_entities(korva_entity_array, *frontEndEntities, this);
        *result = dbhook_GetTargetInformation(korva_entity_array, static_cast<uint32_t>(ids.size()),
                                              ids.empty() ? nullptr : ids.data(), entity_array);
        // Brings the poller's run groups in line with the threads just described. The poller's
        // present group goes in as the default for THR_RunGroup, and setRunGroup is called only
        // when the item names a different one.
        if (poller && dbgSupportsRunControlGroups) {
            uint32_t count = 0;
            TCS_ENTITY** threads = entity_array->selectByType(TCS_ENTITY_TYPE_THREAD, &count);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t thread_pid = static_cast<uint32_t>(threads[i]->getTcsId().number);
                const TCS_ID group = poller->getRunGroup(thread_pid);
                TCS_ID named = TCS_ID_INVALID;
                threads[i]->getTcsIdItem("THR_RunGroup", &named, group, TCS_ID_INVALID);
                if (named != group) poller->setRunGroup(thread_pid, named);
            }
            // Frees the pointer array that selectByType returned; the entities it points to are
            // not deleted here.
            delete[] threads;
        }
    } else {
        *supported = 0;
        *result = 1;
    }
    // The flag is process-wide, so only the first request publishes a link, whether or not a hook
    // answered it.
    if (!tcs_target_connection_published) {
        tcs_target_connection_published = true;
        tcs_set_target_connection(this);
    }
    // With ids A and B requested and only A described, B stays in unanswered and is appended with
    // its last flag true. A request that ends up with no ids marks nothing as gone.
    if (!ids.empty()) {
        for (uint32_t i = 0; i < entity_array->getCount(); ++i) {
            tcs_id_set_erase(unanswered, entity_array->entities[i].getTcsId());
        }
        // Every id asked for and not described is gone.
        for (const TCS_ID& id : unanswered) entity_array->append(TCS_ENTITY(id, TCS_ID_INVALID, false, true));
    }
    // Runs last so that the record of sent entities includes the gone marks appended above.
    if (asyncStatusInUse) tcs_apply_entity_array(&lastSentEntities, *entity_array, true);
}

// The hook is tested first, then the core is resolved; if either fails, neither *result nor *info
// is written. The hook's dbreq_result becomes the 1 or 0 of the reply through tcs_result_word.
void TCS_HostLink::msg_GetProcessInfo(uint32_t pid, TCS_ID tcs_id, uint32_t* result, PROCESS_INFO* info) {
    uint32_t core = 0;
    if (dbhook_GetProcessInfo && tcs_request_pid(pid, tcs_id, &core))
        *result = tcs_result_word(dbhook_GetProcessInfo(core, info));
}

void TCS_HostLink::msg_GetCpuList(uint32_t* result, CPU_LIST* list) {
    if (dbhook_GetCpuList) *result = tcs_result_word(dbhook_GetCpuList(list));
}

void TCS_HostLink::msg_GetTLBInfo(uint32_t pid, TCS_ID tcs_id, uint32_t* result, TLB_INFO* def) {
    uint32_t core = 0;
    if (dbhook_GetTLBInfo && tcs_request_pid(pid, tcs_id, &core))
        *result = tcs_result_word(dbhook_GetTLBInfo(core, def));
}

void TCS_HostLink::msg_GetTLBData(uint32_t pid, TCS_ID tcs_id, uint32_t entry_num, uint32_t* result, TLB_DATA* data) {
    uint32_t core = 0;
    if (dbhook_GetTLBData && tcs_request_pid(pid, tcs_id, &core))
        *result = tcs_result_word(dbhook_GetTLBData(core, entry_num, data));
}

void TCS_HostLink::msg_GetCacheInfo(uint32_t pid, TCS_ID tcs_id, uint32_t cache, uint32_t* result, CACHE_INFO* def) {
    uint32_t core = 0;
    if (dbhook_GetCacheInfo && tcs_request_pid(pid, tcs_id, &core))
        *result = tcs_result_word(dbhook_GetCacheInfo(core, cache, def));
}

void TCS_HostLink::msg_GetCacheData(uint32_t pid, TCS_ID tcs_id, uint32_t cache, uint32_t set, uint32_t num_sets,
                                    uint32_t way, uint32_t num_ways, uint32_t* result, CACHE_DATA* data) {
    uint32_t core = 0;
    if (dbhook_GetCacheData && tcs_request_pid(pid, tcs_id, &core)) {
        *result = tcs_result_word(dbhook_GetCacheData(core, cache, set, num_sets, way, num_ways, data));
    }
}

void TCS_HostLink::msg_FindCacheEntries(uint32_t pid, TCS_ID tcs_id, uint32_t address, gadr_t addr, uint32_t* result,
                                        CACHE_MATCH_LIST* data) {
    uint32_t core = 0;
    if (!dbhook_FindCacheEntries || !tcs_request_pid(pid, tcs_id, &core)) return;
    gadr_t where = addr;
    // The wide address wins whenever it is nonzero. With addr 0 and address 0x1000 the search uses
    // 0x1000; with addr 0x80001000 the 32-bit value is ignored. If both are 0, address 0 is
    // searched.
    if (gadr_to_u64(&addr) == 0 && address != 0) gadr_from_u32(&where, address);
    *result = tcs_result_word(dbhook_FindCacheEntries(core, where, data));
}

// The id goes to the hook unresolved, so tcs_request_pid's refusal of ids that name no core does
// not apply here.
void TCS_HostLink::msg_SetProfileEnabled(TCS_ID tcs_id, const char* filename, uint8_t enabled, uint32_t hz,
                                         uint32_t* result) {
    if (dbhook_SetProfileEnabled) *result = tcs_result_word(dbhook_SetProfileEnabled(tcs_id, filename, enabled, hz));
}

void TCS_HostLink::msg_GetProfileData(TCS_ID tcs_id, const char* filename, uint32_t* result) {
    if (dbhook_GetProfileData) *result = dbhook_GetProfileData(tcs_id, filename);
}

void TCS_HostLink::msg_GetBufferedPrintData(TCS_ID tcs_id, uint32_t max_size, char** str, uint32_t* result) {
    *str = nullptr;
    if (dbhook_GetBufferedPrintData) *result = dbhook_GetBufferedPrintData(tcs_id, max_size, str);
}

// The reply is emptied before any early return, so the caller finds no stale records. The hook's
// result stands even when it supplies no records or the copy cannot be allocated.
void TCS_HostLink::msg_GetExcInfo(uint32_t pid, TCS_ID tcs_id, uint32_t* result, EXCEPTION_INFO_LIST* info) {
    *info = EXCEPTION_INFO_LIST{};
    uint32_t core = 0;
    if (!dbhook_GetExcInfo || !tcs_request_pid(pid, tcs_id, &core)) return;
    EXCEPTION_INFO_LIST hooks{};
    void* storage = nullptr;
    *result = dbhook_GetExcInfo(core, &hooks, &storage);
    if (hooks.count == 0 || !hooks.data) return;
    // The hook's records and texts stay the hook's: the reply gets copies
    // that the dispatcher frees.
    info->data = static_cast<EXCEPTION_INFO*>(gen_calloc_hook(hooks.count, sizeof(EXCEPTION_INFO)));
    if (!info->data) return;
    // Set only once the array exists, so a nonzero count always comes with storage for that many
    // records.
    info->count = hooks.count;
    for (uint32_t i = 0; i < hooks.count; ++i) {
        // The whole record is copied first and its two text pointers are then replaced. Without
        // the replacement the dispatcher would free texts that belong to the hook.
        info->data[i] = hooks.data[i];
        info->data[i].sbShort = copy_text(hooks.data[i].sbShort);
        info->data[i].sbLong = copy_text(hooks.data[i].sbLong);
    }
}

// This hook already returns the reply's number, so its answer is stored without tcs_result_word.
void TCS_HostLink::msg_SendSignal(uint32_t pid, TCS_ID tcs_id, uint32_t signal, uint32_t* result) {
    uint32_t core = 0;
    if (dbhook_SendSignal && tcs_request_pid(pid, tcs_id, &core)) *result = dbhook_SendSignal(core, signal);
}

void TCS_HostLink::msg_SignalAction(uint32_t pid, TCS_ID tcs_id, uint32_t signal, uint32_t action, uint32_t* result) {
    uint32_t core = 0;
    if (dbhook_SignalAction && tcs_request_pid(pid, tcs_id, &core)) *result = dbhook_SignalAction(core, signal, action);
}

void TCS_HostLink::msg_GotConsoleInput(uint32_t arg, uint32_t len, const char* data, uint32_t* result) {
    if (!dbhook_GotConsoleInput) return;
    // The length must not reach past the text that came with it.
    if (len != 0 && (!data || std::strlen(data) < len)) return;
    *result = dbhook_GotConsoleInput(arg, len, data);
}

void TCS_HostLink::msg_GetProcessList(uint32_t* result, PROCESS_LIST* list) {
    *list = PROCESS_LIST{};
    if (dbhook_GetProcessList) *result = dbhook_GetProcessList(0, list);
}

// *id is read back whatever the hook answered, so a hook that assigns no id makes the reply repeat
// the id from the request.
void TCS_HostLink::msg_SetTracepoint(uint32_t pid, TCS_ID tcs_id, TRACEPOINT tp, uint32_t* result, uint32_t* id) {
    uint32_t core = 0;
    if (!dbhook_SetTracepoint || !tcs_request_pid(pid, tcs_id, &core)) return;
    // The hook assigns the tracepoint's id in the record; the request's
    // own record stays the dispatcher's.
    TRACEPOINT copy = tp;
    *result = dbhook_SetTracepoint(core, &copy);
    *id = copy.id;
}

void TCS_HostLink::msg_ControlTracepoint(uint32_t pid, TCS_ID tcs_id, uint32_t, U64_WORDS where, uint32_t id,
                                         uint32_t control, uint32_t* result) {
    uint32_t core = 0;
    if (dbhook_ControlTracepoint && tcs_request_pid(pid, tcs_id, &core)) *result = dbhook_ControlTracepoint(core, where, id, control);
}

// Builds a deep copy of the hook's list, but only for result 1 with records present; in other
// cases list is left as it came. The records and their command bytes are separate allocations.
void TCS_HostLink::msg_GetTracepointList(uint32_t pid, TCS_ID tcs_id, uint32_t* result, TRACEPOINT_LIST* list) {
    uint32_t core = 0;
    if (!dbhook_GetTracepointList || !tcs_request_pid(pid, tcs_id, &core)) return;
    uint32_t count = 0;
    TRACEPOINT_LIST hooks{};
    *result = dbhook_GetTracepointList(core, &count, &hooks);
    if (*result != 1 || hooks.count == 0 || !hooks.tracepoints) return;
    list->tracepoints = static_cast<TRACEPOINT*>(gen_calloc_hook(hooks.count, sizeof(TRACEPOINT)));
    if (!list->tracepoints) return;
    list->count = hooks.count;
    for (uint32_t i = 0; i < hooks.count; ++i) {
        TRACEPOINT& out = list->tracepoints[i];
        out = hooks.tracepoints[i];
        // Cleared straight after the record copy, so no path below can leave the hook's own
        // pointer in the reply.
        out.commands = nullptr;
        if (hooks.tracepoints[i].commands && out.length != 0) {
            out.commands = static_cast<uint8_t*>(gen_calloc_hook(out.length, 1));
            if (out.commands) {
                std::memcpy(out.commands, hooks.tracepoints[i].commands, out.length);
            } else {
                // Length and pointer must agree: a record of 16 command bytes whose allocation
                // failed goes out with length 0 and null commands. The branch below does the same
                // for a record that had no commands.
                out.length = 0;
            }
        } else {
            out.length = 0;
        }
    }
}

void TCS_HostLink::msg_GetTracepointBuffer(uint32_t pid, TCS_ID tcs_id, uint32_t count, uint32_t offset,
                                           uint32_t* result, U8_ARRAY* data) {
    uint32_t core = 0;
    // The size limit is checked before anything is allocated, so a request above it costs no
    // memory and never reaches the hook.
    if (!dbhook_GetTracepointBuffer || count > kMaxTracepointBuffer || !tcs_request_pid(pid, tcs_id, &core)) return;
    // A count of 0 gives a null buffer and still calls the hook; only a failed allocation for a
    // nonzero count ends the request.
    U8_ARRAY buffer{count, count ? static_cast<uint8_t*>(gen_calloc_hook(count, 1)) : nullptr};
    if (count && !buffer.data) return;
    *result = dbhook_GetTracepointBuffer(core, offset, count, &buffer);
    // The hook may lower buffer.count but not raise it above the size allocated. On acceptance the
    // buffer passes to *data, and the early return keeps it from being freed below.
    if (*result == 1 && buffer.count <= count) {
        *data = buffer;
        return;
    }
    gen_free_hook(buffer.data);
}

void TCS_HostLink::msg_ControlTracepointBuffer(uint32_t pid, TCS_ID tcs_id, uint32_t control, uint32_t flags,
                                               uint32_t arg1, uint32_t arg2, uint32_t* result, uint32_t* size) {
    uint32_t core = 0;
    if (!dbhook_ControlTracepointBuffer || !tcs_request_pid(pid, tcs_id, &core)) return;
    // The hook reads its arguments by position: control, flags, arg1, arg2. Of the two output
    // words, which start at 0, only the first is returned as *size.
    const uint32_t request[4] = {control, flags, arg1, arg2};
    uint32_t output[2] = {0, 0};
    *result = dbhook_ControlTracepointBuffer(core, request, output);
    *size = output[0];
}

void TCS_HostLink::msg_ControlSessionMode(uint32_t type, uint32_t flags, const char* password,
                                          const char* newpassword, const char* username, uint32_t* result,
                                          uint32_t* mode) {
    // The hook writes *mode itself, so without a hook both *mode and *result keep the caller's
    // values.
    if (dbhook_ControlSessionMode) {
        *result = dbhook_ControlSessionMode(0, type, flags, password, newpassword, username, mode);
    }
}

void TCS_HostLink::msg_DirectCommand(uint32_t pid, TCS_ID tcs_id, const char* command, uint32_t* result,
                                     char** response) {
    // Nothing collects the line's output for the reply: it went to the
    // front end's console as it was printed.
    *response = nullptr;
    uint32_t core = 0;
    if (!tcs_request_pid(pid, tcs_id, &core)) return;
    *result = tcs_result_word(DirectCommand(core, command ? command : ""));
}

void TCS_HostLink::msg_WriteProfileBuffers(uint32_t pid, TCS_ID tcs_id, uint32_t fWrite, uint32_t fClear,
                                           uint32_t* result) {
    // Any nonzero fWrite sets bit 1 and any nonzero fClear sets bit 0: write alone gives 2, clear
    // alone 1, both together 3.
    const uint32_t flags = (fWrite ? 2u : 0u) | (fClear ? 1u : 0u);
    // The pid of the core the request names (pid 0: the current core).
    uint32_t named = 0;
    if (!tcs_request_pid(pid, tcs_id, &named)) return;
    // The profile call gets the pid of the core's process. If no core is found, or it has no
    // process, the resolved pid is used as it is.
    dbcpu* core = FindCoreByPid(named);
    *result = static_cast<uint32_t>(DBPWriteProfileBuffers(core && core->process ? core->process->pid : named, flags));
}

void TCS_HostLink::msg_SaveState(const char* fname, uint32_t* result) {
    *result = tcs_result_word(SaveStateStub(fname));
}

void TCS_HostLink::msg_SpecialCommand(uint32_t pid, TCS_ID tcs_id, uint8_t code, uint32_t length, const char* data,
                                      uint32_t* result) {
    *result = tcs_result_word(
        SpecialCommandStub(tcs_request_core(pid, tcs_id).pid, code, length, reinterpret_cast<const uint8_t*>(data)));
}

void TCS_HostLink::msg_RefreshTarget(uint32_t pid, TCS_ID tcs_id, uint32_t type, uint32_t* result) {
    *result = tcs_result_word(RefreshTargetStub(tcs_request_core(pid, tcs_id).pid, type));
}

void TCS_HostLink::msg_AddressInfo(uint32_t pid, TCS_ID tcs_id, uint32_t type, uint32_t* result,
                                   ADDRESS_INFO_VALUE* val) {
    *result = tcs_result_word(AddressInfoStub(tcs_request_core(pid, tcs_id).pid, type, val));
}

void TCS_HostLink::msg_GetRemoteSymbol(const char* name, uint32_t* result, gadr_t* val) {
    // Starts from the caller's value because the stub takes it by pointer: if the stub leaves it
    // alone, *val is written back with the same number.
    uint64_t value = gadr_to_u64(val);
    *result = tcs_result_word(GetRemoteSymbolStub(name, &value));
    gadr_from_u64(val, value);
}

void TCS_HostLink::msg_GetTargetSymbol(const char* name, uint32_t* result, uint32_t* addr) {
    // The lookup works on 64 bits, so the 32-bit address is widened going in, and only the low 32
    // bits come back: 0x100000010 would be returned as 0x10.
    uint64_t value = *addr;
    *result = tcs_result_word(GetRemoteSymbolStub(name, &value));
    *addr = static_cast<uint32_t>(value);
}

void TCS_HostLink::msg_GetTaskList(uint32_t pid, TCS_ID tcs_id, uint32_t* result, uint32_t* count, TASK_LIST*) {
    *count = 0;
    *result = tcs_result_word(GetTaskListStub(tcs_request_core(pid, tcs_id).pid, count));
}

void TCS_HostLink::msg_GetRemoteModules(uint32_t pid, TCS_ID tcs_id, uint32_t* result, uint32_t* count,
                                        REMOTE_MODULE_LIST* list) {
    void* storage = list->data;
    *result = tcs_result_word(GetRemoteModulesStub(tcs_request_core(pid, tcs_id).pid, 0, &storage));
    *count = list->count;
}

void TCS_HostLink::msg_GetRemoteCommands(uint32_t* result, uint32_t* count, uint32_t* len, U8_ARRAY* cmds) {
    // The stub fills nothing, so no command buffer is made for it.
    *count = 0;
    *len = 0;
    *result = tcs_result_word(GetRemoteCommandsStub(count, len, nullptr));
    // Read after the call, so the buffer's count and the reported length are the same number.
    cmds->count = *len;
}

void TCS_HostLink::noOpA(void*) {}

void TCS_HostLink::noOpB(void*) {}

void TCS_HostLink::readBlockListRequest(uint32_t pid, TCS_ID tcs_id, uint64_t address, uint64_t value64,
                                        uint32_t value32, uint32_t* result) {
    *result = tcs_result_word(ReadBlockListStub(tcs_request_core(pid, tcs_id).pid, address, value64, value32));
}
