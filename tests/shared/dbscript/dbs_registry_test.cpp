/*
 * Checks the command table, the help topics attached to it, variable listing and the output path.
 * Commands are registered directly, then run as script lines, and run() returns the text each line
 * printed for an exact comparison. The help command itself is registered in SetUp, so it appears
 * in listings even where a test does not add it. Tests that replace the output hooks rely on the
 * fixture's TearDown to remove them.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbs_fixture.h"

namespace {

// The two commands differ in their answers, so a test can tell which registration was kept.
int32_t cmd_one(dbs_context*, dbs_value* result, dbs_arg_list*) { return dbs_result_set_int(result, 1); }
int32_t cmd_two(dbs_context*, dbs_value* result, dbs_arg_list*) { return dbs_result_set_int(result, 2); }

class DbsRegistry : public DbsFixture {
protected:
    void SetUp() override {
        // The base class resets the registry, so help has to be registered after it.
        DbsFixture::SetUp();
        dbs_add_script_command("help", "help [<command> | <group>]\n", "Prints help information\n", "server",
                               dbs_cmd_help);
        dbs_set_help_intro("Intro\n");
    }
    std::string run(const char* text) {
        // Discards earlier output, so the returned text comes from this line alone.
        take_output();
        EXPECT_EQ(line(text), 0) << text;
        return take_output();
    }
};

// The names differ only in case and fold to the same entry, so the second registration is ignored
// along with its help text.
TEST_F(DbsRegistry, FirstRegistrationWinsWithItsHelp) {
    dbs_add_script_command("Twice", "twice first\n", "first details\n", "misc", cmd_one);
    dbs_add_script_command("twice", "twice second\n", "second details\n", "misc", cmd_two);
    dbs_value result{};
    ASSERT_EQ(dbs_execute_line(context_, "TWICE", &result), 0);
    EXPECT_EQ(dbs_value_int(&result), 1);
    dbs_value_free(&result);
    EXPECT_EQ(run("help twice"), "first details\n");
    // dbs_find_command folds the name in the caller's buffer, so it needs a writable array and not
    // a string literal.
    char name[] = "TwIcE";
    ASSERT_NE(dbs_find_command(name), nullptr);
    EXPECT_STREQ(name, "twice");
}

// With folding off, a name must match exactly. The fixture turns folding back on before each test.
TEST_F(DbsRegistry, NamesKeepTheirCaseWhileCaseSensitive) {
    dbs_set_case_sensitive_names(true);
    dbs_add_script_command("Mixed", nullptr, nullptr, nullptr, cmd_one);
    char lower[] = "mixed";
    char exact[] = "Mixed";
    EXPECT_EQ(dbs_find_command(lower), nullptr);
    EXPECT_NE(dbs_find_command(exact), nullptr);
}

// Removal folds its argument too, so GONE removes gone, and the help topic goes with the command.
TEST_F(DbsRegistry, RemovedCommandLosesItsTopic) {
    dbs_add_script_command("gone", "gone\n", "gone details\n", "misc", cmd_one);
    char name[] = "GONE";
    dbs_remove_script_command(name);
    char again[] = "gone";
    EXPECT_EQ(dbs_find_command(again), nullptr);
    EXPECT_EQ(dbs_find_help_topic(nullptr, "gone"), nullptr);
    EXPECT_EQ(line("gone"), DBS_ERR_UNRECOGNIZED_COMMAND);
}

// Listings come out sorted by name, whatever the order of registration. A command without help
// text, such as hidden, runs but appears in no listing. A group must be added to be usable as a
// subject: random belongs to script, which was never added, so it shows under "help all" while
// "help script" finds nothing. Subjects are matched by exact case, and an unknown child falls back
// to the help of its parent.
TEST_F(DbsRegistry, HelpListsGroupsTopicsAndChildren) {
    ASSERT_EQ(dbs_add_help_group("server", "Commands that change the state of the debug server"), 0);
    ASSERT_EQ(dbs_add_help_group("misc", "Commands that don't fit anywhere else"), 0);
    ASSERT_EQ(dbs_add_help_topic(nullptr, "general", "dbscript", "dbscript - scripts\n", "About scripts\n"), 0);
    dbs_help_topic* top = dbs_find_help_topic(nullptr, "dbscript");
    ASSERT_NE(top, nullptr);
    for (const char* child : {"variables", "constructs", "operators"}) {
        // Both strings are temporaries that end with this statement, yet their text is printed
        // further down, so the topic must keep its own copies.
        ASSERT_EQ(dbs_add_help_topic(top, nullptr, child, (std::string("dbscript ") + child + "\n").c_str(),
                                     (std::string(child) + " details\n").c_str()),
                  0);
    }
    dbs_add_script_command("zeta", "zeta\n", "zeta details\n", "misc", cmd_one);
    dbs_add_script_command("alpha", "alpha\n", "alpha details\n", "misc", cmd_one);
    dbs_add_script_command("random", "random [max]\n", "random details\n", "script", cmd_one);
    dbs_add_script_command("hidden", nullptr, nullptr, "misc", cmd_one);

    EXPECT_EQ(run("help"),
              "Intro\nmisc: Commands that don't fit anywhere else\n"
              "server: Commands that change the state of the debug server\n");
    EXPECT_EQ(run("help all"), "alpha\ndbscript - scripts\nhelp [<command> | <group>]\nrandom [max]\nzeta\n");
    EXPECT_EQ(run("help misc"), "alpha\nzeta\n");
    EXPECT_EQ(run("help dbscript"),
              "About scripts\nMore detail is available on:\n"
              "dbscript constructs\ndbscript operators\ndbscript variables\n");
    EXPECT_EQ(run("help dbscript operators"), "operators details\n");
    EXPECT_EQ(run("help dbscript nosuch"), "About scripts\nMore detail is available on:\n"
                                           "dbscript constructs\ndbscript operators\ndbscript variables\n");
    EXPECT_EQ(run("help script"), "No help on that subject.\n");
    EXPECT_EQ(run("help hidden"), "No help on that subject.\n");
    EXPECT_EQ(run("help ALPHA"), "No help on that subject.\n");
}

// A subject not found at the top level is looked up among the children of set, so "help speed"
// works without naming set. With a second word the fallback does not apply.
TEST_F(DbsRegistry, HelpFallsBackToChildrenOfSet) {
    ASSERT_EQ(dbs_add_help_topic(nullptr, "server", "set", "set <option>\n", "Set things\n"), 0);
    ASSERT_EQ(dbs_add_help_topic(dbs_find_help_topic(nullptr, "set"), nullptr, "speed", "set speed\n",
                                 "Speed details\n"),
              0);
    EXPECT_EQ(run("help speed"), "Speed details\n");
    EXPECT_EQ(run("help speed speed"), "No help on that subject.\n");
}

// Removing a group twice reports that nothing matched, and a topic is accepted without group,
// usage or details.
TEST_F(DbsRegistry, GroupsAndTopicsCanBeRemoved) {
    ASSERT_EQ(dbs_add_help_group("a", "A"), 0);
    EXPECT_EQ(dbs_remove_help_group("a"), 0);
    EXPECT_EQ(dbs_remove_help_group("a"), DBS_ERR_NO_MATCH);
    ASSERT_EQ(dbs_add_help_topic(nullptr, nullptr, "t", nullptr, nullptr), 0);
    dbs_remove_help_topic(nullptr, "t");
    EXPECT_EQ(dbs_find_help_topic(nullptr, "t"), nullptr);
}

// The order follows the hash bucket and not the name. Commands without help text are listed here
// too, unlike in "help all".
TEST_F(DbsRegistry, PrintcmdsListsEveryCommandByBucket) {
    dbs_add_script_command("printcmds", nullptr, nullptr, nullptr, dbs_cmd_printcmds);
    // "help" is in bucket 5, "printcmds" in bucket 20.
    EXPECT_EQ(dbs_hash_name("help"), 5);
    EXPECT_EQ(run("printcmds"), "help\nprintcmds\n");
}

// Where char is signed these bytes are negative, and a hash that summed them as they are could
// give a negative index. Both hash functions must stay between 0 and their bucket count.
TEST_F(DbsRegistry, BucketsStayInsideTheTablesForHighBytes) {
    const char high[] = "\xff\xfe\x80";
    EXPECT_GE(dbs_hash_name(high), 0);
    EXPECT_LT(dbs_hash_name(high), DBS_COMMAND_BUCKETS);
    EXPECT_GE(dbs_hash_variable_name(high), 0);
    EXPECT_LT(dbs_hash_variable_name(high), DBS_VARIABLE_BUCKETS);
    dbs_set_variable(context_, high, dbs_make_int(3));
    dbs_value v = dbs_get_variable(context_, high);
    ASSERT_EQ(v.kind, DBS_KIND_INT);
    EXPECT_EQ(dbs_value_int(&v), 3);
    // Held flag 0: the variable's old value is not released by the next set.
    dbs_value old = v;
    dbs_set_variable(context_, high, dbs_make_str("x"));
    dbs_value_free(&old);
}

TEST_F(DbsRegistry, PrintLiftsSuppressionAndRestoresIt) {
    dbs_add_script_command("print", "print <string>\n", nullptr, nullptr, dbs_cmd_print);
    // A lambda without captures cannot reach local variables, so the state is static. It outlasts
    // the test, hence the explicit reset below.
    static int32_t suppressed;
    static std::string seen;
    suppressed = 1;
    seen.clear();
    // Returning the previous flag is what lets print set its own and put the old one back
    // afterwards.
    dbs_output_suppress_hook = [](int32_t flag) {
        int32_t previous = suppressed;
        suppressed = flag;
        return previous;
    };
    dbs_output_hook = [](void*, const char* text) {
        if (!suppressed) seen += text;
    };
    ASSERT_EQ(line("x = 42"), 0);
    dbs_value result{};
    // Blanks before the text are dropped, but the two blanks between 42 and done are kept.
    ASSERT_EQ(dbs_execute_line(context_, "print \t value $x  done", &result), 0);
    EXPECT_EQ(seen, "value 42  done\n");
    EXPECT_EQ(suppressed, 1);
    EXPECT_EQ(dbs_value_int(&result), 0);
    dbs_value_free(&result);
    // With the newline turned off, print without arguments writes nothing at all.
    dbs_set_print_newline(false);
    seen.clear();
    ASSERT_EQ(line("print"), 0);
    EXPECT_EQ(seen, "");
}

TEST_F(DbsRegistry, ListvarsUndefAndPrintVariable) {
    dbs_add_script_command("listvars", "listvars\n", nullptr, nullptr, dbs_cmd_listvars);
    dbs_add_script_command("undef", "undef <variable>\n", nullptr, nullptr, dbs_cmd_undef);
    ASSERT_EQ(line("b = {1, {2}}"), 0);
    ASSERT_EQ(line("a = \"s\""), 0);
    // Buckets: "a" is 97 % 31 = 4, "b" 98 % 31 = 5.
    EXPECT_EQ(run("listvars"), "a\nb\n");
    EXPECT_EQ(line("listvars x"), DBS_ERR_LISTVARS_ARGS);
    EXPECT_EQ(line("undef"), DBS_ERR_UNDEF_NO_NAME);
    EXPECT_EQ(line("undef nosuch"), DBS_ERR_NO_SUCH_VARIABLE);
    // The name is folded, so B removes b, including its nested list.
    EXPECT_EQ(line("undef B"), 0);
    EXPECT_EQ(run("listvars"), "a\n");

    struct Case {
        int line;
        const char* name;
        int32_t code;
        const char* text;
    } cases[] = {
        {__LINE__, "a", 0, "s\n"},
        {__LINE__, "n", 0, "variable has no value\n"},
        {__LINE__, "a-b", DBS_ERR_PRINT_USE, ""},
    };
    ASSERT_EQ(line("i = 0 - 3"), 0);
    take_output();
    EXPECT_EQ(dbs_print_variable(context_, "I"), 0);
    EXPECT_EQ(take_output(), "-3\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line);
        EXPECT_EQ(dbs_print_variable(context_, c.name), c.code);
        EXPECT_EQ(take_output(), c.text);
    }
}

TEST_F(DbsRegistry, PrintfWritesLongTextsWhole) {
    // The result is 1002 characters long, so a formatter that cut the text at a small fixed buffer
    // would fail here. The fixture's hook appends, so the text may arrive in one piece or several.
    std::string longer(1000, 'x');
    take_output();
    dbs_printf(nullptr, "<%s>", longer.c_str());
    EXPECT_EQ(take_output(), "<" + longer + ">");
}

}  // namespace
