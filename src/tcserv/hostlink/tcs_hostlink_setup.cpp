// Creation of the host link in its three modes, the connection and
// synchronisation with the front end, and the main loop that runs the
// program after start-up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbserv/requests/dbreq_run.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_system.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_server_shared.h"

bool tcs_poll_now = false;
int32_t (*tcs_poll_server_hook)() = nullptr;
int32_t tcs_host_link_wait_ms = 1200000;
int32_t tcs_host_link_negotiate_ms = 30000;

namespace {

const int32_t kTransportBufferSize = 0x8000;
const int64_t kPollMinMs = 10;
const int64_t kPollMaxMs = 300;
const int64_t kPollRampMs = 3000;
const int32_t kServiceWaitMs = 60000;
const int32_t kServiceStepMs = 500;
const int32_t kIdleStepMs = 1000;
// Service mode ends when no service connection has come this long after
// the main loop started.
const int64_t kFirstServiceConnectionMs = 300000;
// At the end, what is still queued for a front end that reads slowly (the
// Quit's answer among it) gets this long to leave before the close.
const int32_t kCloseDrainMs = 10000;

// How long the front end may stay silent after the connection before the
// terminal is told what the server waits for.
const int32_t kSilentFrontEndNoticeMs = 3000;

// The direct-mode negotiation's wait: as the timeout handler, and once
// the front end has been silent for a while, the terminal says what the
// server waits for and how long it still waits.
class NegotiationRetryHandler : public TimeoutSTPRetryHandler {
public:
    NegotiationRetryHandler(STPTransport* transport_, int32_t ms, const char* host_, int32_t port_)
        : TimeoutSTPRetryHandler(transport_, ms), waitMs(ms), host(host_), port(port_) {}
    void waitStep() override {
        if (told || !transport || waitMs <= kSilentFrontEndNoticeMs) {
            TimeoutSTPRetryHandler::waitStep();
            return;
        }
        const int32_t waited = ut_tick_diff(ut_tick_ms(), start_);
        if (waited < kSilentFrontEndNoticeMs) {
            transport->serviceOnce(kSilentFrontEndNoticeMs - waited, nullptr);
            return;
        }
        told = true;
        const int32_t left = (waitMs - waited + 999) / 1000;
        if (host) {
            gen_info("waiting for the front end at %s:%d to negotiate (it is silent; at most %d s more)\n", host,
                     port, left);
        } else {
            gen_info("waiting for a front end to connect and negotiate (at most %d s more)\n", left);
        }
    }

private:
    int32_t waitMs;
    const char* host;
    int32_t port;
    bool told = false;
};

// Bounds the link's blocking waits: stops when the link's connection is
// down in both directions, else as the timeout handler does.
class TCS_HostLink_rh : public TimeoutSTPRetryHandler {
public:
    TCS_HostLink_rh(TCS_HostLink* link_, int32_t ms, int32_t step_ = kServiceStepMs)
        : TimeoutSTPRetryHandler(link_->getTransport(), ms), link(link_), step(step_) {}
    bool retryOp() override {
        if (link && link->isConnectionDown()) {
            ut_log_string("retryOp", downRecord());
            return false;
        }
        return TimeoutSTPRetryHandler::retryOp();
    }
    void waitStep() override { tcs_wait_step(step); }

protected:
    virtual const char* downRecord() const { return "bool TCS_HostLink_rh::retryOp(): Connection down"; }

private:
    TCS_HostLink* link;
    int32_t step;
};

// The service link's handler once the front end's connection is there:
// longer wait steps.
class IdleConnRetryHandler : public TCS_HostLink_rh {
public:
    IdleConnRetryHandler(TCS_HostLink* link, int32_t ms, int32_t step) : TCS_HostLink_rh(link, ms, step) {}

protected:
    const char* downRecord() const override { return "bool IdleConnRetryHandler::retryOp(): Connection down"; }
};

// The program's base name contains one of the run-mode names.
bool programIsRunMode() {
    const char* name = gen_progname();
    if (!name) return false;
    return std::strstr(name, "taskhub") || std::strstr(name, "taskrelay") || std::strstr(name, "taskhub2");
}

}  // namespace

void tcs_request_poll_now() { tcs_poll_now = true; }

void tcs_wait_step(int32_t ms) {
    IdleNotifier* loop = IdleNotifier::getGlobal();
    if (!loop) return;
    loop->notifyIdle(false);
    loop->notifyTimers(true);
    loop->notifySocketActivity(ms, true, true);
}

void tcs_main_loop_step(int32_t ms) {
    IdleNotifier* loop = IdleNotifier::getGlobal();
    if (!loop) return;
    // The wait ends at the next due timer of any kind, not only at one that
    // may fire in nested waits: work served a slice per pass (the feeder
    // readers) goes on at once rather than once per poll interval.
    const int32_t due = loop->msUntilNextTimer(false);
    if (due >= 0 && (ms < 0 || due < ms)) ms = due;
    loop->notifySocketActivity(ms, true, true);
    loop->notifyIdle(false);
    loop->notifyTimers(false);
}

TCS_HostLink::TCS_HostLink(ServiceModeTag) : serviceMode(true), frontEndEntities(new TCS_ENTITY_MAP()) {}

TCS_HostLink::TCS_HostLink(const char* host_, int32_t port_)
    : connectMode(true), host(gen_strdup(host_ ? host_ : "")), port(port_), frontEndEntities(new TCS_ENTITY_MAP()) {
    attachNewTransport();
}

TCS_HostLink::TCS_HostLink(int32_t port_, const char* listenAddress_)
    : listenMode(true), port(port_), frontEndEntities(new TCS_ENTITY_MAP()) {
    if (listenAddress_) listenAddress = gen_strdup(listenAddress_);
    attachNewTransport();
}

void TCS_HostLink::attachNewTransport() {
    STPTransport* transport = new STPTransport(kTransportBufferSize);
    setTransport(transport, 0, 0, 0);
    transport->release();  // the link holds the only reference
    setRetryHandler(new TCS_HostLink_rh(this, tcs_host_link_wait_ms));
}

TCS_HostLink::~TCS_HostLink() {
    setTransport(nullptr, 0, 0, 0);
    delete poller;
    poller = nullptr;
    tcs_entity_map_clear(*frontEndEntities);
    delete frontEndEntities;
    if (lastSentEntities) {
        tcs_entity_map_clear(*lastSentEntities);
        delete lastSentEntities;
    }
    gen_free(host);
    gen_free(listenAddress);
}

bool TCS_HostLink::hostIsNumeric() const {
    if (!host) return false;
    for (const char* c = host; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

bool TCS_HostLink::setupServiceLink(ServiceRouter_Proxy* proxy) {
    GEN_CHECK(serviceMode && host == nullptr && port == 0);
    serviceProxy = proxy;
    const int64_t deadline = ut_time_ms() + kServiceWaitMs;
    // A connection that ended (marked down) is no front end: the wait goes
    // on for the next one.
    // A front end that negotiated is the one served, even when it has gone
    // again since (the synchronisation then says so).
    const auto frontEndReady = [this] { return getTransport() && isNegotiated(); };
    // Without a live router link no front end can come: no use waiting.
    const auto routerGone = [proxy] { return proxy && (!proxy->isConnected() || !proxy->isConnectionAlive()); };
    while (!frontEndReady() && !routerGone()) {
        tcs_wait_step(kServiceStepMs);
        if (ut_time_ms() > deadline) break;
    }
    if (!frontEndReady()) return true;
    serviceLinkUp = true;
    setRetryHandler(new IdleConnRetryHandler(this, tcs_host_link_wait_ms, kIdleStepMs));
    return false;
}

void TCS_HostLink::connectAndSynchronize(RetryHandler* handler, STPStatus* status) {
    STPStatus local;
    if (!status) status = &local;
    if (!handler) handler = getRetryHandler();
    delete poller;
    poller = new CSPoller(getTransport(), this, kPollMinMs, kPollMaxMs, kPollRampMs, programIsRunMode());
    if (pollCoreZero) poller->addPollmePid(0);
    STPTransport* transport = getTransport();
    // Set before connecting: a Quit that arrives while the negotiation
    // still waits must end the main loop, not be overwritten afterwards;
    // nor may an end asked for before this call.
    synchronized = !mainLoopEnded;
    bool connected = false;  // a peer took the direct connection
    if (serviceMode) {
        synchronize(handler, status);
    } else if (!transport) {
        status->set(STP_ERR_MISUSE, "no transport");
    } else if (listenMode) {
        const bool loopbackOnly = !listenAddress || std::strcmp(listenAddress, "127.0.0.1") == 0;
        transport->listen(port, handler, status, loopbackOnly);
        if (status->ok()) negotiate(handler, status);
    } else if (transport->connect(host, port, status)) {
        connected = true;
        negotiate(handler, status);
    }
    if (!status->ok()) {
        // Why, before the fixed text: refused, timed out, closed, or not an
        // STP peer. A wait cut short by the connection's failure names the
        // failure in the transport's own status.
        const char* why = status->message;
        if (transport && !transport->getStatus()->ok()) why = transport->getStatus()->message;
        // In service mode the front end's connection ends at the router,
        // which marks it down: the wait for it did not time out.
        if (serviceMode && isConnectionDown()) why = "the front end closed the connection";
        // On standard error with the fatal line: the terminal says why.
        if (connected) {
            // Something listens there, but no front end: often the model
            // daemon, its port given for the front end's.
            std::string reason = why ? why : "";
            if (!reason.empty() && reason.back() == '.') reason.pop_back();
            gen_message_code(GEN_MSG_FATAL,
                             "front end at %s:%d: %s: the peer at that port did not answer as a front end (the "
                             "front end's port comes first, the model daemon's HOST:PORT last)\n",
                             host, port, reason.c_str());
        } else if (connectMode) {
            gen_message_code(GEN_MSG_FATAL, "front end at %s:%d: %s\n", host, port, why);
        } else {
            gen_message_code(GEN_MSG_FATAL, "front end: %s\n", why);
        }
        gen_fatal(1, "Failed to synchronize, exiting.\n");
    }
}

TCS_HostLink::RequestHold::RequestHold(TCS_HostLink& link)
    : link_(link), savedHeld_(link.requestsHeld_), savedContext_(link.heldContext_) {
    link_.requestsHeld_ = true;
    link_.heldContext_ = STPTransport::currentContext();
    STPTransport::deliveryConditionsChanged();
}

TCS_HostLink::RequestHold::~RequestHold() {
    link_.requestsHeld_ = savedHeld_;
    link_.heldContext_ = savedContext_;
    STPTransport::deliveryConditionsChanged();
}

bool TCS_HostLink::frontEndLost() const {
    const STPTransport* transport = getTransport();
    if (transport && transport->isLost()) return true;
    // In service mode the front end's connection ends at the router, which
    // marks it down; the router's own link goes on.
    return serviceMode && serviceLinkUp && isConnectionDown();
}

bool TCS_HostLink::takesNow(const STPMessage* message) {
    if (!requestsHeld_ || message->type == STP_TYPE_CONTROL) return true;
    if (message->type == STP_TYPE_BINARY && message->messageId == DBServ1_R_AbortCommand) return true;
    // A request the front end makes while it answers one of the server's
    // own questions of the held request: deeper in that conversation.
    const uint32_t context = static_cast<uint32_t>(message->context);
    return stp_context_conversation(context) == heldContext_.conversation &&
           stp_context_sequence(context) == heldContext_.sequence &&
           static_cast<uint16_t>(message->depth) > heldContext_.depth;
}

int32_t TCS_HostLink::run(bool callPollHook) {
    addRef();
    const int32_t result = serviceMode ? runService(callPollHook) : runDirect(callPollHook);
    release();
    return result;
}

namespace {

// The poll hook's part of one pass: an answer of 1 (now or last pass)
// asks for another pass at once; a fall from 1 to 0 polls the cores.
void passPollHook(CSPoller* poller, int32_t* remembered, int64_t* delay) {
    const int32_t answer = tcs_poll_server_hook ? tcs_poll_server_hook() : 0;
    if (answer == 1 || *remembered == 1) {
        tcs_poll_now = true;
        *delay = 0;
    }
    if (*remembered == 1 && answer == 0) poller->pollAll();
    *remembered = answer;
}

int32_t clampDelay(int64_t delay) { return delay > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(delay); }

}  // namespace

int64_t TCS_HostLink::pollDelay(bool pollNow) {
    if (!pollNow) {
        const int64_t delay = poller->nextDelay(ut_time_ms());
        if (delay > 0) return delay;
    }
    poller->pollAll();
    // The poll may have taken longer than the shortest interval; the next
    // one is then due a millisecond on, not at once.
    return std::max<int64_t>(poller->nextDelay(ut_time_ms()), 1);
}

int32_t TCS_HostLink::runService(bool callPollHook) {
    STPStatus status;
    connectAndSynchronize(nullptr, &status);
    const int64_t start = ut_time_ms();
    int32_t remembered = 0;
    while (synchronized && (!serviceProxy || serviceProxy->isConnectionAlive()) && getTransport()) {
        const bool pollNow = tcs_poll_now;
        if (pollNow) {
            tcs_poll_now = false;
            poller->restartRamp();
        }
        int64_t delay = pollDelay(pollNow);
        if (callPollHook) passPollHook(poller, &remembered, &delay);
        if (!getTransport()) break;
        tcs_main_loop_step(clampDelay(delay));
        if (serviceProxy && !serviceProxy->hadServiceConnection() && ut_time_ms() - start > kFirstServiceConnectionMs) {
            uint32_t result = 0;
            msg_Quit(false, &result);
        }
        // A front end that went without quitting is lost, as in direct mode;
        // not one whose connection the router's shutdown order ended.
        const bool routerLeaving = !serviceProxy || !serviceProxy->isConnectionAlive() || serviceProxy->isShutdownDone();
        // This plug-in leaves the router once the front end has quit or its
        // last service connection has gone; the router then closes the link.
        const bool allGone = serviceProxy && serviceProxy->hadServiceConnection() &&
                             serviceProxy->numServiceConnections() == 0;
        // The served front end's connection is gone without a Quit: lost,
        // whichever of the two signs (marked down, or no service connection
        // left) this pass saw first.
        if (synchronized && !routerLeaving && (frontEndLost() || (serviceLinkUp && allGone))) {
            frontEndWent = true;
            synchronized = false;
        }
        if (serviceProxy && !serviceProxy->isShutdownDone() && (!synchronized || allGone)) {
            serviceProxy->shutdown(nullptr);
        }
        if (getTransport() && getTransport()->isDisconnected()) break;
    }
    // A router link that failed, with no shutdown order, while a front end
    // was served took that front end's connection with it.
    if (synchronized && serviceLinkUp && serviceProxy && !serviceProxy->isShutdownDone() &&
        !serviceProxy->isConnectionAlive()) {
        frontEndWent = true;
        routerWent = true;
        synchronized = false;
    }
    setTransport(nullptr, 0, 0, 0);
    return frontEndWent ? 1 : 0;
}

int32_t TCS_HostLink::runDirect(bool callPollHook) {
    STPTransport* transport = getTransport();
    STPSocketListener* listener = new STPSocketListener(transport);
    STPStatus status;
    TimeoutSTPRetryHandler* handler =
        new NegotiationRetryHandler(transport, tcs_host_link_negotiate_ms, connectMode ? host : nullptr, port);
    connectAndSynchronize(handler, &status);
    IdleNotifier* loop = IdleNotifier::getGlobal();
    if (loop) loop->addSocketListener(listener);
    int32_t remembered = 0;
    while (status.ok() && synchronized) {
        if (tcs_poll_now) {
            tcs_poll_now = false;
            poller->restartRamp();
        }
        int64_t delay = pollDelay(false);
        if (callPollHook) passPollHook(poller, &remembered, &delay);
        tcs_main_loop_step(clampDelay(delay));
        transport->clearResponses();
        transport->getStatus()->copyTo(&status);
    }
    delete handler;
    if (!status.ok()) {
        gen_warning("%s\n", status.message ? status.message : "");
        delete listener;
        return 1;
    }
    static_cast<void>(transport->drainOutput(kCloseDrainMs));
    transport->disconnect(nullptr);
    setTransport(nullptr, 0, 0, 0);
    if (loop) loop->removeSocketListener(listener);
    delete listener;
    return 0;
}

void TCS_HostLink::sendStatus(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra,
                              const U32_ARRAY& reg_value_pairs, const TCS_STATUS_REPORT_LIST& statuses,
                              bool sendNow) {
    // A call a status names has been told the front end.
    NoteStatusToFrontEnd(pid, xtra.which);
    for (uint32_t i = 0; i < statuses.count; ++i) {
        NoteStatusToFrontEnd(statuses.data[i].tcs_id.toPid(), statuses.data[i].xtra.which);
    }
    if (statusSender) {
        statusSender(pid, cacheValue, xtra, reg_value_pairs, statuses);
        return;
    }
    send_StatusChangedEvent(pid, cacheValue, xtra, reg_value_pairs, statuses, sendNow, nullptr, nullptr);
}

void TCS_HostLink::publishStatusChanges() {
    if (!dbgAsyncStatusSupport || !asyncStatusInUse) {
        send_InfoChanged(TCS_ID_ARRAY{0, nullptr}, true, nullptr, nullptr);
        return;
    }
    if (!lastSentEntities) return;
    for (const auto& [id, entity] : *lastSentEntities) {
        if (entity && entity->isDeath()) continue;
        tcs_notify_entity_changed_slow(id);
    }
    tcs_flush_entity_changes();
}

int32_t tcs_parse_port(const char* text) {
    if (!text || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    const uint64_t value = gen_parse_uint64(text, &end, 10);
    if (*end != '\0' || value > 65535) return 0;
    return static_cast<int32_t>(value);
}

int32_t tcs_create_direct_link(const char* programPath, int argc, char** argv, TCS_HostLink** link,
                               TCS_DirectLinkMaker make) {
    *link = nullptr;
    if (argc < 2) {
        std::printf("Usage: %s host port\n", programPath ? programPath : "");
        std::fflush(stdout);
        return 1;
    }
    // The server's options follow the host and the port.
    if (argv[0][0] == '-') gen_fatal(1, "Invalid hostname '%s': options come after the host and port", argv[0]);
    if (argv[1][0] == '-') gen_fatal(1, "Invalid port '%s': options come after the host and port", argv[1]);
    const int32_t port = tcs_parse_port(argv[1]);
    if (port <= 0) gen_fatal(1, "Invalid port '%s': a number from 1 to 65535", argv[1]);
    TCS_HostLink* created = make ? make(argv[0], port) : new TCS_HostLink(argv[0], port);
    if (created->hostIsNumeric()) {
        created->release();
        gen_fatal(1, "Invalid hostname");
    }
    created->setPollCoreZero(false);
    *link = created;
    return 0;
}
