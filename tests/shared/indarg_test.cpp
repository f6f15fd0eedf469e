/*
 * Checks how indarg_next_argument cuts a command line into arguments under two sets of quoting
 * rules, chosen by the global indarg_windows_rules. split() calls it until it returns null and
 * collects the arguments with what was written to stderr. The tests then compare plain splitting,
 * the warnings for bad quoting, and where the cursor stands between calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/indarg.h"
#include "support/capture_stderr.h"

namespace {

// Runs the splitter over line with the given rules; the arguments and
// what was written to standard error.
std::vector<std::string> split(const std::string& line, bool windows, std::string* err = nullptr) {
    uint8_t saved = indarg_windows_rules;
    indarg_windows_rules = windows ? 1 : 0;
    // The splitter takes a char** cursor, so it gets a writable, terminated copy of the line.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    char* cursor = buffer.data();
    std::vector<std::string> args;
    CaptureStderr capture;
    // The bound keeps a cursor that fails to advance from hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
        char* arg = indarg_next_argument(&cursor);
        if (!arg) break;
        args.emplace_back(arg);
    }
    if (err) *err = capture.text();
    indarg_windows_rules = saved;
    return args;
}

struct Case {
    int line;
    bool windows;
    const char* text;
    std::vector<std::string> args;
};

TEST(IndArg, SplitsByEitherRuleSet) {
    // Under Windows rules backslashes count only before a double quote: \\"x" gives \x, while a\\b
    // keeps both. Single quotes are ordinary characters there, but group words under the other
    // rules.
    const Case cases[] = {
        {__LINE__, true, "a \"b c\" d", {"a", "b c", "d"}},
        {__LINE__, true, "\\\"x", {"\"x"}},
        {__LINE__, true, "\\\\\"x\"", {"\\x"}},
        {__LINE__, true, "\\\\\\\"x", {"\\\"x"}},  // odd run: pairs halve, quote literal
        {__LINE__, true, "C:\\dir\\ x", {"C:\\dir\\", "x"}},
        {__LINE__, true, "a\\\\b", {"a\\\\b"}},
        {__LINE__, true, "\"a\"\"b\"", {"a\"b"}},
        {__LINE__, true, "'x y'", {"'x", "y'"}},
        {__LINE__, true, "\"open end", {"open end"}},
        {__LINE__, false, "'a b' 'c d'", {"a b", "c d"}},
        {__LINE__, false, "a\\ b", {"a b"}},
        {__LINE__, false, "\"it's\"", {"it's"}},
        {__LINE__, false, "\"say 'x'\"", {"say 'x'"}},
        {__LINE__, false, "'\\'q' \"\\\\\"", {"'q", "\\"}},
        {__LINE__, false, "x\"y z\"w", {"xy zw"}},
        {__LINE__, true, " \t\n\f\r a \r\n", {"a"}},
        {__LINE__, false, " \t\n\f\r a \r\n", {"a"}},
        {__LINE__, true, " \t\r\n ", {}},
        {__LINE__, true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string err;
        EXPECT_EQ(split(c.text, c.windows, &err), c.args);
        EXPECT_EQ(err, "");
    }
}

TEST(IndArg, QuoteRulesWarnAndStillReturnTheArgument) {
    std::string err;
    // The trailing backslash is dropped from the argument, yet the warning shows it as it was
    // written.
    EXPECT_EQ(split("one two\\", false, &err), (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(err.find("Escape character detected at end of argument:\n\ttwo\\"), std::string::npos) << err;

    EXPECT_EQ(split("a 'b c", false, &err), (std::vector<std::string>{"a", "b c"}));
    EXPECT_NE(err.find("While handling argument found unmatched quote character in argument:\n\tb c"),
              std::string::npos)
        << err;
}

TEST(IndArg, CursorStopsBehindEachArgument) {
    char line[] = "ab  cd";
    char* cursor = line;
    EXPECT_STREQ(indarg_next_argument(&cursor), "ab");
    // The cursor has passed "ab" and one space; the second space is skipped by the next call.
    EXPECT_EQ(cursor, line + 3);
    EXPECT_STREQ(indarg_next_argument(&cursor), "cd");
    // Index 6 is the terminator, so the cursor does not run past the end of the line.
    EXPECT_EQ(cursor, line + 6);
    EXPECT_EQ(indarg_next_argument(&cursor), nullptr);
    char* null_cursor = nullptr;
    EXPECT_EQ(indarg_next_argument(&null_cursor), nullptr);
    EXPECT_EQ(indarg_next_argument(nullptr), nullptr);
}

}  // namespace
