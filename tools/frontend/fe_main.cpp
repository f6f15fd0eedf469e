// fe-sim: a DBServ1 front end for tests, the demo and people. It listens
// on 127.0.0.1, takes the debug server's connection and runs commands
// from --script, -c or standard input.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fe_commands.h"
#include "elfimage/elf_image.h"
#include "fe_session.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"

namespace {

constexpr int kExitUsage = 3;
constexpr int kExitLink = 2;

const char* const kUsage =
    "usage: fe-sim [--port N] [--elf FILE] [--timeout MS] [--accept-timeout MS]\n"
    "              [--full-status] [--no-async-status] [--no-run-control-groups]\n"
    "              [--verbose] [--script FILE] [-c 'cmd; cmd']\n"
    "Listens on 127.0.0.1:N (0: a free port, printed as \"listening on 127.0.0.1:PORT\"),\n"
    "takes the debug server's connection and runs the script, the -c commands,\n"
    "or, without either, commands typed on standard input (help lists them).\n"
    "--full-status prints each status as its whole record instead of a short line;\n"
    "--no-async-status and --no-run-control-groups leave those capabilities unannounced;\n"
    "--verbose prints every message from the server as it arrives (\"<- Push ...\").\n"
    "Exit status: 0 all went well, 1 a command failed, 2 no listening port, the server\n"
    "never came, went silent or closed the connection, 3 bad arguments or script.\n";

// A number from least to most, or the reason it is not one.
std::string number_option(const std::string& text, int32_t least, int32_t most, const char* what, int32_t* out) {
    uint64_t v = 0;
    if (!fe_parse_number(text, &v) || v < static_cast<uint64_t>(least) || v > static_cast<uint64_t>(most)) {
        return std::string("not ") + what + " from " + std::to_string(least) + " to " + std::to_string(most);
    }
    *out = static_cast<int32_t>(v);
    return "";
}

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void print_error(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Parses the commands of a script or a -c text (where names it) and checks
// that each names a command; false after printing why.
bool parse_checked(const std::string& text, const std::string& where, std::vector<FeCommand>* commands) {
    std::vector<FeCommand> parsed;
    std::string error;
    if (!fe_parse_commands(text, &parsed, &error)) {
        std::fprintf(stderr, "fe-sim: %s: %s\n", where.c_str(), error.c_str());
        return false;
    }
    for (const FeCommand& c : parsed) {
        if (FeSession::isCommand(c.words.front())) continue;
        std::fprintf(stderr, "fe-sim: %s: line %d: unknown command \"%s\" (help lists them)\n", where.c_str(), c.line,
                     c.words.front().c_str());
        return false;
    }
    commands->insert(commands->end(), parsed.begin(), parsed.end());
    return true;
}

// The whole of a script file; false with the reason in *error.
bool read_script(const std::string& path, std::string* text, std::string* error) {
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) {
        *error = "a directory, not a script";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the file";
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        *error = "cannot read the file";
        return false;
    }
    *text = all.str();
    return true;
}

// Typed lines from standard input, read without blocking the wait for the
// server: what is typed before it connects is answered (help) or kept.
class TypedLines {
public:
    // The next whole line within ms (a negative ms waits without limit);
    // false when none came in time or the input has ended (ended() tells).
    bool next(int32_t ms, std::string* line) {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                *line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            if (ended_) {
                // The last line may lack its line end.
                if (pending_.empty()) return false;
                line->swap(pending_);
                pending_.clear();
                return true;
            }
            os_pollfd in{0, OS_POLL_IN, 0};
            if (os_poll(&in, 1, ms) <= 0) return false;
            char buffer[4096];
            const int64_t n = os_read(0, buffer, sizeof buffer);
            if (n <= 0) ended_ = true;
            else pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    bool ended() const { return ended_ && pending_.empty(); }

private:
    std::string pending_;
    bool ended_ = false;
};

// Commands typed while no server has connected yet: help is answered at
// once, everything else waits for the server (as typed ahead), in order.
void take_typed_before_server(TypedLines& input, std::vector<std::string>* waiting) {
    std::string line;
    while (input.next(0, &line)) {
        std::vector<FeCommand> parsed;
        std::string error;
        const bool onlyHelp = fe_parse_commands(line, &parsed, &error) && !parsed.empty() &&
                              std::all_of(parsed.begin(), parsed.end(),
                                          [](const FeCommand& c) { return c.words.front() == "help"; });
        if (onlyHelp && waiting->empty()) {
            for (size_t i = 0; i < parsed.size(); ++i) print(FeSession::helpText());
        } else {
            waiting->push_back(line);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    FeOptions options;
    std::vector<std::string> scripts;
    std::vector<std::string> inline_commands;
    options.echoMessages = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takesValue = a == "--port" || a == "--timeout" || a == "--accept-timeout" || a == "--elf" ||
                                a == "--script" || a == "-c";
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "fe-sim: %s needs a value\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
        std::string wrong;
        if (a == "--help" || a == "-h") {
            // The commands too: help without a server.
            print(std::string(kUsage) + "\n" + FeSession::helpText());
            return 0;
        } else if (a == "--port") {
            wrong = number_option(argv[++i], 0, 65535, "a port number", &options.port);
        } else if (a == "--timeout") {
            wrong = number_option(argv[++i], 1, 3600000, "a number of milliseconds", &options.timeoutMs);
        } else if (a == "--accept-timeout") {
            wrong = number_option(argv[++i], 1, 3600000, "a number of milliseconds", &options.acceptMs);
        } else if (a == "--full-status") {
            options.fullStatus = true;
        } else if (a == "--no-async-status") {
            options.asyncStatus = false;
        } else if (a == "--no-run-control-groups") {
            options.runControlGroups = false;
        } else if (a == "--verbose") {
            options.echoMessages = true;
        } else if (a == "--elf") {
            options.elf = argv[++i];
        } else if (a == "--script") {
            scripts.push_back(argv[++i]);
        } else if (a == "-c") {
            inline_commands.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "fe-sim: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
        if (!wrong.empty()) {
            std::fprintf(stderr, "fe-sim: bad argument \"%s %s\": %s\n%s", a.c_str(), argv[i], wrong.c_str(), kUsage);
            return kExitUsage;
        }
    }

    // Everything given up front is read and checked before the server is
    // waited for.
    std::vector<FeCommand> commands;
    for (const std::string& path : scripts) {
        std::string text;
        std::string error;
        if (!read_script(path, &text, &error)) {
            std::fprintf(stderr, "fe-sim: %s: %s\n", path.c_str(), error.c_str());
            return kExitUsage;
        }
        if (!parse_checked(text, path, &commands)) return kExitUsage;
    }
    for (const std::string& text : inline_commands) {
        if (!parse_checked(text, "-c", &commands)) return kExitUsage;
    }

    const bool scripted = !scripts.empty() || !inline_commands.empty();
    FeSession session(options, print, print_error);
    const int32_t port = session.listen();
    if (port < 0) return kExitLink;
    print("listening on 127.0.0.1:" + std::to_string(port) + "\n");
    if (scripted) return session.accept() ? session.runAll(commands) : kExitLink;

    TypedLines input;
    std::vector<std::string> typedAhead;
    if (!session.accept([&] { take_typed_before_server(input, &typedAhead); })) return kExitLink;
    print("fe> ");

    int status = 0;
    std::string line;
    for (;;) {
        if (!typedAhead.empty()) {
            line = typedAhead.front();
            typedAhead.erase(typedAhead.begin());
        } else if (!input.next(-1, &line)) {
            break;
        }
        std::vector<FeCommand> parsed;
        std::string error;
        if (!fe_parse_commands(line, &parsed, &error)) {
            print("error: " + error + "\nfe> ");
            continue;
        }
        for (const FeCommand& c : parsed) {
            const FeResult r = session.run(c);
            if (r == FeResult::End) return status;
            if (r == FeResult::Lost) return kExitLink;
            if (r == FeResult::Failed) status = 1;
        }
        print("fe> ");
    }
    print("\n");
    return status;
}
