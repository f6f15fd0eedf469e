// Threads, recursive mutexes and counting semaphores.
//
// A thin layer over POSIX threads for the few places that run a second
// thread (the probe proxy's worker) or serialise one (the model-daemon
// link). Every function answers 0 for success and -1 for failure unless
// its comment says otherwise; creation functions answer NULL on failure.
// Handles are opaque cells owned by the caller until the matching
// destroy call. Any thread may use any handle.
#pragma once

#include <cstdint>

struct os_thread_cell;
struct os_mutex_cell;
struct os_semaphore_cell;

using os_thread = os_thread_cell*;
using os_mutex = os_mutex_cell*;
using os_semaphore = os_semaphore_cell*;
using os_thread_id = uint32_t;
using os_thread_fn = void (*)(void* argument);

// Every semaphore counts up to this many posts.
inline constexpr int32_t OS_SEM_MAX_COUNT = 100000000;

// Starts function(argument) on a new detached thread; NULL on failure.
// The handle stays valid until os_thread_release.
os_thread os_thread_create(os_thread_fn function, void* argument);
// Waits for the thread to end and releases its handle.
int os_thread_join(os_thread thread);
// Releases a handle without waiting; the thread runs on.
void os_thread_release(os_thread thread);
// The kernel's identifier of the calling thread.
os_thread_id os_thread_self();
int os_thread_equal(os_thread_id a, os_thread_id b);
// POSIX has no safe way to kill one thread; this asks it to cancel at its
// next cancellation point.
int os_thread_terminate(os_thread thread);
[[noreturn]] void os_thread_exit(int code);

// Recursive: the owner may lock again, and each lock needs its own unlock.
os_mutex os_mutex_create();
int os_mutex_lock(os_mutex m);
int os_mutex_trylock(os_mutex m);  // -1 when held by another thread
int os_mutex_unlock(os_mutex m);
int os_mutex_destroy(os_mutex m);

os_semaphore os_sem_create(int32_t initial_count);
int os_sem_wait(os_semaphore s);
int os_sem_trywait(os_semaphore s);  // -1 when the count is 0
// Waits at most timeout_ms milliseconds; -1 on time-out.
int os_sem_timedwait(os_semaphore s, int32_t timeout_ms);
int os_sem_post(os_semaphore s);     // -1 when the count is at its maximum
int os_sem_destroy(os_semaphore s);

// A semaphore with a system-wide name ("/name"), created with count 0
// and mode 0600, so that a child process can open the same one.
os_semaphore os_sem_create_named(const char* name);
int os_named_sem_wait(os_semaphore s);
int os_named_sem_trywait(os_semaphore s);
int os_named_sem_post(os_semaphore s);
int os_named_sem_destroy(os_semaphore s);
