// The record path: reserving room in the calling thread's ring and
// encoding the typed records. Runs on the logging thread without a lock.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/os/os_time.h"
#include "shared/qmklog/orvel_block.h"

// Called without a null check for each reserved record, so it must hold a valid function.
// ORVEL_ReserveRecord splits the 64-bit result: the low half goes into the record, the high half
// is kept in the block.
uint64_t (*orvel_counter_hook)() = os_cycle_counter;
// Alone in its own section, so that a patched binary can find it.
__attribute__((section("qmk_repl"), used)) uint8_t ORVEL_LoggingSuppressed = 0;
// Set to 1 when a Call record is written and not cleared in the record path.
// ORVEL_RegisterSharedLibrary hands out its address, so it has to remain a single byte with static
// lifetime.
uint8_t ORVEL_CallRecords = 0;

namespace {

// The index is the record code, and the kind decides which words ORVEL_AppendRecord writes. A new
// code needs its entry at the matching position; a forgotten one at the end would silently become
// the enum's zero value.
constexpr ORVEL_RecordKind kKinds[ORVEL_CODE_COUNT] = {
    ORVEL_RecordKind::Invalid,                              // 0
    ORVEL_RecordKind::Call,    ORVEL_RecordKind::Call,      // 1, 2
    ORVEL_RecordKind::TimeHigh,                             // 3
    ORVEL_RecordKind::Text,    ORVEL_RecordKind::Text,      // 4, 5
    ORVEL_RecordKind::Value32, ORVEL_RecordKind::Value32,   // 6, 7
    ORVEL_RecordKind::Value32, ORVEL_RecordKind::Value32,   // 8, 9
    ORVEL_RecordKind::Value32, ORVEL_RecordKind::Value32,   // 10, 11
    ORVEL_RecordKind::Value64, ORVEL_RecordKind::Value64,   // 12, 13
    ORVEL_RecordKind::Value64, ORVEL_RecordKind::Value64,   // 14, 15
    ORVEL_RecordKind::Value64, ORVEL_RecordKind::Value64,   // 16, 17
    ORVEL_RecordKind::Scope,   ORVEL_RecordKind::Scope,     // 18, 19
    ORVEL_RecordKind::Event,   ORVEL_RecordKind::Event,     // 20, 21
};

inline uint32_t* put(uint32_t* at, uint32_t word) {
    std::memcpy(at, &word, sizeof word);
    return at + 1;
}

// Stores s as whole words: the characters, a NUL and zero filler. At most
// max_words words; the last byte of the last word is always 0, which cuts
// a longer string. Never reads s past its NUL. *bytes receives the number
// of bytes stored (0 for a NULL s).
uint32_t* put_string(uint32_t* at, const char* s, uint32_t max_words, uint32_t* bytes) {
    if (!s) {
        *bytes = 0;
        return at;
    }
    // Leaves one byte for the NUL, so max_words must be at least 1. With 4 words, at most 15
    // characters are kept.
    const size_t kept = strnlen(s, size_t{max_words} * 4 - 1);
    // Rounds up to whole words with room for the NUL: 3 characters take 4 bytes, 4 characters take
    // 8, and an empty string takes 4. An empty string thus differs from NULL, which takes 0.
    const size_t stored = (kept / 4 + 1) * 4;
    auto* out = reinterpret_cast<char*>(at);
    std::memcpy(out, s, kept);
    std::memset(out + kept, 0, stored - kept);
    *bytes = static_cast<uint32_t>(stored);
    return at + stored / 4;
}

}  // namespace

ORVEL_RecordKind ORVEL_KindOf(uint32_t code) {
    return code < ORVEL_CODE_COUNT ? kKinds[code] : ORVEL_RecordKind::Invalid;
}

// Returns the thread's block marked busy, with the time word stored at write but write not yet
// moved past it. The caller must finish the record, advance write and clear busy; until then
// further records on this thread are dropped.
ORVEL_LogBlock* ORVEL_ReserveRecord() {
    ORVEL_LogBlock* block = ORVEL_BlockOf(ORVEL_CurrentThreadLog());
    if (!block) {
        block = ORVEL_BlockOf(ORVEL_CreateThreadLog());  // comes back busy
        if (!block) return nullptr;
    } else {
        // Busy here means this thread was interrupted in the middle of a record, for example by a
        // signal handler that logs too. The inner record is dropped, since both would write at the
        // same position.
        if (block->busy) return nullptr;
        block->busy = 1;
    }
    // A signal handler on this thread must see the busy flag before the
    // words change.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The only room check, made before anything is written. The space behind wrap_limit must
    // therefore hold a time-high record plus the largest record. wrap_end remembers where the
    // older data stops.
    if (block->write > block->wrap_limit) {
        block->wrap_end = block->write;
        block->write = block->start;
    }
    const uint64_t counter = orvel_counter_hook();
    const auto high = static_cast<uint32_t>(counter >> 32);
    // Records carry only the low 32 bits, so a change of the high half gets a record of its own.
    // It stores the old half, which belongs to the records before it: going from 0x1FFFFFFFF to
    // 0x200000005 writes 1 and the code, keeps 2 in the block, and the next time word is 5.
    if (high != block->counter_high) {
        uint32_t* at = reinterpret_cast<uint32_t*>(block->write);
        at = put(at, block->counter_high);
        at = put(at, ORVEL_CODE_TIME_HIGH);
        block->write = reinterpret_cast<uint8_t*>(at);
        block->counter_high = high;
    }
    put(reinterpret_cast<uint32_t*>(block->write), static_cast<uint32_t>(counter));
    return block;
}

// payload must point to 8 readable bytes for Call and Value64 and to 4 for Value32 and Event; only
// Text and Scope accept NULL. Suppression is not tested here but in ORVEL_Record.
void ORVEL_AppendRecord(const char* channel, const void* payload, uint32_t code, int32_t depth) {
    const ORVEL_RecordKind kind = ORVEL_KindOf(code);
    // Has to come before the reservation: returning after it would leave the block busy and
    // silence the thread.
    if (kind == ORVEL_RecordKind::Invalid || kind == ORVEL_RecordKind::TimeHigh) return;
    ORVEL_LogBlock* block = ORVEL_ReserveRecord();
    if (!block) return;
    uint32_t* at = reinterpret_cast<uint32_t*>(block->write) + 1;  // behind the time word
    uint32_t name_bytes = 0;
    uint32_t text_bytes = 0;
    // Call and Event records have no name, so channel is ignored for them.
    const bool named = kind != ORVEL_RecordKind::Call && kind != ORVEL_RecordKind::Event;
    if (named) at = put_string(at, channel, ORVEL_MAX_NAME_WORDS, &name_bytes);
    switch (kind) {
    case ORVEL_RecordKind::Call:
    case ORVEL_RecordKind::Value64: {
        uint64_t value = 0;
        std::memcpy(&value, payload, sizeof value);
        at = put(at, static_cast<uint32_t>(value));
        at = put(at, static_cast<uint32_t>(value >> 32));
        // Sizes follow the data they describe, so a record can be decoded backwards from its code.
        // A Value32 of 7 on channel "Net" becomes five words: time, "Net" with its NUL, 7, 4 and
        // the code.
        if (kind == ORVEL_RecordKind::Value64) at = put(at, name_bytes);
        break;
    }
    case ORVEL_RecordKind::Value32:
    case ORVEL_RecordKind::Event: {
        uint32_t value = 0;
        std::memcpy(&value, payload, sizeof value);
        at = put(at, value);
        if (kind == ORVEL_RecordKind::Value32) at = put(at, name_bytes);
        break;
    }
    case ORVEL_RecordKind::Text:
    case ORVEL_RecordKind::Scope:
        at = put_string(at, static_cast<const char*>(payload), ORVEL_MAX_TEXT_WORDS, &text_bytes);
        // Both byte counts share one word, so each must stay below 65536. Channel "Net" (4 bytes)
        // with text "hello" (8 bytes) gives 0x00080004.
        at = put(at, text_bytes << 16 | name_bytes);
        if (kind == ORVEL_RecordKind::Scope) at = put(at, static_cast<uint32_t>(depth));
        break;
    default:
        break;
    }
    at = put(at, code);
    if (kind == ORVEL_RecordKind::Call) ORVEL_CallRecords = 1;
    // Moving write is what completes the record. An interruption before this point leaves write at
    // the record's start, so the half-written words are not counted as data.
    block->write = reinterpret_cast<uint8_t*>(at);
    // Keeps the compiler from clearing busy before the words and write are stored, as a signal
    // handler could then start a record on top of this one.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    block->busy = 0;
}

void ORVEL_Record(const char* channel, const void* payload, uint32_t code, int32_t depth) {
    if (ORVEL_LoggingSuppressed) return;
    ORVEL_AppendRecord(channel, payload, code, depth);
}

namespace {

void record_keeping_errno(const char* channel, const void* payload, uint32_t code, int32_t depth = 0) {
    ORVEL_KeepErrno keep;
    ORVEL_Record(channel, payload, code, depth);
}

// The size of T must match the kind of code, because ORVEL_AppendRecord copies 4 or 8 bytes from
// &value whatever T is. Floating-point values are stored as their raw bits.
template <typename T>
void record_value(const char* channel, T value, uint32_t code) {
    record_keeping_errno(channel, &value, code);
}

}  // namespace

void ORVEL_LogString(const char* channel, const char* text) { record_keeping_errno(channel, text, ORVEL_CODE_STRING); }
void ORVEL_LogStringAlt(const char* channel, const char* text) {
    record_keeping_errno(channel, text, ORVEL_CODE_STRING_ALT);
}
void ORVEL_LogInt(const char* channel, int32_t value) { record_value(channel, value, ORVEL_CODE_INT); }
void ORVEL_LogIntAlt(const char* channel, int32_t value) { record_value(channel, value, ORVEL_CODE_INT_ALT); }
void ORVEL_LogInt32(const char* channel, int32_t value) { record_value(channel, value, ORVEL_CODE_INT32); }
void ORVEL_LogInt32Alt(const char* channel, int32_t value) { record_value(channel, value, ORVEL_CODE_INT32_ALT); }
void ORVEL_LogFloat(const char* channel, float value) { record_value(channel, value, ORVEL_CODE_FLOAT); }
void ORVEL_LogFloatAlt(const char* channel, float value) { record_value(channel, value, ORVEL_CODE_FLOAT_ALT); }
void ORVEL_LogUInt64(const char* channel, uint64_t value) { record_value(channel, value, ORVEL_CODE_UINT64); }
void ORVEL_LogUInt64Alt(const char* channel, uint64_t value) { record_value(channel, value, ORVEL_CODE_UINT64_ALT); }
void ORVEL_LogInt64(const char* channel, int64_t value) { record_value(channel, value, ORVEL_CODE_INT64); }
void ORVEL_LogInt64Alt(const char* channel, int64_t value) { record_value(channel, value, ORVEL_CODE_INT64_ALT); }
void ORVEL_LogDouble(const char* channel, double value) { record_value(channel, value, ORVEL_CODE_DOUBLE); }
void ORVEL_LogDoubleAlt(const char* channel, double value) { record_value(channel, value, ORVEL_CODE_DOUBLE_ALT); }

void ORVEL_LogEventFlag(uint32_t value, int flag) {
    record_value(nullptr, value, flag ? ORVEL_CODE_EVENT_SET : ORVEL_CODE_EVENT_CLEAR);
}

// The payload is text, so code must be of kind Text or Scope. The errno guard spans the whole
// function because formatting and malloc may change errno.
void ORVEL_VLogTyped(const char* channel, uint32_t code, int32_t depth, const char* format, va_list args) {
    ORVEL_KeepErrno keep;
    if (!format) {
        ORVEL_Record(channel, "(null)", code, depth);
        return;
    }
    // A plain "%s" skips formatting and records the caller's string directly. A NULL argument then
    // gives a text of 0 bytes.
    if (std::strcmp(format, "%s") == 0) {
        ORVEL_Record(channel, va_arg(args, const char*), code, depth);
        return;
    }
    char small[128];
    va_list again;
    // The first formatting pass consumes args, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = gen_vsnprintf(small, sizeof small, format, args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        ORVEL_Record(channel, small, code, depth);
    } else {
        // Up to 127 characters fit in small; 128 needs 129 bytes from the heap. A negative n gives
        // no length, so the upper limit is used.
        const size_t limit = n < 0 || n > static_cast<int>(ORVEL_MAX_FORMATTED) ? ORVEL_MAX_FORMATTED
                                                                                   : static_cast<size_t>(n);
        char* big = static_cast<char*>(std::malloc(limit + 1));
        if (big) {
            gen_vsnprintf(big, limit + 1, format, again);
            ORVEL_Record(channel, big, code, depth);
            std::free(big);
        } else {
            // Without heap memory the text already cut to fit small is recorded instead of losing
            // the record.
            ORVEL_Record(channel, small, code, depth);
        }
    }
    va_end(again);
}

// Expands to several statements and needs a last parameter named format, so use it only as a whole
// function body.
#define ORVEL_FORWARD_VARIADIC(call) \
    va_list args;                    \
    va_start(args, format);          \
    call;                            \
    va_end(args)

void ORVEL_Logf(const char* channel, const char* format, ...) {
    ORVEL_FORWARD_VARIADIC(ORVEL_VLogTyped(channel, ORVEL_CODE_STRING, 0, format, args));
}
void ORVEL_LogfAlt(const char* channel, const char* format, ...) {
    ORVEL_FORWARD_VARIADIC(ORVEL_VLogTyped(channel, ORVEL_CODE_STRING_ALT, 0, format, args));
}
void ORVEL_VLogf(const char* channel, const char* format, va_list args) {
    ORVEL_VLogTyped(channel, ORVEL_CODE_STRING, 0, format, args);
}
void ORVEL_VLogfAlt(const char* channel, const char* format, va_list args) {
    ORVEL_VLogTyped(channel, ORVEL_CODE_STRING_ALT, 0, format, args);
}

void ORVEL_EnterScope(ORVEL_Scope* scope, const char* message) {
    if (!scope) return;
    // The depth rises even if the record is suppressed or dropped, which keeps later leaves
    // balanced.
    ++scope->depth;
    record_keeping_errno(scope->name, message, ORVEL_CODE_SCOPE_ENTER, scope->depth);
}

void ORVEL_VEnterScopef(ORVEL_Scope* scope, const char* format, va_list args) {
    if (!scope) return;
    ++scope->depth;
    ORVEL_VLogTyped(scope->name, ORVEL_CODE_SCOPE_ENTER, scope->depth, format, args);
}

void ORVEL_EnterScopef(ORVEL_Scope* scope, const char* format, ...) {
    ORVEL_FORWARD_VARIADIC(ORVEL_VEnterScopef(scope, format, args));
}

void ORVEL_LeaveScopeMsg(ORVEL_Scope* scope, const char* message) {
    // A leave without a matching enter is ignored, so the depth never drops below 0 here.
    if (!scope || scope->depth <= 0) return;
    record_keeping_errno(scope->name, message, ORVEL_CODE_SCOPE_LEAVE, scope->depth);
    // Lowered after recording, so enter and leave carry the same depth: the outermost pair both
    // show 1.
    --scope->depth;
}

void ORVEL_LeaveScope(ORVEL_Scope* scope) { ORVEL_LeaveScopeMsg(scope, nullptr); }

void ORVEL_VLeaveScopef(ORVEL_Scope* scope, const char* format, va_list args) {
    if (!scope || scope->depth <= 0) return;
    ORVEL_VLogTyped(scope->name, ORVEL_CODE_SCOPE_LEAVE, scope->depth, format, args);
    --scope->depth;
}

void ORVEL_LeaveScopef(ORVEL_Scope* scope, const char* format, ...) {
    ORVEL_FORWARD_VARIADIC(ORVEL_VLeaveScopef(scope, format, args));
}

// Not inlined, so that the return address is the caller's.
__attribute__((noinline)) void ORVEL_FunctionEnter() {
    record_value(nullptr, reinterpret_cast<uint64_t>(__builtin_return_address(0)), ORVEL_CODE_FUNCTION_ENTER);
}

__attribute__((noinline)) void ORVEL_FunctionExit() {
    record_value(nullptr, reinterpret_cast<uint64_t>(__builtin_return_address(0)), ORVEL_CODE_FUNCTION_EXIT);
}

void ORVEL_FunctionExitValue(uint32_t value) {
    // Widened to 64 bits because Call records copy 8 bytes from the payload.
    record_value(nullptr, static_cast<uint64_t>(value), ORVEL_CODE_FUNCTION_EXIT);
}
