// The probe run-mode proxy: descriptor, channel, main loop, client
// registry and sockets. The built-in clients are in qipc_proxy_clients.cpp.
#include "qipc-target-proxy/qipc_target_proxy.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_info.h"
#include "shared/os/os_socket_step.h"
#include "shared/os/os_time.h"

namespace {

// Finds a descriptor in target memory through the host callbacks, opens a channel from it and
// moves messages between that channel and the registered clients. The main loop drives a state
// from CONNECTING through RESET and ESTABLISHED to RUNNING, and back when the descriptor or the
// channel changes; channel events set state and flags that the loop acts on. The channel's cache
// reaches the target through the same callbacks, and a failed access stays in c->error and ends
// the loop. The order of calls is qipc_proxy_control_init, qipc_proxy_main_loop, qipc_proxy_close.
constexpr uint8_t kMagicValid[4] = {'j', 'I', 'P', 'C'};
constexpr uint8_t kMagicPlaceholder[4] = {'b', 'D', 'B', 'G'};
constexpr uint8_t kMagicNoChannel[4] = {0x95, 0xB6, 0xAF, 0xBC};
constexpr uint32_t kMinimumWindow = 192;
constexpr uint32_t kCacheBytes = 0x100000;
constexpr uint32_t kTransferLimit = QIPC_PROXY_TRANSFER_BYTES;
constexpr uint32_t kLoopback = 0x7F000001;

uint32_t be32(const uint8_t* p) { return qipc_get_be32(p); }
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
void put_be32(uint8_t* p, uint32_t v) { qipc_put_be32(p, v); }

uint64_t descriptor_address(const qipc_proxy_control* c) { return pb_value_get_word64(c->descriptor_address, 0, 0); }

// Monotonic now.
qipc_time now() {
    os_timeval t{};
    os_time_now(&t);
    return {t.seconds, t.microseconds};
}

// Carries whole seconds out of the microseconds, as later() compares field by field: 1 s 900000 us
// plus 0 s 200000 us gives 2 s 100000 us.
qipc_time add(qipc_time a, qipc_time b) {
    qipc_time r{a.seconds + b.seconds, a.microseconds + b.microseconds};
    while (r.microseconds >= 1000000) {
        r.microseconds -= 1000000;
        ++r.seconds;
    }
    return r;
}

bool later(qipc_time a, qipc_time b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.microseconds > b.microseconds;
}

bool zero_period(const qipc_proxy_control* c) { return c->poll_period.seconds == 0 && c->poll_period.microseconds == 0; }

void schedule_poll(qipc_proxy_control* c) { c->next_poll = add(now(), c->poll_period); }

// A due poll moves the next poll time.
bool take_due_poll(qipc_proxy_control* c) {
    // With a zero period no poll is ever due, so the descriptor is not read again while the state
    // is RUNNING.
    if (zero_period(c)) return false;
    qipc_time t = now();
    if (!later(t, c->next_poll)) return false;
    // Counted from the present time, not from the missed one: due at 10.0 s with a period of 0.5 s
    // and asked at 12.3 s, the next poll is at 12.8 s, with no burst to catch up.
    c->next_poll = add(t, c->poll_period);
    return true;
}

// Text beyond 255 characters is cut. An error also changes the state: to ERROR when the host has
// an error callback, to ERROR_LOCAL when the text goes to stderr.
void vreport(qipc_proxy_control* c, bool error, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    if (error) std::snprintf(c->last_error, sizeof c->last_error, "%s", text);
    void (*entry)(void*, const char*) = nullptr;
    if (c->callbacks) entry = error ? c->callbacks->error : c->callbacks->info;
    if (entry) {
        entry(c->host, text);
        if (error) c->state = QIPCTP_ERROR;
    } else {
        std::fputs(text, stderr);
        std::fputc('\n', stderr);
        if (error) c->state = QIPCTP_ERROR_LOCAL;
    }
}

// The system's text for the last socket error, trailing white space
// removed.
const char* socket_error_text(char* out, size_t size) {
    // Read before another call can change errno.
    int e = errno;
    const char* text = e ? std::strerror(e) : nullptr;
    if (!text || !*text) {
        std::snprintf(out, size, "(Unknown error 0x%x)", static_cast<unsigned>(e));
        return out;
    }
    std::snprintf(out, size, "%s", text);
    size_t n = std::strlen(out);
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == '\t')) out[--n] = 0;
    return out;
}

// Accepts a control without a channel, so it can run twice. With the pointer null,
// qipc_client_send answers QIPC_ERR_NOT_UP.
void destroy_channel(qipc_proxy_control* c) {
    if (c->channel) qipc_channel_destroy(c->channel);
    c->channel = nullptr;
    c->cache = nullptr;
}

// Splits the interrupt text at "\n" into one allocation: the pointer list
// and, after it, the text.
char** split_commands(const uint8_t* field) {
    // A full field need not end in a zero byte, hence the bounded length.
    size_t length = strnlen(reinterpret_cast<const char*>(field), QIPC_DESCRIPTOR_INTERRUPT_BYTES);
    if (length == 0) return nullptr;
    size_t lines = 1;
    for (size_t i = 0; i < length; ++i) lines += field[i] == '\n';
    // One pointer more than lines, for the null that ends the list. With 8-byte pointers, the 7
    // characters of "halt", newline, "go" take 24 bytes of pointers and 8 of text, and yield
    // "halt", "go", null. A trailing newline adds an empty last command.
    size_t pointers = (lines + 1) * sizeof(char*);
    auto* block = static_cast<char**>(gen_calloc_hook(1, pointers + length + 1));
    if (!block) return nullptr;
    char* text = reinterpret_cast<char*>(block) + pointers;
    std::memcpy(text, field, length);
    size_t n = 0;
    block[n++] = text;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            text[i] = 0;
            block[n++] = text + i + 1;
        }
    }
    block[n] = nullptr;
    return block;
}

// Cache host table entries (context: the control).
qipc_proxy_control* self(void* context) { return static_cast<qipc_proxy_control*>(context); }

// The cache hands over the bytes of its line (not the buffer handle): the
// host entries take a byte value, so the bytes travel through the
// control's transfer value.
int target_access(qipc_proxy_control* c, uint64_t address, void* bytes_at, uint32_t bytes, bool write) {
    // The first host failure sticks: later accesses answer it without calling the host.
    if (c->error) return c->error;
    pb_value* value = c->transfer;
    uint16_t count = pb_value_count(value);
    if (count < bytes) return 1;
    uint8_t storage[PB_VALUE_HEADER_BYTES + 8];
    pb_value* where = pb_value_init_u64(storage, 1);
    pb_value_set_word64(where, 0, 0, address);
    auto entry = write ? c->callbacks->write : c->callbacks->read;
    // The count tells the host entry the size of this access. It is put back below, or the next
    // larger access would fail the capacity test above.
    pb_value_set_count(value, static_cast<uint16_t>(bytes));
    if (write) std::memcpy(pb_value_data(value), bytes_at, bytes);
    int result = entry ? entry(c->host, where, value) : 1;
    // The cache's line is written only after a successful read, so a failure leaves it as it was.
    if (!write && result == 0) std::memcpy(bytes_at, pb_value_data(value), bytes);
    pb_value_set_count(value, count);
    c->error = result;
    return result;
}

int target_read(void* context, uint64_t address, void* buffer, uint32_t bytes) {
    return target_access(self(context), address, buffer, bytes, false);
}
int target_write(void* context, uint64_t address, void* buffer, uint32_t bytes) {
    return target_access(self(context), address, buffer, bytes, true);
}

// The cache host's notify entry: hands the descriptor's command list to the host. Without commands
// or a callback it does nothing, and a failing command becomes the sticky error.
void interrupt(void* context) {
    qipc_proxy_control* c = self(context);
    if (c->interrupt_commands && !c->error && c->callbacks->command) {
        c->error = c->callbacks->command(c->host, c->interrupt_commands);
    }
}

bool keep_going(qipc_proxy_control* c, bool full);

// Uses the short check, because the full one may destroy and reopen the channel on whose behalf
// the cache is asking.
bool access_check(void* context) {
    qipc_proxy_control* c = self(context);
    return !c->error && keep_going(c, false);
}

void* allocate(void*, size_t count, size_t size) { return gen_calloc_hook(count, size); }
void release(void*, void* block) { gen_free_hook(block); }
void* allocate_buffer(void*, size_t bytes) {
    // A value's element count is 16 bits wide, so a larger buffer is refused instead of having its
    // size cut.
    return bytes <= 0xFFFF ? pb_value_new_bits(8, static_cast<uint32_t>(bytes)) : nullptr;
}
uint8_t* buffer_data(void*, void* buffer) { return pb_value_data(static_cast<pb_value*>(buffer)); }

// Channel events.
void on_connected(void* context) {
    qipc_proxy_control* c = self(context);
    // A state from STOPPED on is not left again by a late event. The clients hear of the
    // connection from the main loop, not from here.
    if (c->state < QIPCTP_STOPPED) c->state = QIPCTP_ESTABLISHED;
}
void on_space(void* context) { self(context)->space_available = true; }
// Lets the main loop receive, and makes select_timeout_us answer 0, until a receive finds the
// channel empty.
void on_data(void* context) { self(context)->data_available = true; }
void on_reset(void* context) {
    qipc_proxy_control* c = self(context);
    // Warns on the change to RESET only, not on repeated events.
    if (c->state != QIPCTP_RESET && c->state < QIPCTP_STOPPED) {
        c->state = QIPCTP_RESET;
        qipc_proxy_print(c, "WARNING: QIPC Channel Reset");
    }
}
constexpr qipc_channel_events kEvents = {on_connected, on_space, on_data, on_reset};

int32_t open_channel(qipc_proxy_control* c) {
    const uint8_t* d = pb_value_data(c->read_buffer);
    // Later reads are compared with this copy, so it is replaced only when a channel is about to
    // be opened from it.
    std::memcpy(c->descriptor, d, QIPC_DESCRIPTOR_BYTES);
    // The flags field is read from version 2 on; an earlier descriptor counts as having none set.
    c->flags = c->version >= 2 ? be32(c->descriptor + QIPC_DESC_FLAGS) : 0;
    gen_replace_owned(&c->interrupt_commands, split_commands(c->descriptor + QIPC_DESC_INTERRUPT));
    uint64_t read_address = be64(c->descriptor + QIPC_DESC_READ_ADDRESS);
    uint64_t write_address = be64(c->descriptor + QIPC_DESC_WRITE_ADDRESS);
    uint32_t read_size = be32(c->descriptor + QIPC_DESC_READ_SIZE);
    uint32_t write_size = be32(c->descriptor + QIPC_DESC_WRITE_SIZE);
    // One byte longer than the field, so a full field still has a terminator when printed.
    char interrupt_text[QIPC_DESCRIPTOR_INTERRUPT_BYTES + 1] = {};
    std::memcpy(interrupt_text, c->descriptor + QIPC_DESC_INTERRUPT, QIPC_DESCRIPTOR_INTERRUPT_BYTES);
    qipc_proxy_print(c, "Connecting to QipcTarget:\n");
    qipc_proxy_print(c, "    read      0x%llx+0x%x\n", static_cast<unsigned long long>(read_address), read_size);
    qipc_proxy_print(c, "    write     0x%llx+0x%x\n", static_cast<unsigned long long>(write_address), write_size);
    qipc_proxy_print(c, "    interrupt %s\n", interrupt_text[0] ? interrupt_text : "<NONE>");
    qipc_result r = qipc_channel_create_mapped(&c->cache_host, c, &kEvents, read_address, read_size, write_address,
                                               write_size, kCacheBytes, &c->cache, &c->channel);
    if (r == QIPC_OK) {
        // Created is not yet connected: the state waits in RESET until on_connected arrives.
        c->state = QIPCTP_RESET;
        return 0;
    }
    c->channel = nullptr;
    c->cache = nullptr;
    // Creation can fail without a failed host access, and the error must be non-zero for later
    // accesses to be refused.
    if (!c->error) c->error = 1;
    qipc_proxy_report_error(c, "ERROR creating QIPC channel (#%d)", static_cast<int>(r));
    return 1;
}

bool check_descriptor(qipc_proxy_control* c) {
    // Up to RESET the descriptor is read on each full check, in RUNNING only when a poll is due,
    // and in ESTABLISHED not at all.
    bool early = c->state >= QIPCTP_INIT && c->state <= QIPCTP_RESET;
    if (!early && !(c->state == QIPCTP_RUNNING && take_due_poll(c))) return true;
    int32_t r = qipc_read_target_descriptor(c);
    if (r == QIPC_DESC_READ_FAILED) return false;
    if (r == QIPC_DESC_NO_CHANNEL) {
        if (c->callbacks->unsupported_target) c->callbacks->unsupported_target(c->host);
        qipc_proxy_report_error(c, "Probe Run Mode Proxy exiting because target does not support QipcTarget.\n");
        return false;
    }
    // The open channel no longer matches the target. A new descriptor falls through and is opened
    // in this same call; an invalid one leaves the proxy waiting in CONNECTING.
    if ((r == QIPC_DESC_NEW || r == QIPC_DESC_WAIT) && c->state >= QIPCTP_RESET && c->state <= QIPCTP_RUNNING) {
        qipc_proxy_print(c, "Target Descriptor Changed. Restarting Proxy...");
        c->state = QIPCTP_CONNECTING;
        destroy_channel(c);
        if (r == QIPC_DESC_WAIT) {
            schedule_poll(c);
            return true;
        }
    }
    // SAME counts too: when a valid descriptor disappears for a while and returns unchanged, it
    // still matches the stored copy although its channel was destroyed.
    if (c->state < QIPCTP_RESET && (r == QIPC_DESC_NEW || r == QIPC_DESC_SAME)) {
        if (open_channel(c) != 0) return false;
    }
    schedule_poll(c);
    return true;
}

// The host ends the proxy by answering 0 from check_stop. The main loop passes full and so may
// restart the channel; access_check only learns whether to go on.
bool keep_going(qipc_proxy_control* c, bool full) {
    if (c->callbacks->check_stop && c->callbacks->check_stop(c->host) == 0) return false;
    if (c->error || c->state > QIPCTP_RUNNING) return false;
    if (full) return check_descriptor(c);
    if (!take_due_poll(c)) return true;
    if (qipc_read_target_descriptor(c) == QIPC_DESC_SAME) return true;
    // A changed descriptor is for the full check to act on: the poll stays
    // due for it. Taken here, the next target access would take the next
    // one too, and while the channel is busy the change would never be
    // acted on (every access refused, the channel never restarted).
    c->next_poll = {0, 0};
    return false;
}

long client_index(const qipc_proxy_control* c, const qipc_client* client) {
    for (size_t i = 0; i < c->clients.count; ++i) {
        if (c->clients.items[i] == client) return static_cast<long>(i);
    }
    return -1;
}

long socket_index(const qipc_proxy_control* c, const qipc_socket* s) {
    for (size_t i = 0; i < c->sockets.count; ++i) {
        if (c->sockets.items[i] == s) return static_cast<long>(i);
    }
    return -1;
}

qipc_client* client_at(const qipc_proxy_control* c, size_t i) { return static_cast<qipc_client*>(c->clients.items[i]); }
qipc_socket* socket_at(const qipc_proxy_control* c, size_t i) { return static_cast<qipc_socket*>(c->sockets.items[i]); }

uint32_t in_sets_count(const qipc_proxy_control* c) {
    uint32_t n = 0;
    for (size_t i = 0; i < c->sockets.count; ++i) n += socket_at(c, i)->in_sets;
    return n;
}

int32_t select_timeout_us(const qipc_proxy_control* c, uint32_t idle) {
    // After activity, or with data known to be waiting, the sockets are polled without a wait.
    if (idle == 0 || c->data_available) return 0;
    // The wait doubles every 8 idle passes: idle 1 to 7 gives 100000 >> 12 = 24 us, 8 gives 48 us,
    // 88 gives 50000 us, and from 96 on it stays at 100000 us.
    int32_t us = idle / 8 < 12 ? 100000 >> (12 - idle / 8) : 100000;
    for (size_t i = 0; i < c->clients.count; ++i) {
        const qipc_client* client = client_at(c, i);
        int64_t preferred = int64_t{client->timeout_seconds} * 1000000 + client->timeout_microseconds;
        // A client can only shorten the wait: 4000 us takes effect once the backoff exceeds it,
        // 500000 us never does. Zero or less states no preference.
        if (preferred > 0 && preferred < us) us = static_cast<int32_t>(preferred);
    }
    return us;
}

// One poll over the registered sockets and the dispatch of what it found;
// answers the number of sockets that had events.
int dispatch_sockets(qipc_proxy_control* c, int32_t timeout_us) {
    // Entries may close, free or open sockets while events are handed out, so the list is copied
    // first and a socket is looked up again before it is used.
    size_t n = c->sockets.count;
    qipc_socket* snapshot[QIPC_PROXY_MAX_SOCKETS];
    os_pollfd fds[QIPC_PROXY_MAX_SOCKETS];
    uint32_t used = 0;
    for (size_t i = 0; i < n && used < QIPC_PROXY_MAX_SOCKETS; ++i) {
        qipc_socket* s = socket_at(c, i);
        if (!s->in_sets) continue;
        snapshot[used] = s;
        fds[used] = {s->handle, static_cast<int16_t>((s->want_read ? OS_POLL_IN : 0) | (s->want_write ? OS_POLL_OUT : 0) | OS_POLL_PRI), 0};
        ++used;
    }
    // Poll counts milliseconds: a short non-zero wait becomes 1 ms.
    int32_t ms = timeout_us == 0 ? 0 : (timeout_us + 999) / 1000;
    // With nothing to poll the wait still has to happen, or the main loop would spin.
    int ready = used ? os_poll(fds, used, ms) : (os_sleep_ms(ms), 0);
    if (ready <= 0) return 0;
    for (uint32_t i = 0; i < used; ++i) {
        qipc_socket* s = snapshot[i];
        int16_t ev = fds[i].revents;
        // The lookup compares pointers only and comes before s->handle is read, since an earlier
        // entry may have freed the socket. A different handle means the object was closed and
        // opened again, so the event is not its own.
        if (!ev || socket_index(c, s) < 0 || s->handle != fds[i].fd) continue;
        // Hang-up and error count as readable, so that the read entry finds the end of the stream;
        // a socket without a read entry is closed.
        bool readable = s->want_read && (ev & (OS_POLL_IN | OS_POLL_HUP | OS_POLL_ERR));
        bool writable = s->want_write && (ev & (OS_POLL_OUT | OS_POLL_ERR));
        bool exceptional = (ev & (OS_POLL_PRI | OS_POLL_NVAL)) != 0;
        bool close = false;
        if (readable) close = !s->funcs || !s->funcs->read || s->funcs->read(c, s) != 0;
        if (!close && writable && socket_index(c, s) >= 0) {
            // A write request is good for one call. An entry with bytes left asks again, as
            // usage_flush does.
            s->want_write = false;
            close = s->funcs->write && s->funcs->write(c, s) != 0;
        }
        // Without an exception entry, urgent data or an invalid handle closes the socket.
        if (!close && exceptional && socket_index(c, s) >= 0) {
            if (s->funcs && s->funcs->exception) s->funcs->exception(c, s);
            else close = true;
        }
        if (close && socket_index(c, s) >= 0) qipc_socket_close(c, s);
    }
    return ready;
}

}  // namespace

// Covers only the bytes in front of the check field. Each step multiplies by 33 and adds a byte,
// modulo 2^32: from 5381, a first byte of 1 gives 177574.
uint32_t qipc_descriptor_check(const uint8_t* d) {
    uint32_t h = 5381;
    for (uint32_t i = 0; i < QIPC_DESC_CHECK; ++i) h = h * 33 + d[i];
    return h;
}

bool qipc_descriptor_valid(const uint8_t* d) {
    if (std::memcmp(d, kMagicValid, 4) != 0 || be32(d + QIPC_DESC_CHECK) != qipc_descriptor_check(d)) return false;
    uint64_t addresses[2] = {be64(d + QIPC_DESC_READ_ADDRESS), be64(d + QIPC_DESC_WRITE_ADDRESS)};
    uint32_t sizes[2] = {be32(d + QIPC_DESC_READ_SIZE), be32(d + QIPC_DESC_WRITE_SIZE)};
    for (int i = 0; i < 2; ++i) {
        // Sizes 192 and 256 pass, while 128 is too small and 200 is no multiple of 64.
        if (addresses[i] == 0 || sizes[i] % 64 != 0 || sizes[i] < kMinimumWindow) return false;
        // Written as a subtraction so that nothing overflows: at address 0xFFFFFFFFFFFFFF40 the
        // right side is 191, so a size of 192 ends on the very last address and 256 is refused.
        if (sizes[i] - 1 > ~uint64_t{0} - addresses[i]) return false;  // the last byte wraps
    }
    return true;
}

// Builds a descriptor whose check matches but whose magic is not the valid one, so
// qipc_read_target_descriptor answers QIPC_DESC_WAIT for it. The check is computed last, over the
// finished bytes in front of it.
void qipc_descriptor_placeholder(uint8_t* d) {
    std::memset(d, 0, QIPC_DESCRIPTOR_BYTES);
    std::memcpy(d, kMagicPlaceholder, 4);
    put_be32(d + QIPC_DESC_VERSION, 2);
    put_be32(d + QIPC_DESC_CHECK, qipc_descriptor_check(d));
}

// Has to run before the host fills in its own values, as it overwrites callbacks, ports and poll
// period. Afterwards the control holds pointers into itself (address value, buffers, cache
// context), so it must not be moved or copied.
int32_t qipc_proxy_control_init(qipc_proxy_control* c) {
    // The control holds atomics: clear it field by field.
    static const qipc_host_callbacks kNone{};
    c->host = nullptr;
    // A table of null entries instead of a null pointer, so that tests such as c->callbacks->read
    // work before a host sets its own.
    c->callbacks = &kNone;
    c->descriptor_address = pb_value_init_u64(c->address_storage, 1);
    c->poll_period = {0, 0};
    c->forward_host = nullptr;
    c->zeblo_port = 0;
    c->usagescope_port = QIPC_USAGESCOPE_DEFAULT_PORT;
    c->state = QIPCTP_INIT;
    c->error = 0;
    c->last_error[0] = '\0';
    std::memset(c->descriptor, 0, sizeof c->descriptor);
    c->read_buffer = pb_value_init(c->read_storage, 8, QIPC_DESCRIPTOR_BYTES, 0);
    c->transfer = pb_value_init(c->transfer_storage, 8, QIPC_PROXY_TRANSFER_BYTES, 0);
    c->version = 0;
    c->flags = 0;
    c->interrupt_commands = nullptr;
    c->cache_host = qipc_cache_host{};
    c->cache_host.context = c;
    c->cache_host.notify = interrupt;
    c->cache_host.access_check = access_check;
    c->cache_host.read = target_read;
    c->cache_host.write = target_write;
    c->cache_host.allocate = allocate;
    c->cache_host.free = release;
    c->cache_host.allocate_buffer = allocate_buffer;
    c->cache_host.free_buffer = release;
    c->cache_host.buffer_data = buffer_data;
    c->cache_host.limit_unused0 = kTransferLimit;
    c->cache_host.read_limit = kTransferLimit;
    c->cache_host.limit_unused2 = kTransferLimit;
    c->cache_host.write_limit = kTransferLimit;
    c->cache = nullptr;
    c->channel = nullptr;
    c->restart_pass = false;
    c->next_poll = {0, 0};
    dynamic_array_init(&c->clients);
    dynamic_array_init(&c->sockets);
    c->data_available = false;
    c->space_available = false;
    c->sent_in_pass = 0;
    c->zeblo_bound_port.store(0);
    c->usagescope_bound_port.store(0);
    return 0;
}

// Always answers 1, so a caller can report and fail in one return statement.
int32_t qipc_proxy_report_error(qipc_proxy_control* c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(c, true, format, args);
    va_end(args);
    return 1;
}

void qipc_proxy_print(qipc_proxy_control* c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(c, false, format, args);
    va_end(args);
}

int32_t qipc_read_target_descriptor(qipc_proxy_control* c) {
    // The first read moves the state on, so these lines are printed once per initialised control.
    if (c->state == QIPCTP_INIT) {
        qipc_proxy_print(c, "Probe Run Mode Proxy Connecting...");
        qipc_proxy_print(c, "Target Descriptor Address 0x%llxp", static_cast<unsigned long long>(descriptor_address(c)));
        c->state = QIPCTP_CONNECTING;
    }
    pb_value_set_count(c->read_buffer, QIPC_DESCRIPTOR_BYTES);
    int r = c->callbacks->read ? c->callbacks->read(c->host, c->descriptor_address, c->read_buffer) : 1;
    if (r != 0) {
        // A state already at an error is not reported a second time.
        if (c->state < QIPCTP_ERROR) {
            qipc_proxy_report_error(c, "ERROR Reading Target Descriptor address 0x%llx",
                                    static_cast<unsigned long long>(descriptor_address(c)));
        }
        // keep_going and target_access both test this error; an earlier one is kept.
        if (!c->error) c->error = r;
        return QIPC_DESC_READ_FAILED;
    }
    const uint8_t* d = pb_value_data(c->read_buffer);
    bool check_ok = be32(d + QIPC_DESC_CHECK) == qipc_descriptor_check(d);
    // Tested before validity, because this magic fails qipc_descriptor_valid and would be answered
    // as QIPC_DESC_WAIT.
    if (check_ok && std::memcmp(d, kMagicNoChannel, 4) == 0) return QIPC_DESC_NO_CHANNEL;
    if (!qipc_descriptor_valid(d)) return QIPC_DESC_WAIT;
    uint32_t version = be32(d + QIPC_DESC_VERSION);
    // Later versions are treated as 2: 1 stays 1, 5 becomes 2.
    c->version = version < 2 ? version : 2;
    // The stored copy changes only in open_channel, so a new descriptor answers NEW until it is
    // opened. The copy starts zeroed, which makes the first valid descriptor NEW.
    return std::memcmp(d, c->descriptor, QIPC_DESCRIPTOR_BYTES) != 0 ? QIPC_DESC_NEW : QIPC_DESC_SAME;
}

// The main loop returns without destroying the channel, so this call has to follow it. A state
// from STOPPED on is kept, so an earlier outcome stays readable.
void qipc_proxy_close(qipc_proxy_control* c) {
    destroy_channel(c);
    gen_free_and_clear(&c->interrupt_commands);
    if (c->state < QIPCTP_STOPPED) c->state = QIPCTP_STOPPED;
}

// Makes the main loop leave its receive loop, skip the end_of_pass entries and poll the sockets
// next time without a wait.
void qipc_proxy_request_pass(qipc_proxy_control* c) { c->restart_pass = true; }

qipc_result qipc_client_send(qipc_proxy_control* c, qipc_client* client, const void* data, uint32_t length) {
    qipc_result r = c->channel ? qipc_channel_send(c->channel, data, length, client->protocol) : QIPC_ERR_NOT_UP;
    if (r != QIPC_OK) {
        // Set again by on_space. While it is false, a pass without activity resets the idle count
        // to 1, which keeps the waits short.
        c->space_available = false;
        // Only the first send that finds the channel down warns, as the state is RESET from then
        // on.
        if (r == QIPC_ERR_NOT_UP && c->state != QIPCTP_RESET && c->state < QIPCTP_STOPPED) {
            c->state = QIPCTP_RESET;
            qipc_proxy_print(c, "WARNING: QIPC Channel Reset during Send");
        }
    } else {
        // Counts as activity, which returns the main loop's idle count to 0.
        ++c->sent_in_pass;
    }
    return r;
}

int32_t qipc_client_register(qipc_proxy_control* c, qipc_client* client) {
    if (c->state < QIPCTP_INIT || c->state > QIPCTP_RUNNING) {
        return qipc_proxy_report_error(c, "Internal Probe Run Mode Proxy error.");
    }
    if (!client || !client->funcs || client->protocol == 0) return qipc_proxy_report_error(c, "Invalid channel client.");
    // Registering the same client again changes nothing. Another client with the same protocol is
    // refused below, since a received message goes to the first match.
    if (client_index(c, client) >= 0) return 0;
    for (size_t i = 0; i < c->clients.count; ++i) {
        if (client_at(c, i)->protocol == client->protocol) {
            qipc_proxy_print(c, "WARNING: Multiple clients for protocol #%d.\n", static_cast<int>(client->protocol));
            return 1;
        }
    }
    return dynamic_array_insert(&c->clients, client, -1) < 0 ? 1 : 0;
}

void qipc_client_unregister(qipc_proxy_control* c, qipc_client* client) {
    long i = client_index(c, client);
    if (i < 0) return;
    // Removed first, so the list no longer holds the client while its detach entry runs.
    dynamic_array_remove(&c->clients, i);
    if (client->funcs->detach) client->funcs->detach(c, client);
}

int32_t qipc_socket_open(qipc_proxy_control* c, const qipc_socket_spec* spec, qipc_socket* s) {
    char why[128];
    // Any handle but -1 counts as already open, so the owner has to preset -1 in cleared memory.
    if (s->handle != -1) return -1;
    bool stream = spec->type == QIPC_SOCKET_STREAM;
    int fd = os_socket_open(stream);
    // The comma reports first and then answers -1, not the 1 of the report.
    if (fd < 0) return qipc_proxy_report_error(c, "Error creating socket (socket: %s).\n", socket_error_text(why, sizeof why)), -1;
    // Other tools reach these sockets on this machine only.
    if (os_socket_bind(fd, kLoopback, spec->port) != 0) {
        const char* kind = spec->protocol == 6 ? "tcp" : spec->protocol == 17 ? "udp" : "UNKNOWN";
        qipc_proxy_report_error(c, "Error binding socket to %d/%s (bind: %s).\n", int{spec->port}, kind,
                                socket_error_text(why, sizeof why));
        os_close(fd);
        return -1;
    }
    if (os_set_nonblocking(fd, true) != 0) {
        qipc_proxy_report_error(c, "Error setting non-blocking mode on socket (%s).\n", socket_error_text(why, sizeof why));
        os_close(fd);
        return -1;
    }
    // A stream socket listens even when the specification gives no backlog; 1 is used then.
    if ((stream || spec->backlog >= 1) && os_socket_listen(fd, spec->backlog >= 1 ? spec->backlog : 1) != 0) {
        qipc_proxy_report_error(c, "Error listening on socket (%s).\n", socket_error_text(why, sizeof why));
        os_close(fd);
        return -1;
    }
    s->handle = fd;
    return qipc_socket_register(c, s);
}

int32_t qipc_socket_register(qipc_proxy_control* c, qipc_socket* s) {
    if (socket_index(c, s) >= 0) return 0;
    if (dynamic_array_insert(&c->sockets, s, -1) < 0) return 1;
    // The poll arrays hold QIPC_PROXY_MAX_SOCKETS entries. A socket beyond that is registered, and
    // so closed at the end of the main loop, but not polled.
    s->in_sets = in_sets_count(c) < QIPC_PROXY_MAX_SOCKETS;
    s->want_read = s->in_sets;
    // The entry table must be set before registering: a socket with a write entry starts with one
    // write call requested.
    s->want_write = s->in_sets && s->funcs && s->funcs->write;
    return 0;
}

// Takes the socket out of polling but leaves its handle open; closing it is up to the caller.
void qipc_socket_unregister(qipc_proxy_control* c, qipc_socket* s) {
    long i = socket_index(c, s);
    if (i >= 0) dynamic_array_remove(&c->sockets, i);
    s->in_sets = s->want_read = s->want_write = false;
}

void qipc_socket_close(qipc_proxy_control* c, qipc_socket* s) {
    // The order matters: the closed entry still finds the socket open and registered, and the list
    // drops the pointer before the free entry may release it. A socket with a free entry must not
    // be used afterwards.
    if (s->funcs && s->funcs->closed) s->funcs->closed(c, s);
    if (s->handle >= 0) os_close(s->handle);
    qipc_socket_unregister(c, s);
    s->handle = -1;
    if (s->funcs && s->funcs->free) s->funcs->free(c, s);
}

int32_t qipc_socket_want_read(qipc_proxy_control* c, qipc_socket* s, bool on) {
    if (socket_index(c, s) < 0 || !s->in_sets) return 1;
    s->want_read = on;
    return 0;
}

int32_t qipc_socket_want_write(qipc_proxy_control* c, qipc_socket* s, bool on) {
    // Requesting writes needs a write entry to serve them; switching them off does not.
    if (socket_index(c, s) < 0 || !s->in_sets || (on && !(s->funcs && s->funcs->write))) return 1;
    s->want_write = on;
    return 0;
}

// The read entry for listeners, whose user must point at a qipc_accept_spec. A non-zero answer
// makes dispatch_sockets close the listener.
int qipc_socket_accept(qipc_proxy_control* c, qipc_socket* listener) {
    char why[128];
    int fd = os_socket_accept_now(listener->handle);
    if (fd < 0) {
        if (os_errno_would_block()) return 0;  // the tool went away again
        qipc_proxy_print(c, "Error accepting socket (socket: %s).\n", socket_error_text(why, sizeof why));
        return 1;
    }
    auto* spec = static_cast<qipc_accept_spec*>(listener->user);
    auto* s = static_cast<qipc_socket*>(gen_calloc_hook(1, sizeof(qipc_socket)));
    qipc_client* client = nullptr;
    bool ok = s && spec && os_set_nonblocking(fd, true) == 0;
    if (ok) {
        s->handle = fd;
        s->funcs = spec->funcs;
        s->user = spec->user;
        // The accept entry sees a socket with handle, entries and user set but not yet registered.
        // It may name a client to be registered along with it.
        ok = !spec->accept || spec->accept(c, s, &client) == 0;
    }
    if (ok && client) ok = qipc_client_register(c, client) == 0;
    if (ok) ok = qipc_socket_register(c, s) == 0;
    if (ok) return 0;
    if (client) qipc_client_unregister(c, client);
    if (s) qipc_socket_unregister(c, s);
    gen_free_hook(s);
    os_close(fd);
    return 1;
}

int32_t qipc_proxy_main_loop(qipc_proxy_control* c) {
    // A control in any other state is refused, so it has to be initialised again before a second
    // run.
    if (c->state != QIPCTP_INIT) return qipc_proxy_report_error(c, "Internal QipcTarget Proxy error");
    qipc_builtin_clients* builtin = qipc_builtin_clients_new();
    for (size_t i = 0; builtin && qipc_builtin_client(builtin, i); ++i) {
        qipc_client* client = qipc_builtin_client(builtin, i);
        // A client whose attach entry fails is left out. If the block could not be allocated, the
        // proxy runs without built-in clients.
        if (!client->funcs->attach || client->funcs->attach(c, client) == 0) qipc_client_register(c, client);
    }
    int32_t result = 0;
    uint32_t idle = 0;
    while (keep_going(c, true)) {
        // No channel exists in this state, so the pass must not reach qipc_channel_poll.
        if (c->state == QIPCTP_CONNECTING) {
            os_sleep_ms(250);
            continue;
        }
        qipc_channel_poll(c->channel);
        if (c->state == QIPCTP_ESTABLISHED) {
            qipc_proxy_print(c, "Probe Run Mode Communication Channel Established.");
            for (size_t i = 0; i < c->clients.count; ++i) {
                qipc_client* client = client_at(c, i);
                if (client->funcs->established) client->funcs->established(c, client);
            }
            // An established entry that sends may have found the channel down and set RESET, which
            // RUNNING must not cover up.
            if (c->state == QIPCTP_ESTABLISHED) c->state = QIPCTP_RUNNING;
        } else if (c->state != QIPCTP_RUNNING) {
            os_sleep_ms(10);
            continue;
        }
        if (c->state != QIPCTP_RUNNING) continue;
        int ready = dispatch_sockets(c, select_timeout_us(c, idle));
        c->restart_pass = false;
        uint32_t counted = 0;
        while (c->state == QIPCTP_RUNNING && c->data_available && !c->restart_pass) {
            uint32_t length = 0, tag = 0;
            qipc_result r = qipc_channel_receive(c->channel, c->receive_buffer, sizeof c->receive_buffer, &length, &tag);
            if (r == QIPC_OK) {
                qipc_client* client = nullptr;
                for (size_t i = 0; i < c->clients.count && !client; ++i) {
                    if (client_at(c, i)->protocol == tag) client = client_at(c, i);
                }
                // A message for a protocol without a client is received and dropped, and does not
                // count as activity.
                if (client && client->funcs->message) {
                    result = client->funcs->message(c, client, c->receive_buffer, length);
                    // The remaining messages wait in the channel. data_available is still set, so
                    // the next pass does not wait on the sockets.
                    if (result != 0) break;
                    ++counted;
                }
            } else if (r == QIPC_ERR_EMPTY) {
                c->data_available = false;
            } else if (r == QIPC_ERR_BUFFER_SMALL) {
                qipc_channel_release(c->channel);
            } else if (r == QIPC_ERR_NOT_UP) {
                if (c->state < QIPCTP_STOPPED) {
                    c->state = QIPCTP_RESET;
                    qipc_proxy_print(c, "WARNING: QIPC Channel Reset during Receive\n");
                }
            } else {
                break;
            }
            if ((counted + 1) % 128 == 0 && !take_due_poll(c)) break;
        }
        if (c->state != QIPCTP_RUNNING) continue;
        if (!c->restart_pass) {
            for (size_t i = 0; i < c->clients.count; ++i) {
                qipc_client* client = client_at(c, i);
                if (client->funcs->end_of_pass) client->funcs->end_of_pass(c, client);
            }
        }
        // Activity makes the next socket poll return at once, socket events or a full channel
        // start the waits from the shortest again, and only a quiet pass lengthens them.
        if (counted + c->sent_in_pass > 0 || c->restart_pass) idle = 0;
        else if (ready > 0 || !c->space_available) idle = 1;
        else ++idle;
        c->sent_in_pass = 0;
        qipc_channel_end_pass(c->channel);
    }
    if (c->state == QIPCTP_RUNNING) c->state = QIPCTP_STOPPED;
    while (c->clients.count > 0) qipc_client_unregister(c, client_at(c, c->clients.count - 1));
    // The clients went from the last to the first, each with its detach entry, while the sockets
    // were still open.
    dynamic_array_free(&c->clients);
    while (c->sockets.count > 0) qipc_socket_close(c, socket_at(c, c->sockets.count - 1));
    dynamic_array_free(&c->sockets);
    // Freed last: sockets of the built-in clients lie in this block, and the closed entries run
    // above still use their state.
    qipc_builtin_clients_free(builtin);
    // What the last message entry answered, or 0 if none ran.
    return result;
}
