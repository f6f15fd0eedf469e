// The reader of the compact status text form: the value grammar of the
// JSON reader with objects written as "(name=value, ...)", unquoted member
// names, and no true, false or null. Internal to src/tcserv.
#pragma once

#include "shared/json/json_parse.h"

// Nesting deeper than this is an error, so that outside text cannot
// exhaust the stack.
constexpr int TCS_XTRA_TEXT_MAX_DEPTH = 64;

// Parses one value at text (the NUL-terminated text from the opening
// parenthesis on; what follows the value is not looked at). Every problem
// adds one "Error: " line to errors; the answer is what was built, which
// the caller frees with json_free.
JsonValue* tcs_xtra_text_parse(const char* text, JsonText& errors);
