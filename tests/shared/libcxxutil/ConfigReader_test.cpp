/*
 * Writes small configuration files to a test directory, reads them through ConfigReader and
 * compares the tokens and recorded messages with what is expected. Most tests go through
 * read_tokens, whose result holds "|" between tokens of different lines; others drive a reader
 * call by call to check positions and errors. Macro tables and host hooks are passed in where a
 * case needs them. The later tests cover includes and the bounds that stop runaway macros, include
 * chains and lines.
 */
#include "shared/libcxxutil/ConfigReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/libcxxutil/config_test_util.h"
#include "tcserv/message_recorder.h"

namespace {

using Tokens = std::vector<std::string>;

// Each row is read from a file of its own. Blank lines add neither tokens nor a "|" to the result.
TEST(ConfigReaderTest, LinesAndTokens) {
    struct Case {
        int line;
        std::string content;
        Tokens tokens;
        // In word mode 12abc and a/b each stay one token; without it they split into numbers,
        // identifiers and operators.
        bool word_mode = true;
    };
    // The row with the NUL passes its length, 4, because a plain literal would end at the NUL.
    // Operators take the longest known form: "&&=" has none, so it splits into "&&" and "=", and
    // "==" comes out as two "=".
    const Case cases[] = {
        {__LINE__, "a = 1 \\\n+ 2\n", {"a", "=", "1", "+", "2"}},
        {__LINE__, "a\\\n  b\n", {"a", "b"}},  // joined directly, the blanks stay
        {__LINE__, "last", {"last"}},
        {__LINE__, "", {}},
        {__LINE__, "\n\n  \t\n", {}},
        {__LINE__, "x\ry\n", {"x", "|", "y"}},  // a lone CR ends the line and keeps the next character
        {__LINE__, "x\r\ny\r\n", {"x", "|", "y"}},
        {__LINE__, std::string("a\0b\n", 4), {"ab"}},
        {__LINE__, "\"a#b\" c # comment\nd", {"\"a#b\"", "c", "|", "d"}},
        {__LINE__, "5#x\n", {"5"}},
        {__LINE__, "a+=1 x==y &&= -5\n", {"a", "+=", "1", "x", "=", "=", "y", "&&", "=", "-", "5"}},
        {__LINE__, "++ -- || &= -= |= %= *= /= ^= !\n",
         {"++", "--", "||", "&=", "-=", "|=", "%=", "*=", "/=", "^=", "!"}},
        {__LINE__, "0x1F 12abc a/b 1K\n", {"0x1F", "12abc", "a/b", "1K"}},
        {__LINE__, "abc 12x 0x1Fg a/b\n", {"abc", "12", "x", "0x1F", "g", "a", "/", "b"}, false},
        {__LINE__, "\"esc \\\" q\" \"open\n", {"\"esc \\\" q\"", "\"open"}},
        {__LINE__, "$ x ${ y\n", {"$", "x", "$", "{", "y"}},
    };
    for (const Case& c : cases) {
        // Prints the row's own source line on a failure, since the assertion below is the same for
        // every row.
        SCOPED_TRACE(c.line);
        ConfigFiles files;
        EXPECT_EQ(read_tokens(files.put("a.cfg", c.content), c.word_mode), c.tokens);
    }
}

TEST(ConfigReaderTest, PositionsAndMessages) {
    MessageRecorder messages;
    ConfigFiles files;
    std::string path = files.put("p.cfg", "\n\na = 1 \\\n+ 2\nnext\n");
    {
        ConfigReader reader(false, true, nullptr, nullptr);
        EXPECT_STREQ(reader.position(), "");
        ASSERT_TRUE(reader.openTopFile(path.c_str()));
        // A reader takes one top file; a second call is refused even for the same path.
        EXPECT_FALSE(reader.openTopFile(path.c_str()));
        EXPECT_TRUE(reader.expect("a"));
        // A failed expect still consumes the token: "=" is gone, so the next call reads 1. In the
        // same way expectNumber returns 0 for "+" and moves past it, leaving "2".
        EXPECT_FALSE(reader.expect("b"));
        EXPECT_EQ(reader.expectNumber(), 1u);
        EXPECT_EQ(reader.expectNumber(), 0u);  // "+"
        EXPECT_TRUE(reader.accept("2"));
        EXPECT_TRUE(reader.atLineEnd());
        reader.warning("w %d", 7);
        EXPECT_STREQ(reader.nextToken(), "next");
        EXPECT_EQ(reader.position(), "\"" + path + "\", line 5");
        EXPECT_EQ(reader.nextToken(), nullptr);
        EXPECT_TRUE(reader.atEnd());
        // Once the source is used up, the position names its end in place of a line number.
        EXPECT_EQ(reader.position(), "\"" + path + "\", At end of source");
        EXPECT_EQ(reader.filesRead()->count, 1);
    }
    const std::string at = "\"" + path + "\", line 3";
    EXPECT_EQ(messages.errors(), (std::vector<std::string>{at + ": error: expected \"b\", got \"=\"",
                                                           at + ": error: expected a number, got \"+\""}));
    EXPECT_EQ(messages.warnings(), std::vector<std::string>{at + ": warning: w 7"});
    ConfigReader missing(false, true, nullptr, nullptr);
    EXPECT_FALSE(missing.openTopFile(files.at("none.cfg").c_str()));
    EXPECT_EQ(messages.errors().size(), 2u);  // no message for a top file
}

// With the first constructor argument true, an error calls the exit hook. The replacement hook
// returns, so the test can go on and inspect the message.
TEST(ConfigReaderTest, FatalModeEndsThroughTheExitHook) {
    // Static, because a lambda converted to a plain function pointer can't capture a local
    // variable.
    static int exit_code = -1;
    gen_exit_fn saved = gen_exit_hook;
    gen_exit_hook = [](int32_t code) { exit_code = code; };
    MessageRecorder messages;
    {
        ConfigReader reader(true, true, nullptr, nullptr);
        reader.error("bad %s", "thing");
    }
    // Restored before the assertions, since a failing ASSERT_EQ returns from the test and would
    // leave the replacement in place.
    gen_exit_hook = saved;
    EXPECT_EQ(exit_code, 1);
    ASSERT_EQ(messages.messages().size(), 1u);
    // The fatal message carries a code other than GEN_MSG_ERROR. No file is open, so its text
    // starts with an empty position.
    EXPECT_NE(messages.messages()[0].code, GEN_MSG_ERROR);
    EXPECT_EQ(messages.messages()[0].text, ": error: bad thing");
}

// Compares macro references outside and inside quotes. An undefined ${NAME} leaves the bare name
// and reports an error in both places, while an undefined $NAME inside quotes stays as written
// without one.
TEST(ConfigReaderTest, MacroReferences) {
    struct Case {
        int line;
        std::string content;
        Tokens tokens;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {__LINE__, "x ${MACRO} y\n", {"x", "1", "2", "y"}, {}},
        {__LINE__, "${UNDEF}\n", {"UNDEF"}, {"macro not defined(UNDEF) ..."}},
        {__LINE__, "${SELF} z\n", {"SELF", "z"}, {"@: error: macro recursion detected for: \"SELF\""}},
        {__LINE__, "\"$A\"\n", {"\"x!\""}, {}},
        {__LINE__, "\"$NOPE\" \"$\"\n", {"\"$NOPE\"", "\"$\""}, {}},
        {__LINE__, "\"${NOPE}\"\n", {"\"NOPE\""}, {"macro not defined(NOPE) ..."}},
        {__LINE__, "\"${MACRO}-$MACRO 9$\"\n", {"\"1 2-1 2 9$\""}, {}},
        {__LINE__, "\"${SELF}\"\n", {"\"${SELF}\""}, {"@: error: macro recursion detected for: \"SELF\""}},
        {__LINE__, "${HASH} after\n", {"a", "after"}, {}},  // a '#' in a value ends only the value
        {__LINE__, "%define M 7 # seven\nv = ${M}\n", {"v", "=", "7"}, {}},
        {__LINE__, "%define H 0x 0x1F\n\"$H\"\n", {"\"0x 0x1F\""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MessageRecorder messages;
        ConfigFiles files;
        std::string path = files.put("m.cfg", c.content);
        MacroTable shared;
        shared.set("MACRO", "1 2", 0);
        shared.set("SELF", "${SELF}", 0);
        // The value of A contains the macro name B, which is expanded in turn without a '$': "$A"
        // gives "B!" and then "x!".
        shared.set("A", "B!", 0);
        shared.set("B", "x", 0);
        shared.set("HASH", "a # b", 0);
        EXPECT_EQ(read_tokens(path, true, &shared), c.tokens);
        std::vector<std::string> expected;
        // Taken by value, because the placeholder is replaced in the string while the row itself
        // is const.
        for (std::string e : c.errors) {
            if (e[0] == '@') e = "\"" + path + "\", line 1" + e.substr(1);
            expected.push_back(e);
        }
        EXPECT_EQ(messages.errors(), expected);
    }
}

TEST(ConfigReaderTest, HexPrefixWithoutDigitsIsTheNumberZero) {
    // Outside word mode "0x" with no hex digit after it reads as the number
    // 0 followed by an identifier; the scan must move on in both places.
    ConfigFiles files;
    MacroTable shared;
    shared.set("H", "0x 0x1F 0xg", 0);
    // False turns word mode off. Outside quotes 0xg splits into 0 and xg; inside the string the
    // macro's text must come through whole.
    EXPECT_EQ(read_tokens(files.put("h.cfg", "0x = 0xg\n\"$H\"\n"), false, &shared),
              (Tokens{"0", "x", "=", "0", "xg", "|", "\"0x 0x1F 0xg\""}));
}

// The value is put into a quoted token, so its quote and backslash must be escaped there and
// restored by unquoteToken.
TEST(ConfigReaderTest, MacroValueSplicedIntoAStringComesBackUnchanged) {
    ConfigFiles files;
    std::string path = files.put("s.cfg", "\"<$V>\"\n");
    MacroTable shared;
    // Holds a quote, a backslash followed by a t, a real tab and a control character, so an escape
    // mixed up with the character it stands for would show.
    const std::string value = "q\"b\\t\t\x01 end";
    shared.set("V", value.c_str(), 0);
    ConfigReader reader(false, true, &shared, nullptr);
    ASSERT_TRUE(reader.openTopFile(path.c_str()));
    const char* token = reader.nextToken();
    ASSERT_NE(token, nullptr);
    // Quoted text that isn't the reader's current token gives null, and the real token can still
    // be unquoted afterwards.
    EXPECT_EQ(reader.unquoteToken("\"other\""), nullptr);
    EXPECT_EQ(std::string(reader.unquoteToken(token)), "<" + value + ">");
}

TEST(ConfigReaderTest, ExpansionIsBounded) {
    MessageRecorder messages;
    ConfigFiles files;
    // Each macro doubles the one after it: 2^40 tokens unless bounded.
    std::string content;
    // M0 becomes two M1, those become four M2, and so on down to M40, which is a single word.
    for (int i = 0; i < 40; ++i) {
        content += "%define M" + std::to_string(i) + " ${M" + std::to_string(i + 1) + "} ${M" +
                   std::to_string(i + 1) + "}\n";
    }
    // Uses M0 both bare and inside quotes. The x before it must still be read, as it comes ahead
    // of the expansion.
    content += "%define M40 word\nx ${M0}\n\"$M0\"\n";
    std::vector<std::string> tokens = read_tokens(files.put("big.cfg", content));
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens[0], "x");
    ASSERT_FALSE(messages.errors().empty());
    // Checks only the start of the macro name, so the test doesn't depend on the depth at which
    // the bound takes effect.
    EXPECT_NE(messages.errors()[0].find("error: macro expansion too large for: \"M"), std::string::npos);
}

// __DIR__ follows the file being read: it names sub inside the included file and the top directory
// again once that file ends.
TEST(ConfigReaderTest, Includes) {
    MessageRecorder messages;
    ConfigFiles files;
    files.put("sub/inner.cfg", "inner \"${__DIR__}\"\n");
    std::string top = files.put("top.cfg", "a \"${__DIR__}\"\n%include \"sub/inner.cfg\"\nb \"${__DIR__}\"\n");
    // The expected directories include the quotes, because a string token keeps them.
    const std::string dir = "\"" + files.path() + "\"";
    const std::string sub = "\"" + files.at("sub") + "\"";
    EXPECT_EQ(read_tokens(top), (Tokens{"a", dir, "|", "inner", sub, "|", "b", dir}));
    std::string angle = files.put("angle.cfg", "%include <sub/inner.cfg>\n");
    EXPECT_EQ(read_tokens(angle), (Tokens{"inner", sub}));
    EXPECT_TRUE(messages.errors().empty());

    std::string missing = files.put("missing.cfg", "a\n%include \"nothere.cfg\"\nb\n");
    // A missing include ends the whole reading, so b is not returned. The error gives the line of
    // the %include.
    EXPECT_EQ(read_tokens(missing), Tokens{"a"});
    EXPECT_EQ(messages.errors(), std::vector<std::string>{"\"" + missing + "\", line 2: error: could not open \"" +
                                                          files.at("nothere.cfg") + "\" "});
}

// When the host hook returns false, only that file is left out: no text of it appears and reading
// goes on with b.
TEST(ConfigReaderTest, IncludeRefusedByTheHostIsSkipped) {
    ConfigFiles files;
    files.put("inner.cfg", "inner\n");
    std::string top = files.put("top.cfg", "a\n%include \"inner.cfg\"\nb\n");
    // Static so that the hook, a lambda without captures, can reach it. It is cleared first
    // because it would keep its entries if the test ran again in the same process.
    static std::vector<std::string> asked;
    asked.clear();
    ConfigHostHooks hooks;
    hooks.init(nullptr, nullptr, nullptr, nullptr, nullptr,
               [](void*, const char* includer, const char* path, int depth) {
                   asked.push_back(std::string(includer) + ">" + path + "@" + std::to_string(depth));
                   return false;
               },
               nullptr, nullptr);
    EXPECT_EQ(read_tokens(top, true, nullptr, &hooks), (Tokens{"a", "|", "b"}));
    // The hook receives the including file, the path already resolved against its directory, and a
    // depth of 1 for an include from the top file.
    EXPECT_EQ(asked, std::vector<std::string>{top + ">" + files.at("inner.cfg") + "@1"});
}

// The extension matches in either case, so a.CFG is read, and the names sort by byte: B (0x42), a
// (0x61), b (0x62). The directory x.cfg also matches the pattern but is passed over. B.cfg and
// b.cfg need a file system that tells case apart.
TEST(ConfigReaderTest, IncludeManyReadsMatchingFilesInByteOrder) {
    MessageRecorder messages;
    ConfigFiles files;
    files.put("conf.d/b.cfg", "b \"${__DIR__}\"\n");
    files.put("conf.d/a.CFG", "A\n");
    files.put("conf.d/B.cfg", "B\n");
    files.put("conf.d/skip.txt", "skip\n");
    files.put("conf.d/x.cfg/inside.cfg", "dir\n");
    std::string top = files.put("top.cfg", "%include_many \"conf.d/*.cfg\"\nend \"${__DIR__}\"\n");
    EXPECT_EQ(read_tokens(top), (Tokens{"B", "|", "A", "|", "b", "\"" + files.at("conf.d") + "\"", "|", "end",
                                        "\"" + files.path() + "\""}));
    EXPECT_TRUE(messages.errors().empty());

    // Text before the '*' is refused and ends the reading, as does a directory that doesn't exist.
    // A valid pattern without matches is no error, and the line after it is still read.
    std::string refused = files.put("refused.cfg", "%include_many \"conf.d/x*.cfg\"\nafter\n");
    EXPECT_EQ(read_tokens(refused), Tokens{});
    std::string nodir = files.put("nodir.cfg", "%include_many \"none/*.cfg\"\nafter\n");
    EXPECT_EQ(read_tokens(nodir), Tokens{});
    std::string empty = files.put("empty.cfg", "%include_many \"conf.d/*.none\"\nafter\n");
    EXPECT_EQ(read_tokens(empty), Tokens{"after"});
    EXPECT_EQ(messages.errors(),
              (std::vector<std::string>{"\"" + refused + "\", line 1: error: Unsupported format for include_korva",
                                        "\"" + nodir + "\", line 1: error: could not open directory \"" +
                                            files.at("none") + "\" "}));
}

// A file that includes itself, and a chain that is too long without any repeated name, each give
// exactly one error and end the reading, so nothing is added on the way back out.
TEST(ConfigReaderTest, IncludeCyclesAndDepthAreErrors) {
    MessageRecorder messages;
    ConfigFiles files;
    std::string self = files.put("self.cfg", "a\n%include \"self.cfg\"\nb\n");
    EXPECT_EQ(read_tokens(self), Tokens{"a"});
    ASSERT_EQ(messages.errors().size(), 1u);
    EXPECT_NE(messages.errors()[0].find("error: recursive include of \"" + files.at("self.cfg")), std::string::npos);

    // A chain of distinct names, each including the next.
    messages.clear();
    // Each file includes the next before its own token, so a reading that ends at the depth limit
    // returns no token at all. The clear above keeps the error count to this part.
    for (int i = 0; i < 40; ++i) {
        files.put("n" + std::to_string(i) + ".cfg", "%include \"n" + std::to_string(i + 1) + ".cfg\"\nt" +
                                                        std::to_string(i) + "\n");
    }
    files.put("n40.cfg", "deep\n");
    EXPECT_EQ(read_tokens(files.at("n0.cfg")), Tokens{});
    ASSERT_EQ(messages.errors().size(), 1u);
    EXPECT_NE(messages.errors()[0].find("error: includes nested too deeply"), std::string::npos);
}

// The token a is complete before the long line starts and is still returned; b after it is not.
// The line holds 16777216 + 8 NUL bytes.
TEST(ConfigReaderTest, EndlessLineEndsTheReading) {
    MessageRecorder messages;
    ConfigFiles files;
    // NUL bytes are dropped, so without a bound this line would never end.
    std::string path = files.put("zeros.cfg", "a\n" + std::string((16 << 20) + 8, '\0') + "\nb\n");
    EXPECT_EQ(read_tokens(path), Tokens{"a"});
    ASSERT_EQ(messages.errors().size(), 1u);
    EXPECT_NE(messages.errors()[0].find("error: line too long"), std::string::npos);
}

}  // namespace
