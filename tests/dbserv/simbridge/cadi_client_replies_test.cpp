// The model daemon's client and replies that are not what was asked for:
// failure statuses, replies too short or too long for their command, and
// replies that fall into the client's receives in any way, each taken by
// its own exchange.
#include "cadi_client_fixture.h"

namespace {

using namespace cadi_client_test;

// A non-zero status is the daemon's answer, passed on unchanged; what a
// command copies "whatever the status" is copied, the rest is left alone,
// and the CPU list and version are used whatever their status byte says.
TEST_F(CadiClientTest, FailureStatusesPassThroughAndDataAreTakenAsEachCommandSays) {
    struct Case {
        int line;
        uint8_t status;
        Bytes data;
        uint32_t result;
        std::function<uint32_t()> call;
        std::function<void()> check;
    };
    uint8_t memory[4] = {9, 9, 9, 9};
    uint64_t values[1] = {9};
    uint32_t count = 1, words[3] = {}, id = 0, version = 0;
    uint8_t space = 0;
    uint64_t address = 0;
    cadi_cache_params cache{9, 9, 9, 9};
    cadi_cpu_entry* cpus = nullptr;
    cadi_reg_entry* regs = nullptr;
    const Case cases[] = {
        {__LINE__, 77, Bytes(), 77, [] { return cadi_halt(0); }, [] {}},
        {__LINE__, 6, Bytes().u32(1).u32(2).u32(3), 6, [&] { return cadi_status(0, &words[0], &words[1], &words[2]); },
         [&] { EXPECT_EQ(words[0] + words[1] + words[2], 6u); }},
        {__LINE__, 3, Bytes().u32(9), 3, [&] { return cadi_swbp_set(0, 1, 0, &id); }, [&] { EXPECT_EQ(id, 9u); }},
        {__LINE__, 4, Bytes().u8(1).u64(0x77), 4, [&] { return cadi_translate_address(0, 1, 0, 0, &space, &address); },
         [&] { EXPECT_EQ(address, 0x77u); }},
        {__LINE__, 4, Bytes().u32(0x01010101), 4, [&] { return cadi_mem_read(0, 1, 0, 4, 1, memory); },
         [&] { EXPECT_EQ(memory[0], 9u); }},
        {__LINE__, 5, Bytes().u64(1), 5, [&] { return cadi_reg_read(0, 0, 0, &count, values); },
         [&] {
             EXPECT_EQ(values[0], 9u);
             EXPECT_EQ(count, 1u);
         }},
        {__LINE__, 3, Bytes().u16(1).u16(1).u16(1).u8(1), 3, [&] { return cadi_cache_info(0, 0, &cache); },
         [&] { EXPECT_EQ(cache.line_size, 9u); }},
        {__LINE__, 5, Bytes().u32(0), 5, [&] { return cadi_reg_ids(0, 0, &regs, &count); },
         [&] { EXPECT_EQ(regs, nullptr); }},
        {__LINE__, 9, Bytes().u32(1).u32(4).u32(1).u32(2).name("X"), 0, [&] { return cadi_cpu_list(&cpus, &count); },
         [&] {
             ASSERT_EQ(count, 1u);
             EXPECT_STREQ(cpus[0].name, "X");
             cadi_free_cpu_list(cpus, count);
         }},
        {__LINE__, 9, Bytes().u32(2), 0, [&] { return cadi_version(&version); }, [&] { EXPECT_EQ(version, 2u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        daemon_.reply(c.status, c.data.v);
        EXPECT_EQ(c.call(), c.result);
        c.check();
        daemon_.take_request();
    }
    EXPECT_TRUE(messages().empty());
}

// A reply without what its command needs fails that command only: the
// stream is still in step, so the next exchange works.
TEST_F(CadiClientTest, RepliesTooShortForTheirCommandFailOnlyThatCommand) {
    uint8_t memory[4] = {};
    uint32_t words[3] = {}, version = 7, count = 0;
    cadi_cache_params cache{};
    cadi_cpu_entry* cpus = nullptr;
    const Bytes empty_frame = Bytes().u8(1).u32(0);
    const Bytes bare = Bytes().u8(1).u32(6).u8(0).put(0, 5);
    struct Case {
        int line;
        Bytes frame;
        std::function<uint32_t()> call;
        std::string message;
    };
    const Case cases[] = {
        {__LINE__, empty_frame, [] { return cadi_run(0); },
         "reply to the model daemon's run command is too short (0 bytes, 1 needed)"},
        {__LINE__, bare, [&] { return cadi_status(0, &words[0], &words[1], &words[2]); },
         "reply to the model daemon's status command is too short (6 bytes, 18 needed)"},
        {__LINE__, bare, [&] { return cadi_version(&version); },
         "reply to the model daemon's version command is too short (6 bytes, 10 needed)"},
        {__LINE__, Bytes().u8(1).u32(9).u8(0).put(0, 5).u16(64).u8(1), [&] { return cadi_cache_info(0, 0, &cache); },
         "reply to the model daemon's cache information command is too short (9 bytes, 13 needed)"},
        {__LINE__, Bytes().u8(1).u32(24).u8(0).put(0, 5).u32(2).u32(1).u32(1).u32(1).name("A"),
         [&] { return cadi_cpu_list(&cpus, &count); }, "reply to the model daemon's CPU list command ends inside its list (24 bytes)"},
        {__LINE__, empty_frame, [&] { return cadi_mem_read(1, 1, 0x1000, 4, 1, memory); },
         "mem_read( 1, 1, 0x1000, 0x00000004, 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        cadi_test::install_recorder();
        daemon_.send_raw(c.frame.v);
        EXPECT_EQ(c.call(), CADI_EXCHANGE_FAILED);
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back(), c.message);
        daemon_.take_request();
        daemon_.reply(0);
        EXPECT_EQ(cadi_run(0), 0u);
        daemon_.take_request();
    }
    EXPECT_EQ(version, 0u) << "a failed version request gives version 0";
    EXPECT_EQ(cpus, nullptr);
}

TEST_F(CadiClientTest, DataBeyondTheRequestIsCutAndMissingDataIsNotInvented) {
    uint8_t memory[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    daemon_.reply(0, Bytes().u64(0xfefefefefefefefe).v);
    EXPECT_EQ(cadi_mem_read(0, 1, 0, 2, 2, memory), 0u);
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + 8), (std::vector<uint8_t>{0xfe, 0xfe, 0xfe, 0xfe, 1, 1, 1, 1}));
    daemon_.reply(0);
    EXPECT_EQ(cadi_mem_read(0, 1, 0, 8, 1, memory), 0u) << "no data, nothing copied";
    EXPECT_EQ(memory[7], 1u);

    uint64_t values[2] = {3, 3};
    uint32_t count = 1;
    daemon_.reply(0, Bytes().u64(10).u64(11).u64(12).v);
    EXPECT_EQ(cadi_reg_read(0, 1, 32, &count, values), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(values[0], 10u);
    EXPECT_EQ(values[1], 3u);
    count = 2;
    daemon_.reply(0);
    EXPECT_EQ(cadi_reg_read(0, 1, 32, &count, values), 0u);
    EXPECT_EQ(count, 0u) << "a reply of six bytes reports no values";
}

// However the daemon's bytes fall into the client's receives, each
// exchange takes exactly its own reply: replies queued behind one another
// (a list whose length is not known in advance, a failure shorter than
// the success it stands for) wait for their own exchanges, and a block
// larger than the client stages goes straight into the caller's buffer.
TEST_F(CadiClientTest, EachExchangeTakesExactlyItsOwnReply) {
    std::vector<uint8_t> block(20000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
    daemon_.reply(0, Bytes().u32(1).u32(7).u32(4).u32(2).name("ARM_Cortex-R5").v);
    daemon_.reply(9);
    daemon_.reply(0, block);
    daemon_.reply(0, Bytes().u8(0xab).u8(0xcd).v);
    daemon_.reply(0, Bytes().u64(0x1122334455667788).v);
    daemon_.reply(0, Bytes().u32(2).u32(0).u32(0).v);

    cadi_cpu_entry* cpus = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(cadi_cpu_list(&cpus, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(cpus[0].name, "ARM_Cortex-R5");
    cadi_free_cpu_list(cpus, count);
    uint64_t value = 0;
    count = 1;
    EXPECT_EQ(cadi_reg_read(0, 0, 15, &count, &value), 9u) << "a failure without the register's value";
    std::vector<uint8_t> got(block.size());
    uint32_t taken = 0;
    EXPECT_EQ(cadi_mem_read(0, 1, 0, static_cast<uint32_t>(got.size()), 1, got.data(), &taken), 0u);
    EXPECT_EQ(taken, block.size());
    EXPECT_EQ(got, block);
    uint8_t small[4] = {7, 7, 7, 7};
    EXPECT_EQ(cadi_mem_read(0, 1, 0, 4, 1, small, &taken), 0u);
    EXPECT_EQ(taken, 2u) << "the daemon sent two of the four bytes";
    EXPECT_EQ(std::vector<uint8_t>(small, small + 4), (std::vector<uint8_t>{0xab, 0xcd, 7, 7}));
    count = 1;
    EXPECT_EQ(cadi_reg_read(0, 0, 15, &count, &value), 0u);
    EXPECT_EQ(value, 0x1122334455667788u);
    uint32_t words[3] = {};
    EXPECT_EQ(cadi_status(0, &words[0], &words[1], &words[2]), 0u);
    EXPECT_EQ(words[0], 2u);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(daemon_.take_request().empty()) << i;
    EXPECT_TRUE(messages().empty());
}

// A block larger than the client stages comes with its reply's header in
// one receive, but a reply shorter than the block (a failure, or less data
// than asked for) must still leave the replies queued behind it to their
// own exchanges, and the bytes taken must be the reply's own.
TEST_F(CadiClientTest, ALargeBlockShorterThanAskedLeavesTheNextReplyWhole) {
    constexpr uint32_t kBlock = 20000;
    struct Row {
        int line;
        uint8_t status;
        uint32_t sent;  // data bytes in the reply
        uint32_t answer;
        uint32_t taken;
    };
    const Row rows[] = {
        {__LINE__, 0, kBlock, 0, kBlock},
        {__LINE__, 0, kBlock / 2, 0, kBlock / 2},
        {__LINE__, 0, 0, 0, 0},
        {__LINE__, 9, 0, 9, 0},
        {__LINE__, 9, 100, 9, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<uint8_t> block(row.sent);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + row.line);
        daemon_.reply(row.status, block);
        daemon_.reply(0, Bytes().u64(0x0102030405060708 + row.line).v);
        std::vector<uint8_t> got(kBlock);
        uint32_t taken = 1;
        EXPECT_EQ(cadi_mem_read(0, 1, 0, kBlock, 1, got.data(), &taken), row.answer);
        EXPECT_EQ(taken, row.taken);
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + row.taken, got.begin()));
        uint64_t value = 0;
        uint32_t count = 1;
        EXPECT_EQ(cadi_reg_read(0, 0, 15, &count, &value), 0u);
        EXPECT_EQ(value, 0x0102030405060708u + static_cast<uint64_t>(row.line));
        EXPECT_FALSE(daemon_.take_request().empty());
        EXPECT_FALSE(daemon_.take_request().empty());
    }
    // Behind a failure, a whole reply that fills the staging area to its
    // last byte is kept for its own exchange too.
    constexpr uint32_t kStagingBytes = 8192;
    std::vector<uint8_t> next(kStagingBytes - 5 - 6);
    for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<uint8_t>(i * 5 + 3);
    daemon_.reply(9);
    daemon_.reply(0, next);
    std::vector<uint8_t> got(kBlock);
    EXPECT_EQ(cadi_mem_read(0, 1, 0, kBlock, 1, got.data()), 9u);
    got.assign(next.size(), 0);
    uint32_t taken = 0;
    EXPECT_EQ(cadi_mem_read(0, 1, 0, static_cast<uint32_t>(next.size()), 1, got.data(), &taken), 0u);
    EXPECT_EQ(taken, next.size());
    EXPECT_EQ(got, next);
    EXPECT_TRUE(messages().empty());
}

}  // namespace
