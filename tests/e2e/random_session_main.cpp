// dbserv-random-sessions: random front-end sessions run by hand.
//
//   dbserv-random-sessions [--sessions N] [--jobs J] [--mode M] [--cores C]
//                          [--seed S] [--gen G] [--shrink SECONDS]
//                          [--replay "mode=... cores=... seed=... steps=..."]
//                          [--plan "mode=... cores=... seed=... steps=..."]
//
// Runs N sessions (default 20) on random seeds, J at a time (default 2),
// over the nine combinations of mode (plain, freeze, sync-cores) and
// cores (1, 2, 4) in turn, or over the one given; prints each failing
// session's replay line at once and shrinks it (within SECONDS, default
// 300; 0 leaves it whole), and at the end the figures: sessions,
// requests, console lines counted, failures by kind, time (and the
// figures so far every 50 sessions). --seed S runs seeds S, S+1, ...
// instead; --gen G draws the plans of generation G (1-3, default 2). --replay runs one replay line and prints every step taken
// (with --shrink, a failing replay is shrunk further);
// --plan prints its steps without running them. With
// DBS_RANDOM_SERVER_LOG=1 the server writes its debug log (db.log in the
// working directory): for a replay, one session at a time.
// Exits 1 when a session failed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "random_session.h"

using namespace random_session;

namespace {

struct Options {
    int sessions = 20;
    int jobs = 2;
    int shrinkSeconds = 300;
    bool shrinkAsked = false;  // a replay is shrunk only when asked
    bool haveSeed = false;
    uint64_t seed = 0;
    std::vector<Combination> combinations = all_combinations();
    std::string replay;
    std::string plan;
};

int usage() {
    std::fprintf(stderr,
                 "usage: dbserv-random-sessions [--sessions N] [--jobs J] [--mode plain|freeze|sync-cores] "
                 "[--cores 1|2|4] [--seed S] [--gen 1|2|3] [--shrink SECONDS] [--replay LINE] [--plan LINE]\n");
    return 2;
}

bool parse(int argc, char** argv, Options* o) {
    std::string mode;
    int cores = 0, generation = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--sessions") {
            o->sessions = std::atoi(v.c_str());
        } else if (a == "--jobs") {
            o->jobs = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--shrink") {
            o->shrinkSeconds = std::atoi(v.c_str());
            o->shrinkAsked = true;
        } else if (a == "--seed") {
            o->seed = std::strtoull(v.c_str(), nullptr, 10);
            o->haveSeed = true;
        } else if (a == "--mode") {
            mode = v;
        } else if (a == "--gen") {
            generation = std::atoi(v.c_str());
        } else if (a == "--cores") {
            cores = std::atoi(v.c_str());
        } else if (a == "--replay") {
            o->replay = v;
        } else if (a == "--plan") {
            o->plan = v;
        } else {
            return false;
        }
    }
    std::vector<Combination> chosen;
    for (Combination c : o->combinations) {
        c.generation = generation;
        if ((mode.empty() || mode == mode_name(c.mode)) && (cores == 0 || cores == c.cores)) chosen.push_back(c);
    }
    o->combinations = chosen;
    return !chosen.empty() && o->sessions > 0 && generation >= 1 && generation <= 3;
}

int replay(const std::string& line, bool run, int shrinkSeconds) {
    Combination combination;
    uint64_t seed = 0;
    std::vector<size_t> keep;
    if (!parse_replay(line, &combination, &seed, &keep)) {
        std::fprintf(stderr, "not a replay line: %s\n", line.c_str());
        return 2;
    }
    const Plan plan = draw_plan(combination, seed);
    if (!run) {
        std::printf("%s\n%s%s", replay_text(plan, keep).c_str(),
                    plan.asyncFrontEnd ? "" : "  (a front end without asynchronous status)\n",
                    describe_steps(plan, keep).c_str());
        return 0;
    }
    const Outcome o = run_plan(plan, keep);
    std::printf("%s\n%s", replay_text(plan, keep).c_str(), o.log.c_str());
    std::printf("%s: %llu requests\n", o.failed ? ("FAILED, " + o.kind).c_str() : "passed",
                static_cast<unsigned long long>(o.requests));
    if (o.failed && shrinkSeconds > 0) {
        const Shrunk s = shrink(plan, o, shrinkSeconds, 2, keep);
        std::printf("shrunk (%d runs): %s\n%s  %s\n", s.runs, replay_text(plan, s.keep).c_str(),
                    describe_steps(plan, s.keep).c_str(), s.outcome.detail.c_str());
    }
    return o.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return usage();
    if (!o.replay.empty()) return replay(o.replay, true, o.shrinkAsked ? o.shrinkSeconds : 0);
    if (!o.plan.empty()) return replay(o.plan, false, 0);
    const auto began = std::chrono::steady_clock::now();
    std::random_device device;
    std::mutex mu;
    std::atomic<int> next{0};
    uint64_t requests = 0, lines = 0, joinedLoads = 0, joinedRefused = 0;
    int done = 0;
    std::map<std::string, int> failures;
    // The figures so far; printed every kFiguresEvery sessions too, so
    // that a long run stopped early still leaves what it had counted.
    const auto figures = [&](const char* lead) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        int failed = 0;
        for (const auto& [kind, count] : failures) failed += count;
        std::printf("%s%d sessions, %llu requests, %llu console lines counted, %d failed, %.0f s\n", lead, done,
                    static_cast<unsigned long long>(requests), static_cast<unsigned long long>(lines), failed,
                    seconds);
        if (joinedLoads) {
            std::printf("%s  loads sent with a console call's completion: %llu (%llu answered 0)\n", lead,
                        static_cast<unsigned long long>(joinedLoads), static_cast<unsigned long long>(joinedRefused));
        }
        for (const auto& [kind, count] : failures) std::printf("%s  %s: %d\n", lead, kind.c_str(), count);
        std::fflush(stdout);
        return failed;
    };
    constexpr int kFiguresEvery = 50;
    const auto worker = [&] {
        for (int i; (i = next++) < o.sessions;) {
            const Combination c = o.combinations[static_cast<size_t>(i) % o.combinations.size()];
            uint64_t seed = 0;
            {
                std::lock_guard<std::mutex> lock(mu);
                seed = o.haveSeed ? o.seed + static_cast<uint64_t>(i) : (uint64_t{device()} << 32 | device());
            }
            const Plan plan = draw_plan(c, seed);
            const Outcome outcome = run_plan(plan);
            std::string shrunkText;
            if (outcome.failed && o.shrinkSeconds > 0) {
                const Shrunk s = shrink(plan, outcome, o.shrinkSeconds);
                shrunkText = "  shrunk (" + std::to_string(s.runs) + " runs): " + replay_text(plan, s.keep) + "\n" +
                             describe_steps(plan, s.keep) + "  " + s.outcome.detail + "\n";
            }
            std::lock_guard<std::mutex> lock(mu);
            requests += outcome.requests;
            lines += outcome.lines;
            joinedLoads += outcome.joinedLoads;
            joinedRefused += outcome.joinedLoadsRefused;
            ++done;
            if (outcome.failed) {
                ++failures[outcome.kind];
                std::printf("FAILED %s: %s\n  %s\n%s", outcome.kind.c_str(), replay_text(plan, {}).c_str(),
                            outcome.detail.c_str(), shrunkText.c_str());
                std::fflush(stdout);
            }
            if (done % kFiguresEvery == 0 && done < o.sessions) figures("so far: ");
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < o.jobs; ++j) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    const int failed = figures("");
    return failed ? 1 : 0;
}
