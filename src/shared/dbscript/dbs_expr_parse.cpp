// Expression parsing: terms, operators by precedence, groups, and the
// terms that are commands or variables. Commands used as terms run while
// the expression is parsed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shared/dbscript/dbs_expr_tree.h"
#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"

// Rows are found by position, so they must stay in step with the Rank enum and the DBS_RANK
// constants. Code 0 marks rows whose code is not used: groups and ',' are evaluated apart, and
// comparisons of unpaired kinds give 0 instead of an error.
const dbs_operator dbs_operators[21] = {
    {"{", 0},
    {"(", 0},
    {"*", DBS_ERR_MULTIPLY},
    {"/", DBS_ERR_DIVIDE},
    {"%", DBS_ERR_REMAINDER},
    {"+", DBS_ERR_INVALID_EXPRESSION},
    {"-", DBS_ERR_MINUS},
    {"<<", DBS_ERR_SHIFT_LEFT},
    {">>", DBS_ERR_SHIFT_RIGHT},
    {"<", 0},
    {"<=", 0},
    {">", 0},
    {">=", 0},
    {"==", 0},
    {"!=", 0},
    {"&", DBS_ERR_AND},
    {"^", DBS_ERR_XOR},
    {"|", DBS_ERR_OR},
    {"&&", DBS_ERR_LOGICAL_AND},
    {"||", DBS_ERR_LOGICAL_OR},
    {",", 0},
};

int32_t dbs_operator_rank(char op, char op2) {
    for (int32_t rank = 0; rank < static_cast<int32_t>(sizeof dbs_operators / sizeof dbs_operators[0]); ++rank) {
        // One-character operators have the terminator as text[1], which equals an op2 of 0, so '<'
        // does not match "<<" or "<=".
        if (dbs_operators[rank].text[0] == op && dbs_operators[rank].text[1] == op2) return rank;
    }
    return -1;
}

bool dbs_read_number(const char* text, int32_t* out, const char** end) {
    if (*text < '0' || *text > '9') return false;
    char* stop = nullptr;
    // Cleared first, or an ERANGE left by an earlier call would be taken for this one.
    errno = 0;
    uint64_t value = gen_parse_uint64(text, &stop, 0);
    // Too large a number is held at 0xFFFFFFFF, which reads as -1; 3000000000 still fits 32 bits
    // and becomes -1294967296.
    if (errno == ERANGE || value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    *out = static_cast<int32_t>(static_cast<uint32_t>(value));
    if (end) *end = stop;
    return true;
}

void dbs_free_tree(dbs_expr_node* tree) {
    while (tree) {
        // Recursion follows child only and the loop follows next, so a long ',' chain takes no
        // extra stack.
        if (tree->child) dbs_free_tree(tree->child);
        dbs_value_free(&tree->value);
        dbs_expr_node* next = tree->next;
        gen_free_hook(tree);
        tree = next;
    }
}

dbs_value dbs_apply_indices(dbs_context* context, dbs_value value, const char** text) {
    // Each turn replaces value by one of its elements, so x[1][2] takes two turns. An element that
    // is not a list ends the loop with *text still at the next '['.
    while (value.kind == DBS_KIND_LIST && **text == '[') {
        const char* close = std::strchr(*text + 1, ']');
        if (!close) {
            dbs_value_free(&value);
            return dbs_error_value(DBS_ERR_UNMATCHED_BRACKET);
        }
        dbs_value index = dbs_evaluate(context, std::string(*text + 1, close).c_str());
        if (dbs_is_error(&index)) {
            dbs_value_free(&value);
            return index;
        }
        dbs_value element = dbs_list_element(&value, &index);
        dbs_value_free(&index);
        if (dbs_is_error(&element)) {
            dbs_value_free(&value);
            return element;
        }
        dbs_value owned;
        // The element shares its data with the list, so it is copied before the list is freed. The
        // copy keeps the source's held flag although it is now a temporary, hence the reset.
        dbs_value_copy(&owned, &element);
        owned.held = 0;
        dbs_value_free(&value);
        value = owned;
        *text = close + 1;
    }
    return value;
}

namespace {

// strchr also finds the terminator, so without the first test the end of the text would count as
// an operator.
bool is_operator_char(char c) { return c && std::strchr("{,(*/%+-<>&^|=!", c); }
bool is_name_char(char c) { return c && std::strchr(dbs_name_chars, c); }

dbs_expr_node* new_node(char op, char op2) {
    // Zero filling gives null links and an unset value, so dbs_free_tree can take the node before
    // it is linked.
    auto* node = static_cast<dbs_expr_node*>(gen_calloc_hook(1, sizeof(dbs_expr_node)));
    node->op = op;
    node->op2 = op2;
    node->height = 1;
    return node;
}

dbs_expr_node* new_leaf(dbs_value value) {
    dbs_expr_node* node = new_node(0, 0);
    node->value = value;
    node->value.held = 0;
    return node;
}

int32_t height_of(const dbs_expr_node* node) { return node ? node->height : 0; }

// One level of an expression: terms and operators up to the end of the
// text or a closing bracket (consumed). Operands and operators wait on
// two stacks; an operator is combined once the next operator binds less
// tightly (same rank too, except ',', which groups from the right).
class LevelParser {
public:
    LevelParser(dbs_context* context, int32_t group_depth) : context_(context), group_depth_(group_depth) {}
    // Releases what a failed parse leaves on the stacks; a finished tree has been popped by then.
    ~LevelParser() {
        for (dbs_expr_node* n : operands_) dbs_free_tree(n);
        for (dbs_expr_node* n : operators_) dbs_free_tree(n);
    }

    int32_t parse(const char** text, dbs_expr_node** tree);

private:
    int32_t push_term(dbs_expr_node* term) {
        if (!expect_term_) {
            dbs_free_tree(term);
            return DBS_ERR_MISSING_OPERATOR;
        }
        operands_.push_back(term);
        expect_term_ = false;
        return DBS_OK;
    }
    int32_t push_operator(char op, char op2);
    int32_t combine();
    int32_t group(const char** text);
    int32_t string_term(const char** text);
    int32_t length_term(const char** text);
    int32_t name_term(const char** text);

    dbs_context* context_;
    int32_t group_depth_;
    std::vector<dbs_expr_node*> operands_;  // null: the missing left operand of a leading operator
    std::vector<dbs_expr_node*> operators_;
    bool expect_term_ = true;
};

int32_t LevelParser::combine() {
    dbs_expr_node* node = operators_.back();
    operators_.pop_back();
    // The right operand was pushed last, so it comes off first. Two entries must be waiting, which
    // the null pushed for a leading operator and the trailing-operator test in parse ensure.
    node->next = operands_.back();
    operands_.pop_back();
    node->child = operands_.back();
    operands_.pop_back();
    operands_.push_back(node);
    // The right-hand chain of ',' is walked in a loop, not by recursion.
    node->height = dbs_operator_rank(node->op, node->op2) == DBS_RANK_SEQUENCE
                       ? std::max(height_of(node->child) + 1, height_of(node->next))
                       : std::max(height_of(node->child), height_of(node->next)) + 1;
    // The node is already back on operands_, so a refusal leaves it to the destructor. 1+2 has
    // height 2, and 1,2,3 also has 2.
    return node->height > DBS_MAX_TREE_HEIGHT ? DBS_ERR_INVALID_EXPRESSION : DBS_OK;
}

int32_t LevelParser::push_operator(char op, char op2) {
    int32_t rank = dbs_operator_rank(op, op2);
    if (rank < 0) return DBS_ERR_INVALID_OPERATOR;
    if (expect_term_) {
        // Only the very first token may be an operator; it then has no
        // left operand.
        if (!operands_.empty() || !operators_.empty()) return DBS_ERR_INVALID_EXPRESSION;
        operands_.push_back(nullptr);
    }
    while (!operators_.empty()) {
        int32_t top = dbs_operator_rank(operators_.back()->op, operators_.back()->op2);
        // In 2*3+4 the waiting '*' (rank 2) is combined when '+' (rank 5) arrives; in 2+3*4 the
        // '+' stays until '*' is done. Equal ranks combine at once, so 20-4-3 is 13.
        if (top > rank || (top == rank && rank == DBS_RANK_SEQUENCE)) break;
        if (int32_t rc = combine()) return rc;
    }
    operators_.push_back(new_node(op, op2));
    expect_term_ = true;
    return DBS_OK;
}

int32_t LevelParser::group(const char** text) {
    char open = *(*text)++;
    // Tested before another parser is started, since each group is one more level of recursion.
    if (group_depth_ >= DBS_MAX_GROUP_DEPTH) return DBS_ERR_INVALID_EXPRESSION;
    dbs_expr_node* inner = nullptr;
    int32_t rc = LevelParser(context_, group_depth_ + 1).parse(text, &inner);
    if (rc != DBS_OK) return rc;
    if (open == '(' && !inner) return DBS_ERR_EMPTY_PARENTHESES;
    dbs_expr_node* node = new_node(open, 0);
    node->child = inner;
    node->height = height_of(inner) + 1;
    // This node is on no stack yet, so it must be freed here.
    if (node->height > DBS_MAX_TREE_HEIGHT) {
        dbs_free_tree(node);
        return DBS_ERR_INVALID_EXPRESSION;
    }
    return push_term(node);
}

int32_t LevelParser::string_term(const char** text) {
    const char* s = *text + 1;
    std::string out;
    for (;;) {
        char c = *s;
        if (c == '\0' || c == '\n') return DBS_ERR_UNTERMINATED_STRING;
        ++s;
        if (c == '"') break;
        if (c == '\\') {
            c = *s;
            if (c == '\0' || c == '\n') return DBS_ERR_UNTERMINATED_STRING;
            ++s;
            // Any other escaped character stands for itself, so a backslash before a quote puts
            // the quote into the text without ending it.
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
        out += c;
    }
    *text = s;
    return push_term(new_leaf(dbs_make_str(out.c_str())));
}

int32_t LevelParser::length_term(const char** text) {
    const char* s = *text + 1;
    size_t n = std::strspn(s, dbs_name_chars);
    if (n == 0) return DBS_ERR_LENGTH_OF_NON_LIST;
    std::string name(s, n);
    dbs_variable* variable = dbs_find_variable(context_, name.data(), nullptr);
    if (!variable) return DBS_ERR_LENGTH_OF_UNSET;
    s += n;
    dbs_value v;
    dbs_value_copy(&v, &variable->value);
    v.held = 0;
    v = dbs_apply_indices(context_, v, &s);
    if (dbs_is_error(&v)) return dbs_value_error_code(&v);
    // The length is one past the last index covered, gaps included: segments at 0..2 and 5..6 give
    // 7.
    int32_t length = v.kind == DBS_KIND_LIST ? dbs_list_length(static_cast<dbs_list_segment*>(v.data)) : 0;
    bool is_list = v.kind == DBS_KIND_LIST;
    dbs_value_free(&v);
    if (!is_list) return DBS_ERR_LENGTH_OF_NON_LIST;
    *text = s;
    return push_term(new_leaf(dbs_make_int(length)));
}

// The text up to the next ')' runs as a script line: a command (or an
// assignment) gives its result; an unrecognized command makes the name a
// variable.
int32_t LevelParser::name_term(const char** text) {
    // Checked before the command runs, so a misplaced name has no side effects.
    if (!expect_term_) return DBS_ERR_MISSING_OPERATOR;
    const char* s = *text;
    const char* close = std::strchr(s, ')');
    const char* stop = close ? close : s + std::strlen(s);
    dbs_value slot{DBS_KIND_UNSET, nullptr, 0};
    // In x + 1 the whole of "x + 1" is tried as a command first; when x is no command, only the
    // name is consumed and parsing goes on at " + 1".
    int32_t rc = dbs_execute_command(context_, std::string(s, stop).c_str(), &slot);
    if (rc == DBS_OK) {
        dbs_value owned = slot;
        // An assignment's result is the variable's own value.
        if (slot.held) dbs_value_copy(&owned, &slot);
        *text = stop;
        return push_term(new_leaf(owned));
    }
    // A command that failed may still have stored a result.
    if (!slot.held) dbs_value_free(&slot);
    // Only an unrecognized command falls through to the variable lookup; any other failure ends
    // the parse with its own code.
    if (rc != DBS_ERR_UNRECOGNIZED_COMMAND) return rc;
    size_t n = std::strspn(s, dbs_name_chars);
    std::string name(s, n);
    dbs_value v{DBS_KIND_UNSET, nullptr, 0};
    if (dbs_variable* variable = dbs_find_variable(context_, name.data(), nullptr)) {
        dbs_value_copy(&v, &variable->value);
        v.held = 0;
    }
    s += n;
    v = dbs_apply_indices(context_, v, &s);
    if (dbs_is_error(&v)) return dbs_value_error_code(&v);
    *text = s;
    return push_term(new_leaf(v));
}

int32_t LevelParser::parse(const char** text, dbs_expr_node** tree) {
    *tree = nullptr;
    const char* s = *text;
    int32_t rc = DBS_OK;
    for (;;) {
        s = dbs_skip_blanks(s);
        char c = *s;
        if (c == '\0') break;
        if (c == ')' || c == '}') {
            ++s;
            break;
        }
        int32_t number = 0;
        const char* end = nullptr;
        // Must come before the operator test, because is_operator_char accepts both brackets as
        // well.
        if (c == '(' || c == '{') {
            if (!expect_term_) {
                rc = DBS_ERR_MISSING_OPERATOR;
            } else {
                rc = group(&s);
            }
        } else if (is_operator_char(c)) {
            // Two adjacent operator characters are read as one operator, so 1+-2 fails as the
            // unknown "+-". An opening bracket is left out of the pair, so that 2*(3+4) works.
            char c2 = is_operator_char(s[1]) && s[1] != '{' && s[1] != '(' ? s[1] : '\0';
            s += c2 ? 2 : 1;
            rc = push_operator(c, c2);
        } else if (dbs_read_number(s, &number, &end)) {
            s = end;
            rc = push_term(new_leaf(dbs_make_int(number)));
        } else if (c == '"') {
            rc = expect_term_ ? string_term(&s) : DBS_ERR_MISSING_OPERATOR;
        } else if (c == '#') {
            rc = expect_term_ ? length_term(&s) : DBS_ERR_MISSING_OPERATOR;
        } else if (is_name_char(c)) {
            rc = name_term(&s);
        } else {
            rc = c == '~' ? DBS_ERR_TILDE : DBS_ERR_INVALID_TERM;
        }
        if (rc != DBS_OK) return rc;
    }
    // A trailing operator is caught here, before combine would pop an operand that is not there.
    if (expect_term_ && !operators_.empty()) return DBS_ERR_INCOMPLETE_EXPRESSION;
    while (!operators_.empty()) {
        if ((rc = combine()) != DBS_OK) return rc;
    }
    if (!operands_.empty()) {
        *tree = operands_.back();
        // Popped so that the destructor does not free the tree handed out.
        operands_.pop_back();
    }
    *text = s;
    return DBS_OK;
}

}  // namespace

int32_t dbs_parse_expression(dbs_context* context, const char** text, dbs_expr_node** tree) {
    // The group depth starts again at 0 for an index expression, which dbs_apply_indices parses on
    // its own through dbs_evaluate.
    return LevelParser(context, 0).parse(text, tree);
}
