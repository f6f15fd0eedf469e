// FeSession: the DBServ1 front end of fe-sim. It listens on 127.0.0.1,
// takes the server's connection, negotiates a vocabulary of its own (the
// field names of the messages it speaks, sorted, so that its field ids
// differ from the server's) and speaks through the signature-driven codec
// of the STP peer, never through the server's generated records.
//
// Requests from the server (symbol and expression look-ups, queries,
// console and user output, status events, host system calls) are answered
// on the peer's reader thread; commands run on the caller's thread, one at
// a time, each wait bounded by the session's time limit. Host system calls
// are served on the caller's thread while it waits (a call needs target
// memory, which takes requests of its own).
//
// Output goes through the sink given at construction, one piece of text
// at a time (lines end in '\n'; console output of the target comes as it
// is); the sink may be called from both threads, never at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fe_commands.h"
#include "fe_registers.h"
#include "elfimage/elf_image.h"
#include "stppeer/stp_peer_signature.h"
#include "stppeer/stp_test_peer.h"

struct FeOptions {
    int32_t port = 0;
    int32_t timeoutMs = 10000;       // every wait for the server
    int32_t acceptMs = 60000;        // for the server's connection
    std::string elf;                 // symbols for GetSymAdr and breakpoints
    // Capabilities announced to the server (the Debugger entity's items).
    bool asyncStatus = true;         // DBG_AsyncStatusSupport
    bool runControlGroups = true;    // DBG_SupportsRunControlGroups
    // Statuses as the whole record ("status: StatExecBreak ...") rather
    // than a short line ("stopped: breakpoint at main (0x10001c)").
    bool fullStatus = false;
    // Each message from the server printed as it arrives ("<- Push ...");
    // the fe-sim program does so only with --verbose.
    bool echoMessages = true;
    // Called on the reader thread with every status the server tells of
    // a core: a status push (a Thread entity's THR_StatusStr, new by its
    // serial) or a StatusChangedEvent. exitStatus is the status's exit
    // status (0 unless it tells an end); serial is the push's (0 for an
    // event).
    std::function<void(uint32_t pid, const std::string& status, int64_t exitStatus, uint64_t serial)> onStatusTold;
    // Called on the reader thread as each reply arrives, in order with
    // onStatusTold, before the request that waits for it returns.
    std::function<void()> onReply;
};

// How a command ended.
enum class FeResult {
    Ok,
    Failed,  // an error was printed; the session goes on
    End,     // quit
    Lost,    // the server went silent or away; the session cannot go on
};

class FeSession {
public:
    using Output = std::function<void(const std::string&)>;

    // The link's failures (no listening port, no server, a server that went
    // silent or away) go to errors, or to output when there is none.
    FeSession(FeOptions options, Output output, Output errors = nullptr);
    ~FeSession();
    FeSession(const FeSession&) = delete;
    FeSession& operator=(const FeSession&) = delete;

    // Listens on 127.0.0.1; the port, or -1 with the reason printed.
    int32_t listen();
    // Takes the server's connection and negotiates; false with the reason
    // printed when none came in time or negotiation failed. meanwhile, if
    // given, is called about every 100 ms while no server has come.
    bool accept(const std::function<void()>& meanwhile = {});

    FeResult run(const FeCommand& command);
    // Whether a command's first word names one of the session's commands.
    static bool isCommand(const std::string& verb);
    // What help prints: every command.
    static const char* helpText();
    // Sends a request built from fields (by the DBServ1 field names) and
    // waits for its reply: one round trip, for benchmarks and tests.
    FeResult request(const std::string& message, const SigValue& fields, SigValue* reply);
    // The same, with the reply's fields read by the caller (as a front
    // end's own decoder would, straight into its buffers).
    FeResult request(const std::string& message, const SigValue& fields,
                     const std::function<void(StpPeerFields&)>& readReply);
    // From now on replies are read on the requesting thread (no reader
    // thread): for a caller that only makes requests, as a benchmark does.
    void readRepliesInline() { peer_->readOnCallerThread(); }
    // Sends a request and goes on without its reply, which is never told:
    // a front end that pipelines requests. False when it could not be sent.
    bool post(const std::string& message, const SigValue& fields);
    // Asks the server for the messages it takes (the STP interface
    // request); false when no answer came within ms.
    bool requestInterface(int32_t ms, std::vector<StpPeerMessage>* out) { return peer_->requestInterface(ms, out); }
    // The registers of a core as the server lists them (asked once); null
    // when the list cannot be had.
    const FeCoreRegisters* coreRegisters(uint32_t pid) {
        return ensureRegisters(pid) == FeResult::Ok ? &registers_[pid] : nullptr;
    }
    // A register's whole value, word by word; *result is the server's
    // answer to the first read it refused (1 when none was refused).
    FeResult readRegisterValue(uint32_t pid, const FeRegister& reg, FeRegisterValue* value, uint64_t* result);
    // Writes the whole value; the words of a wide register go in one
    // atomic register write, so that the core never holds half of it.
    FeResult writeRegisterValue(uint32_t pid, const FeRegister& reg, const FeRegisterValue& value);
    // Closes the connection at once, as a front end that goes away does
    // (with reset: as one that dies, the server seeing a reset).
    void close(bool reset = false);
    // A status the caller asked for itself (CheckStatus's xtra): a system
    // call it tells of is served as the session's own status checks do.
    // The answer is the last one request() returned.
    void noteStatusAnswer(uint32_t pid, const SigValue& xtra) { noteStatus(pid, nullptr, xtra, answerArrival_); }
    // Serves the system calls the server has told of so far (commands do
    // so on their own; a caller that only makes requests calls this).
    void serveSystemCalls() { serveSyscalls(); }
    // How many calls of the pid's core the session has been told of and
    // queued to serve (a call told again counts once).
    uint64_t callsQueued(uint32_t pid) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return callsQueued_[pid];
    }
    // Whether calls told in status pushes are served too, as "follow" does.
    void serveCallsFromPushes(bool on) { callsFromPushes_ = on; }
    // An InfoChanged names entities that changed; the front end reads
    // them again (GetTargetInformation for those ids), and threads gets
    // the pids of the cores (Thread entities) among them. Ok when nothing
    // was named since the last read.
    FeResult readChangedEntities(std::vector<uint32_t>* threads = nullptr);
    // Whether an InfoChanged named entities not read since.
    bool entitiesChanged();
    // The next call served is completed in one write with this request,
    // as by a front end that sends its next request without waiting for
    // the completion's answer; takeJoinedReply gives the request's answer
    // once it came (false before), dropJoinedRequest forgets it unsent.
    void completeNextCallWith(const std::string& message, const SigValue& fields) {
        joinedMessage_ = message;
        joinedFields_ = fields;
        joinedAnswered_ = false;
    }
    bool takeJoinedReply(SigValue* reply);
    void dropJoinedRequest() { joinedMessage_.clear(); }
    // For a benchmark's own lean client on this connection, after
    // readRepliesInline: the request as request() would send it, made but
    // not sent (null for a message the server does not take), the
    // connection's socket, and the server's id of a field.
    std::unique_ptr<STPMessage> compose(const std::string& message, const SigValue& fields);
    int socket() const { return peer_->socket(); }
    int32_t serverFieldId(const char* name) const { return peer_->remoteFieldId(name); }
    // The front end's own id of a field (as its replies to the server carry).
    int32_t ownFieldId(const char* name) const { return peer_->ownFieldId(name); }
    // The last status that the server pushed for a core: its name
    // ("Halted"; empty when none came yet) and the push's serial, which
    // grows with every status change the server announces.
    struct PushedStatus {
        std::string name;
        uint64_t serial = 0;
        std::string text;  // the whole status: "SysCall(syscall=(args=[...]), serial=9)"
        uint64_t arrival = 0;  // of the push (see arrived_)
    };
    PushedStatus pushedStatus(uint32_t pid);
    // Whether the core's last push tells of a call that has not been
    // served since (pushed while no one took calls from pushes), and its text.
    bool callPushedUnserved(uint32_t pid, std::string* text, uint64_t* arrival = nullptr);
    // Waits until the server has pushed status for each of the pids, in
    // a push whose serial is above after: false when ms passed first or
    // the connection ended.
    bool awaitPushedStatus(const std::vector<uint32_t>& pids, const std::string& status, int32_t ms,
                           uint64_t after = 0);
    // Runs commands until quit or a lost link: 0 when all went well, 1
    // when a command failed, 2 when the link was lost.
    int runAll(const std::vector<FeCommand>& commands);

    // The vocabulary fe-sim negotiates (for tests).
    static StpPeerVocabulary vocabulary();
    // The front end's own entities as it announces them: the Debugger
    // entity with its capability items.
    SigValue frontEndEntities() const;

private:
    // The process that the commands name (0: the server's choice).
    uint32_t pid_ = 0;
    // The serial of a load sent with "&" whose answer is not told yet; 0
    // for none.
    int32_t backgroundLoad_ = 0;
    // The server said it reports statuses asynchronously (freeze mode), in
    // its description or in a push of its own entity (reader thread).
    std::atomic<bool> asyncStatusInUse_{false};
    struct Syscall {
        uint32_t pid = 0;
        SigValue tcsId;
        std::vector<uint64_t> args;
    };
    // The core a status or a call names: by pid, or by its Thread id,
    // whose number is the pid.
    static uint64_t coreNamed(uint32_t pid, const SigValue* tcsId) { return pid ? pid : tcsId ? tcsId->number : 0; }

    // The commands by their first word.
    using CommandTable = std::map<std::string, FeResult (*)(FeSession&, const std::vector<std::string>&)>;
    static const CommandTable& commands();

    void say(const std::string& text);
    void complain(const std::string& text);
    void installHandlers();
    void onServerMessage(const std::string& name, StpPeerFields& request, StpPeerFields* reply);
    // Prints a user message or command output of the server.
    void sayServerText(std::string text);
    // A report of a core's status or call, with the arrival (see arrived_)
    // of the message that carried it.
    void noteStatus(uint32_t pid, const SigValue* tcsId, const SigValue& xtra, uint64_t arrival);
    void noteCapabilities(const SigValue& entityArray);
    void notePushedStatuses(const SigValue& entityArray);
    void noteChangedIds(const SigValue& infoChanged);
    void queueSyscall(uint32_t pid, const SigValue* tcsId, const std::vector<uint64_t>& args, uint64_t arrival);
    // Whether a report that arrived then is older than what is known of
    // the core; if not, it is what is known from now on (stateMutex_ held).
    bool staleReport(uint64_t core, uint64_t arrival);
    void serveSyscalls();
    FeResult serveOne(const Syscall& call);
    // Sends the messages in one write and waits for every answer; with
    // completes, the first is the completion of that core's call.
    FeResult sendTogether(const std::vector<std::pair<std::string, SigValue>>& messages,
                          std::optional<uint64_t> completes = std::nullopt);
    // The serials of messages about to be sent, the first of which
    // completes the core's call: its answer, when it arrives, ends the call.
    void completionNumbered(uint64_t core, const std::vector<int32_t>& serials);
    // Called on the reader thread as each reply arrives.
    void replyArrived(const STPMessage& reply);
    // The arrival of the reply to serial, forgotten once taken.
    uint64_t takeArrival(int32_t serial);

    // Reads the ELF's symbols; those of a loaded program belong to the pid
    // it was loaded on (0: the symbols for any pid without its own).
    bool loadSymbols(const std::string& path, uint32_t pid = 0);
    // A number, or a symbol's value (with codeAddress, without the Thumb bit).
    bool resolveAddress(const std::string& word, uint64_t* address, bool codeAddress = false);
    // The symbol at an address of the pid's program, or "".
    std::string symbolAt(uint32_t pid, uint64_t address);
    // The register list of the pid's core, asked of the server once.
    FeResult ensureRegisters(uint32_t pid);
    // Prints "NAME = VALUE" for the session's core.
    FeResult readRegister(const FeRegister& reg);
    // Why the core refused a register access, when the server tells it:
    // ": the core is running (...)", else "".
    std::string refusalReason(uint32_t pid);
    // The pc of the pid's core; false when it cannot be read.
    bool readPc(uint32_t pid, uint64_t* pc);
    // The status as the user sees it: a short line, with --full-status
    // followed by the whole record on a line of its own.
    std::string statusText(uint32_t pid, int32_t code, const SigValue* xtra);
    std::string statusLine(uint32_t pid, int32_t code, const SigValue* xtra);
    // ", frozen by pid 3 (...)" when the server said which core
    // holds this one frozen; "" otherwise.
    std::string frozenText(uint32_t pid);
    // The cores the server lists: pid and name.
    // withProgram, when given, gets the pids of the cores that hold a
    // program (the server names its image).
    FeResult listCores(std::vector<std::pair<uint32_t, std::string>>* cores,
                       std::set<uint32_t>* withProgram = nullptr);

    FeResult cmdConnect();
    FeResult cmdInfo();
    FeResult cmdRegs();
    FeResult cmdReg(const std::vector<std::string>& words);
    FeResult cmdRead(const std::vector<std::string>& words);
    // The bytes of a ReadBlock of the session's pid; says why when it fails.
    FeResult readBytes(uint64_t address, uint64_t length, std::vector<uint64_t>* bytes);
    FeResult cmdWrite(const std::vector<std::string>& words);
    FeResult cmdLoad(const std::vector<std::string>& words);
    // Waits for the background load's answer.
    FeResult cmdAwait(const std::vector<std::string>& words);
    // kill (Process_Terminate) or detach (DetachProcess) of the session's pid.
    FeResult cmdEnd(const std::vector<std::string>& words);
    // HardwareReset of the session's pid with the action given (0 unless).
    FeResult cmdReset(const std::vector<std::string>& words);
    // Tells a load's answer and takes the pid it names.
    FeResult loadAnswered(const SigValue& reply);
    // The background load's answer, waiting up to ms: told, true; not
    // (yet) there, or no load in the background, false.
    bool collectBackgroundLoad(int32_t ms);
    FeResult cmdBreak(const std::vector<std::string>& words);
    FeResult cmdDelete(const std::vector<std::string>& words);
    FeResult cmdRun(const std::vector<std::string>& words);
    FeResult cmdStep(const std::vector<std::string>& words);
    FeResult cmdHalt(const std::vector<std::string>& words);
    // run, halt or step of every core together (the group "All").
    FeResult groupAction(const std::string& verb, uint32_t type);
    FeResult cmdCores();
    FeResult cmdStatus();
    FeResult cmdWait(const std::vector<std::string>& words);
    // Group resumes until every program has ended, as a front end that
    // follows the server's pushes only (fe_follow.cpp).
    FeResult cmdFollow(const std::vector<std::string>& words);
    FeResult cmdCalls(const std::vector<std::string>& words);
    // A pushed status text of a core, new since its last push, as a front
    // end that serves the calls it is told of: a call is queued; any other
    // status means the core no longer waits in the call queued for it.
    void notePushedCall(uint32_t pid, const std::string& text, uint64_t arrival);
    // Drops the calls of the pid that wait to be served: the core no
    // longer waits in them, as told by what arrived then.
    void dropQueuedCalls(uint32_t pid, uint64_t arrival);
    FeResult waitAny(uint64_t ms);
    // Pauses the script for MS milliseconds.
    FeResult cmdSleep(const std::vector<std::string>& words);
    // Prints the ports of the server's local services.
    FeResult cmdPorts();
    FeResult cmdDirect(const std::vector<std::string>& words);
    FeResult cmdQuit();
    FeResult cmdPid(const std::vector<std::string>& w);
    FeResult checkStatus(int32_t* code, uint32_t pid);
    FeResult checkStatus(int32_t* code, uint32_t pid, SigValue* xtra);

    // How the session's connect went: a command that fails before a
    // connection is made says what to do.
    enum class Connection { NotAsked, Failed, Made };
    Connection connection_ = Connection::NotAsked;
    // The command running now was answered a status of failure (or of
    // no program).
    bool sawFailure_ = false;
    // Requests the server answered with a result other than success.
    uint64_t refused_ = 0;

    FeOptions options_;
    Output output_;
    Output errors_;
    std::mutex outputMutex_;
    std::unique_ptr<StpTestPeer> peer_;
    int32_t port_ = -1;

    struct Symbols {
        std::map<std::string, uint64_t> byName;
        bool armCode = false;  // 32-bit ARM: function symbols carry the Thumb bit
    };
    // The symbols of the session's pid: its own program's, else those of
    // pid 0 (--elf, or the program loaded last).
    const Symbols* symbolsFor(uint32_t pid) const;
    std::mutex symbolsMutex_;
    std::map<uint32_t, Symbols> symbols_;

    std::map<uint32_t, FeCoreRegisters> registers_;  // by pid: cores differ
    std::vector<uint64_t> breakpoints_;

    std::mutex stateMutex_;
    std::deque<Syscall> syscalls_;
    // The ids InfoChanged named that readChangedEntities has not read yet.
    std::vector<SigValue> changedIds_;
    // The call each core was last told to wait in and that is queued or
    // held, by core: the same call told again (a push and an answer, or
    // every status check while it is held) is queued once. Another
    // core's status leaves it.
    std::map<uint64_t, std::string> knownCalls_;
    std::map<uint32_t, uint64_t> callsQueued_;
    // The connection is ordered: what the server sent before its answer to
    // a call's completion tells of the target before the completion, what
    // it sent after tells of it after. Each message and reply is numbered
    // as it arrives (its arrival), and a report is judged by its arrival,
    // not by when a thread gets to it: a status answered to a request is
    // only taken by the requester after the reader has gone on.
    uint64_t arrived_ = 0;
    // The arrival of the message the reader thread handles now.
    uint64_t handling_ = 0;
    // Replies' arrivals by serial, until the requester takes them.
    std::map<int32_t, uint64_t> replyArrivals_;
    // Caller thread: the arrival of the last reply request() took.
    uint64_t answerArrival_ = 0;
    // By core: the arrival of the latest report (or completion's answer)
    // taken; an older one is stale.
    std::map<uint64_t, uint64_t> toldAt_;
    // Completions sent and not answered yet: core by serial.
    std::map<int32_t, uint64_t> completions_;
    // Calls told in pushes are served (while following pushes).
    std::atomic<bool> callsFromPushes_{false};
    std::map<uint32_t, PushedStatus> pushedStatuses_;  // by pid
    // Cores whose current stop has been shown (until seen running again,
    // or run or stepped), with the status shown.
    std::map<uint32_t, int32_t> stopsShown_;
    // A run or step of the pid's core (0: of every core): its next stop is
    // new, unless its program has ended (it stays at its end).
    void coresMoveOn(uint32_t pid);
    std::map<std::string, uint64_t> serverPorts_;        // the server's "..Port" items, as told
    std::map<uint32_t, std::string> frozenBy_;           // by pid: the server's THR_FrozenCausedBy
    std::string lastOverwritingText_;                    // reader thread only
    bool serving_ = false;
    // How the session answers the target's system calls (calls hold|serve|drop|twice|again|late):
    // served as told, held unserved (queued, as a front end that is slow to
    // serve them), or each completion sent twice, in one write or again in
    // a write of its own after the first was answered, alone or with a
    // memory read (a faulty one).
    // completeNextCallWith's request (command thread).
    std::string joinedMessage_;
    SigValue joinedFields_, joinedReply_;
    bool joinedAnswered_ = false;
    FeResult completeJoined(const SigValue& done, uint64_t core);
    enum class CallService { serve, hold, twice, again, late };
    CallService callService_ = CallService::serve;

    // "until" (fe_until.cpp): waits for a status the server tells or
    // answers, rather than for a time.
    FeResult cmdUntil(const std::vector<std::string>& words);
    FeResult untilChanges(const std::vector<std::string>& words);
    FeResult untilFile(const std::vector<std::string>& words);
    // Statuses told (pushed or sent as events) during the last command
    // that was not an "until" and the one before it (from that one's end
    // when it was an "until" itself): pid and status name, in order.
    void markToldStatuses(bool until);
    void untilEnded();
    void noteToldStatus(uint32_t pid, const std::string& name);
    std::vector<std::pair<uint32_t, std::string>> toldSinceMark_;
    // Told since the latest command began, or since it ended for an until.
    std::vector<std::pair<uint32_t, std::string>> toldSinceLastStart_;
};
