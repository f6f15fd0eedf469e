// Room on a full service: connections that say nothing, that said
// something once, or whose replies wait unread, never lock a newcomer out
// for good, and never lose their place while nobody needs it. Each
// newcomer that finds the service full takes the place of one connection,
// the one idle longest past its limit; a connection that keeps asking, or
// whose request the server is still working on, is not idle. The limits
// are shortened here (an opening limit of 500 ms, an idle limit of
// 1500 ms).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feeder_loop_fixture.h"
#include "shared/os/os_time.h"

namespace {

using namespace feeder_test;

class FeederRoom : public FeederFlood {
protected:
    void SetUp() override {
        FeederFlood::SetUp();
        FeederTimeLimits limits;
        limits.openingMs = 500;
        limits.idleMs = 1500;
        ASSERT_TRUE(onLoop([&] { feeder_time_limits() = limits; }));
    }

    // Bounds a wait only so that a hang ends: the service lets a newcomer
    // in once a place is free, whenever that is, and a slow machine (a
    // sanitizer build beside busy cores) takes many seconds to serve.
    static constexpr int32_t kHangMs = 120000;

    size_t live() {
        size_t n = 0;
        EXPECT_TRUE(onLoop([&] { n = FeederSocketListener::liveCount(); }));
        return n;
    }

    // A newcomer keeps connecting (a refused one is closed at once) until
    // its small read is answered; the connection, which keeps its place,
    // or null when it never got in. One that was let in waits for its
    // answer as long as it takes, so that it gives up no place it took.
    std::unique_ptr<FeederClient> newcomerGetsIn(bool ul) {
        const uint16_t port = ul ? ulPort : readerPort;
        const int64_t start = os_monotonic_ms();
        while (os_monotonic_ms() - start < kHangMs) {
            Bytes data;
            bool answered = false;
            std::unique_ptr<FeederClient> c;
            if (ul) {
                auto u = std::make_unique<ULFeederClient>();
                answered = u->connect(port) && u->send(ULFeederClient::readRequest(1, 0, kBase, 8)) &&
                           u->reply(&data, kHangMs);
                c = std::move(u);
            } else {
                auto r = std::make_unique<SystemDumpClient>();
                uint32_t length = 0;
                answered = r->connect(port) && r->send(SystemDumpClient::readBlock(kBase, 8, 1, 0, 'v', 1)) &&
                           r->blockReply(&length, &data, kHangMs);
                c = std::move(r);
            }
            if (answered && data.size() == 8 && pattern_at(data, kBase)) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }

    // Waits until exactly n connections are left, and checks that no more
    // go for a while.
    void expectLiveStays(size_t n) {
        EXPECT_TRUE(connectionsDropTo(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(live(), n);
    }
};

// What fills the service: each of its connections does this once, then
// nothing.
struct Filler {
    int line;
    const char* what;
    std::function<void(FeederClient&, bool ul, size_t i)> start;
};

const Filler kFillers[] = {
    {__LINE__, "says nothing", [](FeederClient&, bool, size_t) {}},
    {__LINE__, "asks a 16 MiB block and reads nothing",
     [](FeederClient& c, bool ul, size_t i) {
         ASSERT_TRUE(c.send(ul ? ULFeederClient::readRequest(1, 0, kBase + i, FeederBlockRead::kWholeBytes)
                               : SystemDumpClient::readBlock(kBase + i, FeederBlockRead::kWholeBytes, 1, 0, 'v', 1)));
     }},
    {__LINE__, "asks a small block and reads nothing",
     [](FeederClient& c, bool ul, size_t i) {
         ASSERT_TRUE(c.send(ul ? ULFeederClient::readRequest(1, 0, kBase + i, 64)
                               : SystemDumpClient::readBlock(kBase + i, 64, 1, 0, 'v', 1)));
     }},
};

TEST_F(FeederRoom, EachNewcomerToAFullServiceTakesThePlaceOfOneIdleConnection) {
    const size_t most = FeederConnectionSocketListener::kMostConnections;
    for (const Filler& filler : kFillers) {
        for (const bool ul : {true, false}) {
            SCOPED_TRACE(std::to_string(filler.line) + (ul ? " UL feeder: " : " system-dump reader: ") + filler.what);
            ASSERT_TRUE(connectionsDropTo(0));
            std::vector<std::unique_ptr<FeederClient>> held;
            for (size_t i = 0; i < most; ++i) {
                held.push_back(std::make_unique<FeederClient>());
                ASSERT_TRUE(held.back()->connect(ul ? ulPort : readerPort));
                ASSERT_TRUE(connectionsReach(i + 1));
                filler.start(*held.back(), ul, i);
            }
            // Two newcomers, one after the other: each gets in, and takes
            // the place of one connection: the service stays full.
            for (size_t newcomer = 1; newcomer <= 2; ++newcomer) {
                SCOPED_TRACE(newcomer);
                std::unique_ptr<FeederClient> in = newcomerGetsIn(ul);
                EXPECT_NE(in, nullptr);
                expectLiveStays(most);
                held.push_back(std::move(in));
            }
            held.clear();
        }
    }
    ASSERT_TRUE(connectionsDropTo(0));
}

// However long it stays quiet, with or without a reply it does not read,
// a connection that nobody needs the place of keeps it.
TEST_F(FeederRoom, ALoneClientIsNeverDropped) {
    for (const bool ul : {true, false}) {
        SCOPED_TRACE(ul ? "UL feeder" : "system-dump reader");
        const uint16_t port = ul ? ulPort : readerPort;
        FeederClient silent;
        ASSERT_TRUE(silent.connect(port));
        ASSERT_TRUE(connectionsReach(1));
        FeederClient unread;
        ASSERT_TRUE(unread.connect(port));
        ASSERT_TRUE(connectionsReach(2));
        const uint64_t bytes = 2 * 1024 * 1024;
        ASSERT_TRUE(unread.send(ul ? ULFeederClient::readRequest(1, 0, kBase, bytes)
                                   : SystemDumpClient::readBlock(kBase, bytes, 1, 0, 'v', 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(live(), 2u);
        // Both are served as they were.
        Bytes head;
        ASSERT_TRUE(unread.receive(4, &head));
        EXPECT_EQ(unread.u32(head, 0), bytes);
        Bytes data;
        ASSERT_TRUE(unread.receive(bytes, &data, 30000));
        EXPECT_TRUE(pattern_at(data, kBase));
        ASSERT_TRUE(silent.send(ul ? ULFeederClient::readRequest(1, 0, kBase, 8)
                                   : SystemDumpClient::readBlock(kBase, 8, 1, 0, 'v', 1)));
        ASSERT_TRUE(silent.receive(12, &data));
        EXPECT_EQ(silent.u32(data, 0), 8u);
        EXPECT_TRUE(pattern_at(Bytes(data.begin() + 4, data.end()), kBase));
        silent.close();
        unread.close();
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

// On a full service, one connection keeps asking and the server works all
// along on another's request (a slow block, read piece by piece, asked
// before any other connection said anything: only the work on it keeps it
// from being the longest idle); the rest said something once and then
// nothing. Newcomers take the places of the idle ones, the longest idle
// first, never those two, and never that of a connection to the other
// service, however long idle.
TEST_F(FeederRoom, AConnectionThatKeepsAskingOrIsBeingServedIsNotIdle) {
    const size_t most = FeederConnectionSocketListener::kMostConnections;
    for (const bool ul : {true, false}) {
        SCOPED_TRACE(ul ? "UL feeder" : "system-dump reader");
        ASSERT_TRUE(connectionsDropTo(0));
        const uint16_t port = ul ? ulPort : readerPort;
        const auto ask = [ul](FeederClient& c, uint64_t i) {
            if (ul) {
                ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, kBase + i, 4)));
                Bytes data;
                ASSERT_TRUE(static_cast<ULFeederClient&>(c).reply(&data, kHangMs));
            } else {
                ASSERT_TRUE(c.send(SystemDumpClient::memoryMap()));
                Bytes map;
                ASSERT_TRUE(c.receive(8, &map, kHangMs));
            }
        };
        // Idle longest of all, but on the other service: not in the way.
        FeederClient elsewhere;
        ASSERT_TRUE(elsewhere.connect(ul ? readerPort : ulPort));
        ASSERT_TRUE(connectionsReach(1));
        const uint64_t slowBlock = 1000 * FeederBlockRead::kPieceBytes;
        link->slowFrom = kUnmapped - slowBlock;
        std::vector<std::unique_ptr<FeederClient>> held;
        for (size_t i = 0; i < most; ++i) {
            held.push_back(ul ? std::unique_ptr<FeederClient>(new ULFeederClient)
                              : std::unique_ptr<FeederClient>(new SystemDumpClient));
            FeederClient& c = *held.back();
            ASSERT_TRUE(c.connect(port));
            ASSERT_TRUE(connectionsReach(i + 2));
            if (i == 0) {
                ASSERT_TRUE(c.send(ul ? ULFeederClient::readRequest(1, 0, kUnmapped - slowBlock + 1, slowBlock)
                                      : SystemDumpClient::readBlock(kUnmapped - slowBlock + 1, slowBlock, 1, 0, 'v',
                                                                    1)));
            } else {
                ask(c, i);
            }
            // Apart, so that the idle ones go in the order they went quiet.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The first to go quiet asks once more: idle past the limit too by
        // the time newcomers come, but not the longest.
        ask(*held[1], 100);
        FeederClient& served = *held.front();
        FeederClient& busy = *held.back();
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ask(busy, 0);
        }
        // Three newcomers: the three idle longest make room.
        std::vector<std::unique_ptr<FeederClient>> newcomers;
        for (size_t newcomer = 1; newcomer <= 3; ++newcomer) {
            newcomers.push_back(newcomerGetsIn(ul));
            EXPECT_NE(newcomers.back(), nullptr) << newcomer;
            ask(busy, newcomer);
        }
        for (size_t i = 2; i <= 4; ++i) EXPECT_TRUE(held[i]->closedWithin(2000)) << i;
        EXPECT_TRUE(held[1]->silentFor(1));
        for (size_t i = 5; i + 1 < most; ++i) EXPECT_TRUE(held[i]->silentFor(1)) << i;
        EXPECT_TRUE(elsewhere.silentFor(1));
        link->slowFrom = ~uint64_t{0};
        uint32_t length = 1;
        Bytes data;
        if (ul) {
            ASSERT_TRUE(static_cast<ULFeederClient&>(served).reply(&data, kHangMs));
            EXPECT_TRUE(data.empty());
        } else {
            ASSERT_TRUE(static_cast<SystemDumpClient&>(served).blockReply(&length, &data, kHangMs));
            EXPECT_EQ(length, 0u);
        }
        held.clear();
        newcomers.clear();
        elsewhere.close();
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

// A client whose receive buffer the kernel may not grow: what the kernel
// holds for it on its way stays far below what the service holds back, on
// any machine's settings.
class SmallWindowClient : public FeederClient {
public:
    bool fixReceiveBuffer(int bytes) { return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0; }
};

// A client asks one service for a 16 MiB block and reads nothing: what it
// does not read holds only its own connection. Another client, on either
// service, gets its reads of 512 KiB and 1 MiB, whole and right, while the
// first stays (within 10 s each, a bound far above a served read's time
// on a loaded machine and far below the hog's, which is for good).
TEST_F(FeederRoom, AClientThatReadsNothingHoldsOnlyItsOwnConnection) {
    const struct {
        int line;
        bool hogOnUl;
        bool readerOnUl;
    } rows[] = {
        {__LINE__, true, true},
        {__LINE__, true, false},
        {__LINE__, false, true},
        {__LINE__, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        SmallWindowClient hog;
        ASSERT_TRUE(hog.connect(row.hogOnUl ? ulPort : readerPort));
        ASSERT_TRUE(hog.fixReceiveBuffer(256 * 1024));
        ASSERT_TRUE(hog.send(row.hogOnUl ? ULFeederClient::readRequest(1, 0, kBase, FeederBlockRead::kWholeBytes)
                                         : SystemDumpClient::readBlock(kBase, FeederBlockRead::kWholeBytes, 1, 0, 'v', 1)));
        // The hog's reply is built and waits for it: the kernel takes at
        // most a few MiB of it for the hog, the rest waits in the service.
        size_t unsent = 0;
        for (const int64_t start = os_monotonic_ms();
             os_monotonic_ms() - start < kHangMs && unsent < FeederBlockRead::kWholeBytes / 2;) {
            ASSERT_TRUE(onLoop([&] { unsent = FeederSocketListener::unsentTotal(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(unsent, FeederBlockRead::kWholeBytes / 2);
        for (const uint64_t bytes : {uint64_t{512 * 1024}, uint64_t{1024 * 1024}}) {
            SCOPED_TRACE(bytes);
            const uint64_t address = kBase + 100;
            Bytes data;
            if (row.readerOnUl) {
                ULFeederClient c;
                ASSERT_TRUE(c.connect(ulPort));
                ASSERT_TRUE(c.send(ULFeederClient::readRequest(1, 0, address, bytes)));
                ASSERT_TRUE(c.reply(&data, 10000));
            } else {
                SystemDumpClient c;
                ASSERT_TRUE(c.connect(readerPort));
                ASSERT_TRUE(c.send(SystemDumpClient::readBlock(address, bytes, 1, 0, 'v', 1)));
                uint32_t length = 0;
                ASSERT_TRUE(c.blockReply(&length, &data, 10000));
            }
            EXPECT_EQ(data.size(), bytes);
            EXPECT_TRUE(pattern_at(data, address));
        }
        hog.close();
        ASSERT_TRUE(connectionsDropTo(0));
    }
}

}  // namespace
