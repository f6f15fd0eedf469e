// Feeder sockets: small local TCP services through which other programs on
// this host read the target by the same road as the front end (the host
// link's request handlers). This header holds what the services share (a
// listening socket, and a connection with a receive buffer and a send
// buffer of length-prefixed replies) and the UL feeder, which serves the
// trace stream splitter with blocks of target memory.
//
// Everything runs on the main thread inside the global IdleNotifier. A
// listener lives for the rest of the process once opened. A connection
// belongs to nobody but itself: it is dropped when its peer goes or its
// socket fails, leaves the event loop at once, and is deleted later by a
// top-level timer, never while one of its own handlers is running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/tcs_entity.h"

struct TCS_ENTITY;
class TCS_HostLink;

// TCP on IPv4, bound to 127.0.0.1 when loopbackOnly (else to any address)
// on a port the system chooses, listening with a backlog of 1. False with
// the failing step's text in *error (a static text ending in a blank).
bool OpenFeederListenSocket(int* socket, uint16_t* port, const char** error, bool loopbackOnly);

// Little-endian integers of the feeder wire formats.
void feeder_put_le(uint8_t* at, uint64_t value, int bytes);
uint64_t feeder_get_le(const uint8_t* at, int bytes);

// The link a service was given, while it is still the program's host link
// (null once that link is gone), so that no read goes to a link that no
// longer exists.
TCS_HostLink* FeederServingLink(TCS_HostLink* given);

// One step of a feeder reader. The readers are served in every wait of
// the event loop, nested ones included (the server awaits the front end's
// answer to its own question, a long read or a download looks for an
// abort between its pieces), so that local clients never wait on what the
// front end does. The model daemon's exchanges run no wait, so a step
// never comes between a request to it and its answer. While a step runs
// no reader's step starts: a wait inside a step serves no reader.
class FeederReadStep {
public:
    FeederReadStep();
    ~FeederReadStep();
    FeederReadStep(const FeederReadStep&) = delete;
    FeederReadStep& operator=(const FeederReadStep&) = delete;

    static bool running();
};

class FeederConnectionSocketListener;
// Opens a service's listening socket with OpenFeederListenSocket (loopback
// only), makes its listener with make and registers it with the event
// loop. A failure is reported as the step's text followed by "from " and
// peer through gen_perror, and answers null.
FeederConnectionSocketListener* OpenFeederService(const char* peer,
                                                  FeederConnectionSocketListener* (*make)(int socket, uint16_t port,
                                                                                          const char* peer));

// A service opened once for the process: whether the opening was tried,
// and its listener (null after a failed opening).
struct FeederService {
    bool opened = false;
    FeederConnectionSocketListener* listener = nullptr;
};
// Opens the service with OpenFeederService on the first call and sets the
// entity's portItem to its port (0 after a failed opening). The call whose
// opening failed sets nothing and answers false.
bool StartFeederService(FeederService* service, TCS_ENTITY* entity, const char* portItem, const char* peer,
                        FeederConnectionSocketListener* (*make)(int socket, uint16_t port, const char* peer));

class FeederSocketListener;

// A stretch of a block read with one ReadBlock id and memory space; its
// whole units are read, the bytes past them (length mod unit) are zero.
struct FeederReadSegment {
    TCS_ID id;
    uint32_t space = 0;
    uint64_t address = 0;
    uint64_t length = 0;
};

// What a step of a whole block's read came to (FeederBlockRead::readSlice).
enum class FeederSlice {
    More,    // call again at a later pass
    Done,    // every byte of the block is in the reply
    Failed,  // a read did not succeed (or a step said to stop)
};

// What a step of a whole block's reply came to
// (FeederSocketListener::serveWholeSlice).
enum class FeederWholeStep {
    More,      // call again at a later pass
    Done,      // the reply is in the output, whole
    Failed,    // a read failed (or a step said to stop): nothing of it went
    InPieces,  // the reply budget was held: the block is now read in pieces
    NoRoom,    // no memory for the reply: the connection was dropped
};

// A block read. A block of at most kWholeBytes (the most one read of the
// target asks for) is read whole: its reply is built in one room of
// the send buffer and goes out only once complete, unless the room that
// large whole replies share is taken (by replies other clients have not
// read): it is then served as a larger one is. Its reads are slices of at
// most kSliceBytes, one per pass of the event loop (readSlice), so that
// the front end's requests are served between them; the reply still shows
// the target at one moment: should the server change the target between
// the first slice and the last (the host link's targetChanges moves), the
// reply is read again from its start, and after kMostRestarts such
// restarts it is read at once, each segment in one read. While a core
// runs, its program changes memory without the server: each slice then
// shows the target at the moment of its own read.
//
// A larger block is served in pieces of at most kPieceBytes, one piece
// per call, so that it neither holds its block in memory nor keeps the
// event loop from other work; as the reply's length word goes out ahead
// of the bytes, it is read twice: first piece by piece to learn whether
// all of it reads (one piece that does not fails the block, as one read
// of it would), then again, each piece handed to the socket before the
// next one is read. Pieces and slices never span segments.
class FeederBlockRead {
public:
    static constexpr uint64_t kPieceBytes = 256 * 1024;
    static constexpr uint64_t kWholeBytes = tcs_target_read_most_bytes;
    static constexpr uint64_t kSliceBytes = tcs_read_piece_bytes;
    static constexpr int kMostRestarts = 3;

    // unitArg is the unit size handed to ReadBlock (0 stands for 1).
    FeederBlockRead(std::vector<FeederReadSegment> segments, uint8_t unitArg);

    // Small enough to be read whole with readSlice, and not to be read in
    // pieces (readInPieces).
    bool whole() const { return !inPieces && total <= kWholeBytes; }
    // Before anything was read: the block is read as a larger one is, in
    // pieces after a check, so that its reply needs no room of its size.
    void readInPieces();
    // Whole, and larger than a piece: its reply takes from the budget
    // that such replies share (FeederSocketListener::takeReplyBudget).
    bool large() const { return whole() && total > kPieceBytes; }
    // A whole block: reads its next slice into reply (the room of the
    // whole block, length bytes, the same at every call), calling
    // afterRead after each read (false: stop, the read fails).
    FeederSlice readSlice(TCS_HostLink* link, uint8_t* reply, const std::function<bool()>& afterRead);

    uint64_t length() const { return total; }
    // True until every piece has been checked.
    bool checking() const { return !checked; }
    // True once every piece has been read into the reply.
    bool finished() const { return checked && segment == segments.size(); }
    // True before anything was read into the reply (a restart of a whole
    // block's slices does not make it true again).
    bool atStart() const { return !begun; }
    // Bytes the next piece puts into the reply.
    uint64_t nextPieceBytes() const;
    // Reads the next piece through link: while checking the bytes are
    // thrown away, then they go to out (nextPieceBytes of room). False
    // when the piece did not read; the error text of that read is kept.
    bool readPiece(TCS_HostLink* link, uint8_t* out);
    const std::string& error() const { return errorText; }

private:
    uint64_t unitsLeft() const;
    // Units of the segment that the next read takes.
    uint64_t pieceUnits() const;
    // Back to the first byte of the block.
    void rewind();

    std::vector<FeederReadSegment> segments;
    uint8_t unitArg;
    uint64_t unit;
    uint64_t total = 0;
    bool checked = false;
    bool inPieces = false;
    bool begun = false;
    size_t segment = 0;
    uint64_t unitsDone = 0;  // within the segment
    // A whole block's slices: bytes of the reply read, the target's change
    // count before the first of them, restarts so far, and whether the
    // block is now read at once.
    uint64_t filled = 0;
    uint64_t moment = 0;
    int restarts = 0;
    bool atOnce = false;
    std::string errorText;
};

// How long a connection may stay idle before it may make room for a
// newcomer: openingMs for one that has not sent a whole first request (or
// handshake) since it was accepted, idleMs for one that has. A connection
// is idle while the server has nothing to do for it: it has sent no whole
// request, read none of its replies and had no request served for that
// long (a peer that leaves its replies unread is idle, however many bytes
// the system's buffers took). Only when the service is full and another
// client connects is one connection closed for it: the longest idle past
// its limit. Process-wide; tests may shorten them.
struct FeederTimeLimits {
    int32_t openingMs = 5000;
    int32_t idleMs = 60000;
};
FeederTimeLimits& feeder_time_limits();

// The listening socket of one service; never destroyed. It keeps at most
// kMostConnections connections open: one more is accepted, told nothing
// and closed at once, with a warning naming the service's peer, unless a
// connection idle past its limit makes room.
class FeederConnectionSocketListener : public SocketListener {
public:
    static constexpr size_t kMostConnections = 16;

    FeederConnectionSocketListener(int socket, uint16_t port, const char* peer = "")
        : socket(socket), port(port), peer(peer) {}

    bool hasSocket() override { return true; }
    ut_socket_t getSocket() override { return socket; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool wantsExcept() override { return false; }
    bool hasPendingWork() override { return false; }
    bool isClosed() override { return false; }
    bool needsSelectPoll() override { return false; }
    // Accepts one connection and hands it to createConnection, or refuses
    // it when the service has its most connections open.
    void handleRead() override;
    void handleWrite() override {}
    void handleExcept() override {}
    void doPendingWork() override {}
    void handleClosed() override {}
    // Makes the connection object of an accepted socket (which it owns
    // from then on); the base closes the socket and answers null.
    virtual FeederSocketListener* createConnection(int accepted);

    uint16_t getPort() const { return port; }
    // Connections of this service that are open now.
    size_t openConnections() const;
    // Closes the one connection of this service idle longest past its
    // limit, if there is one.
    void closeIdle();

protected:
    int socket;
    uint16_t port;
    const char* peer;  // a static text
    bool refusing = false;  // the refusal was reported; quiet until one goes
};

// One accepted connection.
class FeederSocketListener : public SocketListener {
public:
    // reserveUnits: the least free room (in 16-byte units) wanted before a
    // receive; growth: the receive buffer's first size and growth step.
    FeederSocketListener(int socket, int32_t reserveUnits, int32_t growth);
    ~FeederSocketListener() override;
    FeederSocketListener(const FeederSocketListener&) = delete;
    FeederSocketListener& operator=(const FeederSocketListener&) = delete;

    bool hasSocket() override { return true; }
    ut_socket_t getSocket() override { return socket; }
    // No more is read while the connection takes no input (its requests
    // or its replies wait): a peer that sends without reading fills its
    // own socket, not the server's memory.
    bool wantsRead() override { return !dropped && takesInput(); }
    bool wantsWrite() override { return sendBufferLen > 0; }
    bool wantsExcept() override { return false; }
    bool hasPendingWork() override { return false; }
    bool isClosed() override { return false; }
    bool needsSelectPoll() override { return false; }
    // Receives what is there, then processInput.
    void handleRead() override;
    void handleWrite() override;
    void handleExcept() override {}
    void doPendingWork() override {}
    void handleClosed() override {}

    // Consumes complete requests from the receive buffer, while
    // takesInput.
    virtual void processInput() {}
    // False while more than a few requests wait or the replies built wait
    // for the peer to read them; the bytes received stay unparsed until it
    // is true again (resumeInput).
    virtual bool takesInput() const { return true; }
    // Requests parsed and not yet served.
    virtual size_t waitingRequests() const { return 0; }
    // The server worked on a request of the connection: it is not idle.
    void markWorking();
    // Takes n bytes of the budget that large whole replies share, for the
    // reply about to be built (the next one committed); false when they do
    // not fit now: the reply is then read in pieces rather than wait, since
    // what holds the budget may be replies a client never reads. One reply
    // always fits when none holds the budget.
    bool takeReplyBudget(size_t n);
    // A whole block's reply ({u32 length, bytes}): before anything was
    // read, a large block takes the reply budget or is read in pieces from
    // then on; otherwise reads the block's next slice (readSlice with
    // afterRead) into the reply's room, and commits the reply once
    // complete. After a failed read the caller answers the request.
    FeederWholeStep serveWholeSlice(FeederBlockRead& block, TCS_HostLink* link,
                                    const std::function<bool()>& afterRead);
    // Goes on with the received bytes that waited, once input is taken
    // again (called as requests are served and replies go).
    void resumeInput();
    // Sends unsent bytes; true when some remain after a send that moved
    // at least one byte.
    bool sendPending();
    // Appends the reply {u32 n little-endian, n bytes} to the unsent
    // output (bytes may be null when n is 0).
    void queueReply(const void* bytes, uint32_t n);

    // Ends the connection: the socket is closed and leaves the loop now,
    // the object is deleted by a top-level timer. Safe to call again.
    void drop();
    bool isDropped() const { return dropped; }
    size_t unsentBytes() const { return sendBufferLen; }

    // Counts a handler of the connection (its socket handlers or its
    // reader's timer) as running: a dropped connection is deleted only
    // when none is.
    class HandlerScope {
    public:
        explicit HandlerScope(FeederSocketListener* c) : connection(c) { ++connection->handlersRunning; }
        ~HandlerScope() { --connection->handlersRunning; }
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;

    private:
        FeederSocketListener* connection;
    };

    // Connections that exist now (dropped ones included until deleted), and
    // their unsent output, send buffers and receive buffers together.
    static size_t liveCount();
    static size_t unsentTotal();
    static size_t bufferTotal();
    static size_t waitingTotal();

    // The send buffer's size while nothing large is sent; an emptied send
    // buffer that grew goes back to it.
    static constexpr size_t kNormalSendBuffer = 65536;
    // The most one send call hands to the socket.
    static constexpr size_t kMostSendBytes = 1048576;
    // The most requests a connection parses ahead of the one served.
    static constexpr size_t kMostQueuedRequests = 8;
    // What large whole replies held unsent take together at the most
    // (unless one alone is larger).
    static constexpr size_t kReplyBudget = 16 * 1024 * 1024;
    // The budget taken now (tests).
    static size_t replyBudgetUsed();
    // No more output is built for a connection while more than this waits
    // unsent: a peer that reads nothing holds at most this and one piece.
    static constexpr size_t kMostUnsentBytes = FeederBlockRead::kPieceBytes;

protected:
    // Called once by drop(), before the socket closes: the subclass stops
    // its reader.
    virtual void dropped_hook() {}
    // The peer completed a request or handshake: it is not idle, and the
    // opening limit no longer applies.
    void requestTaken();
    // Called after a writable notice moved output: a reader that waits for
    // its replies to go may go on.
    virtual void output_sent() {}

    const uint8_t* pendingBytes() const { return recvBuffer + recvStart; }
    size_t pendingCount() const { return recvPending; }
    void consume(size_t n);

    int socket;
    // Send buffer: unsent bytes lie from sendBufferStart, sendBufferLen of
    // them; sizes are 64-bit so that a reply of the host link's largest
    // read (1 GiB) cannot overflow them.
    uint8_t* sendBuffer = nullptr;
    size_t sendBufferCap = 0;
    size_t sendBufferStart = 0;
    size_t sendBufferLen = 0;

    // Makes room for n more unsent bytes after the unsent ones (moving
    // them to the front of new storage when it grows) and answers where
    // they go; they join the output with commitReply. Until then, asking
    // again for the same n answers the same room with what was written
    // into it (sending does not move it), so that a reply may be built
    // over several passes; nothing else may be queued meanwhile.
    uint8_t* reserveReply(size_t n);
    void commitReply(size_t n);

private:
    friend class FeederReaper;
    friend class FeederWatch;
    friend class FeederConnectionSocketListener;

    // Back to the normal send buffer when the output is empty (or fits it,
    // after a large reply went) and no reply is being built in place.
    void shrinkSendBuffer(bool largeReplyGone);
    // Gives back the reply budget held (the large reply went, or the
    // connection did).
    void releaseReplyBudget();

    FeederConnectionSocketListener* service = nullptr;  // the listener that accepted it
    bool replyOpen = false;  // reserveReply handed out room not yet committed
    uint8_t* recvBuffer = nullptr;
    size_t recvCap = 0;
    size_t recvGrowth = 0;
    size_t recvStart = 0;
    size_t recvPending = 0;
    size_t recvReserve = 0;
    bool dropped = false;
    int32_t handlersRunning = 0;
    bool openedYet = false;
    // Ticks: the last request taken, reply read or request served.
    int32_t lastActivity = 0;
    // Bytes of output committed and sent since the connection began; the
    // peer has read its replies when sentTotal passes readMark (what was
    // committed when it last did).
    uint64_t committedTotal = 0;
    uint64_t sentTotal = 0;
    uint64_t readMark = 0;
    // Reply budget held, until sentTotal reaches budgetUntil (the end of
    // the reply it was taken for, once that is committed).
    static constexpr uint64_t kBudgetUntilCommitted = ~uint64_t{0};
    size_t budgetHeld = 0;
    uint64_t budgetUntil = 0;
};

// ---- The UL feeder ----

class ULFeederSocketListener;

// Serves the read requests of one connection through the host link's
// ReadBlock handler, in every wait of the event loop (FeederReadStep): a
// block of up to FeederBlockRead::kWholeBytes a slice per timer pass into
// a reply that goes out whole, a larger one a piece per timer pass, a
// request's reply whole before the next request.
class ULFeederReader : public TimerListener {
public:
    explicit ULFeederReader(ULFeederSocketListener* owner) : owner(owner) {}
    ~ULFeederReader() override;
    ULFeederReader(const ULFeederReader&) = delete;
    ULFeederReader& operator=(const ULFeederReader&) = delete;

    void handleTimeElapsed(int now) override;
    bool fireDuringNestedWait() override { return true; }

    // Queues a copy of a 32-byte read request.
    void queueRequest(const uint8_t* request);
    // Stops the timer (the connection is going, or its replies must go
    // first); resume starts it again while requests are queued.
    void stop();
    void resume();
    size_t queued() const { return queueCount; }
    // Part of a reply went into the output and the rest has yet to.
    bool replyBegun() const { return block && !block->checking() && !block->atStart(); }

private:
    // Takes the request at the head of the queue.
    void startRead();
    // Reads the next piece of the block being read and queues its bytes.
    void servePiece();
    // Reads the next slice of a whole block into its reply's room; the
    // reply is queued once complete. False when the block is to be read in
    // pieces instead.
    bool serveSlice(TCS_HostLink* link, uint32_t count);
    void endRead(uint32_t result, uint32_t count);

    struct Entry {
        uint8_t bytes[32];
        Entry* next;
    };
    ULFeederSocketListener* owner;
    Entry* head = nullptr;
    Entry* tail = nullptr;
    size_t queueCount = 0;
    std::unique_ptr<FeederBlockRead> block;  // the request being served
};

class ULFeederSocketListener : public FeederSocketListener {
public:
    explicit ULFeederSocketListener(int socket);

    void processInput() override;
    bool takesInput() const override;
    size_t waitingRequests() const override { return reader.queued() + versionsOwed; }
    // Parses the peer's version text (not used further) and warns when it
    // does not parse.
    void checkPeerVersion(const char* text, size_t length);
    // Queues the version reply: an empty JSON object and its NUL.
    void sendVersion();
    // The version replies of handshakes that came while a reply was part
    // way out go after it, never into it.
    void sendOwedVersions();

    ULFeederReader& getReader() { return reader; }

protected:
    void dropped_hook() override { reader.stop(); }
    void output_sent() override;

private:
    friend class ULFeederReader;
    ULFeederReader reader{this};
    size_t versionsOwed = 0;
};

class ULFeederConnectionSocketListener : public FeederConnectionSocketListener {
public:
    using FeederConnectionSocketListener::FeederConnectionSocketListener;
    FeederSocketListener* createConnection(int accepted) override;
};

// What the bytes at the front of a UL feeder connection's input are.
enum class ULFeederInput {
    Incomplete,  // wait for more bytes
    Request,     // a 32-byte read request
    Handshake,   // a version handshake: *consumed bytes, text and length
};
// Looks at the n bytes at data: *consumed is the size of a complete
// request or handshake, *text and *textLength the handshake's version
// text.
ULFeederInput ulfeeder_take_input(const uint8_t* data, size_t n, size_t* consumed, const uint8_t** text,
                                  size_t* textLength);

// Opens the UL feeder on the first call (remembering the host link; later
// calls only hand over a new link) and sets the entity's "RMT_ULFeederPort"
// to its port (0 after a failed opening; nothing on the failing call
// itself). The listener, or null when the opening failed.
FeederConnectionSocketListener* StartULFeeder(TCS_ENTITY* entity, TCS_HostLink* link);
