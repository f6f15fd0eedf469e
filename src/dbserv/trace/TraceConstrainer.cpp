#include "dbserv/trace/TraceConstrainer.h"

#include <utility>

#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"
#include "shared/gen_string.h"

namespace {

bool g_error_reported = false;

int32_t combine(int32_t a, int32_t b) {
    if (a == TRACE_MATCH_ERROR || b == TRACE_MATCH_ERROR) return TRACE_MATCH_ERROR;
    return a == TRACE_MATCHED && b == TRACE_MATCHED ? TRACE_MATCHED : TRACE_NO_MATCH;
}

bool decided(int32_t result) { return result == TRACE_MATCHED || result == TRACE_MATCH_ERROR; }

}  // namespace

TraceConstrainer::TraceConstrainer(void* owner) : owner_(owner) { g_error_reported = false; }

TraceConstrainer::~TraceConstrainer() = default;

bool TraceConstrainer::errorReported() { return g_error_reported; }

void TraceConstrainer::reportError(const char* text) {
    g_error_reported = true;
    TraceServ_SendUtdlError(static_cast<TraceSession*>(owner_), text);
}

TraceConstrainer* TraceConstrainer::self() { return this; }

void* TraceConstrainer::selfObject() { return this; }

UtdlCondition* TraceConstrainer::newConstraintNode(int32_t type) {
    nodes_.push_back(std::make_unique<UtdlCondition>());
    nodes_.back()->type = type;
    return nodes_.back().get();
}

void TraceConstrainer::addConstraint(const char* key, uint32_t symbol_kind, TraceConstraintCheck check) {
    symbols_.push_back(std::make_unique<UtdlSymbol>());
    symbols_.back()->kind = symbol_kind;
    UtdlCondition* node = newConstraintNode(UTDL_NODE_SYMBOL);
    node->symbol = symbols_.back().get();
    addConstraintTree(key, node, check);
}

void TraceConstrainer::addConstraintTree(const char* key, UtdlCondition* root, TraceConstraintCheck check) {
    constraints_[key ? key : ""] = Constraint{root, check};
}

UtdlCondition* TraceConstrainer::leftChild(UtdlCondition* node) {
    if (!node) return nullptr;
    switch (node->type) {
    case UTDL_NODE_BINARY:
    case UTDL_NODE_UNARY:
    case UTDL_NODE_PLACEHOLDER:
        return node->left;
    case UTDL_NODE_COUNT:
        return node->count ? node->count->condition : nullptr;
    default:
        return nullptr;
    }
}

UtdlCondition* TraceConstrainer::rightChild(UtdlCondition* node) {
    if (!node) return nullptr;
    return node->type == UTDL_NODE_BINARY || node->type == UTDL_NODE_PLACEHOLDER ? node->right : nullptr;
}

UtdlCondition* TraceConstrainer::normalise(UtdlCondition* root) {
    // Top-down with an explicit stack of the slots that point at nodes, so
    // that a deep tree needs no deep recursion; the symbol order of a
    // binary node is settled once its operands are done.
    struct Pending {
        UtdlCondition** slot;
        bool operands_done;
    };
    std::vector<Pending> pending{{&root, false}};
    while (!pending.empty()) {
        Pending step = pending.back();
        pending.pop_back();
        UtdlCondition* node = *step.slot;
        if (!node) continue;
        if (step.operands_done) {
            if (node->type == UTDL_NODE_BINARY && node->left && node->right && node->left->type == UTDL_NODE_SYMBOL &&
                node->right->type == UTDL_NODE_SYMBOL && node->left->symbol && node->right->symbol &&
                node->left->symbol->kind > node->right->symbol->kind) {
                std::swap(node->left, node->right);
            }
            continue;
        }
        // A "~" gives way to its operand, whose negation it toggles (a
        // negated "~" toggles nothing).
        while (node->type == UTDL_NODE_UNARY && node->left) {
            uint8_t toggle = node->negated ? 0 : 1;
            node = node->left;
            node->negated ^= toggle;
        }
        *step.slot = node;
        switch (node->type) {
        case UTDL_NODE_BINARY:
            if (node->negated) {
                // The negation of a conjunction is the disjunction of the
                // negations, and the reverse.
                node->negated = 0;
                node->op = node->op == UTDL_OP_AND ? UTDL_OP_OR : UTDL_OP_AND;
                if (node->left) node->left->negated ^= 1;
                if (node->right) node->right->negated ^= 1;
            }
            pending.push_back({step.slot, true});
            pending.push_back({&node->right, false});
            pending.push_back({&node->left, false});
            break;
        case UTDL_NODE_COUNT:
            if (node->count) pending.push_back({&node->count->condition, false});
            break;
        default:
            break;
        }
    }
    return root;
}

int32_t TraceConstrainer::accept(UtdlCondition* node, const char* key, TraceConstraintCheck check,
                                 int32_t replaced) {
    node->type = UTDL_NODE_PLACEHOLDER;
    node->key = key ? key : "";
    node->replaced = replaced;
    if (check && !check(this, node, key)) return TRACE_MATCH_ERROR;
    return TRACE_MATCHED;
}

int32_t TraceConstrainer::matchNode(UtdlCondition* node, const char* key, const UtdlCondition* constraint,
                                    TraceConstraintCheck check, bool apply) {
    if (!node || !constraint) return TRACE_NO_MATCH;
    if (++steps_ > kMaxSteps) return tooComplex();
    switch (node->type) {
    case UTDL_NODE_BINARY:
        if (constraint->type != UTDL_NODE_BINARY) return TRACE_NO_MATCH;
        if (constraint->op != UTDL_OP_EITHER && constraint->op != node->op) return TRACE_NO_MATCH;
        return matchBinary(node, key, constraint, check, apply);
    case UTDL_NODE_UNARY:
        if (constraint->type != UTDL_NODE_UNARY) return TRACE_NO_MATCH;
        return matchNode(node->left, key, constraint->left, check, apply);
    case UTDL_NODE_COUNT: {
        if (constraint->type != UTDL_NODE_COUNT || !node->count || !constraint->count) return TRACE_NO_MATCH;
        int32_t result = matchNode(node->count->condition, key, constraint->count->condition, check, apply);
        if (result != TRACE_MATCHED || !apply) return result;
        return accept(node, key, check, UTDL_REPLACED_COUNT);
    }
    case UTDL_NODE_SYMBOL:
        if (constraint->type != UTDL_NODE_SYMBOL || !node->symbol || !constraint->symbol ||
            node->symbol->kind != constraint->symbol->kind) {
            return TRACE_NO_MATCH;
        }
        return apply ? accept(node, key, check, UTDL_REPLACED_SYMBOL) : TRACE_MATCHED;
    case UTDL_NODE_STATE:
        if (constraint->type != UTDL_NODE_STATE) return TRACE_NO_MATCH;
        return apply ? accept(node, key, check, UTDL_REPLACED_NOTHING) : TRACE_MATCHED;
    case UTDL_NODE_PLACEHOLDER:
        if (constraint->type != UTDL_NODE_PLACEHOLDER) return TRACE_NO_MATCH;
        return gen_strcasecmp(node->key.c_str(), constraint->key.c_str()) == 0 ? TRACE_MATCHED : TRACE_NO_MATCH;
    default:
        return TRACE_NO_MATCH;
    }
}

int32_t TraceConstrainer::matchBinary(UtdlCondition* node, const char* key, const UtdlCondition* constraint,
                                      TraceConstraintCheck check, bool apply) {
    int32_t left = matchNode(node->left, key, constraint->left, check, apply);
    if (left == TRACE_MATCH_ERROR) return left;
    int32_t right = matchNode(node->right, key, constraint->right, check, apply);
    if (left == TRACE_NO_MATCH && right == TRACE_NO_MATCH && apply) {
        // The node as a whole stands for the key; a "~" on it goes.
        node->negated = 0;
        return accept(node, key, check, UTDL_REPLACED_NOTHING);
    }
    return combine(left, right);
}

int32_t TraceConstrainer::matchWithKey(UtdlCondition* node, const char* key, bool apply) {
    auto it = constraints_.find(key ? key : "");
    if (it == constraints_.end()) return TRACE_NO_MATCH;
    return matchNode(node, it->first.c_str(), it->second.tree, it->second.check, apply);
}

int32_t TraceConstrainer::checkAllConstraints(UtdlCondition* node) {
    for (const auto& [key, constraint] : constraints_) {
        int32_t result = matchNode(node, key.c_str(), constraint.tree, constraint.check, true);
        if (decided(result)) return result;
    }
    return TRACE_NO_MATCH;
}

int32_t TraceConstrainer::tooComplex() {
    reportError("Trigger condition is too complex to constrain");
    return TRACE_MATCH_ERROR;
}

int32_t TraceConstrainer::evaluate(UtdlCondition* node) {
    steps_ = 0;
    return evaluateAt(node, 0);
}

int32_t TraceConstrainer::evaluateAt(UtdlCondition* node, int32_t depth) {
    if (!node) return TRACE_NO_MATCH;
    if (depth > kMaxDepth) return tooComplex();
    int32_t result = checkAllConstraints(node);
    if (decided(result)) return result;
    for (UtdlCondition* operand : {leftChild(node), rightChild(node)}) {
        if (!operand) continue;
        result = evaluateAt(operand, depth + 1);
        if (result == TRACE_MATCH_ERROR) return result;
        if (result == TRACE_MATCHED) {
            result = evaluateAt(node, depth + 1);
            if (decided(result)) return result;
        }
    }
    result = checkAllConstraints(node);
    return decided(result) ? result : TRACE_NO_MATCH;
}
