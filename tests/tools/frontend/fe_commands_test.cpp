// The command language of fe-sim: splitting, quoting, comments, numbers and
// hexadecimal bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fe_commands.h"

namespace {

// The commands as "line:word|word" texts joined by " / ".
std::string split(const std::string& text) {
    std::vector<FeCommand> commands;
    std::string error;
    // Failure comes back as ordinary text, so one expected column in the table serves for both
    // outcomes.
    if (!fe_parse_commands(text, &commands, &error)) return "error: " + error;
    std::string out;
    for (const FeCommand& c : commands) {
        // A command adds at least its line number and a colon, so out is empty only before the
        // first one.
        if (!out.empty()) out += " / ";
        out += std::to_string(c.line) + ":";
        // The bar goes before every word but the first. An empty quoted word therefore still
        // shows: cmd "" gives "1:cmd|", which differs from cmd alone.
        for (size_t i = 0; i < c.words.size(); ++i) out += (i ? "|" : "") + c.words[i];
    }
    return out;
}

TEST(FeCommands, SplitsCommandsAndWords) {
    const struct {
        int line;
        const char* text;
        const char* expected;
    } cases[] = {
        {__LINE__, "connect; info", "1:connect / 1:info"},
        {__LINE__, "  read 0x10   4 ;;\n\nstatus\n", "1:read|0x10|4 / 3:status"},
        {__LINE__, "cmd \"set x; y\" # a comment; not a command\nquit", "1:cmd|set x; y / 2:quit"},
        {__LINE__, "cmd \"a \\\"b\\\" c\\\\d\\n\"", "1:cmd|a \"b\" c\\d\n"},
        {__LINE__, "cmd \"\"", "1:cmd|"},
        {__LINE__, "write 0x10 ab\"cd\"ef", "1:write|0x10|abcdef"},
        {__LINE__, "\r\n\tregs\r\n", "2:regs"},
        {__LINE__, "", ""},
        {__LINE__, "# only a comment", ""},
        {__LINE__, "step\ncmd \"open", "error: line 2: unclosed quote"},
        {__LINE__, "cmd \"two\nlines\"; halt", "1:cmd|two\nlines / 2:halt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.text), c.expected);
    }
}

// The range is that of uint64_t: 18446744073709551615 is accepted, and one more is refused instead
// of wrapping to 0. A prefix without digits, trailing letters and a sign are refused too.
TEST(FeCommands, ReadsNumbersInDecimalAndHexadecimal) {
    const struct {
        int line;
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {__LINE__, "0", true, 0},
        {__LINE__, "4096", true, 4096},
        {__LINE__, "0x1000", true, 0x1000},
        {__LINE__, "0XfFfF", true, 0xffff},
        {__LINE__, "0xffffffffffffffff", true, ~0ull},
        {__LINE__, "18446744073709551615", true, ~0ull},
        {__LINE__, "18446744073709551616", false, 0},
        {__LINE__, "0x10000000000000000", false, 0},
        {__LINE__, "0x", false, 0},
        {__LINE__, "", false, 0},
        {__LINE__, "12a", false, 0},
        {__LINE__, "-1", false, 0},
        {__LINE__, "main", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No row expects 99, so a parser that reported success without storing a value would fail
        // the check below.
        uint64_t v = 99;
        EXPECT_EQ(fe_parse_number(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// Separators may stand between bytes but not inside one: "de ad:be-ef" gives four bytes, while "a
// b" is refused although it has two digits. An odd digit count fails, and so does text with no
// digits at all, with or without the prefix.
TEST(FeCommands, ReadsHexadecimalBytes) {
    const struct {
        int line;
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {__LINE__, "01ff", true, {0x01, 0xff}},
        {__LINE__, "0x01FF", true, {0x01, 0xff}},
        {__LINE__, "de ad:be-ef", true, {0xde, 0xad, 0xbe, 0xef}},
        {__LINE__, "abc", false, {}},
        {__LINE__, "a b", false, {}},
        {__LINE__, "zz", false, {}},
        {__LINE__, "", false, {}},
        {__LINE__, "0x", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<uint8_t> out;
        EXPECT_EQ(fe_parse_hex_bytes(c.text, &out), c.ok);
        // The output is compared for accepted text only; what a refused text leaves in it is not
        // laid down here.
        if (c.ok) {
            EXPECT_EQ(out, c.bytes);
        }
    }
}

}  // namespace
