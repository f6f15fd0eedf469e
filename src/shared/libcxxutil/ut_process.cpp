/*
 * Starts child processes and follows them to their end. The launch functions all end in
 * ut_spawn_argv, which fills one os_spawn_request; the layers above it split a command string into
 * words, take off a "cd DIR ;" prefix, make pipes or build an environment. Whichever layer opens a
 * descriptor for the child closes the parent's copy once the start was tried, because a pipe
 * reports end of data only after its last writer is closed. The waits that only watch leave an
 * ended child waitable; those that answer an exit code collect it, after which its pid must not be
 * used again.
 */
#include "shared/libcxxutil/ut_process.h"

#include <cerrno>
#include <cstring>

#include "shared/gen_escape.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/StringList.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/libcxxutil/ut_argv.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_process.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"

namespace {

int g_hide_detached = 0;

// A NULL for %s is undefined in printf-style formatting, so child names pass through here before
// they are logged or printed.
const char* text_or_null(const char* s) { return s ? s : "(null)"; }
const char* truth(bool b) { return b ? "true" : "false"; }

// The cast keeps bytes above 127 from reaching gen_isblank as negative numbers where char is
// signed.
const char* skip_blanks(const char* p) {
    while (gen_isblank(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// The environment of a child: the extra pairs first, then the inherited
// variables (borrowed, not copied).
struct ChildEnvironment {
    // Stays NULL when there are no extra names; ut_spawn_argv hands that on as "inherit the
    // parent's environment".
    char** entries = nullptr;
    // The number of strings at the front of entries that were made here, and so the only ones the
    // destructor may free.
    int owned = 0;
    ChildEnvironment(const StringList* names, const StringList* values) {
        if (!names || names->count == 0) return;
        const char* const* inherited = os_proc_environ();
        int inherited_count = 0;
        while (inherited && inherited[inherited_count]) ++inherited_count;
        // One slot more than there are strings, left zero as the terminator: 2 extra names and 30
        // inherited variables take 33 slots, the last of them NULL.
        entries = static_cast<char**>(
            gen_calloc_hook(static_cast<uint64_t>(names->count + inherited_count) + 1, sizeof(char*)));
        // The two lists are walked side by side, and a name without a partner gets an empty value:
        // names A, B with the single value x give "A=x" and "B=".
        const StringList::Node* value = values ? values->head : nullptr;
        for (const StringList::Node* name = names->head; name; name = name->next) {
            entries[owned++] = gen_strcat3(name->value.c_str(), "=", value ? value->value.c_str() : "");
            if (value) value = value->next;
        }
        for (int i = 0; i < inherited_count; ++i) entries[owned + i] = const_cast<char*>(inherited[i]);
        // The array was sized from names->count, so the list's count has to agree with the nodes
        // just walked.
        GEN_CHECK(owned == names->count);
    }
    ~ChildEnvironment() {
        for (int i = 0; i < owned; ++i) gen_free_hook(entries[i]);
        gen_free_hook(entries);
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
};

// Resetting to -1 makes a second call do nothing, so cleanup code can run over descriptors that
// were never opened or are already closed.
void close_if_open(int* fd) {
    if (*fd >= 0) os_close(*fd);
    *fd = -1;
}

// Splits a shell-style command into its working directory (NULL when it
// has no "cd DIR ;" prefix) and its words. False when it cannot be
// parsed.
bool parse_shell_command(const char* command, char** dir, char*** argv) {
    *dir = nullptr;
    *argv = nullptr;
    if (!command || !*command) return false;
    const char* p = skip_blanks(command);
    // For cd "/tmp/x" ; prog -a the directory text runs from the first quote to the semicolon,
    // loses its trailing blank and then its quotes, giving /tmp/x, and p moves on to "prog -a".
    if (std::strncmp(p, "cd ", 3) == 0) {
        const char* start = skip_blanks(p + 3);
        const char* semicolon = std::strchr(start, ';');
        if (!semicolon) return false;
        const char* end = semicolon;
        while (end > start && gen_isblank(static_cast<unsigned char>(end[-1]))) --end;
        *dir = gen_strip_quotes(GenOwned(gen_strndup(start, static_cast<uint64_t>(end - start))).get());
        p = skip_blanks(semicolon + 1);
        if (!*p) {
            // A failed parse hands out neither a directory nor words, so the caller has nothing to
            // release.
            gen_free_and_clear(dir);
            return false;
        }
    }
    char* program = nullptr;
    const char* rest = p;
    // The program word is cut out by hand: a quoted one runs to the next quote of the same kind,
    // blanks included, and an unquoted one to the next blank.
    if (*p == '"' || *p == '\'') {
        const char* close = std::strchr(p + 1, *p);
        if (!close) {
            gen_free_and_clear(dir);
            return false;
        }
        program = gen_strndup(p + 1, static_cast<uint64_t>(close - p - 1));
        // Text glued to the closing quote belongs to no word.
        rest = close + 1;
        while (*rest && !gen_isblank(static_cast<unsigned char>(*rest))) ++rest;
    } else {
        while (*rest && !gen_isblank(static_cast<unsigned char>(*rest))) ++rest;
        program = gen_strndup(p, static_cast<uint64_t>(rest - p));
    }
    int count = 0;
    // rest now holds the arguments only. For ls -l 'a b' the split gives "-l" and "a b", and the
    // insertion puts "ls" in front. The insertion copies, so program is still ours to free.
    char** words = ut_argv_split(rest, &count, false, false);
    ut_argv_insert(&words, &count, 0, program);
    gen_free_hook(program);
    *argv = words;
    return true;
}

bool shell_launch(const char* command, const char* extra_dir, int* pid, int stdin_fd, int stdout_fd,
                  int stderr_fd) {
    GenOwnedSlot<char> dir;
    char** argv = nullptr;
    if (!parse_shell_command(command, dir.out(), &argv)) return false;
    // A directory from the command's own "cd" wins over extra_dir. A command of blanks alone gets
    // through the parser with an empty program word and is refused by ut_spawn_argv.
    bool ok = ut_spawn_argv(argv[0], argv, dir ? dir.get() : extra_dir, pid, stdin_fd, stdout_fd, stderr_fd, nullptr);
    ut_argv_free(argv);
    return ok;
}

}  // namespace

UTPipeEnd::UTPipeEnd(int fd, bool borrowed) : _fd(fd), _borrowed(borrowed) {}

UTPipeEnd::~UTPipeEnd() {
    if (!_borrowed && _fd >= 0) os_close(_fd);
}

// Forgetting the number keeps the destructor from closing it again, when it may already name
// another file. A borrowed descriptor is forgotten too but stays open for its owner.
void UTPipeEnd::close() {
    if (!_borrowed && _fd >= 0) os_close(_fd);
    _fd = -1;
    _open = false;
}

bool UTPipeEnd::hasData() {
    os_pollfd p{_fd, OS_POLL_IN, 0};
    // A negative answer counts as data as well, so a polling failure leads the caller into read,
    // which then marks the end closed.
    return os_poll(&p, 1, 0) != 0;
}

bool UTPipeEnd::read(int* count, char* buffer, int size) {
    if (count) *count = 0;
    // With size 1 only the terminating NUL would fit; a read of 0 bytes would answer 0 and be
    // mistaken for end of data.
    if (!_open || size < 2) return false;
    int64_t n = os_read(_fd, buffer, static_cast<size_t>(size - 1));
    if (n < 0 && errno == EAGAIN) {
        buffer[0] = 0;
        return false;
    }
    if (n <= 0) {
        _open = false;
        return false;
    }
    buffer[n] = 0;
    if (count) *count = static_cast<int>(n);
    return true;
}

bool UTPipeEnd::write(int* count, const void* data, int size) {
    if (count) *count = 0;
    if (!_open) return false;
    // A negative size becomes 0, as the cast to size_t would turn it into a huge length.
    int64_t n = os_pipe_write(_fd, data, static_cast<size_t>(size < 0 ? 0 : size));
    if (n < 0) {
        // A full pipe is no failure: the answer is true with *count 0, and the end stays open.
        // Callers must go by *count and offer the remaining bytes again.
        if (errno == EAGAIN) return true;
        _open = false;
        return false;
    }
    if (count) *count = static_cast<int>(n);
    return true;
}

bool ut_create_pipe(int* write_fd, int* read_fd) {
    int fds[2];
    if (os_pipe(fds) != 0) {
        *write_fd = -1;
        *read_fd = -1;
        return false;
    }
    *read_fd = fds[0];
    *write_fd = fds[1];
    return true;
}

bool ut_spawn_redirected(const char* const* argv, int argc, const char* working_dir, int* pid,
                         UTPipeEnd** stdin_writer, UTPipeEnd** stdout_reader, UTPipeEnd** stderr_reader,
                         bool merge_stderr, bool skip_first_char, const StringList* env_names,
                         const StringList* env_values) {
    // argc serves only for this check; the words themselves are ended by the NULL in argv.
    if (!argv || argc < 1 || !argv[0] || !pid) return false;
    // [0] parent's end, [1] child's end, for stdin, stdout and stderr.
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    bool ok = true;
    // ut_create_pipe takes the write end first. The parent writes to stdin but reads the other
    // two, hence the swapped indexes below. Only the parent's end is non-blocking, so a child that
    // does not read cannot hang UTPipeEnd::write.
    if (stdin_writer) ok = ut_create_pipe(&ends[0][0], &ends[0][1]) && os_set_nonblocking(ends[0][0], true) == 0;
    if (ok && stdout_reader) ok = ut_create_pipe(&ends[1][1], &ends[1][0]);
    if (ok && stderr_reader && !merge_stderr) ok = ut_create_pipe(&ends[2][1], &ends[2][0]);
    if (ok) {
        // Without a stdout pipe ends[1][1] is -1, so a merged stderr then stays on the parent's
        // stream.
        const int child_err = merge_stderr ? ends[1][1] : ends[2][1];
        // With argv[0] "-sh" the program started is "sh" while the child still sees "-sh" as its
        // name. An empty argv[0] has no character to skip.
        const char* program = skip_first_char && argv[0][0] ? argv[0] + 1 : argv[0];
        ChildEnvironment env(env_names, env_values);
        ok = ut_spawn_argv(program, argv, working_dir, pid, ends[0][1], ends[1][1], child_err, env.entries);
    }
    // Needed after success as well as failure: while the parent held the write ends of stdout and
    // stderr, its readers would never see end of data.
    for (auto& pair : ends) close_if_open(&pair[1]);
    if (!ok) {
        for (auto& pair : ends) close_if_open(&pair[0]);
        return false;
    }
    // The out parameters are written only after a successful start; the new objects belong to the
    // caller.
    if (stdin_writer) *stdin_writer = new UTPipeEnd(ends[0][0], false);
    if (stdout_reader) *stdout_reader = new UTPipeEnd(ends[1][0], false);
    if (stderr_reader) *stderr_reader = merge_stderr ? nullptr : new UTPipeEnd(ends[2][0], false);
    return true;
}

bool ut_spawn_cmdline(const char* cmdline, const char* working_dir, int* pid, UTPipeEnd** stdin_writer,
                      UTPipeEnd** stdout_reader, UTPipeEnd** stderr_reader, bool merge_stderr,
                      bool skip_first_char, const StringList* env_names, const StringList* env_values) {
    int count = 0;
    char** argv = ut_argv_split(cmdline, &count, false, false);
    // An empty command line gives count 0, which ut_spawn_redirected refuses.
    bool ok = ut_spawn_redirected(argv, count, working_dir, pid, stdin_writer, stdout_reader, stderr_reader,
                                  merge_stderr, skip_first_char, env_names, env_values);
    ut_argv_free(argv);
    return ok;
}

bool ut_spawn_argv(const char* program, const char* const* argv, const char* working_dir, int* pid, int stdin_fd,
                   int stdout_fd, int stderr_fd, const char* const* env) {
    // Arguments refused here leave *pid untouched, whereas a failed start sets it to -1.
    if (!program || !*program || !argv || !argv[0] || !pid) return false;
    os_spawn_request request;
    request.program = program;
    request.argv = argv;
    request.env = env;
    request.working_dir = working_dir;
    request.stdin_fd = stdin_fd;
    request.stdout_fd = stdout_fd;
    request.stderr_fd = stderr_fd;
    int32_t child = -1;
    bool ok = os_proc_spawn(&request, &child) == 0;
    *pid = ok ? child : -1;
    return ok;
}

bool ut_spawn_argv_noenv(const char* program, const char* const* argv, const char* working_dir, int* pid,
                         int stdin_fd, int stdout_fd, int stderr_fd) {
    return ut_spawn_argv(program, argv, working_dir, pid, stdin_fd, stdout_fd, stderr_fd, nullptr);
}

bool ut_spawn_argv_nodir(const char* program, const char* const* argv, int* pid, int stdin_fd, int stdout_fd,
                         int stderr_fd) {
    return ut_spawn_argv(program, argv, nullptr, pid, stdin_fd, stdout_fd, stderr_fd, nullptr);
}

bool ut_spawn_program(const char* program, int* pid, int stdin_fd, int stdout_fd, int stderr_fd) {
    const char* argv[2] = {program, nullptr};
    return ut_spawn_argv_nodir(program, argv, pid, stdin_fd, stdout_fd, stderr_fd);
}

bool ut_create_process(const char* application, const char* cmdline, const char* working_dir, int* pid,
                       int stdin_fd, int stdout_fd, int stderr_fd, const char* const* env) {
    int count = 0;
    char** argv = ut_argv_split(cmdline, &count, false, false);
    // The count test comes first because argv[0] is NULL for a blank line. A given application is
    // run in place of the first word, but the child still gets that word as argv[0].
    bool ok = count > 0 && ut_spawn_argv(application ? application : argv[0], argv, working_dir, pid, stdin_fd,
                                         stdout_fd, stderr_fd, env);
    ut_argv_free(argv);
    return ok;
}

bool ut_run_shell_command(const char* command, int* pid, int stdin_fd, int stdout_fd, int stderr_fd) {
    return shell_launch(command, nullptr, pid, stdin_fd, stdout_fd, stderr_fd);
}

int ut_run_to_file(const char* command, const char* output_file) {
    int fd = -1;
    if (output_file) {
        fd = os_open_output(output_file, false);
        if (fd < 0) return -1;
    }
    int pid = -1;
    bool started = ut_run_shell_command(command, &pid, -1, fd, -1);
    // The child has its own copy of the descriptor, so the parent's is closed whether or not the
    // start worked.
    if (fd >= 0) os_close(fd);
    if (!started) return 0;
    int raw = 0;
    // No time limit, and the last argument collects the child, so the pid ends its life here.
    if (os_proc_wait(pid, -1, &raw, true) != 1) return -1;
    return os_proc_exit_code(raw, nullptr);
}

namespace {

// Starts the command with its stdout and stderr on out_fd and err_fd (-1:
// inherited). With lifetime_pipe, the child's stdin is the write end of a
// new pipe whose read end goes to *lifetime_pipe.
bool launch_detached(const char* command, const char* working_dir, int* pid, UTPipeEnd** lifetime_pipe,
                     int out_fd, int err_fd) {
    int keep = -1;
    int child_in = -1;
    if (lifetime_pipe) {
        *lifetime_pipe = nullptr;
        // The child gets the write end and never has to use it: its mere existence keeps the
        // caller's read end from reporting end of data.
        if (!ut_create_pipe(&child_in, &keep)) return false;
    }
    bool ok = shell_launch(command, working_dir, pid, child_in, out_fd, err_fd);
    // If the parent kept this write end, the lifetime pipe would stay open after the child had
    // gone.
    close_if_open(&child_in);
    if (!ok) {
        close_if_open(&keep);
        return false;
    }
    if (lifetime_pipe) *lifetime_pipe = new UTPipeEnd(keep, false);
    return true;
}

}  // namespace

bool ut_run_detached_to_stream(const char* command, int* pid, UTPipeEnd** lifetime_pipe, bool stdout_to_stream,
                               bool stderr_to_stream, FILE* stream, bool unbuffered, const char* working_dir) {
    if (!stream) stream = stdout;
    // What the program wrote so far comes before the child's output.
    std::fflush(stream);
    if (unbuffered) std::setvbuf(stream, nullptr, _IONBF, 0);
    // The descriptor still belongs to the stream, so unlike the one opened in
    // ut_run_detached_to_file it is not closed after the launch.
    const int out = fileno(stream);
    return launch_detached(command, working_dir, pid, lifetime_pipe, stdout_to_stream ? out : -1,
                           stderr_to_stream ? out : -1);
}

bool ut_run_detached_to_file(const char* command, int* pid, UTPipeEnd** lifetime_pipe, bool stdout_to_file,
                             bool stderr_to_file, const char* file_name, bool unbuffered,
                             const char* working_dir) {
    if (!file_name) {
        return ut_run_detached_to_stream(command, pid, lifetime_pipe, stdout_to_file, stderr_to_file, nullptr,
                                         unbuffered, working_dir);
    }
    int fd = os_open_output(file_name, true);
    if (fd < 0) return false;
    bool ok = launch_detached(command, working_dir, pid, lifetime_pipe, stdout_to_file ? fd : -1,
                              stderr_to_file ? fd : -1);
    os_close(fd);
    return ok;
}

int ut_set_hide_detached(int value) {
    int old = g_hide_detached;
    g_hide_detached = value;
    return old;
}

namespace {

// Turns a result of os_proc_wait into the answer of the wait functions: 1 means ended, 0 still
// running at the time limit, anything else a failed wait. A failure answers true, as there is
// nothing left to wait for.
bool wait_report(int pid, const char* name, int timeout_ms, bool warn, bool kill, UTKillCallback callback,
                 int result) {
    if (result == 1) {
        ut_log_stringf("ut_waitpid", "%s (handle=%d) exited", text_or_null(name), pid);
        return true;
    }
    if (result != 0) {
        ut_log_stringf("ut_waitpid", "%s (handle=%d) wait returned %d", text_or_null(name), pid, result);
        return true;
    }
    if (warn) {
        const char* label = gen_progname() && *gen_progname() ? gen_progname() : "KORVA";
        GenOwned text(gen_asprintf("%s: %s (handle=%d) took more than %d msecs to shut down%s\n", label,
                                   text_or_null(name), pid, timeout_ms, kill ? ", terminating process" : ""));
        std::fputs(text.get(), stderr);
        std::fflush(stderr);
        ut_log_string("ut_waitpid", text.get());
    }
    if (!kill) return false;
    // Runs before the kill, while the child is still alive under this pid.
    if (callback) callback(pid, name);
    ut_log_stringf("ut_waitpid", "TerminateProcess(%d)", pid);
    if (os_proc_kill(pid) == 0) {
        // The child is gone once the kill has taken effect; it stays
        // waitable for its owner.
        os_proc_wait(pid, 1000, nullptr, false);
    }
    return true;
}

}  // namespace

bool ut_wait_for_child(int pid, const char* name, int timeout_ms, bool warn_if_no_exit, bool kill_if_no_exit,
                       UTKillCallback kill_callback) {
    ut_log_stringf("ut_waitpid", "ut_wait_for_child: pid=%d,name='%s', timeout=%d, warn_if_no_exit=%s, kill_if_no_exit=%s",
             pid, text_or_null(name), timeout_ms, truth(warn_if_no_exit), truth(kill_if_no_exit));
    int result = os_proc_wait(pid, timeout_ms, nullptr, false);
    return wait_report(pid, name, timeout_ms, warn_if_no_exit, kill_if_no_exit, kill_callback, result);
}

bool ut_wait_for_children(int count, UTWaitChild* children, int timeout_ms, bool warn_if_no_exit,
                          bool kill_if_no_exit) {
    ut_log_stringf("ut_waitpid", "ut_wait_for_children: num_children=%d,timeout=%d,warn_if_no_exit=%s,kill_if_no_exit=%s",
             count, timeout_ms, truth(warn_if_no_exit), truth(kill_if_no_exit));
    bool answer = false;
    // The limits add up: three children with 1000 ms each can take 3 seconds, and each kill may
    // wait up to another second. With no children the answer stays false.
    for (int i = 0; i < count && children; ++i) {
        UTWaitChild& child = children[i];
        ut_log_stringf("ut_waitpid", "ut_wait_for_children: WaitForSingleObject(%d,%d)", child.pid, timeout_ms);
        int result = os_proc_wait(child.pid, timeout_ms, nullptr, false);
        ut_log_stringf("ut_waitpid", "ut_wait_for_children: WaitForSingleObject(%d,%d) returns %d", child.pid, timeout_ms,
                 result);
        answer = wait_report(child.pid, child.name, timeout_ms, warn_if_no_exit, kill_if_no_exit, nullptr, result);
        if (answer) child.exited = true;
    }
    return answer;
}

int ut_wait_any_process(int* exit_code, bool wait_all, int timeout_ms, const int* pids, int count) {
    if (!pids || count <= 0) return -1;
    const int64_t start = os_monotonic_ms();
    // One limit covers the whole call: with 1000 ms, a first child that takes 400 leaves 600 for
    // the rest. The result is -1 for no limit and never drops below 0 otherwise, so an overrun
    // cannot turn into an endless wait.
    auto remaining = [&]() -> int32_t {
        if (timeout_ms < 0) return -1;
        int64_t left = timeout_ms - (os_monotonic_ms() - start);
        return left > 0 ? static_cast<int32_t>(left) : 0;
    };
    int raw = 0;
    if (wait_all) {
        for (int i = 0; i < count; ++i) {
            // These waits leave the children waitable, so a time-out halfway through has collected
            // none of them.
            int r = os_proc_wait(pids[i], remaining(), nullptr, false);
            if (r <= 0) return r;
        }
        // Already known to have ended, so a limit of 0 is enough. Only this first child is
        // collected; the others stay waitable.
        if (os_proc_wait(pids[0], 0, &raw, true) != 1) return -1;
        if (exit_code) *exit_code = os_proc_exit_code(raw, nullptr);
        return pids[0];
    }
    for (;;) {
        for (int i = 0; i < count; ++i) {
            // A look without waiting that collects the child if it has ended. When several have
            // ended, the one earliest in pids is answered and the others are left for later calls.
            int r = os_proc_wait(pids[i], 0, &raw, true);
            if (r < 0) return -1;
            if (r == 1) {
                if (exit_code) *exit_code = os_proc_exit_code(raw, nullptr);
                return pids[i];
            }
        }
        // Tested after the look, so a timeout of 0 still checks every child once. The nap is 5 ms,
        // or less when less time is left: with 3 ms to go it sleeps 3.
        int32_t left = remaining();
        if (left == 0) return 0;
        // A short nap between looks keeps the loop cheap without a
        // descriptor per child.
        os_sleep_ms(left < 0 || left > 5 ? 5 : left);
    }
}

// POSIX kill takes 0 and negative numbers as process groups, so they must not get through.
bool ut_terminate_process(int pid) { return pid > 0 && os_proc_kill(pid) == 0; }

int ut_get_process_id(int pid) { return pid; }
