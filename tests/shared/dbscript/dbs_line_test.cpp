/*
 * Runs script lines through the context and checks their return codes, the variables they leave
 * and the command lines that commands receive. DbsLine registers cmd_rec, which appends its line
 * to a list shared through recorded(), so a test can see what ran, in which order and after which
 * substitutions. cmd_nest feeds the rest of its line back into the executor to build up depth, and
 * cmd_fail supplies an error to pass on. The tests cover substitution, assignment, recorded
 * blocks, nesting limits and aliases. Helpers for names and error texts are tested at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbs_fixture.h"
#include "shared/gen_memory.h"
#include "shared/gen_switch.h"
#include "support/capture_stderr.h"

namespace {

// The list is static because commands are plain functions with no link to the test object. It
// outlives each test, so SetUp clears it.
std::vector<std::string>& recorded() {
    static std::vector<std::string> lines;
    return lines;
}

// Records the line it was handed; its result is the word count.
int32_t cmd_rec(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    recorded().push_back(args->line);
    return dbs_result_set_int(result, args->count);
}

// Runs the rest of its line as a nested command, passing the result on.
int32_t cmd_nest(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    // The line is copied so that the pointer passed on, which points into the copy just past the
    // first blank, stays valid for the whole nested call. Without a blank the nested command is
    // empty.
    std::string line = args->line;
    size_t blank = line.find(' ');
    return dbs_execute_command(context, blank == std::string::npos ? "" : line.c_str() + blank + 1, result);
}

// Leaves the result untouched and just returns the error, which lets a test see whether the lines
// after it still run.
int32_t cmd_fail(dbs_context*, dbs_value*, dbs_arg_list*) { return DBS_ERR_COMMAND_FAILED; }

class DbsLine : public DbsFixture {
protected:
    void SetUp() override {
        // The base SetUp must come first: it resets the command table, which would drop anything
        // registered before it.
        DbsFixture::SetUp();
        recorded().clear();
        dbs_add_script_command("rec", "rec ...\n", nullptr, nullptr, cmd_rec);
        dbs_add_script_command("nest", "nest <command>\n", nullptr, nullptr, cmd_nest);
        dbs_add_script_command("fail", "fail\n", nullptr, nullptr, cmd_fail);
        dbs_add_script_command("print", "print <string>\n", nullptr, nullptr, dbs_cmd_print);
    }
};

TEST_F(DbsLine, CommentsBlanksAndSemicolonsDoNothing) {
    for (const char* text : {"", "   \t", "# rec a", "  #rec", ";rec", "  ; rec"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(line(text), 0);
    }
    EXPECT_EQ(line("rec a ; rec b"), 0);
    // The semicolon starts a comment, not a second command, and the blank before it stays in the
    // recorded line.
    EXPECT_EQ(recorded(), std::vector<std::string>({"rec a "}));
}

TEST_F(DbsLine, CommandLineIsLowerCasedNameAndSubstitutedArguments) {
    // With x = 255, $x gives decimal and $$x hexadecimal. $l[1]$x joins element 1 of the list, 2,
    // with 255 to make 2255. In rec$x the dollar sign only ends the command name, so x arrives as
    // a plain word and is not replaced.
    ASSERT_EQ(lines({"x = 255", "s = \"text\"", "l = {1, 2}", "REC $x $$x [$s] $l[1]$x", "rec", "rec$x"}), 0);
    EXPECT_EQ(recorded(), std::vector<std::string>({"rec 255 ff [text] 2255", "rec", "rec x"}));
    // A list substitutes its elements.
    ASSERT_EQ(line("rec $l"), 0);
    EXPECT_EQ(recorded().back(), "rec 1 2");
}

// Unlike reading a name inside an expression, a failed substitution leaves the name behind, which
// is why listvars prints it. The command itself does not run.
TEST_F(DbsLine, SubstitutingAnUnsetVariableFailsAndDefinesIt) {
    EXPECT_EQ(line("rec $nosuch"), DBS_ERR_UNDEFINED_VARIABLE);
    EXPECT_EQ(line("rec $"), DBS_ERR_UNDEFINED_VARIABLE);
    EXPECT_TRUE(recorded().empty());
    dbs_add_script_command("listvars", "listvars\n", nullptr, nullptr, dbs_cmd_listvars);
    // Discards output collected so far, so the search below sees just what listvars prints.
    take_output();
    ASSERT_EQ(line("listvars"), 0);
    EXPECT_NE(take_output().find("nosuch\n"), std::string::npos);
    ASSERT_EQ(line("l = {1}"), 0);
    EXPECT_EQ(line("rec $l[\"a\"]"), DBS_ERR_INDEX_TYPE);
    EXPECT_EQ(line("rec $l[0"), DBS_ERR_UNMATCHED_BRACKET);
}

// The index expression sets l to 1 and also yields 1, so element 1 of the list as it was before is
// read, giving 8. The old elements must therefore stay alive until the substitution is complete.
TEST_F(DbsLine, AnIndexThatReassignsTheListReadsTheOldList) {
    ASSERT_EQ(line("l = {7, 8}"), 0);
    ASSERT_EQ(line("rec $l[l = 1]"), 0);
    EXPECT_EQ(recorded().back(), "rec 8");
    EXPECT_EQ(int_of("l"), 1);
}

TEST_F(DbsLine, Assignments) {
    EXPECT_EQ(line("x = 5"), 0);
    EXPECT_EQ(int_of("x"), 5);
    // A double equals sign does not assign, so the line is looked up as a command and x keeps its
    // 5.
    EXPECT_EQ(line("x == 5"), DBS_ERR_UNRECOGNIZED_COMMAND);
    EXPECT_EQ(line("nosuchcommand arg"), DBS_ERR_UNRECOGNIZED_COMMAND);
    EXPECT_EQ(line("= 5"), DBS_ERR_UNRECOGNIZED_COMMAND);
    // Names are folded to lower case and blanks around the equals sign are optional, so this
    // raises x from 5 to 6.
    EXPECT_EQ(line("X=x+1"), 0);
    EXPECT_EQ(int_of("x"), 6);
    EXPECT_EQ(line("y = x"), 0);
    EXPECT_EQ(line("x = 0"), 0);
    EXPECT_EQ(int_of("y"), 6);
    EXPECT_EQ(line("x = 1 / 0"), DBS_ERR_DIVIDE);

    // An element turns a plain value into a list holding only that element.
    EXPECT_EQ(line("x[2] = \"a\""), 0);
    dbs_value x = variable("x");
    ASSERT_EQ(x.kind, DBS_KIND_LIST);
    auto* seg = static_cast<dbs_list_segment*>(x.data);
    ASSERT_NE(seg, nullptr);
    // The segment starts at the assigned index, so elements 0 and 1 take no storage.
    EXPECT_EQ(seg->start, 2);
    EXPECT_EQ(seg->count, 1u);
    EXPECT_EQ(seg->next, nullptr);
    EXPECT_STREQ(dbs_value_str(&seg->elements[0]), "a");
    EXPECT_EQ(seg->elements[0].held, 1);

    EXPECT_EQ(line("x[\"i\"] = 1"), DBS_ERR_INDEX_TYPE);
    EXPECT_EQ(line("x[1 = 1"), DBS_ERR_UNMATCHED_BRACKET);
}

TEST_F(DbsLine, NestedElementsKeepTheirNeighbours) {
    ASSERT_EQ(line("m = {{1, 2}, {3, 4}}"), 0);
    ASSERT_EQ(line("m[0][1] = 9"), 0);
    // Index 2 is skipped, so m gets a gap there and its length becomes 4. The sum below is then 1
    // + 9 + 4 + 5 + 4 = 23.
    ASSERT_EQ(line("m[3][0] = 5"), 0);
    ASSERT_EQ(line("a = m[0][0] + m[0][1] + m[1][1] + m[3][0] + #m"), 0);
    EXPECT_EQ(int_of("a"), 1 + 9 + 4 + 5 + 4);
    // A list assigned from a variable is a copy.
    ASSERT_EQ(line("c = m"), 0);
    ASSERT_EQ(line("c[0][0] = 100"), 0);
    ASSERT_EQ(line("b = m[0][0]"), 0);
    EXPECT_EQ(int_of("b"), 1);
    // Replacing the list while its element is assigned keeps memory sound.
    ASSERT_EQ(line("m[0] = (m = 3)"), 0);
}

TEST_F(DbsLine, ResultSlotReceivesTheAssignedValue) {
    dbs_value result{};
    ASSERT_EQ(dbs_execute_line(context_, "v = 3 + 4", &result), 0);
    ASSERT_EQ(result.kind, DBS_KIND_INT);
    EXPECT_EQ(dbs_value_int(&result), 7);
    // held is 1 because v keeps the value. The test therefore does not free result, while count
    // below, which came from a command, is freed.
    EXPECT_EQ(result.held, 1);
    dbs_value count{};
    ASSERT_EQ(dbs_execute_line(context_, "rec a b", &count), 0);
    EXPECT_EQ(dbs_value_int(&count), 3);
    dbs_value_free(&count);
}

// A script and its outcome. Every line but the last must return 0, last_code is what the last one
// returns, and recorded lists the lines cmd_rec saw over the whole row.
struct BlockCase {
    int line;
    std::vector<const char*> lines;
    int32_t last_code;          // of the last line
    std::vector<std::string> recorded;
};

// Lines inside a block are stored and run when the outermost block closes, so a bad condition is
// reported by the closing line, while a misplaced else, elif or closing word fails at once. A
// condition that is text is an error on the first test but merely ends a loop that has already
// run. In the row with dowhile (rec $i) + i < 5, rec answers 2, so the loop goes on while i is
// below 3; the recorded "rec 0" shows that the condition is first evaluated before the body raises
// i.
TEST_F(DbsLine, Blocks) {
    const BlockCase cases[] = {
        {__LINE__, {"i = 0", "while i < 3", "rec $i", "i = i + 1", "endwhile"}, 0, {"rec 0", "rec 1", "rec 2"}},
        {__LINE__, {"while(0)", "rec no", "endwhile"}, 0, {}},
        {__LINE__, {"while", "endwhile"}, DBS_ERR_NO_CONTROL_EXPRESSION, {}},
        {__LINE__, {"while ", "endwhile"}, DBS_ERR_INVALID_TEST, {}},
        {__LINE__, {"while \"s\"", "endwhile"}, DBS_ERR_INVALID_TEST, {}},
        {__LINE__, {"i = 2", "while i", "rec $i", "i = \"stop\"", "endwhile"}, 0, {"rec 2"}},
        {__LINE__, {"if 1", "rec a", "else", "rec b", "endif"}, 0, {"rec a"}},
        {__LINE__, {"if 0", "rec a", "else", "rec b", "endif"}, 0, {"rec b"}},
        {__LINE__, {"if 0", "else", "else"}, DBS_ERR_NO_IF_FOR_ELSE, {}},
        {__LINE__, {"if 0", "else", "elif 1"}, DBS_ERR_NO_IF_FOR_ELIF, {}},
        {__LINE__, {"x = 2", "if x == 1", "rec 1", "elif x == 2", "rec 2", "elif x == 3", "rec 3", "else", "rec 4",
                    "endif"},
         0, {"rec 2"}},
        {__LINE__, {"x = 9", "if x == 1", "rec 1", "elif x == 2", "rec 2", "else", "rec 4", "endif", "rec after"},
         0, {"rec 4", "rec after"}},
        {__LINE__, {"dowhile 1"}, DBS_ERR_NO_DO, {}},
        {__LINE__, {"endif"}, DBS_ERR_NO_IF_FOR_ENDIF, {}},
        {__LINE__, {"else"}, DBS_ERR_NO_IF_FOR_ELSE, {}},
        {__LINE__, {"if 1", "endwhile"}, DBS_ERR_NO_WHILE, {}},
        {__LINE__, {"do", "rec once", "dowhile 0"}, 0, {"rec once"}},
        {__LINE__, {"i = 0", "do", "i = i + 1", "dowhile (rec $i) + i < 5"}, 0,
         {"rec 0", "rec 1", "rec 2", "rec 3"}},
        {__LINE__, {"i = 0", "while i < 2", "j = 0", "while j < 2", "rec $i$j", "j = j + 1", "endwhile", "i = i + 1",
                    "endwhile"},
         0, {"rec 00", "rec 01", "rec 10", "rec 11"}},
        {__LINE__, {"if 1", "rec a", "fail", "rec b", "endif"}, DBS_ERR_COMMAND_FAILED, {"rec a"}},
        {__LINE__, {"if 1; rec", "endif"}, DBS_ERR_INVALID_TERM, {}},
        {__LINE__, {"if 1", "# comment", "rec a ; not this", "endif"}, 0, {"rec a "}},
        {__LINE__, {"if (1/0)", "endif"}, DBS_ERR_DIVIDE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line);
        recorded().clear();
        // A fresh context for each row drops its variables and any block left open by a row that
        // ends in an error.
        dbs_context_destroy(context_);
        context_ = dbs_context_create(nullptr);
        // Writing i + 1 < size instead of i < size - 1 avoids unsigned wraparound for an empty
        // list.
        for (size_t i = 0; i + 1 < c.lines.size(); ++i) ASSERT_EQ(line(c.lines[i]), 0) << c.lines[i];
        EXPECT_EQ(line(c.lines.back()), c.last_code);
        EXPECT_EQ(recorded(), c.recorded);
    }
}

// Closing the inner while does not run anything yet, because the if around it is still open.
TEST_F(DbsLine, BlockLinesAreRecordedUntilTheOutermostCloses) {
    ASSERT_EQ(lines({"if 1", "rec a", "while 0", "endwhile"}), 0);
    EXPECT_TRUE(recorded().empty());
    EXPECT_NE(context_->current_block, nullptr);
    ASSERT_EQ(line("endif"), 0);
    EXPECT_EQ(recorded(), std::vector<std::string>({"rec a"}));
    EXPECT_EQ(context_->current_block, nullptr);
}

TEST_F(DbsLine, DeepBlockNestingIsRefused) {
    int32_t rc = 0;
    int opened = 0;
    // Stops at the first refused line and keeps its code in rc. The bound of 1000 ends the loop if
    // nothing is refused, and the checks below then fail.
    for (; opened < 1000 && (rc = line("if 1")) == 0; ++opened) {}
    EXPECT_EQ(rc, DBS_ERR_BAD_PARAMETER);
    EXPECT_LT(opened, 1000);
    EXPECT_NE(take_output().find("levels of nested"), std::string::npos);
    // The context (and every block still recorded) is released by TearDown.
}

TEST_F(DbsLine, SixCommandExecutionsStackTheSeventhIsRefused) {
    dbs_value result{};
    // Five nest calls and the final rec make six executions. One more nest makes seven, which is
    // refused with the message below.
    ASSERT_EQ(dbs_execute_command(context_, "nest nest nest nest nest rec deep", &result), 0);
    EXPECT_EQ(recorded(), std::vector<std::string>({"rec deep"}));
    dbs_value_free(&result);
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(dbs_execute_command(context_, "nest nest nest nest nest nest rec deep", nullptr),
              DBS_ERR_BAD_PARAMETER);
    EXPECT_EQ(take_output(), "Only 5 levels of nested target/t/time/quiet/nofail commands allowed.\n");
    // The depth must return to 0 after a refusal too, otherwise later commands in the same context
    // would run out of levels early.
    EXPECT_EQ(context_->nesting_depth, 0);
    EXPECT_EQ(dbs_execute_command(nullptr, "rec", nullptr), DBS_ERR_BAD_PARAMETER);
}

// Words after the alias are appended to its text, so "r post" runs "rec pre post". An alias naming
// an unknown command gives a different code from an unknown name typed directly.
TEST_F(DbsLine, AliasesExpandToACommand) {
    dbs_define_alias(context_, "r", "rec pre");
    ASSERT_EQ(line("r post"), 0);
    EXPECT_EQ(recorded().back(), "rec pre post");
    dbs_define_alias(context_, "bad", "nosuch");
    EXPECT_EQ(line("bad"), DBS_ERR_NOT_FOUND);
    // An alias that runs itself stops at the nesting limit.
    dbs_define_alias(context_, "loop", "nest loop");
    EXPECT_EQ(line("loop"), DBS_ERR_BAD_PARAMETER);
    EXPECT_NE(take_output().find("levels of nested"), std::string::npos);
}

TEST_F(DbsLine, WithNewAliasParsingOffAliasesComeBeforeCommands) {
    // Known by name once the definitions are registered, as at start-up
    // (in this program no earlier test need have used a switch).
    gen_switch_register_section();
    GSwitch* sw = gen_switch_lookup("NewDBSAliasParsing");
    // Stops here if the switch is missing, before anything has been changed.
    ASSERT_NE(sw, nullptr);
    {
        CaptureStderr quiet;  // changing a switch already read is reported
        gen_switch_set(sw, false);
    }
    dbs_define_alias(context_, "fail", "rec aliased");
    dbs_define_alias(context_, "setx", "x = 4");
    dbs_define_alias(context_, "alone", "rec alone");
    // The codes are stored and checked after the switch is restored, so it is already back on when
    // the expectations run and no other test sees it off.
    int32_t rc_command = line("fail word");
    int32_t rc_assign = line("setx");
    int32_t rc_alone = line("alone");
    {
        CaptureStderr quiet;
        gen_switch_set(sw, true);
    }
    EXPECT_EQ(rc_command, 0);
    EXPECT_EQ(rc_assign, 0);
    EXPECT_EQ(rc_alone, 0);
    EXPECT_EQ(recorded(), std::vector<std::string>({"rec aliased word", "rec alone"}));
    EXPECT_EQ(int_of("x"), 4);
    // Switched back on, a command of the name wins again.
    EXPECT_EQ(line("fail word"), DBS_ERR_COMMAND_FAILED);
}

// The one character that ends the name is skipped, whichever it is, and rest points just after it.
// At the end of the text rest stays on the terminator, and a leading blank gives an empty name.
// With the extended set a question mark belongs to the name.
TEST_F(DbsLine, TakeNameStopsAtBlanksEqualsAndOtherCharacters) {
    struct Case {
        int line;
        const char* text;
        const char* set;
        const char* name;
        const char* rest;
    } cases[] = {
        {__LINE__, "abc def", dbs_name_chars, "abc", "def"},
        {__LINE__, "abc=1", dbs_name_chars, "abc", "1"},
        {__LINE__, "a?b c", dbs_name_chars, "a", "b c"},
        {__LINE__, "a?b c", dbs_name_chars_ext, "a?b", "c"},
        {__LINE__, "abc", dbs_name_chars, "abc", ""},
        {__LINE__, " abc", dbs_name_chars, "", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line);
        const char* end = nullptr;
        char* name = dbs_take_name(c.text, c.set, &end);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(end, c.rest);
        // The caller owns the returned name, even an empty one, and must release it through the
        // library's free hook.
        gen_free_hook(name);
    }
}

// Needs no script context, so it uses a plain TEST. Code 46 is the last one with its own text, and
// both 47 and -1 must not index outside the table.
TEST(DbsErrorText, CodesOutsideTheTableAreGeneral) {
    EXPECT_STREQ(dbs_error_text(0), "No Error");
    EXPECT_STREQ(dbs_error_text(8), "Unrecognized command");
    EXPECT_STREQ(dbs_error_text(46), "Invalid term in expression (hint: the ~ operator is not supported)");
    EXPECT_STREQ(dbs_error_text(47), "General Error");
    EXPECT_STREQ(dbs_error_text(-1), "General Error");
}

}  // namespace
