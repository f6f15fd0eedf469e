#include "dbserv/simbridge/cadi_link.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dbserv/dbcore/dbserv_messages.h"
#include "shared/genout.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/os/os_thread.h"

namespace {

struct queued_message {
    char* text;
    queued_message* next;
};

os_mutex link_mutex = nullptr;
// Only touched while the mutex is held; atomic so that a look from a
// thread that does not hold it is well defined.
std::atomic<int32_t> depth{0};
std::atomic<os_thread_id> main_thread{0};
std::atomic<bool> fatal_link{false};
// First in, first out: tail points at the last node's next field, or at
// head while the queue is empty. Touched only under the lock.
queued_message* queue_head = nullptr;
queued_message** queue_tail = &queue_head;

bool on_main_thread() { return os_thread_equal(os_thread_self(), main_thread.load()) != 0; }

}  // namespace

void cadi_link_init() {
    if (!link_mutex) link_mutex = os_mutex_create();
    main_thread.store(os_thread_self());
}

int32_t cadi_lock() {
    // Without a mutex (its creation failed) nothing can be held: the
    // exchange then fails like any other failed wait.
    if (!link_mutex || os_mutex_lock(link_mutex) != 0) return 1;
    int32_t orig_depth = depth.fetch_add(1);
    GEN_CHECK(orig_depth >= 0);
    if (orig_depth == 0 && on_main_thread()) cadi_flush_messages();
    return 0;
}

int32_t cadi_unlock() {
    int32_t lock_depth = depth.load();
    GEN_CHECK(lock_depth > 0);
    depth.fetch_sub(1);
    return os_mutex_unlock(link_mutex);
}

int32_t cadi_lock_depth() { return depth.load(); }

void cadi_queue_message(char* text) {
    if (cadi_lock() != 0) {
        gen_free_hook(text);
        return;
    }
    auto* node = static_cast<queued_message*>(gen_calloc_hook(1, sizeof(queued_message)));
    if (node) {
        node->text = text;
        *queue_tail = node;
        queue_tail = &node->next;
    } else {
        gen_free_hook(text);
    }
    cadi_unlock();
}

void cadi_flush_messages() {
    if (cadi_lock() != 0) return;
    // Each node leaves the queue before its text is printed, so a printer
    // that comes back here finds only what is still waiting.
    while (queue_head) {
        queued_message* node = queue_head;
        queue_head = node->next;
        if (!queue_head) queue_tail = &queue_head;
        dbserv_print_message(node->text);
        gen_free_hook(node->text);
        gen_free_hook(node);
    }
    if (fatal_link.load()) dbserv_abort_and_exit();
    cadi_unlock();
}

void cadi_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    cadi_vmessage(format, args);
    va_end(args);
}

void cadi_vmessage(const char* format, va_list args) {
    char* text = gen_vasprintf(format, args);
    if (!text) return;
    if (!on_main_thread()) {
        cadi_queue_message(text);
        return;
    }
    dbserv_print_message(text);
    gen_free_hook(text);
}

int32_t cadi_link_fatal() {
    if (on_main_thread()) dbserv_abort_and_exit();
    fatal_link.store(true);
    cadi_unlock();
    return 1;
}

bool cadi_link_failed() { return fatal_link.load(); }
