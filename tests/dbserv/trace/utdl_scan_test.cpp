// The UTDL scanner: longest match, keywords before identifiers, numbers
// read with a leading 0 as octal, comments, and characters that start no
// token (reported, skipped, scanning goes on).
#include <gtest/gtest.h>

#include <cstring>

#include "dbserv/trace/utdl.h"
#include "utdl_fakes.h"

namespace {

// Maps a token code to its name by its distance from Y_RES_TYPE, so the table must keep the order
// of the token codes, with no gaps. Y_END is answered first because it has no place in the table.
// A new token needs its name at the matching position, or every later name shifts.
const char* token_name(int32_t token) {
    static const char* const names[] = {"RES_TYPE", "STATE", "BOP",    "UOP",   "INT_OP", "INT",    "EQ",
                                        "ID",       "C_ID",  "COUNT",  "DASH",  "PLUS",   "NL",     "LPAREN",
                                        "RPAREN",   "COLON", "SIZEOF", "EXIT",  "RANGE",  "ERROR"};
    if (token == Y_END) return "END";
    return names[token - Y_RES_TYPE];
}

// Every token of text with its value, joined with blanks; messages
// printed meanwhile go to *messages.
std::string scan_all(const std::string& text, std::vector<std::string>* messages, int32_t* lines = nullptr) {
    // The message list is shared by whoever prints through Printed, so it is emptied here;
    // otherwise the caller would get messages of an earlier scan too.
    Printed::messages().clear();
    // The printer is a global setting. The one in place before is kept and put back after the
    // loop, so a scan leaves no trace for other tests.
    utdl_printer_fn previous = utdl_set_printer(Printed::print);
    UtdlScanner scanner;
    utdl_scan_begin(&scanner, text.data(), text.size());
    UtdlTokenValue value;
    std::string out;
    // The bound turns a scanner that never reaches Y_END into a failed comparison instead of a
    // test that hangs.
    for (int guard = 0; guard < 1000; ++guard) {
        int32_t token = utdl_lex(&scanner, &value);
        if (!out.empty()) out += " ";
        out += token_name(token);
        if (token == Y_END) break;
        // One value object serves all calls, so just the field that belongs to the token's kind is
        // printed. For a DASH or NL nothing is added, as the fields might still hold what an
        // earlier token left.
        if (token == Y_INT) out += "=" + std::to_string(value.number);
        if (token == Y_RES_TYPE || token == Y_BOP || token == Y_INT_OP) out += "=" + std::to_string(value.code);
        if (token == Y_ID || token == Y_C_ID) out += "\"" + value.text + "\"";
    }
    utdl_set_printer(previous);
    *messages = Printed::messages();
    if (lines) *lines = scanner.line;
    return out;
}

// Each row must scan without a message. Text that looks malformed is split instead: 12ab gives the
// number 12 and then the identifier ab.
TEST(UtdlScanTest, TokensAndTheirValues) {
    struct Case {
        int line;
        const char* text;
        // The expected output in scan_all's format, with END last: "state 7" would be written as
        // STATE INT=7 END.
        const char* tokens;
    } cases[] = {
        {__LINE__, "", "END"},
        {__LINE__, "42 0x1F 0xff", "INT=42 INT=31 INT=255 END"},
        // A leading 0 reads as octal: the digits 09 read 0, 010 reads 8.
        {__LINE__, "09 010 0", "INT=0 INT=8 INT=0 END"},
        // Only a lower-case x makes a hexadecimal number.
        {__LINE__, "0X10", "INT=0 ID\"X10\" END"},
        {__LINE__, "0x", "INT=0 ID\"x\" END"},
        {__LINE__, "0x1g", "INT=1 ID\"g\" END"},
        {__LINE__, "12ab", "INT=12 ID\"ab\" END"},
        {__LINE__, "0xffffffffffffffff", "INT=18446744073709551615 END"},
        {__LINE__, "$read $write $execute $readwrite $external $event $exception $mmd",
         "RES_TYPE=0 RES_TYPE=1 RES_TYPE=2 RES_TYPE=3 RES_TYPE=4 RES_TYPE=5 RES_TYPE=6 RES_TYPE=7 END"},
        {__LINE__, "$readx", "RES_TYPE=0 ID\"x\" END"},
        {__LINE__, "state $state states State", "STATE STATE ID\"states\" ID\"State\" END"},
        {__LINE__, "count counter sizeof exit range Count", "COUNT ID\"counter\" SIZEOF EXIT RANGE ID\"Count\" END"},
        {__LINE__, "_a1 b_2", "ID\"_a1\" ID\"b_2\" END"},
        {__LINE__, "& | ~", "BOP=0 BOP=1 UOP END"},
        {__LINE__, "< <= > >= != ==", "INT_OP=0 INT_OP=1 INT_OP=2 INT_OP=3 INT_OP=4 INT_OP=5 END"},
        {__LINE__, "=== <<=", "INT_OP=5 EQ INT_OP=0 INT_OP=1 END"},
        {__LINE__, "-+=():", "DASH PLUS EQ LPAREN RPAREN COLON END"},
        {__LINE__, "@main@ @ns::f(int) const@", "C_ID\"main\" C_ID\"ns::f(int) const\" END"},
        {__LINE__, "a % a comment & more\nb", "ID\"a\" ID\"b\" END"},
        {__LINE__, "a%\n%\n", "ID\"a\" END"},
        {__LINE__, "a\tb \n c", "ID\"a\" ID\"b\" ID\"c\" END"},
    };
    for (const Case& c : cases) {
        // All rows run through the same expectations, so a failure is tied to its row by the
        // source line stored in it.
        SCOPED_TRACE(c.line);
        std::vector<std::string> messages;
        EXPECT_EQ(scan_all(c.text, &messages), c.tokens);
        EXPECT_TRUE(messages.empty());
    }
}

// Just the offending character is dropped and the text after it is scanned afresh. In "$re" the
// dollar sign is reported and re still comes out as an identifier; in "@abc" without a closing
// sign on the line, abc does.
TEST(UtdlScanTest, IllegalCharactersAreReportedAndSkipped) {
    struct Case {
        int line;
        const char* text;
        const char* tokens;
        std::vector<std::string> messages;
    } cases[] = {
        {__LINE__, "a # b", "ID\"a\" ID\"b\" END", {config_error("Illegal character: '#'")}},
        {__LINE__, "a\r\nb\r\n", "ID\"a\" ID\"b\" END",
         {config_error("Illegal character: '\r'"), config_error("Illegal character: '\r'")}},
        {__LINE__, "!a", "ID\"a\" END", {config_error("Illegal character: '!'")}},
        {__LINE__, "$re", "ID\"re\" END", {config_error("Illegal character: '$'")}},
        // A C identifier needs at least one character and ends on its line.
        {__LINE__, "@@", "END", {config_error("Illegal character: '@'"), config_error("Illegal character: '@'")}},
        {__LINE__, "@abc\n@", "ID\"abc\" END",
         {config_error("Illegal character: '@'"), config_error("Illegal character: '@'")}},
        {__LINE__, "\x80", "END", {config_error("Illegal character: '\x80'")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> messages;
        EXPECT_EQ(scan_all(c.text, &messages), c.tokens);
        // Comparing the whole list checks the order and the number of messages, one for each
        // skipped character, so "@@" must give two.
        EXPECT_EQ(messages, c.messages);
    }
}

// The first row is 2 to the power 64, one more than the largest value accepted in
// TokensAndTheirValues. A number that is too large becomes a single ERROR token, and scanning
// continues after its last digit, as the 5 in the second row shows.
TEST(UtdlScanTest, NumbersTooLargeForSixtyFourBitsAreErrors) {
    struct Case {
        int line;
        const char* text;
        const char* tokens;
        // The number as the message must quote it, prefix and leading zeros included, or null when
        // the row expects no message.
        const char* number;
    } cases[] = {
        {__LINE__, "18446744073709551616", "ERROR END", "18446744073709551616"},
        {__LINE__, "0x10000000000000000 5", "ERROR INT=5 END", "0x10000000000000000"},
        {__LINE__, "02000000000000000000000", "ERROR END", "02000000000000000000000"},
        // Octal reading stops at the first 8 or 9, so this one is 0.
        {__LINE__, "099999999999999999999999", "INT=0 END", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> messages;
        EXPECT_EQ(scan_all(c.text, &messages), c.tokens);
        // Holds one message or none, so the comparison also fails when a row that fits prints
        // something.
        std::vector<std::string> expected;
        if (c.number) expected.push_back(config_error(std::string("Number too large: ") + c.number));
        EXPECT_EQ(messages, expected);
    }
}

TEST(UtdlScanTest, NewlinesAreCounted) {
    std::vector<std::string> messages;
    int32_t lines = 0;
    scan_all("a\n% note\n\nb", &messages, &lines);
    // The text has three newlines and the count starts at 1, which gives 4. The newline that ends
    // the comment and the one on the empty line must both be counted.
    EXPECT_EQ(lines, 4);
}

}  // namespace
