/*
 * Tests the integer expression evaluator on its own, with a scripted client in place of the
 * preprocessor. The evaluator parses the text and turns to the client for the value of a name or
 * the result of a function call; the client journals both, so the tests can check what was asked
 * as well as the result. Errors do not come back through the return value: they go to the message
 * recorder, and a text that fails to parse evaluates to 0. A recorder therefore has to exist
 * before the evaluation whose messages it is to catch.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/libcxxutil/simple_preprocessor.h"
#include "tcserv/message_recorder.h"

namespace {

// Macros from a map; functions answer the number of their arguments plus
// 100 and remember how they were called.
class FakeClient : public ut_simple_integer_evaluator_client_interface {
public:
    // Journals the name before searching, so undefined names show up too. The returned pointer
    // belongs to the string in the map and holds only while that entry is left unchanged.
    const char* lookupValue(const char* name, bool quiet) override {
        lookups.push_back(name);
        auto it = macros.find(name);
        if (it == macros.end()) {
            if (!quiet) gen_error("macro not defined(%s) ...", name);
            return nullptr;
        }
        return it->second.c_str();
    }
    // Writes the call as name(arg,arg), with " quiet" added when the evaluator passes that flag.
    // Starting at 100 keeps a call's result apart from small operands: three arguments give 103.
    uint64_t callFunction(const char* name, int argc, char** argv, bool quiet) override {
        std::string call = std::string(name) + "(";
        for (int i = 0; i < argc; ++i) call += (i ? "," : "") + std::string(argv[i]);
        call += quiet ? ") quiet" : ")";
        calls.push_back(call);
        return 100 + static_cast<uint64_t>(argc);
    }
    std::map<std::string, std::string> macros;
    std::vector<std::string> lookups;
    std::vector<std::string> calls;
};

TEST(EvaluatorTest, Expressions) {
    struct Case {
        int line;
        const char* text;
        uint64_t value;
    };
    // Values are unsigned 64-bit, so -1 is the largest one and "-1 > 0" holds. Grouping from the
    // right makes "10 - 3 - 2" into 10 - (3 - 2) = 9, while '*' still binds tighter than '+'. '!'
    // takes only the operand next to it: "!7 + 1" is 0 + 1. For "1 << 68" the count is 68 & 63 =
    // 4, which gives 16. An empty macro counts as 0.
    const Case cases[] = {
        {__LINE__, "10 - 3 - 2", 9},  // two-operand operators group from the right
        {__LINE__, "2 * 3 + 4", 10},
        {__LINE__, "2 + 3 * 4", 14},
        {__LINE__, "1 ? 2 : 0 ? 4 : 5", 2},
        {__LINE__, "0 ? 2 : 0 ? 4 : 5", 5},
        {__LINE__, "(10 - 3) - 2", 5},
        {__LINE__, "2 > 1M", 0},
        {__LINE__, "-1 > 0", 1},
        {__LINE__, "-1", 0xFFFFFFFFFFFFFFFFull},
        {__LINE__, "- 2 * 3", 0xFFFFFFFFFFFFFFFAull},
        {__LINE__, "!0", 1},
        {__LINE__, "!7 + 1", 1},
        {__LINE__, "1 == 1", 1},
        {__LINE__, "1 != 1", 0},
        {__LINE__, "1 < 2", 1},
        {__LINE__, "2 <= 2", 1},
        {__LINE__, "3 >= 4", 0},
        {__LINE__, "1 << 4", 16},
        {__LINE__, "1 << 68", 16},  // the low six bits of the count
        {__LINE__, "256 >> 4", 16},
        {__LINE__, "6 & 3", 2},
        {__LINE__, "6 | 3", 7},
        {__LINE__, "6 ^ 3", 5},
        {__LINE__, "2 && 3", 1},
        {__LINE__, "0 || 0", 0},
        {__LINE__, "1, 2, 3", 3},
        {__LINE__, "0x10 + 010", 24},
        {__LINE__, "1K", 1024},
        {__LINE__, "1G", 1u << 30},
        {__LINE__, "FIVE * 2", 10},
        {__LINE__, "EXPR", 7},   // a value that is itself an expression
        {__LINE__, "EMPTY + 1", 1},
        {__LINE__, "SIZE", 4096},
        {__LINE__, "5 )", 5},    // a stray ')' ends the evaluation
        {__LINE__, "5 : 6", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MessageRecorder messages;
        FakeClient client;
        client.macros = {{"FIVE", "5"}, {"EXPR", "FIVE + 2"}, {"EMPTY", ""}, {"SIZE", "4K"}};
        EXPECT_EQ(evaluateIntegerExpression(&client, c.text, false), c.value);
        // The streamed message is evaluated only when the check fails, so errors()[0] is not
        // touched while the list is empty.
        EXPECT_TRUE(messages.errors().empty()) << messages.errors()[0];
    }
}

TEST(EvaluatorTest, Errors) {
    struct Case {
        int line;
        const char* text;
        std::vector<std::string> errors;
        uint64_t value = 0;
    };
    // Parse errors leave the value at its default of 0, but an undefined name does not stop the
    // evaluation: "1 + A" reports A and still gives 1. The quoted text is empty when an operand is
    // missing at the end, as in "1 +". Thirteen arguments are one too many; FunctionCalls shows
    // that twelve pass.
    const Case cases[] = {
        {__LINE__, "1 +", {"parse error: near: \"\""}},
        {__LINE__, "(1", {"parse error: near: \"(1\""}},
        {__LINE__, "1 2", {"parse error: near: \"1 2\""}},
        {__LINE__, "1 = 2", {"parse error: near: \"1 = 2\""}},
        {__LINE__, "1 ? 2", {"parse error: near: \"1 ? 2\""}},
        {__LINE__, "\"s\"", {"parse error: near: \"\"s\"\""}},
        {__LINE__, "", {"parse error: near: \"\""}},
        {__LINE__, "1 + A", {"macro not defined(A) ..."}, 1},  // an undefined name counts as 0
        {__LINE__, "LOOP", {"parse error: infinite recursion", "parse error: near: \"LOOP\""}},
        {__LINE__, "f(1, )", {"parse error: near: \"f(1, )\""}},
        {__LINE__, "f(1 2)", {"parse error: near: \"f(1 2)\""}},
        {__LINE__, "f(1,2,3,4,5,6,7,8,9,10,11,12,13)",
         {"parse error: too many arguments", "parse error: near: \"f(1,2,3,4,5,6,7,8,9,10,11,12,13)\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MessageRecorder messages;
        FakeClient client;
        // The loop runs through two macros: LOOP needs OTHER, whose value is LOOP again.
        client.macros = {{"LOOP", "1 + OTHER"}, {"OTHER", "LOOP"}};
        EXPECT_EQ(evaluateIntegerExpression(&client, c.text, false), c.value);
        EXPECT_EQ(messages.errors(), c.errors);
    }
}

TEST(EvaluatorTest, QuietOperandsAreNotLookedUp) {
    MessageRecorder messages;
    FakeClient client;
    client.macros = {{"X", "5"}};
    EXPECT_EQ(evaluateIntegerExpression(&client, "0 ? 1 : X", false), 5u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "1 || Y", false), 1u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "0 && Y", false), 0u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "1 ? 2 : Y", false), 2u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "Y + 1", true), 1u);
    // One client serves all five evaluations, so this list proves that X was the only name looked
    // up. Y is skipped in operands that cannot matter, and also when the whole evaluation is
    // quiet, where it counts as 0.
    EXPECT_EQ(client.lookups, std::vector<std::string>{"X"});
    EXPECT_TRUE(messages.errors().empty());
}

TEST(EvaluatorTest, FunctionCalls) {
    MessageRecorder messages;
    FakeClient client;
    EXPECT_EQ(evaluateIntegerExpression(&client, "f()", false), 100u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "g(name, \"a b\", 0x10)", false), 103u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "1 || h(x)", false), 1u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "f(1,2,3,4,5,6,7,8,9,10,11,12)", false), 112u);
    // A bare name arrives as its own text, a string without its quotes and 0x10 as decimal "16".
    // Unlike a macro lookup, a call in an operand that cannot matter is still made, but flagged
    // quiet, as h(x) shows.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"f()", "g(name,a b,16)", "h(x) quiet",
                                                       "f(1,2,3,4,5,6,7,8,9,10,11,12)"}));
    EXPECT_TRUE(messages.errors().empty());
}

TEST(EvaluatorTest, DeepNestingIsAnError) {
    MessageRecorder messages;
    FakeClient client;
    std::string text(100000, '(');
    EXPECT_EQ(evaluateIntegerExpression(&client, text.c_str(), false), 0u);
    std::string minus(100000, '-');
    EXPECT_EQ(evaluateIntegerExpression(&client, minus.c_str(), false), 0u);
    // A long chain of macros, each the next one's name.
    for (int i = 0; i < 1000; ++i) client.macros["M" + std::to_string(i)] = "M" + std::to_string(i + 1);
    client.macros["M1000"] = "1";
    EXPECT_EQ(evaluateIntegerExpression(&client, "M0", false), 0u);
    EXPECT_EQ(evaluateIntegerExpression(&client, "M900", false), 1u);
    ASSERT_FALSE(messages.errors().empty());
    EXPECT_EQ(messages.errors()[0], "parse error: expression nested too deeply");
}

}  // namespace
