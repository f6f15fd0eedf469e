// Helpers shared by the interpreter's own files; not for command writers.
// Main thread only, like the rest of the interpreter.
#pragma once

#include "shared/dbscript/dbs_if.h"

// Lower-cases ASCII letters of name in place unless names are
// case-sensitive.
void dbs_fold_name(char* name);
// A new copy of name, folded like dbs_fold_name.
char* dbs_folded_copy(const char* name);
// Frees the blocks being recorded in the context (the outermost and every
// block nested in it) and clears the current block.
void dbs_discard_blocks(dbs_context* context);
// Blanks of the line interpreter and the expression parser: " \t\n\r".
inline bool dbs_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline const char* dbs_skip_blanks(const char* s) {
    while (dbs_is_blank(*s)) ++s;
    return s;
}
// Reads a number as an expression term does: a digit first, then decimal,
// 0x hexadecimal or leading-0 octal; beyond the signed range the unsigned
// bit pattern, beyond 32 bits 0xFFFFFFFF. *end (may be null) is after the
// last digit. False when text does not start with a digit.
bool dbs_read_number(const char* text, int32_t* out, const char** end);
// The help intro text (null when none) and the top level of the help tree.
const char* dbs_help_intro();
dbs_help_topic* dbs_help_topic_root();

// Bytes (as counted by dbs_max_value_bytes) and nesting depth of a value
// (0 for a plain value, 1 for a list of plain values).
struct dbs_value_extent {
    uint64_t bytes;
    int32_t depth;
};
dbs_value_extent dbs_value_extent_of(const dbs_value* value);
// DBS_OK when a value of that extent is allowed, else 4 (too large) or 19
// (nested too deeply).
int32_t dbs_check_extent(dbs_value_extent extent);
