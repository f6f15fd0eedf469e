// Probe error codes and the last-error record.
#include "probe/pb_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "probe/pb_string_buffer.h"
#include "shared/gen_memory.h"

namespace {

// Indexed by code; codes without a description hold null.
const char* const kDescriptions[] = {
    "error none",
    "general error",
    "target is not in debug mode",
    "target is already in debug mode",
    "could not allocate memory",
    "ambiguous command",
    "no match",
    "invalid address",
    "general FPGA error",
    "EJTAG error",
    "timeout",
    "run",
    "interrupt",
    "test failed",
    "invalid parameter",
    "configuration verification failure",
    "no target selected",
    "the target is not running",
    "the target is not stopped",
    "this functionality is not supported on this target",
    "this functionality is not supported on this target",
    "The currently selected core is an OTHER core, which cannot perform the requested operation. "
    "Use the \"tl\" command to list configured cores and \"t\" to select one.",
    "NULL communications device",
    "invalid memory index",
    "invalid address range",
    "no more breakpoint slots available",
    "configuration integrity error",
    "CRC check error",
    "flash error",
    "ThreadX general error",
    "Invalid/unexpected message type",
    "unexpected heap write pending",
    "unexpected read pending",
    "unexpected heap read pending",
    "unexpected instruction read pending",
    "dbscript error",
    "comm thread exited",
    "permission denied by memory range",
    "couldn't find a valid access size to use",
    "port reset",
    "this functionality is not supported on this target",
    "the target is not stopped",
    "failed to single step the target",
    "bad value for this register",
    "bad register ID",
    "Shadow not equal to register value",
    "timeout in memory access",
    "failed to halt the target",
    "unhandled target-specific command",
    "no template available for this target",
    "failed to acquire the target mutex",
    "failed to release the target mutex",
    "failed to create the target mutex",
    "failed to delete the target mutex",
    "invalid target ID",
    "memory read error",
    "memory write error",
    "memory alignment error",
    "PPC COP error",
    "This register is not currently available for this operation",
    "Target power off",
    "Register is read only",
    "breakpoint already set at this address",
    "end of file encountered",
    "option too long",
    "no set command",
    "could not open file",
    "reboot requested",
    "wrong protocol version",
    "PC was unexpectedly reset",
    "exception",
    "probe output pins are disabled",
    "Register is write only",
    "this feature is not currently enabled",
    nullptr,  // 74: a number too large for its value
    "Probe has shut down.  Please contact Quillmark Technical support for more information.",
    "KALDERONE error",
    "error translating virtual address",
    "cannot modify read-only option",
    nullptr,
    nullptr,
    "no space left on device",
    "the line is a comment",
    "connection rejected",
    nullptr,
    "protocol consistency check failure",
    "pod link down",
    nullptr,
    "inconsistent configuration",
    "SWD protocol error",
};
// The table length is the upper bound that pb_error_describe checks, so a description added at the
// end makes its code valid by itself.
constexpr int32_t kCodeCount = static_cast<int32_t>(sizeof kDescriptions / sizeof kDescriptions[0]);
// A code is just its position, so a row added or dropped in the middle shifts the text of the
// codes after it. Any change in the number of rows stops the build here until the count is
// updated.
static_assert(kCodeCount == 90, "codes 0 to 89");

// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation. The mutex is not recursive: code that holds it must not call a function here
// that locks it again.
std::mutex& record_lock() {
    static std::mutex lock;
    return lock;
}

// Makes an empty record whose chain is its embedded entry alone. Because first points into the
// record itself, a bytewise copy of a record would still refer to the original's entry.
void reset_record(pb_error_record* record) {
    record->silence = 0;
    record->entry.code = 0;
    record->entry.text[0] = '\0';
    record->entry.next = nullptr;
    record->first = &record->entry;
}

// Replaces the record's first entry with (code, text); the caller holds the
// lock for the process-wide record.
void store(pb_error_record* record, int32_t code, const char* text) {
    pb_error_entry* entry = record->first;
    // A zeroed record that was not reset has a null first; the embedded entry is attached so that
    // there is somewhere to write.
    if (entry == nullptr) {
        entry = &record->entry;
        entry->code = 0;
        entry->text[0] = '\0';
        record->first = entry;
    }
    // Recording the same code and text again changes nothing, not even the entry's next link.
    if (entry->code == code && std::strcmp(entry->text, text) == 0) {
        return;
    }
    entry->next = nullptr;
    // A caller may hand the entry's own text back as the format; copying a buffer onto itself is
    // undefined for snprintf, so only the code is replaced then.
    if (text != entry->text) {
        std::snprintf(entry->text, sizeof entry->text, "%s", text);
    }
    entry->code = code;
}

// Turns format and args into the stored text; a null format stores the empty text. The caller
// holds the lock when the record is the process-wide one.
int32_t set_v(pb_error_record* record, int32_t code, const char* format, va_list args) {
    // Formatted outside the record so that a text naming the record's own
    // text cannot overlap the copy.
    char scratch[PB_ERROR_TEXT_BYTES];
    const char* text = "";
    if (format != nullptr) {
        // Without a percent sign the format is the text and args stay unread. "code %d" with 5
        // becomes "code 5" in scratch, cut to what the entry can hold.
        if (std::strchr(format, '%') != nullptr) {
            std::vsnprintf(scratch, sizeof scratch, format, args);
            text = scratch;
        } else {
            text = format;
        }
    }
    store(record, code, text);
    return code;
}

}  // namespace

namespace {

// Only the process-wide record is shared between threads.
std::unique_lock<std::mutex> lock_if_global(const pb_error_record* record) {
    // The lock starts open and is closed only for the shared record. Returning it moves ownership,
    // so the mutex stays held until the caller's scope ends; for a private record it does nothing.
    std::unique_lock<std::mutex> hold(record_lock(), std::defer_lock);
    if (record == pb_error_global()) {
        hold.lock();
    }
    return hold;
}

}  // namespace

const char* pb_error_describe(int32_t code) {
    // The range tests must come first because they guard the index. Codes -1 and 90 answer the
    // empty text, as the null row 74 does.
    if (code < 0 || code >= kCodeCount || kDescriptions[code] == nullptr) {
        return "";
    }
    return kDescriptions[code];
}

pb_error_record* pb_error_global() {
    // Function-local static: created once, thread-safely, never freed.
    static pb_error_record* record = [] {
        static pb_error_record storage;
        // The reset runs before the pointer is handed out, so the first caller already finds first
        // pointing at the entry.
        reset_record(&storage);
        return &storage;
    }();
    return record;
}

// The code comes back whether or not it was recorded, so silencing the record does not change what
// the caller returns.
int32_t pb_error_set(int32_t code, const char* format, ...) {
    pb_error_record* record = pb_error_global();
    std::lock_guard<std::mutex> hold(record_lock());
    if (record->silence != 0) {
        return code;
    }
    va_list args;
    va_start(args, format);
    set_v(record, code, format, args);
    va_end(args);
    return code;
}

// The target may be private or the process-wide record; a null one just passes the code through.
// Silence is not consulted here, unlike in pb_error_set.
int32_t pb_error_set_into(int32_t code, const char* format, pb_error_record* record, ...) {
    if (record == nullptr) {
        return code;
    }
    std::unique_lock<std::mutex> hold = lock_if_global(record);
    va_list args;
    va_start(args, record);
    set_v(record, code, format, args);
    va_end(args);
    return code;
}

pb_error_record* pb_error_record_new() {
    auto* record = static_cast<pb_error_record*>(gen_calloc_hook(1, sizeof(pb_error_record)));
    if (record != nullptr) {
        // Zeroed memory is not enough: first has to point at the embedded entry.
        reset_record(record);
    }
    return record;
}

void pb_error_record_reset(pb_error_record* record) {
    if (record == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> hold = lock_if_global(record);
    reset_record(record);
}

const pb_error_entry* pb_error_last() {
    return pb_error_global()->first;
}

// Copies the code out under the lock, so a later set cannot alter the answer.
int32_t pb_error_last_code() {
    pb_error_record* record = pb_error_global();
    std::lock_guard<std::mutex> hold(record_lock());
    return record->first != nullptr ? record->first->code : 0;
}

// Unlike a reset, this leaves silence and the next link of an existing first entry as they are.
void pb_error_clear_record(pb_error_record* record) {
    if (record == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> hold = lock_if_global(record);
    if (record->first == nullptr) {
        record->first = &record->entry;
        record->entry.next = nullptr;
    }
    record->first->code = 0;
    record->first->text[0] = '\0';
}

void pb_error_clear() {
    pb_error_clear_record(pb_error_global());
}

// The scan stops at the first code without a description, and its message goes through
// pb_error_set, replacing the last error unless the record is silenced.
int32_t pb_error_check_table() {
    for (int32_t code = 1; code <= 90; ++code) {
        if (pb_error_describe(code)[0] == '\0') {
            pb_error_set(PB_ERROR_GENERAL, "Error code %d does not have a description.\n", code);
            return 1;
        }
    }
    return 0;
}

void pb_error_format(char* out, size_t size, const pb_error_record* record) {
    if (out == nullptr || size == 0) {
        return;
    }
    pb_string_buffer sb;
    // Done before the null check so that out holds an empty string even when there is no record.
    pb_string_buffer_init(&sb, out, size);
    if (record == nullptr) {
        return;
    }
    for (const pb_error_entry* entry = record->first; entry != nullptr; entry = entry->next) {
        if (entry->code == 0) {
            continue;
        }
        const char* description = pb_error_describe(entry->code);
        pb_string_buffer_printf(&sb, "ERROR %d", entry->code);
        // The description goes in parentheses only beside a text of its own, otherwise it would
        // appear twice. Code 10 with "no reply" gives "ERROR 10 (timeout): no reply", without a
        // text "ERROR 10: timeout", and code 74 without a text "ERROR 74: unknown".
        if (entry->text[0] != '\0' && description[0] != '\0') {
            pb_string_buffer_printf(&sb, " (%s)", description);
        }
        const char* detail = entry->text[0] != '\0' ? entry->text
                             : description[0] != '\0' ? description
                                                      : "unknown";
        pb_string_buffer_printf(&sb, ": %s", detail);
        pb_string_buffer_putc(&sb, '\n');
    }
}
