// Target-memory window cache under the QIPC channel.
//
// Keeps block-aligned copies ("lines") of the channel's two windows in
// target memory: the read window (the agent's ring, only read here) and the
// write window (our ring, only written here). Read lines load on demand;
// writes collect in a queue of at most 8 pending write-backs that go out in
// queue order, with ordering marks that keep message data ahead of the
// words that publish it. The first failing target access becomes a sticky
// error: from then on nothing more is read or written, map entries answer a
// scratch block and access_ok answers false.
//
// The cache reaches target memory only through its host table, which the
// back end supplies; its read and write entries are the whole interface to
// the target. One thread uses a cache. The creator owns it; it is freed by
// the access table's destroy entry (unless kept) or by qipc_cache_free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "probe/qipc_access.h"

// Host table; every entry takes the context first and every entry is
// optional. Absent allocation entries fall back to the process allocator,
// an absent buffer_data means a buffer handle is its bytes, and absent read
// or write entries fail every access.
struct qipc_cache_host {
    void* context;
    void (*closed)(void* context);
    void (*notify)(void* context);
    void (*wait)(void* context);
    bool (*access_check)(void* context);
    // 0 on success.
    int (*read)(void* context, uint64_t address, void* buffer, uint32_t bytes);
    int (*write)(void* context, uint64_t address, void* buffer, uint32_t bytes);
    void* (*allocate)(void* context, size_t count, size_t size);
    void (*free)(void* context, void* block);
    void* (*allocate_buffer)(void* context, size_t bytes);
    void (*free_buffer)(void* context, void* buffer);
    uint8_t* (*buffer_data)(void* context, void* buffer);
    // Largest single transfer in bytes (0: no limit of its own).
    uint32_t limit_unused0;
    uint32_t read_limit;
    uint32_t limit_unused2;
    uint32_t write_limit;
};

enum : uint8_t {
    QIPC_WINDOW_NONE = 0,
    QIPC_WINDOW_READ = 1,
    QIPC_WINDOW_WRITE = 2,
};

enum : uint8_t {
    QIPC_LINE_VALID = 1,
    QIPC_LINE_QUEUED = 2,
    QIPC_LINE_PINNED = 4,
    QIPC_LINE_KEPT = 8,
};

enum : uint16_t {
    QIPC_CACHE_KEPT = 1,  // survives the channel's destroy
};

constexpr uint32_t QIPC_CACHE_QUEUE_LENGTH = 8;

struct qipc_cache_line {
    uint8_t window;
    uint8_t area_class;
    uint8_t state;
    uint8_t age;
    uint32_t first;  // block number in the window
    uint32_t count;  // blocks held
    void* buffer;    // host buffer handle of capacity * 64 bytes
    uint32_t capacity;
};

struct qipc_cache_queue_entry {
    qipc_cache_line* line;
    uint8_t marked;     // classes marked on this entry
    uint8_t protected_classes;  // classes that must not overtake it
};

struct qipc_cache {
    qipc_cache_host host;
    uint64_t read_address;
    uint64_t write_address;
    uint32_t read_blocks;
    uint32_t write_blocks;
    qipc_result error;
    uint16_t flags;
    uint8_t block_shift;
    uint8_t lines_per_window;
    uint8_t line_count;
    uint8_t clock;
    qipc_cache_line* lines;
    uint8_t* scratch;
    qipc_cache_queue_entry queue[QIPC_CACHE_QUEUE_LENGTH];
    uint32_t queued;
    qipc_access_ops ops;
};

// Sizes are in bytes; window sizes are cut down to whole blocks.
qipc_result qipc_cache_create(const qipc_cache_host* host, uint64_t read_address, uint64_t read_size,
                              uint64_t write_address, uint64_t write_size, uint64_t cache_bytes,
                              qipc_cache** out);
// Queued write-backs are not written.
void qipc_cache_free(qipc_cache* cache);
const qipc_access_ops* qipc_cache_access_ops(qipc_cache* cache);
// Answers the sticky error and clears it.
qipc_result qipc_cache_take_error(qipc_cache* cache);
