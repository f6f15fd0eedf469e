// Translating and applying UTDL texts: the driver's messages, the
// session's hooks and flags, and the C symbol lookup through the front
// end's Query request.
#include <gtest/gtest.h>

#include "dbserv/trace/utdl.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "support/gen_owned.h"
#include "utdl_fakes.h"

namespace {

// What the session hooks saw.
struct HookLog {
    // Raised by trace_session_apply_utdl's path alone; a direct utdl_translate must leave it at 0.
    int pre_apply = 0;
    int translate = 0;
    int apply = 0;
    // What log_translate returns. With 0 the driver reports a failed translation and does not go
    // on to the apply hook.
    int32_t translate_answer = 1;
    int32_t apply_answer = 1;
    // Null makes the rewrite hook return null, and the caller's text is then used as it stands.
    const char* rewrite_to = nullptr;
    std::string applied;  // the global conditions the apply hook got
};

// The hooks are plain functions that get no pointer to the fixture, so they reach its log through
// this one. It is valid only while the fixture that set it is alive.
HookLog* g_log = nullptr;

void log_pre_apply(UtdlSession*) { ++g_log->pre_apply; }

// Hands out a copy from gen_strdup, not the test's own literal.
char* log_rewrite(UtdlSession*, const char*) { return g_log->rewrite_to ? gen_strdup(g_log->rewrite_to) : nullptr; }

// Both the pointer and the count are changed in place, and the apply hook must see the changed
// pair. For trigger and trace the pointer moves on by one and the count drops from 2 to 1, so
// log_apply records "trace;".
int32_t log_translate(UtdlSession*, UtdlGlobalCondition** conditions, int32_t* count) {
    ++g_log->translate;
    // Keeps only the last condition, as architecture code may do.
    if (*count > 1) {
        *conditions += *count - 1;
        *count = 1;
    }
    return g_log->translate_answer;
}

int32_t log_apply(UtdlSession*, UtdlGlobalCondition* conditions, int32_t count) {
    ++g_log->apply;
    // Cleared on every call, so the log shows the last application and not a sum of several.
    g_log->applied.clear();
    for (int32_t i = 0; i < count; ++i) g_log->applied += std::string(conditions[i].name) + ";";
    return g_log->apply_answer;
}

// The front end behind the session's symbol lookup.
FakeSymbols* g_front_end = nullptr;
// The pid of the session behind each query the fake answered, in the order asked. The fixture's
// constructor empties it, since it outlives a single test.
std::vector<uint32_t> g_query_pids;

// A session whose symbol queries the fake front end answers (or, with
// front_end false, the real one, which is absent here).
class FrontEndSession : public UtdlSession {
public:
    using UtdlSession::UtdlSession;
    bool front_end = true;
    QUERY_VALUE lookupSymbol(const QUERY_VALUE& request) override {
        if (!front_end) return UtdlSession::lookupSymbol(request);
        g_query_pids.push_back(pid);
        return g_front_end->lookupSymbol(request);
    }
};

// The after-parse callback takes no arguments, so its count has to be global, and the test that
// uses it sets it to 0 first.
int g_after_parse_calls = 0;
void count_after_parse() { ++g_after_parse_calls; }

class UtdlTranslateTest : public ::testing::Test {
protected:
    // Points the globals at this fixture's members before any test body runs. Member initializers
    // have finished by then, so the null default of previous_printer does not overwrite the
    // printer saved here.
    UtdlTranslateTest() {
        g_log = &log;
        g_front_end = &front_end;
        g_query_pids.clear();
        // The values are start, end and exit address. An exit lookup of main therefore ends at
        // 0x80f0, and an extent lookup at 0x8100.
        front_end.symbols["buf"] = {0x1000, 0x1040, 0};
        front_end.symbols["main"] = {0x8000, 0x8100, 0x80f0};
        previous_printer = utdl_set_printer(Printed::print);
        Printed::messages().clear();
    }
    // The translator keeps its results in global state, so they are dropped here together with the
    // printer; otherwise symbols from one test would be there in the next.
    ~UtdlTranslateTest() override {
        utdl_set_printer(previous_printer);
        utdl_reset_results();
    }

    // Called by the tests that need hooks. SymbolsAreAskedOfTheSessionsCore goes without them and
    // still translates.
    void install_hooks() {
        session.utdl_hooks.pre_apply = log_pre_apply;
        session.utdl_hooks.rewrite = log_rewrite;
        session.utdl_hooks.translate = log_translate;
        session.utdl_hooks.apply = log_apply;
    }

    HookLog log;
    FakeSymbols front_end;
    // The 7 is the pid that must turn up in g_query_pids.
    FrontEndSession session{7};
    utdl_printer_fn previous_printer = nullptr;
};

TEST_F(UtdlTranslateTest, DriverResultsAndMessages) {
    struct Case {
        int line;
        const char* text;
        // When false, a null session is passed, so the installed hooks cannot be reached and
        // applied must stay empty.
        bool with_session;
        int32_t translate_answer;
        int32_t apply_answer;
        int32_t result;
        std::vector<std::string> messages;
        const char* applied;
    } cases[] = {
        {__LINE__, "$read a = 1", false, 1, 1, 1, {"Warning: No global conditions specified!"}, ""},
        {__LINE__, "", false, 1, 1, 1, {"Warning: No global conditions specified!"}, ""},
        {__LINE__, nullptr, false, 1, 1, 1, {"Warning: No global conditions specified!"}, ""},
        {__LINE__, ":trigger = on", false, 1, 1, 1, {}, ""},
        // The apply hook's answer is the result.
        {__LINE__, ":trigger = on :trace = off", true, 1, 5, 5, {}, "trace;"},
        {__LINE__, ":trigger = on", true, 0, 1, 0, {"Error: UTDL translation failed."}, ""},
        // Without global conditions the hooks are not asked.
        {__LINE__, "$read a = 1", true, 0, 0, 1, {"Warning: No global conditions specified!"}, ""},
        {__LINE__, ":t = x", true, 1, 1, 0, {config_error("Undefined symbol: x")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Assigns into the same object, so g_log still points at it while the counts and answers
        // of the previous row are gone.
        log = HookLog{};
        log.translate_answer = c.translate_answer;
        log.apply_answer = c.apply_answer;
        install_hooks();
        Printed::messages().clear();
        int32_t result = utdl_translate(&front_end, c.with_session ? &session : nullptr, c.text, Printed::print,
                                        utdl_reset_states);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Printed::messages(), c.messages);
        EXPECT_EQ(log.applied, c.applied);
        // Running the pre_apply hook belongs to trace_session_apply_utdl, not to the translation
        // itself.
        EXPECT_EQ(log.pre_apply, 0);
    }
}

TEST_F(UtdlTranslateTest, AfterParseRunsAlsoWhenTheParseFails) {
    g_after_parse_calls = 0;
    // The unfinished expression fails the parse, yet the callback has to run, so the two calls
    // together must count 2.
    EXPECT_EQ(utdl_translate(&front_end, nullptr, ":t = (", Printed::print, count_after_parse), 0);
    EXPECT_EQ(utdl_translate(&front_end, nullptr, ":t = on", Printed::print, count_after_parse), 1);
    EXPECT_EQ(g_after_parse_calls, 2);
}

TEST_F(UtdlTranslateTest, ATranslationStartsFromNothing) {
    // The steps build on each other, so they are asserted. The null at the end shows that the
    // after-parse callback may be left out.
    ASSERT_EQ(utdl_translate(&front_end, nullptr, "$read a = 1 :t = a", Printed::print, nullptr), 1);
    ASSERT_EQ(utdl_translate(&front_end, nullptr, ":u = a", Printed::print, nullptr), 0);
    EXPECT_EQ(Printed::messages().back(), config_error("Undefined symbol: a"));
    // A failed translation leaves what it built until the next one.
    ASSERT_EQ(utdl_translate(&front_end, nullptr, ":t = on $read a = 1 $read a = 2", Printed::print, nullptr), 0);
    // The condition t and the first declaration of a were complete before the second declaration
    // of a failed, so both are still there.
    EXPECT_EQ(globals(), "t=on");
    EXPECT_NE(utdl_find_symbol("a"), nullptr);
}

TEST_F(UtdlTranslateTest, ApplyingMarksTheSessionWhenTheTextIsItsLastOne) {
    install_hooks();
    session.setLastUtdl(":trigger = on");
    EXPECT_EQ(trace_session_apply_utdl(&session, ":trigger = on"), 1);
    EXPECT_EQ(session.utdl_applied, 1);
    EXPECT_EQ(log.pre_apply, 1);
    EXPECT_EQ(log.apply, 1);

    // This text is applied with success too, but it differs from the last one set, so the mark
    // drops to 0.
    EXPECT_EQ(trace_session_apply_utdl(&session, ":trigger = off"), 1);
    EXPECT_EQ(session.utdl_applied, 0);

    // A failure leaves the mark alone.
    session.utdl_applied = 1;
    // The mark was set by hand just before, because the previous call had cleared it and an
    // untouched 0 would prove nothing.
    EXPECT_EQ(trace_session_apply_utdl(&session, ":trigger = nosuch"), 0);
    EXPECT_EQ(session.utdl_applied, 1);
    EXPECT_EQ(Printed::messages(), std::vector<std::string>{config_error("Undefined symbol: nosuch")});
}

TEST_F(UtdlTranslateTest, AnUnchangedTextIsSkippedOnlyWhenAskedAndApplied) {
    install_hooks();
    session.setLastUtdl(":trigger = on");
    session.skip_unchanged_utdl = 1;
    session.utdl_applied = 1;
    // With both flags set and the same text, the call answers 1 without running even the pre_apply
    // hook.
    EXPECT_EQ(trace_session_apply_utdl(&session, ":trigger = on"), 1);
    EXPECT_EQ(log.pre_apply, 0);
    EXPECT_EQ(log.apply, 0);

    // Clearing the mark alone is enough to have the text applied again. That success sets the mark
    // once more, so the step after it differs in the skip flag alone.
    session.utdl_applied = 0;
    EXPECT_EQ(trace_session_apply_utdl(&session, ":trigger = on"), 1);
    EXPECT_EQ(log.apply, 1);

    session.skip_unchanged_utdl = 0;
    EXPECT_EQ(trace_session_apply_utdl(&session, ":trigger = on"), 1);
    EXPECT_EQ(log.apply, 2);
}

TEST_F(UtdlTranslateTest, TheRewriteHookReplacesTheText) {
    install_hooks();
    log.rewrite_to = ":rewritten = off";
    session.setLastUtdl(":trigger = on");
    EXPECT_EQ(trace_session_apply_utdl(&session, ":trigger = on"), 1);
    // The name comes from the rewritten text, which proves that the caller's ":trigger" was not
    // the one translated.
    EXPECT_EQ(log.applied, "rewritten;");
    // The mark compares the text the caller gave.
    EXPECT_EQ(session.utdl_applied, 1);
}

TEST_F(UtdlTranslateTest, SymbolsAreAskedOfTheSessionsCore) {
    EXPECT_EQ(trace_session_apply_utdl(&session, "$read a = @buf@ + sizeof(@buf@) :t = a"), 1);
    // The text names buf twice and each mention asks anew, so there are two queries, both with the
    // session's pid.
    EXPECT_EQ(g_query_pids, (std::vector<uint32_t>{7, 7}));
    EXPECT_EQ(front_end.queries, (std::vector<std::string>{"14:buf:8", "14:buf:8"}));
    // 4096 is 0x1000, the start of buf. The sizeof part holds 4160, which is 0x1040: the end
    // address of buf and not its size of 64 bytes.
    EXPECT_EQ(range_text(utdl_find_symbol("a")->range), "4096\"buf\"+(=4160\"sizeof(buf)\")");

    // Without a front end nothing is found.
    session.front_end = false;
    // The session now falls back to the base class's lookup, which finds no symbol here, so the
    // declaration fails.
    EXPECT_EQ(trace_session_apply_utdl(&session, "$read a = @buf@ :t = a"), 0);
    EXPECT_EQ(Printed::messages().back(), config_error("Undefined C symbol: buf"));
}

TEST_F(UtdlTranslateTest, LookupAnswers) {
    struct Case {
        int line;
        const char* name;
        // Selects what end means and which query is sent: the rows expect 14 for an extent and 15
        // for an exit.
        int32_t mode;
        bool defer_first;
        bool wide;
        // When not empty, these words are the fake's answer in place of the symbol's addresses.
        // With four or more, each address is two words, low one first: 0x10, 0x1 gives
        // 0x100000010. The fifth word, 0x99, is ignored.
        std::vector<uint32_t> words;
        uint32_t missing_option;
        // 1 when found and 0 when not; -1 is expected just for option 5 in the mode
        // UTDL_LOOKUP_EXTENT_NOTE.
        int32_t found;
        uint64_t start;
        uint64_t end;
        std::vector<std::string> queries;
    } cases[] = {
        {__LINE__, "buf", UTDL_LOOKUP_EXTENT, false, false, {}, 0, 1, 0x1000, 0x1040, {"14:buf:8"}},
        {__LINE__, "main", UTDL_LOOKUP_EXIT, false, false, {}, 0, 1, 0x8000, 0x80f0, {"15:main:8"}},
        // Type 0 with option 3 asks again with the older query types.
        {__LINE__, "buf", UTDL_LOOKUP_EXTENT, true, false, {}, 0, 1, 0x1000, 0x1040, {"14:buf:8", "7:buf:8"}},
        {__LINE__, "main", UTDL_LOOKUP_EXIT, true, false, {}, 0, 1, 0x8000, 0x80f0, {"15:main:8", "8:main:8"}},
        {__LINE__, "main", UTDL_LOOKUP_EXTENT, false, false, {0x10, 0x1, 0x20, 0x2}, 0, 1, 0x100000010,
         0x200000020, {"14:main:8"}},
        {__LINE__, "main", UTDL_LOOKUP_EXTENT, false, false, {0x10, 0, 0x20, 0, 0x99}, 0, 1, 0x10, 0x20,
         {"14:main:8"}},
        // Words that cannot be an extent, and the "no address" mark.
        {__LINE__, "main", UTDL_LOOKUP_EXTENT, false, false, {0x10}, 0, 0, 0, 0, {"14:main:8"}},
        {__LINE__, "main", UTDL_LOOKUP_EXTENT, false, false, {0x10, 0, 0x20}, 0, 0, 0, 0, {"14:main:8"}},
        {__LINE__, "main", UTDL_LOOKUP_EXTENT, false, false, {0xffffffff, 0x20}, 0, 0, 0, 0, {"14:main:8"}},
        // Option 5 is told apart only in mode 2.
        {__LINE__, "nosuch", UTDL_LOOKUP_EXTENT_NOTE, false, false, {}, 5, -1, 0, 0, {"14:nosuch:8"}},
        {__LINE__, "nosuch", UTDL_LOOKUP_EXTENT, false, false, {}, 5, 0, 0, 0, {"14:nosuch:8"}},
        {__LINE__, "nosuch", UTDL_LOOKUP_EXTENT_NOTE, false, false, {}, 4, 0, 0, 0, {"14:nosuch:8"}},
        {__LINE__, "buf", UTDL_LOOKUP_EXTENT_NOTE, false, true, {}, 0, 1, 0x1000, 0x1040, {"14:buf:8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new fake for each row, so its query list starts empty and no setting carries over; the
        // symbols are copied from the fixture.
        FakeSymbols fe;
        fe.symbols = front_end.symbols;
        fe.defer_first = c.defer_first;
        fe.wide = c.wide;
        fe.words = c.words;
        fe.missing_option = c.missing_option;
        uint64_t start = 0;
        uint64_t end = 0;
        char* name_copy = nullptr;
        EXPECT_EQ(utdl_lookup_symbol(&fe, c.name, &start, &end, c.mode, &name_copy), c.found);
        EXPECT_EQ(fe.queries, c.queries);
        if (c.found == 1) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(end, c.end);
            // The name handed back is the front end's full one, not the name that was asked for.
            EXPECT_EQ(take(name_copy), std::string("full::") + c.name);
        } else {
            // A lookup that fails must leave the caller's pointer null, so there is no string to
            // release.
            EXPECT_EQ(name_copy, nullptr);
        }
    }
    uint64_t start = 0;
    uint64_t end = 0;
    // A null front end counts as not found, and the caller may pass null when it does not want the
    // name.
    EXPECT_EQ(utdl_lookup_symbol(nullptr, "buf", &start, &end, UTDL_LOOKUP_EXTENT, nullptr), 0);
}

}  // namespace
