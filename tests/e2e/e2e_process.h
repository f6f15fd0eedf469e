// A program of the build run as a separate process for end-to-end tests:
// its standard output and error on one pipe (or on two), read as text; every wait
// bounded by a deadline; a process still running when the object goes is
// killed and collected. Test thread only.
#pragma once

#include <string>
#include <vector>

#include <cstdint>

class E2eProcess {
public:
    E2eProcess() = default;
    E2eProcess(const E2eProcess&) = delete;
    E2eProcess& operator=(const E2eProcess&) = delete;
    ~E2eProcess();

    // Starts program with the arguments (argv[0] is the program); false
    // when it could not be started. With errorsApart its standard error is
    // kept apart from its output (errors()).
    bool start(const std::string& program, const std::vector<std::string>& args, bool errorsApart = false);
    // Reads output until it holds text (true) or ms passed or the output
    // ended (false).
    bool waitFor(const std::string& text, int32_t ms);
    // The port of a "listening on 127.0.0.1:PORT" line, waiting up to ms;
    // -1 when none came.
    int32_t listeningPort(int32_t ms);
    // A stand-in that listens on a port of its own choosing: starts it
    // (args ask for port 0) and answers the port it prints within ms, or
    // -1 when it did not start or print one (its output says why).
    int32_t startListening(const std::string& program, const std::vector<std::string>& args, int32_t ms = kStartMs);
    // How long a stand-in may take to start listening: a bound that only
    // ends a hang, since a sanitizer build beside busy cores takes many
    // seconds to start.
    static constexpr int32_t kStartMs = 60000;
    // Waits up to ms for the process to end, reading its output; its exit
    // code, or -1 when it did not end in time (it is then still running),
    // -2 when a signal ended it.
    int32_t wait(int32_t ms);
    // Ends the process at once (signal) and collects it.
    void kill();
    // Sends the signal (SIGTERM, SIGINT, ...); wait() collects the process.
    void signal(int number);
    bool running() const { return pid_ > 0; }
    int32_t pid() const { return pid_; }
    std::string output() const { return text_; }
    // Its standard error, when started with errorsApart.
    std::string errors() const { return errors_; }

private:
    bool readSome(int32_t ms);
    void readErrors();

    int32_t pid_ = 0;
    int out_ = -1;
    int err_ = -1;
    std::string text_;
    std::string errors_;
};

// The process's resident memory in KiB, or -1.
int64_t e2e_resident_kib(int32_t pid);

// A loopback TCP port that nobody listens at (it was free a moment ago),
// or -1.
int32_t e2e_free_tcp_port();

// The programs and target files of this build.
std::string e2e_program(const char* name);
std::string e2e_target_file(const char* name);

// Whether the texts show in output one after the other: "" when they do,
// else which one is not in its place.
std::string e2e_missing_in_order(const std::string& output, const std::vector<std::string>& texts);
