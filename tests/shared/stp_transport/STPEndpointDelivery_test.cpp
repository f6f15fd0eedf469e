// Delivery corner cases of the endpoint: messages put off during a nested
// wait and the reference that keeps the endpoint alive for them, delivery
// and replies while the connection is marked down, and the bookkeeping of
// sends that fail or never go out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/stp_transport/endpoint_link_fixture.h"

namespace {

// Counts by prefix because many trace lines go on with details that vary between runs; the callers
// stop at the opening parenthesis.
size_t count_entries(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& e : SpecTrace::entries()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Runs as if inside a nested wait of another conversation, so that a
// message limited to its own conversation is put off.
class NestedWait {
public:
    NestedWait() {
        STPTransport::enterMessageDepth();
        // Pushed after the depth is entered and popped before it is left, so the two nest
        // properly.
        STPTransport::pushContext(stp_context_word(77, 5), 3, 0);
    }
    ~NestedWait() { end(); }
    void end() {
        // A test may end the wait early and the destructor then calls this again. The flag makes
        // sure that the context is popped and the depth left just once.
        if (!active_) return;
        active_ = false;
        STPTransport::popContext();
        STPTransport::leaveMessageDepth();
    }

private:
    bool active_ = true;
};

void send_notice(StpTestPeer* peer, const char* name) {
    // A failed ASSERT only returns from this helper, not from the test that called it; the test
    // then stops at its own wait.
    ASSERT_NE(peer->send("Notice", STP_FLAG_OWN_CONVERSATION_ONLY, [name](StpPeerFields& f) { f.putString("name", name); }),
              0);
}

TEST_F(SpecLink, PutOffMessagesKeepTheEndpointUntilTheLastIsDelivered) {
    negotiateBoth();
    TraceHooks hooks;
    std::vector<std::string> delivered;
    // The callback uses this copy because the fixture's member is set to null before the messages
    // are delivered.
    ProbeEndpoint* e = endpoint;
    endpoint->onNotice = [&delivered, e] { delivered.push_back(e->notices.back()); };
    NestedWait nested;
    send_notice(peer.get(), "first");
    send_notice(peer.get(), "second");
    ASSERT_TRUE(serviceUntil([&] { return endpoint->getDelayedCount() == 2; }));
    EXPECT_EQ(endpoint->getRefCount(), 2);  // the owner's and the delay reference
    EXPECT_EQ(count_entries("note Note: Delaying delivery of Notice ("), 2u);

    // The owner lets go meanwhile.
    endpoint->release();
    endpoint = nullptr;
    EXPECT_EQ(deletions, 0);

    // The messages cannot be delivered while the foreign context is on top. After it is gone,
    // servicing delivers them in order of arrival, and the last delivery drops the remaining
    // reference and deletes the endpoint.
    nested.end();
    ASSERT_TRUE(serviceUntil([&] { return deletions == 1; }));
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(count_entries("note Note: Delivered delayed message Notice ("), 2u);
    EXPECT_EQ(count_entries("note Note: Destroying STPSpecClass after delivering last delayed message on connection"),
              1u);
}

TEST_F(SpecLink, OwnerStillHoldingTheEndpointSeesTheFinishedNote) {
    negotiateBoth();
    TraceHooks hooks;
    {
        // The inner scope ends the nested wait by itself, after the message is known to be put
        // off.
        NestedWait nested;
        send_notice(peer.get(), "only");
        ASSERT_TRUE(serviceUntil([&] { return endpoint->getDelayedCount() == 1; }));
    }
    ASSERT_TRUE(serviceUntil([&] { return endpoint->getDelayedCount() == 0; }));
    EXPECT_EQ(endpoint->notices, std::vector<std::string>{"only"});
    // The owner's reference remains here, so the closing note is the one about finishing and not
    // the one about destroying the endpoint.
    EXPECT_EQ(count_entries("note Note: Finished delivering all delayed messages on connection"), 1u);
    EXPECT_EQ(endpoint->getRefCount(), 1);
}

TEST_F(SpecLink, DetachingDropsTheDelayReference) {
    negotiateBoth();
    NestedWait nested;
    send_notice(peer.get(), "lost");
    ASSERT_TRUE(serviceUntil([&] { return endpoint->getDelayedCount() == 1; }));
    ASSERT_EQ(endpoint->getRefCount(), 2);
    // The nested wait is still active, so the message has not been delivered. Detaching must
    // discard it and its reference, or the count would stay at 2.
    endpoint->setTransport(nullptr, 0, 0, 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
    EXPECT_EQ(endpoint->getDelayedCount(), 0);
}

TEST_F(SpecLink, DeliveryWhileDownIsNotedAndItsReplyIsNotSent) {
    negotiateBoth();
    TraceHooks hooks;
    endpoint->markConnectionDown();
    ASSERT_NE(peer->send("Echo", STP_FLAG_REPLY_WANTED, [](StpPeerFields& f) { f.putInt32("value", 1); }), 0);
    // The handler still runs to its end with the connection down. It computes 2 from 1 and logs
    // the reply, and only the sending is left out.
    ASSERT_TRUE(serviceUntil([] { return count_entries("leave") == 1; }));
    EXPECT_EQ(count_entries("note Note: Delivering when receiving is down: Echo ("), 1u);
    EXPECT_EQ(count_entries("log REPLY: Echo: result:2"), 1u);
    EXPECT_EQ(count_entries("event send"), 0u);
}

TEST_F(SpecLink, FailedSendIsLoggedUnlessTheRecordIsQuiet) {
    TraceHooks hooks;
    // A copy, so that setting the quiet flag does not alter the endpoint's own record, which the
    // first and third cases use.
    STPSendRecord quiet = *endpoint->sendRecord(probe::kAsk);
    quiet.flags |= STP_MSG_QUIET;
    // A result of 0 means that the transport failed, so endSend answers false and logs one line
    // unless the record is quiet. Both 5 and -1 count as sent.
    struct Case {
        int line;
        const STPSendRecord* record;
        int32_t result;
        bool answer;
        size_t lines;
    } cases[] = {
        {__LINE__, endpoint->sendRecord(probe::kAsk), 0, false, 1},
        {__LINE__, &quiet, 0, false, 0},
        {__LINE__, endpoint->sendRecord(probe::kAsk), 5, true, 0},
        {__LINE__, endpoint->sendRecord(probe::kTell), -1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SpecTrace::entries().clear();
        EXPECT_EQ(endpoint->endSend(c.record, false, nullptr, nullptr, c.result), c.answer);
        EXPECT_EQ(count_entries("log \tFAILED TO SEND: Ask, transport indicates error"), c.lines);
    }
}

TEST_F(SpecLink, SendBegunButNeverSentLeavesNothingBehind) {
    negotiateBoth();
    RetryHandler* handler = endpoint->getRetryHandler();
    {
        // begin() raises the pending depth, and the scope then ends without anything being sent.
        // The destructor alone has to undo the depth and give back the reference.
        STPSpecSendOp op(endpoint, probe::kAsk, true, nullptr, nullptr);
        ASSERT_TRUE(op.begin());
        EXPECT_EQ(endpoint->getPendingDepth(), 1);
    }
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
    // No condition of the ended operation is left in the handler.
    STP_RetryCondition probe(endpoint);
    EXPECT_TRUE(handler->installCondition(&probe));
    EXPECT_TRUE(handler->removeCondition(&probe));
    // Started afresh, the handler still agrees to a retry, so nothing left over from the ended
    // operation holds it back.
    handler->start();
    EXPECT_TRUE(handler->retryOp());
}

}  // namespace
