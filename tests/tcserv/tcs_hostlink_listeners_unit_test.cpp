// Handlers of the host link called directly, on a fake server: the atomic
// register write bracket that ends on the core its writes went to and
// passes a refused write on, and the base register list from the
// register-group table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbreg.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_memory.h"
#include "fake_neighbours.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "tcserv/tcs_hostlink_hooks.h"
#include "tcserv/tcs_dbmain2.h"
#include "tcserv/tcs_hostlink_listeners.h"

namespace {

// Each test gets two halted little-endian cores, pid 1 and pid 2, whose only register is the
// 8-byte d0 covering numbers 10 and 11. Handlers find the server through the global g_dbserv,
// which points at a member here, so it may be set only while the fixture lives.
class HandlersOnAFakeServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.name = "sim";
        server.cpu_names = {"a", "b"};
        ASSERT_EQ(server.connect_target(), 0);
        g_dbserv = &server;
        for (uint32_t pid : {1u, 2u}) {
            FindCoreByPid(pid)->set_register_lists(new dbreg("d0", 10, 8, 0), nullptr);
            FindCoreByPid(pid)->byte_order = DB_LITTLE_ENDIAN;  // word 11 is d0's high word
            SetProcessStatus(FindCoreByPid(pid)->process, StatHalted);
        }
        link = new TCS_dbmain2("localhost", 1);  // never connected: handlers are called directly
    }
    // The register-group table is process-wide and one test fills it, so it goes back to empty
    // here. g_dbserv is cleared before the server member it points at is destroyed.
    void TearDown() override {
        link->release();
        g_dbserv = nullptr;
        reggroup_table = TCS_RegisterGroupTable{};
    }
    // The cast is unchecked: it holds because the cores found by pid here come from the fake
    // server.
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }

    // Declared before the server, so it is constructed first and destroyed last.
    ScopedNeighbours env;
    FakeServer server;
    TCS_dbmain2* link = nullptr;
};

// Opens the bracket on core 2, writes the high word of d0 and closes the bracket with a pid and a
// Thread id that disagree. The value must reach core 2 only at the end, and a refusal by the core
// must come back as result 0.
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
        // Neither 0 nor 1, so the check below proves that the handler wrote its result.
        uint32_t result = 9;
        link->msg_BeginAtomicRegisterWrite(2, TCS_ID_INVALID, 11, 4, &result);
        EXPECT_EQ(result, 1u);
        ASSERT_EQ(WriteRegister(2, 11, 0xabc), 1);  // the high word of d0: held back
        EXPECT_EQ(core(2).reg("d0"), 0u);
        // Armed only after the register write was accepted, so the refusal hits the write that
        // closing the bracket makes.
        if (row.refused) core(2).failing_registers.insert("d0");
        // The pid names core 1, the Thread id core 2: the id decides.
        link->msg_EndAtomicRegisterWrite(1, TCS_ID::fromPid(2), 11, 4, &result);
        EXPECT_EQ(result, row.result);
        // The bracket is closed after a refusal too; otherwise the state would carry over into
        // later writes.
        EXPECT_EQ(server.atomic_write_state, 0);
        // Number 11 is the upper half of d0, so 0xabc lands 32 bits up: 0xabc00000000. After a
        // refusal the register keeps its 0.
        EXPECT_EQ(core(2).reg("d0"), row.refused ? 0u : 0xabc00000000ull);
        EXPECT_EQ(core(1).reg("d0"), 0u);
    }
}

// Calls the handler on a plain TCS_HostLink. With the table empty it answers 0 and an empty list;
// with one group it lists that group's registers and no aliases.
TEST_F(HandlersOnAFakeServer, BaseRegisterListComesFromTheGroupTable) {
    TCS_HostLink* base = new TCS_HostLink("localhost", 1);
    REGISTER_LIST regs{};
    REGISTER_ALIAS_LIST aliases{};
    uint32_t result = 9;
    base->msg_GetRegisterList(1, TCS_ID_INVALID, &regs, &aliases, &result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(regs.count, 0u);

    reggroup_table.registers = {{"r0", 0, 4}, {"d1", 12, 8}};
    // A group holds positions in the registers vector, not register numbers: 1 picks d1, whose
    // number is 12.
    reggroup_table.groups = {{"all", {0, 1}}};
    base->msg_GetRegisterList(1, TCS_ID_INVALID, &regs, &aliases, &result);
    EXPECT_EQ(result, 1u);
    ASSERT_EQ(regs.count, 2u);
    EXPECT_STREQ(regs.data[1].name, "d1");
    EXPECT_EQ(regs.data[1].korva_num, 12u);
    EXPECT_EQ(regs.data[1].size, 8u);
    EXPECT_EQ(aliases.count, 0u);
    // The caller owns the filled list and has to destroy it.
    register_list_destroy(&regs);
    base->release();
}

// The hook writes a text whatever it answers, and only the answer 1 lets it through. Both 0 and 2
// must leave the caller's pointer null, so the handler compares with 1 and does not merely test
// for nonzero.
TEST_F(HandlersOnAFakeServer, FormatRegisterKeepsOnlyATextItsHookVouchesFor) {
    const struct {
        int line;
        int32_t answer;
        const char* text;
    } rows[] = {{__LINE__, 1, "0x00000abc"}, {__LINE__, 0, nullptr}, {__LINE__, 2, nullptr}};
    // Static, because the hook is a lambda without captures and can reach only objects of static
    // storage.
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

// The hook runs inside the outer read at address 0 and calls two more handlers from there. Each
// handler has to raise the depth for its own duration and put back the value it found, not reset
// it to 0.
TEST_F(HandlersOnAFakeServer, NestedReadsSeeTheirOwnDepthAndPutItBack) {
    // A read whose hook handles another front-end read meanwhile, as a
    // request that waits in the event loop may.
    static TCS_dbmain2* nesting_link;
    static std::vector<int32_t> depths;
    nesting_link = link;
    depths.clear();
    dbhook_ReadMemoryWide = [](uint32_t, uint32_t, uint64_t address, MVALUE* value) {
        depths.push_back(tcs_memory_request_depth);
        // Only the outer read uses address 0. The nested ones use 4 and 8, which ends the
        // recursion.
        if (address == 0) {
            uint32_t result = 0;
            char* error = nullptr;
            MVALUE inner{};
            U8_ARRAY data{};
            nesting_link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{4, 0}, 2, 1, &result, &error, &data,
                                        READ_BLOCK_INFO{});
            // Back to 1 here shows that the block read restored the outer depth.
            depths.push_back(tcs_memory_request_depth);
            u8_array_destroy(&data);
            nesting_link->msg_ReadMemory(1, TCS_ID_INVALID, 0, gadr_t{8, 0}, *value, &result, &error, &inner,
                                         READ_MEMORY_INFO{});
        }
        return int32_t{1};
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
    EXPECT_EQ(tcs_memory_request_depth, 0);
}

// What the allocation hook handed out while installed (a plain array:
// operator new itself goes through the hook).
void* g_hooked_blocks[4096];
size_t g_hooked_count = 0;
// The hook that was installed before. It must be saved before recording_calloc goes in, since that
// function allocates through it.
gen_calloc_fn g_saved_calloc;

// Passes each request on and notes the block. Once the array is full, further blocks are still
// handed out but no longer noted, so made_by_hook would deny them.
void* recording_calloc(uint64_t count, uint64_t size) {
    void* p = g_saved_calloc(count, size);
    if (g_hooked_count < std::size(g_hooked_blocks)) g_hooked_blocks[g_hooked_count++] = p;
    return p;
}

bool made_by_hook(void* block) {
    return std::find(g_hooked_blocks, g_hooked_blocks + g_hooked_count, block) != g_hooked_blocks + g_hooked_count;
}

// Collects one reply of each kind while the recording hook is installed: a string, an error text,
// block data and the two register arrays. Each must be a block the hook made, because the receiver
// releases it with gen_free_hook.
TEST_F(HandlersOnAFakeServer, RepliesAreMadeByTheAllocationHook) {
    // Four bytes, so the terminating zero is in memory too and the string read stops after three
    // characters.
    std::memcpy(core(1).memory.data() + 0x100, "abc", 4);
    g_saved_calloc = gen_calloc_hook;
    g_hooked_count = 0;
    gen_calloc_hook = recording_calloc;

    uint32_t result = 0, len = 0;
    char* cstr = nullptr;
    link->msg_ReadCString(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, &result, &cstr, &len);
    char* refusal = nullptr;
    U8_ARRAY none{};
    // Asks for 0x40000001 bytes to provoke a refusal, whose error text is the reply under test.
    link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0, 0}, 0x40000001, 1, &result, &refusal, &none,
                        READ_BLOCK_INFO{});
    char* ignored = nullptr;
    U8_ARRAY data{};
    link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, 4, 1, &result, &ignored, &data, READ_BLOCK_INFO{});
    uint32_t numbers[] = {10};
    U32_ARRAY results{}, values{};
    link->msg_ReadMultipleRegisters(1, TCS_ID_INVALID, U32_ARRAY{1, numbers}, &results, &values);
    // Put back before the checks, so that what they allocate is not recorded.
    gen_calloc_hook = g_saved_calloc;

    EXPECT_STREQ(cstr, "abc");
    EXPECT_EQ(len, 3u);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(std::memcmp(data.data, "abc", 4), 0);
    for (void* block : {static_cast<void*>(cstr), static_cast<void*>(refusal), static_cast<void*>(data.data),
                        static_cast<void*>(results.data), static_cast<void*>(values.data)}) {
        EXPECT_TRUE(made_by_hook(block));
        gen_free_hook(block);
    }
}

// With the switch off, the byte count must still fit in 32 bits. 0x80000000 items of 2 bytes make
// 4294967296, which would wrap to 0 in 32 bits; the error text shows the full product. 4 items of
// 4 bytes are read as 16 bytes.
TEST_F(HandlersOnAFakeServer, WithoutTheReadBlockLimitABlockMustStillFitAReply) {
    GSwitch* limit = gen_switch_lookup("PreventObviouslyWrongReadBlock");
    ASSERT_NE(limit, nullptr);
    ASSERT_TRUE(gen_switch_value(limit));  // on by default
    gen_switch_set(limit, false);
    const struct {
        int line;
        uint32_t count;
        uint8_t size;
        uint32_t result;
        uint32_t bytes;
        const char* text;
    } rows[] = {
        {__LINE__, 0x80000000, 2, 0, 0, "Error: ReadBlock attempted to read 4294967296 bytes."},
        {__LINE__, 4, 4, 1, 16, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        uint32_t result = 9;
        char* text = nullptr;
        U8_ARRAY data{};
        link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, row.count, row.size, &result, &text, &data,
                            READ_BLOCK_INFO{});
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(data.count, row.bytes);
        // The text is null for the row that succeeds; EXPECT_STREQ treats two null pointers as
        // equal.
        EXPECT_STREQ(text, row.text);
        gen_free_hook(text);
        u8_array_destroy(&data);
    }
    // The switch outlives this test, so its default is put back for the others.
    gen_switch_set(limit, true);
}

}  // namespace
