// Preloaded (LD_PRELOAD) into a program that bench_idle watches: counts
// the program's poll() calls, all of them and those with a zero timeout,
// in the file that DBS_POLL_COUNTS names (two 64-bit counters in this
// order, which the bench maps too). Any thread of the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using poll_fn = int (*)(pollfd*, nfds_t, int);

// The two counters, or null when the file is not there.
std::atomic<uint64_t>* counters() {
    static std::atomic<uint64_t>* const mapped = []() -> std::atomic<uint64_t>* {
        const char* path = std::getenv("DBS_POLL_COUNTS");
        if (!path) return nullptr;
        const int fd = open(path, O_RDWR);
        if (fd < 0) return nullptr;
        void* at = mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return at == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(at);
    }();
    return mapped;
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    static const poll_fn real = reinterpret_cast<poll_fn>(dlsym(RTLD_NEXT, "poll"));
    if (std::atomic<uint64_t>* c = counters()) {
        c[0].fetch_add(1, std::memory_order_relaxed);
        if (timeout == 0) c[1].fetch_add(1, std::memory_order_relaxed);
    }
    return real(fds, count, timeout);
}
