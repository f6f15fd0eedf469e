// The parts of the time-value layer that allocate through the library's
// hooks and format with its engine; the arithmetic and the clocks stay in
// the os layer, which depends on nothing above it.
#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/os/os_time.h"

os_timeval* os_time_new() {
    return static_cast<os_timeval*>(gen_calloc_hook(1, sizeof(os_timeval)));
}

void os_free(void* p) { gen_free_hook(p); }

char* os_time_format(const os_timeval* t) {
    if (!t) return nullptr;
    char buffer[64];
    if (t->seconds > 0) {
        gen_snprintf(buffer, sizeof buffer, "%I64d.%06d sec", static_cast<int64_t>(t->seconds), t->microseconds);
    } else if (t->microseconds <= 1000) {
        gen_snprintf(buffer, sizeof buffer, "%d usec", t->microseconds);
    } else {
        gen_snprintf(buffer, sizeof buffer, "%I64d.%03d msec", static_cast<int64_t>(t->microseconds / 1000),
                     t->microseconds % 1000);
    }
    return static_cast<char*>(gen_memdup(buffer, std::strlen(buffer) + 1));
}
