// RouterSim: the command lines that tests and people give the router, and
// the posting of them from other threads.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "router_protocol.h"
#include "router_sim.h"
#include "router_state.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"

namespace {

constexpr uint32_t kUnknownMessageId = 99;

// Takes decimal, 0x hexadecimal and, after a leading 0, octal, so "010" is 8. A negative number
// wraps modulo 2^64: "-1" becomes 0xFFFFFFFFFFFFFFFF, which callers narrow to the width they need.
// On failure *out is left as it was.
bool parse_number(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    const bool negative = text[0] == '-';
    const char* begin = text.c_str() + (negative ? 1 : 0);
    // strtoull would accept a sign of its own, so "--5" and "-+5" have to be refused here, as does
    // a lone "-".
    if (!*begin || *begin == '-' || *begin == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(begin, &end, 0);
    // errno, cleared above because strtoull does not reset it, shows an overflow; a character left
    // over at end refuses texts such as "12ms".
    if (errno || *end) return false;
    *out = negative ? static_cast<uint64_t>(0) - v : v;
    return true;
}


// A null string and an empty one are different values here: "-" gives null, while an empty text
// gives a string of length 0. A literal "-" therefore cannot be sent.
SigValue text_or_null(const std::string& name, const std::string& value) {
    SigValue v = sig_text(name, value == "-" ? "" : value);
    v.null = value == "-";
    return v;
}

SigValue strings(const std::string& name, const std::vector<std::string>& items) {
    std::vector<SigValue> elements;
    for (const std::string& s : items) elements.push_back(sig_text("", s));
    return sig_record(name, {sig_list("data", std::move(elements))});
}

// An empty text is an empty list, not a list of one empty item. Otherwise empty items are kept:
// "a,,b" gives three items and "a," gives two.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

// The value of one field of a message to send, from its text: numbers for
// integers, the text itself for strings ("-" for a null string), comma
// separated items for the lists.
bool field_value(const SigElement& e, const std::string& text, SigValue* out, std::string* error) {
    uint64_t n = 0;
    switch (e.kind) {
    case SigKind::Int:
        if (!parse_number(text, &n)) {
            *error = "\"" + text + "\" is not a number for " + e.name;
            return false;
        }
        *out = sig_int(e.name, n);
        return true;
    case SigKind::Text: *out = text_or_null(e.name, text); return true;
    case SigKind::Record: {
        // A record can be given only through its first list member; whatever other members it has
        // are not set from the text.
        const auto list = std::find_if(e.members.begin(), e.members.end(), [](const SigElement& m) {
            return m.kind == SigKind::List || m.kind == SigKind::CountedInts;
        });
        // A record without a list, or with a list of something other than texts, leaves the switch
        // for the shared error at the end.
        if (list == e.members.end() || (list->kind == SigKind::List && list->members.front().kind != SigKind::Text)) {
            break;
        }
        if (list->kind == SigKind::List) {
            *out = strings(e.name, split_commas(text));
            return true;
        }
        std::vector<uint64_t> ints;
        // One bad item refuses the whole field, and *out is not touched until every item has been
        // parsed.
        for (const std::string& item : split_commas(text)) {
            if (!parse_number(item, &n)) {
                *error = "\"" + item + "\" is not a number for " + e.name;
                return false;
            }
            ints.push_back(n);
        }
        *out = sig_record(e.name, {sig_ints(list->name, std::move(ints), list->width)});
        return true;
    }
    default: break;
    }
    *error = "the field " + e.name + " cannot be given on a command line";
    return false;
}

}  // namespace

const char* router_sim_help() {
    return "Commands (@ID picks the plug-in; without it, the lowest-numbered negotiated one):\n"
           "  plugins | services | links      what the router knows now\n"
           "  wait-plugins N [MS]              waits until N plug-ins have negotiated\n"
           "  wait-service NAME [MS]           waits until a plug-in offers the service\n"
           "  wait-message [@ID] NAME [MS]     waits for a message from a plug-in (each one counts once)\n"
           "  wait-gone [@ID] [MS]             waits until the plug-in's connection has ended\n"
           "  wait-file PATH [MS]              waits until the file PATH exists (whoever drives the\n"
           "                                   router makes it to say \"go on\")\n"
           "  sleep MS                         serves for MS milliseconds\n"
           "  bridge SERVICE [127.0.0.1:]PORT [MS]\n"
           "                                   connects to a plain STP peer listening on PORT (fe-sim) and\n"
           "                                   makes it a client of SERVICE (waits for the service)\n"
           "  offer SERVICE [127.0.0.1:]PORT  connects to a plain STP peer listening on PORT (traceserver-sim)\n"
           "                                   and offers SERVICE on its behalf, to one client at a time\n"
           "  start-plugin [@ID] COOKIE DIR|- [ARG...] [--env NAME VALUE...]\n"
           "  log-dump [@ID] [REASON [TRACE [TRACE_FILE|- [HISTORY_DIR|- [HISTORY_BUF_SIZE]]]]]\n"
           "  start-logging [@ID] [FULL]\n"
           "  shutdown [@ID] [MESSAGE]         ShutdownNowEvent\n"
           "  location [@ID] [HOST [PORT]]     LocationEvent (default: this router)\n"
           "  unknown [@ID] [MESSAGE_ID]       a binary message the plug-in does not know (default 99)\n"
           "  send [@ID] MESSAGE [FIELD=VALUE...]\n"
           "                                   any router message; numbers, texts (- for null), lists a,b,c\n"
           "  drop [@ID]                       closes the plug-in's connection\n"
           "  help | quit\n";
}

// Quotes may open in the middle of a word and join what surrounds them: a"b c"d is the single word
// "ab cd", and "" alone is an empty word. After a failure, words still holds the words completed
// before the unclosed quote.
bool router_split_words(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n') {
            ++i;
            continue;
        }
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
            if (line[i] != '"') {
                word += line[i++];
                continue;
            }
            // Starts after the opening quote. Blanks are ordinary characters in here, which is why
            // the quoted part has its own loop.
            for (++i;; ++i) {
                if (i >= line.size()) {
                    *error = "an unclosed quote";
                    return false;
                }
                if (line[i] == '"') break;
                // A backslash makes the next character literal, so \" does not close the quote and
                // \n is just the letter n. Outside quotes a backslash has no special meaning.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i];
            }
            ++i;
        }
        words->push_back(std::move(word));
    }
    return true;
}

// ---- Posting ----

bool RouterSim::command(const std::string& line, int32_t ms, std::string* out) {
    auto p = std::make_shared<Posted>();
    p->line = line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the same lock as the push, so that ended_ cannot change between the two.
        if (ended_) {
            if (out) *out = "router-sim ended";
            return false;
        }
        posted_.push_back(p);
    }
    // Written after the line is in posted_, so whoever the byte wakes finds the line there.
    if (wakeWrite_ >= 0) os_write(wakeWrite_, "c", 1);
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition looks at this line's own flag, because notify_all also wakes callers whose
    // lines are not done, and because the line may have finished before the wait began.
    const bool finished = changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return p->finished; });
    if (out) *out = finished ? p->out : "no answer within " + std::to_string(ms) + " ms";
    return finished && p->ok;
}

// Moves the lines, in order, from the list shared with the posting threads to queue_, which
// runCommands then uses without the lock.
void RouterSim::takePosted() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : posted_) queue_.push_back(std::move(p));
    posted_.clear();
}

// Ends the current command: prints the result, then hands it to the thread waiting in command. All
// three result fields are set under the lock before the notification, so the waiter never sees
// finished with an old ok or out.
void RouterSim::finishCommand(bool ok, const std::string& out) {
    if (!out.empty()) say(ok ? out : "error: " + out);
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_) {
        current_->finished = true;
        current_->ok = ok;
        current_->out = out;
    }
    // Gives up only this side's reference; a caller still waiting holds its own.
    current_.reset();
    changed_.notify_all();
}

// Runs the queue strictly one command at a time. A command that has to wait leaves a Pending
// behind; this method then returns and has to be called again until done answers or the deadline
// passes. Lines behind a waiting command stay queued meanwhile.
void RouterSim::runCommands() {
    for (;;) {
        if (pending_) {
            std::string out;
            // done answers 1 for success, 0 for not yet and a negative number for failure. It is
            // asked before the deadline is looked at, so a condition that holds by now counts even
            // when the time is up.
            const int r = pending_->done(&out);
            if (r == 0 && os_monotonic_ms() < pending_->deadline) return;
            if (r == 0) out = pending_->timedOut;
            // Cleared before the next command starts, since that one may set a Pending of its own;
            // the time-out text was copied out just above.
            pending_.reset();
            finishCommand(r > 0, out);
            continue;
        }
        // After quit the remaining lines are left in the queue unrun. The quit command itself has
        // been answered by then.
        if (queue_.empty() || quit_) return;
        // Set before anything can fail or wait, because finishCommand reports to current_,
        // possibly many calls later.
        current_ = queue_.front();
        queue_.pop_front();
        std::vector<std::string> words;
        std::string out;
        if (!router_split_words(current_->line, &words, &out)) {
            finishCommand(false, out);
            continue;
        }
        if (words.empty()) {
            // A blank line is not echoed, but it still has to be finished so that its poster gets
            // an answer.
            finishCommand(true, "");
            continue;
        }
        say("> " + current_->line);
        const bool ok = execute(words, &out);
        // With a Pending set, the command is not over yet; the first branch of the loop finishes
        // it.
        if (!pending_) finishCommand(ok, out);
    }
}

// ---- Commands ----

RouterSim::Conn* RouterSim::target(std::vector<std::string>* words, std::string* out) {
    // An explicit ID may pick a plug-in that has not negotiated yet, whereas the default below
    // requires it. The ID word is removed so that later arguments keep their places: "location @2
    // HOST 80" goes on as "location HOST 80".
    if (words->size() > 1 && (*words)[1].size() > 1 && (*words)[1][0] == '@') {
        const std::string which = (*words)[1].substr(1);
        uint64_t id = 0;
        Conn* c = parse_number(which, &id) ? connById(static_cast<int32_t>(id)) : nullptr;
        words->erase(words->begin() + 1);
        if (!c || c->dead || c->bridge) {
            *out = "no plug-in " + which;
            return nullptr;
        }
        return c;
    }
    for (auto& [id, c] : conns_) {
        if (!c->dead && !c->bridge && c->negotiated) return c.get();
    }
    *out = "no plug-in has negotiated";
    return nullptr;
}

// Queries answer at once through out, waiting commands set pending_ and return true, and whatever
// is not known here goes on to injectCommand. A true result with pending_ set means only that the
// wait has begun.
bool RouterSim::execute(const std::vector<std::string>& given, std::string* out) {
    std::vector<std::string> words = given;
    // Stays valid when an @ID is erased below, since erasing from the second element on does not
    // move the first.
    const std::string& verb = words[0];
    const int64_t now = os_monotonic_ms();
    // Turns an optional time argument into a deadline; a missing or unreadable one falls back to
    // options_.timeoutMs. It looks at words when called, so the position is counted after an @ID
    // is gone: in "wait-gone @3 200" the time is at 1.
    auto limit = [&](size_t at) -> int64_t {
        uint64_t ms = 0;
        if (words.size() > at && parse_number(words[at], &ms)) return now + static_cast<int64_t>(ms);
        return now + options_.timeoutMs;
    };
    if (verb == "help") {
        *out = router_sim_help();
        return true;
    }
    if (verb == "quit") {
        quit_ = true;
        return true;
    }
    if (verb == "plugins" || verb == "services" || verb == "links") {
        std::string t;
        if (verb == "plugins") {
            for (auto& [id, c] : conns_) {
                // Only ended connections are skipped, so bridged peers are listed along with the
                // plug-ins.
                if (c->dead) continue;
                t += c->label() + (c->negotiated ? " negotiated" : "") + (c->persistent ? " persistent" : "") +
                     (c->workingDir.empty() ? "" : " working_dir \"" + c->workingDir + "\"") + "\n";
            }
        } else if (verb == "services") {
            for (const Service& s : services_) {
                t += "service \"" + s.name + "\" at plugin " + std::to_string(s.plugin) + ", routing number " +
                     router_hex(static_cast<uint32_t>(s.rn)) + "\n";
            }
        } else {
            for (const Link& l : links_) {
                t += "connection \"" + l.service + "\": " + std::to_string(l.requester) + ":" +
                     router_hex(static_cast<uint32_t>(l.localRN)) + " -> " + std::to_string(l.provider) + ":" +
                     router_hex(static_cast<uint32_t>(l.serviceRN)) + (l.accepted ? " accepted" : " waiting") + "\n";
            }
        }
        *out = t.empty() ? "(none)" : t.substr(0, t.size() - 1);
        return true;
    }
    if (verb == "sleep") {
        uint64_t ms = 0;
        if (words.size() < 2 || !parse_number(words[1], &ms)) {
            *out = "sleep takes a time in ms";
            return false;
        }
        const int64_t end = now + static_cast<int64_t>(ms);
        pending_ = std::make_unique<Pending>();
        // Reports success from end on, and runCommands asks this before it checks the deadline, so
        // a sleep does not end as a time-out and needs no text for one.
        pending_->done = [end](std::string*) { return os_monotonic_ms() >= end ? 1 : 0; };
        pending_->deadline = end + 1000;
        return true;
    }
    if (verb == "wait-file") {
        if (words.size() < 2 || words[1].empty()) {
            *out = "wait-file takes a path";
            return false;
        }
        // Copied into the closure, because words is gone by the time done is called again.
        const std::string path = words[1];
        pending_ = std::make_unique<Pending>();
        pending_->done = [path](std::string*) {
            os_file_status status{};
            return os_stat(path.c_str(), &status) == 0 ? 1 : 0;
        };
        pending_->deadline = limit(2);
        pending_->timedOut = "no " + path + " in time";
        return true;
    }
    if (verb == "wait-plugins") {
        uint64_t want = 0;
        if (words.size() < 2 || !parse_number(words[1], &want)) {
            *out = "wait-plugins takes a count";
            return false;
        }
        pending_ = std::make_unique<Pending>();
        pending_->done = [this, want](std::string*) {
            uint64_t n = 0;
            // Bridged peers are not plug-ins and do not count. More plug-ins than wanted are fine,
            // and a count of 0 is met at once.
            for (auto& [id, c] : conns_) n += !c->dead && !c->bridge && c->negotiated ? 1 : 0;
            return n >= want ? 1 : 0;
        };
        pending_->deadline = limit(2);
        pending_->timedOut = "fewer than " + std::to_string(want) + " plug-ins negotiated in time";
        return true;
    }
    if (verb == "wait-message" || verb == "wait-gone") {
        // An optional @ID, then (wait-message) the message name, then a
        // time.
        int32_t plugin = 0;
        // Parsed here and not by target, which refuses ended connections: "wait-gone @3" has to
        // succeed when plug-in 3 has already left. Without an ID, plugin stays 0, which means any
        // plug-in for wait-message and the default one for wait-gone.
        if (words.size() > 1 && words[1].size() > 1 && words[1][0] == '@') {
            uint64_t id = 0;
            if (!parse_number(words[1].substr(1), &id)) {
                *out = "\"" + words[1] + "\" names no plug-in";
                return false;
            }
            plugin = static_cast<int32_t>(id);
            words.erase(words.begin() + 1);
        }
        pending_ = std::make_unique<Pending>();
        if (verb == "wait-gone") {
            if (plugin == 0) {
                Conn* c = target(&words, out);
                if (!c) {
                    // A Pending left behind would make runCommands take the failed command for a
                    // waiting one and hold back its error.
                    pending_.reset();
                    return false;
                }
                plugin = c->id;
            }
            // Keeps the ID and looks it up each time, since the connection object may be destroyed
            // during the wait; a missing one counts as gone.
            pending_->done = [this, plugin](std::string*) {
                Conn* c = connById(plugin);
                return !c || c->dead ? 1 : 0;
            };
            pending_->deadline = limit(1);
            pending_->timedOut = "plugin " + std::to_string(plugin) + " did not go in time";
            return true;
        }
        if (words.size() < 2) {
            pending_.reset();
            *out = "wait-message takes a message name";
            return false;
        }
        const std::string name = words[1];
        // Also finds messages that came before the command was given. The match is marked as
        // taken, so two waits for the same name need two messages.
        pending_->done = [this, plugin, name](std::string*) {
            for (Heard& h : heard_) {
                if (h.taken || h.name != name || (plugin != 0 && h.plugin != plugin)) continue;
                h.taken = true;
                return 1;
            }
            return 0;
        };
        pending_->deadline = limit(2);
        pending_->timedOut = "no " + name + " came in time";
        return true;
    }
    if (verb == "wait-service") {
        if (words.size() < 2) {
            *out = "wait-service takes a service name";
            return false;
        }
        const std::string name = words[1];
        pending_ = std::make_unique<Pending>();
        pending_->done = [this, name](std::string*) { return findService(name, -1) ? 1 : 0; };
        pending_->deadline = limit(2);
        pending_->timedOut = "no plug-in offered the service \"" + name + "\" in time";
        return true;
    }
    if (verb == "bridge") {
        if (words.size() < 3) {
            *out = "bridge takes a service name and a port";
            return false;
        }
        return bridge(words[1], words[2], limit(3), out);
    }
    if (verb == "offer") {
        if (words.size() < 3) {
            *out = "offer takes a service name and a port";
            return false;
        }
        return offer(words[1], words[2], out);
    }
    return injectCommand(words, out);
}

// Handles the commands that act on one plug-in's connection. Apart from drop and unknown, each
// branch only chooses a message name and builds its fields; the single sendEvent at the end sends
// them.
bool RouterSim::injectCommand(const std::vector<std::string>& given, std::string* out) {
    std::vector<std::string> words = given;
    const std::string verb = words[0];
    static const char* const kInjectors[] = {"start-plugin", "log-dump", "start-logging", "shutdown",
                                             "location",     "unknown",  "send",          "drop"};
    // Checked before a plug-in is looked for, so that a mistyped command is reported as such even
    // when no plug-in is connected.
    if (std::find(std::begin(kInjectors), std::end(kInjectors), verb) == std::end(kInjectors)) {
        *out = "unknown command \"" + verb + "\" (help lists them)";
        return false;
    }
    Conn* c = target(&words, out);
    if (!c) return false;
    // Taken after target has removed the @ID, so args[0] is the first real argument.
    const std::vector<std::string> args(words.begin() + 1, words.end());
    auto arg = [&](size_t i, const std::string& fallback) { return i < args.size() ? args[i] : fallback; };
    uint64_t n = 0;
    if (verb == "drop") {
        dropConn(c, "dropped by command");
        return true;
    }
    if (verb == "unknown") {
        // The ID is narrowed to 32 signed bits below, so "-1" is sent as message id -1.
        if (!parse_number(arg(0, std::to_string(kUnknownMessageId)), &n)) {
            *out = "unknown takes a message id";
            return false;
        }
        STPMessage m(kRouterLinkId, kPluginLinkId, STP_TYPE_BINARY, static_cast<int32_t>(n), 0, 0x12, 0, 1);
        say(c->label() + ": -> message id " + std::to_string(static_cast<int32_t>(n)));
        // Sent raw because such a message has no name or field list for sendEvent to work from.
        sendRaw(c, &m);
        return true;
    }
    SigValue fields = sig_record("", {});
    std::string name;
    if (verb == "start-plugin") {
        if (args.size() < 2 || !parse_number(args[0], &n)) {
            *out = "start-plugin takes a cookie, a directory and the arguments";
            return false;
        }
        std::vector<std::string> argv, envs;
        bool inEnv = false;
        for (size_t i = 2; i < args.size(); ++i) {
            // Only the first --env switches over; a later one is taken as an ordinary entry. "7 -
            // a b --env X 1" gives cookie 7, a null directory, the arguments a and b, and the
            // environment list X, 1.
            if (args[i] == "--env" && !inEnv) {
                inEnv = true;
                continue;
            }
            (inEnv ? envs : argv).push_back(args[i]);
        }
        name = "StartPlugin";
        fields.members = {strings("args", argv), sig_int("cookie", n), text_or_null("working_dir", args[1]),
                          strings("envs", envs)};
    } else if (verb == "log-dump") {
        uint64_t trace = 0, size = ~uint64_t{0};
        // An omitted size is read from "-1" and so becomes 0xFFFFFFFFFFFFFFFF, the same as typing
        // -1.
        if (!parse_number(arg(1, "0"), &trace) || !parse_number(arg(4, "-1"), &size)) {
            *out = "log-dump takes a reason, a trace flag, a trace file, a history directory and a size";
            return false;
        }
        name = "RequestLogDump";
        // The file and the directory default to "-", so leaving them out sends null strings, not
        // empty ones.
        fields.members = {sig_text("reason", arg(0, "router-sim")), sig_int("trace", trace),
                          text_or_null("trace_filename", arg(2, "-")), text_or_null("history_dir", arg(3, "-")),
                          sig_int("history_buf_size", size)};
    } else if (verb == "start-logging") {
        if (!parse_number(arg(0, "0"), &n)) {
            *out = "start-logging takes 0 or 1";
            return false;
        }
        name = "StartLogging";
        fields.members = {sig_int("log_full_message", n)};
    } else if (verb == "shutdown") {
        name = "ShutdownNowEvent";
        fields.members = {sig_text("shutdown_message", arg(0, "router-sim shuts down"))};
    } else if (verb == "location") {
        if (!parse_number(arg(1, std::to_string(port_)), &n)) {
            *out = "location takes a host and a port";
            return false;
        }
        name = "LocationEvent";
        fields.members = {sig_text("hostname", arg(0, "127.0.0.1")), sig_int("port", n)};
    } else {
        // send MESSAGE FIELD=VALUE...
        const RouterMessage* message = args.empty() ? nullptr : router_protocol().sentByName(args[0]);
        if (!message) {
            *out = "send takes one of the router's messages";
            return false;
        }
        name = message->name;
        for (size_t i = 1; i < args.size(); ++i) {
            // Splits at the first '=', so the value may contain more of them: "a=b=c" sets field a
            // to "b=c". Without any '=' the whole word becomes the key and is refused below.
            const size_t eq = args[i].find('=');
            const std::string key = args[i].substr(0, eq);
            auto e = std::find_if(message->parsed.request.begin(), message->parsed.request.end(),
                                  [&](const SigElement& x) { return x.name == key; });
            if (eq == std::string::npos || e == message->parsed.request.end()) {
                *out = name + " has no field \"" + key + "\"";
                return false;
            }
            SigValue v;
            if (!field_value(*e, args[i].substr(eq + 1), &v, out)) return false;
            // Fields are added in the order typed, and those not mentioned are not filled in here.
            fields.members.push_back(std::move(v));
        }
    }
    if (!sendEvent(c, name, fields)) {
        *out = name + " not sent to " + c->label();
        return false;
    }
    return true;
}

namespace {

// The port of "PORT" or "127.0.0.1:PORT" (0: not one).
uint16_t peer_port(const std::string& verb, const std::string& address, std::string* out) {
    // Every failure sets *out, so callers can pass a 0 on without adding a message.
    std::string portText = address;
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        const std::string host = address.substr(0, colon);
        if (host != "127.0.0.1" && host != "localhost") {
            *out = verb + " connects to 127.0.0.1 only";
            return 0;
        }
        portText = address.substr(colon + 1);
    }
    uint64_t port = 0;
    // The range is checked on the full 64 bits before narrowing: 65537 would otherwise turn into
    // port 1, and "-1" arrives as a huge number and is refused too.
    if (!parse_number(portText, &port) || port == 0 || port > 65535) {
        *out = "\"" + address + "\" is not a port";
        return 0;
    }
    return static_cast<uint16_t>(port);
}

}  // namespace

// Answers a connected socket that the caller then owns, or -1 with the reason in *out.
int RouterSim::connectPeer(const std::string& verb, const std::string& address, std::string* out) {
    const uint16_t port = peer_port(verb, address, out);
    if (port == 0) return -1;
    const int fd = os_tcp_connect("127.0.0.1", port);
    if (fd < 0) {
        *out = "cannot connect to 127.0.0.1:" + std::to_string(port) + " (" + std::strerror(errno) + ")";
        return -1;
    }
    // Commands run on the same thread that serves the other connections, so reads and writes on
    // this one must not block it.
    os_set_nonblocking(fd, true);
    os_tcp_set_nodelay(fd);
    return fd;
}

// Connects first, so that a failure leaves neither a connection nor a service entry behind.
bool RouterSim::offer(const std::string& service, const std::string& address, std::string* out) {
    const int fd = connectPeer("offer", address, out);
    if (fd < 0) return false;
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->fd = fd;
    // Keeps the peer from being picked by target or counted by wait-plugins.
    c->bridge = true;
    c->offered = true;
    // Taken before the move; moving the unique_ptr into conns_ does not move the object, so the
    // pointer stays good.
    Conn* peer = c.get();
    conns_[c->id] = std::move(c);
    const int32_t rn = newRN(peer);
    services_.push_back({service, peer->id, rn});
    say(peer->label() + " connected to " + address);
    say("service \"" + service + "\" at " + peer->label() + ", routing number " + router_hex(static_cast<uint32_t>(rn)));
    *out = peer->label() + " offers \"" + service + "\"";
    return true;
}

// Only the address is checked right away. The remaining steps run inside done, over as many calls
// as they need, all under the one deadline.
bool RouterSim::bridge(const std::string& service, const std::string& address, int64_t deadline, std::string* out) {
    const uint16_t port = peer_port("bridge", address, out);
    if (port == 0) return false;
    // First the service, then the peer's connection, then the answer.
    auto bridgeId = std::make_shared<int32_t>(0);
    pending_ = std::make_unique<Pending>();
    pending_->deadline = deadline;
    pending_->timedOut = "the bridge to \"" + service + "\" did not come up in time";
    pending_->done = [this, service, port, bridgeId](std::string* text) -> int {
        // bridgeId is 0 until the peer is connected and then holds its connection's ID, so this
        // block is completed only once. It sits behind a shared pointer because a lambda cannot
        // change its own by-value captures.
        if (*bridgeId == 0) {
            // The peer is not contacted before the service exists, so it does not sit on a
            // connection that leads nowhere.
            if (!findService(service, -1)) return 0;
            // A refused connection fails the command at once; it is not retried until the
            // deadline.
            const int fd = connectPeer("bridge", std::to_string(port), text);
            if (fd < 0) return -1;
            auto c = std::make_unique<Conn>();
            c->id = nextId_++;
            c->fd = fd;
            c->bridge = true;
            Conn* bridgeConn = c.get();
            *bridgeId = c->id;
            conns_[c->id] = std::move(c);
            say(bridgeConn->label() + " connected to 127.0.0.1:" + std::to_string(port));
            requestConnection(bridgeConn, sig_record("", {sig_text("serviceName", service),
                                                          sig_int("providingPluginID", 0xFFFFFFFFu)}));
        }
        // Reached in the same call that made the request, so an immediate acceptance is reported
        // without another round. The lookup by ID covers a connection that has ended since.
        Conn* c = connById(*bridgeId);
        if (!c || c->dead) {
            *text = "the bridge to \"" + service + "\" ended";
            return -1;
        }
        // Having a link is not enough: it must belong to this bridge and be accepted. Until then
        // the answer is 0 and runCommands asks again.
        const bool up = std::any_of(links_.begin(), links_.end(),
                                    [&](const Link& l) { return l.requester == c->id && l.accepted; });
        if (!up) return 0;
        *text = c->label() + " is a client of \"" + service + "\"";
        return 1;
    };
    return true;
}
