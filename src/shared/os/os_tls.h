// Thread-local slots with a thread-exit callback.
//
// A slot holds one pointer per thread. When a thread that stored a
// non-NULL value ends (its start function returns or it calls
// os_thread_exit), the slot's callback runs on that thread with the
// value; the main thread's values are never handed to the callback, as
// the process ends with it. Slots live for the whole process; any thread
// may use a slot once it exists.
#pragma once

#include <cstdint>

using os_tls_key = uint32_t;
using os_tls_exit_fn = void (*)(void* value);
using os_tls_get_fn = void* (*)(os_tls_key key);

// Creates a slot whose callback (may be NULL) runs at thread end.
// 0 with *key set, or -1.
int os_tls_create(os_tls_key* key, os_tls_exit_fn on_thread_exit);
// The calling thread's value, NULL when none was stored. Makes no system
// call and leaves errno alone.
void* os_tls_get(os_tls_key key);
int os_tls_set(os_tls_key key, void* value);
