// Random sessions: the steps that front ends take beside the plain
// requests (random_session_runner.h): a reload right after a console
// call, a pc moved or sent to the program's exit, every register of the
// list read, code read where breakpoints are, and a front end that stops
// reading for a while.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "random_session_runner.h"

namespace random_session {
namespace detail {

namespace {

// Where main returns to in the start-up code: the exit call with main's
// answer as the status (r0/w0 is moved to the call's argument there).
uint64_t exit_path(uint64_t start, bool a53) { return start + (a53 ? 12 : 8); }

}  // namespace

void Runner::reloadAfterCall(const Step& s) {
    // The same program again, when the core holds one: a front end that
    // restarts what it debugs, here at the moment a console call was
    // served and the core goes on.
    int held = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        held = cores_[s.pid].program;
    }
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        before = said_.size();
    }
    // A core that stands in a program not ended is run first: the front
    // end restarts at its first console line.
    std::string status;
    int64_t exit = 0;
    checkStatus(s.pid, &status, &exit);
    const CoreModel m = snapshot(s.pid);
    if (!outcome_.failed && m.known && !m.ended && !m.terminated && stands(status)) {
        const RunMarks marks = runMarks();
        runSent(s.pid);
        SigValue reply;
        if (!ask("Resume", resumeFields(s.pid), &reply)) return;
        note("  Resume: " + std::to_string(reply.numberAt("result")));
        if (reply.numberAt("result") != 1) runRefused(marks);
        else runAnswered(s.pid);
    }
    const uint64_t index = held >= 0 ? static_cast<uint64_t>(held) : s.a;
    const std::string path = e2e_target_file(m.programs[index].file.c_str());
    ElfImage image;
    std::string error;
    if (!elf_load_file(path, &image, &error)) return fail("start", path + ": " + error);
    // From the third generation on (and on request in the others, a hunt:
    // their plans stay as they are), the load goes out in the same write
    // as the completion of the console call served, before its answer: a
    // front end that restarts the program the moment the core was let go.
    const bool joined =
        plan_.combination.generation >= 3 || std::getenv("DBS_RANDOM_LOAD_WITH_COMPLETION") != nullptr;
    if (joined) fe_->completeNextCallWith("LoadUserProgram", loadFields(s.pid, path));
    SigValue joinedReply;
    bool loadAnswered = false;
    const auto until = Clock::now() + std::chrono::milliseconds(s.c);
    for (;;) {
        fe_->serveSystemCalls();
        if (joined && (loadAnswered = fe_->takeJoinedReply(&joinedReply))) break;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!joined && said_.size() != before) break;
        }
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (joined && !loadAnswered) fe_->dropJoinedRequest();
    if (loadAnswered) {
        note("  the load went out with the console call's completion");
        ++outcome_.joinedLoads;
        if (joinedReply.numberAt("result") != 1) ++outcome_.joinedLoadsRefused;
    }
    loadProgram(s.pid, index, s.b, &image, loadAnswered ? &joinedReply : nullptr);
    countLines();
}

void Runner::writePc(const Step& s) {
    std::string status;
    int64_t exit = 0;
    checkStatus(s.pid, &status, &exit);
    const CoreModel m = snapshot(s.pid);
    // Only where the core stands in a program whose end is not told: a
    // running core's registers are not the front end's to move, and an
    // ended program stays ended.
    if (outcome_.failed || !m.known || m.ended || m.terminated || !stands(status) || status == "Exited" ||
        m.program < 0) {
        return note("  not moved (" + status + ")");
    }
    const bool a53 = plan_.cores[s.pid - 1] == kA53;
    const auto start = m.symbols.find("_start"), main = m.symbols.find("main");
    if (start == m.symbols.end() || main == m.symbols.end()) return note("  no _start or main");
    const FeCoreRegisters* regs = fe_->coreRegisters(s.pid);
    const FeRegister* pc = regs ? regs->find("pc") : nullptr;
    const FeRegister* lr = regs ? regs->find(a53 ? "x30" : "lr") : nullptr;
    const FeRegister* r0 = scratchRegister(s.pid, 0);
    const FeRegister* r1 = scratchRegister(s.pid, 1);
    if (!pc || !lr || !r0 || !r1) return fail("registers", "pid " + std::to_string(s.pid) + ": no pc, lr, r0 or r1");
    const ProgramKind kind = m.programs[static_cast<size_t>(m.program)].kind;
    std::vector<std::pair<const FeRegister*, uint64_t>> writes;
    uint64_t tag = s.pid;
    int64_t expected = 0;
    if (s.a == 0) {
        // main again, with new arguments, returning to the exit call: its
        // lines start again under a new tag.
        if (kind == ProgramKind::Lines) tag = newLineRun(s.pid, s.b);
        else cutLines(s.pid);
        expected = exit_status_of(kind, a53, static_cast<uint32_t>(tag));
        writes = {{lr, exit_path(start->second, a53)}, {r1, tag}, {r0, s.b}, {pc, main->second}};
    } else {
        // Straight to the exit call with the status in r0: the program ends
        // with it, its remaining lines never written.
        cutLines(s.pid);
        expected = static_cast<int64_t>(s.c);
        writes = {{r0, s.c}, {pc, exit_path(start->second, a53)}};
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        cores_[s.pid].expectedExit = expected;
        cores_[s.pid].pcMoved = true;
    }
    for (const auto& [reg, value] : writes) {
        outcome_.requests += reg->size / 4;
        if (fe_->writeRegisterValue(s.pid, *reg, {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)}) !=
            FeResult::Ok) {
            note("  " + reg->shown + " not written: the program's course is not known any more");
            cutLines(s.pid);
            std::lock_guard<std::mutex> lock(mu_);
            cores_[s.pid].known = false;
            return;
        }
    }
    note("  moved (" + status + ")");
}

void Runner::readAllRegisters(const Step& s) {
    std::string status;
    int64_t exit = 0;
    checkStatus(s.pid, &status, &exit);
    const FeCoreRegisters* regs = fe_->coreRegisters(s.pid);
    if (outcome_.failed || !regs) return;
    // Every number the list offers is one the core answers where it
    // stands; where it runs, each read is answered all the same.
    uint64_t refused = 0;
    std::string first;
    for (const FeRegister& reg : regs->list()) {
        for (uint32_t number : regs->wordNumbers(reg)) {
            SigValue reply;
            if (!ask("ReadRegister", fields({sig_int("pid", s.pid), no_id(), sig_int("regNum", number)}), &reply)) {
                return;
            }
            if (reply.numberAt("result") == 1) continue;
            if (first.empty()) first = reg.name + " (" + std::to_string(number) + ")";
            ++refused;
        }
    }
    note("  " + std::to_string(regs->list().size()) + " registers, " + std::to_string(refused) + " refused (" + status + ")");
    std::string after;
    checkStatus(s.pid, &after, &exit);
    // A core that stood all along answers every register of its list.
    if (refused && stands(status) && after == status && status != "Terminated" && status != "NoProcess") {
        fail("register-list", "pid " + std::to_string(s.pid) + " (" + status + "): " + std::to_string(refused) +
                                  " register reads of the list refused, first " + first);
    }
}

void Runner::readCode(const Step& s) {
    const CoreModel m = snapshot(s.pid);
    const auto it = m.symbols.find(kBreakpointSymbols[s.a]);
    if (it == m.symbols.end() || m.program < 0) return;
    std::vector<uint64_t> read;
    if (!readBytes(s.pid, it->second, s.b, &read)) return;
    // The code reads as the program has it, breakpoints or none: a
    // breakpoint the server plants is its own business.
    for (uint64_t i = 0; i < s.b; ++i) {
        const uint64_t address = it->second + i;
        for (const ElfSegment& segment : m.code) {
            if (address < segment.address || address >= segment.address + segment.bytes.size()) continue;
            const uint64_t want = segment.bytes[address - segment.address];
            const uint64_t got = read[i];
            if (got != want) {
                return fail("code-readback", "pid " + std::to_string(s.pid) + ": " + hex(address) + " (" +
                                                 kBreakpointSymbols[s.a] + "+" + std::to_string(i) + ") reads " +
                                                 hex(got) + ", the program has " + hex(want));
            }
        }
    }
}

void Runner::stopReading(const Step& s) {
    if (s.b) {
        // Slowly: every message waits a little before the front end takes
        // it, for a while; the next steps go on meanwhile.
        slowUntil_ = (Clock::now() + std::chrono::milliseconds(s.a)).time_since_epoch().count();
        return;
    }
    // Not at all: the front end is busy elsewhere and sends nothing either;
    // what the server tells meanwhile waits in the connection.
    std::lock_guard<std::mutex> gate(readerGate_);
    std::this_thread::sleep_for(std::chrono::milliseconds(s.a));
}

}  // namespace detail
}  // namespace random_session
