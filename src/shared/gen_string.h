// String functions of the library.
//
// Strings are NUL-terminated 8-bit texts. Case folding is ASCII only
// ('A'..'Z' and 'a'..'z'); the locale is never consulted and bytes
// 0x80-0xFF are never folded. Every new string is allocated through
// gen_calloc_hook (zero-filled) and belongs to the caller, who releases it
// through gen_free_hook. A function whose name ends in _free builds its
// result first and then releases its first argument, so that
// `s = gen_strcat2_free(s, tail)` grows a string in place. NULL is accepted
// everywhere except where a comment says otherwise, with the result each
// function states. No state but a constant table; any thread may call.
#pragma once

#include <cstdint>

// Character classes: 1 or 0 for an int character.
int gen_isspace(int c);            // blank, \t, \n, \f, \r (not \v)
int gen_isblank(int c);            // blank or \t
int gen_isalnum(int c);            // ASCII letters and digits
int gen_isupper(int c);            // 'A'..'Z'
int gen_is_slash(int c);           // '/' or '\\', after narrowing to char
int gen_is_separator_char(int c);  // ';', anything up to 32 or above 126

// 1 when s holds only blanks and tabs (also ""); 0 for NULL.
int gen_is_blank_string(const char* s);
// 3 when s begins with the UTF-8 byte-order mark, else 0.
int gen_utf8_bom_length(const char* s);
// 0 upper-case only, 1 lower-case only, 2 both, 3 no ASCII letter or NULL.
int gen_letter_case(const char* s);

// Length as an int; a length that does not fit is reported as an error
// and truncated. s must not be NULL.
int32_t gen_strlen(const char* s);

// Equality: 1 or 0. Two NULLs are equal; NULL and a string are not.
// The n forms compare the first n characters (strings that end earlier
// must end together); the forms without _cs ignore ASCII case.
int gen_strequal_cs(const char* a, const char* b);
int gen_strequal(const char* a, const char* b);
int gen_strnequal_cs(const char* a, const char* b, uint64_t n);
int gen_strnequal(const char* a, const char* b, uint64_t n);

// Ordering; NULL compares as "". gen_strcmp answers strcmp's result (the
// unsigned byte order). The others answer -1, 0 or 1 with bytes read as
// signed, so 0x80-0xFF order below ASCII; a string that ends first is the
// smaller. n <= 0 compares nothing and answers 0.
int gen_strcmp(const char* a, const char* b);
int gen_strcasecmp(const char* a, const char* b);
int gen_strncmp(const char* a, const char* b, int n);
int gen_strncasecmp(const char* a, const char* b, int64_t n);

// Prefix and suffix tests: 1 or 0. A NULL prefix or suffix matches
// everything (also a NULL s); a NULL s matches no other prefix. The n
// forms use the first n characters of prefix.
int gen_strprefix(const char* s, const char* prefix);
int gen_strnprefix(const char* s, const char* prefix, int n);
int gen_strprefix_nocase(const char* s, const char* prefix);
int gen_strnprefix_nocase(const char* s, const char* prefix, int n);
int gen_strsuffix(const char* s, const char* suffix);

// Searches: a pointer into text, or NULL (also for a NULL text or
// needle). An empty needle: gen_strstr finds nothing; gen_strcasestr finds
// the start of a non-empty text; the backward searches find the text's
// terminating NUL.
char* gen_strstr(const char* text, const char* needle);
char* gen_strcasestr(const char* text, const char* needle);
char* gen_strrstr(const char* text, const char* needle);
char* gen_strrcasestr(const char* text, const char* needle);

// A copy of s; NULL for NULL.
char* gen_strdup(const char* s);
// A copy of at most n characters, always terminated; NULL for a NULL s or
// an n that is negative when read as signed.
char* gen_strndup(const char* s, uint64_t n);
// Copies with ASCII letters lowered / raised; NULL for NULL.
char* gen_strlower(const char* s);
char* gen_strupper(const char* s);
char* gen_strdup_free(char* old, const char* s);
char* gen_strndup_free(char* old, const char* s, int n);
// Stores a copy of s in *slot and releases the previous value; does
// nothing when s is the very pointer already held (or slot is NULL).
void gen_strreplace(char** slot, const char* s);
void gen_strnreplace(char** slot, const char* s, int n);

// Builders. Each measures its parts, allocates the exact sum plus one
// byte and copies the parts in order.
// a + b when both are non-empty; a copy of a non-empty a when b is NULL
// or empty; otherwise a copy of b (NULL when b is NULL, so "" + NULL is
// NULL).
char* gen_strcat2(const char* a, const char* b);
// a + at most n characters of b; gen_strndup(b, n) when a is NULL or "";
// a copy of a when b is NULL or n <= 0.
char* gen_strncat2(const char* a, const char* b, int64_t n);
// a + b + c; NULL parts are left out and the other two go through
// gen_strcat2.
char* gen_strcat3(const char* a, const char* b, const char* c);
// a + sep + b; a copy of b when a is NULL, gen_strcat2(a, b) when sep is
// 0, a copy of a when b is NULL. An empty a still gets the separator.
char* gen_strjoin_char(const char* a, char sep, const char* b);
// Concatenations in argument order; a NULL part counts as "".
char* gen_strcat4(const char* a, const char* b, const char* c, const char* d);
char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f);
char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g);
char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h);
char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h, const char* i);
// gen_strcat2(a, decimal text of n).
char* gen_strcat_int(const char* a, int n);
// gen_strjoin_char(a, sep, decimal text of n).
char* gen_strjoin_char_long(const char* a, char sep, long n);

char* gen_strcat2_free(char* a, const char* b);
char* gen_strncat2_free(char* a, const char* b, int64_t n);
char* gen_strcat3_free(char* a, const char* b, const char* c);
char* gen_strjoin_char_free(char* a, char sep, const char* b);
char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d);
char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f);
char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g);
char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h);
char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h, const char* i);
char* gen_strcat_int_free(char* a, int n);
char* gen_strjoin_char_long_free(char* a, char sep, long n);

// The 16 words both hashes mix in.
extern const uint32_t gen_hash_table[16];
// Non-negative 31-bit hashes of n characters (no NUL is looked for).
// gen_hash_padded hashes a text shorter than 9 as if filled up with
// blanks to 9; gen_hash_sampled hashes at most nine sampled characters.
int gen_hash_padded(const char* s, int n);
int gen_hash_sampled(const char* s, int n);
