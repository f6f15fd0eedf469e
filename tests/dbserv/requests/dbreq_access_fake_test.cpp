// Memory and register requests on in-memory cores: byte order of block
// reads, checked address ranges, the variants of each direction, fills
// and strings, register requests on a running core and their strict
// errors, and the timing lines.
#include "request_fake_fixture.h"

namespace {

using namespace dbreq_fake;

// Reads the same eight bytes back under different core byte orders. Reordering works within
// elements of row.size bytes: read as two 4-byte elements, 1 to 8 become 4 3 2 1 8 7 6 5, and as
// four 2-byte elements they become 2 1 4 3 6 5 8 7.
TEST_F(RequestFakeTest, BlockReadsSwapElementsOnlyAcrossByteOrders) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Seeds the memory directly, since a write request would itself reorder the bytes whenever the
    // core's order differs from the host's.
    std::memcpy(core(1).memory.data() + 0x200, bytes, sizeof(bytes));
    struct Row {
        int line;
        int32_t core_order;
        uint32_t count, size;
        std::vector<uint8_t> want;
    };
    // The opposite of the host's order, worked out at run time so that the swapping rows hold on a
    // host of either order.
    const int32_t other = server.host_byte_order == DB_LITTLE_ENDIAN ? DB_BIG_ENDIAN : DB_LITTLE_ENDIAN;
    const Row rows[] = {
        {__LINE__, other, 2, 4, {4, 3, 2, 1, 8, 7, 6, 5}},
        {__LINE__, other, 4, 2, {2, 1, 4, 3, 6, 5, 8, 7}},
        {__LINE__, server.host_byte_order, 2, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        // A byte order never determined counts as big-endian.
        {__LINE__, DB_BYTE_ORDER_UNKNOWN, 2, 4,
         server.host_byte_order == DB_BIG_ENDIAN ? std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}
                                                 : std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        core(1).byte_order = row.core_order;
        // Eight bytes fit each row exactly, 2 times 4 or 4 times 2. A row with a larger product
        // needs a larger buffer.
        std::vector<uint8_t> buffer(8);
        ASSERT_EQ(ReadBlock(TCS_ID::fromPid(1), '@', 0x200, row.count, row.size, buffer.data(), 0),
                  dbreq_result::success);
        EXPECT_EQ(buffer, row.want);
    }
    // A write leaves the caller's buffer in the core's byte order.
    core(1).byte_order = other;
    // The value starts as 1 2 3 4 and the core has the opposite order, so the request turns it
    // into 4 3 2 1 in place before sending it. A caller that wants to write the same value again
    // has to refill it first.
    MVALUE value{};
    value.size = 4;
    std::memcpy(value.bytes, bytes, 4);
    ASSERT_EQ(WriteMemory(1, '@', 0x300, &value), dbreq_result::success);
    EXPECT_EQ(value.bytes[0], 4);
    EXPECT_EQ(core(1).memory[0x300], 4);
}

// The checked range is 0x10 bytes from 0x1000, so it covers 0x1000 to 0x100f. A request is judged
// by its whole span: 5 elements of 4 bytes at 0x0ff0 end at 0x1003 and are refused, though the
// first byte lies outside the range.
TEST_F(RequestFakeTest, CheckedRangesAndWrapsAreRefusedWithoutTargetTraffic) {
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    struct Row {
        int line;
        uint64_t address;
        uint32_t count, size;
        dbreq_result want;
    };
    const Row rows[] = {
        {__LINE__, 0x0ff0, 4, 4, dbreq_result::success},                 // last byte 0xfff: clear
        {__LINE__, 0x0ff0, 5, 4, dbreq_result::failure},                 // reaches 0x1003
        {__LINE__, 0x100f, 1, 1, dbreq_result::failure},                 // last byte of the range
        {__LINE__, 0x1010, 16, 0, dbreq_result::success},                // size 0 counts bytes: after it
        {__LINE__, 0x0ff1, 16, 0, dbreq_result::failure},                // size 0: 16 bytes reach 0x1000
        {__LINE__, 0xfffffffffffffff0ull, 8, 4, dbreq_result::failure},  // wraps past the end
        {__LINE__, 0x1000, 0, 4, dbreq_result::success},                 // nothing to read: a no-op
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Cleared for each row, because the list keeps growing and traffic from an earlier row
        // would hide a request that sent nothing.
        core(1).target_calls.clear();
        std::vector<uint8_t> buffer(64);
        const dbreq_result want = row.want;
        EXPECT_EQ(ReadBlock(TCS_ID::fromPid(1), '@', row.address, row.count, row.size, buffer.data(), 0), want);
        // Traffic is expected when the read succeeds and has something to read. The row with count
        // 0 succeeds even at 0x1000, inside the range, and still must not touch the core.
        bool expect_traffic = want == dbreq_result::success && row.count != 0;
        EXPECT_EQ(!core(1).target_calls.empty(), expect_traffic);
    }
    MVALUE value{};
    value.size = 4;
    // Cleared once for the two requests below, so the single check at the end covers both of them.
    core(1).target_calls.clear();
    EXPECT_EQ(WriteMemory(1, '@', 0x1008, &value), dbreq_result::failure);
    // One side of the copy, 8 bytes at 0x0ffc, ends at 0x1003 inside the range, while the side at
    // 0x2000 is clear. The empty call list shows that the clear side is not accessed either before
    // the copy is refused.
    EXPECT_EQ(RemoteCopyBlock(1, '@', 0x2000, '@', 0x0ffc, 8, 1), dbreq_result::failure);
    EXPECT_TRUE(core(1).target_calls.empty());
}

// A single value is 1 to 16 bytes, and is refused when any of its bytes
// lies in a checked range, not only its first: the refused ones never
// reach the core.
TEST_F(RequestFakeTest, SingleValuesBySizeAndByTheirLastByte) {
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    using Request = dbreq_result (*)(uint32_t, int32_t, uint64_t, MVALUE*);
    // Both functions share one signature, so the same rows run against the read and the write, and
    // the two directions cannot drift apart in what they refuse.
    const struct {
        const char* name;
        Request request;
    } requests[] = {
        {"ReadMemory", ReadMemory},
        {"WriteMemory", WriteMemory},
    };
    struct Row {
        int line;
        uint64_t address;
        uint32_t size;
        dbreq_result want;
    };
    // The 17-byte row uses an address far from the range, so that its size alone can be the cause
    // of the refusal. In the 16-byte row at 0x0ff8 the value ends at 0x1007, so its second half
    // lies in the range.
    const Row rows[] = {
        {__LINE__, 0x2000, 1, dbreq_result::success},
        {__LINE__, 0x2000, 16, dbreq_result::success},
        {__LINE__, 0x2000, 17, dbreq_result::failure},
        {__LINE__, 0x0ffc, 4, dbreq_result::success},  // last byte 0xfff: clear
        {__LINE__, 0x0ffe, 4, dbreq_result::failure},  // reaches 0x1001
        {__LINE__, 0x0ff8, 16, dbreq_result::failure},
        {__LINE__, 0x1010, 8, dbreq_result::success},  // just after the range
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.name);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.line);
            core(1).target_calls.clear();
            // A new value for each row, since a read stores into it and a write can reorder its
            // bytes.
            MVALUE value{};
            value.size = row.size;
            EXPECT_EQ(request.request(1, '@', row.address, &value), row.want);
            // Ties the answer to the traffic in both directions: a success has to have reached the
            // core, and a refusal must not have.
            EXPECT_EQ(!core(1).target_calls.empty(), row.want == dbreq_result::success);
        }
    }
    // The forms with an error text say why a size is refused.
    MVALUE value{};
    value.size = 17;
    char* error = nullptr;
    EXPECT_EQ(ReadMemoryErrHook(1, '@', 0x2000, &value, &error, 0), dbreq_result::failure);
    // Stops the test here on a null text, because building a std::string from a null pointer below
    // is undefined.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("17-byte"), std::string::npos) << error;
    // The text belongs to the caller, who releases it with gen_free_hook. The pointer is then set
    // back to null so that the last check proves the successful write left it alone.
    gen_free_hook(error);
    error = nullptr;
    value.size = 16;
    EXPECT_EQ(WriteMemoryErrHook(1, '@', 0x2000, value, &error), dbreq_result::success);
    EXPECT_EQ(error, nullptr);
}

// Register requests look at the recorded process status before they go to the core. While it is
// StatRunning both directions fail, and once it is StatHalted the same read succeeds.
TEST_F(RequestFakeTest, RegisterRequestsOnARunningCoreFailWithTheirLogLine) {
    TempDir dir;
    ASSERT_EQ(DbLogOpen(&server, dir.at("db.log").c_str()), dberr_none);
    core(2).set_reg("pc", 0x1234);
    SetProcessStatus(core(2).process, StatRunning);
    uint32_t value = 7;
    // Set to zero after the setup, so that the later check counts reads caused by the two refused
    // requests alone.
    core(2).register_reads = 0;
    EXPECT_EQ(ReadRegister(2, 15, &value), dbreq_result::failure);
    EXPECT_EQ(WriteRegister(2, 15, 5), dbreq_result::failure);
    EXPECT_EQ(core(2).register_reads, 0);
    // Closes the log before reading the file back, so that lines still buffered are not missed.
    DbLogClose(&server);
    std::string log = TempDir::read(dir.at("db.log"));
    EXPECT_NE(log.find("ReadRegister(): KORVA exit FAILURE, target is running."), std::string::npos) << log;
    EXPECT_NE(log.find("WriteRegister(): KORVA exit FAILURE, target is running."), std::string::npos) << log;

    SetProcessStatus(core(2).process, StatHalted);
    EXPECT_EQ(ReadRegister(2, 15, &value), dbreq_result::success);
    // Register number 15 is the one set above under the name "pc", so the value stored before the
    // refusals comes back unchanged.
    EXPECT_EQ(value, 0x1234u);
}

TEST_F(RequestFakeTest, FailedRegisterAccessNeverAnswersSuccessWhenStrict) {
    core(1).failing_registers.insert("pc");
    struct Row {
        int line;
        // The field chosen goes into strict_register_errors_given. It decides whether strict
        // counts: with strict false and chosen false the read still fails, and it takes an
        // explicit choice of false to make it answer success.
        bool strict, chosen;
        dbreq_result read_answer;
    };
    const Row rows[] = {
        {__LINE__, false, false, dbreq_result::failure},  // strict unless chosen otherwise
        {__LINE__, true, true, dbreq_result::failure},
        {__LINE__, false, true, dbreq_result::success},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        server.strict_register_errors = row.strict;
        server.strict_register_errors_given = row.chosen;
        // Starts at 9 so that the 0 expected afterwards proves the request stored it. That holds
        // in each row, also where the failed read is answered as success.
        uint32_t value = 9;
        EXPECT_EQ(ReadRegister(1, 15, &value), row.read_answer);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(WriteRegister(1, 15, 3), dbreq_result::failure);  // a failed write is always a failure
    }
}

TEST_F(RequestFakeTest, TimingLinesAreLeftOutWhereTheRequestStoppedEarly) {
    g_server_settings.debug_level = DBREQ_TIMING_LINES;
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    struct Row {
        int line;
        dbreq_result (*request)(uint32_t, int32_t, uint64_t, MVALUE*);
        uint64_t address;
        dbreq_result answer;
        // The names of the expected timing lines in order, each closed by a bar, so one string
        // comparison checks number, order and text.
        const char* lines;
    };
    const Row rows[] = {
        {__LINE__, ReadMemory, 0x1004, dbreq_result::failure, "ReadMemory (entry)|"},
        {__LINE__, ReadMemory, 0x2000, dbreq_result::success, "ReadMemory (entry)|ReadMemory (exit)|"},
        // The fake core has no 64-bit memory access: both lines, and failure.
        {__LINE__, ReadMemory64, 0x2000, dbreq_result::failure, "ReadMemory64 (entry)|ReadMemory64 (exit)|"},
        {__LINE__, WriteMemory, 0x100c, dbreq_result::failure, "WriteMemory (entry)|"},
    };
    // A request refused for the checked range has printed its entry line but no exit line. One
    // that got as far as the core prints both, even when the core then fails it, as ReadMemory64
    // does here.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        MVALUE value{};
        value.size = 4;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(row.request(1, '@', row.address, &value), row.answer);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string names;
        // Walks the captured output line by line and keeps what stands before the colon, so the
        // measured part is ignored. Text after the last newline would not be counted.
        for (size_t begin = 0, end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1)
            names += out.substr(begin, out.find(':', begin) - begin) + "|";
        EXPECT_EQ(names, row.lines) << out;
    }
    // The debug level is a global that outlives the fixture, so it is put back to keep later tests
    // free of timing output.
    g_server_settings.debug_level = 0;
}

// The four variants of each direction (the default entry, the wide hook,
// the error-text hook, the wide error-text hook) are one request: the
// wide ones take the 64-bit form, and only the error-text ones say why.
TEST_F(RequestFakeTest, EveryMemoryVariantIsOneRequestOfItsDirection) {
    g_server_settings.debug_level = DBREQ_TIMING_LINES;
    ASSERT_EQ(AddCheckedRange(0x1000, 0x10), 1);
    using Call = dbreq_result (*)(char** error);
    // Lies inside the checked range, and so do both spans used below: 4 bytes end at 0x1007 and 8
    // bytes at 0x100b. Each row is therefore refused for the same reason.
    constexpr uint64_t at = 0x1004;
    // Static storage lets the lambdas below use the block and the value without capturing them.
    // With a capture they would no longer convert to the plain function pointer Call.
    static uint8_t block[8];
    static MVALUE value;
    // A static keeps its contents if the test is repeated in one process, so it is reset by hand.
    value = MVALUE{};
    value.size = 4;
    const struct {
        int line;
        Call call;
        const char* request;  // its timing lines' name
        const char* why;      // the error text, null for none
    } rows[] = {
        {__LINE__, [](char**) { return ReadMemoryDefault(1, '@', at, &value); }, "ReadMemory", nullptr},
        {__LINE__, [](char**) { return ReadMemory64Hook(1, '@', at, &value); }, "ReadMemory64", nullptr},
        {__LINE__, [](char** e) { return ReadMemoryErrHook(1, '@', at, &value, e, 0); }, "ReadMemory",
         "Error: ReadMemory of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return ReadMemory64ErrHook(1, '@', at, &value, e, 0); }, "ReadMemory64",
         "Error: ReadMemory64 of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char**) { return WriteMemoryDefault(1, '@', at, &value); }, "WriteMemory", nullptr},
        {__LINE__, [](char**) { return WriteMemory64Hook(1, '@', at, value); }, "WriteMemory64", nullptr},
        {__LINE__, [](char** e) { return WriteMemoryErrHook(1, '@', at, value, e); }, "WriteMemory",
         "Error: WriteMemory of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return WriteMemory64ErrHook(1, '@', at, value, e); }, "WriteMemory64",
         "Error: WriteMemory64 of 4 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char**) { return ReadBlockDefault(TCS_ID::fromPid(1), '@', at, 2, 4, block, 0); },
         "ReadBlock", nullptr},
        {__LINE__, [](char**) { return ReadBlock64Hook(1, '@', at, 2, 4, block); }, "ReadBlock64", nullptr},
        {__LINE__, [](char** e) { return ReadBlockErrHook(TCS_ID::fromPid(1), '@', at, 2, 4, block, e, 0); },
         "ReadBlock", "Error: ReadBlock of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return ReadBlock64ErrHook(1, '@', at, 2, 4, block, e, 0); }, "ReadBlock64",
         "Error: ReadBlock64 of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char**) { return WriteBlockDefault(TCS_ID::fromPid(1), '@', at, 2, 4, block); },
         "WriteBlock", nullptr},
        {__LINE__, [](char**) { return WriteBlock64Hook(1, '@', at, 2, 4, block); }, "WriteBlock64", nullptr},
        {__LINE__, [](char** e) { return WriteBlockErrHook(TCS_ID::fromPid(1), '@', at, 2, 4, block, e); },
         "WriteBlock", "Error: WriteBlock of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
        {__LINE__, [](char** e) { return WriteBlock64ErrHook(1, '@', at, 2, 4, block, e); }, "WriteBlock64",
         "Error: WriteBlock64 of 8 bytes at 0x1004 on pid 1 failed: the address range is checked."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        core(1).target_calls.clear();
        // Null before each call, so that a variant without an error text can be seen to leave it
        // null.
        char* error = nullptr;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(row.call(&error), dbreq_result::failure);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Compares the text up to the first colon, which is the first line's name. This tells the
        // 64-bit form from the plain one, since the address and the answer are the same for both.
        EXPECT_EQ(out.substr(0, out.find(':')), std::string(row.request) + " (entry)") << out;
        // EXPECT_STREQ treats two null pointers as equal and a null as different from any text, so
        // rows with and without a text need no separate branches.
        EXPECT_STREQ(error, row.why);
        EXPECT_TRUE(core(1).target_calls.empty());
        gen_free_hook(error);
    }
    g_server_settings.debug_level = 0;
}

TEST_F(RequestFakeTest, StringsFillsAndCheckedPlacing) {
    struct Row {
        int line;
        size_t length;
        uint32_t want;
    };
    // The string length is capped at 1999 characters. A string of 5000 is cut there and still
    // answered as success, so a caller cannot tell a cut string from one of exactly 1999 by the
    // answer.
    for (const Row& row : {Row{__LINE__, 0, 0}, Row{__LINE__, 1999, 1999}, Row{__LINE__, 5000, 1999}}) {
        SCOPED_TRACE(row.line);
        // Clears 5001 bytes, the longest string plus its terminator, so that characters of an
        // earlier row cannot lengthen a later one.
        std::fill(core(1).memory.begin() + 0x4000, core(1).memory.begin() + 0x4000 + 5001, 0);
        std::fill(core(1).memory.begin() + 0x4000, core(1).memory.begin() + 0x4000 + row.length, 'x');
        const char* text = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(ReadCString(TCS_ID::fromPid(1), '@', 0x4000, &text, &length), dbreq_result::success);
        EXPECT_EQ(length, row.want);
        // Equal to the reported length, which also shows that a cut string gets its terminator.
        EXPECT_EQ(std::strlen(text), row.want);
    }
    core(1).memory[0xffff] = 'x';
    EXPECT_EQ(ReadCString(TCS_ID::fromPid(1), '@', 0xffff, nullptr, nullptr),
              dbreq_result::failure);  // runs off the memory

    core(1).memory[0x500] = 1;
    core(1).memory[0x501] = 2;
    // The second address is the last one filled, not one past it: 0x500 to 0x500 fills a single
    // byte, and the 2 at 0x501 stays.
    EXPECT_EQ(FillMemoryRange(1, '@', 0x500, 0x500, 0xaa), dbreq_result::success);
    EXPECT_EQ(core(1).memory[0x500], 0xaa);
    EXPECT_EQ(core(1).memory[0x501], 2);

    MVALUE placed{}, saved{};
    // The saved value must already carry the size of the placed one when the request is made. With
    // 2 and 2 the old bytes come back in it, and with 4 against 2 the request fails.
    placed.size = saved.size = 2;
    placed.bytes[0] = 0x34;
    placed.bytes[1] = 0x12;
    EXPECT_EQ(PlaceValueChecked(1, '@', 0x500, placed, &saved), dbreq_result::success);
    EXPECT_EQ(saved.bytes[0], 0xaa);
    EXPECT_EQ(core(1).memory[0x501], 0x12);
    saved.size = 4;
    EXPECT_EQ(PlaceValueChecked(1, '@', 0x500, placed, &saved), dbreq_result::failure);  // sizes differ
}

TEST_F(RequestFakeTest, TheCoresBlockSeamTakesTheRequestPath) {
    // With equal byte orders nothing is swapped, so the memory can be compared byte for byte with
    // the values given.
    core(1).byte_order = server.host_byte_order;
    MVALUE value{};
    value.size = 2;
    value.bytes[0] = 0xab;
    value.bytes[1] = 0xcd;
    // Three copies of the 2-byte value fill 0x300 to 0x305, and the block written next starts
    // right behind them at 0x306. The comparison of ten bytes would show a gap or an overlap.
    ASSERT_TRUE(requests.requests.request_block_fill(1, '@', 0x300, 3, value));
    uint8_t block[] = {1, 2, 3, 4};
    ASSERT_TRUE(requests.requests.request_write_block(1, '@', 0x306, 1, 4, block));
    const std::vector<uint8_t> want = {0xab, 0xcd, 0xab, 0xcd, 0xab, 0xcd, 1, 2, 3, 4};
    EXPECT_EQ(std::vector<uint8_t>(core(1).memory.begin() + 0x300, core(1).memory.begin() + 0x30a), want);
    // A pid without a core fails.
    EXPECT_FALSE(requests.requests.request_block_fill(9, '@', 0x300, 1, value));
    // A null core is answered with failure instead of being dereferenced.
    EXPECT_EQ(requests.requests.request_set_syscall_breakpoint(nullptr), dbreq_result::failure);
}

}  // namespace
