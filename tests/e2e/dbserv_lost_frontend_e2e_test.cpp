// A front end that goes away while the server is inside a longer
// operation: a program download (alone, or with requests waiting behind
// it, more than the server holds before it reads on; in direct and in
// service mode; closed in order or reset), run control of two cores that run and stop together, a single step,
// a console system call that waits for the front end. Each time the
// server ends with exit code 1 and "fatal: the front end closed the
// connection" on standard error, and the model daemon serves the next
// server. The front end runs in this process (fe-sim's session), so that it
// can send requests without waiting for their answers and close its
// connection at any moment. Every wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "posted_requests.h"
#include "stppeer/stp_peer_signature.h"

namespace {

using namespace posted_requests;

constexpr int32_t kLostStartMs = 10000;
// How long the server may take to end once the front end has gone: it
// ends at once, but a sanitizer build checking for leaks at its exit on a
// loaded machine takes seconds, so the bound only ends a server that
// never ends.
constexpr int32_t kLostEndMs = 10000;
constexpr uint64_t kLostNoAddress = ~0ull;
// Rounds of a row that meets a race; DBS_LOST_FRONTEND_ROUNDS asks for more.
const int kRaceRounds = [] {
    const char* more = std::getenv("DBS_LOST_FRONTEND_ROUNDS");
    return more && std::atoi(more) > 3 ? std::atoi(more) : 3;
}();

// The front end in this process and a dbserv connected to it and to the
// daemon at daemonPort, with the switches given.
// In service mode the server is a plug-in of router-sim, which bridges
// the front end to its service.
struct Link : InProcessFrontEnd {
    E2eProcess router;

    void start(int32_t daemonPort, const std::vector<std::string>& switches, bool service = false) {
        const int32_t port = listen(8000);
        ASSERT_GT(port, 0) << transcript.text();
        std::vector<std::string> args{"127.0.0.1", std::to_string(port)};
        if (service) {
            const int32_t routerPort = router.startListening(
                e2e_program("tools/servicerouter/router-sim"),
                {"--port", "0", "--timeout", "20000", "-c",
                 "wait-service dbserv.dbserv; bridge dbserv.dbserv 127.0.0.1:" + std::to_string(port)});
            ASSERT_GT(routerPort, 0) << router.output();
            args = {"-connect_servicerouter", std::to_string(routerPort)};
        }
        args.insert(args.end(), switches.begin(), switches.end());
        args.push_back("127.0.0.1:" + std::to_string(daemonPort));
        std::string why;
        ASSERT_TRUE(connect(args, &why, true)) << why << "\n" << all();
    }
    // Runs fe-sim commands, each to its answer.
    void run(const std::string& commands) {
        std::string why;
        ASSERT_TRUE(InProcessFrontEnd::run(commands, &why)) << why << "\n" << all();
    }
    std::string all() {
        return InProcessFrontEnd::all() + (router.running() ? "--- router-sim\n" + router.output() : "");
    }
};

void post_load(FeSession& fe, const char* program) {
    post(fe, "LoadUserProgram",
         fields({sig_text("filename", e2e_target_file(program)), sig_text("args", ""),
                 sig_words64("stack_ptr", kLostNoAddress), sig_int("pid", 1), no_id(), sig_words64("textbase", 0),
                 sig_words64("database", 0), sig_int("flags", 0)}));
}
void post_read_pcs(FeSession& fe, int count) {
    for (int i = 0; i < count; ++i) post_read_pc(fe, 1);
}

const std::vector<std::string> kSyncCores{"-X67", "-synccores", "-X52"};
const std::vector<std::string> kFreezeAtOnce{"-X67", "-X52"};

std::string two_working_cores() {
    return "connect; pid 1; load " + e2e_target_file("work_r5.elf") + "; pid 2; load " +
           e2e_target_file("work_a53.elf") + "; pid 1; run all";
}

TEST(LostFrontEnd, ClosingInTheMiddleOfAnyOperationEndsTheServerAndFreesTheDaemon) {
    const std::string demo = e2e_target_file("demo_r5.elf");
    const struct {
        int line;
        const char* what;
        std::vector<std::string> switches;
        std::string setup;                     // fe-sim commands, each to its answer
        std::function<void(FeSession&)> send;  // then sent without waiting for the answers
        int32_t afterMs;                       // then waits this long and closes
        int rounds = 1;                        // races: each round closes 15 ms later
        bool reset = false;                    // the close resets the connection
        bool service = false;                  // through router-sim
    } rows[] = {
        {__LINE__,
         "a load downloading",
         {},
         "connect; pid 1",
         [](FeSession& fe) { post_load(fe, "demo_large_r5.elf"); },
         300},
        {__LINE__,
         "a load with requests held behind it",
         {},
         "connect; pid 1",
         [](FeSession& fe) {
             post_load(fe, "demo_large_r5.elf");
             post_read_pcs(fe, 200);
         },
         300},
        {__LINE__,
         "a load downloading, the front end's connection reset",
         {},
         "connect; pid 1",
         [](FeSession& fe) { post_load(fe, "demo_large_r5.elf"); },
         300,
         1,
         true},
        {__LINE__,
         "a load downloading, in service mode",
         {},
         "connect; pid 1",
         [](FeSession& fe) { post_load(fe, "demo_large_r5.elf"); },
         300,
         1,
         false,
         true},
        // More than the 4096 requests the server holds while it reads on.
        {__LINE__,
         "a load with more requests held behind it than the server holds",
         {},
         "connect; pid 1",
         [](FeSession& fe) {
             post_load(fe, "demo_large_r5.elf");
             post_read_pc(fe, 6000);
         },
         500},
        {__LINE__,
         "a load and the requests behind it, at once",
         {},
         "connect; pid 1",
         [](FeSession& fe) {
             post_load(fe, "demo_large_r5.elf");
             post_read_pcs(fe, 20);
         },
         0},
        {__LINE__, "Resume and HaltProcess after a group resume (sync cores)", kSyncCores, two_working_cores(),
         [](FeSession& fe) {
             post_resume(fe, 1);
             post_halt(fe, 1);
         },
         0, kRaceRounds},
        {__LINE__, "Resume and HaltProcess after a group resume (freeze at once)", kFreezeAtOnce, two_working_cores(),
         [](FeSession& fe) {
             post_resume(fe, 1);
             post_halt(fe, 1);
         },
         0, kRaceRounds},
        {__LINE__, "HaltProcess after a group resume (sync cores)", kSyncCores, two_working_cores(),
         [](FeSession& fe) { post_halt(fe, 1); }, 0, kRaceRounds},
        {__LINE__, "a group resume and a group halt (sync cores)", kSyncCores, two_working_cores() + "; halt all",
         [](FeSession& fe) {
             post_group(fe, 0);
             post_group(fe, 1);
         },
         0, kRaceRounds},
        {__LINE__, "a group resume and a group halt (freeze at once)", kFreezeAtOnce,
         two_working_cores() + "; halt all",
         [](FeSession& fe) {
             post_group(fe, 0);
             post_group(fe, 1);
         },
         0, kRaceRounds},
        {__LINE__,
         "a single step",
         {},
         "connect; pid 1; load " + demo + "; break main; run; wait 8000",
         [](FeSession& fe) { post_step(fe, 1); },
         0},
        // The demo program writes to the console at once and waits for the
        // front end to serve the call.
        {__LINE__,
         "a console system call waiting for the front end",
         {},
         "connect; pid 1; load " + demo,
         [](FeSession& fe) { post_resume(fe, 1); },
         300},
        {__LINE__,
         "console system calls of two cores waiting for the front end (freeze at "
         "once)",
         kFreezeAtOnce, "connect; pid 1; load " + demo + "; pid 2; load " + e2e_target_file("demo_a53.elf") + "; pid 1",
         [](FeSession& fe) { post_group(fe, 0); }, 300},
    };
    for (const auto& row : rows) {
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(row.line);
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(round);
            E2eProcess daemon;
            const int32_t daemonPort = daemon.startListening(
                e2e_program("tools/modeld/modeld-sim"), {"--port", "0", "--cores", "ARM_Cortex-R5,ARM_Cortex-A53"});
            ASSERT_GT(daemonPort, 0) << daemon.output();
            {
                Link link;
                ASSERT_NO_FATAL_FAILURE(link.start(daemonPort, row.switches, row.service));
                ASSERT_NO_FATAL_FAILURE(link.run(row.setup));
                ASSERT_NO_FATAL_FAILURE(row.send(*link.fe));
                const int32_t wait = row.afterMs + 15 * round;
                if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                link.fe->close(row.reset);
                const int32_t code = link.server.wait(kLostEndMs);
                EXPECT_EQ(code, 1) << (code == -1 ? "the server did not end\n" : "") << link.all();
                if (code == -1) link.server.kill();
                EXPECT_EQ(link.server.errors(), "fatal: the front end closed the connection\n") << link.all();
            }
            // The daemon is free for the next server, which connects and quits.
            Link next;
            ASSERT_NO_FATAL_FAILURE(next.start(daemonPort, {}));
            ASSERT_NO_FATAL_FAILURE(next.run("connect; cores; quit"));
            EXPECT_EQ(next.server.wait(kLostStartMs), 0) << next.all();
        }
    }
}

}  // namespace
