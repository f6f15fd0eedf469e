// The DBServ1 send operations against a front end on loopback: header
// flags, fields under the target's ids, the SEND and RECV lines, replies
// read under the front end's ids, no reply, and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/dbserv1_link.h"

namespace {

// Words of a "{}" body field of a request the front end received.
std::string body_words(StpPeerFields& f, const char* name, int words) {
    // The value from enter() goes back to leave(), so that fields outside the nested one can be
    // read by name afterwards.
    const uint64_t saved = f.enter(name);
    std::string out;
    // The words are taken raw from the current position, with no names or type tags between them,
    // so the caller must give the exact length: 4 for a tcs_id, 2 for an address.
    for (int i = 0; i < words; ++i) out += (i ? " " : "") + std::to_string(f.message()->bytes.getU32());
    f.leave(saved);
    return out;
}

// Fixture that joins the link under test with recorded answers. A test that registers handlers
// does so between start() and negotiateBoth(), and only then sends.
class DBServ1Send : public DBServ1Link, public PeerAnswers {
public:
    // What the front end's handler for `message` saw, and its answer.
    void frontEndAnswers(const std::string& message, std::function<std::string(StpPeerFields&)> read,
                         std::function<void(StpPeerFields*)> answer = nullptr) {
        // The handler is bound to the peer that exists at this moment. After another start() it
        // has to be registered again on the new peer.
        answerOn(peer.get(), message, std::move(read), std::move(answer));
    }
};

// Table of sends that expect no reply. Each row gives the call, a reader run in the front end's
// handler, the text that reader must produce, the header flags and the exact log line. The flags
// depend on the message: 0x22 for some rows, 0x2 for others.
TEST_F(DBServ1Send, OneWayMessagesCarryTheirFlagsFieldsAndSendLine) {
    const std::vector<OneWaySendCase<DBServ1_target_Impl>> cases = {
        {__LINE__, "UserMessage", [](DBServ1_target_Impl* t, STPStatus* s) { t->send_UserMessage("hello", true, nullptr, s); },
         [](StpPeerFields& f) { return f.getString("str"); }, "hello", 0x22, "SEND: UserMessage: str:\"hello\""},
        // A null text goes out as a null string and is logged as "".
        {__LINE__, "UserMessage", [](DBServ1_target_Impl* t, STPStatus* s) { t->send_UserMessage(nullptr, true, nullptr, s); },
         [](StpPeerFields& f) { return f.has("str") ? "[" + f.getString("str") + "]" : std::string("absent"); },
         "[]", 0x22, "SEND: UserMessage: str:\"\""},
        {__LINE__, "ShowAddress",
         [](DBServ1_target_Impl* t, STPStatus* s) {
             // The low word comes first, both here and on the wire, while the log prints the high
             // word first: {0x2000, 0x1} is read back as "8192 1" and logged as 0000000100002000.
             gadr_t a{0x2000, 0x1};
             t->send_ShowAddress(5, TCS_ID::threadId(3), a, true, nullptr, s);
         },
         [](StpPeerFields& f) {
             // The id of thread 3 travels as the four words 3 0 9 0, although the log shows only
             // the number and the kind.
             return std::to_string(f.getInt32("pid")) + " / " + body_words(f, "tcs_id", 4) + " / " +
                    body_words(f, "address", 2);
         },
         "5 / 3 0 9 0 / 8192 1", 0x2, "SEND: ShowAddress: pid:0x5, tcs_id:(0x00000003, Thread), address:0000000100002000"},
        // Queued only: it leaves when the transport next writes.
        {__LINE__, "RewindscopeTimestampChanged",
         [](DBServ1_target_Impl* t, STPStatus* s) {
             // The timestamp needs more than 32 bits, so a cut to one word would not give
             // 78187493520. The null core_times also covers a null string between two set ones.
             t->send_RewindscopeTimestampChanged(0x1234567890ull, "p", nullptr, "fwd", false, nullptr, s);
         },
         [](StpPeerFields& f) {
             // The brackets make an empty core_times visible in the expected text.
             return std::to_string(f.getInt64("timestamp")) + " " + f.getString("position_string") + " [" +
                    f.getString("core_times") + "] " + f.getString("direction");
         },
         "78187493520 p [] fwd", 0x22,
         "SEND: RewindscopeTimestampChanged: timestamp:0x1234567890, position_string:\"p\", core_times:\"\", "
         "direction:\"fwd\""},
        {__LINE__, "Abort", [](DBServ1_target_Impl* t, STPStatus* s) { t->send_Abort(true, nullptr, s); },
         [](StpPeerFields&) { return std::string("called"); }, "called", 0x2, "SEND: Abort: "},
        {__LINE__, "TracesplitDone",
         [](DBServ1_target_Impl* t, STPStatus* s) { t->send_TracesplitDone(7, true, nullptr, s); },
         [](StpPeerFields& f) { return std::to_string(f.getInt8("tracesplit_died")); }, "7", 0x2,
         "SEND: TracesplitDone: tracesplit_died:0x7"},
    };
    // The lambda builds a new link for each row, because one fixture object serves the whole
    // table.
    expect_one_way_sends(*this, cases, "DBServ1[1,2]::send_", [this](const std::string& message, const auto& read) {
        // Called by hand here and once more by gtest at the end, so TearDown() must cope with
        // repeated calls, and with the first row, where this test has not started a link yet.
        TearDown();
        start(peerVocabulary());
        frontEndAnswers(message, read);
        negotiateBoth();
    });
}

// The result is reduced to a flag: a nonzero reply byte gives 1. The 0x80 row has its top bit set,
// so passing the byte through or widening it with its sign would give something other than 1.
TEST_F(DBServ1Send, IsTargetSupportedAnswersExactlyZeroOrOne) {
    struct Case {
        int line;
        uint8_t replyByte;
        uint8_t result;
    } cases[] = {{__LINE__, 0, 0}, {__LINE__, 1, 1}, {__LINE__, 0x80, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        start(peerVocabulary());
        // The answer captures c by reference. That holds because the request is sent and answered
        // within the same pass of the loop.
        frontEndAnswers(
            "IsTargetSupported",
            [](StpPeerFields& f) {
                return std::to_string(f.getInt32("type")) + " " + f.getString("whichName") + " " +
                       std::to_string(f.getInt32("whichId"));
            },
            [&c](StpPeerFields* reply) { reply->putInt8("result", c.replyByte); });
        negotiateBoth();
        TraceHooks hooks;
        // 9 is neither valid result, so an out parameter that was not written fails the check.
        uint8_t result = 9;
        STPStatus status;
        // This send waits for its reply, so result and the recorded request can be checked
        // straight after it, without serviceUntil().
        endpoint->send_IsTargetSupported(3, "arm", 5, &result, nullptr, &status);
        EXPECT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(seen(), "3 arm 5");
        EXPECT_EQ(peer->received().back().flags, 0x1u);
        // The RECV line logs the reduced value, not the byte received: a reply of 0x80 appears as
        // result:0x1.
        EXPECT_EQ(trace_entries("log "),
                  (std::vector<std::string>{"log SEND: IsTargetSupported: type:0x3, whichName:\"arm\", whichId:0x5",
                                            "log RECV: IsTargetSupported: result:0x" + std::to_string(c.result)}));
    }
}

// Both sides know the names but number them differently, so a send that read a reply under its own
// ids would miss the fields or pick the wrong ones. One reply of each shape is covered: plain
// integers, a record with arrays, a bare address and an empty body.
TEST_F(DBServ1Send, RepliesAreReadUnderTheFrontEndsIds) {
    // The front end lacks the first dictionary name: every id differs.
    start(peerVocabulary("RFU"));
    frontEndAnswers(
        "GetExpVal", [](StpPeerFields& f) { return f.getString("exp"); },
        [](StpPeerFields* reply) {
            reply->putInt32("val", 42);
            reply->putInt32("result", 1);
        });
    // The Query handler needs the peer itself to look up an id. The raw pointer stays good because
    // this test does not replace the peer.
    StpTestPeer* far = peer.get();
    peer->onMessage("Query", [far](StpPeerFields& request, StpPeerFields* reply) {
        const int32_t mark = reply->beginRecord("val");
        // The pid is echoed as type, so the 11 checked below shows that the request was read
        // correctly too.
        reply->putInt32("type", request.getInt32("pid"));
        reply->putInt32("numInt", 2);
        const uint32_t ints[2] = {5, 6};
        // putBytes() works on the message directly and takes an id instead of a name, hence
        // ownFieldId(). The last two arguments are the element count and the element size in
        // bytes.
        reply->message()->putBytes(far->ownFieldId("iArgs"), ints, 2, 4);
        reply->putListCount("numStr", 1);
        // List elements share one fixed id, so no lookup by name is needed here.
        reply->message()->putString(STP_FIELD_ID_LIST_ELEMENT, "arg");
        reply->end(mark);
    });
    peer->onMessage("GetSymAdr", [](StpPeerFields&, StpPeerFields* reply) {
        const int32_t mark = reply->beginRecord("result");
        // An address is two bare words inside its record, low word first: 0x4000 then 0x2 is
        // logged as 0000000200004000.
        reply->message()->bytes.putU32(0x4000);
        reply->message()->bytes.putU32(0x2);
        reply->end(mark);
    });
    peer->onMessage("KorvaCmd", [](StpPeerFields& request, StpPeerFields* reply) {
        const uint64_t saved = request.enter("req");
        // A handler cannot fail the test directly, so it reports through the result: 3 if the
        // nested request was read as sent, 4 otherwise.
        const bool asked = request.getInt8("type") == 2 && request.getString("cmd") == "ls";
        request.leave(saved);
        reply->putInt32("result", asked ? 3 : 4);
    });
    peer->onMessage("Refresh", [](StpPeerFields&, StpPeerFields*) {});
    negotiateBoth();
    TraceHooks hooks;
    uint32_t val = 0;
    uint32_t result = 0;
    STPStatus status;
    endpoint->send_GetExpVal("x+1", &val, &result, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(val, 42u);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(seen(), "x+1");

    endpoint->send_Refresh(nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;

    QUERY_VALUE request;
    query_value_init(&request);
    request.type = 1;
    QUERY_VALUE answer;
    // The answer is passed without an init call, since send_Query() empties its out value before
    // it waits.
    endpoint->send_Query(11, TCS_ID::threadId(11), request, &answer, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(answer.type, 11u);
    // These counts are asserted, not just expected, because the next line indexes the array.
    ASSERT_EQ(answer.numInt, 2u);
    EXPECT_EQ(answer.iArgs[1], 6u);
    ASSERT_EQ(answer.numStr, 1u);
    EXPECT_STREQ(answer.sArgs[0], "arg");
    // The arrays filled in from the reply belong to the caller, who has to release them.
    query_value_destroy(&answer);

    gadr_t address{1, 1};
    // The same variable is input and output. The log below shows that the old value,
    // 0000000100000001, is what went out.
    endpoint->send_GetSymAdr("main", address, &address, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(address.low, 0x4000u);
    EXPECT_EQ(address.high, 0x2u);

    COMMAND_REQUEST command{2, const_cast<char*>("ls")};
    uint32_t korva_result = 0;
    endpoint->send_KorvaCmd(1, TCS_ID::threadId(1), command, &korva_result, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(korva_result, 3u);

    EXPECT_EQ(trace_entries("log "),
              (std::vector<std::string>{
                  "log SEND: GetExpVal: exp:\"x+1\"", "log RECV: GetExpVal: val:0x2a, result:0x1",
                  "log SEND: Refresh: ", "log RECV: Refresh: ",
                  "log SEND: Query: pid:0xb, tcs_id:(0x0000000b, Thread), req:{type:0x1 opt:0x0 numInt:0x0 iArgs: "
                  "numStr:0x0 sArgs:}",
                  "log RECV: Query: val:{type:0xb opt:0x0 numInt:0x2 iArgs:0x5, 0x6,  numStr:0x1 sArgs:\"arg\", }",
                  "log SEND: GetSymAdr: name:\"main\", pcCntx:0000000100000001",
                  "log RECV: GetSymAdr: result:0000000200004000",
                  "log SEND: KorvaCmd: pid:0x1, tcs_id:(0x00000001, Thread), req:{type:0x2 cmd:\"ls\"}",
                  "log RECV: KorvaCmd: result:0x3"}));
    // Each traced entry must have its exit, whatever the shape of the reply.
    EXPECT_EQ(trace_entries("enter ").size(), trace_entries("leave").size());
}

}  // namespace

namespace {

TEST_F(DBServ1Send, WithoutAReplyTheOutParametersKeepTheirInitialValues) {
    start(peerVocabulary());
    for (const char* name : {"Query", "GetSymAdr"}) {
        // The handler runs but holds back its reply, so the sends below can end only through their
        // retry handler.
        peer->onMessage(name, [](StpPeerFields&, StpPeerFields* reply) { reply->withhold(); });
    }
    negotiateBoth();
    // The replies never come: each wait ends after 100 ms.
    TimeoutSTPRetryHandler brief(transport, 100);
    TraceHooks hooks;
    STPStatus status;
    QUERY_VALUE val;
    // A nonzero start value shows whether the send clears the record. The pointers are null, so
    // clearing drops no memory.
    val.type = 7;
    val.numInt = 0;
    val.iArgs = nullptr;
    val.numStr = 0;
    val.sArgs = nullptr;
    endpoint->send_Query(1, TCS_ID_INVALID, val, &val, &brief, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_EQ(val.type, 0u);  // emptied first
    EXPECT_EQ(val.iArgs, nullptr);
    // Start from a fresh status, so that the timeout checked next belongs to the second call.
    status = STPStatus();
    gadr_t address{5, 6};
    // Unlike send_Query(), this call does not clear its out value first, so on a timeout the
    // caller still has 5 and 6.
    endpoint->send_GetSymAdr("main", address, &address, &brief, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_EQ(address.low, 5u);  // as the caller set it
    EXPECT_EQ(address.high, 6u);
    EXPECT_EQ(trace_entries("enter ").size(), 2u);
    EXPECT_EQ(trace_entries("leave").size(), 2u);
    EXPECT_TRUE(trace_entries("log RECV").empty());
    // A call that timed out must leave no pending entry and no extra reference on the endpoint.
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
}

// The first callback rebuilds the link with a front end that lacks the given message. The second
// makes the call and reports whether both out values went from 9 to 0, which must hold even when
// nothing is sent.
TEST_F(DBServ1Send, RefusedSendsReachNothingAndLeaveOutValuesAtTheirStart) {
    expect_refused_sends(
        *this, "GetExpVal",
        [this](const char* missingMessage) {
            TearDown();
            start(peerVocabulary("", missingMessage));
        },
        [this](STPStatus* status) {
            uint32_t val = 9;
            uint32_t result = 9;
            endpoint->send_GetExpVal("x", &val, &result, nullptr, status);
            return val == 0 && result == 0;
        });
}

}  // namespace

namespace {

TEST_F(DBServ1Send, StatusAndEntityNotificationsCarryTheirRecords) {
    start(peerVocabulary());
    frontEndAnswers("StatusChangedEvent", [](StpPeerFields& f) {
        std::string out = std::to_string(f.getInt32("pid")) + " " + std::to_string(f.getInt8("cacheValue"));
        // Each nested record is left before the next is entered, because the three are siblings in
        // the message body.
        uint64_t saved = f.enter("xtra");
        out += " which=" + std::to_string(f.getInt32("which")) + " minor=" + std::to_string(f.getInt32("minor"));
        f.leave(saved);
        saved = f.enter("reg_value_pairs");
        out += " pairs=" + std::to_string(f.getInt32("count"));
        f.leave(saved);
        saved = f.enter("statuses");
        out += " statuses=" + std::to_string(f.getInt32("count"));
        f.leave(saved);
        return out;
    });
    negotiateBoth();
    TraceHooks hooks;
    TCS_XTRA xtra;
    tcs_xtra_init(&xtra);
    xtra.minor = 4;
    xtra.haveMinor = 1;
    uint32_t pairs[2] = {1, 2};
    // The array only points at the local pairs, which must outlive the send.
    U32_ARRAY reg_value_pairs{2, pairs};
    TCS_STATUS_REPORT_LIST statuses;
    tcs_status_report_list_init(&statuses);
    STPStatus status;
    endpoint->send_StatusChangedEvent(5, 1, xtra, reg_value_pairs, statuses, true, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    // The send does not wait for the front end, so the link is serviced until the handler has run.
    // Without this, seen() could be read too early.
    ASSERT_TRUE(serviceUntil([&] { return answered(); }));
    // which is taken from the record, as tcs_xtra_init() chooses it and not this test.
    EXPECT_EQ(seen(), "5 1 which=" + std::to_string(xtra.which) + " minor=4 pairs=2 statuses=0");
    EXPECT_EQ(peer->received().back().flags, 0x22u);
    const std::vector<std::string> lines = trace_entries("log ");
    ASSERT_EQ(lines.size(), 1u);
    // A match at position 0 makes this a prefix check. Only the start and the end of the line are
    // compared, which leaves the inside of xtra open.
    EXPECT_EQ(lines[0].rfind("log SEND: StatusChangedEvent: pid:0x5, cacheValue:0x1, xtra:{which:", 0), 0u);
    EXPECT_NE(lines[0].find("}, reg_value_pairs:{count:0x2 data:0x1, 0x2, }, statuses:{count:0x0 data:}"),
              std::string::npos);
    tcs_xtra_destroy(&xtra);
}

TEST_F(DBServ1Send, PushTakesTheEntityArrayByReference) {
    start(peerVocabulary());
    frontEndAnswers("Push", [](StpPeerFields& f) {
        const uint64_t saved = f.enter("entity_array");
        const std::string out = "entities=" + std::to_string(f.getInt32("count"));
        f.leave(saved);
        return out;
    });
    negotiateBoth();
    TCS_ENTITY_ARRAY array;
    // One entity is enough to tell a filled array from an empty one in the count that the front
    // end reads.
    array.append(TCS_ENTITY(TCS_ID::threadId(4), TCS_ID_INVALID, false, false));
    STPStatus status;
    endpoint->send_Push(array, true, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(serviceUntil([&] { return answered(); }));
    EXPECT_EQ(seen(), "entities=1");
    EXPECT_EQ(peer->received().back().flags, 0x22u);
    EXPECT_EQ(array.count, 1u);  // still the caller's
}

}  // namespace
