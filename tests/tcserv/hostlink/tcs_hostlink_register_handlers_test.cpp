// Register handlers of the host link called directly, on a fake server:
// the atomic register write bracket that ends on the core its writes went
// to and passes a refused write on, a pc it moves that leaves a call, the base register list from the
// register-group table, and a register's text from its hook.
#include "handlers_fixture.h"

namespace {

using namespace handlers_test;

TEST_F(HandlersOnAFakeServer, AtomicBracketWritesTheHeldBackRegisterOfItsCore) {
    const struct {
        int line;
        bool refused;  // the core refuses the held-back write
        uint32_t result;
    } rows[] = {{__LINE__, false, 1}, {__LINE__, true, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        core(2).failing_registers.clear();
        core(2).set_reg("d0", 0, 8);
        uint32_t result = 9;
        link->msg_BeginAtomicRegisterWrite(2, TCS_ID_INVALID, 11, 4, &result);
        EXPECT_EQ(result, 1u);
        ASSERT_EQ(WriteRegister(2, 11, 0xabc), dbreq_result::success);  // the high word of d0: held back
        EXPECT_EQ(core(2).reg("d0"), 0u);
        if (row.refused) core(2).failing_registers.insert("d0");
        // The pid names core 1, the Thread id core 2: the id decides.
        link->msg_EndAtomicRegisterWrite(1, TCS_ID::fromPid(2), 11, 4, &result);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(core(2).atomic_write_state, 0);
        EXPECT_EQ(core(2).reg("d0"), row.refused ? 0u : 0xabc00000000ull);
        EXPECT_EQ(core(1).reg("d0"), 0u);
    }
}

// A 64-bit pc written in a bracket while its core is halted in a call
// (one the front end was not told of): the write goes out at the bracket's
// end, and a pc moved there leaves the call, so that the call's completion
// cannot undo the front end's write; the same pc keeps the call.
TEST_F(HandlersOnAFakeServer, APcMovedByABracketLeavesTheCallItsCoreWasHaltedIn) {
    core(2).set_register_lists(new dbreg("pc", 20, 8, 0), nullptr);
    dbprocess& process = *core(2).process;
    process.syscall_bp_address = 0x1000000100ull;  // where the call is made
    const auto bracket = [this](uint64_t pc) {
        uint32_t result = 9;
        link->msg_BeginAtomicRegisterWrite(2, TCS_ID_INVALID, 20, 8, &result);
        EXPECT_EQ(WriteRegister(2, 20, static_cast<uint32_t>(pc)), dbreq_result::success);
        EXPECT_EQ(WriteRegister(2, 21, static_cast<uint32_t>(pc >> 32)), dbreq_result::success);
        link->msg_EndAtomicRegisterWrite(2, TCS_ID_INVALID, 20, 8, &result);
        EXPECT_EQ(result, 1u);
    };
    const struct {
        int line;
        uint64_t pc;
        bool left;
    } rows[] = {{__LINE__, 0x1000000200ull, true}, {__LINE__, 0x1000000100ull, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ClearSysCallInfo(&process);
        bracket(0x1000000100ull);
        process.in_syscall = 1;
        process.syscall_stage = 3;
        bracket(row.pc);
        EXPECT_EQ(core(2).reg("pc"), row.pc);
        EXPECT_EQ(process.in_syscall != 0, !row.left);
        EXPECT_EQ(process.syscall_stage, row.left ? 0u : 3u);
    }
    ClearSysCallInfo(&process);
}

// d0 of each core as the target holds it after the requests of a row:
// words of one core reach that core's register only, and a bracket that
// is never closed holds back no write that the front end was told of.
TEST_F(HandlersOnAFakeServer, EachCoreHasItsOwnAtomicBracket) {
    const auto begin = [](TCS_dbmain2* l, uint32_t pid) {
        uint32_t result = 9;
        l->msg_BeginAtomicRegisterWrite(pid, TCS_ID_INVALID, 10, 8, &result);
        return result;
    };
    const auto end = [](TCS_dbmain2* l, uint32_t pid) {
        uint32_t result = 9;
        l->msg_EndAtomicRegisterWrite(pid, TCS_ID_INVALID, 10, 8, &result);
        return result;
    };
    // Both words of d0; 0x2222222211111111 for pid 1, 0x4444444433333333 for pid 2.
    const auto words = [](uint32_t pid) {
        EXPECT_EQ(WriteRegister(pid, 10, pid == 1 ? 0x11111111 : 0x33333333), dbreq_result::success);
        EXPECT_EQ(WriteRegister(pid, 11, pid == 1 ? 0x22222222 : 0x44444444), dbreq_result::success);
    };
    struct Row {
        int line;
        const char* what;
        std::function<void(HandlersOnAFakeServer&)> send;
        uint64_t d0[2];  // of pid 1 and pid 2
    };
    const Row rows[] = {
        {__LINE__, "pid 1's bracket, the words of both cores interleaved",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             EXPECT_EQ(WriteRegister(1, 10, 0x11111111), dbreq_result::success);
             EXPECT_EQ(WriteRegister(2, 10, 0x33333333), dbreq_result::success);
             EXPECT_EQ(t.core(2).reg("d0"), 0x33333333u);  // not held back: pid 2 has no bracket
             EXPECT_EQ(WriteRegister(1, 11, 0x22222222), dbreq_result::success);
             EXPECT_EQ(WriteRegister(2, 11, 0x44444444), dbreq_result::success);
             EXPECT_EQ(t.core(1).reg("d0"), 0u);
             EXPECT_EQ(end(t.link, 1), 1u);
         },
         {0x2222222211111111, 0x4444444433333333}},
        {__LINE__, "a whole bracket of pid 2 inside pid 1's",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             words(1);
             EXPECT_EQ(begin(t.link, 2), 1u);
             words(2);
             EXPECT_EQ(end(t.link, 2), 1u);
             EXPECT_EQ(t.core(1).reg("d0"), 0u);
             EXPECT_EQ(end(t.link, 1), 1u);
         },
         {0x2222222211111111, 0x4444444433333333}},
        {__LINE__, "no bracket opens on a core that runs; later writes are plain",
         [&](HandlersOnAFakeServer& t) {
             SetProcessStatus(t.core(1).process, StatRunning);
             EXPECT_EQ(begin(t.link, 1), 0u);
             SetProcessStatus(t.core(1).process, StatHalted);
             words(1);
         },
         {0x2222222211111111, 0}},
        {__LINE__, "Begin and End naming a pid without a core open nothing",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 7), 0u);
             EXPECT_EQ(end(t.link, 7), 0u);
             words(1);
             EXPECT_EQ(t.core(1).reg("d0"), 0x2222222211111111u);
         },
         {0x2222222211111111, 0}},
        {__LINE__, "a run of another core writes the held-back words and ends the bracket",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             EXPECT_EQ(WriteRegister(1, 10, 0x11111111), dbreq_result::success);
             EXPECT_EQ(t.core(2).run(0), dberr_none);
             EXPECT_EQ(t.core(1).reg("d0"), 0x11111111u);
             EXPECT_EQ(WriteRegister(1, 11, 0x22222222), dbreq_result::success);  // no bracket: written now
             EXPECT_EQ(t.core(1).reg("d0"), 0x2222222211111111u);
         },
         {0x2222222211111111, 0}},
        {__LINE__, "a step ends the bracket",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             words(1);
             EXPECT_EQ(t.core(1).singlestep(), dberr_none);
         },
         {0x2222222211111111, 0}},
        {__LINE__, "a reset ends the bracket",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 2), 1u);
             words(2);
             EXPECT_EQ(t.core(1).reset(0), dberr_none);
         },
         {0, 0x4444444433333333}},
        {__LINE__, "a read of the held-back register sees the words, the bracket goes on",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             EXPECT_EQ(WriteRegister(1, 11, 0x22222222), dbreq_result::success);
             uint32_t value = 0;
             EXPECT_EQ(ReadRegister(1, 11, &value), dbreq_result::success);
             EXPECT_EQ(value, 0x22222222u);
             EXPECT_EQ(WriteRegister(1, 10, 0x11111111), dbreq_result::success);
             EXPECT_EQ(t.core(1).reg("d0"), 0x2222222200000000u);  // held back again
             EXPECT_EQ(end(t.link, 1), 1u);
         },
         {0x2222222211111111, 0}},
        {__LINE__, "Begin again writes the words the first bracket held back",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             words(1);
             EXPECT_EQ(begin(t.link, 1), 1u);
             EXPECT_EQ(t.core(1).reg("d0"), 0x2222222211111111u);
             EXPECT_EQ(end(t.link, 1), 1u);
         },
         {0x2222222211111111, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.what);
        for (uint32_t pid : {1u, 2u}) {
            core(pid).set_reg("d0", 0, 8);
            static_cast<void>(core(pid).close_atomic_write());
            dbreg_cache_clear(&core(pid).register_cache);
        }
        row.send(*this);
        EXPECT_EQ(core(1).reg("d0"), row.d0[0]);
        EXPECT_EQ(core(2).reg("d0"), row.d0[1]);
    }
}

TEST_F(HandlersOnAFakeServer, BaseRegisterListComesFromTheGroupTable) {
    TCS_HostLink* base = new TCS_HostLink("localhost", 1);
    REGISTER_LIST regs{};
    REGISTER_ALIAS_LIST aliases{};
    uint32_t result = 9;
    base->msg_GetRegisterList(1, TCS_ID_INVALID, &regs, &aliases, &result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(regs.count, 0u);

    reggroup_table.registers = {{"r0", 0, 4}, {"d1", 12, 8}};
    reggroup_table.groups = {{"all", {0, 1}}};
    base->msg_GetRegisterList(1, TCS_ID_INVALID, &regs, &aliases, &result);
    EXPECT_EQ(result, 1u);
    ASSERT_EQ(regs.count, 2u);
    EXPECT_STREQ(regs.data[1].name, "d1");
    EXPECT_EQ(regs.data[1].korva_num, 12u);
    EXPECT_EQ(regs.data[1].size, 8u);
    EXPECT_EQ(aliases.count, 0u);
    register_list_destroy(&regs);
    base->release();
}

TEST_F(HandlersOnAFakeServer, FormatRegisterKeepsOnlyATextItsHookVouchesFor) {
    const struct {
        int line;
        int32_t answer;
        const char* text;
    } rows[] = {{__LINE__, 1, "0x00000abc"}, {__LINE__, 0, nullptr}, {__LINE__, 2, nullptr}};
    static int32_t hook_answer;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        hook_answer = row.answer;
        dbhook_FormatRegister = [](uint32_t, uint16_t, uint32_t, char** text) {
            *text = gen_strdup("0x00000abc");  // a refusal leaves it behind: the handler frees it
            return hook_answer;
        };
        char* text = nullptr;
        link->msg_FormatRegister(1, TCS_ID_INVALID, 3, 0, &text);
        if (row.text) {
            EXPECT_STREQ(text, row.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        gen_free_hook(text);
    }
    dbhook_FormatRegister = nullptr;
}

}  // namespace
