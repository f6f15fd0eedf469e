// Character scanners, numbers, and the quoting and unquoting rules of the
// configuration language.
//
// Free functions on C strings; "new" results come from gen_calloc_hook and
// belong to the caller (release with gen_free_hook). Multi-byte characters
// follow the locale's encoding (shared/gen_mbchar.h). No state; any
// thread may call.
#pragma once

#include <cstdint>

// The first character that is neither a blank nor a tab.
const char* cfg_skip_blanks(const char* s);
// The end of s moved back over trailing blanks and tabs.
const char* cfg_trimmed_end(const char* s);
// Where a '#' comment begins outside single and double quotes (moved back
// over the blanks before it), else the end of s; NULL for NULL.
const char* cfg_comment_start(const char* s);

// ASCII letter, digit, '_' or the double quote.
bool cfg_is_word_char(int c);
// After a word of letters, digits, '_' and '/'; for a text opening with a
// double quote, after the closing quote (or at the newline or end that
// comes first).
const char* cfg_word_end(const char* s);
// A new copy of the word at s without its quotes; *end (may be NULL) as
// cfg_word_end.
char* cfg_copy_word(const char* s, const char** end);

bool cfg_is_ident_start(int c);
// After an identifier (a letter or '_', then letters, digits and '_'); s
// itself when none starts there.
const char* cfg_ident_end(const char* s);
// A new copy of the identifier at s (possibly empty); *end may be NULL.
char* cfg_copy_ident(const char* s, const char** end);

// The letter written after a backslash when c is quoted, or 0 when c is
// written unchanged.
int cfg_escape_letter(int c);
bool cfg_is_quote(int c);
// For a text opening with a double quote: after the closing quote (a
// backslash takes the next character with it) or at the end; else s.
const char* cfg_quoted_end(const char* s);
// Writes the unquoted form of the quoted text s (opening with its quote)
// to dst, NUL-terminated; dst may equal s and needs at most strlen(s)
// bytes.
void cfg_unquote(char* dst, const char* s);
// NULL when s does not open with a double quote; else a new block holding
// cfg_unquote of s. *end (may be NULL) as cfg_quoted_end.
char* cfg_copy_unquoted(const char* s, const char** end);
// A new double-quoted copy of s with C escapes (see cfg_escape_letter);
// cfg_unquote gives s back. NULL for NULL.
char* cfg_quote(const char* s);

bool cfg_is_digit(int c);
// Numbers: "0x" hexadecimal, a leading 0 octal, else decimal (the hex
// forms always base 16). *end (may be NULL) receives the first character
// not used, or s when no digit was read.
const char* cfg_number_end(const char* s);
uint64_t cfg_parse_number(const char* s, const char** end);
const char* cfg_hex_number_end(const char* s);
uint64_t cfg_parse_hex_number(const char* s, const char** end);
// As cfg_parse_number, then one optional suffix: 'K' shifts the value
// left by 10, 'M' by 20, 'G' by 30.
const char* cfg_size_number_end(const char* s);
uint64_t cfg_parse_size_number(const char* s, const char** end);
