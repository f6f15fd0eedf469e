// fe-sim's session in the test's (or bench's) own process, what it printed,
// and the dbserv program connected to it: what the end-to-end tests and the
// benches that speak to the server request by request share. The daemon
// is the caller's; every wait is bounded. Test thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "e2e_transcript.h"
#include "fe_commands.h"
#include "fe_session.h"

struct InProcessFrontEnd {
    Transcript transcript;
    std::unique_ptr<FeSession> fe;
    E2eProcess server;

    // Listens on 127.0.0.1, the front end waiting up to waitMs for each
    // answer, its printing kept in the transcript; the port, or -1.
    int32_t listen(int32_t waitMs) {
        FeOptions options;
        options.timeoutMs = waitMs;
        options.acceptMs = std::max(waitMs, E2eProcess::kStartMs);
        fe = std::make_unique<FeSession>(options, [this](const std::string& text) { transcript.add(text); });
        const int32_t port = fe->listen();
        return port > 0 ? port : -1;
    }
    // Starts dbserv with the arguments and takes its connection; false
    // with why. With errorsApart the server's standard error is kept apart
    // (E2eProcess::errors).
    bool connect(const std::vector<std::string>& arguments, std::string* why, bool errorsApart = false) {
        if (!server.start(e2e_program("src/app/dbserv"), arguments, errorsApart)) {
            *why = "cannot start dbserv";
            return false;
        }
        if (!fe->accept()) {
            *why = "dbserv did not connect:\n" + server.output();
            return false;
        }
        return true;
    }
    // Both: dbserv told the front end's address, then the arguments.
    bool start(const std::vector<std::string>& arguments, int32_t waitMs, std::string* why,
               bool errorsApart = false) {
        const int32_t port = listen(waitMs);
        if (port < 0) {
            *why = "the front end cannot listen";
            return false;
        }
        std::vector<std::string> all{"127.0.0.1", std::to_string(port)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return connect(all, why, errorsApart);
    }
    // fe-sim commands, each to its answer; false with why when one does not
    // parse or fails.
    bool run(const std::string& commands, std::string* why) {
        std::vector<FeCommand> parsed;
        if (!fe_parse_commands(commands, &parsed, why)) return false;
        if (fe->runAll(parsed) != 0) {
            *why = "a command failed: " + commands;
            return false;
        }
        return true;
    }
};
