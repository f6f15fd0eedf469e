// The trace constrainer: normalisation of condition trees, matching
// against constraints with and without applying, check callbacks, the
// error flag, and the bound on deep trees.
#include <gtest/gtest.h>

#include "dbserv/trace/TraceConstrainer.h"
#include "utdl_fakes.h"

namespace {


// Drives the constrainer from UTDL source text: parse translates a text and returns its first
// global condition, the constrainer normalises that tree or matches and rewrites it in place, and
// tree or utdl_condition_text prints the outcome for comparison. Constraints are registered per
// constrainer, and their check callbacks run on a match and can turn it into an error. The error
// flag is shared by the constrainers and cleared when one is built, so what errorReported answers
// depends on the order in which they are created and used.
int g_checks = 0;
// Counts its calls, so a test can tell for which matches the check really ran.
bool accept_all(TraceConstrainer*, UtdlCondition*, const char*) {
    ++g_checks;
    return true;
}
bool refuse_all(TraceConstrainer* constrainer, UtdlCondition*, const char* key) {
    constrainer->reportError((std::string("cannot realise ") + key).c_str());
    return false;
}

class TraceConstrainerTest : public ::testing::Test {
protected:
    TraceConstrainerTest() { g_checks = 0; }
    ~TraceConstrainerTest() override { utdl_reset_results(); }

    // The first global condition of text.
    UtdlCondition* parse(const std::string& text) {
        // EXPECT and not ASSERT: gtest's fatal assertions return without a value and so cannot be
        // used in a function that returns a pointer. After a failure the code runs on, which is
        // why the list is tested for null below.
        EXPECT_EQ(utdl_translate(nullptr, nullptr, text.c_str(), Printed::print, nullptr), 1) << text;
        UtdlGlobalCondition* list = nullptr;
        EXPECT_GE(utdl_get_global_conditions(&list), 1);
        return list ? list[0].condition : nullptr;
    }

    // No trace service here: reported errors only set the flag (the trace
    // service's tests see them reach the trace server).
    TraceConstrainer constrainer{nullptr};
};

// A negation that passes an & or | swaps the operator, and two negations in a row cancel. For
// ~(~on | ~(off & on)) the outer ~ turns | into & and cancels both inner ones, giving [on & [on &
// off]]. In ~(a & ~b) the result is !a | b, and the read b then moves ahead of the write a because
// its kind is lower.
TEST_F(TraceConstrainerTest, NormalisePushesNegationsToTheLeaves) {
    struct Case {
        int line;
        const char* text;
        const char* normal;
    } cases[] = {
        {__LINE__, ":t = ~(on & off)", "[!on | !off]"},
        {__LINE__, ":t = ~(on | off)", "[!on & !off]"},
        {__LINE__, ":t = ~~on", "on"},
        {__LINE__, ":t = ~~~on", "!on"},
        {__LINE__, ":t = ~(~on | ~(off & on))", "[on & [on & off]]"},
        // Symbol operands are ordered by kind.
        {__LINE__, ":t = $write 1 & $read 2", "[$0:2 & $1:1]"},
        {__LINE__, "$write a = 1 $read b = 2 :t = ~(a & ~b)", "[b | !a]"},
        {__LINE__, ":t = $mmd 1 | ~$read 2", "[!$0:2 | $7:1]"},
        // Counts keep their own negation and are normalised inside.
        {__LINE__, ":t = count ~(on | off) > 2", "count{[!on & !off]}>2"},
        {__LINE__, ":t = ~count ~~on > 2", "!count{on}>2"},
        {__LINE__, ":t = ~state(m) == s", "!state(m)==s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Continue with the returned pointer, since the top node itself can change: ~~on comes
        // back as plain on.
        UtdlCondition* normal = constrainer.normalise(parse(c.text));
        EXPECT_EQ(tree(normal), c.normal);
    }
}

TEST_F(TraceConstrainerTest, NormaliseHandlesDeepTreesWithoutRecursion) {
    // Builds 50,000 chained operators, deep enough that a walk recursing once per level could
    // exhaust the stack.
    std::string text = ":t = ~(on";
    for (int i = 0; i < 50000; ++i) text += " & ~off";
    UtdlCondition* normal = constrainer.normalise(parse(text + ")"));
    std::string shown = utdl_condition_text(normal);
    EXPECT_EQ(shown.substr(0, 14), "(~on | off | o");
    // Before its closing parenthesis the input has 9 + 50000 * 7 = 350009 characters. Normalising
    // drops the 5 of ":t = " and one ~ per off, and the closing parenthesis adds 1: 300005 in all.
    EXPECT_EQ(shown.size(), text.size() - 5 - 50000 + 1);
}

TEST_F(TraceConstrainerTest, ChildrenByNodeType) {
    UtdlCondition* root = parse(":t = (on & ~off) | count state(m) == s > 1");
    EXPECT_EQ(tree(constrainer.leftChild(root)), "[on & ~off]");
    EXPECT_EQ(tree(constrainer.rightChild(root)), "count{state(m)==s}>1");
    UtdlCondition* count = constrainer.rightChild(root);
    EXPECT_EQ(tree(constrainer.leftChild(count)), "state(m)==s");
    // A count keeps its condition as the left child and a negation its operand; neither has a
    // right child. Leaves and a null node answer null, so a walk can descend without checking the
    // node type first.
    EXPECT_EQ(constrainer.rightChild(count), nullptr);
    UtdlCondition* negation = constrainer.rightChild(constrainer.leftChild(root));
    EXPECT_EQ(tree(constrainer.leftChild(negation)), "off");
    EXPECT_EQ(constrainer.rightChild(negation), nullptr);
    EXPECT_EQ(constrainer.leftChild(constrainer.leftChild(negation)), nullptr);
    EXPECT_EQ(constrainer.leftChild(nullptr), nullptr);
}

TEST_F(TraceConstrainerTest, EvaluateReplacesWhatTheConstraintsMatch) {
    constrainer.addConstraint("trigger", UTDL_KIND_READ, accept_all);
    constrainer.addConstraint("data", UTDL_KIND_WRITE, nullptr);
    UtdlCondition* root = parse(":t = $read 1 & ($write 2 | $execute 3)");
    // The answer speaks for the root alone. The & as a whole matches no constraint, so it is
    // TRACE_NO_MATCH even though two leaves below it have been replaced.
    EXPECT_EQ(constrainer.evaluate(root), TRACE_NO_MATCH);
    EXPECT_EQ(tree(root), "[<trigger> & [<data> | $2:3]]");
    // Replacing a node keeps what it stood for: the replaced field records that it was a symbol,
    // and the symbol pointer remains readable.
    EXPECT_EQ(root->left->replaced, UTDL_REPLACED_SYMBOL);
    EXPECT_EQ(root->left->symbol->kind, UTDL_KIND_READ);
    // One call only, for the read. The write matched "data", whose null callback means that there
    // is nothing to ask.
    EXPECT_EQ(g_checks, 1);

    // A node that matches at the top answers at once.
    UtdlCondition* single = parse(":t = $write 5");
    EXPECT_EQ(constrainer.evaluate(single), TRACE_MATCHED);
    EXPECT_EQ(tree(single), "<data>");
    EXPECT_FALSE(TraceConstrainer::errorReported());
}

TEST_F(TraceConstrainerTest, ACheckCallbackTurnsAMatchIntoAnError) {
    constrainer.addConstraint("trigger", UTDL_KIND_READ, refuse_all);
    UtdlCondition* root = parse(":t = on | $read 1");
    // The refused read is only the right operand, yet the error reaches the root's answer, unlike
    // a plain match further down, which leaves the root at TRACE_NO_MATCH.
    EXPECT_EQ(constrainer.evaluate(root), TRACE_MATCH_ERROR);
    EXPECT_TRUE(TraceConstrainer::errorReported());
    // A new constrainer clears the flag.
    TraceConstrainer other(nullptr);
    EXPECT_FALSE(TraceConstrainer::errorReported());
}

TEST_F(TraceConstrainerTest, MatchingByNodeType) {
    UtdlCondition* read_symbol = constrainer.newConstraintNode(UTDL_NODE_SYMBOL);
    UtdlSymbol read{};
    read.kind = UTDL_KIND_READ;
    // The node points at a local, as the count node below does, so these constraints must not be
    // used after the test body ends. Only the kind is filled in, and that is enough to match $read
    // 1.
    read_symbol->symbol = &read;
    UtdlCondition* state = constrainer.newConstraintNode(UTDL_NODE_STATE);
    UtdlCondition* count = constrainer.newConstraintNode(UTDL_NODE_COUNT);
    UtdlCount counted;
    counted.condition = read_symbol;
    count->count = &counted;
    UtdlCondition* either = constrainer.newConstraintNode(UTDL_NODE_BINARY);
    // UTDL_OP_EITHER accepts both & and |, while UTDL_OP_AND further down refuses a |, as the rows
    // for either and only_and show.
    either->op = UTDL_OP_EITHER;
    either->left = read_symbol;
    either->right = state;
    UtdlCondition* only_and = constrainer.newConstraintNode(UTDL_NODE_BINARY);
    only_and->op = UTDL_OP_AND;
    only_and->left = read_symbol;
    only_and->right = state;
    UtdlCondition* negation = constrainer.newConstraintNode(UTDL_NODE_UNARY);
    negation->left = read_symbol;
    UtdlCondition* placeholder = constrainer.newConstraintNode(UTDL_NODE_PLACEHOLDER);
    placeholder->key = "TRIGGER";

    struct Case {
        int line;
        const char* text;
        const UtdlCondition* constraint;
        // With false the match is only tested and the tree stays as parsed. With true matched
        // nodes become <k>, and some may already be replaced when the answer is TRACE_NO_MATCH.
        bool apply;
        int32_t result;
        const char* after;
    } cases[] = {
        {__LINE__, ":t = $read 1", read_symbol, false, TRACE_MATCHED, "$0:1"},
        {__LINE__, ":t = $read 1", read_symbol, true, TRACE_MATCHED, "<k>"},
        {__LINE__, ":t = $write 1", read_symbol, true, TRACE_NO_MATCH, "$1:1"},
        {__LINE__, ":t = state(m) != s", state, true, TRACE_MATCHED, "<k>"},
        {__LINE__, ":t = on", state, true, TRACE_NO_MATCH, "on"},
        {__LINE__, ":t = count $read 1 > 2", count, true, TRACE_MATCHED, "<k>"},
        {__LINE__, ":t = count $read 1 > 2", count, false, TRACE_MATCHED, "count{$0:1}>2"},
        {__LINE__, ":t = count on > 2", count, true, TRACE_NO_MATCH, "count{on}>2"},
        {__LINE__, ":t = $read 1 | state(m) == s", either, true, TRACE_MATCHED, "[<k> | <k>]"},
        {__LINE__, ":t = $read 1 & state(m) == s", either, false, TRACE_MATCHED, "[$0:1 & state(m)==s]"},
        {__LINE__, ":t = $read 1 | state(m) == s", only_and, true, TRACE_NO_MATCH, "[$0:1 | state(m)==s]"},
        // One operand matching is no match of the whole.
        {__LINE__, ":t = $read 1 & on", only_and, true, TRACE_NO_MATCH, "[<k> & on]"},
        // Neither operand matching: the node as a whole stands for the key.
        {__LINE__, ":t = on & off", only_and, true, TRACE_MATCHED, "<k>"},
        {__LINE__, ":t = on & off", only_and, false, TRACE_NO_MATCH, "[on & off]"},
        {__LINE__, ":t = ~$read 1", negation, true, TRACE_MATCHED, "~<k>"},
        {__LINE__, ":t = ~on", negation, true, TRACE_NO_MATCH, "~on"},
        {__LINE__, ":t = on", negation, true, TRACE_NO_MATCH, "on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Parsed afresh for each row, because applying a match rewrites the tree.
        UtdlCondition* root = parse(c.text);
        EXPECT_EQ(constrainer.matchNode(root, "k", c.constraint, nullptr, c.apply), c.result);
        EXPECT_EQ(tree(root), c.after);
    }

    // Placeholders match by key, whatever the case.
    UtdlCondition* root = parse(":t = $read 1");
    ASSERT_EQ(constrainer.matchNode(root, "trigger", read_symbol, nullptr, true), TRACE_MATCHED);
    // The key compared is the constraint's own "TRIGGER" against the "trigger" left in root by the
    // match above; the "x" passed in plays no part in the comparison.
    EXPECT_EQ(constrainer.matchNode(root, "x", placeholder, nullptr, true), TRACE_MATCHED);
    root->key = "data";
    EXPECT_EQ(constrainer.matchNode(root, "x", placeholder, nullptr, true), TRACE_NO_MATCH);
}

TEST_F(TraceConstrainerTest, MatchWithKeyAndConstraintOrder) {
    // Registered against key order on purpose: that a_trigger wins below shows that the order of
    // the keys decides, not the order of the calls.
    constrainer.addConstraint("b_data", UTDL_KIND_READ, nullptr);
    constrainer.addConstraint("a_trigger", UTDL_KIND_READ, nullptr);
    UtdlCondition* root = parse(":t = $read 1");
    EXPECT_EQ(constrainer.matchWithKey(root, "none", true), TRACE_NO_MATCH);
    // Without applying, the read stays in the tree, so checkAllConstraints still finds a symbol to
    // match.
    EXPECT_EQ(constrainer.matchWithKey(root, "b_data", false), TRACE_MATCHED);
    EXPECT_EQ(tree(root), "$0:1");
    // Keys are tried in order: the first that matches names the placeholder.
    EXPECT_EQ(constrainer.checkAllConstraints(root), TRACE_MATCHED);
    EXPECT_EQ(tree(root), "<a_trigger>");
    // A later constraint under the same key replaces the earlier one.
    constrainer.addConstraint("a_trigger", UTDL_KIND_WRITE, nullptr);
    UtdlCondition* write = parse(":t = $write 1");
    EXPECT_EQ(constrainer.checkAllConstraints(write), TRACE_MATCHED);
    EXPECT_EQ(tree(write), "<a_trigger>");
}

TEST_F(TraceConstrainerTest, DeepTreesAreReportedNotRecursedInto) {
    constrainer.addConstraint("trigger", UTDL_KIND_READ, nullptr);
    std::string text = ":t = on";
    for (int i = 0; i < 5000; ++i) text += " & off";
    // Chains group to the left, so the 5001 operators make a tree about that deep, which goes past
    // the bound and is answered with an error.
    EXPECT_EQ(constrainer.evaluate(parse(text + " & $read 1")), TRACE_MATCH_ERROR);
    EXPECT_TRUE(TraceConstrainer::errorReported());

    // A tree within the bound evaluates normally.
    TraceConstrainer fresh(nullptr);
    fresh.addConstraint("trigger", UTDL_KIND_READ, nullptr);
    std::string small = ":t = on";
    for (int i = 0; i < 500; ++i) small += " & off";
    UtdlCondition* root = parse(small + " & $read 1");
    EXPECT_EQ(fresh.evaluate(root), TRACE_NO_MATCH);
    // The last operand is the root's right child, so it is replaced although 500 levels hang on
    // the left. The bound therefore lies somewhere between the two depths tried here.
    EXPECT_EQ(tree(root->right), "<trigger>");
    // Building fresh cleared the flag that the deep tree had set, so false here means that the
    // smaller tree reported nothing.
    EXPECT_FALSE(TraceConstrainer::errorReported());
}

}  // namespace
