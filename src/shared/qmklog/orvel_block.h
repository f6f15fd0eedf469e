// The layout of a thread's log and the core's internal entry points.
//
// The control block is both the in-memory structure and the first 5,816
// bytes of every ".rne" file and of every mapped log file. All integers
// are little-endian. Pointers are raw addresses in the writing process;
// a reader only uses their differences from the start pointer. The record
// area (the ring) follows the block directly in a mapped log and is a
// separate heap block otherwise.
//
// Records are 32-bit words written forwards and read backwards: the last
// word of each is its code, which fixes how the words before it are read
// (see ORVEL_RecordCode). Every record but code 3 begins with the low 32
// bits of the time-stamp counter.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "shared/os/os_tls.h"
#include "shared/qmklog/orvel.h"

inline constexpr size_t ORVEL_BLOCK_SIZE = 5816;
inline constexpr size_t ORVEL_PATH_SIZE = 4096;
// The largest record (a scope record with a 255-character name and a
// 16,383-character message) and the code-3 record that may precede it.
inline constexpr size_t ORVEL_MAX_RECORD = 16656;
inline constexpr size_t ORVEL_WRAP_RESERVE = ORVEL_MAX_RECORD + 8;
// The smallest buffer: exactly the reserve, so that the largest record
// always fits behind a wrap.
inline constexpr uint32_t ORVEL_MIN_LOG_SIZE = ORVEL_WRAP_RESERVE;
inline constexpr uint32_t ORVEL_DEFAULT_LOG_SIZE = 10485760;
inline constexpr uint32_t ORVEL_MAX_NAME_WORDS = 64;
inline constexpr uint32_t ORVEL_MAX_TEXT_WORDS = 4096;
// Formatted texts are limited to this many characters before recording.
inline constexpr uint32_t ORVEL_MAX_FORMATTED = 16384;

enum ORVEL_RecordCode : uint32_t {
    ORVEL_CODE_FUNCTION_ENTER = 1,  // time; address low; address high; 1
    ORVEL_CODE_FUNCTION_EXIT = 2,   // time; address low (or value); address high (or 0); 2
    ORVEL_CODE_TIME_HIGH = 3,       // high half of the records before it; 3
    ORVEL_CODE_STRING = 4,          // time; name; text; text bytes << 16 | name bytes; code
    ORVEL_CODE_STRING_ALT = 5,
    ORVEL_CODE_INT = 6,             // time; name; value; name bytes; code
    ORVEL_CODE_INT_ALT = 7,
    ORVEL_CODE_INT32 = 8,
    ORVEL_CODE_INT32_ALT = 9,
    ORVEL_CODE_FLOAT = 10,
    ORVEL_CODE_FLOAT_ALT = 11,
    ORVEL_CODE_UINT64 = 12,         // time; name; low; high; name bytes; code
    ORVEL_CODE_UINT64_ALT = 13,
    ORVEL_CODE_INT64 = 14,
    ORVEL_CODE_INT64_ALT = 15,
    ORVEL_CODE_DOUBLE = 16,
    ORVEL_CODE_DOUBLE_ALT = 17,
    ORVEL_CODE_SCOPE_ENTER = 18,    // time; name; message; message bytes << 16 | name bytes; depth; code
    ORVEL_CODE_SCOPE_LEAVE = 19,
    ORVEL_CODE_EVENT_SET = 20,      // time; value; code
    ORVEL_CODE_EVENT_CLEAR = 21,
    ORVEL_CODE_COUNT = 22,
};

// How the words of a record with a given code are laid out.
enum class ORVEL_RecordKind : uint8_t { Invalid, Call, TimeHigh, Text, Value32, Value64, Scope, Event };
ORVEL_RecordKind ORVEL_KindOf(uint32_t code);

struct ORVEL_LogBlock {
    uint8_t ident[16];         // 0x12, 2, 'D', then zero
    uint8_t* write;            // where the next record begins; the log handle points here
    uint8_t busy;              // 1 while the owning thread writes a record
    uint8_t zero25[7];
    uint8_t* start;            // first byte of the record area
    uint8_t* wrap_limit;       // start + buffer size - ORVEL_WRAP_RESERVE
    uint32_t counter_high;     // high half of the counter for the newest records
    uint32_t thread_id;        // kernel thread id of the owner
    uint8_t* wrap_end;         // write pointer at the last wrap; NULL before any
    uint8_t valid;             // 1 once set up; 0 while being resized
    uint8_t zero65[7];
    uint8_t being_written;     // 1 while the block is written to a file
    uint8_t call_records;      // 1 once any call record exists in the process
    uint8_t zero74[6];
    int64_t reference_wall_ns; // wall time (ns since 1970) taken with reference_counter
    int64_t dump_wall_ns;      // 0 until written to a file
    uint64_t reference_counter;
    uint64_t dump_counter;     // 0 until written to a file
    uint32_t zero112;
    uint32_t zero116;
    char executable[ORVEL_PATH_SIZE];
    uint8_t zero4216[1600];
};
static_assert(sizeof(ORVEL_LogBlock) == ORVEL_BLOCK_SIZE);
static_assert(offsetof(ORVEL_LogBlock, write) == 16);
static_assert(offsetof(ORVEL_LogBlock, busy) == 24);
static_assert(offsetof(ORVEL_LogBlock, start) == 32);
static_assert(offsetof(ORVEL_LogBlock, wrap_limit) == 40);
static_assert(offsetof(ORVEL_LogBlock, counter_high) == 48);
static_assert(offsetof(ORVEL_LogBlock, thread_id) == 52);
static_assert(offsetof(ORVEL_LogBlock, wrap_end) == 56);
static_assert(offsetof(ORVEL_LogBlock, valid) == 64);
static_assert(offsetof(ORVEL_LogBlock, being_written) == 72);
static_assert(offsetof(ORVEL_LogBlock, call_records) == 73);
static_assert(offsetof(ORVEL_LogBlock, reference_wall_ns) == 80);
static_assert(offsetof(ORVEL_LogBlock, dump_wall_ns) == 88);
static_assert(offsetof(ORVEL_LogBlock, reference_counter) == 96);
static_assert(offsetof(ORVEL_LogBlock, dump_counter) == 104);
static_assert(offsetof(ORVEL_LogBlock, executable) == 120);
static_assert(offsetof(ORVEL_LogBlock, zero4216) == 4216);

inline ORVEL_LogBlock* ORVEL_BlockOf(ORVEL_Log log) {
    return log ? reinterpret_cast<ORVEL_LogBlock*>(static_cast<uint8_t*>(log) - 16) : nullptr;
}
inline ORVEL_Log ORVEL_LogOf(ORVEL_LogBlock* block) {
    return block ? static_cast<void*>(reinterpret_cast<uint8_t*>(block) + 16) : nullptr;
}

// The time-stamp counter the records are stamped with; os_cycle_counter
// unless a test replaces it.
extern uint64_t (*orvel_counter_hook)();
// Set (by patching the binary) to make every record call do nothing.
extern "C" uint8_t ORVEL_LoggingSuppressed;
// 1 once any call record was written in the process.
extern uint8_t ORVEL_CallRecords;

// The calling thread's log without creating one (safe in a signal handler).
ORVEL_Log ORVEL_CurrentThreadLog();
// Reserves room for a record on the calling thread: marks its log busy,
// wraps the ring when needed, writes a code-3 record when the counter's
// high half changed, and stores the time word at the write pointer
// without advancing it. NULL when there is no log or the thread is
// already writing a record.
ORVEL_LogBlock* ORVEL_ReserveRecord();
// The record behind every typed entry point. payload: the text (codes 4,
// 5, 18, 19), or the address of the 32-bit value (6 to 11, 20, 21), or of
// the 64-bit value (1, 2, 12 to 17). Does nothing while logging is
// suppressed.
void ORVEL_Record(const char* channel, const void* payload, uint32_t code, int32_t depth);
void ORVEL_AppendRecord(const char* channel, const void* payload, uint32_t code, int32_t depth);
// Formats and records a text record (codes 4, 5) or scope record (18, 19).
void ORVEL_VLogTyped(const char* channel, uint32_t code, int32_t depth, const char* format, va_list args);
// Called on a thread's end with its log: writes it to the dump directory
// when one is set, then releases it.
void ORVEL_OnThreadExit(void* log);
// Whether logs live in mapped files (decided once per process).
bool ORVEL_MapLogsEnabled();
// For shared libraries: the address of the thread slot and the function
// that reads the calling thread's value from it.
void ORVEL_GetSlotAccess(os_tls_key** slot, os_tls_get_fn* get);

// The buffer size from the values of "QMK_ORVEL_LOG_SIZE" (a decimal
// number with an optional K, M or G suffix) and "QMK_ORVEL_LOG_BYTES"
// (plain decimal), either may be NULL; fallback when neither is valid.
uint32_t ORVEL_ParseLogSize(const char* size_text, const char* bytes_text, uint32_t fallback);

// Keeps the caller's errno across a log call.
class ORVEL_KeepErrno {
public:
    ORVEL_KeepErrno() : saved_(errno) {}
    ~ORVEL_KeepErrno() { errno = saved_; }
    ORVEL_KeepErrno(const ORVEL_KeepErrno&) = delete;
    ORVEL_KeepErrno& operator=(const ORVEL_KeepErrno&) = delete;

private:
    int saved_;
};
