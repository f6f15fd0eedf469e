#include "dbserv/dbcore/dbserv_messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "protocols/DBServ1_target_Impl.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/StringList.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/stp_transport/STPTransport.h"

namespace {

bool g_output_suppressed = false;
bool g_listener_registered = false;
bool g_link_dead = false;
bool g_exit_flush_registered = false;
// Set while a user message is being handed to the link: a message that
// the send path itself prints goes out locally instead of recursing.
bool g_sending = false;
StringList* g_supported_names = nullptr;
StringList* g_unsupported_names = nullptr;
char g_severity_buffer[4096];

const char* const kSeverityPrefixes[] = {nullptr, "disaster", "fatal", "error", "warning", "info", nullptr};

// The endpoint of the link to the front end, or null while there is none.
DBServ1_target_Impl* front_end() { return dbserv_host().host_endpoint(); }

void connection_died() { g_link_dead = true; }

// At process exit: one write of what the link still holds queued, so that
// the last user messages reach the front end.
void exit_flush() {
    if (g_link_dead) return;
    DBServ1_target_Impl* link = front_end();
    if (!link || !link->getTransport()) return;
    link->getTransport()->handleWrite(nullptr);
}

// Once per process, on the first user message over a link.
void watch_link() {
    if (g_listener_registered) return;
    g_listener_registered = true;
    dbserv_host().watch_connection_death(connection_died);
    if (!g_exit_flush_registered) {
        g_exit_flush_registered = true;
        std::atexit(exit_flush);
    }
}

// One local line, after the mark (may be empty). Allocates nothing, for
// the end after memory ran out.
void write_local(std::FILE* stream, const char* mark, const char* text, bool newline) {
    std::fputs(mark, stream);
    std::fputs(text, stream);
    size_t length = std::strlen(text);
    if (newline && length != 0 && text[length - 1] != '\n') std::fputc('\n', stream);
    std::fflush(stream);
}

// The last user message, when it went to the front end only. Every fatal
// end tells its reason in the message right before it; the end repeats it
// on standard error, so that the terminal says why too.
char g_last_reason[4096];

void note_reason(const char* text) { std::snprintf(g_last_reason, sizeof g_last_reason, "%s", text); }

// Hands a user message to the front end: queued, or sent at once. False
// when there is no link or it refused the message (not negotiated yet, or
// gone), which would otherwise lose it.
bool send_user_message(const char* text, bool at_once) {
    DBServ1_target_Impl* link = g_sending ? nullptr : front_end();
    if (!link) return false;
    STPStatus status;
    g_sending = true;
    link->send_UserMessage(text, at_once, nullptr, &status);
    g_sending = false;
    return status.ok();
}

// A user message: to the front end, or to the standard output when it
// cannot go there. A fatal one goes to standard error in place of the
// standard output, and there in any case, suppressed or not: the program
// is about to end and the terminal must say why.
void deliver_message(const char* text, bool fatal) {
    if (!text) return;
    bool sent = false;
    if (!g_output_suppressed) {
        sent = send_user_message(text, false);
        if (sent) watch_link();
    }
    g_last_reason[0] = '\0';
    if (fatal) {
        write_local(stderr, "", text, true);
    } else if (sent) {
        note_reason(text);
    } else if (!g_output_suppressed) {
        write_local(stdout, "", text, true);
    }
}

}  // namespace

void dbserv_print_message(const char* text) { deliver_message(text, false); }

void dbserv_print_output(const char* text) {
    if (g_output_suppressed || !text) return;
    char* copy = gen_strdup(text);
    for (char* c = copy; *c; ++c) {
        if (*c == '\r') *c = '\n';
    }
    STPStatus status;
    status.set(STP_ERR_MISUSE, "no link");
    if (DBServ1_target_Impl* link = front_end()) link->send_CommandResponse(copy, true, nullptr, &status);
    if (!status.ok()) write_local(stderr, "", copy, false);
    gen_free_hook(copy);
}

void dbserv_print_outputf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_vasprintf(format, args);
    va_end(args);
    if (text && *text) dbserv_print_output(text);
    gen_free_hook(text);
}

int32_t dbserv_print_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_vasprintf(format, args);
    va_end(args);
    if (!text) return 0;
    auto length = static_cast<int32_t>(std::strlen(text));
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
    // Suppression does not apply to errors, nor to their local copy.
    g_last_reason[0] = '\0';
    if (send_user_message(text, true)) {
        note_reason(text);
    } else {
        write_local(stdout, "", text, true);
    }
    gen_free_hook(text);
    return length;
}

void dbserv_print_local(uint32_t pid, const char* text, bool newline) {
    if (g_output_suppressed || !text) return;
    char mark[32] = "";
    if (pid != 0) std::snprintf(mark, sizeof mark, "[PID=0x%x] ", pid);
    write_local(stdout, mark, text, newline);
}

void dbserv_print_terminal(const char* text) {
    if (text) write_local(stderr, "", text, true);
}

bool dbserv_set_output_suppressed(bool on) {
    bool previous = g_output_suppressed;
    g_output_suppressed = on;
    return previous;
}

bool dbserv_output_suppressed() { return g_output_suppressed; }

int32_t dbserv_print_severity(uint32_t level, const char* format, va_list args) {
    // Codes above 100 are the level less 100 with the system's error text
    // (gen_fatal and gen_perror use them).
    const char* error_text = nullptr;
    if (level > GEN_MSG_WITH_ERRNO) {
        level -= GEN_MSG_WITH_ERRNO;
        if (errno != 0) error_text = std::strerror(errno);
    }
    if (!format) format = "";
    const char* prefix = level < std::size(kSeverityPrefixes) ? kSeverityPrefixes[level] : nullptr;
    size_t length = std::strlen(format);
    bool ends_line = length != 0 && format[length - 1] == '\n';
    // The error text goes before the line end; '%' in it is kept as text.
    std::string tail = ends_line ? std::string(format, length - 1) : std::string(format);
    if (error_text) {
        tail += ": ";
        for (const char* c = error_text; *c; ++c) tail += *c == '%' ? std::string("%%") : std::string(1, *c);
    }
    char* full = gen_asprintf("%s%s%s\n", prefix ? prefix : "", prefix ? ": " : "", tail.c_str());
    if (!full) return 0;
    int written = std::vsnprintf(g_severity_buffer, sizeof g_severity_buffer, full, args);
    gen_free_hook(full);
    if (written < 0) return 0;
    deliver_message(g_severity_buffer, level == GEN_MSG_DISASTER || level == GEN_MSG_FATAL);
    return static_cast<int32_t>(std::strlen(g_severity_buffer));
}

void dbserv_abort_and_exit() {
    if (DBServ1_target_Impl* link = front_end()) link->send_Abort(true, nullptr, nullptr);
    if (g_last_reason[0]) write_local(stderr, "fatal: ", g_last_reason, true);
    gen_exit(1);
}

void* dbserv_realloc(void* pointer, int64_t size) {
    if (static_cast<int32_t>(size) <= 0) {
        gen_free_hook(pointer);
        return nullptr;
    }
    auto bytes = static_cast<uint32_t>(size);
    void* result = pointer ? gen_realloc_hook(pointer, bytes) : gen_calloc_hook(1, bytes);
    if (!result) {
        dbserv_print_message("Memory allocation failed in debug server!");
        dbserv_abort_and_exit();
    }
    return result;
}

void dbserv_notify_regs_changed() {
    if (DBServ1_target_Impl* link = front_end()) link->send_RegsChanged(nullptr, nullptr);
}

uint64_t dbserv_host_get_symbol_address(const char* name) {
    gadr_t result{0xffffffffu, 0xffffffffu};
    if (DBServ1_target_Impl* link = front_end()) {
        gadr_t context{0xffffffffu, 0};
        STPStatus status;
        link->send_GetSymAdr(name, context, &result, nullptr, &status);
        if (!status.ok()) return ~uint64_t{0};
    }
    return (static_cast<uint64_t>(result.high) << 32) | result.low;
}

uint32_t dbserv_host_get_exp_val(const char* expression, uint32_t* value) {
    uint32_t val = 0;
    uint32_t result = 0;
    if (DBServ1_target_Impl* link = front_end()) link->send_GetExpVal(expression, &val, &result, nullptr, nullptr);
    if (value) *value = val;
    return result;
}

void dbserv_host_query(QUERY_VALUE* value, uint32_t pid, const QUERY_VALUE& request) {
    if (!value) return;
    *value = QUERY_VALUE{};
    DBServ1_target_Impl* link = front_end();
    if (!link) {
        value->opt = 5;
        return;
    }
    link->send_Query(pid, TCS_ID::fromPid(pid), request, value, nullptr, nullptr);
}

void dbserv_free_query_value(QUERY_VALUE* value) {
    if (!value) return;
    query_value_destroy(value);
    *value = QUERY_VALUE{};
}

bool dbserv_host_is_target_supported(const char* name) {
    DBServ1_target_Impl* link = front_end();
    if (!link || !name) return false;
    if (!g_supported_names) g_supported_names = new StringList;
    if (!g_unsupported_names) g_unsupported_names = new StringList;
    if (g_supported_names->find(name)) return true;
    if (g_unsupported_names->find(name)) return false;
    uint8_t answer = 0;
    STPStatus status;
    link->send_IsTargetSupported(0, name, 0, &answer, nullptr, &status);
    // A question that did not reach the front end is asked again next time.
    if (!status.ok()) return false;
    (answer ? g_supported_names : g_unsupported_names)->append(name);
    return answer != 0;
}

bool dbserv_poll_abort() {
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) {
        loop->notifySocketActivity(0, true, true);
        loop->notifyIdle(false);
        loop->notifyTimers(true);
    }
    return dbserv_host().host_abort_requested();
}

int32_t LoadUserProgramWithEnvStub() { return 0; }

void dbserv_messages_reset() {
    g_output_suppressed = false;
    g_last_reason[0] = '\0';
    g_listener_registered = false;
    g_link_dead = false;
    delete g_supported_names;
    delete g_unsupported_names;
    g_supported_names = nullptr;
    g_unsupported_names = nullptr;
}

uint32_t SendRegisterValue64(uint32_t pid, uint64_t address) {
    uint32_t words[2] = {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32)};
    QUERY_VALUE request{};
    request.type = 20;
    request.numInt = 2;
    request.iArgs = words;
    QUERY_VALUE reply{};
    dbserv_host_query(&reply, pid, request);
    uint32_t answer = 0;
    bool answered = reply.type == 1 && reply.numInt > 0 && reply.iArgs;
    if (answered) answer = reply.iArgs[0];
    dbserv_free_query_value(&reply);
    if (answered) return answer;
    request.type = 4;
    request.numInt = 1;
    dbserv_host_query(&reply, pid, request);
    if (reply.type == 1 && reply.numInt > 0 && reply.iArgs) answer = reply.iArgs[0];
    dbserv_free_query_value(&reply);
    return answer;
}
