// Stops that a request makes, without freeze mode: each core of the model
// daemon runs on its own (modeld-sim --independent, no -X67), and the
// front end learns of a core's status from the answers to its requests,
// from CheckStatus and from the status events the server sends. Once a
// halt, a terminate or a reset to a halt has answered 1, the core is
// stopped for the front end: CheckStatus says so at once and for good (a
// halted core stays where it was halted until the front end runs it), and
// no status event says otherwise. Through the real dbserv between
// modeld-sim and a front end in this process (fe-sim's session); every
// wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "posted_requests.h"
#include "stppeer/stp_peer_signature.h"
#include "tcserv/tcs_entity.h"

namespace {

using posted_requests::fields;
using posted_requests::no_id;
using Clock = std::chrono::steady_clock;

constexpr int32_t kAnswerMs = 10000;
// The status events have settled when none came for this long (the
// server's poll looks at a watched core at least every 300 ms).
constexpr int32_t kQuietMs = 400;
constexpr int32_t kSettleMs = 10000;

// Rounds of each row in one session: before the mend about half of them
// met the race.
constexpr int kRounds = 3;

// The status events the front end was told: the last one of each pid,
// and when the latest came.
class StatusEvents {
public:
    void told(uint32_t pid, const std::string& status) {
        std::lock_guard<std::mutex> lock(mu_);
        last_[pid] = status;
        at_ = Clock::now();
    }
    // The last status told of the pid since forget(); empty when none.
    std::string last(uint32_t pid) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = last_.find(pid);
        return it != last_.end() ? it->second : "";
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mu_);
        last_.clear();
    }
    // Waits until no event came for kQuietMs; false after kSettleMs.
    bool settle() {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (Clock::now() - at_ >= std::chrono::milliseconds(kQuietMs)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::mutex mu_;
    std::map<uint32_t, std::string> last_;
    Clock::time_point at_ = Clock::now();
};

// A daemon whose cores run on their own, dbserv without freeze mode, and
// the front end in this process, which keeps the status events it is told.
struct PlainTarget : InProcessFrontEnd {
    E2eProcess daemon;
    StatusEvents events;

    void start(const std::string& cores) {
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"),
                                                         {"--port", "0", "--cores", cores, "--independent"});
        ASSERT_GT(daemonPort, 0) << daemon.output();
        FeOptions options;
        options.timeoutMs = kAnswerMs;
        options.acceptMs = E2eProcess::kStartMs;
        options.echoMessages = false;
        options.onStatusTold = [this](uint32_t pid, const std::string& status, int64_t, uint64_t serial) {
            // Pushes carry a serial; without freeze mode the server tells
            // a status in an event.
            if (serial == 0) events.told(pid, "Stat" + status);
        };
        fe = std::make_unique<FeSession>(options, [this](const std::string& text) { transcript.add(text); });
        const int32_t port = fe->listen();
        ASSERT_GT(port, 0);
        std::string why;
        ASSERT_TRUE(connect({"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(daemonPort)}, &why))
            << why;
    }
    void run(const std::string& commands) {
        std::string why;
        ASSERT_TRUE(InProcessFrontEnd::run(commands, &why)) << why << "\n" << all();
    }
    std::string all() { return "--- front end\n" + transcript.text() + "--- dbserv\n" + server.output(); }
};

std::string check_status(FeSession& fe, uint32_t pid) {
    SigValue reply;
    if (fe.request("CheckStatus", fields({sig_int("pid", pid), no_id()}), &reply) != FeResult::Ok) return "";
    const SigValue* xtra = reply.find("xtra");
    return tcs_status_name(static_cast<TCS_STATUS_CODE>(xtra ? xtra->numberAt("which") : reply.numberAt("result")));
}

// The pc by register number 15 (the low word of an A53's pc too); ~0
// when it cannot be read.
uint64_t read_pc(FeSession& fe, uint32_t pid) {
    SigValue reply;
    if (fe.request("ReadRegister", fields({sig_int("pid", pid), no_id(), sig_int("regNum", 15)}), &reply) !=
            FeResult::Ok ||
        reply.numberAt("result") != 1) {
        return ~0ull;
    }
    return reply.numberAt("value");
}

const char* const kCoreNames[] = {"ARM_Cortex-R5", "ARM_Cortex-A53", "ARM_Cortex-R5", "ARM_Cortex-A53"};
const char* const kWorkPrograms[] = {"work_r5.elf", "work_a53.elf", "work2_r5.elf", "work2_a53.elf"};

// The cores of a daemon, pid 1 first: A53 alone, or R5 and A53 taking
// turns.
std::string core_list(uint32_t cores, bool a53Alone) {
    if (a53Alone) return kCoreNames[1];
    std::string list;
    for (uint32_t i = 0; i < cores; ++i) list += (i ? "," : "") + std::string(kCoreNames[i]);
    return list;
}

// Work programs that loop for good on every core, each run and asked for
// its status (the answer says it runs, and the server watches it from
// then on); pid `stopped` is asked last.
std::string every_core_runs(uint32_t cores, bool a53Alone, uint32_t stopped) {
    std::string script;
    for (uint32_t pid = 1; pid <= cores; ++pid) {
        script += "pid " + std::to_string(pid) + "; load " +
                  e2e_target_file(a53Alone ? kWorkPrograms[1] : kWorkPrograms[pid - 1]) + "; reg r0=0; run; ";
    }
    for (uint32_t pid = 1; pid <= cores; ++pid) {
        if (pid != stopped) script += "pid " + std::to_string(pid) + "; status; ";
    }
    return script + "pid " + std::to_string(stopped) + "; status";
}

// A halt, a terminate or a reset to a halt of a core whose status the
// front end has just been answered (Running), on 1, 2 and 4 cores, R5 and
// A53: the next CheckStatus says the stop, at once and still after the
// server's next polls; a halted core has not moved on; no status event
// says otherwise. The request and the check follow each other as a front
// end sends them: the check may come before or after the server's next
// poll of the core, hence rounds.
TEST(PlainModeStops, AStopAnsweredToARequestIsWhatCheckStatusSaysFromThenOn) {
    struct Target {
        int line;
        uint32_t cores;
        bool a53Alone;
        uint32_t pid;  // the core stopped
    };
    const Target targets[] = {
        {__LINE__, 1, false, 1},  // R5
        {__LINE__, 1, true, 1},   // A53
        {__LINE__, 2, false, 2},  // A53 beside an R5
        {__LINE__, 4, false, 3},  // R5 among four
        {__LINE__, 4, false, 4},  // A53 among four
    };
    struct Case {
        int line;
        const char* what;
        const char* stop;    // fe-sim command, answered 1
        bool everyCore;      // every core stops (a group halt)
        const char* status;  // what CheckStatus says from then on
        bool stands;         // the core stays where it stopped
    };
    const Case cases[] = {
        {__LINE__, "halted", "halt", false, "StatHalted", true},
        {__LINE__, "halted by a group halt", "halt all", true, "StatHalted", true},
        {__LINE__, "terminated", "kill", false, "StatTerminated", false},
        {__LINE__, "reset", "reset 0", false, "StatHalted", true},
        {__LINE__, "reset and halted", "reset 2", false, "StatHalted", true},
    };
    for (const Target& t : targets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(t.line);
            SCOPED_TRACE(c.line);
            SCOPED_TRACE(c.what);
            PlainTarget target;
            ASSERT_NO_FATAL_FAILURE(target.start(core_list(t.cores, t.a53Alone)));
            ASSERT_NO_FATAL_FAILURE(target.run("connect"));
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                // The cores the last round left running are halted for
                // their new programs.
                ASSERT_NO_FATAL_FAILURE(target.run((round > 0 ? "halt all; " : "") +
                                                   every_core_runs(t.cores, t.a53Alone, t.pid)));
                target.events.forget();
                ASSERT_NO_FATAL_FAILURE(target.run(c.stop));
                std::vector<uint32_t> stopped;
                for (uint32_t pid = 1; pid <= t.cores; ++pid) {
                    if (pid == t.pid || c.everyCore) stopped.push_back(pid);
                }
                std::map<uint32_t, uint64_t> pcs;
                for (uint32_t pid : stopped) {
                    SCOPED_TRACE("pid " + std::to_string(pid));
                    EXPECT_EQ(check_status(*target.fe, pid), c.status) << target.all();
                    if (c.stands) pcs[pid] = read_pc(*target.fe, pid);
                }
                ASSERT_TRUE(target.events.settle()) << "status events still came after " << kSettleMs << " ms\n"
                                                    << target.all();
                for (uint32_t pid : stopped) {
                    SCOPED_TRACE("pid " + std::to_string(pid));
                    EXPECT_EQ(check_status(*target.fe, pid), c.status) << target.all();
                    const std::string told = target.events.last(pid);
                    if (!told.empty()) {
                        EXPECT_EQ(told, c.status) << "the last status event\n" << target.all();
                    }
                    if (c.stands) {
                        EXPECT_EQ(read_pc(*target.fe, pid), pcs[pid]) << "the core moved on\n" << target.all();
                    }
                }
            }
            target.run("quit");
            EXPECT_EQ(target.server.wait(kAnswerMs), 0) << target.all();
        }
    }
}

}  // namespace
