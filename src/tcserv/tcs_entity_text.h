// Small text helpers shared by the readers and writers of the entity
// module: hexadecimal numbers, blanks, and the double-quoted string form of
// item values. Internal to src/tcserv.
#pragma once

#include <cstdint>
#include <string>

// Reads an optional "0x"/"0X" and hexadecimal digits at text (no blanks or
// signs). Answers the position behind the last digit, or text itself when
// there is no digit (also for a "0x" that no digit follows). A value too
// large for 64 bits gives all ones.
const char* tcs_text_read_hex(const char* text, uint64_t* value);
// Blank, tab, newline, form feed, carriage return (not vertical tab).
bool tcs_text_is_blank(char c);
const char* tcs_text_skip_blanks(const char* text);
// Appends text in double quotes with double quotes, single quotes and
// backslashes escaped by a backslash; an absent text is written as "".
void tcs_text_append_quoted(std::string& out, const char* text);
// The content of a quoted text of n characters: every unescaped double
// quote dropped, escapes resolved. A new heap text.
char* tcs_text_unquote(const char* text, size_t n);
