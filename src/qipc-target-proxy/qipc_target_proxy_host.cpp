// The proxy's host side: request slots, the worker thread and the host
// callbacks that map the proxy's needs onto the back end's calls.
#include "qipc-target-proxy/qipc_target_proxy_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "probe/pb_error.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_thread.h"

namespace {

// A run moves through the three slots. A start puts it in pending, the worker takes it to current
// and runs it, and afterwards it rests in finished until the worker's next wake frees it. The
// mutex guards the three pointers, and the semaphore is posted once per start.
struct Slots {
    os_mutex mutex = nullptr;
    os_semaphore start = nullptr;
    os_thread worker = nullptr;
    qipc_proxy_args* pending = nullptr;
    qipc_proxy_args* current = nullptr;
    qipc_proxy_args* finished = nullptr;
};

Slots g_slots;
std::atomic<const qipc_proxy_calls*> g_calls{nullptr};
std::atomic<uint16_t> g_usagescope_port{QIPC_USAGESCOPE_DEFAULT_PORT};

const qipc_proxy_calls* calls() { return g_calls.load(std::memory_order_acquire); }

qipc_proxy_args* args_of(void* host) { return static_cast<qipc_proxy_args*>(host); }

bool stop_requested(const qipc_proxy_args* a) { return a->stop_requested.load(std::memory_order_acquire) != 0; }

// The reason is stored before the flag, and never again once the flag is
// set, so a worker that sees the flag also sees the whole reason.
void request_stop(qipc_proxy_args* a, const char* reason) {
    // Both callers hold the slots mutex, so two requests cannot both pass this test and replace a
    // reason the worker may already be reading.
    if (stop_requested(a)) return;
    if (reason) {
        gen_replace_owned(&a->stop_reason, gen_strdup(reason));
    }
    a->stop_requested.store(1, std::memory_order_release);
}

void host_message(const char* text) {
    const qipc_proxy_calls* c = calls();
    if (c && c->message) c->message(text);
}

void host_error(void*, const char* text) { host_message(text); }
void host_info(void*, const char* text) { host_message(text); }

int host_check_stop(void* host) {
    qipc_proxy_args* a = args_of(host);
    if (!stop_requested(a)) return 1;
    // States 1 to 5 belong to a run still in progress, so the stop is reported. From
    // QIPCTP_STOPPED (6) up the run has already ended or failed, and its message is left alone.
    if (a->control.state < QIPCTP_STOPPED) {
        qipc_proxy_report_error(&a->control, "Probe Run Mode Proxy stopping due to %s.",
                                a->stop_reason ? a->stop_reason : "user request");
    }
    return 0;
}

// The first failure sticks: host_error keeps it, and later reads, writes and commands of this run
// answer with it without touching the target. A requested stop answers 1 but is not stored as an
// error.
int host_access(void* host, const pb_value* address, pb_value* buffer, bool write) {
    qipc_proxy_args* a = args_of(host);
    if (a->host_error) return a->host_error;
    if (stop_requested(a)) return 1;
    const qipc_proxy_calls* c = calls();
    uint64_t at = pb_value_get_word64(address, 0, 0);
    uint32_t bytes = uint32_t{pb_value_count(buffer)} * pb_value_bytes(buffer);
    // Stays 1 when the calls table or the needed entry is missing, so that case is stored and
    // reported like a failed access.
    int32_t result = 1;
    if (c && write && c->mem_write) result = c->mem_write(a->core, at, pb_value_data(buffer), bytes);
    if (c && !write && c->mem_read) result = c->mem_read(a->core, at, pb_value_data(buffer), bytes);
    a->host_error = result;
    if (result != 0) {
        qipc_proxy_report_error(&a->control, "ERROR: Target %s at 0x%llx failed with %d", write ? "Write" : "Read",
                                static_cast<unsigned long long>(at), static_cast<int>(result));
    }
    return result;
}

int host_read(void* host, const pb_value* address, pb_value* buffer) { return host_access(host, address, buffer, false); }
int host_write(void* host, const pb_value* address, pb_value* buffer) { return host_access(host, address, buffer, true); }

int host_command(void* host, char** commands) {
    qipc_proxy_args* a = args_of(host);
    if (stop_requested(a) || a->host_error) return 1;
    // A failed interrupt command sets the same sticky error as a failed access, so target reads
    // and writes stop after it too.
    a->host_error = qipc_livemem_command(a->core, commands);
    return a->host_error;
}

// This host never forwards the port itself: the announcement goes to the
// agent.
int host_forward_request(void*, uint32_t, const char*) { return 0; }

// The order must match the fields of qipc_host_callbacks. The two nulls are unused and
// unsupported_target, which the proxy skips because it calls only entries that are present.
constexpr qipc_host_callbacks kCallbacks = {host_error, host_info,           host_check_stop, host_read, host_write,
                                            host_command, host_forward_request, nullptr,     nullptr};

void worker(void*) {
    for (;;) {
        if (os_sem_wait(g_slots.start) != 0) continue;
        os_mutex_lock(g_slots.mutex);
        qipc_proxy_args_free(g_slots.finished);
        g_slots.finished = nullptr;
        g_slots.current = g_slots.pending;
        g_slots.pending = nullptr;
        // Two quick starts post twice but can leave just one pending run. The extra wake then
        // finds null here and goes back to waiting.
        if (qipc_proxy_args* run = g_slots.current) {
            // The run goes on without the mutex, so starts, stops and state queries can still
            // lock. They reach the run through current, which stays set until it ends.
            os_mutex_unlock(g_slots.mutex);
            qipc_proxy_run(run);
            os_mutex_lock(g_slots.mutex);
            g_slots.finished = run;
            g_slots.current = nullptr;
        }
        os_mutex_unlock(g_slots.mutex);
    }
}

// An unsigned number in C syntax at *p; false when there is no digit or
// it does not fit.
bool take_number(const char** p, uint64_t limit, uint64_t* out) {
    const char* s = *p;
    // strtoull would also take leading blanks and a sign, turning -1 into a huge value, so the
    // first character must be a digit. Base 0 then reads 0x10 as 16 and 010 as 8.
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || end == s || v > limit) return false;
    *out = v;
    *p = end;
    return true;
}

}  // namespace

int32_t qipc_proxy_startup(const qipc_proxy_calls* proxy_calls) {
    // Stored before the worker exists, so its first run already sees the table. A repeated call
    // replaces the table and keeps the existing worker.
    g_calls.store(proxy_calls, std::memory_order_release);
    if (g_slots.worker) return 0;
    if (!g_slots.mutex) g_slots.mutex = os_mutex_create();
    if (!g_slots.start) g_slots.start = os_sem_create(0);
    if (!g_slots.mutex || !g_slots.start) return 1;
    g_slots.worker = os_thread_create(worker, nullptr);
    return g_slots.worker ? 0 : 1;
}

// The port is copied when a run's arguments are built, so a change affects later starts and not a
// run already queued or going.
void qipc_proxy_set_usagescope_port(uint16_t port) { g_usagescope_port.store(port); }

int32_t qipc_proxy_args_init(qipc_proxy_args* a) {
    // This zeroes the control block, so it has to come before the fields set below.
    if (int32_t r = qipc_proxy_control_init(&a->control)) {
        pb_error_set(PB_ERROR_GENERAL, "Failed to initialize QipcTarget Proxy");
        return r;
    }
    a->control.poll_period = {0, 1000};
    a->control.host = a;
    a->control.callbacks = &kCallbacks;
    // Borrowed, not copied: host_name must live as long as the control block, and both go in
    // qipc_proxy_args_free.
    a->control.forward_host = a->host_name;
    a->control.zeblo_port = a->zeblo_port;
    a->control.usagescope_port = g_usagescope_port.load();
    return pb_value_copy_into(a->control.descriptor_address, a->descriptor_address);
}

int32_t qipc_proxy_args_new(uint32_t core, uint64_t address, const char* host, uint32_t flags, uint32_t port,
                            qipc_proxy_args** out) {
    *out = nullptr;
    void* block = gen_calloc_hook(1, sizeof(qipc_proxy_args));
    if (!block) return PB_ERROR_NO_MEMORY;
    // The block comes from the allocation hook, so the object is built in place, and
    // qipc_proxy_args_free must call the destructor itself before releasing the block.
    auto* a = new (block) qipc_proxy_args{};
    a->host_name = gen_strdup(host ? host : "localhost");
    // Bit 2 is dropped: flags 3 are kept as 1.
    a->flags = flags & ~2u;
    a->zeblo_port = port;
    a->core = core;
    a->descriptor_address = pb_value_new_u64(1);
    if (!a->host_name || !a->descriptor_address) {
        qipc_proxy_args_free(a);
        return PB_ERROR_NO_MEMORY;
    }
    pb_value_set_u64(a->descriptor_address, 0, address);
    if (int32_t r = qipc_proxy_args_init(a)) {
        qipc_proxy_args_free(a);
        return r;
    }
    if (a->flags & 1) {
        // The agent's own descriptor replaces the placeholder when it runs;
        // until then the proxy waits.
        qipc_descriptor_placeholder(a->control.descriptor);
        const qipc_proxy_calls* c = calls();
        if (c && c->mem_write) c->mem_write(core, address, a->control.descriptor, QIPC_DESCRIPTOR_BYTES);
    }
    *out = a;
    return 0;
}

void qipc_proxy_args_free(qipc_proxy_args* a) {
    // The worker passes null here when no earlier run has finished, as does a start with nothing
    // pending.
    if (!a) return;
    gen_free_hook(a->descriptor_address);
    gen_free_hook(a->host_name);
    gen_free_hook(a->stop_reason);
    a->~qipc_proxy_args();
    gen_free_hook(a);
}

void qipc_proxy_run(qipc_proxy_args* a) {
    if (qipc_proxy_main_loop(&a->control) != 0) {
        std::fputs("Error running QIPC Target Proxy\n", stderr);
        // The reason went to the front end; the terminal gets it too.
        const char* reason = a->control.last_error;
        // The test for an empty text also keeps strlen - 1 from wrapping below zero. A newline is
        // added only when the text lacks one.
        if (*reason) std::fprintf(stderr, "%s%s", reason, reason[std::strlen(reason) - 1] == '\n' ? "" : "\n");
    }
    qipc_proxy_close(&a->control);
}

int32_t qipc_proxy_start(uint32_t core, uint64_t address, const char* host, uint32_t flags, uint32_t zeblo_port) {
    if (!g_slots.mutex) return PB_ERROR_GENERAL;
    qipc_proxy_args* a = nullptr;
    if (int32_t r = qipc_proxy_args_new(core, address, host, flags, zeblo_port, &a)) return r;
    os_mutex_lock(g_slots.mutex);
    // The newest start wins: a run still waiting is freed without ever having run, and the current
    // one, whatever its core, is asked to stop.
    qipc_proxy_args_free(g_slots.pending);
    g_slots.pending = a;
    if (g_slots.current) request_stop(g_slots.current, nullptr);
    os_mutex_unlock(g_slots.mutex);
    // Posted after the slot is filled, so the woken worker finds the run.
    os_sem_post(g_slots.start);
    return 0;
}

int32_t qipc_proxy_stop(uint32_t core, const char* reason) {
    int32_t result = 0;
    if (g_slots.mutex) os_mutex_lock(g_slots.mutex);
    if (g_slots.current && g_slots.current->core == core) {
        // The worker is using this run, so it only gets the flag and ends on its own thread. A
        // pending run has no user yet and can be freed at once.
        request_stop(g_slots.current, reason);
    } else if (g_slots.pending && g_slots.pending->core == core) {
        qipc_proxy_args_free(g_slots.pending);
        g_slots.pending = nullptr;
    } else {
        result = pb_error_set(PB_ERROR_GENERAL, "%s", QIPC_PROXY_NOT_RUNNING);
    }
    if (g_slots.mutex) os_mutex_unlock(g_slots.mutex);
    return result;
}

void qipc_proxy_bound_ports(uint32_t* zeblo, uint32_t* usagescope) {
    *zeblo = *usagescope = 0;
    if (!g_slots.mutex) return;
    // Holding the mutex keeps the worker from retiring and freeing the run while its ports are
    // read.
    os_mutex_lock(g_slots.mutex);
    if (g_slots.current) {
        *zeblo = g_slots.current->control.zeblo_bound_port.load();
        *usagescope = g_slots.current->control.usagescope_bound_port.load();
    }
    os_mutex_unlock(g_slots.mutex);
}

uint32_t qipc_proxy_running_state() {
    uint32_t state = 0;
    if (!g_slots.mutex) return 0;
    os_mutex_lock(g_slots.mutex);
    if (g_slots.current) state = g_slots.current->control.state.load();
    os_mutex_unlock(g_slots.mutex);
    return state;
}

bool qipc_proxy_idle() {
    if (!g_slots.mutex) return true;
    os_mutex_lock(g_slots.mutex);
    // The worker moves pending to current under one lock, so a run changing slots is never
    // mistaken for idle. A finished run does not count.
    bool idle = !g_slots.pending && !g_slots.current;
    os_mutex_unlock(g_slots.mutex);
    return idle;
}

bool qipc_proxy_wait_idle(int32_t timeout_ms) {
    // Checks every 5 ms, so a timeout of 12 can sleep three times, 15 ms in all. With a timeout of
    // 0 the answer is simply the present state.
    for (int32_t waited = 0; waited < timeout_ms && !qipc_proxy_idle(); waited += 5) os_sleep_ms(5);
    return qipc_proxy_idle();
}

// Takes a text such as "livemem 0x1000=5", which writes 5 at 0x1000; without a value, 0 is
// written. An empty list succeeds with nothing done, while a malformed text or a missing
// livemem_write entry answers 1.
int32_t qipc_livemem_command(uint32_t core, char** commands) {
    if (!commands || !commands[0]) return 0;
    const char* p = commands[0];
    if (std::strncmp(p, "livemem ", 8) != 0) return 1;
    p += 8;
    uint64_t address = 0, value = 0;
    if (!take_number(&p, UINT64_MAX, &address)) return 1;
    if (*p) {
        ++p;  // the separator, normally '='
        // The value must fit 32 bits and end the text, so 0x100000000 or trailing characters are
        // refused before anything is written.
        if (!take_number(&p, 0xFFFFFFFFu, &value) || *p) return 1;
    }
    const qipc_proxy_calls* c = calls();
    if (!c || !c->livemem_write) return 1;
    return c->livemem_write(core, address, static_cast<uint32_t>(value)) != 0 ? 1 : 0;
}
