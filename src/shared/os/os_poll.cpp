/*
 * Wraps poll and nanosleep so that a signal does not cut the wait short. os_poll fixes a deadline
 * on the monotonic clock and works out the remaining time again after each interruption.
 */
#include "shared/os/os_poll.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <poll.h>

#include "shared/os/os_io.h"
#include "shared/os/os_time.h"

// os_poll casts the caller's array to pollfd, so any difference in layout or bit values must stop
// the build.
static_assert(sizeof(os_pollfd) == sizeof(pollfd));
static_assert(offsetof(os_pollfd, fd) == offsetof(pollfd, fd));
static_assert(offsetof(os_pollfd, events) == offsetof(pollfd, events));
static_assert(offsetof(os_pollfd, revents) == offsetof(pollfd, revents));
static_assert(OS_POLL_IN == POLLIN && OS_POLL_PRI == POLLPRI && OS_POLL_OUT == POLLOUT);
static_assert(OS_POLL_ERR == POLLERR && OS_POLL_HUP == POLLHUP && OS_POLL_NVAL == POLLNVAL);
static_assert(OS_POLL_RDHUP == POLLRDHUP);

int os_poll(os_pollfd* fds, uint32_t count, int32_t timeout_ms) {
    const int64_t deadline = timeout_ms > 0 ? os_monotonic_ms() + timeout_ms : 0;
    int32_t wait = timeout_ms < 0 ? -1 : timeout_ms;
    for (;;) {
        int r = ::poll(reinterpret_cast<pollfd*>(fds), count, wait);
        if (r >= 0) return r;
        if (errno != EINTR) {
            os_note_failure("poll");
            return -1;
        }
        if (timeout_ms > 0) {
            int64_t left = deadline - os_monotonic_ms();
            // A timeout of 500 interrupted after 200 ms leaves 300; past the deadline, 0 still
            // gives one last check without waiting.
            wait = left > 0 ? static_cast<int32_t>(left) : 0;
        }
    }
}

void os_sleep_ms(int32_t ms) {
    if (ms <= 0) return;
    timespec want{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}
