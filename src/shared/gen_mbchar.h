// Texts in the locale's byte encoding, where one character may take
// several bytes.
//
// The library caches the locale's maximum character size; gen_setlocale
// refreshes it (main thread, before other threads start). The other
// functions may be called from any thread. New texts come from
// gen_calloc_hook and belong to the caller (release with gen_free_hook).
#pragma once

#include <cstddef>
#include <cstdint>

// The cached maximum character size: 8 until gen_setlocale sets a locale.
int gen_mb_cur_max();
// The C library's setlocale. Setting a locale (a non-NULL name) refreshes
// the cached character size: the locale's maximum, or 8 when it failed.
char* gen_setlocale(int category, const char* locale);
// Bit 7 of the byte value: 1 or 0.
int gen_is_high_bit(int byte);
// Length in bytes of the character at p: -1 for NULL, 0 at the
// terminator, 1 for a byte below 0x80 or an invalid sequence.
int gen_mblen(const char* p);

// Character boundaries around byte position of text (a negative position
// counts as 0). Modes: 0 the last whole character before the one that
// holds the position, 1 the character holding it, 2 the first character
// that starts after it; the terminator ends every walk. The outputs (each
// may be NULL) receive the boundary's byte offset, the number of
// characters before it and the length of the character there. With
// stop_on_invalid an invalid byte ends the walk. NULL for a NULL text.
const char* gen_mb_boundary(const char* text, int position, int mode, int stop_on_invalid, int* offset,
                            int* count, int* length);

// One-output forms of gen_mb_boundary; the integer forms answer
// -268435456 for a NULL text.
const char* gen_mb_floor_ptr(const char* text, int position);
int gen_mb_floor_offset(const char* text, int position);
int gen_mb_floor_count(const char* text, int position);
int gen_mb_floor_charlen(const char* text, int position);
const char* gen_mb_at_ptr(const char* text, int position);
int gen_mb_at_offset(const char* text, int position);
int gen_mb_at_count(const char* text, int position);
int gen_mb_at_charlen(const char* text, int position);
const char* gen_mb_after_ptr(const char* text, int position);
int gen_mb_after_offset(const char* text, int position);
int gen_mb_after_count(const char* text, int position);
int gen_mb_after_charlen(const char* text, int position);

// Number of 16-bit units before the terminating 0 unit; 0 for NULL.
size_t gen_wcslen16(const uint16_t* s);
// A new text holding the characters of s in reverse order; NULL for
// NULL, "" or a text that is not valid in the locale's encoding.
char* gen_mbs_reverse(const char* s);
