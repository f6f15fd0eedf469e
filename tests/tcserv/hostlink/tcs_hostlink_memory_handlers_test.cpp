// Memory handlers of the host link called directly, on a fake server:
// nested reads, replies made by the allocation hook, the largest block and
// the widest value a request may carry, the hook variant that answers, and
// the id the tracepoint hook assigns.
#include "handlers_fixture.h"

namespace {

using namespace handlers_test;

TEST_F(HandlersOnAFakeServer, NestedReadsSeeTheirOwnDepthAndPutItBack) {
    // A read whose hook handles another front-end read meanwhile, as a
    // request that waits in the event loop may.
    static TCS_dbmain2* nesting_link;
    static std::vector<int32_t> depths;
    nesting_link = link;
    depths.clear();
    dbhook_ReadMemoryWide = [](uint32_t, uint32_t, uint64_t address, MVALUE* value) {
        depths.push_back(tcs_memory_request_depth);
        if (address == 0) {
            uint32_t result = 0;
            char* error = nullptr;
            MVALUE inner{};
            U8_ARRAY data{};
            nesting_link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{4, 0}, 2, 1, &result, &error, &data,
                                        READ_BLOCK_INFO{});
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
    EXPECT_EQ(tcs_memory_request_depth, 0);
}

// What the allocation hook handed out while installed (a plain array:
// operator new itself goes through the hook).
void* g_hooked_blocks[4096];
size_t g_hooked_count = 0;
gen_calloc_fn g_saved_calloc;

void* recording_calloc(uint64_t count, uint64_t size) {
    void* p = g_saved_calloc(count, size);
    if (g_hooked_count < std::size(g_hooked_blocks)) g_hooked_blocks[g_hooked_count++] = p;
    return p;
}

bool made_by_hook(void* block) {
    return std::find(g_hooked_blocks, g_hooked_blocks + g_hooked_count, block) != g_hooked_blocks + g_hooked_count;
}

TEST_F(HandlersOnAFakeServer, RepliesAreMadeByTheAllocationHook) {
    std::memcpy(core(1).memory.data() + 0x100, "abc", 4);
    g_saved_calloc = gen_calloc_hook;
    g_hooked_count = 0;
    gen_calloc_hook = recording_calloc;

    uint32_t result = 0, len = 0;
    char* cstr = nullptr;
    link->msg_ReadCString(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, &result, &cstr, &len);
    char* refusal = nullptr;
    U8_ARRAY none{};
    link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0, 0}, 0x40000001, 1, &result, &refusal, &none,
                        READ_BLOCK_INFO{});
    char* ignored = nullptr;
    U8_ARRAY data{};
    link->msg_ReadBlock(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, 4, 1, &result, &ignored, &data, READ_BLOCK_INFO{});
    uint32_t numbers[] = {10};
    U32_ARRAY results{}, values{};
    link->msg_ReadMultipleRegisters(1, TCS_ID_INVALID, U32_ARRAY{1, numbers}, &results, &values);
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
        {__LINE__, 0x80000000, 2, 0, 0, "Error: ReadBlock attempted to read 4294967296 bytes. The most one ReadBlock reads is 4294967295 bytes."},
        {__LINE__, 4, 4, 1, 16, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        uint32_t result = 9;
        char* text = nullptr;
        U8_ARRAY data = readBlock(row.count, row.size, &result, &text);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(data.count, row.bytes);
        EXPECT_STREQ(text, row.text);
        gen_free_hook(text);
        u8_array_destroy(&data);
    }
    gen_switch_set(limit, true);
}

// The largest block a ReadBlock may ask for (1 GiB, whatever its unit
// size) is read whole into the reply; a byte more is refused before any
// read. The hook stands for the target and marks the block's two ends.
uint64_t g_block_read = 0;

TEST_F(HandlersOnAFakeServer, TheLargestReadBlockIsAnsweredWholeOneByteMoreIsRefused) {
    constexpr uint32_t kGiB = 0x40000000;
    dbhook_ReadBlockWide = [](uint32_t, uint32_t, uint64_t, uint32_t count, uint32_t size, uint8_t* buffer) {
        const uint64_t bytes = static_cast<uint64_t>(count) * (size ? size : 1);
        g_block_read += bytes;  // in pieces: more than one read of the target takes
        buffer[0] = 0x5a;
        buffer[bytes - 1] = 0xa5;
        return dbreq_result::success;
    };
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
        EXPECT_EQ(g_block_read, row.bytes);
        EXPECT_EQ(data.count, row.bytes);
        if (row.bytes != 0) {
            EXPECT_NE(data.data, nullptr);
        }
        if (row.bytes != 0 && data.count == row.bytes && data.data) {
            EXPECT_EQ(data.data[0], 0x5a);
            EXPECT_EQ(data.data[row.bytes - 1], 0xa5);
        }
        EXPECT_STREQ(text, row.text);
        gen_free_hook(text);
        u8_array_destroy(&data);
    }
    dbhook_ReadBlockWide = nullptr;
}

// The widest value a request can carry (16 bytes) is handed on whole to
// the read, the write and the fill; a byte more is refused with the reason
// before anything reaches the target.
std::vector<std::string> g_values_seen;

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
        value.size = row.size;
        std::vector<std::string> expected;
        uint32_t result = 9;
        char* text = nullptr;
        MVALUE out{};
        link->msg_ReadMemory(1, TCS_ID_INVALID, 0, gadr_t{0x100, 0}, value, &result, &text, &out,
                             READ_MEMORY_INFO{});
        EXPECT_EQ(result, row.refusal ? 0u : 1u);
        EXPECT_EQ(text ? std::string(text) : "", row.refusal ? std::string("Error: ReadMemory ") + row.refusal : "");
        if (!row.refusal) expected.push_back(value_text("read", value));
        gen_free_hook(text);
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

dbreq_result hook_answers(const char* hook, uint64_t core) {
    g_memory_answers.push_back(std::string(hook) + " " + std::to_string(core));
    return dbreq_result::success;
}

// A recording hook at its place in the chain (0 wide with error text,
// 1 error text, 2 wide) when the chain is installed from first on, else
// none.
template <typename Hook>
Hook* from(int first, int place, Hook* hook) {
    return first <= place ? hook : nullptr;
}

// The memory hooks from first on; 3 installs none.
void install_memory_hooks_from(int first) {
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
            const size_t before = g_memory_answers.size();
            const size_t reached = core(2).target_calls.size();
            uint32_t result = 0;
            char* error = nullptr;
            call(&result, &error);
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(error, nullptr);
            if (g_memory_answers.size() == before && core(2).target_calls.size() > reached)
                g_memory_answers.push_back("request layer 2");
        }
        EXPECT_EQ(g_memory_answers, row.answers);
        install_memory_hooks_from(3);
    }
}

// The id the tracepoint hook assigns goes back to the front end.
TEST_F(HandlersOnAFakeServer, SetTracepointAnswersTheIdItsHookAssigns) {
    dbhook_SetTracepoint = [](uint32_t, TRACEPOINT* tracepoint) {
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

}  // namespace
