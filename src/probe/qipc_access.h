// Result codes of the QIPC channel and its window cache, and the access
// table through which the channel reaches the two rings in target memory.
//
// Block numbers count 64-byte blocks from the start of a window. Area
// classes (bit set): 1 the read words of a ring header (block 1), 2 the
// write words (block 0), 4 the message slots (block 2 and up).
#pragma once

#include <cstddef>
#include <cstdint>

enum qipc_result : uint32_t {
    QIPC_OK = 0,
    QIPC_ERR_ARGUMENT = 0x30000,
    QIPC_ERR_TOO_BIG = 0x30001,
    QIPC_ERR_FULL = 0x30002,
    QIPC_ERR_EMPTY = 0x30003,
    QIPC_ERR_NO_MEMORY = 0x30004,
    QIPC_ERR_BUFFER_SMALL = 0x30007,
    QIPC_ERR_NOT_UP = 0x30008,
    QIPC_ERR_MODE = 0x30009,
    QIPC_ERR_UNSUPPORTED = 0x3000a,
    QIPC_ERR_THRESHOLD = 0x3000b,
    QIPC_ERR_NOTHING_RESERVED = 0x3000d,
    QIPC_ERR_ACCESS = 0x3000e,
};

enum : uint32_t {
    QIPC_CLASS_READ_WORDS = 1,
    QIPC_CLASS_WRITE_WORDS = 2,
    QIPC_CLASS_SLOTS = 4,
};

constexpr uint32_t QIPC_BLOCK_BYTES = 64;

// Every entry takes the table's context first. Pointers answered by the map
// entries are good for 64 bytes (one block) at least, and only until the
// next unpin or lookup that may replace the line.
struct qipc_access_ops {
    void (*destroy)(void* context);
    void (*notify)(void* context);
    void (*wait)(void* context);
    void* context;
    void (*unpin_all_and_drop)(void* context, uint32_t ignored, uint32_t area_class);
    void (*unpin_all)(void* context);
    void (*unpin_all_flush_and_drop)(void* context, uint32_t flush_class, uint32_t drop_class);
    void (*order)(void* context, uint32_t marked, uint32_t protected_classes);
    void (*unpin_and_drop)(void* context, uint32_t area_class);
    void (*unpin_and_flush)(void* context, uint32_t area_class);
    uint8_t* (*map_read)(void* context, uint32_t area_class, uint32_t block, uint32_t count);
    uint8_t* (*map_write)(void* context, uint32_t area_class, uint32_t block);
    uint8_t* (*keep_write)(void* context, uint32_t area_class, uint32_t block);
    void (*copy_in)(void* context, uint32_t area_class, uint32_t block, const void* source, size_t bytes);
    void (*copy_out)(void* context, uint32_t area_class, uint32_t block, void* destination, size_t bytes,
                     uint32_t blocks);
    void (*after_receive_in_place)(void* context);
    void (*on_reserve)(void* context);
    bool (*access_ok)(void* context);
    void (*pass_begin)(void* context);
};
