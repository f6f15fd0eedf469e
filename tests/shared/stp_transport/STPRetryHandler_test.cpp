// The retry handlers of STP waits and the event-loop adapter of a
// transport, over real loopback sockets.
#include "shared/stp_transport/STPRetryHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/stp_transport/stp_bound_fixture.h"

namespace {

// The log sink is a plain function pointer and its lambda can capture nothing, so the lines reach
// the live RetryLog through this global. One RetryLog at a time: a second would take over the
// pointer and clear it when destroyed.
std::vector<std::string>* g_lines = nullptr;

// Collects the "retryOp" log lines while it lives.
class RetryLog {
public:
    RetryLog() : saved_(ut_log_sink.logString) {
        g_lines = &lines;
        // While this sink is installed, lines of other channels are dropped, not passed on to the
        // saved sink.
        ut_log_sink.logString = [](const char* channel, const char* text) {
            if (g_lines && std::string(channel) == "retryOp") g_lines->push_back(text);
        };
    }
    ~RetryLog() {
        ut_log_sink.logString = saved_;
        g_lines = nullptr;
    }
    std::vector<std::string> lines;

private:
    // The sink found at construction, put back by the destructor so that later tests log as
    // before.
    void (*saved_)(const char*, const char*);
};

TEST(STPRetryHandler, GivesUpWithoutATransport) {
    RetryLog log;
    STPRetryHandler handler(nullptr);
    handler.start();
    const int32_t before = ut_tick_ms();
    // Even with no transport to service, a step takes at least 40 ms, which keeps a retry loop
    // from spinning.
    handler.waitStep();
    EXPECT_GE(ut_tick_diff(ut_tick_ms(), before), 40);
    EXPECT_FALSE(handler.retryOp());
    // Asserted, not expected, because the next line indexes the first entry.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "bool STPRetryHandler::retryOp(): Transport dead");
}

TEST_F(BoundTransport, RetryHandlerStopsOnATransportError) {
    RetryLog log;
    STPRetryHandler handler(transport);
    handler.start();
    // A transport without an error allows the retry and logs nothing; the single line counted
    // below comes from the second call.
    EXPECT_TRUE(handler.retryOp());
    // A failed operation leaves an error in the transport's own status.
    std::unique_ptr<STPMessage> bad(new STPMessage(1, 2, STP_TYPE_INVALID, 0, 0, 0, 0, 0));
    // The pointer is only lent: bad still owns the message and frees it when the test ends, after
    // the enqueue has failed.
    transport->enqueueMessage(bad.get());
    EXPECT_FALSE(handler.retryOp());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "bool STPRetryHandler::retryOp(): Transport error: [enqueueMessage]: invalid message header");
}

TEST_F(BoundTransport, TimeoutHandlerKeepsItsLimitAndServicesTheTransport) {
    TimeoutSTPRetryHandler handler(transport, 60);
    // The timeout handler takes 60 and 1200000 unchanged, while the base handler turns -1 into
    // 15000.
    EXPECT_EQ(handler.getLimit(), 60);
    EXPECT_EQ(TimeoutSTPRetryHandler(transport, 1200000).getLimit(), 1200000);
    EXPECT_EQ(STPRetryHandler(transport, -1).getLimit(), 15000);
    // Its wait step is a service of the transport: a packet gets delivered.
    ASSERT_TRUE(peer.send(raw_packet(fromPeer(2))));
    handler.start();
    // Ends at the first delivery, when the limit has passed or after 20 steps, so a lost packet
    // fails the check below and does not hang the test.
    for (int i = 0; i < 20 && endpoint->seen.empty() && handler.retryOp(); ++i) handler.waitStep();
    EXPECT_EQ(endpoint->seen.size(), 1u);
    // A step never waits past the limit.
    const int32_t before = ut_tick_ms();
    while (handler.retryOp()) handler.waitStep();
    // The handler is not started again, so the loop above uses up what remains of the 60 limit.
    // The bound is loose: it catches a step that blocks for something like the 15000 default, not
    // a small overshoot.
    EXPECT_LT(ut_tick_diff(ut_tick_ms(), before), 5000);
}

// The event loop services a transport through its socket listener:
// packets are delivered, and a closed connection stops the polling.
TEST_F(BoundTransport, SocketListenerLetsTheEventLoopServiceTheTransport) {
    IdleNotifier* loop = IdleNotifier::getGlobal();
    ASSERT_NE(loop, nullptr);
    // Constructing the listener is enough to hook it into the global loop, which is never handed
    // it here. It also takes a reference on the transport, raising the count from 1 to 2.
    auto* listener = new STPSocketListener(transport);
    EXPECT_EQ(transport->getRefCount(), 2);
    EXPECT_TRUE(listener->hasSocket());
    EXPECT_EQ(listener->getSocket(), transport->getSocket());
    EXPECT_TRUE(listener->wantsRead());
    EXPECT_FALSE(listener->wantsWrite());
    ASSERT_TRUE(peer.send(raw_packet(fromPeer(2))));
    // The test never services the transport itself, so a delivery can only come from the loop.
    for (int i = 0; i < 100 && endpoint->seen.empty(); ++i) loop->notifySocketActivity(10, true, false);
    EXPECT_EQ(endpoint->seen.size(), 1u);
    pair.closeServer();
    // The close is noticed during a later pass of the loop, hence the polling; the transport's own
    // status then holds the closed code.
    for (int i = 0; i < 100 && !listener->isClosed(); ++i) loop->notifySocketActivity(10, true, false);
    EXPECT_TRUE(listener->isClosed());
    EXPECT_EQ(transport->getStatus()->code, STP_ERR_CLOSED);
    // Deleting the listener gives its reference back, leaving the count at 1.
    delete listener;
    EXPECT_EQ(transport->getRefCount(), 1);
}

TEST(STPSocketListener, MarksAcceptsOfAListeningTransport) {
    IdleNotifier* loop = IdleNotifier::getGlobal();
    int32_t port = 0;
    // The port starts at 0 and is filled in by the call; the client connects to that number below.
    stp_socket_t s = STPTransport::getListenSocket(&port, true, nullptr);
    ASSERT_GE(s, 0);
    STPTransport* server = new STPTransport();
    server->startListenOnFD(s, nullptr);
    auto* listener = new STPSocketListener(server);
    EXPECT_EQ(listener->getSocket(), s);
    STPTransport* client = new STPTransport();
    // The connect succeeds before the server has accepted, so one thread can play both ends.
    ASSERT_TRUE(client->connect("127.0.0.1", port, nullptr));
    bool accepted = false;
    for (int i = 0; i < 100 && !accepted; ++i) {
        loop->notifySocketActivity(10, true, false);
        // Each round lets the loop look at the listening socket first and then tries the accept,
        // up to 100 times.
        accepted = server->tryAccept(true, nullptr);
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(server->isConnected());
    // The listener goes first, while the test still holds its own reference to the server.
    delete listener;
    server->release();
    client->release();
}

TEST(STPSocketListener, SharedModeHasNoSocket) {
    STPTransport* a = new STPTransport();
    int32_t zero = 0;
    int32_t capacity = 0;
    uint8_t* storage = nullptr;
    // The transport is attached to shared counters and storage in place of a socket. They are
    // locals of this test, so the transport is released before they go out of scope.
    STPTransport::attachSharedBuffers(a, &zero, &zero, &capacity, &storage, nullptr, 0);
    auto* listener = new STPSocketListener(a);
    EXPECT_FALSE(listener->hasSocket());
    // Having no socket does not count as closed.
    EXPECT_FALSE(listener->isClosed());
    delete listener;
    a->release();
}

}  // namespace
