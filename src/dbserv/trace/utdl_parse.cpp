// The UTDL parser.
//
// Grammar (start: statement_list):
//   statement_list : (empty) | statement_list statement
//   statement      : resource | state | ':' ID '=' condition
//   condition      : '(' condition ')' | ID | condition BOP condition
//                  | UOP condition | RES_TYPE range | count_int INT_OP INT
//                  | STATE '(' ID ')' INT_OP ID
//   count_int      : COUNT condition
//   data_not       : UOP | (empty)
//   resource       : RES_TYPE ID '=' range | ID ':' ID '=' data_not INT
//   range          : range_tok | RANGE '(' C_ID ')' | range_tok '-' range_tok
//                  | range_tok '+' range_tok
//   range_tok      : INT | C_ID | ID | SIZEOF '(' C_ID ')' | EXIT '(' C_ID ')'
//   state          : STATE ID ':' ID | state '=' ID condition
// "&" and "|" are one left-associative level; "~" binds tighter; "count"
// takes the whole condition up to its comparison.
//
// The parser is a shift-reduce parser written out by hand: conditions keep
// their pending prefixes ("(", "~", "count", "left &") on an explicit
// stack, so nesting costs no machine stack. It reads the next token only
// where the choice depends on it, and runs each rule's action as soon as
// the rule is complete, so messages come in the order of the text. The
// depth of the symbol stack is counted as a table-driven parser keeps it
// and is bounded by UTDL_MAX_STACK.
#include <cstring>

#include "dbserv/trace/utdl.h"
#include "dbserv/trace/utdl_results_internal.h"
#include "shared/gen_string.h"

namespace {

class Parser {
public:
    Parser(UtdlScanner* scanner, SymbolTableAccessor* accessor) : scanner_(scanner), accessor_(accessor) {}

    bool parse();

private:
    enum class Frame { Paren, Not, Count, Binary };
    struct Pending {
        Frame frame;
        UtdlCondition* left;  // Binary: the left operand
        int32_t op;           // Binary: the operator
    };

    int32_t peek();
    // Consumes the token peek() answered.
    bool shift();
    bool expect(int32_t token);
    bool syntax_error();
    UtdlCondition* no_condition() {
        syntax_error();
        return nullptr;
    }
    bool fail(const std::string& message);
    // A rule of n symbols is complete: its symbols become one.
    bool reduce(int32_t n);

    bool statement();
    bool resource_definition();
    bool resource_qualifier();
    bool state_statement();
    bool global_condition();
    UtdlCondition* condition();
    UtdlCondition* operand(std::vector<Pending>& pending);
    UtdlCondition* defined_symbol(const std::string& name);
    UtdlCondition* state_comparison();
    UtdlRange* range();
    bool range_token(UtdlValue* value);
    bool c_symbol(const std::string& name, int32_t mode, uint64_t* start, uint64_t* end);

    UtdlScanner* scanner_;
    SymbolTableAccessor* accessor_;
    bool have_token_ = false;
    int32_t token_ = Y_END;
    UtdlTokenValue value_;
    int32_t depth_ = 0;
};

int32_t Parser::peek() {
    if (!have_token_) {
        token_ = utdl_lex(scanner_, &value_);
        have_token_ = true;
    }
    return token_;
}

bool Parser::shift() {
    have_token_ = false;
    if (++depth_ >= UTDL_MAX_STACK) return fail("parser stack overflow");
    return true;
}

bool Parser::reduce(int32_t n) {
    depth_ -= n;
    if (++depth_ >= UTDL_MAX_STACK) return fail("parser stack overflow");
    return true;
}

bool Parser::fail(const std::string& message) {
    utdl_report_error(message.c_str());
    return false;
}

bool Parser::syntax_error() {
    // The scanner has reported a bad number already.
    if (peek() == Y_ERROR) return false;
    return fail("parse error");
}

bool Parser::expect(int32_t token) {
    if (peek() != token) return syntax_error();
    return shift();
}

bool Parser::parse() {
    depth_ = 1;  // the start state
    if (!reduce(0)) return false;  // statement_list: (empty)
    for (;;) {
        if (peek() == Y_END) return true;
        if (!statement() || !reduce(2)) return false;  // statement_list: statement_list statement
    }
}

// Leaves one statement on the stack.
bool Parser::statement() {
    switch (peek()) {
    case Y_RES_TYPE:
        return resource_definition() && reduce(1);
    case Y_ID:
        return resource_qualifier() && reduce(1);
    case Y_STATE:
        return state_statement() && reduce(1);
    case Y_COLON:
        return global_condition();
    default:
        return syntax_error();
    }
}

// RES_TYPE ID '=' range
bool Parser::resource_definition() {
    UtdlSymbol symbol;
    symbol.kind = static_cast<uint32_t>(value_.code);
    if (!shift()) return false;
    if (peek() != Y_ID) return syntax_error();
    std::string name = value_.text;
    if (!shift() || !expect(Y_EQ)) return false;
    symbol.range = range();
    if (!symbol.range || !reduce(4)) return false;
    symbol.access_size = 255;
    symbol.bit_mask = ~uint64_t{0};
    return utdl_define_symbol(name.c_str(), symbol) != nullptr;
}

// ID ':' ID '=' data_not INT
bool Parser::resource_qualifier() {
    std::string name = value_.text;
    if (!shift() || !expect(Y_COLON)) return false;
    if (peek() != Y_ID) return syntax_error();
    std::string field = value_.text;
    if (!shift() || !expect(Y_EQ)) return false;
    bool invert = peek() == Y_UOP;
    if (invert ? !shift() || !reduce(1) : !reduce(0)) return false;
    if (peek() != Y_INT) return syntax_error();
    uint64_t number = value_.number;
    if (!shift() || !reduce(6)) return false;

    // An unknown symbol or field ends the parse without a message.
    UtdlSymbol* symbol = utdl_find_symbol(name.c_str());
    if (!symbol) return false;
    uint64_t operand = invert ? ~number : number;
    const char* f = field.c_str();
    if (gen_strcasecmp(f, "value") == 0) {
        symbol->value_set = 1;
        symbol->value_negated = invert ? 1 : 0;
        symbol->value = number;
        if (symbol->value_mask == 0) symbol->value_mask = ~uint64_t{0};
    } else if (gen_strcasecmp(f, "valuebitmask") == 0) {
        symbol->value_set = 1;
        symbol->value_mask = operand;
    } else if (gen_strcasecmp(f, "accesssize") == 0) {
        symbol->access_size = static_cast<uint8_t>(operand);
    } else if (gen_strcasecmp(f, "bitmask") == 0) {
        symbol->bit_mask = operand;
    } else {
        return false;
    }
    return true;
}

// STATE ID ':' ID, then any number of '=' ID condition
bool Parser::state_statement() {
    if (!shift()) return false;
    if (peek() != Y_ID) return syntax_error();
    std::string machine = value_.text;
    if (!shift() || !expect(Y_COLON)) return false;
    if (peek() != Y_ID) return syntax_error();
    std::string source_name = value_.text;
    if (!shift() || !reduce(4)) return false;
    UtdlState* source = utdl_find_or_add_state(machine, source_name);
    while (peek() == Y_EQ) {
        if (!shift()) return false;
        if (peek() != Y_ID) return syntax_error();
        std::string target_name = value_.text;
        if (!shift()) return false;
        UtdlCondition* when = condition();
        if (!when || !reduce(4)) return false;
        UtdlState* target = utdl_find_or_add_state(machine, target_name);
        source->transitions.push_back(UtdlTransition{target, when});
    }
    return true;
}

// ':' ID '=' condition
bool Parser::global_condition() {
    if (!shift()) return false;
    if (peek() != Y_ID) return syntax_error();
    std::string name = value_.text;
    if (!shift() || !expect(Y_EQ)) return false;
    UtdlCondition* when = condition();
    if (!when || !reduce(4)) return false;
    utdl_add_global_condition(name, when);
    return true;
}

UtdlCondition* Parser::condition() {
    std::vector<Pending> pending;
    UtdlCondition* node = operand(pending);
    while (node) {
        if (pending.empty() || pending.back().frame == Frame::Paren || pending.back().frame == Frame::Count) {
            int32_t token = peek();
            if (token == Y_BOP) {
                pending.push_back({Frame::Binary, node, value_.code});
                if (!shift()) return nullptr;
                node = operand(pending);
                continue;
            }
            if (pending.empty()) return node;
            if (pending.back().frame == Frame::Paren) {
                if (token != Y_RPAREN) return no_condition();
                if (!shift() || !reduce(3)) return nullptr;
                ++node->parens;
                pending.pop_back();
                continue;
            }
            // count_int INT_OP INT
            if (token != Y_INT_OP) return no_condition();
            if (!reduce(2)) return nullptr;
            pending.pop_back();
            int32_t op = value_.code;
            if (!shift()) return nullptr;
            if (peek() != Y_INT) return no_condition();
            uint64_t threshold = value_.number;
            if (!shift() || !reduce(3)) return nullptr;
            UtdlCount* count = utdl_new_count();
            count->op = op;
            count->threshold = threshold;
            count->condition = node;
            node = utdl_new_condition(UTDL_NODE_COUNT);
            node->count = count;
            continue;
        }
        Pending top = pending.back();
        pending.pop_back();
        UtdlCondition* made;
        if (top.frame == Frame::Not) {
            if (!reduce(2)) return nullptr;
            made = utdl_new_condition(UTDL_NODE_UNARY);
            made->left = node;
        } else {
            if (!reduce(3)) return nullptr;
            made = utdl_new_condition(UTDL_NODE_BINARY);
            made->op = top.op;
            made->left = top.left;
            made->right = node;
        }
        node = made;
    }
    return nullptr;
}

// Reads prefixes onto pending until an operand is complete.
UtdlCondition* Parser::operand(std::vector<Pending>& pending) {
    for (;;) {
        switch (peek()) {
        case Y_LPAREN:
            pending.push_back({Frame::Paren, nullptr, 0});
            break;
        case Y_UOP:
            pending.push_back({Frame::Not, nullptr, 0});
            break;
        case Y_COUNT:
            pending.push_back({Frame::Count, nullptr, 0});
            break;
        case Y_ID: {
            std::string name = value_.text;
            if (!shift() || !reduce(1)) return nullptr;
            return defined_symbol(name);
        }
        case Y_RES_TYPE: {
            UtdlSymbol symbol;
            symbol.kind = static_cast<uint32_t>(value_.code);
            if (!shift()) return nullptr;
            symbol.range = range();
            if (!symbol.range || !reduce(2)) return nullptr;
            UtdlCondition* node = utdl_new_condition(UTDL_NODE_SYMBOL);
            node->symbol = utdl_new_symbol(symbol);
            return node;
        }
        case Y_STATE:
            return state_comparison();
        default:
            return no_condition();
        }
        if (!shift()) return nullptr;
    }
}

UtdlCondition* Parser::defined_symbol(const std::string& name) {
    UtdlSymbol* defined = utdl_find_symbol(name.c_str());
    if (!defined) {
        fail("Undefined symbol: " + name);
        return nullptr;
    }
    UtdlSymbol copy = *defined;
    copy.borrowed_range = 1;
    UtdlCondition* node = utdl_new_condition(UTDL_NODE_SYMBOL);
    node->symbol = utdl_new_symbol(copy);
    node->name = name;
    return node;
}

// STATE '(' ID ')' INT_OP ID
UtdlCondition* Parser::state_comparison() {
    if (!shift() || !expect(Y_LPAREN)) return nullptr;
    if (peek() != Y_ID) return no_condition();
    std::string machine = value_.text;
    if (!shift() || !expect(Y_RPAREN)) return nullptr;
    if (peek() != Y_INT_OP) return no_condition();
    int32_t op = value_.code;
    if (!shift()) return nullptr;
    if (peek() != Y_ID) return no_condition();
    std::string state = value_.text;
    if (!shift() || !reduce(6)) return nullptr;
    if (op != UTDL_CMP_EQ && op != UTDL_CMP_NE) {
        fail("Illegal comparison for states");
        return nullptr;
    }
    UtdlCondition* node = utdl_new_condition(UTDL_NODE_STATE);
    node->state = utdl_find_or_add_state(machine, state);
    node->state_equal = op == UTDL_CMP_EQ ? 1 : 0;
    return node;
}

UtdlRange* Parser::range() {
    UtdlRange* made = utdl_new_range();
    if (peek() == Y_RANGE) {
        if (!shift() || !expect(Y_LPAREN)) return nullptr;
        if (peek() != Y_C_ID) {
            syntax_error();
            return nullptr;
        }
        std::string name = value_.text;
        if (!shift() || !expect(Y_RPAREN) || !reduce(4)) return nullptr;
        made->kind = UTDL_RANGE_C_SYMBOL;
        if (!c_symbol(name, UTDL_LOOKUP_EXTENT, &made->start.number, &made->end.number)) return nullptr;
        made->start.text = name;
        made->end.text = name;
        return made;
    }
    if (!range_token(&made->start)) return nullptr;
    int32_t token = peek();
    if (token != Y_DASH && token != Y_PLUS) {
        if (!reduce(1)) return nullptr;
        made->kind = UTDL_RANGE_SINGLE;
        return made;
    }
    if (!shift() || !range_token(&made->end) || !reduce(3)) return nullptr;
    if (token == Y_DASH) {
        made->kind = UTDL_RANGE_START_END;
    } else {
        made->kind = UTDL_RANGE_START_SIZE;
        made->end.number += made->start.number;
    }
    return made;
}

bool Parser::range_token(UtdlValue* value) {
    int32_t token = peek();
    if (token == Y_INT) {
        value->number = value_.number;
        return shift() && reduce(1);
    }
    if (token == Y_C_ID || token == Y_ID) {
        // A bare identifier names a C symbol as well.
        std::string name = value_.text;
        if (!shift() || !reduce(1)) return false;
        uint64_t end = 0;
        if (!c_symbol(name, UTDL_LOOKUP_EXTENT, &value->number, &end)) return false;
        value->text = name;
        return true;
    }
    if (token != Y_SIZEOF && token != Y_EXIT) return syntax_error();
    if (!shift() || !expect(Y_LPAREN)) return false;
    if (peek() != Y_C_ID) return syntax_error();
    std::string name = value_.text;
    if (!shift() || !expect(Y_RPAREN) || !reduce(4)) return false;
    uint64_t start = 0;
    uint64_t end = 0;
    if (token == Y_SIZEOF) {
        if (!c_symbol(name, UTDL_LOOKUP_EXTENT, &start, &end)) return false;
        value->number = end - start;
        value->text = "sizeof(" + name + ")";
    } else {
        if (!c_symbol(name, UTDL_LOOKUP_EXIT, &start, &end)) return false;
        value->number = end;
        value->text = "exit(" + name + ")";
    }
    return true;
}

bool Parser::c_symbol(const std::string& name, int32_t mode, uint64_t* start, uint64_t* end) {
    if (utdl_lookup_symbol(accessor_, name.c_str(), start, end, mode, nullptr) == 1) return true;
    return fail("Undefined C symbol: " + name);
}

}  // namespace

int32_t utdl_parse(UtdlScanner* scanner, SymbolTableAccessor* accessor) {
    Parser parser(scanner, accessor);
    return parser.parse() ? 0 : 1;
}
