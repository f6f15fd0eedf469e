// The request parsers of the feeder sockets and the reader's capability
// set, on bytes alone (the socket behaviour is tested against the real
// server in feeder_server_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tcserv/feeders/feeder.h"
#include "support/feeder_clients.h"
#include "tcserv/feeders/systemdump_reader.h"

namespace {

// For input without NULs: a literal passed here becomes a std::string and would be cut at its
// first one.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A literal with its embedded NULs (without the one the compiler adds).
template <size_t N>
Bytes raw(const char (&s)[N]) {
    // N counts the terminating NUL, so raw("ReqFail\0(") gives 9 bytes out of an array of 10.
    return Bytes(s, s + N - 1);
}

SystemDumpParse parse(const Bytes& b, SystemDumpRequest* r, size_t* used) {
    return systemdump_parse_request(b.data(), b.size(), r, used);
}

TEST(SystemDumpRequest, RequestsAreTakenWhole) {
    // One request object serves all the parses below, so a field that a later parse failed to
    // overwrite would show.
    SystemDumpRequest r;
    size_t used = 0;

    // The arguments are start, length, entity, uniquifier, kind and access size. Each has a
    // different value, so two fields swapped by the parser cannot go unnoticed.
    Bytes block = SystemDumpClient::readBlock(0x1000, 10, 2, 5, 'k', 4);
    ASSERT_EQ(parse(block, &r, &used), SystemDumpParse::Complete);
    EXPECT_EQ(used, block.size());
    EXPECT_EQ(r.type, SDR_REQ_READ_BLOCK);
    EXPECT_EQ(r.start, 0x1000u);
    EXPECT_EQ(r.length, 10u);
    EXPECT_EQ(r.entity, 2u);
    EXPECT_EQ(r.uniquifier, 5u);
    EXPECT_TRUE(r.throughRegions);
    EXPECT_FALSE(r.physical);
    EXPECT_EQ(r.accessSize, 4u);

    // The entity is wider than 32 bits, so a parser that cut it short would fail here.
    const Bytes regs = SystemDumpClient::readRegister(0x1234567890ull, 1, {15, 0x7fff});
    ASSERT_EQ(parse(regs, &r, &used), SystemDumpParse::Complete);
    EXPECT_EQ(used, regs.size());
    EXPECT_EQ(r.entity, 0x1234567890ull);
    EXPECT_EQ(r.registers, (std::vector<uint16_t>{15, 0x7fff}));

    // The text may hold ')' and ','; the ')' after it is not looked at.
    const Bytes caps = SystemDumpClient::capabilities("{\"a\":\"),\"}");
    ASSERT_EQ(parse(caps, &r, &used), SystemDumpParse::Complete);
    EXPECT_EQ(used, caps.size());
    EXPECT_EQ(r.text, "{\"a\":\"),\"}");

    const Bytes map = SystemDumpClient::memoryMap();
    ASSERT_EQ(parse(map, &r, &used), SystemDumpParse::Complete);
    EXPECT_EQ(used, 13u);
    EXPECT_EQ(r.type, SDR_REQ_MEMORY_MAP);

    const Bytes fail = SystemDumpClient::fail(2, 1);
    ASSERT_EQ(parse(fail, &r, &used), SystemDumpParse::Complete);
    EXPECT_EQ(r.countdown, 2u);
    EXPECT_EQ(r.mode, 1u);

    // The first block of this test was of kind 'k' and set throughRegions in the same object; kind
    // 'p' has to clear it as well as set physical.
    block = SystemDumpClient::readBlock(0, 1, 1, 0, 'p', 0);
    ASSERT_EQ(parse(block, &r, &used), SystemDumpParse::Complete);
    EXPECT_TRUE(r.physical);
    EXPECT_FALSE(r.throughRegions);
}

// A stream socket may cut a request at any byte and may deliver two in one go. Hence each shorter
// prefix must ask for more, and a whole request must be taken without touching the one behind it.
TEST(SystemDumpRequest, EveryPrefixWaitsAndTheNextRequestIsLeft) {
    const std::vector<Bytes> requests = {
        SystemDumpClient::readBlock(0x1000, 10, 2, 5, 'v', 4),
        SystemDumpClient::readRegister(1, 0, {1, 2, 3}),
        SystemDumpClient::capabilities("{}"),
        SystemDumpClient::memoryMap(),
        SystemDumpClient::fail(0, 0),
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes both = requests[i];
        const Bytes next = SystemDumpClient::memoryMap();
        both.insert(both.end(), next.begin(), next.end());
        SystemDumpRequest r;
        size_t used = 0;
        ASSERT_EQ(parse(both, &r, &used), SystemDumpParse::Complete);
        EXPECT_EQ(used, requests[i].size());
        // Starts at 0, so empty input counts as incomplete too. A prefix reported as Bad would
        // turn a slow sender into a faulty one.
        for (size_t n = 0; n < requests[i].size(); ++n) {
            const Bytes part(requests[i].begin(), requests[i].begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(parse(part, &r, &used), SystemDumpParse::Incomplete) << n;
        }
    }
}

TEST(SystemDumpRequest, BadInputIsRefused) {
    struct Row {
        int line;
        Bytes bytes;
        SystemDumpParse expected;
    };
    // The head is 9 bytes and the argument text starts with its '('. Adding the limit less one
    // digits makes that text exactly as long as the limit, which is refused; the last row is one
    // byte shorter and still waits.
    Bytes longArgs = raw("ReqFail\0(");
    // The argument text reaches its limit without a closing parenthesis.
    longArgs.resize(longArgs.size() + kSystemDumpMostArgumentText - 1, '1');
    // The rows come in pairs around a limit where there is one: a register count of 65536 waits
    // for its values and 65537 is refused. 0x10000000000000000 is one more than 64 bits hold, for
    // the entity, and 0x100000000 one more than 32 bits hold, for the uniquifier.
    const std::vector<Row> rows = {
        {__LINE__, text("Req"), SystemDumpParse::Incomplete},
        {__LINE__, text("ReqRead"), SystemDumpParse::Incomplete},
        {__LINE__, text("ReqX"), SystemDumpParse::Bad},
        {__LINE__, text("hello"), SystemDumpParse::Bad},
        {__LINE__, SystemDumpClient::readRegisterCounted(1, 0, "65537", {}), SystemDumpParse::Bad},
        {__LINE__, SystemDumpClient::readRegisterCounted(1, 0, "-2", {}), SystemDumpParse::Bad},
        {__LINE__, SystemDumpClient::readRegisterCounted(1, 0, "65536", {}), SystemDumpParse::Incomplete},
        {__LINE__, SystemDumpClient::capabilitiesCounted(65537, "{}"), SystemDumpParse::Bad},
        {__LINE__, SystemDumpClient::capabilitiesCounted(100, "{}"), SystemDumpParse::Incomplete},
        {__LINE__, raw("ReqCapabilities\0(1234567890123456789"), SystemDumpParse::Bad},
        {__LINE__, raw("ReqCapabilities\0(x, {})\0"), SystemDumpParse::Bad},
        {__LINE__, raw("ReqReadBlock\0(0x1, 0x2, 0x10000000000000000, 0x0, v, 1)\0"),
         SystemDumpParse::Bad},
        {__LINE__, raw("ReqReadBlock\0(0x1, 0x2, 0x3, 0x100000000, v, 1)\0"), SystemDumpParse::Bad},
        {__LINE__, raw("ReqReadBlock\0(1, 2)\0"), SystemDumpParse::Bad},
        {__LINE__, longArgs, SystemDumpParse::Bad},
        {__LINE__, Bytes(longArgs.begin(), longArgs.end() - 1), SystemDumpParse::Incomplete},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SystemDumpRequest r;
        size_t used = 0;
        EXPECT_EQ(parse(row.bytes, &r, &used), row.expected);
        // Whether the input is bad or merely short, nothing is reported as consumed.
        EXPECT_EQ(used, 0u);
    }
}

TEST(ULFeederInput, RequestsHandshakesAndWaits) {
    size_t used = 0;
    const uint8_t* t = nullptr;
    size_t length = 0;
    const Bytes request = ULFeederClient::readRequest(1, 0, 0x100, 16);
    // A read request is 32 bytes long: at 31 the parser still waits, at 32 it takes the request.
    EXPECT_EQ(ulfeeder_take_input(request.data(), 31, &used, &t, &length), ULFeederInput::Incomplete);
    EXPECT_EQ(ulfeeder_take_input(request.data(), 32, &used, &t, &length), ULFeederInput::Request);
    EXPECT_EQ(used, 32u);

    // Only offsets 12 to 15 non-zero: a handshake.
    Bytes handshake = ULFeederClient::handshake("{}");
    handshake[13] = 0x55;
    // From 32 bytes on the header is complete and marks a handshake, so the parser must go on
    // waiting for the text instead of taking those bytes as a request.
    for (size_t n = 32; n < handshake.size(); ++n) {
        EXPECT_EQ(ulfeeder_take_input(handshake.data(), n, &used, &t, &length), ULFeederInput::Incomplete) << n;
    }
    ASSERT_EQ(ulfeeder_take_input(handshake.data(), handshake.size(), &used, &t, &length), ULFeederInput::Handshake);
    // The 36 bytes taken are more than the header and the 2 characters of text, so the caller has
    // to advance by used and not by the text's length.
    EXPECT_EQ(used, 36u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), length), "{}");
}

TEST(SnapshotCapabilities, TheServersValuesStaySortedAndFirst) {
    SnapshotCapabilities caps;
    // A new set already holds AccessSize and MemSpace as true. The second argument of isTrue is
    // the answer for a key that is not there.
    EXPECT_TRUE(caps.isTrue("AccessSize", false));
    EXPECT_FALSE(caps.isTrue("Missing", false));
    EXPECT_TRUE(caps.isTrue("Missing", true));
    EXPECT_FALSE(caps.mergeJson("[1"));
    // Merging adds b but leaves MemSpace at the server's own value. The item without a val and the
    // bare 3 are passed over without failing the merge.
    EXPECT_TRUE(caps.mergeJson(R"({"items":[{"key":"b","val":"1"},{"key":"MemSpace","val":"0"},{"key":"a"}, 3]})"));
    EXPECT_EQ(caps.toJson(), R"({ "items" : [ { "key" : "AccessSize", "val" : "true" }, )"
                             R"({ "key" : "MemSpace", "val" : "true" }, { "key" : "b", "val" : "1" } ] })");
    EXPECT_TRUE(caps.isTrue("b", false));
    // Unlike a merge, set() replaces a value already there. The key now exists, so its "0" counts
    // and the fallback of true does not.
    caps.set("MemSpace", "0");
    EXPECT_FALSE(caps.isTrue("MemSpace", true));
    // Replacing drops the whole former set, the server's own keys included.
    caps.replaceJson(R"({"items":[{"key":"x","val":"True"}]})");
    EXPECT_EQ(caps.toJson(), R"({ "items" : [ { "key" : "x", "val" : "True" } ] })");
}

// Keys and values take kMostBytes together at the most; an offer whose
// new keys would pass it adds none of them.
TEST(SnapshotCapabilities, NewKeysGoInUpToTheBoundAndAnOfferThatPassesItAddsNothing) {
    // Builds the JSON of an offer from its pairs. Nothing is escaped, so keys and values must not
    // contain quotes or backslashes.
    const auto offer = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
        std::string items;
        for (const auto& [key, val] : pairs) {
            items += std::string(items.empty() ? "" : ",") + R"({"key":")" + key + R"(","val":")" + val + R"("})";
        }
        return R"({"items":[)" + items + "]}";
    };
    SnapshotCapabilities caps;
    // Only the characters of keys and values are counted, not the JSON around them: 10 + 4 + 8 + 4
    // = 26 bytes for the two defaults.
    const size_t defaults = caps.bytes();
    EXPECT_EQ(defaults, std::string("AccessSizetrueMemSpacetrue").size());
    const size_t room = SnapshotCapabilities::kMostBytes - defaults;
    struct Row {
        int line;
        std::vector<std::pair<std::string, std::string>> pairs;
        bool taken;
        size_t bytes;  // of the set afterwards
    };
    // The rows share one set and build on each other, so their order matters. The first offers 2 +
    // (room - 1) bytes, one over. The second adds room - 3 and leaves 3 free, which "b" with "123"
    // passes by one, while "b" with "1" and "c" with no value fill exactly.
    const Row rows[] = {
        // One byte too many: nothing goes in, not even the small key.
        {__LINE__, {{"s", "1"}, {std::string(room - 2, 'a'), "v"}}, false, defaults},
        // A key twice counts once, with its first value.
        {__LINE__, {{std::string(room - 4, 'a'), "v"}, {std::string(room - 4, 'a'), "w"}}, true, defaults + room - 3},
        // Full but for three bytes: a key already there adds nothing.
        {__LINE__, {{"AccessSize", std::string(100, 'x')}}, true, defaults + room - 3},
        {__LINE__, {{"b", "123"}}, false, defaults + room - 3},
        {__LINE__, {{"b", "1"}, {"c", ""}}, true, SnapshotCapabilities::kMostBytes},
        {__LINE__, {{"d", ""}}, false, SnapshotCapabilities::kMostBytes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(caps.mergeJson(offer(row.pairs)), row.taken);
        EXPECT_EQ(caps.bytes(), row.bytes);
    }
    EXPECT_TRUE(caps.isTrue("AccessSize", false));
    // The repeated key kept its first value "v"; the "w" offered after it must not be anywhere in
    // the set.
    EXPECT_EQ(caps.toJson().find(R"("val" : "w")"), std::string::npos);
}

// The refusal is said, in a process of its own: the warning limiter is
// process-wide.
TEST(SnapshotCapabilities, AnOfferThatPassesTheBoundIsRefusedWithAWarning) {
    // In this style the child runs the test binary anew instead of only forking, so it starts with
    // process-wide state that earlier tests have not used up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The key alone is as long as the bound, so with the defaults already in the set the offer
    // cannot fit.
    const std::string key(SnapshotCapabilities::kMostBytes, 'k');
    // The child exits with 0 only if the merge was refused, and the pattern is matched against its
    // stderr. Both the refusal and its warning are thus needed to pass.
    EXPECT_EXIT(
        {
            SnapshotCapabilities caps;
            std::_Exit(caps.mergeJson(R"({"items":[{"key":")" + key + R"(","val":"1"}]})") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "Snapshot Reader capabilities refused");
}

TEST(SnapshotRegion, PacksFortyTwoLittleEndianBytes) {
    SnapshotRegion r;
    r.start = 0x0102030405060708ull;
    r.end = 0x1112131415161718ull;
    r.physical = 0x2122232425262728ull;
    r.entity = 3;
    r.uniquifier = 0xa1a2a3a4;
    r.physicalKnown = true;
    r.readEnabled = true;
    r.memoryPool = true;
    // One byte longer than a record: the 0xee behind it has to survive, which shows that packing
    // stays within its 42 bytes.
    uint8_t out[kSnapshotRegionBytes + 1];
    out[kSnapshotRegionBytes] = 0xee;
    snapshot_region_pack(r, out);
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(out[7], 0x01);
    EXPECT_EQ(out[8], 0x18);
    EXPECT_EQ(out[16], 0x28);
    EXPECT_EQ(out[24], 3);
    EXPECT_EQ(out[32], 0xa4);
    EXPECT_EQ(out[35], 0xa1);
    // Three addresses and the entity take 8 bytes each and the uniquifier 4, so the flags start at
    // 36. They take one byte each, and the three set above are the three ones.
    EXPECT_EQ(Bytes(out + 36, out + 42), (Bytes{1, 0, 1, 0, 0, 1}));
    EXPECT_EQ(out[kSnapshotRegionBytes], 0xee);
}

}  // namespace
