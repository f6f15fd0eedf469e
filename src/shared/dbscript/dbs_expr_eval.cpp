// Expression evaluation: 32-bit integer arithmetic that wraps, string
// concatenation and comparison, lists and sequences.
#include <cstring>
#include <string>

#include "shared/dbscript/dbs_expr_tree.h"
#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// The values index dbs_operators, so this order must match its rows: kProduct is 2 because ranks 0
// and 1 are the list and group brackets, and kLogicalOr ends at 19, just before DBS_RANK_SEQUENCE.
enum Rank : int32_t {
    kProduct = 2, kQuotient, kRemainder, kSum, kDifference, kShiftLeft, kShiftRight,
    kLess, kLessEqual, kGreater, kGreaterEqual, kEqual, kNotEqual,
    kAnd, kXor, kOr, kLogicalAnd, kLogicalOr,
};

dbs_value unset_value() { return dbs_value{DBS_KIND_UNSET, nullptr, 0}; }

bool is_comparison(int32_t rank) { return rank >= kLess && rank <= kNotEqual; }

int32_t compare_result(int32_t rank, int order) {
    switch (rank) {
    case kLess: return order < 0;
    case kLessEqual: return order <= 0;
    case kGreater: return order > 0;
    case kGreaterEqual: return order >= 0;
    case kEqual: return order == 0;
    default: return order != 0;
    }
}

// Integer operators; *error receives the operator's code for a zero
// divisor. Sums, differences and products wrap; the smallest integer
// divided by -1 stays the smallest integer (remainder 0).
int32_t integer_result(int32_t rank, int32_t a, int32_t b, int32_t* error) {
    // Unsigned arithmetic is defined to wrap where signed overflow is undefined: 2147483647 + 1
    // gives -2147483648.
    uint32_t ua = static_cast<uint32_t>(a);
    uint32_t ub = static_cast<uint32_t>(b);
    switch (rank) {
    case kProduct: return static_cast<int32_t>(ua * ub);
    case kQuotient:
    case kRemainder:
        if (b == 0) {
            *error = dbs_operators[rank].error;
            return 0;
        }
        // Handled apart because the smallest integer divided by -1 overflows in signed division,
        // and the remainder with it; 0u - ua negates without overflow, 7 giving -7.
        if (b == -1) return rank == kQuotient ? static_cast<int32_t>(0u - ua) : 0;
        return rank == kQuotient ? a / b : a % b;
    case kSum: return static_cast<int32_t>(ua + ub);
    case kDifference: return static_cast<int32_t>(ua - ub);
    // Masking keeps the count in 0..31, as a shift by 32 or more is undefined: a count of 33
    // shifts by 1.
    case kShiftLeft: return static_cast<int32_t>(ua << (ub & 31));
    // Shifting the unsigned copy brings zeros in at the top: -1 >> 28 is 15.
    case kShiftRight: return static_cast<int32_t>(ua >> (ub & 31));
    case kAnd: return a & b;
    case kXor: return a ^ b;
    case kOr: return a | b;
    case kLogicalAnd: return a && b;
    case kLogicalOr: return a || b;
    default: return compare_result(rank, a < b ? -1 : a > b ? 1 : 0);
    }
}

// Unset with an integer becomes 0, unset with a string "", and an
// integer meets a string as an integer when the whole string is a number,
// else as its decimal text.
void coerce(dbs_value* a, dbs_value* b) {
    // The second pass swaps the roles, so an unset operand is filled in on either side.
    for (int pass = 0; pass < 2; ++pass) {
        dbs_value* x = pass ? b : a;
        dbs_value* y = pass ? a : b;
        if (x->kind == DBS_KIND_UNSET && y->kind == DBS_KIND_INT) *x = dbs_make_int(0);
        if (x->kind == DBS_KIND_UNSET && y->kind == DBS_KIND_STRING) *x = dbs_make_str("");
    }
    dbs_value* text = a->kind == DBS_KIND_STRING ? a : b;
    dbs_value* number = a->kind == DBS_KIND_INT ? a : b;
    if (text->kind != DBS_KIND_STRING || number->kind != DBS_KIND_INT) return;
    int32_t read = 0;
    const char* end = nullptr;
    // "12" + 3 becomes 12 + 3 = 15, while "12a" + 3 becomes the text "12a3". A sign is not part of
    // a number here, so "-5" + 3 gives "-53".
    if (dbs_read_number(dbs_value_str(text), &read, &end) && *end == '\0') {
        dbs_value_free(text);
        *text = dbs_make_int(read);
    } else {
        char digits[16];
        gen_snprintf(digits, sizeof digits, "%d", dbs_value_int(number));
        dbs_value_free(number);
        *number = dbs_make_str(digits);
    }
}

dbs_value binary_result(int32_t rank, const dbs_value* a, const dbs_value* b) {
    if (a->kind == DBS_KIND_INT && b->kind == DBS_KIND_INT) {
        int32_t error = 0;
        int32_t v = integer_result(rank, dbs_value_int(a), dbs_value_int(b), &error);
        return error ? dbs_error_value(error) : dbs_make_int(v);
    }
    if (a->kind == DBS_KIND_STRING && b->kind == DBS_KIND_STRING) {
        if (rank == kSum) {
            uint64_t length = std::strlen(dbs_value_str(a)) + std::strlen(dbs_value_str(b));
            if (length > dbs_max_value_bytes) return dbs_error_value(DBS_ERR_NO_MEMORY);
            char* joined = gen_strcat2(dbs_value_str(a), dbs_value_str(b));
            dbs_value v{DBS_KIND_STRING, joined ? joined : gen_strdup(""), 0};
            return v;
        }
        // Two strings compare byte by byte even when both look like numbers: "10" < "9" is 1.
        if (is_comparison(rank)) return dbs_make_int(compare_result(rank, std::strcmp(dbs_value_str(a), dbs_value_str(b))));
    }
    // Lists, sequences, and kinds the coercions leave unpaired: a
    // comparison is false, any other operator fails with its own code.
    if (is_comparison(rank)) return dbs_make_int(0);
    return dbs_error_value(dbs_operators[rank].error);
}

// Moves a value into a new sequence cell.
dbs_seq_cell* new_cell(dbs_value v) {
    auto* cell = static_cast<dbs_seq_cell*>(gen_calloc_hook(1, sizeof(dbs_seq_cell)));
    cell->value = static_cast<dbs_value*>(gen_calloc_hook(1, sizeof(dbs_value)));
    *cell->value = v;
    return cell;
}

// '{': a sequence becomes one segment from index 0, anything else a
// one-element list.
dbs_value make_list(dbs_value v) {
    uint32_t count = 0;
    if (v.kind == DBS_KIND_SEQUENCE) {
        for (auto* cell = static_cast<dbs_seq_cell*>(v.data); cell; cell = cell->next) ++count;
    } else {
        count = 1;
    }
    auto* seg = static_cast<dbs_list_segment*>(gen_calloc_hook(1, sizeof(dbs_list_segment)));
    seg->count = count;
    seg->elements = static_cast<dbs_value*>(gen_calloc_hook(count, sizeof(dbs_value)));
    if (v.kind == DBS_KIND_SEQUENCE) {
        uint32_t i = 0;
        for (auto* cell = static_cast<dbs_seq_cell*>(v.data); cell; ++i) {
            // The element is moved, not copied: only the cell and its value record are freed,
            // since the data now belongs to the segment.
            seg->elements[i] = *cell->value;
            dbs_seq_cell* next = cell->next;
            gen_free_hook(cell->value);
            gen_free_hook(cell);
            cell = next;
        }
    } else {
        seg->elements[0] = v;
    }
    return dbs_value{DBS_KIND_LIST, seg, 0};
}

// A list or sequence just built, or its error when it is too large or
// nested too deeply (the value is released then).
dbs_value within_limits(dbs_value v) {
    if (dbs_is_error(&v)) return v;
    int32_t rc = dbs_check_extent(dbs_value_extent_of(&v));
    if (rc == DBS_OK) return v;
    dbs_value_free(&v);
    return dbs_error_value(rc);
}

dbs_value evaluate(dbs_context* context, dbs_expr_node* node);

// ',' groups from the right: the chain of right operands is walked here.
dbs_value make_sequence(dbs_context* context, dbs_expr_node* node) {
    dbs_value sequence{DBS_KIND_SEQUENCE, nullptr, 0};
    // tail starts at sequence.data, so the first cell becomes the head and later ones hang from
    // next. New cells have a null next, so the chain is properly ended and can be freed at any
    // error.
    auto** tail = reinterpret_cast<dbs_seq_cell**>(&sequence.data);
    for (;;) {
        if (!node->child) {
            dbs_value_free(&sequence);
            return dbs_error_value(DBS_ERR_INVALID_TREE);
        }
        dbs_value left = evaluate(context, node->child);
        if (dbs_is_error(&left)) {
            dbs_value_free(&sequence);
            return left;
        }
        *tail = new_cell(left);
        tail = &(*tail)->next;
        dbs_expr_node* right = node->next;
        if (right && right->op == ',' && right->op2 == 0) {
            node = right;
            continue;
        }
        dbs_value last = evaluate(context, right);
        if (dbs_is_error(&last)) {
            dbs_value_free(&sequence);
            return last;
        }
        // A parenthesized sequence in last place is spliced in, while one on the left stays a
        // single element: 1,(2,3) has three elements, (1,2),3 has two.
        if (last.kind == DBS_KIND_SEQUENCE) {
            *tail = static_cast<dbs_seq_cell*>(last.data);
        } else {
            *tail = new_cell(last);
        }
        return sequence;
    }
}

dbs_value evaluate(dbs_context* context, dbs_expr_node* node) {
    if (!node) return dbs_error_value(DBS_ERR_INVALID_TREE);
    if (node->op == 0) {
        // The value moves out and the leaf is left unset, so dbs_free_tree does not release data
        // that the result now owns.
        dbs_value v = node->value;
        node->value = unset_value();
        return v;
    }
    int32_t rank = dbs_operator_rank(node->op, node->op2);
    if (rank == DBS_RANK_SEQUENCE) return within_limits(make_sequence(context, node));
    // An empty '{' is the empty list, with null data. An operator without a left operand ends here
    // too, so -5 is an invalid tree.
    if (!node->child) {
        return rank == DBS_RANK_LIST ? dbs_value{DBS_KIND_LIST, nullptr, 0} : dbs_error_value(DBS_ERR_INVALID_TREE);
    }
    dbs_value a = evaluate(context, node->child);
    // A group has no right operand, so it must return before node->next is evaluated.
    if (dbs_is_error(&a) || rank == DBS_RANK_GROUP) return a;
    if (rank == DBS_RANK_LIST) return within_limits(make_list(a));
    // The right side is evaluated whatever the left gave: 0 && (1 / 0) fails with DBS_ERR_DIVIDE.
    dbs_value b = evaluate(context, node->next);
    if (dbs_is_error(&b)) {
        dbs_value_free(&a);
        return b;
    }
    dbs_value result = dbs_error_value(DBS_ERR_TWO_UNSET);
    // Two unset operands keep the error even for ==; with only one unset, coerce fills it in when
    // the other is an integer or a string.
    if (a.kind != DBS_KIND_UNSET || b.kind != DBS_KIND_UNSET) {
        coerce(&a, &b);
        result = binary_result(rank, &a, &b);
    }
    // binary_result builds its result from fresh data, so both operands can go, including any that
    // coerce replaced.
    dbs_value_free(&a);
    dbs_value_free(&b);
    return result;
}

}  // namespace

dbs_value dbs_eval_tree(dbs_context* context, dbs_expr_node* tree) {
    // An expression without terms is no error: it warns and yields unset.
    if (!tree) {
        dbs_write(context->output_arg, "Warning: Funky algebraic expression!\n");
        return unset_value();
    }
    dbs_value v = evaluate(context, tree);
    v.held = 0;
    return v;
}

dbs_value dbs_evaluate(dbs_context* context, const char* text) {
    dbs_expr_node* tree = nullptr;
    int32_t rc = dbs_parse_expression(context, &text, &tree);
    if (rc != DBS_OK) return dbs_error_value(rc);
    dbs_value v = dbs_eval_tree(context, tree);
    // Freed only after evaluation, which has emptied the leaves it used, so v outlives the tree.
    dbs_free_tree(tree);
    return v;
}
