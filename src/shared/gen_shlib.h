// Shared libraries loaded at run time: open, find functions, close, and
// the loader's text for the last failure.
//
// A library opened here is handed the program's gen-switch arguments and
// its logging context before the caller sees it, through the two
// registration hooks below, which the gen-switch code and the per-thread
// logs install at start-up (NULL: that registration is skipped). A name
// ending in ".dll" is loaded as the same name ending in ".so".
//
// The recorded error and its text are process-wide and unguarded: the
// program loads libraries from its main thread only. The caller owns a
// handle and releases it with qmk_close_shared_library.
#pragma once

// Hands the switch arguments to a library just loaded (file name, handle).
using qmk_shlib_switch_register_fn = void (*)(const char* file_name, void* handle);
// Hands the logging context to a library just loaded.
using qmk_shlib_log_register_fn = void (*)(void* handle);
// Enters (text not NULL) or leaves (text NULL) a logging scope on the
// "Stack" channel.
using qmk_shlib_scope_fn = void (*)(const char* text);

extern qmk_shlib_switch_register_fn qmk_shlib_switch_register_hook;
extern qmk_shlib_log_register_fn qmk_shlib_log_register_hook;
extern qmk_shlib_scope_fn qmk_shlib_scope_hook;

// Loads the library with every symbol bound now, then registers it. NULL
// when the load failed (the reason: qmk_get_shared_library_error); nothing
// is reported. The second argument is not used.
void* qmk_open_shared_library(const char* file_name, const char* unused);
// The address of the exported name, or NULL.
void* qmk_get_shared_library_func_ptr(void* handle, const char* name);
// The same, reporting a missing name with gen_error.
void* qmk_resolve_shared_library_func(void* handle, const char* name);
// 1 when the library was released, else 0.
int qmk_close_shared_library(void* handle);
// The text of the recorded failure ("Success" when there is none), which
// is cleared. The text stays valid until the next call.
const char* qmk_get_shared_library_error();
