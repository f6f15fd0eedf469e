// A front end that sends and does not read, through the real dbserv
// program, at the moments when the server waits on it: while the server
// awaits the front end's answer to a question of its own (the bounds on
// what the server holds still hold, every answer comes once and in order
// when the front end reads, and the feeders' clients are served meanwhile
// when it holds its answer back), and while a push is owed to it (the
// feeders' clients are served meanwhile). The front end is fe-sim's
// session in this process for the connection; then a lean client on its
// socket sends raw requests from a thread of its own and reads every
// packet itself. Every wait has a deadline.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"
#include "stppeer/stp_peer_signature.h"
#include "support/feeder_clients.h"
#include "support/resident_memory.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using posted_requests::fields;
using posted_requests::no_id;

constexpr uint64_t kUnreadNoAddress = ~0ull;
constexpr uint64_t kUnreadBlockAt = 0x8000;
constexpr int32_t kUnreadBlockBytes = 64 * 1024;
constexpr int64_t kUnreadMostGrowthKib = 64 * 1024;

// The model daemon with the cores, a dbserv with the switches, and the
// front end connected after the fe-sim commands; then the lean client's
// socket.
struct UnreadSession : RawClientTarget {
    void start(const std::string& cores, const std::vector<std::string>& switches, const std::string& commands) {
        std::string why;
        ASSERT_TRUE(startRaw(cores, switches, commands, &why)) << why << "\n" << all();
    }
    Bytes packet(const std::string& message, const SigValue& f, int32_t serial) { return rawPacket(message, f, serial); }
    Bytes readBlock(int32_t serial) {
        return packet("ReadBlock",
                      fields({sig_int("pid", 1), no_id(), sig_int("space", 0), sig_words64("start", kUnreadBlockAt),
                              sig_int("count", kUnreadBlockBytes), sig_int("size", 1)}),
                      serial);
    }
    Bytes writeBlock(int32_t serial) {
        const std::vector<uint64_t> data(kUnreadBlockBytes, 0x5a);
        return packet("WriteBlock",
                      fields({sig_int("pid", 1), no_id(), sig_int("space", 0), sig_words64("start", kUnreadBlockAt),
                              sig_int("count", kUnreadBlockBytes), sig_int("size", 1),
                              sig_record("buf", {sig_int("count", kUnreadBlockBytes), sig_ints("data", data, 1)})}),
                      serial);
    }
    // The answer to the server's question q: val and result as given.
    Bytes answer(const RawPacket& q, uint32_t val, uint32_t result) {
        STPMessage m(q.destination, q.source, STP_TYPE_REPLY, STP_MESSAGE_ID_NONE, q.serial, 0, q.context, q.depth);
        m.putInt32(fe->ownFieldId("val"), static_cast<int32_t>(val));
        m.putInt32(fe->ownFieldId("result"), static_cast<int32_t>(result));
        m.finishForSending(1);
        Bytes bytes(m.packetData(), m.packetData() + m.packetLength());
        while (bytes.size() % 4) bytes.push_back(0);
        return bytes;
    }
    uint32_t result(const RawPacket& p) const { return raw_result(p, resultTag()); }
    // Sends the request of serial 100 that makes the server ask its own
    // question (GetExpVal): a load whose set-up script says
    // "download_alignment 4", else that command; *q is the question.
    void ask(bool load, RawPacket* q);
};

// The server's own question (a request that wants a reply), skipping
// whatever else it sends first.
bool next_question(UnreadSession& s, RawPacket* q) {
    while (raw_receive_packet(s.fd, q)) {
        if (q->type == STP_TYPE_BINARY && (q->flags & STP_FLAG_REPLY_WANTED) != 0) return true;
    }
    return false;
}

void UnreadSession::ask(bool load, RawPacket* q) {
    const Bytes asking =
        load ? packet("LoadUserProgram",
                      fields({sig_text("filename", e2e_target_file("demo_r5.elf")), sig_text("args", ""),
                              sig_words64("stack_ptr", kUnreadNoAddress), sig_int("pid", 1), no_id(),
                              sig_words64("textbase", 0), sig_words64("database", 0), sig_int("flags", 0)}),
                      100)
             : packet("DirectCommand", fields({sig_int("pid", 1), no_id(), sig_text("command", "download_alignment 4")}),
                      100);
    ASSERT_EQ(os_tcp_send_all(fd, asking.data(), asking.size()), static_cast<int64_t>(asking.size()));
    ASSERT_TRUE(next_question(*this, q)) << all();
}

// Ends the server and the daemon when it goes, before the sender is
// joined: a server that no longer reads keeps the sender from its end.
struct StopFirst {
    UnreadSession& s;
    ~StopFirst() { s.stop(); }
};

// While the server awaits the front end's answer to its own question
// (GetExpVal, which "download_alignment 4" asks), the front end sends
// 2,000 requests of 64 KiB each and reads nothing: the server's resident
// memory grows by less than 64 MiB, whether the requests are served in
// the wait (ReadBlocks during a command) or held behind the request that
// waits (WriteBlocks during a load whose set-up script asks). The answer
// sent behind them is found, however many requests are held ahead of it
// within the bounds; once the front end reads, every reply comes once and
// in order (a load's first, before those it held).
TEST(UnreadFrontEnd, TheBoundsHoldWhileTheServerAwaitsTheFrontEndsAnswer) {
    TempDir dir;
    const std::string script = dir.write("setup.txt", "download_alignment 4\n");
    const struct {
        int line;
        bool load;  // else a command asks
        int requests;
        bool answered;  // the answer follows the requests
    } rows[] = {
        {__LINE__, false, 2000, true},
        {__LINE__, true, 2000, false},
        {__LINE__, true, 200, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        UnreadSession s;
        const std::vector<std::string> switches =
            row.load ? std::vector<std::string>{"-setup", script} : std::vector<std::string>{};
        ASSERT_NO_FATAL_FAILURE(s.start("ARM_Cortex-R5", switches, "connect; pid 1"));
        const int64_t before = e2e_resident_kib(s.server.pid());
        ASSERT_GT(before, 0);
        RawPacket question;
        ASSERT_NO_FATAL_FAILURE(s.ask(row.load, &question));

        std::vector<Bytes> packets;
        for (int i = 0; i < row.requests; ++i) {
            packets.push_back(row.load ? s.writeBlock(1000 + i) : s.readBlock(1000 + i));
        }
        if (row.answered) packets.push_back(s.answer(question, 4, 1));
        const size_t total = packets.size();
        Sender sender(s.fd, std::move(packets));
        const StopFirst stopFirst{s};
        const int64_t most = most_memory_while_sending(s.server.pid(), sender, total);
        std::printf("server resident memory: %lld KiB before, %lld KiB at the most, %zu requests sent unread\n",
                    static_cast<long long>(before), static_cast<long long>(most), static_cast<size_t>(sender.sent));
        if (kResidentMemoryTells) {
            EXPECT_LT(most - before, kUnreadMostGrowthKib);
        }
        if (!row.answered) continue;

        // The front end reads.
        std::vector<int32_t> served;
        int asked = 0;
        while (served.size() < static_cast<size_t>(row.requests) + 1) {
            RawPacket p;
            ASSERT_TRUE(raw_receive_packet(s.fd, &p)) << "after " << served.size() << " replies\n" << s.all();
            if (p.type == STP_TYPE_REPLY) {
                served.push_back(p.inReplyTo);
                EXPECT_EQ(s.result(p), 1u) << p.inReplyTo;
            } else if (p.type == STP_TYPE_BINARY && (p.flags & STP_FLAG_REPLY_WANTED) != 0) {
                ++asked;
            }
        }
        EXPECT_EQ(asked, 0) << "asked again";
        sender.join();
        EXPECT_FALSE(sender.failed);
        // The asking request's reply once; the others in order.
        EXPECT_EQ(std::count(served.begin(), served.end(), 100), 1);
        if (row.load) {
            EXPECT_EQ(served.front(), 100);
        }
        served.erase(std::remove(served.begin(), served.end(), 100), served.end());
        for (size_t i = 0; i < served.size(); ++i) {
            ASSERT_EQ(served[i], 1000 + static_cast<int32_t>(i));
        }
        EXPECT_EQ(s.server.wait(0), -1) << s.all();
    }
}

// The server asks the front end a question of its own (GetExpVal, which
// "download_alignment 4" asks, of a command or of a load's set-up script)
// and the front end holds its answer back: the feeders' clients are
// served meanwhile, every request, and the asking request is answered
// once the front end answers. (The time limit of each read only ends a
// hang: the server waits for the answer up to 20 minutes.)
TEST(UnreadFrontEnd, TheFeedersAreServedWhileTheFrontEndHoldsItsAnswerBack) {
    constexpr int kFeederReads = 5;
    TempDir dir;
    const std::string script = dir.write("setup.txt", "download_alignment 4\n");
    const struct {
        int line;
        bool load;  // else a command asks
        bool systemDump;  // else the UL feeder reads
    } rows[] = {
        {__LINE__, false, false},
        {__LINE__, true, false},
        {__LINE__, false, true},
        {__LINE__, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        UnreadSession s;
        const std::vector<std::string> switches =
            row.load ? std::vector<std::string>{"-setup", script} : std::vector<std::string>{};
        ASSERT_NO_FATAL_FAILURE(s.start("ARM_Cortex-R5", switches, "connect; pid 1; ports"));
        const uint16_t port = s.printedPort(row.systemDump ? "RMT_SystemDumpReaderPort" : "RMT_ULFeederPort");
        ASSERT_NE(port, 0) << s.all();
        ULFeederClient ul;
        SystemDumpClient dump;
        ASSERT_TRUE(row.systemDump ? dump.connect(port) : ul.connect(port));

        RawPacket question;
        ASSERT_NO_FATAL_FAILURE(s.ask(row.load, &question));

        for (int i = 0; i < kFeederReads; ++i) {
            SCOPED_TRACE(i);
            Bytes data;
            if (row.systemDump) {
                uint32_t length = 0;
                ASSERT_TRUE(dump.send(SystemDumpClient::readBlock(kUnreadBlockAt, kUnreadBlockBytes, 1, 0, 'v', 1)));
                ASSERT_TRUE(dump.blockReply(&length, &data, 30000)) << s.all();
                EXPECT_EQ(length, static_cast<uint32_t>(kUnreadBlockBytes));
            } else {
                ASSERT_TRUE(ul.send(ULFeederClient::readRequest(1, 0, kUnreadBlockAt, kUnreadBlockBytes)));
                ASSERT_TRUE(ul.reply(&data, 30000)) << s.all();
            }
            EXPECT_EQ(data.size(), static_cast<size_t>(kUnreadBlockBytes));
        }

        const Bytes answer = s.answer(question, 4, 1);
        ASSERT_EQ(os_tcp_send_all(s.fd, answer.data(), answer.size()), static_cast<int64_t>(answer.size()));
        RawPacket p;
        do {
            ASSERT_TRUE(raw_receive_packet(s.fd, &p)) << s.all();
        } while (p.type != STP_TYPE_REPLY);
        EXPECT_EQ(p.inReplyTo, 100);
        EXPECT_EQ(s.result(p), 1u);
        EXPECT_EQ(s.server.wait(0), -1) << s.all();
        s.stop();
    }
}

// Freeze mode, two cores running programs that end by themselves: the
// front end starts them, sends 300 ReadBlocks of 64 KiB and reads
// nothing, while the statuses it is owed (pushes) wait. A UL feeder
// client that asks 64 KiB every 100 ms is served meanwhile, every request
// (the time limit of each only ends a hang), and the server's resident
// memory grows by less than 64 MiB.
TEST(UnreadFrontEnd, AFeederIsServedWhileTheFrontEndIsOwedPushesItDoesNotRead) {
    constexpr int kRequests = 300;
    constexpr int kFeederReads = 40;
    UnreadSession s;
    ASSERT_NO_FATAL_FAILURE(s.start("ARM_Cortex-R5,ARM_Cortex-A53", {"-X67", "-X52"},
                                    "connect; pid 1; load " + e2e_target_file("exitloop_r5.elf") +
                                        "; reg r0=300000; pid 2; load " + e2e_target_file("exitloop_a53.elf") +
                                        "; reg x0=300000; pid 1"));
    // With asynchronous status the port comes in the first push.
    const std::string text = s.transcript.text();
    const std::string item = "{name:\"RMT_ULFeederPort\" value:";
    const size_t at = text.find(item);
    ASSERT_NE(at, std::string::npos) << s.all();
    const auto ulPort = static_cast<uint16_t>(std::stoul(text.substr(at + item.size()), nullptr, 0));
    ASSERT_NE(ulPort, 0) << s.all();
    const int64_t before = e2e_resident_kib(s.server.pid());
    std::vector<Bytes> packets;
    packets.push_back(s.packet(
        "ActOnGroup", fields({sig_record("groupNames", {sig_list("data", {sig_text("", "All")})}),
                              sig_record("groupCodes", {sig_ints("data", {3}, 4)}), sig_int("type", 0),
                              sig_record("triggerNames", {}), sig_record("triggerCodes", {}), sig_int("triggerType", 0),
                              sig_words64("addr", 0)}),
        100));
    for (int i = 0; i < kRequests; ++i) packets.push_back(s.readBlock(1000 + i));
    const size_t total = packets.size();
    Sender sender(s.fd, std::move(packets));
    const StopFirst stopFirst{s};
    const int64_t most = most_memory_while_sending(s.server.pid(), sender, total);

    ULFeederClient ul;
    ASSERT_TRUE(ul.connect(ulPort));
    int inTwelve = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kFeederReads; ++i) {
        Bytes data;
        ASSERT_TRUE(ul.send(ULFeederClient::readRequest(1, 0, kUnreadBlockAt, kUnreadBlockBytes)));
        ASSERT_TRUE(ul.reply(&data, 30000)) << "feeder read " << i << "\n" << s.all();
        ASSERT_EQ(data.size(), static_cast<size_t>(kUnreadBlockBytes));
        if (Clock::now() - start < std::chrono::seconds(12)) ++inTwelve;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int64_t after = e2e_resident_kib(s.server.pid());
    std::printf("feeder replies in the first 12 s: %d; server resident memory: %lld KiB before, %lld KiB at the "
                "most while sending, %lld KiB after the feeder's reads; %zu of %zu requests sent unread\n",
                inTwelve, static_cast<long long>(before), static_cast<long long>(most), static_cast<long long>(after),
                static_cast<size_t>(sender.sent), total);
    if (kResidentMemoryTells) {
        EXPECT_LT(std::max(most, after) - before, kUnreadMostGrowthKib);
    }
    EXPECT_EQ(s.server.wait(0), -1) << s.all();
}

}  // namespace
