// Cutting text into tokens, fields, lines and display columns.
//
// `seps` is a separator set and `nseps` the number of its characters that
// count; a negative `nseps` means blank and tab, whatever `seps` holds.
// New strings come from gen_calloc_hook and belong to the caller. Arrays
// of strings are blocks of pointers from the same hooks, each entry a new
// string, followed by a NULL entry that the count leaves out; the caller
// frees every entry, then the block. Any thread may call these.
#pragma once

#include <cstdint>

// End of the token at s: a double-quoted token runs past its closing quote
// (a backslash skips the next character); any other up to a separator, CR,
// LF or NUL. A separator, CR or LF at s is a token of one character. NULL
// for NULL; s for an empty s.
const char* gen_token_end(const char* s, const char* seps, int nseps);
// A copy of the token at s (NULL for NULL or empty); a quoted token is
// unquoted when `unquote` is non-zero. *next receives the token's end.
char* gen_next_token(const char* s, const char* seps, int nseps, char** next, int unquote);
// The token after leading blanks and tabs; *next lands past the blanks and
// tabs after it. NULL for NULL (next untouched).
char* gen_next_field(const char* s, const char* seps, int nseps, char** next, int unquote);
char* gen_next_word(const char* s, char** next);
// A blank-delimited unsigned number (C suffixes u and l allowed). *failed
// is 0 on success; on failure the value read so far is returned and *next
// points right after the digits.
uint32_t gen_next_number(const char* s, const char* seps, int nseps, char** next, char* failed);
// The last token end less than limit characters after s; the first token
// end when that one already reaches limit (a token is never cut).
const char* gen_token_break(const char* s, int limit, const char* seps, int nseps);

// Fields between the characters of seps; always one field more than
// separators. s must not be NULL.
char** gen_split_chars(const char* s, const char* seps, int* count);
char** gen_split_char(const char* s, char c, int* count);
// items[0] + sep + items[1] ... (n < 0: up to the first NULL entry), with a
// trailing sep when `trailing` is non-zero. NULL for NULL items or none.
char* gen_join_strings(char** items, int n, const char* sep, uint8_t trailing);
// Pieces of one line no wider than the widths where tokens allow; NULL
// seps means blank and tab, a negative nseps the length of seps. NULL when
// there are no pieces.
char** gen_wrap_line(const char* s, int first_width, int width, const char* seps, int nseps, uint8_t skip_blanks,
                     int* count);
// Every CR and every LF ends a line; empty lines give "" entries, the
// others are wrapped as by gen_wrap_line. Go by *count.
char** gen_wrap_text(const char* text, int first_width, int width, const char* seps, int nseps,
                     uint8_t skip_blanks, int* count);
// The first field of line (seps1) and, in *args and *count, the others
// (seps2); NULL seps mean blank and tab. With `unquote` 0 a field in
// double quotes loses them (escapes kept). NULL line: NULL, 0, NULL.
char* gen_split_command(const char* line, int* count, char*** args, const char* seps1, const char* seps2,
                        int unquote);
// A copy of s without its first and last characters when both are quote
// (0: the first character of s) and s is longer than one character.
char* gen_strip_quote_pair(const char* s, char quote);

// Newlines among the first pos characters (pos < 0: all of s) and, in
// *column, the characters after the last of them.
int gen_line_column(const char* s, int pos, int* column);
// Display column after the first min(n, len) characters, tabs every `tab`.
int gen_display_column(const char* s, int len, int n, int tab);
// The first index whose column reaches col; a tab that jumps past col
// gives the index after it, or its own with `before` non-zero.
int gen_column_to_index(const char* s, int len, int col, int tab, uint8_t before);
// A copy with tabs replaced by blanks up to the next stop (only leading
// ones with `leading_only`). A tab width of 0 removes the tabs.
char* gen_expand_tabs(const char* s, int tab, uint8_t leading_only);
int gen_is_path_char(int c);
// 1 for yes/y/true/t/on or a non-zero number, 0 for no/n/false/f/off or
// zero, -1 otherwise and for NULL.
int gen_parse_bool(const char* s);
