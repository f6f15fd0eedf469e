// The model-daemon protocol's bytes: frame headers, request payloads and
// the decoding of reply payloads.
//
// Every integer wider than a byte is little-endian and unsigned; addresses
// are 64-bit; names are NUL-terminated ASCII. A frame is the start byte
// 0x01, the payload length (32 bits, the header not counted) and the
// payload. A request payload starts with the 32-bit command code; a reply
// payload has its status at byte 0 (0 success) and the command's data from
// byte 6. Reply payloads come from the daemon and are checked here before
// anything is taken from them. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t CADI_START_BYTE = 0x01;
inline constexpr uint8_t CADI_DISCONNECT_BYTE = 0x02;
inline constexpr uint32_t CADI_HEADER_SIZE = 5;
// Offset of the command's data in a reply payload.
inline constexpr uint32_t CADI_REPLY_DATA = 6;
// The reply status of a request for an address where the core has no
// memory (or of an unknown memory space).
inline constexpr uint32_t CADI_STATUS_NO_MEMORY = 4;

// Command codes: the first four bytes of every request payload.
enum : uint32_t {
    CADI_CMD_MEM_READ = 16,
    CADI_CMD_MEM_WRITE = 17,
    CADI_CMD_REG_READ = 18,
    CADI_CMD_REG_WRITE = 19,
    CADI_CMD_REG_IDS = 20,
    CADI_CMD_SINGLESTEP = 32,
    CADI_CMD_RUN = 34,
    CADI_CMD_HALT = 36,
    CADI_CMD_SWBP_SET = 48,
    CADI_CMD_SWBP_CLEAR = 49,
    CADI_CMD_STATUS = 64,
    CADI_CMD_RESET = 65,
    CADI_CMD_TRANSLATE_ADDRESS = 80,
    CADI_CMD_CPU_LIST = 96,
    CADI_CMD_VERSION = 97,
    CADI_CMD_CACHE_INFO = 112,
};

// The command's name in words ("status", "memory read"), for messages;
// "unknown" for a code that is none of the above.
const char* cadi_command_name(uint32_t command);

// One core of the daemon's CPU list. name is owned (gen_free_hook).
struct cadi_cpu_entry {
    uint32_t id;               // the daemon's own id, not the core's position
    uint32_t register_groups;
    uint32_t memory_spaces;
    char* name;
};

// One register of a register group. name is owned, blanks made '_'.
struct cadi_reg_entry {
    uint32_t group;  // as requested
    uint32_t index;  // within the group
    uint8_t width;   // size in bytes
    char* name;
};

struct cadi_cache_params {
    uint16_t line_size;
    uint16_t tag_bits;
    uint16_t associativity;
    uint8_t write_through;
};

// A request payload: the command code, then fields appended in order.
// The fixed part of every request fits; longer data go in a buffer of the
// caller's own after these bytes.
struct cadi_request {
    uint8_t bytes[32];
    uint32_t size;

    explicit cadi_request(uint32_t command) : bytes{}, size(0) { u32(command); }
    cadi_request& u8(uint8_t v);
    cadi_request& u32(uint32_t v);
    cadi_request& u64(uint64_t v);
};

// The 5 header bytes of a frame with a payload of length bytes.
void cadi_put_header(uint8_t out[CADI_HEADER_SIZE], uint32_t length);
// The payload length of a frame header, whatever its start byte.
uint32_t cadi_header_length(const uint8_t header[CADI_HEADER_SIZE]);

// A little-endian field of width bytes (1, 2, 4 or 8) at data offset
// (counted from byte 6) of a reply payload of size bytes: true and *value
// when the reply holds it; false (and *value 0) when it ends before.
bool cadi_reply_field(const uint8_t* reply, uint32_t size, uint32_t offset, uint32_t width, uint64_t* value);

// Copies the data of a memory-read reply into buffer (capacity bytes);
// data beyond capacity are cut. Answers the bytes copied.
uint32_t cadi_take_memory(const uint8_t* reply, uint32_t size, void* buffer, uint32_t capacity);
// Copies the 64-bit values of a register-read reply into values (room for
// capacity of them); values beyond capacity are cut. Answers the count
// copied.
uint32_t cadi_take_registers(const uint8_t* reply, uint32_t size, uint64_t* values, uint32_t capacity);

enum cadi_decode_result {
    CADI_DECODED = 0,
    CADI_DECODE_TRUNCATED,     // the reply ends inside the count or a record
    CADI_DECODE_NO_LIST,       // the list's one allocation failed
    CADI_DECODE_NO_NAME,       // a name could not be copied; *failed_at says which
};

// The CPU list of a command-96 reply: a new array of *count entries (none
// for a count of 0), released with cadi_free_cpu_list. On failure nothing
// is left allocated and *entries is NULL; *count is the reply's count
// after CADI_DECODE_NO_LIST, else 0.
cadi_decode_result cadi_decode_cpu_list(const uint8_t* reply, uint32_t size, cadi_cpu_entry** entries,
                                        uint32_t* count, uint32_t* failed_at);
// The registers of a command-20 reply, each given group; as above.
cadi_decode_result cadi_decode_reg_ids(const uint8_t* reply, uint32_t size, uint32_t group,
                                       cadi_reg_entry** entries, uint32_t* count, uint32_t* failed_at);
void cadi_free_cpu_list(cadi_cpu_entry* entries, uint32_t count);
void cadi_free_reg_ids(cadi_reg_entry* entries, uint32_t count);
