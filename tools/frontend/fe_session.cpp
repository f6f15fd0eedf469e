/*
 * Plays the debugger's side of a debug protocol: words typed as commands become requests to a
 * connected server, and what the server sends unasked is answered and remembered. A command goes
 * from run through the commands table to a handler, which builds fields, has request send them by
 * the message's parsed signature, waits for the reply and words it. Meanwhile a reader thread runs
 * onServerMessage, which queues the target's system calls; the command thread takes them from the
 * queue in serveSyscalls after a command or between polls. The two threads meet in state under
 * stateMutex_, symbolsMutex_ and outputMutex_, and one arrival count for messages and replies
 * tells old reports from new ones. The session must listen, then accept, before it can run
 * commands that send anything.
 */
#include "fe_session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "fe_fields.h"
#include "fe_status_text.h"
#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_tables.h"
#include "tcserv/tcs_entity.h"

namespace {

constexpr uint32_t kReplyWanted = 0x1;
// An address field that means "where the core is now" (no pc write).
constexpr uint64_t kHereAddress = 1;
constexpr uint64_t kNoAddress = ~0ull;
// The most bytes one read, write or console write moves.
constexpr uint64_t kMostBlock = 1u << 20;
// Compared with the whole low half of a call's first word, so a write is served only with its word
// count of 4 in the upper 16 bits: the call, the descriptor, the address and the length. The exit
// below is matched by its low 16 bits instead, so 0x20002 and 0x10002 both count.
constexpr uint64_t kSyscallWrite = 0x40001;
constexpr uint64_t kSyscallExit = 2;  // call number, any word count
// The pause between two looks at the target in wait, wait any and sleep. A halt of the whole group
// looks ten times as often, each 5 ms.
constexpr int32_t kWaitPollMs = 50;
// calls again: how long after the first completion was answered the second goes.
constexpr int32_t kAgainAfterMs = 50;
// calls late: how long after the first completion was answered the second
// goes, in one write with a memory read.
constexpr int32_t kLateAfterMs = 150;
// The ELF machine number of 32-bit ARM, where bit 0 of a function symbol's value marks Thumb code
// and is no part of the address.
constexpr uint16_t kMachineArm = 40;
// Arrivals kept of replies not taken yet: far more than requests ever wait
// at once.
constexpr size_t kMostReplyArrivals = 256;

// The message signatures of both directions, parsed once.
struct Tables {
    std::map<std::string, Signature> toServer;
    std::map<std::string, Signature> fromServer;
    std::map<std::string, uint32_t> fromServerFlags;
};

// Goes down through nested records and lists, so a field at any depth gets into the vocabulary. A
// name shared by many messages enters the set once.
void collect_names(const std::vector<SigElement>& elements, std::set<std::string>* names) {
    for (const SigElement& e : elements) {
        if (!e.name.empty()) names->insert(e.name);  // list elements have none
        collect_names(e.members, names);
    }
}

// Built on first use by the initialiser of a local static, which C++ runs once even when two
// threads arrive together. Nothing changes the maps afterwards, so the command and reader threads
// read them without a lock. Lookups use at(), which throws for a name that is in neither
// direction's table.
const Tables& tables() {
    static const Tables t = [] {
        Tables built;
        for (const ProtocolMessageEntry& m : DBServ1_receive_table) {
            sig_parse(m.signature, &built.toServer[m.name], nullptr);
        }
        for (const ProtocolMessageEntry& m : DBServ1_send_table) {
            sig_parse(m.signature, &built.fromServer[m.name], nullptr);
            built.fromServerFlags[m.name] = m.flags;
        }
        return built;
    }();
    return t;
}

std::string hex(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

using fe::args;
using fe::no_id;

// Text of a fixed byte array up to its first NUL.
std::string fixed_text(const SigValue* v) {
    // A missing field gives an empty text, and an array without a NUL gives its whole length.
    std::string s;
    if (!v) return s;
    for (uint64_t c : v->ints) {
        if (!c) break;
        s += static_cast<char>(c);
    }
    return s;
}

std::string status_name(int32_t code) { return tcs_status_name(static_cast<TCS_STATUS_CODE>(code)); }

std::string with_newline(std::string s) {
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
}

}  // namespace

FeSession::FeSession(FeOptions options, Output output, Output errors)
    : options_(std::move(options)), output_(std::move(output)), errors_(std::move(errors)) {}

FeSession::~FeSession() = default;

StpPeerVocabulary FeSession::vocabulary() {
    StpPeerVocabulary v;
    v.role = "host";
    v.versionStamp = "fe-sim front end";
    std::set<std::string> names;
    for (const auto& [name, sig] : tables().toServer) {
        collect_names(sig.request, &names);
        collect_names(sig.reply, &names);
    }
    for (const auto& [name, sig] : tables().fromServer) {
        collect_names(sig.request, &names);
        collect_names(sig.reply, &names);
    }
    // The members of the status-extra union travel under names of their own.
    for (const std::string& n : sig_union_member_names()) names.insert(n);
    v.fields.assign(names.begin(), names.end());  // std::set: ascending byte order
    // A message's id is its position in the server's send table, counted from 0, so the order of
    // that table is part of what the peer announces. The messages listed are those the server
    // sends, which this side must take.
    int32_t id = 0;
    for (const ProtocolMessageEntry& m : DBServ1_send_table) v.messages.push_back({m.name, id++, m.flags, m.signature});
    return v;
}

// Both threads print, and the lock keeps one text from landing inside another. The callback runs
// with outputMutex_ held, so it must not call say or complain itself: the mutex is not recursive.
void FeSession::say(const std::string& text) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    output_(text);
}

// Errors go to the ordinary output when the session was built without an error callback. The same
// mutex as in say keeps the two streams in order.
void FeSession::complain(const std::string& text) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    (errors_ ? errors_ : output_)(text);
}

// Returns the port, which with port 0 is how the caller learns the one that was taken, or a
// negative number on failure. The result stays in port_, where accept looks at it before it waits.
int32_t FeSession::listen() {
    peer_ = std::make_unique<StpTestPeer>(vocabulary(), 2, 1);
    port_ = peer_->listen(static_cast<uint16_t>(options_.port));
    if (port_ < 0) {
        complain("fe-sim: cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + std::strerror(errno) +
            (options_.port ? " (--port 0 takes any free port)" : "") + "\n");
    }
    return port_;
}

// Waits for a server, then sets the peer up, negotiates and loads the symbols of the ELF option.
// False means that there is no usable session: no listening port, no connection in time, or no
// negotiation in time.
bool FeSession::accept(const std::function<void()>& meanwhile) {
    if (!peer_ || port_ < 0) return false;
    // In short waits, so that what the user types meanwhile is answered.
    constexpr int32_t kSliceMs = 100;
    bool accepted = false;
    // With a meanwhile callback the wait goes in slices and the last one is cut to fit: an
    // acceptMs of 250 waits 100, 100 and 50 ms, with the callback run before each. Without a
    // callback there is one wait of the full time, and the loop ends after it.
    for (int32_t waited = 0; !accepted && waited < options_.acceptMs; waited += kSliceMs) {
        if (meanwhile) meanwhile();
        accepted = peer_->accept(meanwhile ? std::min(kSliceMs, options_.acceptMs - waited) : options_.acceptMs);
        if (!meanwhile) break;
    }
    if (!accepted) {
        complain("fe-sim: no server connected within " + std::to_string(options_.acceptMs) + " ms\n");
        return false;
    }
    // The handlers and the reply hook are in place before start, so the first message that the
    // server sends already finds them.
    installHandlers();
    peer_->onReply([this](const STPMessage& reply) { replyArrived(reply); });
    peer_->setAnswerNegotiate(true);
    peer_->start();
    if (!peer_->awaitNegotiate(options_.timeoutMs)) {
        complain("fe-sim: the server did not negotiate within " + std::to_string(options_.timeoutMs) + " ms\n");
        return false;
    }
    const StpPeerVocabulary remote = peer_->remote();
    say("connected: " + remote.role + " \"" + remote.versionStamp + "\", " + std::to_string(remote.messages.size()) +
        " messages, " + std::to_string(remote.fields.size()) + " fields\n");
    // A file that cannot be read is told to the user but does not undo the connection; accept
    // still succeeds, without symbols.
    if (!options_.elf.empty()) loadSymbols(options_.elf);
    return true;
}

// One handler for each message of the server's send table. The lambda holds its own copy of the
// name, because the loop's string is gone when a message arrives. The names come from the same
// table as the signatures, so the at() in onServerMessage finds each of them.
void FeSession::installHandlers() {
    for (const ProtocolMessageEntry& m : DBServ1_send_table) {
        const std::string name = m.name;
        peer_->onMessage(name, [this, name](StpPeerFields& request, StpPeerFields* reply) {
            onServerMessage(name, request, reply);
        });
    }
}

// ---- Messages from the server (reader thread) ----

void FeSession::onServerMessage(const std::string& name, StpPeerFields& request, StpPeerFields* reply) {
    const Signature& sig = tables().fromServer.at(name);
    const SigValue in = sig_read(sig.request, request);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Messages and replies take their numbers from the same counter (see replyArrived), so any
        // two can be put in order. handling_ is the number of the message being handled and goes
        // along with each status it reports, for staleReport to judge.
        handling_ = ++arrived_;
    }
    // The branches below add the answer's fields here, and the end of the method writes them when
    // the server wants an answer.
    SigValue out = args({});
    // Each message as it arrives, unless the session was asked not to
    // print them: formatting a whole push costs more than reading it.
    const bool echo = options_.echoMessages;
    std::string line = !echo ? std::string() : "<- " + name + (in.members.empty() ? "" : " " + sig_format_members(in));
    if (name == "IsTargetSupported") {
        out.members.push_back(sig_int("result", 1));
    } else if (name == "GetSymAdr" || name == "GetExpVal") {
        const std::string word = in.textAt(name == "GetSymAdr" ? "name" : "exp");
        uint64_t value = 0;
        bool known = fe_parse_number(word, &value);
        if (!known) {
            // The server names no core: the program loaded last answers.
            std::lock_guard<std::mutex> lock(symbolsMutex_);
            const Symbols* table = symbolsFor(0);
            // The empty iterator only gives both arms of the conditional one type. It is not
            // compared with anything when there is no table, since the test of table comes first
            // in the next line.
            auto it = table ? table->byName.find(word) : std::map<std::string, uint64_t>::const_iterator{};
            known = table && it != table->byName.end();
            if (known) value = it->second;
        }
        // Added only when messages are echoed: line is empty otherwise, and a bare " -> unknown"
        // would be printed at the end of the method.
        if (echo) line += known ? " -> " + hex(value) : " -> unknown";
        // The two messages say "unknown" differently. GetSymAdr is answered with no result field
        // at all, while GetExpVal gets val 0 and result 0.
        if (name == "GetSymAdr") {
            if (known) out.members.push_back(sig_words64("result", value));
        } else {
            out.members = {sig_int("val", value), sig_int("result", known ? 1 : 0)};
        }
    } else if (name == "Query") {
        // The answer repeats the type and option of the question, 0 for each one missing, and
        // carries no further value.
        const SigValue* req = in.find("req");
        out.members.push_back(sig_record("val", {sig_int("type", req ? req->numberAt("type") : 0),
                                                 sig_int("opt", req ? req->numberAt("opt") : 0)}));
    } else if (name == "HostSysCall") {
        // The call is only put in the queue here and acknowledged at once. Carrying it out takes
        // requests of its own, which belong to the command thread; the program gets its return
        // value later, in HostDidSysCall.
        const SigValue* call = in.find("syscall");
        queueSyscall(static_cast<uint32_t>(in.numberAt("pid")), in.find("tcs_id"),
                     call ? call->ints : std::vector<uint64_t>{}, handling_);
        out.members.push_back(sig_int("result", 1));
    } else if (name == "StatusChangedEvent" || name == "TargetEvent") {
        // Printed before the status is noted, so that the message's line comes ahead of anything
        // the onStatusTold callback prints. The line is cleared at the end of this branch so that
        // it does not show twice.
        if (echo) say(line + "\n");
        const uint32_t pid = static_cast<uint32_t>(in.numberAt("pid"));
        const SigValue* xtra = in.find(name == "TargetEvent" ? "event" : "xtra");
        if (xtra) noteStatus(pid, in.find("tcs_id"), *xtra, handling_);
        if (xtra && name == "StatusChangedEvent") {
            const std::string status = status_name(static_cast<int32_t>(xtra->numberAt("which")));
            // Told statuses are kept without the prefix, so that an event's "StatHalted" and a
            // push's "Halted(serial=5)" both end up as "Halted", the form that a user types after
            // until.
            noteToldStatus(pid, status.rfind("Stat", 0) == 0 ? status.substr(4) : status);
        }
        // The last argument is the serial of a push. An event has none, so it passes 0.
        if (xtra && name == "StatusChangedEvent" && options_.onStatusTold) {
            const std::string status = status_name(static_cast<int32_t>(xtra->numberAt("which")));
            options_.onStatusTold(pid, status.rfind("Stat", 0) == 0 ? status.substr(4) : status,
                                  static_cast<int32_t>(xtra->numberAt("data.exit_status")), 0);
        }
        if (const SigValue* statuses = in.find("statuses")) {
            if (const SigValue* list = statuses->find("data")) {
                // One event may report several cores. Each report names its core by its tcs_id, so
                // the pid handed on is 0, and they share one arrival number, which staleReport
                // accepts for repeated reports of a core.
                for (const SigValue& report : list->members) {
                    if (const SigValue* x = report.find("xtra")) noteStatus(0, report.find("tcs_id"), *x, handling_);
                }
            }
        }
        line.clear();
    } else if (name == "InfoChanged") {
        noteChangedIds(in);
    } else if (name == "Push") {
        // The server's own entity, pushed at connection, tells its
        // capabilities as its description does; later pushes carry the
        // cores' statuses.
        if (const SigValue* array = in.find("entity_array")) {
            noteCapabilities(*array);
            notePushedStatuses(*array);
        }
    } else if (name == "ConsoleOutput") {
        // Passed on exactly as received, with no prefix and no newline added, since a program may
        // write one line in several pieces.
        say(in.textAt("data"));
        line.clear();
    } else if (name == "UserOutput" || name == "UserMessage" || name == "UserMessageToPid" ||
               name == "CommandResponse") {
        sayServerText(in.textAt("str"));
        line.clear();
    }
    if (!line.empty()) say(line + "\n");
    // reply is null when the server asked for no answer.
    if (reply) sig_write(sig.reply, out, *reply);
}

void FeSession::sayServerText(std::string text) {
    // A text that begins with a carriage return overwrites the line before
    // it on a console (the download's progress, sent again unchanged at
    // the end of each part): here each such line shows once, and a bare
    // carriage return not at all.
    const bool overwrites = !text.empty() && text[0] == '\r';
    // For example "\r40%  \r" loses its leading return here and its trailing blanks and return
    // below, and shows as "server: 40%". The same text again is dropped, and so is "\r  ", of
    // which nothing is left.
    if (overwrites) text.erase(0, 1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    if (overwrites && (text.empty() || text == lastOverwritingText_)) return;
    // An ordinary line empties the memory, so a progress text equal to the last one shows again
    // after it.
    lastOverwritingText_ = overwrites ? text : std::string();
    say(with_newline("server: " + text));
}

// Takes in one status of a core, from a message on the reader thread or from a reply on the
// command thread. A system call goes to the queue. Another status means that the core is past its
// call, so the remembered call is forgotten and an equal one later counts as new; a stale report
// must not do that.
void FeSession::noteStatus(uint32_t pid, const SigValue* tcsId, const SigValue& xtra, uint64_t arrival) {
    const int32_t code = static_cast<int32_t>(xtra.numberAt("which"));
    const SigValue* data = xtra.find("data");
    if (code == StatSysCall && data) {
        // queueSyscall locks stateMutex_ itself, so it is called before the lock below is taken;
        // the mutex is not recursive.
        if (const SigValue* call = data->find("syscall")) queueSyscall(pid, tcsId, call->ints, arrival);
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    const uint64_t core = coreNamed(pid, tcsId);
    if (!staleReport(core, arrival)) knownCalls_.erase(core);
}

// Tells whether something newer is already known of the core, and if not, records this arrival as
// the latest. With 12 on record, a report that arrived as 9 is stale, while 12 and 13 are taken;
// equal numbers pass because one message may tell of a core twice. A core not seen before starts
// at 0. The caller holds stateMutex_.
bool FeSession::staleReport(uint64_t core, uint64_t arrival) {
    uint64_t& latest = toldAt_[core];
    if (arrival < latest) return true;
    latest = arrival;
    return false;
}

void FeSession::queueSyscall(uint32_t pid, const SigValue* tcsId, const std::vector<uint64_t>& words,
                             uint64_t arrival) {
    // A queued call has at least its first word. serveOne relies on this when it reads args[0]
    // without a test.
    if (words.empty()) return;
    // The same call may be reported again (as a status and as a request,
    // or by each status check while it is held).
    std::string key;
    // The space before each number keeps different calls apart: the words 1 and 23 give " 1 23",
    // the words 12 and 3 give " 12 3". It also means that a key is never empty, so it cannot equal
    // the empty entry of a core without a known call.
    for (uint64_t w : words) key += " " + std::to_string(w);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A report older than the answer to the call's completion tells of
    // the call served, not of a next call with the same words.
    if (staleReport(coreNamed(pid, tcsId), arrival)) return;
    std::string& known = knownCalls_[coreNamed(pid, tcsId)];
    if (key == known) return;
    known = key;
    Syscall call;
    call.pid = pid;
    call.tcsId = tcsId ? *tcsId : no_id("tcs_id");
    // The id becomes a field of the requests that serve the call, where it must go by this name
    // whatever the record it came from called it.
    call.tcsId.name = "tcs_id";
    call.args = words;
    ++callsQueued_[pid];
    syscalls_.push_back(std::move(call));
}

// ---- Host system calls (command thread) ----

void FeSession::serveSyscalls() {
    // Serves queued calls, oldest first, until the queue is empty. serving_ makes a nested call
    // return at once; the outer loop then takes whatever was queued meanwhile. While calls are on
    // hold the queue just grows. A failed call does not stop the loop, but a lost connection does.
    if (serving_ || callService_ == CallService::hold) return;
    serving_ = true;
    for (;;) {
        Syscall call;
        {
            // The lock covers just the taking from the queue. serveOne sends requests whose
            // bookkeeping locks stateMutex_ again, and the reader thread needs it to note the
            // replies.
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (syscalls_.empty()) break;
            call = std::move(syscalls_.front());
            syscalls_.pop_front();
        }
        if (serveOne(call) == FeResult::Lost) break;
    }
    serving_ = false;
}

FeResult FeSession::serveOne(const Syscall& call) {
    // The low 32 bits of the first word tell which call it is. Words that the report does not
    // carry read as 0 through the helper below, so a short call does not index past its end.
    const uint64_t id = call.args[0] & 0xffffffffu;
    const auto word = [&call](size_t i) { return i < call.args.size() ? call.args[i] : 0; };
    uint64_t ret = 0;
    bool failed = false;
    if (id == kSyscallWrite) {
        // A longer write is cut to kMostBlock, and the program is told the cut length as its
        // return value: a write of 3 MiB prints and returns 1048576 bytes. A write to a descriptor
        // other than 1 and 2 fails, and one of length 0 succeeds without a read.
        const uint64_t fd = word(1), address = word(2), length = std::min(word(3), kMostBlock);
        if (fd != 1 && fd != 2) {
            failed = true;
        } else if (length) {
            SigValue reply;
            // Reads from the core that made the call, named by the call's own pid and id. The
            // session's pid_ may be another core by now.
            const FeResult r = request("ReadBlock", args({sig_int("pid", call.pid), call.tcsId, sig_int("space", 0),
                                                         sig_words64("start", address), sig_int("count", length),
                                                         sig_int("size", 1)}),
                                       &reply);
            if (r == FeResult::Lost) return r;
            const SigValue* data = reply.find("data");
            const SigValue* bytes = data ? data->find("data") : nullptr;
            std::string text;
            if (bytes) {
                for (uint64_t b : bytes->ints) text += static_cast<char>(b);
            }
            // The text is printed before the completion is sent, so it appears ahead of anything
            // that the program does once it goes on.
            failed = reply.numberAt("result") != 1;
            if (!failed) say(text);
            ret = length;
        }
    } else if ((id & 0xffff) == kSyscallExit) {
        // The status is shown as a signed 32-bit number: 0xffffffff prints as -1. The call is then
        // completed like the others, with the return value 0.
        say("program exit " + std::to_string(static_cast<int32_t>(word(1))) + "\n");
    } else {
        const char* named = syscall_identifier_name(id);
        say("fe-sim: system call " + (named ? std::string(named) : hex(id)) + " is not served here; answered as failed\n");
        failed = true;
    }
    // A failed call returns -1: all ones in ret64, its low 32 bits in ret, and err set to 1.
    if (failed) ret = ~0ull;
    SigValue ignored;
    const uint64_t core = coreNamed(call.pid, &call.tcsId);
    // The call stays known until the completion's answer arrives (the
    // core's next call may have the same words, and only what arrives
    // after that answer can tell of it).
    const SigValue done = args({sig_int("pid", call.pid), call.tcsId, sig_int("ret", ret & 0xffffffffu),
                                sig_int("ret64", ret), sig_int("err", failed ? 1 : 0)});
    // A message waiting to be joined goes ahead of the chosen way of serving, so this one
    // completion is sent once, together with that message.
    if (!joinedMessage_.empty()) return completeJoined(done, core);
    if (callService_ == CallService::twice) {
        return sendTogether({{"HostDidSysCall", done}, {"HostDidSysCall", done}}, core);
    }
    const FeResult r = sendTogether({{"HostDidSysCall", done}}, core);
    if (r != FeResult::Ok) return r;
    // The program has had time to make its next call, which it is not
    // told of before this second completion.
    if (callService_ == CallService::again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAgainAfterMs));
        // Sent as a plain request, not tied to the core as a completion. Its answer therefore
        // leaves the remembered call alone, which by now may be the program's next call and not
        // the one served.
        return request("HostDidSysCall", done, &ignored);
    }
    if (callService_ != CallService::late) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateAfterMs));
    // Four bytes at the call's third word, which for a write is its buffer. The read goes first in
    // the pair, so the repeated completion follows it directly.
    const SigValue read = args({sig_int("pid", call.pid), call.tcsId, sig_int("space", 0), sig_words64("start", word(2)),
                                sig_int("count", 4), sig_int("size", 1)});
    return sendTogether({{"ReadBlock", read}, {"HostDidSysCall", done}});
}

// Sends the completion and the waiting message in one write and keeps the reply to the second for
// takeJoinedReply. The completion must come first, because completionNumbered ties the first
// serial to the core. joinedMessage_ is emptied at the start, so a later call is completed in the
// usual way.
FeResult FeSession::completeJoined(const SigValue& done, uint64_t core) {
    const std::string message = joinedMessage_;
    joinedMessage_.clear();
    std::unique_ptr<STPMessage> completion = compose("HostDidSysCall", done);
    std::unique_ptr<STPMessage> joined = compose(message, joinedFields_);
    if (!completion || !joined) return FeResult::Failed;
    const std::vector<int32_t> serials = peer_->sendMessages(
        {completion.get(), joined.get()}, [this, core](const std::vector<int32_t>& s) { completionNumbered(core, s); });
    if (serials.size() != 2) {
        complain("fe-sim: the server closed the connection\n");
        return FeResult::Lost;
    }
    std::unique_ptr<STPMessage> answer;
    // The replies are awaited in the order sent, so answer ends up holding the last one, that of
    // the joined message. takeArrival runs before the test, which drops the arrival entry whether
    // or not the reply was found.
    for (const int32_t serial : serials) {
        answer = peer_->awaitReply(serial, options_.timeoutMs);
        takeArrival(serial);
        if (!answer) {
            complain("fe-sim: no reply within " + std::to_string(options_.timeoutMs) + " ms\n");
            return FeResult::Lost;
        }
    }
    StpPeerFields f(peer_.get(), answer.get());
    joinedReply_ = sig_read(tables().toServer.at(message).reply, f, message);
    joinedAnswered_ = true;
    return FeResult::Ok;
}

// Hands the reply of a joined message over once. False when none was answered since the last take,
// and then *reply is left as it was.
bool FeSession::takeJoinedReply(SigValue* reply) {
    if (!joinedAnswered_) return false;
    joinedAnswered_ = false;
    *reply = joinedReply_;
    return true;
}

// Sends several requests in one write and waits for the replies to all of them. completes names
// the core whose call the first message completes; without it no call is forgotten. If one message
// cannot be composed, nothing is sent.
FeResult FeSession::sendTogether(const std::vector<std::pair<std::string, SigValue>>& messages,
                                 std::optional<uint64_t> completes) {
    // In one write: the server has them all before it can have told of
    // any later call.
    std::vector<std::unique_ptr<STPMessage>> composed;
    std::vector<STPMessage*> sent;
    for (const auto& [name, fields] : messages) {
        composed.push_back(compose(name, fields));
        if (!composed.back()) return FeResult::Failed;
        // The pointers stay good while composed grows: the vector moves its unique_ptrs, not the
        // messages they own.
        sent.push_back(composed.back().get());
    }
    const std::vector<int32_t> serials = peer_->sendMessages(sent, [this, completes](const std::vector<int32_t>& s) {
        if (completes) completionNumbered(*completes, s);
    });
    if (serials.empty()) {
        complain("fe-sim: the server closed the connection\n");
        return FeResult::Lost;
    }
    // Each reply has the full timeout to itself, so two messages may take up to twice timeoutMs
    // before the session counts as lost.
    for (size_t i = 0; i < serials.size(); ++i) {
        const bool answered = peer_->awaitReply(serials[i], options_.timeoutMs) != nullptr;
        takeArrival(serials[i]);
        if (!answered) {
            complain("fe-sim: no reply to " + messages[i].first + " within " + std::to_string(options_.timeoutMs) +
                     " ms\n");
            return FeResult::Lost;
        }
    }
    return FeResult::Ok;
}

// Remembers that the answer to the first serial ends the core's call. replyArrived looks for this
// entry just once, when the answer comes, so it has to be made by then; that is why the serials
// come through a callback of the send and not from its return value. An empty list means that
// nothing was sent.
void FeSession::completionNumbered(uint64_t core, const std::vector<int32_t>& serials) {
    if (serials.empty()) return;
    std::lock_guard<std::mutex> lock(stateMutex_);
    completions_[serials.front()] = core;
}

// Gives each reply its arrival number as it comes in, not when a command gets round to reading it,
// so a status inside the reply can be set against messages that came before or after. When the
// reply answers a completion, the core's known call is forgotten and older reports of the core
// become stale, in one step under the lock.
void FeSession::replyArrived(const STPMessage& reply) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const uint64_t arrival = ++arrived_;
        replyArrivals_[reply.inReplyTo] = arrival;
        // Replies no one waits for (posted requests) are not kept long.
        if (replyArrivals_.size() > kMostReplyArrivals) replyArrivals_.erase(replyArrivals_.begin());
        const auto completed = completions_.find(reply.inReplyTo);
        if (completed != completions_.end()) {
            // Whatever arrives from now on tells of the core after its
            // call: a call with the same words is its next call.
            knownCalls_.erase(completed->second);
            toldAt_[completed->second] = arrival;
            completions_.erase(completed);
        }
    }
    // Called after the lock is released, so the callback may ask the session for things that need
    // stateMutex_.
    if (options_.onReply) options_.onReply();
}

// Takes the arrival number of a reply out of the map. An unknown serial gives 0, which staleReport
// treats as older than anything already told of a core.
uint64_t FeSession::takeArrival(int32_t serial) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = replyArrivals_.find(serial);
    if (it == replyArrivals_.end()) return 0;
    const uint64_t arrival = it->second;
    replyArrivals_.erase(it);
    return arrival;
}

// ---- Requests ----

FeResult FeSession::request(const std::string& message, const SigValue& fields, SigValue* reply) {
    const Signature& sig = tables().toServer.at(message);
    // The reply is read only when an answer came. After Failed or Lost, *reply still holds what
    // the caller put there, so callers look at the result first.
    const FeResult r = request(message, fields, [&](StpPeerFields& f) { *reply = sig_read(sig.reply, f, message); });
    // These two answer a status, which the session words itself; the
    // others answer 1 for success.
    const SigValue* result = reply->find("result");
    if (r == FeResult::Ok && result && result->number != 1 && message != "CheckStatus" && message != "DoSingleStep") {
        // run compares this count before and after a command, to tell a refusal by the server from
        // a command that failed on its own, such as a wrong usage.
        ++refused_;
    }
    return r;
}

FeResult FeSession::request(const std::string& message, const SigValue& fields,
                            const std::function<void(StpPeerFields&)>& readReply) {
    const Signature& sig = tables().toServer.at(message);
    // A serial of 0 means that nothing went out. Then either the connection is gone, which ends
    // the session, or the server does not take this message, which fails just this command.
    const int32_t serial = peer_->send(message, kReplyWanted, [&](StpPeerFields& f) { sig_write(sig.request, fields, f); });
    if (!serial) {
        if (!peer_->alive()) {
            complain("fe-sim: the server closed the connection\n");
            return FeResult::Lost;
        }
        say("error: the server does not take " + message + "\n");
        return FeResult::Failed;
    }
    // The wait goes in looks of 20 ms up to this deadline, so a closed connection is noticed soon
    // and not after the whole timeout. Once the peer is no longer alive there is one last look,
    // without waiting, for a reply that was read before the close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeoutMs);
    std::unique_ptr<STPMessage> answer;
    for (;;) {
        // Whether the connection lives is asked before the look for the
        // reply: a reply read just before the close is then found, not
        // taken for lost (a server answers its Quit and closes at once).
        const bool alive = peer_->alive();
        if ((answer = peer_->awaitReply(serial, alive ? 20 : 0))) break;
        if (!alive) {
            complain("fe-sim: the server closed the connection while " + message + " waited for its reply\n");
            return FeResult::Lost;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            complain("fe-sim: no reply to " + message + " within " + std::to_string(options_.timeoutMs) +
                " ms: the server is silent\n");
            return FeResult::Lost;
        }
    }
    const uint64_t arrival = takeArrival(serial);
    // A load that went ahead in the background and has answered meanwhile
    // is told first: its answer came before this one's.
    collectBackgroundLoad(0);
    // The arrival of the reply just read. checkStatus and cmdStep pass it on with the status they
    // find in the reply, so that the status is as old as the reply itself.
    answerArrival_ = arrival;
    StpPeerFields f(peer_.get(), answer.get());
    readReply(f);
    return FeResult::Ok;
}

// Takes the answer of a load sent with &, waiting at most ms; 0 just looks. backgroundLoad_ is the
// serial of that load, 0 when there is none, and is cleared before the answer is told, so it is
// told once. True means that the answer came, not that the load worked.
bool FeSession::collectBackgroundLoad(int32_t ms) {
    if (backgroundLoad_ == 0) return false;
    std::unique_ptr<STPMessage> answer = peer_->awaitReply(backgroundLoad_, ms);
    if (!answer) return false;
    backgroundLoad_ = 0;
    StpPeerFields f(peer_.get(), answer.get());
    const SigValue reply = sig_read(tables().toServer.at("LoadUserProgram").reply, f, "LoadUserProgram");
    static_cast<void>(loadAnswered(reply));
    return true;
}

// Tells the outcome of a load, in the foreground or the background, and on success moves the
// session to the core the server chose. A pid of 0 in the reply leaves pid_ and the symbols as
// they are.
FeResult FeSession::loadAnswered(const SigValue& reply) {
    const SigValue* id = reply.find("new_tcs_id");
    const uint32_t loaded = static_cast<uint32_t>(reply.numberAt("new_pid"));
    say("load: result " + std::to_string(reply.numberAt("result")) + ", pid " + std::to_string(loaded) +
        (id ? ", " + sig_format(*id) : "") + "\n");
    if (reply.numberAt("result") != 1) return FeResult::Failed;
    // Later commands name the core the program went to.
    if (loaded && loaded != pid_) {
        pid_ = loaded;
        say("pid " + std::to_string(pid_) + "\n");
    }
    // The symbols were read before the server named its core, so they may sit under another pid.
    // The table in slot 0 is copied to the core that got the program.
    if (loaded) {
        std::lock_guard<std::mutex> lock(symbolsMutex_);
        if (symbols_.count(0)) symbols_[loaded] = symbols_[0];
    }
    return FeResult::Ok;
}

// Sends a request without waiting for its reply, which will only be noted by replyArrived. True
// says that it was sent, not that the server accepted it.
bool FeSession::post(const std::string& message, const SigValue& fields) {
    const Signature& sig = tables().toServer.at(message);
    return peer_->send(message, kReplyWanted, [&](StpPeerFields& f) { sig_write(sig.request, fields, f); }) != 0;
}

void FeSession::close(bool reset) { peer_->close(reset); }

// Builds a request without sending it, for the places that put several in one write. Callers test
// the result for null.
std::unique_ptr<STPMessage> FeSession::compose(const std::string& message, const SigValue& fields) {
    const Signature& sig = tables().toServer.at(message);
    return peer_->compose(message, kReplyWanted, [&](StpPeerFields& f) { sig_write(sig.request, fields, f); });
}

// Reads the symbols of an ELF file and makes them both the table of pid and the one for cores
// without their own. The file is read before the lock is taken, so the reader thread can go on
// resolving names meanwhile. On failure the tables stay as they were.
bool FeSession::loadSymbols(const std::string& path, uint32_t pid) {
    ElfImage image;
    std::string error;
    if (!elf_load_file(path, &image, &error)) {
        say("error: " + path + ": " + error + "\n");
        return false;
    }
    say("symbols: " + std::to_string(image.symbols.size()) + " from " + path + "\n");
    Symbols table{std::move(image.symbols), image.machine == kMachineArm};
    std::lock_guard<std::mutex> lock(symbolsMutex_);
    // The copy for the core has to come before the move, which empties table. With pid 0 there is
    // just the common slot.
    if (pid) symbols_[pid] = table;
    symbols_[0] = std::move(table);
    return true;
}

// A core's own table, else the one loaded last, else null. The caller holds symbolsMutex_ for as
// long as it uses the pointer, since a load on the other thread may replace the table.
const FeSession::Symbols* FeSession::symbolsFor(uint32_t pid) const {
    auto it = symbols_.find(pid);
    if (it == symbols_.end()) it = symbols_.find(0);
    return it == symbols_.end() ? nullptr : &it->second;
}

// Takes a number first, so a symbol whose name also reads as a number cannot be reached by name.
// With codeAddress, bit 0 of a symbol on 32-bit ARM is cleared: a Thumb function with the value
// 0x8001 gives 0x8000 for a breakpoint. Numbers typed by the user are used as they are, and so are
// symbols for read and write.
bool FeSession::resolveAddress(const std::string& word, uint64_t* address, bool codeAddress) {
    if (fe_parse_number(word, address)) return true;
    std::lock_guard<std::mutex> lock(symbolsMutex_);
    const Symbols* table = symbolsFor(pid_);
    auto it = table ? table->byName.find(word) : std::map<std::string, uint64_t>::const_iterator{};
    if (!table || it == table->byName.end()) return false;
    *address = codeAddress && table->armCode ? it->second & ~1ull : it->second;
    return true;
}

// The name of a symbol that starts exactly at the address; an address further inside a function
// gives an empty text. Bit 0 is ignored on 32-bit ARM, so a symbol of value 0x8001 is found for
// 0x8000. Of several names the first in byte order wins, which keeps the output the same from run
// to run.
std::string FeSession::symbolAt(uint32_t pid, uint64_t address) {
    std::lock_guard<std::mutex> lock(symbolsMutex_);
    const Symbols* table = symbolsFor(pid);
    if (!table) return "";
    std::string found;
    for (const auto& [name, value] : table->byName) {
        const uint64_t at = table->armCode ? value & ~1ull : value;
        // Not mapping symbols ($a, $d) nor file names.
        if (at != address || name.empty() || name[0] == '$' || name.find('.') != std::string::npos) continue;
        if (found.empty() || name < found) found = name;
    }
    return found;
}

// ---- Commands ----

namespace {

const char* const kHelp =
    "commands: connect, info, regs, reg NAME[=VALUE], read ADDR LEN, write ADDR HEX, load ELF [&],\n"
    "          await, kill, detach [run], reset [0|1|2], break ADDR|SYMBOL, delete [ADDR|SYMBOL], run,\n"
    "          step, halt, status,\n"
    "          wait [any] [MS], cmd \"script line\", pid [N], cores, run all, halt all, step all,\n"
    "          follow [halts] [check] [MS], calls hold|serve|drop|twice|again|late, sleep MS, ports, help, quit,\n"
    "          until push PID|any NAME [MS], until status PID NAME [MS], until call PID [MS],\n"
    "          until changes ADDR LEN [MS], until file PATH [MS]\n"
    "The commands of one core name the session's pid: 0 (the server's choice) until pid N\n"
    "or load (which takes the pid the server loaded on) sets it; pid alone shows it.\n"
    "load ELF & sends the load and goes on without its answer, which is told when it comes\n"
    "(before the answer of a later request); await waits for it. kill ends the program,\n"
    "detach leaves it (detach run lets it run on). reset resets the session's core: 0 (the\n"
    "default) and 2 leave it halted, 1 runs it.\n"
    "cores lists every core's pid, name and status; run all, halt all and step all act on\n"
    "every core together (halt all waits, bounded, until none runs); wait any waits for the\n"
    "first stop of any core that has not been shown yet, and says which core.\n"
    "follow resumes every core together, serving system calls as pushes tell them, whenever\n"
    "a push tells that the target stopped, until every core's program has ended (bounded by\n"
    "MS, 60000 unless given); with halts it halts a core at random 0-20 ms after each resume,\n"
    "with check it compares each core's last push with its status once the pushes settle.\n"
    "calls hold leaves the target's system calls unserved (queued) until calls serve serves them,\n"
    "or calls drop forgets them and serves the later ones; calls twice sends each completion twice,\n"
    "in one write, and calls again sends it again 50 ms after the first was answered; calls late\n"
    "sends it again 150 ms after, in one write with a read of the call's buffer.\n"
    "until waits for an event, not a time: push for the server to tell, unasked, that the core\n"
    "(any core) has status NAME (Running, ExecBreak, Exited, SysCall, ExecDone, Halted), during\n"
    "the last command before the untils or the one before it (from its end if an until);\n"
    "status for the core's status, asked again and again, to be NAME; call for the core to\n"
    "wait in a system call; changes for LEN bytes at ADDR, read again and again, to differ\n"
    "from their first read; file for the file PATH to exist (made by whoever drives the test, to\n"
    "say \"go on\").\n";

}  // namespace

// Maps the first word of a command to its handler. A handler gets the whole line with the verb
// still at index 0, so arguments start at 1; kill and detach share cmdEnd, which tells them apart
// by that verb.
const FeSession::CommandTable& FeSession::commands() {
    using Words = std::vector<std::string>;
    static const CommandTable table = {
        {"connect", [](FeSession& s, const Words&) { return s.cmdConnect(); }},
        {"info", [](FeSession& s, const Words&) { return s.cmdInfo(); }},
        {"regs", [](FeSession& s, const Words&) { return s.cmdRegs(); }},
        {"reg", [](FeSession& s, const Words& w) { return s.cmdReg(w); }},
        {"read", [](FeSession& s, const Words& w) { return s.cmdRead(w); }},
        {"write", [](FeSession& s, const Words& w) { return s.cmdWrite(w); }},
        {"load", [](FeSession& s, const Words& w) { return s.cmdLoad(w); }},
        {"break", [](FeSession& s, const Words& w) { return s.cmdBreak(w); }},
        {"delete", [](FeSession& s, const Words& w) { return s.cmdDelete(w); }},
        {"run", [](FeSession& s, const Words& w) { return s.cmdRun(w); }},
        {"step", [](FeSession& s, const Words& w) { return s.cmdStep(w); }},
        {"halt", [](FeSession& s, const Words& w) { return s.cmdHalt(w); }},
        {"await", [](FeSession& s, const Words& w) { return s.cmdAwait(w); }},
        {"kill", [](FeSession& s, const Words& w) { return s.cmdEnd(w); }},
        {"detach", [](FeSession& s, const Words& w) { return s.cmdEnd(w); }},
        {"reset", [](FeSession& s, const Words& w) { return s.cmdReset(w); }},
        {"cores", [](FeSession& s, const Words&) { return s.cmdCores(); }},
        {"status", [](FeSession& s, const Words&) { return s.cmdStatus(); }},
        {"wait", [](FeSession& s, const Words& w) { return s.cmdWait(w); }},
        {"sleep", [](FeSession& s, const Words& w) { return s.cmdSleep(w); }},
        {"until", [](FeSession& s, const Words& w) { return s.cmdUntil(w); }},
        {"follow", [](FeSession& s, const Words& w) { return s.cmdFollow(w); }},
        {"calls", [](FeSession& s, const Words& w) { return s.cmdCalls(w); }},
        {"ports", [](FeSession& s, const Words&) { return s.cmdPorts(); }},
        {"cmd", [](FeSession& s, const Words& w) { return s.cmdDirect(w); }},
        {"quit", [](FeSession& s, const Words&) { return s.cmdQuit(); }},
        {"pid", [](FeSession& s, const Words& w) { return s.cmdPid(w); }},
        {"help",
         [](FeSession& s, const Words&) {
             s.say(kHelp);
             return FeResult::Ok;
         }},
    };
    return table;
}

bool FeSession::isCommand(const std::string& verb) { return commands().count(verb) != 0; }

const char* FeSession::helpText() { return kHelp; }

// Runs one command, which must have at least one word, and then serves the system calls queued up
// to now. Unknown verbs count as Failed, not as a reason to stop.
FeResult FeSession::run(const FeCommand& command) {
    const std::vector<std::string>& w = command.words;
    const auto it = commands().find(w.front());
    FeResult r = FeResult::Failed;
    sawFailure_ = false;
    // Taken before the handler runs, so a higher count afterwards means that the server refused
    // something during this command. Together with sawFailure_ this decides whether the hint about
    // a missing connection is printed.
    const uint64_t refusedBefore = refused_;
    markToldStatuses(w.front() == "until");
    if (it == commands().end()) {
        say("error: unknown command \"" + w.front() + "\" (help lists them)\n");
    } else {
        r = it->second(*this, w);
    }
    // The server answers failure to every request before the connection:
    // say so, rather than leave a bare result 0.
    if (connection_ != Connection::Made && w.front() != "connect" &&
        (sawFailure_ || (r == FeResult::Failed && refused_ != refusedBefore))) {
        say(connection_ == Connection::NotAsked
                ? "error: the session is not connected to the target yet: connect first\n"
                : "error: the session is not connected to the target: the connect failed (the messages above say why)\n");
    }
    // Left out after Lost and End, when there is no server to answer. This is also what serves the
    // calls held so far, right after "calls serve" has changed the mode.
    if (r == FeResult::Ok || r == FeResult::Failed) serveSyscalls();
    if (w.front() == "until") untilEnded();
    return r;
}

// Runs a script and returns 0 when everything worked, 1 when some command failed, 2 when the
// connection was lost. A failed command does not stop the script, and a later success does not
// clear the 1. After quit the remaining commands are not run, and the status so far is returned.
int FeSession::runAll(const std::vector<FeCommand>& commands) {
    int status = 0;
    for (const FeCommand& c : commands) {
        std::string text;
        for (const std::string& word : c.words) text += (text.empty() ? "" : " ") + word;
        say("> " + text + "\n");
        const FeResult r = run(c);
        if (r == FeResult::End) return status;
        if (r == FeResult::Lost) return 2;
        if (r == FeResult::Failed) status = 1;
    }
    return status;
}

// Builds the front end's own entity, a debugger with its list of yes-or-no capabilities.
// cmdConnect sends it twice, with the connection and with the first request for the target's
// description, so both tell the server the same options.
SigValue FeSession::frontEndEntities() const {
    // What a present-day front end announces; the run-control items are
    // options, so that a session can be an older front end.
    const std::pair<const char*, bool> items[] = {
        {"DBG_AsyncStatusSupport", options_.asyncStatus},
        {"DBG_SupportsRunControlGroups", options_.runControlGroups},
        {"DBG_SupportsMemoryOperationErrorMessage", true},
        {"DBG_Supports64BitHostIOReturn", true},
        {"DBG_Supports4To8ByteSignExtension", true},
        {"DBG_SupportsRMPInfo", true},
        {"DBG_SupportsCoreLookup", true},
        {"DBG_CpuTypeUpdateFix", true},
    };
    std::vector<SigValue> bools;
    for (const auto& [name, on] : items) bools.push_back(sig_record("", {sig_text("name", name), sig_int("value", on)}));
    SigValue debugger = sig_record("", {sig_tcs_id("tcs_id", 1, TCS_ENTITY_TYPE_DEBUGGER, 0), no_id("parent_tcs_id"),
                                        sig_int("update", 0), sig_int("death", 0), sig_list("bool_items", bools)});
    return sig_record("korva_entity_array", {sig_list("entities", {debugger})});
}

FeResult FeSession::cmdConnect() {
    SigValue reply;
    FeResult r = request("GetConnectionErrors", args({frontEndEntities()}), &reply);
    if (r != FeResult::Ok) return r;
    const std::string errors = reply.textAt("error_strings");
    const uint64_t result = reply.numberAt("result");
    say("connect: result " + std::to_string(result) + (errors.empty() ? "" : ", errors: " + errors) + "\n");
    // A result of 1 that comes with an error text still counts as a failed connect. The state is
    // kept for run, which explains later failures by it.
    connection_ = result == 1 && errors.empty() ? Connection::Made : Connection::Failed;
    if (connection_ != Connection::Made) return FeResult::Failed;
    // As a front end does next: the target's description, which also
    // takes the capabilities in (memory error texts, run-control groups).
    SigValue info;
    // Only a lost connection matters here. If the description is not to be had, the connect has
    // still succeeded, just without news of the server's capabilities.
    r = request("GetTargetInformation", args({frontEndEntities(), sig_record("tcs_id_array", {})}), &info);
    if (r == FeResult::Lost) return r;
    if (const SigValue* array = info.find("entity_array")) noteCapabilities(*array);
    return FeResult::Ok;
}

// Reads two things out of an entity list: whether asynchronous status is in use, which makes wait
// look at all the cores, and the ports of the server's services. It runs on the reader thread for
// a push and on the command thread for a reply. Lists that are missing are passed over.
void FeSession::noteCapabilities(const SigValue& entityArray) {
    // With asynchronous status the server runs the cores as one target.
    const SigValue* entities = entityArray.find("entities");
    for (size_t i = 0; entities && i < entities->members.size(); ++i) {
        const SigValue* items = entities->members[i].find("bool_items");
        for (size_t k = 0; items && k < items->members.size(); ++k) {
            const SigValue& item = items->members[k];
            if (item.textAt("name") == "RMT_AsyncStatusSupport") asyncStatusInUse_ = item.numberAt("value") != 0;
        }
        // The server's own entity carries the ports of its local services
        // as 32-bit items named "..Port". It tells them once, in a push or a
        // description; a later description may leave out what it told.
        const SigValue* id = entities->members[i].find("tcs_id");
        const SigValue* numbers = entities->members[i].find("uint32_items");
        if (!id || id->idType != TCS_ENTITY_TYPE_REMOTE || !numbers) continue;
        for (const SigValue& item : numbers->members) {
            const std::string name = item.textAt("name");
            // Matches names that end in "Port". Entries are added or replaced but not removed, so
            // a port told earlier stays known when a later description leaves it out.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, "Port") != 0) continue;
            std::lock_guard<std::mutex> lock(stateMutex_);
            serverPorts_[name] = item.numberAt("value");
        }
    }
}

// Takes the cores' statuses out of a push, on the reader thread. Entities that are not threads are
// skipped, as are those without text items; the number of a thread's id serves as its pid.
void FeSession::notePushedStatuses(const SigValue& entityArray) {
    const SigValue* entities = entityArray.find("entities");
    for (size_t i = 0; entities && i < entities->members.size(); ++i) {
        const SigValue& entity = entities->members[i];
        const SigValue* id = entity.find("tcs_id");
        const SigValue* items = entity.find("string_items");
        if (!id || id->idType != TCS_ENTITY_TYPE_THREAD || !items) continue;
        const uint32_t pid = static_cast<uint32_t>(id->number);
        {
            // Which core holds this one frozen: a whole entity (not an
            // update) without the item says none does.
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Done before the items are read, so an item in this same entity can set the value
            // again. An update leaves the old value standing.
            if (entity.numberAt("update") == 0) frozenBy_.erase(pid);
        }
        for (const SigValue& item : items->members) {
            if (item.textAt("name") == "THR_FrozenCausedBy") {
                std::lock_guard<std::mutex> lock(stateMutex_);
                frozenBy_[pid] = item.textAt("value");
            }
            if (item.textAt("name") != "THR_StatusStr") continue;
            // "Halted(serial=5)": the status's name, then the push's serial.
            const std::string text = item.textAt("value");
            const size_t serial = text.find("serial=");
            bool fresh = false;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                PushedStatus& pushed = pushedStatuses_[pid];
                // In "Halted(serial=5)" the word is found at index 7, and 7 more skip "serial=",
                // so the number is read at index 14 and gives 5. A text without a serial gets 0,
                // which is not above any recorded serial and so does not count as fresh.
                const uint64_t number =
                    serial == std::string::npos ? 0 : std::strtoull(text.c_str() + serial + 7, nullptr, 10);
                // An entity pushed again for another item tells no new status.
                fresh = number > pushed.serial;
                // Cuts at the first parenthesis, "Halted" in the example; a text without one is
                // kept whole, because find then returns npos.
                pushed.name = text.substr(0, text.find('('));
                pushed.serial = number;
                pushed.text = text;
                pushed.arrival = handling_;
            }
            // From here on the lock is released, so the calls and the callback below can lock
            // stateMutex_ themselves. They run for a fresh status only, which keeps a repeated
            // push from being told twice.
            if (fresh) noteToldStatus(pid, text.substr(0, text.find('(')));
            if (fresh && callsFromPushes_) notePushedCall(pid, text, handling_);
            if (fresh && options_.onStatusTold) {
                // The exit status, when there is one, stands right after the 12 characters of
                // "exit_status=". The serial is read again without a test: a fresh status has a
                // number above 0, so "serial=" was found.
                const size_t exit = text.find("exit_status=");
                options_.onStatusTold(pid, text.substr(0, text.find('(')),
                                      exit == std::string::npos ? 0 : std::strtoll(text.c_str() + exit + 12, nullptr, 10),
                                      std::strtoull(text.c_str() + serial + 7, nullptr, 10));
            }
        }
    }
}

// Goes by the core's latest push alone: true while that push says SysCall, even if the call has
// been completed and no newer push has come. The arrival lets the caller judge its age and may be
// null; *text is written only when the answer is true.
bool FeSession::callPushedUnserved(uint32_t pid, std::string* text, uint64_t* arrival) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = pushedStatuses_.find(pid);
    if (it == pushedStatuses_.end() || it->second.name != "SysCall") return false;
    *text = it->second.text;
    if (arrival) *arrival = it->second.arrival;
    return true;
}

// Returns a copy, as the reader thread may change the entry once the lock is gone. A core that no
// push has named gives a default entry.
FeSession::PushedStatus FeSession::pushedStatus(uint32_t pid) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = pushedStatuses_.find(pid);
    return it == pushedStatuses_.end() ? PushedStatus{} : it->second;
}

// Waits until the latest push of each listed core has the status, with a serial above after.
// Passing the serial seen before a request keeps an old push from counting as its effect. All
// cores must fit at the same look, and a status that a newer push has already replaced is not
// found. An empty list is fulfilled at once.
bool FeSession::awaitPushedStatus(const std::vector<uint32_t>& pids, const std::string& status, int32_t ms,
                                  uint64_t after) {
    return peer_->awaitHandled(
        [&] {
            for (uint32_t pid : pids) {
                const PushedStatus pushed = pushedStatus(pid);
                if (pushed.name != status || pushed.serial <= after) return false;
            }
            return true;
        },
        ms);
}

FeResult FeSession::cmdInfo() {
    SigValue reply;
    FeResult r = request("GetServerInfo", args({sig_int("protocolRev", 1), sig_int("connectionMode", 0)}), &reply);
    if (r != FeResult::Ok) return r;
    const SigValue* info = reply.find("server_info");
    std::string flags;
    if (info) {
        for (const SigValue& m : info->members) {
            // The server's yes-or-no fields are its one-byte integers. Those that are not 0 are
            // listed by field name, so a flag added to the signature shows up without a change
            // here.
            if (m.kind == SigKind::Int && m.width == 1 && m.number) flags += " " + m.name;
        }
    }
    say("server: name \"" + fixed_text(info ? info->find("name") : nullptr) + "\", prompt \"" +
        fixed_text(info ? info->find("prompt") : nullptr) + "\", version " + hex(reply.numberAt("server_info.version")) +
        ", target " + hex(reply.numberAt("server_info.target_id")) + ", board pid " +
        std::to_string(reply.numberAt("tcs_server_info.board_pid")) + "\n");
    if (!flags.empty()) say("server does:" + flags + "\n");
    r = request("GetCpuList", args({}), &reply);
    if (r != FeResult::Ok) return r;
    const SigValue* list = reply.find("list");
    const SigValue* cpus = list ? list->find("list") : nullptr;
    for (size_t i = 0; cpus && i < cpus->members.size(); ++i) {
        const SigValue& c = cpus->members[i];
        // A core is its pid, as everywhere in the session.
        const std::string desc = c.textAt("desc");
        say("pid " + std::to_string(c.numberAt("processId")) + ": " + c.textAt("name") +
            (c.numberAt("bigEndian") ? " big-endian" : "") + (desc.empty() || desc == c.textAt("name") ? "" : " (" + desc + ")") +
            "\n");
    }
    return FeResult::Ok;
}

FeResult FeSession::cmdRead(const std::vector<std::string>& w) {
    uint64_t address = 0, length = 0;
    if (w.size() == 3 && !resolveAddress(w[1], &address)) {
        say("error: no symbol or address \"" + w[1] + "\"\n");
        return FeResult::Failed;
    }
    if (w.size() != 3 || !fe_parse_number(w[2], &length) || !length || length > kMostBlock) {
        say("usage: read ADDR LEN (LEN 1 to " + std::to_string(kMostBlock) + ")\n");
        return FeResult::Failed;
    }
    std::vector<uint64_t> b;
    const FeResult r = readBytes(address, length, &b);
    if (r != FeResult::Ok) return r;
    // Prints 16 bytes to a row: a read of 20 bytes at 0x1000 gives a full row at 00001000 and one
    // of four bytes at 00001010. Bytes outside 0x20 to 0x7e show as dots in the text column.
    for (size_t row = 0; row < b.size(); row += 16) {
        char head[32];
        std::snprintf(head, sizeof head, "%08llx:", static_cast<unsigned long long>(address + row));
        std::string hexPart = head, ascii;
        for (size_t i = row; i < row + 16 && i < b.size(); ++i) {
            char x[4];
            std::snprintf(x, sizeof x, " %02x", static_cast<unsigned>(b[i] & 0xff));
            hexPart += x;
            ascii += b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '.';
        }
        say(hexPart + "  " + ascii + "\n");
    }
    return FeResult::Ok;
}

// Reads memory of the session's core, one byte in each element of *bytes. A refusal by the server
// is told here, so callers just pass the result on. *bytes is written on success only, and is
// empty if the reply has no data.
FeResult FeSession::readBytes(uint64_t address, uint64_t length, std::vector<uint64_t>* bytes) {
    SigValue reply;
    const FeResult r = request("ReadBlock",
                               args({sig_int("pid", pid_), no_id("tcs_id"), sig_int("space", 0), sig_words64("start", address),
                                     sig_int("count", length), sig_int("size", 1)}),
                               &reply);
    if (r != FeResult::Ok) return r;
    if (reply.numberAt("result") != 1) {
        say("error: read at " + hex(address) + " failed: " + reply.textAt("error_message") + " (result " +
            std::to_string(reply.numberAt("result")) + ")\n");
        return FeResult::Failed;
    }
    const SigValue* data = reply.find("data");
    const SigValue* read = data ? data->find("data") : nullptr;
    *bytes = read ? read->ints : std::vector<uint64_t>{};
    return FeResult::Ok;
}

FeResult FeSession::cmdWrite(const std::vector<std::string>& w) {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
    // The address is resolved only when the number of words is right, so a wrong count leads to
    // the usage text below and not to a complaint about a symbol.
    if (w.size() == 3 && !resolveAddress(w[1], &address)) {
        say("error: no symbol or address \"" + w[1] + "\"\n");
        return FeResult::Failed;
    }
    if (w.size() != 3 || !fe_parse_hex_bytes(w[2], &bytes) || bytes.size() > kMostBlock) {
        say("usage: write ADDR HEXBYTES\n(the bytes in memory order, lowest address first: 64000000 writes "
            "100 as a little-endian 32-bit word)\n");
        return FeResult::Failed;
    }
    SigValue reply;
    const std::vector<uint64_t> values(bytes.begin(), bytes.end());
    const FeResult r = request("WriteBlock",
                               args({sig_int("pid", pid_), no_id("tcs_id"), sig_int("space", 0), sig_words64("start", address),
                                     sig_int("count", bytes.size()), sig_int("size", 1),
                                     sig_record("buf", {sig_ints("data", values, 1)})}),
                               &reply);
    if (r != FeResult::Ok) return r;
    if (reply.numberAt("result") != 1) {
        say("error: write at " + hex(address) + " failed: " + reply.textAt("error_message") + "\n");
        return FeResult::Failed;
    }
    say("wrote " + std::to_string(bytes.size()) + " bytes at " + hex(address) + "\n");
    return FeResult::Ok;
}

// The local starts as the present pid, so the bare command sets it to itself and shows it. A new
// number only has to fit 32 bits; the server is not asked whether such a core exists.
FeResult FeSession::cmdPid(const std::vector<std::string>& w) {
    uint64_t pid = pid_;
    if (w.size() > 2 || (w.size() == 2 && (!fe_parse_number(w[1], &pid) || pid > 0xffffffffu))) {
        say("usage: pid [N]\n");
        return FeResult::Failed;
    }
    pid_ = static_cast<uint32_t>(pid);
    say("pid " + std::to_string(pid_) + "\n");
    return FeResult::Ok;
}

FeResult FeSession::cmdLoad(const std::vector<std::string>& w) {
    const bool background = w.size() == 3 && w[2] == "&";
    if (w.size() != 2 && !background) {
        say("usage: load ELF [&]\n");
        return FeResult::Failed;
    }
    if (background && backgroundLoad_ != 0) {
        say("error: a load already goes on in the background (await it)\n");
        return FeResult::Failed;
    }
    // The result is not looked at: symbols that cannot be read are told, and the load is sent all
    // the same. The new symbols are in force from here on, before the server has answered.
    loadSymbols(w[1], pid_);
    const SigValue fields =
        args({sig_text("filename", w[1]), sig_text("args", ""), sig_words64("stack_ptr", kNoAddress),
              sig_int("pid", pid_), no_id("tcs_id"), sig_words64("textbase", 0), sig_words64("database", 0),
              sig_int("flags", 0)});
    if (background) {
        // The request goes out; its answer is told when it comes.
        const Signature& sig = tables().toServer.at("LoadUserProgram");
        // Only the serial is kept. The answer is picked up by a later request or by await, both
        // through collectBackgroundLoad, and until then a second background load is turned away.
        backgroundLoad_ =
            peer_->send("LoadUserProgram", kReplyWanted, [&](StpPeerFields& f) { sig_write(sig.request, fields, f); });
        if (backgroundLoad_ == 0) {
            say("error: the load could not be sent\n");
            return peer_->alive() ? FeResult::Failed : FeResult::Lost;
        }
        say("load: sent, going on\n");
        return FeResult::Ok;
    }
    SigValue reply;
    const FeResult r = request("LoadUserProgram", fields, &reply);
    if (r != FeResult::Ok) return r;
    return loadAnswered(reply);
}

// Waits for the answer of a load sent with &. Nothing to wait for is no error, and a load that the
// server refused still ends the wait with Ok, after its result has been told. No answer in time
// counts as a lost session.
FeResult FeSession::cmdAwait(const std::vector<std::string>& w) {
    if (w.size() != 1) {
        say("usage: await\n");
        return FeResult::Failed;
    }
    if (backgroundLoad_ == 0) {
        say("await: no load in the background\n");
        return FeResult::Ok;
    }
    if (collectBackgroundLoad(options_.timeoutMs)) return FeResult::Ok;
    say("fe-sim: no answer to the background load within " + std::to_string(options_.timeoutMs) + " ms\n");
    return FeResult::Lost;
}

FeResult FeSession::cmdEnd(const std::vector<std::string>& w) {
    // Terminates the session's program, or detaches from it and lets the
    // core stand.
    const std::string& verb = w.front();
    const bool kill = verb == "kill";
    // detach run lets the program run on (fCont 1).
    const bool runOn = !kill && w.size() == 2 && w[1] == "run";
    if (w.size() != 1 && !runOn) {
        say(kill ? "usage: kill\n" : "usage: detach [run]\n");
        return FeResult::Failed;
    }
    // Both requests start with the same two fields; fCont belongs to DetachProcess alone, so it is
    // added only for detach.
    std::vector<SigValue> fields{sig_int("pid", pid_), no_id("tcs_id")};
    if (!kill) fields.push_back(sig_int("fCont", runOn ? 1 : 0));
    SigValue reply;
    const FeResult r = request(kill ? "Process_Terminate" : "DetachProcess", args(fields), &reply);
    if (r != FeResult::Ok) return r;
    say(verb + ": result " + std::to_string(reply.numberAt("result")) + "\n");
    return reply.numberAt("result") == 1 ? FeResult::Ok : FeResult::Failed;
}

FeResult FeSession::cmdReset(const std::vector<std::string>& w) {
    uint64_t action = 0;
    if (w.size() > 2 || (w.size() == 2 && (!fe_parse_number(w[1], &action) || action > 2))) {
        say("usage: reset [0|1|2]\n");
        return FeResult::Failed;
    }
    SigValue reply;
    const FeResult r = request("HardwareReset",
                               args({sig_int("pid", pid_), no_id("tcs_id"), sig_int("action", action), sig_int("flags", 0)}),
                               &reply);
    if (r != FeResult::Ok) return r;
    say("reset: result " + std::to_string(reply.numberAt("result")) + "\n");
    return reply.numberAt("result") == 1 ? FeResult::Ok : FeResult::Failed;
}

// Chooses how system calls are completed from now on. Drop is the ordinary serving with the queue
// emptied first, which is why both map to the same kind.
FeResult FeSession::cmdCalls(const std::vector<std::string>& w) {
    static const std::map<std::string, CallService> kinds = {
        {"serve", CallService::serve}, {"hold", CallService::hold}, {"twice", CallService::twice},
        {"again", CallService::again}, {"late", CallService::late}, {"drop", CallService::serve}};
    const auto it = w.size() == 2 ? kinds.find(w[1]) : kinds.end();
    if (it == kinds.end()) {
        say("usage: calls hold|serve|drop|twice|again|late\n");
        return FeResult::Failed;
    }
    callService_ = it->second;
    if (w[1] == "drop") {
        // The known calls are cleared along with the queue. A call that the server reports again
        // after this is therefore taken as new and queued.
        std::lock_guard<std::mutex> lock(stateMutex_);
        syscalls_.clear();
        knownCalls_.clear();
    }
    say("calls: " + w[1] + "\n");
    return FeResult::Ok;
}

// Resolves the word as a code address, so the Thumb bit of a symbol is not sent. The address is
// remembered only after the server accepts it, for a later delete without an argument.
FeResult FeSession::cmdBreak(const std::vector<std::string>& w) {
    uint64_t address = 0;
    if (w.size() != 2 || !resolveAddress(w[1], &address, true)) {
        say(w.size() == 2 ? "error: no symbol or address \"" + w[1] + "\"\n" : "usage: break ADDR|SYMBOL\n");
        return FeResult::Failed;
    }
    SigValue reply;
    const FeResult r = request("SetBreakpoint",
                               args({sig_int("pid", pid_), no_id("tcs_id"), sig_int("space", 0), sig_words64("addr", address),
                                     sig_int("type", 0), sig_int("action", 0), sig_int("count", 0)}),
                               &reply);
    if (r != FeResult::Ok) return r;
    if (reply.numberAt("result") != 1) {
        say("error: breakpoint at " + hex(address) + " refused (result " + std::to_string(reply.numberAt("result")) +
            ") " + reply.textAt("feedback_string") + "\n");
        return FeResult::Failed;
    }
    breakpoints_.push_back(address);
    say("breakpoint at " + hex(address) + "\n");
    return FeResult::Ok;
}

FeResult FeSession::cmdDelete(const std::vector<std::string>& w) {
    std::vector<uint64_t> which;
    if (w.size() == 2) {
        uint64_t address = 0;
        if (!resolveAddress(w[1], &address, true)) {
            say("error: no symbol or address \"" + w[1] + "\"\n");
            return FeResult::Failed;
        }
        which.push_back(address);
    } else {
        // A copy, because the loop below takes addresses out of breakpoints_ while it goes through
        // the list.
        which = breakpoints_;
        if (which.empty()) say("no breakpoints to delete\n");
    }
    FeResult worst = FeResult::Ok;
    for (uint64_t address : which) {
        SigValue reply;
        const FeResult r = request("RemoveBreakpoint",
                                   args({sig_int("pid", pid_), no_id("tcs_id"), sig_int("space", 0),
                                         sig_words64("addr", address), sig_int("type", 0)}),
                                   &reply);
        if (r == FeResult::Lost) return r;
        // The address is forgotten before the reply is judged, so a breakpoint that the server
        // refuses to remove is not tried again by the next plain delete. The removal takes out
        // every entry of this address, also one set twice.
        breakpoints_.erase(std::remove(breakpoints_.begin(), breakpoints_.end(), address), breakpoints_.end());
        if (r != FeResult::Ok || reply.numberAt("result") != 1) {
            say("error: removing the breakpoint at " + hex(address) + " failed\n");
            worst = FeResult::Failed;
        } else {
            say("deleted the breakpoint at " + hex(address) + "\n");
        }
    }
    return worst;
}

FeResult FeSession::cmdRun(const std::vector<std::string>& w) {
    if (w.size() == 2 && w[1] == "all") return groupAction("run", 0);
    if (w.size() != 1) {
        say("usage: run [all]\n");
        return FeResult::Failed;
    }
    SigValue reply;
    const FeResult r = request("Resume",
                               args({sig_int("pid", pid_), sig_int("space", 0), sig_words64("addr", kHereAddress),
                                     sig_int("fInStep", 0), sig_int("type", 0)}),
                               &reply);
    if (r != FeResult::Ok) return r;
    say("run: result " + std::to_string(reply.numberAt("result")) + "\n");
    if (reply.numberAt("result") != 1) return FeResult::Failed;
    // Done only after the server has accepted the resume. The next stop is then new to wait any,
    // even if the core stops again before a status request has seen it run.
    coresMoveOn(pid_);
    return FeResult::Ok;
}

FeResult FeSession::cmdStep(const std::vector<std::string>& w) {
    if (w.size() == 2 && w[1] == "all") return groupAction("step", 2);
    if (w.size() != 1) {
        say("usage: step [all]\n");
        return FeResult::Failed;
    }
    SigValue reply;
    const FeResult r = request("DoSingleStep",
                               args({sig_int("pid", pid_), sig_int("space", 0), sig_words64("addr", kHereAddress),
                                     sig_int("type", 0), sig_int("flags", 0)}),
                               &reply);
    if (r != FeResult::Ok) return r;
    const SigValue* xtra = reply.find("xtra");
    // Here result is a status code such as StatStepped and not 1 for success, which is why request
    // leaves this message out of its count of refusals.
    const int32_t code = static_cast<int32_t>(reply.numberAt("result"));
    say(statusText(pid_, code, xtra) + "\n");
    // A step may end in a system call. Noting the status puts the call in the queue, and run
    // serves it after this command.
    if (xtra) noteStatus(pid_, nullptr, *xtra, answerArrival_);
    return code == StatFailure ? FeResult::Failed : FeResult::Ok;
}

FeResult FeSession::cmdHalt(const std::vector<std::string>& w) {
    if (w.size() == 2 && w[1] == "all") return groupAction("halt", 1);
    if (w.size() != 1) {
        say("usage: halt [all]\n");
        return FeResult::Failed;
    }
    SigValue reply;
    // The server answers Halt (a list of ids) only through a hook it never
    // installs; HaltProcess stops the session's own core.
    const FeResult r = request("HaltProcess", args({sig_int("pid", pid_), no_id("tcs_id"), sig_int("type", 0)}), &reply);
    if (r != FeResult::Ok) return r;
    say("halt: result " + std::to_string(reply.numberAt("result")) + "\n");
    return reply.numberAt("result") == 1 ? FeResult::Ok : FeResult::Failed;
}

// Acts on all cores with one request; type 0 runs them, 1 halts them and 2 steps them. Run and
// step return as soon as the server accepts, while a halt goes on to ask each core until none is
// running.
FeResult FeSession::groupAction(const std::string& verb, uint32_t type) {
    // Group code 3 is the built-in group "All" of every core.
    SigValue reply;
    FeResult r = request("ActOnGroup",
                         args({sig_record("groupNames", {sig_list("data", {sig_text("", "All")})}),
                               sig_record("groupCodes", {sig_ints("data", {3}, 4)}), sig_int("type", type),
                               sig_record("triggerNames", {}), sig_record("triggerCodes", {}), sig_int("triggerType", 0),
                               sig_words64("addr", 0)}),
                         &reply);
    if (r != FeResult::Ok) return r;
    const uint64_t result = reply.numberAt("result");
    say(verb + " all: result " + std::to_string(result) + "\n");
    if (result != 1) return FeResult::Failed;
    // Each core's next stop is new, also one that comes before any poll
    // sees the core run.
    if (type != 1) coresMoveOn(0);
    if (type != 1) return FeResult::Ok;
    // A halt is done when no core runs any more.
    std::vector<std::pair<uint32_t, std::string>> cores;
    r = listCores(&cores);
    if (r != FeResult::Ok) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeoutMs);
    // Each round asks all the cores afresh. Only running and stepping hold the wait up, so a core
    // in a system call counts as halted here. At the deadline the pids still running in that round
    // are named.
    for (;;) {
        std::vector<uint32_t> running;
        for (const auto& [pid, name] : cores) {
            int32_t code = StatRunning;
            r = checkStatus(&code, pid);
            if (r != FeResult::Ok) return r;
            if (code == StatRunning || code == StatStepping) running.push_back(pid);
        }
        if (running.empty()) return FeResult::Ok;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string list;
            for (uint32_t pid : running) list += " " + std::to_string(pid);
            say("error: still running after " + std::to_string(options_.timeoutMs) + " ms: pid" + list + "\n");
            return FeResult::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs / 10));
    }
}

// Forgets which stops were shown, for one core or, with pid 0, for all of them. A program that has
// exited or been terminated stays marked as shown: it does not stop again by being resumed, and
// wait any would otherwise tell its end a second time.
void FeSession::coresMoveOn(uint32_t pid) {
    std::erase_if(stopsShown_, [pid](const std::pair<const uint32_t, int32_t>& shown) {
        return (pid == 0 || shown.first == pid) && shown.second != StatExited && shown.second != StatTerminated;
    });
}

// Adds the cores to *cores without emptying it first. withProgram may be null; otherwise it
// receives the pids of the cores that list an image name.
FeResult FeSession::listCores(std::vector<std::pair<uint32_t, std::string>>* cores, std::set<uint32_t>* withProgram) {
    SigValue reply;
    const FeResult r = request("GetCpuList", args({}), &reply);
    if (r != FeResult::Ok) return r;
    const SigValue* list = reply.find("list");
    const SigValue* cpus = list ? list->find("list") : nullptr;
    for (size_t i = 0; cpus && i < cpus->members.size(); ++i) {
        const SigValue& c = cpus->members[i];
        cores->emplace_back(static_cast<uint32_t>(c.numberAt("processId")), c.textAt("name"));
        if (withProgram && !c.textAt("imageName").empty()) withProgram->insert(cores->back().first);
    }
    return FeResult::Ok;
}

// One status request for each core, printed as it comes. Through statusText this also marks each
// stop as shown, so wait any passes over it afterwards.
FeResult FeSession::cmdCores() {
    std::vector<std::pair<uint32_t, std::string>> cores;
    FeResult r = listCores(&cores);
    if (r != FeResult::Ok) return r;
    for (const auto& [pid, name] : cores) {
        int32_t code = StatRunning;
        SigValue xtra;
        r = checkStatus(&code, pid, &xtra);
        if (r != FeResult::Ok) return r;
        say("pid " + std::to_string(pid) + " " + name + ": " + statusText(pid, code, &xtra) + "\n");
    }
    return FeResult::Ok;
}

// The words to add after "running" when the last push said that another core holds this one; empty
// when there is no such item. The text is copied under the lock, since a push may change it at any
// time.
std::string FeSession::frozenText(uint32_t pid) {
    std::string by;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto it = frozenBy_.find(pid);
        if (it == frozenBy_.end() || it->second.empty()) return "";
        by = it->second;
    }
    // The server's "Core N" counts the cores from 0 where everything else
    // names a core by its pid, N + 1: the session names it by its pid too.
    // "Core N..." is that core and others.
    const std::string prefix = "Core ";
    uint64_t core = 0;
    // Example: "Core 2..." has 9 characters, more than the 5 of the prefix plus 3, and ends in
    // dots. One character is left between them, "2", which gives "frozen by pid 3 and others". A
    // text of another form is shown as the server wrote it.
    const bool more = by.size() > prefix.size() + 3 && by.compare(by.size() - 3, 3, "...") == 0;
    if (by.rfind(prefix, 0) != 0 ||
        !fe_parse_number(by.substr(prefix.size(), by.size() - prefix.size() - (more ? 3 : 0)), &core)) {
        return ", frozen by " + by;
    }
    return ", frozen by pid " + std::to_string(core + 1) + (more ? " and others" : "") + " (run all runs the target)";
}

// The one-line text, followed with the full-status option by the status's own name and the record
// as received.
std::string FeSession::statusText(uint32_t pid, int32_t code, const SigValue* xtra) {
    const std::string line = statusLine(pid, code, xtra);
    if (!options_.fullStatus) return line;
    return line + "\n  status: " + status_name(code) + (xtra ? " " + sig_format(*xtra) : "");
}

// More than formatting: it also records in stopsShown_ that this stop has been told, or clears the
// entry when the core moves on, and wait any depends on that. For several kinds of stop it reads
// the core's pc as well, so it belongs on the command thread.
std::string FeSession::statusLine(uint32_t pid, int32_t code, const SigValue* xtra) {
    // What is shown of a core is its stop, or that it moves on.
    if (code == StatRunning || code == StatSysCall || code == StatStepping) {
        stopsShown_.erase(pid);
    } else {
        stopsShown_[pid] = code;
    }
    const SigValue* data = xtra ? xtra->find("data") : nullptr;
    const std::string record = data && !data->members.empty() ? " " + sig_format_members(*data) : "";
    uint64_t pc = 0;
    // Adds the place to a stop: "halted at main (0x8000)" when a symbol starts there, else "halted
    // at 0x8004". If the pc cannot be read, the words stand alone.
    const auto where = [&](const char* what) {
        if (!readPc(pid, &pc)) return std::string(what);
        const std::string symbol = symbolAt(pid, pc);
        return std::string(what) + " at " + (symbol.empty() ? hex(pc) : symbol + " (" + hex(pc) + ")");
    };
    switch (code) {
    case StatRunning:
        return "running" + frozenText(pid);
    case StatExecBreak:
        return where("stopped: breakpoint");
    case StatStepped:
        return readPc(pid, &pc) ? "stepped to " + hex(pc) : "stepped";
    case StatHalted:
        return where("halted");
    case StatExited:
        return "exited with status " + std::to_string(static_cast<int32_t>(xtra ? xtra->numberAt("data.exit_status") : 0));
    case StatExecDone:
        return where("loaded, ready to run");
    case StatException:
        return where("stopped: exception");
    case StatHardBreak:
        return where("stopped: hardware breakpoint");
    case StatSysCall: {
        const SigValue* call = data ? data->find("syscall") : nullptr;
        return fe_syscall_text(call ? call->ints : std::vector<uint64_t>{});
    }
    default: {
        // Lets run add its hint about the missing connection when a status, and not a refused
        // request, shows the failure.
        sawFailure_ = sawFailure_ || code == StatFailure || code == StatNoProcess;
        // A code without words of its own is shown by name, with whatever data came along, so
        // nothing the server told is dropped.
        const std::string words = fe_status_words(code);
        return words.empty() ? "status: " + status_name(code) + record : words;
    }
    }
}

FeResult FeSession::checkStatus(int32_t* code, uint32_t pid) {
    SigValue xtra;
    return checkStatus(code, pid, &xtra);
}

// Asks one core for its status. The code comes from the status record when there is one, else from
// the bare result, and *xtraOut is written only in the first case. The record also goes through
// noteStatus, so asking for a status is one of the ways in which a system call gets into the
// queue.
FeResult FeSession::checkStatus(int32_t* code, uint32_t pid, SigValue* xtraOut) {
    SigValue reply;
    const FeResult r = request("CheckStatus", args({sig_int("pid", pid), no_id("tcs_id")}), &reply);
    if (r != FeResult::Ok) return r;
    const SigValue* xtra = reply.find("xtra");
    *code = static_cast<int32_t>(xtra ? xtra->numberAt("which") : reply.numberAt("result"));
    if (xtra) {
        noteStatus(pid, nullptr, *xtra, answerArrival_);
        *xtraOut = *xtra;
    }
    return FeResult::Ok;
}

FeResult FeSession::cmdStatus() {
    int32_t code = StatRunning;
    SigValue xtra;
    const FeResult r = checkStatus(&code, pid_, &xtra);
    if (r != FeResult::Ok) return r;
    say(statusText(pid_, code, &xtra) + "\n");
    return FeResult::Ok;
}

FeResult FeSession::cmdWait(const std::vector<std::string>& w) {
    uint64_t ms = static_cast<uint64_t>(options_.timeoutMs);
    const bool any = w.size() >= 2 && w[1] == "any";
    const size_t msAt = any ? 2 : 1;
    if (w.size() > msAt + 1 || (w.size() == msAt + 1 && !fe_parse_number(w[msAt], &ms))) {
        say("usage: wait [any] [MS]\n");
        return FeResult::Failed;
    }
    if (any) return waitAny(ms);
    // When the server runs the cores as one target (asynchronous status),
    // another core's system call can hold this one: look at every core, as
    // a front end that shows them all does, so that each call is served.
    // Otherwise each core runs on its own and only the session's is looked at.
    std::vector<std::pair<uint32_t, std::string>> cores;
    // The list stays empty when the cores run on their own, and the loop over other cores below
    // then does nothing.
    FeResult r = asyncStatusInUse_ ? listCores(&cores) : FeResult::Ok;
    if (r != FeResult::Ok) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        serveSyscalls();
        for (const auto& [pid, name] : cores) {
            int32_t other = StatRunning;
            // The code itself is not used. The request is made for its side effect: checkStatus
            // queues a system call that the other core is held in, and the next line serves it
            // before the session's core is looked at.
            if (pid != pid_ && (r = checkStatus(&other, pid)) != FeResult::Ok) return r;
        }
        serveSyscalls();
        int32_t code = StatRunning;
        SigValue xtra;
        r = checkStatus(&code, pid_, &xtra);
        if (r != FeResult::Ok) return r;
        if (code != StatRunning && code != StatSysCall && code != StatStepping) {
            serveSyscalls();
            // Serving may have taken a while, so the status is asked again and that one is
            // printed; this also marks the stop as shown.
            return cmdStatus();
        }
        stopsShown_.erase(pid_);
        // Tested after the cores have been looked at, so "wait 0" still makes one full check and
        // succeeds if the core has already stopped.
        if (std::chrono::steady_clock::now() >= deadline) {
            say("error: the target did not stop within " + std::to_string(ms) + " ms (" +
                statusText(pid_, code, &xtra) + ")\n");
            return FeResult::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
    }
}

// Tells one stop and returns. With cores 1 and 2 both stopped, the first "wait any" tells the one
// listed first and marks it, and the second tells the other. A core found running, stepping or in
// a system call loses its mark, so its next stop counts.
FeResult FeSession::waitAny(uint64_t ms) {
    // The first stop of any core that has not been shown yet (by a wait,
    // a step, a status or the cores list): a core seen running (or held)
    // since its last stop was shown counts again.
    std::vector<std::pair<uint32_t, std::string>> cores;
    FeResult r = listCores(&cores);
    if (r != FeResult::Ok) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        serveSyscalls();
        for (const auto& [pid, name] : cores) {
            int32_t code = StatRunning;
            SigValue xtra;
            if ((r = checkStatus(&code, pid, &xtra)) != FeResult::Ok) return r;
            if (code == StatRunning || code == StatSysCall || code == StatStepping) {
                stopsShown_.erase(pid);
                continue;
            }
            if (stopsShown_.count(pid)) continue;
            serveSyscalls();
            say("pid " + std::to_string(pid) + ": " + statusText(pid, code, &xtra) + "\n");
            return FeResult::Ok;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            say("error: no core stopped within " + std::to_string(ms) + " ms\n");
            return FeResult::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
    }
}

FeResult FeSession::cmdPorts() {
    // What the server has told of its entity, asked for once more.
    SigValue reply;
    const FeResult r = request(
        "GetTargetInformation",
        args({sig_record("korva_entity_array", {}),
              sig_record("tcs_id_array", {sig_int("count", 1), sig_list("data", {sig_tcs_id("", 1, 2, 0)})})}),
        &reply);
    if (r != FeResult::Ok) return r;
    // Merged into what earlier pushes and descriptions told, so the ports are listed even if this
    // reply leaves them out.
    if (const SigValue* array = reply.find("entity_array")) noteCapabilities(*array);
    std::map<std::string, uint64_t> ports;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Copied so that the printing below happens without stateMutex_, which the reader thread
        // needs for each message that arrives.
        ports = serverPorts_;
    }
    for (const auto& [name, value] : ports) say("port " + name + " = " + std::to_string(value) + "\n");
    if (ports.empty()) say("ports: the server names none\n");
    return ports.empty() ? FeResult::Failed : FeResult::Ok;
}

FeResult FeSession::cmdSleep(const std::vector<std::string>& w) {
    uint64_t ms = 0;
    if (w.size() != 2 || !fe_parse_number(w[1], &ms) || ms > 60000) {
        say("usage: sleep MS (at most 60000)\n");
        return FeResult::Failed;
    }
    // The server's system calls are still served meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Sleeps in whole steps of 50 ms, so the wait can run over: "sleep 120" ends after about 150
    // ms, while "sleep 0" returns at once. No status is asked for here; the calls served are those
    // that the server reports by itself.
    while (std::chrono::steady_clock::now() < deadline) {
        serveSyscalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
    }
    return FeResult::Ok;
}

FeResult FeSession::cmdDirect(const std::vector<std::string>& w) {
    if (w.size() < 2) {
        say("usage: cmd \"script line\"\n");
        return FeResult::Failed;
    }
    std::string line;
    // Joins the words with single spaces, so a script line works with or without quotes. Quoted,
    // it is one word and keeps its own spacing.
    for (size_t i = 1; i < w.size(); ++i) line += (i > 1 ? " " : "") + w[i];
    SigValue reply;
    const FeResult r =
        request("DirectCommand", args({sig_int("pid", pid_), no_id("tcs_id"), sig_text("command", line)}), &reply);
    if (r != FeResult::Ok) return r;
    const std::string response = reply.textAt("response");
    if (!response.empty()) say(with_newline(response));
    say("cmd: result " + std::to_string(reply.numberAt("result")) + "\n");
    return reply.numberAt("result") == 1 ? FeResult::Ok : FeResult::Failed;
}

// Ends the session after the server has answered. Even a request that could not be sent, with the
// connection still up, gives End, so a script stops here; only a lost connection is passed on as
// such.
FeResult FeSession::cmdQuit() {
    SigValue reply;
    const FeResult r = request("Quit", args({sig_int("target_dead", 0)}), &reply);
    if (r == FeResult::Lost) return r;
    say("quit\n");
    return FeResult::End;
}
