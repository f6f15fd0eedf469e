/*
 * Exercises PtrList, a doubly linked list whose nodes carry their value inside them, with ints,
 * pointers and a small struct as values. After a change the tests read the values back in order,
 * and many also check the links, the two ends and the count. Tables of cases cover the positions
 * where the ends move. The value type is known only to the caller, so each list is read with the
 * type it was filled with.
 */
#include "shared/libcxxutil/PtrList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Reads each payload as an int, so it fits only lists filled with ints.
std::vector<int> ints(const PtrList& l) {
    std::vector<int> out;
    for (PtrList::Node* n = l.head; n; n = n->next) out.push_back(PtrList::value<int>(n));
    return out;
}

// Walks both chains and checks them against the header.
void expect_consistent(const PtrList& l) {
    int forward = 0;
    PtrList::Node* last = nullptr;
    for (PtrList::Node* n = l.head; n; n = n->next) {
        // The previous link must name the node just passed, or null at the head, so one forward
        // walk checks the backward chain as well.
        EXPECT_EQ(n->prev, last);
        last = n;
        ++forward;
    }
    // For an empty list last is still null, so the tail must be null too.
    EXPECT_EQ(last, l.tail);
    EXPECT_EQ(forward, l.count);
}

class IntList : public ::testing::Test {
protected:
    // Runs after each test of the fixture, so a test body may leave values in these two lists.
    // Lists made locally are cleared by the tests themselves.
    void TearDown() override {
        list.clearInts();
        other.clearInts();
    }
    // Only appends; a caller that needs exactly these values clears the list first.
    void fill(PtrList& l, std::initializer_list<int> values) {
        for (int v : values) l.appendInt(v);
    }
    PtrList list;
    PtrList other;
};

TEST_F(IntList, EraseKeepsEndsConsistent) {
    struct Case {
        // The source line of the row, used to name the failing case in the trace.
        int line;
        int erase_index;
        std::vector<int> expected;
    };
    // One row each for the head, a middle node and the tail.
    const Case cases[] = {
        {__LINE__, 0, {2, 3}},
        {__LINE__, 1, {1, 3}},
        {__LINE__, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        list.clear();
        fill(list, {1, 2, 3});
        PtrList::Node* n = list.head;
        for (int i = 0; i < c.erase_index; ++i) n = n->next;
        // Fetched before the erase, since n may not be read afterwards. For the tail it is null,
        // and erase must return null as well.
        PtrList::Node* following = n->next;
        EXPECT_EQ(list.erase(n), following);
        EXPECT_EQ(ints(list), c.expected);
        expect_consistent(list);
    }
    // Erasing the only node changes both ends at once.
    list.clear();
    list.appendInt(9);
    list.erase(list.head);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
}

TEST_F(IntList, InsertPrependPop) {
    fill(list, {2});
    // A null position means the end, so this appends. The new payload is set to 3 afterwards; the
    // nodes inserted further down keep their initial 0.
    list.insertBefore(nullptr, PtrList::newNode(sizeof(int)));
    PtrList::value<int>(list.tail) = 3;
    list.prependInt(1);
    list.insertBefore(list.head, PtrList::newNode(sizeof(int)));
    EXPECT_EQ(ints(list), (std::vector<int>{0, 1, 2, 3}));
    list.insertBefore(list.tail, PtrList::newNode(sizeof(int)));
    EXPECT_EQ(ints(list), (std::vector<int>{0, 1, 2, 0, 3}));
    expect_consistent(list);
    EXPECT_EQ(list.popFront(), 0);
    EXPECT_EQ(list.popFront(), 1);
    EXPECT_EQ(list.count, 3);
    list.clear();
    // An empty list also answers 0, the same as popping a stored 0, so only the count tells the
    // two apart.
    EXPECT_EQ(list.popFront(), 0);
}

TEST_F(IntList, Splice) {
    struct Case {
        int line;
        std::vector<int> receiver;
        int position;  // index in receiver, -1 for none
        std::vector<int> expected;
    };
    const Case cases[] = {
        {__LINE__, {}, -1, {7, 8}},
        {__LINE__, {1, 2}, -1, {1, 2, 7, 8}},
        {__LINE__, {1, 2}, 0, {7, 8, 1, 2}},
        {__LINE__, {1, 2, 3}, 2, {1, 2, 7, 8, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        list.clear();
        for (int v : c.receiver) list.appendInt(v);
        // Filled again in each round, because the splice empties it.
        fill(other, {7, 8});
        // For position -1 the loop does not advance and null is passed below, which joins the
        // values at the end.
        PtrList::Node* position = list.head;
        for (int i = 0; i < c.position; ++i) position = position->next;
        EXPECT_EQ(list.splice(c.position < 0 ? nullptr : position, &other), &other);
        EXPECT_EQ(ints(list), c.expected);
        expect_consistent(list);
        EXPECT_EQ(other.count, 0);
        EXPECT_EQ(other.head, nullptr);
    }
    // An empty list moves nothing.
    list.splice(list.head, &other);
    // The receiver still holds the result of the last row.
    EXPECT_EQ(ints(list), (std::vector<int>{1, 2, 7, 8, 3}));
}

// Orders records by their first field only.
struct Pair {
    int key;
    int tag;
};
int by_key(void*, const void* a, const void* b) {
    // The arguments point at node pointers, as in sorting an array of them, so they are
    // dereferenced once before the value is read.
    const Pair& x = PtrList::value<Pair>(*static_cast<PtrList::Node* const*>(a));
    const Pair& y = PtrList::value<Pair>(*static_cast<PtrList::Node* const*>(b));
    return x.key - y.key;
}

TEST_F(IntList, SortReverseUniqueRemove) {
    PtrList pairs;
    for (Pair p : {Pair{1, 0}, Pair{0, 1}, Pair{1, 2}, Pair{0, 3}}) pairs.appendValue(p);
    pairs.sort(true, nullptr, by_key);
    std::vector<int> tags;
    for (PtrList::Node* n = pairs.head; n; n = n->next) tags.push_back(PtrList::value<Pair>(n).tag);
    // Equal keys keep the order of insertion: key 0 has tags 1 and 3, key 1 has tags 0 and 2.
    EXPECT_EQ(tags, (std::vector<int>{1, 3, 0, 2}));
    expect_consistent(pairs);
    pairs.clear();

    fill(list, {3, 1, 2, 2, 1});
    list.sort(false, nullptr, PtrList::compareValues);
    EXPECT_EQ(ints(list), (std::vector<int>{1, 1, 2, 2, 3}));
    // The list was sorted first, so equal values stand next to each other.
    list.unique();
    EXPECT_EQ(ints(list), (std::vector<int>{1, 2, 3}));
    list.reverse();
    EXPECT_EQ(ints(list), (std::vector<int>{3, 2, 1}));
    expect_consistent(list);
    // The comparison travels as the context argument and compareWith calls it. The unary plus
    // turns the lambda into a plain function pointer, which the cast needs. It sorts downwards, so
    // 3, 2, 1 stays as it is, while an ascending order would turn it round.
    list.sort(false, reinterpret_cast<void*>(+[](uint64_t a, uint64_t b) { return static_cast<int>(b) - static_cast<int>(a); }),
              PtrList::compareWith);
    EXPECT_EQ(ints(list), (std::vector<int>{3, 2, 1}));
}

TEST(PtrListPointers, FindRemoveAndCopies) {
    int a = 0;
    int b = 0;
    PtrList l;
    l.appendPointer(&a);
    l.appendPointer(&b);
    l.appendPointer(&a);
    l.prependPointer(&b);
    // The list is b, a, b, a, and the search returns the first match.
    EXPECT_EQ(l.find(&a), l.head->next);
    // Removes every match, which leaves b, b.
    l.remove(&a);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(l.find(&a), nullptr);
    PtrList copy;
    copy.assign(&l);
    // Appending a list to itself must stop at the old end: 2 nodes become 4, not an endless chain.
    copy.appendAll(&copy);
    EXPECT_EQ(copy.count, 4);
    EXPECT_EQ(PtrList::value<int*>(copy.tail), &b);
    auto is_b = [](PtrList::Node* n, void* arg) { return PtrList::value<void*>(n) == arg; };
    EXPECT_EQ(copy.findIf(is_b, &b), copy.head);
    // The end of the range is not erased: of 4 nodes the first 3 go and the tail remains.
    copy.eraseRange(copy.head, copy.tail);
    EXPECT_EQ(copy.count, 1);
    copy.clear();
    l.clear();

    PtrList ints_a;
    PtrList ints_b;
    ints_a.appendInt(5);
    ints_a.appendInt(6);
    ints_b.assignValues(ints_a);
    EXPECT_EQ(ints(ints_b), (std::vector<int>{5, 6}));
    ints_a.clearInts();
    ints_b.clearSockets();
}

}  // namespace
