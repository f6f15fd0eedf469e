#include "shared/os/os_signal.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include "shared/os/os_io.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

}  // namespace

int os_set_fatal_signal_handler(os_fatal_signal_fn handler) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int number : kFatalSignals) {
        if (::sigaction(number, &action, nullptr) != 0) {
            os_note_failure("sigaction");
            return -1;
        }
    }
    return 0;
}

int os_use_alternate_signal_stack() {
    // Static, because the kernel keeps using it until the process ends;
    // large enough for the dump writer's formatting buffers.
    alignas(16) static char memory[256 * 1024];
    static std::atomic<bool> taken{false};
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
