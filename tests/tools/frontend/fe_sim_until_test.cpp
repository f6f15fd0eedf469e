// fe-sim's "until push" against a small DBServ1 target over loopback: which
// of the statuses the server told unasked a wait counts, those told during
// the last command before the wait or the one before it (what a run
// brings about may be told while the wait after it runs, or between the
// two), not earlier ones, nor any told before an earlier wait ended;
// and a wait for one never told ends at its bound and says so. "until
// changes": a wait for memory to change, as a running program's counter
// does. "until file": a wait for whoever drives fe-sim to say "go on".
#include "fe_sim_link_fixture.h"

namespace {

using namespace fe_sim_test;

// The target pushes pid 1's Halted ahead of its answer to "halt all".
TEST_F(FeSimLink, UntilPushCountsWhatTheLastTwoCommandsBeforeItWereTold) {
    const struct {
        int line;
        std::string commands;
        std::vector<std::string> said;  // in this order
        int exitCode;
    } cases[] = {
        {__LINE__, "halt all; until push 1 Halted 300", {"> until push 1 Halted 300\nuntil: pid 1 told Halted\n"}, 0},
        {__LINE__, "halt all; until push any Halted 300", {"until: pid 1 told Halted\n"}, 0},
        // Waits one after another look at the same stretch.
        {__LINE__,
         "halt all; until push 1 Halted 300; until push 1 Halted 300",
         {"until: pid 1 told Halted\n", "> until push 1 Halted 300\nuntil: pid 1 told Halted\n"},
         0},
        {__LINE__,
         "halt all; until push 2 Halted 300",
         {"> until push 2 Halted 300\nerror: the server told no Halted of pid 2 within 300 ms\n"},
         1},
        {__LINE__, "halt all; until push 1 Running 300", {"error: the server told no Running of pid 1 within 300 ms\n"},
         1},
        // Told during the command before the last one: counted.
        {__LINE__, "halt all; pid 1; until push 1 Halted 300", {"until: pid 1 told Halted\n"}, 0},
        // Told two commands before: not counted.
        {__LINE__, "halt all; pid 1; status; until push 1 Halted 300", {"error: the server told no Halted of pid 1 within"},
         1},
        {__LINE__, "halt all; pid 1; status; until push any Halted 300", {"error: the server told no Halted of any core"},
         1},
        // Already waited for: a wait after the next command does not count
        // it again.
        {__LINE__,
         "halt all; until push 1 Halted 300; pid 1; until push 1 Halted 300",
         {"until: pid 1 told Halted\n", "> until push 1 Halted 300\nerror: the server told no Halted of pid 1"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("connect; " + c.commands + "; quit", FeOptions{}, [](FakeTarget* t) { t->pushHalt = true; });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        const std::string out = output();
        size_t at = 0;
        for (const std::string& line : c.said) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n---\n" << out;
        }
        EXPECT_EQ(exitCode, c.exitCode) << out;
        endSession();
    }
}

// A status told between two commands (fe-sim reads the server on a thread
// of its own, whatever the script does) counts as told during the earlier
// one: a wait right after the later one counts it; a wait after one more
// command does not, nor one after a wait that ended before it. The target
// pushes while fe-sim is held where it says the text named: at a command's
// echo, between two commands, or as an until gives up, before it ends.
TEST_F(FeSimLink, UntilPushCountsAStatusToldJustBeforeTheLastCommand) {
    const struct {
        int line;
        std::string pushedBefore;  // what fe-sim says as the push comes (an echo: between commands)
        std::string commands;
        std::string said;
        int exitCode;
    } cases[] = {
        {__LINE__, "> pid 1\n", "halt all; pid 1; until push 1 Halted 300", "until: pid 1 told Halted\n", 0},
        {__LINE__, "> pid 1\n", "halt all; pid 1; status; until push 1 Halted 300",
         "error: the server told no Halted of pid 1 within 300 ms\n", 1},
        {__LINE__, "> status\n", "halt all; pid 1; status; until push 1 Halted 300", "until: pid 1 told Halted\n", 0},
        {__LINE__, "> pid 1\n", "halt all; until push 2 Running 300; pid 1; until push 1 Halted 300",
         "until: pid 1 told Halted\n", 1},
        // Told while an until waited (here, once it gave up): that one
        // counted it; a wait after the next command does not.
        {__LINE__, "error: the server told no Running of pid 2 within 300 ms\n",
         "halt all; pid 1; until push 2 Running 300; status; until push 1 Halted 300",
         "> until push 1 Halted 300\nerror: the server told no Halted of pid 1 within 300 ms\n", 1},
        {__LINE__, "> until push 2 Running 300\n", "halt all; pid 1; until push 2 Running 300; status; until push 1 Halted 300",
         "> until push 1 Halted 300\nerror: the server told no Halted of pid 1 within 300 ms\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Shared with fe-sim's thread, which may outlive a failed row.
        struct Held {
            std::atomic<bool> pushWanted{false}, told{false};
        };
        const auto held = std::make_shared<Held>();
        onSay = [held, at = c.pushedBefore](const std::string& text) {
            if (text != at || held->pushWanted.exchange(true)) return;
            // Held here, between the commands, until fe-sim has taken the
            // push in (bounded: the check below fails if it never does).
            for (int i = 0; i < 500 && !held->told; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        FeOptions options;
        options.onStatusTold = [held](uint32_t, const std::string&, int64_t, uint64_t) { held->told = true; };
        start("connect; " + c.commands + "; quit", options);
        bool pushed = false;
        for (int i = 0; i < 2000 && !done; ++i) {
            transport->serviceOnce(10, nullptr);
            if (held->pushWanted && !pushed) {
                pushed = true;
                TCS_ENTITY_ARRAY entities;
                TCS_ENTITY pushedThread(TCS_ID::threadId(1), TCS_ID_INVALID, true, false);
                pushedThread.setStringItem("THR_StatusStr", "Halted(serial=9)");
                entities.append(std::move(pushedThread));
                target->send_Push(entities, true, nullptr, nullptr);
            }
        }
        ASSERT_TRUE(done);
        thread.join();
        const std::string out = output();
        EXPECT_TRUE(held->told) << out;
        EXPECT_TRUE(contains(out, c.said)) << out;
        EXPECT_EQ(exitCode, c.exitCode) << out;
        onSay = nullptr;
        endSession();
    }
}

// The target's memory changes while fe-sim waits (the test writes it, on
// the thread that serves the target, some passes after the wait began):
// the wait ends then. Memory that never changes, or cannot be read, ends
// the wait with the reason.
TEST_F(FeSimLink, UntilChangesWaitsForTheBytesToDifferFromTheirFirstRead) {
    const struct {
        int line;
        std::string command;
        bool written;  // the test writes the watched bytes
        std::string said;
        int exitCode;
    } cases[] = {
        {__LINE__, "until changes 0x1000 4 5000", true, "> until changes 0x1000 4 5000\nuntil: 0x1000 changed\n", 0},
        // The last of the bytes watched.
        {__LINE__, "until changes 0x1001 2 5000", true, "until: 0x1001 changed\n", 0},
        {__LINE__, "until changes 0x1000 4 300", false, "error: 0x1000 did not change within 300 ms\n", 1},
        // Bytes beside the written one do not count.
        {__LINE__, "until changes 0x1003 4 300", true, "error: 0x1003 did not change within 300 ms\n", 1},
        {__LINE__, "until changes 0x10 4 300", false, "error: read at 0x10 failed: no memory there", 1},
        {__LINE__, "until changes nowhere 4 300", false, "error: no symbol or address \"nowhere\"\n", 1},
        {__LINE__, "until changes 0x1000 0 300", false, "usage: until changes ADDR LEN [MS]", 1},
        // The most it watches is 4096 bytes (more than this target has).
        {__LINE__, "until changes 0x1000 4096 300", false, "error: read at 0x1000 failed: no memory there", 1},
        {__LINE__, "until changes 0x1000 4097 300", false, "usage: until changes ADDR LEN [MS]", 1},
        {__LINE__, "until changes 0x1000", false, "usage: until changes ADDR LEN [MS]", 1},
        {__LINE__, "until changes", false, "usage: until changes ADDR LEN [MS]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("connect; pid 1; " + c.command + "; quit");
        bool wrote = false;
        for (int i = 0; i < 2000 && !done; ++i) {
            transport->serviceOnce(10, nullptr);
            // Written after the wait's first few reads (the only reads of
            // the session): the byte at 0x1002.
            if (c.written && !wrote && std::count(target->calls.begin(), target->calls.end(), "ReadBlock") >= 3) {
                target->memory[2] = 'X';
                wrote = true;
            }
        }
        ASSERT_TRUE(done);
        thread.join();
        const std::string out = output();
        EXPECT_TRUE(contains(out, c.said)) << out;
        EXPECT_EQ(exitCode, c.exitCode) << out;
        endSession();
    }
}

// Whoever drives fe-sim makes the file once it saw what it looks for:
// the wait ends then and the script goes on; a file made before the wait
// counts at once. The program's system calls are served meanwhile (the
// test makes the file only once the call was served). A file never made
// ends the wait at its bound, and a server gone meanwhile ends the
// session, saying so.
TEST_F(FeSimLink, UntilFileWaitsForTheFileToBeMade) {
    enum class Make { Before, WhileWaiting, AfterACall, Never, ServerGoes };
    const struct {
        int line;
        std::string bound;  // after the path
        Make make;
        std::string said;
        int exitCode;
    } cases[] = {
        {__LINE__, " 5000", Make::Before, "until: {} is there\n> status\n", 0},
        {__LINE__, " 5000", Make::WhileWaiting, "until: {} is there\n> status\n", 0},
        {__LINE__, "", Make::WhileWaiting, "until: {} is there\n> status\n", 0},
        {__LINE__, " 5000", Make::AfterACall, "yo!\nuntil: {} is there\n> status\n", 0},
        {__LINE__, " 300", Make::Never, "error: no {} within 300 ms\n> status\n", 1},
        {__LINE__, " 5000", Make::ServerGoes, "", 2},
        // Ten minutes at the most.
        {__LINE__, " 600000", Make::Before, "until: {} is there\n> status\n", 0},
        {__LINE__, " 600001", Make::Before, "usage: until file PATH [MS]\n", 1},
        {__LINE__, " soon", Make::Before, "usage: until file PATH [MS]\n", 1},
        {__LINE__, " 300 1", Make::Before, "usage: until file PATH [MS]\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        const std::string path = dir.at("go");
        if (c.make == Make::Before) dir.write("go", "");
        FeOptions options;
        options.timeoutMs = 5000;
        start("connect; until file " + path + c.bound + "; status; quit", options);
        bool made = false;
        bool called = false;
        for (int i = 0; i < 2000 && !done; ++i) {
            if (transport) {
                transport->serviceOnce(10, nullptr);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Made some passes after the wait began, as a test that looked
            // for something first does.
            if (made || !contains(output(), "> until file")) continue;
            if (c.make == Make::AfterACall && !called) {
                // A console write of the program's, as a host system call.
                called = true;
                uint64_t words[4] = {0x40001, 1, kMemoryBase + 16, 4};
                std::memcpy(target->memory.data() + 16, "yo!\n", 4);
                uint32_t accepted = 0;
                STPStatus status;
                target->send_HostSysCall(1, TCS_ID::threadId(1), SYSCALL_ARGS{words, 4}, &accepted, nullptr, &status);
            } else if (c.make == Make::AfterACall &&
                       std::count(target->calls.begin(), target->calls.end(), "HostDidSysCall 4 0") == 1) {
                dir.write("go", "");
                made = true;
            } else if (c.make == Make::WhileWaiting && i % 20 == 19) {
                dir.write("go", "");
                made = true;
            } else if (c.make == Make::ServerGoes && i % 20 == 19) {
                target->setTransport(nullptr, 0, 0, 0);
                transport->release();
                transport = nullptr;
                made = true;
            }
        }
        ASSERT_TRUE(done);
        thread.join();
        const std::string out = output();
        std::string said = c.said;
        if (said.find("{}") != std::string::npos) said.replace(said.find("{}"), 2, path);
        EXPECT_TRUE(contains(out, said)) << out;
        if (c.make == Make::ServerGoes) {
            EXPECT_TRUE(contains(errors(), "the server went away while waiting for " + path)) << errors();
            EXPECT_FALSE(contains(out, "> status")) << out;
        }
        EXPECT_EQ(exitCode, c.exitCode) << out;
        endSession();
    }
    // No path.
    start("connect; until file; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    EXPECT_TRUE(contains(output(), "> until file\nusage: until file PATH [MS]\n")) << output();
    EXPECT_EQ(exitCode, 1);
}

}  // namespace
