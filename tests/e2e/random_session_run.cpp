// Random sessions: the runner's session, its link to the server and the
// rules it checks on what the server tells (random_session_runner.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fe_commands.h"
#include "random_session_runner.h"

namespace random_session {
namespace detail {

Outcome Runner::run(const std::vector<size_t>& keep) {
    if (!plan_.asyncFrontEnd) note("a front end without asynchronous status");
    if (!start()) return outcome_;
    std::vector<size_t> order = keep;
    if (order.empty()) {
        for (size_t i = 0; i < plan_.steps.size(); ++i) order.push_back(i);
    }
    for (size_t index : order) {
        if (index >= plan_.steps.size()) continue;
        note(std::to_string(index) + ". " + describe(plan_, plan_.steps[index]));
        outcome_.step = index;
        doStep(index, plan_.steps[index]);
        if (!outcome_.failed) afterStep(index);
        if (outcome_.failed || closed_) break;
    }
    if (!outcome_.failed && !closed_) {
        note("end: the checks of a quiet target, then Quit");
        quietChecks();
        serveFrontEnd();
        countLines();
        std::string kind, detail;
        {
            std::lock_guard<std::mutex> lock(mu_);
            kind = pendingKind_, detail = pendingDetail_;
        }
        if (!kind.empty()) fail(kind, detail);
        SigValue reply;
        if (!outcome_.failed && ask("Quit", fields({sig_int("target_dead", 0)}), &reply)) {
            const int32_t code = server_.wait(kEndMs);
            if (code != 0) fail("server-quit", "after Quit the server ended with " + std::to_string(code));
        }
    }
    if (!outcome_.failed) checkServer();
    if (std::getenv("DBS_RANDOM_FE_LOG")) {
        std::lock_guard<std::mutex> lock(mu_);
        std::ofstream("fe.log") << said_;
    }
    return outcome_;
}

bool Runner::start() {
    std::string names;
    for (const std::string& n : plan_.cores) names += (names.empty() ? "" : ",") + n;
    std::vector<std::string> daemonArgs{"--port", "0", "--cores", names};
    if (plan_.combination.mode == Mode::Plain) daemonArgs.push_back("--independent");
    daemonPort_ = daemon_.startListening(e2e_program("tools/modeld/modeld-sim"), daemonArgs);
    if (daemonPort_ <= 0) {
        fail("start", "modeld-sim did not start: " + daemon_.output());
        return false;
    }
    FeOptions options;
    options.timeoutMs = kAnswerMs;
    options.acceptMs = kStartMs;
    // A replay can keep what the front end was told and did (fe.log in
    // the working directory), every message with it.
    options.echoMessages = std::getenv("DBS_RANDOM_FE_LOG") != nullptr;
    options.asyncStatus = plan_.asyncFrontEnd;
    options.onStatusTold = [this](uint32_t pid, const std::string& status, int64_t exit, uint64_t serial) {
        readerPause();
        told(pid, status, exit, serial);
    };
    options.onReply = [this] {
        readerPause();
        std::lock_guard<std::mutex> lock(mu_);
        lastReplyAt_ = Clock::now();
    };
    fe_ = std::make_unique<FeSession>(options, [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        std::map<uint32_t, uint64_t> counts;
        for (const auto& [pid, m] : cores_) counts[pid] = m.interrupts;
        saidAt_.emplace_back(said_.size(), std::move(counts));
        said_ += text;
    });
    const int32_t port = fe_->listen();
    std::vector<std::string> args{"127.0.0.1", std::to_string(port)};
    if (plan_.combination.mode != Mode::Plain) args.push_back("-X67");
    if (plan_.combination.mode == Mode::SyncCores) args.push_back("-synccores");
    if (plan_.combination.mode != Mode::Plain) args.push_back("-X52");
    // A replay can keep the server's debug log (db.log in the working
    // directory) for a look at what the server did.
    if (std::getenv("DBS_RANDOM_SERVER_LOG")) args.push_back("-log");
    args.push_back("127.0.0.1:" + std::to_string(daemonPort_));
    if (port <= 0 || !server_.start(e2e_program("src/app/dbserv"), args, true) || !fe_->accept()) {
        fail("start", "dbserv did not connect: " + said_ + server_.output() + server_.errors());
        return false;
    }
    fe_->serveCallsFromPushes(pushes());
    const FeResult r = fe_->run(FeCommand{0, {"connect"}});
    ++outcome_.requests;
    if (r != FeResult::Ok) fail("start", "connect failed: " + said_);
    if (!outcome_.failed) parkCores();
    return !outcome_.failed;
}

void Runner::parkCores() {
    for (uint32_t pid = 1; pid <= plan_.cores.size(); ++pid) {
        if (plan_.cores[pid - 1] == kA53) continue;  // zeros stop it: an undefined instruction
        const uint64_t loop = scratch_address(pid) + kParkOffset;
        const FeCoreRegisters* regs = fe_->coreRegisters(pid);
        const FeRegister* pc = regs ? regs->find("pc") : nullptr;
        SigValue reply;
        // b . (ARM)
        const std::vector<uint64_t> code{0xfe, 0xff, 0xff, 0xea};
        if (!pc || !ask("WriteBlock",
                        fields({sig_int("pid", pid), no_id(), sig_int("space", 0), sig_words64("start", loop),
                                sig_int("count", code.size()), sig_int("size", 1),
                                sig_record("buf", {sig_ints("data", code, 1)})}),
                        &reply)) {
            return fail("start", "pid " + std::to_string(pid) + ": no pc, or its loop not written");
        }
        // The WriteBlock was counted by ask; the pc write goes a word at a time.
        outcome_.requests += pc->size / 4;
        if (reply.numberAt("result") != 1 ||
            fe_->writeRegisterValue(pid, *pc, {static_cast<uint32_t>(loop), 0}) != FeResult::Ok) {
            return fail("start", "pid " + std::to_string(pid) + ": not parked at " + hex(loop));
        }
        std::lock_guard<std::mutex> lock(mu_);
        cores_[pid].strayPc = false;
    }
    note("32-bit cores parked");
}

void Runner::mayMove(uint32_t pid) {
    const CoreModel& m = cores_[pid];
    if (m.strayPc && plan_.cores[pid - 1] != kA53 && !memoryWild_) {
        memoryWild_ = true;
        outcome_.log += "  pid " + std::to_string(pid) +
                        " may run from a pc no program of its own put there: lines are not checked any more\n";
    }
}

void Runner::fail(const std::string& kind, const std::string& detail) {
    if (outcome_.failed) return;
    outcome_.failed = true;
    outcome_.kind = kind;
    outcome_.detail = detail;
    note("FAILED (" + kind + "): " + detail);
}

bool Runner::ask(const std::string& message, const SigValue& f, SigValue* reply) {
    ++outcome_.requests;
    const FeResult r = fe_->request(message, f, reply);
    if (r == FeResult::Ok) {
        std::lock_guard<std::mutex> lock(mu_);
        answerAt_ = lastReplyAt_;
        return true;
    }
    // A server that quit as asked, its answer lost on the way, is not a
    // server that ended on its own.
    if (message == "Quit" && !closed_ && server_.wait(kEndMs) == 0) {
        fail("quit-answer-lost", "the server quit as asked, but its answer to Quit never came");
        return false;
    }
    // A server that ended says more than a missing answer.
    checkServer();
    fail("no-answer", message + " got no answer within " + std::to_string(kAnswerMs) + " ms");
    return false;
}

void Runner::told(uint32_t pid, const std::string& status, int64_t exit, uint64_t serial) {
    // A front end with asynchronous status in a freeze form is told
    // statuses in pushes; any other in status events: each is counted where
    // it is the front end's news.
    if ((serial != 0) != pushes()) return;
    std::lock_guard<std::mutex> lock(mu_);
    lastToldAt_ = Clock::now();
    auto it = cores_.find(pid);
    if (it == cores_.end()) return;
    CoreModel& m = it->second;
    m.lastTold = {status, exit, lastToldAt_};
    m.toldAny = true;
    ++m.tellings;
    if (status != "Exited") return;
    // An end told before anything ran the core's new program is the end
    // of the program before.
    int epoch = m.runSent ? m.epoch : m.epoch - 1;
    if (m.burstEpoch && epoch == m.epoch && m.endsTold[m.epoch - 1] == 0) epoch = m.epoch - 1;
    if (epoch == m.epoch) m.endSeen = true;
    if (++m.endsTold[epoch] > 1 && pendingKind_.empty()) {
        pendingKind_ = "end-told-twice";
        pendingDetail_ = "pid " + std::to_string(pid) + ": the end of one program was told again (exit status " +
                         std::to_string(exit) + ")";
    }
    if (epoch == m.epoch && m.known && exit != m.expectedExit && pendingKind_.empty()) {
        pendingKind_ = "exit-status";
        pendingDetail_ = "pid " + std::to_string(pid) + ": the end was told with exit status " + std::to_string(exit) +
                         ", the program exits with " + std::to_string(m.expectedExit);
    }
}

void Runner::answered(uint32_t pid, const std::string& status) {
    // Without pushes the front end learns of a stop by asking: once it was
    // answered that the core runs, the server watches the core and tells
    // its next change in a status event. The answer to a run request
    // starts no such watch, so it is not kept here.
    std::lock_guard<std::mutex> lock(mu_);
    CoreModel& m = cores_[pid];
    // The answer counts from when it arrived: a status event that came
    // after it is newer, even when the reader thread told it first.
    m.lastAnswer = {status, 0, answerAt_};
    m.answeredAny = !status.empty();
}

void Runner::interrupting(uint32_t pid) {
    // In a freeze form the cores run and stop as one target: a halt or a
    // run of one reaches them all.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [core, m] : cores_) {
        if (core == pid || plan_.combination.mode != Mode::Plain) ++m.interrupts;
    }
}

bool newsSaysStands(const CoreModel& m) {
    const Told* latest = nullptr;
    if (m.toldAny && m.lastTold.at >= m.runAt) latest = &m.lastTold;
    if (m.answeredAny && m.lastAnswer.at >= m.runAt && (!latest || m.lastAnswer.at > latest->at)) {
        latest = &m.lastAnswer;
    }
    return latest && stands(latest->status);
}

void Runner::runSent(uint32_t pid) {
    interrupting(pid);
    std::lock_guard<std::mutex> lock(mu_);
    // What the front end was answered or told of the core before no longer
    // holds where nothing tells it that the core runs (plain mode, and a
    // front end without asynchronous status in a freeze form). In a freeze
    // form the cores run as one target: a request that runs one may run
    // them all, and without pushes none of them is told. Another core that
    // a status event said runs, when that is the latest the front end
    // heard of it, stays watched: its stop is still owed. An answer that
    // came after the event (a load's: the new program waits at its entry)
    // is newer news, and the event no longer holds.
    for (auto& [core, m] : cores_) {
        if (core != pid && plan_.combination.mode == Mode::Plain) continue;
        const bool watched =
            m.toldAny && m.lastTold.status == "Running" && (!m.answeredAny || m.lastTold.at > m.lastAnswer.at);
        m.runSent = true, ++m.runs;
        if (core == pid) ++m.ownRuns, m.runsFromStop += newsSaysStands(m) ? 1 : 0;
        m.runAt = Clock::now();
        mayMove(core);
        // A pc the front end wrote stands until the core itself is run:
        // a run or step of another core may move it, but need not (a step
        // is queued while the target is held, a run waits for the core
        // whose stop holds it), and a stop told before then is the stop
        // the pc was written at.
        if (core == pid) m.pcMoved = false;
        m.answeredAny = false;
        if (!pushes() && (core == pid || !watched)) m.toldAny = false, m.runUnanswered = true;
    }
}

void Runner::runAnswered(uint32_t pid) {
    // The server takes one request at a time, and tells what it finds
    // between requests or while it takes one: a status event that reached
    // the front end before the answer to a run it had sent was sent before
    // that run moved the core (a stop found when the request came, a run
    // request crossing the event on the way). The front end, which sees
    // the answer after it, knows the core was run since: the event is no
    // longer its news. A run refused moved nothing, and the event stands.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [core, m] : cores_) {
        if (pid != 0 && core != pid) continue;
        if (m.runUnanswered && m.toldAny && m.lastTold.at <= answerAt_) m.toldAny = false;
        m.runUnanswered = false;
    }
}

void Runner::newEpoch(uint32_t pid, bool known, bool runs) {
    std::lock_guard<std::mutex> lock(mu_);
    CoreModel& m = cores_[pid];
    ++m.epoch;
    m.runSent = runs;
    m.known = known;
    m.ended = false;
    m.endSeen = false;
    m.terminated = false;
    m.detached = 0;
    m.mayBeTerminated = false;
    m.burstEpoch = false;
}

SigValue Runner::checkStatus(uint32_t pid, std::string* status, int64_t* exit, bool tells) {
    SigValue reply;
    if (!ask("CheckStatus", fields({sig_int("pid", pid), no_id()}), &reply)) return reply;
    const SigValue* xtra = reply.find("xtra");
    *status = status_name(xtra ? xtra->numberAt("which") : reply.numberAt("result"));
    *exit = static_cast<int32_t>(reply.numberAt("xtra.data.exit_status"));
    if (xtra) fe_->noteStatusAnswer(pid, *xtra);
    if (tells) answered(pid, *status);
    checkDetached(pid, *status);
    return reply;
}

void Runner::checkDetached(uint32_t pid, const std::string& status) {
    const CoreModel m = snapshot(pid);
    const std::string core = "pid " + std::to_string(pid) + ": ";
    const bool terminated = m.terminated || m.mayBeTerminated;
    // Left standing, the core was halted and keeps the status it had: a
    // stop, or a call it stood at (the halt does not end a call, and one
    // reached just before the halt is found afterwards), never a run. A
    // call found and told after the detach is completed by the front end,
    // which lets the core go on.
    const bool callSince = fe_->callsQueued(pid) > m.detachCalls;
    if (m.detached == 1 && m.runs == m.detachRuns && !callSince && !stands(status) && status != "SysCall" &&
        !stopShownRunning(status) && !(terminated && status == "Terminated")) {
        fail("detach", core + "a detach that left the core standing was answered 1, and nothing ran it since, but "
                              "CheckStatus says " + status);
    } else if (m.detached != 0 && (status == "Terminated" || status == "NoProcess") && !terminated) {
        // The front end leaves the program, it does not end it: the
        // process stays with every status it can have.
        fail("detach", core + "after a detach (" + (m.detached == 1 ? "left standing" : "let go on") +
                           "), CheckStatus says " + status);
    }
}

void Runner::checkStatusAnswer(uint32_t pid, const std::string& status, int64_t exit) {
    CoreModel snapshot;
    {
        std::lock_guard<std::mutex> lock(mu_);
        snapshot = cores_[pid];
    }
    const std::string core = "pid " + std::to_string(pid) + ": ";
    if (snapshot.ended && (status != "Exited" || exit != snapshot.endStatus)) {
        fail("end-not-final", core + "its program ended with status " + std::to_string(snapshot.endStatus) +
                                  ", now the server says " + status + (status == "Exited" ? " " + std::to_string(exit) : ""));
        return;
    }
    if (snapshot.terminated && status != "Terminated") {
        fail("terminated-not-final", core + "its program was terminated, now the server says " + status);
        return;
    }
    if (status == "Exited" && snapshot.known && !snapshot.runSent) {
        fail("load-not-fresh", core + "a program loaded and not run yet is said to have exited");
        return;
    }
    if (status == "Exited" && !snapshot.ended) {
        if (snapshot.known && exit != snapshot.expectedExit) {
            fail("exit-status", core + "exited with status " + std::to_string(exit) + ", the program exits with " +
                                    std::to_string(snapshot.expectedExit));
            return;
        }
        note("  " + core + "its end seen (Exited " + std::to_string(exit) + ")");
        std::lock_guard<std::mutex> lock(mu_);
        cores_[pid].ended = true;
        cores_[pid].endSeen = true;
        cores_[pid].endStatus = exit;
    }
    uint64_t pc = 0;
    if (status == "ExecBreak" && snapshot.known && !snapshot.pcMoved && readPc(pid, &pc) &&
        !snapshot.breakpoints.count(pc)) {
        // A stop at a breakpoint removed is told late only when nothing
        // ran the core since its removal.
        const auto gone = snapshot.removed.find(pc);
        const bool mayBeOld =
            gone != snapshot.removed.end() &&
            (gone->second.ownRuns == snapshot.ownRuns ||
             (gone->second.whileRunning && gone->second.runsFromStop == snapshot.runsFromStop));
        if (!mayBeOld) {
            fail("breakpoint-stop", core + "stopped at a breakpoint at " + hex(pc) + ", where none is set" +
                                        (gone == snapshot.removed.end() ? "" : " (it was removed before the core ran)"));
        }
    }
}

bool Runner::readPc(uint32_t pid, uint64_t* pc) {
    const FeCoreRegisters* regs = fe_->coreRegisters(pid);
    const FeRegister* reg = regs ? regs->find("pc") : nullptr;
    if (!reg) return false;
    FeRegisterValue value;
    uint64_t result = 1;
    outcome_.requests += reg->size / 4;
    if (fe_->readRegisterValue(pid, *reg, &value, &result) != FeResult::Ok) return false;
    *pc = value.empty() ? 0 : value[0];
    if (value.size() > 1) *pc |= static_cast<uint64_t>(value[1]) << 32;
    return true;
}

bool Runner::readBytes(uint32_t pid, uint64_t address, uint64_t count, std::vector<uint64_t>* bytes) {
    SigValue reply;
    if (!ask("ReadBlock", fields({sig_int("pid", pid), no_id(), sig_int("space", 0), sig_words64("start", address),
                                  sig_int("count", count), sig_int("size", 1)}),
             &reply)) {
        return false;
    }
    if (reply.numberAt("result") != 1) {
        note("  ReadBlock: " + std::to_string(reply.numberAt("result")));
        return false;
    }
    const SigValue* data = reply.find("data");
    const SigValue* read = data ? data->find("data") : nullptr;
    bytes->clear();
    for (uint64_t i = 0; i < count; ++i) bytes->push_back(read && i < read->ints.size() ? read->ints[i] & 0xff : ~0ull);
    return true;
}

bool Runner::selfLoopAt(uint32_t pid, uint64_t pc) {
    std::vector<uint64_t> bytes;
    if (!readBytes(pid, pc, 4, &bytes)) return false;
    uint32_t word = 0;
    for (size_t i = 4; i-- > 0;) word = word << 8 | static_cast<uint32_t>(bytes[i]);
    // "b ." in 32-bit ARM code and in AArch64 code.
    return word == 0xeafffffeu || word == 0x14000000u;
}

std::string Runner::stepStays(uint32_t pid, uint64_t pc, const std::string& status, const CoreModel& m,
                              size_t saidBefore) {
    // A step moves the core by one instruction. The pc stays where it was
    // in three cases only, each with its own answer:
    // - Stepped: the instruction there branches to itself ("b .", the
    //   programs' last loop): it was executed, and it leads back to itself.
    // - ExecBreak (Stepped where the stops of all cores are taken at once):
    //   the front end set a breakpoint there. The server does not lift a
    //   breakpoint at the pc before it moves a core (it says so to the front
    //   end at connection), so the step may stop on it at once.
    // - Halted: the core could not execute the instruction there (the
    //   model daemon said so); the server tells the user where and why on
    //   the console, and a step that went nowhere is a halt, not a step.
    if (status == "Stepped" && selfLoopAt(pid, pc)) return "";
    const bool breakpointThere = m.breakpoints.count(pc) != 0;
    if (breakpointThere && (status == "ExecBreak" || (status == "Stepped" && plan_.combination.mode != Mode::Plain))) {
        return "";
    }
    if (status == "Halted") {
        char notice[96];
        std::snprintf(notice, sizeof notice, "(pid %u) could not execute at 0x%08llx", pid,
                      static_cast<unsigned long long>(pc));
        std::lock_guard<std::mutex> lock(mu_);
        if (said_.find(notice, saidBefore) != std::string::npos) return "";
        return "the console did not say that the core could not execute there";
    }
    if (status == "ExecBreak") return "no breakpoint is set there";
    return breakpointThere ? "a breakpoint is set there, but the stop was not told as one"
                           : "the instruction there does not branch to itself";
}

const FeRegister* Runner::scratchRegister(uint32_t pid, uint64_t index) {
    const FeCoreRegisters* regs = fe_->coreRegisters(pid);
    const std::string name = (plan_.cores[pid - 1] == kA53 ? "x" : "r") + std::to_string(index);
    const FeRegister* reg = regs ? regs->find(name) : nullptr;
    if (!reg) fail("registers", "pid " + std::to_string(pid) + ": the server lists no register " + name);
    return reg;
}

void Runner::doStep(size_t index, const Step& s) {
    static_cast<void>(index);
    switch (s.kind) {
    case StepKind::Load:
        return load(s);
    case StepKind::ReadMemory:
    case StepKind::WriteMemory:
        return memory(s, s.kind == StepKind::WriteMemory);
    case StepKind::ReadRegisterByName:
    case StepKind::WriteRegisterByName:
        return registerByName(s, s.kind == StepKind::WriteRegisterByName);
    case StepKind::ReadRegisterByNumber:
    case StepKind::WriteRegisterByNumber:
        return registerByNumber(s, s.kind == StepKind::WriteRegisterByNumber);
    case StepKind::SetBreakpoint:
    case StepKind::ClearBreakpoint:
        return breakpoint(s, s.kind == StepKind::SetBreakpoint);
    case StepKind::Resume: {
        const RunMarks before = runMarks();
        runSent(s.pid);
        SigValue reply;
        if (!ask("Resume", resumeFields(s.pid), &reply)) return;
        note("  Resume: " + std::to_string(reply.numberAt("result")));
        if (reply.numberAt("result") != 1) runRefused(before);
        else runAnswered(s.pid);
        return;
    }
    case StepKind::Halt: {
        interrupting(s.pid);
        SigValue reply;
        if (!ask("HaltProcess", fields({sig_int("pid", s.pid), no_id(), sig_int("type", 0)}), &reply)) return;
        note("  HaltProcess: " + std::to_string(reply.numberAt("result")));
        if (reply.numberAt("result") == 1) answered(s.pid, haltedAs(s.pid));
        return;
    }
    case StepKind::Step:
        return step(s);
    case StepKind::GroupRun:
        return group(0);
    case StepKind::GroupHalt:
        return group(1);
    case StepKind::GroupStep:
        return group(2);
    case StepKind::CheckStatus: {
        std::string status;
        int64_t exit = 0;
        checkStatus(s.pid, &status, &exit);
        if (outcome_.failed) return;
        note("  CheckStatus: " + status + (status == "Exited" ? " " + std::to_string(exit) : ""));
        return checkStatusAnswer(s.pid, status, exit);
    }
    case StepKind::Wait:
        waitServing(static_cast<int32_t>(s.a));
        return quietChecks();
    case StepKind::Terminate:
    case StepKind::Detach:
    case StepKind::Reset:
        return endOf(s);
    case StepKind::Burst:
        return burst(s);
    case StepKind::Close:
        return close(s.a != 0);
    case StepKind::ReloadAfterCall:
        return reloadAfterCall(s);
    case StepKind::WritePc:
        return writePc(s);
    case StepKind::ReadAllRegisters:
        return readAllRegisters(s);
    case StepKind::ReadCode:
        return readCode(s);
    case StepKind::StopReading:
        return stopReading(s);
    }
}

void Runner::afterStep(size_t index) {
    serveFrontEnd();
    countLines();
    std::string kind, detail;
    {
        std::lock_guard<std::mutex> lock(mu_);
        kind = pendingKind_;
        detail = pendingDetail_;
    }
    if (!kind.empty()) fail(kind, detail);
    checkServer();
    // A step that leaves the target quiet is followed by the checks of a
    // quiet target: what the front end was told must agree with what it
    // is answered, not only at its waits.
    const Step& s = plan_.steps[index];
    const bool quiets = s.kind == StepKind::Halt || s.kind == StepKind::GroupHalt || s.kind == StepKind::Step ||
                        s.kind == StepKind::GroupStep || s.kind == StepKind::Terminate || s.kind == StepKind::Load ||
                        (s.kind == StepKind::Reset && s.a != 1) || s.kind == StepKind::WritePc;
    if (plan_.combination.generation > 1 && quiets && !outcome_.failed && !closed_) {
        quietChecks();
        serveFrontEnd();
        countLines();
    }
}

void Runner::readerPause() {
    { std::lock_guard<std::mutex> gate(readerGate_); }
    if (Clock::now().time_since_epoch().count() < slowUntil_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uint64_t Runner::newLineRun(uint32_t pid, uint64_t count) {
    cutLines(pid);
    std::lock_guard<std::mutex> lock(mu_);
    // Tags stay below 200: the exit status 40 + tag fits a byte.
    const uint64_t tag = 1 + nextTag_++ % 199;
    // The run request that starts the program is no interruption of its
    // first call.
    const uint64_t starting = cores_[pid].interrupts + 1;
    lineRuns_[tag] = LineRun{pid, count, 1, false, starting, starting};
    cores_[pid].lineTag = tag;
    return tag;
}

void Runner::cutLines(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = lineRuns_.find(cores_[pid].lineTag);
    if (it != lineRuns_.end()) it->second.cut = true;
    cores_[pid].lineTag = 0;
}

void Runner::countLines() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const size_t end = said_.rfind('\n');
        if (end == std::string::npos || end + 1 <= saidCounted_) return;
        text = said_.substr(saidCounted_, end + 1 - saidCounted_);
        saidCounted_ = end + 1;
    }
    const size_t textAt = saidCounted_ - text.size();
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = text.substr(at, nl - at);
        unsigned long tag = 0, k = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "core %lu line %lu%c", &tag, &k, &rest) != 2) continue;
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = lineRuns_.find(tag);
        std::string kind;
        if (it == lineRuns_.end()) {
            if (wildLines_) continue;
            kind = "console-line-stray";
        } else if (k + 1 == it->second.next && it->second.interruptsAtLast > it->second.interruptsBefore) {
            outcome_.log += "  \"" + line + "\" again: its call was interrupted by a halt or run\n";
            continue;
        } else if (k < it->second.next) {
            kind = "console-line-twice";
        } else if (k > it->second.next) {
            kind = "console-line-lost";
        } else if (it->second.count && k > it->second.count) {
            kind = "console-line-stray";
        }
        if (!kind.empty() && memoryWild_) {
            outcome_.log += "  \"" + line + "\" not checked (" + kind + "): a core ran wild in the memory\n";
            if (it != lineRuns_.end() && k >= it->second.next) it->second.next = k + 1;
            continue;
        }
        if (!kind.empty()) {
            if (pendingKind_.empty()) {
                pendingKind_ = kind;
                pendingDetail_ = "\"" + line + "\" came" +
                                 (it == lineRuns_.end() ? " from no program run"
                                                        : " where line " + std::to_string(it->second.next) +
                                                              " of pid " + std::to_string(it->second.pid) + " was due");
            }
            continue;
        }
        LineRun& run = it->second;
        ++run.next;
        run.interruptsBefore = run.interruptsAtLast;
        run.interruptsAtLast = interruptsWhenPrinted(run.pid, textAt + at);
        ++outcome_.lines;
    }
    // A program whose end was told has written every line.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [pid, m] : cores_) {
        const auto it = lineRuns_.find(m.lineTag);
        if (!m.endSeen || it == lineRuns_.end() || it->second.cut || !it->second.count) continue;
        if (it->second.next <= it->second.count && pendingKind_.empty() && !memoryWild_) {
            pendingKind_ = "console-line-lost";
            pendingDetail_ = "pid " + std::to_string(pid) + ": its program's end was told after " +
                             std::to_string(it->second.next - 1) + " of its " + std::to_string(it->second.count) +
                             " lines";
        }
    }
}

uint64_t Runner::interruptsWhenPrinted(uint32_t pid, size_t offset) const {
    // The last piece that begins at or before the offset holds it.
    auto it = std::upper_bound(saidAt_.begin(), saidAt_.end(), offset,
                               [](size_t o, const auto& piece) { return o < piece.first; });
    if (it == saidAt_.begin()) return 0;
    const auto& counts = std::prev(it)->second;
    const auto found = counts.find(pid);
    return found == counts.end() ? 0 : found->second;
}

void Runner::checkServer() {
    if (closed_ || !server_.running()) return;
    const int32_t code = server_.wait(0);
    const std::string errors = server_.errors() + server_.output();
    if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos) {
        fail("sanitizer", "the server reported:\n" + errors.substr(0, 4000));
    }
    if (code == -2) fail("server-signal", "the server was ended by a signal\n" + errors.substr(0, 4000));
    if (code >= 0 && server_.running() == false && !outcome_.failed) {
        // A server that lost its model daemon says so; what the daemon
        // said, and whether it still runs, tells which of the two ended it.
        const int32_t daemonCode = daemon_.running() ? daemon_.wait(0) : -1;
        const std::string daemon = daemon_.errors() + daemon_.output();
        fail("server-ended", "the server ended with " + std::to_string(code) + "\n" + errors.substr(0, 4000) +
                                 "the model daemon " +
                                 (daemon_.running() ? std::string("still runs")
                                                    : "ended (" + std::to_string(daemonCode) + ")") +
                                 "; it said:\n" + daemon.substr(daemon.size() > 4000 ? daemon.size() - 4000 : 0));
    }
}

void Runner::serveFrontEnd() {
    fe_->serveSystemCalls();
    // A front end without asynchronous status is told only that a core's
    // entity changed, in a freeze form also when the core stopped (with
    // the target's status coherent nothing else tells the stop). It reads
    // the entities again, and as their items say nothing of a core's
    // status to such a front end, it asks each core named for its status:
    // what it is answered is its news, as any answer is.
    if (closed_ || outcome_.failed || plan_.combination.mode == Mode::Plain || plan_.asyncFrontEnd ||
        !fe_->entitiesChanged()) {
        return;
    }
    std::vector<uint32_t> named;
    ++outcome_.requests;
    if (fe_->readChangedEntities(&named) != FeResult::Ok) {
        checkServer();
        return fail("no-answer", "GetTargetInformation got no answer within " + std::to_string(kAnswerMs) + " ms");
    }
    for (uint32_t pid : named) {
        if (!cores_.count(pid)) continue;
        std::string status;
        int64_t exit = 0;
        checkStatus(pid, &status, &exit);
        if (outcome_.failed) return;
        {
            // The answer is this front end's telling of the core.
            std::lock_guard<std::mutex> lock(mu_);
            ++cores_[pid].tellings;
            lastToldAt_ = Clock::now();
        }
        note("  pid " + std::to_string(pid) + "'s entity changed; CheckStatus: " + status +
             (status == "Exited" ? " " + std::to_string(exit) : ""));
        checkStatusAnswer(pid, status, exit);
        if (outcome_.failed) return;
    }
}

void Runner::waitServing(int32_t ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
        serveFrontEnd();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < until);
}

bool Runner::waitQuiet() {
    const auto giveUp = Clock::now() + std::chrono::milliseconds(kMostQuietWaitMs);
    for (;;) {
        serveFrontEnd();
        Clock::time_point last;
        {
            std::lock_guard<std::mutex> lock(mu_);
            last = lastToldAt_;
        }
        if (Clock::now() - last >= std::chrono::milliseconds(kQuietMs)) return true;
        if (Clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace detail

Outcome run_plan(const Plan& plan, const std::vector<size_t>& keep) {
    detail::Runner runner(plan);
    return runner.run(keep);
}

}  // namespace random_session
