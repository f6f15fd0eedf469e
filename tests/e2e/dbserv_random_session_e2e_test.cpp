// Random front-end sessions against the real dbserv (random_session.h):
// fixed seeds for every combination of mode and cores, the shrunk
// replays of the faults the sessions found, and a long run of random
// seeds on demand (DBS_RANDOM_SESSIONS=N; dbserv-random-sessions does
// the same with more choice).
//
// A row whose waitsFor names a fault not mended yet is skipped and says
// so; DBS_RANDOM_SESSIONS_ALL=1 runs it anyway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "random_session.h"

namespace {

using random_session::Combination;
using random_session::Mode;
using random_session::Outcome;
using random_session::Plan;

// How long a failure of CI may take to shrink.
const int kShrinkSeconds = [] {
    const char* s = std::getenv("DBS_RANDOM_SHRINK_SECONDS");
    return s ? std::atoi(s) : 60;
}();

bool run_waiting_rows() {
    const char* all = std::getenv("DBS_RANDOM_SESSIONS_ALL");
    return all && std::string(all) == "1";
}

// Runs a plan; on a failure, shrinks it and says how to replay it.
void expect_clean(const Plan& plan, const std::vector<size_t>& keep = {}) {
    const Outcome o = random_session::run_plan(plan, keep);
    if (!o.failed) return;
    std::string shrunk;
    if (kShrinkSeconds > 0) {
        const random_session::Shrunk s = random_session::shrink(plan, o, kShrinkSeconds);
        shrunk = "shrunk: " + random_session::replay_text(plan, s.keep) + "\n" +
                 random_session::describe_steps(plan, s.keep) + "  " + s.outcome.detail + "\n";
    }
    ADD_FAILURE() << o.kind << ": " << o.detail << "\nreplay: dbserv-random-sessions --replay \""
                  << random_session::replay_text(plan, keep) << "\"\n"
                  << shrunk << "--- the session\n"
                  << o.log;
}

struct FixedSeed {
    int line;
    uint64_t seed;
    // The fault this seed meets until it is mended; null when none.
    const char* waitsFor;
};

struct CombinationSeeds {
    Combination combination;
    const char* name;
    std::vector<FixedSeed> seeds;
};

const char* const kEndedResume = "a resume of an ended program runs its exit call again";
const char* const kResetOther = "a reset of one core changes another core's end";
const char* const kOneCoreFreeze = "one-core freeze mode: status after a halt or terminate";
const char* const kSyncPushes = "sync-cores mode: pushes lost after a terminate or resets";

const CombinationSeeds kFixedSeeds[] = {
    {{Mode::Plain, 1}, "plain_1", {{__LINE__, 101, kEndedResume}, {__LINE__, 102, nullptr}}},
    {{Mode::Plain, 2}, "plain_2", {{__LINE__, 201, nullptr}, {__LINE__, 202, nullptr}}},
    {{Mode::Plain, 4}, "plain_4", {{__LINE__, 401, nullptr}, {__LINE__, 402, nullptr}}},
    {{Mode::Freeze, 1}, "freeze_1", {{__LINE__, 111, kOneCoreFreeze}, {__LINE__, 112, nullptr}}},
    {{Mode::Freeze, 2}, "freeze_2", {{__LINE__, 211, nullptr}, {__LINE__, 212, nullptr}}},
    {{Mode::Freeze, 4}, "freeze_4", {{__LINE__, 411, nullptr}, {__LINE__, 412, nullptr}}},
    {{Mode::SyncCores, 1}, "sync_cores_1", {{__LINE__, 121, nullptr}, {__LINE__, 122, nullptr}}},
    {{Mode::SyncCores, 2}, "sync_cores_2", {{__LINE__, 221, kSyncPushes}, {__LINE__, 222, nullptr}}},
    {{Mode::SyncCores, 4}, "sync_cores_4", {{__LINE__, 421, nullptr}, {__LINE__, 422, nullptr}}},
};

class RandomSessionSeeds : public testing::TestWithParam<CombinationSeeds> {};

TEST_P(RandomSessionSeeds, FixedSeeds) {
    std::string waiting;
    for (const FixedSeed& row : GetParam().seeds) {
        SCOPED_TRACE(row.line);
        const Plan plan = random_session::draw_plan(GetParam().combination, row.seed);
        SCOPED_TRACE(random_session::replay_text(plan, {}));
        if (row.waitsFor && !run_waiting_rows()) {
            waiting += std::string(" seed ") + std::to_string(row.seed) + " (" + row.waitsFor + ")";
            continue;
        }
        expect_clean(plan);
    }
    if (!waiting.empty()) GTEST_SKIP() << "waiting for mends:" << waiting;
}

INSTANTIATE_TEST_SUITE_P(Combinations, RandomSessionSeeds, testing::ValuesIn(kFixedSeeds),
                         [](const testing::TestParamInfo<CombinationSeeds>& info) { return std::string(info.param.name); });

// The faults the sessions found, each as its shrunk replay.
struct FoundFault {
    int line;
    const char* fault;
    const char* replay;
    const char* waitsFor;
};

const FoundFault kFoundFaults[] = {
    {__LINE__, "placeholder", "mode=plain cores=1 seed=1 steps=0", nullptr},
};

TEST(RandomSessions, FoundFaultsReplayClean) {
    std::string waiting;
    for (const FoundFault& row : kFoundFaults) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.fault);
        Combination combination;
        uint64_t seed = 0;
        std::vector<size_t> keep;
        ASSERT_TRUE(random_session::parse_replay(row.replay, &combination, &seed, &keep)) << row.replay;
        if (row.waitsFor && !run_waiting_rows()) {
            waiting += std::string(" [") + row.fault + "]";
            continue;
        }
        // A race may need a few tries to show.
        for (int round = 0; round < 3; ++round) expect_clean(random_session::draw_plan(combination, seed), keep);
    }
    if (!waiting.empty()) GTEST_SKIP() << "waiting for mends:" << waiting;
}

// DBS_RANDOM_SESSIONS=N: N sessions on random seeds over the nine
// combinations, each failure with its replay line.
TEST(RandomSessions, LongRunOnDemand) {
    const char* count = std::getenv("DBS_RANDOM_SESSIONS");
    if (!count) GTEST_SKIP() << "DBS_RANDOM_SESSIONS=N runs N random sessions";
    std::random_device device;
    const std::vector<Combination> all = random_session::all_combinations();
    for (int i = 0; i < std::atoi(count); ++i) {
        const uint64_t seed = uint64_t{device()} << 32 | device();
        const Plan plan = random_session::draw_plan(all[static_cast<size_t>(i) % all.size()], seed);
        SCOPED_TRACE(random_session::replay_text(plan, {}));
        expect_clean(plan);
    }
}

// The plans depend on the seed alone, and a replay line reads back as it
// was written.
TEST(RandomSessions, PlansAndReplaysAreRepeatable) {
    for (const Combination& c : random_session::all_combinations()) {
        const Plan a = random_session::draw_plan(c, 77), b = random_session::draw_plan(c, 77);
        ASSERT_EQ(a.cores, b.cores);
        ASSERT_EQ(random_session::describe_steps(a, {}), random_session::describe_steps(b, {}));
        EXPECT_GE(a.steps.size(), 50u);
        EXPECT_LE(a.steps.size(), 302u);
        EXPECT_EQ(a.cores.size(), static_cast<size_t>(c.cores));
        const std::vector<size_t> keep{0, 1, 2, 7, 9, 10};
        Combination back;
        uint64_t seed = 0;
        std::vector<size_t> kept;
        ASSERT_TRUE(random_session::parse_replay(random_session::replay_text(a, keep), &back, &seed, &kept));
        EXPECT_EQ(back.mode, c.mode);
        EXPECT_EQ(back.cores, c.cores);
        EXPECT_EQ(seed, 77u);
        EXPECT_EQ(kept, keep);
    }
}

}  // namespace
