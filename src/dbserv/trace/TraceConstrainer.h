// TraceConstrainer: matches UTDL condition trees against named constraints
// and rewrites the parts that match into placeholders named by the
// constraint's key, so that architecture code can tell which parts of a
// trigger its trace hardware can realise.
//
// A constraint is a small condition tree stored under a key, with an
// optional check callback that decides whether a match is acceptable.
// Matching with "apply" rewrites the matched nodes of the condition tree in
// place (the tree's nodes stay owned by whoever made them, normally the
// UTDL results). The constrainer owns its constraint trees. Main thread
// only; the error flag is process-wide.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/trace/utdl.h"

class TraceConstrainer;

// Results of the matching operations.
enum : int32_t {
    TRACE_MATCHED = 0,
    TRACE_NO_MATCH = 1,
    TRACE_MATCH_ERROR = 2,  // stop
};

// In a constraint, a binary operator that matches "&" and "|" alike.
constexpr int32_t UTDL_OP_EITHER = 2;

// Decides a match that has been applied: true accepts it, false makes it
// an error.
using TraceConstraintCheck = bool (*)(TraceConstrainer* constrainer, UtdlCondition* node, const char* key);

class TraceConstrainer {
public:
    // owner: the TraceSession whose trigger set-up is checked (or null); its
    // traceable id names the errors sent to the trace server.
    explicit TraceConstrainer(void* owner);
    virtual ~TraceConstrainer();
    TraceConstrainer(const TraceConstrainer&) = delete;
    TraceConstrainer& operator=(const TraceConstrainer&) = delete;

    // Checks the node against every constraint, then its operands, and the
    // node again when an operand matched.
    virtual int32_t evaluate(UtdlCondition* node);
    // Pushes negations down to the leaves and orders the symbol operands
    // of binary nodes by kind; answers the node that takes the place of
    // node (a "~" node gives way to its operand).
    virtual UtdlCondition* normalise(UtdlCondition* node);
    virtual TraceConstrainer* self();
    virtual void* selfObject();
    virtual UtdlCondition* leftChild(UtdlCondition* node);
    virtual UtdlCondition* rightChild(UtdlCondition* node);
    // Every constraint in key order, with apply set, up to the first that
    // matches or fails.
    virtual int32_t checkAllConstraints(UtdlCondition* node);
    virtual int32_t matchNode(UtdlCondition* node, const char* key, const UtdlCondition* constraint,
                              TraceConstraintCheck check, bool apply);
    virtual int32_t matchWithKey(UtdlCondition* node, const char* key, bool apply);
    virtual int32_t matchBinary(UtdlCondition* node, const char* key, const UtdlCondition* constraint,
                                TraceConstraintCheck check, bool apply);

    // A symbol constraint of the kind under key (replacing one stored
    // under the same key).
    void addConstraint(const char* key, uint32_t symbol_kind, TraceConstraintCheck check);
    // A constraint tree made of newConstraintNode nodes.
    void addConstraintTree(const char* key, UtdlCondition* root, TraceConstraintCheck check);
    // A node owned by the constrainer, for constraint trees.
    UtdlCondition* newConstraintNode(int32_t type);

    // Sets the error flag and sends the text to the trace server
    // (TraceUtdlError for the owner's id; nothing without a service or
    // owner).
    void reportError(const char* text);
    static bool errorReported();

    void* owner() const { return owner_; }

    // Deeper condition trees (and evaluations that revisit more nodes
    // than kMaxSteps) are reported and answered TRACE_MATCH_ERROR.
    static constexpr int32_t kMaxDepth = 1000;
    static constexpr int64_t kMaxSteps = 1000000;

private:
    struct Constraint {
        UtdlCondition* tree;
        TraceConstraintCheck check;
    };

    int32_t evaluateAt(UtdlCondition* node, int32_t depth);
    int32_t accept(UtdlCondition* node, const char* key, TraceConstraintCheck check, int32_t replaced);
    int32_t tooComplex();

    void* owner_;
    std::map<std::string, Constraint> constraints_;
    std::vector<std::unique_ptr<UtdlCondition>> nodes_;
    std::vector<std::unique_ptr<UtdlSymbol>> symbols_;
    int64_t steps_ = 0;
};
