// Probe error codes and the last-error record.
//
// A failing probe operation records its code and a formatted text in the
// process-wide record (pb_error_set) and returns the code it recorded, so a
// caller can write `return pb_error_set(...)`. The record is shared by every
// thread; each replacement of its contents happens whole under one lock and
// the last writer wins. pb_error_last hands out a pointer into the record:
// read it on the thread that wrote it, or accept that a later set replaces it.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    PB_ERROR_NONE = 0,
    PB_ERROR_GENERAL = 1,
    PB_ERROR_NO_MEMORY = 4,
    PB_ERROR_INVALID_PARAMETER = 14,
    PB_ERROR_NUMBER_TOO_LARGE = 74,
};

// Bytes of one entry's text buffer (at most this minus one characters).
constexpr size_t PB_ERROR_TEXT_BYTES = 4096;

struct pb_error_entry {
    int32_t code;
    char text[PB_ERROR_TEXT_BYTES];
    pb_error_entry* next;
};

struct pb_error_record {
    int32_t silence;  // non-zero: pb_error_set records nothing
    pb_error_entry* first;
    pb_error_entry entry;  // the storage that `first` points at
};

// The description of a code; the empty text (never null) for codes without one.
const char* pb_error_describe(int32_t code);

int32_t pb_error_set(int32_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int32_t pb_error_set_into(int32_t code, const char* format, pb_error_record* record, ...)
    __attribute__((format(printf, 2, 4)));

// The process-wide record, created empty on first use and never freed.
pb_error_record* pb_error_global();
// A stand-alone record in one allocation (gen_calloc_hook; release with
// gen_free_hook), or null.
pb_error_record* pb_error_record_new();
void pb_error_record_reset(pb_error_record* record);

const pb_error_entry* pb_error_last();
int32_t pb_error_last_code();
void pb_error_clear();
void pb_error_clear_record(pb_error_record* record);

// 0, or 1 after recording a message about the first code from 1 to 90 that
// has no description.
int32_t pb_error_check_table();

// Writes the record's chain as "ERROR <code> (<description>): <text>" lines
// into out (always NUL-terminated, cut at size).
void pb_error_format(char* out, size_t size, const pb_error_record* record);
