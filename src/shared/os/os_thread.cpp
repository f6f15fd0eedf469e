/*
 * Puts threads, recursive mutexes and counting semaphores behind opaque handles, each a heap cell
 * that wraps the pthread or POSIX object. Creators answer null on failure, and most other calls 0
 * or -1. Semaphores come in two kinds sharing one cell type: a process-local count guarded by a
 * mutex and condition, and a named one kept by the system. Each kind has its own set of functions,
 * which refuse a handle of the other.
 */
#include "shared/os/os_thread.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

// Cells come from the C library's allocator: they may be made before the
// library's own hooks are set and outlive them at exit.
struct os_thread_cell {
    // pthread_create may fill this after the new thread has begun to run, so the trampoline reads
    // only the two fields below.
    pthread_t thread;
    os_thread_fn function;
    void* argument;
};

struct os_mutex_cell {
    pthread_mutex_t mutex;
};

// A null named marks the local kind, which uses lock, changed and count; the named kind uses only
// the last two fields.
struct os_semaphore_cell {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int32_t count;
    sem_t* named;  // set for named semaphores only
    char* name;
};

namespace {

void* thread_trampoline(void* raw) {
    auto* cell = static_cast<os_thread_cell*>(raw);
    cell->function(cell->argument);
    return nullptr;
}

// Zeroed memory with no constructor run, so T has to be a plain struct. The semaphore functions
// rely on the zeroing: named stays null unless it is set.
template <typename T>
T* new_cell() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

}  // namespace

os_thread os_thread_create(os_thread_fn function, void* argument) {
    if (!function) return nullptr;
    auto* cell = new_cell<os_thread_cell>();
    if (!cell) return nullptr;
    // Both fields must be in place before pthread_create, because the new thread may read them at
    // once.
    cell->function = function;
    cell->argument = argument;
    if (pthread_create(&cell->thread, nullptr, thread_trampoline, cell) != 0) {
        std::free(cell);
        return nullptr;
    }
    return cell;
}

// The cell is freed whatever pthread_join answers, so a handle can be joined only once, even after
// a -1.
int os_thread_join(os_thread thread) {
    if (!thread) return -1;
    int rc = pthread_join(thread->thread, nullptr);
    std::free(thread);
    return rc == 0 ? 0 : -1;
}

void os_thread_release(os_thread thread) {
    if (!thread) return;
    pthread_detach(thread->thread);
    std::free(thread);
}

namespace {

// The calling thread's kernel id, asked of the kernel once per thread: the
// link lock looks at it on every model-daemon exchange. 0 until asked, and
// again in a forked child, whose one thread has an id of its own.
thread_local os_thread_id t_self = 0;

void forget_self_after_fork() { t_self = 0; }

}  // namespace

os_thread_id os_thread_self() {
    if (t_self == 0) {
        // The static makes the registration happen once per process. A forked child inherits both
        // the handler and the set static, so its own children are covered too.
        static const int forget_registered = pthread_atfork(nullptr, nullptr, forget_self_after_fork);
        (void)forget_registered;
        t_self = static_cast<os_thread_id>(::syscall(SYS_gettid));
    }
    return t_self;
}

int os_thread_equal(os_thread_id a, os_thread_id b) { return a == b ? 1 : 0; }

// Only asks for cancellation: the thread may run on until it reaches a cancellation point, and the
// handle still has to be joined or released.
int os_thread_terminate(os_thread thread) {
    if (!thread) return -1;
    return pthread_cancel(thread->thread) == 0 ? 0 : -1;
}

// os_thread_join does not fetch this code, so it is lost to callers who wait that way.
void os_thread_exit(int code) {
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

os_mutex os_mutex_create() {
    auto* cell = new_cell<os_mutex_cell>();
    if (!cell) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so the holder may lock again without deadlock; it must unlock as many times as it
    // locked.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&cell->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        std::free(cell);
        return nullptr;
    }
    return cell;
}

int os_mutex_lock(os_mutex m) {
    return m && pthread_mutex_lock(&m->mutex) == 0 ? 0 : -1;
}

// Busy, null and failed all look the same to the caller: -1.
int os_mutex_trylock(os_mutex m) {
    return m && pthread_mutex_trylock(&m->mutex) == 0 ? 0 : -1;
}

int os_mutex_unlock(os_mutex m) {
    return m && pthread_mutex_unlock(&m->mutex) == 0 ? 0 : -1;
}

// No thread may hold or use the mutex by now, since the cell is freed even when
// pthread_mutex_destroy fails.
int os_mutex_destroy(os_mutex m) {
    if (!m) return -1;
    int rc = pthread_mutex_destroy(&m->mutex);
    std::free(m);
    return rc == 0 ? 0 : -1;
}

os_semaphore os_sem_create(int32_t initial_count) {
    if (initial_count < 0 || initial_count > OS_SEM_MAX_COUNT) return nullptr;
    auto* cell = new_cell<os_semaphore_cell>();
    if (!cell) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must stay the clock that os_sem_timedwait reads for its deadline; it also keeps timeouts
    // unaffected by changes of the wall clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (pthread_mutex_init(&cell->lock, nullptr) != 0) {
        pthread_condattr_destroy(&attr);
        std::free(cell);
        return nullptr;
    }
    if (pthread_cond_init(&cell->changed, &attr) != 0) {
        pthread_condattr_destroy(&attr);
        pthread_mutex_destroy(&cell->lock);
        std::free(cell);
        return nullptr;
    }
    pthread_condattr_destroy(&attr);
    cell->count = initial_count;
    return cell;
}

int os_sem_wait(os_semaphore s) {
    if (!s || s->named) return -1;
    // The wait gives up the lock while it sleeps. The count is tested again after each wake-up,
    // which may be spurious or come after another thread has taken the unit.
    pthread_mutex_lock(&s->lock);
    while (s->count == 0) pthread_cond_wait(&s->changed, &s->lock);
    --s->count;
    pthread_mutex_unlock(&s->lock);
    return 0;
}

int os_sem_trywait(os_semaphore s) {
    if (!s || s->named) return -1;
    pthread_mutex_lock(&s->lock);
    int rc = -1;
    if (s->count > 0) {
        --s->count;
        rc = 0;
    }
    pthread_mutex_unlock(&s->lock);
    return rc;
}

int os_sem_timedwait(os_semaphore s, int32_t timeout_ms) {
    if (!s || s->named) return -1;
    if (timeout_ms < 0) return os_sem_wait(s);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Carries into the seconds, as a nanosecond part of a full second is invalid. With 2500 ms
    // added to 10 s and 700000000 ns, the sum of 12 s and 1200000000 ns becomes 13 s and 200000000
    // ns. Both parts are below a second, so one carry is enough.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&s->lock);
    int rc = 0;
    while (s->count == 0 && rc == 0) rc = pthread_cond_timedwait(&s->changed, &s->lock, &deadline);
    int result = -1;
    // The count decides, not rc: a unit posted just as the time ran out is still taken. With a
    // timeout of 0 this works as a single try.
    if (s->count > 0) {
        --s->count;
        result = 0;
    }
    pthread_mutex_unlock(&s->lock);
    return result;
}

int os_sem_post(os_semaphore s) {
    if (!s || s->named) return -1;
    pthread_mutex_lock(&s->lock);
    int rc = -1;
    // A full semaphore refuses the post and keeps its count.
    if (s->count < OS_SEM_MAX_COUNT) {
        ++s->count;
        rc = 0;
        // One unit can satisfy one waiter, so waking a single thread is enough.
        pthread_cond_signal(&s->changed);
    }
    pthread_mutex_unlock(&s->lock);
    return rc;
}

// No thread may still be waiting on or using the semaphore.
int os_sem_destroy(os_semaphore s) {
    if (!s || s->named) return -1;
    pthread_cond_destroy(&s->changed);
    pthread_mutex_destroy(&s->lock);
    std::free(s);
    return 0;
}

os_semaphore os_sem_create_named(const char* name) {
    if (!name || !*name) return nullptr;
    auto* cell = new_cell<os_semaphore_cell>();
    if (!cell) return nullptr;
    size_t n = 0;
    while (name[n]) ++n;
    // Room for a leading slash and the NUL: "jobs" takes 6 bytes as "/jobs", while "/jobs" leaves
    // one spare.
    cell->name = static_cast<char*>(std::calloc(n + 2, 1));
    if (!cell->name) {
        std::free(cell);
        return nullptr;
    }
    size_t at = 0;
    if (name[0] != '/') cell->name[at++] = '/';
    for (size_t i = 0; i < n; ++i) cell->name[at++] = name[i];
    // Without O_EXCL an existing semaphore of that name is opened with its present count; the mode
    // and the starting count of 0 apply only to a new one.
    cell->named = sem_open(cell->name, O_CREAT, 0600, 0);
    if (cell->named == SEM_FAILED) {
        std::free(cell->name);
        std::free(cell);
        return nullptr;
    }
    return cell;
}

// A signal handler can interrupt sem_wait, which is then simply started again.
int os_named_sem_wait(os_semaphore s) {
    if (!s || !s->named) return -1;
    int rc;
    do {
        rc = sem_wait(s->named);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int os_named_sem_trywait(os_semaphore s) {
    if (!s || !s->named) return -1;
    return sem_trywait(s->named) == 0 ? 0 : -1;
}

int os_named_sem_post(os_semaphore s) {
    if (!s || !s->named) return -1;
    return sem_post(s->named) == 0 ? 0 : -1;
}

// Closes this process's handle only. The name is not unlinked, so the semaphore and its count
// remain for others and for a later open.
int os_named_sem_destroy(os_semaphore s) {
    if (!s || !s->named) return -1;
    int rc = sem_close(s->named);
    std::free(s->name);
    std::free(s);
    return rc == 0 ? 0 : -1;
}
