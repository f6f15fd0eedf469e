// Argument vectors: splitting command strings into words and editing the
// vectors that child processes are started with.
//
// A vector is a NULL-terminated array of strings with its count kept
// apart; the array and every string come from gen_calloc_hook and belong
// to the vector's owner (release with ut_argv_free). No process-wide
// state; any thread may call these on its own vectors.
#pragma once

class StringList;

// Splits a command string into words. Blanks and tabs separate words
// outside quotes; a single or double quote opens a section that only the
// same kind of quote closes, and blanks inside it belong to the word; the
// enclosing quotes are dropped and a quote of the other kind inside stays.
// Without decode_escapes a backslash and the character after it stay in
// the word as both characters; with it, C escapes are replaced by their
// values. With prefix_dash the first word gets a "-" in front. A NULL or
// blank line gives an empty vector. *count (may be NULL) gets the number
// of words.
char** ut_argv_split(const char* line, int* count, bool prefix_dash, bool decode_escapes);
// A new vector of copies of the first count strings.
char** ut_argv_copy(const char* const* argv, int count);
// Frees every string and the array; NULL is ignored.
void ut_argv_free(char** argv);
// Inserts a copy of s at position (0..*count; others do nothing).
void ut_argv_insert(char*** argv, int* count, int position, const char* s);
// Inserts copies of the NULL-terminated strings at position, in order.
void ut_argv_insert_all(char*** argv, int* count, int position, const char* const* strings);
// Takes the entry at index out of the vector (the later ones move down);
// the string itself is not freed: it belongs to the caller from now on.
// An index outside 0..*count-1 does nothing.
void ut_argv_remove(char*** argv, int* count, int index);
// Removes and frees the first entry equal to s; true when there was one.
bool ut_argv_remove_value(char*** argv, int* count, const char* s);
// Finds option among the entries that have a successor, removes (and
// frees) both, and answers a copy of the successor; NULL when absent.
char* ut_argv_take_option_value(char*** argv, int* count, const char* option);
// The words of line (escapes decoded) as a new list; NULL for an empty
// line. The caller deletes the list.
StringList* ut_argv_split_to_list(const char* line, bool prefix_dash);
// Replaces *s by "-" followed by it.
void ut_dash_prefix(char** s);
