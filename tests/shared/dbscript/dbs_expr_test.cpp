/*
 * Checks expression evaluation by turning each result into a line of text and comparing it with
 * the text a table row expects. DbsExpr::eval evaluates a source string in the fixture's context
 * and describe walks the value it gets, so nested lists compare as easily as integers. Some tests
 * first run script lines or register cmd_add and cmd_count, because a term can read a variable,
 * assign one or run a command. Variables last as long as the test's context, so the order of
 * evaluations matters wherever a term assigns.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbs_fixture.h"

namespace {

// A value as text: "int:5", "str:ab", "err:24", "unset", "list:" and the
// elements, "seq:" and the cells.
std::string describe(const dbs_value* v) {
    switch (v->kind) {
    case DBS_KIND_INT: return "int:" + std::to_string(dbs_value_int(v));
    case DBS_KIND_STRING: return std::string("str:") + dbs_value_str(v);
    case DBS_KIND_ERROR: return "err:" + std::to_string(dbs_value_error_code(v));
    case DBS_KIND_LIST: {
        std::string text = "list:{";
        // A list is a chain of segments, each covering count consecutive indices from start.
        // Printing start + i rather than a running number makes gaps visible: a segment with start
        // 2 and one element prints as [2].
        for (auto* seg = static_cast<const dbs_list_segment*>(v->data); seg; seg = seg->next) {
            for (uint32_t i = 0; i < seg->count; ++i) {
                text += "[" + std::to_string(seg->start + static_cast<int32_t>(i)) + "]" + describe(&seg->elements[i]) + " ";
            }
        }
        return text + "}";
    }
    case DBS_KIND_SEQUENCE: {
        std::string text = "seq:";
        for (auto* cell = static_cast<const dbs_seq_cell*>(v->data); cell; cell = cell->next) {
            // A blank follows each cell, the last one too, so expected texts for sequences and
            // list elements end in a blank.
            text += describe(cell->value) + " ";
        }
        return text;
    }
    // Any kind not handled above also reads as "unset".
    default: return "unset";
    }
}

class DbsExpr : public DbsFixture {
protected:
    std::string eval(const char* text) {
        // An evaluated value belongs to the caller, which the check for held 0 confirms. The text
        // is built before v goes out of scope and frees the value, so the returned string does not
        // refer to released memory.
        OwnedValue v(dbs_evaluate(context_, text));
        EXPECT_EQ(v.value.held, 0) << text;
        return describe(&v.value);
    }
};

// Adds its two integer arguments; without arguments answers 7.
int32_t cmd_add(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    int32_t a = 0;
    int32_t b = 0;
    // count includes the command name, so 1 means no arguments and 3 means two, found in words[1]
    // and words[2].
    if (args->count == 1) return dbs_result_set_int(result, 7);
    // The count is tested first, so words[1] and words[2] are read only when they exist. A nonzero
    // answer from dbs_arg_int means the word was not accepted as an integer.
    if (args->count != 3 || dbs_arg_int(&args->words[1], &a) || dbs_arg_int(&args->words[2], &b)) {
        return DBS_ERR_BAD_PARAMETER;
    }
    return dbs_result_set_int(result, a + b);
}

// Answers the number of its words after the name.
int32_t cmd_count(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    return dbs_result_set_int(result, args->count - 1);
}

// One table row. line holds __LINE__ of the row and goes into the trace message, since the shared
// EXPECT_EQ would otherwise report the same place for each failing row.
struct EvalCase {
    int line;
    const char* text;
    const char* expected;
};

// The ranks differ from C: + binds tighter than -, and * tighter than /. So 10 - 2 + 3 is 10 - (2
// + 3) = 5, and 16 / 4 * 2 is 16 / (4 * 2) = 2, while equal operators group from the left, as 10 -
// 2 - 3 = 5 shows. A stray closing parenthesis ends the expression, so 1 + 2) * 3 gives 3, and a
// closing brace is accepted in place of a parenthesis. The last row mixes hexadecimal, octal and
// decimal: 16 + 8 + 10 = 34.
TEST_F(DbsExpr, OperatorsGroupByTheirOwnRank) {
    const EvalCase cases[] = {
        {__LINE__, "10 - 2 + 3", "int:5"},
        {__LINE__, "2 * 3 + 4", "int:10"},
        {__LINE__, "2 + 3 * 4", "int:14"},
        {__LINE__, "16 / 4 * 2", "int:2"},
        {__LINE__, "(10 - 2) + 3", "int:11"},
        {__LINE__, "10 - 2 - 3", "int:5"},
        {__LINE__, "1 < 2 == 1", "int:1"},
        {__LINE__, "1 | 2 & 3", "int:3"},
        {__LINE__, "0 || 1 && 0", "int:0"},
        {__LINE__, "1 << 4 >> 2", "int:4"},
        {__LINE__, "6 ^ 3", "int:5"},
        {__LINE__, "7 % 4 * 1", "int:3"},
        {__LINE__, "1 + 2) * 3", "int:3"},
        {__LINE__, "(1 + 2} * 3", "int:9"},
        {__LINE__, "0x10 + 010 + 10", "int:34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        EXPECT_EQ(eval(c.text), c.expected);
    }
}

// Each comparison below, at and on either side of equality, for numbers
// and for texts: the operators that include equality answer 1 for equal
// operands, the strict ones 0.
TEST_F(DbsExpr, ComparisonsAtAndAroundEquality) {
    const struct {
        int line;
        const char* op;
        const char* less;  // left below right, equal, left above right
        const char* equal;
        const char* greater;
    } rows[] = {
        {__LINE__, "<", "int:1", "int:0", "int:0"},
        {__LINE__, "<=", "int:1", "int:1", "int:0"},
        {__LINE__, ">", "int:0", "int:0", "int:1"},
        {__LINE__, ">=", "int:0", "int:1", "int:1"},
        {__LINE__, "==", "int:0", "int:1", "int:0"},
        {__LINE__, "!=", "int:1", "int:0", "int:1"},
    };
    // Negative operands are written as subtractions because the grammar has no unary minus.
    const struct {
        const char* low;
        const char* high;
    } operands[] = {{"3", "5"}, {"0 - 5", "0 - 3"}, {"\"ab\"", "\"b\""}};
    for (const auto& row : rows) {
        for (const auto& pair : operands) {
            // The parentheses keep an operand such as 0 - 5 together, so the comparison under test
            // does not depend on how its operator ranks against the minus.
            const std::string low = std::string("(") + pair.low + ")";
            const std::string high = std::string("(") + pair.high + ")";
            const std::string op = std::string(" ") + row.op + " ";
            // Equality is tested with the low operand on both sides, so each operator and operand
            // pair gives three evaluations.
            const struct {
                std::string text;
                const char* expected;
            } cases[] = {{low + op + high, row.less}, {low + op + low, row.equal}, {high + op + low, row.greater}};
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << "row " << row.line << ": " << c.text);
                EXPECT_EQ(eval(c.text.c_str()), c.expected);
            }
        }
    }
}

// Results keep the low 32 bits, read as signed: 0x7FFFFFFF + 1 becomes the lowest integer and
// 0x10000 * 0x10000 becomes 0. Right shift fills with zeros, so -1 >> 28 is 15, and shift counts
// are taken modulo 32, so 1 << 33 equals 1 << 1. Literals too large for 32 bits become 0xFFFFFFFF,
// which reads as -1. Dividing the lowest integer by -1, which overflows in C++, has a defined
// answer here.
TEST_F(DbsExpr, IntegerArithmeticWrapsAndNeverTraps) {
    const EvalCase cases[] = {
        {__LINE__, "7 / 0", "err:24"},
        {__LINE__, "7 % 0", "err:26"},
        {__LINE__, "0 - 7 / 2", "int:-3"},
        {__LINE__, "0 - 7 % 2", "int:-1"},
        {__LINE__, "0 - 1 >> 28", "int:15"},
        {__LINE__, "1 << 33", "int:2"},
        {__LINE__, "1 << 32", "int:1"},
        {__LINE__, "0x80000000 / (0 - 1)", "int:-2147483648"},
        {__LINE__, "0x80000000 % (0 - 1)", "int:0"},
        {__LINE__, "0x7FFFFFFF + 1", "int:-2147483648"},
        {__LINE__, "0x10000 * 0x10000", "int:0"},
        {__LINE__, "0xFFFFFFFF", "int:-1"},
        {__LINE__, "0x123456789", "int:-1"},
        {__LINE__, "99999999999999999999999", "int:-1"},
        {__LINE__, "0x80000000 < 0", "int:1"},
        {__LINE__, "2 && 3", "int:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        EXPECT_EQ(eval(c.text), c.expected);
    }
}

// A text made of a number converts when the other operand is an integer, so "12" + 3 is 15, and
// "10" < 9 is compared as numbers. Text with a leading minus does not convert, hence "-5" + 3
// joins to "-53". An unset name takes the kind of its partner, acting as 0 beside an integer and
// as empty text beside a string; two unset operands are an error.
TEST_F(DbsExpr, StringsAndCoercions) {
    const EvalCase cases[] = {
        {__LINE__, "\"ab\" + \"cd\"", "str:abcd"},
        {__LINE__, "\"12\" + 3", "int:15"},
        {__LINE__, "3 + \"0x10\"", "int:19"},
        {__LINE__, "\"x\" + 3", "str:x3"},
        {__LINE__, "\"-5\" + 3", "str:-53"},
        {__LINE__, "\"b\" > \"a\"", "int:1"},
        {__LINE__, "\"10\" < 9", "int:0"},
        {__LINE__, "\"a\" == \"a\"", "int:1"},
        {__LINE__, "\"a\" - \"b\"", "err:23"},
        {__LINE__, "\"a\" * 2", "err:25"},
        {__LINE__, "\"a\" | 2", "err:30"},
        {__LINE__, "\"a\\tb\\\"\\\\\\q\"", "str:a\tb\"\\q"},
        {__LINE__, "y + 1", "int:1"},
        {__LINE__, "y + \"s\"", "str:s"},
        {__LINE__, "y + z", "err:43"},
        {__LINE__, "(y)", "unset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        EXPECT_EQ(eval(c.text), c.expected);
    }
    // Reading an undefined name in an expression does not define it.
    EXPECT_EQ(dbs_find_variable(context_, const_cast<char*>(std::string("y").data()), nullptr), nullptr);
}

// Each kind of malformed input has its own code, and scripts or callers may see it, so a parser
// change must keep them apart. For example, a missing right operand gives 12, empty parentheses 11
// and an unterminated string 13, whether it stops at the end of the text, after a backslash or at
// a newline.
TEST_F(DbsExpr, ParseErrorsCarryTheirCodes) {
    const EvalCase cases[] = {
        {__LINE__, "0 - 5", "int:-5"},
        {__LINE__, "-5", "err:42"},
        {__LINE__, "1 * -2", "err:19"},
        {__LINE__, "1 2", "err:9"},
        {__LINE__, "(1) 2", "err:9"},
        {__LINE__, "1 (2)", "err:9"},
        {__LINE__, "3 ** 2", "err:10"},
        {__LINE__, "1 = 2", "err:10"},
        {__LINE__, "1 +", "err:12"},
        {__LINE__, "(1 +)", "err:12"},
        {__LINE__, "()", "err:11"},
        {__LINE__, "~1", "err:46"},
        {__LINE__, "1 @ 2", "err:16"},
        {__LINE__, "\"abc", "err:13"},
        {__LINE__, "\"abc\\", "err:13"},
        {__LINE__, "\"ab\nc\"", "err:13"},
        {__LINE__, "#", "err:15"},
        {__LINE__, "#nosuch", "err:14"},
        {__LINE__, ", 1", "err:42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        EXPECT_EQ(eval(c.text), c.expected);
    }
}

// The length of a list is its highest index plus one, not the number of elements stored: assigning
// a[5] alone makes #a 6, while a[0] reads as unset. Reading past the end also gives unset instead
// of an error, but a text index is refused.
TEST_F(DbsExpr, ListsSequencesAndLengths) {
    ASSERT_EQ(line("x = {10, 20}"), 0);
    ASSERT_EQ(line("n = 5"), 0);
    ASSERT_EQ(line("a[5] = 1"), 0);
    const EvalCase cases[] = {
        {__LINE__, "{}", "list:{}"},
        {__LINE__, "{1, \"a\", {2}}", "list:{[0]int:1 [1]str:a [2]list:{[0]int:2 } }"},
        {__LINE__, "1, 2, 3", "seq:int:1 int:2 int:3 "},
        {__LINE__, "x[1]", "int:20"},
        {__LINE__, "x[0] + x[1]", "int:30"},
        {__LINE__, "x[5]", "unset"},
        {__LINE__, "x[\"a\"]", "err:41"},
        {__LINE__, "x[1", "err:40"},
        {__LINE__, "#x", "int:2"},
        {__LINE__, "#a", "int:6"},
        {__LINE__, "a[0]", "unset"},
        {__LINE__, "#n", "err:15"},
        {__LINE__, "x < 1", "int:0"},
        {__LINE__, "x + 1", "err:19"},
        {__LINE__, "x - 1", "err:23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        EXPECT_EQ(eval(c.text), c.expected);
    }
}

TEST_F(DbsExpr, EmptyExpressionWarnsAndIsUnset) {
    EXPECT_EQ(eval("   "), "unset");
    EXPECT_EQ(take_output(), "Warning: Funky algebraic expression!\n");
}

// Once a term starts with a command name, the operators after it are plain words for that command.
// In (count 1 < 5) + 1 the command sees three words, and only the closing parenthesis hands
// control back to the expression, giving 3 + 1 = 4. An error returned by a command becomes the
// result of the whole expression.
TEST_F(DbsExpr, CommandTermsTakeTheTextUpToTheClosingParenthesis) {
    dbs_add_script_command("add", "add a b\n", nullptr, nullptr, cmd_add);
    dbs_add_script_command("count", "count ...\n", nullptr, nullptr, cmd_count);
    const EvalCase cases[] = {
        {__LINE__, "(add 2 3) < 6", "int:1"},
        {__LINE__, "(count 1 < 5) + 1", "int:4"},
        {__LINE__, "count 1 < 5", "int:3"},
        {__LINE__, "add", "int:7"},
        {__LINE__, "(add 2) + 1", "err:2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.text);
        EXPECT_EQ(eval(c.text), c.expected);
    }
}

TEST_F(DbsExpr, AssignmentTermsYieldTheAssignedValue) {
    EXPECT_EQ(eval("(x = 4) * 2"), "int:8");
    EXPECT_EQ(int_of("x"), 4);
    // The first term's value stays valid after the second replaces x.
    EXPECT_EQ(eval("(x = 5) + (x = 6)"), "int:11");
    // Terms are evaluated from left to right: x is read as 6, left by the line above, before the
    // second term sets it to 1, giving 7.
    EXPECT_EQ(eval("x + (x = 1)"), "int:7");
    EXPECT_EQ(int_of("x"), 1);
}

TEST_F(DbsExpr, DeepNestingIsRefusedNotFatal) {
    // None of the parentheses is closed, so the code expected here comes from the depth limit and
    // not from a later syntax check.
    std::string deep(5000, '(');
    deep += "1";
    EXPECT_EQ(eval(deep.c_str()), "err:19");
    // A flat chain of operators counts against the limit as well, although it has no parentheses.
    std::string chain = "1";
    for (int i = 0; i < 5000; ++i) chain += " - 1";
    EXPECT_EQ(eval(chain.c_str()), "err:19");
    // A long list is a right-hand chain that is walked, not recursed.
    std::string list = "{0";
    for (int i = 1; i < 5000; ++i) list += ", " + std::to_string(i);
    ASSERT_EQ(line(("big = " + list + "}").c_str()), 0);
    EXPECT_EQ(eval("#big"), "int:5000");
    EXPECT_EQ(eval("big[4999]"), "int:4999");
    // 150 levels still evaluate, so the limit must not be lowered beneath what this needs.
    std::string nested(150, '(');
    nested += "2" + std::string(150, ')');
    EXPECT_EQ(eval(nested.c_str()), "int:2");
}

}  // namespace
