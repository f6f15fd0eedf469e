// Splits a command line in place, one argument per call.
//
// The caller keeps a cursor into a writable string; each call returns the
// next argument, NUL-terminated inside that same buffer with its quoting
// removed, and moves the cursor behind it. Two quoting conventions exist,
// chosen by indarg_windows_rules: the Windows command-line rules (quotes
// are double quotes; backslashes count only before a double quote) and
// the plain quote rules (single and double quotes quote, a backslash
// escapes any character). The flag is process-wide and read without a
// lock: set it before threads start.
#pragma once

#include <cstdint>

// 1 (the default): Windows rules; 0: plain quote rules.
extern uint8_t indarg_windows_rules;

// The next argument, or NULL at the end (also for a NULL cursor).
char* indarg_next_argument(char** cursor);
// The two splitters: the argument at *cursor, rewritten in place; *cursor
// moves past the white space that ended it, or onto the final NUL.
char* indarg_split_windows(char** cursor);
char* indarg_split_quoted(char** cursor);
// Deletes the character at at, moving the rest of the string left.
void indarg_remove_char(char* at);
// Whether *current_char opens or closes a quoted stretch under the plain
// quote rules; *new_quote_char holds the open quote (0 for none) and is
// updated when the answer is 1.
int indarg_quote_transition(const char* current_char, char* new_quote_char);
