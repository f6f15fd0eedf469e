/*
 * Wraps the os_ layer in calls that check their arguments and turn system results into the answers
 * callers expect, often 1 for success and 0 for failure. Commands take a longer path: the line is
 * copied, split into an argument vector and handed over to be run and waited for. Two pieces of
 * state are shared by the whole process, the replaceable clock pointer and the single path key
 * record, and neither is locked.
 */
#include "shared/gen_process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_file.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indarg.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_time.h"

gen_time_fn gen_time_hook = gen_time_default;

// Reads the system clock directly and does not go through gen_time_hook, so a replacement hook can
// call it without recursion.
int64_t gen_time(int64_t* out) {
    int64_t now = os_time_seconds();
    if (out) *out = now;
    return now;
}

int64_t gen_time_default(int64_t* out) { return gen_time(out); }

int gen_getpid() { return os_getpid(); }

int gen_process_alive(int pid) { return os_process_alive(pid); }

int gen_sleep(int seconds) {
    // Widening before the multiplication keeps long sleeps from overflowing int: 3000000 seconds
    // is 3000000000 ms.
    os_sleep_ms(static_cast<int64_t>(seconds) * 1000);
    return 0;
}

void* gen_sleep_ms(int milliseconds) {
    os_sleep_ms(milliseconds);
    return nullptr;
}

int gen_yield() {
    os_yield();
    return 0;
}

int gen_set_low_priority(int flag) { return os_set_low_priority(flag > 0) == 0 ? 1 : 0; }

void gen_set_cpu_time_limit(uint64_t seconds) {
    // The process's own CPU-time limit (RLIMIT_CPU) does what a job
    // object's per-process limit does elsewhere.
    if (os_set_cpu_limit(seconds) != 0) gen_fatal(1, "could not set information of job object: %d", errno);
}

int gen_run_command(const char* command_line, const char* options) {
    if (!command_line) return -1;
    std::string text(command_line);
    std::vector<char*> argv;
    char* cursor = text.data();
    for (;;) {
        while (*cursor && gen_isspace(static_cast<unsigned char>(*cursor))) ++cursor;
        if (!*cursor) break;
        argv.push_back(indarg_split_windows(&cursor));
    }
    if (argv.empty()) return -1;
    // The terminator goes in after the empty test, which could not detect a blank command line
    // otherwise.
    argv.push_back(nullptr);
    // Buffered output goes out first, so it precedes what the child writes to the same streams.
    std::fflush(stdout);
    std::fflush(stderr);
    bool quiet = options && std::strchr(options, 'q');
    return os_run_and_wait(argv.data(), quiet);
}

int gen_run_command_std(const char* command_line) { return gen_run_command(command_line, ""); }

char* gen_quote_argument(const char* argument) {
    if (!argument) return nullptr;
    if (!*argument) return gen_strdup("");
    std::string out = "\"";
    for (const char* p = argument; *p;) {
        if (*p == '\\') {
            size_t run = std::strspn(p, "\\");
            if (p[run] == '"') {
                out.append(2 * run + 1, '\\');
                out += '"';
                p += run + 1;
            } else if (!p[run]) {
                out.append(2 * run, '\\');
                p += run;
            } else {
                out.append(run, '\\');
                p += run;
            }
        } else if (*p == '"') {
            out += "\\\"";
            ++p;
        } else {
            out += *p++;
        }
    }
    out += '"';
    return gen_strdup(out.c_str());
}

int gen_exec_quoted(const char* path, char* const* argv) {
    // An argument vector reaches the new program unchanged here; quoting
    // is for command lines that a program splits itself.
    if (!path || !argv) return -1;
    return os_execv(path, argv);
}

int gen_wait_readable(int milliseconds, int count, const int* values) {
    // With no descriptor other than -1 there is nothing to watch, and the call is a plain sleep.
    bool any = false;
    for (int i = 0; i < count && values; ++i) any = any || values[i] != -1;
    if (!any) {
        os_sleep_ms(milliseconds);
        return milliseconds;
    }
    int64_t start = os_monotonic_ms();
    int rc = os_wait_readable(milliseconds, count, values);
    if (rc == 0) return milliseconds;
    int64_t waited = os_monotonic_ms() - start;
    // An early wake-up reports at least 1 ms, but the upper bound is applied last, so a wait of 0
    // still answers 0.
    if (waited < 1) waited = 1;
    if (waited > milliseconds) waited = milliseconds;
    return static_cast<int>(waited);
}

int gen_truncate(const char* path, int length, int mode) {
    if (!path) return -1;
    int fd = os_open(path, OS_O_RDWR, static_cast<uint32_t>(mode));
    if (fd < 0) return -1;
    int rc = os_ftruncate(fd, length);
    // Closing may change errno, so the value left by the truncation is put back for the caller.
    int saved = errno;
    os_close(fd);
    errno = saved;
    return rc;
}

int gen_ftruncate(int fd, int length) { return os_ftruncate(fd, length); }

int gen_file_size(const char* path) {
    GenStat st;
    if (gen_stat(path, &st) != 0) return -1;
    return static_cast<int>(st.st_size64);
}

const char* gen_getenv_default(const char* name, const char* default_value) {
    const char* value = name ? os_getenv(name) : nullptr;
    return (value && *value) ? value : default_value;
}

const char* gen_getenv_nonempty(const char* name) {
    if (!name || !*name) return nullptr;
    return gen_getenv_default(name, nullptr);
}

int gen_setenv(const char* name, const char* value) {
    if (!name || !*name || std::strchr(name, '=')) return 0;
    // A null value stores an empty string; it does not remove the variable.
    return os_setenv(name, value ? value : "") == 0 ? 1 : 0;
}

int gen_is_mvfs_path(const char*) { return 0; }

namespace {

GenPathKey g_path_key;

GenPathKey* path_key(const char* path) {
    GenOwned full(gen_full_path_name(path));
    if (!full) return nullptr;
    uint32_t h47 = 0, h53 = 0, h97 = 0;
    size_t i = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(full.get()); *p; ++p, ++i) {
        // h47 covers only the first 15 bytes, the other two the whole path. For "/a" (bytes 47 and
        // 97) the hashes are 2306, 2588 and 4656. Unsigned arithmetic lets long paths wrap.
        if (i < 15) h47 = h47 * 47u + *p;
        h53 = h53 * 53u + *p;
        h97 = h97 * 97u + *p;
    }
    g_path_key = {static_cast<int32_t>(h47), static_cast<int32_t>(h53), static_cast<int32_t>(h97)};
    return &g_path_key;
}

}  // namespace

GenPathKey* gen_path_key(const char* path) { return path_key(path); }
GenPathKey* gen_path_key2(const char* path) { return path_key(path); }

// Copy the first key before asking for a second: both calls answer the same record, which would
// then be compared with itself.
GenPathKey* gen_path_key_copy(const GenPathKey* key) {
    if (!key) return nullptr;
    return static_cast<GenPathKey*>(gen_memdup(key, sizeof *key));
}

int gen_path_key_equal(const GenPathKey* a, const GenPathKey* b) {
    return a && b && a->h47 == b->h47 && a->h53 == b->h53 && a->h97 == b->h97;
}

// A null path or a failed query answers 0, just like a full disk.
int64_t gen_disk_free(const char* path) {
    int64_t n = path ? os_disk_free(path) : -1;
    return n < 0 ? 0 : n;
}

int64_t gen_physical_memory() { return os_physical_memory(); }
int gen_processor_count() { return os_processor_count(); }
int gen_os_is_win98() { return 0; }
int gen_os_is_xp_or_later() { return 0; }
int gen_os_is_vista_or_later() { return 0; }
int gen_os_is_win8_or_later() { return 0; }
