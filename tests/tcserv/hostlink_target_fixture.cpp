/*
 * Runs a host link against a live target pair while a second thread plays the front end. SetUp
 * starts the target and points the server's global hooks at this fixture; session() then listens
 * on a port, connects a new link to it and runs the link's main loop on the calling thread.
 * Meanwhile the other thread negotiates, runs the test's body and ends with Quit. Messages are
 * encoded and decoded from the signatures in the DBServ1 tables, and status events reach the body
 * through a list guarded by a mutex.
 */
#include "hostlink_target_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_neighbours.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "fe_session.h"
#include "protocols/DBServ1_tables.h"
#include "tcserv/tcs_cspoller.h"
#include "tcserv/tcs_hostlink.h"
#include "tcserv/tcs_server_shared.h"

namespace {

constexpr int32_t kWaitMs = 5000;
constexpr uint32_t kReplyWanted = 0x1;

struct Tables {
    std::map<std::string, Signature> toServer;
    std::map<std::string, Signature> fromServer;
};

// Parses both message tables once, on first use. The body's thread and the peer's message handlers
// both come here; the initialisation of a local static is thread-safe, and afterwards the maps are
// only read.
const Tables& tables() {
    static const Tables t = [] {
        Tables built;
        for (const ProtocolMessageEntry& m : DBServ1_receive_table) sig_parse(m.signature, &built.toServer[m.name], nullptr);
        for (const ProtocolMessageEntry& m : DBServ1_send_table) sig_parse(m.signature, &built.fromServer[m.name], nullptr);
        return built;
    }();
    return t;
}

// The poller's status read: the request layer's status check.
int32_t check_status(uint32_t pid, TCS_XTRA_DATA* data) {
    dbreq_status_data words = {};
    const int32_t status = CheckStatus(pid, words);
    // The length is that of the destination, so dbreq_status_data must be at least as large as
    // bytes.
    std::memcpy(data->bytes, words, sizeof(data->bytes));
    return status;
}

}  // namespace

// ---- Front end ----

SigValue thread_id(const std::string& name, uint32_t pid) {
    return sig_tcs_id(name, pid, TCS_ENTITY_TYPE_THREAD, 0);
}

SigValue no_tcs_id(const std::string& name) { return sig_tcs_id(name, 0, 0, 0); }

// A name that is not in the receive table makes at() throw. Failures are recorded with
// ADD_FAILURE, which does not leave the body, so the caller carries on with an empty record.
SigValue SessionFrontEnd::request(const std::string& message, std::vector<SigValue> fields) {
    const Signature& sig = tables().toServer.at(message);
    const SigValue input = sig_record("", std::move(fields));
    const int32_t serial =
        peer_->send(message, kReplyWanted, [&](StpPeerFields& f) { sig_write(sig.request, input, f); });
    if (!serial) {
        ADD_FAILURE() << message << " was not sent";
        return SigValue{};
    }
    std::unique_ptr<STPMessage> answer = peer_->awaitReply(serial, kWaitMs);
    if (!answer) {
        ADD_FAILURE() << "no reply to " << message;
        return SigValue{};
    }
    StpPeerFields f(peer_, answer.get());
    return sig_read(sig.reply, f, message);
}

int32_t SessionFrontEnd::send(const std::string& message, std::vector<SigValue> fields) {
    const Signature& sig = tables().toServer.at(message);
    const SigValue input = sig_record("", std::move(fields));
    return peer_->send(message, 0, [&](StpPeerFields& f) { sig_write(sig.request, input, f); });
}

void SessionFrontEnd::heard(const std::string& name, const SigValue& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name != "StatusChangedEvent") return;
    // One event can add several pairs: its own pid and status first, then one for each report in
    // statuses.data. An event with two reports adds three.
    statuses_.emplace_back(static_cast<uint32_t>(request.numberAt("pid")),
                           static_cast<int32_t>(request.numberAt("xtra.which")));
    if (const SigValue* list = request.find("statuses")) {
        if (const SigValue* data = list->find("data")) {
            for (const SigValue& report : data->members) {
                const SigValue* id = report.find("tcs_id");
                // A report without a tcs_id is kept under pid 0.
                statuses_.emplace_back(id ? static_cast<uint32_t>(id->number) : 0,
                                       static_cast<int32_t>(report.numberAt("xtra.which")));
            }
        }
    }
}

// Searches the whole history, so an event that came before the call counts too. The deadline is
// tested after the search, so even ms = 0 looks once. The lock is dropped before sleeping, or
// heard() could not add the event being waited for.
bool SessionFrontEnd::awaitStatus(uint32_t pid, int32_t which, int32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& seen : statuses_) {
                if (seen.first == pid && seen.second == which) return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::pair<uint32_t, int32_t>> SessionFrontEnd::statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
}

// ---- Fixture ----

void HostLinkTargetTest::SetUp() {
    cadi_test::install_recorder();
    cadi_options = {false, false, CADI_REPLY_PHASE_MS};
    simbridge_settings_reset();
    dbserv_set_neighbours(&neighbours_);
    std::string error;
    // A failure here leaves SetUp and skips the test's body, but TearDown still runs.
    ASSERT_TRUE(simbridge_test::start_arm_pair(target_, &error)) << error;
    tcs_check_status_request = check_status;
    tcs_host_link_negotiate_ms = kWaitMs;
    tcs_host_link_wait_ms = kWaitMs;
}

// The global hooks and link pointers are cleared before the link is released, so nothing can reach
// it through them afterwards. link_ is null when the test ran no session. The announced ids and
// debug switches are process-wide and would otherwise carry over into the next test.
void HostLinkTargetTest::TearDown() {
    tcs_check_status_request = nullptr;
    tcs_host_link = nullptr;
    g_host_link = nullptr;
    if (link_) link_->release();
    link_ = nullptr;
    tcs_announced_ids.clear();
    target_.stop();
    dbserv_set_neighbours(nullptr);
    std::fill(std::begin(g_debug_switches), std::end(g_debug_switches), 0);
}

int32_t HostLinkTargetTest::session(const std::function<void(SessionFrontEnd&)>& body, SigValue* quitReply) {
    auto peer = std::make_unique<StpTestPeer>(FeSession::vocabulary(), 2, 1);
    const int32_t port = peer->listen();
    EXPECT_GT(port, 0);
    // Returns before the thread exists, so there is nothing to join.
    if (port <= 0) return -1;
    SessionFrontEnd frontEnd(peer.get());
    for (const ProtocolMessageEntry& m : DBServ1_send_table) {
        const std::string name = m.name;
        // The name is captured by value because it ends with each pass of the loop; frontEnd lives
        // as long as session() and is captured by reference.
        peer->onMessage(name, [&frontEnd, name](StpPeerFields& request, StpPeerFields* reply) {
            const Signature& sig = tables().fromServer.at(name);
            frontEnd.heard(name, sig_read(sig.request, request, name));
            if (reply) sig_write(sig.reply, sig_record("", {}), *reply);
        });
    }
    // The front end needs its own thread because run() below occupies the calling one until the
    // session ends.
    std::thread frontEndThread([&] {
        if (!peer->accept(kWaitMs)) {
            ADD_FAILURE() << "the link did not connect";
            return;
        }
        peer->setAnswerNegotiate(true);
        peer->start();
        if (!peer->awaitNegotiate(kWaitMs)) {
            ADD_FAILURE() << "the link did not negotiate";
            peer->close();
            return;
        }
        body(frontEnd);
        // Sent even when the body recorded failures, since Quit is what ends the link's main loop.
        const SigValue reply = frontEnd.request("Quit", {sig_int("target_dead", 0)});
        if (quitReply) *quitReply = reply;
    });
    // Drops the link of an earlier session, so a test may call session() repeatedly. The last link
    // stays until TearDown.
    if (link_) link_->release();
    link_ = new TCS_HostLink("localhost", port);
    link_->setPollCoreZero(false);
    tcs_host_link = link_;
    g_host_link = link_;
    const int32_t answer = link_->run(true);
    // After the join, quitReply and whatever the body wrote through its captures can be read
    // without a lock.
    frontEndThread.join();
    peer->close();
    return answer;
}

const ElfImage& HostLinkTargetTest::image(uint32_t pid) const {
    return pid == 1 ? simbridge_test::arm_program() : simbridge_test::aarch64_program();
}

uint64_t HostLinkTargetTest::symbol(uint32_t pid, const char* name) const { return image(pid).symbol(name); }
