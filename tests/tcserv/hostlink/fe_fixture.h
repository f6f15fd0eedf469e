// A fixture base that runs fe-sim as the front end on a thread over
// loopback: it listens, and once the link came, runs the commands. Every
// wait is bounded by fe-sim's 5 s limits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fe_session.h"

class FrontEndFixture : public ::testing::Test {
public:
    // The port fe-sim listens on (0 or less on failure).
    int32_t startFrontEnd(const std::string& text) {
        std::vector<FeCommand> commands;
        std::string error;
        EXPECT_TRUE(fe_parse_commands(text, &commands, &error)) << error;
        FeOptions options;
        options.timeoutMs = 5000;
        options.acceptMs = 5000;
        fe = std::make_unique<FeSession>(options, [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(mutex);
            output += t;
        });
        const int32_t port = fe->listen();
        thread = std::thread([this, commands] {
            exitCode = fe->accept() ? fe->runAll(commands) : 2;
            if (closeWhenDone) fe.reset();
        });
        return port;
    }

    // Waits for fe-sim's commands to end and closes it.
    void stopFrontEnd() {
        if (thread.joinable()) thread.join();
        fe.reset();
    }

    std::string frontEndOutput() {
        std::lock_guard<std::mutex> lock(mutex);
        return output;
    }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::unique_ptr<FeSession> fe;
    std::thread thread;
    std::atomic<int> exitCode{-1};
    std::atomic<bool> closeWhenDone{false};  // fe-sim closes once its commands ran
    std::mutex mutex;
    std::string output;
};
