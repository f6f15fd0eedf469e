#include "dbserv/simbridge/cadi_client.h"

#include <atomic>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "dbserv/simbridge/cadi_link.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"

cadi_client_options cadi_options = {false, false, CADI_REPLY_PHASE_MS};
int cadi_socket = -1;

namespace {

// A send that moves nothing is tried again, but never without end: a link
// that takes no byte this many times is closed without it.
constexpr int kDisconnectSendAttempts = 16;

// The two texts that show at most 40 characters of a host name keep a '0'
// flag before the precision, which the formatter ignores for a string
// (there is no width to fill) but a compiler's format check refuses; they
// go out through this unchecked path.
void host_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    cadi_vmessage(format, args);
    va_end(args);
}

// What the daemon sent and no exchange has taken yet. A receive asks for
// the whole expected reply at once, so that a small reply's header and
// payload arrive with one call; bytes beyond the reply being read (a
// daemon in lock step sends none) wait here for the next one, as they
// would in the socket. Touched only under the link lock.
constexpr uint32_t kStagingBytes = 8192;
struct staged_input {
    uint8_t bytes[kStagingBytes];
    uint32_t start = 0;
    uint32_t end = 0;
    int socket = -1;  // the socket they came from
};
staged_input staged;

// A daemon serves one client at a time: one that serves another takes a
// new connection (its system queues it) and answers nothing. The first
// reply on a new link is waited for this long only, not the whole phase
// limit, so that the user hears at once that the daemon does not answer.
constexpr int32_t kFirstReplyMs = 3000;
// From the connection until the first reply's header has come.
bool awaiting_first_reply = false;
// "HOST:PORT" of the link, for the user.
char daemon_address[64] = "";

int32_t phase_ms() {
    return awaiting_first_reply && cadi_options.reply_phase_ms > kFirstReplyMs ? kFirstReplyMs
                                                                              : cadi_options.reply_phase_ms;
}

// The receive bound set on the socket, so that each receive waits at most
// for the phase limit without a poll of its own: set at connection, and
// again when the limit has changed since.
int32_t timed_phase_ms = -1;

void bound_receives() {
    timed_phase_ms = phase_ms();
    os_set_receive_timeout(cadi_socket, timed_phase_ms);
}

void close_link() {
    if (cadi_socket >= 0) os_close(cadi_socket);
    cadi_socket = -1;
    staged.start = staged.end = 0;
    awaiting_first_reply = false;
}

// A failed step of the connection: its message, the socket closed.
int32_t connect_failed(const char* format, const char* host, uint16_t port, int error) {
    cadi_message(format, host, std::strerror(error), static_cast<unsigned>(error));
    // The fixed text names no port: say where the daemon was looked for.
    cadi_message("No model daemon at %.30s:%u (the last word of the command line, HOST:PORT; localhost:%u when it "
                 "is left out)",
                 host, static_cast<unsigned>(port), static_cast<unsigned>(CADI_DEFAULT_PORT));
    close_link();
    return 1;
}

// The port after the colon: decimal, 1 to 65535.
bool parse_port(const char* text, uint16_t* port) {
    char* end = nullptr;
    uint64_t v = gen_parse_uint64(text, &end, 10);
    if (end == text || *end != '\0' || *text < '0' || *text > '9' || v == 0 || v > 0xffff) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

int32_t open_link(const char* host, uint16_t port) {
    if (cadi_options.verbose) host_message("Connecting to %0.40s:%u", host, static_cast<unsigned>(port));
    close_link();
    cadi_socket = os_tcp_socket();
    if (cadi_socket < 0) {
        int error = errno;
        cadi_message("socket() returned -1 with error '%.100s' (0x%08x)", std::strerror(error),
                     static_cast<unsigned>(error));
        return 1;
    }
    os_tcp_set_nodelay(cadi_socket);
    uint32_t address = 0;
    int resolved = os_resolve_ipv4(host, &address);
    if (resolved != 0) {
        cadi_message("Unknown hostname '%.30s': %.100s (0x%08x)", host, os_resolve_error_text(resolved),
                     static_cast<unsigned>(resolved));
        close_link();
        return 1;
    }
    if (os_tcp_connect_to(cadi_socket, address, port) != 0)
        return connect_failed("Unable to connect to '%.30s':%.100s (0x%08x)", host, port, errno);
    gen_snprintf(daemon_address, sizeof daemon_address, "%.40s:%u", host, static_cast<unsigned>(port));
    awaiting_first_reply = true;
    bound_receives();
    return 0;
}

// The largest frame (header and request) sent with one call.
constexpr uint32_t kOneSendFrame = 512;

// Sends all n bytes; a failed send prints format (result, error text,
// error number) and answers false.
bool send_part(const void* data, uint32_t n, const char* format) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < n) {
        int64_t sent = os_send(cadi_socket, p + done, n - done);
        if (sent < 0) {
            int error = errno;
            cadi_message(format, static_cast<int>(sent), std::strerror(error), static_cast<unsigned>(error));
            return false;
        }
        done += static_cast<uint32_t>(sent);
    }
    return true;
}

// The reply of one exchange, read from the staged bytes and the socket in
// two phases (the header, then the payload), each within the reply phase
// limit. A receive that moves nothing (the bound ran out) adds nothing;
// the phase ends when its limit has passed between two receives.
class reply_reader {
public:
    // expected: the payload bytes a well-formed reply carries at most
    // (0 when not known): the first receive asks for no more, unless a
    // place for what follows them is given (direct, direct_size): the
    // header's receive then takes up to direct_size more bytes straight
    // into it, so that a large block needs no receive of its own. Under
    // the link lock, before the request goes out.
    void begin(uint32_t expected, uint8_t* direct = nullptr, uint32_t direct_size = 0) {
        expected_ = expected;
        direct_ = direct_size ? direct : nullptr;
        direct_size_ = direct_size;
        direct_at_ = nullptr;
        direct_left_ = 0;
        if (staged.socket != cadi_socket) {
            staged.start = staged.end = 0;
            staged.socket = cadi_socket;
        }
        if (timed_phase_ms != phase_ms()) bound_receives();
    }

    // The 5 header bytes into header. Answers the bytes still missing, or
    // -1 after a receive error or the daemon's close (format printed).
    int64_t header(uint8_t* header, const char* format) {
        start_ = os_monotonic_ms();
        last_ = 0;
        while (staged.end - staged.start < CADI_HEADER_SIZE) {
            if (phase_over()) {
                uint32_t have = staged.end - staged.start;
                std::memcpy(header, staged.bytes + staged.start, have);
                return CADI_HEADER_SIZE - have;
            }
            compact_staging();
            uint64_t ask = CADI_HEADER_SIZE + uint64_t{expected_ ? expected_ : kStagingBytes};
            if (ask > kStagingBytes) ask = kStagingBytes;
            const auto room = static_cast<uint32_t>(ask - staged.end);
            int64_t r = receive(staged.bytes + staged.end, room, format, direct_, direct_ ? direct_size_ : 0);
            if (r < 0) return -1;
            // The bytes past the staging area went to the direct place.
            const uint32_t kept = static_cast<uint64_t>(r) < room ? static_cast<uint32_t>(r) : room;
            staged.end += kept;
            if (static_cast<uint64_t>(r) > kept) {
                direct_at_ = direct_;
                direct_left_ = static_cast<uint32_t>(r - kept);
                direct_ = nullptr;
            }
        }
        std::memcpy(header, staged.bytes + staged.start, CADI_HEADER_SIZE);
        staged.start += CADI_HEADER_SIZE;
        start_ = os_monotonic_ms();
        return 0;
    }

    // The next n payload bytes into `into` (NULL: dropped): the staged
    // ones first, the rest received in place. Answers the bytes still
    // missing when the phase ended, or -1 as header does.
    int64_t take(uint8_t* into, uint32_t n, const char* format) {
        uint32_t got = 0;
        while (got < n) {
            uint32_t have = staged.end - staged.start;
            if (have > 0) {
                uint32_t part = have < n - got ? have : n - got;
                if (into) std::memcpy(into + got, staged.bytes + staged.start, part);
                staged.start += part;
                got += part;
                continue;
            }
            staged.start = staged.end = 0;
            if (direct_left_ > 0) {
                // Received with the header; moved only when they are not
                // where the caller wants them already.
                uint32_t part = direct_left_ < n - got ? direct_left_ : n - got;
                if (into && into + got != direct_at_) std::memmove(into + got, direct_at_, part);
                direct_at_ += part;
                direct_left_ -= part;
                got += part;
                continue;
            }
            if (phase_over()) break;
            int64_t r;
            if (into) {
                r = receive(into + got, n - got, format);
            } else {
                // Counted when it leaves the staging area.
                uint32_t part = n - got < kStagingBytes ? n - got : kStagingBytes;
                r = receive(staged.bytes, part, format);
                if (r > 0) staged.end = static_cast<uint32_t>(r);
                if (r > 0) r = 0;
            }
            if (r < 0) return -1;
            got += static_cast<uint32_t>(r);
        }
        return n - got;
    }

    // The result of the last receive that moved bytes (or failed).
    int64_t last() const { return last_; }

    // After the reply was taken: bytes received past it into the direct
    // place (a daemon in lock step sends none) are staged for the next
    // reply. False when they do not fit (message printed).
    bool keep_past_reply() {
        if (direct_left_ == 0) return true;
        compact_staging();
        if (direct_left_ > kStagingBytes - staged.end) {
            cadi_message("the model daemon sent %u bytes past its reply", direct_left_);
            return false;
        }
        std::memcpy(staged.bytes + staged.end, direct_at_, direct_left_);
        staged.end += direct_left_;
        direct_left_ = 0;
        return true;
    }

private:
    bool phase_over() const { return os_monotonic_ms() - start_ >= phase_ms(); }

    // The staged bytes not yet taken moved to the front of the area.
    static void compact_staging() {
        if (staged.start == 0) return;
        std::memmove(staged.bytes, staged.bytes + staged.start, staged.end - staged.start);
        staged.end -= staged.start;
        staged.start = 0;
    }

    // One receive, into `into` and then `more`: the bytes moved (0 when
    // the bound ran out), or -1.
    int64_t receive(uint8_t* into, uint32_t n, const char* format, uint8_t* more = nullptr, uint32_t more_n = 0) {
        int64_t r = more ? os_recv2(cadi_socket, into, n, more, more_n) : os_recv(cadi_socket, into, n);
        if (r < 0 && os_would_block()) return 0;
        last_ = r;
        if (r < 0) {
            int error = errno;
            cadi_message(format, static_cast<int>(r), std::strerror(error), static_cast<unsigned>(error));
            return -1;
        }
        if (r == 0) {
            cadi_message(format, 0, "the model daemon closed the connection", 0u);
            return -1;
        }
        return r;
    }

    uint32_t expected_ = 0;
    int64_t start_ = 0;
    int64_t last_ = 0;
    // The direct place while unused, and what the header's receive left
    // in it: direct_left_ bytes at direct_at_.
    uint8_t* direct_ = nullptr;
    uint32_t direct_size_ = 0;
    uint8_t* direct_at_ = nullptr;
    uint32_t direct_left_ = 0;
};

// A reply header that does not start a frame: the header and the request
// that it answers are printed byte by byte.
void dump_bad_header(const uint8_t* header, const void* request, uint32_t length) {
    cadi_message("reply header incorrect (0x%02x)!", header[0]);
    for (uint32_t i = 0; i < CADI_HEADER_SIZE; ++i) cadi_message("cadi_reply_header[%d] = 0x%02x", i, header[i]);
    const uint8_t* p = static_cast<const uint8_t*>(request);
    for (uint32_t i = 0; i < length; ++i) cadi_message("cadi_msg[%d] = 0x%02x", i, p[i]);
}

// Requests that may have changed the target so far (cadi_change_generation).
std::atomic<uint64_t> g_change_generation{0};

// The commands that only look at the target; any other may change it.
bool only_looks(uint32_t command) {
    static constexpr uint32_t kLooks[] = {CADI_CMD_MEM_READ, CADI_CMD_REG_READ,          CADI_CMD_REG_IDS,
                                          CADI_CMD_STATUS,   CADI_CMD_TRANSLATE_ADDRESS, CADI_CMD_CPU_LIST,
                                          CADI_CMD_VERSION,  CADI_CMD_CACHE_INFO};
    for (const uint32_t look : kLooks) {
        if (look == command) return true;
    }
    return false;
}

// Sends the request and reads its reply's header. 0: the link lock is
// held (one level) and *size is the payload length, for the caller to
// take with reader and hand to finish_exchange. Otherwise the lock is not
// held and the answer is the exchange's (1, or cadi_link_fatal's). direct:
// see reply_reader::begin.
int32_t start_exchange(const void* request, uint32_t length, uint32_t expected, reply_reader& reader,
                       uint32_t* size, uint8_t* direct = nullptr, uint32_t direct_size = 0) {
    if (cadi_lock() != 0) return 1;
    // Counted before the request goes, under the lock: a read that follows
    // it on any thread sees the count moved.
    if (length < 4 || !only_looks(gen_load_le32(request))) ++g_change_generation;
    reader.begin(expected, direct, direct_size);
    // A small request goes out with its header in one send: sent apart,
    // the header alone wakes the daemon, which then waits again for the
    // rest (a second segment and a second wake-up per command).
    uint8_t frame[kOneSendFrame];
    cadi_put_header(frame, length);
    if (length <= sizeof frame - CADI_HEADER_SIZE) {
        if (length) std::memcpy(frame + CADI_HEADER_SIZE, request, length);
        if (!send_part(frame, CADI_HEADER_SIZE + length, "cadi_start send() returned %d with error '%.100s' (0x%08x)"))
            return cadi_link_fatal();
    } else if (!send_part(frame, CADI_HEADER_SIZE, "cadi_start send() returned %d with error '%.100s' (0x%08x)") ||
               !send_part(request, length, "cadi payload send() returned %d with error '%.100s' (0x%08x)")) {
        return cadi_link_fatal();
    }

    uint8_t reply_header[CADI_HEADER_SIZE] = {};
    int64_t missing = reader.header(reply_header, "reply header recv() returned %d with error '%.100s' (0x%08x)");
    if (missing < 0) return cadi_link_fatal();
    if (missing == CADI_HEADER_SIZE && awaiting_first_reply) {
        cadi_message("the model daemon at %s does not answer (is it serving another client? it serves one at a time)",
                     daemon_address);
        return cadi_link_fatal();
    }
    if (missing > 0) {
        // A daemon that answers nothing at all within the bound (stuck, or
        // serving something that never ends) is said so in plain words:
        // its late reply could be taken for the next one's, so the link
        // cannot be kept.
        if (missing == CADI_HEADER_SIZE) {
            cadi_message("the model daemon at %s sent no reply within %d ms: the link to it is given up",
                         daemon_address, static_cast<int>(phase_ms()));
        }
        // Part of a header cannot be told from the next reply's bytes.
        cadi_message("len may have overflowed len = %d cnt = %d", static_cast<int>(missing),
                     static_cast<int>(reader.last()));
        return cadi_link_fatal();
    }
    if (awaiting_first_reply) {
        // The daemon serves this link: its replies get the whole limit.
        awaiting_first_reply = false;
        bound_receives();
    }
    if (reply_header[0] != CADI_START_BYTE) {
        dump_bad_header(reply_header, request, length);
        return cadi_link_fatal();
    }
    *size = cadi_header_length(reply_header);
    if (*size > CADI_MAX_REPLY) {
        cadi_message("reply of %u bytes from the model daemon is over the limit of %u bytes", *size, CADI_MAX_REPLY);
        return cadi_link_fatal();
    }
    return 0;
}

// After the payload was taken (missing: the bytes that did not come, or
// -1 after a failed receive): releases the lock, or ends in
// cadi_link_fatal.
int32_t finish_exchange(int64_t missing, uint32_t size) {
    if (missing != 0) {
        if (missing > 0)
            cadi_message("reply payload incomplete: %u of %u bytes arrived within %d ms",
                         static_cast<unsigned>(size - missing), size, cadi_options.reply_phase_ms);
        return cadi_link_fatal();
    }
    cadi_unlock();
    return 0;
}

constexpr const char* kPayloadFailed = "reply payload recv() returned %d with error '%.100s' (0x%08x)";

// cadi_transact, whose first receive asks for at most expected payload
// bytes (0: as many as can be staged).
int32_t transact(const void* request, uint32_t length, uint32_t expected, uint8_t** reply, uint32_t* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    reply_reader reader;
    uint32_t size = 0;
    int32_t started = start_exchange(request, length, expected, reader, &size);
    if (started != 0) return started;
    // Every byte is written by the payload read, or the exchange fails.
    auto* buffer = static_cast<uint8_t*>(gen_malloc_hook(1, size ? size : 1));
    if (!buffer) {
        int error = errno;
        cadi_message("unable to allocate reply buffer with error '%.100s' (0x%08x)", std::strerror(error),
                     static_cast<unsigned>(error));
        return cadi_link_fatal();
    }
    int64_t missing = reader.take(buffer, size, kPayloadFailed);
    if (finish_exchange(missing, size) != 0) {
        gen_free_hook(buffer);
        return 1;
    }
    *reply = buffer;
    *reply_length = size;
    return 0;
}

// The reply of one command; released with the object.
struct reply_holder {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t command = 0;

    reply_holder() = default;
    reply_holder(const reply_holder&) = delete;
    reply_holder& operator=(const reply_holder&) = delete;
    ~reply_holder() { gen_free_hook(data); }

    // expected: the payload a well-formed reply carries at most (0: not
    // known).
    bool fetch(const void* request, uint32_t length, uint32_t expected) {
        command = gen_load_le32(request);
        return transact(request, length, expected, &data, &size) == 0;
    }
    bool fetch(const cadi_request& request, uint32_t expected) { return fetch(request.bytes, request.size, expected); }
    bool field(uint32_t offset, uint32_t width, uint64_t* value) const {
        return cadi_reply_field(data, size, offset, width, value);
    }
    // A reply that lacks what the command needs: the stream is still in
    // step, so only this command fails.
    uint32_t too_short(uint32_t needed) const {
        cadi_message("reply to the model daemon's %s command is too short (%u bytes, %u needed)",
                     cadi_command_name(command), size, needed);
        return CADI_EXCHANGE_FAILED;
    }
    uint32_t cut_list() const {
        cadi_message("reply to the model daemon's %s command ends inside its list (%u bytes)",
                     cadi_command_name(command), size);
        return CADI_EXCHANGE_FAILED;
    }
};

struct reply_field {
    uint32_t offset;
    uint32_t width;
    uint64_t* value;
};

// Copies the reply's fixed fields out. When looked_at, a reply with a
// non-zero status answers it and fields that it lacks read 0; a success,
// or a reply whose status is not looked at, must carry every field.
uint32_t take_fields(const reply_holder& reply, const reply_field* fields, size_t n, bool looked_at) {
    uint32_t needed = 1;
    bool complete = reply.size >= 1;
    for (size_t i = 0; i < n; ++i) {
        complete = reply.field(fields[i].offset, fields[i].width, fields[i].value) && complete;
        uint32_t end = CADI_REPLY_DATA + fields[i].offset + fields[i].width;
        if (end > needed) needed = end;
    }
    if (looked_at && reply.size >= 1 && reply.data[0] != 0) return reply.data[0];
    if (!complete) return reply.too_short(needed);
    return looked_at ? reply.data[0] : 0;
}

// A command whose reply carries nothing but its status.
uint32_t status_only(const void* request, uint32_t length) {
    reply_holder reply;
    if (!reply.fetch(request, length, CADI_REPLY_DATA)) return CADI_EXCHANGE_FAILED;
    return take_fields(reply, nullptr, 0, true);
}

uint32_t status_only(const cadi_request& request) { return status_only(request.bytes, request.size); }

// A request with data after its fixed fields, in a buffer of its own.
uint32_t with_data(const cadi_request& head, const void* data, uint64_t data_size, const char* no_memory) {
    uint64_t total = head.size + data_size;
    auto* payload = total <= UINT32_MAX ? static_cast<uint8_t*>(gen_calloc_hook(1, total)) : nullptr;
    if (!payload) {
        cadi_message("%s", no_memory);
        return 1;
    }
    std::memcpy(payload, head.bytes, head.size);
    if (data_size) std::memcpy(payload + head.size, data, data_size);
    uint32_t result = status_only(payload, static_cast<uint32_t>(total));
    gen_free_hook(payload);
    return result;
}

// The three words of a status reply; a fault follows them.
constexpr uint32_t kStatusWords = 12;

// The fault after a status reply's words, when it is there whole (an
// address and a reason ending in a NUL); anything else tells none. The
// reason is cut to the room and keeps printable characters only.
void take_fault(const reply_holder& reply, cadi_fault* fault) {
    uint64_t address = 0;
    if (!reply.field(kStatusWords, 8, &address)) return;
    const uint32_t from = CADI_REPLY_DATA + kStatusWords + 8;
    const auto* text = reply.data + from;
    const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, reply.size - from));
    if (!end) return;
    size_t kept = 0;
    for (const uint8_t* p = text; p < end && kept + 1 < sizeof fault->reason; ++p) {
        fault->reason[kept++] = *p >= 0x20 && *p < 0x7f ? static_cast<char>(*p) : '?';
    }
    fault->reason[kept] = '\0';
    fault->address = address;
    fault->present = true;
}

}  // namespace

int32_t cadi_connect(const char* connection) {
    char* host = gen_strdup(connection ? connection : "localhost");
    if (!host) {
        host_message("Unable to allocate copy of hostname '%0.40s'", connection);
        return 1;
    }
    uint16_t port = CADI_DEFAULT_PORT;
    int32_t result = 1;
    char* colon = std::strchr(host, ':');
    if (colon) *colon = '\0';
    if (colon && !parse_port(colon + 1, &port))
        cadi_message("Invalid port '%.20s' in the model daemon address '%.40s'", colon + 1, connection);
    else
        result = open_link(host, port);
    gen_free_hook(host);
    return result;
}

void cadi_disconnect() {
    if (cadi_socket < 0) return;
    // Under the lock, so that the byte cannot fall inside another
    // thread's exchange.
    bool locked = cadi_lock() == 0;
    const uint8_t bye = CADI_DISCONNECT_BYTE;
    for (int attempt = 0; attempt < kDisconnectSendAttempts; ++attempt) {
        if (os_send(cadi_socket, &bye, 1) != 0) break;
    }
    close_link();
    if (locked) cadi_unlock();
}

int32_t cadi_transact(const void* request, uint32_t length, uint8_t** reply, uint32_t* reply_length) {
    return transact(request, length, 0, reply, reply_length);
}

uint32_t cadi_mem_read(uint32_t core, uint32_t space, uint64_t address, uint32_t count, uint8_t width,
                       void* buffer, uint32_t* taken_out) {
    cadi_request request(CADI_CMD_MEM_READ);
    request.u32(core).u32(space).u64(address).u32(count).u8(width);
    uint64_t wanted = uint64_t{count} * width;
    uint32_t room = wanted > UINT32_MAX - CADI_REPLY_DATA ? UINT32_MAX - CADI_REPLY_DATA : static_cast<uint32_t>(wanted);
    // The status and the bytes before the data; the data go straight into
    // the caller's buffer once the status says they may be taken. A large
    // block is not staged at all: the first receive takes the header and
    // the status into the staging area and as much of the data as has come
    // into the caller's buffer.
    uint8_t head[CADI_REPLY_DATA] = {};
    const bool staged_whole = room <= kStagingBytes - CADI_HEADER_SIZE - CADI_REPLY_DATA;
    uint32_t expected = staged_whole ? CADI_REPLY_DATA + room : CADI_REPLY_DATA;
    uint8_t* direct = staged_whole ? nullptr : static_cast<uint8_t*>(buffer);
    reply_reader reader;
    uint32_t size = 0;
    uint32_t result = CADI_EXCHANGE_FAILED;
    if (taken_out) *taken_out = 0;
    if (start_exchange(request.bytes, request.size, expected, reader, &size, direct, room) == 0) {
        uint32_t head_size = size < CADI_REPLY_DATA ? size : CADI_REPLY_DATA;
        int64_t missing = reader.take(head, head_size, kPayloadFailed);
        uint32_t data = size - head_size;
        uint32_t taken = 0;
        if (missing == 0 && head_size > 0 && head[0] == 0) {
            taken = data < room ? data : room;
            missing = reader.take(static_cast<uint8_t*>(buffer), taken, kPayloadFailed);
        }
        // Data beyond the request, or of a failed read, are not taken.
        if (missing >= 0) {
            int64_t rest = reader.take(nullptr, data - taken, kPayloadFailed);
            missing = rest < 0 ? -1 : missing + rest;
        }
        if (missing == 0 && !reader.keep_past_reply()) missing = -1;
        if (finish_exchange(missing, size) == 0) {
            reply_holder reply;
            reply.command = CADI_CMD_MEM_READ;
            reply.data = head;
            reply.size = size;
            result = take_fields(reply, nullptr, 0, true);
            reply.data = nullptr;  // not the holder's own
        }
        if (taken_out) *taken_out = result == 0 ? taken : 0;
    }
    if (result == CADI_EXCHANGE_FAILED)
        cadi_message("mem_read( %d, %d, 0x%llx, 0x%08x, %d)", core, space, static_cast<unsigned long long>(address),
                     count, width);
    return result;
}

uint32_t cadi_mem_write(uint32_t core, uint32_t space, uint64_t address, uint32_t count, uint8_t width,
                        const void* data) {
    cadi_request head(CADI_CMD_MEM_WRITE);
    head.u32(core).u32(space).u64(address).u32(count).u8(width);
    return with_data(head, data, uint64_t{count} * width, "Unable to allocate cadi_msg for cadi_mem_write.");
}

uint32_t cadi_reg_read(uint32_t core, uint32_t group, uint32_t index, uint32_t* count, uint64_t* values) {
    cadi_request request(CADI_CMD_REG_READ);
    request.u32(core).u32(group).u32(index).u32(*count);
    reply_holder reply;
    if (!reply.fetch(request, CADI_REPLY_DATA + 8 * (*count < 64 ? *count : 64))) return CADI_EXCHANGE_FAILED;
    uint32_t result = take_fields(reply, nullptr, 0, true);
    if (result == 0) *count = cadi_take_registers(reply.data, reply.size, values, *count);
    return result;
}

uint32_t cadi_reg_write(uint32_t core, uint32_t group, uint32_t index, uint32_t count, const uint64_t* values) {
    cadi_request head(CADI_CMD_REG_WRITE);
    head.u32(core).u32(group).u32(index).u32(count);
    // The values go out little-endian whatever the host's order.
    uint64_t bytes = uint64_t{count} * 8;
    auto* wire = bytes <= UINT32_MAX ? static_cast<uint8_t*>(gen_calloc_hook(1, bytes ? bytes : 1)) : nullptr;
    if (!wire) {
        cadi_message("Unable to allocate cadi_msg for cadi_reg_write.");
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        gen_store_le32(wire + 8 * i, static_cast<uint32_t>(values[i]));
        gen_store_le32(wire + 8 * i + 4, static_cast<uint32_t>(values[i] >> 32));
    }
    uint32_t result = with_data(head, wire, bytes, "Unable to allocate cadi_msg for cadi_reg_write.");
    gen_free_hook(wire);
    return result;
}

uint32_t cadi_reg_ids(uint32_t core, uint32_t group, cadi_reg_entry** entries, uint32_t* count) {
    *entries = nullptr;
    *count = 0;
    cadi_request request(CADI_CMD_REG_IDS);
    request.u32(core).u32(group).u32(0);
    reply_holder reply;
    if (!reply.fetch(request, 0)) return CADI_EXCHANGE_FAILED;
    uint32_t result = take_fields(reply, nullptr, 0, true);
    if (result != 0) return result;
    uint32_t failed_at = 0;
    switch (cadi_decode_reg_ids(reply.data, reply.size, group, entries, count, &failed_at)) {
    case CADI_DECODED:
        break;
    case CADI_DECODE_TRUNCATED:
        return reply.cut_list();
    default:
        *count = 0;
        return 1;
    }
    if (cadi_options.print_regs) {
        for (uint32_t i = 0; i < *count; ++i) {
            const cadi_reg_entry& e = (*entries)[i];
            gen_fprintf(stdout, "Register %s: group %u index %u width %u\n", e.name, e.group, e.index,
                        static_cast<unsigned>(e.width));
        }
    }
    return 0;
}

namespace {
std::atomic<uint64_t> g_run_generation{0};
}  // namespace

uint64_t cadi_run_generation() { return g_run_generation.load(); }

uint64_t cadi_change_generation() { return g_change_generation.load(); }

uint32_t cadi_singlestep(uint32_t core, uint8_t mode) {
    ++g_run_generation;
    cadi_request request(CADI_CMD_SINGLESTEP);
    return status_only(request.u32(core).u8(mode));
}

uint32_t cadi_run(uint32_t core) {
    ++g_run_generation;
    cadi_request request(CADI_CMD_RUN);
    return status_only(request.u32(core));
}

uint32_t cadi_halt(uint32_t core) {
    cadi_request request(CADI_CMD_HALT);
    return status_only(request.u32(core));
}

uint32_t cadi_swbp_set(uint32_t core, uint32_t space, uint64_t address, uint32_t* id) {
    cadi_request request(CADI_CMD_SWBP_SET);
    request.u32(core).u32(space).u64(address);
    reply_holder reply;
    if (!reply.fetch(request, CADI_REPLY_DATA + 4)) return CADI_EXCHANGE_FAILED;
    uint64_t v = 0;
    const reply_field fields[] = {{0, 4, &v}};
    uint32_t result = take_fields(reply, fields, 1, true);
    *id = static_cast<uint32_t>(v);
    return result;
}

uint32_t cadi_swbp_clear(uint32_t core, uint32_t id) {
    cadi_request request(CADI_CMD_SWBP_CLEAR);
    return status_only(request.u32(core).u32(id));
}

uint32_t cadi_status(uint32_t core, uint32_t* run_state, uint32_t* stop_word, uint32_t* event_word,
                     cadi_fault* fault) {
    cadi_request request(CADI_CMD_STATUS);
    request.u32(core).u32(0);
    reply_holder reply;
    if (fault) *fault = cadi_fault{};
    if (!reply.fetch(request, CADI_REPLY_DATA + kStatusWords + 8 + sizeof fault->reason)) return CADI_EXCHANGE_FAILED;
    uint64_t v[3] = {};
    const reply_field fields[] = {{0, 4, &v[0]}, {4, 4, &v[1]}, {8, 4, &v[2]}};
    uint32_t result = take_fields(reply, fields, 3, true);
    *run_state = static_cast<uint32_t>(v[0]);
    *stop_word = static_cast<uint32_t>(v[1]);
    *event_word = static_cast<uint32_t>(v[2]);
    if (fault && result == 0) take_fault(reply, fault);
    return result;
}

uint32_t cadi_reset(uint32_t core, uint32_t mode) {
    qipc_proxy_stop(0, "target reset");
    ++g_run_generation;
    cadi_request request(CADI_CMD_RESET);
    return status_only(request.u32(core).u32(mode));
}

uint32_t cadi_translate_address(uint32_t core, uint8_t first, uint8_t second, uint64_t address, uint8_t* space,
                                uint64_t* translated) {
    cadi_request request(CADI_CMD_TRANSLATE_ADDRESS);
    request.u32(core).u8(first).u8(second).u8(1).u64(address);
    reply_holder reply;
    if (!reply.fetch(request, CADI_REPLY_DATA + 9)) return CADI_EXCHANGE_FAILED;
    uint64_t s = 0;
    const reply_field fields[] = {{0, 1, &s}, {1, 8, translated}};
    uint32_t result = take_fields(reply, fields, 2, true);
    *space = static_cast<uint8_t>(s);
    return result;
}

uint32_t cadi_cpu_list(cadi_cpu_entry** entries, uint32_t* count) {
    *entries = nullptr;
    *count = 0;
    cadi_request request(CADI_CMD_CPU_LIST);
    reply_holder reply;
    if (!reply.fetch(request, 0)) return CADI_EXCHANGE_FAILED;
    uint32_t failed_at = 0;
    switch (cadi_decode_cpu_list(reply.data, reply.size, entries, count, &failed_at)) {
    case CADI_DECODED:
        return 0;
    case CADI_DECODE_TRUNCATED:
        return reply.cut_list();
    case CADI_DECODE_NO_LIST:
        cadi_message("Unable to allocate %d cpu_list.", static_cast<int>(*count));
        break;
    case CADI_DECODE_NO_NAME:
        cadi_message("Unable to allocate %d name.", static_cast<int>(failed_at));
        break;
    }
    *count = 0;
    return 1;
}

uint32_t cadi_version(uint32_t* version) {
    cadi_request request(CADI_CMD_VERSION);
    reply_holder reply;
    *version = 0;
    if (!reply.fetch(request, CADI_REPLY_DATA + 4)) return CADI_EXCHANGE_FAILED;
    uint64_t v = 0;
    const reply_field fields[] = {{0, 4, &v}};
    uint32_t result = take_fields(reply, fields, 1, false);
    if (result == 0) *version = static_cast<uint32_t>(v);
    return result;
}

uint32_t cadi_cache_info(uint32_t core, uint32_t mode, cadi_cache_params* params) {
    cadi_request request(CADI_CMD_CACHE_INFO);
    request.u32(core).u32(mode);
    reply_holder reply;
    if (!reply.fetch(request, CADI_REPLY_DATA + 7)) return CADI_EXCHANGE_FAILED;
    uint64_t v[4] = {};
    const reply_field fields[] = {{0, 2, &v[0]}, {2, 2, &v[1]}, {4, 2, &v[2]}, {6, 1, &v[3]}};
    uint32_t result = take_fields(reply, fields, 4, true);
    if (result != 0) return result;
    params->line_size = static_cast<uint16_t>(v[0]);
    params->tag_bits = static_cast<uint16_t>(v[1]);
    params->associativity = static_cast<uint16_t>(v[2]);
    params->write_through = static_cast<uint8_t>(v[3]);
    return 0;
}
