// C-style escapes and quoting shared by the configuration files, the
// child-process launcher and the processor mapping database.
//
// New strings come from gen_calloc_hook and belong to the caller (release
// with gen_free_hook); NULL in gives NULL out unless stated. Multi-byte
// characters follow the locale's encoding (see gen_mbchar.h). No state;
// any thread may call.
#pragma once

// The value (0..255) of the character or escape sequence at *cursor, and
// *cursor moved past it: \" \' \? \\, \a \b \f \n \r \t \v, up to three
// octal digits (modulo 256), \x with up to two hex digits (none: 0), and
// any other escaped character as itself. A backslash at the end gives 0
// with the cursor on the terminator; at the terminator the answer is 0
// and the cursor stays.
int gen_parse_escape(const char** cursor);

// An escaped copy of s, wrapped in quote when quote is not 0. Quotes and
// backslashes always get a backslash; with c_escapes the control bytes
// \n \r \t \a \b \v \f and 1..3 (as octal) are escaped too. Multi-byte
// characters are copied whole.
char* gen_escape_quote(const char* s, char quote, int c_escapes);
char* gen_quote_string(const char* s);   // in double quotes
char* gen_quote_single(const char* s);   // in single quotes
char* gen_escape_string(const char* s);  // no quotes, control bytes escaped

// A copy of s without any occurrence of quote (0: none); with resolve,
// escapes are replaced by their values, so an escaped quote stays.
char* gen_unescape(const char* s, char quote, int resolve);
// "" for ""; text opening with a single or double quote loses every such
// quote; escapes are resolved.
char* gen_unquote(const char* s);
char* gen_unquote_single(const char* s);
char* gen_unquote_double(const char* s);
char* gen_unescape_string(const char* s);

// 1 when s holds a blank or a double quote; 0 otherwise and for NULL.
int gen_needs_quotes(const char* s);
// A plain copy when no quotes are needed; else gen_quote_string(s) when
// escape is non-zero, or s in single quotes with nothing escaped.
char* gen_quote_if_needed(const char* s, int escape);
// Text opening with a single quote loses it and a closing one (no escape
// resolved); text opening with a double quote goes through gen_unquote;
// anything else is copied.
char* gen_strip_quotes(const char* s);
