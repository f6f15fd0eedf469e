// Direct connections of accepted requests: made to the requesting plug-in
// on this machine only, without holding up the event loop and within a
// time limit; and the listener of a direct connection.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/os/os_socket_step.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

// The only address a direct connection is made to, and its number.
const char* const kLoopback = "127.0.0.1";
const uint32_t kLoopbackAddress = 0x7f000001;
// Direct connections being made at one time; more requests are refused.
const size_t kMaxDirectAttempts = 8;
int32_t g_direct_connect_wait_ms = 5000;
int64_t g_direct_connect_attempts = 0;

}  // namespace

// Waits, without holding up the event loop, for a connection to the
// requesting plug-in to be made, and at most the given time; then hands
// the outcome to the proxy, which deletes the attempt.
class ServiceRouter_Proxy::DirectConnectAttempt final : public SocketListener, public TimerListener {
public:
    DirectConnectAttempt(ServiceRouter_Proxy* proxy, ConnectionRequest request, int fd, int32_t ms)
        : proxy_(proxy), request_(std::move(request)), fd_(fd) {
        IdleNotifier* loop = IdleNotifier::getGlobal();
        loop->addSocketListener(this);
        loop->addTimer(this, ms > 0 ? ms : 1);
    }
    ~DirectConnectAttempt() override {
        if (IdleNotifier* loop = IdleNotifier::getGlobal()) {
            loop->removeSocketListener(this);
            loop->removeTimer(this);
        }
        if (fd_ >= 0) os_close(fd_);
    }
    DirectConnectAttempt(const DirectConnectAttempt&) = delete;
    DirectConnectAttempt& operator=(const DirectConnectAttempt&) = delete;

    const ConnectionRequest& request() const { return request_; }
    int takeSocket() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    bool hasSocket() override { return true; }
    ut_socket_t getSocket() override { return fd_; }
    bool wantsRead() override { return false; }
    bool wantsWrite() override { return fd_ >= 0; }
    bool hasPendingWork() override { return false; }
    bool isClosed() override { return false; }
    // Called for an error or hang-up as well.
    void handleRead() override { settle(); }
    void handleWrite() override { settle(); }
    void doPendingWork() override {}
    void handleClosed() override {}
    void handleTimeElapsed(int) override { end(false); }

private:
    void settle() {
        if (os_socket_connect_result(fd_) == 0) return end(true);
        if (errno != EINPROGRESS) end(false);
    }
    void end(bool connected) {
        if (ended_) return;
        ended_ = true;
        proxy_->directAttemptEnded(this, connected);
    }

    ServiceRouter_Proxy* proxy_;
    ConnectionRequest request_;
    int fd_;
    bool ended_ = false;
};

void ServiceRouter_Proxy::setDirectConnectWaitMs(int32_t ms) { g_direct_connect_wait_ms = ms; }
int64_t ServiceRouter_Proxy::directConnectAttempts() { return g_direct_connect_attempts; }

void ServiceRouter_Proxy::startDirectConnection(ConnectionRequest request, int32_t port, const char* address) {
    // The requesting plug-in runs on this machine and listens on loopback:
    // any other address (a name included) is not connected to at all.
    if (!address || std::strcmp(address, kLoopback) != 0 || port <= 0 || port > 65535) {
        gen_warning("Refusing a direct connection to %s port %d: only %s is accepted.\n",
                    address ? address : "(none)", static_cast<int>(port), kLoopback);
        return refuseConnection(request.serviceRN, request.remoteRN);
    }
    if (directAttempts_.size() >= kMaxDirectAttempts) return refuseConnection(request.serviceRN, request.remoteRN);
    ++g_direct_connect_attempts;
    const int fd = os_socket_open(true);
    const int started = fd < 0 ? -1 : os_socket_connect_start(fd, kLoopbackAddress, static_cast<uint16_t>(port));
    if (started < 0) {
        if (fd >= 0) os_close(fd);
        return refuseConnection(request.serviceRN, request.remoteRN);
    }
    if (started == 0) return directConnectionMade(request, fd);
    // Under way: the event loop goes on, and the request is answered once
    // the connection is made, fails or takes too long.
    directAttempts_.push_back(new DirectConnectAttempt(this, std::move(request), fd, g_direct_connect_wait_ms));
}

void ServiceRouter_Proxy::directConnectionMade(const ConnectionRequest& request, int fd) {
    os_tcp_set_nodelay(fd);
    auto* direct = new STPTransport(kDirectConnectBufferSize);
    STPStatus status;
    direct->bindFD(fd, &status);
    if (!status.ok()) {
        os_close(fd);
        direct->release();
        return refuseConnection(request.serviceRN, request.remoteRN);
    }
    auto* listener = new DirectConnect_STPSocketListener(direct, this);
    direct->release();  // the listener holds it
    serveConnectionRequest(request, direct, listener);
}

void ServiceRouter_Proxy::directAttemptEnded(DirectConnectAttempt* attempt, bool connected) {
    directAttempts_.erase(std::remove(directAttempts_.begin(), directAttempts_.end(), attempt), directAttempts_.end());
    const ConnectionRequest request = attempt->request();
    const int fd = attempt->takeSocket();
    delete attempt;
    if (!connected) {
        if (fd >= 0) os_close(fd);
        return refuseConnection(request.serviceRN, request.remoteRN);
    }
    directConnectionMade(request, fd);
}

void ServiceRouter_Proxy::abandonDirectAttempts() {
    std::vector<DirectConnectAttempt*> attempts;
    attempts.swap(directAttempts_);
    for (DirectConnectAttempt* a : attempts) delete a;
}

// ---- The listener of a direct connection ----

DirectConnect_STPSocketListener::DirectConnect_STPSocketListener(STPTransport* transport, ServiceRouter_Proxy* proxy)
    : STPSocketListener(transport), proxy_(proxy) {
    if (proxy_) proxy_->addRef();
}

DirectConnect_STPSocketListener::~DirectConnect_STPSocketListener() {
    if (refCount_ != 0) gen_fatal(1, "Improper use of reference counting on DirectConnect object.\n");
    if (proxy_) proxy_->release();
}

void DirectConnect_STPSocketListener::release() {
    if (--refCount_ == 0) delete this;
}

void DirectConnect_STPSocketListener::handleRead() {
    addRef();
    STPStatus status;
    transport->handleRead(&status);
    if (transport->isListening()) {
        // The socket listens on 127.0.0.1 only and closes with the one
        // accept; a peer that is not on this machine is turned away all
        // the same.
        STPStatus accept;
        std::string text;
        bool ok = transport->tryAccept(true, &accept);
        char peer[64] = "";
        if (ok && (os_socket_peer_address(transport->getSocket(), peer, sizeof peer) != 0 ||
                   std::strcmp(peer, "127.0.0.1") != 0)) {
            transport->disconnect(nullptr);
            accept.set(STP_ERR_FAILURE, "the peer is not on this machine");
            ok = false;
        }
        if (ok) {
            text = "Accepted direct connection.\n";
        } else {
            text = "Failed to accept direct connection";
            if (accept.code != 0) text += ": Error code " + std::to_string(accept.code);
            if (accept.message[0]) text += std::string(": ") + accept.message;
            text += ".\n";
        }
        if (STPLog* log = proxy_ ? proxy_->getProxyLog() : nullptr) {
            log->logStart(proxy_);
            log->append(text.c_str());
            log->logEnd(proxy_);
        }
    }
    release();
}

