/*
 * Finds character boundaries in multibyte text of the current C locale, and measures and reverses
 * such text. gen_mb_boundary does the walking, one gen_mblen step at a time; the floor, at and
 * after functions are thin wrappers that choose its mode and which result to return. The walk
 * relies on the cached maximum character size, so locale changes should go through gen_setlocale,
 * which refreshes it.
 */
#include "shared/gen_mbchar.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/genout.h"

namespace {

// Written by gen_setlocale on the main thread, read from any thread.
std::atomic<int> g_mb_cur_max{8};

// Returned by the int-valued wrappers for null text, apart from any real offset, count or length.
constexpr int kNullText = -268435456;

enum Output { kOffset, kCount, kLength };

// Requests only the one value wanted, because asking for a count rules out the shortcut in
// gen_mb_boundary.
int boundary_value(const char* text, int position, int mode, Output which) {
    if (!text) return kNullText;
    int value[3] = {0, 0, 0};
    gen_mb_boundary(text, position, mode, 0, which == kOffset ? &value[kOffset] : nullptr,
                    which == kCount ? &value[kCount] : nullptr, which == kLength ? &value[kLength] : nullptr);
    return value[which];
}

}  // namespace

int gen_mb_cur_max() { return g_mb_cur_max.load(std::memory_order_relaxed); }

char* gen_setlocale(int category, const char* locale) {
    char* result = std::setlocale(category, locale);
    // A null locale only queries the setting, so the cache stays as it is; a refused locale puts
    // it back to 8.
    if (locale) g_mb_cur_max.store(result ? static_cast<int>(MB_CUR_MAX) : 8, std::memory_order_relaxed);
    return result;
}

int gen_is_high_bit(int byte) { return (byte & 0x80) ? 1 : 0; }

// Gives -1 for null and 0 at the terminator. Invalid or incomplete sequences count as one byte, so
// a walk always moves forward.
int gen_mblen(const char* p) {
    if (!p) return -1;
    if (*p == '\0') return 0;
    if (static_cast<unsigned char>(*p) < 0x80) return 1;
    std::mbstate_t state{};
    size_t n = std::mbrlen(p, static_cast<size_t>(2 * gen_mb_cur_max()), &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return 1;
    return static_cast<int>(n);
}

// Mode 1 finds the character covering position, mode 0 the one before it, and mode 2 the first
// that begins after it. With two-byte characters and position 3, these are offsets 2, 0 and 4.
// Mode 0 stays at the start when nothing precedes, and a position past the end yields the
// terminator.
const char* gen_mb_boundary(const char* text, int position, int mode, int stop_on_invalid, int* offset,
                            int* count, int* length) {
    if (!text) return nullptr;
    if (position < 0) position = 0;
    int cached = gen_mb_cur_max();
    const char* start = text;
    // Without a count, a walk from a little before the position finds the
    // same boundaries: no character is longer than the cached size.
    if (!count && cached < position && !std::memchr(text, 0, static_cast<size_t>(position) + 1)) {
        // The memchr test shows that no terminator lies up to position, so the jump stays inside
        // the text. A count needs the full walk, since passed starts from 0 here.
        start = text + position - cached;
    }
    const char* at = start;
    const char* last_whole = nullptr;
    int passed = 0;
    int char_length = 1;
    for (;;) {
        if (*at == '\0') {
            char_length = 1;  // the terminator counts as one byte
            break;
        }
        char_length = gen_mblen(at);
        bool invalid = char_length < 1;
        if (invalid) char_length = 1;
        if (invalid && stop_on_invalid) break;
        long begin = at - text;
        if (mode == 2 ? begin > position : begin + char_length > position) break;
        last_whole = at;
        ++passed;
        at += char_length;
    }
    const char* result = at;
    // The loop stopped on the character covering position, so mode 0 steps back one and uncounts
    // it. After a jump there must be a previous character, which the assertion checks.
    if (mode == 0 && (at - text) + char_length > position) {
        if (last_whole) {
            result = last_whole;
            --passed;
        } else {
            GEN_ASSERT(at == text, "MB_CUR_MAX=%d too small", cached);
        }
    }
    if (offset) *offset = static_cast<int>(result - text);
    if (count) *count = passed;
    // Measured afresh, so the terminator reports 0 here although the loop treated it as one byte.
    if (length) *length = gen_mblen(result);
    return result;
}

const char* gen_mb_floor_ptr(const char* text, int position) {
    return gen_mb_boundary(text, position, 0, 0, nullptr, nullptr, nullptr);
}
int gen_mb_floor_offset(const char* text, int position) { return boundary_value(text, position, 0, kOffset); }
int gen_mb_floor_count(const char* text, int position) { return boundary_value(text, position, 0, kCount); }
int gen_mb_floor_charlen(const char* text, int position) { return boundary_value(text, position, 0, kLength); }

const char* gen_mb_at_ptr(const char* text, int position) {
    return gen_mb_boundary(text, position, 1, 0, nullptr, nullptr, nullptr);
}
int gen_mb_at_offset(const char* text, int position) { return boundary_value(text, position, 1, kOffset); }
int gen_mb_at_count(const char* text, int position) { return boundary_value(text, position, 1, kCount); }
int gen_mb_at_charlen(const char* text, int position) { return boundary_value(text, position, 1, kLength); }

const char* gen_mb_after_ptr(const char* text, int position) {
    return gen_mb_boundary(text, position, 2, 0, nullptr, nullptr, nullptr);
}
int gen_mb_after_offset(const char* text, int position) { return boundary_value(text, position, 2, kOffset); }
int gen_mb_after_count(const char* text, int position) { return boundary_value(text, position, 2, kCount); }
int gen_mb_after_charlen(const char* text, int position) { return boundary_value(text, position, 2, kLength); }

// Counts 16-bit units before the zero unit; null counts as empty.
size_t gen_wcslen16(const uint16_t* s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Reverses by whole characters, going through wide characters so that no multibyte sequence is
// torn apart. Null, empty or unconvertible text gives null; otherwise the caller owns the new
// block.
char* gen_mbs_reverse(const char* s) {
    if (!s || !*s) return nullptr;
    std::mbstate_t state{};
    const char* source = s;
    size_t wide_count = std::mbsrtowcs(nullptr, &source, 0, &state);
    if (wide_count == static_cast<size_t>(-1)) return nullptr;
    std::vector<wchar_t> wide(wide_count + 1);
    // The measuring and converting passes must begin in the same initial state for their lengths
    // to agree.
    state = std::mbstate_t{};
    source = s;
    std::mbsrtowcs(wide.data(), &source, wide_count + 1, &state);
    // The terminating zero stays outside the range, so it remains last.
    std::reverse(wide.begin(), wide.begin() + static_cast<long>(wide_count));
    const wchar_t* wide_source = wide.data();
    state = std::mbstate_t{};
    size_t byte_count = std::wcsrtombs(nullptr, &wide_source, 0, &state);
    if (byte_count == static_cast<size_t>(-1)) return nullptr;
    char* out = static_cast<char*>(gen_calloc_hook(1, byte_count + 1));
    if (!out) return nullptr;
    wide_source = wide.data();
    state = std::mbstate_t{};
    std::wcsrtombs(out, &wide_source, byte_count + 1, &state);
    return out;
}
