// fe-sim's "until": a script waits for an event rather than for a time,
// so that what it does next does not depend on how fast the machine is.
//   until push PID|any NAME [MS]  the server tells, without being asked
//                                 (a status push or a status event), that
//                                 the core (any core) has the status NAME,
//                                 since the command before the last one
//                                 before the untils ended
//   until status PID NAME [MS]    the core's status, asked again and again,
//                                 is NAME
//   until call PID [MS]           the core waits in a system call
// NAME is a status name without its "Stat": Running, ExecBreak, Exited,
// SysCall, ExecDone, Halted. MS (the session's time limit unless given)
// only ends a wait for an event that never comes.
#include <chrono>
#include <thread>

#include "fe_session.h"
#include "tcserv/tcs_entity.h"

namespace {

constexpr int32_t kLookMs = 20;
// Statuses told since the mark are kept up to this many; a script that
// waits for one of them waits after a few.
constexpr size_t kMostTold = 4096;

std::string short_status_name(int32_t code) {
    const std::string name = tcs_status_name(static_cast<TCS_STATUS_CODE>(code));
    return name.rfind("Stat", 0) == 0 ? name.substr(4) : name;
}

}  // namespace

// A status told between two commands (the reader thread does not wait
// for the script) belongs to what the earlier one did: it is kept.
void FeSession::markToldStatuses() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    toldSinceMark_ = toldSinceCommandEnd_;
}

void FeSession::commandEnded() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    toldSinceCommandEnd_.clear();
}

void FeSession::noteToldStatus(uint32_t pid, const std::string& name) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (toldSinceMark_.size() < kMostTold) toldSinceMark_.emplace_back(pid, name);
    if (toldSinceCommandEnd_.size() < kMostTold) toldSinceCommandEnd_.emplace_back(pid, name);
}

FeResult FeSession::cmdUntil(const std::vector<std::string>& w) {
    const bool push = w.size() >= 4 && w[1] == "push";
    const bool status = w.size() >= 4 && w[1] == "status";
    const bool call = w.size() >= 3 && w[1] == "call";
    const size_t msAt = call ? 3 : 4;
    uint64_t pid = 0;
    uint64_t ms = static_cast<uint64_t>(options_.timeoutMs);
    const bool anyCore = push && w[2] == "any";
    if ((!push && !status && !call) || w.size() > msAt + 1 || (!anyCore && !fe_parse_number(w[2], &pid)) ||
        pid > UINT32_MAX || (w.size() == msAt + 1 && !fe_parse_number(w[msAt], &ms)) || ms > 600000) {
        say("usage: until push PID|any NAME [MS], until status PID NAME [MS], until call PID [MS]\n");
        return FeResult::Failed;
    }
    const std::string name = call ? "SysCall" : w[3];
    const std::string who = anyCore ? "any core" : "pid " + std::to_string(pid);
    if (push) {
        uint32_t toldPid = 0;
        const auto told = [&] {
            std::lock_guard<std::mutex> lock(stateMutex_);
            for (const auto& [p, n] : toldSinceMark_) {
                if (n == name && (anyCore || p == pid)) {
                    toldPid = p;
                    return true;
                }
            }
            return false;
        };
        // The target's system calls are served meanwhile: a program on its
        // way to the status waited for may make some.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        bool seen = false;
        while (!(seen = told()) && peer_->alive() && std::chrono::steady_clock::now() < deadline) {
            serveSyscalls();
            peer_->awaitHandled(told, kLookMs);
        }
        if (!seen && !peer_->alive()) {
            complain("error: the server went away while waiting for " + name + " of " + who + "\n");
            return FeResult::Lost;
        }
        if (!seen) {
            say("error: the server told no " + name + " of " + who + " within " + std::to_string(ms) + " ms\n");
            return FeResult::Failed;
        }
        say("until: pid " + std::to_string(toldPid) + " told " + name + "\n");
        return FeResult::Ok;
    }
    // Asked: the calls the answers tell of are served as any status check
    // serves them (or held, with calls hold).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int32_t code = StatRunning;
        const FeResult r = checkStatus(&code, static_cast<uint32_t>(pid));
        if (r != FeResult::Ok) return r;
        if (short_status_name(code) == name) {
            say("until: pid " + std::to_string(pid) + " is " + name + "\n");
            return FeResult::Ok;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            say("error: " + who + " was not " + name + " within " + std::to_string(ms) + " ms (" +
                short_status_name(code) + ")\n");
            return FeResult::Failed;
        }
        serveSyscalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
    }
}
