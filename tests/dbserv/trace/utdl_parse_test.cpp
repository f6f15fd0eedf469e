// The UTDL grammar: what each statement builds, precedence, state
// machines, C symbols, qualifiers, errors with their messages, and the
// bound on nesting.
#include <gtest/gtest.h>

#include "dbserv/trace/utdl.h"
#include "utdl_fakes.h"

namespace {

// Gives each test a front end that knows one data symbol and one function, and drops the parsed
// results afterwards. Those results live outside the fixture, which is why globals and machines
// need no argument.
class UtdlParseTest : public ::testing::Test {
protected:
    UtdlParseTest() {
        // In the decimal form of the expected texts, buf runs from 4096 to 4160, a size of 64, and
        // main from 32768 to 33024 with its exit at 33008.
        front_end.symbols["buf"] = {0x1000, 0x1040, 0};
        front_end.symbols["main"] = {0x8000, 0x8100, 0x80f0};
    }
    // Without this the symbols and conditions of one test would still be there when the next one
    // starts.
    ~UtdlParseTest() override { utdl_reset_results(); }

    // Returns 1 for success and 0 for failure. Messages are cleared first, so a table loop sees
    // just those of its current row; the results of a successful run likewise replace those of the
    // run before.
    int32_t translate(const std::string& text) {
        Printed::messages().clear();
        return utdl_translate(&front_end, nullptr, text.c_str(), Printed::print, utdl_reset_states);
    }

    FakeSymbols front_end;
};

// Each row fixes the grouping of the conditions, the machines with their states in order of
// creation, and the complete list of messages. Brackets in the expected text come from the tree,
// not from the source, so "(on)" and "on" look the same here.
TEST_F(UtdlParseTest, ValidTextsAndWhatTheyBuild) {
    struct Case {
        int line;
        const char* text;
        const char* globals;
        const char* machines;
    } cases[] = {
        {__LINE__, ":trigger = off", "trigger=off", ""},
        {__LINE__, ":trigger = on :trace = off", "trigger=on; trace=off", ""},
        // "&" and "|" are one level, grouped from the left.
        {__LINE__, ":t = on & off | on", "t=[[on & off] | on]", ""},
        {__LINE__, ":t = on | off & on", "t=[[on | off] & on]", ""},
        {__LINE__, ":t = on & (off | on)", "t=[on & [off | on]]", ""},
        // "~" binds tighter.
        {__LINE__, ":t = ~on & off", "t=[~on & off]", ""},
        {__LINE__, ":t = ~(on & off)", "t=~[on & off]", ""},
        {__LINE__, ":t = ~~on", "t=~~on", ""},
        // "count" takes everything up to its comparison.
        {__LINE__, ":t = count on & off > 3", "t=count{[on & off]}>3", ""},
        {__LINE__, ":t = count on > 3 & off", "t=[count{on}>3 & off]", ""},
        {__LINE__, ":t = on & count off | on >= 2", "t=[on & count{[off | on]}>=2]", ""},
        {__LINE__, ":t = ~count on < 2", "t=~count{on}<2", ""},
        {__LINE__, ":t = count count on == 1 != 0", "t=count{count{on}==1}!=0", ""},
        {__LINE__, ":t = count ~on <= 0x10", "t=count{~on}<=16", ""},
        // Inline resources.
        {__LINE__, ":t = $read 0x100", "t=$0:256", ""},
        {__LINE__, ":t = $write 16 - 32 | $execute 16 + 8", "t=[$1:16-32 | $2:16+(=24)]", ""},
        {__LINE__, ":t = $mmd @buf@ - main", "t=$7:4096\"buf\"-32768\"main\"", ""},
        {__LINE__, ":t = $event range(@main@)", "t=$5:sym[32768\"main\",33024\"main\"]", ""},
        // Defined resources, several statements on one line.
        {__LINE__, "$read a = 1 :t = a", "t=a", ""},
        {__LINE__, "$read a = 1 $write b = 2 :t = a | b :u = b", "t=[a | b]; u=b", ""},
        {__LINE__, "% set-up\n$read a = 1 % first\n\n:trigger =\na\n", "trigger=a", ""},
        {__LINE__, ":t = (on)", "t=on", ""},
        // State machines: created on first mention, in that order.
        {__LINE__, ":t = state(m) == s1 | state(m) != s2", "t=[state(m)==s1 | state(m)!=s2]", "m{s1:|s2:}"},
        {__LINE__, "state m : idle = armed on = done off", "", "m{idle:->armed when on,->done when off|armed:|done:}"},
        {__LINE__, "$state m : a = b on state m : b = a off :t = state(m) == b",
         "t=state(m)==b", "m{a:->b when on|b:->a when off}"},
        // The comparison inside a transition names its state before the
        // transition's target is made.
        {__LINE__, "state m : s0 = s1 state(m) == s2", "", "m{s0:->s1 when state(m)==s2|s2:|s1:}"},
        {__LINE__, "state m : s = t on state n : s = t off", "", "m{s:->t when on|t:}; n{s:->t when off|t:}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(translate(c.text), 1);
        EXPECT_EQ(globals(), c.globals);
        EXPECT_EQ(machines(), c.machines);
        // A text without a global condition still succeeds but draws a warning, so the rows that
        // only define machines expect exactly that one message.
        std::vector<std::string> expected;
        if (!*c.globals) expected.push_back("Warning: No global conditions specified!");
        EXPECT_EQ(Printed::messages(), expected);
    }
}

// The lists are compared whole, so a second message after the first error would fail a row. An
// illegal character is not such an error: it is reported and skipped, and parsing goes on, which
// is why the "#" row has two messages and the one after "nosuch" has only the symbol's.
TEST_F(UtdlParseTest, InvalidTextsFailWithTheirMessages) {
    struct Case {
        int line;
        const char* text;
        std::vector<std::string> messages;
    } cases[] = {
        {__LINE__, ":t = x", {config_error("Undefined symbol: x")}},
        // The symbol is looked up before the next character is read.
        {__LINE__, ":t = nosuch #", {config_error("Undefined symbol: nosuch")}},
        {__LINE__, ":t = on\n:u = nosuch", {config_error("Undefined symbol: nosuch")}},
        {__LINE__, ":t = ON", {config_error("Undefined symbol: ON")}},
        {__LINE__, "$read a = 1 $read a = 2", {config_error("Symbol a already defined")}},
        {__LINE__, "$read on = 1", {config_error("Symbol on already defined")}},
        {__LINE__, "$read a = 5 # $read a = 6",
         {config_error("Illegal character: '#'"), config_error("Symbol a already defined")}},
        {__LINE__, ":t = state(m) > s", {config_error("Illegal comparison for states")}},
        {__LINE__, ":t = state(m) <= s", {config_error("Illegal comparison for states")}},
        {__LINE__, ":t = on &", {config_error("parse error")}},
        {__LINE__, ":t = (on", {config_error("parse error")}},
        {__LINE__, ":t = on )", {config_error("parse error")}},
        {__LINE__, ":trigger off", {config_error("parse error")}},
        {__LINE__, ": = on", {config_error("parse error")}},
        {__LINE__, "range", {config_error("parse error")}},
        {__LINE__, "on", {config_error("parse error")}},
        {__LINE__, ":t = count on", {config_error("parse error")}},
        {__LINE__, ":t = count on > x", {config_error("parse error")}},
        {__LINE__, ":t = state(m) = s", {config_error("parse error")}},
        {__LINE__, ":t = state m", {config_error("parse error")}},
        {__LINE__, "$read 5 = 1", {config_error("parse error")}},
        {__LINE__, "state m s", {config_error("parse error")}},
        {__LINE__, "state m : s = on", {config_error("parse error")}},
        {__LINE__, "$read a = 1 a:value = ~x", {config_error("parse error")}},
        {__LINE__, "$read a = 1 - ", {config_error("parse error")}},
        {__LINE__, "$read a = sizeof(buf)", {config_error("parse error")}},
        {__LINE__, "$read a = @nosuch@ + 16", {config_error("Undefined C symbol: nosuch")}},
        {__LINE__, "$read a = 16 + @nosuch@", {config_error("Undefined C symbol: nosuch")}},
        {__LINE__, "$read a = nosuch", {config_error("Undefined C symbol: nosuch")}},
        {__LINE__, "$read a = range(@nosuch@)", {config_error("Undefined C symbol: nosuch")}},
        {__LINE__, "$read a = sizeof(@nosuch@)", {config_error("Undefined C symbol: nosuch")}},
        {__LINE__, "$read a = exit(@nosuch@)", {config_error("Undefined C symbol: nosuch")}},
        {__LINE__, ":t = $read @nosuch@", {config_error("Undefined C symbol: nosuch")}},
        // A qualifier of an unknown symbol or field fails quietly.
        {__LINE__, "x:value = 5", {}},
        {__LINE__, "on:colour = 5", {}},
        // A number too large is reported once, without a parse error.
        {__LINE__, ":t = count on > 99999999999999999999", {config_error("Number too large: 99999999999999999999")}},
        {__LINE__, "$read a = 0x1ffffffffffffffff", {config_error("Number too large: 0x1ffffffffffffffff")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Failure does not imply a message: the rows with unknown qualifier targets expect 0 and
        // an empty list.
        EXPECT_EQ(translate(c.text), 0);
        EXPECT_EQ(Printed::messages(), c.messages);
    }
}

TEST_F(UtdlParseTest, ResourcesAndQualifiers) {
    // Qualifier names are accepted in any mix of upper and lower case, as VALUEBITMASK and BitMask
    // show. The "~" differs by field: for a value it sets a flag and keeps the number, while for
    // masks and the access size it stores the complement.
    ASSERT_EQ(translate("$read a = 0x10 - 0x20 a:value = ~5 a:accesssize = 4\n"
                        "$write b = @buf@ + 16 b:VALUEBITMASK = ~0xff b:BitMask = 0xf0 b:value = 7\n"
                        "$mmd c = range(@main@) c:accesssize = ~4 c:bitmask = ~0xf\n"
                        "$read d = sizeof(@buf@) $execute e = exit(@main@)\n"
                        ":t = a"),
              1);
    // Unset fields have defaults: access size 255 and a bit mask of all ones. The value mask is 0
    // until a value is given, which then sets it to all ones unless a mask came first. The access
    // size has 8 bits, so "~4" is stored as 0xfb.
    struct Case {
        int line;
        const char* name;
        uint32_t kind;
        const char* range;
        uint8_t value_set;
        uint8_t value_negated;
        uint64_t value;
        uint64_t value_mask;
        uint8_t access_size;
        uint64_t bit_mask;
    } cases[] = {
        {__LINE__, "a", 0, "16-32", 1, 1, 5, ~uint64_t{0}, 4, ~uint64_t{0}},
        // A value keeps a value mask set before it.
        {__LINE__, "b", 1, "4096\"buf\"+(=4112)", 1, 0, 7, ~uint64_t{0xff}, 255, 0xf0},
        {__LINE__, "c", 7, "sym[32768\"main\",33024\"main\"]", 0, 0, 0, 0, 0xfb, ~uint64_t{0xf}},
        {__LINE__, "d", 0, "64\"sizeof(buf)\"", 0, 0, 0, 0, 255, ~uint64_t{0}},
        {__LINE__, "e", 2, "33008\"exit(main)\"", 0, 0, 0, 0, 255, ~uint64_t{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        UtdlSymbol* symbol = utdl_find_symbol(c.name);
        // Stops the test here on an unknown name, since the lines below go through the pointer.
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(symbol->kind, c.kind);
        EXPECT_EQ(range_text(symbol->range), c.range);
        // The defined symbol owns its range; copies of it inside conditions borrow it.
        EXPECT_EQ(symbol->borrowed_range, 0);
        EXPECT_EQ(symbol->value_set, c.value_set);
        EXPECT_EQ(symbol->value_negated, c.value_negated);
        EXPECT_EQ(symbol->value, c.value);
        EXPECT_EQ(symbol->value_mask, c.value_mask);
        EXPECT_EQ(symbol->access_size, c.access_size);
        EXPECT_EQ(symbol->bit_mask, c.bit_mask);
    }
    // Both names are ordinary entries of the symbol table, present without being defined in the
    // text. That is also why "$read on = 1" fails as already defined.
    EXPECT_EQ(utdl_find_symbol("on")->kind, UTDL_KIND_ON);
    EXPECT_EQ(utdl_find_symbol("off")->kind, UTDL_KIND_OFF);
}

// A condition copies the symbol's qualifiers at the point where it names it, so the value set
// between the two statements reaches the second condition only.
TEST_F(UtdlParseTest, ConditionsHoldCopiesTakenWhenTheyWereWritten) {
    ASSERT_EQ(translate("$read a = 1 :t = a a:value = 3 :u = a & $write 2"), 1);
    UtdlGlobalCondition* list = nullptr;
    // Must hold before list[1] is read below.
    ASSERT_EQ(utdl_get_global_conditions(&list), 2);
    UtdlSymbol* defined = utdl_find_symbol("a");
    const UtdlSymbol* before = list[0].condition->symbol;
    const UtdlSymbol* after = list[1].condition->left->symbol;
    EXPECT_EQ(before->value_set, 0);
    EXPECT_EQ(after->value_set, 1);
    EXPECT_EQ(after->value, 3u);
    EXPECT_EQ(before->borrowed_range, 1);
    // The copy shares the range object of the defined symbol and is marked as borrowing it, so the
    // range has to outlive the condition and must be freed through the defined symbol alone.
    EXPECT_EQ(before->range, defined->range);
    EXPECT_NE(before, defined);
    // An inline resource has its own range and no qualifiers.
    const UtdlSymbol* inline_symbol = list[1].condition->right->symbol;
    EXPECT_EQ(inline_symbol->kind, UTDL_KIND_WRITE);
    EXPECT_EQ(inline_symbol->borrowed_range, 0);
    // Zero here, whereas a defined symbol without qualifiers has 255 and all ones. Code reading
    // these fields must cope with both forms of "not set".
    EXPECT_EQ(inline_symbol->access_size, 0);
    EXPECT_EQ(inline_symbol->bit_mask, 0u);
}

// A record is listed when its comparison is complete. With nested counts the inner one therefore
// comes first: "count off < 1" is record 1 and the count around it record 2, although the outer
// keyword stands earlier in the text.
TEST_F(UtdlParseTest, CountRecordsAreListedInTextOrder) {
    ASSERT_EQ(translate(":t = count on > 3 & count (count off < 1) != 0x20"), 1);
    const auto& counts = utdl_count_records();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[0]->op, UTDL_CMP_GT);
    EXPECT_EQ(counts[0]->threshold, 3u);
    EXPECT_EQ(tree(counts[0]->condition), "on");
    EXPECT_EQ(counts[1]->op, UTDL_CMP_LT);
    EXPECT_EQ(tree(counts[2]->condition), "count{off}<1");
    EXPECT_EQ(counts[2]->op, UTDL_CMP_NE);
    EXPECT_EQ(counts[2]->threshold, 32u);
}

// Tokens are joined with uniform spacing, so "a&on|off" gains spaces, while written parentheses
// are kept, even doubled ones. A count adds a pair of its own around its condition, which turns
// "count (on)" into "count((on))".
TEST_F(UtdlParseTest, DisplayTextsAreTheConditionsAsWritten) {
    struct Case {
        int line;
        const char* text;
        const char* shown;
    } cases[] = {
        {__LINE__, ":t = (on & ~off) | count (on) > 3", "(on & ~off) | count((on)) > 3"},
        {__LINE__, ":t = ((on))", "((on))"},
        {__LINE__, ":t = state(m) == s | ~state(m) != r", "state(m) == s | ~state(m) != r"},
        // The threshold shows as a signed number; an inline resource has no text.
        {__LINE__, ":t = count $read 5 >= 0xffffffffffffffff", "count() >= -1"},
        {__LINE__, "$read a = 1 :t = a&on|off", "a & on | off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(translate(c.text), 1);
        UtdlGlobalCondition* list = nullptr;
        ASSERT_EQ(utdl_get_global_conditions(&list), 1);
        // This text, unlike the output of tree, shows the source grouping and not how the parser
        // grouped the operators.
        EXPECT_EQ(utdl_condition_text(list[0].condition), c.shown);
    }
}

TEST_F(UtdlParseTest, NestingIsBoundedByTheParserStack) {
    // ":", the name, "=", the start state and the statement list take five
    // places of the 10000; each "(" one more, and the innermost symbol and
    // its ")" two more.
    struct Case {
        int line;
        std::string text;
        int32_t result;
    } cases[] = {
        {__LINE__, ":t = " + std::string(9992, '(') + "on" + std::string(9992, ')'), 1},
        {__LINE__, ":t = " + std::string(9993, '(') + "on" + std::string(9993, ')'), 0},
        {__LINE__, ":t = " + std::string(50000, '(') + "on", 0},
        {__LINE__, ":t = " + std::string(50000, '~') + "on", 0},
    };
    // The first two rows sit on either side of the bound: 5 + 9992 + 2 is 9999 places and passes,
    // while one more parenthesis needs 10000 and fails. The last two rows are far beyond it, and
    // the "(" row also lacks its closing parentheses, yet the overflow is the only message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(translate(c.text), c.result);
        std::vector<std::string> expected;
        if (c.result == 0) expected.push_back(config_error("parser stack overflow"));
        EXPECT_EQ(Printed::messages(), expected);
    }
    // Each "count" waits on the stack for its comparison, so a chain of them nests just like
    // parentheses. The comparisons are missing here, but the overflow comes before the parser
    // could notice.
    std::string counts = ":t = ";
    for (int i = 0; i < 20000; ++i) counts += "count ";
    EXPECT_EQ(translate(counts + "on"), 0);
    EXPECT_EQ(Printed::messages(), std::vector<std::string>{config_error("parser stack overflow")});
}

// An operand joined from the left is reduced at once, so the parser stack bound does not limit a
// chain. Building the condition, producing its text and dropping it in the fixture's destructor
// all meet a tree about 50000 levels deep.
TEST_F(UtdlParseTest, LongChainsNeedNoDeepRecursion) {
    // Left grouping keeps the stack flat however long the chain; the tree
    // is as deep as the chain is long.
    std::string text = ":t = on";
    for (int i = 0; i < 50000; ++i) text += i % 2 ? " & on" : " | off";
    ASSERT_EQ(translate(text), 1);
    UtdlGlobalCondition* list = nullptr;
    ASSERT_EQ(utdl_get_global_conditions(&list), 1);
    // Skips the five characters of ":t = ". The chain is already spaced like the display text, so
    // both must agree exactly; tree is avoided because it recurses once per level.
    EXPECT_EQ(utdl_condition_text(list[0].condition), text.substr(5));
}

// Text with Windows line ends still translates with result 1. The two carriage returns give two
// messages, each holding the raw character between its quotes.
TEST_F(UtdlParseTest, CarriageReturnsAreReportedOncePerLineAndIgnored) {
    EXPECT_EQ(translate("$read a = 1\r\n:trigger = a\r\n"), 1);
    EXPECT_EQ(Printed::messages(),
              (std::vector<std::string>{config_error("Illegal character: '\r'"), config_error("Illegal character: '\r'")}));
    EXPECT_EQ(globals(), "trigger=a");
}

// Checks the reset that the fixture also passes to utdl_translate, here called directly after the
// running state was changed by hand.
TEST_F(UtdlParseTest, StatesResetToTheirFirstAndCountsToZero) {
    ASSERT_EQ(translate("state m : a = b on :t = count state(m) == b > 2"), 1);
    UtdlStateMachine* machine = utdl_state_machines().front().get();
    EXPECT_EQ(machine->current->name, "a");
    // Moves the machine to "b" as a run would. The current state is a plain pointer to one of the
    // machine's own states, so it is valid only as long as the machine is.
    machine->current = machine->states[1].get();
    utdl_count_records().front()->cursor = 5;
    utdl_reset_states();
    // The first state is the one mentioned first in the text, here "a", which is entry 0 of the
    // list.
    EXPECT_EQ(machine->current->name, "a");
    EXPECT_EQ(utdl_count_records().front()->cursor, 0u);
}

// Symbol names are case-sensitive, so b and B are two symbols, and the list is sorted by character
// code, which puts capitals before small letters. The built-in on and off are listed with the
// rest.
TEST_F(UtdlParseTest, SymbolTableNamesAndSavedResults) {
    ASSERT_EQ(translate("$read b = 1 $read B = 2 $read a = 3 :t = a :u = b :v = B"), 1);
    std::vector<std::string> names;
    for (const char* name : utdl_collect_symbol_names()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "off", "on"}));

    // Valid indexes are 0 to 2 for the three conditions. One past the end and a negative index are
    // both refused and change nothing.
    EXPECT_FALSE(utdl_remove_global_condition(3));
    EXPECT_FALSE(utdl_remove_global_condition(-1));
    EXPECT_TRUE(utdl_remove_global_condition(1));
    // Removing the middle entry closes the gap and keeps the order of the others.
    EXPECT_EQ(globals(), "t=a; v=B");

    // Saving takes the results away instead of copying them: conditions and defined symbols are
    // gone afterwards, which leaves room for an unrelated translation.
    utdl_save_results();
    EXPECT_EQ(globals(), "");
    EXPECT_EQ(utdl_find_symbol("a"), nullptr);
    ASSERT_EQ(translate(":w = off"), 1);
    // Restoring replaces what was translated in between, so "w" disappears, and brings back the
    // symbol table along with the conditions. The removal made before saving persists.
    utdl_restore_results();
    EXPECT_EQ(globals(), "t=a; v=B");
    EXPECT_NE(utdl_find_symbol("B"), nullptr);
}

}  // namespace
