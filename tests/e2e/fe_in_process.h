// fe-sim's session in the test's (or bench's) own process, what it printed,
// and the dbserv program connected to it: what the end-to-end tests and the
// benches that speak to the server request by request share. The daemon
// is the caller's, or InProcessTarget's own; every wait is bounded. Test
// thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "e2e_transcript.h"
#include "fe_commands.h"
#include "fe_session.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPMessage.h"

struct InProcessFrontEnd {
    Transcript transcript;
    std::unique_ptr<FeSession> fe;
    E2eProcess server;
    // Whether the front end announces asynchronous status
    // (DBG_AsyncStatusSupport); without it the server pushes no status and
    // the front end learns every stop from its answers.
    bool asyncStatus = true;

    // Listens on 127.0.0.1, the front end waiting up to waitMs for each
    // answer, its printing kept in the transcript; the port, or -1.
    int32_t listen(int32_t waitMs) {
        FeOptions options;
        options.timeoutMs = waitMs;
        options.acceptMs = std::max(waitMs, E2eProcess::kStartMs);
        options.asyncStatus = asyncStatus;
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
    // Every program's output, for failure messages.
    std::string all() {
        return "--- front end\n" + transcript.text() + "--- dbserv\n" + server.output() + server.errors();
    }
    // The port that fe-sim's "ports" printed for the name
    // ("RMT_ULFeederPort"); 0 when it printed none.
    uint16_t printedPort(const std::string& name) {
        const std::string text = transcript.text();
        const std::string prefix = "port " + name + " = ";
        const size_t at = text.find(prefix);
        return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(text.substr(at + prefix.size())));
    }

    // For a lean client that writes its own requests on the front end's
    // socket: the request's packet with the serial, padded to whole words;
    // empty when the server takes no such message.
    std::vector<uint8_t> packet(const std::string& message, const SigValue& fields, int32_t serial) {
        std::unique_ptr<STPMessage> m = fe->compose(message, fields);
        if (!m) return {};
        m->finishForSending(serial);
        std::vector<uint8_t> bytes(m->packetData(), m->packetData() + m->packetLength());
        while (bytes.size() % 4) bytes.push_back(0);
        return bytes;
    }
    // The first word of a reply's body when its first field is the result.
    uint32_t resultTag() const {
        return static_cast<uint32_t>(fe->serverFieldId("result")) << 8 | STP_FIELD_INT32;
    }
};

// The same with its own modeld-sim.
struct InProcessTarget : InProcessFrontEnd {
    E2eProcess daemon;

    // modeld-sim with the cores given ("ARM_Cortex-R5,ARM_Cortex-A53"), then
    // dbserv with the switches and the daemon's address (start); false
    // with why.
    bool startTarget(const std::string& cores, const std::vector<std::string>& switches, int32_t waitMs,
                     std::string* why, bool errorsApart = false) {
        const int32_t daemonPort =
            daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0", "--cores", cores});
        if (daemonPort <= 0) {
            *why = "modeld-sim did not start:\n" + daemon.output();
            return false;
        }
        std::vector<std::string> arguments = switches;
        arguments.push_back("127.0.0.1:" + std::to_string(daemonPort));
        return start(arguments, waitMs, why, errorsApart);
    }
    // Ends dbserv and the daemon at once (what going out of scope does).
    void stop() {
        server.kill();
        daemon.kill();
    }
};

// The same, then a lean client that sends raw requests on the front
// end's socket and reads every packet itself (raw_packets.h).
struct RawClientTarget : InProcessTarget {
    int fd = -1;

    // The daemon with the cores, dbserv with the switches, the fe-sim
    // commands run each to its answer; then the socket is the client's.
    bool startRaw(const std::string& cores, const std::vector<std::string>& switches, const std::string& commands,
                  std::string* why) {
        if (!startTarget(cores, switches, 20000, why, true) || !run(commands, why)) return false;
        fe->readRepliesInline();
        fd = fe->socket();
        os_set_receive_timeout(fd, 30000);
        return true;
    }
    // A request's packet (empty, with a failure, when the server takes no
    // such message).
    std::vector<uint8_t> rawPacket(const std::string& message, const SigValue& f, int32_t serial) {
        std::vector<uint8_t> bytes = packet(message, f, serial);
        EXPECT_FALSE(bytes.empty()) << message;
        return bytes;
    }
};

