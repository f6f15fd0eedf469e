// Messages, assertions and the exit path of the library.
//
// Every diagnostic goes through the message hooks; the default handler
// prints "program: prefix: text" on standard error and copies the line
// into the calling thread's log. Every planned end of the process goes
// through gen_exit_hook. The hooks are process-wide, set once on the main
// thread; the message functions may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>

// Message codes; a code above 100 is the code less 100 with the C
// library's text for the current errno appended.
enum : uint32_t {
    GEN_MSG_PLAIN = 0,
    GEN_MSG_DISASTER = 1,
    GEN_MSG_FATAL = 2,
    GEN_MSG_ERROR = 3,
    GEN_MSG_WARNING = 4,
    GEN_MSG_INFO = 5,
    GEN_MSG_RAW = 6,
    GEN_MSG_WITH_ERRNO = 100,
};

using gen_exit_fn = void (*)(int32_t code);
using gen_message_fn = int32_t (*)(uint32_t code, const char* format, va_list args);
using gen_debug_printf_fn = int32_t (*)(const char* format, va_list args);

extern gen_exit_fn gen_exit_hook;
extern gen_message_fn gen_message_hook;
extern gen_message_fn gen_assert_message_hook;
extern gen_debug_printf_fn gen_debug_printf_hook;

// Where the default handler copies each message line: (channel, line).
// The per-thread log installs itself here at start-up; NULL drops the copy.
using gen_log_string_fn = void (*)(const char* channel, const char* line);
extern gen_log_string_fn gen_log_string_hook;
// Called before an assertion ends the process, to write crash logs:
// (program text or NULL, reason). NULL skips the dump.
using gen_abort_dump_fn = void (*)(const char* program_text, const char* reason);
extern gen_abort_dump_fn gen_abort_dump_hook;

// Set by the default exit hook; from then on releases do nothing.
extern bool gen_exiting;
// Run once, by gen_stop_releasing, while releasing still works: it
// releases what lives until the process ends and whose exit-time release
// would come too late (releasing does nothing by then), so that an end
// through the exit hook or after a lock file leaves nothing behind. Set
// once, by the event loop's log statistics when they are built; NULL runs
// nothing.
using gen_exit_release_fn = void (*)();
extern gen_exit_release_fn gen_exit_release_hook;
// The process is ending: runs the exit release hook (the first time only),
// then makes releasing memory do nothing, so that exit-time handlers may
// still touch shared objects. The default exit hook and the lock files'
// exit handler call it.
void gen_stop_releasing();
// Whether gen_stop_releasing has run: a release now does nothing, so a
// holder that drops its pointer after releasing loses the memory.
bool gen_releasing_stopped();
// One counter per message code 0..6, then the total of codes 0..3.
extern uint32_t gen_error_count[8];
// Selects the alternate prefix set ("ERROR", "WARNING", ...).
extern bool gen_alternate_prefixes;

// Program name and path, filled by the library's start-up.
const char* gen_progname();
void gen_set_progname(const char* name);
const char* gen_progpath();
void gen_set_progpath(const char* path);

int32_t genout_message_handler(uint32_t code, const char* format, va_list args);
void gen_default_exit(int32_t code);
int32_t gen_default_debug_printf(const char* format, va_list args);

int32_t gen_error(const char* format, ...);
int32_t gen_warning(const char* format, ...);
int32_t gen_info(const char* format, ...);
int32_t gen_message(const char* format, ...);
int32_t gen_perror(const char* format, ...);
int32_t gen_vmessage(uint32_t code, const char* format, va_list args);
int32_t gen_message_code(uint32_t code, const char* format, ...);
[[noreturn]] void gen_fatal(int32_t exit_code, const char* format, ...);
[[noreturn]] void gen_perror_exit(int32_t exit_code, const char* format, ...);
[[noreturn]] void gen_exit_success();
// Calls the exit hook and makes sure the process ends even when a
// replaced hook returns.
[[noreturn]] void gen_exit(int32_t code);
int32_t gen_debug_printf(const char* format, ...);

// Ends the process with code 1 when condition is false, after a message
// "assertion: " + format and the crash dump.
void GEN_ASSERT(bool condition, const char* format, ...);
void gen_assert_failed(int32_t condition, const char* expression, const char* file, int32_t line, int32_t id);
int32_t gen_assert_print(const char* format, ...);
// A fixed point where the process can be observed; does nothing.
int32_t gen_named_event(const char* name, int64_t value);
uint32_t gen_identity_u32(uint32_t value);

// Checks an internal invariant (never input from outside).
#define GEN_CHECK(expr) \
    ((expr) ? (void)0 : gen_assert_failed(0, #expr, __FILE__, __LINE__, 0))
