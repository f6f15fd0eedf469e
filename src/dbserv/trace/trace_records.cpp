/*
 * Turns trace data into other forms: counters become one line of log text, a record tree becomes a
 * flat run of bytes in a ByteBuffer and is rebuilt from it, and a source path gets a new prefix.
 * Writing, reading and freeing a tree each keep their own stack in a vector, so a deep tree costs
 * heap memory and not call stack. Writer and reader must agree on the node layout and on parents
 * coming before their children.
 */
#include "dbserv/trace/trace_records.h"

#include <cstring>

#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/ByteBuffer.h"
#include "shared/libcxxutil/gen_asprintf.h"

namespace {

// Eight words and the child count, all 4-aligned.
constexpr int kNodeBytes = 8 * 8 + 4;

bool is_separator(char c) { return c == '/' || c == '\\'; }

int remaining(const ByteBuffer* in) { return in->writeOffset() - in->readOffset(); }

}  // namespace

char* trace_counters_text(const TraceCounters& c) {
    return gen_asprintf("instructions:0x%I64x instructions_16bit:0x%I64x loads:0x%I64x stores:0x%I64x "
                        "branches:0x%I64x branches_taken:0x%I64x",
                        c.instructions, c.instructions_16bit, c.loads, c.stores, c.branches, c.branches_taken);
}

TraceRecordNode::~TraceRecordNode() {
    std::vector<std::unique_ptr<TraceRecordNode>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<TraceRecordNode> node = std::move(pending.back());
        pending.pop_back();
        // The children move out before the node dies at the end of this pass, so its own
        // destructor finds an empty vector and nesting stays one level deep.
        for (auto& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

void trace_record_tree_write(ByteBuffer* out, const TraceRecordNode& root) {
    std::vector<const TraceRecordNode*> pending{&root};
    while (!pending.empty()) {
        const TraceRecordNode* node = pending.back();
        pending.pop_back();
        for (uint64_t word : node->words) out->putU64(word);
        out->putU32(static_cast<uint32_t>(node->children.size()));
        // Pushed in reverse because the stack gives back the last entry first: for children A and
        // B, A and its whole subtree are written before B.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) pending.push_back(it->get());
    }
}

std::unique_ptr<TraceRecordNode> trace_record_tree_read(ByteBuffer* in) {
    // Each entry: a node whose children are still being read, and how many
    // of them are left.
    struct Open {
        TraceRecordNode* node;
        uint32_t left;
    };
    auto read_node = [in](uint32_t* count) -> std::unique_ptr<TraceRecordNode> {
        if (remaining(in) < kNodeBytes) return nullptr;
        auto node = std::make_unique<TraceRecordNode>();
        for (uint64_t& word : node->words) word = in->getU64();
        *count = in->getU32();
        // Every child takes a node's bytes at least.
        if (*count > static_cast<uint32_t>(remaining(in) / kNodeBytes)) return nullptr;
        // The check above bounds this reservation: with 140 bytes left a count of 2 passes (140 /
        // 68 = 2), while 3 is refused before memory is requested.
        node->children.reserve(*count);
        return node;
    };
    uint32_t count = 0;
    std::unique_ptr<TraceRecordNode> root = read_node(&count);
    if (!root) return nullptr;
    std::vector<Open> open{{root.get(), count}};
    while (!open.empty()) {
        if (open.back().left == 0) {
            open.pop_back();
            continue;
        }
        // Must come before the push below, after which open.back() is the child's entry.
        --open.back().left;
        std::unique_ptr<TraceRecordNode> child = read_node(&count);
        if (!child) return nullptr;
        TraceRecordNode* parent = open.back().node;
        parent->children.push_back(std::move(child));
        // The raw pointer stays valid while vectors grow, since they move the owning pointers and
        // not the nodes.
        open.push_back({parent->children.back().get(), count});
    }
    return root;
}

int32_t trace_remap_path(const TracePathMapping* table, size_t count, const char* path, char** out) {
    *out = nullptr;
    if (!path) return 0;
    for (size_t i = 0; i < count; ++i) {
        const char* prefix = table[i].prefix;
        const char* replacement = table[i].replacement ? table[i].replacement : "";
        size_t length = prefix ? std::strlen(prefix) : 0;
        if (length == 0 || std::strncmp(path, prefix, length) != 0) continue;
        const char* rest = path + length;
        // Prefix "/src" takes "/src/a.c" and "/src" itself but not "/srcold/a.c"; prefix "/src/"
        // has already ended at a separator.
        if (!is_separator(prefix[length - 1]) && *rest && !is_separator(*rest)) continue;
        while (is_separator(*rest)) ++rest;
        size_t n = std::strlen(replacement);
        char* joined = n > 0 && is_separator(replacement[n - 1]) ? gen_strcat2(replacement, rest)
                                                                  : gen_path_join(replacement, rest);
        // Replacement "D:\w\" and rest "a/b.c" join to "D:\w\a/b.c", which starts with neither "/"
        // nor "~" and so becomes "D:\w\a\b.c".
        char from = joined[0] == '/' || joined[0] == '~' ? '\\' : '/';
        char to = from == '\\' ? '/' : '\\';
        for (char* p = joined; *p; ++p) {
            if (*p == from) *p = to;
        }
        *out = joined;
        return 1;
    }
    return 0;
}
