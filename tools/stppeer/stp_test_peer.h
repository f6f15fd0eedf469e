// StpTestPeer: the far end of an STP interface for tests and stand-in
// peers. It connects or listens on loopback, negotiates with whatever
// vocabulary it is given, sends requests and one-way messages, answers the
// other side's messages through callbacks and reads fields by name.
//
// It deliberately shares nothing with the endpoint class it talks to:
// packets are framed here from the header layout, and the negotiation and
// interface texts are written and parsed here from their wire form, so a
// fault in the endpoint's negotiation cannot hide on both sides. Field
// values go through the generic binary codec of STPMessage.
//
// A background thread reads the socket and runs the callbacks; every other
// call may come from the test's thread. Waits are bounded by the caller's
// time limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/stp_transport/STPMessage.h"

struct StpPeerMessage {
    std::string name;
    int32_t id = 0;
    uint32_t flags = 0;
    std::string signature;
};

// One side's vocabulary: what the peer tells, or what it was told.
struct StpPeerVocabulary {
    std::string role = "peer";
    std::string versionStamp = "STP test peer";
    uint32_t flags = 0;
    // In the order sent; a field's id is its position.
    std::vector<std::string> fields;
    // The messages this side receives.
    std::vector<StpPeerMessage> messages;
};

// Where the field ids of names come from: this side's vocabulary for
// writes, the other side's (as negotiated) for reads; -1 when unknown.
class StpPeerNames {
public:
    virtual ~StpPeerNames() = default;
    virtual int32_t ownFieldId(const char* name) const = 0;
    virtual int32_t remoteFieldId(const char* name) const = 0;
};

// Header words of a message the peer received.
struct StpPeerSeen {
    int32_t type;
    int32_t messageId;
    uint32_t flags;
    int32_t sourceId;
    int32_t destinationId;
};

// Reads fields of a message from the other side by name (under the other
// side's field ids), or writes fields of one to it (under this peer's).
class StpPeerFields {
public:
    StpPeerFields(const StpPeerNames* peer, STPMessage* message) : peer_(peer), message_(message) {}
    uint8_t getInt8(const char* name);
    uint16_t getInt16(const char* name);
    int32_t getInt32(const char* name);
    int64_t getInt64(const char* name);
    std::string getString(const char* name);
    // Whether the field is there; the reading place stays where it was.
    bool has(const char* name);
    // Reads go into the record (or list) field of that name until leave.
    uint64_t enter(const char* name);
    void leave(uint64_t saved);
    // Inside a list: its element count, then each element by enterElement.
    int32_t listCount();
    uint64_t enterElement();

    void putInt8(const char* name, uint8_t value);
    void putInt16(const char* name, uint16_t value);
    void putInt32(const char* name, int32_t value);
    void putInt64(const char* name, int64_t value);
    void putString(const char* name, const char* text);
    // A counted array field: its element count, then the elements.
    void putBytes(const char* name, const void* data, int32_t count, int32_t elementSize);
    // A record field of that name: its fields follow until end(mark).
    int32_t beginRecord(const char* name);
    void end(int32_t mark);
    // A list: the count field of that name and the list's own count, then
    // one beginElement / end pair per element.
    void putListCount(const char* name, int32_t count);
    int32_t beginElement();
    STPMessage* message() const { return message_; }
    // The ids a name travels under: the other side's (reads), this peer's
    // (writes); -1 when unknown.
    int32_t remoteId(const char* name) const;
    int32_t ownId(const char* name) const;
    // A reply: do not send it (the sender waits in vain).
    void withhold() { withheld_ = true; }
    bool withheld() const { return withheld_; }

private:
    const StpPeerNames* peer_;
    STPMessage* message_;
    bool withheld_ = false;
};

// Called on the peer's thread for a binary message it receives; reply is
// null unless the sender wants one (it is sent after the callback).
using StpPeerHandler = std::function<void(StpPeerFields& request, StpPeerFields* reply)>;

class StpTestPeer : public StpPeerNames {
public:
    StpTestPeer(StpPeerVocabulary vocabulary, int32_t localId, int32_t remoteId);
    ~StpTestPeer() override;
    StpTestPeer(const StpTestPeer&) = delete;
    StpTestPeer& operator=(const StpTestPeer&) = delete;

    // ---- Connection (loopback) ----
    bool connect(const char* host, int32_t port);
    // Listens on 127.0.0.1:port (0: a free port); answers the port, or -1
    // with errno kept.
    int32_t listen(uint16_t port = 0);
    bool accept(int32_t ms);
    // Takes over a connected socket.
    void adopt(int fd);
    // Starts the reader thread.
    void start();
    // Stops the reader thread and reads on the caller's thread from now
    // on: awaitReply reads the connection itself and handles every packet
    // that comes before its reply, so a request and its reply cost no
    // hand-over between threads. Only for a caller that from now on waits
    // through awaitReply alone (nothing else reads while it does not).
    void readOnCallerThread();
    // Closes the connection: the other side sees it go (with reset, as a
    // reset connection rather than an orderly close).
    void close(bool reset = false);
    // Whether the reader still reads: false once the other side closed the
    // connection or sent something that is not STP.
    bool alive();

    // ---- Handlers (set before start) ----
    void onMessage(const std::string& name, StpPeerHandler handler);
    // Sees every packet but replies before it is handled (on the reader
    // thread), whatever its ids: packets relayed to other endpoints too.
    void onPacket(std::function<void(const STPMessage&)> observer) { packetObserver_ = std::move(observer); }
    // Sees each reply as it arrives (on the reader thread), before the
    // caller that awaits it can have it: what came before and after it is
    // told apart by arrival, not by when that caller wakes up.
    void onReply(std::function<void(const STPMessage&)> observer) { replyObserver_ = std::move(observer); }
    // Answers CTL_MID_SYNC with its own at once (the default).
    void setAnswerSync(bool on) { answerSync_ = on; }
    // Answers CTL_MID_NEGOTIATE with its own when it has not sent one.
    void setAnswerNegotiate(bool on) { answerNegotiate_ = on; }

    // ---- Control messages ----
    bool sendNegotiate();
    bool sendSync();
    // Bounded waits; true once the event has happened.
    bool awaitNegotiate(int32_t ms);
    bool awaitSyncs(int32_t count, int32_t ms);
    // Asks the other side for its signatures; answers its "msgs" records
    // (name and signature), or false on time-out.
    bool requestInterface(int32_t ms, std::vector<StpPeerMessage>* out);
    // Takes a vocabulary as if the other side had negotiated it, so that
    // fields of messages made elsewhere can be read by name.
    void setRemote(StpPeerVocabulary vocabulary);
    // What the other side told in its negotiation, and its raw body.
    StpPeerVocabulary remote();
    std::string remoteNegotiateBody();
    int32_t syncsSeen();

    // ---- Binary messages ----
    // A message to the other side under its id for name; fields go in
    // through fill. Answers the serial, or 0 when not sent (name unknown
    // to the other side, or the write failed).
    int32_t send(const std::string& name, uint32_t flags, const std::function<void(StpPeerFields&)>& fill);
    // A message under an explicit id (also one the other side lacks).
    int32_t sendWithId(int32_t messageId, int32_t type, uint32_t flags, const std::string& asciiBody,
                       const std::function<void(StpPeerFields&)>& fill);
    // The message send would write, made but neither finished nor sent;
    // null when the other side does not know name.
    std::unique_ptr<STPMessage> compose(const std::string& name, uint32_t flags,
                                        const std::function<void(StpPeerFields&)>& fill);
    // The connection's socket (-1 when none): for a caller that reads and
    // writes it itself while nothing else does.
    int socket() const { return fd_; }
    // A message built by the caller, under its own ids and type: finished
    // with the next serial and written. Answers the serial, or 0.
    int32_t sendMessage(STPMessage* message);
    // Messages built by the caller, each finished with the next serial,
    // written in one write; their serials, or none when the write failed.
    // numbered, if given, has the serials before the write: a reply can
    // arrive before sendMessages returns.
    std::vector<int32_t> sendMessages(const std::vector<STPMessage*>& messages,
                                      const std::function<void(const std::vector<int32_t>&)>& numbered = {});
    // The reply to serial, or null on time-out.
    std::unique_ptr<STPMessage> awaitReply(int32_t serial, int32_t ms);
    // Waits until done() holds (tested after each packet is handled, and
    // at once): false when ms passed or the connection ended first. With
    // readOnCallerThread, reads and handles the packets itself.
    bool awaitHandled(const std::function<bool()>& done, int32_t ms);
    // Every message received so far, in order of arrival (replies excluded).
    std::vector<StpPeerSeen> received();
    // Shuts the connection down at once (also from a handler): the other
    // side sees it go, and the reader ends.
    void shutdownConnection();

    // Own and remote ids of a field name; -1 when unknown.
    int32_t ownFieldId(const char* name) const override;
    int32_t remoteFieldId(const char* name) const override;

private:
    enum class ReadStep { Progress, Idle, Ended };
    // The other side's id of a message name, or -1.
    int32_t remoteMessageId(const std::string& name);
    void run();
    // Whole packets first, else waits up to ms for more bytes.
    ReadStep readStep(int32_t ms);
    std::unique_ptr<STPMessage> awaitReplyReading(int32_t serial, int32_t ms);
    void handle(std::unique_ptr<STPMessage> message);
    void handleControl(STPMessage* message);
    bool write(STPMessage* message);
    int32_t nextSerial();

    // A field's id is its place in a vocabulary's list; looked up by name
    // for every field read or written, so kept in a table (the first of
    // two equal names wins, as in the list).
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using FieldIndex = std::unordered_map<std::string, int32_t, NameHash, std::equal_to<>>;
    static FieldIndex indexFields(const std::vector<std::string>& fields);

    StpPeerVocabulary own_;
    FieldIndex ownIndex_;
    int32_t localId_;
    int32_t remoteId_;
    int fd_ = -1;
    int listenFd_ = -1;
    bool answerSync_ = true;
    bool answerNegotiate_ = false;
    std::map<std::string, StpPeerHandler> handlers_;
    std::function<void(const STPMessage&)> packetObserver_;
    std::function<void(const STPMessage&)> replyObserver_;

    std::thread thread_;
    // Bytes received and not yet handled: inboxStart_ to inboxEnd_ of
    // inbox_ (from the allocation hooks; a large packet at its start
    // leaves with its message instead of being copied). Only the one
    // reader touches them.
    uint8_t* inbox_ = nullptr;
    size_t inboxStart_ = 0;
    size_t inboxEnd_ = 0;
    size_t inboxCapacity_ = 0;
    static constexpr size_t kChunk = 256 * 1024;
    static constexpr size_t kAdoptBytes = 16 * 1024;
    // Room for at least `bytes` from inboxStart_ on.
    void inboxRoom(size_t bytes);
    bool callerReads_ = false;
    bool handOver_ = false;  // the reader thread stops for the caller's
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool ended_ = false;
    bool sentNegotiate_ = false;
    bool haveRemote_ = false;
    StpPeerVocabulary remote_;
    FieldIndex remoteIndex_;
    std::string remoteBody_;
    int32_t syncs_ = 0;
    int32_t serial_ = 1;
    std::map<int32_t, std::unique_ptr<STPMessage>> replies_;
    std::vector<StpPeerSeen> received_;
    std::mutex writeMutex_;
};

// Parses the text of a CTL_MID_NEGOTIATE body into a vocabulary (role,
// version stamp, flags, tags as fields, msgs); false when the text is not
// of that form. Independent of the endpoint's own reader.
bool stp_peer_parse_negotiate(const std::string& body, StpPeerVocabulary* out);
// The body text of CTL_MID_NEGOTIATE for a vocabulary.
std::string stp_peer_negotiate_text(const StpPeerVocabulary& vocabulary);
