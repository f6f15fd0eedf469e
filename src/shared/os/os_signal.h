// Handlers for the signals that end a process on a fault, and for those
// that ask it to end (SIGINT, SIGTERM, SIGHUP).
//
// The fatal signals are SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. The
// handler runs on the faulting thread, on an alternate stack where one
// was set up for that thread (so that a stack overflow can still be
// reported), and must end the process itself (os_exit_now), calling only
// what is safe inside a signal handler. Each handler is reset to the
// default action on entry: a second fault inside it ends the process
// the ordinary way.
#pragma once

using os_fatal_signal_fn = void (*)(int signal_number);

// Installs handler for every fatal signal; 0 or -1.
int os_set_fatal_signal_handler(os_fatal_signal_fn handler);
// Gives the calling thread the process's one alternate signal stack for
// the handler; only the first call (normally the main thread's at
// start-up) gets it, later calls answer -1.
int os_use_alternate_signal_stack();

// Installs handler for SIGINT, SIGTERM and SIGHUP, each reset to the
// default action on entry; the handler calls only what is safe inside a
// signal handler and ends with os_end_by_signal. 0 or -1.
int os_set_end_signal_handler(os_fatal_signal_fn handler);
// Ends the process by the signal's default action, as if no handler had
// been installed for it.
[[noreturn]] void os_end_by_signal(int signal_number);
