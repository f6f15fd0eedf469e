// The library's own printf engine and its front ends.
//
// gen_format_engine walks a format and hands every output character to a
// callback, answering the length of the full output. Conversions follow
// the C library's, with these differences: "l" alone reads a 32-bit
// argument (it only selects wide characters for %c and %s); "ll", "L",
// "j", "z", "t", "I" and "I64" read 64-bit arguments; %p reads a 64-bit
// value and prints it without "0x" unless '#' is given; "%lc" takes the
// low 16 bits of its argument and "%ls" a text of 16-bit units, both
// converted to the locale's encoding; "%Lf" still reads a double. Floating
// point prints at most 17 significant digits (further places are zeros),
// rounded half up; "%05c" fills with zeros; a letter that names no
// conversion prints itself ("%y" gives "y").
//
// No format attribute is put on these functions: callers use the "%I64"
// forms, which the compiler's checker does not know. Any thread may
// format; the engine keeps no state and allocates nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Receives one output character; ctx is the caller's context word.
using gen_format_output_fn = void (*)(int character, void* ctx);
// Refusal mode: called with the refusal code (1 %n, 2 %s of NULL,
// 3 an unconvertible wide character); its answer becomes the result.
using gen_format_refusal_fn = int (*)(int refusal_code);

// The engine: answers the number of output characters, or -1. args is
// consumed. refusal_code, when not NULL, turns refusal mode on and
// receives the refusal code (0 when none).
int gen_format_engine(void* ctx, gen_format_output_fn output, const char* format, va_list args,
                      int* refusal_code);
int gen_vformat(void* ctx, gen_format_output_fn output, const char* format, va_list args);

int gen_snprintf(char* buffer, size_t size, const char* format, ...);
int gen_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int gen_vsnprintf_refusing(char* buffer, size_t size, const char* format, va_list args,
                           gen_format_refusal_fn refusal);
int gen_sprintf(char* buffer, const char* format, ...);
int gen_vsprintf(char* buffer, const char* format, va_list args);
// A new text from the C library's allocator; release it with gen_free_hook.
char* gen_strprintf(const char* format, ...);
char* gen_vstrprintf(const char* format, va_list args);
int gen_fprintf(FILE* stream, const char* format, ...);
int gen_vfprintf(FILE* stream, const char* format, va_list args);
// Formats value as "%I64x" or "%I64d" (letter 'x' or 'd') into buffer.
char* gen_str64(char* buffer, int64_t value, char letter);
uint16_t* gen_put_wchar(uint16_t* at, uint16_t character);
