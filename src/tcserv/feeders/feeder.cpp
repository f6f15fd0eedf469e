#include "tcserv/feeders/feeder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/TextBuffer.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/tcs_entity.h"

namespace {

// Every connection that exists, so that tests can see them go and so that
// none is lost when the loop ends with connections still open.
std::vector<FeederSocketListener*>& live_connections() {
    static std::vector<FeederSocketListener*> live;
    return live;
}

}  // namespace

void feeder_put_le(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t feeder_get_le(const uint8_t* at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// A timer of the feeders that runs at the top level of the event loop
// while it has something to look after (armed), and leaves it otherwise.
class FeederTimer : public TimerListener {
public:
    explicit FeederTimer(int periodMs) : periodMs(periodMs) {}
    bool fireDuringNestedWait() override { return false; }

    void arm() {
        if (armed) return;
        IdleNotifier* loop = IdleNotifier::getGlobal();
        if (!loop) return;
        armed = true;
        loop->addTimer(this, periodMs);
    }

protected:
    void disarm() {
        if (notifier) notifier->removeTimer(this);
        armed = false;
    }

private:
    int periodMs;
    bool armed = false;
};

// Deletes dropped connections at the top level of the event loop, where
// none of their handlers can be on the stack.
class FeederReaper : public FeederTimer {
public:
    FeederReaper() : FeederTimer(0) {}

    void handleTimeElapsed(int) override {
        auto& live = live_connections();
        std::vector<FeederSocketListener*> done;
        for (FeederSocketListener* c : live) {
            if (c->dropped && c->handlersRunning == 0) done.push_back(c);
        }
        for (FeederSocketListener* c : done) delete c;
        if (std::none_of(live.begin(), live.end(), [](FeederSocketListener* c) { return c->dropped; })) disarm();
    }
};

FeederTimeLimits& feeder_time_limits() {
    static FeederTimeLimits limits;
    return limits;
}

namespace {

FeederReaper& reaper() {
    static FeederReaper* r = new FeederReaper;  // lives as long as the process
    return *r;
}

// The budget of large whole replies: bytes taken.
struct ReplyBudget {
    size_t used = 0;
};

ReplyBudget& reply_budget() {
    static ReplyBudget b;
    return b;
}

}  // namespace

// ---- Opening ----

bool OpenFeederListenSocket(int* socket, uint16_t* port, const char** error, bool loopbackOnly) {
    *socket = -1;
    *port = 0;
    const int fd = os_tcp_socket();
    if (fd < 0) {
        *error = "Failed to create socket to listen for connections ";
        return false;
    }
    if (os_tcp_bind(fd, loopbackOnly ? "127.0.0.1" : nullptr, 0) != 0) {
        *error = "Failed to bind socket to listen to connections ";
        os_close(fd);
        return false;
    }
    if (os_tcp_listen_on(fd, 1) != 0) {
        *error = "Failed to listen for connections ";
        os_close(fd);
        return false;
    }
    const int32_t chosen = os_socket_port(fd);
    // Non-blocking, so that a connection that goes before it is accepted
    // cannot leave the event loop waiting in accept.
    if (chosen < 0 || os_set_nonblocking(fd, true) != 0) {
        *error = "Failed to determine port for connections ";
        os_close(fd);
        return false;
    }
    *socket = fd;
    *port = static_cast<uint16_t>(chosen);
    return true;
}

FeederConnectionSocketListener* OpenFeederService(const char* peer,
                                                  FeederConnectionSocketListener* (*make)(int socket, uint16_t port,
                                                                                          const char* peer)) {
    int socket = -1;
    uint16_t port = 0;
    const char* error = "";
    if (!OpenFeederListenSocket(&socket, &port, &error, true)) {
        gen_perror("%s", (std::string(error) + "from " + peer).c_str());
        return nullptr;
    }
    FeederConnectionSocketListener* listener = make(socket, port, peer);
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->addSocketListener(listener);
    return listener;
}

bool StartFeederService(FeederService* service, TCS_ENTITY* entity, const char* portItem, const char* peer,
                        FeederConnectionSocketListener* (*make)(int socket, uint16_t port, const char* peer)) {
    if (!service->opened) {
        service->opened = true;
        service->listener = OpenFeederService(peer, make);
        // The call whose opening failed publishes nothing; later calls
        // publish the port 0.
        if (!service->listener) return false;
    }
    if (entity) entity->setUint32Item(portItem, service->listener ? service->listener->getPort() : 0);
    return true;
}

TCS_HostLink* FeederServingLink(TCS_HostLink* given) { return given && given == tcs_host_link ? given : nullptr; }

namespace {

bool g_read_step_running = false;

}  // namespace

FeederReadStep::FeederReadStep() { g_read_step_running = true; }

FeederReadStep::~FeederReadStep() { g_read_step_running = false; }

bool FeederReadStep::running() { return g_read_step_running; }

// ---- Listening socket ----

void FeederConnectionSocketListener::handleRead() {
    const int accepted = os_tcp_accept(socket);
    if (accepted < 0) {
        if (!os_would_block()) gen_perror("Failed to accept feeder connection");
        return;
    }
    // Accepted sockets are close-on-exec already.
    if (os_set_nonblocking(accepted, true) != 0 || os_tcp_set_nodelay(accepted) != 0) {
        gen_perror("Failed to accept feeder connection");
        os_close(accepted);
        return;
    }
    if (openConnections() >= kMostConnections) closeIdle();
    if (openConnections() >= kMostConnections) {
        // Said once while the service is full, so that a peer that keeps
        // connecting cannot flood the messages either.
        if (!refusing) {
            gen_warning("Refusing a feeder connection from %s: %d connections are open already.", peer,
                        static_cast<int32_t>(kMostConnections));
        }
        refusing = true;
        os_close(accepted);
        return;
    }
    refusing = false;
    if (FeederSocketListener* made = createConnection(accepted)) made->service = this;
}

FeederSocketListener* FeederConnectionSocketListener::createConnection(int accepted) {
    os_close(accepted);
    return nullptr;
}

void FeederConnectionSocketListener::closeIdle() {
    const int32_t now = ut_tick_ms();
    FeederSocketListener* longest = nullptr;
    int32_t longestIdle = 0;
    for (FeederSocketListener* c : live_connections()) {
        if (c->service != this || c->dropped) continue;
        const int32_t idle = ut_tick_diff(now, c->lastActivity);
        const FeederTimeLimits& limits = feeder_time_limits();
        if (idle < (c->openedYet ? limits.idleMs : limits.openingMs)) continue;
        if (!longest || idle > longestIdle) {
            longest = c;
            longestIdle = idle;
        }
    }
    if (!longest) return;
    if (longest->openedYet) {
        static LogSpam spam("feeder connection idle", "Stats__feeder_connection_idle", 10000, 3);
        ut_warning_limited(spam, "Closing a feeder connection from %s: idle for %d ms while another waits to connect.",
                           peer, longestIdle);
    } else {
        static LogSpam spam("feeder connection silent", "Stats__feeder_connection_silent", 10000, 3);
        ut_warning_limited(spam,
                           "Closing a feeder connection from %s: it sent no request for %d ms while another waits to "
                           "connect.",
                           peer, longestIdle);
    }
    longest->drop();
}

size_t FeederConnectionSocketListener::openConnections() const {
    const auto& live = live_connections();
    return static_cast<size_t>(std::count_if(live.begin(), live.end(), [this](const FeederSocketListener* c) {
        return c->service == this && !c->dropped;
    }));
}

// ---- Connection ----

FeederSocketListener::FeederSocketListener(int socket, int32_t reserveUnits, int32_t growth)
    : socket(socket),
      recvCap(static_cast<size_t>(growth)),
      recvGrowth(static_cast<size_t>(growth)),
      recvReserve(static_cast<size_t>(reserveUnits)) {
    sendBuffer = static_cast<uint8_t*>(gen_malloc_hook(kNormalSendBuffer, 1));
    sendBufferCap = sendBuffer ? kNormalSendBuffer : 0;
    recvBuffer = static_cast<uint8_t*>(gen_malloc_hook(recvCap, 1));
    if (!recvBuffer) recvCap = 0;
    lastActivity = ut_tick_ms();
    live_connections().push_back(this);
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->addSocketListener(this);
}

FeederSocketListener::~FeederSocketListener() {
    releaseReplyBudget();
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeSocketListener(this);
    if (socket >= 0) os_close(socket);
    gen_free_hook(sendBuffer);
    gen_free_hook(recvBuffer);
    auto& live = live_connections();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

size_t FeederSocketListener::liveCount() { return live_connections().size(); }

size_t FeederSocketListener::unsentTotal() {
    size_t total = 0;
    for (const FeederSocketListener* c : live_connections()) total += c->sendBufferLen;
    return total;
}

size_t FeederSocketListener::waitingTotal() {
    size_t total = 0;
    for (const FeederSocketListener* c : live_connections()) total += c->waitingRequests();
    return total;
}

size_t FeederSocketListener::bufferTotal() {
    size_t total = 0;
    for (const FeederSocketListener* c : live_connections()) total += c->sendBufferCap + c->recvCap;
    return total;
}

void FeederSocketListener::drop() {
    if (dropped) return;
    dropped = true;
    dropped_hook();
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->removeSocketListener(this);
    if (socket >= 0) os_close(socket);
    socket = -1;
    sendBufferLen = 0;
    releaseReplyBudget();
    reaper().arm();
}

void FeederSocketListener::requestTaken() {
    openedYet = true;
    lastActivity = ut_tick_ms();
}

void FeederSocketListener::markWorking() { lastActivity = ut_tick_ms(); }

size_t FeederSocketListener::replyBudgetUsed() { return reply_budget().used; }

bool FeederSocketListener::takeReplyBudget(size_t n) {
    ReplyBudget& b = reply_budget();
    if (b.used != 0 && b.used + n > kReplyBudget) return false;
    b.used += n;
    budgetHeld += n;
    budgetUntil = kBudgetUntilCommitted;
    return true;
}

void FeederSocketListener::releaseReplyBudget() {
    if (budgetHeld == 0) return;
    reply_budget().used -= budgetHeld;
    budgetHeld = 0;
}

void FeederSocketListener::consume(size_t n) {
    recvStart += n;
    recvPending -= n;
    if (recvPending == 0) recvStart = 0;
}

void FeederSocketListener::handleRead() {
    // Readiness seen before this pass's other handlers filled the queue
    // again: nothing is read while the received bytes wait.
    if (dropped || !takesInput()) return;
    HandlerScope running(this);
    if (recvStart + recvPending + 16 * recvReserve >= recvCap) {
        const size_t cap = 2 * recvPending + recvGrowth;
        auto* bigger = static_cast<uint8_t*>(gen_malloc_hook(cap, 1));
        if (!bigger) {
            drop();
            return;
        }
        if (recvPending) std::memcpy(bigger, recvBuffer + recvStart, recvPending);
        gen_free_hook(recvBuffer);
        recvBuffer = bigger;
        recvCap = cap;
        recvStart = 0;
    }
    const int64_t got = os_recv(socket, recvBuffer + recvStart + recvPending, recvCap - recvStart - recvPending);
    if (got < 0 && os_would_block()) return;
    if (got <= 0) {
        drop();
        return;
    }
    recvPending += static_cast<size_t>(got);
    processInput();
    if (recvPending == 0) recvStart = 0;
}

void FeederSocketListener::resumeInput() {
    if (dropped || recvPending == 0 || !takesInput()) return;
    HandlerScope running(this);
    processInput();
    if (recvPending == 0) recvStart = 0;
}

void FeederSocketListener::handleWrite() {
    if (dropped) return;
    HandlerScope running(this);
    sendPending();
    if (!dropped) output_sent();
}

bool FeederSocketListener::sendPending() {
    if (dropped || sendBufferLen == 0) return false;
    const int64_t sent = os_send(socket, sendBuffer + sendBufferStart, std::min(sendBufferLen, kMostSendBytes));
    if (sent < 0 && os_would_block()) return false;
    if (sent <= 0) {
        drop();
        return false;
    }
    const size_t moved = static_cast<size_t>(sent);
    sentTotal += moved;
    // Bytes the system's buffers take do not make a peer busy; reading
    // all that was there when it last did does.
    if (sentTotal >= readMark) {
        lastActivity = ut_tick_ms();
        readMark = committedTotal;
    }
    const bool rest = moved < sendBufferLen;
    // A reply built over several passes keeps its room where it was.
    sendBufferStart = rest || replyOpen ? sendBufferStart + moved : 0;
    sendBufferLen = rest ? sendBufferLen - moved : 0;
    if (budgetHeld != 0 && sentTotal >= budgetUntil) {
        releaseReplyBudget();
        shrinkSendBuffer(true);
    } else if (!rest) {
        shrinkSendBuffer(false);
    }
    return rest;
}

void FeederSocketListener::shrinkSendBuffer(bool largeReplyGone) {
    // Once a large reply went, its buffer goes at once, with what little
    // is left unsent; otherwise only an empty buffer shrinks, so that the
    // pieces of a long reply do not make it grow and shrink each time.
    const size_t most = largeReplyGone ? kNormalSendBuffer : 0;
    if (sendBufferLen > most || replyOpen || budgetHeld != 0 || sendBufferCap <= kNormalSendBuffer) return;
    // Without normal-sized storage the large one stays; it still serves.
    auto* normal = static_cast<uint8_t*>(gen_malloc_hook(kNormalSendBuffer, 1));
    if (!normal) return;
    if (sendBufferLen) std::memcpy(normal, sendBuffer + sendBufferStart, sendBufferLen);
    gen_free_hook(sendBuffer);
    sendBuffer = normal;
    sendBufferCap = kNormalSendBuffer;
    sendBufferStart = 0;
}

uint8_t* FeederSocketListener::reserveReply(size_t n) {
    replyOpen = true;
    if (sendBufferCap < sendBufferStart + sendBufferLen + n) {
        const size_t cap = sendBufferLen + std::max(sendBufferLen, n);
        auto* bigger = static_cast<uint8_t*>(gen_malloc_hook(cap, 1));
        if (!bigger) return nullptr;
        if (sendBufferLen) std::memcpy(bigger, sendBuffer + sendBufferStart, sendBufferLen);
        gen_free_hook(sendBuffer);
        sendBuffer = bigger;
        sendBufferCap = cap;
        sendBufferStart = 0;
    }
    return sendBuffer + sendBufferStart + sendBufferLen;
}

void FeederSocketListener::commitReply(size_t n) {
    GEN_ASSERT(sendBufferCap >= sendBufferStart + sendBufferLen + n,
               "sendBufferCap >= sendBufferStart + sendBufferLen + len");
    replyOpen = false;
    sendBufferLen += n;
    committedTotal += n;
    // The reply the budget was taken for (or what a failed read put in
    // its place) ends here.
    if (budgetHeld != 0 && budgetUntil == kBudgetUntilCommitted) budgetUntil = committedTotal;
}

void FeederSocketListener::queueReply(const void* bytes, uint32_t n) {
    if (dropped) return;
    uint8_t* at = reserveReply(static_cast<size_t>(n) + 4);
    if (!at) {
        drop();
        return;
    }
    feeder_put_le(at, n, 4);
    if (n) std::memcpy(at + 4, bytes, n);
    commitReply(static_cast<size_t>(n) + 4);
}

// ---- The UL feeder ----

namespace {

struct ULFeederState {
    FeederService service;
    TCS_HostLink* link = nullptr;
};

ULFeederState& ul_state() {
    static ULFeederState s;
    return s;
}

constexpr size_t kULRequestBytes = 32;
constexpr size_t kULHandshakeHead = 34;
constexpr int32_t kULReserveUnits = 32;
constexpr int32_t kULGrowth = 3200;

}  // namespace

ULFeederInput ulfeeder_take_input(const uint8_t* data, size_t n, size_t* consumed, const uint8_t** text,
                                  size_t* textLength) {
    *consumed = 0;
    if (n < kULRequestBytes) return ULFeederInput::Incomplete;
    // Offsets 12 to 15 are not looked at: a block whose only non-zero bytes
    // lie there is a handshake.
    if (feeder_get_le(data, 8) != 0 || feeder_get_le(data + 8, 4) != 0 || feeder_get_le(data + 16, 8) != 0 ||
        feeder_get_le(data + 24, 8) != 0) {
        *consumed = kULRequestBytes;
        return ULFeederInput::Request;
    }
    if (n < kULHandshakeHead) return ULFeederInput::Incomplete;
    const size_t length = static_cast<size_t>(feeder_get_le(data + 32, 2));
    if (n < kULHandshakeHead + length) return ULFeederInput::Incomplete;
    *text = data + kULHandshakeHead;
    *textLength = length;
    *consumed = kULHandshakeHead + length;
    return ULFeederInput::Handshake;
}

ULFeederSocketListener::ULFeederSocketListener(int socket)
    : FeederSocketListener(socket, kULReserveUnits, kULGrowth) {}

void ULFeederSocketListener::processInput() {
    while (!isDropped() && takesInput()) {
        size_t used = 0;
        const uint8_t* text = nullptr;
        size_t length = 0;
        switch (ulfeeder_take_input(pendingBytes(), pendingCount(), &used, &text, &length)) {
        case ULFeederInput::Incomplete:
            return;
        case ULFeederInput::Request:
            requestTaken();
            reader.queueRequest(pendingBytes());
            break;
        case ULFeederInput::Handshake:
            requestTaken();
            checkPeerVersion(reinterpret_cast<const char*>(text), length);
            // Ahead of the reads still queued, but never into a reply
            // already part way out.
            if (reader.replyBegun()) ++versionsOwed;
            else sendVersion();
            break;
        }
        consume(used);
    }
}

void ULFeederSocketListener::checkPeerVersion(const char* text, size_t length) {
    // A NUL among the bytes ends the text.
    const std::string version(text, strnlen(text, length));
    JsonText errors;
    JsonValue* parsed = json_parse(version.c_str(), &errors);
    // Rate-limited: a peer that sends bad text over and over must not flood
    // the front end with messages.
    static LogSpam spam("tracesplit version unparsed", "Stats__tracesplit_version_unparsed", 10000, 3);
    if (!parsed) {
        ut_warning_limited(spam, "Failed to parse tracesplit version information:%s\n%s\n", errors.c_str(),
                           version.c_str());
    }
    json_free(parsed);
}

void ULFeederSocketListener::sendVersion() {
    JsonValue* empty = json_new_object();
    TextBuffer out;
    json_write_compact(&out, empty);
    json_free(empty);
    // The length counts the text's terminating NUL, which goes out too.
    queueReply(out.text(), static_cast<uint32_t>(out.length() + 1));
}

void ULFeederSocketListener::sendOwedVersions() {
    for (; versionsOwed > 0; --versionsOwed) sendVersion();
}

FeederSocketListener* ULFeederConnectionSocketListener::createConnection(int accepted) {
    return new ULFeederSocketListener(accepted);  // registers itself; deleted when dropped
}

bool ULFeederSocketListener::takesInput() const {
    // Handshakes are answered at once, so the output's limit holds for
    // them too.
    return reader.queued() + versionsOwed < kMostQueuedRequests && unsentBytes() <= kMostUnsentBytes;
}

ULFeederReader::~ULFeederReader() {
    stop();
    while (head) {
        Entry* next = head->next;
        delete head;
        head = next;
    }
}

void ULFeederReader::stop() {
    if (notifier) notifier->removeTimer(this);
}

void ULFeederReader::resume() {
    if ((!head && !block) || owner->isDropped() || (notifier && notifier->timerPeriod(this) >= 0)) return;
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->addTimer(this, 0);
}

void ULFeederSocketListener::output_sent() {
    if (unsentBytes() <= kMostUnsentBytes) {
        reader.resume();
        resumeInput();
    }
}

void ULFeederReader::queueRequest(const uint8_t* request) {
    auto* entry = new Entry;
    std::memcpy(entry->bytes, request, sizeof entry->bytes);
    entry->next = nullptr;
    if (tail) tail->next = entry;
    else head = entry;
    tail = entry;
    ++queueCount;
    resume();
}

void ULFeederReader::handleTimeElapsed(int) {
    if (FeederReadStep::running()) return;
    if ((!head && !block) || owner->isDropped()) {
        stop();
        return;
    }
    // A peer that does not read its replies gets no more of them built:
    // the send buffer stays near one piece. Writable notices wake the
    // reader again.
    if (owner->unsentBytes() > FeederSocketListener::kMostUnsentBytes) {
        stop();
        return;
    }
    FeederSocketListener::HandlerScope running(owner);
    const FeederReadStep step;
    if (!block) startRead();
    owner->markWorking();
    if (block) servePiece();
    if (!head && !block) stop();
    owner->resumeInput();
}

void ULFeederReader::startRead() {
    const uint8_t* request = head->bytes;
    const uint64_t number = feeder_get_le(request, 8);
    const auto uniquifier = static_cast<int32_t>(feeder_get_le(request + 8, 4));
    const uint64_t start = feeder_get_le(request + 16, 8);
    const uint64_t count64 = feeder_get_le(request + 24, 8);
    const auto count = static_cast<uint32_t>(count64);
    // The address space's number is its core's pid here, and the host
    // link's memory handlers find a core by its Thread id: the read names
    // that core's thread.
    const TCS_ID space_id(number, TCS_ENTITY_TYPE_ADDRESS_SPACE, uniquifier, false);
    const TCS_ID id(space_id.getNumber(), TCS_ENTITY_TYPE_THREAD, uniquifier, false);
    ut_log_stringf("ULFeederReader", "ReadBlock: tcs_id:(0x%I64x, Address Space), start:0x%I64x, count:0x%I64x",
                   number, start, count64);
    Entry* done = head;
    head = head->next;
    if (!head) tail = nullptr;
    --queueCount;
    delete done;

    if (count > tcs_read_block_most_bytes()) {
        // Refused by the host link as it stands, with its error text.
        uint32_t result = 0;
        char* error = nullptr;
        U8_ARRAY data{0, nullptr};
        if (TCS_HostLink* link = FeederServingLink(ul_state().link)) {
            const gadr_t address{static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)};
            link->msg_ReadBlock(0, id, '@', address, count, 0, &result, &error, &data, READ_BLOCK_INFO{false});
        }
        ut_log_stringf("ULFeederReader", "ReadBlock: result:%d, error_message:\"%s\", data.count:0x%x",
                       static_cast<int32_t>(result), error ? error : "", data.count);
        u8_array_destroy(&data);
        gen_free_hook(error);
        owner->queueReply(nullptr, 0);
        return;
    }
    block = std::make_unique<FeederBlockRead>(std::vector<FeederReadSegment>{{id, '@', start, count}}, 0);
}

void ULFeederReader::endRead(uint32_t result, uint32_t count) {
    ut_log_stringf("ULFeederReader", "ReadBlock: result:%d, error_message:\"%s\", data.count:0x%x",
                   static_cast<int32_t>(result), block->error().c_str(), count);
    block.reset();
    owner->sendOwedVersions();
}

void ULFeederReader::servePiece() {
    TCS_HostLink* link = FeederServingLink(ul_state().link);
    const uint32_t count = static_cast<uint32_t>(block->length());
    // A whole block that is to be read in pieces begins with them now.
    if (block->whole() && serveSlice(link, count)) return;
    if (block->checking()) {
        if (!block->readPiece(link, nullptr)) {
            owner->queueReply(nullptr, 0);
            endRead(0, count);
        }
        return;
    }
    // The length word goes with the first piece.
    const bool first = block->atStart();
    const size_t word = first ? 4 : 0;
    const uint64_t bytes = block->nextPieceBytes();
    uint8_t* out = owner->reserveReply(word + bytes);
    if (!out) {
        owner->drop();
        endRead(0, count);
        return;
    }
    if (!block->readPiece(link, out + word)) {
        if (first) {
            // Nothing of the reply went yet: the failed read's {0}.
            feeder_put_le(out, 0, 4);
            owner->commitReply(4);
        } else {
            // Part of the reply went already, and what follows cannot be
            // told apart from memory: the peer sees the stream end.
            static LogSpam spam("tracesplit block stopped reading", "Stats__tracesplit_block_stopped", 10000, 3);
            ut_warning_limited(spam,
                               "Closing a tracesplit connection: its block stopped reading part way through the reply.");
            owner->commitReply(0);
            owner->drop();
        }
        endRead(0, count);
        return;
    }
    if (first) feeder_put_le(out, count, 4);
    owner->commitReply(word + bytes);
    if (block->finished()) endRead(1, count);
}

bool ULFeederReader::serveSlice(TCS_HostLink* link, uint32_t count) {
    switch (owner->serveWholeSlice(*block, link, [] { return true; })) {
    case FeederWholeStep::InPieces:
        return false;
    case FeederWholeStep::More:
        return true;
    case FeederWholeStep::NoRoom:
        endRead(0, count);
        return true;
    case FeederWholeStep::Failed:
        owner->queueReply(nullptr, 0);
        endRead(0, count);
        return true;
    case FeederWholeStep::Done:
        endRead(1, count);
        return true;
    }
    return true;
}

FeederConnectionSocketListener* StartULFeeder(TCS_ENTITY* entity, TCS_HostLink* link) {
    ULFeederState& state = ul_state();
    state.link = link;
    StartFeederService(&state.service, entity, "RMT_ULFeederPort", "tracesplit",
                       [](int socket, uint16_t port, const char* peer) {
                           return static_cast<FeederConnectionSocketListener*>(
                               new ULFeederConnectionSocketListener(socket, port, peer));
                       });
    return state.service.listener;
}
