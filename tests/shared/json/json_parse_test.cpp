/*
 * Checks json_parse with tables of input text, each paired with the tree or the error text it must
 * give. The text goes in through parse_text, and dump_tree turns the result into lines that hold
 * strings as hex, so control bytes and broken UTF-8 compare exactly. JsonTree frees the trees that
 * are expected to parse. The later tests cover reuse of the error buffer, the length of quoted
 * excerpts and the nesting limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_test_util.h"

namespace {

struct GoodCase {
    int line;
    const char* text;
    const char* tree;
};

TEST(JsonParse, ValuesBuildTheExpectedTree) {
    const GoodCase cases[] = {
        {__LINE__, " \t\r\n42 \n", "int 42"},
        {__LINE__, "-0", "int 0"},
        {__LINE__, "007", "int 7"},
        {__LINE__, "1.5", "int 1"},  // what follows the value is ignored
        {__LINE__, "true]", "true"},
        {__LINE__, "false", "false"},
        {__LINE__, "null", "null"},
        {__LINE__, "18446744073709551615", "int -1"},
        {__LINE__, "9223372036854775808", "int -9223372036854775808"},
        {__LINE__, "-9223372036854775808", "int -9223372036854775808"},
        {__LINE__, "9223372036854775807", "int 9223372036854775807"},
        {__LINE__, "\"\"", "str "},
        {__LINE__, "\"a\\\"b\\\\c\\/d\"", "str 6122625c632f64"},  // quote, backslash, slash
        {__LINE__, "\"\\b\\f\\n\\r\\t\\q\"", "str 080c0a0d0971"},
        {__LINE__, "\"\\u0041\\u00e9\\u00C3\"", "str 41e9c3"},
        {__LINE__, "\"x\\u0000y\"", "str 7879"},  // a NUL is dropped
        {__LINE__, "\"\\u41z\"", "str 7534317a"},  // too few digits: the letter u
        {__LINE__, "\"\\u20ac\\u0100\"", "str e282acc480"},
        {__LINE__, "\"\\ud83d\\ude00\"", "str f09f9880"},
        {__LINE__, "\"\\ud83d\"", "str eda0bd"},  // a lone surrogate keeps its code
        {__LINE__, "\"\\ud83dx\"", "str eda0bd78"},
        {__LINE__, "\"\xc3\xa9\xff\"", "str c3a9ff"},  // bytes inside strings are copied
        {__LINE__, "[]", "arr 0"},
        {__LINE__, "[ \n ]", "arr 0"},
        {__LINE__, "[1,[2, []] ,\"x\"]", "arr 3\nint 1\narr 2\nint 2\narr 0\nstr 78"},
        {__LINE__, "{}", "obj 0"},
        {__LINE__, "{ \"a\" : 1 , \"b\":{\"c\":null}}", "obj 2\nkey 61\nint 1\nkey 62\nobj 1\nkey 63\nnull"},
        {__LINE__, "{\"a\":1,\"b\":2,\"a\":3}", "obj 2\nkey 61\nint 3\nkey 62\nint 2"},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Starts out non-empty, so the check below also fails if the error text is never assigned.
        std::string errors = "untouched";
        JsonTree tree(parse_text(c.text, &errors));
        EXPECT_EQ(errors, "");
        // For a null tree dump_tree returns "", so a failed parse shows as a mismatch and not as a
        // crash.
        EXPECT_EQ(dump_tree(tree.v), c.tree);
    }
}

// errors is the exact text: lines are joined by a newline and none follows the last.
struct BadCase {
    int line;
    const char* text;
    const char* errors;
};

TEST(JsonParse, ErrorsAreReportedLineByLine) {
    // Excerpts start at the character that stopped the parser. Outside a string the byte 0xff
    // counts as the end of input, even with a 1 behind it. "1.5" parses on its own because
    // trailing text is ignored, but inside an array the '.' must be a comma or bracket. The two
    // integers are one step beyond the limits accepted in the table above.
    const BadCase cases[] = {
        {__LINE__, "", "Error: unexpected end of input, expected a value"},
        {__LINE__, " \xff 1", "Error: unexpected end of input, expected a value"},
        {__LINE__, "?x", "Error: unexpected character '?', expected a value, got: '?x'"},
        {__LINE__, "tru", "Error: unable to parse Boolean, got 'tru'"},
        {__LINE__, "fals e", "Error: unable to parse Boolean, got 'fals e'"},
        {__LINE__, "nul", "Error: unable to parse null, got 'nul'"},
        {__LINE__, "18446744073709551616", "Error: integer value out of range"},
        {__LINE__, "-9223372036854775809", "Error: negative integer value out of range"},
        {__LINE__, "-", "Error: expected a digit after '-', got ''"},
        {__LINE__, "-x", "Error: expected a digit after '-', got 'x'"},
        {__LINE__, "\"abc", "Error: unterminated string constant"},
        {__LINE__, "\"abc\\", "Error: unterminated string constant"},
        {__LINE__, "[1.5]", "Error: unexpected '.' after value in array contents, got '.5]'"},
        {__LINE__, "[1,", "Error: unexpected end of input while parsing array"},
        {__LINE__, "[,1]", "Error: unexpected ',' at beginning of array contents, got ',1]'"},
        {__LINE__, "[1,,2]", "Error: unexpected ',' after comma in array contents, got ',2]'"},
        {__LINE__, "[1,]", "Error: unexpected ']' after comma in array contents, got ']'"},
        {__LINE__, "[1 2]", "Error: unexpected '2' after value in array contents, got '2]'"},
        {__LINE__, "{", "Error: unexpected end of input while parsing object"},
        {__LINE__, "{\"a\" 1}", "Error: expected ':' after name in object contents, got '1}'"},
        {__LINE__, "{\":1", "Error: unterminated string constant"},
        {__LINE__, "{1:2}", "Error: unexpected '1' at beginning of object contents, got '1:2}'"},
        {__LINE__, "{\"a\":1,}", "Error: unexpected '}' after comma in object contents, got '}'"},
        {__LINE__, "{\"a\":}", "Error: unexpected '}' after colon in object contents, got '}'"},
        {__LINE__, "{\"a\":1 \"b\":2}", "Error: unexpected '\"' after value in object contents, got '\"b\":2}'"},
        // A failed member value: the failed-property line, then the
        // object's own error at the same place.
        {__LINE__, "{\"a\":x}",
         "Error: unexpected character 'x', expected a value, got: 'x}'\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unexpected 'x' after value in object contents, got 'x}'"},
        // An inner container that stops is kept by its parent, which goes
        // on from the same place.
        {__LINE__, "[[1 2]]",
         "Error: unexpected '2' after value in array contents, got '2]]'\n"
         "Error: unexpected '2' after value in array contents, got '2]]'"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string errors;
        JsonValue* v = parse_text(c.text, &errors);
        EXPECT_EQ(v, nullptr);
        // Matters only when the expectation above has failed and a tree did come back; null is
        // accepted.
        json_free(v);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(JsonParse, ErrorTextIsReplacedAndNullTextFails) {
    JsonText errors;
    // Old text in the buffer must be gone after a successful parse too, not only after a failed
    // one.
    errors.append("stale");
    JsonTree ok(json_parse("1", &errors));
    ASSERT_NE(ok.v, nullptr);
    EXPECT_STREQ(errors.c_str(), "");
    // Null text is reported just like empty input.
    EXPECT_EQ(json_parse(nullptr, &errors), nullptr);
    EXPECT_STREQ(errors.c_str(), "Error: unexpected end of input, expected a value");
    EXPECT_EQ(json_parse("[", nullptr), nullptr);  // errors are optional
}

TEST(JsonParse, ErrorLinesQuoteABoundedExcerpt) {
    std::string text = "[1 " + std::string(10000, 'x') + "]";
    std::string errors;
    EXPECT_EQ(parse_text(text, &errors), nullptr);
    // The excerpt is cut after 40 characters and marked with "...", so a 10000-character tail does
    // not end up in the message.
    EXPECT_EQ(errors, "Error: unexpected 'x' after value in array contents, got '" + std::string(40, 'x') + "...'");

    std::string name(500, 'n');
    EXPECT_EQ(parse_text("{\"" + name + "\":?}", &errors), nullptr);
    EXPECT_NE(errors.find("Error: failed to set '" + std::string(40, 'n') + "...' property in object"),
              std::string::npos);
    // The name alone has 500 characters, so this bound fails if any of the lines repeats it in
    // full.
    EXPECT_LT(errors.size(), 300u);
}

TEST(JsonParse, NestingDepthIsLimited) {
    // Puts the value 1 inside depth containers: nested(2, "[", "]") gives "[[1]]".
    auto nested = [](int depth, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    // Exactly JSON_MAX_DEPTH levels must still parse; the limit refuses only what goes deeper.
    JsonTree deepest(parse_text(nested(JSON_MAX_DEPTH, "[", "]")));
    EXPECT_NE(deepest.v, nullptr);
    JsonTree deepest_object(parse_text(nested(JSON_MAX_DEPTH, "{\"k\":", "}")));
    EXPECT_NE(deepest_object.v, nullptr);

    // Far deeper than the stack would take: one error line, no crash.
    for (const char* open : {"[", "{\"k\":"}) {
        SCOPED_TRACE(open);
        std::string errors;
        // The containers are left open, so a parser without the limit would descend through all
        // 200000 levels before it reached the end of the text.
        EXPECT_EQ(parse_text(nested(200000, open, ""), &errors), nullptr);
        // rfind with position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(errors.rfind("Error: nesting deeper than 512 levels, got '", 0), 0u) << errors.substr(0, 200);
        // The enclosing levels must add no lines of their own, unlike the "[[1 2]]" case above,
        // where the outer array reports a second error.
        EXPECT_EQ(errors.find('\n'), std::string::npos);
    }
}

}  // namespace
