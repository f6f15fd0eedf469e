// The UTDL scanner: longest match, and among matches of equal length the
// keyword before the identifier. Keywords are case-sensitive.
#include <cerrno>
#include <cstring>

#include "dbserv/trace/utdl.h"
#include "shared/gen_number.h"

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_id_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// The code reaches the token value only for the '$' words, where the parser takes it as the symbol
// kind; for plain words utdl_lex leaves it 0.
struct Keyword {
    const char* text;
    int32_t token;
    int32_t code;
};

// Words that begin with '$'; the longest one that matches wins.
constexpr Keyword kDollarWords[] = {
    {"$read", Y_RES_TYPE, 0},      {"$write", Y_RES_TYPE, 1},    {"$execute", Y_RES_TYPE, 2},
    {"$readwrite", Y_RES_TYPE, 3}, {"$external", Y_RES_TYPE, 4}, {"$event", Y_RES_TYPE, 5},
    {"$exception", Y_RES_TYPE, 6}, {"$mmd", Y_RES_TYPE, 7},      {"$state", Y_STATE, 0},
};

// Words that would otherwise be identifiers.
constexpr Keyword kWords[] = {
    {"count", Y_COUNT, 0}, {"state", Y_STATE, 0}, {"sizeof", Y_SIZEOF, 0}, {"exit", Y_EXIT, 0}, {"range", Y_RANGE, 0},
};

struct Operator {
    const char* text;
    int32_t token;
    int32_t code;
};

// Two-character operators first, so that the longer match wins.
constexpr Operator kOperators[] = {
    {"<=", Y_INT_OP, UTDL_CMP_LE}, {">=", Y_INT_OP, UTDL_CMP_GE}, {"!=", Y_INT_OP, UTDL_CMP_NE},
    {"==", Y_INT_OP, UTDL_CMP_EQ}, {"<", Y_INT_OP, UTDL_CMP_LT},  {">", Y_INT_OP, UTDL_CMP_GT},
    {"&", Y_BOP, UTDL_OP_AND},     {"|", Y_BOP, UTDL_OP_OR},      {"~", Y_UOP, 0},
    {"-", Y_DASH, 0},              {"+", Y_PLUS, 0},              {"=", Y_EQ, 0},
    {"(", Y_LPAREN, 0},            {")", Y_RPAREN, 0},            {":", Y_COLON, 0},
};

size_t remaining(const UtdlScanner* s) { return static_cast<size_t>(s->end - s->pos); }

// The length is checked first, so the comparison never reads past the end and the text needs no
// terminator.
bool starts_with(const UtdlScanner* s, const char* word) {
    size_t n = std::strlen(word);
    return remaining(s) >= n && std::memcmp(s->pos, word, n) == 0;
}

int32_t scan_number(UtdlScanner* s, UtdlTokenValue* value) {
    const char* start = s->pos;
    // A hex digit must follow "0x", and the x must be small: "0x1F" is one number, but "0xg" gives
    // 0 and then the identifier "xg".
    if (remaining(s) >= 3 && s->pos[0] == '0' && s->pos[1] == 'x' && is_hex_digit(s->pos[2])) {
        s->pos += 2;
        while (s->pos < s->end && is_hex_digit(*s->pos)) ++s->pos;
    } else {
        while (s->pos < s->end && is_digit(*s->pos)) ++s->pos;
    }
    // The copy ends where the token ends and adds the terminator that the conversion needs.
    std::string text(start, s->pos);
    // Base 0 as the language has always read numbers: a leading 0 means
    // octal, so "09" reads as 0.
    errno = 0;
    value->number = gen_strtoull(text.c_str(), nullptr, 0);
    // The digits are already consumed here. The parser stays silent on Y_ERROR, so the user sees
    // this message and no "parse error" after it.
    if (errno == ERANGE) {
        utdl_report_error(("Number too large: " + text).c_str());
        return Y_ERROR;
    }
    return Y_INT;
}

}  // namespace

// The scanner only points into the text, which must outlive the scan.
void utdl_scan_begin(UtdlScanner* scanner, const char* text, size_t length) {
    scanner->pos = text;
    scanner->end = text + length;
    scanner->line = 1;
}

int32_t utdl_lex(UtdlScanner* s, UtdlTokenValue* value) {
    // The parser passes the same value object for each token, so leftovers are cleared here, and
    // it must copy a name out before asking for the next token.
    value->code = 0;
    value->number = 0;
    value->text.clear();
    while (s->pos < s->end) {
        char c = *s->pos;
        if (c == ' ' || c == '\t') {
            ++s->pos;
            continue;
        }
        // A line end is plain white space that only advances the line count. No Y_NL is returned,
        // so a statement may run over several lines.
        if (c == '\n') {
            ++s->line;
            ++s->pos;
            continue;
        }
        // A comment stops in front of its newline, leaving that for the branch above to count.
        if (c == '%') {
            while (s->pos < s->end && *s->pos != '\n') ++s->pos;
            continue;
        }
        if (is_digit(c)) return scan_number(s, value);
        if (is_letter(c) || c == '_') {
            const char* start = s->pos;
            while (s->pos < s->end && is_id_char(*s->pos)) ++s->pos;
            value->text.assign(start, s->pos);
            // The whole run of identifier characters is compared, so "counter" and "count2" stay
            // identifiers while "count" becomes Y_COUNT.
            for (const Keyword& word : kWords) {
                if (value->text == word.text) {
                    value->text.clear();
                    return word.token;
                }
            }
            return Y_ID;
        }
        if (c == '$') {
            const Keyword* best = nullptr;
            for (const Keyword& word : kDollarWords) {
                // "$readwrite" also starts with "$read", so the longest match is kept and the
                // table's order does not matter. What follows the word is not looked at: "$read2"
                // gives "$read" and then the number 2.
                if (starts_with(s, word.text) && (!best || std::strlen(word.text) > std::strlen(best->text))) {
                    best = &word;
                }
            }
            // Without a match the '$' falls through to the operators, none of which begins with
            // it, and is reported as illegal.
            if (best) {
                s->pos += std::strlen(best->text);
                value->code = best->code;
                return best->token;
            }
        }
        if (c == '@') {
            const char* close = s->pos + 1;
            while (close < s->end && *close != '@' && *close != '\n') ++close;
            // The name must be non-empty and closed on the same line. For "@@" or "@buf" without
            // its end, only the first '@' is reported and skipped, and scanning resumes right
            // behind it.
            if (close < s->end && *close == '@' && close > s->pos + 1) {
                value->text.assign(s->pos + 1, close);
                s->pos = close + 1;
                return Y_C_ID;
            }
        }
        // The first hit is taken, so here the table's order does matter: with "<" placed before
        // "<=", the text "<=3" would scan as "<", "=" and 3.
        for (const Operator& op : kOperators) {
            if (starts_with(s, op.text)) {
                s->pos += std::strlen(op.text);
                value->code = op.code;
                return op.token;
            }
        }
        // Anything else, a carriage return included, is reported and
        // skipped; scanning goes on.
        char illegal[2] = {c, '\0'};
        utdl_report_error((std::string("Illegal character: '") + illegal + "'").c_str());
        ++s->pos;
    }
    // The position stays at the end, so further calls answer Y_END again.
    return Y_END;
}
