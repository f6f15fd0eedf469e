// Flow between the front end and the real dbserv program: a front end
// that sends and does not read cannot grow the server, and a front end
// that sends many requests behind a program load can still abort it.
// A front end that reads slowly still gets every answer queued for it
// when it quits, the Quit's own among them.
// The front end is fe-sim's session in this process for the connection;
// then a lean client on its socket sends raw requests (from a thread of
// its own, since a server that stops reading stalls the sending) and
// reads every packet itself. Every wait has a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "posted_requests.h"
#include "raw_packets.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPPacket.h"
#include "stppeer/stp_peer_signature.h"
#include "support/resident_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNoAddress = ~0ull;
constexpr uint64_t kReadAt = 0x8000;

using posted_requests::fields;
using posted_requests::no_id;

using Packet = RawPacket;

// The model daemon, a dbserv and the front end, connected with the demo
// program loaded into core 1; then the lean client's socket.
struct FlowSession : RawClientTarget {
    void start() {
        std::string why;
        ASSERT_TRUE(startRaw("ARM_Cortex-R5", {}, "connect; pid 1; load " + e2e_target_file("demo_r5.elf"), &why))
            << why << "\n"
            << all();
    }
    Bytes packet(const std::string& message, const SigValue& f, int32_t serial) { return rawPacket(message, f, serial); }
    // The next reply, skipping the server's own messages (pushes).
    bool reply(Packet* p) {
        while (raw_receive_packet(fd, p)) {
            if (p->type == STP_TYPE_REPLY) return true;
        }
        return false;
    }
    uint32_t result(const Packet& p) const { return raw_result(p, resultTag()); }
};

Bytes read_block(FlowSession& s, int32_t serial) {
    return s.packet("ReadBlock",
                    fields({sig_int("pid", 1), no_id(), sig_int("space", 0), sig_words64("start", kReadAt),
                            sig_int("count", 4096), sig_int("size", 1)}),
                    serial);
}

// A front end sends 30,000 ReadBlock requests of 4 KiB and reads none of
// the answers (about 120 MiB of them): the server's resident memory
// grows by less than 64 MiB, and once the front end reads, every answer
// comes, right and in order.
TEST(FrontEndFlow, AFrontEndThatDoesNotReadCannotGrowTheServer) {
    constexpr int kRequests = 30000;
    constexpr int64_t kMostGrowthKib = 64 * 1024;
    FlowSession s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    // What the block reads while nothing else happens.
    ASSERT_TRUE(os_tcp_send_all(s.fd, read_block(s, 100).data(), read_block(s, 100).size()) > 0);
    Packet first;
    ASSERT_TRUE(s.reply(&first)) << s.all();
    ASSERT_EQ(first.inReplyTo, 100);
    ASSERT_EQ(s.result(first), 1u);

    const int64_t before = e2e_resident_kib(s.server.pid());
    ASSERT_GT(before, 0);
    std::vector<Bytes> requests;
    for (int i = 0; i < kRequests; ++i) requests.push_back(read_block(s, 1000 + i));
    Sender sender(s.fd, requests);
    const int64_t most = std::max(before, most_memory_while_sending(s.server.pid(), sender, kRequests));
    std::printf("server resident memory: %lld KiB before, %lld KiB at the most, %zu requests sent unread\n",
                static_cast<long long>(before), static_cast<long long>(most), static_cast<size_t>(sender.sent));
    if (kResidentMemoryTells) {
        EXPECT_LT(most - before, kMostGrowthKib);
    }

    for (int i = 0; i < kRequests; ++i) {
        Packet p;
        ASSERT_TRUE(s.reply(&p)) << "answer " << i << "\n" << s.all();
        ASSERT_EQ(p.inReplyTo, 1000 + i);
        ASSERT_EQ(p.body, first.body) << "answer " << i;
    }
    sender.join();
    EXPECT_FALSE(sender.failed);
    EXPECT_EQ(s.server.wait(0), -1) << s.all();
}

// A load of a 32 MiB program, many requests behind it (more than the
// server holds before it reads on) and then AbortCommand: the abort stops
// the load, which answers 0, and then every request behind it is
// answered in order.
TEST(FrontEndFlow, AnAbortBehindManyHeldRequestsStopsTheLoad) {
    for (const int held : {5000, 20000}) {
        SCOPED_TRACE(held);
        FlowSession s;
        ASSERT_NO_FATAL_FAILURE(s.start());
        std::vector<Bytes> packets;
        packets.push_back(
            s.packet("LoadUserProgram",
                     fields({sig_text("filename", e2e_target_file("demo_large_r5.elf")), sig_text("args", ""),
                             sig_words64("stack_ptr", kNoAddress), sig_int("pid", 1), no_id(),
                             sig_words64("textbase", 0), sig_words64("database", 0), sig_int("flags", 0)}),
                     100));
        for (int i = 0; i < held; ++i) {
            packets.push_back(s.packet("CheckStatus", fields({sig_int("pid", 1), no_id()}), 1000 + i));
        }
        packets.push_back(s.packet("AbortCommand", fields({}), 999));
        Sender sender(s.fd, packets);
        // The abort is answered when it is taken, ahead of the requests
        // held.
        bool abortAnswered = false;
        const auto next = [&](Packet* p) {
            while (s.reply(p)) {
                if (p->inReplyTo != 999 || abortAnswered) return true;
                abortAnswered = true;
            }
            return false;
        };
        Packet load;
        ASSERT_TRUE(next(&load)) << s.all();
        ASSERT_EQ(load.inReplyTo, 100);
        EXPECT_EQ(s.result(load), 0u) << "the load was not stopped";
        for (int i = 0; i < held; ++i) {
            Packet p;
            ASSERT_TRUE(next(&p)) << "answer " << i << "\n" << s.all();
            ASSERT_EQ(p.inReplyTo, 1000 + i);
        }
        EXPECT_TRUE(abortAnswered);
        sender.join();
        EXPECT_FALSE(sender.failed);
    }
}

// A front end that reads slowly asks for 12 MiB of blocks and then
// quits: the server holds up to 4 MiB of answers for it when it takes the
// Quit. It quits, but only once every answer has gone, the Quit's last.
// A front end also sends on behind its Quit when it answers the server's
// messages late (a status event read slowly): the server takes nothing
// after the Quit, and its close must not throw away answers the front end
// has not yet taken.
TEST(FrontEndFlow, AFrontEndThatReadsSlowlyGetsEveryAnswerWhenItQuits) {
    constexpr int kRequests = 3000;
    constexpr int32_t kQuitSerial = 5000;
    // After which answer the front end sends one more request (none: -1):
    // about when the server takes the Quit (the late request then waits
    // unread in the connection), and near the end.
    for (const int lateAt : {-1, 2000, 2800}) {
        SCOPED_TRACE(lateAt);
        FlowSession s;
        ASSERT_NO_FATAL_FAILURE(s.start());
        std::vector<Bytes> packets;
        for (int i = 0; i < kRequests; ++i) packets.push_back(read_block(s, 1000 + i));
        packets.push_back(s.packet("Quit", fields({sig_int("target_dead", 0)}), kQuitSerial));
        Sender sender(s.fd, packets);
        std::unique_ptr<Sender> late;
        for (int i = 0; i < kRequests; ++i) {
            if (i == lateAt) late = std::make_unique<Sender>(s.fd, std::vector<Bytes>{read_block(s, kQuitSerial + 1)});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Packet p;
            ASSERT_TRUE(s.reply(&p)) << "answer " << i << " never came\n" << s.all();
            ASSERT_EQ(p.inReplyTo, 1000 + i);
            ASSERT_EQ(s.result(p), 1u) << "answer " << i;
        }
        Packet quit;
        ASSERT_TRUE(s.reply(&quit)) << "the Quit's answer never came\n" << s.all();
        EXPECT_EQ(quit.inReplyTo, kQuitSerial);
        sender.join();
        EXPECT_FALSE(sender.failed);
        EXPECT_EQ(s.server.wait(20000), 0) << s.all();
    }
}
}  // namespace
