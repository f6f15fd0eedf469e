// The test peer is the oracle of the endpoint tests, so its own reading
// and writing of the wire forms is checked here: the negotiation text both
// ways, the texts it refuses, and fields by name (scalars, records, lists)
// between two peers that negotiated with each other.
#include "support/stp_test_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace {

StpPeerVocabulary vocabulary(const char* role, std::vector<std::string> fields,
                             std::vector<StpPeerMessage> messages) {
    StpPeerVocabulary v;
    v.role = role;
    v.versionStamp = std::string(role) + " \"quoted\" back\\slash\nline";
    v.flags = 0x11;
    v.fields = std::move(fields);
    v.messages = std::move(messages);
    return v;
}

// Starts both readers and has each side negotiate with the other.
bool start_and_negotiate(StpTestPeer& left, StpTestPeer& right) {
    left.start();
    right.start();
    return left.sendNegotiate() && right.sendNegotiate() && left.awaitNegotiate(5000) && right.awaitNegotiate(5000);
}

TEST(StpTestPeerText, NegotiationTextRoundTrip) {
    const StpPeerVocabulary v =
        vocabulary("left", {"a", "b_c", "zz"}, {{"Go", 0, 0x1, ""}, {"Stop", 1, 0x102, ""}, {"Zed", 7, 0x12, ""}});
    StpPeerVocabulary back;
    ASSERT_TRUE(stp_peer_parse_negotiate(stp_peer_negotiate_text(v), &back));
    EXPECT_EQ(back.role, v.role);
    EXPECT_EQ(back.versionStamp, v.versionStamp);
    EXPECT_EQ(back.flags, v.flags);
    EXPECT_EQ(back.fields, v.fields);
    ASSERT_EQ(back.messages.size(), 3u);
    EXPECT_EQ(back.messages[2].name, "Zed");
    EXPECT_EQ(back.messages[2].id, 7);
    EXPECT_EQ(back.messages[1].flags, 0x102u);
}

TEST(StpTestPeerText, MalformedNegotiationTextsAreRefused) {
    struct Case {
        int line;
        const char* text;
        bool ok;
    } cases[] = {
        {__LINE__, "name:x vstamp:\"v\" flags:0x0 tags:(0x1 )[ a  ] msgs:(0x0 )[  ] ", true},
        {__LINE__, "name:x vstamp:\"v\" flags:0x0 tags:(0x2 )[ a  ] msgs:(0x0 )[  ] ", false},  // count
        {__LINE__, "name:x vstamp:\"v flags:0x0 tags:(0x0 )[  ] msgs:(0x0 )[  ] ", false},       // quote
        {__LINE__, "name:x vstamp:\"v\" flags:0x0 tags:(0x1 )[ a ", false},                      // bracket
        {__LINE__, "name:x vstamp:\"v\" flags:0x0 msgs:(0x0 )[  ] ", false},                     // no tags
        {__LINE__, "name:x vstamp:\"v\" tags:[ ] msgs:(0x1 )[ word ] ", false},                  // not a record
        {__LINE__, "name:x vstamp:\"v\" tags:[ ] msgs:(0x1 )[ { id:0x1 name:A ", false},         // brace
        {__LINE__, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StpPeerVocabulary v;
        EXPECT_EQ(stp_peer_parse_negotiate(c.text, &v), c.ok);
    }
}

// Two peers that negotiated with each other: fields travel under the
// sender's ids and are read by name under the receiver's map of them.
TEST(StpTestPeerFields, RecordsAndListsByNameBetweenTwoPeers) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // Different dictionaries, so that a field read under the wrong side's
    // id would be found under another name.
    StpTestPeer left(vocabulary("left", {"count", "item", "name", "number", "pair", "small"}, {}), 1, 2);
    StpTestPeer right(vocabulary("right", {"item", "number", "count", "small", "pair", "name", "x"},
                                 {{"Carry", 4, 0x1, ""}}),
                      2, 1);
    left.adopt(pair.client);
    right.adopt(pair.server);
    pair.client = pair.server = -1;

    std::atomic<int> handled{0};
    std::string name;
    std::vector<int32_t> numbers;
    int32_t pairFirst = 0, pairSecond = 0, count = 0;
    uint8_t small = 0;
    // Asking whether a field is there leaves the reading place alone: the
    // field next in line is still read after it.
    std::vector<bool> present;
    right.onMessage("Carry", [&](StpPeerFields& in, StpPeerFields* reply) {
        present.push_back(in.has("name"));
        name = in.getString("name");
        present.push_back(in.has("item"));
        present.push_back(in.has("small"));
        present.push_back(in.has("small"));
        small = in.getInt8("small");
        uint64_t saved = in.enter("pair");
        pairFirst = in.getInt32("number");
        pairSecond = in.getInt32("count");
        in.leave(saved);
        count = in.getInt32("count");
        const int32_t n = in.listCount();
        for (int32_t i = 0; i < n; ++i) {
            const uint64_t element = in.enterElement();
            present.push_back(in.has("number"));
            numbers.push_back(in.getInt32("number"));
            in.leave(element);
        }
        reply->putInt32("number", static_cast<int32_t>(numbers.size()));
        ++handled;
    });
    ASSERT_TRUE(start_and_negotiate(left, right));
    EXPECT_EQ(left.remote().versionStamp, "right \"quoted\" back\\slash\nline");

    const int32_t serial = left.send("Carry", 0x1, [](StpPeerFields& out) {
        out.putString("name", "cargo");
        out.putInt8("small", 200);
        const int32_t mark = out.beginRecord("pair");
        out.putInt32("number", 11);
        out.putInt32("count", 12);
        out.end(mark);
        out.putListCount("count", 3);
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t element = out.beginElement();
            out.putInt32("number", 100 + i);
            out.end(element);
        }
    });
    ASSERT_NE(serial, 0);
    std::unique_ptr<STPMessage> reply = left.awaitReply(serial, 5000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(handled.load(), 1);
    StpPeerFields answer(&left, reply.get());
    EXPECT_EQ(answer.getInt32("number"), 3);
    EXPECT_EQ(name, "cargo");
    EXPECT_EQ(small, 200);
    EXPECT_EQ(pairFirst, 11);
    EXPECT_EQ(pairSecond, 12);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(numbers, (std::vector<int32_t>{100, 101, 102}));
    EXPECT_EQ(present, (std::vector<bool>{true, false, true, true, true, true, true}));
    EXPECT_EQ(left.received().size(), 1u);  // the negotiation; the reply is kept apart
}

// A peer that reads on the caller's thread handles what comes before its
// reply (here a message the other side sends first) and still sees the
// other side go.
TEST(StpTestPeerFields, RepliesReadOnTheCallersThread) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    StpTestPeer left(vocabulary("left", {"number"}, {{"Note", 3, 0, ""}}), 1, 2);
    StpTestPeer right(vocabulary("right", {"number"}, {{"Carry", 4, 0x1, ""}}), 2, 1);
    left.adopt(pair.client);
    right.adopt(pair.server);
    pair.client = pair.server = -1;
    int32_t noted = 0;
    left.onMessage("Note", [&](StpPeerFields& in, StpPeerFields*) { noted = in.getInt32("number"); });
    right.onMessage("Carry", [&](StpPeerFields& in, StpPeerFields* reply) {
        right.send("Note", 0, [&](StpPeerFields& out) { out.putInt32("number", 7); });
        reply->putInt32("number", in.getInt32("number") + 1);
    });
    ASSERT_TRUE(start_and_negotiate(left, right));
    left.readOnCallerThread();
    EXPECT_TRUE(left.alive());

    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int32_t serial = left.send("Carry", 0x1, [&](StpPeerFields& out) { out.putInt32("number", i); });
        ASSERT_NE(serial, 0);
        std::unique_ptr<STPMessage> reply = left.awaitReply(serial, 5000);
        ASSERT_NE(reply, nullptr);
        StpPeerFields answer(&left, reply.get());
        EXPECT_EQ(answer.getInt32("number"), i + 1);
        EXPECT_EQ(noted, 7);
        noted = 0;
    }
    EXPECT_EQ(left.awaitReply(12345, 0), nullptr);
    right.close();
    for (int32_t i = 0; i < 250 && left.alive(); ++i) left.awaitReply(12345, 20);
    EXPECT_FALSE(left.alive());
}

}  // namespace
