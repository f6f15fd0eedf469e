/*
 * Turns requests for the model daemon into bytes and takes its replies apart, without I/O or
 * shared state. A request grows field by field behind its command code, and the frame header is
 * written separately from the payload length. Scalars, memory and register values are read from a
 * reply only after its size is checked. Both list decoders share one routine that walks the
 * records twice, first to check them and then to copy them, and differ only in the fixed bytes
 * they pick out.
 */
#include "dbserv/simbridge/cadi_wire.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

// Widths other than 4 and 8 are built from the highest byte down: the bytes 34 12 with width 2
// give 0x12, then 0x1234. The caller has already checked that width bytes are there.
uint64_t load_le(const uint8_t* at, uint32_t width) {
    if (width == 8) return gen_load_le32(at) | static_cast<uint64_t>(gen_load_le32(at + 4)) << 32;
    if (width == 4) return gen_load_le32(at);
    uint64_t v = 0;
    for (uint32_t i = width; i-- > 0;) v = v << 8 | at[i];
    return v;
}

template <typename Entry>
void release_named(Entry* entries, uint32_t count) {
    // After CADI_DECODE_NO_LIST the count can be nonzero while the list is NULL, so the pointer
    // decides, not the count.
    if (!entries) return;
    for (uint32_t i = 0; i < count; ++i) gen_free_hook(entries[i].name);
    gen_free_hook(entries);
}

// Where the records of a list reply start: after the 32-bit count.
constexpr uint32_t kListRecords = CADI_REPLY_DATA + 4;

// One record of a list reply: fixed bytes, then a NUL-terminated name.
// Answers the record's length, or 0 when the reply ends inside it.
uint32_t record_length(const uint8_t* reply, uint32_t size, uint32_t at, uint32_t fixed) {
    // The first test keeps size - at from wrapping below zero. The + 1 demands room for at least
    // the NUL of an empty name.
    if (at > size || size - at < fixed + 1) return 0;
    const void* nul = std::memchr(reply + at + fixed, 0, size - at - fixed);
    if (!nul) return 0;
    // The NUL counts as part of the record: 12 fixed bytes and the name "abc" give 15 + 1 = 16,
    // which is where the next record starts.
    return static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (reply + at)) + 1;
}

// Decodes a list reply into a new array of Entry. Every record is checked
// before anything is allocated, so a count that the reply does not back
// never sizes an allocation. fill(entry, record, name copy) takes one
// record; a name copy that failed is left to the caller as NULL.
template <typename Entry, typename Fill, typename Free>
cadi_decode_result decode_list(const uint8_t* reply, uint32_t size, uint32_t fixed, Entry** entries,
                               uint32_t* count, uint32_t* failed_at, Fill fill, Free release) {
    *entries = nullptr;
    *count = 0;
    *failed_at = 0;
    uint64_t n = 0;
    if (!cadi_reply_field(reply, size, 0, 4, &n)) return CADI_DECODE_TRUNCATED;
    uint32_t at = kListRecords;
    // A huge count cannot keep this loop going: every record takes at least fixed + 1 bytes, so
    // the reply runs out first.
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t len = record_length(reply, size, at, fixed);
        if (len == 0) return CADI_DECODE_TRUNCATED;
        at += len;
    }
    if (n == 0) return CADI_DECODED;
    auto* list = static_cast<Entry*>(gen_calloc_hook(n, sizeof(Entry)));
    if (!list) {
        *count = static_cast<uint32_t>(n);  // for the caller's message
        return CADI_DECODE_NO_LIST;
    }
    at = kListRecords;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t len = record_length(reply, size, at, fixed);
        // The first pass found this name's NUL inside the reply, so the copy cannot run past its
        // end.
        char* name = gen_strdup(reinterpret_cast<const char*>(reply + at + fixed));
        if (!name) {
            // Only the i entries before this one own a name. The release frees those names and the
            // array, and *entries and *count keep their empty values.
            release(list, i);
            *failed_at = i;
            return CADI_DECODE_NO_NAME;
        }
        // From here the entry owns the name copy.
        fill(&list[i], reply + at, name);
        at += len;
    }
    *entries = list;
    *count = static_cast<uint32_t>(n);
    return CADI_DECODED;
}

}  // namespace

// Each append returns the request itself so that calls can be chained. The command code already
// takes 4 of the 32 bytes, which leaves 28 for the fields.
cadi_request& cadi_request::u8(uint8_t v) {
    bytes[size++] = v;
    return *this;
}

cadi_request& cadi_request::u32(uint32_t v) {
    gen_store_le32(bytes + size, v);
    size += 4;
    return *this;
}

cadi_request& cadi_request::u64(uint64_t v) {
    // The low half goes first, matching how load_le joins the two halves.
    gen_store_le32(bytes + size, static_cast<uint32_t>(v));
    gen_store_le32(bytes + size + 4, static_cast<uint32_t>(v >> 32));
    size += 8;
    return *this;
}

void cadi_put_header(uint8_t out[CADI_HEADER_SIZE], uint32_t length) {
    out[0] = CADI_START_BYTE;
    gen_store_le32(out + 1, length);
}

uint32_t cadi_header_length(const uint8_t header[CADI_HEADER_SIZE]) { return gen_load_le32(header + 1); }

bool cadi_reply_field(const uint8_t* reply, uint32_t size, uint32_t offset, uint32_t width, uint64_t* value) {
    *value = 0;
    // The sum is made in 64 bits so that a large offset cannot wrap and pass the check. A 4-byte
    // field at offset 0 needs a reply of at least 10 bytes.
    uint64_t end = uint64_t{CADI_REPLY_DATA} + offset + width;
    if (end > size) return false;
    *value = load_le(reply + CADI_REPLY_DATA + offset, width);
    return true;
}

uint32_t cadi_take_memory(const uint8_t* reply, uint32_t size, void* buffer, uint32_t capacity) {
    // Also guards the subtraction below, which would wrap for a reply shorter than its fixed
    // start.
    if (size <= CADI_REPLY_DATA) return 0;
    uint32_t n = size - CADI_REPLY_DATA;
    if (n > capacity) n = capacity;
    if (n) std::memcpy(buffer, reply + CADI_REPLY_DATA, n);
    return n;
}

uint32_t cadi_take_registers(const uint8_t* reply, uint32_t size, uint64_t* values, uint32_t capacity) {
    if (size <= CADI_REPLY_DATA) return 0;
    // Only whole values count: 20 data bytes give 2 values, and the last 4 bytes are ignored.
    uint32_t n = (size - CADI_REPLY_DATA) / 8;
    if (n > capacity) n = capacity;
    for (uint32_t i = 0; i < n; ++i) values[i] = load_le(reply + CADI_REPLY_DATA + 8 * i, 8);
    return n;
}

cadi_decode_result cadi_decode_cpu_list(const uint8_t* reply, uint32_t size, cadi_cpu_entry** entries,
                                        uint32_t* count, uint32_t* failed_at) {
    // The 12 fixed bytes are the three 32-bit fields read below; the name follows them.
    return decode_list(
        reply, size, 12, entries, count, failed_at,
        [](cadi_cpu_entry* e, const uint8_t* record, char* name) {
            e->id = gen_load_le32(record);
            e->register_groups = gen_load_le32(record + 4);
            e->memory_spaces = gen_load_le32(record + 8);
            e->name = name;
        },
        release_named<cadi_cpu_entry>);
}

cadi_decode_result cadi_decode_reg_ids(const uint8_t* reply, uint32_t size, uint32_t group,
                                       cadi_reg_entry** entries, uint32_t* count, uint32_t* failed_at) {
    // Each record: 4 bytes of the daemon's own, the index, the width.
    return decode_list(
        reply, size, 9, entries, count, failed_at,
        [group](cadi_reg_entry* e, const uint8_t* record, char* name) {
            // The record's group is not read from the reply; the caller's number is stored in
            // every entry.
            e->group = group;
            e->index = gen_load_le32(record + 4);
            e->width = record[8];
            // Changes the entry's own copy in place, one character for one, so the reply stays as
            // it was.
            for (char* c = name; *c; ++c) {
                if (*c == ' ') *c = '_';
            }
            e->name = name;
        },
        release_named<cadi_reg_entry>);
}

void cadi_free_cpu_list(cadi_cpu_entry* entries, uint32_t count) { release_named(entries, count); }

void cadi_free_reg_ids(cadi_reg_entry* entries, uint32_t count) { release_named(entries, count); }

const char* cadi_command_name(uint32_t command) {
    static const struct {
        uint32_t code;
        const char* name;
    } kNames[] = {
        {CADI_CMD_MEM_READ, "memory read"},
        {CADI_CMD_MEM_WRITE, "memory write"},
        {CADI_CMD_REG_READ, "register read"},
        {CADI_CMD_REG_WRITE, "register write"},
        {CADI_CMD_REG_IDS, "register list"},
        {CADI_CMD_SINGLESTEP, "single step"},
        {CADI_CMD_RUN, "run"},
        {CADI_CMD_HALT, "halt"},
        {CADI_CMD_SWBP_SET, "breakpoint set"},
        {CADI_CMD_SWBP_CLEAR, "breakpoint clear"},
        {CADI_CMD_STATUS, "status"},
        {CADI_CMD_RESET, "reset"},
        {CADI_CMD_TRANSLATE_ADDRESS, "address translation"},
        {CADI_CMD_CPU_LIST, "CPU list"},
        {CADI_CMD_VERSION, "version"},
        {CADI_CMD_CACHE_INFO, "cache information"},
    };
    // The text returned is a constant, also for an unknown code, so the caller must not free it
    // and need not test for NULL.
    for (const auto& entry : kNames) {
        if (entry.code == command) return entry.name;
    }
    return "unknown";
}
