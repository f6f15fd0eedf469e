// Random sessions: what each step sends and the rules checked on its
// answers (random_session_runner.h).
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "elfimage/elf_image.h"
#include "fe_commands.h"
#include "random_session_runner.h"

namespace random_session {
namespace detail {

namespace {

// The fatal line of a server whose front end went away.
const char* const kClosedLine = "fatal: the front end closed the connection\n";

// The bytes a write step puts in the scratch block.
std::vector<uint64_t> scratch_bytes(const Step& s) {
    std::vector<uint64_t> bytes;
    for (uint64_t i = 0; i < s.b; ++i) bytes.push_back(((s.c >> (8 * (i % 8))) + i) & 0xff);
    return bytes;
}

}  // namespace

SigValue Runner::resumeFields(uint32_t pid) {
    return fields({sig_int("pid", pid), sig_int("space", 0), sig_words64("addr", kHere), sig_int("fInStep", 0),
                   sig_int("type", 0)});
}

SigValue Runner::stepFields(uint32_t pid) {
    return fields({sig_int("pid", pid), sig_int("space", 0), sig_words64("addr", kHere), sig_int("type", 0),
                   sig_int("flags", 0)});
}

// The group "All" (code 3) of every core; type 0 runs, 1 halts, 2 steps.
SigValue Runner::groupFields(uint32_t type) {
    return fields({sig_record("groupNames", {sig_list("data", {sig_text("", "All")})}),
                   sig_record("groupCodes", {sig_ints("data", {3}, 4)}), sig_int("type", type),
                   sig_record("triggerNames", {}), sig_record("triggerCodes", {}), sig_int("triggerType", 0),
                   sig_words64("addr", 0)});
}

std::string Runner::haltedAs(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    const CoreModel& m = cores_[pid];
    // A halt stops a running core and leaves a standing one as it stood
    // (a new program at its entry, a stop at a breakpoint): the front end
    // knows only that it stands.
    return m.ended ? "Exited" : m.terminated ? "Terminated" : "Stopped";
}

SigValue Runner::loadFields(uint32_t pid, const std::string& path) {
    return fields({sig_text("filename", path), sig_text("args", ""), sig_words64("stack_ptr", kNoAddress),
                   sig_int("pid", pid), no_id(), sig_words64("textbase", 0), sig_words64("database", 0),
                   sig_int("flags", 0)});
}

void Runner::loadProgram(uint32_t pid, uint64_t index, uint64_t argument, const ElfImage* preloaded,
                         const SigValue* answer) {
    const Program program = cores_[pid].programs[index];
    const std::string path = e2e_target_file(program.file.c_str());
    ElfImage image;
    std::string error;
    if (preloaded) image = *preloaded;
    else if (!elf_load_file(path, &image, &error)) return fail("start", path + ": " + error);
    SigValue reply;
    if (answer) {
        reply = *answer;
        ++outcome_.requests;
    } else if (!ask("LoadUserProgram", loadFields(pid, path), &reply)) {
        return;
    }
    note("  LoadUserProgram: " + std::to_string(reply.numberAt("result")));
    // A load refused leaves the target as it was: the old program goes on,
    // its lines still due; a program that ran is never back at its entry.
    if (reply.numberAt("result") != 1) return refusedLoadLeftAlone(pid, image.entry & ~1ull);
    const bool a53 = plan_.cores[pid - 1] == kA53;
    newEpoch(pid, true, false);
    // The lines of the program before end here; a console program's lines
    // carry a tag of their own.
    const uint64_t tag = program.kind == ProgramKind::Lines ? newLineRun(pid, argument ? argument : 10) : pid;
    if (program.kind != ProgramKind::Lines) cutLines(pid);
    {
        std::lock_guard<std::mutex> lock(mu_);
        CoreModel& m = cores_[pid];
        m.strayPc = false;
        m.hasProcess = true;
        m.program = static_cast<int>(index);
        m.code = image.segments;
        m.symbols.clear();
        for (const auto& [name, value] : image.symbols) m.symbols[name] = a53 ? value : value & ~1ull;
        m.expectedExit = exit_status_of(program.kind, a53, static_cast<uint32_t>(tag));
    }
    // A new program waits at its entry: its load was done. Nothing runs it
    // before a run the front end asks for, in any mode (the server's own
    // resumes after other cores' calls leave it standing), so its status
    // says so at once: a program run by the load, or an old program the
    // load left running, would take main's arguments while it runs.
    answered(pid, "ExecDone");
    std::string ready;
    int64_t readyExit = 0;
    checkStatus(pid, &ready, &readyExit);
    if (outcome_.failed) return;
    if (ready != "ExecDone") {
        return fail("load-not-ready", "pid " + std::to_string(pid) + ": a load answered 1, and the status is " +
                                          ready + ", not the new program at its entry");
    }
    // Main's arguments: the rounds or lines, and the tag.
    const std::vector<std::pair<uint64_t, uint64_t>> arguments{{0, argument}, {1, tag}};
    for (const auto& [reg, value] : arguments) {
        const FeRegister* r = scratchRegister(pid, reg);
        if (!r) return;
        outcome_.requests += r->size / 4;
        if (fe_->writeRegisterValue(pid, *r, {static_cast<uint32_t>(value), 0}) != FeResult::Ok) {
            // Its end and its lines can no longer be told in advance.
            cutLines(pid);
            std::lock_guard<std::mutex> lock(mu_);
            cores_[pid].known = false;
            note("  main's argument not written");
        }
    }
}

void Runner::refusedLoadLeftAlone(uint32_t pid, uint64_t entry) {
    const CoreModel m = snapshot(pid);
    std::string status;
    int64_t exit = 0;
    checkStatus(pid, &status, &exit);
    // A core that runs on is looked at again once the target is quiet.
    if (moves(status) && waitQuiet()) checkStatus(pid, &status, &exit);
    uint64_t pc = 0;
    if (outcome_.failed || !m.known || !m.runSent || m.ended || m.terminated || m.pcMoved || !stands(status) ||
        !readPc(pid, &pc)) {
        return;
    }
    if (pc == entry) {
        fail("load-refused-changed", "pid " + std::to_string(pid) + ": a load answered 0, and the program that ran is " +
                                         status + " at the entry " + hex(entry));
    }
}

void Runner::memory(const Step& s, bool write) {
    const uint64_t address = scratch_address(s.pid) + s.a;
    const std::vector<uint64_t> bytes = scratch_bytes(s);
    SigValue reply;
    if (write) {
        if (!ask("WriteBlock",
                 fields({sig_int("pid", s.pid), no_id(), sig_int("space", 0), sig_words64("start", address),
                         sig_int("count", bytes.size()), sig_int("size", 1), sig_record("buf", {sig_ints("data", bytes, 1)})}),
                 &reply)) {
            return;
        }
        note("  WriteBlock: " + std::to_string(reply.numberAt("result")));
        if (reply.numberAt("result") != 1) return;
        for (uint64_t i = 0; i < bytes.size(); ++i) scratch_[address + i] = {static_cast<uint8_t>(bytes[i])};
    }
    std::vector<uint64_t> read;
    if (!readBytes(s.pid, address, s.b, &read)) return;
    for (uint64_t i = 0; i < s.b; ++i) {
        const auto it = scratch_.find(address + i);
        if (it == scratch_.end()) continue;
        const uint64_t got = read[i];
        if (got != it->second[0]) {
            return fail("memory-readback", "pid " + std::to_string(s.pid) + ": " + hex(address + i) + " reads " +
                                               hex(got) + ", " + hex(it->second[0]) + " was written");
        }
    }
}

// A register is written only where the core stands: a running program
// would go on with a value it never made.
void Runner::registerByName(const Step& s, bool write) {
    const FeRegister* reg = scratchRegister(s.pid, s.a);
    if (!reg) return;
    std::string status;
    int64_t exit = 0;
    checkStatus(s.pid, &status, &exit);
    FeRegisterValue before;
    uint64_t result = 1;
    outcome_.requests += reg->size / 4;
    if (outcome_.failed || fe_->readRegisterValue(s.pid, *reg, &before, &result) != FeResult::Ok) {
        return note("  " + reg->shown + " not read (result " + std::to_string(result) + ", " + status + ")");
    }
    if (!write || !stands(status)) return;
    FeRegisterValue value{static_cast<uint32_t>(s.c)};
    if (reg->size > 4) value.push_back(static_cast<uint32_t>(s.c >> 32));
    outcome_.requests += 2 * (reg->size / 4);
    if (fe_->writeRegisterValue(s.pid, *reg, value) != FeResult::Ok) return note("  " + reg->shown + " not written");
    FeRegisterValue after;
    if (fe_->readRegisterValue(s.pid, *reg, &after, &result) == FeResult::Ok && after != value) {
        fail("register-readback", "pid " + std::to_string(s.pid) + " (" + status + "): " + reg->shown + " reads " +
                                      hex(after.empty() ? 0 : after[0]) + " after " + hex(value[0]) + " was written");
    }
    outcome_.requests += reg->size / 4;
    static_cast<void>(fe_->writeRegisterValue(s.pid, *reg, before));
}

void Runner::registerByNumber(const Step& s, bool write) {
    const FeRegister* reg = scratchRegister(s.pid, s.a);
    if (!reg) return;
    std::string status;
    int64_t exit = 0;
    checkStatus(s.pid, &status, &exit);
    const auto read = [&](uint64_t* value) {
        SigValue reply;
        if (!ask("ReadRegister", fields({sig_int("pid", s.pid), no_id(), sig_int("regNum", reg->number)}), &reply)) {
            return false;
        }
        *value = reply.numberAt("value");
        return reply.numberAt("result") == 1;
    };
    const auto put = [&](uint64_t value) {
        SigValue reply;
        return ask("WriteRegister",
                   fields({sig_int("pid", s.pid), no_id(), sig_int("regNum", reg->number), sig_int("val", value)}),
                   &reply) &&
               reply.numberAt("result") == 1;
    };
    uint64_t before = 0;
    if (outcome_.failed || !read(&before) || !write || !stands(status)) return;
    const uint64_t value = s.c & 0xffffffffu;
    if (!put(value)) return note("  register " + std::to_string(reg->number) + " not written");
    uint64_t after = 0;
    if (read(&after) && after != value) {
        fail("register-readback", "pid " + std::to_string(s.pid) + " (" + status + "): register " +
                                      std::to_string(reg->number) + " reads " + hex(after) + " after " + hex(value) +
                                      " was written");
    }
    if (!outcome_.failed) static_cast<void>(put(before));
}

void Runner::breakpoint(const Step& s, bool set) {
    uint64_t address = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto& symbols = cores_[s.pid].symbols;
        const auto it = symbols.find(kBreakpointSymbols[s.a]);
        if (it == symbols.end()) return;
        address = it->second;
    }
    SigValue reply;
    if (set) {
        // A breakpoint set twice is counted twice.
        for (uint64_t time = 0; time < s.b; ++time) {
            if (!ask("SetBreakpoint",
                     fields({sig_int("pid", s.pid), no_id(), sig_int("space", 0), sig_words64("addr", address),
                             sig_int("type", 0), sig_int("action", 0), sig_int("count", 0)}),
                     &reply)) {
                return;
            }
            note("  SetBreakpoint " + hex(address) + ": " + std::to_string(reply.numberAt("result")));
            std::lock_guard<std::mutex> lock(mu_);
            if (reply.numberAt("result") == 1) cores_[s.pid].breakpoints.insert(address);
        }
        if (!ask("SetBreakpoint",
                 fields({sig_int("pid", s.pid), no_id(), sig_int("space", 0), sig_words64("addr", address),
                         sig_int("type", 0), sig_int("action", 0), sig_int("count", 0)}),
                 &reply)) {
            return;
        }
    } else if (!ask("RemoveBreakpoint",
                    fields({sig_int("pid", s.pid), no_id(), sig_int("space", 0), sig_words64("addr", address),
                            sig_int("type", 0)}),
                    &reply)) {
        return;
    }
    note("  " + std::string(set ? "SetBreakpoint " : "RemoveBreakpoint ") + hex(address) + ": " +
         std::to_string(reply.numberAt("result")));
    if (reply.numberAt("result") != 1) return;
    std::lock_guard<std::mutex> lock(mu_);
    CoreModel& m = cores_[s.pid];
    if (set) {
        m.breakpoints.insert(address);
        m.removed.erase(address);
    } else if (m.breakpoints.count(address)) {
        m.breakpoints.erase(m.breakpoints.find(address));
        if (!m.breakpoints.count(address)) m.removed[address] = {m.ownRuns, m.runsFromStop, !newsSaysStands(m)};
    }
}

void Runner::step(const Step& s) {
    std::string before;
    int64_t exit = 0;
    checkStatus(s.pid, &before, &exit);
    CoreModel m;
    {
        std::lock_guard<std::mutex> lock(mu_);
        m = cores_[s.pid];
    }
    uint64_t pcBefore = 0;
    const bool fromStop = m.known && !m.ended && stands(before) && readPc(s.pid, &pcBefore);
    size_t saidBefore = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        saidBefore = said_.size();
    }
    runSent(s.pid);
    SigValue reply;
    if (!ask("DoSingleStep", stepFields(s.pid), &reply)) return;
    const std::string status = status_name(reply.numberAt("result"));
    exit = static_cast<int32_t>(reply.numberAt("xtra.data.exit_status"));
    note("  DoSingleStep: " + status + (status == "Exited" ? " " + std::to_string(exit) : "") + " (from " + before + ")");
    // A step answered Running (queued until the target may run, or a core
    // that did not stop) is like the answer to a run request: the server
    // watches a core and tells its stop only once a status check answered
    // that it runs, so the front end is owed no word of what the step
    // meets; it asks.
    answered(s.pid, status == "Failure" || status == "Running" ? "" : status);
    if (status == "Running") runAnswered(s.pid);
    const std::string core = "pid " + std::to_string(s.pid) + ": ";
    // A terminated program has nothing to step until a load: the step
    // fails at once, also while a freeze form holds the target (queued,
    // it would be answered Running and never run).
    if (before == "Terminated" && status != "Failure") {
        return fail("step-of-terminated", core + "a step of a terminated program answers " + status);
    }
    // In freeze mode a step that cannot go yet is queued and answered
    // Running; the end it meets then is checked by the statuses after.
    const bool queued = status == "Running" && plan_.combination.mode != Mode::Plain;
    if (m.ended && !queued && (status != "Exited" || exit != m.endStatus)) {
        return fail("end-not-final", core + "a step of a program that ended with status " +
                                         std::to_string(m.endStatus) + " answers " + status);
    }
    uint64_t pcAfter = 0;
    if (fromStop && (status == "Stepped" || status == "Halted" || status == "ExecBreak") && readPc(s.pid, &pcAfter) &&
        pcAfter == pcBefore) {
        const std::string why = stepStays(s.pid, pcBefore, status, m, saidBefore);
        if (!why.empty()) return fail("step", core + "the step answered " + status + " and the pc stayed at " + hex(pcBefore) + ": " + why);
        note("  the pc stayed at " + hex(pcBefore) + " (" + status + ")");
    }
    if (status == "Exited" || status == "ExecBreak") checkStatusAnswer(s.pid, status, exit);
}

Runner::RunMarks Runner::runMarks() {
    std::lock_guard<std::mutex> lock(mu_);
    RunMarks marks;
    for (const auto& [pid, m] : cores_) marks[pid] = {m.runs, m.ownRuns, m.runsFromStop, m.runAt, m.pcMoved};
    return marks;
}

void Runner::runRefused(const RunMarks& before) {
    // Without freeze mode a run or step refused ran nothing: a core whose
    // stop the server has not taken in yet still says it runs, and a run
    // of a running core is refused. The stop it shows next is still the
    // run's before, also when a breakpoint it met was removed in between,
    // and the news the front end had before it is still its latest since
    // the core's run (newsSaysStands).
    // In every mode a pc the front end wrote stands as before: a refused
    // request is no run of its core (where it moved a core all the same,
    // the model only looks less).
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [pid, m] : cores_) {
        const auto it = before.find(pid);
        if (it == before.end()) continue;
        const RunMark& mark = it->second;
        if (plan_.combination.mode == Mode::Plain) {
            m.runs = mark.runs, m.ownRuns = mark.ownRuns, m.runsFromStop = mark.runsFromStop, m.runAt = mark.runAt;
        }
        m.pcMoved = m.pcMoved || mark.pcMoved;
        m.runUnanswered = false;
    }
}

void Runner::group(uint32_t type) {
    const char* const names[] = {"run", "halt", "step"};
    const RunMarks before = runMarks();
    for (uint32_t pid = 1; pid <= plan_.cores.size(); ++pid) {
        if (type == 1) interrupting(pid);
        else runSent(pid);
    }
    SigValue reply;
    if (!ask("ActOnGroup", groupFields(type), &reply)) return;
    note(std::string("  group ") + names[type] + ": " + std::to_string(reply.numberAt("result")));
    if (reply.numberAt("result") != 1) return runRefused(before);
    // A group halt runs nothing: what was told before its answer stands.
    if (type != 1) runAnswered(0);
    // A group action leaves an ended or terminated core where it is.
    for (uint32_t pid = 1; pid <= plan_.cores.size(); ++pid) {
        const std::string stays = haltedAs(pid);
        if (stays != "Stopped") {
            note("  pid " + std::to_string(pid) + " stays " + stays);
            continue;
        }
        if (type != 0) answered(pid, type == 1 ? "Stopped" : "");
    }
}

void Runner::resetRefreshes() {
    // A reset of any core takes every core's status afresh from the cores
    // themselves: a core that stands becomes Halted, whatever stop it was
    // told before, and only pushes would say so. Without them the front
    // end knows of each standing core only that it stands.
    if (pushes()) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [pid, m] : cores_) {
        if (m.answeredAny && stands(m.lastAnswer.status) && m.lastAnswer.status != "Exited") m.lastAnswer.status = "Stopped";
        if (m.toldAny && stands(m.lastTold.status) && m.lastTold.status != "Exited") m.lastTold.status = "Stopped";
    }
}

void Runner::endOf(const Step& s) {
    SigValue reply;
    const bool runs = (s.kind == StepKind::Detach && s.a == 1) || (s.kind == StepKind::Reset && s.a == 1);
    if (runs) runSent(s.pid);
    // A detach halts the core, also in a call.
    else if (s.kind == StepKind::Detach) interrupting(s.pid);
    if (s.kind == StepKind::Terminate) {
        if (!ask("Process_Terminate", fields({sig_int("pid", s.pid), no_id()}), &reply)) return;
    } else if (s.kind == StepKind::Detach) {
        if (!ask("DetachProcess", fields({sig_int("pid", s.pid), no_id(), sig_int("fCont", s.a)}), &reply)) return;
    } else if (!ask("HardwareReset",
                    fields({sig_int("pid", s.pid), no_id(), sig_int("action", s.a), sig_int("flags", 0)}), &reply)) {
        return;
    }
    note("  answer: " + std::to_string(reply.numberAt("result")));
    if (reply.numberAt("result") != 1) return;
    if (runs) runAnswered(s.pid);
    if (s.kind == StepKind::Reset) resetRefreshes();
    const bool wasTerminated = snapshot(s.pid).terminated || snapshot(s.pid).mayBeTerminated;
    // What the core runs after a reset or a detach is not known any more;
    // its lines end there.
    newEpoch(s.pid, false, runs);
    cutLines(s.pid);
    if (runs || s.kind == StepKind::Reset) {
        std::lock_guard<std::mutex> lock(mu_);
        wildLines_ = true;
        // A reset puts the pc at the reset address.
        if (s.kind == StepKind::Reset) cores_[s.pid].strayPc = true;
        if (runs) mayMove(s.pid);
    }
    if (s.kind == StepKind::Terminate) {
        {
            // A core that never had a program has no process to end.
            std::lock_guard<std::mutex> lock(mu_);
            cores_[s.pid].terminated = cores_[s.pid].hasProcess;
        }
        answered(s.pid, "Terminated");
    } else if (s.kind == StepKind::Detach) {
        // The front end leaves the program; the process stays, its status
        // with it. Left standing, the core stands where it was halted (at a
        // call it stood at, the call may stay a call: nothing serves it). Let go,
        // it goes on with its program, which may end, meet a breakpoint
        // or call the host (a call it stood at is made, not passed by); a
        // program that has ended stays at its end either way. The detach
        // itself tells nothing: what the front end was told before is not
        // owed a correction, and the comparisons of what it is told start
        // again with its next news of the core (a status told or answered).
        const uint64_t calls = fe_->callsQueued(s.pid);
        std::lock_guard<std::mutex> lock(mu_);
        CoreModel& m = cores_[s.pid];
        m.toldAny = false;
        m.answeredAny = false;
        m.detached = s.a == 1 ? 2 : 1;
        m.detachRuns = m.runs;
        m.detachCalls = calls;
        m.mayBeTerminated = wasTerminated;
    } else {
        // A reset and run leaves the core running from the reset address,
        // where no program is: what it meets there is not told in plain
        // mode (the status events follow run requests only).
        answered(s.pid, s.kind == StepKind::Reset && s.a != 1 ? "Halted" : "");
    }
}

void Runner::post(const Step& part) {
    SigValue f;
    std::string message;
    switch (part.kind) {
    case StepKind::CheckStatus:
        message = "CheckStatus", f = fields({sig_int("pid", part.pid), no_id()});
        break;
    case StepKind::ReadRegisterByNumber:
        message = "ReadRegister", f = fields({sig_int("pid", part.pid), no_id(), sig_int("regNum", part.a)});
        break;
    case StepKind::ReadMemory:
        message = "ReadBlock", f = fields({sig_int("pid", part.pid), no_id(), sig_int("space", 0),
                                           sig_words64("start", scratch_address(part.pid) + part.a),
                                           sig_int("count", part.b), sig_int("size", 1)});
        break;
    case StepKind::Resume:
        message = "Resume", f = resumeFields(part.pid);
        break;
    case StepKind::Halt:
        message = "HaltProcess", f = fields({sig_int("pid", part.pid), no_id(), sig_int("type", 0)});
        break;
    case StepKind::Step:
        message = "DoSingleStep", f = stepFields(part.pid);
        break;
    case StepKind::GroupRun:
        message = "ActOnGroup", f = groupFields(0);
        break;
    case StepKind::GroupHalt:
        message = "ActOnGroup", f = groupFields(1);
        break;
    case StepKind::Reset:
        message = "HardwareReset", f = fields({sig_int("pid", part.pid), no_id(), sig_int("action", part.a), sig_int("flags", 0)});
        break;
    case StepKind::Terminate:
        message = "Process_Terminate", f = fields({sig_int("pid", part.pid), no_id()});
        break;
    case StepKind::WriteMemory: {
        // Writes in a burst are done in the order sent: the last one to a
        // byte is what a read after the burst finds.
        const uint64_t address = scratch_address(part.pid) + part.a;
        std::vector<uint64_t> bytes = scratch_bytes(part);
        message = "WriteBlock", f = fields({sig_int("pid", part.pid), no_id(), sig_int("space", 0),
                                            sig_words64("start", address), sig_int("count", bytes.size()),
                                            sig_int("size", 1), sig_record("buf", {sig_ints("data", bytes, 1)})});
        for (uint64_t i = 0; i < bytes.size(); ++i) scratch_[address + i] = {static_cast<uint8_t>(bytes[i])};
        break;
    }
    default:
        return;
    }
    // Answers not waited for leave the model unsure of the core: what
    // may run it counts as run, what may end or reset it as a new epoch.
    const bool reads = part.kind == StepKind::CheckStatus || part.kind == StepKind::ReadRegisterByNumber ||
                       part.kind == StepKind::ReadMemory || part.kind == StepKind::WriteMemory;
    for (uint32_t pid : partCores(part)) {
        if (part.kind == StepKind::Reset) resetRefreshes();
        if (part.kind == StepKind::Reset || part.kind == StepKind::Terminate) {
            newEpoch(pid, false, true);
            cutLines(pid);
            std::lock_guard<std::mutex> lock(mu_);
            wildLines_ = wildLines_ || part.kind == StepKind::Reset;
            if (part.kind == StepKind::Reset) {
                cores_[pid].strayPc = true;
                mayMove(pid);
            }
            cores_[pid].mayBeTerminated = part.kind == StepKind::Terminate;
            cores_[pid].burstEpoch = true;
        }
        if (!reads) {
            // A halt runs nothing, in a burst as sent alone: it interrupts
            // the core (a pc the front end wrote stands).
            if (part.kind == StepKind::Halt || part.kind == StepKind::GroupHalt) interrupting(pid);
            else runSent(pid);
            answered(pid, "");
        }
    }
    ++outcome_.requests;
    if (!fe_->post(message, f)) fail("no-answer", message + " could not be sent: the server went away");
}

std::vector<uint32_t> Runner::partCores(const Step& part) const {
    if (part.kind != StepKind::GroupRun && part.kind != StepKind::GroupHalt) return {part.pid};
    std::vector<uint32_t> pids;
    for (uint32_t pid = 1; pid <= plan_.cores.size(); ++pid) pids.push_back(pid);
    return pids;
}

void Runner::burst(const Step& s) {
    for (const Step& part : s.parts) {
        post(part);
        if (outcome_.failed) return;
    }
    // Answers come in order: one waited for says that all before it came.
    // The burst's own answers are not read one by one; what they said of
    // a core (a halt's answer, a status check's) came after any status
    // event sent while the server took the burst. So each core the burst
    // concerns is asked again: the front end knows what it was answered
    // last, not an event that came before that answer.
    std::set<uint32_t> concerned;
    for (const Step& part : s.parts) {
        if (part.kind == StepKind::ReadMemory || part.kind == StepKind::WriteMemory ||
            part.kind == StepKind::ReadRegisterByNumber) {
            continue;
        }
        for (uint32_t pid : partCores(part)) concerned.insert(pid);
    }
    if (concerned.empty()) concerned.insert(s.parts.front().pid);
    for (uint32_t pid : concerned) {
        std::string status;
        int64_t exit = 0;
        checkStatus(pid, &status, &exit);
        if (outcome_.failed) return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [pid, m] : cores_) m.burstEpoch = false;
    }
    for (const Step& part : s.parts) {
        if (part.kind != StepKind::WriteMemory || outcome_.failed) continue;
        Step read = part;
        read.kind = StepKind::ReadMemory;
        memory(read, false);
    }
}

void Runner::close(bool pending) {
    // A front end may go while its requests are still unanswered: the
    // server ends as it does for any close.
    if (pending) {
        for (uint32_t pid = 1; pid <= plan_.cores.size(); ++pid) {
            static_cast<void>(fe_->post("CheckStatus", fields({sig_int("pid", pid), no_id()})));
            static_cast<void>(fe_->post("ReadBlock", fields({sig_int("pid", pid), no_id(), sig_int("space", 0),
                                                             sig_words64("start", scratch_address(pid)),
                                                             sig_int("count", 33), sig_int("size", 1)})));
        }
        static_cast<void>(fe_->post("ActOnGroup", groupFields(0)));
        outcome_.requests += 2 * plan_.cores.size() + 1;
    }
    fe_->close();
    closed_ = true;
    const int32_t code = server_.wait(kEndMs);
    const std::string errors = server_.errors();
    if (code == -1) server_.kill();
    if (code != 1 || errors.find(kClosedLine) == std::string::npos) {
        return fail("close", "after the front end closed, the server ended with " +
                                 (code == -1 ? "nothing (still running after " + std::to_string(kEndMs / 1000) + " s)" : std::to_string(code)) +
                                 ", saying: " + errors.substr(0, 2000));
    }
    if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos) {
        return fail("sanitizer", "the server reported:\n" + errors.substr(0, 4000));
    }
    // The daemon serves the next server, which connects and quits.
    std::string text;
    FeOptions options;
    options.timeoutMs = kAnswerMs;
    options.acceptMs = kStartMs;
    FeSession next(options, [&text](const std::string& t) { text += t; });
    const int32_t port = next.listen();
    E2eProcess server;
    const bool connected = port > 0 &&
                           server.start(e2e_program("src/app/dbserv"),
                                        {"127.0.0.1", std::to_string(port), "127.0.0.1:" + std::to_string(daemonPort_)}, true) &&
                           next.accept() && next.run(FeCommand{0, {"connect"}}) == FeResult::Ok;
    outcome_.requests += 2;
    if (!connected || next.run(FeCommand{0, {"quit"}}) != FeResult::End || server.wait(kEndMs) != 0) {
        fail("daemon-reuse", "the model daemon did not serve the next server: " + text + server.output() + server.errors());
    }
}

std::string Runner::newsAges(const CoreModel& m) {
    // What the front end last heard of the core, and how long ago: a
    // failure's report says which news the comparison took.
    const auto ago = [](Clock::time_point at) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count()) +
               " ms ago";
    };
    std::string text = m.toldAny ? "told " + m.lastTold.status + " " + ago(m.lastTold.at) : "nothing told";
    text += m.answeredAny ? ", answered " + m.lastAnswer.status + " " + ago(m.lastAnswer.at) : ", no answer kept";
    return text + ", run " + ago(m.runAt);
}

void Runner::quietChecks() {
    if (outcome_.failed) return;
    // Compares each core's last told status with what CheckStatus says;
    // answers the cores where they differ.
    const auto compare = [this](std::vector<uint32_t> pids, std::string* detail) {
        std::vector<uint32_t> differ;
        for (uint32_t pid : pids) {
            std::string status;
            int64_t exit = 0;
            checkStatus(pid, &status, &exit, false);
            if (outcome_.failed) return differ;
            checkStatusAnswer(pid, status, exit);
            if (outcome_.failed) return differ;
            CoreModel m;
            {
                std::lock_guard<std::mutex> lock(mu_);
                m = cores_[pid];
            }
            std::string told;
            if (!pushes()) {
                // Without pushes a front end knows what the answers and
                // the status events said, whichever came last.
                const bool event = m.toldAny && (!m.answeredAny || m.lastTold.at > m.lastAnswer.at);
                if (!event && !m.answeredAny) continue;
                told = event ? m.lastTold.status : m.lastAnswer.status;
                // A call that the front end has served lets the core go on
                // without a word: what it meets next is asked for.
                if (told == "SysCall") continue;
                // The front end knows the status it was answered or told,
                // not only whether the core runs: a stop is the stop it
                // was told.
                if (told == status || (told == "Stopped" && !moves(status))) continue;
                if (!moves(told) && stopShownRunning(status)) continue;
            } else {
                if (!m.toldAny) continue;
                told = m.lastTold.status;
                if (told == status || (told == "Stopped" && !moves(status))) continue;
            }
            differ.push_back(pid);
            *detail += "pid " + std::to_string(pid) + ": told " + told + ", CheckStatus says " + status + " (" +
                       newsAges(m) + "); ";
        }
        return differ;
    };
    const auto tellings = [this](uint32_t pid) {
        std::lock_guard<std::mutex> lock(mu_);
        return cores_[pid].tellings;
    };
    if (!waitQuiet()) return note("  not quiet: no checks");
    std::vector<uint32_t> differ;
    for (uint32_t pid = 1; pid <= plan_.cores.size(); ++pid) differ.push_back(pid);
    std::string detail;
    // A status check may itself find a stop and tell it: each core that
    // differs is looked at again after the news has had its time, and
    // again while something new was told of it in between; a difference
    // with nothing told between two looks lasts.
    std::map<uint32_t, uint64_t> toldBefore;  // by core, when it was looked at last
    for (int look = 0; look < kMostLooks; ++look) {
        detail.clear();
        differ = compare(differ, &detail);
        if (differ.empty() || outcome_.failed) return;
        for (uint32_t pid : differ) {
            if (look > 0 && tellings(pid) == toldBefore[pid]) return fail("push-vs-status", detail);
        }
        if (look > 0) note("  told anew since the last look, looked at again: " + detail);
        for (uint32_t pid : differ) toldBefore[pid] = tellings(pid);
        // News may come late: some changes the server tells with its slow
        // notice, a second after it noted them (and it finds a stop by
        // polling). Each core that differs gets that time to be told anew.
        const auto until = Clock::now() + std::chrono::milliseconds(kSlowNewsMs);
        const auto toldAnew = [&] {
            for (uint32_t pid : differ) {
                if (tellings(pid) != toldBefore[pid]) return true;
            }
            return false;
        };
        while (!toldAnew() && Clock::now() < until && !outcome_.failed) waitServing(20);
        if (!waitQuiet()) return note("  not quiet: no checks");
    }
    fail("push-vs-status", detail + "(still after " + std::to_string(kMostLooks) + " looks)");
}

}  // namespace detail
}  // namespace random_session
