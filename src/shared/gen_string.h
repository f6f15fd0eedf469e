// String functions of the library.
//
// Every new string is allocated through gen_calloc_hook and belongs to the
// caller, who releases it through gen_free_hook. NULL is accepted
// everywhere, with the result each function states.
#pragma once

#include <cstdint>

// A copy of s; NULL for NULL.
char* gen_strdup(const char* s);
// A copy of at most n characters, always terminated; NULL for a NULL s or
// an n that is negative when read as signed.
char* gen_strndup(const char* s, uint64_t n);
// a + b when both are non-empty; a copy of a when b is NULL or empty;
// otherwise a copy of b (NULL when b is NULL).
char* gen_strcat2(const char* a, const char* b);
