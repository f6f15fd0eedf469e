/*
 * Plays one end of an STP connection over a stream socket: it exchanges vocabularies, sends
 * messages and answers incoming ones through registered handlers. readStep() cuts packets out of
 * inbox_ and passes them to handle(), which stores replies for awaitReply(), gives control
 * messages to handleControl() and finds the handler of a binary message by name. StpPeerFields
 * turns field names into ids, the other side's for reading and its own for writing, so sending and
 * reading by name need a negotiation or setRemote() first. Reading runs on the thread of start(),
 * or in the waiting caller after readOnCallerThread(). mutex_ guards the state they share, and
 * changed_ wakes waiters.
 */
#include "stppeer/stp_test_peer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "shared/gen_memory.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPPacket.h"
#include "stppeer/peer_socket.h"

namespace {

// The packet types handle() tells apart; a packet of another type is recorded in received_ and
// then dropped.
constexpr int32_t kTypeControl = 12;
constexpr int32_t kTypeBinary = 15;
constexpr int32_t kTypeReply = -1;
constexpr int32_t kNegotiate = 1;
constexpr int32_t kInterface = 2;
constexpr int32_t kSync = 3;
// Makes handle() build a reply before the handler runs; an interface request without it is
// ignored.
constexpr uint32_t kReplyWanted = 0x1;
constexpr uint32_t kOneWay = 0x2;
// The largest body this peer accepts; a bigger one ends the connection.
constexpr uint32_t kMostBody = 16u << 20;

// Reads a little-endian word: bytes 28 00 00 00 (hex) give 0x28, which is 40. The bytes are
// widened before the shift so that a top byte of 0x80 or more does not land in the sign bit of an
// int. The caller must have checked that four bytes stand at this place.
uint32_t word_at(const uint8_t* b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The 0x prefix matters: number_of() reads with base 0, so 31 goes out as 0x1f and comes back as
// 31.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

// ---- The ascii texts of the control messages, from their wire form ----

// A parsed value: a word, a quoted text, an array of values or a record of
// named values.
struct TextEntry;
using TextEntries = std::vector<TextEntry>;

// Values nest through vectors because a TextEntry holds a TextValue by value; TextEntry is still
// incomplete here, which a std::vector member allows and a plain member would not.
struct TextValue {
    enum Kind { Word, Quoted, Array, Record } kind = Word;
    std::string text;
    TextEntries entries;              // record
    std::vector<TextValue> elements;  // array
    // The number in parentheses before an array. It is kept only to be compared with the elements
    // found; the parser does not size anything by it.
    uint32_t count = 0;
    // Tells a stated count of 0 from no count at all, since an array without a count is accepted
    // as it is.
    bool counted = false;
};

struct TextEntry {
    std::string key;
    TextValue value;
};

class TextParser {
public:
    // Keeps a reference, not a copy, so the string must outlive the parser; a temporary must not
    // be passed.
    explicit TextParser(const std::string& s) : s_(s) {}

    // Named entries up to the end or the closing brace.
    bool entries(TextEntries* out, char close) {
        for (;;) {
            blanks();
            // With close 0 the end of the text is the proper end of the entries; inside a record
            // it means the closing brace is missing.
            if (at_end()) return close == 0;
            if (s_[p_] == close) {
                ++p_;
                return true;
            }
            const size_t colon = s_.find(':', p_);
            if (colon == std::string::npos) return false;
            std::string key = s_.substr(p_, colon - p_);
            // The search for a colon may have run over other syntax. In "a b:1" it yields the key
            // "a b", and the blank in it shows that the text is malformed.
            if (key.find_first_of(" {}[]\"") != std::string::npos) return false;
            p_ = colon + 1;
            TextValue v;
            if (!value(&v)) return false;
            out->push_back(TextEntry{std::move(key), std::move(v)});
        }
    }

private:
    // An embedded NUL ends the text just as the end of the string does.
    bool at_end() const { return p_ >= s_.size() || s_[p_] == '\0'; }
    void blanks() {
        while (!at_end() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\t')) ++p_;
    }

    bool value(TextValue* v) {
        if (at_end()) return false;
        if (s_[p_] == '(') {
            const size_t close = s_.find(')', p_);
            if (close == std::string::npos) return false;
            // For "(0x2 )[ a b ]" this converts "0x2 ", stops at the blank and gives 2. The array
            // must then follow the parenthesis directly.
            v->count = static_cast<uint32_t>(std::strtoul(s_.substr(p_ + 1, close - p_ - 1).c_str(), nullptr, 0));
            v->counted = true;
            p_ = close + 1;
            if (at_end() || s_[p_] != '[') return false;
        }
        const char c = s_[p_];
        if (c == '"') {
            v->kind = TextValue::Quoted;
            for (++p_; !at_end() && s_[p_] != '"'; ++p_) {
                // Undoes the escapes of stp_peer_negotiate_text(): a backslash with n becomes a
                // newline, and a backslash before another character gives that character, so an
                // escaped quote does not end the text.
                if (s_[p_] == '\\' && p_ + 1 < s_.size()) {
                    ++p_;
                    v->text += s_[p_] == 'n' ? '\n' : s_[p_];
                } else {
                    v->text += s_[p_];
                }
            }
            // The text ran out before the closing quote.
            if (at_end()) return false;
            ++p_;
            return true;
        }
        if (c == '[') {
            v->kind = TextValue::Array;
            ++p_;
            for (;;) {
                blanks();
                if (at_end()) return false;
                if (s_[p_] == ']') {
                    ++p_;
                    return true;
                }
                TextValue element;
                if (s_[p_] == '{') {
                    ++p_;
                    element.kind = TextValue::Record;
                    if (!entries(&element.entries, '}')) return false;
                } else if (!value(&element)) {
                    return false;
                }
                v->elements.push_back(std::move(element));
            }
        }
        v->kind = TextValue::Word;
        while (!at_end() && s_[p_] != ' ' && s_[p_] != ']' && s_[p_] != '}') v->text += s_[p_++];
        return true;
    }

    const std::string& s_;
    size_t p_ = 0;
};

// The first entry with the key wins; null if there is none.
const TextValue* find_entry(const TextEntries& entries, const char* key) {
    for (const auto& e : entries) {
        if (e.key == key) return &e.value;
    }
    return nullptr;
}

// An absent entry reads as 0, and so does text that does not start with a number.
uint32_t number_of(const TextValue* v) {
    return v ? static_cast<uint32_t>(std::strtoul(v->text.c_str(), nullptr, 0)) : 0;
}

// The body text of a received ascii message (up to the first NUL).
std::string body_text(const STPMessage& m) {
    // The body starts right after the header. bodyLength bounds the search for the NUL, so a body
    // without one is taken whole.
    const char* begin = reinterpret_cast<const char*>(m.packetData()) + m.headerLength;
    return std::string(begin, strnlen(begin, static_cast<size_t>(m.bodyLength)));
}

void put_text(STPMessage* m, const std::string& text) { m->bytes.putText(text.c_str()); }

}  // namespace

// Requires name, vstamp, tags and msgs; absent flags read as 0. A field's position in tags is its
// id, so the order is kept. On false *out may already be partly filled and must not be used, which
// is why handleControl() parses into a local first.
bool stp_peer_parse_negotiate(const std::string& body, StpPeerVocabulary* out) {
    TextEntries top;
    TextParser parser(body);
    if (!parser.entries(&top, 0)) return false;
    const TextValue* name = find_entry(top, "name");
    const TextValue* vstamp = find_entry(top, "vstamp");
    const TextValue* tags = find_entry(top, "tags");
    const TextValue* msgs = find_entry(top, "msgs");
    if (!name || !vstamp || !tags || !msgs || tags->kind != TextValue::Array || msgs->kind != TextValue::Array) {
        return false;
    }
    out->role = name->text;
    out->versionStamp = vstamp->text;
    out->flags = number_of(find_entry(top, "flags"));
    out->fields.clear();
    for (const TextValue& t : tags->elements) out->fields.push_back(t.text);
    out->messages.clear();
    for (const TextValue& r : msgs->elements) {
        if (r.kind != TextValue::Record) return false;
        StpPeerMessage m;
        const TextValue* n = find_entry(r.entries, "name");
        m.name = n ? n->text : "";
        // Goes through the unsigned form in which ids are written: -1 travels as 0xffffffff and
        // becomes -1 again here.
        m.id = static_cast<int32_t>(number_of(find_entry(r.entries, "id")));
        m.flags = number_of(find_entry(r.entries, "flags"));
        out->messages.push_back(std::move(m));
    }
    // A stated count must match: "tags:(0x3 )[ a b ]" is refused, as 3 is not 2.
    return (!tags->counted || tags->count == tags->elements.size()) &&
           (!msgs->counted || msgs->count == msgs->elements.size());
}

// Writes what stp_peer_parse_negotiate() reads. Role R with an empty stamp, flags 0, fields a and
// b and no messages gives: name:R vstamp:"" flags:0x0 tags:(0x2 )[ a b  ] msgs:(0x0 )[  ]. The
// blanks around names separate the words, and the count must touch its bracket.
std::string stp_peer_negotiate_text(const StpPeerVocabulary& v) {
    std::string t = "name:" + v.role + " vstamp:\"";
    for (char c : v.versionStamp) {
        // Quotes and backslashes would end or distort the quoted text, so they are escaped; a
        // newline becomes a backslash and n.
        if (c == '\n' || c == '"' || c == '\\') t += '\\';
        t += c == '\n' ? 'n' : c;
    }
    t += "\" flags:" + hex(v.flags) + " tags:(" + hex(static_cast<uint32_t>(v.fields.size())) + " )[ ";
    for (const std::string& f : v.fields) t += f + " ";
    t += " ] msgs:(" + hex(static_cast<uint32_t>(v.messages.size())) + " )[ ";
    for (const StpPeerMessage& m : v.messages) {
        t += "{ id:" + hex(static_cast<uint32_t>(m.id)) + " name:" + m.name + " flags:" + hex(m.flags) + "  } ";
    }
    t += " ] ";
    return t;
}

// ---- Fields ----

int32_t StpPeerFields::remoteId(const char* name) const { return peer_->remoteFieldId(name); }
int32_t StpPeerFields::ownId(const char* name) const { return peer_->ownFieldId(name); }

// The getters look the name up again on every call, under the peer's lock, because a new
// negotiation may renumber the other side's fields.
uint8_t StpPeerFields::getInt8(const char* name) { return message_->getInt8(peer_->remoteFieldId(name)); }
uint16_t StpPeerFields::getInt16(const char* name) { return message_->getInt16(peer_->remoteFieldId(name)); }

int32_t StpPeerFields::getInt32(const char* name) { return message_->getInt32(peer_->remoteFieldId(name)); }
int64_t StpPeerFields::getInt64(const char* name) { return message_->getInt64(peer_->remoteFieldId(name)); }

// The message hands out a buffer that the caller has to free, so it is copied and released here. A
// null string comes back as "", and the two cannot be told apart afterwards.
std::string StpPeerFields::getString(const char* name) {
    char* s = message_->getString(peer_->remoteFieldId(name));
    std::string out = s ? s : "";
    gen_free_hook(s);
    return out;
}

// False at once for a name the other side's vocabulary does not list, since no id exists to search
// for.
bool StpPeerFields::has(const char* name) {
    const int32_t id = peer_->remoteFieldId(name);
    if (id < 0) return false;
    // A lookup moves the reading place (cursor, window, resume offset);
    // put it back so that a get of the same field still finds it.
    const int32_t resume = message_->resumeOffset;
    uint8_t* const readPos = message_->bytes.readPos;
    uint8_t* const writePos = message_->bytes.writePos;
    const bool found = message_->findField(id) != 0;
    message_->resumeOffset = resume;
    message_->bytes.readPos = readPos;
    message_->bytes.writePos = writePos;
    return found;
}

// The returned value is the outer level's state; keep it and pass it to leave() when done with the
// record.
uint64_t StpPeerFields::enter(const char* name) {
    uint64_t saved = 0;
    message_->enterField(peer_->remoteFieldId(name), &saved);
    return saved;
}

void StpPeerFields::leave(uint64_t saved) { message_->leaveField(saved); }

int32_t StpPeerFields::listCount() { return message_->getListCount(); }

// Opens a list element by the reserved element id instead of a name; it is closed with leave(), as
// for enter().
uint64_t StpPeerFields::enterElement() {
    uint64_t saved = 0;
    message_->enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
    return saved;
}

void StpPeerFields::putInt8(const char* name, uint8_t value) { message_->putInt8(peer_->ownFieldId(name), value); }
void StpPeerFields::putInt16(const char* name, uint16_t value) { message_->putInt16(peer_->ownFieldId(name), value); }

// The returned mark must be given to end(), which closes the field once its members are written.
int32_t StpPeerFields::beginRecord(const char* name) {
    int32_t mark = 0;
    message_->beginRecord(peer_->ownFieldId(name), &mark);
    return mark;
}

void StpPeerFields::end(int32_t mark) { message_->closeField(mark); }

// The count goes out twice, first as the named field and then under the reserved list count id.
// The elements follow, each between beginElement() and end().
void StpPeerFields::putListCount(const char* name, int32_t count) {
    message_->putInt32(peer_->ownFieldId(name), count);
    message_->putInt32(STP_FIELD_ID_LIST_COUNT, count);
}

int32_t StpPeerFields::beginElement() {
    int32_t mark = 0;
    message_->beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
    return mark;
}

void StpPeerFields::putInt32(const char* name, int32_t value) { message_->putInt32(peer_->ownFieldId(name), value); }
void StpPeerFields::putInt64(const char* name, int64_t value) { message_->putInt64(peer_->ownFieldId(name), value); }
void StpPeerFields::putString(const char* name, const char* text) {
    message_->putString(peer_->ownFieldId(name), text);
}
void StpPeerFields::putBytes(const char* name, const void* data, int32_t count, int32_t elementSize) {
    message_->putBytes(peer_->ownFieldId(name), data, count, elementSize);
}

// ---- Peer ----

StpTestPeer::StpTestPeer(StpPeerVocabulary vocabulary, int32_t localId, int32_t remoteId)
    : own_(std::move(vocabulary)), ownIndex_(indexFields(own_.fields)), localId_(localId), remoteId_(remoteId) {}

// The reader thread is stopped before the sockets are closed and inbox_ is freed, because it uses
// both. It checks stop_ between steps that wait at most 20 ms for input. Neither this nor close()
// may run on that thread, for example from a handler, as it would join itself.
StpTestPeer::~StpTestPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) os_close(fd_);
    if (listenFd_ >= 0) os_close(listenFd_);
    gen_free_hook(inbox_);
}

bool StpTestPeer::connect(const char* host, int32_t port) {
    fd_ = os_tcp_connect(host, static_cast<uint16_t>(port));
    return fd_ >= 0;
}

// Listens on the loopback address and returns the port read back from the socket, or -1 on
// failure.
int32_t StpTestPeer::listen(uint16_t port) {
    listenFd_ = os_tcp_listen("127.0.0.1", port, 1);
    return listenFd_ < 0 ? -1 : os_socket_port(listenFd_);
}

bool StpTestPeer::accept(int32_t ms) {
    fd_ = os_tcp_accept(listenFd_, ms);
    return fd_ >= 0;
}

// Takes over ownership: the descriptor is closed by close() or the destructor.
void StpTestPeer::adopt(int fd) { fd_ = fd; }

// The socket must be in place before this call, since the loop begins polling fd_ at once.
void StpTestPeer::start() { thread_ = std::thread([this] { run(); }); }

void StpTestPeer::close(bool reset) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    // Waits for a write in progress to finish before the descriptor goes. With fd_ at -1 later
    // writes return false, and the destructor does not close it a second time.
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fd_ >= 0 && reset) os_tcp_close_reset(fd_);
    else if (fd_ >= 0) os_close(fd_);
    fd_ = -1;
}

// handlers_ has no lock and is read on the reading thread, so register handlers before start(). A
// second handler for the same name replaces the first.
void StpTestPeer::onMessage(const std::string& name, StpPeerHandler handler) { handlers_[name] = std::move(handler); }

int32_t StpTestPeer::nextSerial() {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 is skipped on wraparound because the send methods return 0 for failure.
    if (++serial_ == 0) ++serial_;
    return serial_;
}

// Numbers the message, so m->serial is valid for the caller afterwards. The padding is added to a
// copy and is not counted in the packet's lengths: a packet of 45 bytes goes out as 48, and
// readStep() rounds up in the same way. The lock keeps packets of different threads from mixing on
// the socket.
bool StpTestPeer::write(STPMessage* m) {
    m->finishForSending(nextSerial());
    std::vector<uint8_t> bytes(m->packetData(), m->packetData() + m->packetLength());
    while (bytes.size() % 4) bytes.push_back(0);
    std::lock_guard<std::mutex> lock(writeMutex_);
    return fd_ >= 0 && send_all_bounded(fd_, bytes.data(), bytes.size());
}

// The position in the list is the id: for pid, tcs_id the index holds pid 0 and tcs_id 1.
StpTestPeer::FieldIndex StpTestPeer::indexFields(const std::vector<std::string>& fields) {
    FieldIndex index;
    index.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) index.emplace(fields[i], static_cast<int32_t>(i));
    return index;
}

int32_t StpTestPeer::ownFieldId(const char* name) const {
    auto it = ownIndex_.find(std::string_view(name));
    return it == ownIndex_.end() ? -1 : it->second;
}

// Locked, unlike ownFieldId(), because a negotiate message replaces this index on the reading
// thread. Callers must therefore not hold mutex_. An unknown name gives -1.
int32_t StpTestPeer::remoteFieldId(const char* name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = remoteIndex_.find(std::string_view(name));
    return it == remoteIndex_.end() ? -1 : it->second;
}

bool StpTestPeer::sendNegotiate() {
    STPMessage m(localId_, remoteId_, kTypeControl, kNegotiate, 0, kOneWay, 0, 1);
    put_text(&m, stp_peer_negotiate_text(own_));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the write, so that a negotiate message arriving meanwhile is not answered
        // with a second one.
        sentNegotiate_ = true;
    }
    return write(&m);
}

bool StpTestPeer::sendSync() {
    STPMessage m(localId_, remoteId_, kTypeControl, kSync, 0, kOneWay, 0, 1);
    return write(&m);
}

// Does not read by itself, so the reader thread must be running. A negotiate text that failed to
// parse does not end the wait.
bool StpTestPeer::awaitNegotiate(int32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return haveRemote_; });
}

// count is the total since the peer was made, not since this call: after two syncs, ask for 3 to
// wait for the next one.
bool StpTestPeer::awaitSyncs(int32_t count, int32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return syncs_ >= count; });
}

void StpTestPeer::setRemote(StpPeerVocabulary vocabulary) {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ = std::move(vocabulary);
    // Indexes remote_, because the argument has been moved from.
    remoteIndex_ = indexFields(remote_.fields);
    haveRemote_ = true;
    changed_.notify_all();
}

StpPeerVocabulary StpTestPeer::remote() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

std::string StpTestPeer::remoteNegotiateBody() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteBody_;
}

int32_t StpTestPeer::syncsSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
}

std::vector<StpPeerSeen> StpTestPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// fd_ stays open and owned, so a reader still polling it keeps a valid descriptor until close().
void StpTestPeer::shutdownConnection() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fd_ >= 0) os_tcp_shutdown(fd_);
}

// Sends an interface request and fills *out with names and signatures; the ids are not part of the
// answer read here. *out is left as it was if the request, the wait or the parsing fails.
bool StpTestPeer::requestInterface(int32_t ms, std::vector<StpPeerMessage>* out) {
    STPMessage m(localId_, remoteId_, kTypeControl, kInterface, 0, kReplyWanted, 0, 1);
    if (!write(&m)) return false;
    std::unique_ptr<STPMessage> reply = awaitReply(m.serial, ms);
    if (!reply) return false;
    TextEntries top;
    // Held in a variable because the parser refers to it.
    const std::string text = body_text(*reply);
    TextParser parser(text);
    if (!parser.entries(&top, 0)) return false;
    const TextValue* msgs = find_entry(top, "msgs");
    if (!msgs || msgs->kind != TextValue::Array) return false;
    out->clear();
    for (const TextValue& r : msgs->elements) {
        StpPeerMessage pm;
        const TextValue* n = find_entry(r.entries, "name");
        const TextValue* f = find_entry(r.entries, "fmt");
        pm.name = n ? n->text : "";
        pm.signature = f ? f->text : "";
        out->push_back(std::move(pm));
    }
    return true;
}

int32_t StpTestPeer::remoteMessageId(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t id = -1;
    for (const StpPeerMessage& m : remote_.messages) {
        if (m.name == name) id = m.id;
    }
    return id;
}

// Returns the serial to give to awaitReply(), or 0 if the other side has no message of that name
// or the write failed.
int32_t StpTestPeer::send(const std::string& name, uint32_t flags, const std::function<void(StpPeerFields&)>& fill) {
    const int32_t id = remoteMessageId(name);
    if (id < 0) return 0;
    return sendWithId(id, kTypeBinary, flags, "", fill);
}

// Builds a message without numbering it; sendMessage() or sendMessages() gives it its serial. Null
// for an unknown name.
std::unique_ptr<STPMessage> StpTestPeer::compose(const std::string& name, uint32_t flags,
                                                 const std::function<void(StpPeerFields&)>& fill) {
    const int32_t id = remoteMessageId(name);
    if (id < 0) return nullptr;
    auto m = std::make_unique<STPMessage>(localId_, remoteId_, kTypeBinary, id, 0, flags, 0, 1);
    StpPeerFields fields(this, m.get());
    if (fill) fill(fields);
    return m;
}

// Skips the name lookup, so a message can be sent with an id or type the other side did not
// announce.
int32_t StpTestPeer::sendWithId(int32_t messageId, int32_t type, uint32_t flags, const std::string& asciiBody,
                                const std::function<void(StpPeerFields&)>& fill) {
    STPMessage m(localId_, remoteId_, type, messageId, 0, flags, 0, 1);
    if (!asciiBody.empty()) put_text(&m, asciiBody);
    StpPeerFields fields(this, &m);
    if (fill) fill(fields);
    return write(&m) ? m.serial : 0;
}

int32_t StpTestPeer::sendMessage(STPMessage* message) { return write(message) ? message->serial : 0; }

// Joins the padded packets into one buffer and sends them under one lock, so no packet of another
// thread comes between them. An empty result means the send failed, even though numbered has
// already seen the serials.
std::vector<int32_t> StpTestPeer::sendMessages(const std::vector<STPMessage*>& messages,
                                              const std::function<void(const std::vector<int32_t>&)>& numbered) {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> serials;
    for (STPMessage* m : messages) {
        m->finishForSending(nextSerial());
        bytes.insert(bytes.end(), m->packetData(), m->packetData() + m->packetLength());
        while (bytes.size() % 4) bytes.push_back(0);
        serials.push_back(m->serial);
    }
    // Called before the first byte leaves, so the caller can note the serials before a reply can
    // arrive.
    if (numbered) numbered(serials);
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fd_ < 0 || !send_all_bounded(fd_, bytes.data(), bytes.size())) return {};
    return serials;
}

// Also finds a reply that came before the call. A reply is handed out once: it is removed here,
// and a second wait for the same serial does not find it.
std::unique_ptr<STPMessage> StpTestPeer::awaitReply(int32_t serial, int32_t ms) {
    if (callerReads_) return awaitReplyReading(serial, ms);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return replies_.count(serial) != 0; })) {
        return nullptr;
    }
    std::unique_ptr<STPMessage> reply = std::move(replies_[serial]);
    replies_.erase(serial);
    return reply;
}

// Drives readStep() itself, so other messages arriving during the wait are handled on this thread
// too.
std::unique_ptr<STPMessage> StpTestPeer::awaitReplyReading(int32_t serial, int32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = replies_.find(serial);
            // Looked up before ended_ and the deadline are checked, so a reply brought by the last
            // step is still returned.
            if (it != replies_.end()) {
                std::unique_ptr<STPMessage> reply = std::move(it->second);
                replies_.erase(it);
                return reply;
            }
            if (ended_) return nullptr;
        }
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0) return nullptr;
        if (readStep(static_cast<int32_t>(left)) == ReadStep::Ended) {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
    }
}

// done runs without mutex_ held, so it may call received() or syncsSeen(). With a reader thread it
// is asked again about every millisecond; otherwise this loop does the reading.
bool StpTestPeer::awaitHandled(const std::function<bool()>& done, int32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0 || !alive()) return false;
        if (!callerReads_) {
            // The reader thread handles what comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (readStep(static_cast<int32_t>(left)) == ReadStep::Ended) {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
    }
    return true;
}

bool StpTestPeer::alive() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ended_;
}

// Moves reading to the caller. inbox_ has no lock, so the join is what makes the handover sound:
// the old reader has finished its step, and bytes it left unparsed are taken up by the next
// readStep() here.
void StpTestPeer::readOnCallerThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        handOver_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    callerReads_ = true;
}

void StpTestPeer::run() {
    ReadStep step = ReadStep::Progress;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
        }
        // The short wait bounds how long a stop request goes unnoticed while the line is quiet.
        step = readStep(20);
        if (step == ReadStep::Ended) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A reader handed over to the caller's thread has not seen the end.
    if (step == ReadStep::Ended || !handOver_) ended_ = true;
    changed_.notify_all();
}

// Makes room for bytes counted from inboxStart_, unread data included, so bytes must be at least
// the unread amount. It slides the data to the front if the block is big enough and allocates a
// new one otherwise. Pointers into inbox_ may be invalid afterwards.
void StpTestPeer::inboxRoom(size_t bytes) {
    const size_t have = inboxEnd_ - inboxStart_;
    if (inboxCapacity_ - inboxStart_ >= bytes) return;
    if (inboxCapacity_ >= bytes) {
        std::memmove(inbox_, inbox_ + inboxStart_, have);
    } else {
        auto* grown = static_cast<uint8_t*>(gen_malloc_hook(1, bytes));
        if (have) std::memcpy(grown, inbox_ + inboxStart_, have);
        gen_free_hook(inbox_);
        inbox_ = grown;
        inboxCapacity_ = bytes;
    }
    inboxStart_ = 0;
    inboxEnd_ = have;
}

// Does one thing per call: handles one buffered packet, or else waits up to ms for input and
// receives once. A packet already whole in the inbox is handled without polling.
StpTestPeer::ReadStep StpTestPeer::readStep(int32_t ms) {
    const size_t have = inboxEnd_ - inboxStart_;
    size_t whole = 0;
    // The first eight bytes hold the header and body lengths; with fewer, whole stays 0 and more
    // is read.
    if (have >= 8) {
        const uint8_t* at = inbox_ + inboxStart_;
        const uint32_t header = word_at(at, 0);
        const uint32_t body = word_at(at, 4);
        // Checked before the sum below, which keeps it small enough for 32 bits: at most 128 +
        // 16777216 + 3.
        if (header < 32 || header > 128 || header % 4 || body > kMostBody) return ReadStep::Ended;  // not STP
        // Rounds up to the padded size on the wire: header 40 and body 5 make 45, so 48 bytes are
        // consumed.
        whole = (header + body + 3) & ~size_t{3};
        if (have >= whole) {
            std::unique_ptr<STPMessage> message;
            // The storage can be given away only if the packet starts at the beginning of the
            // block, since that address is the one allocated. Smaller packets leave the block in
            // place for further reads.
            if (inboxStart_ == 0 && whole >= kAdoptBytes) {
                // The packet keeps the storage; what follows it moves on.
                uint8_t* storage = inbox_;
                inbox_ = nullptr;
                inboxCapacity_ = inboxEnd_ = 0;
                inboxRoom(have - whole + kChunk);
                std::memcpy(inbox_, storage + whole, have - whole);
                inboxEnd_ = have - whole;
                message = std::make_unique<STPMessage>(storage, static_cast<int32_t>(header),
                                                       static_cast<int32_t>(body), ByteBuffer::Adopt{});
            } else {
                message = std::make_unique<STPMessage>(at, static_cast<int32_t>(header), static_cast<int32_t>(body));
                inboxStart_ += whole;
                if (inboxStart_ == inboxEnd_) inboxStart_ = inboxEnd_ = 0;
            }
            // Comes after the inbox is up to date, because a handler that waits for a reply while
            // the caller reads enters readStep() again.
            handle(std::move(message));
            return ReadStep::Progress;
        }
    }
    os_pollfd p{fd_, OS_POLL_IN, 0};
    if (os_poll(&p, 1, ms) <= 0) return ReadStep::Idle;
    // A packet whose length is known is received in place, whole; else a
    // large one fits in one read.
    inboxRoom(whole > have + kChunk ? whole : have + kChunk);
    const int64_t n = os_recv(fd_, inbox_ + inboxEnd_, inboxCapacity_ - inboxEnd_);
    if (n <= 0) return ReadStep::Ended;
    inboxEnd_ += static_cast<size_t>(n);
    return ReadStep::Progress;
}

void StpTestPeer::handle(std::unique_ptr<STPMessage> message) {
    if (message->type == kTypeReply) {
        // Observers and handlers run without mutex_, so they can call peer methods that take it.
        if (replyObserver_) replyObserver_(*message);
        std::lock_guard<std::mutex> lock(mutex_);
        const int32_t serial = message->inReplyTo;
        // A second reply to the same serial replaces one not yet collected.
        replies_[serial] = std::move(message);
        changed_.notify_all();
        return;
    }
    if (packetObserver_) packetObserver_(*message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Control messages are recorded as well, replies are not.
        received_.push_back(
            StpPeerSeen{message->type, message->messageId, message->flags, message->sourceId, message->destinationId});
        changed_.notify_all();
    }
    if (message->type == kTypeControl) {
        handleControl(message.get());
        return;
    }
    if (message->type != kTypeBinary) return;
    // Stays empty for an id outside the own vocabulary, so a handler registered under "" receives
    // such messages.
    std::string name;
    for (const StpPeerMessage& m : own_.messages) {
        if (m.id == message->messageId) name = m.name;
    }
    std::unique_ptr<STPMessage> reply;
    if (message->flags & kReplyWanted) {
        reply = std::make_unique<STPMessage>(localId_, remoteId_, kTypeReply, -1, message->serial, 0,
                                             message->context, message->depth);
    }
    // Wraps a null message when no reply is wanted; the handler then gets a null pointer instead
    // of it.
    StpPeerFields answer(this, reply.get());
    auto handler = handlers_.find(name);
    if (handler != handlers_.end()) {
        StpPeerFields request(this, message.get());
        handler->second(request, reply ? &answer : nullptr);
    }
    // A wanted reply goes out even without a handler, with an empty body, unless the handler
    // withheld it.
    if (reply && !answer.withheld()) write(reply.get());
}

void StpTestPeer::handleControl(STPMessage* message) {
    if (message->messageId == kNegotiate) {
        const std::string text = body_text(*message);
        StpPeerVocabulary parsed;
        const bool ok = stp_peer_parse_negotiate(text, &parsed);
        bool answer = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Kept even if the parsing failed, so that remoteNegotiateBody() shows what came.
            remoteBody_ = text;
            if (ok) {
                remote_ = std::move(parsed);
                remoteIndex_ = indexFields(remote_.fields);
            }
            answer = answerNegotiate_ && !sentNegotiate_;
        }
        // The answer leaves before a waiter learns of the negotiation, so
        // that nothing it sends next can overtake the answer.
        if (answer) sendNegotiate();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A malformed text clears this flag, while remote_ keeps the earlier vocabulary.
            haveRemote_ = ok;
            changed_.notify_all();
        }
    } else if (message->messageId == kSync) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++syncs_;
            changed_.notify_all();
        }
        if (answerSync_) sendSync();
    } else if (message->messageId == kInterface && (message->flags & kReplyWanted)) {
        // Answers with the serial and context of the request, so the sender can match the reply to
        // it.
        STPMessage reply(localId_, remoteId_, kTypeReply, -1, message->serial, 0, message->context, message->depth);
        std::string t = "msgs:(" + hex(static_cast<uint32_t>(own_.messages.size())) + " )[ ";
        for (const StpPeerMessage& m : own_.messages) t += "{ name:" + m.name + " fmt:\"" + m.signature + "\"  } ";
        put_text(&reply, t + " ] ");
        write(&reply);
    }
}
