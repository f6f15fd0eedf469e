// The endpoint on its own: lifetime, ids and labels, lookups, the retry
// handler's ownership, and how the peer's negotiation and interface are
// merged into the endpoint's maps.
#include "shared/stp_transport/STPEndpointClass.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/genout.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPEndpointOps.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/probe_endpoint.h"
#include "shared/stp_transport/stp_test_util.h"
#include "support/capture_stderr.h"
#include "support/stp_test_peer.h"

namespace {

// The position in this array is the local field id, so peerFieldId(0), (1) and (2) in the merge
// tests ask about a, b and c.
const char* const kMergeFields[] = {"a", "b", "c"};
// Sorted by name, and each id equals its position, so sendRecord(0) is Abort, sendRecord(1) is
// Beta and sendRecord(2) is Gamma. Only Beta carries a signature, and the three flag words differ,
// so a value that lands on the wrong record shows up in a check.
const ProtocolMessageEntry kMergeSend[] = {
    {"Abort", "", 0, 0x2},
    {"Beta", "x:%u4% ", 1, 0x1},
    {"Gamma", "", 2, 0x12},
};
const STPSpecInterface kMerge = {"Merge", "merger", "Merge 1", 0, kMergeFields, 3, nullptr, 0, kMergeSend, 3};

// A control message from the peer with the given ascii body, as received.
std::unique_ptr<STPMessage> control_from_peer(int32_t id, const std::string& body) {
    // The message is first built as an outgoing one and then passed through receive(), so the
    // endpoint parses it in the form it would have after arriving. No transport or socket takes
    // part.
    STPMessage out(2, 1, STP_TYPE_CONTROL, id, 0, STP_FLAG_NO_REPLY_AWAITED, 0, 1);
    out.bytes.putText(body.c_str());
    return receive(out);
}

// The order of the tags matters: a tag's position becomes the peer's id for that field. Role and
// version stamp are fixed because the merge test checks for exactly "other" and "Other 2".
StpPeerVocabulary vocabulary(std::vector<std::string> tags, std::vector<StpPeerMessage> messages,
                             uint32_t flags = 0) {
    StpPeerVocabulary v;
    v.role = "other";
    v.versionStamp = "Other 2";
    v.flags = flags;
    v.fields = std::move(tags);
    v.messages = std::move(messages);
    return v;
}

void negotiate_from(STPSpecClass* endpoint, const StpPeerVocabulary& v) {
    // The message is a temporary that dies at the end of this statement. The names, ids and stamps
    // the tests read afterwards must therefore not depend on its buffer.
    endpoint->receiveNegotiate(control_from_peer(CTL_MID_NEGOTIATE, stp_peer_negotiate_text(v)).get());
}

// Owns one reference on an endpoint for a test.
struct Released {
    // Takes over the reference that creation gave and adds none, so getRefCount() still reads 1
    // under a Released. Declare it right after the endpoint: locals declared later, such as a
    // retry condition, are then destroyed before the last reference goes.
    explicit Released(STPSpecClass* e) : endpoint(e) {}
    ~Released() { endpoint->release(); }
    STPSpecClass* endpoint;
};

TEST(STPSpecClassLifetime, LastReleaseDeletesOnceAndLateCallsDoNothing) {
    int deletions = 0;
    // Releases and references taken from inside the destructor must be
    // ignored.
    class Reentrant : public ProbeEndpoint {
    public:
        using ProbeEndpoint::ProbeEndpoint;
        // The base parts are still alive while this body runs, so the calls are legal, but the
        // count has already reached zero. One addRef and two releases would bring it to zero again
        // if they were counted, and a second delete would follow. The deletion counter staying at
        // 1 rules that out.
        ~Reentrant() override {
            addRef();
            release();
            release();
        }
    };
    auto* endpoint = new Reentrant(&deletions);
    // The count goes 1 on creation, 2 here, 1 after the first release and 0 after the last, and
    // only that final step may delete.
    endpoint->addRef();
    endpoint->release();
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
    endpoint->release();
    EXPECT_EQ(deletions, 1);
}

TEST(STPSpecClassLifetime, NamesAndLabelsFollowTheTransport) {
    auto* endpoint = new ProbeEndpoint();
    Released hold(endpoint);
    // Without a transport the log name ends in an address that differs from run to run, so only
    // the prefix is compared. The labels show question marks in place of both ids.
    EXPECT_EQ(std::string(endpoint->getLogName()).rfind("Uninitialized STPSpecClass: 0x", 0), 0u);
    EXPECT_STREQ(endpoint->sendLabel(probe::kTell), "Probe[?,?]::send_Tell");
    EXPECT_STREQ(endpoint->receiveLabel(0), "Probe[?,?]::msg_Echo");

    STPTransport* transport = new STPTransport();
    // Zero for both ids asks for the defaults, which turn out as local 1 and remote 2. The labels
    // must be built anew here, since those read above still held question marks.
    endpoint->setTransport(transport, 0, 0, 3);
    EXPECT_EQ(endpoint->getLocalId(), 1);
    EXPECT_EQ(endpoint->getRemoteId(), 2);
    EXPECT_STREQ(endpoint->getLogName(), "STP__Probe [1,2]");
    EXPECT_STREQ(endpoint->receiveLabel(0), "Probe[1,2]::msg_Echo");
    EXPECT_STREQ(endpoint->sendLabel(probe::kAsk), "Probe[1,2]::send_Ask");
    // One reference belongs to this test and one to the endpoint.
    EXPECT_EQ(transport->getRefCount(), 2);

    // Setting the same transport again with explicit ids changes every label but must not add a
    // second reference. If it did, the count would read 3 here and the transport would outlive its
    // last user.
    endpoint->setTransport(transport, 5, 6, 3);
    EXPECT_STREQ(endpoint->getLogName(), "STP__Probe [5,6]");
    EXPECT_STREQ(endpoint->receiveLabel(1), "Probe[5,6]::msg_Notice");
    EXPECT_EQ(transport->getRefCount(), 2);

    // Detaching gives back the endpoint's reference. Zero ids mean the defaults here as well, so
    // the local id returns to 1 rather than staying at the 5 set before.
    endpoint->setTransport(nullptr, 0, 0, 0);
    EXPECT_EQ(transport->getRefCount(), 1);
    EXPECT_EQ(endpoint->getTransport(), nullptr);
    EXPECT_EQ(endpoint->getLocalId(), 1);
    transport->release();
}

// The endpoint's own log writes nowhere itself: its lines are worth
// building only while the per-thread log keeps string records. A log the
// owner set is always written to.
TEST(STPSpecClassLogs, OwnLogLinesAreBuiltOnlyWhileSomethingKeepsThem) {
    // kNone clears the string sink, kDefault leaves the one that was installed before the test,
    // and kCustom puts in a function of the test's own.
    enum Sink { kNone, kDefault, kCustom };
    struct Row {
        int line;
        Sink sink;
        bool messageHook;
        bool ownersLog;
        // The expected outcome: true means both getters hand out the log, false means both return
        // null so that callers can skip building the line.
        bool kept;
    };
    // The fourth row is the least obvious: a message hook alone keeps nothing when there is no
    // sink to call it. The last two rows show that an owner's log wins whatever the sink is.
    const Row rows[] = {
        {__LINE__, kDefault, false, false, false}, {__LINE__, kDefault, true, false, true},
        {__LINE__, kCustom, false, false, true},   {__LINE__, kNone, true, false, false},
        {__LINE__, kNone, false, true, true},      {__LINE__, kDefault, false, true, true},
    };
    auto* endpoint = new ProbeEndpoint();
    Released hold(endpoint);
    STPLog ownersLog;
    // Sink and hook are shared beyond this test, so both are saved here and put back within each
    // row.
    const UTLogSink savedSink = ut_log_sink;
    const gen_log_string_fn savedHook = gen_log_string_hook;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ut_log_sink.logString = savedSink.logString;
        if (row.sink == kNone) ut_log_sink.logString = nullptr;
        if (row.sink == kCustom) ut_log_sink.logString = [](const char*, const char*) {};
        gen_log_string_hook = nullptr;
        if (row.messageHook) gen_log_string_hook = [](const char*, const char*) {};
        endpoint->setLog(row.ownersLog ? &ownersLog : nullptr);
        // All three answers are taken while the row's sink and hook are in place and stored in
        // locals. The globals are restored before the checks, so the checks themselves never run
        // with the row's settings.
        const bool keeps = ut_log_keeps_strings();
        STPLog* send = endpoint->sendLogIfKept();
        STPLog* receive = endpoint->receiveLogIfKept();
        ut_log_sink = savedSink;
        gen_log_string_hook = savedHook;
        // The default sink keeps strings only when a message hook is present, a custom sink does
        // so regardless, and no sink never does.
        EXPECT_EQ(keeps, row.sink != kNone && (row.sink == kCustom || row.messageHook));
        EXPECT_EQ(send, row.kept ? endpoint->getSendLog() : nullptr);
        EXPECT_EQ(receive, row.kept ? endpoint->getReceiveLog() : nullptr);
    }
    // ownersLog is declared after hold and so is destroyed first. Without this line the endpoint
    // would be released while still pointing at a dead log.
    endpoint->setLog(nullptr);
}

TEST(STPSpecClassLifetime, OwnersRetryHandlerSurvivesANewTransport) {
    auto* endpoint = new ProbeEndpoint();
    Released hold(endpoint);
    auto* mine = new TimeoutSTPRetryHandler(nullptr, 100);
    endpoint->setRetryHandler(mine);
    STPTransport* transport = new STPTransport();
    endpoint->setTransport(transport, 0, 0, 0);
    // The comparison is by pointer: setTransport must leave a handler that the owner chose in
    // place, even though this one was made with a null transport.
    EXPECT_EQ(endpoint->getRetryHandler(), mine);
    endpoint->setTransport(nullptr, 0, 0, 0);
    transport->release();
}

TEST(STPSpecClassLifetime, DefaultRetryHandlerFollowsTheTransport) {
    auto* endpoint = new ProbeEndpoint();
    Released hold(endpoint);
    // getRetryHandler() returns the general handler type, which has to be cast to reach
    // getTransport(). The null check guards the call that follows, should the default be of some
    // other type.
    auto* before = dynamic_cast<STPRetryHandler*>(endpoint->getRetryHandler());
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->getTransport(), nullptr);
    STPTransport* transport = new STPTransport();
    endpoint->setTransport(transport, 0, 0, 0);
    // The handler is fetched again rather than read through the earlier pointer, because setting a
    // transport may replace the default handler and leave that pointer stale.
    auto* after = dynamic_cast<STPRetryHandler*>(endpoint->getRetryHandler());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->getTransport(), transport);
    endpoint->setTransport(nullptr, 0, 0, 0);
    transport->release();
}

TEST(STPSpecClassLookup, FindReceivableMatchesWholeNamesOnly) {
    // Echo is a prefix of EchoAll, so a lookup that compared only the shorter of the two lengths
    // would mix up ids 0 and 1.
    static const ProtocolMessageEntry receive[] = {{"Echo", "", 0, 1}, {"EchoAll", "", 1, 1}, {"Notice", "", 2, 2}};
    const STPSpecInterface spec = {"L", "l", "", 0, nullptr, 0, receive, 3, nullptr, 0};
    auto* endpoint = new TestSpecEndpoint(spec);
    Released hold(endpoint);
    // length is that of the word to look up, and text may run on behind it. "EchoAllX" with length
    // 7 therefore finds EchoAll, while "EchoA" with length 5 finds nothing. A zero or negative
    // length must give -1 instead of matching every name.
    struct Case {
        int line;
        const char* text;
        int32_t length;
        int32_t id;
    } cases[] = {
        {__LINE__, "Echo __action:0x1", 4, 0},
        {__LINE__, "EchoAll", 7, 1},
        {__LINE__, "EchoAllX", 7, 1},
        {__LINE__, "Ech", 3, -1},
        {__LINE__, "EchoA", 5, -1},
        {__LINE__, "Echo", 0, -1},
        {__LINE__, "Echo", -1, -1},
        {__LINE__, "Notice", 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(endpoint->findReceivable(c.text, c.length), c.id);
    }
    EXPECT_STREQ(endpoint->receivableName(2), "Notice");
    // An id just past the end or below zero yields an empty string, not null, so callers can print
    // the result without a check.
    EXPECT_STREQ(endpoint->receivableName(3), "");
    EXPECT_STREQ(endpoint->receivableName(-1), "");
}

TEST(STPSpecClassMerge, PeerTagsAndMessagesMergeIntoTheMaps) {
    auto* endpoint = new TestSpecEndpoint(kMerge);
    Released hold(endpoint);
    // Before negotiation the two maps start differently: fields are unmapped at -1, while messages
    // map to their own index.
    ASSERT_EQ(endpoint->peerFieldId(0), -1);
    EXPECT_EQ(endpoint->sendRecord(1)->peerId, 1);  // its own index before negotiation

    // The peer's tags a, c, d have ids 0, 1, 2, so local a maps to 0, b to -1 and c to 1, and d
    // has no local counterpart. Abort takes the peer's id 5. Beta and Gamma are not offered and
    // drop to -1. Zeta is unknown locally and goes to the extra list.
    negotiate_from(endpoint, vocabulary({"a", "c", "d"}, {{"Abort", 5, 0x2, ""}, {"Zeta", 9, 0x1, ""}}));

    EXPECT_TRUE(endpoint->isNegotiated());
    EXPECT_STREQ(endpoint->getPeerName(), "other");
    EXPECT_STREQ(endpoint->getPeerVersionStamp(), "Other 2");
    EXPECT_EQ(endpoint->peerFieldId(0), 0);   // a
    EXPECT_EQ(endpoint->peerFieldId(1), -1);  // b
    EXPECT_EQ(endpoint->peerFieldId(2), 1);   // c
    EXPECT_EQ(endpoint->sendRecord(0)->peerId, 5);
    EXPECT_EQ(endpoint->sendRecord(0)->flags, 0x2u);
    EXPECT_EQ(endpoint->sendRecord(1)->peerId, -1);
    EXPECT_EQ(endpoint->sendRecord(2)->peerId, -1);
    ASSERT_EQ(endpoint->extraPeerMessages().size(), 1u);
    EXPECT_EQ(endpoint->extraPeerMessages()[0].name, "Zeta");
    EXPECT_EQ(endpoint->extraPeerMessages()[0].peerId, 9);
    EXPECT_EQ(endpoint->extraPeerMessages()[0].peerFlags, 0x1u);
    // Negotiation brings only names, ids and flags; a signature arrives later with the interface
    // reply.
    EXPECT_FALSE(endpoint->extraPeerMessages()[0].hasSignature);
}

TEST(STPSpecClassMerge, SecondNegotiationStartsFromEmptyMaps) {
    auto* endpoint = new TestSpecEndpoint(kMerge);
    Released hold(endpoint);
    // Abort arrives here with flags 0x6 where the table has 0x2. The second list leaves Abort out,
    // so a merge that did not reset first would still show id 5 and flags 0x6 afterwards.
    negotiate_from(endpoint, vocabulary({"a", "c", "d"}, {{"Abort", 5, 0x6, ""}, {"Zeta", 9, 0x1, ""}}));
    negotiate_from(endpoint, vocabulary({"b"}, {{"Gamma", 4, 0x2, ""}, {"Zeta", 8, 0x1, ""}}));

    EXPECT_EQ(endpoint->peerFieldId(0), -1);
    EXPECT_EQ(endpoint->peerFieldId(1), 0);
    EXPECT_EQ(endpoint->peerFieldId(2), -1);
    EXPECT_EQ(endpoint->sendRecord(0)->peerId, -1);
    EXPECT_EQ(endpoint->sendRecord(0)->flags, 0x2u);  // the generated flags again
    EXPECT_EQ(endpoint->sendRecord(2)->peerId, 4);
    // Zeta is in both lists and must appear once, with the newer id 8; appending without clearing
    // would leave two entries.
    ASSERT_EQ(endpoint->extraPeerMessages().size(), 1u);
    EXPECT_EQ(endpoint->extraPeerMessages()[0].peerId, 8);
}

TEST(STPSpecClassMerge, MalformedOrUnorderedListsMatchWhatTheyCan) {
    struct Case {
        int line;
        const char* body;
        // The expected peer ids: mapA to mapC for the local fields, then the two send records,
        // with -1 for no match. extras is the expected length of the extra list.
        int32_t mapA, mapB, mapC;
        int32_t abortId, betaId;
        size_t extras;
    } cases[] = {
        // Out of order: "c" before "a" hides "a".
        {__LINE__, "name:x vstamp:\"v\" flags:0x0 tags:(0x2 )[ c a  ] msgs:(0x0 )[  ] ", -1, -1, 0, -1, -1, 0},
        // A count larger than the list.
        {__LINE__, "name:x vstamp:\"v\" flags:0x0 tags:(0xffffff )[ a b ", 0, 1, -1, -1, -1, 0},
        // No brackets at all, and records without braces.
        {__LINE__, "name:x tags:(0x5 ) msgs:(0x3 )[ id:0x1 name:Abort ] ", -1, -1, -1, -1, -1, 0},
        // Records with empty names are skipped.
        {__LINE__, "msgs:(0x3 )[ { id:0x1 name: } { id:0x7 name:Beta flags:0x1 } ] ", -1, -1, -1, -1, 7, 0},
        // An array without its count reads as empty; a truncated record.
        {__LINE__, "tags:[ a ] msgs:(0x2 )[ { id:0x3 name:Abort", -1, -1, -1, 3, -1, 0},
        // Nothing at all.
        {__LINE__, "", -1, -1, -1, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto* endpoint = new TestSpecEndpoint(kMerge);
        Released hold(endpoint);
        // Keeps whatever is written to stderr during the malformed input out of the test's output.
        CaptureStderr quiet;
        endpoint->receiveNegotiate(control_from_peer(CTL_MID_NEGOTIATE, c.body).get());
        // Even an empty body completes the negotiation: bad input costs matches, but does not
        // leave the endpoint waiting.
        EXPECT_TRUE(endpoint->isNegotiated());
        EXPECT_EQ(endpoint->peerFieldId(0), c.mapA);
        EXPECT_EQ(endpoint->peerFieldId(1), c.mapB);
        EXPECT_EQ(endpoint->peerFieldId(2), c.mapC);
        EXPECT_EQ(endpoint->sendRecord(0)->peerId, c.abortId);
        EXPECT_EQ(endpoint->sendRecord(1)->peerId, c.betaId);
        EXPECT_EQ(endpoint->extraPeerMessages().size(), c.extras);
    }
}

TEST(STPSpecClassMerge, LocalNegotiationMapsEverythingToItself) {
    auto* endpoint = new TestSpecEndpoint(kMerge);
    Released hold(endpoint);
    // A lopsided negotiation goes first so that the local one has something to overwrite: c is
    // mapped to 0, all three messages are at -1 and Zeta is an extra. Starting from a fresh
    // endpoint would not show that these are cleared.
    negotiate_from(endpoint, vocabulary({"c"}, {{"Zeta", 9, 0x1, ""}}));
    endpoint->negotiateLocal(nullptr);
    EXPECT_TRUE(endpoint->isNegotiated());
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(endpoint->peerFieldId(i), i);
        EXPECT_EQ(endpoint->sendRecord(i)->peerId, i);
    }
    EXPECT_TRUE(endpoint->extraPeerMessages().empty());
}

TEST(STPSpecClassMerge, InterfaceReplyFillsSignatures) {
    auto* endpoint = new TestSpecEndpoint(kMerge);
    Released hold(endpoint);
    // Leaves one known message, Beta, and one extra, Zeta, so that the reply can fill a signature
    // in both places.
    negotiate_from(endpoint, vocabulary({"a"}, {{"Beta", 1, 0x1, ""}, {"Zeta", 9, 0x1, ""}}));
    STPMessage out(2, 1, STP_TYPE_REPLY, -1, 2, 0, 0, 1);
    // Four records with different fates: Beta updates a send record, Omega is known to neither
    // list and is ignored rather than added, the nameless one is skipped, and Zeta fills the extra
    // entry. The skipped records must not stop the walk, as Zeta comes last.
    out.bytes.putText(
        "msgs:(0x4 )[ { name:Beta fmt:\"y:%u8% \"  } { name:Omega fmt:\"\"  } { name: fmt:\"z\" } "
        "{ name:Zeta fmt:\"q:%str% \"  }  ] ");
    endpoint->mergeInterface(receive(out).get());
    EXPECT_TRUE(endpoint->isInterfaceReceived());
    // The peer's text differs from the "x:%u4% " in the local table, so this check can only pass
    // if the reply's signature was taken.
    EXPECT_STREQ(endpoint->sendRecord(1)->signature, "y:%u8% ");
    EXPECT_STREQ(endpoint->sendRecord(0)->signature, "");
    ASSERT_EQ(endpoint->extraPeerMessages().size(), 1u);
    EXPECT_TRUE(endpoint->extraPeerMessages()[0].hasSignature);
    EXPECT_EQ(endpoint->extraPeerMessages()[0].signature, "q:%str% ");
}

TEST(STPSpecClassMerge, InterfaceAnswerWithoutReceivableMessages) {
    auto* endpoint = new TestSpecEndpoint(kMerge);
    Released hold(endpoint);
    STPMessage reply(1, 2, STP_TYPE_REPLY, -1, 2, 0, 0, 1);
    endpoint->answerInterface(nullptr, &reply);
    // The body starts right behind the header and its length comes from the write offset, so the
    // comparison covers every byte written and needs no terminator.
    const std::string text(reinterpret_cast<const char*>(reply.bytes.begin) + STP_HEADER_BYTES,
                           static_cast<size_t>(reply.bytes.writeOffset() - STP_HEADER_BYTES));
    EXPECT_EQ(text, "msgs:(0x0 )[  ] ");
}

TEST(STPSpecClassSync, SecondSyncBeforeTheFirstIsConsumedWarnsOnce) {
    auto* endpoint = new ProbeEndpoint();
    Released hold(endpoint);
    CaptureStderr err;
    endpoint->receiveSync();
    EXPECT_TRUE(endpoint->isSyncReceived());
    // The pending synchronize is a flag and not a count: the second one changes no state and only
    // produces the warning.
    endpoint->receiveSync();
    const std::string text = err.text();
    EXPECT_TRUE(endpoint->isSyncReceived());
    const std::string warning = "Received synchronize when we already have a pending unhandled synchronize.";
    const size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching on from just past the first hit proves that the warning was not written twice.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
}

TEST(STPSpecClassConnection, ConnectionDownEndsRetriesAndCallsTheHookOnce) {
    auto* endpoint = new ProbeEndpoint();
    Released hold(endpoint);
    // The condition holds a reference of its own, hence the count of 2. It allows retries until
    // the endpoint is marked down.
    STP_RetryCondition condition(endpoint);
    EXPECT_EQ(endpoint->getRefCount(), 2);
    EXPECT_TRUE(condition.mayRetry());
    endpoint->markConnectionDown();
    // Marking down twice is harmless: the state stays down and the hook, counted in downCalls,
    // does not run again.
    endpoint->markConnectionDown();
    EXPECT_FALSE(condition.mayRetry());
    EXPECT_TRUE(endpoint->isConnectionDown());
    EXPECT_EQ(endpoint->downCalls, 1);
}

TEST(STPSpecClassSend, HeaderFlagsOfSentMessages) {
    // The table's bits are not copied as they are: 0x1 and 0x2 stay, 0x4 becomes 0x8, 0x10 becomes
    // 0x20 and 0x100 is dropped. For 0x16, that is 0x10, 0x4 and 0x2, the header gets 0x20, 0x8
    // and 0x2, or 0x2a.
    struct Case {
        int line;
        uint32_t table;
        uint32_t header;
    } cases[] = {
        {__LINE__, 0x1, 0x1},   {__LINE__, 0x2, 0x2},    {__LINE__, 0x6, 0x0a},   {__LINE__, 0x11, 0x21},
        {__LINE__, 0x12, 0x22}, {__LINE__, 0x102, 0x2}, {__LINE__, 0x16, 0x2a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(stp_spec_header_flags(c.table), c.header);
    }
}

}  // namespace
