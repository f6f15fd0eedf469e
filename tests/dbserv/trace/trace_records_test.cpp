// Record arrays and their growth, the counters' log text, the record tree
// in a ByteBuffer, and source-path remapping.
#include <gtest/gtest.h>

#include "dbserv/trace/trace_records.h"
#include "shared/libcxxutil/ByteBuffer.h"
#include "support/gen_owned.h"

namespace {

// Covers two growth rules: one slot at a time, and a first block of 5 that then doubles.
TEST(TraceRecordsTest, ArraysGrowByTheirRuleAndHoldCopies) {
    TraceNameRecordArray names(TRACE_GROW_BY_ONE);
    TraceNameRecord record;
    EXPECT_EQ(record.first, 15);
    EXPECT_EQ(record.second, 15);
    for (int i = 0; i < 3; ++i) {
        record.texts[0] = "name" + std::to_string(i);
        ASSERT_TRUE(names.append(record));
        // Growing by one leaves no spare slot, so capacity equals size after each append.
        EXPECT_EQ(names.capacity(), names.size());
    }
    // The same record object was appended three times, so a stored reference would now read
    // "changed" in all three places.
    record.texts[0] = "changed";
    EXPECT_EQ(names[2].texts[0], "name2");

    TraceNamedRecordArray named(TRACE_NAMED_RECORD_GROWTH);
    TraceNamedRecord value;
    EXPECT_EQ(value.tag, -1);
    std::vector<size_t> capacities;
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(named.append(value));
        // Notes a capacity only when it differs from the last one seen. Eleven appends pass
        // through 5, 10 and 20, the last step being taken by the eleventh.
        if (capacities.empty() || capacities.back() != named.capacity()) capacities.push_back(named.capacity());
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{5, 10, 20}));

    TraceTextPairList pairs(TRACE_TEXT_PAIR_LIST_GROWTH);
    ASSERT_TRUE(pairs.append(TraceTextPair{"a", 1}));
    EXPECT_EQ(pairs.capacity(), 5u);
}

TEST(TraceRecordsTest, NamedRecordsStopAtTheirLimit) {
    TraceNamedRecordArray named(TRACE_NAMED_RECORD_GROWTH);
    TraceNamedRecord value;
    for (size_t i = 0; i < TRACE_NAMED_RECORD_GROWTH.limit; ++i) ASSERT_TRUE(named.append(value));
    // At the limit append returns false and leaves the size as it was, so callers must check its
    // result.
    EXPECT_FALSE(named.append(value));
    EXPECT_EQ(named.size(), 500000u);
}

TEST(TraceRecordsTest, CountersText) {
    TraceCounters counters{0x10, 0, 0xffffffffffffffffu, 3, 0xab, 1};
    EXPECT_EQ(take(trace_counters_text(counters)),
              "instructions:0x10 instructions_16bit:0x0 loads:0xffffffffffffffff stores:0x3 branches:0xab "
              "branches_taken:0x1");
}

// Fills the eight words with consecutive numbers, so a word tells both its node and its position:
// word 5 of node(300) is 305.
std::unique_ptr<TraceRecordNode> node(uint64_t first) {
    auto made = std::make_unique<TraceRecordNode>();
    for (uint64_t i = 0; i < 8; ++i) made->words[i] = first + i;
    return made;
}

// Node first words in pre-order, with the child counts.
std::string shape(const TraceRecordNode& root) {
    // Recurses once per tree level, so it suits small trees only; the deep-tree test walks its
    // chain with a loop.
    std::string out = std::to_string(root.words[0]) + "(" + std::to_string(root.children.size()) + ")";
    for (const auto& child : root.children) out += " " + shape(*child);
    return out;
}

TEST(TraceRecordsTest, RecordTreesReadBackAsWritten) {
    auto root = node(100);
    root->children.push_back(node(200));
    root->children.push_back(node(300));
    root->children[0]->children.push_back(node(210));
    root->words[7] = 0xfedcba9876543210u;
    ByteBuffer buffer;
    trace_record_tree_write(&buffer, *root);
    // A node takes 68 bytes, eight 64-bit words and a 32-bit child count, and this tree has four
    // nodes.
    EXPECT_EQ(buffer.writeOffset(), 4 * 68);
    std::unique_ptr<TraceRecordNode> back = trace_record_tree_read(&buffer);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(shape(*back), "100(2) 200(1) 210(0) 300(0)");
    EXPECT_EQ(back->words[7], 0xfedcba9876543210u);
    EXPECT_EQ(back->children[1]->words[5], 305u);
}

TEST(TraceRecordsTest, TruncatedOrOverlongTreesAreRefused) {
    auto root = node(1);
    root->children.push_back(node(2));
    ByteBuffer buffer;
    trace_record_tree_write(&buffer, *root);
    // The whole tree is 136 bytes. The cuts leave nothing, part of the root, a complete root whose
    // promised child is absent, part of the child, and all but the last byte.
    for (int cut : {0, 10, 68, 100, 135}) {
        SCOPED_TRACE(cut);
        ByteBuffer part(buffer.begin, cut);
        EXPECT_EQ(trace_record_tree_read(&part), nullptr);
    }
    // A child count far beyond the bytes left.
    ByteBuffer lying;
    for (int i = 0; i < 8; ++i) lying.putU64(0);
    // Completes one well-formed 68-byte node whose count promises children although no bytes
    // follow. The reader must refuse it without trusting the count.
    lying.putU32(0xffffffffu);
    EXPECT_EQ(trace_record_tree_read(&lying), nullptr);
}

// A chain of 100000 single children, where one stack frame per level could exhaust the stack.
// Writing, reading and destroying are each put to the test.
TEST(TraceRecordsTest, DeepTreesNeedNoDeepRecursion) {
    auto root = node(0);
    TraceRecordNode* tip = root.get();
    for (int i = 1; i < 100000; ++i) {
        tip->children.push_back(node(i));
        tip = tip->children.back().get();
    }
    ByteBuffer buffer;
    trace_record_tree_write(&buffer, *root);
    // Destruction counts too: nested unique_ptr members released in the default way would recurse
    // once per level.
    root.reset();
    std::unique_ptr<TraceRecordNode> back = trace_record_tree_read(&buffer);
    ASSERT_NE(back, nullptr);
    int depth = 1;
    for (const TraceRecordNode* n = back.get(); !n->children.empty(); n = n->children[0].get()) ++depth;
    EXPECT_EQ(depth, 100000);
}

// The replacement sets the separator style of the whole result. A drive letter gives backslashes,
// so "E:/b" comes out as "E:\b", while "/home/me/src" turns the backslashes of the tail into
// slashes. A separator at the end of either table text is not doubled or lost. "/build/src" wins
// over the shorter "/build" where both fit.
TEST(TraceRecordsTest, PathRemapping) {
    const TracePathMapping table[] = {
        {"/build/src", "/home/me/src"},
        {"C:\\work", "/mnt/work/"},
        {"/opt/", "D:\\opt"},
        {"/x", "~/y"},
        {"/build", "E:/b"},
    };
    struct Case {
        int line;
        const char* path;
        const char* result;
    } cases[] = {
        {__LINE__, "/build/src/main.c", "/home/me/src/main.c"},
        {__LINE__, "/build/src", "/home/me/src"},
        {__LINE__, "/build/src\\sub\\a.c", "/home/me/src/sub/a.c"},
        // The prefix must end at a separator.
        {__LINE__, "/build/srcs/a.c", "E:\\b\\srcs\\a.c"},
        {__LINE__, "C:\\work\\lib\\b.c", "/mnt/work/lib/b.c"},
        {__LINE__, "/opt/tools/c.h", "D:\\opt\\tools\\c.h"},
        {__LINE__, "/x/z.c", "~/y/z.c"},
        {__LINE__, "/xy/z.c", nullptr},
        {__LINE__, "/other/a.c", nullptr},
        {__LINE__, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* out = nullptr;
        // A match returns 1 and delivers a text; otherwise the result is 0 and no text is
        // expected.
        EXPECT_EQ(trace_remap_path(table, std::size(table), c.path, &out), c.result ? 1 : 0);
        EXPECT_EQ(take(out), opt(c.result));
    }
}

}  // namespace
