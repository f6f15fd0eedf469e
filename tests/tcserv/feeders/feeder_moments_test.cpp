// One reply is one moment: while the target changes between two passes of
// the server's loop (the front end writes memory or steps a core between
// them), a block or a register list that the feeders read shows the target
// as it was at one moment, whatever its size up to the model daemon's
// most per request, though a block is read a slice per pass so that the
// front end is served between them. Large replies beyond the room they
// share are read in pieces rather than wait, a version handshake never
// lands inside a reply already part way out, and a reply cut short by its
// client or by the server's link going leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feeder_loop_fixture.h"

namespace {

using namespace feeder_test;

using FeederMoments = FeederFlood;

// The moment a byte shows (what it reads above the pattern).
uint8_t moment_of(const Bytes& data, uint64_t address, size_t i) {
    return static_cast<uint8_t>(data[i] - pattern(address + i));
}

// The bytes that show another moment than the first byte does.
size_t other_moments(const Bytes& data, uint64_t address) {
    size_t other = 0;
    for (size_t i = 1; i < data.size(); ++i) other += moment_of(data, address, i) != moment_of(data, address, 0);
    return other;
}

const Bytes kVersionReply = {0x05, 0x00, 0x00, 0x00, 0x7b, 0x20, 0x20, 0x7d, 0x00};

TEST_F(FeederMoments, ABlockReplyShowsTheTargetAtOneMoment) {
    link->moving = true;
    struct Row {
        int line;
        bool ul;
        uint64_t bytes;
        char kind;
        uint32_t accessSize;
    };
    const Row rows[] = {
        {__LINE__, true, FeederBlockRead::kPieceBytes + 1, 0, 0},
        {__LINE__, true, 4 * 1024 * 1024, 0, 0},
        {__LINE__, true, FeederBlockRead::kWholeBytes, 0, 0},
        {__LINE__, false, 1024 * 1024, 'v', 1},
        {__LINE__, false, 1024 * 1024 + 6, 'v', 4},
        {__LINE__, false, 2 * 1024 * 1024, 'k', 1},
        {__LINE__, false, FeederBlockRead::kWholeBytes, 'p', 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        for (int round = 0; round < 3; ++round) {
            Bytes data;
            const uint64_t address = kBase + static_cast<uint64_t>(round);
            if (row.ul) {
                ULFeederClient c;
                ASSERT_TRUE(c.connect(ulPort));
                ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, address, row.bytes)));
                ASSERT_TRUE(c.reply(&data, 30000));
            } else {
                SystemDumpClient c;
                ASSERT_TRUE(c.connect(readerPort));
                ASSERT_TRUE(c.send(SystemDumpClient::readBlock(address, row.bytes, 1, 0, row.kind, row.accessSize)));
                uint32_t length = 0;
                ASSERT_TRUE(c.blockReply(&length, &data, 30000));
                // Bytes past the last whole unit are not read: zero.
                const auto tail = static_cast<std::ptrdiff_t>(row.bytes % row.accessSize);
                ASSERT_GE(data.size(), static_cast<size_t>(tail));
                const auto unread = data.end() - tail;
                EXPECT_TRUE(std::all_of(unread, data.end(), [](uint8_t b) { return b == 0; }));
                data.erase(unread, data.end());
            }
            ASSERT_EQ(data.size(), row.bytes - (row.ul ? 0 : row.bytes % row.accessSize));
            EXPECT_EQ(other_moments(data, address), 0u) << "round " << round;
        }
    }
    ASSERT_TRUE(connectionsDropTo(0));
}

// A block asked of the UL feeder (ul) or of the system-dump reader.
struct Block {
    bool ul;
    uint64_t bytes;
    char kind;  // the system-dump reader's
    uint32_t accessSize;
    // The bytes a successful read delivers.
    uint64_t read() const { return bytes - bytes % accessSize; }
};

// Asks for the block at kBase and reads its reply: the bytes read, none
// after a failed read.
void read_block(const Block& b, uint16_t ulPort, uint16_t readerPort, Bytes* data) {
    if (b.ul) {
        ULFeederClient c;
        ASSERT_TRUE(c.connect(ulPort));
        ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, kBase, b.bytes)));
        ASSERT_TRUE(c.reply(data, 30000));
        return;
    }
    SystemDumpClient c;
    ASSERT_TRUE(c.connect(readerPort));
    ASSERT_TRUE(c.send(SystemDumpClient::readBlock(kBase, b.bytes, 1, 0, b.kind, b.accessSize)));
    uint32_t length = 0;
    ASSERT_TRUE(c.blockReply(&length, data, 30000));
    // Bytes past the last whole unit are not read.
    data->erase(data->end() - static_cast<ptrdiff_t>(std::min<size_t>(data->size(), b.bytes % b.accessSize)),
                data->end());
}

// The front end changes the target a few times, from the pass after a
// block's first read on, so between its slices: the reply shows one
// moment, one that the target was at while the request was served.
TEST_F(FeederMoments, ABlockReplyShowsOneMomentWhenTheTargetChangesBetweenItsSlices) {
    constexpr int32_t kMany = 40;  // more passes than the block takes
    const struct {
        int line;
        Block block;
        int32_t changes;
    } rows[] = {
        {__LINE__, {true, FeederBlockRead::kWholeBytes, 0, 1}, 1},
        {__LINE__, {true, FeederBlockRead::kWholeBytes, 0, 1}, 2},
        {__LINE__, {true, 4 * 1024 * 1024, 0, 1}, FeederBlockRead::kMostRestarts},
        {__LINE__, {true, FeederBlockRead::kWholeBytes, 0, 1}, kMany},
        {__LINE__, {false, FeederBlockRead::kWholeBytes, 'p', 1}, 1},
        {__LINE__, {false, 2 * 1024 * 1024, 'k', 1}, 2},
        {__LINE__, {false, 3 * 1024 * 1024 + 6, 'v', 4}, FeederBlockRead::kMostRestarts},
        {__LINE__, {false, 4 * 1024 * 1024, 'v', 1}, kMany},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        uint32_t before = 0;
        ASSERT_TRUE(onLoop([&] { before = link->moment; }));
        link->changesAtNextRead = row.changes;
        Bytes data;
        ASSERT_NO_FATAL_FAILURE(read_block(row.block, ulPort, readerPort, &data));
        uint32_t after = 0;
        ASSERT_TRUE(onLoop([&] { after = link->moment; }));
        ASSERT_EQ(data.size(), row.block.read());
        EXPECT_EQ(other_moments(data, kBase), 0u);
        const uint32_t shown = moment_of(data, kBase, 0);
        EXPECT_LE(static_cast<uint8_t>(shown - before), after - before);
        if (row.changes <= FeederBlockRead::kMostRestarts) {
            EXPECT_EQ(after - before, static_cast<uint32_t>(row.changes));
        }
        ASSERT_TRUE(onLoop([&] { link->changesLeft = 0; }));
    }
    ASSERT_TRUE(connectionsDropTo(0));
}

// While nothing changes the target (it changed before the request), a
// block is read a slice per pass of the loop, at most 1 MiB, so that the
// front end's requests are served between them; its reply comes whole all
// the same.
TEST_F(FeederMoments, AStillTargetIsReadAMebibyteAPassAtMost) {
    const struct {
        int line;
        Block block;
    } rows[] = {
        {__LINE__, {true, FeederBlockRead::kWholeBytes, 0, 1}},
        {__LINE__, {false, FeederBlockRead::kWholeBytes, 'v', 1}},
        {__LINE__, {false, 8 * 1024 * 1024 + 6, 'p', 4}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The target changed before the request, not while it is served.
        ASSERT_TRUE(onLoop([&] {
            link->mostBytesInAPass = 0;
            link->moment = 7;
        }));
        Bytes data;
        ASSERT_NO_FATAL_FAILURE(read_block(row.block, ulPort, readerPort, &data));
        ASSERT_EQ(data.size(), row.block.read());
        EXPECT_EQ(moment_of(data, kBase, 0), 7);
        EXPECT_EQ(other_moments(data, kBase), 0u);
        uint64_t most = 0;
        ASSERT_TRUE(onLoop([&] { most = link->mostBytesInAPass; }));
        EXPECT_GT(most, 0u);
        EXPECT_LE(most, 1024u * 1024u);
    }
}

// A client closes, or the server's link to the front end goes, while its
// block is read slice by slice: the connection goes with all it held and
// the room of large replies is free again; a reply whose link went is the
// failed read's {0}, never part of a block; both services answer the next
// client.
TEST_F(FeederMoments, ABlockCutShortByItsClientOrTheLinkGoingLeavesNothingBehind) {
    struct Row {
        int line;
        bool ul;
        bool linkGoes;
    };
    const Row rows[] = {
        {__LINE__, true, false},
        {__LINE__, false, false},
        {__LINE__, true, true},
        {__LINE__, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        link->slowFrom = kBase;  // 20 ms a read: the block takes 16 passes of that
        const uint64_t readsBefore = link->reads;
        ULFeederClient ul;
        SystemDumpClient reader;
        FeederClient& c = row.ul ? static_cast<FeederClient&>(ul) : reader;
        ASSERT_TRUE(c.connect(row.ul ? ulPort : readerPort));
        ASSERT_TRUE(c.send(row.ul ? ULFeederClient::readRequest(1, 0, kBase, FeederBlockRead::kWholeBytes)
                                  : SystemDumpClient::readBlock(kBase, FeederBlockRead::kWholeBytes, 1, 0, 'v', 1)));
        for (int waited = 0; link->reads == readsBefore && waited < 10000; waited += 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GT(link->reads, readsBefore) << "the block's first slice was not read";
        if (row.linkGoes) {
            ASSERT_TRUE(onLoop([] { tcs_host_link = nullptr; }));
            Bytes data;
            uint32_t length = 1;
            if (row.ul) {
                ASSERT_TRUE(ul.reply(&data, 30000));
            } else {
                ASSERT_TRUE(reader.blockReply(&length, &data, 30000));
                EXPECT_EQ(length, 0u);
            }
            EXPECT_TRUE(data.empty());
            EXPECT_TRUE(c.silentFor(50));
            ASSERT_TRUE(onLoop([this] { tcs_host_link = link; }));
        }
        c.close();
        ASSERT_TRUE(connectionsDropTo(0));
        size_t used = 1;
        ASSERT_TRUE(onLoop([&] { used = FeederSocketListener::replyBudgetUsed(); }));
        EXPECT_EQ(used, 0u);
        link->slowFrom = ~uint64_t{0};
        expectAnswered(true, ulPort);
        expectAnswered(false, readerPort);
    }
}

TEST_F(FeederMoments, ARegisterReplyShowsTheTargetAtOneMoment) {
    link->moving = true;
    for (const size_t count : {size_t{17}, size_t{100}, size_t{SystemDumpReader::kRegistersAtOnce}}) {
        SCOPED_TRACE(count);
        std::vector<uint16_t> numbers(count);
        for (size_t i = 0; i < count; ++i) numbers[i] = static_cast<uint16_t>(i % 40);
        SystemDumpClient c;
        ASSERT_TRUE(c.connect(readerPort));
        ASSERT_TRUE(c.send(SystemDumpClient::readRegister(2, 0, numbers)));
        std::vector<std::pair<uint16_t, uint32_t>> registers;
        ASSERT_TRUE(c.registerReply(&registers));
        ASSERT_EQ(registers.size(), count);
        const uint32_t first = registers[0].second - register_value(numbers[0]);
        size_t other = 0;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(registers[i].first, numbers[i]) << i;
            other += registers[i].second - register_value(numbers[i]) != first;
        }
        EXPECT_EQ(other, 0u);
    }
}

// Peers on both services ask for large blocks and read nothing for a
// while: the whole replies built meanwhile stay within what they share,
// the others are read in pieces and hold a piece or two each; once the
// peers read, each gets its whole reply, right to the byte, and a small
// request of another client is answered meanwhile.
TEST_F(FeederMoments, LargeRepliesBeyondTheirRoomAreReadInPiecesRatherThanWait) {
    constexpr uint64_t kBlock = 6 * 1024 * 1024;
    constexpr size_t kPeers = 6;
    std::vector<std::unique_ptr<ULFeederClient>> ul;
    std::vector<std::unique_ptr<SystemDumpClient>> reader;
    for (size_t i = 0; i < kPeers; ++i) {
        ul.push_back(std::make_unique<ULFeederClient>());
        ASSERT_TRUE(ul.back()->connect(ulPort));
        ASSERT_TRUE(ul.back()->send(ULFeederClient::readRequest(1, 0, kBase + i, kBlock)));
        reader.push_back(std::make_unique<SystemDumpClient>());
        ASSERT_TRUE(reader.back()->connect(readerPort));
        ASSERT_TRUE(reader.back()->send(SystemDumpClient::readBlock(kBase + 100 + i, kBlock, 1, 0, 'v', 1)));
        ASSERT_TRUE(connectionsReach(2 * (i + 1)));
    }
    size_t mostUnsent = 0;
    for (int waited = 0; waited < 600; waited += 20) {
        ASSERT_TRUE(onLoop([&] { mostUnsent = std::max(mostUnsent, FeederSocketListener::unsentTotal()); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(mostUnsent, FeederSocketListener::kReplyBudget +
                              2 * kPeers * (FeederSocketListener::kMostUnsentBytes + FeederBlockRead::kPieceBytes));
    expectAnswered(true, ulPort);
    expectAnswered(false, readerPort);
    for (size_t i = 0; i < kPeers; ++i) {
        SCOPED_TRACE(i);
        Bytes data;
        ASSERT_TRUE(ul[i]->reply(&data, 30000));
        EXPECT_TRUE(data.size() == kBlock && pattern_at(data, kBase + i));
        uint32_t length = 0;
        ASSERT_TRUE(reader[i]->blockReply(&length, &data, 30000));
        EXPECT_TRUE(data.size() == kBlock && pattern_at(data, kBase + 100 + i));
    }
    size_t used = 1;
    ASSERT_TRUE(onLoop([&] { used = FeederSocketListener::replyBudgetUsed(); }));
    EXPECT_EQ(used, 0u);
}

// A client asks for a block, waits for the first bytes of the reply, then
// sends a version handshake: the reply comes whole, byte for byte, and the
// handshake's reply after it.
TEST_F(FeederMoments, AHandshakeReplyNeverLandsInsideABlockReply) {
    for (const uint64_t bytes : {uint64_t{4 * 1024 * 1024}, FeederBlockRead::kWholeBytes + 4 * 1024 * 1024}) {
        SCOPED_TRACE(bytes);
        ULFeederClient c;
        ASSERT_TRUE(c.connect(ulPort));
        ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, kBase, bytes)));
        Bytes head;
        ASSERT_TRUE(c.receive(4 + 4096, &head, 30000));
        ASSERT_EQ(c.u32(head, 0), bytes);
        ASSERT_TRUE(c.send(ULFeederClient::handshake(R"({"version":"1.2"})")));
        // Let the server take the handshake while the reply is still going.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Bytes rest;
        ASSERT_TRUE(c.receive(bytes - 4096, &rest, 30000));
        rest.insert(rest.begin(), head.begin() + 4, head.end());
        EXPECT_TRUE(pattern_at(rest, kBase));
        Bytes version;
        ASSERT_TRUE(c.receive(kVersionReply.size(), &version));
        EXPECT_EQ(version, kVersionReply);
        EXPECT_TRUE(c.silentFor(50));
    }
    ASSERT_TRUE(connectionsDropTo(0));
}

}  // namespace
