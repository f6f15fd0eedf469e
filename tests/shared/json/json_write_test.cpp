/*
 * Pins down the JSON writer's exact text and then checks that what it writes can be parsed back.
 * Fixed trees and strings are compared with literal output for the JsonText and TextBuffer forms.
 * Random trees from TreeMaker and documents from Python go through parse and write, and are
 * compared by dump_tree(), so a mismatch shows as a difference between two texts. JsonTree wraps
 * the root of each tree under test, and each table or loop sets a SCOPED_TRACE so that a failure
 * names its row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "json_test_util.h"
#include "shared/libcxxutil/SharedString.h"
#include "shared/libcxxutil/TextBuffer.h"

namespace {

// Puts the awkward shapes into one tree: a negative number, an empty object and an empty array
// inside a list, and a string made from a null pointer, which the writer shows as "(null)".
JsonValue* sample_tree() {
    JsonValue* o = json_new_object();
    json_object_add_i64(o, "n", -5);
    JsonValue* list = json_new_array();
    json_array_append(list, json_new_bool(false));
    json_array_append(list, json_new_object());
    json_array_append(list, json_new_array());
    json_object_add(o, "list", list);
    json_object_add(o, "s", json_new_string(nullptr));
    return o;
}

TEST(JsonWrite, CompactAndIndentedForms) {
    JsonTree tree(sample_tree());
    EXPECT_EQ(compact_text(tree.v), "{ \"n\" : -5, \"list\" : [ false, {  }, [  ] ], \"s\" : \"(null)\" }");
    // A step of 0 selects the compact form, so no line breaks appear at all.
    EXPECT_EQ(pretty_text(tree.v, 0), compact_text(tree.v));
    EXPECT_EQ(pretty_text(tree.v, 2),
              "{ \n"
              "  \"n\" : -5, \n"
              "  \"list\" : [ \n"
              "    false, \n"
              "    { \n"
              "\n"
              "    }, \n"
              "    [ \n"
              "\n"
              "    ]\n"
              "  ], \n"
              "  \"s\" : \"(null)\"\n"
              "}");
    JsonText nested;
    // The starting indent and the step are added as spaces: 1 + 2 puts "false" behind three
    // blanks. Ten characters are just enough to show the bracket, the blank, the line break and
    // that indent.
    json_write_pretty(&nested, tree.v->value.members[1]->value, 1, 2);
    EXPECT_EQ(std::string(nested.c_str()).substr(0, 10), "[ \n   fals");

    JsonTree scalar(json_new_int(INT64_MIN));
    EXPECT_EQ(pretty_text(scalar.v, 4), "-9223372036854775808");
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        int line;
        const char* text;
        const char* literal;
    };
    const Case cases[] = {
        {__LINE__, "", "\"\""},
        {__LINE__, "plain / text", "\"plain / text\""},
        {__LINE__, "q\"b\\", "\"q\\\"b\\\\\""},
        {__LINE__, "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {__LINE__, "\x01\x1f\x0b", "\"\\u0001\\u001f\\u000b\""},
        {__LINE__, "a\nb\xc3", "\"a\\nb\\u00c3\""},
        {__LINE__, "\x7f\x80\xff", "\"\\u007f\\u0080\\u00ff\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        JsonText out;
        // Text already in the buffer must survive, since the writer appends.
        out.append("x");
        json_write_string(&out, c.text);
        EXPECT_EQ(std::string(out.c_str()), std::string("x") + c.literal);
    }
}

TEST(JsonWrite, TextBufferAndSharedStringForms) {
    JsonTree tree(sample_tree());
    TextBuffer out("x=");
    json_write_compact(&out, tree.v);
    EXPECT_EQ(std::string(out.text()), "x=" + compact_text(tree.v));
    TextBuffer pretty;
    // Here the step comes first and the starting indent second; swapped, the result would not
    // match pretty_text() with step 2.
    json_write_pretty(&pretty, tree.v, 2, 0);
    EXPECT_EQ(std::string(pretty.text()), pretty_text(tree.v, 2));
    TextBuffer literal;
    json_write_string(&literal, "a\n\xff");
    EXPECT_STREQ(literal.text(), "\"a\\n\\u00ff\"");

    // The old content shows that each parse resets the error text: a failure replaces it and a
    // success leaves it null.
    SharedString errors("stale");
    JsonTree bad(json_parse("[1,", &errors));
    EXPECT_EQ(bad.v, nullptr);
    EXPECT_STREQ(errors.c_str(), "Error: unexpected end of input while parsing array");
    JsonTree good(json_parse("[1]", &errors));
    ASSERT_NE(good.v, nullptr);
    EXPECT_TRUE(errors.isNull());
}

// Random trees over every byte value, the integer extremes and nesting.
class TreeMaker {
public:
    explicit TreeMaker(uint32_t seed) : rng_(seed) {}

    // Containers are possible at depths 0 to 4 only. From depth 5 on, pick(4) can choose nothing
    // but scalars, which ends the recursion.
    JsonValue* make(int depth) {
        switch (pick(depth < 5 ? 7 : 4)) {
        case 0:
            return json_new_null();
        case 1:
            return json_new_bool(pick(2));
        case 2: {
            const int64_t extremes[] = {0, -1, 1, INT64_MIN, INT64_MAX};
            // Two times in three this is a 32-bit random value, never negative after the cast;
            // otherwise it is one of the extremes.
            return json_new_int(pick(3) ? static_cast<int64_t>(rng_()) : extremes[pick(5)]);
        }
        case 3:
            return json_new_string(text().c_str());
        case 4:
        case 5: {
            JsonValue* a = json_new_array();
            for (int n = pick(6); n > 0; --n) json_array_append(a, make(depth + 1));
            return a;
        }
        default: {
            JsonValue* o = json_new_object();
            for (int n = pick(6); n > 0; --n) json_object_set(o, text().c_str(), make(depth + 1));
            return o;
        }
        }
    }

private:
    // Gives 0 to n - 1; n must be above 0 because it is the divisor.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::string text() {
        std::string s;
        // Zero to nine bytes, each from 1 to 255. Byte 0 is left out because callers pass c_str(),
        // which would end the string there.
        for (int n = pick(10); n > 0; --n) s += static_cast<char>(1 + pick(255));
        return s;
    }
    std::mt19937 rng_;
};

TEST(JsonWrite, WrittenTreesParseBackEqual) {
    // The fixed seed gives the same random number sequence on each run, so a failing index can be
    // tried again.
    TreeMaker maker(2026);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        JsonTree tree(maker.make(0));
        const std::string expected = dump_tree(tree.v);
        for (int step : {0, 1, 4}) {
            SCOPED_TRACE(step);
            std::string written = step ? pretty_text(tree.v, step) : compact_text(tree.v);
            std::string errors;
            JsonTree back(parse_text(written, &errors));
            ASSERT_EQ(errors, "") << written;
            EXPECT_EQ(dump_tree(back.v), expected) << written;
        }
    }
}

struct PythonFixture {
    const char* text;
    const char* tree;
};

const PythonFixture python_fixtures[] = {
#include "python_fixtures.inc"
};

// Documents written by Python's json module parse to the trees it
// expects, and survive a second trip through our writer.
TEST(JsonWrite, DocumentsFromPythonParseToExpectedTrees) {
    // With an empty table the loop below would pass without checking anything.
    ASSERT_GT(sizeof python_fixtures / sizeof python_fixtures[0], 0u);
    int index = 0;
    for (const PythonFixture& f : python_fixtures) {
        SCOPED_TRACE(index++);
        std::string errors;
        JsonTree tree(parse_text(f.text, &errors));
        ASSERT_EQ(errors, "") << f.text;
        EXPECT_EQ(dump_tree(tree.v), f.tree) << f.text;
        JsonTree again(parse_text(compact_text(tree.v)));
        EXPECT_EQ(dump_tree(again.v), f.tree);
    }
}

}  // namespace
