// Small records of the trace-data definitions shared with the trace
// tools: name records, text pairs and named values with their arrays, the
// instruction counters' log text, a tree of records written to and read
// from a ByteBuffer, and source-path remapping. Nothing here keeps state;
// each object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ByteBuffer;

struct TraceNameRecord {
    std::string texts[3];
    uint8_t flag = 0;
    int32_t first = 15;
    int32_t second = 15;
};

struct TraceTextPair {
    std::string text;
    int64_t value = 0;
};

struct alignas(8) TraceNamedRecord {
    std::string name;
    uint64_t value = 0;
    int16_t tag = -1;
    int16_t spare16 = 0;
    int32_t spare32 = 0;
};

// How an array grows: by one element per append, or from an initial
// capacity doubling; limit (0: none) is the count at which appends are
// refused.
struct TraceArrayGrowth {
    size_t initial;  // 0: grow by one
    size_t limit;
};

// An array of deep copies that grows as its growth rule says.
template <typename T>
class TraceArray {
public:
    explicit TraceArray(TraceArrayGrowth growth) : growth_(growth) {}

    // Appends a copy; false when the array is at its limit.
    bool append(const T& item) {
        if (growth_.limit && items_.size() >= growth_.limit) return false;
        if (items_.size() == items_.capacity()) {
            size_t capacity = growth_.initial == 0 ? items_.size() + 1
                              : items_.empty()     ? growth_.initial
                                                   : items_.capacity() * 2;
            items_.reserve(capacity);
        }
        items_.push_back(item);
        return true;
    }
    size_t size() const { return items_.size(); }
    size_t capacity() const { return items_.capacity(); }
    const T& operator[](size_t i) const { return items_[i]; }

private:
    TraceArrayGrowth growth_;
    std::vector<T> items_;
};

constexpr TraceArrayGrowth TRACE_GROW_BY_ONE{0, 0};
constexpr TraceArrayGrowth TRACE_NAMED_RECORD_GROWTH{5, 500000};
constexpr TraceArrayGrowth TRACE_TEXT_PAIR_LIST_GROWTH{5, 0};

using TraceNameRecordArray = TraceArray<TraceNameRecord>;  // TRACE_GROW_BY_ONE
using TraceTextPairArray = TraceArray<TraceTextPair>;      // TRACE_GROW_BY_ONE
using TraceNamedRecordArray = TraceArray<TraceNamedRecord>;  // TRACE_NAMED_RECORD_GROWTH
using TraceTextPairList = TraceArray<TraceTextPair>;       // TRACE_TEXT_PAIR_LIST_GROWTH

// --- Instruction counters.
struct TraceCounters {
    uint64_t instructions = 0;
    uint64_t instructions_16bit = 0;
    uint64_t loads = 0;
    uint64_t stores = 0;
    uint64_t branches = 0;
    uint64_t branches_taken = 0;
};

// "instructions:0x..." and the others, separated by blanks (a new text
// from gen_calloc_hook).
char* trace_counters_text(const TraceCounters& counters);

// --- A tree of records: eight 64-bit words per node and its children.
struct TraceRecordNode {
    TraceRecordNode() = default;
    TraceRecordNode(const TraceRecordNode&) = delete;
    TraceRecordNode& operator=(const TraceRecordNode&) = delete;
    // Frees the subtree without recursion.
    ~TraceRecordNode();

    uint64_t words[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::unique_ptr<TraceRecordNode>> children;
};

// Writes the node's eight words, its number of children, then each child
// the same way.
void trace_record_tree_write(ByteBuffer* out, const TraceRecordNode& root);
// Reads a tree written so; null (and the buffer's read position anywhere)
// when the bytes end early or a child count cannot fit in what is left.
std::unique_ptr<TraceRecordNode> trace_record_tree_read(ByteBuffer* in);

// --- Path remapping.
struct TracePathMapping {
    const char* prefix;
    const char* replacement;
};

// For the first prefix that starts the path and ends at a separator ("/"
// or "\\", in the prefix or next in the path) or at the path's end: 1 and
// *out = the replacement joined to the rest of the path (a new text from
// gen_calloc_hook), with every separator made "/" when the result starts
// with "/" or "~", else "\\". 0 when no prefix matches.
int32_t trace_remap_path(const TracePathMapping* table, size_t count, const char* path, char** out);
