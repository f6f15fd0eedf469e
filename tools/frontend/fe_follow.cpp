// fe-sim's "follow": a front end that knows of the target only what the
// server pushes. It resumes every core together, serves each system call
// a push tells of, and resumes again whenever a push tells of a stop,
// until every core's program has ended; it never asks a core's status
// to learn of a call or a stop. Optionally it halts a core at random
// after each resume (a user who interrupts), and compares, once the
// pushes have settled, each core's last push with what the server
// answers when asked (the front end's two views of one target must agree).
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "fe_session.h"
#include "protocols/DBServ1_custom.h"
#include "tcserv/tcs_entity.h"

namespace {

constexpr int32_t kFollowMs = 60000;
constexpr int32_t kMostHaltDelayMs = 20;
// Pushes made by the server's poll come within this of the last change.
constexpr int32_t kSettleMs = 150;
constexpr int32_t kLookMs = 20;

using Clock = std::chrono::steady_clock;

SigValue no_thread(const std::string& name) { return sig_tcs_id(name, 0, 0, 0); }

// Whether a pushed status name tells of a stop that holds the target.
bool is_stop(const std::string& name) {
    return !name.empty() && name != "Running" && name != "SysCall" && name != "Stepping";
}

// The words of "SysCall(syscall=(args=[262145, 1, 1179648, 14]), serial=9)".
std::vector<uint64_t> call_words(const std::string& text) {
    std::vector<uint64_t> words;
    const size_t open = text.find("args=[");
    const size_t close = open == std::string::npos ? open : text.find(']', open);
    if (close == std::string::npos) return words;
    const char* at = text.c_str() + open + 6;
    const char* end = text.c_str() + close;
    while (at < end) {
        char* next = nullptr;
        const long long word = std::strtoll(at, &next, 10);
        if (next == at) break;
        words.push_back(static_cast<uint64_t>(word));
        at = next;
        while (at < end && (*at == ',' || *at == ' ')) ++at;
    }
    return words;
}

}  // namespace

void FeSession::notePushedCall(uint32_t pid, const std::string& text, uint64_t arrival) {
    if (text.rfind("SysCall(", 0) == 0) {
        queueSyscall(pid, nullptr, call_words(text), arrival);
    } else {
        dropQueuedCalls(pid, arrival);
    }
}

void FeSession::dropQueuedCalls(uint32_t pid, uint64_t arrival) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (staleReport(pid, arrival)) return;
    bool dropped = false;
    for (auto it = syscalls_.begin(); it != syscalls_.end();) {
        if (it->pid == pid) {
            it = syscalls_.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped) knownCalls_.erase(pid);
}

FeResult FeSession::cmdFollow(const std::vector<std::string>& w) {
    bool halts = false;
    bool check = false;
    uint64_t ms = kFollowMs;
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "halts") {
            halts = true;
        } else if (w[i] == "check") {
            check = true;
        } else if (!fe_parse_number(w[i], &ms) || ms == 0 || ms > 3600000) {
            say("usage: follow [halts] [check] [MS]\n");
            return FeResult::Failed;
        }
    }
    // Calls are taken from pushes before the cores are listed: one pushed
    // meanwhile is served too.
    struct Reset {
        std::atomic<bool>& flag;
        ~Reset() { flag = false; }
    } reset{callsFromPushes_};
    callsFromPushes_ = true;
    // Only the cores that hold a program are followed: one without runs
    // along with the others (or stays where it is) and never ends.
    std::vector<std::pair<uint32_t, std::string>> listed;
    std::set<uint32_t> withProgram;
    FeResult r = listCores(&listed, &withProgram);
    if (r != FeResult::Ok) return r;
    std::vector<std::pair<uint32_t, std::string>> cores;
    for (const auto& core : listed) {
        if (withProgram.count(core.first)) cores.push_back(core);
    }
    if (cores.empty()) {
        say("follow: no core holds a program\n");
        return FeResult::Failed;
    }
    // A call pushed before following began (after "calls serve", say) is
    // known to this front end as well: it waits to be served, and a run
    // would not move its core.
    for (const auto& core : cores) {
        std::string text;
        uint64_t arrival = 0;
        if (callPushedUnserved(core.first, &text, &arrival)) notePushedCall(core.first, text, arrival);
    }
    const auto pushed = [this, &cores] {
        std::vector<PushedStatus> all;
        for (const auto& [pid, name] : cores) all.push_back(pushedStatus(pid));
        return all;
    };
    // The highest serial pushed so far: a stop pushed later is new.
    const auto mark = [&pushed] {
        uint64_t most = 0;
        for (const PushedStatus& p : pushed()) most = std::max(most, p.serial);
        return most;
    };
    const auto ended = [&pushed] {
        for (const PushedStatus& p : pushed()) {
            if (p.name != "Exited") return false;
        }
        return true;
    };
    const auto held = [&pushed](uint64_t after) {
        for (const PushedStatus& p : pushed()) {
            if (p.serial > after && is_stop(p.name)) return true;
        }
        return false;
    };
    const uint32_t seed = std::random_device{}();
    std::mt19937 random(seed);
    if (halts) say("follow: seed " + std::to_string(seed) + "\n");
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    const auto serveFor = [this](int32_t forMs) {
        const auto until = Clock::now() + std::chrono::milliseconds(forMs);
        do {
            serveSyscalls();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (Clock::now() < until);
    };
    int resumes = 0;
    int mismatches = 0;
    // Waits until no push has come for kSettleMs, then compares each core's
    // last push with its status.
    const auto compare = [&]() -> FeResult {
        std::vector<PushedStatus> last = pushed();
        auto quietSince = Clock::now();
        while (Clock::now() - quietSince < std::chrono::milliseconds(kSettleMs) && Clock::now() < deadline) {
            serveFor(kLookMs);
            std::vector<PushedStatus> now = pushed();
            for (size_t i = 0; i < now.size(); ++i) {
                if (now[i].serial != last[i].serial) quietSince = Clock::now();
            }
            last = now;
        }
        for (size_t i = 0; i < cores.size(); ++i) {
            SigValue reply;
            // Asked, not noted: a call that this answer alone tells of is
            // not served.
            const FeResult asked =
                request("CheckStatus", sig_record("", {sig_int("pid", cores[i].first), no_thread("tcs_id")}), &reply);
            if (asked != FeResult::Ok) return asked;
            const SigValue* xtra = reply.find("xtra");
            const std::string says = tcs_status_name(static_cast<TCS_STATUS_CODE>(
                xtra ? xtra->numberAt("which") : reply.numberAt("result")));
            const PushedStatus now = pushedStatus(cores[i].first);
            if (says == "Stat" + now.name) continue;
            ++mismatches;
            say("follow: after resume " + std::to_string(resumes) + ": pid " + std::to_string(cores[i].first) +
                " pushed " + (now.name.empty() ? "nothing" : now.name) + ", the server says " + says + "\n");
        }
        return FeResult::Ok;
    };
    for (;;) {
        // Taken before the run is sent: the stop the run leads to may be
        // pushed before its answer (the server pushes a request's status
        // changes at its end), or read while the answer is being taken; a
        // mark taken after the answer would count it as old and wait for
        // good for a stop that has come. A stop pushed before the run that
        // arrives only now counts too: it costs one more run, no more.
        const uint64_t after = mark();
        r = groupAction("run", 0);
        if (r == FeResult::Lost) return r;
        ++resumes;
        if (halts) {
            serveFor(static_cast<int32_t>(random() % (kMostHaltDelayMs + 1)));
            std::vector<uint32_t> running;
            for (const auto& [pid, name] : cores) {
                if (pushedStatus(pid).name != "Exited") running.push_back(pid);
            }
            if (!running.empty()) {
                const uint32_t pid = running[random() % running.size()];
                SigValue reply;
                r = request("HaltProcess", sig_record("", {sig_int("pid", pid), no_thread("tcs_id"), sig_int("type", 0)}),
                            &reply);
                if (r != FeResult::Ok) return r;
                // A call the halted core was making is interrupted: the
                // server makes it again when the core goes on.
                if (reply.numberAt("result") == 1) dropQueuedCalls(pid, answerArrival_);
                say("follow: halt pid " + std::to_string(pid) + ": result " +
                    std::to_string(reply.numberAt("result")) + "\n");
            }
        }
        while (!ended() && !held(after)) {
            if (Clock::now() >= deadline) {
                std::string last;
                for (const auto& [pid, name] : cores) {
                    const PushedStatus p = pushedStatus(pid);
                    last += " pid " + std::to_string(pid) + " " + (p.name.empty() ? "nothing" : p.name);
                }
                say("error: the target neither stopped nor ended within " + std::to_string(ms) + " ms after resume " +
                    std::to_string(resumes) + "; last pushes:" + last + "\n");
                static_cast<void>(compare());
                return FeResult::Failed;
            }
            serveSyscalls();
            peer_->awaitHandled(
                [&] {
                    std::lock_guard<std::mutex> lock(stateMutex_);
                    return !syscalls_.empty();
                },
                kLookMs);
        }
        if (check && (r = compare()) != FeResult::Ok) return r;
        if (ended()) break;
    }
    say("follow: every program ended after " + std::to_string(resumes) + " resumes" +
        (mismatches ? ", " + std::to_string(mismatches) + " pushes unlike the status" : "") + "\n");
    return mismatches ? FeResult::Failed : FeResult::Ok;
}
