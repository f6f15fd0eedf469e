/*
 * Runs a child process with optional pipes on its standard streams and gathers its output in byte
 * buffers. The caller sets arguments and options, then start spawns the child and fills _wait_mask
 * with what is still awaited. Polling, waiting, writing and line reading share waitCycle, which
 * clears bits as pipes end and the child is collected. At mask 0 finishIfDone closes the run, and
 * the status getters require that state. Two free functions at the end wrap a whole run in one
 * call.
 */
#include "shared/libcxxutil/UTCommand.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ByteBuffer.h"
#include "shared/libcxxutil/SharedString.h"
#include "shared/libcxxutil/StringList.h"
#include "shared/libcxxutil/ut_argv.h"
#include "shared/libcxxutil/ut_process.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_process.h"
#include "shared/os/os_time.h"

namespace {

constexpr int kReadSize = 8192;
// Without a process descriptor the cycle looks at the child this often.
constexpr int kProcessLookMs = 5;

// The directory of the program the child runs, or NULL: the given path's
// directory when it has one, else the PATH entry that holds it.
char* program_directory(const char* program) {
    if (!program || !*program) return nullptr;
    if (const char* slash = std::strrchr(program, '/')) {
        // For /ls the slash itself is the directory, hence length 1; /usr/bin/ls gives /usr/bin.
        return gen_strndup(program, static_cast<uint64_t>(slash == program ? 1 : slash - program));
    }
    const char* path = std::getenv("PATH");
    while (path && *path) {
        const char* end = std::strchr(path, ':');
        const size_t n = end ? static_cast<size_t>(end - path) : std::strlen(path);
        if (n > 0) {
            GenOwned dir(gen_strndup(path, n));
            // The first entry in PATH order wins, and release hands its string to the caller; the
            // joined path is a temporary that lives until the call has returned.
            if (os_proc_executable(GenOwned(gen_strcat3(dir.get(), "/", program)).get()) == 1) return dir.release();
        }
        path = end ? end + 1 : nullptr;
    }
    return nullptr;
}

}  // namespace

UTCommand::UTCommand(const char* const* argv, int count) {
    GEN_CHECK(argv != NULL);
    setArgv(argv, count);
}

UTCommand::UTCommand(const char* cmdline) {
    if (cmdline) setCommandLine(cmdline);
}

UTCommand::~UTCommand() {
    if (_kill_on_destroy && _is_executing) {
        os_proc_kill(_child_pid);
        // Collected here so that no finished child is left behind.
        os_proc_wait(_child_pid, 1000, nullptr, true);
        // Makes the wait below return at once, as the child is already dealt with.
        _is_executing = false;
        _child_pid = -1;
    }
    // Runs before the releases below, since the wait cycle uses the process descriptor, the pipe
    // ends, the read area and the buffers.
    if (_wait_on_destroy) wait(-1);
    if (_process_fd >= 0) os_close(_process_fd);
    gen_free_hook(_read_area);
    ut_argv_free(_argv);
    gen_free_hook(_working_dir);
    delete _stdout_data;
    delete _stderr_data;
    delete _stdin_handle;
    delete _stdout_handle;
    if (_stderr_handle) GEN_CHECK(_stderr_handle != _stdout_handle);
    delete _stderr_handle;
    delete _env_names;
    delete _env_values;
}

void UTCommand::setCommandLine(const char* cmdline) {
    ut_argv_free(_argv);
    _argv = ut_argv_split(cmdline, &_argc, false, false);
}

void UTCommand::setArgv(const char* const* argv, int count) {
    if (count < 0) {
        count = 0;
        while (argv && argv[count]) ++count;
    }
    ut_argv_free(_argv);
    _argv = ut_argv_copy(argv, count);
    _argc = count;
}

void UTCommand::appendArg(const char* s) {
    if (!s) return;
    if (!_argv) {
        _argv = ut_argv_copy(nullptr, 0);
        _argc = 0;
    }
    ut_argv_insert(&_argv, &_argc, _argc, s);
}

void UTCommand::insertArg(const char* s, int position) {
    if (s && _argv) ut_argv_insert(&_argv, &_argc, position, s);
}

void UTCommand::replaceArg(const char* s, int position) {
    if (!s || !_argv || position < 0 || position >= _argc) return;
    gen_strreplace(&_argv[position], s);
}

char** UTCommand::getArgv(int* count) const {
    if (count) *count = _argc;
    return _argv;
}

const char* UTCommand::getProgram() const { return _argv && _argc > 0 ? _argv[0] : nullptr; }

void UTCommand::setWorkingDirectory(const char* dir) { gen_strreplace(&_working_dir, dir); }

void UTCommand::addEnvironment(const char* name, const char* value) {
    // Both lists are created together, so one test covers them, and they grow in step: the name at
    // an index belongs to the value at the same index.
    if (!_env_names) {
        _env_names = new StringList();
        _env_values = new StringList();
    }
    _env_names->append(name);
    _env_values->append(value);
}

void UTCommand::setCollectStdout(bool on) {
    _collect_stdout = on;
    if (on && !_stdout_data) _stdout_data = new ByteBuffer();
    if (!on) {
        delete _stdout_data;
        _stdout_data = nullptr;
    }
}

void UTCommand::setCollectStderr(bool on) {
    _collect_stderr = on;
    if (on) {
        if (!_stderr_data) _stderr_data = new ByteBuffer();
        // Stderr is either collected apart or merged, not both, so each setter, when switched on,
        // turns the other mode off.
        _merge_stderr = false;
    } else {
        delete _stderr_data;
        _stderr_data = nullptr;
    }
}

void UTCommand::setMergeStderr(bool on) {
    _merge_stderr = on;
    if (on) setCollectStderr(false);
}

bool UTCommand::start() {
    if (_is_executing || !_argv || _argc < 1) return false;
    if (_extend_library_path) {
        const char* program = _argv[0];
        if (_skip_argv0_char && *program) ++program;
        if (GenOwned dir{program_directory(program)}) {
            const char* current = std::getenv("LD_LIBRARY_PATH");
            // The program's directory goes behind the current value, so existing entries are
            // searched first: /a and /opt/x give /a:/opt/x.
            GenOwned value(current ? gen_strjoin_char(current, ':', dir.get()) : gen_strdup(dir.get()));
            addEnvironment("LD_LIBRARY_PATH", value.get());
        }
    }
    const bool ok = ut_spawn_redirected(_argv, _argc, _working_dir, &_child_pid, _stdin_pipe ? &_stdin_handle : nullptr,
                                        _collect_stdout ? &_stdout_handle : nullptr,
                                        _collect_stderr ? &_stderr_handle : nullptr, _merge_stderr, _skip_argv0_char,
                                        _env_names, _env_values);
    if (!ok) {
        _child_pid = -1;
        return false;
    }
    _is_executing = true;
    // One bit for the child and one for each collected pipe; the run is over when the mask reaches
    // 0, so an exited child whose pipe has not ended yet keeps the command executing.
    _wait_mask = WAIT_PROCESS;
    if (_collect_stdout) _wait_mask |= WAIT_STDOUT;
    if (_collect_stderr) _wait_mask |= WAIT_STDERR;
    _process_fd = os_proc_pidfd(_child_pid);
    return true;
}

int UTCommand::getPid(bool map_to_process_id) const {
    if (map_to_process_id && _child_pid != 0 && _child_pid != -1) return ut_get_process_id(_child_pid);
    return _child_pid;
}

bool UTCommand::kill() {
    if (!_is_executing) return false;
    // The child still has to be collected by a later poll or wait, so _is_executing stays set.
    os_proc_kill(_child_pid);
    return true;
}

void UTCommand::readPipe(unsigned bit) {
    UTPipeEnd* end = bit == WAIT_STDOUT ? _stdout_handle : _stderr_handle;
    ByteBuffer* data = bit == WAIT_STDOUT ? _stdout_data : _stderr_data;
    if (!_read_area) _read_area = static_cast<char*>(gen_calloc_hook(kReadSize + 1, 1));
    int count = 0;
    // Three outcomes: bytes arrived and are stored, the pipe is open but has nothing yet, or it
    // has ended and its bit is cleared so that it no longer holds up the end of the run.
    if (end && end->read(&count, _read_area, kReadSize + 1)) {
        if (data) data->putArray(_read_area, count, 1);
        return;
    }
    if (end && end->isOpen()) return;  // nothing there yet
    _wait_mask &= ~bit;
}

void UTCommand::checkProcess() {
    int raw = 0;
    // A result of 0 leaves the state as it is, 1 brings a status, and anything else means the
    // status cannot be learned. The last two both clear the process bit, or wait(-1) would never
    // end.
    int r = os_proc_wait(_child_pid, 0, &raw, true);
    if (r == 0) return;
    if (r == 1) {
        _raw_status = raw;
        _exit_status = os_proc_exit_code(raw, &_signalled);
        _exit_status_known = true;
    } else {
        _raw_status = -1;
        _exit_status = -1;
        _exit_status_known = false;
    }
    _wait_mask &= ~static_cast<unsigned>(WAIT_PROCESS);
    if (_process_fd >= 0) os_close(_process_fd);
    _process_fd = -1;
}

void UTCommand::finishIfDone() {
    if (_wait_mask != 0) return;
    // Still open when a failed poll has emptied the mask without checkProcess.
    if (_process_fd >= 0) os_close(_process_fd);
    _process_fd = -1;
    _is_executing = false;
    _child_pid = -1;
}

void UTCommand::waitCycle(int ms) {
    ++_wait_cycle;
    os_pollfd fds[4];
    unsigned bits[4];
    uint32_t n = 0;
    // Fills fds and bits side by side, so the index of an event also gives its source; finished
    // sources and those without a descriptor are left out.
    auto watch = [&](unsigned bit, int fd, int16_t events) {
        if (!(_wait_mask & bit) || fd < 0) return;
        fds[n] = os_pollfd{fd, events, 0};
        bits[n++] = bit;
    };
    watch(WAIT_STDOUT, _stdout_handle ? _stdout_handle->getFd() : -1, OS_POLL_IN);
    watch(WAIT_STDERR, _stderr_handle ? _stderr_handle->getFd() : -1, OS_POLL_IN);
    watch(WAIT_PROCESS, _process_fd, OS_POLL_IN);
    watch(WAIT_STDIN, _stdin_handle && _stdin_handle->isOpen() ? _stdin_handle->getFd() : -1, OS_POLL_OUT);
    // The exit of a child without a process descriptor cannot wake the poll, so a longer or
    // endless timeout is cut: 1000 becomes 5, 2 stays 2.
    if ((_wait_mask & WAIT_PROCESS) && _process_fd < 0 && (ms < 0 || ms > kProcessLookMs)) ms = kProcessLookMs;
    int ready = os_poll(fds, n, ms);
    if (ready < 0) {
        // Ends the run in finishIfDone, so that loops over poll do not spin on an error.
        _wait_mask = 0;
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            // Any event counts, since poll also reports a hang-up unasked and readPipe has to run
            // to notice the end of the stream. A writable stdin just ends the wait for writeStdin.
            if (fds[i].revents == 0) continue;
            if (bits[i] == WAIT_STDOUT || bits[i] == WAIT_STDERR) readPipe(bits[i]);
            if (bits[i] == WAIT_PROCESS) checkProcess();
        }
        if ((_wait_mask & WAIT_PROCESS) && _process_fd < 0) checkProcess();
    }
    finishIfDone();
}

// Picks up output left in pipes that are still open after the run, as can happen once
// stopWatchingPipes has taken them out of the mask.
void UTCommand::drain() {
    for (unsigned bit : {static_cast<unsigned>(WAIT_STDOUT), static_cast<unsigned>(WAIT_STDERR)}) {
        UTPipeEnd* end = bit == WAIT_STDOUT ? _stdout_handle : _stderr_handle;
        ByteBuffer* data = bit == WAIT_STDOUT ? _stdout_data : _stderr_data;
        if (!end || !end->isOpen() || !data) continue;
        if (!_read_area) _read_area = static_cast<char*>(gen_calloc_hook(kReadSize + 1, 1));
        int count = 0;
        while (end->hasData() && end->read(&count, _read_area, kReadSize + 1)) data->putArray(_read_area, count, 1);
    }
}

// True means that a cycle ran, not that the child is still alive: the cycle that ends the run
// returns true, and the next call drains and returns false.
bool UTCommand::poll(int ms) {
    if (!_is_executing) {
        drain();
        return false;
    }
    waitCycle(ms);
    return true;
}

bool UTCommand::wait(int ms) {
    if (!_is_executing) return false;
    if (ms < 0) {
        while (poll(1000)) {
        }
        return true;
    }
    const int64_t deadline = os_monotonic_ms() + ms;
    int left = ms;
    while (left > 0 && poll(left < 1000 ? left : 1000)) {
        // Recomputed from the clock, because a cycle can return early on an event. Without events
        // wait(2500) uses slices of about 1000, 1000 and 500.
        int64_t now_left = deadline - os_monotonic_ms();
        left = now_left > 0 ? static_cast<int>(now_left) : 0;
    }
    poll(0);
    if (_is_executing) return false;
    drain();
    return true;
}

bool UTCommand::writeStdin(const void* data, int length) {
    if (!_stdin_handle) return false;
    const char* p = static_cast<const char*>(data);
    int left = length < 0 ? 0 : length;
    // Makes waitCycle watch the pipe for room; cleared at the end, as a bit left set would keep
    // the mask from reaching 0.
    _wait_mask |= WAIT_STDIN;
    while (left > 0) {
        int written = 0;
        if (!_stdin_handle->write(&written, p, left)) break;
        p += written;
        left -= written;
        if (left == 0) break;
        // The pipe is full: wait until it takes more, draining the output
        // meanwhile so that the child can make progress.
        if (!poll(1000)) break;
    }
    _wait_mask &= ~static_cast<unsigned>(WAIT_STDIN);
    return left == 0;
}

bool UTCommand::writeStdinString(const char* s) { return s ? writeStdin(s, static_cast<int>(std::strlen(s))) : false; }

void UTCommand::closeStdin() {
    if (_stdin_handle) _stdin_handle->close();
}

char* UTCommand::readLine(unsigned bit, int ms, bool flush) {
    ByteBuffer* data = bit == WAIT_STDOUT ? _stdout_data : _stderr_data;
    if (!data) return nullptr;
    // One read can bring several lines, so a line already buffered is returned without polling.
    if (char* line = data->readLine(false)) return line;
    if (flush) {
        poll(ms);
        poll(0);
        return data->readLine(true);
    }
    if (ms == 0) {
        poll(0);
    } else {
        const int64_t deadline = os_monotonic_ms() + ms;
        while (_is_executing) {
            int64_t left = ms < 0 ? -1 : deadline - os_monotonic_ms();
            if (ms > 0 && left <= 0) break;
            poll(static_cast<int>(left));
            if (char* line = data->readLine(false)) return line;
        }
    }
    return data->readLine(false);
}

char* UTCommand::readStdoutLine(int ms) { return readLine(WAIT_STDOUT, ms, false); }
char* UTCommand::readStderrLine(int ms) { return readLine(WAIT_STDERR, ms, false); }
char* UTCommand::readStdoutLineFlush(int ms) { return readLine(WAIT_STDOUT, ms, true); }
char* UTCommand::readStderrLineFlush(int ms) { return readLine(WAIT_STDERR, ms, true); }

void UTCommand::stopWatchingPipes() {
    // With at most the process bit left, the run ends with the child, even if a process it started
    // still holds the pipes open.
    _wait_mask &= ~static_cast<unsigned>(WAIT_STDIN | WAIT_STDOUT | WAIT_STDERR);
}

void UTCommand::compactOutput() {
    if (_stdout_data) _stdout_data->compact();
    if (_stderr_data) _stderr_data->compact();
}

int UTCommand::reapedStatus(int value) const {
    GEN_CHECK(!_is_executing);
    GEN_CHECK(_child_pid == -1);
    // An unknown status yields 0 with a warning, so a 0 alone does not prove that the program
    // succeeded.
    if (!_exit_status_known) {
        gen_warning("Unable to get exit status of program");
        return 0;
    }
    return value;
}

int UTCommand::getExitStatus() const { return reapedStatus(_exit_status); }

int UTCommand::getRawStatus() const { return reapedStatus(_raw_status); }

namespace {

const uint8_t* bytes_of(const ByteBuffer* data, int* length) {
    // Covers the unread part alone; the pointer returned leads into the buffer and may go stale
    // with the next poll or compactOutput.
    if (length) *length = data ? static_cast<int>(data->writePos - data->readPos) : 0;
    return data ? data->readPos : nullptr;
}

char* copy_of(const ByteBuffer* data, int* length) {
    if (!data) {
        if (length) *length = 0;
        return nullptr;
    }
    int n = 0;
    const uint8_t* bytes = bytes_of(data, &n);
    // One zeroed byte more than the data makes the copy a C string, also when no byte was
    // collected; without a buffer the result is null instead.
    char* copy = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, 1));
    if (n > 0) std::memcpy(copy, bytes, static_cast<size_t>(n));
    if (length) *length = n;
    return copy;
}

}  // namespace

const uint8_t* UTCommand::getStdoutData(int* length) const {
    GEN_CHECK(_collect_stdout);
    return bytes_of(_stdout_data, length);
}

const uint8_t* UTCommand::getStderrData(int* length) const {
    GEN_CHECK(_collect_stderr);
    return bytes_of(_stderr_data, length);
}

char* UTCommand::copyStdout(int* length) const { return copy_of(_stdout_data, length); }
char* UTCommand::copyStderr(int* length) const { return copy_of(_stderr_data, length); }

// A null text pointer leaves that stream uncollected. If the start fails, the output arguments
// stay untouched.
bool ut_run_capture(const char* cmdline, char** stdout_text, char** stderr_text, int* stdout_length,
                    int* stderr_length, int* exit_status) {
    UTCommand command(cmdline);
    command.setCollectStdout(stdout_text != nullptr);
    command.setCollectStderr(stderr_text != nullptr);
    if (!command.start()) return false;
    command.wait(-1);
    if (exit_status) *exit_status = command.getExitStatus();
    if (stdout_text) *stdout_text = command.copyStdout(stdout_length);
    if (stderr_text) *stderr_text = command.copyStderr(stderr_length);
    return true;
}

bool ut_run_capture_string(SharedString* out, const char* cmdline, bool want_stdout, bool want_stderr,
                           bool* had_stderr, int* exit_status) {
    GenOwnedSlot<char> out_slot;
    GenOwnedSlot<char> err_slot;
    bool ok = ut_run_capture(cmdline, want_stdout ? out_slot.out() : nullptr, want_stderr ? err_slot.out() : nullptr,
                             nullptr, nullptr, exit_status);
    const char* out_text = out_slot.get();
    const char* err_text = err_slot.get();
    if (had_stderr) *had_stderr = err_text && *err_text;
    if (out) {
        // Stderr goes in front of stdout, both behind what out already holds: x with E and O
        // becomes xEO.
        if (err_text && *err_text) out->append(err_text);
        if (out_text && *out_text) out->append(out_text);
    }
    return ok;
}
