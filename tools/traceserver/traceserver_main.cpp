// traceserver-sim: a TraceServ1 trace server for tests and people. It
// listens on 127.0.0.1, takes the debug server's connection (answering its
// registrations and synchronizers) and runs the -c commands:
//   send MESSAGE [field=number]...   one of the 21 messages; a request's
//                                    reply is printed
//   data ID NUM                      a 2 MiB segment, TraceDataRequest for
//                                    NUM packets from 0, the TraceDataReady
//                                    and the segment's first bytes printed
//   wait MESSAGE [MS]                until the server has sent MESSAGE
//   show                             every message the server sent
// Exit code: 0 all went well, 1 a command failed, 2 no server came, 3 bad
// arguments.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "traceserver_sim.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitLink = 2;
constexpr int kExitUsage = 3;

const char* const kUsage =
    "usage: traceserver-sim [--port N] [--timeout MS] [--accept-timeout MS] [-c 'cmd; cmd']\n"
    "Listens on 127.0.0.1:N (0: a free port, printed as \"listening on 127.0.0.1:PORT\"),\n"
    "takes the debug server's TraceServ1 connection and runs the commands:\n"
    "send MESSAGE [field=number]..., data ID NUM, wait MESSAGE [MS], show.\n";

// Base 0 lets the prefix pick the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. The
// whole text must be used up, so "12ms" fails, as does empty text.
bool parse_number(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    *out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// Empty parts in the middle are kept and a trailing separator adds none: "show;;show;" gives
// "show", "" and "show". run takes the empty one as a success.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Waits until more than `before` messages of that name have been recorded. The count is tested
// ahead of the deadline, so a message already there succeeds even with ms 0. A lost connection
// ends the wait early.
bool wait_for(TraceServerSim& sim, const std::string& message, int32_t before, int32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (sim.count(message) <= before) {
        if (std::chrono::steady_clock::now() >= deadline || !sim.alive()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs one command, already cut into words. False means it failed; an unknown command or a wrong
// number of words falls through to the last return and fails too.
bool run(TraceServerSim& sim, const std::vector<std::string>& w, int32_t timeoutMs) {
    if (w.empty()) return true;
    if (w[0] == "show") {
        for (const TraceServerSim::Seen& s : sim.received()) {
            std::printf("%s: %s\n", s.name.c_str(), sig_format_members(s.fields).c_str());
        }
        return true;
    }
    if (w[0] == "wait" && (w.size() == 2 || w.size() == 3)) {
        uint64_t ms = static_cast<uint64_t>(timeoutMs);
        if (w.size() == 3 && !parse_number(w[2], &ms)) return false;
        // With 0 as the earlier count, a message that came before this command satisfies the wait
        // at once.
        return wait_for(sim, w[1], 0, static_cast<int32_t>(ms));
    }
    if (w[0] == "send" && w.size() >= 2) {
        SigValue fields = sig_record("", {});
        for (size_t i = 2; i < w.size(); ++i) {
            const size_t eq = w[i].find('=');
            uint64_t value = 0;
            // One bad field fails the command before anything is sent. "id=0x10" becomes the
            // member "id" with value 16.
            if (eq == std::string::npos || !parse_number(w[i].substr(eq + 1), &value)) return false;
            fields.members.push_back(sig_int(w[i].substr(0, eq), value));
        }
        const int32_t serial = sim.send(w[1], fields);
        if (!serial) return false;
        SigValue reply;
        // A missing reply does not fail the command, since the message may be one that gets none;
        // the wait then lasts the full timeoutMs.
        if (sim.awaitReply(w[1], serial, timeoutMs, &reply)) {
            std::printf("%s reply: %s\n", w[1].c_str(), sig_format_members(reply).c_str());
        }
        return true;
    }
    if (w[0] == "data" && w.size() == 3) {
        uint64_t id = 0, num = 0;
        uint32_t key = 0;
        if (!parse_number(w[1], &id) || !parse_number(w[2], &num) || !sim.createSegment(&key)) return false;
        // Counted before the request goes out: a TraceDataReady from an earlier command does not
        // end the wait, and one that arrives right after the send is not missed.
        const int32_t before = sim.count("TraceDataReady");
        sim.send("TraceDataRequest", sig_record("", {sig_int("id", id), sig_int("num_probe", num), sig_int("num", num),
                                                     sig_int("shm_key", key)}));
        if (!wait_for(sim, "TraceDataReady", before, timeoutMs)) return false;
        const TraceServerSim::Seen last = sim.received().back();
        std::printf("%s: %s\n", last.name.c_str(), sig_format_members(last.fields).c_str());
        std::printf("segment:");
        // createSegment filled the segment with 0, so a non-zero byte here was written after its
        // creation.
        for (uint8_t b : sim.segmentBytes(key, 0, 16)) std::printf(" %02x", b);
        std::printf("\n");
        return true;
    }
    return false;
}

}  // namespace

// Arguments are all checked before the simulator listens, so a bad one exits without opening a
// port. After that the order is fixed: listen, print the port, accept, then the commands one by
// one.
int main(int argc, char** argv) {
    int32_t port = 0, timeoutMs = 10000, acceptMs = 60000;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Receives the value of a numeric option. The cap of 3600000 (an hour in ms) keeps the
        // cast to int32_t in range; a larger or unreadable value ends up in the bad argument
        // branch.
        uint64_t v = 0;
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if ((a == "--port" || a == "--timeout" || a == "--accept-timeout") && hasValue &&
                   parse_number(argv[i + 1], &v) && v <= 3600000) {
            (a == "--port" ? port : a == "--timeout" ? timeoutMs : acceptMs) = static_cast<int32_t>(v);
            ++i;
        } else if (a == "-c" && hasValue) {
            // Several -c options add up in the order given, so -c "show; show" equals two options
            // with one command each.
            for (const std::string& c : split(argv[++i], ';')) commands.push_back(c);
        } else {
            std::fprintf(stderr, "traceserver-sim: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
    }
    if (port != 0) {
        std::fprintf(stderr, "traceserver-sim: only --port 0 (a free port) is served\n");
        return kExitUsage;
    }
    TraceServerSim sim;
    const int32_t listening = sim.listen();
    if (listening < 0) {
        std::fprintf(stderr, "traceserver-sim: cannot listen on 127.0.0.1\n");
        return kExitLink;
    }
    std::printf("listening on 127.0.0.1:%d\n", listening);
    // Stdout to a pipe is buffered, and accept may block for acceptMs. Without the flush, a parent
    // process that waits for the port would not see it in time to connect.
    std::fflush(stdout);
    if (!sim.accept(acceptMs)) {
        std::fprintf(stderr, "traceserver-sim: no server connected within %d ms\n", acceptMs);
        return kExitLink;
    }
    int exit_code = 0;
    for (const std::string& c : commands) {
        // A failed command does not stop the ones after it, and a later success does not reset the
        // exit code.
        if (!run(sim, words(c), timeoutMs)) {
            std::fprintf(stderr, "traceserver-sim: command failed: %s\n", c.c_str());
            exit_code = kExitFailed;
        }
        // Shows each command's output before the next one starts to wait, and keeps it in step
        // with the unbuffered stderr.
        std::fflush(stdout);
    }
    return exit_code;
}
