// Small text helpers shared by the readers of the entity module:
// hexadecimal numbers and blanks. Internal to src/tcserv.
#pragma once

#include <cstdint>

// Reads an optional "0x"/"0X" and hexadecimal digits at text (no blanks or
// signs). Answers the position behind the last digit, or text itself when
// there is no digit (also for a "0x" that no digit follows). A value too
// large for 64 bits gives all ones.
const char* tcs_text_read_hex(const char* text, uint64_t* value);
// Blank, tab, newline, form feed, carriage return (not vertical tab).
bool tcs_text_is_blank(char c);
const char* tcs_text_skip_blanks(const char* text);
