// The runner of the random sessions (random_session.h): it starts
// modeld-sim and dbserv, takes dbserv's connection as the front end
// (fe-sim's session, in this process), sends each step's requests and
// keeps a model of each core as the front end knows it: which program it
// holds and how that program must end, whether its end or its
// termination was told (final until the core gets a new program, a reset
// or a detach), its breakpoints, and the statuses the server told of it.
// The rules it checks are those a front end relies on; the first one
// broken ends the session. Test thread, except told(), which the front
// end's reader thread calls (the model is under mu_).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_process.h"
#include "fe_session.h"
#include "random_session.h"
#include "random_session_programs.h"
#include "elfimage/elf_image.h"
#include "stppeer/stp_peer_signature.h"

namespace random_session {
namespace detail {

using Clock = std::chrono::steady_clock;

// Every request is answered within this; the front end's link gives up
// after it.
constexpr int32_t kAnswerMs = 10000;
// How long the server may take to end once the front end has gone or quit:
// a bound on the event, not a measure of speed (a sanitizer build checking
// for leaks at its exit on a loaded machine has taken more than 2 s).
constexpr int32_t kEndMs = 10000;
constexpr int32_t kStartMs = 10000;
// The target is quiet when no status has been told for this long; the
// quiet checks give up (and check nothing) when it does not get quiet
// within the second bound: a program still writing to the console.
constexpr int32_t kQuietMs = 300;
constexpr int32_t kMostQuietWaitMs = 3000;
// The server finds a stop by polling, at most 300 ms apart: a quiet spell
// may end with a core stopped unseen at its next system call, and a
// status check then finds that call itself (the push follows its
// answer). A difference between what was told and what a check answers
// lasts only when nothing was told of the core between two looks; a core
// that goes on through its calls is looked at up to this many times.
constexpr int kMostLooks = 6;
// The server tells some changes with its slow notice, a second after it
// noted them: a difference lasts only when nothing was told of the core
// for this long after the look that found it (a bound on the news, which
// a loaded machine makes later, not a measure of speed).
constexpr int32_t kSlowNewsMs = 5000;
// An address that means "where the core is".
constexpr uint64_t kHere = 1;
constexpr uint64_t kNoAddress = ~0ull;

// Statuses by the numbers CheckStatus and DoSingleStep answer, named as
// the pushes name them.
inline const char* const kStatusNames[] = {"Running",  "ExecBreak", "Stepped",    "Exception", "Halted",    "Exited",
                                    "Terminated", "NoProcess", "NeedInput", "NeedDirCmd", "HardBreak", "Failure",
                                    "ExecDone", "SysCall",   "NewProcess", "PollAgain", "Stepping",  "ProfFull",
                                    "Reset",    "Illegal1",  "Illegal2",   "Pending",   "GroupHalted", "SystemHalted",
                                    "MappingChanged", "NeedCheckStatus"};
inline std::string status_name(uint64_t code) {
    return code < std::size(kStatusNames) ? kStatusNames[code] : "status " + std::to_string(code);
}
// Whether a status says that the core goes on (or may, for a frozen one).
inline bool moves(const std::string& status) { return status == "Running" || status == "SysCall" || status == "Stepping"; }
// Whether the core stands where a front end may read and write it.
inline bool stands(const std::string& status) {
    return !moves(status) && status != "Failure" && status != "NoProcess" && status != "Terminated";
}

struct CoreModel;
// The front end's latest news of the core since a request last may have
// run it (a status told or answered) says that it stands.
bool newsSaysStands(const CoreModel& m);

inline std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The exit status of a program's end, with main's second argument (the
// tag of a console program's lines) as it was set.
inline int64_t exit_status_of(ProgramKind kind, bool a53, uint32_t tag) {
    if (kind == ProgramKind::Lines) return 40 + tag;
    return a53 ? 5 : 3;
}

inline SigValue fields(std::vector<SigValue> members) { return sig_record("", std::move(members)); }
inline SigValue no_id() { return sig_tcs_id("tcs_id", 0, 0, 0); }

// A status as the server told it, when it came.
struct Told {
    std::string status;
    int64_t exit = 0;
    Clock::time_point at;
};

// The console lines of one program run (one tag): "core TAG line K",
// K from 1 to count. Every line reaches the front end once and in order;
// when the program's end is told every line has come. A run cut short (a
// load, terminate, reset, detach or a pc written) may miss its last lines
// only, never one in the middle.
//
// A line may come twice when its call was interrupted: a halt or a run
// of the core that reaches it while its call waits for the front end.
// A halt leaves the call unfinished and the front end's completion that
// comes after it is ignored; a run made while the call waits makes the
// core enter it again, and the server tells it again. Either way the
// core makes the call once more, and a front end that had already
// printed the line prints it again. So the line last printed may come
// again only when a halt or run request of its core went out after the
// line before it was printed (its call cannot have been told earlier)
// and before the line itself was printed (the front end answers a call
// on the thread that sends the requests: a request sent after the print
// went out after the completion too).
struct LineRun {
    uint32_t pid = 0;
    uint64_t count = 0;
    uint64_t next = 1;  // the line expected next
    bool cut = false;
    // The core's halt and run requests (CoreModel::interrupts) as counted
    // when the line before the last was printed and when the last was.
    uint64_t interruptsBefore = 0, interruptsAtLast = 0;
    // No rule holds a core that a detach left standing to silence: a call
    // the server finds there after the detach is told, and its completion
    // lets the core go on to its next call, as any completion does.
};

struct CoreModel {
    std::vector<Program> programs;
    int program = -1;          // the index of the program loaded last
    uint64_t lineTag = 0;      // the tag of its console lines (0: none counted)
    std::vector<ElfSegment> code;  // the segments of the program loaded last
    std::map<std::string, uint64_t> symbols;  // of the program loaded last
    bool known = false;        // the program and how it ends are known
    int64_t expectedExit = 0;  // its exit status
    int epoch = 0;             // a new program, reset, terminate or detach begins one
    bool runSent = false;      // a request that may run the core went out this epoch
    std::map<int, int> endsTold;  // by epoch: the ends told of its programs
    bool ended = false;           // its end was told (final this epoch)
    bool endSeen = false;         // its end was told or answered (this epoch)
    int64_t endStatus = 0;
    bool terminated = false;      // terminated this epoch (final until a load)
    bool hasProcess = false;      // a program was loaded: there is one to terminate
    // Where breakpoints were set: a stop told before a breakpoint's removal
    // may still be told after it, when no run request moved the core.
    // A breakpoint set twice holds two references: it stays until removed
    // twice.
    std::multiset<uint64_t> breakpoints;
    // Breakpoints removed, by address: how many run requests of the core
    // itself had gone out when it was removed, and how many of them from
    // a stop the front end knew of. A stop there is the front end's news
    // only when no such request went out since: in a freeze form a run of
    // another core may leave this one where it stopped (its stop holds the
    // target, and that run waits for it). When the front end's latest news
    // of the core was that it runs, the stop may have come before the
    // removal, not told yet: a run of the core sent before that stop is
    // told may leave it there, to be told first; only a run from a stop
    // the front end knew of must move it.
    struct Removal {
        uint64_t ownRuns = 0;
        uint64_t runsFromStop = 0;
        bool whileRunning = false;
    };
    std::map<uint64_t, Removal> removed;
    // Run requests that may have moved the core (in a freeze form, a run
    // of any core), those of the core itself (a group run names every
    // core), and those of the core itself sent when the front end's latest
    // news since the run before was a stop (newsSaysStands).
    uint64_t runs = 0;
    uint64_t ownRuns = 0;
    uint64_t runsFromStop = 0;
    Clock::time_point runAt{};  // the latest request that may have run it
    // Without pushes, a run request dropped the front end's news of the
    // core and its answer has not come yet (runAnswered).
    bool runUnanswered = false;
    // The front end moved the pc of a stopped core: the stop's status
    // stands, its pc is the front end's (until the core runs).
    bool pcMoved = false;
    // What the server told: pushes or status events, and (plain mode)
    // what the answers to run control said.
    Told lastTold;
    bool toldAny = false;
    uint64_t tellings = 0;  // how many statuses were told of the core
    Told lastAnswer;
    bool answeredAny = false;
    // A detach answered 1 (until the core gets a new program, a reset or
    // a terminate): 1 left standing, 2 let go on. The process stays (only
    // its name is dropped), so what the server says of the core still
    // holds: left standing, it stands until a request may run it again
    // (runs as it was at the detach); let go, it runs the program it held,
    // which is never said to be terminated.
    int detached = 0;
    uint64_t detachRuns = 0;
    // The calls of the core the front end had been told of at the detach:
    // a call told after it (one the core reached just before the halt, the
    // server finds it afterwards) is completed, which lets the core go on.
    uint64_t detachCalls = 0;
    // A terminate went out without its answer waited for (this epoch).
    bool mayBeTerminated = false;
    // The epoch was begun by a reset or terminate posted in a burst whose
    // answers have not all come: an end told meanwhile may be the end of
    // the program before it.
    bool burstEpoch = false;
    // How many requests that may halt or run the core went out (LineRun).
    uint64_t interrupts = 0;
    // Its pc was put there by no program of its own (it never had one and
    // was not parked, or it was reset since its load).
    bool strayPc = true;
};

class Runner {
public:
    explicit Runner(const Plan& plan) : plan_(plan) {
        for (uint32_t pid = 1; pid <= plan.cores.size(); ++pid) cores_[pid].programs = core_programs(plan, pid);
    }
    // The front end goes first: its reader thread tells the model.
    ~Runner() { fe_.reset(); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    Outcome run(const std::vector<size_t>& keep);

private:
    bool start();
    void doStep(size_t index, const Step& step);
    void afterStep(size_t index);
    void fail(const std::string& kind, const std::string& detail);
    // A copy of the model of a core, taken under the lock.
    CoreModel snapshot(uint32_t pid) {
        std::lock_guard<std::mutex> lock(mu_);
        return cores_[pid];
    }
    void note(const std::string& line) { outcome_.log += line + "\n"; }
    bool ask(const std::string& message, const SigValue& f, SigValue* reply);
    void post(const Step& part);
    void told(uint32_t pid, const std::string& status, int64_t exit, uint64_t serial);
    void answered(uint32_t pid, const std::string& status);
    // Marks a core as possibly run by a request about to go out.
    void runSent(uint32_t pid);
    // Every core's run counts, latest run and written-pc mark, taken before a run
    // request goes out and put back when it is refused (runRefused).
    struct RunMark {
        uint64_t runs = 0;
        uint64_t ownRuns = 0;
        uint64_t runsFromStop = 0;
        Clock::time_point runAt{};
        bool pcMoved = false;
    };
    using RunMarks = std::map<uint32_t, RunMark>;
    RunMarks runMarks();
    void runRefused(const RunMarks& before);
    // A run request of pid (0: a group request) was accepted: a status
    // event that came after it went out and before its answer is older
    // than the run.
    void runAnswered(uint32_t pid);
    // Counts a halt or run request of the core about to go out (LineRun).
    void interrupting(uint32_t pid);
    // What a halt leaves the core as: its end stays its end.
    std::string haltedAs(uint32_t pid);
    void newEpoch(uint32_t pid, bool known, bool runs);

    // A status the front end asked for; with tells, it counts as told
    // (plain mode: the front end knows the status it was answered).
    SigValue checkStatus(uint32_t pid, std::string* status, int64_t* exit, bool tells = true);
    void checkStatusAnswer(uint32_t pid, const std::string& status, int64_t exit);
    // What a detach leaves the server to say of the core (CoreModel::detached).
    void checkDetached(uint32_t pid, const std::string& status);
    bool readPc(uint32_t pid, uint64_t* pc);
    // Reads count bytes of the core's memory; false (noted) when the read
    // was refused or not answered. A byte missing from the answer reads ~0.
    bool readBytes(uint32_t pid, uint64_t address, uint64_t count, std::vector<uint64_t>* bytes);
    // Whether the instruction at pc branches to itself (a program's last
    // loop): a step leaves the pc where it was.
    bool selfLoopAt(uint32_t pid, uint64_t pc);
    // Why a step answered status may not leave the pc where it was (empty:
    // it may); the console's text from saidBefore on is what the step told.
    std::string stepStays(uint32_t pid, uint64_t pc, const std::string& status, const CoreModel& m,
                          size_t saidBefore);
    const FeRegister* scratchRegister(uint32_t pid, uint64_t index);
    void load(const Step& s) { loadProgram(s.pid, s.a, s.b); }
    // With image, the program's file as read beforehand (a load sent at a
    // moment that matters goes out at once).
    // With answer, the load went out already and that was its answer.
    void loadProgram(uint32_t pid, uint64_t program, uint64_t argument, const ElfImage* image = nullptr,
                     const SigValue* answer = nullptr);
    SigValue loadFields(uint32_t pid, const std::string& path);
    void refusedLoadLeftAlone(uint32_t pid, uint64_t entry);
    void memory(const Step& s, bool write);
    void registerByName(const Step& s, bool write);
    void registerByNumber(const Step& s, bool write);
    void breakpoint(const Step& s, bool set);
    void step(const Step& s);
    void group(uint32_t type);
    void endOf(const Step& s);
    // What a reset (of any core) leaves the front end knowing of the others.
    void resetRefreshes();
    void burst(const Step& s);
    void close(bool pending);
    // Whether the front end learns statuses from pushes (a freeze form and
    // a front end with asynchronous status), else from answers and events.
    bool pushes() const { return plan_.combination.mode != Mode::Plain && plan_.asyncFrontEnd; }
    // In a freeze form the statuses CheckStatus answers are the freeze
    // coordinator's: while any core runs, every core is shown running (a
    // stop shows only once the whole target stands). The answers to step
    // and halt requests are not so adjusted, so a stop they said may be
    // shown as a run while another core runs.
    bool stopShownRunning(const std::string& status) const {
        return plan_.combination.mode != Mode::Plain && plan_.cores.size() > 1 && status == "Running";
    }
    void reloadAfterCall(const Step& s);
    void writePc(const Step& s);
    void readAllRegisters(const Step& s);
    void readCode(const Step& s);
    void stopReading(const Step& s);
    // Reads the console lines printed since the last look; the model's
    // line rules (LineRun).
    void countLines();
    // A new run of console lines on the core (its old one is cut): the tag
    // main's second argument gets.
    uint64_t newLineRun(uint32_t pid, uint64_t count);
    void cutLines(uint32_t pid);
    // Each 32-bit core gets a loop of its own (in its scratch slot, past
    // the block the session writes) and its pc there: run without a
    // program, it spins there.
    void parkCores();
    // The cores a request of a burst names: every core for a group run or
    // halt, else its own.
    std::vector<uint32_t> partCores(const Step& part) const;
    // A run request may move the core (mu_ held).
    void mayMove(uint32_t pid);
    // The reader thread waits here while the front end stops reading, and
    // sleeps a little on each message while it reads slowly.
    void readerPause();
    // What the front end does between its requests: serves the calls it
    // was told of and reads again the entities it was told changed.
    void serveFrontEnd();
    void waitServing(int32_t ms);
    bool waitQuiet();
    void quietChecks();
    std::string newsAges(const CoreModel& m);
    void checkServer();
    SigValue resumeFields(uint32_t pid);
    SigValue stepFields(uint32_t pid);
    SigValue groupFields(uint32_t type);

    const Plan& plan_;
    Outcome outcome_;
    E2eProcess daemon_, server_;
    int32_t daemonPort_ = -1;
    std::unique_ptr<FeSession> fe_;
    std::string said_;  // what the front end printed
    std::mutex mu_;     // the model: told() runs on the front end's reader thread
    std::map<uint32_t, CoreModel> cores_;
    Clock::time_point lastToldAt_ = Clock::now();
    // When the latest reply arrived, and the reply of the latest request
    // the runner asked (the answer the model takes its news from).
    Clock::time_point lastReplyAt_ = Clock::now();
    Clock::time_point answerAt_ = Clock::now();
    std::string pendingKind_, pendingDetail_;
    std::map<uint64_t, std::vector<uint8_t>> scratch_;  // by address: what the session wrote
    std::map<uint64_t, LineRun> lineRuns_;  // by tag
    uint64_t nextTag_ = 0;
    // A core was reset or let go with a program unknown: run again, it may
    // start its program from the entry with whatever its registers hold,
    // and print lines of a tag no run of the model's has.
    bool wildLines_ = false;
    // A 32-bit core ran from a pc no program of its own put there. It
    // executes whatever lies in the shared memory: zeros as no-ops, up
    // into another core's program, whose lines and count of lines it then
    // writes with its own registers. From then on a line of any program
    // may be missing, repeated or beyond its count, and the lines are not
    // checked any more. (The session parks each such core at its start,
    // so that this comes only after a reset.)
    bool memoryWild_ = false;
    size_t saidCounted_ = 0;  // how much of said_ countLines has read
    // Where each piece of said_ begins, with every core's interrupts
    // when it was printed: the counts a console line was printed at.
    std::vector<std::pair<size_t, std::map<uint32_t, uint64_t>>> saidAt_;
    uint64_t interruptsWhenPrinted(uint32_t pid, size_t offset) const;
    std::mutex readerGate_;
    std::atomic<int64_t> slowUntil_{0};  // steady-clock ns
    bool closed_ = false;
};

}  // namespace detail
}  // namespace random_session
