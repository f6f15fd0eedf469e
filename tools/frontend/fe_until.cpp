// fe-sim's "until": a script waits for an event rather than for a time,
// so that what it does next does not depend on how fast the machine is.
//   until push PID|any NAME [MS]  the server tells, without being asked
//                                 (a status push or a status event), that
//                                 the core (any core) has the status NAME,
//                                 during the last command before the
//                                 untils or the one before it (from its
//                                 end if an until)
//   until status PID NAME [MS]    the core's status, asked again and again,
//                                 is NAME
//   until call PID [MS]           the core waits in a system call
//   until changes ADDR LEN [MS]   the LEN bytes at ADDR (of the session's
//                                 pid), read again and again, differ from
//                                 their first read: a running program's
//                                 counter has moved
//   until file PATH [MS]          the file PATH exists: whoever drives the
//                                 test says "go on" by making it, once it
//                                 saw what it looks for outside the session
// NAME is a status name without its "Stat": Running, ExecBreak, Exited,
// SysCall, ExecDone, Halted. MS (the session's time limit unless given)
// only ends a wait for an event that never comes.
#include <chrono>
#include <thread>

#include "fe_session.h"
#include "shared/os/os_file.h"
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

// What a command brings about may be told while the next one runs, or
// between the two (the reader thread does not wait for the script): so
// "wait; until push" counts a push that the run before the wait brought.
// A status told before an earlier until ended was already waited for.
void FeSession::markToldStatuses(bool until) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!until) toldSinceMark_ = toldSinceLastStart_;
    toldSinceLastStart_.clear();
}

void FeSession::untilEnded() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    toldSinceLastStart_.clear();
}

void FeSession::noteToldStatus(uint32_t pid, const std::string& name) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (toldSinceMark_.size() < kMostTold) toldSinceMark_.emplace_back(pid, name);
    if (toldSinceLastStart_.size() < kMostTold) toldSinceLastStart_.emplace_back(pid, name);
}

FeResult FeSession::cmdUntil(const std::vector<std::string>& w) {
    if (w.size() >= 2 && w[1] == "changes") return untilChanges(w);
    if (w.size() >= 2 && w[1] == "file") return untilFile(w);
    const bool push = w.size() >= 4 && w[1] == "push";
    const bool status = w.size() >= 4 && w[1] == "status";
    const bool call = w.size() >= 3 && w[1] == "call";
    const size_t msAt = call ? 3 : 4;
    uint64_t pid = 0;
    uint64_t ms = static_cast<uint64_t>(options_.timeoutMs);
    const bool anyCore = push && w[2] == "any";
    if ((!push && !status && !call) || w.size() > msAt + 1 || (!anyCore && !fe_parse_number(w[2], &pid)) ||
        pid > UINT32_MAX || (w.size() == msAt + 1 && !fe_parse_number(w[msAt], &ms)) || ms > 600000) {
        say("usage: until push PID|any NAME [MS], until status PID NAME [MS], until call PID [MS], until file PATH "
            "[MS]\n");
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

FeResult FeSession::untilChanges(const std::vector<std::string>& w) {
    uint64_t address = 0, length = 0;
    uint64_t ms = static_cast<uint64_t>(options_.timeoutMs);
    if (w.size() < 4 || w.size() > 5 || !fe_parse_number(w[3], &length) || !length || length > 4096 ||
        (w.size() == 5 && !fe_parse_number(w[4], &ms)) || ms > 600000) {
        say("usage: until changes ADDR LEN [MS] (LEN 1 to 4096)\n");
        return FeResult::Failed;
    }
    if (!resolveAddress(w[2], &address)) {
        say("error: no symbol or address \"" + w[2] + "\"\n");
        return FeResult::Failed;
    }
    std::vector<uint64_t> first;
    FeResult r = readBytes(address, length, &first);
    if (r != FeResult::Ok) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The program may make system calls on its way.
        serveSyscalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
        std::vector<uint64_t> now;
        if ((r = readBytes(address, length, &now)) != FeResult::Ok) return r;
        if (now != first) {
            say("until: " + w[2] + " changed\n");
            return FeResult::Ok;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            say("error: " + w[2] + " did not change within " + std::to_string(ms) + " ms\n");
            return FeResult::Failed;
        }
    }
}

FeResult FeSession::untilFile(const std::vector<std::string>& w) {
    uint64_t ms = static_cast<uint64_t>(options_.timeoutMs);
    if (w.size() < 3 || w.size() > 4 || w[2].empty() || (w.size() == 4 && !fe_parse_number(w[3], &ms)) ||
        ms > 600000) {
        say("usage: until file PATH [MS]\n");
        return FeResult::Failed;
    }
    const std::string& path = w[2];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        os_file_status status{};
        if (os_stat(path.c_str(), &status) == 0) {
            say("until: " + path + " is there\n");
            return FeResult::Ok;
        }
        // A server that went meanwhile ends the wait: nothing after it
        // could be done.
        if (!peer_->alive()) {
            complain("error: the server went away while waiting for " + path + "\n");
            return FeResult::Lost;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            say("error: no " + path + " within " + std::to_string(ms) + " ms\n");
            return FeResult::Failed;
        }
        // The program may make system calls while the session waits.
        serveSyscalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
    }
}
