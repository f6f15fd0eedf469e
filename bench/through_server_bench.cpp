// The whole server in the path: requests from a front end (in this
// process) through a dbserv process to modeld-sim, against the same daemon
// commands sent straight to a second modeld-sim, and through three bare
// byte relays (child processes that parse nothing) to three more:
// bench-relay, which polls both sockets; bench-relay --threads, one
// blocking thread per direction; and bench-relay --splice, whose threads
// move the bytes through a pipe inside the kernel. The relays are the
// floor of one process in between; every iteration runs every form once,
// in turn from a rotating first form, so that all see the same machine
// load.
//
// Like with like: every form's client is the same lean code (LeanLink: a
// request made once and sent again, blocking receives with no poll, a
// block received straight into the caller's buffer past an 8 KiB staging
// area), framed as STP for the server and as the daemon's protocol for a
// daemon or relay, so that the forms differ only in what sits between
// client and daemon. The test front end's own request (fields by name, a
// poll before each read) is measured too, as "fe".
//
// Counters per request kind, in microseconds: "<form>_p10" and
// "<form>_p50" (forms "through", "straight", "relay" for bench-relay,
// "relay2" for the threaded relay, "relay3" for the splice relay, "fe"),
// and the medians of the per-request ratios of one iteration's forms:
// "pr_through" (through over straight), "pr_relay" (the fastest relay
// over straight; "faster_relay" says which, 1, 2 or 3, by p50) and
// "through_per_relay" (through over the fastest relay). "server_cpu_us" is
// the time dbserv's main thread runs per request it serves, and
// "relay_cpu_us" bench-relay's; "<form>_client_cpu_us" is the requesting
// thread's CPU time per request of the through, straight and fe forms (the
// client's own work, like for like when through's is straight's).
// "server_cpu_us" and "relay_cpu_us" count every thread of the process.
// Before the first request the bench writes a pattern (never a run of
// zeros) to the block's place in every daemon, and every block any form
// reads is checked against it, outside the timed request, into a buffer
// cleared before each request.
// Goals: through_per_relay at most 1.2 for a register read and a 4-byte
// block read, at most 1.3 for 64 KiB and 1 MiB blocks.
//
// BM_SingleStep steps the R5 over a branch to itself, so that every
// request is a real step (sent by the lean client); a reply that is not
// StatStepped fails the bench. Its straight form sends the daemon commands that one step through the
// server sends; "step_ratio" is the median of the per-step ratios. The CPU
// time a connected, idle server takes over 10 s is "idle_cpu_percent" of
// one core (goal under 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_main.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/cadi_wire.h"
#include "e2e_process.h"
#include "fe_commands.h"
#include "fe_session.h"
#include "session_fields.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"
#include "shared/stp_transport/STPMessage.h"
#include "tools/modeld/modeld_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPid = 1;
constexpr uint64_t kBlockAddress = 0x110000;
// Below the demo program's system-call entry and above its code: the
// branch to itself that BM_SingleStep steps.
constexpr uint64_t kStepLoopAddress = 0x10e000;
constexpr uint32_t kArmBranchToSelf = 0xeafffffe;
constexpr uint32_t kStatStepped = 2;
constexpr uint32_t kPcRegister = 15;
// The largest block read, and the pattern every daemon holds at
// kBlockAddress: no run of zeros, and no period that a block read from a
// wrong place could match.
constexpr uint32_t kMostBlock = 1 << 20;

const std::vector<uint8_t>& block_pattern() {
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> p(kMostBlock);
        uint32_t x = 0x12345678;
        for (uint8_t& b : p) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>((x >> 24) | 1);
        }
        return p;
    }();
    return pattern;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "through-server bench: %s\n", why.c_str());
    std::exit(1);
}

// Set by any benchmark that could not measure what it claims; the
// program then exits non-zero.
bool g_failed = false;

void skip(benchmark::State& state, const std::string& why) {
    g_failed = true;
    state.SkipWithError(why.c_str());
}

// A daemon and a server with the front end connected, the demo program
// loaded on the R5 and stopped at main; a daemon for the straight
// requests, held by this process's wire client; one behind each relay, on
// connections of the wire client of their own.
struct Setup {
    modeld_test::StandIn behind;
    modeld_test::StandIn straight;
    modeld_test::StandIn relayed;
    modeld_test::StandIn threaded;
    modeld_test::StandIn spliced;
    std::unique_ptr<FeSession> fe;
    E2eProcess server;
    E2eProcess relay;
    E2eProcess relay2;
    E2eProcess relay3;
    // The wire client's connections to the relays while they are not in
    // use (cadi_socket is the one in use).
    int relayLink = -1;
    int relay2Link = -1;
    int relay3Link = -1;

    Setup() {
        // The front end in this process keeps freed memory as the server
        // does, so that its side of a large read does not take fresh pages
        // for every request.
        os_keep_freed_memory();
        std::string error;
        for (modeld_test::StandIn* daemon : {&behind, &straight, &relayed, &threaded, &spliced}) {
            if (!daemon->start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53"}, &error)) abandon(error);
        }
        const int32_t relayPort = startRelay(relay, {std::to_string(relayed.port())});
        const int32_t relay2Port = startRelay(relay2, {"--threads", std::to_string(threaded.port())});
        const int32_t relay3Port = startRelay(relay3, {"--splice", std::to_string(spliced.port())});
        FeOptions options;
        options.timeoutMs = 10000;
        options.acceptMs = 10000;
        fe = std::make_unique<FeSession>(options, [](const std::string&) {});
        const int32_t port = fe->listen();
        if (port <= 0) abandon("fe-sim cannot listen");
        if (!server.start(e2e_program("src/app/dbserv"),
                          {"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(behind.port())})) {
            abandon("cannot start dbserv");
        }
        if (!fe->accept()) abandon("dbserv did not connect:\n" + server.output());
        std::vector<FeCommand> commands;
        if (!fe_parse_commands("connect; pid 1; load " + e2e_target_file("demo_r5.elf") + "; break main; run; wait 5000",
                               &commands, &error)) {
            abandon(error);
        }
        if (fe->runAll(commands) != 0) abandon("the session did not reach main");
        writePatternThroughServer();
        // Like the wire client, the front end now waits for its replies on
        // the requesting thread.
        fe->readRepliesInline();
        cadi_link_init();
        // The client's one connection is cadi_socket: the relays' are
        // opened first and kept aside, to be swapped in for their requests.
        cadi_options.reply_phase_ms = 10000;
        relayLink = wireClient(relayPort);
        relay2Link = wireClient(relay2Port);
        relay3Link = wireClient(relay3Port);
        if (cadi_connect(("127.0.0.1:" + std::to_string(straight.port())).c_str()) != 0) abandon("no wire client");
        for (int* link : {&cadi_socket, &relayLink, &relay2Link, &relay3Link}) writePatternOn(*link);
    }

    // The block pattern into the server's daemon, through the server in
    // pieces of 64 KiB.
    void writePatternThroughServer() {
        constexpr uint32_t kPiece = 64 << 10;
        const std::vector<uint8_t>& pattern = block_pattern();
        for (uint32_t at = 0; at < kMostBlock; at += kPiece) {
            const std::vector<uint64_t> values(pattern.begin() + at, pattern.begin() + at + kPiece);
            SigValue reply;
            const SigValue write = sig_record(
                "", {sig_int("pid", kPid), sig_tcs_id("tcs_id", 0, 0, 0), sig_int("space", 0),
                     sig_words64("start", kBlockAddress + at), sig_int("count", kPiece), sig_int("size", 1),
                     sig_record("buf", {sig_ints("data", values, 1)})});
            if (fe->request("WriteBlock", write, &reply) != FeResult::Ok || reply.numberAt("result") != 1) {
                abandon("cannot write the block pattern through the server");
            }
        }
    }

    // The block pattern into the daemon at the other end of link (the
    // wire client's connection to it or to its relay).
    void writePatternOn(int link) {
        const int saved = cadi_socket;
        cadi_socket = link;
        constexpr uint32_t kPiece = 64 << 10;
        bool ok = true;
        for (uint32_t at = 0; at < kMostBlock && ok; at += kPiece) {
            ok = cadi_mem_write(0, 1, kBlockAddress + at, kPiece, 1, block_pattern().data() + at) == 0;
        }
        cadi_socket = saved;
        if (!ok) abandon("cannot write the block pattern to a daemon");
    }
    ~Setup() {
        cadi_disconnect();
        for (int link : {relayLink, relay2Link, relay3Link}) {
            cadi_socket = link;
            cadi_disconnect();
        }
        // A relay ends when its client has gone.
        relay.wait(5000);
        relay2.wait(5000);
        relay3.wait(5000);
        std::vector<FeCommand> commands;
        std::string error;
        if (fe_parse_commands("quit", &commands, &error)) fe->runAll(commands);
        server.wait(5000);
    }

    int32_t startRelay(E2eProcess& process, const std::vector<std::string>& args) {
        if (!process.start(DBS_BENCH_RELAY, args)) abandon("cannot start a relay");
        const int32_t port = process.listeningPort(10000);
        if (port <= 0) abandon("a relay did not listen:\n" + process.output());
        return port;
    }

    int wireClient(int32_t port) {
        if (cadi_connect(("127.0.0.1:" + std::to_string(port)).c_str()) != 0) abandon("no wire client to a relay");
        const int link = cadi_socket;
        cadi_socket = -1;
        return link;
    }

    // A failure on the way up: every process started so far is ended
    // before the bench exits (the half-made object is never destroyed).
    [[noreturn]] void abandon(const std::string& why) {
        relay.kill();
        relay2.kill();
        relay3.kill();
        server.kill();
        for (modeld_test::StandIn* daemon : {&behind, &straight, &relayed, &threaded, &spliced}) daemon->stop();
        fail(why);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

bool through(const char* message, const SigValue& request, SigValue* reply = nullptr) {
    SigValue own;
    SigValue* r = reply ? reply : &own;
    return setup().fe->request(message, request, r) == FeResult::Ok && r->numberAt("result") == 1;
}

// One connection of a lean client: the same code for every form, so
// that the forms differ only in what sits between client and daemon. A
// request is bytes made once and sent again; its reply is read by
// blocking receives with no poll, the first asking for as much of the
// reply as an 8 KiB staging area holds, the rest of a block straight into
// the caller's buffer. The framings (STP to the server, the daemon's
// protocol to a daemon or relay) only say where the reply's fields are;
// every reply is checked.
class LeanLink {
public:
    explicit LeanLink(int fd) : fd_(fd) {
        if (fd_ < 0) fail("a lean client without a connection");
        // A reply that never comes fails the bench rather than hanging it.
        os_set_receive_timeout(fd_, 10000);
    }

protected:
    bool send(const std::vector<uint8_t>& request) {
        staged_ = 0;
        return os_tcp_send_all(fd_, request.data(), request.size()) == static_cast<int64_t>(request.size());
    }

    // Receives until at least least bytes are staged, each receive asking
    // for no more than most in all.
    bool stage(size_t least, size_t most) {
        while (staged_ < least) {
            const int64_t n = os_recv(fd_, staging_ + staged_, most - staged_);
            if (n <= 0) return false;
            staged_ += static_cast<size_t>(n);
        }
        return true;
    }

    bool receiveAll(uint8_t* into, size_t n) {
        for (size_t got = 0; got < n;) {
            const int64_t r = os_recv(fd_, into + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // The block of bytes bytes at offset head of a reply of packet bytes,
    // head staged: the staged elements, the rest in place, then the end.
    bool takeBlock(size_t head, size_t packet, uint8_t* into, uint32_t bytes) {
        const size_t staged = std::min<size_t>(staged_ - head, bytes);
        std::memcpy(into, staging_ + head, staged);
        if (!receiveAll(into + staged, bytes - staged)) return false;
        return receiveAll(staging_, packet - head - bytes - (staged_ - head - staged));
    }

    int fd_;
    uint8_t staging_[8192];
    size_t staged_ = 0;
};

// The lean client of the server: STP requests made once by field name
// (the test front end's codec) and sent again under a fresh serial.
class LeanClient : public LeanLink {
public:
    LeanClient(const std::string& message, const SigValue& fields) : LeanLink(setup().fe->socket()) {
        FeSession& fe = *setup().fe;
        std::unique_ptr<STPMessage> m = fe.compose(message, fields);
        if (!m) fail("no lean request for " + message);
        m->finishForSending(0);
        request_.assign(m->packetData(), m->packetData() + m->packetLength());
        while (request_.size() % 4) request_.push_back(0);
        for (const char* name : {"result", "value", "error_message", "data", "count"}) {
            ids_.push_back(fe.serverFieldId(name));
        }
    }

    // ReadRegister: result 1 and the value.
    bool readRegister(uint32_t* value) {
        constexpr size_t kReply = STP_HEADER_BYTES + 8 + 8 + 4;
        if (!sendNext() || !stage(kReply, kReply) || !header(kReply)) return false;
        const uint8_t* b = staging_ + STP_HEADER_BYTES;
        if (!tag(b, kResult, STP_FIELD_INT32) || gen_load_le32(b + 4) != 1 || !tag(b + 8, kValue, STP_FIELD_INT32))
            return false;
        *value = gen_load_le32(b + 12);
        return true;
    }

    // ReadBlock of bytes bytes: result 1, no error text, the block whole.
    bool readBlock(uint8_t* into, uint32_t bytes) {
        // Header, result, the null text, the record, its count, the array's
        // tag, length and count; then the elements, padding and the last word.
        constexpr size_t kHead = STP_HEADER_BYTES + 8 + 8 + 8 + 8 + 12;
        const size_t packet = kHead + ((bytes + 3u) & ~size_t{3}) + 4;
        if (!sendNext() || !stage(kHead, std::min(packet, sizeof staging_)) || !header(packet)) return false;
        const uint8_t* b = staging_ + STP_HEADER_BYTES;
        if (!tag(b, kResult, STP_FIELD_INT32) || gen_load_le32(b + 4) != 1 || !tag(b + 8, kError, STP_FIELD_STRING) ||
            gen_load_le32(b + 12) != 0 || !tag(b + 16, kData, STP_FIELD_RECORD) || !tag(b + 24, kCount, STP_FIELD_INT32) ||
            gen_load_le32(b + 28) != bytes || !tag(b + 32, kData, STP_FIELD_ARRAY) || gen_load_le32(b + 40) != bytes)
            return false;
        return takeBlock(kHead, packet, into, bytes);
    }

    // A request whose reply fits the staging area: its first field, the
    // result.
    bool call(uint32_t* result) {
        if (!sendNext() || !stage(8, sizeof staging_)) return false;
        const size_t packet = gen_load_le32(staging_) + size_t{gen_load_le32(staging_ + 4)};
        if (packet > sizeof staging_ || !stage(packet, packet) || !header(packet)) return false;
        if (!tag(staging_ + STP_HEADER_BYTES, kResult, STP_FIELD_INT32)) return false;
        *result = gen_load_le32(staging_ + STP_HEADER_BYTES + 4);
        return true;
    }

private:
    enum Field { kResult, kValue, kError, kData, kCount };

    bool sendNext() {
        gen_store_le32(request_.data() + 4 * STP_WORD_SERIAL, static_cast<uint32_t>(++serial_));
        return send(request_);
    }

    // The staged packet is the reply to the last request, of packet bytes.
    bool header(size_t packet) const {
        const auto word = [&](int w) { return gen_load_le32(staging_ + 4 * w); };
        return word(STP_WORD_HEADER_LENGTH) == STP_HEADER_BYTES &&
               word(STP_WORD_HEADER_LENGTH) + word(STP_WORD_BODY_LENGTH) == packet &&
               static_cast<int32_t>(word(STP_WORD_TYPE)) == STP_TYPE_REPLY &&
               static_cast<int32_t>(word(STP_WORD_IN_REPLY_TO)) == serial_;
    }

    bool tag(const uint8_t* at, Field field, uint32_t kind) const {
        return gen_load_le32(at) == (static_cast<uint32_t>(ids_[field]) << 8 | kind);
    }

    std::vector<uint8_t> request_;
    std::vector<int32_t> ids_;
    // Far from the serials the front end's own requests use.
    int32_t serial_ = 1 << 24;
};

// The lean client of a daemon (straight or through a relay): the wire
// client's requests, framed once.
class LeanDaemon : public LeanLink {
public:
    explicit LeanDaemon(int fd) : LeanLink(fd) {}

    // The pc of core 0, as cadi_reg_read(0, 0, pc, 1 value) asks.
    bool readRegister(uint64_t* value) {
        constexpr size_t kReply = CADI_HEADER_SIZE + CADI_REPLY_DATA + 8;
        cadi_request r(CADI_CMD_REG_READ);
        r.u32(0).u32(0).u32(kPcRegister).u32(1);
        if (!request(r, &registerRead_) || !stage(kReply, kReply) || !head(kReply)) return false;
        const uint8_t* v = staging_ + CADI_HEADER_SIZE + CADI_REPLY_DATA;
        *value = gen_load_le32(v) | uint64_t{gen_load_le32(v + 4)} << 32;
        return true;
    }

    // bytes bytes at kBlockAddress of core 0, as cadi_mem_read(0, 1, ...)
    // asks.
    bool readBlock(uint8_t* into, uint32_t bytes) {
        constexpr size_t kHead = CADI_HEADER_SIZE + CADI_REPLY_DATA;
        cadi_request r(CADI_CMD_MEM_READ);
        r.u32(0).u32(1).u64(kBlockAddress).u32(bytes).u8(1);
        const size_t packet = kHead + bytes;
        if (!request(r, &blockRead_) || !stage(kHead, std::min(packet, sizeof staging_)) || !head(packet))
            return false;
        return takeBlock(kHead, packet, into, bytes);
    }

private:
    // The frame of r, made on first use.
    bool request(const cadi_request& r, std::vector<uint8_t>* frame) {
        if (frame->empty()) {
            frame->resize(CADI_HEADER_SIZE + r.size);
            cadi_put_header(frame->data(), r.size);
            std::memcpy(frame->data() + CADI_HEADER_SIZE, r.bytes, r.size);
        }
        return send(*frame);
    }

    // A whole reply of packet bytes whose status is success.
    bool head(size_t packet) const {
        return staging_[0] == CADI_START_BYTE && CADI_HEADER_SIZE + cadi_header_length(staging_) == packet &&
               staging_[CADI_HEADER_SIZE] == 0;
    }

    std::vector<uint8_t> registerRead_;
    std::vector<uint8_t> blockRead_;
};

// User plus system time of the process in clock ticks, from the kernel's
// account of it.
double cpu_ticks(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return utime + stime;
}

// The time every thread of the process has run, in microseconds, from the
// scheduler's account of each (-1 when it cannot be read).
double run_us(int32_t pid) {
    std::error_code failed;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", failed);
    if (failed) return -1;
    double ns = 0;
    for (const auto& task : tasks) {
        std::ifstream in(task.path() / "schedstat");
        double thread_ns = 0;
        if (in >> thread_ns) ns += thread_ns;
    }
    return ns / 1000;
}

enum Form { kThrough, kStraight, kRelay, kRelay2, kRelay3, kFe, kForms };
constexpr std::array<const char*, kForms> kFormNames = {"through", "straight", "relay", "relay2", "relay3", "fe"};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// The median of a[i] / b[i] over the iterations.
double paired_median(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    r.reserve(a.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    }
    return percentile(std::move(r), 0.5);
}

using Samples = std::array<std::vector<double>, kForms>;

void report(benchmark::State& state, const Samples& us) {
    for (int f = 0; f < kForms; ++f) {
        state.counters[std::string(kFormNames[f]) + "_p10"] = percentile(us[f], 0.1);
        state.counters[std::string(kFormNames[f]) + "_p50"] = percentile(us[f], 0.5);
    }
    int faster = kRelay;
    for (int f : {kRelay2, kRelay3}) {
        if (percentile(us[f], 0.5) < percentile(us[faster], 0.5)) faster = f;
    }
    state.counters["faster_relay"] = faster - kRelay + 1;
    state.counters["pr_through"] = paired_median(us[kThrough], us[kStraight]);
    state.counters["pr_relay"] = paired_median(us[faster], us[kStraight]);
    state.counters["through_per_relay"] = paired_median(us[kThrough], us[faster]);
}

// Every form once per iteration, each timed on its own; the straight and
// relayed forms are the same lean daemon request on the wire client's
// connection to its daemon or to a relay.
// check (when given) looks at what a form's request brought, after its
// timing, and readies the next one.
void compare(benchmark::State& state, const std::function<bool()>& via_server,
             const std::function<bool(LeanDaemon&)>& direct, const std::function<bool()>& via_fe,
             const std::function<bool()>& check = {}) {
    Setup& s = setup();
    LeanDaemon straight(cadi_socket), relay(s.relayLink), relay2(s.relay2Link), relay3(s.relay3Link);
    const std::array<std::function<bool()>, kForms> forms = {
        via_server, [&] { return direct(straight); }, [&] { return direct(relay); }, [&] { return direct(relay2); },
        [&] { return direct(relay3); }, via_fe};
    Samples us;
    // The client's own CPU time per form: this thread's.
    std::array<int64_t, kForms> client_ns{};
    size_t first = 0;
    const double server_before = run_us(s.server.pid());
    const double relay_before = run_us(s.relay.pid());
    for (auto _ : state) {
        for (int k = 0; k < kForms; ++k) {
            const int f = static_cast<int>((first + static_cast<size_t>(k)) % kForms);
            const int64_t c0 = os_thread_cpu_ns();
            const Clock::time_point t0 = Clock::now();
            if (!forms[f]()) {
                skip(state, std::string("request failed: ") + kFormNames[f]);
                return;
            }
            us[f].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            client_ns[f] += os_thread_cpu_ns() - c0;
            if (check && !check()) {
                skip(state, std::string("wrong reply: ") + kFormNames[f]);
                return;
            }
        }
        ++first;
    }
    report(state, us);
    for (int f : {kThrough, kStraight, kFe}) {
        if (!us[f].empty())
            state.counters[std::string(kFormNames[f]) + "_client_cpu_us"] =
                static_cast<double>(client_ns[f]) / 1000 / static_cast<double>(us[f].size());
    }
    // The server works only for the through and fe forms: the time its
    // threads ran, per request.
    const double server_after = run_us(s.server.pid());
    const size_t served = us[kThrough].size() + us[kFe].size();
    if (server_before >= 0 && server_after >= 0 && served > 0)
        state.counters["server_cpu_us"] = (server_after - server_before) / static_cast<double>(served);
    // The same for bench-relay, which works only for its form.
    const double relay_after = run_us(s.relay.pid());
    if (relay_before >= 0 && relay_after >= 0 && !us[kRelay].empty())
        state.counters["relay_cpu_us"] = (relay_after - relay_before) / static_cast<double>(us[kRelay].size());
}

void BM_ReadRegister(benchmark::State& state) {
    setup();
    const SigValue request = fields({sig_int("pid", kPid), no_id(), sig_int("regNum", kPcRegister)});
    LeanClient lean("ReadRegister", request);
    // The lean client reads the pc the test front end reads.
    SigValue reply;
    uint32_t pc = 0;
    if (!through("ReadRegister", request, &reply) || !lean.readRegister(&pc) || pc != reply.numberAt("value")) {
        skip(state, "the lean client's ReadRegister does not read the front end's pc");
        return;
    }
    compare(
        state,
        [&] {
            uint32_t v = 0;
            return lean.readRegister(&v) && v == pc;
        },
        [](LeanDaemon& daemon) {
            uint64_t value = 0;
            return daemon.readRegister(&value);
        },
        [&] { return through("ReadRegister", request); });
}
BENCHMARK(BM_ReadRegister);

void BM_ReadBlock(benchmark::State& state) {
    setup();
    const auto bytes = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> buffer(bytes);
    const SigValue request = fields({sig_int("pid", kPid), no_id(), sig_int("space", 0),
                                     sig_words64("start", kBlockAddress), sig_int("count", bytes), sig_int("size", 1)});
    // Every client reads the whole block into the caller's buffer.
    LeanClient lean("ReadBlock", request);
    std::vector<uint8_t> want(bytes);
    const auto via_fe = [&] {
        uint32_t result = 0;
        int32_t count = -1;
        const FeResult r = setup().fe->request("ReadBlock", request, [&](StpPeerFields& f) {
            result = static_cast<uint32_t>(f.getInt32("result"));
            const uint64_t saved = f.enter("data");
            count = f.getInt32("count");
            // The array is counted: its count word comes before the bytes.
            STPMessage* m = f.message();
            if (m->findField(f.remoteId("data")) != 0 && m->bytes.getU32() == bytes)
                m->bytes.getArray(buffer.data(), static_cast<int32_t>(bytes), 1);
            else
                count = -1;
            f.leave(saved);
        });
        return r == FeResult::Ok && result == 1 && count == static_cast<int32_t>(bytes);
    };
    // The lean client reads the block that the test front end reads, the
    // pattern written before.
    const std::vector<uint8_t>& pattern = block_pattern();
    if (!via_fe() || !lean.readBlock(want.data(), bytes) || want != buffer ||
        !std::equal(want.begin(), want.end(), pattern.begin())) {
        skip(state, "the lean client's ReadBlock does not read the front end's block, the pattern written");
        return;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    compare(
        state, [&] { return lean.readBlock(buffer.data(), bytes); },
        [&](LeanDaemon& daemon) { return daemon.readBlock(buffer.data(), bytes); },
        via_fe,
        [&] {
            const bool same = std::equal(buffer.begin(), buffer.end(), pattern.begin());
            std::fill(buffer.begin(), buffer.end(), 0);
            return same;
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kForms * bytes);
}
BENCHMARK(BM_ReadBlock)->Arg(4)->Arg(256)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// The daemon commands of one step through the server, sent straight: the
// pc read and the status query before the step (the core must be halted),
// the step, and the stop's analysis: the status query that finds the core
// halted and the pc read.
bool straight_step() {
    uint64_t pc = 0;
    uint32_t count = 1;
    uint32_t run_state = 0, stop_word = 0, event_word = 0;
    if (cadi_reg_read(0, 0, kPcRegister, &count, &pc) != 0) return false;
    if (cadi_status(0, &run_state, &stop_word, &event_word) != 0 || run_state != 2) return false;
    if (cadi_singlestep(0, 0) != 0) return false;
    if (cadi_status(0, &run_state, &stop_word, &event_word) != 0 || run_state != 2) return false;
    count = 1;
    return cadi_reg_read(0, 0, kPcRegister, &count, &pc) == 0;
}

void BM_SingleStep(benchmark::State& state) {
    setup();
    // The branch to itself, and the R5 on it.
    const SigValue write = fields(
        {sig_int("pid", kPid), no_id(), sig_int("space", 0), sig_words64("start", kStepLoopAddress),
         sig_int("count", 4), sig_int("size", 1),
         sig_record("buf", {sig_ints("data", {kArmBranchToSelf & 0xff, (kArmBranchToSelf >> 8) & 0xff,
                                              (kArmBranchToSelf >> 16) & 0xff, kArmBranchToSelf >> 24},
                                     1)})});
    if (!through("WriteBlock", write)) {
        skip(state, "cannot write the loop");
        return;
    }
    if (!through("WriteRegister", fields({sig_int("pid", kPid), no_id(), sig_int("regNum", kPcRegister),
                                          sig_int("val", kStepLoopAddress)}))) {
        skip(state, "cannot put the pc on the loop");
        return;
    }
    // The straight daemon's R5 on the same loop, so that both step one
    // instruction that the model has seen before.
    const uint8_t loop[4] = {kArmBranchToSelf & 0xff, (kArmBranchToSelf >> 8) & 0xff,
                             (kArmBranchToSelf >> 16) & 0xff, kArmBranchToSelf >> 24};
    const uint64_t loop_address = kStepLoopAddress;
    if (cadi_mem_write(0, 1, kStepLoopAddress, 4, 1, loop) != 0 ||
        cadi_reg_write(0, 0, kPcRegister, 1, &loop_address) != 0) {
        skip(state, "cannot put the straight daemon's core on the loop");
        return;
    }
    const SigValue request = fields({sig_int("pid", kPid), sig_int("space", 0), sig_words64("addr", 1),
                                     sig_int("type", 0), sig_int("flags", 0)});
    // The step through the server by the lean client, as the other
    // requests.
    LeanClient lean("DoSingleStep", request);
    std::vector<double> step_us, straight_us;
    for (auto _ : state) {
        uint32_t result = 0;
        const Clock::time_point t0 = Clock::now();
        const bool ok = lean.call(&result);
        const Clock::time_point t1 = Clock::now();
        if (!ok || result != kStatStepped) {
            skip(state, "a step through the server did not answer StatStepped");
            return;
        }
        if (!straight_step()) {
            skip(state, "a straight step failed");
            return;
        }
        const Clock::time_point t2 = Clock::now();
        step_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        straight_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    state.counters["step_p10"] = percentile(step_us, 0.1);
    state.counters["step_p50"] = percentile(step_us, 0.5);
    state.counters["straight_p10"] = percentile(straight_us, 0.1);
    state.counters["straight_p50"] = percentile(straight_us, 0.5);
    state.counters["step_ratio"] = paired_median(step_us, straight_us);
}
BENCHMARK(BM_SingleStep)->Iterations(2000);

void BM_IdleServerCpu(benchmark::State& state) {
    Setup& s = setup();
    const int32_t pid = s.server.pid();
    for (auto _ : state) {
        const double before = cpu_ticks(pid);
        const Clock::time_point t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double ticks = cpu_ticks(pid) - before;
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // The kernel counts 100 ticks a second on Linux.
        state.counters["idle_cpu_percent"] = before < 0 ? -1 : 100.0 * (ticks / 100.0) / seconds;
    }
}
BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return run_benchmarks(argc, argv, g_failed); }
