// The link lock of the model-daemon connection, the back end's messages,
// and the one place where a broken link is made fatal.
//
// Two threads share the one daemon connection: the main thread, which runs
// every front-end request, and the probe proxy's worker thread. The lock
// is recursive and counts its levels. Only the main thread may talk to the
// front end, so texts printed on the worker thread are queued and printed
// by the main thread at its next outermost lock or poll. A fatal link
// error on the worker thread is recorded and ends the program at the main
// thread's next flush.
//
// All state is process-wide, set up once by cadi_link_init on the main
// thread before the worker thread starts, and never torn down.
#pragma once

#include <cstdarg>
#include <cstdint>

// Creates the link mutex (on the first call only) and takes the calling
// thread as the main thread. Messages are printed with
// dbserv_print_message; a fatal link error ends the program through
// dbserv_abort_and_exit.
void cadi_link_init();

// Takes one level of the link lock: 0, or 1 when the mutex could not be
// taken (nothing is then held). The main thread's first level prints the
// queued messages.
int32_t cadi_lock();
// Releases one level: the mutex release's result (0 or -1).
int32_t cadi_unlock();
// Levels of the lock now held (by whichever thread holds it).
int32_t cadi_lock_depth();

// Appends text (from gen_calloc_hook; the queue owns it from here on) to
// the queue for the main thread. When the lock cannot be taken the text
// is released unprinted.
void cadi_queue_message(char* text);
// Main thread: prints and releases every queued text in order; then, when
// a fatal link error was recorded, ends the program.
void cadi_flush_messages();
// A printf-style message of the back end: printed at once on the main
// thread, queued on any other.
void cadi_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cadi_vmessage(const char* format, va_list args);

// A fatal error of the daemon link, called by an exchange that holds one
// level of the lock. On the main thread it ends the program and does not
// return. On any other thread it records the error, releases that level
// and answers 1.
int32_t cadi_link_fatal();
// True once a fatal link error was recorded on a thread other than the
// main thread; never cleared.
bool cadi_link_failed();
