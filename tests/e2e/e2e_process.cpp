/*
 * Runs one child process and collects what it prints through pipes, with no thread of its own.
 * Output moves only while a caller is inside waitFor() or wait(): both pull chunks through
 * readSome(), which empties the error pipe first and then appends to the text that output()
 * returns. A positive pid_ means a child not yet collected, and wait() and kill() set it back to
 * 0. The free functions at the end find ports, memory figures and build paths, and check the order
 * of texts.
 */
#include "e2e_process.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_process.h"
#include "shared/os/os_time.h"

namespace {

// In the sanitizer build a program that ends with a leak or a memory
// error exits with 23, not with its own code (by default the two are the
// same 1, and a fatal end's leak would pass unseen): every test that checks
// an exit code checks that path for them too. The programs started here
// take the setting from the environment.
const bool g_sanitizer_exit_code = [] {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given ? given : "";
    if (!options.empty()) options += ':';
    // The setting goes last because the sanitizer lets a later option override an earlier one:
    // "detect_leaks=1" becomes "detect_leaks=1:exitcode=23".
    setenv("ASAN_OPTIONS", (options + "exitcode=23").c_str(), 1);
    return true;
}();

}  // namespace

E2eProcess::~E2eProcess() {
    kill();
    if (out_ >= 0) os_close(out_);
    if (err_ >= 0) os_close(err_);
}

bool E2eProcess::start(const std::string& program, const std::vector<std::string>& args, bool errorsApart) {
    // These pointers borrow from program and args, so both must stay unchanged until the spawn
    // returns.
    std::vector<const char*> argv{program.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int fds[2];
    int errorFds[2] = {-1, -1};
    if (os_pipe(fds) != 0) return false;
    if (errorsApart && os_pipe(errorFds) != 0) {
        os_close(fds[0]);
        os_close(fds[1]);
        return false;
    }
    os_spawn_request request;
    request.program = program.c_str();
    request.argv = argv.data();
    request.stdout_fd = fds[1];
    request.stderr_fd = errorsApart ? errorFds[1] : fds[1];
    const int started = os_proc_spawn(&request, &pid_);
    // The parent must give up its write end, or the pipe would never report its end after the
    // child exits.
    os_close(fds[1]);
    out_ = fds[0];
    if (errorsApart) {
        os_close(errorFds[1]);
        err_ = errorFds[0];
    }
    if (started != 0) pid_ = 0;
    return started == 0;
}

// What is there to read on the error pipe, without waiting.
void E2eProcess::readErrors() {
    char buffer[4096];
    while (err_ >= 0 && os_wait_readable(err_, 0) == 1) {
        const int64_t n = os_read(err_, buffer, sizeof buffer);
        if (n <= 0) {
            os_close(err_);
            err_ = -1;
            return;
        }
        errors_.append(buffer, static_cast<size_t>(n));
    }
}

// False covers a timeout, the end of the output and a read error alike.
bool E2eProcess::readSome(int32_t ms) {
    readErrors();
    if (out_ < 0) return false;
    char buffer[4096];
    if (os_wait_readable(out_, ms) != 1) return false;
    const int64_t n = os_read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
}

bool E2eProcess::waitFor(const std::string& text, int32_t ms) {
    const int64_t deadline = os_monotonic_ms() + ms;
    while (text_.find(text) == std::string::npos) {
        // Each read gets only the time left, so a child that keeps printing cannot stretch the
        // wait past ms.
        const int64_t left = deadline - os_monotonic_ms();
        if (left <= 0 || !readSome(static_cast<int32_t>(left))) return text_.find(text) != std::string::npos;
    }
    return true;
}

int32_t E2eProcess::listeningPort(int32_t ms) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (!waitFor(prefix, ms)) return -1;
    const size_t at = text_.find(prefix) + prefix.size();
    if (!waitFor("\n", ms)) return -1;
    int32_t port = 0;
    for (size_t i = at; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i) port = port * 10 + (text_[i] - '0');
    return port > 0 ? port : -1;
}

int32_t E2eProcess::startListening(const std::string& program, const std::vector<std::string>& args, int32_t ms) {
    return start(program, args) ? listeningPort(ms) : -1;
}

int32_t E2eProcess::wait(int32_t ms) {
    if (pid_ <= 0) return -1;
    const int64_t deadline = os_monotonic_ms() + ms;
    for (;;) {
        // Emptying the pipe before each check keeps a child from blocking on a full pipe and so
        // never exiting.
        while (readSome(0)) {
        }
        int raw = 0;
        if (os_proc_wait(pid_, 10, &raw, true) == 1) {
            // Once collected, the pid may be reused by the system; 0 keeps kill() and signal() off
            // a stranger.
            pid_ = 0;
            while (readSome(50)) {
            }
            bool signalled = false;
            const int code = os_proc_exit_code(raw, &signalled);
            return signalled ? -2 : code;
        }
        // Tested after the first check, so wait(0) still looks once: -1 then tells that the child
        // runs on.
        if (os_monotonic_ms() >= deadline) return -1;
    }
}

void E2eProcess::kill() {
    if (pid_ <= 0) return;
    os_proc_kill(pid_);
    os_proc_wait(pid_, 5000, nullptr, true);
    pid_ = 0;
}

void E2eProcess::signal(int number) {
    if (pid_ > 0) os_proc_signal(pid_, number);
}

int32_t e2e_free_tcp_port() {
    const int fd = os_tcp_listen("127.0.0.1", 0, 1);
    if (fd < 0) return -1;
    const int32_t port = os_socket_port(fd);
    os_close(fd);
    return port;
}

int64_t e2e_resident_kib(int32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // From "VmRSS:   5120 kB" the conversion skips the blanks and stops at the unit, giving
        // 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

std::string e2e_program(const char* name) { return std::string(DBS_E2E_BUILD_DIR) + "/" + name; }

std::string e2e_target_file(const char* name) { return std::string(DBS_E2E_TARGET_DIR) + "/" + name; }

std::string e2e_missing_in_order(const std::string& output, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
        at = output.find(text, at);
        if (at == std::string::npos) return "\"" + text + "\" not shown in its place";
        // Searching on from the end of the match makes repeats count: {"ab", "ab"} needs two
        // separate occurrences.
        at += text.size();
    }
    return "";
}
