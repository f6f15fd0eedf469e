// Translating and applying UTDL texts, and the C symbol lookup through the
// front end.
#include <string>

#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/trace/utdl.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// The printer of the translation that is running (null: none is, or it
// gave none), and the one of utdl_set_printer.
utdl_printer_fn g_printer = nullptr;
// Stays in force between translations, until utdl_set_printer replaces it.
utdl_printer_fn g_default_printer = nullptr;

// The running translation's printer comes first, then the default one, then the server's message
// output.
void print(const char* text) {
    if (g_printer) {
        g_printer(text);
    } else if (g_default_printer) {
        g_default_printer(text);
    } else {
        dbserv_print_message(text);
    }
}

// The session's own symbol lookup as the translation's accessor.
class SessionSymbols : public SymbolTableAccessor {
public:
    // Keeps only the pointer, so the session must outlive this accessor.
    explicit SessionSymbols(UtdlSession* session) : session_(session) {}
    QUERY_VALUE lookupSymbol(const QUERY_VALUE& request) override { return session_->lookupSymbol(request); }

private:
    UtdlSession* session_;
};

// Query types of the symbol lookups: the first try, then the fallback when
// the front end answers type 0 with option 3.
constexpr uint32_t kQueryExtent = 14;
constexpr uint32_t kQueryExit = 15;
constexpr uint32_t kQueryExtentFallback = 7;
constexpr uint32_t kQueryExitFallback = 8;
constexpr uint32_t kQueryOption = 8;
constexpr uint32_t kNoAddress = 0xffffffffu;

// The request borrows name and the local array, both of which need to last only for the lookup
// call. The caller owns the reply and has to destroy it.
QUERY_VALUE ask(SymbolTableAccessor* accessor, uint32_t type, const char* name) {
    char* names[1] = {const_cast<char*>(name)};
    QUERY_VALUE request;
    query_value_init(&request);
    request.type = type;
    request.opt = kQueryOption;
    request.numStr = 1;
    request.sArgs = names;
    return accessor->lookupSymbol(request);
}

}  // namespace

SymbolTableAccessor::~SymbolTableAccessor() = default;

QUERY_VALUE SymbolTableAccessor_dbserv::lookupSymbol(const QUERY_VALUE& request) {
    QUERY_VALUE reply;
    dbserv_host_query(&reply, pid_, request);
    return reply;
}

// Returns the former default so that a caller can put it back later.
utdl_printer_fn utdl_set_printer(utdl_printer_fn printer) {
    utdl_printer_fn previous = g_default_printer;
    g_default_printer = printer;
    return previous;
}

QUERY_VALUE UtdlSession::lookupSymbol(const QUERY_VALUE& request) {
    return SymbolTableAccessor_dbserv(pid).lookupSymbol(request);
}

// Returns 1 when found, 0 when not, and -1 for a miss that the front end answers with option 5 in
// mode UTDL_LOOKUP_EXTENT_NOTE. start and end are written only on 1. A name put in name_copy is a
// duplicate that the caller owns.
int32_t utdl_lookup_symbol(SymbolTableAccessor* accessor, const char* name, uint64_t* start, uint64_t* end,
                           int32_t mode, char** name_copy) {
    if (name_copy) *name_copy = nullptr;
    if (!accessor || !name) return 0;
    bool exit_address = mode == UTDL_LOOKUP_EXIT;
    QUERY_VALUE reply = ask(accessor, exit_address ? kQueryExit : kQueryExtent, name);
    if (reply.type == 0 && reply.opt == 3) {
        // The first reply has to be released before the second overwrites it, or its storage would
        // be lost.
        query_value_destroy(&reply);
        reply = ask(accessor, exit_address ? kQueryExitFallback : kQueryExtentFallback, name);
    }
    const uint32_t* words = reply.iArgs;
    // Without a word array the count is taken as 0, which keeps the test below from reading words.
    uint32_t count = words ? reply.numInt : 0;
    // Two words are a 32-bit start and end; four are the same in 64 bits,
    // low word first. Any other number of words cannot be read as an
    // extent and counts as not found.
    bool found = reply.type == 1 && count > 0 && words[0] != kNoAddress && (count == 2 || count >= 4);
    if (found) {
        // The words 0x1000, 1, 0x2000, 1 give start 0x100001000 and end 0x100002000.
        if (count == 2) {
            *start = words[0];
            *end = words[1];
        } else {
            *start = words[0] | static_cast<uint64_t>(words[1]) << 32;
            *end = words[2] | static_cast<uint64_t>(words[3]) << 32;
        }
        if (name_copy && reply.numStr > 0 && reply.sArgs && reply.sArgs[0] && reply.sArgs[0][0]) {
            *name_copy = gen_strdup(reply.sArgs[0]);
        }
    }
    // Worked out before the reply is destroyed, because it still reads reply.opt.
    int32_t answer = found ? 1 : (mode == UTDL_LOOKUP_EXTENT_NOTE && reply.opt == 5 ? -1 : 0);
    query_value_destroy(&reply);
    return answer;
}

UtdlSession::~UtdlSession() { gen_free_hook(last_utdl_); }

// text must not point into the stored copy, which is freed before text is duplicated. Null clears
// the stored text.
void UtdlSession::setLastUtdl(const char* text) {
    gen_free_hook(last_utdl_);
    last_utdl_ = text ? gen_strdup(text) : nullptr;
}

void utdl_report_error(const char* text) {
    print((std::string("Trace Configuration Error: '") + (text ? text : "") + "'").c_str());
}

// Returns 1 on success, also when there are no conditions or no session hooks, and 0 when parsing
// or the translate hook fails. Otherwise the apply hook's value is passed on unchanged.
int32_t utdl_translate(SymbolTableAccessor* accessor, UtdlSession* session, const char* text,
                       utdl_printer_fn printer, utdl_after_parse_fn after_parse) {
    // Kept and put back at the end, so that a translation started from within a hook does not take
    // away the outer one's printer.
    utdl_printer_fn outer = g_printer;
    g_printer = printer;
    utdl_reset_results();
    std::string copy = text ? text : "";
    UtdlScanner scanner;
    utdl_scan_begin(&scanner, copy.data(), copy.size());
    int32_t failed = utdl_parse(&scanner, accessor);
    // Runs even after a failed parse, and before the hooks see the conditions.
    if (after_parse) after_parse();

    int32_t result = 1;
    UtdlGlobalCondition* conditions = nullptr;
    int32_t count = utdl_get_global_conditions(&conditions);
    if (failed) {
        result = 0;
    } else if (count == 0) {
        print("Warning: No global conditions specified!");
    } else if (session) {
        const UtdlSessionHooks& hooks = session->utdl_hooks;
        // The hook gets the addresses of the list and the count, so it can replace both before
        // apply receives them. Any answer other than 1 is a failure.
        if (hooks.translate && hooks.translate(session, &conditions, &count) != 1) {
            print("Error: UTDL translation failed.");
            result = 0;
        } else if (hooks.apply) {
            result = hooks.apply(session, conditions, count);
        }
    }
    g_printer = outer;
    return result;
}

// Without a session the text is still parsed, with symbols looked up under pid 0, but no hook
// runs.
int32_t trace_session_apply_utdl(UtdlSession* session, const char* text) {
    if (!session) {
        SymbolTableAccessor_dbserv accessor(0);
        return utdl_translate(&accessor, nullptr, text, nullptr, utdl_reset_states);
    }
    // Returns before the results are reset, so the current result set stays as it is.
    if (session->skip_unchanged_utdl && session->utdl_applied && gen_strequal_cs(text, session->lastUtdl())) {
        return 1;
    }
    if (session->utdl_hooks.pre_apply) session->utdl_hooks.pre_apply(session);
    char* rewritten = session->utdl_hooks.rewrite ? session->utdl_hooks.rewrite(session, text) : nullptr;
    SessionSymbols accessor(session);
    int32_t result = utdl_translate(&accessor, session, rewritten ? rewritten : text, nullptr,
                                    utdl_reset_states);
    // Freed only after the translation, which may have been reading it in place of text.
    gen_free_hook(rewritten);
    if (result == 1) {
        // Compares the caller's text, not the rewritten one. The last text is not stored here, so
        // the flag becomes 1 only if setLastUtdl has already recorded the same text.
        session->utdl_applied = session->lastUtdl() && text && gen_strequal_cs(text, session->lastUtdl()) ? 1 : 0;
    }
    return result;
}
