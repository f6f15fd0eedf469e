// Handlers of the host link called directly, on a fake server: the atomic
// register write bracket that ends on the core its writes went to and
// passes a refused write on, and the base register list from the
// register-group table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbreg.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "fake_ports.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_hostlink_listeners.h"

namespace {

// Puts two fake cores, named a and b and reached as pids 1 and 2, behind the global server
// pointer, so that a test can call a handler on link and look at the core afterwards. The hooks
// are globals that TearDown does not touch: a test that installs one has to clear it itself, or
// the next test runs with it.
class HandlersOnAFakeServer : public ::testing::Test {
public:
    void SetUp() override {
        server.name = "sim";
        server.cpu_names = {"a", "b"};
        // A failed ASSERT ends SetUp here, and gtest then skips the test body, so no test runs on
        // a server that did not connect.
        ASSERT_EQ(server.connect_target(), dberr_none);
        g_dbserv = &server;
        for (uint32_t pid : {1u, 2u}) {
            // d0 is numbered 10 and is 8 bytes wide, so it takes up two 4-byte register numbers:
            // 10 is its low word and 11 its high word. The bracket tests are built on that, since
            // a write of one number changes half a register.
            FindCoreByPid(pid)->set_register_lists(new dbreg("d0", 10, 8, 0), nullptr);
            FindCoreByPid(pid)->byte_order = DB_LITTLE_ENDIAN;  // word 11 is d0's high word
            // The cores start halted because Begin answers 0 on a core that runs; the bracket
            // tests would open nothing otherwise.
            SetProcessStatus(FindCoreByPid(pid)->process, StatHalted);
        }
        link = new TCS_dbmain2("localhost", 1);  // never connected: handlers are called directly
    }
    void TearDown() override {
        // The link is released through its own call rather than deleted, and while g_dbserv still
        // points to the server.
        link->release();
        g_dbserv = nullptr;
        // The table is a global that BaseRegisterListComesFromTheGroupTable fills. Emptying it
        // here keeps those registers out of later tests, and that test itself begins by expecting
        // an empty table.
        reggroup_table = TCS_RegisterGroupTable{};
    }
    // The pid has to be 1 or 2: the core found is dereferenced without a check. The cast holds
    // because the cores of this server are FakeCpu objects.
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    // The front end's ReadBlock of count units of size at 0x100 of pid 1.
    U8_ARRAY readBlock(uint32_t count, uint8_t size, uint32_t* result, char** text) {
        // The reply starts empty, so a refused read gives back count 0. The caller owns what comes
        // back: the data goes to u8_array_destroy and the text to gen_free_hook.
        U8_ARRAY data{};
        link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, count, size, result, text, &data,
                            READ_BLOCK_INFO{});
        return data;
    }

    // Members are built in the order they are declared and destroyed in reverse, so env is there
    // before the server and outlasts it.
    ScopedPorts env;
    FakeServer server;
    TCS_dbmain2* link = nullptr;
};

// The front end is told success for a write that has not reached the core yet, so a refusal by the
// core can only be reported by the End that sends it. The two rows differ in nothing but that
// refusal, and End's result has to follow it: 1 when the core takes the write, 0 when it does not.
TEST_F(HandlersOnAFakeServer, AtomicBracketWritesTheHeldBackRegisterOfItsCore) {
    const struct {
        int line;
        bool refused;  // the core refuses the held-back write
        uint32_t result;
    } rows[] = {{__LINE__, false, 1}, {__LINE__, true, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The core is shared by both rows, so a refusal set by one row is taken back before the
        // next, and d0 starts from 0 again.
        core(2).failing_registers.clear();
        core(2).set_reg("d0", 0, 8);
        // 9 is neither of the two answers expected here, so a handler that leaves the result unset
        // fails the check.
        uint32_t result = 9;
        link->msg_BeginAtomicRegisterWrite(2, TCS_ID_INVALID, 11, 4, &result);
        EXPECT_EQ(result, 1u);
        ASSERT_EQ(WriteRegister(2, 11, 0xabc), dbreq_result::success);  // the high word of d0: held back
        // WriteRegister answered success just above, yet the core still has 0: this is what shows
        // that the word is being held back.
        EXPECT_EQ(core(2).reg("d0"), 0u);
        if (row.refused) core(2).failing_registers.insert("d0");
        // The pid names core 1, the Thread id core 2: the id decides.
        link->msg_EndAtomicRegisterWrite(1, TCS_ID::fromPid(2), 11, 4, &result);
        EXPECT_EQ(result, row.result);
        // The bracket is closed after a refused write as well. If it stayed open, later writes to
        // this core would go on being held back.
        EXPECT_EQ(core(2).atomic_write_state, 0);
        // Number 11 is the upper half of d0, so 0xabc lands 32 bits up: 0xabc00000000, with the
        // low word still 0. In the refused row nothing was stored and d0 stays 0.
        EXPECT_EQ(core(2).reg("d0"), row.refused ? 0u : 0xabc00000000ull);
        EXPECT_EQ(core(1).reg("d0"), 0u);
    }
}

// d0 of each core as the target holds it after the requests of a row:
// words of one core reach that core's register only, and a bracket that
// is never closed holds back no write that the front end was told of.
TEST_F(HandlersOnAFakeServer, EachCoreHasItsOwnAtomicBracket) {
    // Opens a bracket over the 8 bytes from number 10, which is both words of d0. The invalid id
    // leaves the pid to name the core. The answer is 1 when the bracket opens and 0 when it does
    // not.
    const auto begin = [](TCS_dbmain2* l, uint32_t pid) {
        uint32_t result = 9;
        l->msg_BeginAtomicRegisterWrite(pid, TCS_ID_INVALID, 10, 8, &result);
        return result;
    };
    // Closes the bracket over the same range that begin opened. A 1 means that the held-back words
    // were taken by the core.
    const auto end = [](TCS_dbmain2* l, uint32_t pid) {
        uint32_t result = 9;
        l->msg_EndAtomicRegisterWrite(pid, TCS_ID_INVALID, 10, 8, &result);
        return result;
    };
    // Both words of d0; 0x2222222211111111 for pid 1, 0x4444444433333333 for pid 2.
    const auto words = [](uint32_t pid) {
        // Number 10 gets the low word and 11 the high one, so pid 1 ends with 0x22222222 above
        // 0x11111111. Both writes have to answer success whether a bracket holds them back or not.
        EXPECT_EQ(WriteRegister(pid, 10, pid == 1 ? 0x11111111 : 0x33333333), dbreq_result::success);
        EXPECT_EQ(WriteRegister(pid, 11, pid == 1 ? 0x22222222 : 0x44444444), dbreq_result::success);
    };
    struct Row {
        int line;
        const char* what;
        // The row gets the fixture as an argument and reaches link and the cores through it; the
        // three helpers above are captured by reference, which is enough because the rows are used
        // within this test.
        std::function<void(HandlersOnAFakeServer&)> send;
        // Checked after send returns, straight from the fake cores. A row that opens a bracket
        // without an End shows here whether something else wrote the held-back words.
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
             // Both words of pid 1 have been sent by now, so a complete register is no reason to
             // write early: it waits for End. Core 2's two words in between have not set it off
             // either.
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
             // The End of pid 2 has just written core 2. Core 1 still has 0, so one core's End
             // leaves the words of the other's bracket where they are.
             EXPECT_EQ(t.core(1).reg("d0"), 0u);
             EXPECT_EQ(end(t.link, 1), 1u);
         },
         {0x2222222211111111, 0x4444444433333333}},
        {__LINE__, "no bracket opens on a core that runs; later writes are plain",
         [&](HandlersOnAFakeServer& t) {
             // The core runs just for the Begin and is halted again before the words are sent.
             // They then reach d0 without an End, which would not happen if the refused Begin had
             // left a bracket behind.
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
             // Core 2 is the one that runs, while the bracket belongs to core 1. The held-back low
             // word has to be on core 1 by the time run returns, as the next check shows.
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
             // No End follows. The two words reach d0 because the step closes the bracket; without
             // that the row would end with 0.
             EXPECT_EQ(t.core(1).singlestep(), dberr_none);
         },
         {0x2222222211111111, 0}},
        {__LINE__, "a reset ends the bracket",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 2), 1u);
             words(2);
             // The reset is of core 1 but the bracket is on core 2, so as with a run, it is not
             // just the bracket's own core that counts.
             EXPECT_EQ(t.core(1).reset(0), dberr_none);
         },
         {0, 0x4444444433333333}},
        {__LINE__, "a read of the held-back register sees the words, the bracket goes on",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             EXPECT_EQ(WriteRegister(1, 11, 0x22222222), dbreq_result::success);
             uint32_t value = 0;
             // The word was written inside the bracket, so the read has to give 0x22222222 and not
             // the 0 that the core started with.
             EXPECT_EQ(ReadRegister(1, 11, &value), dbreq_result::success);
             EXPECT_EQ(value, 0x22222222u);
             EXPECT_EQ(WriteRegister(1, 10, 0x11111111), dbreq_result::success);
             // The high word has reached the core by now, while the low word written after the
             // read has not: 0x22222222 above a low half of 0. It takes the End below to fill in
             // 0x11111111.
             EXPECT_EQ(t.core(1).reg("d0"), 0x2222222200000000u);  // held back again
             EXPECT_EQ(end(t.link, 1), 1u);
         },
         {0x2222222211111111, 0}},
        {__LINE__, "Begin again writes the words the first bracket held back",
         [&](HandlersOnAFakeServer& t) {
             EXPECT_EQ(begin(t.link, 1), 1u);
             words(1);
             // The second Begin does not drop the words held so far, nor does it add to them: d0
             // is complete right after it. The new bracket is empty, and its End still answers 1.
             EXPECT_EQ(begin(t.link, 1), 1u);
             EXPECT_EQ(t.core(1).reg("d0"), 0x2222222211111111u);
             EXPECT_EQ(end(t.link, 1), 1u);
         },
         {0x2222222211111111, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.what);
        // The rows share the two cores. Besides d0, a bracket still open and the cached registers
        // are cleared, because set_reg changes the fake core directly and a cached d0 from the row
        // before could answer a read in this one.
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

// Uses the base class TCS_HostLink instead of the fixture's TCS_dbmain2, so the list comes from
// reggroup_table and not from the d0 that SetUp gave the cores. With an empty table the request is
// answered with 0 and an empty list.
TEST_F(HandlersOnAFakeServer, BaseRegisterListComesFromTheGroupTable) {
    TCS_HostLink* base = new TCS_HostLink("localhost", 1);
    REGISTER_LIST regs{};
    REGISTER_ALIAS_LIST aliases{};
    uint32_t result = 9;
    base->msg_GetRegisterList(1, TCS_ID_INVALID, &regs, &aliases, &result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(regs.count, 0u);

    reggroup_table.registers = {{"r0", 0, 4}, {"d1", 12, 8}};
    // The group names its registers by their position in the table, not by their number: position
    // 1 is d1, whose number is 12. That is why the reply is expected to have two entries, the
    // second with number 12 and size 8.
    reggroup_table.groups = {{"all", {0, 1}}};
    base->msg_GetRegisterList(1, TCS_ID_INVALID, &regs, &aliases, &result);
    EXPECT_EQ(result, 1u);
    ASSERT_EQ(regs.count, 2u);
    EXPECT_STREQ(regs.data[1].name, "d1");
    EXPECT_EQ(regs.data[1].korva_num, 12u);
    EXPECT_EQ(regs.data[1].size, 8u);
    EXPECT_EQ(aliases.count, 0u);
    // The filled list belongs to the caller. The list of the first call was empty, so this one
    // destroy covers both calls.
    register_list_destroy(&regs);
    base->release();
}

// The hook writes a text whatever it answers, and the handler passes it on for an answer of 1
// alone. The row with 2 shows that not just any non-zero answer will do.
TEST_F(HandlersOnAFakeServer, FormatRegisterKeepsOnlyATextItsHookVouchesFor) {
    const struct {
        int line;
        int32_t answer;
        const char* text;
    } rows[] = {{__LINE__, 1, "0x00000abc"}, {__LINE__, 0, nullptr}, {__LINE__, 2, nullptr}};
    // A lambda stored in a plain function pointer cannot capture anything, so the answer of the
    // row reaches it through a static.
    static int32_t hook_answer;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        hook_answer = row.answer;
        dbhook_FormatRegister = [](uint32_t, uint16_t, uint32_t, char** text) {
            *text = gen_strdup("0x00000abc");  // a refusal leaves it behind: the handler frees it
            return hook_answer;
        };
        // Starts as null, so a null after a refusal means that the hook's text was not handed to
        // the front end.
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

TEST_F(HandlersOnAFakeServer, NestedReadsSeeTheirOwnDepthAndPutItBack) {
    // A read whose hook handles another front-end read meanwhile, as a
    // request that waits in the event loop may.
    static TCS_dbmain2* nesting_link;
    // Each call of the hook adds the request depth it sees. Static for the same reason as
    // nesting_link, the hook cannot capture, and cleared below because a static outlives one run
    // of the test.
    static std::vector<int32_t> depths;
    nesting_link = link;
    depths.clear();
    // Called once for the outer read at address 0 and once for the nested read at address 8. The
    // nested block read at address 4 adds no entry of its own, as it does not come through this
    // hook.
    dbhook_ReadMemoryWide = [](uint32_t, uint32_t, uint64_t address, MVALUE* value) {
        depths.push_back(tcs_memory_request_depth);
        // The nested requests are made for address 0 alone. The nested read uses address 8, so its
        // own call of the hook skips this part and the nesting ends at depth 2.
        if (address == 0) {
            uint32_t result = 0;
            char* error = nullptr;
            MVALUE inner{};
            U8_ARRAY data{};
            nesting_link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{4, 0}, 2, 1, &result, &error, &data,
                                        READ_BLOCK_INFO{});
            // Still within the outer read, after a nested request has come and gone. The depth has
            // to be 1 again: a handler that put back 0 rather than the value it found would show
            // up here.
            depths.push_back(tcs_memory_request_depth);
            u8_array_destroy(&data);
            nesting_link->msg_ReadMemory(1, TCS_ID_INVALID, 0, gadr_t{8, 0}, *value, &result, &error, &inner,
                                         READ_MEMORY_INFO{});
        }
        return dbreq_result::success;
    };
    MVALUE value{};
    value.size = 4;
    MVALUE out{};
    uint32_t result = 0;
    char* error = nullptr;
    link->msg_ReadMemory(1, TCS_ID_INVALID, 0, gadr_t{0, 0}, value, &result, &error, &out, READ_MEMORY_INFO{});
    dbhook_ReadMemoryWide = nullptr;
    EXPECT_EQ(result, 1u);
    // The outer read, back in it after the nested block read, the nested
    // memory read.
    EXPECT_EQ(depths, (std::vector<int32_t>{1, 1, 2}));
    // Once the outer read has returned no request is under way, so the counter is back where it
    // began.
    EXPECT_EQ(tcs_memory_request_depth, 0);
}

// What the allocation hook handed out while installed (a plain array:
// operator new itself goes through the hook).
void* g_hooked_blocks[4096];
// How many entries of g_hooked_blocks are in use. The test sets it to 0 before it installs the
// hook, so blocks recorded by an earlier run do not count.
size_t g_hooked_count = 0;
gen_calloc_fn g_saved_calloc;

// Passes the request on to the hook that was installed before, so g_saved_calloc has to be set
// first. When the array is full, blocks are still handed out but no longer recorded, and
// made_by_hook would answer false for them.
void* recording_calloc(uint64_t count, uint64_t size) {
    void* p = g_saved_calloc(count, size);
    if (g_hooked_count < std::size(g_hooked_blocks)) g_hooked_blocks[g_hooked_count++] = p;
    return p;
}

// Looks at the recorded part of the array only; std::find returns its end when the block is not
// there.
bool made_by_hook(void* block) {
    return std::find(g_hooked_blocks, g_hooked_blocks + g_hooked_count, block) != g_hooked_blocks + g_hooked_count;
}

// The blocks of a reply are freed with gen_free_hook, so they have to come from the matching
// allocation hook. One request of each kind is made while the recording hook is in place: a
// string, an error text, a byte block and two register arrays.
TEST_F(HandlersOnAFakeServer, RepliesAreMadeByTheAllocationHook) {
    // Four bytes, so the terminating zero is copied too. The string read stops there and reports
    // length 3, and the block read of 4 bytes gets the same content.
    std::memcpy(core(1).memory.data() + 0x100, "abc", 4);
    // The order counts: recording_calloc calls g_saved_calloc, so that has to be filled in before
    // the hook is switched over.
    g_saved_calloc = gen_calloc_hook;
    g_hooked_count = 0;
    gen_calloc_hook = recording_calloc;

    uint32_t result = 0, len = 0;
    char* cstr = nullptr;
    link->msg_ReadCString(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, &result, &cstr, &len);
    char* refusal = nullptr;
    U8_ARRAY none{};
    // 0x40000001 bytes is one more than the 1 GiB that a ReadBlock may ask for. The point of the
    // call is its error text, which is a reply block of its own.
    link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0, 0}, 0x40000001, 1, &result, &refusal, &none,
                        READ_BLOCK_INFO{});
    char* ignored = nullptr;
    U8_ARRAY data{};
    link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, 4, 1, &result, &ignored, &data, READ_BLOCK_INFO{});
    uint32_t numbers[] = {10};
    U32_ARRAY results{}, values{};
    link->msg_ReadMultipleRegisters(1, TCS_ID_INVALID, U32_ARRAY{1, numbers}, &results, &values);
    // Taken out before the checks, so that what gtest allocates for its own messages does not go
    // into the record.
    gen_calloc_hook = g_saved_calloc;

    EXPECT_STREQ(cstr, "abc");
    EXPECT_EQ(len, 3u);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(std::memcmp(data.data, "abc", 4), 0);
    // The blocks are listed by what they hold: string, error text, bytes, results and values. Each
    // is freed here after its check, which is why none of the arrays is passed to its destroy
    // function.
    for (void* block : {static_cast<void*>(cstr), static_cast<void*>(refusal), static_cast<void*>(data.data),
                        static_cast<void*>(results.data), static_cast<void*>(values.data)}) {
        EXPECT_TRUE(made_by_hook(block));
        gen_free_hook(block);
    }
}

// With the switch off, the 1 GiB limit gives way to the largest size that a 32-bit count can name.
// The first row asks for 0x80000000 units of 2 bytes, 4294967296 in all, one more than 4294967295.
// Worked out in 32 bits that product would be 0 and pass as an empty read, so the text has to show
// the full number.
TEST_F(HandlersOnAFakeServer, WithoutTheReadBlockLimitABlockMustStillFitAReply) {
    GSwitch* limit = gen_switch_lookup("PreventObviouslyWrongReadBlock");
    ASSERT_NE(limit, nullptr);
    ASSERT_TRUE(gen_switch_value(limit));  // on by default
    // The switch is global. The ASSERTs that can leave the test stand above this line, so once the
    // switch is off the line that turns it on again is reached.
    gen_switch_set(limit, false);
    const struct {
        int line;
        uint32_t count;
        uint8_t size;
        uint32_t result;
        uint32_t bytes;
        const char* text;
    } rows[] = {
        {__LINE__, 0x80000000, 2, 0, 0, "Error: ReadBlock attempted to read 4294967296 bytes. The most one ReadBlock reads is 4294967295 bytes."},
        {__LINE__, 4, 4, 1, 16, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        uint32_t result = 9;
        char* text = nullptr;
        U8_ARRAY data = readBlock(row.count, row.size, &result, &text);
        EXPECT_EQ(result, row.result);
        // 4 units of 4 bytes give 16: the count of the reply is in bytes, not in units.
        EXPECT_EQ(data.count, row.bytes);
        // With a null on the expected side EXPECT_STREQ passes for a null text alone, so the good
        // row also checks that no error text was made.
        EXPECT_STREQ(text, row.text);
        gen_free_hook(text);
        u8_array_destroy(&data);
    }
    // Back to the default, which TheLargestReadBlockIsAnsweredWholeOneByteMoreIsRefused relies on
    // for its 1 GiB limit.
    gen_switch_set(limit, true);
}

// The largest block a ReadBlock may ask for (1 GiB, whatever its unit
// size) is read whole into the reply; a byte more is refused before any
// read. The hook stands for the target and marks the block's two ends.
uint64_t g_block_read = 0;

TEST_F(HandlersOnAFakeServer, TheLargestReadBlockIsAnsweredWholeOneByteMoreIsRefused) {
    constexpr uint32_t kGiB = 0x40000000;
    // Answers instead of the core, whose memory does not have to hold 1 GiB for this. A unit size
    // of 0 is counted as 1, in line with the row that asks for kGiB units of size 0 and expects 1
    // GiB.
    dbhook_ReadBlockWide = [](uint32_t, uint32_t, uint64_t, uint32_t count, uint32_t size, uint8_t* buffer) {
        const uint64_t bytes = static_cast<uint64_t>(count) * (size ? size : 1);
        g_block_read += bytes;  // in pieces: more than one read of the target takes
        // The handler reads in pieces and every piece gets both marks. The first byte of the first
        // piece and the last byte of the last one are the ends of the whole block, and these are
        // the two that the test looks at.
        buffer[0] = 0x5a;
        buffer[bytes - 1] = 0xa5;
        return dbreq_result::success;
    };
    // The limit is on bytes, not units: kGiB / 4 units of 4 bytes are just allowed, while one unit
    // more makes 1073741828 bytes and is refused. For units of one byte the first size refused is
    // 1073741825.
    const struct {
        int line;
        uint32_t count;
        uint8_t size;
        uint32_t result;
        uint64_t bytes;
        const char* text;
    } rows[] = {
        {__LINE__, kGiB, 1, 1, kGiB, nullptr},
        {__LINE__, kGiB, 0, 1, kGiB, nullptr},
        {__LINE__, kGiB / 4, 4, 1, kGiB, nullptr},
        {__LINE__, kGiB + 1, 1, 0, 0, "Error: ReadBlock attempted to read 1073741825 bytes. The most one ReadBlock reads is 1073741824 bytes."},
        {__LINE__, kGiB / 4 + 1, 4, 0, 0, "Error: ReadBlock attempted to read 1073741828 bytes. The most one ReadBlock reads is 1073741824 bytes."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        g_block_read = 0;
        uint32_t result = 9;
        char* text = nullptr;
        U8_ARRAY data = readBlock(row.count, row.size, &result, &text);
        EXPECT_EQ(result, row.result);
        // For the refused rows this has to be 0, which shows that the size was checked before the
        // first read. For the others the pieces have to add up to the block exactly, with no part
        // read twice or left out.
        EXPECT_EQ(g_block_read, row.bytes);
        EXPECT_EQ(data.count, row.bytes);
        if (row.bytes != 0) {
            EXPECT_NE(data.data, nullptr);
        }
        // The EXPECTs above do not stop the test, so the conditions are tested again before the
        // block is indexed. With a short or missing block, row.bytes - 1 would lie outside it.
        if (row.bytes != 0 && data.count == row.bytes && data.data) {
            EXPECT_EQ(data.data[0], 0x5a);
            EXPECT_EQ(data.data[row.bytes - 1], 0xa5);
        }
        EXPECT_STREQ(text, row.text);
        gen_free_hook(text);
        // Freed inside the loop, so that at most one reply of 1 GiB is held at a time.
        u8_array_destroy(&data);
    }
    dbhook_ReadBlockWide = nullptr;
}

// The widest value a request can carry (16 bytes) is handed on whole to
// the read, the write and the fill; a byte more is refused with the reason
// before anything reaches the target.
std::vector<std::string> g_values_seen;

// Writes the size and then 16 bytes whatever the size is, as decimal numbers: a 16-byte read of
// the test value becomes "read 16:192,193," and so on up to "207,". Two texts are equal only if
// the operation, the size and each of the 16 bytes agree.
std::string value_text(const char* what, const MVALUE& value) {
    std::string text = std::string(what) + " " + std::to_string(value.size) + ":";
    for (uint8_t i = 0; i < 16; ++i) text += std::to_string(value.bytes[i]) + ",";
    return text;
}

TEST_F(HandlersOnAFakeServer, TheWidestValueIsHandedOnWholeOneByteMoreIsRefused) {
    dbhook_ReadMemoryWide = [](uint32_t, uint32_t, uint64_t, MVALUE* value) {
        g_values_seen.push_back(value_text("read", *value));
        return dbreq_result::success;
    };
    dbhook_WriteMemoryWide = [](uint32_t, uint32_t, uint64_t, const MVALUE& value) {
        g_values_seen.push_back(value_text("write", value));
        return dbreq_result::success;
    };
    MVALUE value{};
    // Sixteen different bytes, 0xc0 to 0xcf, so that a value cut short or moved by a byte gives a
    // different text.
    for (uint8_t i = 0; i < 16; ++i) value.bytes[i] = static_cast<uint8_t>(0xc0 + i);
    const struct {
        int line;
        uint8_t size;
        const char* refusal;  // null: handed on
    } rows[] = {
        {__LINE__, 16, nullptr},
        {__LINE__, 17, "with a value of 17 bytes."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        g_values_seen.clear();
        // Only the size differs between the rows; the bytes stay as filled above. Size 17 has to
        // be refused on the size alone.
        value.size = row.size;
        // Filled as the requests are made. For the refused row it stays empty, so the comparison
        // at the end also shows that neither hook was called.
        std::vector<std::string> expected;
        uint32_t result = 9;
        char* text = nullptr;
        MVALUE out{};
        link->msg_ReadMemory(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, value, &result, &text, &out,
                             READ_MEMORY_INFO{});
        EXPECT_EQ(result, row.refusal ? 0u : 1u);
        // The refusal names the handler first, so the full text for 17 bytes is "Error: ReadMemory
        // with a value of 17 bytes." here and the same with WriteMemory below.
        EXPECT_EQ(text ? std::string(text) : "", row.refusal ? std::string("Error: ReadMemory ") + row.refusal : "");
        if (!row.refusal) expected.push_back(value_text("read", value));
        gen_free_hook(text);
        // The text of the read has just been freed. Without this the write, which leaves no text
        // when it succeeds, would be checked against the old pointer.
        text = nullptr;
        result = 9;
        link->msg_WriteMemory(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, value, &result, &text);
        EXPECT_EQ(result, row.refusal ? 0u : 1u);
        EXPECT_EQ(text ? std::string(text) : "", row.refusal ? std::string("Error: WriteMemory ") + row.refusal : "");
        if (!row.refusal) expected.push_back(value_text("write", value));
        gen_free_hook(text);
        EXPECT_EQ(g_values_seen, expected);
    }
    dbhook_ReadMemoryWide = nullptr;
    dbhook_WriteMemoryWide = nullptr;
}

// What answered a memory handler: a hook (with the core or id number it
// was given) or the request layer (with the core it reached).
std::vector<std::string> g_memory_answers;

// Adds the name of the hook and the core or id number it was given, such as "ReadMemoryWide 2",
// and reports success, so the handler has its answer and need not ask further.
dbreq_result hook_answers(const char* hook, uint64_t core) {
    g_memory_answers.push_back(std::string(hook) + " " + std::to_string(core));
    return dbreq_result::success;
}

// A recording hook at its place in the chain (0 wide with error text,
// 1 error text, 2 wide) when the chain is installed from first on, else
// none.
template <typename Hook>
Hook* from(int first, int place, Hook* hook) {
    // With first 1, place 0 gives null while places 1 and 2 give their hook. With first 3 no place
    // is reached and all of them come out null, which is how the hooks are removed again.
    return first <= place ? hook : nullptr;
}

// The memory hooks from first on; 3 installs none.
void install_memory_hooks_from(int first) {
    // The plus sign turns the lambda into a plain function pointer. The Hook* parameter of from
    // cannot be deduced from a lambda object, so it would not compile without it.
    dbhook_ReadMemoryWideErr = from(first, 0, +[](uint32_t pid, uint32_t, uint64_t, MVALUE*, char**, uint8_t) {
        return hook_answers("ReadMemoryWideErr", pid);
    });
    dbhook_WriteMemoryWideErr = from(first, 0, +[](uint32_t pid, uint32_t, uint64_t, const MVALUE&, char**) {
        return hook_answers("WriteMemoryWideErr", pid);
    });
    dbhook_ReadBlockWideErr = from(
        first, 0, +[](uint32_t pid, uint32_t, uint64_t, uint32_t, uint32_t, uint8_t*, char**, uint8_t) {
            return hook_answers("ReadBlockWideErr", pid);
        });
    dbhook_WriteBlockWideErr = from(
        first, 0, +[](uint32_t pid, uint32_t, uint64_t, uint32_t, uint32_t, const uint8_t*, char**) {
            return hook_answers("WriteBlockWideErr", pid);
        });
    dbhook_ReadMemoryErr = from(first, 1, +[](uint32_t pid, uint32_t, uint64_t, MVALUE*, char**, uint8_t) {
        return hook_answers("ReadMemoryErr", pid);
    });
    dbhook_WriteMemoryErr = from(first, 1, +[](uint32_t pid, uint32_t, uint64_t, const MVALUE&, char**) {
        return hook_answers("WriteMemoryErr", pid);
    });
    // The two block hooks at this place get the id of the request and not a pid, so the number is
    // taken from the id. The test asks by pid 2 with an invalid id and still expects 2, so the
    // handler has to build an id for the core before it calls the hook.
    dbhook_ReadBlockErr = from(
        first, 1, +[](const TCS_ID& id, uint32_t, uint64_t, uint32_t, uint32_t, uint8_t*, char**, uint8_t) {
            return hook_answers("ReadBlockErr", id.getNumber());
        });
    dbhook_WriteBlockErr = from(
        first, 1, +[](const TCS_ID& id, uint32_t, uint64_t, uint32_t, uint32_t, const uint8_t*, char**) {
            return hook_answers("WriteBlockErr", id.getNumber());
        });
    dbhook_ReadMemoryWide = from(first, 2, +[](uint32_t pid, uint32_t, uint64_t, MVALUE*) {
        return hook_answers("ReadMemoryWide", pid);
    });
    dbhook_WriteMemoryWide = from(first, 2, +[](uint32_t pid, uint32_t, uint64_t, const MVALUE&) {
        return hook_answers("WriteMemoryWide", pid);
    });
    dbhook_ReadBlockWide = from(first, 2, +[](uint32_t pid, uint32_t, uint64_t, uint32_t, uint32_t, uint8_t*) {
        return hook_answers("ReadBlockWide", pid);
    });
    dbhook_WriteBlockWide = from(
        first, 2, +[](uint32_t pid, uint32_t, uint64_t, uint32_t, uint32_t, const uint8_t*) {
            return hook_answers("WriteBlockWide", pid);
        });
}

// Each memory handler is answered by the first of its hooks installed, in
// the order wide with error text, error text, wide, and by the request
// layer when none is; the hook gets the core the request names.
TEST_F(HandlersOnAFakeServer, MemoryHandlersTakeTheFirstInstalledVariant) {
    // As first goes up from 0 to 3, one more place at the head of the chain is empty and the
    // answer moves on to the next. Reads and writes have hooks of their own, so each goes through
    // the four steps separately.
    const struct {
        int line;
        int first;  // of install_memory_hooks_from
        bool write;
        std::vector<std::string> answers;  // of the single-value and the block handler
    } rows[] = {
        {__LINE__, 0, false, {"ReadMemoryWideErr 2", "ReadBlockWideErr 2"}},
        {__LINE__, 1, false, {"ReadMemoryErr 2", "ReadBlockErr 2"}},
        {__LINE__, 2, false, {"ReadMemoryWide 2", "ReadBlockWide 2"}},
        {__LINE__, 3, false, {"request layer 2", "request layer 2"}},
        {__LINE__, 0, true, {"WriteMemoryWideErr 2", "WriteBlockWideErr 2"}},
        {__LINE__, 1, true, {"WriteMemoryErr 2", "WriteBlockErr 2"}},
        {__LINE__, 2, true, {"WriteMemoryWide 2", "WriteBlockWide 2"}},
        {__LINE__, 3, true, {"request layer 2", "request layer 2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        install_memory_hooks_from(row.first);
        g_memory_answers.clear();
        uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        MVALUE value{};
        value.size = 4;
        // Each call: result 1 from whoever answered; the request layer is
        // seen by what reaches core 2.
        const std::function<void(uint32_t*, char**)> calls[] = {
            [&](uint32_t* result, char** error) {
                MVALUE out{};
                if (row.write) {
                    link->msg_WriteMemory(2, TCS_ID_INVALID, 0, gadr_t{0x10, 0}, value, result, error);
                } else {
                    link->msg_ReadMemory(2, TCS_ID_INVALID, 0, gadr_t{0x10, 0}, value, result, error, &out,
                                         READ_MEMORY_INFO{});
                }
            },
            [&](uint32_t* result, char** error) {
                // Two units of 4 bytes, which matches the 8 bytes of the array above; the read
                // below asks for the same amount.
                if (row.write) {
                    link->msg_WriteBlock(2, TCS_ID_INVALID, 0, gadr_t{0x10, 0}, 2, 4, U8_ARRAY{8, bytes}, result,
                                         error);
                    return;
                }
                U8_ARRAY data{};
                link->msg_ReadBlock(2, TCS_ID_INVALID, 0, gadr_t{0x10, 0}, 2, 4, result, error, &data,
                                    READ_BLOCK_INFO{});
                u8_array_destroy(&data);
            },
        };
        for (const auto& call : calls) {
            // Both sizes are taken before the call, so that what this call added can be told from
            // what earlier calls and rows left.
            const size_t before = g_memory_answers.size();
            const size_t reached = core(2).target_calls.size();
            uint32_t result = 0;
            char* error = nullptr;
            call(&result, &error);
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(error, nullptr);
            // The request layer has no hook to record it, so it is recognised by what is left: no
            // hook has added an answer, yet something reached core 2. If neither happened nothing
            // is added, and the list comes out too short for the row.
            if (g_memory_answers.size() == before && core(2).target_calls.size() > reached)
                g_memory_answers.push_back("request layer 2");
        }
        EXPECT_EQ(g_memory_answers, row.answers);
        // Sets all twelve hooks to null again, so the next row and later tests start without them.
        install_memory_hooks_from(3);
    }
}

}  // namespace

// Which core a request reached: the fake cores record what reaches the
// target, and the hooks below touch the core of the pid they get.
class CoreNamingOnAFakeServer : public HandlersOnAFakeServer {
public:
    // Notes a call of a hook in the same list that the fake core uses for what reaches the target,
    // so a test can count both alike. A pid without a core leaves no trace, which reads as no core
    // reached.
    static void touch(uint32_t pid) {
        if (dbcpu* c = FindCoreByPid(pid)) static_cast<FakeCpu*>(c)->target_calls.push_back("hook");
    }
    // The sum of what reached the target and of the halts. The number itself means nothing; tests
    // compare it before and after a request.
    size_t activity(uint32_t pid) {
        return core(pid).target_calls.size() + static_cast<size_t>(core(pid).halt_calls);
    }
    // The base SetUp comes first, as the loop needs the cores it connects. The hooks installed
    // here touch the core of the pid they get and then report success, except for FormatRegister,
    // which answers 0 because it makes no text.
    void SetUp() override {
        HandlersOnAFakeServer::SetUp();
        for (uint32_t pid : {1u, 2u}) {
            PrepareBreakpointCore(FindCoreByPid(pid));
            auto* pc = new dbreg("pc", 15, 4, 0);
            pc->next = new dbreg("d0", 10, 8, 0);
            FindCoreByPid(pid)->set_register_lists(pc, nullptr);
        }
        // Core 1 is the current one on purpose: a handler that falls back to the current core when
        // an id names none would answer 1 where the table expects 0 or 2.
        server.current_core = FindCoreByPid(1);
        // The comma operator runs touch first and then gives the value after it, so one return
        // statement does both.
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
        // This list takes the place of the one set in the loop above. Core 2 then has three
        // registers against two on core 1, and the GetRegisterList row reads the core from that
        // count.
        pc->next = new dbreg("d0", 10, 8, 0);
        pc->next->next = new dbreg("r9", 9, 4, 0);
        FindCoreByPid(2)->set_register_lists(pc, nullptr);
    }
    // The hooks are globals and would go on answering in later tests. They are cleared before the
    // base TearDown takes the server away, as touch looks its core up by pid.
    void TearDown() override {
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
    // Compares the activity of both cores around the call. 12 stands for both cores touched; no
    // case expects it, so a request that reaches one core too many fails even if the right one is
    // among them. The answer of the handler is not looked at.
    auto by_activity = [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        const size_t one = t.activity(1), two = t.activity(2);
        call(t.link, pid, id, at);
        const bool touched_one = t.activity(1) != one, touched_two = t.activity(2) != two;
        return touched_one && touched_two ? 12u : touched_one ? 1u : touched_two ? 2u : 0u;
    };
    // Both cores run; the halted one stopped.
    auto by_stop = [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        // Both cores are set running first, so the one that no longer runs after the call is the
        // one that was served. The digits are put together as served * 10 + each: core 2 alone
        // gives 2, both give 12 and none gives 0.
        for (uint32_t each : {1u, 2u}) SetProcessStatus(FindCoreByPid(each)->process, StatRunning);
        call(t.link, pid, id, at);
        uint32_t served = 0;
        for (uint32_t each : {1u, 2u}) {
            if (FindCoreByPid(each)->process->status->status != StatRunning) served = served * 10 + each;
            SetProcessStatus(FindCoreByPid(each)->process, StatHalted);
        }
        return served;
    };
    // A register read the core's cache cannot answer.
    auto by_uncached_read = [by_activity](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id,
                                          uint64_t at) {
        // An earlier case may have left d0 in the cache. A read answered from there would not
        // reach the fake core and would look like a request that served nobody.
        for (uint32_t each : {1u, 2u}) dbreg_cache_clear(&FindCoreByPid(each)->register_cache);
        return by_activity(t, call, pid, id, at);
    };
    // The program of the core the request reached ends.
    auto by_end = [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        call(t.link, pid, id, at);
        uint32_t served = 0;
        for (uint32_t each : {1u, 2u}) {
            // A core that the request ended is set back to halted right after it is counted, so
            // the next case starts with both cores halted again.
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
            // The address is translated by each core for itself, since the entry is found by the
            // translated space and address. An entry with a refcount of 0 does not count as a
            // breakpoint held.
            if (c->translate_address(c->default_code_space(), at, &space, &address) == dberr_none &&
                c->swbp_find(space, address, &entry) == dberr_none && entry && entry->refcount > 0)
                cores = cores * 10 + each;
        }
        return cores;
    };
    MVALUE word{};
    word.size = 4;
    // Static like numbers below, so that the lambdas in the table can use them without a capture.
    static uint8_t bytes[4] = {1, 2, 3, 4};
    static uint32_t numbers[] = {10};
    // Run or stepped cores are halted again for the next case.
    auto by_move = [by_activity](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
        // The core is worked out before the statuses are reset: a run or step may leave a core
        // running, and the rows after this one expect it halted.
        const uint32_t served = by_activity(t, call, pid, id, at);
        for (uint32_t each : {1u, 2u}) SetProcessStatus(FindCoreByPid(each)->process, StatHalted);
        return served;
    };
    // The values are used as an index into Case::served, so their order has to match the four
    // columns there. A new way of naming needs a new value here and a new column in every case.
    enum Naming { kCommon, kBreakpoint, kPidOnly, kItem };
    struct Row {
        int line;
        const char* handler;
        Naming naming;
        Call call;
        Observe observe;
    };
    const Row rows[] = {
        {__LINE__, "ReadMemory", kPidOnly, [word](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; char* e = nullptr; MVALUE out{};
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
             // The same array serves as register numbers and as values, so this writes the value
             // 10 to number 10, the low word of d0.
             l->msg_WriteMultipleRegisters(pid, id, U32_ARRAY{1, numbers}, U32_ARRAY{1, numbers}, &results);
             const uint32_t r = results.data ? results.data[0] : 0;
             u32_array_destroy(&results);
             return r; }, by_activity},
        {__LINE__, "FormatRegister", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             char* text = nullptr;
             l->msg_FormatRegister(pid, id, 10, 0, &text);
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
             l->msg_SetBreakpoint(pid, id, 0, gadr_t{static_cast<uint32_t>(at), 0}, 0, 0, 0, DBSERV_BP_INFO{}, &r,
                                  &feedback);
             return r; },
         [holding](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             // Checks two things: the handler's answer has to agree with whether a core holds the
             // breakpoint now, and the cores that hold it are the ones served. A success without a
             // breakpoint fails here even where the table expects 0.
             const uint32_t answer = call(t.link, pid, id, at);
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
             // Both cores hold the breakpoint at this point, so the core served is the one missing
             // afterwards.
             const uint32_t answer = call(t.link, pid, id, at);
             const uint32_t left = holding(at);
             // The core is read from who is left: 12 means that nobody lost it, so 0; 1 left means
             // that core 2 was served; 2 left means core 1. With nobody left both were served,
             // which gives 12.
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
             return status == StatExecDone ? 2u : status == StatHalted ? 1u : 0u; }},
        {__LINE__, "AttachProcess", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0;
             l->msg_AttachProcess(pid, id, 1, &r, nullptr);
             return r; },
         by_stop},
        {__LINE__, "LoadUserProgram", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, loaded = 0; TCS_ID loaded_id; TCS_ENTITY_ARRAY entities;
             // The level is a global setting, raised for this one call and put back to 0 straight
             // after it, so the other rows do not run with it.
             g_server_settings.debug_level = DEBUG_LEVEL_SKIP_SETUP_AND_DOWNLOAD;
             l->msg_LoadUserProgram("prog.elf", "", gadr_t{0, 0}, pid, id, gadr_t{0, 0}, gadr_t{0, 0}, 0, "", nullptr,
                                    &r, &loaded, &loaded_id, &entities);
             g_server_settings.debug_level = 0;
             // The handler reports the pid it loaded, so that is taken as the core served; a
             // refused load gives 0.
             return r ? loaded : 0; },
         [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             return call(t.link, pid, id, at); }},
        {__LINE__, "HardwareReset", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0, status = 0;
             l->msg_HardwareReset(pid, id, 0, 0, &status, &r);
             return r; }, by_activity},
        {__LINE__, "GetProcessInfo", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; PROCESS_INFO info{};
             // The qualified name calls the handler of the base class even where TCS_dbmain2 has
             // one of its own. GetCacheInfo below is called in the same way.
             l->TCS_HostLink::msg_GetProcessInfo(pid, id, &r, &info);
             return r; }, by_activity},
        {__LINE__, "GetTLBInfo", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; TLB_INFO info{};
             l->msg_GetTLBInfo(pid, id, &r, &info);
             return r; }, by_activity},
        {__LINE__, "GetCacheInfo", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; CACHE_INFO info{};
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
             const uint32_t count = regs.count;
             register_list_destroy(&regs);
             return count; },
         [](CoreNamingOnAFakeServer& t, const Call& call, uint32_t pid, TCS_ID id, uint64_t at) {
             // Core 2 was given a third register in SetUp, so 3 entries mean core 2, 2 entries
             // core 1, and an empty list no core.
             const uint32_t count = call(t.link, pid, id, at);
             return count == 3 ? 2u : count == 2 ? 1u : 0u; }},
        {__LINE__, "GetTLBData", kCommon, [](TCS_dbmain2* l, uint32_t pid, TCS_ID id, uint64_t) {
             uint32_t r = 0; TLB_DATA data{};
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
             // The id goes into the item, while the pid is passed to the request around it. The
             // kItem column shows that this pid does not help: pid 2 with an invalid id in the
             // item still reaches no core.
             item.tcs_id = id;
             item.addr = gadr_t{1, 0};
             uint32_t r = 0;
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
    // The same number 2 with two other types. A handler that looked at the number alone would
    // serve core 2 for both, where the common rule has to serve none.
    const TCS_ID address_space_two(2, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false);
    const TCS_ID cpu_two(2, TCS_ENTITY_TYPE_CPU, 0, false);
    // The core reached, by how the request names it: the common rule, a
    // breakpoint's (also Address Space ids), ReadMemory's (its pid), an
    // item's (a Thread id only).
    const struct Case {
        int line;
        uint32_t pid;
        TCS_ID id;
        // One entry for each value of Naming, in that order. For pid 1 with the Address Space id
        // of 2 they are 0, 2, 1, 0: a common handler and an item refuse the id, a breakpoint
        // request takes it, and ReadMemory goes by its pid.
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
    // Goes up by 0x10 before each case and is not reset between rows, so the first case uses
    // 0x410. Breakpoints that earlier cases left behind are at other addresses and are not counted
    // by holding.
    uint64_t at = 0x400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.handler);
        SCOPED_TRACE(row.line);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            at += 0x10;  // a breakpoint address of its own
            const uint32_t want = c.served[row.naming];
            EXPECT_EQ(row.observe(*this, row.call, c.pid, c.id, at), want);
        }
    }
}

// The id the tracepoint hook assigns goes back to the front end.
TEST_F(HandlersOnAFakeServer, SetTracepointAnswersTheIdItsHookAssigns) {
    dbhook_SetTracepoint = [](uint32_t, TRACEPOINT* tracepoint) {
        // The hook gets a tracepoint it can change, and the id in it afterwards is the one to
        // report. The request comes with 5, so an answer of 5 would mean that the front end got
        // its own id back.
        tracepoint->id = 77;
        return int32_t{1};
    };
    uint32_t result = 0, id = 0;
    TRACEPOINT request{};
    request.id = 5;
    link->msg_SetTracepoint(1, TCS_ID_INVALID, request, &result, &id);
    dbhook_SetTracepoint = nullptr;
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(id, 77u);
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
        // Taken once for both requests of the row; the checks at the end cover the resume and the
        // step together.
        const size_t one = activity(1), two = activity(2);
        RESUME_ITEM resume{};
        resume.tcs_id = row.id;
        resume.addr = gadr_t{1, 0};
        uint32_t result = 9;
        // The request itself names pid 1, a core that exists and is halted. The item is refused
        // all the same, so its id is not made up for by the pid of the request.
        link->msg_Resume(1, 0, gadr_t{1, 0}, 0, 0, RESUME_ITEM_LIST{1, &resume}, &result);
        EXPECT_EQ(result, 0u);
        STEP_ITEM step{};
        step.tcs_id = row.id;
        step.addr = gadr_t{1, 0};
        TCS_XTRA xtra{};
        link->msg_DoSingleStep(1, 0, gadr_t{1, 0}, 0, 0, STEP_ITEM_LIST{1, &step}, &result, &xtra);
        // The two handlers report a refusal differently: Resume with a result of 0, the step with
        // the status StatFailure in place of the status of a core.
        EXPECT_EQ(result, static_cast<uint32_t>(StatFailure));
        tcs_xtra_destroy(&xtra);
        EXPECT_EQ(activity(1), one);
        EXPECT_EQ(activity(2), two);
    }
}
