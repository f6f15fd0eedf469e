// The endpoint on a real loopback connection, against a peer that builds
// its side of the exchange from the wire format alone: negotiation,
// synchronisation, the send checks, sends and deliveries in their fixed
// order of calls, command messages and a connection lost during a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/stp_transport/endpoint_link_fixture.h"
#include "shared/stp_transport/stp_test_util.h"
#include "support/capture_stderr.h"

namespace {

std::string body_of(const STPMessage& m) {
    const char* begin = reinterpret_cast<const char*>(m.packetData()) + m.headerLength;
    // The text may be followed by a zero byte within the body or fill it without one. strnlen
    // handles both and never reads past bodyLength.
    return std::string(begin, strnlen(begin, static_cast<size_t>(m.bodyLength)));
}

// Compares whole entries, so an expected line has to match to its last character.
bool has_entry(const std::string& entry) {
    for (const std::string& e : SpecTrace::entries()) {
        if (e == entry) return true;
    }
    return false;
}

// The peer's negotiation as the endpoint receives it, without a round trip.
void negotiate_locally_with(STPSpecClass* endpoint, const StpPeerVocabulary& v) {
    // Puts the endpoint into the negotiated state with a vocabulary of the test's choice, so the
    // peer need not be running or agree with it.
    STPMessage out(2, 1, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_NO_REPLY_AWAITED, 0, 1);
    out.bytes.putText(stp_peer_negotiate_text(v).c_str());
    endpoint->receiveNegotiate(receive(out).get());
}

TEST_F(SpecLink, NegotiationBodyIsExactlyTheVocabulary) {
    peer->start();
    STPStatus status;
    endpoint->sendNegotiate(true, nullptr, &status);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(peer->awaitNegotiate(kWaitMs));
    // The body lists only what the endpoint can receive, Echo and Notice; Ask and Tell, which it
    // sends, do not appear. The tags come sorted, the order that the other side's merge relies on.
    EXPECT_EQ(peer->remoteNegotiateBody(),
              "name:probe vstamp:\"Probe: test interface\" flags:0x0 tags:(0x4 )[ count name result value  ] "
              "msgs:(0x2 )[ { id:0x0 name:Echo flags:0x1  } { id:0x1 name:Notice flags:0x2  }  ] ");
    const std::vector<StpPeerSeen> seen = peer->received();
    // Exactly one message arrives, so the vocabulary is not split or repeated.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, STP_TYPE_CONTROL);
    EXPECT_EQ(seen[0].messageId, CTL_MID_NEGOTIATE);
    EXPECT_EQ(seen[0].flags, 0x2u);
    EXPECT_EQ(seen[0].sourceId, 1);
    EXPECT_EQ(seen[0].destinationId, 2);
}

TEST_F(SpecLink, BothSidesLearnEachOthersVocabulary) {
    negotiateBoth();
    EXPECT_TRUE(endpoint->isNegotiated());
    EXPECT_STREQ(endpoint->getPeerName(), "prober");
    EXPECT_STREQ(endpoint->getPeerVersionStamp(), "Prober \"far end\"");
    // Tell stands second in the peer's list and value fourth among its tags, hence the ids 1 and
    // 3.
    EXPECT_EQ(endpoint->sendRecord(probe::kTell)->peerId, 1);
    EXPECT_EQ(endpoint->peerFieldId(probe::kValue), 3);
    const StpPeerVocabulary remote = peer->remote();
    EXPECT_EQ(remote.role, "probe");
    EXPECT_EQ(remote.fields, (std::vector<std::string>{"count", "name", "result", "value"}));
    ASSERT_EQ(remote.messages.size(), 2u);
    EXPECT_EQ(remote.messages[1].name, "Notice");
    EXPECT_EQ(remote.messages[1].flags, 0x2u);
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
}

TEST_F(SpecLink, NegotiationThatArrivedBeforeTheEndpointListenedIsClaimed) {
    peer->start();
    ASSERT_TRUE(peer->sendNegotiate());
    // Nobody listens for the peer's ids yet: the transport keeps the message.
    endpoint->setTransport(transport, 1, 3, 7);
    // Waiting until the message is held is essential. Otherwise it could arrive after the switch
    // below and be delivered the ordinary way, and the claim would go untested.
    ASSERT_TRUE(serviceUntil([&] { return transport->unclaimedCount() == 1; }));
    // Listening for id 2 picks up the message that was kept. awaitTags can then finish although
    // the peer sends nothing more.
    endpoint->setTransport(transport, 1, 2, 7);
    STPStatus status;
    endpoint->awaitTags(endpoint->getRetryHandler(), &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(endpoint->isNegotiated());
}

TEST_F(SpecLink, NegotiationRefusals) {
    struct Case {
        int line;
        // The fixture is passed in rather than captured members, since SetUp replaces the endpoint
        // for each case.
        std::function<void(SpecLink*)> arrange;
        bool send;
        int32_t code;
        const char* text;
    } cases[] = {
        {__LINE__, [](SpecLink* t) { t->endpoint->setTransport(nullptr, 0, 0, 0); }, true, STP_ERR_MISUSE,
         "[sendNegotiate]: cannot send with NULL transport"},
        {__LINE__, [](SpecLink* t) { t->endpoint->markConnectionDown(); }, true, STP_ERR_FAILURE,
         "[sendNegotiate]: virtual connection is down"},
        {__LINE__, [](SpecLink* t) { t->endpoint->setTransport(nullptr, 0, 0, 0); }, false, STP_ERR_MISUSE,
         "[awaitTags]: cannot receive tags on NULL transport"},
        {__LINE__, [](SpecLink* t) { t->endpoint->markConnectionDown(); }, false, STP_ERR_FAILURE,
         "[awaitTags]: virtual connection is down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Every case leaves the endpoint detached or marked down, so each one gets a fresh link.
        TearDown();
        SetUp();
        c.arrange(this);
        STPStatus status;
        if (c.send) {
            endpoint->sendNegotiate(true, nullptr, &status);
        } else {
            // No retry handler is given, as the refusal has to come before any waiting starts.
            endpoint->awaitTags(nullptr, &status);
        }
        EXPECT_EQ(status.code, c.code);
        EXPECT_STREQ(status.message, c.text);
        // A refused call must leave the pending depth as it found it.
        EXPECT_EQ(endpoint->getPendingDepth(), 0);
    }
}

TEST_F(SpecLink, WaitsThatGiveUpReportTimeOutAndRestoreTheDepth) {
    peer->setAnswerSync(false);
    peer->start();
    // Gives up after 50 ms, which keeps the test short; the peer is running but sends neither a
    // negotiation nor a synchronize.
    TimeoutSTPRetryHandler brief(transport, 50);
    STPStatus status;
    endpoint->awaitTags(&brief, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_STREQ(status.message, "awaitNegotiate: timed out waiting for reply.");
    EXPECT_EQ(endpoint->getPendingDepth(), 0);

    // Completes the negotiation without the peer, so the next wait can only be for the
    // synchronize.
    endpoint->negotiateLocal(nullptr);
    endpoint->synchronize(&brief, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_FALSE(endpoint->isSyncReceived());
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
}

TEST_F(SpecLink, SynchronizeConsumesThePeersSync) {
    negotiateBoth();
    STPStatus status;
    endpoint->synchronize(endpoint->getRetryHandler(), &status);
    EXPECT_TRUE(status.ok()) << status.message;
    // The flag is down again after success because synchronize() uses up the peer's message; a
    // second call would have to wait for a new one.
    EXPECT_FALSE(endpoint->isSyncReceived());
    EXPECT_TRUE(peer->awaitSyncs(1, kWaitMs));
    // The built-in record logs no SEND line, only its own.
    for (const std::string& e : SpecTrace::entries()) EXPECT_EQ(e.rfind("log SEND: __synchronize", 0), std::string::npos);
}

TEST_F(SpecLink, InterfaceRequestsBothWays) {
    negotiateBoth();
    std::vector<StpPeerMessage> theirs;
    // Shared between the threads while both run, so it is atomic. The other two results are read
    // only after the join.
    std::atomic<bool> finished{false};
    bool answered = false;
    // requestInterface blocks until the answer comes, and the endpoint can only answer while its
    // transport is serviced. The request therefore runs on a second thread and this one does the
    // servicing.
    std::thread asker([&] {
        answered = peer->requestInterface(kWaitMs, &theirs);
        finished = true;
    });
    serviceUntil([&] { return finished.load(); });
    asker.join();
    ASSERT_TRUE(answered);
    ASSERT_EQ(theirs.size(), 2u);
    EXPECT_EQ(theirs[0].name, "Echo");
    // The signature holds the request's fields, then a bar, then the reply's fields.
    EXPECT_EQ(theirs[0].signature, "value:%u4% | result:%u4% ");

    STPStatus status;
    endpoint->requestInterface(endpoint->getRetryHandler(), &status);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(endpoint->isInterfaceReceived());
    EXPECT_STREQ(endpoint->sendRecord(probe::kTell)->signature, "name:%str% count:%u4% ");
}

// Each case breaks one condition and keeps the earlier ones satisfied, so the code and text show
// which check refused.
TEST_F(SpecLink, SendChecksRefuseWithTheirCodes) {
    struct Case {
        int line;
        std::function<void(SpecLink*)> arrange;
        int32_t code;
        const char* text;
    } cases[] = {
        {__LINE__, [](SpecLink*) {}, STP_ERR_MISUSE, "Attempted send before negotiation is complete."},
        {__LINE__,
         [](SpecLink* t) {
             // Without this the negotiation check would refuse first and the null transport would
             // never be noticed. The next two cases need it for the same reason.
             t->endpoint->negotiateLocal(nullptr);
             t->endpoint->setTransport(nullptr, 0, 0, 0);
         },
         STP_ERR_MISUSE, "Attempted send on NULL transport."},
        {__LINE__,
         [](SpecLink* t) {
             t->endpoint->negotiateLocal(nullptr);
             t->endpoint->markConnectionDown();
         },
         STP_ERR_FAILURE, "[send]: virtual connection is down"},
        {__LINE__,
         [](SpecLink* t) {
             t->endpoint->negotiateLocal(nullptr);
             // Here the transport itself is disconnected while the endpoint is not marked down.
             // That gives the closed code and the word physical, unlike the case before it.
             t->transport->disconnect(nullptr);
         },
         STP_ERR_CLOSED, "[send]: physical connection is down"},
        {__LINE__,
         [](SpecLink* t) {
             StpPeerVocabulary v = probe::peer_vocabulary();
             v.messages.resize(1);  // the peer lacks Tell
             // Negotiates with the shortened list, so Tell's record ends up with peer id -1.
             negotiate_locally_with(t->endpoint, v);
         },
         STP_ERR_UNSUPPORTED, "[send]: sending a message the other side does not support"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        TraceHooks hooks;
        c.arrange(this);
        STPStatus status;
        EXPECT_FALSE(endpoint->send_Tell("x", 1, false, nullptr, &status));
        EXPECT_EQ(status.code, c.code);
        EXPECT_STREQ(status.message, c.text);
        // The refusal is logged with the same text as in the status, and the trace has no enter
        // entry because the send stops before that step.
        EXPECT_TRUE(has_entry(std::string("log SEND FAILED: Tell (") + c.text + ")"));
        EXPECT_FALSE(has_entry("enter Probe[1,2]::send_Tell"));
        EXPECT_EQ(endpoint->getPendingDepth(), 0);
    }
}

TEST_F(SpecLink, UnlistedMessageGoesOutUnderIdMinusOneWhenThePeerAcceptsAnything) {
    peer->start();
    StpPeerVocabulary v = probe::peer_vocabulary();
    v.messages.resize(1);
    // Only this flag differs from the unsupported case above: with it set, a message missing from
    // the peer's list is sent anyway, and its unmapped id of -1 goes into the header.
    v.flags = 0x1;
    negotiate_locally_with(endpoint, v);
    STPStatus status;
    EXPECT_TRUE(endpoint->send_Tell("x", 1, true, nullptr, &status)) << status.message;
    ASSERT_TRUE(serviceUntil([&] { return !peer->received().empty(); }));
    EXPECT_EQ(peer->received()[0].messageId, -1);
}

TEST_F(SpecLink, RequestAndReplyFollowTheFixedOrder) {
    peer->onMessage("Ask", [](StpPeerFields& request, StpPeerFields* reply) {
        // The peer doubles the value, so a request of 21 must come back as 42. An echoed or
        // untouched result would not pass.
        reply->putInt32("result", request.getInt32("value") * 2);
    });
    negotiateBoth();
    TraceHooks hooks;
    uint32_t result = 0;
    STPStatus status;
    ASSERT_TRUE(endpoint->send_Ask(21, &result, nullptr, &status)) << status.message;
    EXPECT_EQ(result, 42u);
    // The whole list is compared, so an extra, missing or swapped step fails. The send event comes
    // before the enter entry, and leave comes last, after the reply has been logged.
    EXPECT_EQ(SpecTrace::entries(),
              (std::vector<std::string>{"event send", "enter Probe[1,2]::send_Ask", "log SEND: Ask: value:21",
                                        "event receive", "log RECV: Ask: result:42", "leave"}));
    const std::vector<StpPeerSeen> seen = peer->received();
    // The negotiation is among the received messages too, so the request is the last entry.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().type, STP_TYPE_BINARY);
    EXPECT_EQ(seen.back().messageId, 0);
    EXPECT_EQ(seen.back().flags, 0x1u);
    // Depth and reference count return to their values from before the call, so the finished
    // request holds nothing on the endpoint.
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
}

TEST_F(SpecLink, OneWayMessageCarriesItsHeaderFlagsAndFields) {
    std::string name;
    int32_t count = 0;
    peer->onMessage("Tell", [&](StpPeerFields& request, StpPeerFields*) {
        name = request.getString("name");
        count = request.getInt32("count");
    });
    negotiateBoth();
    TraceHooks hooks;
    STPStatus status;
    ASSERT_TRUE(endpoint->send_Tell("hello", 3, false, nullptr, &status)) << status.message;
    // With no reply to wait for, leave follows directly on the SEND line and no receive event
    // appears.
    EXPECT_EQ(SpecTrace::entries(), (std::vector<std::string>{"event send", "enter Probe[1,2]::send_Tell",
                                                              "log SEND: Tell: name:hello, count:3", "leave"}));
    // Two messages are expected, the negotiation and Tell. The count check also waits until the
    // peer's callback has stored the fields.
    ASSERT_TRUE(serviceUntil([&] { return peer->received().size() >= 2 && count == 3; }));
    EXPECT_EQ(name, "hello");
    EXPECT_EQ(peer->received().back().flags, 0x22u);
}

TEST_F(SpecLink, DeliveredRequestIsDispatchedAndAnswered) {
    negotiateBoth();
    TraceHooks hooks;
    const int32_t serial = peer->send("Echo", STP_FLAG_REPLY_WANTED, [](StpPeerFields& f) { f.putInt32("value", 5); });
    ASSERT_NE(serial, 0);
    // Services the transport until the reply with this serial arrives; without that the request
    // would not be delivered.
    std::unique_ptr<STPMessage> reply = serviceForReply(serial);
    ASSERT_NE(reply, nullptr);
    StpPeerFields fields(peer.get(), reply.get());
    EXPECT_EQ(fields.getInt32("result"), 6);
    // The send event follows leave: the reply goes out only after the handler has returned and its
    // result, 6 from 5, has been logged.
    EXPECT_EQ(SpecTrace::entries(),
              (std::vector<std::string>{"event receive", "enter Probe[1,2]::msg_Echo", "log RECV: Echo: value:5",
                                        "log REPLY: Echo: result:6", "leave", "event send"}));
}

TEST_F(SpecLink, ReplyIsSentEvenWhenTheHandlerWritesNothing) {
    // Notice has no result fields, yet the peer asks for a reply and would wait for it forever if
    // none were sent.
    negotiateBoth();
    const int32_t serial =
        peer->send("Notice", STP_FLAG_REPLY_WANTED, [](StpPeerFields& f) { f.putString("name", "n1"); });
    std::unique_ptr<STPMessage> reply = serviceForReply(serial);
    ASSERT_NE(reply, nullptr);
    // Reading from the empty reply gives zero for the value and for the field position, and the
    // body is no longer than 4 bytes.
    EXPECT_EQ(reply->getInt32(0), 0);
    EXPECT_EQ(reply->findField(0), 0u);
    EXPECT_LE(reply->bodyLength, 4);
    EXPECT_EQ(endpoint->notices, std::vector<std::string>{"n1"});
}

TEST_F(SpecLink, CommandAndAsciiMessagesNamedByTheirFirstWord) {
    negotiateBoth();
    endpoint->commandResult = 1;
    // Sent under id -1, the message can only be recognised by its first word. Echo gives id 0 and
    // __action gives 2, which is the pair recorded in commands.
    const int32_t serial = peer->sendWithId(-1, STP_TYPE_COMMAND, STP_FLAG_REPLY_WANTED, "Echo __action:0x2 ", {});
    std::unique_ptr<STPMessage> reply = serviceForReply(serial);
    ASSERT_NE(reply, nullptr);
    // The handler's result of 1 comes back as the text of the reply.
    EXPECT_EQ(body_of(*reply), "__ret:0x1 ");
    EXPECT_EQ(endpoint->commands, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));

    // An unknown first word does not drop the message: the handler still gets it, with id -1.
    peer->sendWithId(-1, STP_TYPE_ASCII, 0, "Unknown a:0x1 ", {});
    peer->sendWithId(-1, STP_TYPE_ASCII, 0, "Notice a:0x1 ", {});
    ASSERT_TRUE(serviceUntil([&] { return endpoint->asciiIds.size() == 2; }));
    EXPECT_EQ(endpoint->asciiIds, (std::vector<int32_t>{-1, 1}));
}

TEST_F(SpecLink, UnknownBinaryIdIsLoggedAndDropped) {
    negotiateBoth();
    TraceHooks hooks;
    peer->sendWithId(7, STP_TYPE_BINARY, 0, "", {});
    // The log line is the only sign that the message has arrived, as no handler runs for an id
    // outside the two receivable ones.
    ASSERT_TRUE(serviceUntil([] { return has_entry("log Probe_Impl: received unknown message id 7"); }));
    EXPECT_TRUE(endpoint->notices.empty());
}

TEST_F(SpecLink, ConnectionLostWhileWaitingForAReply) {
    // The callback captures a plain pointer because the fixture owns the peer. The connection is
    // cut while the request is being handled, so the sender is already waiting for its reply.
    StpTestPeer* far = peer.get();
    peer->onMessage("Ask", [far](StpPeerFields&, StpPeerFields*) { far->shutdownConnection(); });
    negotiateBoth();
    // A value that no reply could have produced here: it must still be 7 after the failure, since
    // results are written only on success.
    uint32_t result = 7;
    STPStatus status;
    EXPECT_FALSE(endpoint->send_Ask(1, &result, nullptr, &status));
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
}

TEST_F(SpecLink, ReplyWaitEndsOnceTheConnectionIsMarkedDown) {
    // The far end never answers the request; it sends a notice instead,
    // whose handler (the owner) marks the connection down during the wait.
    StpTestPeer* far = peer.get();
    peer->onMessage("Ask", [far](StpPeerFields&, StpPeerFields* reply) {
        // Returning from the callback would otherwise answer the request, and the wait would end
        // normally.
        reply->withhold();
        far->send("Notice", 0, [](StpPeerFields& f) { f.putString("name", "going"); });
    });
    // The notice is dispatched by the very wait it ends: send_Ask is servicing the transport when
    // this handler marks the endpoint down, and its retry condition then refuses to go on.
    endpoint->onNotice = [this] { endpoint->markConnectionDown(); };
    negotiateBoth();
    uint32_t result = 0;
    STPStatus status;
    EXPECT_FALSE(endpoint->send_Ask(1, &result, nullptr, &status));
    // A wait that is ended this way reports a timeout. The virtual connection error is for sends
    // that are refused before they start.
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_TRUE(endpoint->isConnectionDown());
    EXPECT_EQ(endpoint->notices, std::vector<std::string>{"going"});
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
}

// The peer reaches an endpoint's transport both ways round: it listens and
// the transport connects, or it connects to the transport's listening
// socket. Either way both sides negotiate.
TEST(STPTestPeerLink, ConnectsOrListens) {
    for (bool peerListens : {true, false}) {
        SCOPED_TRACE(peerListens ? "peer listens" : "peer connects");
        STPTransport* transport = new STPTransport();
        auto* endpoint = new ProbeEndpoint();
        StpTestPeer peer(probe::peer_vocabulary(), 2, 1);
        STPStatus status;
        // Limits both the accept and the negotiation, so a side that never answers fails the test
        // instead of hanging it.
        TimeoutSTPRetryHandler bounded(transport, SpecLink::kWaitMs);
        if (peerListens) {
            const int32_t port = peer.listen();
            ASSERT_GT(port, 0);
            // Connecting before the peer accepts works on one thread, since the system completes
            // the connection while it is queued on the listening socket. The other branch relies
            // on the same thing.
            ASSERT_TRUE(transport->connect("127.0.0.1", port, &status)) << status.message;
            ASSERT_TRUE(peer.accept(SpecLink::kWaitMs));
        } else {
            int32_t port = 0;
            // The port is filled in by the call, and the peer needs it to connect.
            const stp_socket_t listening = STPTransport::getListenSocket(&port, true, nullptr);
            ASSERT_GE(listening, 0);
            ASSERT_TRUE(peer.connect("127.0.0.1", port));
            transport->listenOnFD(listening, true, &bounded, &status);
            ASSERT_TRUE(status.ok()) << status.message;
        }
        // Zero ids give the endpoint 1 and 2, the mirror image of the 2 and 1 the peer was made
        // with.
        endpoint->setTransport(transport, 0, 0, 0);
        // Only the endpoint starts the exchange, so the peer has to be told to answer with its own
        // vocabulary; this is set before it starts.
        peer.setAnswerNegotiate(true);
        peer.start();
        endpoint->negotiate(&bounded, &status);
        EXPECT_TRUE(status.ok()) << status.message;
        EXPECT_TRUE(peer.awaitNegotiate(SpecLink::kWaitMs));
        EXPECT_EQ(peer.remote().role, "probe");
        // Detaching first returns the endpoint's reference on the transport, so the last release
        // below is the final one.
        endpoint->setTransport(nullptr, 0, 0, 0);
        endpoint->release();
        transport->release();
    }
}

}  // namespace
