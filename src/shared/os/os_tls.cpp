/*
 * Wraps POSIX thread-specific keys as slots and leaves the cause of a failure in errno before
 * returning -1.
 */
#include "shared/os/os_tls.h"

#include <cerrno>
#include <pthread.h>

#include "shared/os/os_io.h"

// The casts between the two key types lose nothing as long as this holds.
static_assert(sizeof(pthread_key_t) <= sizeof(os_tls_key));

int os_tls_create(os_tls_key* key, os_tls_exit_fn on_thread_exit) {
    pthread_key_t k{};
    const int rc = ::pthread_key_create(&k, on_thread_exit);
    if (rc != 0) {
        // Pthread calls return their error code instead of setting errno.
        errno = rc;
        os_note_failure("pthread_key_create");
        return -1;
    }
    *key = static_cast<os_tls_key>(k);
    return 0;
}

void* os_tls_get(os_tls_key key) { return ::pthread_getspecific(static_cast<pthread_key_t>(key)); }

int os_tls_set(os_tls_key key, void* value) {
    const int rc = ::pthread_setspecific(static_cast<pthread_key_t>(key), value);
    if (rc != 0) {
        errno = rc;
        os_note_failure("pthread_setspecific");
        return -1;
    }
    return 0;
}
