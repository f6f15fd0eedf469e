// router-sim: a stand-in for the service router. It listens on 127.0.0.1,
// takes plug-in connections, brokers service connections between them and
// runs commands from -c, --script and standard input.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "router_sim.h"

namespace {

// The exit codes for a run that ends before its first command. A script or log file that cannot be
// opened counts as a bad argument and gives 3; a failed command gives 1 through status in main.
constexpr int kExitUsage = 3;
constexpr int kExitSetUp = 2;

const char* const kUsage =
    "usage: router-sim [--port N] [--publish] [--zone NAME] [--zone-dir DIR] [--log FILE]\n"
    "                  [--trace-relay] [--timeout MS] [--script FILE] [-c 'cmd; cmd']\n"
    "Listens on 127.0.0.1:N (0, the default: a free port), prints \"listening on 127.0.0.1:PORT\"\n"
    "and serves ServiceRouter plug-ins until the quit command (or a signal). End of standard\n"
    "input does not end it.\n"
    "  --publish        writes the zone file \"svc\" (\"svc_NAME\" with --zone) holding\n"
    "                   \"Port = PORT\" and \"Pid = PID\"; --zone and --zone-dir imply it. The\n"
    "                   directory (default svcrouter_USER in the temporary directory) is made\n"
    "                   with mode 0700; one that is a link, another user's or open to others\n"
    "                   is refused. The file goes when the router ends.\n"
    "  --log FILE       writes every printed line to FILE as well\n"
    "  --trace-relay    prints every packet relayed between plug-ins\n"
    "  --timeout MS     the limit of waiting commands that name none (default 10000)\n"
    "  -c, --script     commands to run first (';' or new lines separate them); then the\n"
    "                   commands typed on standard input.\n"
    "Every line the router prints names the plug-in: \"plugin N: <- MESSAGE fields\" for what\n"
    "it received, \"plugin N: -> MESSAGE fields\" for what it sent.\n"
    "Exit code: 0 after quit, 1 when a command failed, 2 when it could not listen or\n"
    "publish, 3 for bad arguments.\n\n";

// Takes a whole number from 0 to most and leaves *out untouched when it returns false. Base 0 lets
// strtol read prefixes: "0x1F" is 31 and "010" is 8.
bool number_option(const char* text, int32_t most, int32_t* out) {
    char* end = nullptr;
    // strtol reports an overflow through errno but does not clear it on success, so a value left
    // by an earlier call would refuse a good number.
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    // *end is not NUL when something follows the digits, so "80x" is refused instead of being read
    // as 80.
    if (errno || *end || v < 0 || v > most) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool is_quit(const std::string& line) {
    std::vector<std::string> words;
    std::string error;
    return router_split_words(line, &words, &error) && !words.empty() && words[0] == "quit";
}

// Cuts text at each ';' or new line outside quotes. The quotes and backslashes stay in the pieces
// for the later splitting into words. The last piece is added even when empty: "a;" gives "a" and
// "".
std::vector<std::string> split_commands(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // A quote after a backslash does not open or close a quoted part. For example, say
        // "a;b";quit splits into say "a;b" and quit, as only the second ';' stands outside the
        // quotes.
        if (ch == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
        if (!quoted && (ch == ';' || ch == '\n')) {
            out.push_back(current);
            current.clear();
            continue;
        }
        current += ch;
    }
    out.push_back(current);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    RouterOptions options;
    std::string logPath;
    std::vector<std::string> commands;
    // An option that needs a value but comes last fails its hasValue test, falls through to the
    // final else and is reported as a bad argument.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(router_sim_help(), stdout);
            return 0;
        } else if (a == "--port" && hasValue) {
            ok = number_option(argv[++i], 65535, &options.port);
        } else if (a == "--publish") {
            options.publish = true;
        } else if (a == "--zone" && hasValue) {
            options.zone = argv[++i];
            options.publish = true;
        } else if (a == "--zone-dir" && hasValue) {
            options.zoneDir = argv[++i];
            options.publish = true;
        } else if (a == "--log" && hasValue) {
            logPath = argv[++i];
        } else if (a == "--trace-relay") {
            options.traceRelay = true;
        } else if (a == "--timeout" && hasValue) {
            // number_option lets 0 through, so the second test is what refuses a timeout of 0. The
            // upper limit is one hour.
            ok = number_option(argv[++i], 3600000, &options.timeoutMs) && options.timeoutMs > 0;
        } else if (a == "-c" && hasValue) {
            // Pieces are appended as the arguments are met, so several -c and --script options run
            // in the order given.
            for (std::string& c : split_commands(argv[++i])) commands.push_back(std::move(c));
        } else if (a == "--script" && hasValue) {
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "router-sim: cannot read %s\n", argv[i]);
                return kExitUsage;
            }
            // The extra parentheses round the first argument keep this from being parsed as the
            // declaration of a function.
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::string& c : split_commands(text)) commands.push_back(std::move(c));
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "router-sim: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
    }

    // Opened only after the whole argument list has passed, because "w" empties an existing file
    // and a mistyped option should not cost the old log.
    FILE* log = nullptr;
    if (!logPath.empty()) {
        log = std::fopen(logPath.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "router-sim: cannot write %s\n", logPath.c_str());
            return kExitUsage;
        }
    }
    std::mutex outputMutex;
    // The lock keeps texts from different threads whole and in the same order on both outputs.
    // Flushing each time lets a program reading through a pipe see the port line at once.
    auto print = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        if (log) {
            std::fputs(text.c_str(), log);
            std::fflush(log);
        }
    };

    int status = 0;
    {
        // The router lives in an inner block so that on the normal way out it is destroyed before
        // log is closed; it holds print, which writes to that file.
        RouterSim router(options, print);
        // Ended by a signal (Ctrl-C, kill), the router leaves no zone file.
        router_remove_zone_file_on_end_signals();
        // The order matters: with --port 0 the number is known only after listen, and the zone
        // file written by publish has to name it.
        const int32_t port = router.listen();
        if (port < 0) return kExitSetUp;
        print("listening on 127.0.0.1:" + std::to_string(port) + "\n");
        if (!router.publish()) return kExitSetUp;
        router.start();
        // A command waits at most a day: long enough for any wait it names.
        constexpr int32_t kCommandMs = 24 * 3600 * 1000;
        bool quit = false;
        // A failed command sets the exit code but does not stop the ones after it. A quit here
        // also skips standard input.
        for (const std::string& c : commands) {
            if (!router.command(c, kCommandMs)) status = 1;
            quit = is_quit(c);
            if (quit) break;
        }
        std::string line;
        while (!quit && std::getline(std::cin, line)) {
            if (!router.command(line, kCommandMs)) status = 1;
            quit = is_quit(line);
        }
        router.wait();
    }
    if (log) std::fclose(log);
    return status;
}
