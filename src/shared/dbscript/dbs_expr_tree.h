// The expression tree shared by the expression parser and evaluator.
// Main thread only; a tree belongs to whoever parsed it and is released
// with dbs_free_tree.
#pragma once

#include "shared/dbscript/dbs_if.h"

// A leaf holds a value it owns (op 0). A two-operand node has its left
// operand as child and its right operand as next; a '(' or '{' group has
// only a child, the grouped expression. An operator at the very start of
// an expression has no child.
struct dbs_expr_node {
    dbs_expr_node* child;
    dbs_expr_node* next;
    dbs_value value;
    char op;   // first character, 0 for a leaf
    char op2;  // second character, 0 for one-character operators
    int32_t height;  // levels of evaluator recursion below and at this node
};

// Operators in order of decreasing precedence; the position is the rank.
enum : int32_t { DBS_RANK_LIST = 0, DBS_RANK_GROUP = 1, DBS_RANK_SEQUENCE = 20 };

struct dbs_operator {
    char text[3];
    int32_t error;  // the code for operands that are not both integers
};
extern const dbs_operator dbs_operators[21];
// The rank of op/op2, or -1 for an operator not in the table.
int32_t dbs_operator_rank(char op, char op2);

// Deepest nesting of groups in one expression, and the greatest tree
// height, beyond which an expression is refused as invalid instead of
// exhausting the stack.
constexpr int32_t DBS_MAX_GROUP_DEPTH = 200;
constexpr int32_t DBS_MAX_TREE_HEIGHT = 500;
