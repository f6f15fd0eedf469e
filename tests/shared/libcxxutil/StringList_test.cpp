/*
 * Tests StringList, a linked list of shared strings with head, tail and count, and StringSet,
 * which owns heap blocks and frees them when it is destroyed. The list cases edit a list and
 * compare a flattened copy from values(), while count and tail get checks of their own because an
 * edit has to keep them in step with the nodes. The set test follows ownership: a block belongs to
 * the set until it is released, and then the test frees it.
 */
#include "shared/libcxxutil/StringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/StringSet.h"

namespace {

std::vector<std::string> values(const StringList& l) {
    std::vector<std::string> out;
    // A null value reads as "" here, so the result cannot tell null from empty.
    for (StringList::Node* n = l.head; n; n = n->next) out.emplace_back(n->value.c_str());
    return out;
}

using Strings = std::vector<std::string>;

TEST(StringList, Split) {
    struct Case {
        int line;
        const char* separators;
        const char* text;
        Strings expected;
    };
    const Case cases[] = {
        {__LINE__, " ,", ",a,,b c,", {"a", "b", "c"}},
        {__LINE__, " ,", "", {}},
        {__LINE__, "", "a b", {"a b"}},
        {__LINE__, ";", "one", {"one"}},
        {__LINE__, ";", ";;", {}},
        {__LINE__, ";", "x;y", {"x", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StringList l;
        // An item already in the list shows that split appends and does not replace.
        l.append("keep");
        l.split(c.separators, c.text);
        Strings expected = c.expected;
        expected.insert(expected.begin(), "keep");
        EXPECT_EQ(values(l), expected);
        EXPECT_EQ(l.count, static_cast<int>(expected.size()));
    }
}

TEST(StringList, Join) {
    struct Case {
        int line;
        Strings items;
        const char* sep;
        const char* initial;
        const char* expected;
    };
    const Case cases[] = {
        {__LINE__, {"a", "b"}, ",", nullptr, "a,b"},
        {__LINE__, {"a", "b"}, ",", "x", "x,a,b"},
        {__LINE__, {"a", "b"}, nullptr, "x", "xab"},
        {__LINE__, {"a"}, ", ", "", "a"},
        {__LINE__, {}, ",", "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StringList l;
        for (const std::string& s : c.items) l.append(s.c_str());
        SharedString out(c.initial);
        // The separator goes before a value whenever out already holds text: "x" with a and b
        // gives "x,a,b", but an empty out gives "a" with nothing in front.
        l.join(c.sep, &out);
        EXPECT_STREQ(out.c_str(), c.expected);
    }
    StringList l;
    l.append("a");
    l.join(",", nullptr);

    // Split undoes join when no value holds a separator.
    StringList parts;
    parts.split(":", "usr:local:bin");
    SharedString joined;
    parts.join(":", &joined);
    EXPECT_STREQ(joined.c_str(), "usr:local:bin");
}

TEST(StringList, SortUniqueAndEquality) {
    StringList l;
    for (const char* s : {"b", "a", "b"}) l.append(s);
    // The second flag drops equal values, leaving 2 of the 3 nodes, and tail and count must
    // follow.
    l.sort(false, true, StringList::compareText);
    EXPECT_EQ(values(l), (Strings{"a", "b"}));
    EXPECT_EQ(l.tail->value, "b");
    EXPECT_EQ(l.count, 2);

    StringList m;
    for (const char* s : {"c", "B", "a", "B"}) m.append(s);
    m.sort(true, false, StringList::compareText);
    // Text order goes by character code, so 'B' (66) comes before 'a' (97).
    EXPECT_EQ(values(m), (Strings{"B", "B", "a", "c"}));
    StringList copy(m);
    EXPECT_TRUE(copy == m);
    copy.removeLast();
    EXPECT_FALSE(copy == m);
}

TEST(StringList, EditsByText) {
    StringList l;
    l.append("x");
    l.append("");
    l.append(SharedString());
    l.appendConcat("a", nullptr, "b");
    l.prependConcat("p", "q");
    l.prepend("first");
    l.insertBefore(l.tail, "mid");
    EXPECT_EQ(values(l), (Strings{"first", "pq", "x", "", "", "mid", "ab"}));
    // A null argument also matches the empty value, so both blank nodes go.
    l.removeAll(static_cast<const char*>(nullptr));
    EXPECT_EQ(values(l), (Strings{"first", "pq", "x", "mid", "ab"}));
    EXPECT_EQ(l.find("x"), l.head->next->next);
    EXPECT_EQ(l.find(SharedString("zz")), nullptr);
    // The argument lives in the node being removed, so it must not be read once that node is gone.
    l.removeAll(l.head->value);
    EXPECT_EQ(values(l), (Strings{"pq", "x", "mid", "ab"}));

    StringList drop;
    drop.append("x");
    drop.append("ab");
    l.removeAllIn(&drop);
    l.removeAllIn(nullptr);
    EXPECT_EQ(values(l), (Strings{"pq", "mid"}));
    // The source is the list itself: copying has to stop at the old last node, or it would chase
    // its own new nodes without end.
    l.appendAll(&l);
    EXPECT_EQ(values(l), (Strings{"pq", "mid", "pq", "mid"}));

    StringList* clone = StringList::clone(&l);
    EXPECT_TRUE(*clone == l);
    delete clone;
    EXPECT_EQ(StringList::clone(nullptr), nullptr);
    l.assign(&drop);
    EXPECT_EQ(values(l), (Strings{"x", "ab"}));
    l.removeLast();
    l.removeLast();
    l.removeLast();
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.head, nullptr);
}

TEST(StringSet, FreesOnceAndReleases) {
    // Leak and double-free checks come from the sanitizer build.
    char* kept = nullptr;
    {
        StringSet set;
        char* s = set.insert(gen_strdup("one"));
        // Inserting the same pointer again returns it and keeps one entry; a second entry would be
        // freed twice.
        EXPECT_EQ(set.insert(s), s);
        EXPECT_EQ(set.size(), 1u);
        EXPECT_EQ(set.insert(static_cast<char*>(nullptr)), nullptr);
        kept = set.insert(gen_strdup("two"));
        set.release(kept);
        set.release(nullptr);
        EXPECT_FALSE(set.contains(kept));

        char** array = static_cast<char**>(gen_calloc_hook(3, sizeof(char*)));
        array[0] = gen_strdup("a");
        array[1] = gen_strdup("b");
        // With -1 the array is read up to its null entry, the zeroed third slot. The set takes the
        // array itself as well: "one", "a", "b" and the array make 4, since "two" was released.
        set.insertAll(array, -1);
        EXPECT_EQ(set.size(), 4u);
        set.insertAll(static_cast<char**>(nullptr), 2);
    }
    EXPECT_STREQ(kept, "two");
    gen_free_hook(kept);

    char* forgotten = gen_strdup("f");
    {
        StringSet set;
        set.insert(forgotten);
        set.releaseAll();
    }
    gen_free_hook(forgotten);
}

}  // namespace
