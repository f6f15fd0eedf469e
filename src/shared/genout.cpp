/*
 * Prints diagnostics to standard error, copies them to a log hook and brings the process to its
 * end. The variadic message functions pack their arguments and call a replaceable hook, whose
 * default builds the printed line and a bounded log copy side by side. Fatal calls and failed
 * assertions send their message first and then go through gen_exit. The default exit turns memory
 * release into a no-op before the C library's exit handlers run. The hooks, program name, error
 * counters and exiting flag are shared by the whole process.
 */
#include "shared/genout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/os/os_io.h"

gen_exit_fn gen_exit_hook = gen_default_exit;
gen_message_fn gen_message_hook = genout_message_handler;
gen_message_fn gen_assert_message_hook = genout_message_handler;
gen_debug_printf_fn gen_debug_printf_hook = gen_default_debug_printf;
gen_log_string_fn gen_log_string_hook = nullptr;
gen_abort_dump_fn gen_abort_dump_hook = nullptr;
gen_exit_release_fn gen_exit_release_hook = nullptr;

bool gen_exiting = false;
uint32_t gen_error_count[8] = {};
bool gen_alternate_prefixes = false;

namespace {

char* g_progname = nullptr;
char* g_progpath = nullptr;

// Indexed by message code; a null entry means the line gets no prefix. Code 0 is bare in this set
// but reads "ERROR" in the alternate one.
const char* const kPrefixes[7] = {nullptr, "disaster", "fatal", "error", "warning", "info", nullptr};
const char* const kAlternatePrefixes[7] = {"ERROR", "ERROR: DISASTER", "ERROR: FATAL", "ERROR", "WARNING", "INFO",
                                           nullptr};

constexpr size_t kLineLimit = 4095;

// The log copy of one message line, bounded to kLineLimit characters.
struct LineBuffer {
    char text[kLineLimit + 1];
    size_t fill = 0;

    // Characters beyond the limit are dropped, and the text stays terminated after each call.
    void append(const char* s) {
        while (*s && fill < kLineLimit) text[fill++] = *s++;
        text[fill] = '\0';
    }
};

// Stands in for gen_free_hook once releasing stops; its address also serves as the flag that
// gen_releasing_stopped tests.
void release_noop(void*) {}

}  // namespace

const char* gen_progname() { return g_progname; }

void gen_set_progname(const char* name) {
    // Copying before releasing keeps the call valid when name is the pointer gen_progname
    // returned.
    char* copy = gen_strdup(name);
    gen_free_hook(g_progname);
    g_progname = copy;
}

const char* gen_progpath() { return g_progpath; }

void gen_set_progpath(const char* path) {
    char* copy = gen_strdup(path);
    gen_free_hook(g_progpath);
    g_progpath = copy;
}

int32_t genout_message_handler(uint32_t code, const char* format, va_list args) {
    // Taken first, because the flushing and printing below may change errno before its text is
    // needed.
    int saved_errno = errno;
    LineBuffer line;
    line.text[0] = '\0';
    bool want_errno_text = false;
    // The comparison is strict: 102 becomes code 2 with errno text, while 100 itself stays 100 and
    // gets neither prefix nor counter.
    if (code > GEN_MSG_WITH_ERRNO) {
        want_errno_text = true;
        code -= GEN_MSG_WITH_ERRNO;
    }
    const char* prefix = nullptr;
    if (code < 7) {
        prefix = gen_alternate_prefixes ? kAlternatePrefixes[code] : kPrefixes[code];
        ++gen_error_count[code];
        if (code < 4) ++gen_error_count[7];
    }
    // Pushes out pending normal output first, so that it comes before the message when both
    // streams share a terminal.
    std::fflush(stdout);
    const char* name = g_progname;
    if (name && *name && code != GEN_MSG_RAW) {
        line.append(name);
        line.append(": ");
        gen_fprintf(stderr, "%s: ", name);
    }
    if (prefix) {
        line.append(prefix);
        line.append(": ");
        gen_fprintf(stderr, "%s: ", prefix);
    }
    if (format) {
        va_list copy;
        // The first formatting uses up args, so the log copy needs its own list.
        va_copy(copy, args);
        gen_vfprintf(stderr, format, args);
        // The bounded formatting keeps room for its terminator.
        gen_vsnprintf(line.text + line.fill, kLineLimit - line.fill, format, copy);
        va_end(copy);
        line.fill += std::strlen(line.text + line.fill);
    }
    // With errno 0 there is no text to add, and the line ends like an ordinary message.
    if (want_errno_text && saved_errno != 0) {
        const char* text = std::strerror(saved_errno);
        gen_fprintf(stderr, ": %s\n", text);
        line.append(": ");
        line.append(text);
        // Callers cannot read the reported errno after this message; it has been reset.
        errno = 0;
    } else if (format) {
        // The format decides, not the expanded text: "%s" still gets a newline when its argument
        // ends in one.
        size_t n = std::strlen(format);
        if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    // Messages without a prefix, such as raw ones, go to the fallback channel.
    if (gen_log_string_hook) gen_log_string_hook(prefix ? prefix : "DOMESSAGE Unknown Code", line.text);
    return 0;
}

void gen_default_exit(int32_t code) {
    // A second entry, for example from an exit handler, ends at once, since std::exit must not be
    // called again while it is running.
    if (gen_exiting) os_exit_now(code);
    gen_exiting = true;
    gen_stop_releasing();
    std::exit(code);
}

void gen_stop_releasing() {
    if (gen_exit_release_fn release = gen_exit_release_hook) {
        // Cleared before the call, so the hook cannot run twice even if it leads back here. It
        // runs while gen_free_hook still releases.
        gen_exit_release_hook = nullptr;
        release();
    }
    gen_free_hook = release_noop;
}

bool gen_releasing_stopped() { return gen_free_hook == release_noop; }

void gen_exit(int32_t code) {
    gen_exit_hook(code);
    // A replaced hook must not return; make sure the process ends.
    os_exit_now(code);
}

int32_t gen_default_debug_printf(const char* format, va_list args) {
    int32_t n = gen_vfprintf(stderr, format, args);
    std::fflush(stderr);
    return n;
}

int32_t gen_vmessage(uint32_t code, const char* format, va_list args) {
    return gen_message_hook(code, format, args);
}

// Needs a last named parameter called format, and must be the function's final statement because
// it returns.
#define GEN_FORWARD_MESSAGE(code)                    \
    va_list args;                                    \
    va_start(args, format);                          \
    int32_t rc = gen_message_hook(code, format, args); \
    va_end(args);                                    \
    return rc

int32_t gen_error(const char* format, ...) { GEN_FORWARD_MESSAGE(GEN_MSG_ERROR); }
int32_t gen_warning(const char* format, ...) { GEN_FORWARD_MESSAGE(GEN_MSG_WARNING); }
int32_t gen_info(const char* format, ...) { GEN_FORWARD_MESSAGE(GEN_MSG_INFO); }
int32_t gen_message(const char* format, ...) { GEN_FORWARD_MESSAGE(GEN_MSG_RAW); }
// The code is 102, so the line has the fatal prefix and errno text, but the call returns;
// gen_perror_exit is the one that ends the process.
int32_t gen_perror(const char* format, ...) { GEN_FORWARD_MESSAGE(GEN_MSG_WITH_ERRNO + GEN_MSG_FATAL); }

int32_t gen_message_code(uint32_t code, const char* format, ...) { GEN_FORWARD_MESSAGE(code); }

#undef GEN_FORWARD_MESSAGE

void gen_fatal(int32_t exit_code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Exit code 0 marks a planned stop, so the message goes out as plain instead of fatal.
    gen_message_hook(exit_code != 0 ? GEN_MSG_FATAL : GEN_MSG_PLAIN, format, args);
    va_end(args);
    gen_exit(exit_code);
}

void gen_perror_exit(int32_t exit_code, const char* format, ...) {
    gen_named_event("PERROR_EXIT", 0);
    va_list args;
    va_start(args, format);
    gen_message_hook(GEN_MSG_WITH_ERRNO + GEN_MSG_FATAL, format, args);
    va_end(args);
    gen_exit(exit_code);
}

void gen_exit_success() { gen_exit(0); }

int32_t gen_debug_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t rc = gen_debug_printf_hook(format, args);
    va_end(args);
    return rc;
}

void GEN_ASSERT(bool condition, const char* format, ...) {
    if (condition) return;
    gen_named_event("GEN_ASSERT", 0);
    // Only the format is extended, so the arguments still match it: "bad %d" becomes "assertion:
    // bad %d".
    char* text = gen_strcat2("assertion: ", format);
    va_list args;
    va_start(args, format);
    gen_message_hook(GEN_MSG_PLAIN, text, args);
    va_end(args);
    gen_free_hook(text);
    if (gen_abort_dump_hook) gen_abort_dump_hook(nullptr, "encountered an assertion failure");
    gen_exit(1);
}

// Uses its own hook, so assertion text can be routed apart from other messages. Raw lines carry no
// program name, which is why gen_assert_failed appends it.
int32_t gen_assert_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t rc = gen_assert_message_hook(GEN_MSG_RAW, format, args);
    va_end(args);
    return rc;
}

void gen_assert_failed(int32_t condition, const char* expression, const char* file, int32_t line, int32_t id) {
    if (condition != 0) return;
    char id_text[32] = "";
    if (id != 0) gen_snprintf(id_text, sizeof id_text, "[%d] ", id);
    const char* name = g_progname ? g_progname : "";
    const char* in = *name ? " in " : "";
    gen_named_event("ASSERT", 0);
    // The expression text "x" is treated like a missing one and left out of the message.
    if (expression && std::strcmp(expression, "x") != 0) {
        gen_assert_print("Assertion (%s) %sfailed in '%s' on line %d%s%s", expression, id_text, file, line, in, name);
    } else {
        gen_assert_print("Assertion %sfailed in '%s' on line %d%s%s", id_text, file, line, in, name);
    }
    if (gen_abort_dump_hook) gen_abort_dump_hook(nullptr, "encountered an assertion failure");
    gen_exit(1);
}

int32_t gen_named_event(const char*, int64_t) { return 0; }

uint32_t gen_identity_u32(uint32_t value) { return value; }

namespace {

// Raw pieces of the out-of-memory line: no allocation, no stdio.
void raw_stderr_write(const char* text) { os_write_all(2, text, std::strlen(text)); }

}  // namespace

// Writes straight to descriptor 2 in pieces, because formatting or buffering might need the memory
// that has just run out.
void gen_out_of_memory(uint64_t byte_count) {
    if (g_progname) {
        raw_stderr_write(g_progname);
        raw_stderr_write(": ");
    }
    raw_stderr_write("fatal: Out of memory (0x");
    char digits[17];
    // Fills from the lowest hex digit backwards, always 16 digits: 4096 gives 0000000000001000.
    for (int i = 15; i >= 0; --i) {
        digits[i] = "0123456789ABCDEF"[byte_count & 0xF];
        byte_count >>= 4;
    }
    digits[16] = '\0';
    raw_stderr_write(digits);
    raw_stderr_write(" bytes requested)\n");
    gen_named_event("OUT_OF_MEM", 0);
    gen_exit(3);
}
