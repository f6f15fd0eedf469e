// A 64 KiB ReadBlock request and reply between two DBServ1 endpoints (a
// front end and the target) on loopback TCP, against a raw socket transfer
// of packets of the same sizes over another loopback connection, in the
// same run. Both endpoints keep their default message logs. Everything
// runs on one thread (the STP delivery state is per process), so both
// sides' work counts, and the raw transfer moves its bytes in the same
// single-threaded way. The endpoints' transports are serviced as the
// server services its connections: each wait step is one step of the
// process's event loop, one poll over both sockets. The counter
// "raw_per_stp" is the raw transfer's time over the STP exchange's time;
// the goal is at least 0.8. A third form, "polled_us", is the raw transfer
// with one poll over both sockets before each packet is received, as the
// event loop waits: the floor of a poll-driven loop with no copies or
// encoding at all ("polled_per_stp", its time over the STP exchange's).
// The front end takes the block where it lies in the reply while it holds
// it (checking the count and the first and last bytes against the
// target's block), so the one copy the STP exchange makes of the data is
// the target's fill of the reply from its block. A fourth form,
// "copied_us", is the polled transfer that also does that fill and a
// read-out of the received block into one of the front end's own, as a
// front end that keeps the block would ("copied_per_stp").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "protocols/DBServ1_records.h"
#include "protocols/DBServ1_target_Impl.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/RetryHandler.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPEndpointOps.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

constexpr uint32_t kBlock = 64 * 1024;

// A connected loopback pair, both ends non-blocking with no-delay.
struct SocketPair {
    SocketPair() {
        const int listener = os_tcp_listen("127.0.0.1", 0, 1);
        const int32_t port = os_socket_port(listener);
        a = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
        b = os_tcp_accept(listener, 5000);
        os_close(listener);
        for (int fd : {a, b}) {
            os_tcp_set_nodelay(fd);
            os_set_nonblocking(fd, true);
        }
    }
    ~SocketPair() {
        if (a >= 0) os_close(a);
        if (b >= 0) os_close(b);
    }
    bool ok() const { return a >= 0 && b >= 0; }
    int a = -1;
    int b = -1;
};

// Moves size bytes from one end to the other, writing and reading in turn
// as the socket buffers allow, the first sent bytes already gone out;
// false when the connection fails.
bool transfer(int from, int to, const uint8_t* data, uint8_t* into, size_t size, size_t sent = 0) {
    size_t received = 0;
    while (received < size) {
        if (sent < size) {
            const int64_t n = os_send(from, data + sent, size - sent);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        const int64_t n = os_recv(to, into + received, size - received);
        if (n == 0) return false;
        if (n > 0) received += static_cast<size_t>(n);
    }
    return true;
}

// Limit and poll step of every wait: 10 s and 1 s.
constexpr int kWaitLimit = 1000000 + 10000;
constexpr int kStepMs = 1000;

// The same transfer with one wait before the receiving starts, as the
// event loop waits: a poll over both ends until to is readable (10 s at
// most, one poll when the bytes are already there).
bool polled_transfer(int from, int to, const uint8_t* data, uint8_t* into, size_t size) {
    const int64_t n = os_send(from, data, size);
    if (n < 0 && !os_would_block()) return false;
    for (int step = 0; step < 10; ++step) {
        os_pollfd fds[2] = {{from, OS_POLL_IN, 0}, {to, OS_POLL_IN, 0}};
        if (os_poll(fds, 2, kStepMs) < 0) return false;
        if (fds[1].revents != 0) return transfer(from, to, data, into, size, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return false;
}

// The target: every handler leaves its reply as prepared but ReadBlock,
// which answers count bytes of a fixed block.
class Target : public DBServ1_target_Impl {
public:
#define DBS_BENCH_HANDLER(name, pure, types, named) \
    void msg_##name types override {}
    DBServ1_HANDLERS(DBS_BENCH_HANDLER)
#undef DBS_BENCH_HANDLER
};

class BlockTarget : public Target {
public:
    BlockTarget() : block(kBlock) {
        for (uint32_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    void msg_ReadBlock(uint32_t, TCS_ID, uint32_t, gadr_t, uint32_t count, uint8_t, uint32_t* result, char**,
                       U8_ARRAY* data, READ_BLOCK_INFO) override {
        const uint32_t n = count < kBlock ? count : kBlock;
        // Into the reply itself, as the server's handler does; the copy
        // stands for the target's bytes arriving.
        data->data = reserveReplyBytes(n);
        std::memcpy(data->data, block.data(), n);
        data->count = n;
        *result = 0;
    }
    std::vector<uint8_t> block;
};

const STPSpecInterface kFrontEndInterface = {
    "DBServ1", "host", "bench front end", 0, DBServ1_fields, DBServ1_FIELD_COUNT,
    DBServ1_send_table, DBServ1_SEND_COUNT, DBServ1_receive_table, DBServ1_RECEIVE_COUNT,
};

// The front end's side of ReadBlock, written as the generator writes a
// send operation: the SEND line, the request, the reply and its RECV line.
// consume(const U8_ARRAY&) gets the block where it lies in the reply,
// valid only during the call.
class FrontEnd : public STPSpecClass {
public:
    FrontEnd() { setInterface(kFrontEndInterface); }
    int32_t defaultLocalId() override { return 2; }
    int32_t defaultRemoteId() override { return 1; }

    template <class Consume>
    bool readBlock(gadr_t start, uint32_t count, Consume consume, RetryHandler* handler, STPStatus* status) {
        TCS_ID tcsId;
        TCS_ID_init(&tcsId);
        READ_BLOCK_INFO info{};
        STPSpecSendOp op(this, DBServ1_R_ReadBlock, true, handler, status);
        if (!op.begin()) return false;
        if (STPLog* log = op.argumentLog()) {
            log->append("pid:");
            log->appendHex(0, false);
            log->append(", tcs_id:");
            TCS_ID_log(tcsId, *log);
            log->append(", space:");
            log->appendHex(0, false);
            log->append(", start:");
            gadr_log(start, *log);
            log->append(", count:");
            log->appendHex(count, false);
            log->append(", size:");
            log->appendHex(1, false);
            log->append(", info:");
            read_block_info_log(info, *log);
        }
        STPMessage& m = *op.message();
        m.putInt32(DBServ1_F_pid, 0);
        writeRecord(m, DBServ1_F_tcs_id, [&] { TCS_ID_write(tcsId, m.bytes); });
        m.putInt32(DBServ1_F_space, 0);
        writeRecord(m, DBServ1_F_start, [&] { gadr_write(start, m.bytes); });
        m.putInt32(DBServ1_F_count, static_cast<int32_t>(count));
        m.putInt8(DBServ1_F_size, 1);
        writeRecord(m, DBServ1_F_info, [&] { read_block_info_write(info, m); });
        if (!op.send()) return false;
        STPMessage* reply = op.awaitReply();
        if (!reply) return false;
        const uint32_t result = static_cast<uint32_t>(reply->getInt32(op.peerField(DBServ1_F_result)));
        char* error = reply->getString(op.peerField(DBServ1_F_error_message));
        U8_ARRAY data{};
        uint64_t saved = 0;
        reply->enterField(op.peerField(DBServ1_F_data), &saved);
        const bool inPlace = u8_array_view(&data, *reply, peerFieldIds());
        reply->leaveField(saved);
        consume(static_cast<const U8_ARRAY&>(data));
        if (STPLog* log = op.resultLog()) {
            log->append("result:");
            log->appendHex(result, false);
            log->append(", error_message:");
            log->append(error ? error : "(null)");
            log->append(", data:");
            u8_array_log(data, *log);
        }
        if (!inPlace) u8_array_destroy(&data);
        gen_free_hook(error);
        return result == 0;
    }

private:
    template <class Write>
    static void writeRecord(STPMessage& m, int32_t field, Write write) {
        int32_t mark = 0;
        m.beginRecord(field, &mark);
        write();
        m.closeField(mark);
    }
};

// Both endpoints on one loopback connection, negotiated.
struct Endpoints {
    Endpoints() {
        if (!sockets.ok()) return;
        frontTransport = new STPTransport();
        frontTransport->bindFD(sockets.a, nullptr);
        targetTransport = new STPTransport();
        targetTransport->bindFD(sockets.b, nullptr);
        sockets.a = sockets.b = -1;  // the transports close them
        // The listeners put both sockets on the process's event loop.
        frontListener = new STPSocketListener(frontTransport);
        targetListener = new STPSocketListener(targetTransport);
        target = new BlockTarget();
        target->setTransport(targetTransport, 0, 0, 1);
        front = new FrontEnd();
        front->setTransport(frontTransport, 0, 0, 2);
        front->sendNegotiate(true, nullptr, nullptr);
        target->sendNegotiate(true, nullptr, nullptr);
        for (int i = 0; i < 1000 && !(front->isNegotiated() && target->isNegotiated()); ++i) handler.waitStep();
    }
    ~Endpoints() {
        for (STPSpecClass* e : {static_cast<STPSpecClass*>(front), static_cast<STPSpecClass*>(target)}) {
            if (!e) continue;
            e->setTransport(nullptr, 0, 0, 0);
            e->release();
        }
        delete frontListener;
        delete targetListener;
        if (frontTransport) frontTransport->release();
        if (targetTransport) targetTransport->release();
    }
    bool ok() const { return front && front->isNegotiated() && target->isNegotiated(); }

    SocketPair sockets;
    IdleNotifierRetryHandler handler{kWaitLimit, kStepMs, IdleNotifier::getGlobal()};
    STPTransport* frontTransport = nullptr;
    STPTransport* targetTransport = nullptr;
    STPSocketListener* frontListener = nullptr;
    STPSocketListener* targetListener = nullptr;
    BlockTarget* target = nullptr;
    FrontEnd* front = nullptr;
};

// The packet length of a message as the transport sends it.
int32_t packet_length(STPMessage& m) {
    m.finishForSending(1);
    return m.packetLength();
}

void BM_ReadBlock64K(benchmark::State& state) {
    // The allocator kept as the server keeps it.
    os_keep_freed_memory();
    Endpoints link;
    SocketPair raw;
    if (!link.ok() || !raw.ok()) {
        state.SkipWithError("could not connect and negotiate the endpoints");
        return;
    }
    gadr_t start{};
    start.low = 0x1000;

    // The raw transfer moves a request and a reply of the sizes the STP
    // exchange sends.
    std::vector<uint8_t> block(kBlock, 0x5A);
    STPMessage request(2, 1, STP_TYPE_BINARY, 59, 0, STP_FLAG_REPLY_WANTED, 0, 1);
    request.putInt32(DBServ1_F_pid, 0);
    for (int32_t f : {DBServ1_F_tcs_id, DBServ1_F_space, DBServ1_F_start, DBServ1_F_count, DBServ1_F_size,
                      DBServ1_F_info}) {
        request.putInt64(f, 0);
    }
    STPMessage reply(1, 2, STP_TYPE_REPLY, STP_MESSAGE_ID_NONE, 1, 0, 0, 1);
    reply.putInt32(DBServ1_F_result, 0);
    reply.putString(DBServ1_F_error_message, nullptr);
    int32_t mark = 0;
    reply.beginRecord(DBServ1_F_data, &mark);
    reply.putInt32(DBServ1_F_count, static_cast<int32_t>(kBlock));
    reply.putBytes(DBServ1_F_data, block.data(), static_cast<int32_t>(kBlock), 1);
    reply.closeField(mark);
    std::vector<uint8_t> out(static_cast<size_t>(packet_length(reply)), 0x5A);
    std::vector<uint8_t> in(out.size());
    const size_t requestBytes = static_cast<size_t>(packet_length(request));

    using Clock = std::chrono::steady_clock;
    Clock::duration stpTime{};
    Clock::duration rawTime{};
    Clock::duration polledTime{};
    Clock::duration copiedTime{};
    std::vector<uint8_t> own(kBlock);
    const std::vector<uint8_t>& target = link.target->block;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        STPStatus status;
        uint32_t got = 0;
        bool same = false;
        const bool ok = link.front->readBlock(
            start, kBlock,
            [&](const U8_ARRAY& data) {
                got = data.count;
                same = got == kBlock && data.data[0] == target[0] && data.data[got - 1] == target[got - 1];
            },
            &link.handler, &status);
        const Clock::time_point t1 = Clock::now();
        if (!ok || got != kBlock) {
            state.SkipWithError(status.ok() ? "short reply" : status.message);
            break;
        }
        if (!same) {
            state.SkipWithError("the reply's block differs from the target's");
            break;
        }
        if (!transfer(raw.a, raw.b, out.data(), in.data(), requestBytes) ||
            !transfer(raw.b, raw.a, out.data(), in.data(), out.size())) {
            state.SkipWithError("raw transfer failed");
            break;
        }
        const Clock::time_point t2 = Clock::now();
        if (!polled_transfer(raw.a, raw.b, out.data(), in.data(), requestBytes) ||
            !polled_transfer(raw.b, raw.a, out.data(), in.data(), out.size())) {
            state.SkipWithError("polled transfer failed");
            break;
        }
        const Clock::time_point t3 = Clock::now();
        // The block's place in the packet does not matter to the copies.
        std::memcpy(out.data() + (out.size() - kBlock), target.data(), kBlock);
        if (!polled_transfer(raw.a, raw.b, out.data(), in.data(), requestBytes) ||
            !polled_transfer(raw.b, raw.a, out.data(), in.data(), out.size())) {
            state.SkipWithError("copied transfer failed");
            break;
        }
        std::memcpy(own.data(), in.data() + (in.size() - kBlock), kBlock);
        const Clock::time_point t4 = Clock::now();
        stpTime += t1 - t0;
        rawTime += t2 - t1;
        polledTime += t3 - t2;
        copiedTime += t4 - t3;
    }
    const double stpSeconds = std::chrono::duration<double>(stpTime).count();
    const double rawSeconds = std::chrono::duration<double>(rawTime).count();
    const double polledSeconds = std::chrono::duration<double>(polledTime).count();
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && stpSeconds > 0) {
        state.counters["stp_us"] = stpSeconds / n * 1e6;
        state.counters["raw_us"] = rawSeconds / n * 1e6;
        state.counters["raw_per_stp"] = rawSeconds / stpSeconds;
        state.counters["polled_us"] = polledSeconds / n * 1e6;
        state.counters["polled_per_stp"] = polledSeconds / stpSeconds;
        const double copiedSeconds = std::chrono::duration<double>(copiedTime).count();
        state.counters["copied_us"] = copiedSeconds / n * 1e6;
        state.counters["copied_per_stp"] = copiedSeconds / stpSeconds;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ReadBlock64K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
