/*
 * Runs a message broker as one poll loop that owns all sockets and routing state. Each step
 * accepts clients, writes and reads connections, cuts the bytes into packets and passes each
 * packet to the router itself or, by its routing numbers, to the other end of a link; commands
 * follow. Dropping a connection only closes it and marks it dead, since callers may still hold its
 * pointer; reap() frees the record at the end of the step. The mutex guards what other threads
 * share with the loop, such as the printed lines and posted commands.
 */
#include "router_sim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "router_protocol.h"
#include "router_state.h"
#include "shared/gen_number.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/os/os_time.h"
#include "shared/stp_transport/STPPacket.h"

namespace {

// The largest packet body a plug-in may send; a bigger one ends its
// connection.
constexpr int32_t kMostBody = 16 << 20;
// Bytes queued for a connection that does not read; beyond this it is
// dropped.
constexpr size_t kMostQueued = 64u << 20;
// A loop step waits at most this long when a command waits, else longer.
constexpr int32_t kStepMsWaiting = 10;
constexpr int32_t kStepMsIdle = 200;
// Lines kept for lines() and waitForLine().
constexpr size_t kMostLines = 200000;

// Header word i of a packet (little-endian, like every header word).
uint32_t word_at(const uint8_t* p, int i) { return gen_load_le32(p + 4 * i); }
void set_word(uint8_t* p, int i, uint32_t v) { gen_store_le32(p + 4 * i, v); }

}  // namespace

// ---- Connection records ----

int32_t RouterSim::Conn::ownFieldId(const char* name) const {
    const std::vector<std::string>& fields = router_protocol().fields;
    // The position found is the field's id, as router_vocabulary() announces this same sorted
    // list; -1 means the name is not in it.
    auto it = std::lower_bound(fields.begin(), fields.end(), std::string(name));
    return it != fields.end() && *it == name ? static_cast<int32_t>(it - fields.begin()) : -1;
}

int32_t RouterSim::Conn::remoteFieldId(const char* name) const {
    auto it = remoteFields.find(name);
    return it == remoteFields.end() ? -1 : it->second;
}

// ---- Set-up ----

RouterSim::RouterSim(RouterOptions options, Output output)
    : options_(std::move(options)), output_(std::move(output)) {
    // The pipe lets another thread end a poll early. Both ends are non-blocking: the loop reads
    // until the pipe is empty, and a writer must not hang on a full one.
    int fds[2];
    if (os_pipe(fds) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        os_set_nonblocking(wakeRead_, true);
        os_set_nonblocking(wakeWrite_, true);
    }
}

// The loop thread has to end first, because it uses the same descriptors. After run() the
// connections and the listener are already closed and set to -1, so the closing here serves a
// router that was never run or was driven by step().
RouterSim::~RouterSim() {
    stop();
    for (auto& [id, c] : conns_) {
        if (c->fd >= 0) os_close(c->fd);
    }
    if (listenFd_ >= 0) os_close(listenFd_);
    if (wakeRead_ >= 0) os_close(wakeRead_);
    if (wakeWrite_ >= 0) os_close(wakeWrite_);
    unpublish();
}

int32_t RouterSim::listen() {
    if (listenFd_ >= 0) return port_;
    listenFd_ = os_tcp_listen("127.0.0.1", static_cast<uint16_t>(options_.port), 16);
    if (listenFd_ < 0) {
        say("router-sim: cannot listen on 127.0.0.1:" + std::to_string(options_.port) + " (" +
            std::strerror(errno) + ")");
        return -1;
    }
    os_set_nonblocking(listenFd_, true);
    // Asked from the socket, because with option port 0 only the system knows which port it
    // picked.
    port_ = os_socket_port(listenFd_);
    return port_;
}

void RouterSim::start() {
    // A thread that has finished but was not joined still counts as joinable, so a new start needs
    // stop() or wait() first.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void RouterSim::stop() {
    if (!thread_.joinable()) return;
    // Set before the byte is written, so that the loop finds the flag when it wakes. Without the
    // pipe the loop notices it after the poll limit, at most 200 ms.
    stopping_ = true;
    if (wakeWrite_ >= 0) os_write(wakeWrite_, "q", 1);
    thread_.join();
}

void RouterSim::wait() {
    if (thread_.joinable()) thread_.join();
}

void RouterSim::run() {
    while (!quit_ && !stopping_) loopOnce();
    pending_.reset();
    // The plug-ins see the router go; a new one finds nobody listening
    // and no zone file.
    for (auto& [id, c] : conns_) {
        // Closed directly and not through dropConn(), so no "gone" lines are printed and no
        // plug-in is told about the others.
        if (c->fd >= 0) os_close(c->fd);
        c->fd = -1;
        c->dead = true;
    }
    if (listenFd_ >= 0) os_close(listenFd_);
    listenFd_ = -1;
    unpublish();
    // Pending and queued commands end with the router.
    std::lock_guard<std::mutex> lock(mutex_);
    // Commands that were posted but not yet taken join the queue, and the running one goes to its
    // front, so that one loop finishes them all and no caller is left waiting.
    for (auto& p : posted_) queue_.push_back(p);
    posted_.clear();
    if (current_) queue_.push_front(current_);
    for (auto& p : queue_) {
        p->finished = true;
        p->out = "router-sim ended";
    }
    queue_.clear();
    current_.reset();
    ended_ = true;
    // waitForLine() sleeps on the same condition; it wakes here too, rechecks its text and goes on
    // waiting if that is missing.
    changed_.notify_all();
}

// ---- Output ----

void RouterSim::say(const std::string& text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    {
        // The lock covers only the stored lines. It is released before output_ runs, so the output
        // function may call lines(); say() itself must not be called with mutex_ held.
        std::lock_guard<std::mutex> lock(mutex_);
        // Dropping the oldest 100000 lines in one go avoids shifting the whole vector for each new
        // line. waitForLine() can no longer find what was dropped.
        if (lines_.size() >= kMostLines) lines_.erase(lines_.begin(), lines_.begin() + kMostLines / 2);
        lines_.push_back(line);
        changed_.notify_all();
    }
    if (output_) output_(line);
}

std::vector<std::string> RouterSim::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool RouterSim::waitForLine(const std::string& text, int32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
}

// ---- The loop ----

void RouterSim::loopOnce() {
    std::vector<os_pollfd> fds;
    // Entry i here belongs to fds[i + 2], after the listener and the pipe. Clients accepted later
    // in this step are not in it and are polled from the next step on.
    std::vector<Conn*> polled;
    fds.push_back({listenFd_, OS_POLL_IN, 0});
    fds.push_back({wakeRead_, OS_POLL_IN, 0});
    for (auto& [id, c] : conns_) {
        if (c->dead || c->fd < 0) continue;
        int16_t events = OS_POLL_IN;
        // Asked for only while unsent bytes remain; an idle socket is nearly always writable and
        // would make every poll return at once.
        if (c->out.size() > c->outDone) events |= OS_POLL_OUT;
        fds.push_back({c->fd, events, 0});
        polled.push_back(c.get());
    }
    // A waiting command is checked once per step, so the shorter limit keeps its answer prompt
    // even when no socket is active.
    const bool waiting = pending_ || !queue_.empty();
    os_poll(fds.data(), static_cast<uint32_t>(fds.size()), waiting ? kStepMsWaiting : kStepMsIdle);
    if (fds[1].revents) {
        char drain[64];
        while (os_read(wakeRead_, drain, sizeof drain) > 0) {
        }
    }
    if (fds[0].revents) acceptClients();
    for (size_t i = 0; i < polled.size(); ++i) {
        Conn* c = polled[i];
        const int16_t r = fds[i + 2].revents;
        // Handling an earlier connection can drop this one, for instance when relaying to it
        // fails. The pointer is still valid, because reap() has not run yet.
        if (c->dead) continue;
        if (r & OS_POLL_OUT) writeConn(c);
        // Hang-up and error also lead to a read, whose result tells the cause and drops the
        // connection.
        if (!c->dead && (r & (OS_POLL_IN | OS_POLL_HUP | OS_POLL_ERR))) readConn(c);
    }
    takePosted();
    runCommands();
    reap();
}

void RouterSim::acceptClients() {
    // Takes every client that is waiting and ends when accept fails, which relies on the listener
    // being non-blocking.
    for (;;) {
        const int fd = os_tcp_accept(listenFd_, 0);
        if (fd < 0) return;
        os_set_nonblocking(fd, true);
        os_tcp_set_nodelay(fd);
        auto c = std::make_unique<Conn>();
        c->id = nextId_++;
        c->fd = fd;
        say(c->label() + " connected");
        conns_[c->id] = std::move(c);
    }
}

void RouterSim::readConn(Conn* c) {
    uint8_t chunk[65536];
    // At most 16 reads of 64 KiB, so one busy connection gets 1 MiB per step and cannot starve the
    // others; the next poll reports what is left.
    for (int rounds = 0; rounds < 16 && !c->dead; ++rounds) {
        const int64_t n = os_recv(c->fd, chunk, sizeof chunk);
        if (n == 0) {
            dropConn(c, "closed the connection");
            return;
        }
        if (n < 0) {
            if (os_errno_would_block()) return;
            dropConn(c, std::string("connection failed (") + std::strerror(errno) + ")");
            return;
        }
        c->in.insert(c->in.end(), chunk, chunk + n);
        parsePackets(c);
    }
}

void RouterSim::writeConn(Conn* c) {
    while (c->outDone < c->out.size()) {
        const int64_t n = os_send(c->fd, c->out.data() + c->outDone, c->out.size() - c->outDone);
        if (n < 0) {
            // The rest stays queued from outDone on, and loopOnce() polls for room to write it.
            if (os_errno_would_block()) return;
            dropConn(c, std::string("write failed (") + std::strerror(errno) + ")");
            return;
        }
        c->outDone += static_cast<size_t>(n);
    }
    c->out.clear();
    c->outDone = 0;
    if (c->closeWhenFlushed) dropConn(c, "disconnected");
}

// Takes one whole packet per call, as the padding is added after it. The call may drop c, so a
// caller has to look at c->dead before using the connection further.
void RouterSim::queueBytes(Conn* c, const uint8_t* data, size_t size) {
    if (c->dead) return;
    // Only unsent bytes count: with 70 MiB in the buffer, 10 MiB of them written, another 5 MiB
    // makes 65 MiB and drops the connection.
    if (c->out.size() - c->outDone + size > kMostQueued) {
        dropConn(c, "does not read what the router sends");
        return;
    }
    // The buffer length is a multiple of 4 before each packet, so padding the total pads the
    // packet: 45 bytes take 48.
    c->out.insert(c->out.end(), data, data + size);
    while (c->out.size() % 4) c->out.push_back(0);
    // Most writes go out at once; the rest when the socket has room.
    writeConn(c);
}

void RouterSim::parsePackets(Conn* c) {
    // Offset of the next packet. Handled packets are erased together after the loop, not one by
    // one, which would move the remaining bytes each time.
    size_t at = 0;
    while (!c->dead) {
        STPPacketFrame frame{};
        const STPFrameResult r =
            stp_check_frame(c->in.data() + at, static_cast<int64_t>(c->in.size() - at), &frame);
        if (r == STP_FRAME_INCOMPLETE) break;
        if (r == STP_FRAME_INVALID || frame.bodyLength > kMostBody) {
            dropConn(c, "sent something that is not an STP packet (header length " +
                            std::to_string(static_cast<int32_t>(word_at(c->in.data() + at, 0))) + ", body length " +
                            std::to_string(static_cast<int32_t>(word_at(c->in.data() + at, 1))) + ")");
            return;
        }
        if (c->in.size() - at < static_cast<size_t>(frame.paddedLength)) break;
        // The packet pointer leads into c->in, so nothing called from here may change that buffer.
        handlePacket(c, c->in.data() + at, frame.headerLength, frame.bodyLength);
        at += static_cast<size_t>(frame.paddedLength);
    }
    if (!c->dead) c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(at));
}

void RouterSim::handlePacket(Conn* c, const uint8_t* packet, int32_t headerLength, int32_t bodyLength) {
    // Relaying rewrites the ids in the header, so it works on a copy; the padding is left out and
    // queueBytes() adds it again.
    std::vector<uint8_t> copy(packet, packet + headerLength + bodyLength);
    const int32_t source = static_cast<int32_t>(word_at(packet, STP_WORD_SOURCE_ID));
    const int32_t destination = static_cast<int32_t>(word_at(packet, STP_WORD_DESTINATION_ID));
    // Tested before bridge, because an offered peer is the provider of its link and needs the two
    // numbers the other way round.
    if (c->offered) {
        // The providing peer answers "the other side": its client.
        auto link = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.provider == c->id; });
        if (link == links_.end()) return;
        set_word(copy.data(), STP_WORD_SOURCE_ID, static_cast<uint32_t>(link->serviceRN));
        set_word(copy.data(), STP_WORD_DESTINATION_ID, static_cast<uint32_t>(link->localRN));
        relay(c, copy.data(), static_cast<int32_t>(copy.size()), link->serviceRN, link->localRN);
        return;
    }
    if (c->bridge) {
        // The peer talks to "the other side"; the service knows it by its
        // routing number.
        auto link = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.requester == c->id; });
        if (link == links_.end()) return;
        // With localRN 0x100 and serviceRN 0x105, the service sees a packet from 0x100 to 0x105,
        // whatever ids the peer wrote.
        set_word(copy.data(), STP_WORD_SOURCE_ID, static_cast<uint32_t>(link->localRN));
        set_word(copy.data(), STP_WORD_DESTINATION_ID, static_cast<uint32_t>(link->serviceRN));
        if (!link->accepted) {
            if (c->held.size() + copy.size() > kMostQueued) {
                dropConn(c, "sent too much before the service accepted");
                return;
            }
            // Held packets already carry their routing numbers and are padded one by one, so the
            // buffer is a ready sequence of packets.
            c->held.insert(c->held.end(), copy.begin(), copy.end());
            while (c->held.size() % 4) c->held.push_back(0);
            return;
        }
        relay(c, copy.data(), static_cast<int32_t>(copy.size()), link->localRN, link->serviceRN);
        return;
    }
    if (destination == kRouterLinkId) {
        routerPacket(c, packet, headerLength, bodyLength);
        return;
    }
    relay(c, copy.data(), static_cast<int32_t>(copy.size()), source, destination);
}

void RouterSim::relay(Conn* c, uint8_t* packet, int32_t length, int32_t source, int32_t destination) {
    Conn* to = nullptr;
    // A link matches only if c is one of its ends and the numbers fit that direction; a packet
    // with other numbers is reported and dropped.
    for (const Link& l : links_) {
        if (l.requester == c->id && l.localRN == source && l.serviceRN == destination) to = connById(l.provider);
        if (l.provider == c->id && l.serviceRN == source && l.localRN == destination) to = connById(l.requester);
        if (to) break;
    }
    const int32_t type = static_cast<int32_t>(word_at(packet, STP_WORD_TYPE));
    const int32_t id = static_cast<int32_t>(word_at(packet, STP_WORD_MESSAGE_ID));
    if (!to || to->dead) {
        say(c->label() + ": no connection from " + router_hex(static_cast<uint32_t>(source)) + " to " +
            router_hex(static_cast<uint32_t>(destination)) + "; packet (type " + std::to_string(type) + ", id " +
            std::to_string(id) + ") dropped");
        return;
    }
    if (options_.traceRelay) {
        say("relay " + c->label() + " -> " + to->label() + ": " + router_hex(static_cast<uint32_t>(source)) + " -> " +
            router_hex(static_cast<uint32_t>(destination)) + " type " + std::to_string(type) + " id " + std::to_string(id) +
            ", " + std::to_string(length) + " bytes");
    }
    // A bridged peer knows just two ids, 1 for the router and 2 for itself. They replace the
    // routing numbers after the trace, which therefore shows the real route.
    if (to->bridge) {
        set_word(packet, STP_WORD_SOURCE_ID, kRouterLinkId);
        set_word(packet, STP_WORD_DESTINATION_ID, kPluginLinkId);
    }
    queueBytes(to, packet, static_cast<size_t>(length));
}

// May answer a connection that is already dead, since such records stay in the map until reap();
// null for an unknown id.
RouterSim::Conn* RouterSim::connById(int32_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
}

// ---- Connections that end ----

void RouterSim::dropConn(Conn* c, const std::string& why) {
    if (c->dead) return;
    // Set before anything else, so that a nested call for the same connection, reached while
    // others are being told, returns at once.
    c->dead = true;
    if (c->fd >= 0) {
        // What could be written has been; the rest is lost with the peer.
        os_close(c->fd);
        c->fd = -1;
    }
    say(c->label() + " gone: " + why);
    forget(c);
}

void RouterSim::forget(Conn* c) {
    std::vector<Link> ended;
    auto keep = std::stable_partition(links_.begin(), links_.end(),
                                      [&](const Link& l) { return l.requester != c->id && l.provider != c->id; });
    // The ended links leave links_ before anyone is told. Telling the other end can drop that
    // connection too, which changes links_ again, so the loop below runs over its own list.
    ended.assign(keep, links_.end());
    links_.erase(keep, links_.end());
    for (const Link& l : ended) connectionDropped(l, l.requester == c->id);
    services_.erase(std::remove_if(services_.begin(), services_.end(),
                                   [&](const Service& s) { return s.plugin == c->id; }),
                    services_.end());
    for (auto it = rnOwner_.begin(); it != rnOwner_.end();) {
        it = it->second == c->id ? rnOwner_.erase(it) : std::next(it);
    }
}

// Runs last in a step, when none of the step's raw connection pointers are in use any more.
void RouterSim::reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
        it = it->second->dead ? conns_.erase(it) : std::next(it);
    }
}
