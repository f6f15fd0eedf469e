// STPTransport over real loopback sockets: making connections, framing of
// received packets, the write buffer, and connection loss.
#include "shared/stp_transport/STPTransport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/stp_bound_fixture.h"
#include "support/loopback.h"

namespace {

TEST(STPTransportConnect, ConnectsListensAndAcceptsOverLoopback) {
    int32_t port = 0;
    STPStatus status;
    stp_socket_t listening = STPTransport::getListenSocket(&port, true, &status);
    ASSERT_GE(listening, 0) << status.message;
    char address[32];
    ASSERT_EQ(os_socket_address(listening, address, sizeof address), 0);
    EXPECT_STREQ(address, "127.0.0.1");

    STPTransport* server = new STPTransport();
    server->startListenOnFD(listening, &status);
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(server->getSocket(), listening);
    EXPECT_FALSE(server->tryAccept(true, &status));  // nothing pending yet
    EXPECT_EQ(status.code, STP_OK);

    STPTransport* client = new STPTransport();
    ASSERT_TRUE(client->connect("localhost", port, &status)) << status.message;
    for (int i = 0; i < 100 && !server->tryAccept(true, &status); ++i) server->serviceOnce(20, &status);
    EXPECT_TRUE(server->isConnected());
    EXPECT_FALSE(server->isListening());

    // Misuse leaves the connection as it is.
    struct Row {
        int line;
        std::function<void(STPStatus*)> op;
        const char* text;
    };
    const Row rows[] = {
        {__LINE__, [&](STPStatus* s) { client->connect("127.0.0.1", port, s); }, "[connect]: Already connected"},
        {__LINE__, [&](STPStatus* s) { client->listen(0, nullptr, s); }, "[listen]: Already connected"},
        {__LINE__, [&](STPStatus* s) { client->startListenOnFD(3, s); }, "[startListenOnFD]: Already connected"},
        {__LINE__, [&](STPStatus* s) { client->tryAccept(true, s); }, "[tryAccept]: Already connected"},
        {__LINE__, [&](STPStatus* s) { client->bindFD(3, s); }, "[bindFD]: Already bound"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        STPStatus s;
        row.op(&s);
        EXPECT_EQ(s.code, STP_ERR_MISUSE);
        EXPECT_STREQ(s.message, row.text);
        EXPECT_TRUE(client->isConnected());
    }
    client->release();
    server->release();
}

TEST(STPTransportConnect, ReportsFailuresOfConnectListenAndWaits) {
    STPStatus status;
    STPTransport* t = new STPTransport();
    EXPECT_FALSE(t->connect("no-such-host.invalid", 1, &status));
    EXPECT_EQ(status.code, STP_ERR_FAILURE);
    EXPECT_STREQ(status.message, "[connectToServer]: Unable to resolve host");

    // A port that nobody listens on (just closed).
    int32_t port = 0;
    stp_socket_t s = STPTransport::getListenSocket(&port, true, nullptr);
    STPTransport::closeSocket(s, true);
    EXPECT_FALSE(t->connect("127.0.0.1", port, &status));
    EXPECT_STREQ(status.message, "[ConnectToServer]: connection refused");
    EXPECT_TRUE(t->isDisconnected());

    // Nothing connected, nothing listening.
    t->serviceOnce(0, &status);
    EXPECT_EQ(status.code, STP_ERR_FAILURE);
    EXPECT_STREQ(status.message, "[serviceOnce]: not bound and not listening.");

    // Listening with a time limit and no client.
    TimeoutSTPRetryHandler handler(t, 30);
    t->listen(0, &handler, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_STREQ(status.message, "[listenOnFD]: timed out waiting for client");
    EXPECT_TRUE(t->isListening());
    char address[32];
    ASSERT_EQ(os_socket_address(t->getSocket(), address, sizeof address), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    t->listen(0, nullptr, &status);
    EXPECT_STREQ(status.message, "[listen]: Already listening as server");
    EXPECT_FALSE(t->connect("127.0.0.1", 1, &status));
    EXPECT_STREQ(status.message, "[connect]: Already listening as server");
    // Disconnecting leaves a listening transport listening.
    t->disconnect(&status);
    EXPECT_TRUE(t->isListening());
    t->release();
}

TEST(STPTransportConnect, ListensOnEveryAddressOnlyWhenAsked) {
    stp_socket_t any = STPTransport::getListenSocket(static_cast<int32_t*>(nullptr), false, nullptr);
    ASSERT_GE(any, 0);
    char address[32];
    ASSERT_EQ(os_socket_address(any, address, sizeof address), 0);
    EXPECT_STREQ(address, "0.0.0.0");
    STPTransport::closeSocket(any, true);
}

TEST_F(BoundTransport, NumbersPacketsFromTwoAndSkipsZeroOnWrap) {
    auto enqueue = [this](int32_t type) {
        std::unique_ptr<STPMessage> m(
            STPTransport::newMessage(kLocal, kRemote, type, 3, STP_FLAG_NO_REPLY_AWAITED));
        return static_cast<uint32_t>(transport->enqueueMessage(m.get()));
    };
    EXPECT_EQ(enqueue(STP_TYPE_BINARY), 2u);
    EXPECT_EQ(enqueue(STP_TYPE_BINARY), 3u);
    transport->setSerialCounter(0xFFFFFFFEu);
    EXPECT_EQ(enqueue(STP_TYPE_BINARY), 0xFFFFFFFFu);
    EXPECT_EQ(enqueue(STP_TYPE_BINARY), 1u);
    transport->handleWrite(nullptr);
    const uint32_t expected[] = {2, 3, 0xFFFFFFFFu, 1};
    for (uint32_t serial : expected) {
        Bytes p = peer.nextPacket();
        ASSERT_EQ(p.size(), 48u);
        EXPECT_EQ(word_at(p, 16), serial);
        EXPECT_EQ(word_at(p, 24), static_cast<uint32_t>(STP_TYPE_BINARY));
    }
    // A message of type 0 is refused and takes no serial.
    EXPECT_EQ(enqueue(STP_TYPE_INVALID), 0u);
    EXPECT_STREQ(transport->getStatus()->message, "[enqueueMessage]: invalid message header");
    EXPECT_EQ(transport->getSerialCounter(), 1u);
}

TEST_F(BoundTransport, ReassemblesPacketsSplitAcrossReads) {
    Bytes first = raw_packet(fromPeer(2), words({0x11, 0x22, 0}));
    Bytes second = raw_packet(fromPeer(3));
    Bytes stream = concat(first, second);
    // Seven bytes: not even the lengths are known yet.
    struct Cut {
        size_t at;
        size_t seen;
    };
    const Cut cuts[] = {{7, 0}, {20, 0}, {first.size() - 1, 0}, {first.size() + 5, 1}};
    size_t done = 0;
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.at);
        ASSERT_TRUE(peer.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(done),
                                    stream.begin() + static_cast<std::ptrdiff_t>(cut.at))));
        done = cut.at;
        transport->serviceOnce(1000, nullptr);
        EXPECT_EQ(endpoint->seen.size(), cut.seen);
        EXPECT_FALSE(transport->hasPendingWork());
    }
    ASSERT_TRUE(peer.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(done), stream.end())));
    serviceUntilSeen(2);
    ASSERT_EQ(endpoint->seen.size(), 2u);
    EXPECT_EQ(endpoint->seen[0].serial, 2);
    EXPECT_EQ(endpoint->seen[1].serial, 3);
    EXPECT_TRUE(transport->getStatus()->ok());
}

TEST_F(BoundTransport, AcceptsEveryHeaderLengthAndSkipsPadding) {
    // Header of 36 bytes: no context and depth words.
    Bytes shortHeader = words({36, 4, kRemote, kLocal, 2, 0, STP_TYPE_BINARY, 5, 0});
    // Header of 128 bytes: words after the eleventh are skipped.
    Bytes longHeader = words({128, 4, kRemote, kLocal, 3, 0, STP_TYPE_BINARY, 5, 0, 0x10002, 4});
    longHeader.resize(128, 0xEE);
    longHeader = concat(longHeader, words({0}));
    // 44 + 1 bytes: three padding bytes follow, sent in a later write.
    Bytes odd = raw_packet(fromPeer(4), Bytes{0x41});
    ASSERT_TRUE(peer.send(concat(concat(shortHeader, words({0})), longHeader)));
    ASSERT_TRUE(peer.send(odd));
    serviceUntilSeen(3);
    ASSERT_TRUE(peer.send(concat(Bytes{0, 0, 0}, raw_packet(fromPeer(5)))));
    serviceUntilSeen(4);
    ASSERT_EQ(endpoint->seen.size(), 4u);
    EXPECT_EQ(endpoint->seen[0].context, 0u);
    EXPECT_EQ(endpoint->seen[0].depth, 0);
    EXPECT_EQ(endpoint->seen[1].context, 0x10002u);
    EXPECT_EQ(endpoint->seen[1].depth, 4);
    EXPECT_EQ(endpoint->seen[2].serial, 4);
    EXPECT_EQ(endpoint->seen[3].serial, 5);
    EXPECT_TRUE(transport->getStatus()->ok());
}

// A large packet grows the read storage, which is not zero-filled: each
// packet must keep exactly its own bytes, and the bytes that follow it in
// the same read (a packet, or padding still due) must come through too.
TEST_F(BoundTransport, LargePacketsKeepTheirBytesAndWhatFollowsThem) {
    struct Row {
        int line;
        size_t bodyBytes;
        bool nextInSameWrite;
    };
    const Row rows[] = {
        {__LINE__, 8000, true},  {__LINE__, 40000, true}, {__LINE__, 40001, false},
        {__LINE__, 70003, true}, {__LINE__, 70003, false}, {__LINE__, 16384, true},
    };
    std::vector<Bytes> bodies;
    endpoint->handler = [&](STPMessage* m) {
        bodies.emplace_back(m->bytes.begin + m->headerLength, m->bytes.begin + m->headerLength + m->bodyLength);
    };
    int32_t serial = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        bodies.clear();
        endpoint->seen.clear();
        Bytes body(row.bodyBytes);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + serial);
        const Bytes large = raw_packet(fromPeer(serial), body);
        const Bytes padding((4 - large.size() % 4) % 4, 0);
        const Bytes next = raw_packet(fromPeer(serial + 1), words({0x77, 0}));
        if (row.nextInSameWrite) {
            ASSERT_TRUE(peer.send(concat(concat(large, padding), next)));
            serviceUntilSeen(2);
        } else {
            // The padding comes with the next packet, after the large one
            // was handed over.
            ASSERT_TRUE(peer.send(large));
            serviceUntilSeen(1);
            ASSERT_TRUE(peer.send(concat(padding, next)));
            serviceUntilSeen(2);
        }
        ASSERT_EQ(endpoint->seen.size(), 2u);
        EXPECT_EQ(endpoint->seen[0].serial, serial);
        EXPECT_EQ(endpoint->seen[1].serial, serial + 1);
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_TRUE(bodies[0] == body);
        EXPECT_EQ(bodies[1], words({0x77, 0}));
        EXPECT_TRUE(transport->getStatus()->ok());
        serial += 2;
    }
}

TEST_F(BoundTransport, DropsTheConnectionOnAnInvalidPacket) {
    struct Row {
        int line;
        int32_t headerLength;
        int32_t bodyLength;
    };
    const Row rows[] = {
        {__LINE__, 20, 0}, {__LINE__, 28, 0},  {__LINE__, 30, 0},       {__LINE__, 46, 0},
        {__LINE__, 132, 0}, {__LINE__, 44, -4}, {__LINE__, 44, 4096 + 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        LoopbackPair p;
        os_set_nonblocking(p.client, true);
        STPTransport* t = new STPTransport();
        t->setMaxBodyLength(4096);
        t->bindFD(p.client, nullptr);
        p.client = -1;
        TestEndpoint ep(t, kLocal, kRemote);
        t->addListener(kRemote, kLocal, &ep, STP_TYPE_BINARY);
        // Only the header: an oversized body is refused before it arrives.
        Bytes bad = words({static_cast<uint32_t>(row.headerLength), static_cast<uint32_t>(row.bodyLength), kRemote,
                           kLocal, 2, 0, STP_TYPE_BINARY, 0, 0, 0, 0});
        WirePeer w(p.server);
        ASSERT_TRUE(w.send(concat(bad, raw_packet(fromPeer(3)))));
        STPStatus status;
        t->serviceOnce(2000, &status);
        EXPECT_EQ(status.code, STP_ERR_FAILURE);
        EXPECT_STREQ(status.message, "[handleRead]: remote host sent invalid packet");
        EXPECT_TRUE(t->isDisconnected());
        EXPECT_TRUE(ep.seen.empty());
        t->release();
    }
}

TEST_F(BoundTransport, PeerCloseLeavesAnIdleTransportThatCanConnectAgain) {
    std::unique_ptr<STPMessage> m(
        STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
    EXPECT_EQ(transport->sendAndFlush(m.get(), 1, nullptr), 2);
    // Read first: closing with unread data would reset the connection.
    ASSERT_FALSE(peer.nextPacket().empty());
    pair.closeServer();
    STPStatus status;
    transport->serviceOnce(2000, &status);
    EXPECT_EQ(status.code, STP_ERR_CLOSED);
    EXPECT_STREQ(status.message, "[handleRead]: peer has closed connection");
    EXPECT_TRUE(transport->isDisconnected());

    LoopbackPair again;
    os_set_nonblocking(again.client, true);
    transport->bindFD(again.client, &status);
    again.client = -1;
    std::unique_ptr<STPMessage> next(
        STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
    EXPECT_EQ(transport->sendAndFlush(next.get(), 1, &status), 2);
    WirePeer w(again.server);
    Bytes p = w.nextPacket();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(word_at(p, 16), 2u);
}

TEST_F(BoundTransport, WritesALargeBacklogInSendsOfAtMostOneMebibyte) {
    constexpr int32_t kBody = 5 << 20;
    STPMessage* m = STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED);
    m->bytes.setWriteOffset(44 + kBody - 4);
    int32_t* length = nullptr;
    int32_t* capacity = nullptr;
    transport->getWriteBuffer(nullptr, &length, &capacity, nullptr);
    // More than 64 KiB queued: one send starts at once.
    ASSERT_EQ(transport->enqueueMessage(m), 2);
    const int64_t total = 44 + kBody;
    EXPECT_GE(*length, total - STPTransport::kMaxSendBytes);
    EXPECT_LT(*length, total);
    int64_t peerGot = static_cast<int64_t>(peer.drain(SIZE_MAX));
    for (int i = 0; i < 2000 && *length > 0; ++i) {
        const int32_t before = *length;
        transport->handleWrite(nullptr);
        ASSERT_TRUE(transport->getStatus()->ok());
        EXPECT_LE(before - *length, STPTransport::kMaxSendBytes);
        peerGot += static_cast<int64_t>(peer.drain(SIZE_MAX));
    }
    EXPECT_EQ(*length, 0);
    for (int i = 0; i < 100 && peerGot < total; ++i) {
        os_pollfd p{peer.fd(), OS_POLL_IN, 0};
        os_poll(&p, 1, 20);
        peerGot += static_cast<int64_t>(peer.drain(SIZE_MAX));
    }
    EXPECT_EQ(peerGot, total);
    EXPECT_EQ(*capacity, STPTransport::kShrinkBytes);
    delete m;
}

// A peer that reads slowly through a small receive window, behind a
// small send buffer: the kernel takes only part of each send, and the
// peer must still get every byte of each packet once, in order, and the
// packet queued after it.
TEST_F(BoundTransport, APeerThatReadsSlowlyGetsEveryByteOfALargePacket) {
    struct Row {
        int line;
        int32_t bodyBytes;
    };
    const Row rows[] = {{__LINE__, 300001}, {__LINE__, STPTransport::kMaxSendBytes}, {__LINE__, (2 << 20) + 5}};
    const int small = 16384;
    ASSERT_EQ(::setsockopt(transport->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int32_t* queued = nullptr;
    transport->getWriteBuffer(nullptr, &queued, nullptr, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<uint8_t> pattern(static_cast<size_t>(row.bodyBytes));
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
        std::unique_ptr<STPMessage> large(
            STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
        large->putBytes(1, pattern.data(), row.bodyBytes, 1);
        std::unique_ptr<STPMessage> next(
            STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 4, STP_FLAG_NO_REPLY_AWAITED));
        next->putInt32(1, 0x5eed);
        ASSERT_NE(transport->enqueueMessage(large.get()), 0);
        ASSERT_NE(transport->enqueueMessage(next.get()), 0);
        const Bytes first = packet_bytes(*large), second = packet_bytes(*next);
        const size_t firstPadded = (first.size() + 3) & ~size_t{3};
        const size_t total = firstPadded + ((second.size() + 3) & ~size_t{3});

        // The peer reads 8 KiB at a time, with a pause after each read.
        Bytes got;
        std::thread reader([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            uint8_t chunk[8192];
            while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
                os_pollfd p{peer.fd(), OS_POLL_IN, 0};
                if (os_poll(&p, 1, 50) <= 0) continue;
                const int64_t n = os_recv(peer.fd(), chunk, sizeof chunk);
                if (n <= 0) break;
                got.insert(got.end(), chunk, chunk + n);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        bool partial = false;
        for (int i = 0; i < 20000 && transport->hasPendingOutput() && transport->getStatus()->ok(); ++i) {
            const int32_t before = *queued;
            transport->serviceOnce(10, nullptr);
            partial = partial || (*queued > 0 && *queued < before);
        }
        reader.join();
        EXPECT_TRUE(transport->getStatus()->ok()) << transport->getStatus()->message;
        EXPECT_TRUE(partial) << "the kernel took every send whole: nothing was tested";
        ASSERT_EQ(got.size(), total);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin())) << "the large packet's bytes differ";
        EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + static_cast<std::ptrdiff_t>(firstPadded)))
            << "the packet after it differs";
    }
}

// A peer that has closed its end: the first send after its close is still
// taken, the peer's host answers it with a reset, and the next send finds
// the connection gone. That is the peer closing, not a failure of the
// link, and the status says so.
TEST_F(BoundTransport, SendingToAPeerThatClosedReportsThePeerClosed) {
    pair.closeServer();
    // The close has reached the transport's end (unread, as it would be
    // while a request is being answered).
    os_pollfd p{transport->getSocket(), OS_POLL_IN, 0};
    ASSERT_EQ(os_poll(&p, 1, 5000), 1);
    std::unique_ptr<STPMessage> reply(
        STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
    STPStatus status;
    EXPECT_NE(transport->sendAndFlush(reply.get(), 1, &status), 0);
    EXPECT_TRUE(status.ok()) << status.message;
    // The peer's reset comes back over loopback at once; give it time all
    // the same.
    for (int i = 0; i < 100 && transport->isConnected() && status.ok(); ++i) {
        std::unique_ptr<STPMessage> more(
            STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
        transport->sendAndFlush(more.get(), 1, &status);
        if (status.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status.code, STP_ERR_CLOSED);
    EXPECT_STREQ(status.message, "[handleWrite]: peer has closed connection");
    EXPECT_TRUE(transport->isDisconnected());
}

// A transport whose packets wait on the peer's reading: both ends' socket
// buffers small, a packet of 1 MiB queued at a time.
class DrainingTransport : public BoundTransport {
protected:
    void SetUp() override {
        BoundTransport::SetUp();
        const int small = 16384;
        ASSERT_EQ(::setsockopt(transport->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    }
    // Queues a packet of 1 MiB; answers the bytes it takes on the wire.
    size_t queueLarge() {
        std::unique_ptr<STPMessage> large(
            STPTransport::newMessage(kLocal, kRemote, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED));
        std::vector<uint8_t> body(1 << 20, 0x5a);
        large->putBytes(1, body.data(), static_cast<int32_t>(body.size()), 1);
        EXPECT_NE(transport->enqueueMessage(large.get()), 0);
        return (packet_bytes(*large).size() + 3) & ~size_t{3};
    }
    // The peer reads slowly until the end of the stream, a failure or 30 s;
    // while fewer than total bytes came, it sends 64 bytes after each read
    // when sendsLate. got: the bytes read; last: the last receive's answer
    // (0: the stream ended, below 0: it was reset).
    void readSlowly(size_t total, bool sendsLate) {
        reader = std::thread([this, total, sendsLate] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            uint8_t chunk[8192];
            const uint8_t late[64] = {};
            while (std::chrono::steady_clock::now() < deadline) {
                os_pollfd p{peer.fd(), OS_POLL_IN, 0};
                if (os_poll(&p, 1, 50) <= 0) continue;
                last = os_recv(peer.fd(), chunk, sizeof chunk);
                if (last <= 0) break;
                got += static_cast<size_t>(last);
                if (sendsLate && got < total &&
                    os_send(peer.fd(), late, sizeof late) != static_cast<int64_t>(sizeof late)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void TearDown() override {
        if (reader.joinable()) reader.join();
        BoundTransport::TearDown();
    }

    std::thread reader;
    size_t got = 0;
    int64_t last = -1;
};

// Before a close, what is queued for the peer is sent: to a peer that
// reads nothing, none, once the bound has passed, the connection still
// open; to a peer that reads slowly, all of it, also when the peer sends
// on meanwhile (bytes the transport never reads): the close that follows
// ends the stream after the last byte, it does not reset it.
TEST_F(DrainingTransport, ADrainBeforeACloseSendsWhatIsQueuedWithinItsBound) {
    // A peer that reads nothing.
    const size_t first = queueLarge();
    ASSERT_TRUE(transport->hasPendingOutput());
    EXPECT_FALSE(transport->drainOutput(200));
    EXPECT_TRUE(transport->hasPendingOutput());
    EXPECT_TRUE(transport->isConnected());

    // The same peer, now reading slowly and sending a little as it goes,
    // gets both packets whole and then the end of the stream.
    const size_t total = first + queueLarge();
    readSlowly(total, true);
    EXPECT_TRUE(transport->drainOutput(60000));
    transport->disconnect(nullptr);
    reader.join();
    EXPECT_EQ(got, total);
    EXPECT_EQ(last, 0) << "the stream was reset, not ended";
}

// A peer that has said its last (it ended its sending side) and reads
// slowly still gets every byte before the close.
TEST_F(DrainingTransport, ADrainSendsEverythingToAPeerThatHasSaidItsLast) {
    const size_t total = queueLarge();
    ASSERT_EQ(os_shutdown_send(peer.fd()), 0);
    readSlowly(total, false);
    EXPECT_TRUE(transport->drainOutput(60000));
    transport->disconnect(nullptr);
    reader.join();
    EXPECT_EQ(got, total);
    EXPECT_EQ(last, 0);
}

// A peer that closes while much is queued: the drain ends with the loss,
// well within its bound.
TEST_F(DrainingTransport, ADrainToAPeerThatClosesEndsWithTheLoss) {
    queueLarge();
    queueLarge();
    pair.closeServer();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(transport->drainOutput(600000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(transport->isConnected());
}

TEST(STPTransportShared, MovesPacketsThroughSharedBuffers) {
    STPTransport* a = new STPTransport();
    STPTransport* b = new STPTransport();
    int32_t *offset, *length, *capacity;
    uint8_t** storage;
    a->getWriteBuffer(&offset, &length, &capacity, &storage);
    static int32_t notified;
    notified = 0;
    ASSERT_TRUE(STPTransport::attachSharedBuffers(b, offset, length, capacity, storage,
                                                  [](int32_t arg) { notified = arg; }, 42));
    b->getWriteBuffer(&offset, &length, &capacity, &storage);
    ASSERT_TRUE(STPTransport::attachSharedBuffers(a, offset, length, capacity, storage, nullptr, 0));
    EXPECT_FALSE(STPTransport::attachSharedBuffers(nullptr, offset, length, capacity, storage, nullptr, 0));
    TestEndpoint onA(a, 1, 2);
    a->addListener(2, 1, &onA, STP_TYPE_BINARY);
    EXPECT_EQ(a->getSocket(), -1);
    EXPECT_FALSE(a->wantsRead());

    // b sends; a's poll function pulls the bytes out of b's write buffer.
    STPMessage* m = STPTransport::newMessage(2, 1, STP_TYPE_BINARY, 3, STP_FLAG_NO_REPLY_AWAITED);
    EXPECT_EQ(b->sendMessage(m, nullptr, nullptr), 2);
    EXPECT_EQ(notified, 42);
    EXPECT_FALSE(b->wantsWrite());  // the peer empties it, not a socket
    EXPECT_TRUE(a->wantsRead());
    STPPollFn poll = nullptr;
    int32_t id = 0;
    ASSERT_TRUE(a->getPollCallback(&poll, &id));
    EXPECT_EQ(poll(id), 1);
    ASSERT_EQ(onA.seen.size(), 1u);
    EXPECT_EQ(onA.seen[0].serial, 2);
    EXPECT_EQ(*length, 0);
    EXPECT_EQ(poll(id + 1000), 0);
    delete m;
    a->release();
    b->release();
}

}  // namespace
