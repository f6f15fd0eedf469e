// STPTransport: one STP connection and the process-wide delivery state.
//
// A transport is a TCP socket (or a pair of shared buffers for a service
// loaded as a shared library), a write buffer of queued packets, a read
// buffer of received bytes, and the parser that cuts packets out of the
// read buffer and routes them: to the listeners registered for their key,
// to a waiting requester by serial, or into the delayed list while the
// delivery rule holds them back during a nested wait.
//
// Everything runs on the event-loop thread, without locks, and is
// re-entrant: a delivery can run a handler that sends and waits, and that
// wait services this transport again. Every operation that can run such a
// nested step holds a reference on the transport for its duration, so a
// handler that releases the last reference never frees the object under
// a caller. The object is reference counted: created with a count of 1,
// deleted by the release that takes the count to 0.
//
// Messages: the caller owns what it creates and what awaitResponse
// answers; the transport owns every received message until a listener
// has taken it or it is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "shared/stp_transport/STPStatus.h"
#include "shared/stp_transport/stp_look_ahead.h"

struct STPPacketFrame;

class RetryCondition;
class RetryHandler;
class ResponseListener;
class STPMessage;

// A socket descriptor; -1 when none.
using stp_socket_t = int;

// One entry of the process-wide stack of delivery contexts.
struct STPContext {
    uint16_t conversation;
    uint16_t sequence;
    uint16_t depth;
    uint32_t flags;
};

// Tells the peer of a shared-buffer link that data is waiting.
using STPNotifyFn = void (*)(int32_t argument);
// Services the transport with the given id; 0 when no such transport.
using STPPollFn = int32_t (*)(int32_t transportId);

class STPTransport {
public:
    // Every transport of this system uses 32768 bytes.
    static constexpr int32_t kDefaultBufferSize = 0x8000;
    // A body above this many bytes is an invalid packet (per transport,
    // setMaxBodyLength); it bounds the read buffer.
    static constexpr int32_t kDefaultMaxBodyLength = 64 << 20;
    static constexpr int32_t kLargestMaxBodyLength = 512 << 20;
    // Largest single send; more than kEagerWriteBytes queued starts a send
    // at once; a drained buffer above kShrinkBytes is replaced by one of
    // that size.
    static constexpr int32_t kMaxSendBytes = 0x100000;
    static constexpr int32_t kEagerWriteBytes = 0x10000;
    static constexpr int32_t kShrinkBytes = 0x400080;
    // A received packet this large takes the read storage with it rather
    // than being copied out of it.
    static constexpr int32_t kAdoptPacketBytes = 0x4000;
    // Wait of every blocking step that has no retry handler.
    static constexpr int32_t kServiceWaitMs = 10000;

    explicit STPTransport(int32_t initialBufferSize = kDefaultBufferSize);
    STPTransport(const STPTransport&) = delete;
    STPTransport& operator=(const STPTransport&) = delete;

    void addRef();
    // Deletes the transport when the count drops to 0; do not touch it
    // after the release that may have been the last.
    void release();
    int32_t getRefCount() const { return refCount_; }

    // ---- Making a connection ----
    bool connect(const char* host, int32_t port, STPStatus* status);
    // Listens on the port (0: the system picks; see getSocket) and waits
    // for one client. The socket binds 127.0.0.1 unless loopbackOnly is
    // false, which binds every address.
    void listen(int32_t port, RetryHandler* handler, STPStatus* status, bool loopbackOnly = true);
    void startListenOnFD(stp_socket_t socket, STPStatus* status);
    bool tryAccept(bool closeListeningSocket, STPStatus* status);
    void listenOnFD(stp_socket_t socket, bool closeListeningSocket, RetryHandler* handler, STPStatus* status);
    void bindFD(stp_socket_t socket, STPStatus* status);
    // Drops whatever is queued or unparsed and the queued replies; a
    // listening transport is not affected.
    void disconnect(STPStatus* status);
    // Sends what is still queued for the peer before a close, waiting at
    // most ms for a peer that reads slowly; nothing is received meanwhile.
    // Then ends the sending side and, within the same bound, waits until
    // the peer has taken every byte, dropping what it still sends. Answers
    // whether all of it left, the connection still open. Only a close
    // (disconnect) may follow.
    bool drainOutput(int32_t ms);

    bool isDisconnected() const { return !connected_ && !listening_; }
    // The peer closed the connection or it failed, and no new one was made
    // since; every operation then answers why (getStatus).
    bool isLost() const { return !lost_.ok(); }
    bool isListening() const { return listening_; }
    bool isConnected() const { return connected_; }
    bool isSharedMode() const { return shared_; }
    STPStatus* getStatus() { return &status_; }
    stp_socket_t getSocket() const;
    bool hasPendingOutput() const { return connected_ && writeLength_ > 0; }
    bool wantsWrite() const { return !shared_ && connected_ && writeLength_ > 0; }
    // Bytes are received now (see receivingPaused).
    bool wantsRead() const;
    // Nothing is received now, but the peer's close must still be seen:
    // the socket is watched for it alone.
    bool wantsHangUp() const { return connected_ && !shared_ && receivingPaused(); }
    int32_t getId() const { return id_; }
    // The serial counter: the last serial assigned (1 on a fresh connection).
    uint32_t getSerialCounter() const { return serialCounter_; }
    void setSerialCounter(uint32_t value) { serialCounter_ = value; }

    // Clamped to 0..kLargestMaxBodyLength.
    void setMaxBodyLength(int32_t bytes) {
        maxBodyLength_ = bytes < 0 ? 0 : (bytes > kLargestMaxBodyLength ? kLargestMaxBodyLength : bytes);
    }
    int32_t getMaxBodyLength() const { return maxBodyLength_; }

    // ---- Write and read path ----
    // Finishes the message with the next serial and copies it into the
    // write buffer; answers the serial, or 0 when refused (type 0). With
    // sendingNow (the caller sends at once) a packet of any size with
    // nothing queued before it goes out straight from the message, and
    // only what the socket does not take is copied.
    int32_t enqueueMessage(STPMessage* message, bool sendingNow = false);
    void handleWrite(STPStatus* status);
    void handleRead(STPStatus* status);
    void parsePackets(STPStatus* status);
    // The message of the complete packet at the read offset, which moves
    // past it.
    STPMessage* takePacket(const STPPacketFrame& frame);
    // One wait of at most ms on this transport alone, then its handlers.
    void serviceOnce(int32_t ms, STPStatus* status);

    // ---- Shared-buffer mode ----
    void getWriteBuffer(int32_t** offset, int32_t** length, int32_t** capacity, uint8_t*** storage);
    static bool attachSharedBuffers(STPTransport* transport, int32_t* peerOffset, int32_t* peerLength,
                                    int32_t* peerCapacity, uint8_t** peerStorage, STPNotifyFn notify,
                                    int32_t notifyArgument);
    bool getPollCallback(STPPollFn* function, int32_t* id) const;

    // ---- Socket operations (status may be none) ----
    // A connected, non-blocking, close-on-exec socket with no-delay; -1 on
    // failure.
    static stp_socket_t connectToServer(const char* host, int32_t port, STPStatus* status);
    static stp_socket_t getListenSocket(int32_t port, bool loopbackOnly, STPStatus* status);
    // On port 0; *port receives the port the system chose.
    static stp_socket_t getListenSocket(int32_t* port, bool loopbackOnly, STPStatus* status);
    static stp_socket_t acceptClient(stp_socket_t listening, bool closeListening, STPStatus* status);
    static void closeSocket(stp_socket_t socket, bool skipShutdown);

    // ---- Listeners and dispatch ----
    void addListener(int32_t sourceId, int32_t destinationId, ResponseListener* listener, int32_t type);
    void removeListener(ResponseListener* listener);
    bool claimUnclaimed(int32_t sourceId, int32_t destinationId, int32_t type);
    void clearResponses();
    // Whether the delivery rule lets the message through now and every
    // listener of its key takes it now.
    bool mayDeliverNow(const STPMessage* message) const;
    bool hasPendingWork() const;
    // A listener whose takesNow answer may have changed (it stopped holding
    // messages back, say) says so here, so that the held messages are
    // looked at again.
    static void deliveryConditionsChanged();

    // ---- Message factories (the caller owns the message) ----
    static STPMessage* newMessage(int32_t sourceId, int32_t destinationId, int32_t type, int32_t messageId,
                                  uint32_t flags);
    static STPMessage* newControlMessage(int32_t sourceId, int32_t destinationId, int32_t type,
                                         int32_t messageId, uint32_t flags);
    static STPMessage* newReply(int32_t sourceId, int32_t destinationId, int32_t inReplyTo, uint32_t flags);

    // ---- Sending and waiting ----
    // Queues and flushes the message; unless it is one-way (flag 0x2) or
    // the send failed, its context stays pushed until awaitResponse for
    // the serial answered here. 0 on failure.
    int32_t sendMessage(STPMessage* message, RetryHandler* handler, STPStatus* status);
    int32_t sendAndFlush(STPMessage* message, int32_t writeAttempts, STPStatus* status);
    // The reply (the caller deletes it), or null with the status saying why.
    STPMessage* awaitResponse(int32_t serial, RetryHandler* handler, RetryCondition* condition, STPStatus* status);
    void awaitSync(int32_t sourceId, int32_t destinationId, RetryHandler* handler, STPStatus* status);

    // ---- Process-wide delivery state ----
    static STPContext currentContext();
    static STPContext nextContext();
    static void pushContext(uint32_t contextWord, int32_t depth, uint32_t flags);
    static void popContext();
    static void setContextId(uint16_t id);
    static void enterMessageDepth();
    static void leaveMessageDepth();
    static int32_t messageDepth();
    static int32_t sendFlushDepth();
    static int32_t contextStackSize();
    static int32_t livingTransportCount();

    // Sizes of the queues, for the owner's diagnostics.
    int32_t replyCount() const { return static_cast<int32_t>(replies_.size()); }
    int32_t unclaimedCount() const { return static_cast<int32_t>(unclaimed_.size()); }
    int32_t delayedCount() const { return static_cast<int32_t>(delayed_.size()); }
    int32_t syncCount() const { return static_cast<int32_t>(syncs_.size()); }
    // Flow control: what a peer makes this process hold is bounded, in
    // every wait, nested or not.
    //  - Messages held back (delayed) stop the parsing at kMaxHeld of them
    //    or kMaxHeldBytes of their packets, whichever comes first; a small
    //    held message costs about 230 bytes.
    //  - Output queued for a peer that does not read stops the parsing past
    //    kMaxUnsentBytes, until the peer has read enough: its further
    //    requests wait in the kernel, none is refused or lost.
    // While the parsing is paused the bytes behind are still received, up
    // to kMaxUnparsedWhileHeld unparsed, and any packet among them that may
    // be delivered now is taken out and delivered, the rest keeping its
    // place and order: behind held messages an abort the held request
    // takes, a control message or a reply; behind unread output a reply
    // alone (it adds no output), and only while one is awaited are bytes
    // received for it. Beyond that the peer's messages wait in the kernel,
    // and in the peer. Nothing of this applies in shared mode. While
    // nothing is received the peer's close is still watched for
    // (wantsHangUp) and seen.
    static constexpr size_t kMaxHeld = 4096;
    static constexpr size_t kMaxHeldBytes = 8u << 20;
    static constexpr int32_t kMaxUnparsedWhileHeld = 8 << 20;
    static constexpr int32_t kMaxUnsentBytes = 4 << 20;
    // The parsing stopped: held messages or unsent output at their bound.
    bool readingPaused() const;
    // Output for the peer at its bound: what the process would tell the
    // peer of its own accord had better wait (and be told as one).
    bool unsentFull() const;
    // The receiving stopped too: kMaxUnparsedWhileHeld received behind the
    // paused parse, or unsent output at its bound with no reply awaited.
    bool receivingPaused() const;
    // Received bytes not parsed yet, and the bytes of the held messages.
    int32_t unparsedBytes() const { return readLength_ > 0 ? readLength_ : 0; }
    size_t heldBytes() const { return delayedBytes_; }
    int32_t unsentBytes() const { return writeLength_; }
    // Unclaimed control messages kept for endpoints yet to register.
    static constexpr size_t kMaxUnclaimed = 64;
    // The peer's sync packets kept for awaitSync; the oldest goes first.
    static constexpr size_t kMaxSyncs = 64;

private:
    ~STPTransport();

    struct ListenerEntry {
        int32_t sourceId;
        int32_t destinationId;
        int32_t type;
        ResponseListener* listener;
    };
    // Holds a reference for the scope of an operation that can re-enter.
    class Hold {
    public:
        explicit Hold(STPTransport* t) : transport(t) { transport->addRef(); }
        ~Hold() { transport->release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        STPTransport* transport;
    };

    void setStatus(int32_t code, const char* text, STPStatus* out);
    void finish(STPStatus* out) { status_.copyTo(out); }
    // The status an operation starts from: clear, or the loss of the
    // connection when it was lost.
    void beginOperation();
    // Closes a connection that the peer closed or that failed, and keeps
    // why for every later operation until a new connection is made.
    void loseConnection(int32_t code, const char* text);
    void resetConnection();
    void freeBuffers();
    void allocBuffers();
    // One read of the socket (or the shared buffer) and the parsing of
    // what came; while the reading is paused only the parsing, unless
    // evenIfPaused.
    void readSome(bool evenIfPaused);
    // Held messages at their bound.
    bool heldFull() const;
    // While the parsing is paused, delivers the packets among the unparsed
    // bytes that may be delivered now (behind unread output: replies only).
    void deliverAhead(STPStatus* status);
    // The next such packet, cut out of the unparsed bytes; null when none
    // is there (or the bytes are not STP: the connection is then closed).
    STPMessage* takeAhead(STPStatus* status);
    // Closes the connection over a packet that is not STP.
    void dropInvalid(const STPPacketFrame& frame, STPStatus* status);
    // The peer has closed its side (a zero-time look at the socket).
    bool peerHungUp() const;
    void holdMessage(STPMessage* message);
    STPMessage* unholdAt(size_t index);
    // At most most bytes.
    void receiveIntoBuffer(STPStatus* status, int64_t most);
    // A send that answered sent (0 or a failure with errno err): closes
    // the connection and says why in the status.
    void sendFailed(int64_t sent, int err);
    // drainOutput's end: until the peer took every byte sent, or until.
    void awaitPeerTookAll(int64_t until);
    void pullSharedBytes();
    // Moves the unparsed bytes to the start of a new storage of newSize.
    void regrowReadBuffer(int64_t newSize);
    void dispatch(STPMessage* message);
    void dropMessage(STPMessage* message, const char* why);
    void keepUnclaimed(STPMessage* message);
    void keepSync(int32_t sourceId, int32_t destinationId);
    STPMessage* takeReply(int32_t serial);
    bool replyWanted(int32_t serial) const;
    size_t listenerCount(int32_t sourceId, int32_t destinationId, int32_t type) const;
    // The delivery rule of nested waits, before the listeners are asked.
    bool deliveryRuleAllows(const STPMessage* message) const;
    // Whether some held-back message may be delivered now; looks at them
    // only when the delivery conditions changed since it last found none.
    bool anyHeldDeliverable() const;
    bool isRegistered(const ListenerEntry& entry) const;
    // One bounded wait step of a blocking operation.
    void waitStep(RetryHandler* handler);
    void flushQueued(RetryHandler* handler);

    bool destroying_ = false;
    int32_t refCount_ = 1;
    int32_t id_ = 0;
    STPStatus status_;
    // Why the connection was lost; clear while it is up or was closed on
    // purpose. A nested wait that sees the peer close must not leave an
    // outer loop believing the link is fine.
    STPStatus lost_;
    uint32_t serialCounter_ = 1;
    bool listening_ = false;
    stp_socket_t listenSocket_ = -1;
    bool acceptPending_ = false;
    // The listening socket was made by listen and is closed with the transport.
    bool ownsListenSocket_ = false;
    bool connected_ = false;
    stp_socket_t socket_ = -1;
    int32_t maxBodyLength_ = kDefaultMaxBodyLength;

    int32_t writeOffset_ = 0;
    int32_t writeLength_ = 0;
    int32_t writeInitialSize_ = 0;
    int32_t writeCapacity_ = 0;
    uint8_t* writeStorage_ = nullptr;
    // Negative (down to -3) while the padding of the last packet is due.
    int32_t readOffset_ = 0;
    int32_t readLength_ = 0;
    int32_t readInitialSize_ = 0;
    int32_t readCapacity_ = 0;
    uint8_t* readStorage_ = nullptr;
    bool needMoreData_ = false;

    std::deque<STPMessage*> replies_;
    std::deque<STPMessage*> unclaimed_;
    std::deque<STPMessage*> delayed_;
    // The packet bytes of delayed_.
    size_t delayedBytes_ = 0;
    // How far deliverAhead has looked among the unparsed bytes.
    STPLookAhead ahead_;
    // The delivery generation at which none of delayed_ was deliverable.
    mutable uint64_t noneHeldDeliverableAt_ = 0;
    // Serials an awaitResponse is waiting for right now (a few at most,
    // one per nested wait; a serial may repeat).
    std::vector<int32_t> awaited_;
    // Serials sent by sendMessage whose awaitResponse has not ended yet: a
    // reply to any other serial has nobody to take it and is dropped.
    std::vector<int32_t> requested_;
    std::vector<ListenerEntry> listeners_;
    // Source and destination of each sync packet nobody has waited for yet.
    std::deque<std::pair<int32_t, int32_t>> syncs_;

    bool shared_ = false;
    int32_t* peerWriteOffset_ = nullptr;
    int32_t* peerWriteLength_ = nullptr;
    int32_t* peerWriteCapacity_ = nullptr;
    uint8_t** peerWriteStorage_ = nullptr;
    STPNotifyFn notify_ = nullptr;
    int32_t notifyArgument_ = 0;
};

// Counts as a delivery in progress for its lifetime (when active and some
// transport exists), so that deliveries during the guarded wait follow
// the nested-wait rules.
class STPDeliveryGuard {
public:
    explicit STPDeliveryGuard(bool active);
    ~STPDeliveryGuard();
    STPDeliveryGuard(const STPDeliveryGuard&) = delete;
    STPDeliveryGuard& operator=(const STPDeliveryGuard&) = delete;

private:
    bool entered_;
};
