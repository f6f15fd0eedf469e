// The UL feeder and the system-dump reader of the real server, in front of
// modeld-sim running the ARM program on an R5 (pid 1) and the AArch64
// program on an A53 (pid 2), spoken to by stand-in clients that know only
// the wire formats, while the test's front end speaks DBServ1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "tcserv/feeders/feeder.h"
#include "server_link_fixture.h"
#include "shared/gen_switch.h"
#include "shared/os/os_time.h"
#include "simbridge_test_support.h"
#include "support/feeder_clients.h"
#include "support/log_spam_state.h"
#include "tcserv/feeders/systemdump_reader.h"
#include "tcserv/tcs_entity.h"

namespace {

// Tests that loop over this list cover both programs. program() gives the AArch64 image for every
// pid other than 1, so a third pid here would need its own case there.
constexpr uint32_t kPids[] = {1, 2};

const ElfImage& program(uint32_t pid) {
    return pid == 1 ? simbridge_test::arm_program() : simbridge_test::aarch64_program();
}

// The bytes of an image at an address (its loaded segments).
Bytes image_bytes(const ElfImage& image, uint64_t address, size_t n) {
    // The whole range has to lie inside one segment: a range that runs from one segment into the
    // next is not found, even when the two touch. A range that ends exactly at a segment's last
    // byte still fits, because the end is compared with <=.
    for (const ElfSegment& seg : image.segments) {
        if (address >= seg.address && address + n <= seg.address + seg.bytes.size()) {
            const auto at = seg.bytes.begin() + static_cast<std::ptrdiff_t>(address - seg.address);
            return {at, at + static_cast<std::ptrdiff_t>(n)};
        }
    }
    // No segment holds the range. The empty result differs from every reply that has data, so a
    // wrong address shows up as a failed comparison.
    return {};
}

// Code of the pid's program, which the loader put in place.
uint64_t code(uint32_t pid) { return program(pid).symbol("_start"); }

// The defaults are what a missing entity leaves behind: ports of 0, which SetUp refuses, and
// capabilities of false, which the publishing test refuses.
struct Published {
    bool built = false;
    uint32_t ulPort = 0;
    uint32_t readerPort = 0;
    bool snapshotCaps = false;
    bool threadRead = false;
};

class Feeders : public ServerLinkFixture {
public:
    // The ports exist for the tests only once the server's entity has been built, so publish() has
    // to follow startServer(). A fatal failure here makes gtest skip the test body, so the bodies
    // may use the ports without checking them again.
    void SetUp() override {
        ASSERT_TRUE(startServer());
        ports = publish();
        ASSERT_TRUE(ports.built);
        ASSERT_NE(ports.ulPort, 0u);
        ASSERT_NE(ports.readerPort, 0u);
    }
    void TearDown() override {
        // The base class shuts down first, so the switch keeps its value while the server is still
        // ending. It is then put back to off, which the next allowEnding() checks and which the
        // test of an ignored ReqFail relies on.
        ServerLinkFixture::TearDown();
        if (endSwitch) gen_switch_set(endSwitch, false);
    }
    // Lets ReqFail end the server until the test ends.
    void allowEnding() {
        // The pointer is kept in the member before the switch is turned on, because TearDown
        // resets the switch only when endSwitch is set.
        endSwitch = gen_switch_lookup("SystemDumpReaderMayEndServer");
        ASSERT_NE(endSwitch, nullptr);
        EXPECT_FALSE(gen_switch_value(endSwitch));  // off by default
        gen_switch_set(endSwitch, true);
    }

    // The server's entity as the front end's entity request builds it.
    Published publish() {
        // The lambda fills p by reference, so this relies on onServer() coming back only after the
        // lambda has run.
        Published p;
        EXPECT_TRUE(onServer([&] {
            TCS_ENTITY_ARRAY front_end;
            TCS_ENTITY_ARRAY out;
            TCS_ID server = GetServerEntityId();
            TCS_ID_ARRAY requested;
            requested.count = 1;
            // The array borrows the address of a local here. Pointer and count are cleared again
            // after the call, so that the array holds no pointer to a stack variable when it is
            // destroyed.
            requested.data = &server;
            p.built = BuildTargetEntities(front_end, requested, out) == dberr_none;
            requested.data = nullptr;
            requested.count = 0;
            const TCS_ENTITY* e = out.find(server);
            // Leaves p at its defaults for the ports and capabilities, even when the build itself
            // reported success.
            if (!e) return;
            e->getUint32Item("RMT_ULFeederPort", &p.ulPort, 0, 0);
            e->getUint32Item("RMT_SystemDumpReaderPort", &p.readerPort, 0, 0);
            e->getBoolItem("RMT_SupportsSnapshotCaps", &p.snapshotCaps, false, false);
            e->getBoolItem("RMT_RequiresThreadRead", &p.threadRead, false, false);
        }));
        return p;
    }

    Bytes frontEndRead(uint32_t pid, uint64_t start, uint32_t count) {
        // With a unit size of 1, count is a number of bytes. A failed read is recorded but does
        // not stop the test, since a function that returns a value cannot use ASSERT; a caller
        // that needs the data checks its size.
        const SigValue reply =
            call("ReadBlock", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("space", 0),
                                         sig_words64("start", start), sig_int("count", count), sig_int("size", 1)}));
        EXPECT_EQ(reply.numberAt("result"), 1u) << reply.textAt("error_message");
        return fe_bytes(reply, "data");
    }
    uint16_t registerNumber(uint32_t pid, const char* name) {
        // 0xffff stays in place when the core has no register of that name. The lookup goes
        // through onServer() because it reads the server's own target objects.
        uint32_t number = 0xffff;
        EXPECT_TRUE(onServer([&] {
            if (const dbreg* reg = target().core(pid)->find_register(name)) number = reg->number;
        }));
        return static_cast<uint16_t>(number);
    }
    size_t liveConnections() {
        // The count is static in the listener class, so it covers both ports and can still include
        // connections that an earlier test left closing.
        size_t n = 0;
        EXPECT_TRUE(onServer([&] { n = FeederSocketListener::liveCount(); }));
        return n;
    }

    bool connectUL(ULFeederClient& c) { return c.connect(static_cast<uint16_t>(ports.ulPort)); }
    bool connectReader(SystemDumpClient& c) { return c.connect(static_cast<uint16_t>(ports.readerPort)); }

    Published ports;
    // Null unless the test called allowEnding(); TearDown uses it to tell whether there is a
    // switch to reset.
    GSwitch* endSwitch = nullptr;
};

// A little-endian length word of 5, then the text "{  }" and its closing zero: 4 characters + 1
// zero = 5 bytes, 9 with the length word.
const Bytes kVersionReply = {0x05, 0x00, 0x00, 0x00, 0x7b, 0x20, 0x20, 0x7d, 0x00};

TEST_F(Feeders, TheServerEntityPublishesBothPortsOnce) {
    EXPECT_TRUE(ports.snapshotCaps);
    EXPECT_TRUE(ports.threadRead);
    EXPECT_NE(ports.ulPort, ports.readerPort);
    // Later entity requests publish the same listeners again.
    const Published again = publish();
    EXPECT_EQ(again.ulPort, ports.ulPort);
    EXPECT_EQ(again.readerPort, ports.readerPort);
    ULFeederClient ul;
    SystemDumpClient reader;
    // These connect to the ports from SetUp, so they also show that the second publish() left the
    // first listeners open.
    EXPECT_TRUE(connectUL(ul));
    EXPECT_TRUE(connectReader(reader));
}

TEST_F(Feeders, TheULHandshakeIsAnsweredWithAnEmptyObjectEvenWhenSplitOrUnparsable) {
    ULFeederClient ul;
    ASSERT_TRUE(connectUL(ul));
    // Both texts go over the same connection, so the second round also shows that one handshake
    // leaves the connection ready for another, and that text which does not parse gets the same
    // answer.
    for (const std::string& version : {std::string("{\"version\":\"1.0\"}"), std::string("{not json")}) {
        SCOPED_TRACE(version);
        // In pieces: nothing comes before all of the text arrived.
        ASSERT_TRUE(ul.sendSplit(ULFeederClient::handshake(version), 7));
        Bytes reply;
        ASSERT_TRUE(ul.receive(kVersionReply.size(), &reply));
        EXPECT_EQ(reply, kVersionReply);
    }
}

TEST_F(Feeders, ThirtyOneBytesConsumeNothingUntilTheLastArrives) {
    ULFeederClient ul;
    ASSERT_TRUE(connectUL(ul));
    const Bytes request = ULFeederClient::readRequest(1, 0, code(1), 16);
    // One byte short of a whole request. The silence that follows shows that no answer is made
    // from a partial request, and the correct data at the end shows that the first 31 bytes were
    // kept until the rest came.
    ASSERT_TRUE(ul.send(Bytes(request.begin(), request.begin() + 31)));
    EXPECT_TRUE(ul.silentFor(300));
    ASSERT_TRUE(ul.send(Bytes(request.begin() + 31, request.end())));
    Bytes data;
    ASSERT_TRUE(ul.reply(&data));
    EXPECT_EQ(data, image_bytes(program(1), code(1), 16));
}

TEST_F(Feeders, AFailedULReadAnswersAZeroWordAndTheConnectionStays) {
    ULFeederClient ul;
    ASSERT_TRUE(connectUL(ul));
    struct Row {
        int line;
        // This value goes into readRequest() where the other tests pass the pid, so the 7 in the
        // first row selects a core that does not exist.
        uint64_t space;
        uint64_t count;
        uint32_t replied;
    };
    // The last count, 0xffffffff00000010, has 0x10 in its low 32 bits, so 16 bytes come back. The
    // middle one, 0x40000001, has nothing in its upper half and is refused for its size.
    for (const Row& row : {Row{__LINE__, 7, 16, 0},             // no such core
                           Row{__LINE__, 1, 0x40000001, 0},     // more than the host link reads at once
                           Row{__LINE__, 1, 0xffffffff00000010, 16}}) {  // the low 32 bits count
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(ul.send(ULFeederClient::readRequest(row.space, 0, code(1), row.count)));
        Bytes data;
        ASSERT_TRUE(ul.reply(&data));
        // A reply with a zero length word arrives as empty data, while reply() itself still
        // succeeds. That separates a refused read from a lost connection.
        EXPECT_EQ(data.size(), row.replied);
    }
    Bytes data;
    ASSERT_TRUE(ul.send(ULFeederClient::readRequest(1, 0, code(1), 8)));
    ASSERT_TRUE(ul.reply(&data));
    EXPECT_EQ(data, image_bytes(program(1), code(1), 8));
}

TEST_F(Feeders, AProgramReadsTheSameThroughBothFeedersAsThroughReadBlock) {
    ULFeederClient ul;
    SystemDumpClient reader;
    ASSERT_TRUE(connectUL(ul));
    ASSERT_TRUE(connectReader(reader));
    // The handshake reply goes out ahead of the read replies.
    Bytes both = ULFeederClient::handshake("{}");
    for (uint32_t pid : kPids) {
        const Bytes r = ULFeederClient::readRequest(pid, 0, code(pid), 40);
        both.insert(both.end(), r.begin(), r.end());
    }
    // The handshake and both reads leave in one send, so the server has to find the borders
    // between the messages itself and answer them in order: version first, then pid 1, then pid 2.
    ASSERT_TRUE(ul.send(both));
    Bytes version;
    ASSERT_TRUE(ul.receive(kVersionReply.size(), &version));
    EXPECT_EQ(version, kVersionReply);
    for (uint32_t pid : kPids) {
        SCOPED_TRACE(pid);
        const Bytes expected = frontEndRead(pid, code(pid), 40);
        // The size is checked first because a failed front end read and an address outside the
        // image could both give empty data, which would compare as equal.
        ASSERT_EQ(expected.size(), 40u);
        EXPECT_EQ(expected, image_bytes(program(pid), code(pid), 40));
        Bytes viaUL;
        ASSERT_TRUE(ul.reply(&viaUL));
        EXPECT_EQ(viaUL, expected);
        // Both kinds have to deliver the same bytes for the same address; only the kind changes
        // between the two requests.
        for (char kind : {'v', 'k'}) {
            SCOPED_TRACE(kind);
            ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(pid), 40, pid, 0, kind, 1)));
            uint32_t length = 0;
            Bytes viaReader;
            ASSERT_TRUE(reader.blockReply(&length, &viaReader));
            EXPECT_EQ(length, 40u);
            EXPECT_EQ(viaReader, expected);
        }
    }
}

TEST_F(Feeders, TwoConnectionsEachGetTheirOwnReplies) {
    ULFeederClient first, second;
    ASSERT_TRUE(connectUL(first));
    ASSERT_TRUE(connectUL(second));
    Bytes forFirst, forSecond;
    // Each request asks for the next 4 bytes, so i = 3 reads at code + 12. The step in the address
    // shows replies out of order, and the two different programs show replies sent to the wrong
    // connection.
    for (uint32_t i = 0; i < 5; ++i) {
        const Bytes a = ULFeederClient::readRequest(1, 0, code(1) + 4 * i, 4);
        const Bytes b = ULFeederClient::readRequest(2, 0, code(2) + 4 * i, 4);
        forFirst.insert(forFirst.end(), a.begin(), a.end());
        forSecond.insert(forSecond.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(first.send(forFirst));
    ASSERT_TRUE(second.send(forSecond));
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        Bytes a, b;
        // The second connection is read first although its requests were sent last, so its replies
        // must not depend on the first client having read its own.
        ASSERT_TRUE(second.reply(&b));
        ASSERT_TRUE(first.reply(&a));
        EXPECT_EQ(a, image_bytes(program(1), code(1) + 4 * i, 4));
        EXPECT_EQ(b, image_bytes(program(2), code(2) + 4 * i, 4));
    }
}

TEST_F(Feeders, ReadBlockOfTenBytesInFourByteUnitsReadsTwoUnits) {
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    const Bytes memory = image_bytes(program(1), code(1), 10);
    // Makes sure the expected bytes were found, since the slices below are taken from this buffer
    // by offset.
    ASSERT_EQ(memory.size(), 10u);
    struct Row {
        int line;
        uint32_t access;
        size_t delivered;
    };
    // 10 bytes in units of 4 are 10 / 4 = 2 whole units, so 8 bytes arrive and the last 2 are
    // zero. Units of 2 divide 10 evenly, and an access size of 0 also delivers the full 10.
    for (const Row& row : {Row{__LINE__, 4, 8}, Row{__LINE__, 0, 10}, Row{__LINE__, 2, 10}}) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 10, 1, 0, 'v', row.access)));
        uint32_t length = 0;
        Bytes data;
        ASSERT_TRUE(reader.blockReply(&length, &data));
        // The length word repeats the length asked for, not the number of bytes read: it is 10
        // even in the row where just 8 bytes come from memory.
        EXPECT_EQ(length, 10u);
        ASSERT_EQ(data.size(), 10u);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row.delivered)),
                  Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(row.delivered)));
        EXPECT_EQ(Bytes(data.begin() + static_cast<std::ptrdiff_t>(row.delivered), data.end()),
                  Bytes(10 - row.delivered, 0));
    }
}

TEST_F(Feeders, MemoryMapIsEightZeroBytesAndKindKReadsInOnePiece) {
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    const Bytes request = SystemDumpClient::memoryMap();
    ASSERT_EQ(request.size(), 13u);
    ASSERT_TRUE(reader.send(request));
    Bytes reply;
    ASSERT_TRUE(reader.receive(8, &reply));
    EXPECT_EQ(reply, Bytes(8, 0));
    // Silence after the 8 bytes shows that the reply ends there. Bytes left over would also be
    // taken for the start of the next reply.
    EXPECT_TRUE(reader.silentFor(100));
    ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(2), 32, 2, 0, 'k', 4)));
    uint32_t length = 0;
    Bytes data;
    ASSERT_TRUE(reader.blockReply(&length, &data));
    EXPECT_EQ(data, image_bytes(program(2), code(2), 32));
    // The client counts the keep-alives it meets; none may have come with this reply.
    EXPECT_EQ(reader.keepAlives, 0u);
}

TEST_F(Feeders, CapabilitiesKeepTheServersOwnValuesAndSortNewKeys) {
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    const std::string fresh =
        R"({ "items" : [ { "key" : "AccessSize", "val" : "true" }, { "key" : "MemSpace", "val" : "true" } ] })";
    struct Row {
        int line;
        std::string sent;
        std::string expected;
    };
    // The rows run in order on one connection and build on each other. The third adds Zeta and
    // Alpha, while its "false" for AccessSize is overruled and the key without a value is dropped.
    // The fourth sends nothing new and still gets both added keys, because the connection
    // remembers them. Moving a row changes what the later ones must expect.
    const std::vector<Row> rows = {
        {__LINE__, "{}", fresh},
        {__LINE__, "{not json", fresh},
        {__LINE__,
         R"({"items":[{"key":"Zeta","val":"1"},{"key":"AccessSize","val":"false"},{"key":"Alpha","val":"x"},)"
         R"({"key":"NoValue"}]})",
         R"({ "items" : [ { "key" : "AccessSize", "val" : "true" }, { "key" : "Alpha", "val" : "x" }, )"
         R"({ "key" : "MemSpace", "val" : "true" }, { "key" : "Zeta", "val" : "1" } ] })"},
        {__LINE__, "{}",
         R"({ "items" : [ { "key" : "AccessSize", "val" : "true" }, { "key" : "Alpha", "val" : "x" }, )"
         R"({ "key" : "MemSpace", "val" : "true" }, { "key" : "Zeta", "val" : "1" } ] })"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Split mid-text: the request is taken only when complete.
        ASSERT_TRUE(reader.sendSplit(SystemDumpClient::capabilities(row.sent), 9, 5));
        std::string json;
        ASSERT_TRUE(reader.capabilitiesReply(&json));
        EXPECT_EQ(json, row.expected);
    }
    // A new connection starts again from the two defaults.
    SystemDumpClient other;
    ASSERT_TRUE(connectReader(other));
    ASSERT_TRUE(other.send(SystemDumpClient::capabilities("{}")));
    std::string json;
    ASSERT_TRUE(other.capabilitiesReply(&json));
    EXPECT_EQ(json, fresh);
}

TEST_F(Feeders, RegistersReadAsTheFrontEndReadsThem) {
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    for (uint32_t pid : kPids) {
        SCOPED_TRACE(pid);
        // The two cores name these registers differently: r15 and r13 on the ARM core, pc and sp
        // on the AArch64 core.
        const uint16_t pc = registerNumber(pid, pid == 1 ? "r15" : "pc");
        const uint16_t sp = registerNumber(pid, pid == 1 ? "r13" : "sp");
        std::vector<std::pair<uint16_t, uint32_t>> expected;
        for (uint16_t number : {pc, sp}) {
            const SigValue read =
                call("ReadRegister", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("regNum", number)}));
            ASSERT_EQ(read.numberAt("result"), 1u);
            // The reader's replies are compared as 32-bit values, so the front end's value is cut
            // to its low 32 bits before the comparison.
            expected.emplace_back(number, static_cast<uint32_t>(read.numberAt("value")));
        }
        // The numbers arrive in pieces after their argument text.
        ASSERT_TRUE(reader.sendSplit(SystemDumpClient::readRegister(pid, 0, {pc, 0x7fff, sp}), 11, 20));
        std::vector<std::pair<uint16_t, uint32_t>> got;
        ASSERT_TRUE(reader.registerReply(&got));
        EXPECT_EQ(got, expected);
    }
    // None readable: the count word 0, and the warning to the front end.
    ASSERT_TRUE(reader.send(SystemDumpClient::readRegister(7, 0, {1, 2})));
    std::vector<std::pair<uint16_t, uint32_t>> none;
    ASSERT_TRUE(reader.registerReply(&none));
    EXPECT_TRUE(none.empty());
    SigValue message;
    // The warning travels over the front end's link and not over the reader's connection, so it
    // has no fixed order with the reply above and has to be waited for.
    ASSERT_TRUE(fe.awaitServerMessage("UserMessage", 5000, &message));
    EXPECT_EQ(message.textAt("str"), "Warning: 2 of 2 register reads failed during snapshot creation.");
}

// The front end writes a block over and over, all of it one value a
// time, while local clients read the block through both feeders: each
// reply shows the block as one write left it, never parts of two.
TEST_F(Feeders, ABlockReadWhileTheFrontEndWritesItShowsOneWrite) {
    constexpr uint32_t kBytes = 512 * 1024;
    constexpr uint64_t kAt = 0x03000000;  // memory no program uses
    // Both atomics are shared with the writer thread. While it runs, this thread talks to the
    // server through the feeder clients alone and leaves the front end's link to the writer.
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (uint32_t value = 1; !done; ++value) {
            // Multiplying by 0x01010101 repeats the low byte four times: value 3 becomes
            // 0x03030303. Every byte of the block is then equal after a write, and consecutive
            // writes differ. The count is in 4-byte units, 512 KiB / 4 = 131072.
            const SigValue fill = call("RemoteBlockFill",
                                       fe_fields({sig_int("pid", 1), fe_no_id(), sig_int("space", 0),
                                                  sig_words64("start", kAt), sig_int("count", kBytes / 4),
                                                  fe_mvalue("value", 4, (value & 0xff) * 0x01010101u)}));
            EXPECT_EQ(fill.numberAt("result"), 1u);
            // Counted after the answer came, so the number stands for finished writes.
            ++writes;
        }
    });
    const auto mixed = [](const Bytes& data) {
        // Counts the bytes that differ from the first one; 0 means the block shows a single write.
        // Empty data also gives 0, without touching data[0], so the size is checked before each
        // use.
        return static_cast<size_t>(std::count_if(data.begin(), data.end(), [&](uint8_t b) { return b != data[0]; }));
    };
    ULFeederClient ul;
    ASSERT_TRUE(connectUL(ul));
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    const auto start = std::chrono::steady_clock::now();
    // The reads must meet the writes: a read during which no write ended
    // shows nothing, so the loop goes on until enough of them did (a slow
    // machine writes less often, not never).
    int met = 0;
    // At least 20 rounds run, and more follow until 10 of them saw a write finish. The limit of 60
    // seconds keeps a server that stopped writing from holding the test forever.
    for (int i = 0;
         (i < 20 || met < 10) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60); ++i) {
        SCOPED_TRACE(i);
        const int writesBefore = writes;
        Bytes data;
        ASSERT_TRUE(ul.send(ULFeederClient::readRequest(1, 0, kAt, kBytes)));
        ASSERT_TRUE(ul.reply(&data));
        ASSERT_EQ(data.size(), kBytes);
        EXPECT_EQ(mixed(data), 0u);
        uint32_t length = 0;
        ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(kAt, kBytes, 1, 0, 'v', 1)));
        ASSERT_TRUE(reader.blockReply(&length, &data));
        ASSERT_EQ(length, kBytes);
        EXPECT_EQ(mixed(data), 0u);
        // The counter is compared over the whole round, so a write that ended during either of the
        // two reads makes the round count.
        if (writes != writesBefore) ++met;
    }
    // The writer uses locals of this function by reference, so it has to be told to stop and be
    // joined before they go.
    done = true;
    writer.join();
    EXPECT_GE(met, 10);
}

// A snapshot peer that opens connection after connection, each asking
// for registers that do not read: the front end is warned a few times,
// not once per connection.
TEST_F(Feeders, TheRegisterWarningOfManyConnectionsComesAFewTimes) {
    LogSpamState spamState;  // later tests find the limiter as it was
    constexpr int kConnections = 30;
    const std::string warning = "Warning: 2 of 2 register reads failed during snapshot creation.";
    // The time is taken because the number of warnings allowed depends on it: the limiter opens
    // again as time passes, so a slow run may see more of them.
    const int64_t start = os_monotonic_ms();
    for (int i = 0; i < kConnections; ++i) {
        // Declared inside the loop, so every round opens a new connection and closes it again. A
        // limit kept per connection would let all 30 warnings through.
        SystemDumpClient reader;
        ASSERT_TRUE(connectReader(reader));
        ASSERT_TRUE(reader.send(SystemDumpClient::readRegister(7, 0, {1, 2})));
        std::vector<std::pair<uint16_t, uint32_t>> none;
        ASSERT_TRUE(reader.registerReply(&none));
        EXPECT_TRUE(none.empty());
    }
    const int64_t took = os_monotonic_ms() - start;
    // The warnings sent go out before a later answer does.
    frontEndRead(1, code(1), 4);
    size_t warnings = 0;
    size_t heldBack = 0;
    size_t messages = 0;
    for (const FrontEndPeer::Seen& seen : fe.serverMessages()) {
        if (seen.name != "UserMessage") continue;
        const std::string text = seen.fields.textAt("str");
        // The warning has to match as a whole, while the note is recognised by part of its text.
        // Both comparisons add 0 or 1, and messages counts every UserMessage, so a text of any
        // other kind breaks the sum checked below.
        warnings += text == warning;
        heldBack += text.find("more warnings like that one were held back.") != std::string::npos;
        ++messages;
    }
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, few_warnings_in(took, 5)) << took << " ms";
    // Nothing else is said: a note of those held back comes only with a
    // warning that went (when a slow run lets the limiter open again).
    EXPECT_EQ(messages, warnings + heldBack);
    EXPECT_LE(heldBack, warnings);
}

TEST_F(Feeders, OversizeAndUnknownInputIsRefused) {
    // A block longer than the host link reads at once: the empty answer,
    // and the connection goes on.
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 0x40000001, 1, 0, 'v', 1)));
    // The largest 64-bit length: added to the start address it wraps around to code(1) - 1, so a
    // check of the end address alone would not notice it.
    ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 0xffffffffffffffff, 1, 0, 'v', 0)));
    for (int i = 0; i < 2; ++i) {
        // Starts at 1 so that the expected 0 can only have come from the reply.
        uint32_t length = 1;
        Bytes data;
        ASSERT_TRUE(reader.blockReply(&length, &data));
        EXPECT_EQ(length, 0u);
    }
    ASSERT_TRUE(reader.send(SystemDumpClient::memoryMap()));
    Bytes map;
    ASSERT_TRUE(reader.receive(8, &map));

    // Counts and lengths past their limits, texts that do not scan and
    // unknown keywords close that connection only.
    struct Row {
        int line;
        Bytes sent;
    };
    // Beyond the plain excesses, "-1" tests a sign in the count text and 99999999999 a length that
    // does not fit in 32 bits. "GET /" has no closing zero, so it has to be refused before a
    // keyword is complete.
    const std::vector<Row> rows = {
        {__LINE__, SystemDumpClient::readRegisterCounted(1, 0, "65537", {})},
        {__LINE__, SystemDumpClient::readRegisterCounted(1, 0, "-1", {})},
        {__LINE__, SystemDumpClient::capabilitiesCounted(65537, "{}")},
        {__LINE__, SystemDumpClient::capabilitiesCounted(99999999999ull, "{}")},
        {__LINE__, Bytes{'R', 'e', 'q', 'X', 0}},
        {__LINE__, Bytes{'G', 'E', 'T', ' ', '/'}},
        {__LINE__, [] {
             Bytes b = {'R', 'e', 'q', 'F', 'a', 'i', 'l', 0, '('};
             // 300 digits follow the bracket with neither a closing bracket nor a zero, so the
             // server has to give up on an argument text that does not end.
             b.resize(b.size() + 300, '1');
             return b;
         }()},
        {__LINE__, [] {
             // The explicit length of 28 is needed because the text has a zero inside: 12
             // characters of keyword, the zero and 15 characters of arguments. Built without it,
             // the string would stop after the keyword.
             const std::string s("ReqReadBlock\0(0x10, 0x4, zz)", 28);
             Bytes b(s.begin(), s.end());
             b.push_back(0);
             return b;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // A refused row ends its connection, so each one gets its own; the first client stays open
        // beside them for the check at the end.
        SystemDumpClient bad;
        ASSERT_TRUE(connectReader(bad));
        ASSERT_TRUE(bad.send(row.sent));
        EXPECT_TRUE(bad.closedWithin(5000));
    }
    // The first connection still answers.
    ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 4, 1, 0, 'v', 1)));
    uint32_t length = 0;
    Bytes data;
    ASSERT_TRUE(reader.blockReply(&length, &data));
    EXPECT_EQ(data, image_bytes(program(1), code(1), 4));
}

TEST_F(Feeders, ReqFailIsIgnoredWithoutTheTestSwitch) {
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    // With the switch on, these arguments would end the server at the next read. Three reads are
    // answered here, so the request did not merely take effect late.
    ASSERT_TRUE(reader.send(SystemDumpClient::fail(1, 1)));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 4, 1, 0, 'v', 1)));
        uint32_t length = 0;
        Bytes data;
        ASSERT_TRUE(reader.blockReply(&length, &data));
        EXPECT_EQ(length, 4u);
    }
    EXPECT_TRUE(fe.peer().alive());
}

TEST_F(Feeders, ReqFailEndsTheServerInOrderWhenTheTestSwitchAllows) {
    allowEnding();
    SystemDumpClient reader;
    ASSERT_TRUE(connectReader(reader));
    // Mode 0 changes nothing; (2, 1) lets one more read be served and
    // ends the server at the second.
    ASSERT_TRUE(reader.send(SystemDumpClient::fail(1, 0)));
    ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 4, 1, 0, 'v', 1)));
    uint32_t length = 0;
    Bytes data;
    ASSERT_TRUE(reader.blockReply(&length, &data));
    EXPECT_EQ(length, 4u);
    ASSERT_TRUE(reader.send(SystemDumpClient::fail(2, 1)));
    ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 4, 1, 0, 'v', 1)));
    ASSERT_TRUE(reader.blockReply(&length, &data));
    EXPECT_EQ(length, 4u);
    // The second read after fail(2, 1), so no answer is waited for: the server is expected to end
    // instead of serving it.
    ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 4, 1, 0, 'v', 1)));
    // The main loop ends and the link disconnects from the front end.
    for (int waited = 0; fe.peer().alive() && waited < 10000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(fe.peer().alive());
    EXPECT_TRUE(reader.silentFor(200));
}

TEST_F(Feeders, APeerThatDoesNotReadGetsNoMoreRepliesBuilt) {
    constexpr uint64_t kBlock = 256 * 1024;
    constexpr int kRequests = 64;
    ULFeederClient ul;
    ASSERT_TRUE(connectUL(ul));
    Bytes many;
    for (int i = 0; i < kRequests; ++i) {
        const Bytes r = ULFeederClient::readRequest(1, 0, code(1), kBlock);
        many.insert(many.end(), r.begin(), r.end());
    }
    // 64 requests of 256 KiB ask for 16 MiB of replies, far more than the bound checked below.
    ASSERT_TRUE(ul.send(many));
    // While the peer reads nothing, the server's output stays small (the
    // socket's own buffers take a few replies first).
    size_t most = 0;
    for (int waited = 0; waited < 1500; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Sampled about every 50 ms for 1.5 seconds, keeping the highest value, since a single
        // look could miss the peak.
        ASSERT_TRUE(onServer([&] { most = std::max(most, FeederSocketListener::unsentTotal()); }));
    }
    // Room for 1 MiB of waiting output plus one more reply with its 4-byte length word, 1310724
    // bytes in all: a reply begun just under the mark may go past it by its own size.
    EXPECT_LE(most, 1048576 + kBlock + 4);
    // Every reply comes once the peer reads.
    Bytes first;
    ASSERT_TRUE(ul.reply(&first));
    ASSERT_EQ(first.size(), kBlock);
    for (int i = 1; i < kRequests; ++i) {
        Bytes data;
        ASSERT_TRUE(ul.reply(&data));
        // All requests read the same address, so every reply must equal the first. image_bytes()
        // is no help here, as it gives nothing for a range larger than its segment.
        ASSERT_EQ(data, first) << i;
    }
}

TEST_F(Feeders, ClosedConnectionsGoWithTheirQueuedRequests) {
    // The connections of an earlier test go in their own time.
    size_t before = liveConnections();
    for (int waited = 0; before > 0 && waited < 5000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        before = liveConnections();
    }
    ASSERT_EQ(before, 0u);
    {
        ULFeederClient ul;
        SystemDumpClient reader;
        ASSERT_TRUE(connectUL(ul));
        ASSERT_TRUE(connectReader(reader));
        Bytes many;
        for (int i = 0; i < 50; ++i) {
            const Bytes r = ULFeederClient::readRequest(1, 0, code(1), 64);
            many.insert(many.end(), r.begin(), r.end());
        }
        ASSERT_TRUE(ul.send(many));
        ASSERT_TRUE(reader.send(SystemDumpClient::readBlock(code(1), 64, 1, 0, 'v', 1)));
        Bytes first;
        // One answer is awaited so that the server is already serving this connection when the
        // block ends. The clients are then destroyed with the other replies unread, and requests
        // may still be queued.
        ASSERT_TRUE(ul.reply(&first));
    }
    // Starts above the target so that the loop polls at least once; the real count replaces it in
    // the first round.
    size_t now = before + 2;
    for (int waited = 0; now > before && waited < 5000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = liveConnections();
    }
    EXPECT_EQ(now, before);
    // The server goes on serving new connections.
    ULFeederClient ul;
    ASSERT_TRUE(connectUL(ul));
    ASSERT_TRUE(ul.send(ULFeederClient::readRequest(2, 0, code(2), 8)));
    Bytes data;
    ASSERT_TRUE(ul.reply(&data));
    EXPECT_EQ(data, image_bytes(program(2), code(2), 8));
}

}  // namespace
