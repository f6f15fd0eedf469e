// The integer expression evaluator of the preprocessor's conditions.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/StringList.h"
#include "shared/libcxxutil/cfg_scan.h"
#include "shared/libcxxutil/simple_preprocessor.h"

namespace {

// The order matters: subexpression accepts the kinds from kQuestion to kMultiply after an operand
// by a range test, so a new operator of that sort belongs between them.
enum EvalKind : int32_t {
    kEnd = 0,
    kOther = 1,
    kIdent = 2,
    kString = 3,
    kNumber = 4,
    kOpen = 5,
    kClose = 6,
    kComma = 7,
    kColon = 8,
    kQuestion = 9,
    kOrOr = 10,
    kAndAnd = 11,
    kOr = 12,
    kXor = 13,
    kAnd = 14,
    kCompare = 15,
    kShift = 16,
    kAdditive = 17,
    kMultiply = 18,
    kNot = 19,
};

// Operator spellings, longest first where one is a prefix of another.
struct OperatorRow {
    const char* text;
    EvalKind kind;
    int32_t precedence;
    int8_t sign0, sign1;  // comparison signs; sign0 also the shift/minus flag
};

const OperatorRow operator_table[] = {
    {"(", kOpen, 0, 0, 0},        {")", kClose, 0, 0, 0},       {",", kComma, 1, 0, 0},
    {":", kColon, 2, 0, 0},       {"?", kQuestion, 2, 0, 0},    {"||", kOrOr, 3, 0, 0},
    {"&&", kAndAnd, 4, 0, 0},     {"|", kOr, 5, 0, 0},          {"^", kXor, 6, 0, 0},
    {"&", kAnd, 7, 0, 0},         {"==", kCompare, 8, 0, 0},    {"!=", kCompare, 8, -1, 1},
    {"<<", kShift, 10, 1, 0},     {">>", kShift, 10, 0, 0},     {"<=", kCompare, 9, -1, 0},
    {">=", kCompare, 9, 1, 0},    {"<", kCompare, 9, -1, -1},   {">", kCompare, 9, 1, 1},
    {"+", kAdditive, 11, 0, 0},   {"-", kAdditive, 11, 1, 0},   {"*", kMultiply, 12, 0, 0},
    {"!", kNot, 14, 0, 0},
};

// Deeper nesting (parentheses, unary operators, macros whose values are
// expressions) is a parse error instead of exhausting the stack.
constexpr int kMaxDepth = 200;
constexpr int kMaxArguments = 12;

struct EvalToken {
    int32_t kind = kEnd;
    int32_t precedence = 0;
    char* text = nullptr;  // identifier or unquoted string, owned
    uint64_t value = 0;
    int8_t sign0 = 0, sign1 = 0;

    EvalToken() = default;
    EvalToken(const EvalToken&) = delete;
    EvalToken& operator=(const EvalToken&) = delete;
    ~EvalToken() { release(); }
    void release() { gen_free_and_clear(&text); }
    // Hands the owned text over to the caller.
    char* takeText() {
        char* t = text;
        text = nullptr;
        return t;
    }
};

// Only blanks and tabs are skipped, so a newline becomes kOther. At the end of the text and for
// kOther the cursor passes no token, so callers must stop or fail on these kinds or they would
// read the same place forever.
void readEvalToken(const char** cursor, EvalToken& token) {
    token.release();
    token.kind = kEnd;
    token.precedence = 0;
    token.value = 0;
    token.sign0 = token.sign1 = 0;
    const char* p = cfg_skip_blanks(*cursor);
    *cursor = p;
    if (!*p) return;
    if (cfg_is_ident_start(*p)) {
        token.kind = kIdent;
        token.text = cfg_copy_ident(p, cursor);
        return;
    }
    if (*p == '"') {
        token.kind = kString;
        token.text = cfg_copy_unquoted(p, cursor);
        return;
    }
    if (cfg_is_digit(*p)) {
        token.kind = kNumber;
        token.value = cfg_parse_size_number(p, cursor);
        return;
    }
    for (const OperatorRow& row : operator_table) {
        size_t n = strlen(row.text);
        if (strncmp(p, row.text, n) == 0) {
            token.kind = row.kind;
            token.precedence = row.precedence;
            token.sign0 = row.sign0;
            token.sign1 = row.sign1;
            *cursor = p + n;
            return;
        }
    }
    token.kind = kOther;  // the cursor stays
}

// Takes the cursor by value, so the caller's position does not move.
int32_t peekEvalToken(const char* cursor, EvalToken& scratch) {
    readEvalToken(&cursor, scratch);
    return scratch.kind;
}

// Evaluates while reading, without building a tree: subexpression reads an operand and applies the
// operators after it, and operand calls back for parentheses, unary operators and macro values.
// Quiet parts are still parsed, but their macros are not looked up. One object serves one
// expression, since failed is never reset.
class Evaluator {
public:
    explicit Evaluator(ut_simple_integer_evaluator_client_interface* client) : client(client) {}

    uint64_t subexpression(const char** cursor, int32_t minimum, bool quiet);

private:
    // Prints only for the first error, and quiet does not silence it. start is where the enclosing
    // subexpression began, not the offending character.
    uint64_t parseError(const char* start) {
        if (!failed) gen_error("parse error: near: \"%s\"", start);
        failed = true;
        return 0;
    }
    uint64_t operand(const char** cursor, const char* start, bool quiet);
    uint64_t functionCall(const char** cursor, const char* start, const char* name, bool quiet);
    uint64_t macroValue(const char* start, const char* name, bool quiet);

    ut_simple_integer_evaluator_client_interface* client;
    StringList recursion;  // macro texts being evaluated
    int depth = 0;
    bool failed = false;  // after a parse error everything gives 0
};

// Each argument is a single token, not an expression: f(A, 4K) passes "A", not looked up, and
// "4096", while f(1+2) fails at the +. name points into the caller's token, so this method must
// read with a token of its own.
uint64_t Evaluator::functionCall(const char** cursor, const char* start, const char* name, bool quiet) {
    char* argv[kMaxArguments + 1] = {};
    int argc = 0;
    EvalToken token;
    bool ok = true;
    readEvalToken(cursor, token);  // the '('
    EvalToken scratch;
    if (peekEvalToken(*cursor, scratch) == kClose) {
        readEvalToken(cursor, token);
    } else {
        for (;;) {
            readEvalToken(cursor, token);
            char* argument = nullptr;
            if (token.kind == kIdent || token.kind == kString) {
                argument = token.takeText();
            } else if (token.kind == kNumber) {
                char digits[24];
                snprintf(digits, sizeof digits, "%" PRId64, static_cast<int64_t>(token.value));
                argument = gen_strdup(digits);
            } else {
                ok = false;
                break;
            }
            if (argc == kMaxArguments) {
                // Not in argv yet, so the loop at the end would not free it.
                gen_free_hook(argument);
                if (!failed) gen_error("parse error: too many arguments");
                ok = false;
                break;
            }
            argv[argc++] = argument;
            readEvalToken(cursor, token);
            if (token.kind == kClose) break;
            if (token.kind != kComma) {
                ok = false;
                break;
            }
        }
    }
    // The client is called in quiet parts too and receives the flag. The argument strings are
    // freed right after the call, so it must copy what it wants to keep.
    uint64_t value = ok ? client->callFunction(name, argc, argv, quiet) : parseError(start);
    for (int i = 0; i < argc; ++i) gen_free_hook(argv[i]);
    return value;
}

uint64_t Evaluator::macroValue(const char* start, const char* name, bool quiet) {
    if (quiet) return 0;
    const char* t = client->lookupValue(name, quiet);
    if (!t || !*t) return 0;
    const char* end = t;
    uint64_t v = cfg_parse_size_number(t, &end);
    if (end != t && !*end) return v;
    // The list holds values, not names. With A defined as B and B as A, evaluating A adds "B",
    // then "A", and then meets "B" again.
    if (recursion.find(t)) {
        gen_error("parse error: infinite recursion");
        return parseError(start);
    }
    // The value may be replaced while it is evaluated (a function of the
    // host); evaluate a copy.
    SharedString text(t);
    recursion.append(text);
    const char* inner = text.c_str();
    v = subexpression(&inner, 0, quiet);
    recursion.removeLast();
    return v;
}

uint64_t Evaluator::operand(const char** cursor, const char* start, bool quiet) {
    EvalToken token;
    readEvalToken(cursor, token);
    EvalToken scratch;
    switch (token.kind) {
    case kNumber:
        return token.value;
    case kIdent:
        if (peekEvalToken(*cursor, scratch) == kOpen) return functionCall(cursor, start, token.text, quiet);
        return macroValue(start, token.text, quiet);
    case kOpen: {
        uint64_t v = subexpression(cursor, 0, quiet);
        if (failed) return 0;
        readEvalToken(cursor, token);
        if (token.kind != kClose) return parseError(start);
        return v;
    }
    // A sign before an operand: minimum 13 lies above the binary operators, so in -2*3 only the 2
    // is negated before the multiplication. Values are unsigned, so -1 is 2^64 - 1.
    case kAdditive: {
        bool minus = token.sign0 != 0;
        uint64_t v = subexpression(cursor, 13, quiet);
        return minus ? 0 - v : v;
    }
    case kNot:
        return subexpression(cursor, 14, quiet) == 0 ? 1 : 0;
    // A quoted string ends up here, as it is accepted only as a function argument; so does a
    // missing operand, as in 1+ or an empty text.
    default:
        return parseError(start);
    }
}

// Applies operators whose precedence is at least minimum and leaves a weaker one unread for the
// outer call. In 1+2*3 the right side of + runs with minimum 11, takes * (12) and returns 6,
// giving 7. In 2*3+1 the right side of * runs with minimum 12, stops at + (11) and returns 3; the
// outer loop then adds 1 to 6.
uint64_t Evaluator::subexpression(const char** cursor, int32_t minimum, bool quiet) {
    const char* start = *cursor;
    if (failed) return 0;
    if (depth >= kMaxDepth) {
        gen_error("parse error: expression nested too deeply");
        return parseError(start);
    }
    // From here on there is no early return, so the decrement at the end always matches.
    ++depth;
    uint64_t value = operand(cursor, start, quiet);
    EvalToken op;
    while (!failed) {
        int32_t kind = peekEvalToken(*cursor, op);
        if (kind == kEnd || kind == kClose || kind == kColon) break;
        // A second operand in a row, as in 1 2, or an unknown character fails here.
        if (kind != kComma && (kind < kQuestion || kind > kMultiply)) {
            value = parseError(start);
            break;
        }
        if (op.precedence < minimum) break;
        // An operand that cannot affect the result is read quietly: in 0 && X the cursor must
        // still get past X, but X is not looked up.
        bool rightQuiet = quiet || (kind == kQuestion && value == 0) || (kind == kOrOr && value != 0) ||
                          (kind == kAndAnd && value == 0);
        readEvalToken(cursor, op);
        uint64_t right = subexpression(cursor, op.precedence, rightQuiet);
        if (failed) break;
        switch (kind) {
        case kComma: value = right; break;
        case kQuestion: {
            EvalToken colon;
            readEvalToken(cursor, colon);
            if (colon.kind != kColon) {
                value = parseError(start);
                break;
            }
            uint64_t third = subexpression(cursor, op.precedence, quiet || value != 0);
            value = value != 0 ? right : third;
            break;
        }
        case kOrOr: value = (value != 0 || right != 0) ? 1 : 0; break;
        case kAndAnd: value = (value != 0 && right != 0) ? 1 : 0; break;
        case kOr: value |= right; break;
        case kXor: value ^= right; break;
        case kAnd: value &= right; break;
        case kCompare: {
            // c is -1, 0 or 1, and the operator's signs are the outcomes it accepts: <= has -1 and
            // 0, so 3 <= 5 gives 1. The comparison is unsigned, so -1 < 1 gives 0.
            int c = value == right ? 0 : value < right ? -1 : 1;
            value = (c == op.sign0 || c == op.sign1) ? 1 : 0;
            break;
        }
        // The mask keeps the count within 0 to 63, as shifting by 64 or more is undefined; 1 << 65
        // gives 2.
        case kShift: value = op.sign0 ? value << (right & 63) : value >> (right & 63); break;
        case kAdditive: value = op.sign0 ? value - right : value + right; break;
        case kMultiply: value *= right; break;
        default: break;
        }
    }
    --depth;
    return failed ? 0 : value;
}

}  // namespace

// Null text gives 0 without an error, while an empty one is a parse error. Each call makes a new
// Evaluator, so an earlier failure does not carry over.
uint64_t evaluateIntegerExpression(ut_simple_integer_evaluator_client_interface* client, const char* text,
                                   bool quiet) {
    if (!text) return 0;
    Evaluator evaluator(client);
    return evaluator.subexpression(&text, 0, quiet);
}
