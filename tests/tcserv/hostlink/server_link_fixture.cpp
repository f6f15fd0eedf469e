/*
 * Runs both ends of a host link in one process: a scripted front end used by the test, and the
 * server side with its target and link on a thread of its own. startServer listens, hands the port
 * to that thread, waits until the phase leaves Starting and then accepts the connection. Messages
 * are packed by the signatures of the DBServ1 tables. Work on server state goes through the queue
 * of onServer, which the poll hook empties on the server's thread. stopServer sends Quit, closes
 * the front end and joins, and the server's thread undoes its own setup before it ends.
 */
#include "server_link_fixture.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "dbserv_wiring.h"
#include "fe_session.h"
#include "protocols/DBServ1_tables.h"
#include "refusing_ports.h"
#include "simbridge_test_support.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"

namespace {

constexpr uint32_t kReplyWanted = 0x1;
constexpr int32_t kStartMs = 30000;
constexpr int32_t kAcceptMs = 10000;
// The slice in which a reply is awaited, which bounds how late a dead connection is noticed.
constexpr int32_t kReplyPollMs = 20;

// The program's wiring: the host link's own answers, and the core's
// memory, register and breakpoint access through the request layer.
dbserv_wiring g_wiring;
ServerLinkFixture* g_running = nullptr;  // the fixture whose link runs

// Finds how a message's request and reply are laid out. The directions are the server's: its
// receive table describes what the front end sends. The tables are parsed once, on first use, and
// live as long as the process, so the reference stays valid; an unknown name gives an empty
// signature.
const Signature& request_signature(const std::string& message, bool toServer) {
    static const auto tables = [] {
        std::pair<std::map<std::string, Signature>, std::map<std::string, Signature>> t;
        for (const ProtocolMessageEntry& m : DBServ1_receive_table) sig_parse(m.signature, &t.first[m.name], nullptr);
        for (const ProtocolMessageEntry& m : DBServ1_send_table) sig_parse(m.signature, &t.second[m.name], nullptr);
        return t;
    }();
    static const Signature none;
    const auto& table = toServer ? tables.first : tables.second;
    auto found = table.find(message);
    return found == table.end() ? none : found->second;
}

// The hooks that the server side installs while it runs; none outlives a
// test.
void clear_installed_hooks() {
    dbhook_ReadMemoryWideErr = nullptr;
    dbhook_ReadMemoryErr = nullptr;
    dbhook_ReadMemoryWide = nullptr;
    dbhook_WriteMemoryWideErr = nullptr;
    dbhook_WriteMemoryErr = nullptr;
    dbhook_WriteMemoryWide = nullptr;
    dbhook_ReadBlockWideErr = nullptr;
    dbhook_ReadBlockErr = nullptr;
    dbhook_ReadBlockWide = nullptr;
    dbhook_WriteBlockWideErr = nullptr;
    dbhook_WriteBlockErr = nullptr;
    dbhook_WriteBlockWide = nullptr;
    dbhook_GetTargetInformation = nullptr;
    dbhook_ActOnGroup = nullptr;
    dbhook_ManipulateGroup = nullptr;
}

}  // namespace

// ---- Front end ----

FrontEndPeer::FrontEndPeer() = default;

FrontEndPeer::~FrontEndPeer() { close(); }

int32_t FrontEndPeer::listen() {
    peer_ = std::make_unique<StpTestPeer>(FeSession::vocabulary(), 2, 1);
    return peer_->listen();
}

// The message handlers look answers up by name without taking mutex_, so an answer should be in
// place before its message can arrive.
void FrontEndPeer::setAnswer(const std::string& message, Answer answer) { answers_[message] = std::move(answer); }

bool FrontEndPeer::accept(int32_t ms) {
    if (!peer_ || !peer_->accept(ms)) return false;
    // A handler is registered for each message the server can send before the peer starts, so that
    // none comes in without one.
    for (const ProtocolMessageEntry& m : DBServ1_send_table) {
        const std::string name = m.name;
        peer_->onMessage(name, [this, name](StpPeerFields& request, StpPeerFields* reply) {
            const Signature& sig = request_signature(name, false);
            SigValue in = sig_read(sig.request, request, name);
            SigValue out = fe_fields({});
            auto answer = answers_.find(name);
            // Without an answer set by the test, the reply goes out with no fields filled in. Only
            // IsTargetSupported has a default of its own, result 1.
            if (answer != answers_.end()) {
                out = answer->second(in);
            } else if (name == "IsTargetSupported") {
                out.members.push_back(sig_int("result", 1));
            }
            // There may be no reply to fill in; the message is still recorded below. The fields
            // are moved into the record last because the answer needs them first.
            if (reply) sig_write(sig.reply, out, *reply);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({name, std::move(in)});
            changed_.notify_all();
        });
    }
    peer_->setAnswerNegotiate(true);
    peer_->start();
    return peer_->awaitNegotiate(ms);
}

void FrontEndPeer::close() {
    if (peer_) peer_->close();
}

// Returns false without a peer, when sending gives serial 0, or when no reply comes in time. The
// reply is matched by serial, so other messages may come in between.
bool FrontEndPeer::call(const std::string& message, const SigValue& fields, SigValue* reply, int32_t ms) {
    if (!peer_) return false;
    const Signature& sig = request_signature(message, true);
    const int32_t serial =
        peer_->send(message, kReplyWanted, [&](StpPeerFields& f) { sig_write(sig.request, fields, f); });
    if (!serial) return false;
    return awaitReply(message, serial, reply, ms);
}

// Fills a message the caller owns and sends nothing; it needs a peer, so listen() comes first.
void FrontEndPeer::writeRequest(const std::string& message, const SigValue& fields, STPMessage* into) {
    StpPeerFields f(peer_.get(), into);
    sig_write(request_signature(message, true).request, fields, f);
}

// Leaves *reply alone unless it returns true, and needs a valid pointer for that case.
bool FrontEndPeer::awaitReply(const std::string& message, int32_t serial, SigValue* reply, int32_t ms) {
    if (!peer_) return false;
    std::unique_ptr<STPMessage> answer;
    // Waits in slices so that a lost connection ends the wait early. The time is counted in
    // slices, not by a clock: 100 ms allows at most five of 20 ms.
    for (int32_t waited = 0; !answer && waited < ms && peer_->alive(); waited += kReplyPollMs) {
        answer = peer_->awaitReply(serial, kReplyPollMs);
    }
    // A reply can arrive together with the end of the connection (Quit):
    // the peer is no longer alive, but the reply is there to take.
    if (!answer) answer = peer_->awaitReply(serial, 0);
    if (!answer) return false;
    StpPeerFields f(peer_.get(), answer.get());
    *reply = sig_read(request_signature(message, true).reply, f, message);
    return true;
}

std::vector<FrontEndPeer::Seen> FrontEndPeer::serverMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

// Looks at everything seen since the start, so a message that came before the call counts. Nothing
// is taken off the list: a second wait for the same name returns the first one again.
bool FrontEndPeer::awaitServerMessage(const std::string& message, int32_t ms, SigValue* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto find = [&] {
        return std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.name == message; });
    };
    const bool seen =
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return find() != seen_.end(); });
    if (seen && out) *out = find()->fields;
    return seen;
}

SigValue fe_fields(std::vector<SigValue> members) { return sig_record("", std::move(members)); }

SigValue fe_thread(uint32_t pid) { return sig_tcs_id("tcs_id", pid, 9, 0); }

SigValue fe_no_id() { return sig_tcs_id("tcs_id", 0, 0, 0); }

// Sizes 1, 2, 3, 4 and 8 travel as a number alone. For other sizes 16 bytes are added, lowest
// first, with the upper eight zero: 0x0102 gives 2, 1 and then fourteen zeros.
SigValue fe_mvalue(const std::string& name, uint8_t size, uint64_t value) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::Custom;
    v.custom = SigCustom::MValue;
    v.size = size;
    v.number = value;
    if (size != 1 && size != 2 && size != 3 && size != 4 && size != 8) {
        for (int i = 0; i < 16; ++i) v.ints.push_back(i < 8 ? (value >> (8 * i)) & 0xff : 0);
    }
    return v;
}

// A reply without the record, or a record without data, gives an empty vector, so a test sees a
// difference in size and no null pointer.
std::vector<uint64_t> fe_words(const SigValue& reply, const std::string& record) {
    const SigValue* r = reply.find(record);
    const SigValue* data = r ? r->find("data") : nullptr;
    return data ? data->ints : std::vector<uint64_t>{};
}

std::vector<uint8_t> fe_bytes(const SigValue& reply, const std::string& record) {
    std::vector<uint8_t> bytes;
    for (uint64_t b : fe_words(reply, record)) bytes.push_back(static_cast<uint8_t>(b));
    return bytes;
}

// ---- Server side ----

ServerLinkFixture::ServerLinkFixture() : target_(std::make_unique<simbridge_test::Target>()) {}

// Needed even if a test ends early: destroying a thread that is still joinable would end the
// process.
ServerLinkFixture::~ServerLinkFixture() { stopServer(); }

bool ServerLinkFixture::startServer(const Setup& setup) {
    const int32_t port = fe.listen();
    if (port <= 0) {
        ADD_FAILURE() << "the front end cannot listen";
        return false;
    }
    tcs_host_link_negotiate_ms = kAcceptMs;
    tcs_host_link_wait_ms = kAcceptMs;
    {
        // Set before the thread starts, so the wait below cannot take a phase left from before for
        // the new one.
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = Phase::Starting;
    }
    // The setup is copied into the thread, because the caller's object may be gone while the
    // server still runs.
    server_ = std::thread([this, setup, port] { serverMain(setup, port); });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kStartMs), [this] { return phase_ != Phase::Starting; });
        // Covers a timeout, a failed setup, and a failed one that has already gone on to Ended;
        // error_ keeps its text in that last case.
        if (phase_ != Phase::Running) {
            ADD_FAILURE() << "the server side did not start: " << error_;
            return false;
        }
    }
    if (!fe.accept(kAcceptMs)) {
        ADD_FAILURE() << "the link did not connect and negotiate";
        return false;
    }
    return true;
}

void ServerLinkFixture::stopServer() {
    // Makes a second call harmless, such as the destructor's after a test that stopped the server
    // itself.
    if (!server_.joinable()) return;
    bool running;
    {
        // The lock covers only the look at the phase. Holding it during the Quit or the join would
        // block the server's thread, which needs it for its queue and its last phase.
        std::lock_guard<std::mutex> lock(mutex_);
        running = phase_ == Phase::Running;
    }
    SigValue reply;
    if (running) fe.call("Quit", fe_fields({}), &reply, kAcceptMs);
    // A link that missed the Quit sees its front end go.
    fe.close();
    server_.join();
}

void ServerLinkFixture::serverMain(Setup setup, int32_t port) {
    std::string error;
    const bool ready = setUpServerSide(setup, &error);
    if (ready) {
        link_ = new TCS_dbmain2("127.0.0.1", port);
        link_->setPollCoreZero(false);
        tcs_host_link = link_;
        tcs_host_link = link_;
        g_running = this;
        tcs_poll_server_hook = pollHook;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Running is announced before run() is entered, because run() keeps this thread busy until
        // the link ends and startServer accepts the connection only after seeing this phase.
        phase_ = ready ? Phase::Running : Phase::Failed;
        error_ = error;
        changed_.notify_all();
    }
    if (ready) link_->run(true);
    tcs_poll_server_hook = nullptr;
    g_running = nullptr;
    // Done after a failed setup too, and on this thread, so whatever the setup got round to is
    // undone before the phase becomes Ended.
    tearDownServerSide();
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = Phase::Ended;
    // Work still queued is dropped. Its callers wake up, see that the phase is no longer Running
    // and get false.
    queue_.clear();
    changed_.notify_all();
}

bool ServerLinkFixture::setUpServerSide(const Setup& setup, std::string* error) {
    cadi_test::install_recorder();  // this thread becomes the model link's main thread
    cadi_options = {false, false, CADI_REPLY_PHASE_MS};
    simbridge_settings_reset();
    g_wiring.install();
    if (!target_->start(setup.cores, setup.modeldArgs, error)) return false;
    // Without connect the target is started but left unconnected, with no programs loaded, for
    // tests that do the rest themselves.
    if (!setup.connect) return true;
    if (target_->connect() != dberr_none) {
        *error = GetServerMessages() ? GetServerMessages() : "connect failed";
        return false;
    }
    // Core numbers start at 1, and the first one without a core ends the loop. The core's class
    // decides between the 64-bit and the 32-bit program.
    for (uint32_t pid = 1; dbcpu_simbridge* core = target_->core(pid); ++pid) {
        const bool wide = dynamic_cast<dbcpu_simbridge_arm64*>(core) != nullptr;
        if (!target_->load(core, wide ? simbridge_test::aarch64_program() : simbridge_test::arm_program())) {
            *error = "cannot load the program of core " + std::to_string(pid);
            return false;
        }
        SetProcessStatus(core->process, StatHalted);
    }
    return true;
}

void ServerLinkFixture::tearDownServerSide() {
    // There is no link if the setup failed. The global pointer is cleared before the release so
    // that it does not point to a link that is gone.
    if (link_) {
        tcs_host_link = nullptr;
        tcs_host_link = nullptr;
        link_->release();
        link_ = nullptr;
    }
    clear_installed_hooks();
    FreeCheckedRangeList();
    target_->stop();
    InstallRefusingPorts();
    // The switches are process-wide, so any that a test turned on would carry over into the next
    // one.
    std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
}

// The hook is a plain function without an argument for the fixture, so it finds it through
// g_running, which means one running fixture at a time.
int32_t ServerLinkFixture::pollHook() {
    if (g_running) g_running->runQueued();
    return 0;
}

void ServerLinkFixture::runQueued() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so others can queue work meanwhile. The function must not call
        // onServer itself, since it would wait for the very thread it is running on.
        fn();
        std::lock_guard<std::mutex> lock(mutex_);
        ++ran_;
        changed_.notify_all();
    }
}

// Runs fn on the server's thread and waits for it. After a timeout fn is still queued and may run
// later, so whatever it holds by reference has to outlive this call.
bool ServerLinkFixture::onServer(const std::function<void()>& fn, int32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ != Phase::Running) return false;
    queue_.push_back(fn);
    // Work runs in the order it was queued, so a running number is enough to know when it is done:
    // the third piece queued is finished once ran_ reaches 3.
    const uint64_t mine = ++queued_;
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return ran_ >= mine || phase_ != Phase::Running; }) &&
           ran_ >= mine;
}

SigValue ServerLinkFixture::call(const std::string& message, const SigValue& fields) {
    SigValue reply;
    // A missing reply fails the test but still gives an empty record, so the caller can go on and
    // look up fields without a special case.
    if (!fe.call(message, fields, &reply)) {
        ADD_FAILURE() << "no reply to " << message;
        return fe_fields({});
    }
    return reply;
}
