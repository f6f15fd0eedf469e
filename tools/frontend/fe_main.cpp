// fe-sim: a DBServ1 front end for tests, the demo and people. It listens
// on 127.0.0.1, takes the debug server's connection and runs commands
// from --script, -c or standard input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fe_commands.h"
#include "elfimage/elf_image.h"
#include "fe_session.h"

namespace {

constexpr int kExitUsage = 3;
constexpr int kExitLink = 2;

const char* const kUsage =
    "usage: fe-sim [--port N] [--elf FILE] [--timeout MS] [--accept-timeout MS]\n"
    "              [--full-status] [--no-async-status] [--no-run-control-groups]\n"
    "              [--script FILE] [-c 'cmd; cmd']\n"
    "Listens on 127.0.0.1:N (0: a free port, printed as \"listening on 127.0.0.1:PORT\"),\n"
    "takes the debug server's connection and runs the script, the -c commands,\n"
    "or, without either, commands typed on standard input (help lists them).\n"
    "--full-status prints each status as its whole record instead of a short line;\n"
    "--no-async-status and --no-run-control-groups leave those capabilities unannounced.\n"
    "Exit status: 0 all went well, 1 a command failed, 2 no listening port, the server\n"
    "never came, went silent or closed the connection, 3 bad arguments or script.\n";

bool number_option(const std::string& text, int32_t most, int32_t* out) {
    uint64_t v = 0;
    if (!fe_parse_number(text, &v) || v > static_cast<uint64_t>(most)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    FeOptions options;
    std::vector<std::string> scripts;
    std::vector<std::string> inline_commands;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            print(kUsage);
            return 0;
        } else if (a == "--port" && hasValue) {
            ok = number_option(argv[++i], 65535, &options.port);
        } else if (a == "--timeout" && hasValue) {
            ok = number_option(argv[++i], 3600000, &options.timeoutMs) && options.timeoutMs > 0;
        } else if (a == "--accept-timeout" && hasValue) {
            ok = number_option(argv[++i], 3600000, &options.acceptMs) && options.acceptMs > 0;
        } else if (a == "--full-status") {
            options.fullStatus = true;
        } else if (a == "--no-async-status") {
            options.asyncStatus = false;
        } else if (a == "--no-run-control-groups") {
            options.runControlGroups = false;
        } else if (a == "--elf" && hasValue) {
            options.elf = argv[++i];
        } else if (a == "--script" && hasValue) {
            scripts.push_back(argv[++i]);
        } else if (a == "-c" && hasValue) {
            inline_commands.push_back(argv[++i]);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "fe-sim: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
    }

    // Everything given up front is parsed before the server is waited for.
    std::vector<FeCommand> commands;
    for (const std::string& path : scripts) {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error = "cannot read the file";
        std::vector<FeCommand> parsed;
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "fe-sim: %s: %s\n", path.c_str(), error.c_str());
            return kExitUsage;
        }
        if (!fe_parse_commands(text, &parsed, &error)) {
            std::fprintf(stderr, "fe-sim: %s: %s\n", path.c_str(), error.c_str());
            return kExitUsage;
        }
        commands.insert(commands.end(), parsed.begin(), parsed.end());
    }
    for (const std::string& text : inline_commands) {
        std::string error;
        std::vector<FeCommand> parsed;
        if (!fe_parse_commands(text, &parsed, &error)) {
            std::fprintf(stderr, "fe-sim: -c: %s\n", error.c_str());
            return kExitUsage;
        }
        commands.insert(commands.end(), parsed.begin(), parsed.end());
    }

    FeSession session(options, print);
    const int32_t port = session.listen();
    if (port < 0) return kExitLink;
    print("listening on 127.0.0.1:" + std::to_string(port) + "\n");
    if (!session.accept()) return kExitLink;

    if (!scripts.empty() || !inline_commands.empty()) return session.runAll(commands);

    int status = 0;
    std::string line;
    for (print("fe> "); std::getline(std::cin, line); print("fe> ")) {
        std::vector<FeCommand> parsed;
        std::string error;
        if (!fe_parse_commands(line, &parsed, &error)) {
            print("error: " + error + "\n");
            continue;
        }
        for (const FeCommand& c : parsed) {
            const FeResult r = session.run(c);
            if (r == FeResult::End) return status;
            if (r == FeResult::Lost) return kExitLink;
            if (r == FeResult::Failed) status = 1;
        }
    }
    print("\n");
    return status;
}
