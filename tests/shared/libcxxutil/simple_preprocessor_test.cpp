/*
 * Tests the preprocessor of the configuration language at two levels. The first test runs whole
 * files through the reader, which applies conditionals, definitions and includes, and compares the
 * remaining tokens and the errors. The others call the preprocessor directly: single directives,
 * macro lookup, expansion of path macros and the functions usable in expressions. Macros come from
 * the preprocessor's own table, then from a shared table and then from host hooks, so most tests
 * fill a shared table first. A message recorder collects what the directives report.
 */
#include "shared/libcxxutil/simple_preprocessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_string.h"
#include "shared/libcxxutil/config_test_util.h"
#include "support/gen_owned.h"
#include "tcserv/message_recorder.h"

namespace {

using Tokens = std::vector<std::string>;
using Texts = std::vector<std::string>;

// Conditionals and directives as the reader applies them to a file.
TEST(PreprocessorTest, DirectivesInFiles) {
    struct Case {
        int line;
        std::string content;
        Tokens tokens;
        Texts errors;
    };
    // A branch that is not taken still has its nested conditionals counted, but their conditions
    // are not evaluated, so UNDEFINED there gives no error. The same holds for an %elif after a
    // branch was taken. An unknown directive, however, is reported even in a skipped branch. %eval
    // stores its result in hex: 3 * 4 + 1 becomes 0xd. Of two conditionals left open only the
    // inner one is reported. H is "0x10" and matches 16, so defined_to_val compares numbers and
    // not texts.
    const Case cases[] = {
        {__LINE__, "%if 0\na\n%elif 1\nb\n%else\nc\n%endif\nd\n", {"b", "|", "d"}, {}},
        {__LINE__, "%if 1\na\n%else\nb\n%else\nc\n%endif\n", {"a"}, {"unexpected directive: else"}},
        {__LINE__, "%if 0\n%if 1\na\n%endif\nb\n%endif\nc\n", {"c"}, {}},
        {__LINE__, "%if 0\n%if UNDEFINED\n%elif NOPE\n%endif\n%endif\n", {}, {}},
        {__LINE__, "%if UNDEFINED\na\n%endif\n", {}, {"macro not defined(UNDEFINED) ..."}},
        {__LINE__, "%if defined(UNDEFINED) || !defined(X)\na\n%endif\n", {}, {}},
        {__LINE__, "%if 0 ? 1 : X\na\n%endif\n%if 1 || Y\nb\n%endif\n", {"a", "|", "b"}, {}},
        {__LINE__, "%if 2 > 1M\na\n%elif -1 > 0\nb\n%endif\n", {"b"}, {}},
        {__LINE__, "%ifdef X\na\n%endif\n%ifdef Y\nb\n%else\nc\n%endif\n", {"a", "|", "c"}, {}},
        {__LINE__, "%ifdef X junk\na\n%endif\n", {"a"}, {"Unexpected token(s): junk\n"}},
        {__LINE__, "%if 1\n%elif 1\nno\n%elif UNDEFINED\n%else\nno\n%endif\n", {}, {}},
        {__LINE__, "%define D 5 # five\n%define S \"a # b\"\nv ${D} ${S}\n", {"v", "5", "\"a # b\""}, {}},
        {__LINE__, "%eval Y 3 * 4 + 1\n%eval Z 10 - 3 - 2\n\"${Y} ${Z}\"\n", {"\"0xd 0x9\""}, {}},
        {__LINE__, "%define A B\n%define B A\n%if A\n%endif\n", {},
         {"parse error: infinite recursion", "parse error: near: \"A\""}},
        {__LINE__, "%define X2\n%undef X2 junk\n%ifdef X2\na\n%endif\n", {}, {"Unexpected token(s): junk\n"}},
        {__LINE__, "%if 0\n%frobnicate\n%endif\n", {}, {"illegal directive: \"%frobnicate\""}},
        {__LINE__, "%include \"\"\na\n", {"a"}, {"illegal directive: \"%include \"\"\""}},
        {__LINE__, "%include x\na\n", {"a"}, {"illegal directive: \"%include x\""}},
        {__LINE__, "%endif\n%else\n%elif 1\na\n", {"a"},
         {"unexpected directive: endif", "unexpected directive: else", "unexpected directive: elif"}},
        {__LINE__, "%if 1\n%if 0\na\n", {},
         {"unclosed if or ifdef, opened on line:\n\t\"%if 0\"."}},
        {__LINE__, "  %error  bad thing  \n%if 0\n%error hidden\n%endif\n", {}, {"  bad thing"}},
        {__LINE__, "%if streq(S, \"x\", other) || strpref(S, \"ab\")\na\n%endif\n", {},
         {"macro not defined(S) ...", "macro not defined(S) ..."}},
        {__LINE__, "%if streq(P, \"abc\") && strprefix(P, X, \"ab\") && notempty(P) && !notempty(E)\na\n%endif\n",
         {"a"}, {}},
        {__LINE__, "%if istrue(X) && !istrue(Z0) && definedtoval(X, 0x1) && defined_to_val(H, 16)\na\n%endif\n",
         {"a"}, {}},
        {__LINE__, "%if env(HOME) + eval_cmd(x) == 0\na\n%endif\n", {"a"}, {}},
        {__LINE__, "%if defined(a, b) || streq(P) || nosuch(1)\n%endif\n", {},
         {"too many arguments defined", "too few arguments streq", "unknown function: nosuch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MessageRecorder messages;
        ConfigFiles files;
        MacroTable shared;
        shared.set("X", "1", 0);
        shared.set("Z0", "0", 0);
        shared.set("H", "0x10", 0);
        shared.set("P", "abc", 0);
        shared.set("E", "", 0);
        // Tables and directory are new for each row, so a %define in one row cannot reach the
        // next. The content goes through a real file because the conditionals are applied while
        // the reader fetches tokens.
        EXPECT_EQ(read_tokens(files.put("d.cfg", c.content), true, &shared), c.tokens);
        EXPECT_EQ(messages.errors(), c.errors);
    }
}

TEST(PreprocessorTest, InfoAndWarningDirectives) {
    MessageRecorder messages;
    simple_preprocessor pp('%', nullptr, nullptr);
    EXPECT_TRUE(pp.processDirective("%info hello there"));
    EXPECT_TRUE(pp.processDirective("%echo x"));
    // A blank may stand between '%' and the directive's name. The message keeps the blank that
    // follows the name, hence " careful".
    EXPECT_TRUE(pp.processDirective("% warning careful"));
    // The directive character was set to '%' in the constructor, so '#' is refused. A null line is
    // refused too and reported as an empty directive.
    EXPECT_FALSE(pp.processDirective("#define x"));
    EXPECT_FALSE(pp.processDirective(nullptr));
    EXPECT_EQ(messages.texts(GEN_MSG_INFO), (Texts{" hello there", " x"}));
    EXPECT_EQ(messages.warnings(), Texts{" careful"});
    EXPECT_EQ(messages.errors(), (Texts{"illegal directive: \"#define x\"", "illegal directive: \"\""}));
}

TEST(PreprocessorTest, MacroLookupOrderAndHost) {
    MessageRecorder messages;
    MacroTable shared;
    shared.set("S", "shared", 0);
    shared.set("O", "shadowed", 0);
    ConfigHostHooks hooks;
    // The first callback says whether the host defines a name, here by a leading 'H'; the second
    // gives the value, and null for the one-letter "H". The third stands in for running a command
    // and answers with a copy of the command text itself.
    hooks.init(nullptr, nullptr, [](void*, const char* name) { return name[0] == 'H'; },
               [](void*, const char* name) -> const char* { return name[1] ? "host" : nullptr; },
               [](void*, const char* command) { return gen_strdup(command); }, nullptr, nullptr, nullptr);
    simple_preprocessor pp('%', &shared, &hooks);
    pp.defineMacro("O", "own");
    // A macro defined with a null value counts as defined and reads back as an empty string.
    pp.defineMacro("EMPTY", nullptr);
    EXPECT_STREQ(pp.lookupMacro("O", true), "own");
    EXPECT_STREQ(pp.lookupMacro("S", true), "shared");
    EXPECT_STREQ(pp.lookupMacro("HX", true), "host");
    EXPECT_EQ(pp.lookupMacro("H", true), nullptr);  // defined by the host, without a value
    EXPECT_STREQ(pp.lookupMacro(SharedString("EMPTY"), true), "");
    EXPECT_EQ(pp.lookupMacro("none", false), nullptr);
    EXPECT_EQ(pp.lookupMacro(static_cast<const char*>(nullptr), true), nullptr);
    // The name in this single message is empty, so it comes from the null lookup. The missing
    // "none" gives null without a message.
    EXPECT_EQ(messages.errors(), Texts{"macro not defined() ..."});
    char arg[] = "0x20";
    char* argv[] = {arg};
    // The hook returns the command text "0x20", which is then read as a number: 32.
    EXPECT_EQ(pp.callFunction("eval_cmd", 1, argv, false), 32u);
    pp.processDirective("%undef S");
    EXPECT_STREQ(pp.lookupMacro("S", false), "shared");  // only the own table loses it
    // With its own entry gone, the shared value that it had hidden shows again.
    pp.processDirective("%undef O");
    EXPECT_STREQ(pp.lookupMacro("O", false), "shadowed");
}

TEST(PreprocessorTest, PathMacros) {
    MessageRecorder messages;
    MacroTable shared;
    shared.set("__DIR__", "/here", 0);
    shared.set("__TARGET_DIR__", "/tgt", 0);
    shared.set("__TOOLS_DIR__", "/tools", 0);
    shared.set("__TOOLS_DEFAULTS_DIR__", "/tools/defaults", 0);
    // Values may contain macros themselves. SUB expands in two steps to /here/sub, while LOOP
    // refers to itself and PING and PONG to each other, so an expansion without a check for cycles
    // would not end.
    shared.set("SUB", "${__DIR__}/sub", 0);
    shared.set("LOOP", "x${LOOP}", 0);
    shared.set("PING", "${PONG}", 0);
    shared.set("PONG", "${PING}", 0);
    simple_preprocessor pp('%', &shared, nullptr);
    struct Case {
        int line;
        const char* text;
        const char* expanded;
    };
    // An ordinary name that is not defined stays in the text as written, and so does one caught in
    // a cycle. __OS_DIR__, which is not in the table, becomes empty instead, and two other path
    // macros yield a fixed text that makes their use easy to spot in the resulting path.
    const Case cases[] = {
        {__LINE__, "${__DIR__}/a", "/here/a"},
        {__LINE__, "${__OS_DIR__}b", "b"},
        {__LINE__, "${__TOOLS_DIR__}/${__TOOLS_DEFAULTS_DIR__}", "/tools//tools/defaults"},
        {__LINE__, "${__TARGET_DIR__}/t", "/tgt/t"},
        {__LINE__, "${__KORVA_DIR__}/x", "KORVA_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS/x"},
        {__LINE__, "${__KORVA_DEFAULTS_DIR__}/x", "MACRO_KORVA_DEFAULTS_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS/x"},
        {__LINE__, "${SUB}/${SUB}", "/here/sub//here/sub"},
        {__LINE__, "${NONE}/x", "${NONE}/x"},
        {__LINE__, "${LOOP}", "${LOOP}"},
        {__LINE__, "${PING}", "${PING}"},
        {__LINE__, "plain", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take(pp.expandPathMacros(c.text)), c.expanded);
    }
    // An include directive only records the request and the expanded name; nothing is opened here.
    // Whoever drives the preprocessor must pick the request up before the next directive, since
    // the %define below clears it.
    EXPECT_TRUE(pp.processDirective("%include \"${__KORVA_DIR__}/x\""));
    EXPECT_TRUE(pp.includeRequested());
    EXPECT_FALSE(pp.includeMany());
    EXPECT_STREQ(pp.includeFileName(), "KORVA_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS/x");
    EXPECT_TRUE(pp.processDirective("%include_many <${SUB}/*.cfg>"));
    EXPECT_TRUE(pp.includeMany());
    // The wildcard is still in the name: the directive expands macros but does not match files.
    EXPECT_STREQ(pp.includeFileName(), "/here/sub/*.cfg");
    EXPECT_TRUE(pp.processDirective("%define Q 1"));
    EXPECT_FALSE(pp.includeRequested());
}

TEST(PreprocessorTest, FileExists) {
    MessageRecorder messages;
    ConfigFiles files;
    files.put("there.cfg", "x\n");
    MacroTable shared;
    shared.set("__DIR__", files.path().c_str(), 0);
    simple_preprocessor pp('%', &shared, nullptr);
    // The preprocessor is itself the evaluator's client here, so the call comes back to its
    // callFunction, and the path macro in the string argument is expanded before the file is
    // looked for. Both spellings work, and a missing file is a plain 0 without an error.
    EXPECT_EQ(evaluateIntegerExpression(&pp, "fileexists(\"${__DIR__}/there.cfg\")", false), 1u);
    EXPECT_EQ(evaluateIntegerExpression(&pp, "file_exists(\"${__DIR__}/none.cfg\")", false), 0u);
    EXPECT_TRUE(messages.errors().empty());
}

TEST(PreprocessorTest, ReplaceAll) {
    // Each input is a fresh heap copy to which the test keeps no pointer; only the result is used.
    // Inserted text is not searched again, or replacing X by YX would never end. Matches are taken
    // from the left without overlap, so "aaa" turns into "ba".
    expect_texts({
        {__LINE__, take(pp_replace_all(gen_strdup("aXbXX"), "X", "YX")), "aYXbYXYX"},
        {__LINE__, take(pp_replace_all(gen_strdup("aaa"), "aa", "b")), "ba"},
        {__LINE__, take(pp_replace_all(gen_strdup("abc"), "z", "y")), "abc"},
        {__LINE__, take(pp_replace_all(gen_strdup("abc"), nullptr, "y")), "abc"},
        {__LINE__, take(pp_replace_all(nullptr, "a", "b")), nullptr},
    });
}

}  // namespace
