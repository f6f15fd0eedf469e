// One reply is one moment: while the target changes between two passes of
// the server's loop (the front end writes memory or steps a core between
// them), a block or a register list that the feeders read in one request
// of the host link shows the target as it was at one moment, whatever its
// size up to the model daemon's most per request. Large replies wait for
// room in what they share rather than being cut, and a version handshake
// never lands inside a reply already part way out.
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
    expectAnswered(true, ulPort, 2000);
    expectAnswered(false, readerPort, 2000);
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
