// Which core a request of the host link reaches, its handlers called
// directly on a fake server: the core its Thread id, pid or Address Space
// id names, or none.
#include "handlers_fixture.h"

namespace {

using namespace handlers_test;

// Which core a request reached: the fake cores record what reaches the
// target, and the hooks below touch the core of the pid they get.
class CoreNamingOnAFakeServer : public HandlersOnAFakeServer {
public:
    // Leaves a mark in the record of the core that the pid finds, so a hook call counts as
    // activity just as a target access does. It is static because the hooks are captureless
    // lambdas and have no fixture object to call it on.
    static void touch(uint32_t pid) {
        // A pid that finds no core leaves no mark, so the request counts as having reached none.
        // The cast relies on the fake server's cores being FakeCpu objects.
        if (dbcpu* c = FindCoreByPid(pid)) static_cast<FakeCpu*>(c)->target_calls.push_back("hook");
    }
    // Adds the recorded target calls and the halts of one core. The sum grows from request to
    // request, so callers compare it before and after a call and never read it as an absolute
    // number.
    size_t activity(uint32_t pid) {
        return core(pid).target_calls.size() + static_cast<size_t>(core(pid).halt_calls);
    }
    void SetUp() override {
        // The base fixture has to run first: the loop below looks up cores 1 and 2 by pid and uses
        // them without a null check.
        HandlersOnAFakeServer::SetUp();
        for (uint32_t pid : {1u, 2u}) {
            PrepareBreakpointCore(FindCoreByPid(pid));
            auto* pc = new dbreg("pc", 15, 4, 0);
            pc->next = new dbreg("d0", 10, 8, 0);
            FindCoreByPid(pid)->set_register_lists(pc, nullptr);
        }
        // Core 1 is made current on purpose. A handler that fell back on the current core would
        // then show up as reaching core 1 in the cases that expect core 2 or none.
        server.current_core = FindCoreByPid(1);
        // The comma operator runs touch first and then yields the hook's result. This hook answers
        // 0, while the ones below answer 1 or success; the FormatRegister row does not look at the
        // result, so the mark is what counts.
        dbhook_FormatRegister = [](uint32_t pid, uint16_t, uint32_t, char**) { return touch(pid), int32_t{0}; };
        dbhook_ReadThreadRegister = [](uint32_t pid, const uint32_t*, uint32_t*) { return touch(pid), int32_t{1}; };
        dbhook_WriteThreadRegister = [](uint32_t pid, const uint32_t*) { return touch(pid), int32_t{1}; };
        dbhook_HardwareReset = [](uint32_t pid, uint32_t, uint32_t, uint32_t*) {
            return touch(pid), dbreq_result::success;
        };
        dbhook_GetProcessInfo = [](uint32_t pid, PROCESS_INFO*) { return touch(pid), dbreq_result::success; };
        dbhook_GetTLBInfo = [](uint32_t pid, TLB_INFO*) { return touch(pid), dbreq_result::success; };
        dbhook_GetCacheInfo = [](uint32_t pid, uint32_t, CACHE_INFO*) { return touch(pid), dbreq_result::success; };
        dbhook_SendSignal = [](uint32_t pid, uint32_t) { return touch(pid), int32_t{1}; };
        dbhook_SetTracepoint = [](uint32_t pid, TRACEPOINT*) { return touch(pid), int32_t{1}; };
        dbhook_GetTLBData = [](uint32_t pid, uint32_t, TLB_DATA*) { return touch(pid), dbreq_result::success; };
        dbhook_GetCacheData = [](uint32_t pid, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, CACHE_DATA*) {
            return touch(pid), dbreq_result::success;
        };
        dbhook_FindCacheEntries = [](uint32_t pid, gadr_t, CACHE_MATCH_LIST*) {
            return touch(pid), dbreq_result::success;
        };
        dbhook_GetExcInfo = [](uint32_t pid, EXCEPTION_INFO_LIST*, void**) { return touch(pid), int32_t{1}; };
        dbhook_SignalAction = [](uint32_t pid, uint32_t, uint32_t) { return touch(pid), int32_t{1}; };
        dbhook_ControlTracepoint = [](uint32_t pid, const U64_WORDS&, uint32_t, uint32_t) {
            return touch(pid), int32_t{1};
        };
        dbhook_GetTracepointList = [](uint32_t pid, uint32_t*, TRACEPOINT_LIST*) { return touch(pid), int32_t{1}; };
        dbhook_GetTracepointBuffer = [](uint32_t pid, uint32_t, uint32_t, U8_ARRAY*) { return touch(pid), int32_t{1}; };
        dbhook_ControlTracepointBuffer = [](uint32_t pid, const uint32_t*, uint32_t*) {
            return touch(pid), int32_t{1};
        };
        // Core 2 has one register more: its register list tells the cores apart.
        auto* pc = new dbreg("pc", 15, 4, 0);
        // Register d0 is built with 10, the number that the register rows of the table ask for.
        pc->next = new dbreg("d0", 10, 8, 0);
        pc->next->next = new dbreg("r9", 9, 4, 0);
        // Replaces the two-register list that the loop above gave core 2. Core 1 keeps two
        // registers and core 2 now has three, which are the counts the GetRegisterList row turns
        // back into a core number.
        FindCoreByPid(2)->set_register_lists(pc, nullptr);
    }
    void TearDown() override {
        // The hooks are globals and outlive the fixture, so one left set would still be called by
        // later tests in the same program. They are cleared before the base teardown because touch
        // looks up the fake server's cores.
        dbhook_FormatRegister = nullptr;
        dbhook_ReadThreadRegister = nullptr;
        dbhook_WriteThreadRegister = nullptr;
        dbhook_HardwareReset = nullptr;
        dbhook_GetProcessInfo = nullptr;
        dbhook_GetTLBInfo = nullptr;
        dbhook_GetCacheInfo = nullptr;
        dbhook_SendSignal = nullptr;
        dbhook_SetTracepoint = nullptr;
        dbhook_GetTLBData = nullptr;
        dbhook_GetCacheData = nullptr;
        dbhook_FindCacheEntries = nullptr;
        dbhook_GetExcInfo = nullptr;
        dbhook_SignalAction = nullptr;
        dbhook_ControlTracepoint = nullptr;
        dbhook_GetTracepointList = nullptr;
        dbhook_GetTracepointBuffer = nullptr;
        dbhook_ControlTracepointBuffer = nullptr;
        // The LoadUserProgram row changes this global and sets it back itself. Setting it here as
        // well keeps the level from leaking into other tests if that row is left early.
        g_server_settings.debug_level = 0;
        HandlersOnAFakeServer::TearDown();
    }
};

// A request names its core by a valid Thread id (its number, whatever its
// uniquifier), else (invalid id) by its pid; the breakpoint requests also
// by an Address Space id. Any other id, and an id of a core that does not
// exist, reaches no core: never the current one (core 1 here). ReadMemory
// alone takes its core from its pid and never looks at the id; a step or
// resume item has no pid of its own, so only a Thread id names its core.
TEST_F(CoreNamingOnAFakeServer, EveryHandlerServesTheCoreItsIdNamesOrNone) {
    using Call = std::function<uint32_t(TCS_dbmain2*, uint32_t pid, TCS_ID id, uint64_t at)>;
    // The pid of the core an observed request reached, 0 for none.
    using Observe = std::function<uint32_t(CoreNamingOnAFakeServer&, const Call&, uint32_t, TCS_ID, uint64_t)>;
    // Calls the request and tells from the change in activity which core it reached: 0 for none, 1
    // or 2 for one core, 12 for both. No case expects 12, so a request that touches both cores
    // fails its row even if the right core is among them.
    auto by_activity = [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        // The counts before the call are needed because the records are not cleared between cases.
        // If core 2 goes from 5 to 6 and core 1 stays at 5, the result is 2.
        const size_t one = t.activity(1), two = t.activity(2);
        // The answer of the request is dropped; this observer judges it by its effect on the cores
        // alone.
        call(t.link, pid, id, at);
        const bool touched_one = t.activity(1) != one, touched_two = t.activity(2) != two;
        return touched_one && touched_two ? 12u : touched_one ? 1u : touched_two ? 2u : 0u;
    };
    // Both cores run; the halted one stopped.
    auto by_stop = [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        // Both cores must be running before the call, since a core that was already halted could
        // not show that the request stopped it.
        for (uint32_t each : {1u, 2u}) SetProcessStatus(FindCoreByPid(each)->process, StatRunning);
        call(t.link, pid, id, at);
        uint32_t served = 0;
        for (uint32_t each : {1u, 2u}) {
            // Builds the result digit by digit: core 1 alone gives 1, core 2 alone gives 2, and
            // both give 1 * 10 + 2 = 12, the same code that by_activity uses.
            if (FindCoreByPid(each)->process->status->status != StatRunning) served = served * 10 + each;
            // Puts the core back to halted whether it was served or not, so the next case does not
            // start with a core left running.
            SetProcessStatus(FindCoreByPid(each)->process, StatHalted);
        }
        return served;
    };
    // A register read the core's cache cannot answer.
    auto by_uncached_read = [by_activity](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id,
                                          uint64_t at) {
        // Earlier cases read the same register, so its value may sit in the cache. A read answered
        // from there touches no target, and by_activity would report 0 for a core that was in fact
        // served.
        for (uint32_t each : {1u, 2u}) dbreg_cache_clear(&FindCoreByPid(each)->register_cache);
        return by_activity(t, call, pid, id, at);
    };
    // The program of the core the request reached ends.
    auto by_end = [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        // Both cores are halted when the call starts, so a core found terminated afterwards was
        // ended by this request. Halting both again in the loop lets the next case start from the
        // same state.
        call(t.link, pid, id, at);
        uint32_t served = 0;
        for (uint32_t each : {1u, 2u}) {
            if (FindCoreByPid(each)->process->status->status == StatTerminated) served = served * 10 + each;
            SetProcessStatus(FindCoreByPid(each)->process, StatHalted);
        }
        return served;
    };
    // The cores that hold a breakpoint at the address.
    auto holding = [](uint64_t at) {
        uint32_t cores = 0;
        for (uint32_t each : {1u, 2u}) {
            dbswbp_entry* entry = nullptr;
            dbcpu* c = FindCoreByPid(each);
            int32_t space = 0;
            uint64_t address = 0;
            // The address is translated first, because breakpoints are looked up by the translated
            // space and address and not by the ones in the request. An entry whose reference count
            // is zero does not count as a breakpoint, and a failed translation or lookup counts as
            // none.
            if (c->translate_address(c->default_code_space(), at, &space, &address) == dberr_none &&
                c->swbp_find(space, address, &entry) == dberr_none && entry && entry->refcount > 0)
                cores = cores * 10 + each;
        }
        return cores;
    };
    // A zero value of four bytes, copied into the rows that read, write or fill memory.
    MVALUE word{};
    word.size = 4;
    // Static storage lets the rows use this array and the next one without a capture.
    static uint8_t bytes[4] = {1, 2, 3, 4};
    // The register rows pass this as their list of register numbers. WriteMultipleRegisters passes
    // it as the values too, so it writes 10 to register 10.
    static uint32_t numbers[] = {10};
    // Run or stepped cores are halted again for the next case.
    auto by_move = [by_activity](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        // The activity is compared before the statuses are reset below, so the reset cannot be
        // taken for something the request did.
        const uint32_t served = by_activity(t, call, pid, id, at);
        for (uint32_t each : {1u, 2u}) SetProcessStatus(FindCoreByPid(each)->process, StatHalted);
        return served;
    };
    // The enumerators index Case::served, so their order must match its columns: kCommon is 0,
    // kBreakpoint 1, kPidOnly 2 and kItem 3. A new rule needs a new column in each case as well.
    enum Naming { kCommon, kBreakpoint, kPidOnly, kItem };
    // One request of the table. The call wraps a handler in a common signature and gives back its
    // answer; the observer runs that call and turns its effect or its answer into the number of
    // the core reached.
    struct Row {
        // Holds the source line of the row, which the trace prints so that a failure can be found
        // in the table.
        int line;
        const char* handler;
        Naming naming;
        Call call;
        Observe observe;
    };
    const Row rows[] = {
        {__LINE__, "ReadMemory", kPidOnly, [word](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; char* e = nullptr; MVALUE out{};
             // The id is handed over although this request goes by its pid. With pid 1 and a
             // Thread id of core 2 the table expects core 1 here and core 2 in the rows of the
             // common rule.
             l->msg_ReadMemory(pid, id, 0, gadr_t{0x100, 0}, word, &r, &e, &out, READ_MEMORY_INFO{});
             return r; }, by_activity},
        {__LINE__, "WriteMemory", kCommon, [word](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; char* e = nullptr;
             l->msg_WriteMemory(pid, id, 0, gadr_t{0x100, 0}, word, &r, &e);
             return r; }, by_activity},
        {__LINE__, "ReadBlock", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; char* e = nullptr; U8_ARRAY data{};
             l->msg_ReadBlock(pid, id, 0, gadr_t{0x100, 0}, 4, 1, &r, &e, &data, READ_BLOCK_INFO{});
             u8_array_destroy(&data);
             return r; }, by_activity},
        {__LINE__, "WriteBlock", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; char* e = nullptr;
             l->msg_WriteBlock(pid, id, 0, gadr_t{0x100, 0}, 4, 1, U8_ARRAY{4, bytes}, &r, &e);
             return r; }, by_activity},
        {__LINE__, "ReadCString", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, len = 0; char* text = nullptr;
             l->msg_ReadCString(pid, id, 0, gadr_t{0x100, 0}, &r, &text, &len);
             gen_free_hook(text);
             return r; }, by_activity},
        {__LINE__, "RemoteBlockFill", kCommon, [word](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_RemoteBlockFill(pid, id, 0, gadr_t{0x100, 0}, 2, word, &r);
             return r; }, by_activity},
        {__LINE__, "RemoteCopyBlock", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_RemoteCopyBlock(pid, id, 0, gadr_t{0x100, 0}, 0, gadr_t{0x200, 0}, 4, 1, &r);
             return r; }, by_activity},
        {__LINE__, "WriteRegister", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_WriteRegister(pid, id, 10, 7, &r);
             return r; }, by_activity},
        {__LINE__, "WriteMultipleRegisters", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             U32_ARRAY results{};
             l->msg_WriteMultipleRegisters(pid, id, U32_ARRAY{1, numbers}, U32_ARRAY{1, numbers}, &results);
             // A request that reaches no core may leave the array empty, so the first result is
             // read only if there is one, and before the array is destroyed.
             const uint32_t r = results.data ? results.data[0] : 0;
             u32_array_destroy(&results);
             return r; }, by_activity},
        {__LINE__, "FormatRegister", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             char* text = nullptr;
             l->msg_FormatRegister(pid, id, 10, 0, &text);
             // The call hands back no result code, so the row returns a fixed 0. That does no harm
             // because by_activity ignores the answer.
             return 0u; }, by_activity},
        {__LINE__, "ReadThreadRegister", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, v = 0;
             l->msg_ReadThreadRegister(pid, id, 1, 10, &r, &v);
             return r; }, by_activity},
        {__LINE__, "WriteThreadRegister", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_WriteThreadRegister(pid, id, 1, 10, 7, &r);
             return r; }, by_activity},
        {__LINE__, "SetBreakpoint", kBreakpoint, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t at) {
             uint32_t r = 0; char* feedback = nullptr;
             // The breakpoint goes to the address of this case and is not removed afterwards. At
             // an address used before, holding would also find the earlier case's breakpoint.
             l->msg_SetBreakpoint(pid, id, 0, gadr_t{static_cast<uint32_t>(at), 0}, 0, 0, 0, DBSERV_BP_INFO{}, &r,
                                  &feedback);
             return r; },
         [holding](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             const uint32_t answer = call(t.link, pid, id, at);
             // The answer and the effect must agree: a nonzero result needs a core that holds the
             // breakpoint, and a zero result needs that none does.
             EXPECT_EQ(answer != 0, holding(at) != 0);
             return holding(at); }},
        {__LINE__, "RemoveBreakpoint", kBreakpoint, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t at) {
             uint32_t r = 0; char* feedback = nullptr; uint64_t left = 0;
             l->msg_RemoveBreakpoint(pid, id, 0, gadr_t{static_cast<uint32_t>(at), 0}, 0, &r, &feedback, &left);
             return r; },
         [holding](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             // Both cores hold the breakpoint; only the named one loses it.
             for (uint32_t each : {1u, 2u})
                 EXPECT_EQ(InstallSoftwareBreakpoint(FindCoreByPid(each), 0, at, nullptr, 0), dbreq_result::success);
             const uint32_t answer = call(t.link, pid, id, at);
             // Asked after the removal, so this names the cores that still hold the breakpoint,
             // the opposite of the core served.
             const uint32_t left = holding(at);
             // Turns the cores that are left into the core served. If core 1 still holds the
             // breakpoint, left is 1 and core 2 was served; 12 left means nothing was removed, and
             // 0 left means both cores lost it.
             const uint32_t served = left == 12 ? 0 : left == 1 ? 2 : left == 2 ? 1 : 12;
             EXPECT_EQ(answer != 0, served != 0);
             return served; }},
        {__LINE__, "HaltProcess", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_HaltProcess(pid, id, 0, &r);
             return r; },
         by_stop},
        {__LINE__, "CheckStatus", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; TCS_XTRA x{}; U32_ARRAY pairs{};
             l->msg_CheckStatus(pid, id, &r, &x, &pairs);
             tcs_xtra_destroy(&x);
             return r; },
         [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             // Each core answers a status of its own.
             SetProcessStatus(FindCoreByPid(2)->process, StatExecDone);
             const uint32_t status = call(t.link, pid, id, at);
             SetProcessStatus(FindCoreByPid(2)->process, StatHalted);
             // An answer that is neither core's status counts as no core reached, which covers a
             // refused request.
             return status == StatExecDone ? 2u : status == StatHalted ? 1u : 0u; }},
        {__LINE__, "AttachProcess", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_AttachProcess(pid, id, 1, &r, nullptr);
             return r; },
         by_stop},
        {__LINE__, "LoadUserProgram", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, loaded = 0; TCS_ID loaded_id; TCS_ENTITY_ARRAY entities;
             // The level is raised just around this call, so the other rows run at level 0.
             g_server_settings.debug_level = DEBUG_LEVEL_SKIP_SETUP_AND_DOWNLOAD;
             l->msg_LoadUserProgram("prog.elf", "", gadr_t{0, 0}, pid, id, gadr_t{0, 0}, gadr_t{0, 0}, 0, "", nullptr,
                                    &r, &loaded, &loaded_id, &entities);
             g_server_settings.debug_level = 0;
             // The handler itself reports the pid it loaded, and the row returns that pid on
             // success and 0 on failure. The observer below can therefore pass the answer on as
             // the core number without looking at the cores.
             return r ? loaded : 0; },
         [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             return call(t.link, pid, id, at); }},
        {__LINE__, "HardwareReset", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, status = 0;
             l->msg_HardwareReset(pid, id, 0, 0, &status, &r);
             return r; }, by_activity},
        {__LINE__, "GetProcessInfo", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; PROCESS_INFO info{};
             // The qualified name calls the handler of TCS_HostLink itself. A plain call would go
             // through virtual dispatch or find a member of the same name in TCS_dbmain2 first.
             l->TCS_HostLink::msg_GetProcessInfo(pid, id, &r, &info);
             return r; }, by_activity},
        {__LINE__, "GetTLBInfo", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; TLB_INFO info{};
             l->msg_GetTLBInfo(pid, id, &r, &info);
             return r; }, by_activity},
        {__LINE__, "GetCacheInfo", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; CACHE_INFO info{};
             // Qualified for the same reason as in the GetProcessInfo row.
             l->TCS_HostLink::msg_GetCacheInfo(pid, id, 0, &r, &info);
             return r; }, by_activity},
        {__LINE__, "SendSignal", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_SendSignal(pid, id, 2, &r);
             return r; }, by_activity},
        {__LINE__, "SetTracepoint", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, tp_id = 0;
             l->msg_SetTracepoint(pid, id, TRACEPOINT{}, &r, &tp_id);
             return r; }, by_activity},
        {__LINE__, "ReadRegister", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, v = 0;
             l->msg_ReadRegister(pid, id, 10, &r, &v);
             return r; }, by_uncached_read},
        {__LINE__, "ReadMultipleRegisters", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             U32_ARRAY results{}, values{};
             l->msg_ReadMultipleRegisters(pid, id, U32_ARRAY{1, numbers}, &results, &values);
             const uint32_t r = results.data ? results.data[0] : 0;
             u32_array_destroy(&results);
             u32_array_destroy(&values);
             return r; }, by_uncached_read},
        {__LINE__, "DoTraceservSingleStep", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             U32_ARRAY none{0, nullptr}, rd_val{}, rd_known{};
             l->msg_DoTraceservSingleStep(pid, id, 0x300, 0, 0xe1a00000, none, none, none, none, &rd_val, &rd_known);
             // Nothing in the call reports success, so the row returns 0 and leaves the verdict to
             // by_activity.
             return 0u; }, by_activity},
        {__LINE__, "DetachProcess", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_DetachProcess(pid, id, 0, &r);
             return r; }, by_end},
        {__LINE__, "Process_Terminate", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_Process_Terminate(pid, id, &r);
             return r; }, by_end},
        {__LINE__, "GetRegisterList", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; REGISTER_LIST regs{}; REGISTER_ALIAS_LIST aliases{};
             l->msg_GetRegisterList(pid, id, &regs, &aliases, &r);
             // The count is the row's answer in place of the result code, and it is taken before
             // the list is destroyed.
             const uint32_t count = regs.count;
             register_list_destroy(&regs);
             return count; },
         [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             const uint32_t count = call(t.link, pid, id, at);
             // Relies on the register lists of SetUp: three registers mean core 2, two mean core
             // 1, and any other count means no core. Changing those lists means changing these
             // numbers.
             return count == 3 ? 2u : count == 2 ? 1u : 0u; }},
        {__LINE__, "GetTLBData", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; TLB_DATA data{};
             // The hook of the same name passes the pid it gets to touch, so by_activity shows
             // which core the handler picked.
             l->msg_GetTLBData(pid, id, 0, &r, &data);
             return r; }, by_activity},
        {__LINE__, "GetCacheData", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; CACHE_DATA data{};
             l->msg_GetCacheData(pid, id, 0, 0, 1, 0, 1, &r, &data);
             return r; }, by_activity},
        {__LINE__, "FindCacheEntries", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; CACHE_MATCH_LIST data{};
             l->msg_FindCacheEntries(pid, id, 0x100, gadr_t{0, 0}, &r, &data);
             return r; }, by_activity},
        {__LINE__, "GetExcInfo", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; EXCEPTION_INFO_LIST info{};
             l->msg_GetExcInfo(pid, id, &r, &info);
             return r; }, by_activity},
        {__LINE__, "SignalAction", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_SignalAction(pid, id, 2, 1, &r);
             return r; }, by_activity},
        {__LINE__, "ControlTracepoint", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_ControlTracepoint(pid, id, 0, U64_WORDS{}, 1, 0, &r);
             return r; }, by_activity},
        {__LINE__, "GetTracepointList", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; TRACEPOINT_LIST list{};
             l->msg_GetTracepointList(pid, id, &r, &list);
             return r; }, by_activity},
        {__LINE__, "GetTracepointBuffer", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; U8_ARRAY data{};
             l->msg_GetTracepointBuffer(pid, id, 0, 0, &r, &data);
             u8_array_destroy(&data);
             return r; }, by_activity},
        {__LINE__, "ControlTracepointBuffer", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, size = 0;
             l->msg_ControlTracepointBuffer(pid, id, 0, 0, 0, 0, &r, &size);
             return r; }, by_activity},
        {__LINE__, "Resume item", kItem, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             RESUME_ITEM item{};
             // The id under test goes into the item, while the pid of the case goes into the
             // request around it. With pid 2 and an invalid id the table expects no core, so the
             // request's pid must not stand in for the item's id.
             item.tcs_id = id;
             item.addr = gadr_t{1, 0};
             uint32_t r = 0;
             // The list points at the local item, which therefore has to live until the call
             // returns.
             l->msg_Resume(pid, 0, gadr_t{1, 0}, 0, 0, RESUME_ITEM_LIST{1, &item}, &r);
             return r; }, by_move},
        {__LINE__, "DoSingleStep item", kItem, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             STEP_ITEM item{};
             item.tcs_id = id;
             item.addr = gadr_t{1, 0};
             uint32_t r = 0; TCS_XTRA x{};
             l->msg_DoSingleStep(pid, 0, gadr_t{1, 0}, 0, 0, STEP_ITEM_LIST{1, &item}, &r, &x);
             tcs_xtra_destroy(&x);
             return r; }, by_move},
    };
    // This id and the next one carry the number 2, like the Thread id of core 2, and differ in
    // type. They show that the number alone does not name a core.
    const TCS_ID address_space_two(2, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false);
    const TCS_ID cpu_two(2, TCS_ENTITY_TYPE_CPU, 0, false);
    // The core reached, by how the request names it: the common rule, a
    // breakpoint's (also Address Space ids), ReadMemory's (its pid), an
    // item's (a Thread id only).
    const struct Case {
        int line;
        uint32_t pid;
        TCS_ID id;
        // The expected core, with one column for each Naming. For the Address Space id of core 2
        // sent with pid 1 the columns are 0, 2, 1, 0: none by the common rule, core 2 for a
        // breakpoint, core 1 for ReadMemory by its pid, and none for an item.
        uint32_t served[4];
    } cases[] = {
        {__LINE__, 1, TCS_ID::fromPid(2), {2, 2, 1, 2}},
        {__LINE__, 1, TCS_ID(2, TCS_ENTITY_TYPE_THREAD, 3, false), {2, 2, 1, 2}},
        {__LINE__, 2, TCS_ID_INVALID, {2, 2, 2, 0}},
        {__LINE__, 1, address_space_two, {0, 2, 1, 0}},
        {__LINE__, 1, cpu_two, {0, 0, 1, 0}},
        {__LINE__, 1, TCS_ID::fromPid(9), {0, 0, 1, 0}},
        {__LINE__, 1, TCS_ID(9, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false), {0, 0, 1, 0}},
    };
    // The address grows by 0x10 with each case and is never reset between rows. The SetBreakpoint
    // row comes after 12 rows of 7 cases, so it starts at 0x400 + 85 * 0x10 = 0x950 and
    // RemoveBreakpoint at 0x9c0.
    uint64_t at = 0x400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.handler);
        SCOPED_TRACE(row.line);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            at += 0x10;  // a breakpoint address of its own
            // Picks the column that belongs to the naming rule of this row.
            const uint32_t want = c.served[row.naming];
            // An EXPECT lets the remaining rows and cases run after a mismatch, so one run shows
            // each handler that picks a wrong core.
            EXPECT_EQ(row.observe(*this, row.call, c.pid, c.id, at), want);
        }
    }
}

// A step or resume item names its core by a Thread id; an item with any
// other id is refused and no core moves.
TEST_F(CoreNamingOnAFakeServer, StepAndResumeItemsOfOtherIdsReachNoCore) {
    const struct {
        int line;
        TCS_ID id;
    } rows[] = {
        {__LINE__, TCS_ID(2, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false)},
        {__LINE__, TCS_ID(2, TCS_ENTITY_TYPE_CPU, 0, false)},
        {__LINE__, TCS_ID_INVALID},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Taken anew for each id, so the checks at the end of the loop cover both the resume and
        // the step.
        const size_t one = activity(1), two = activity(2);
        RESUME_ITEM resume{};
        resume.tcs_id = row.id;
        resume.addr = gadr_t{1, 0};
        // Starts at a value that is not expected, so the 0 checked below has to come from the
        // handler.
        uint32_t result = 9;
        // The request carries pid 1, a core that exists and is the current one. The refusal
        // therefore depends on the item's id alone.
        link->msg_Resume(1, 0, gadr_t{1, 0}, 0, 0, RESUME_ITEM_LIST{1, &resume}, &result);
        EXPECT_EQ(result, 0u);
        STEP_ITEM step{};
        step.tcs_id = row.id;
        step.addr = gadr_t{1, 0};
        TCS_XTRA xtra{};
        link->msg_DoSingleStep(1, 0, gadr_t{1, 0}, 0, 0, STEP_ITEM_LIST{1, &step}, &result, &xtra);
        // The two requests refuse in different ways: a resume answers 0, while a step answers with
        // a status, here StatFailure.
        EXPECT_EQ(result, static_cast<uint32_t>(StatFailure));
        tcs_xtra_destroy(&xtra);
        // Neither core may show activity: not core 1, which the request's pid names, nor core 2,
        // whose number two of the ids carry.
        EXPECT_EQ(activity(1), one);
        EXPECT_EQ(activity(2), two);
    }
}

}  // namespace
