/*
 * Installs handlers for fault and termination signals, provides an alternate stack, and ends the
 * process by a signal's default action. Both installers share set_handler and differ in signal
 * list and flags.
 */
#include "shared/os/os_signal.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>

#include "shared/os/os_io.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

template <size_t N>
int set_handler(const int (&numbers)[N], os_fatal_signal_fn handler, int flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    // Stops at the first failure; signals earlier in the list keep the new handler.
    for (int number : numbers) {
        if (::sigaction(number, &action, nullptr) != 0) {
            os_note_failure("sigaction");
            return -1;
        }
    }
    return 0;
}

}  // namespace

int os_set_fatal_signal_handler(os_fatal_signal_fn handler) {
    // SA_ONSTACK has an effect only on a thread that has called sigaltstack; elsewhere the handler
    // runs on the normal stack.
    return set_handler(kFatalSignals, handler, SA_RESETHAND | SA_ONSTACK);
}

int os_set_end_signal_handler(os_fatal_signal_fn handler) { return set_handler(kEndSignals, handler, SA_RESETHAND); }

void os_end_by_signal(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    // Inside its handler the signal is blocked: let it through.
    sigset_t set;
    // The default action is restored before unblocking, so a pending instance ends the process
    // instead of entering the handler again.
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal_number);
    // Reached only if raise returns with the process still alive; SIGTERM then gives 128 + 15 =
    // 143.
    os_exit_now(128 + signal_number);
}

int os_use_alternate_signal_stack() {
    // Static, because the kernel keeps using it until the process ends;
    // large enough for the dump writer's formatting buffers.
    alignas(16) static char memory[256 * 1024];
    static std::atomic<bool> taken{false};
    // The exchange lets one thread win even when several call at once. The claim is not given back
    // if sigaltstack fails.
    if (taken.exchange(true)) return -1;
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = memory;
    stack.ss_size = sizeof memory;
    if (::sigaltstack(&stack, nullptr) != 0) {
        os_note_failure("sigaltstack");
        return -1;
    }
    return 0;
}
