// Small scanners that cut words out of text: in-place tokenizers, a
// wildcard matcher, the first word of a command line, the parts of a URL
// (any text holding "://") and the character classes of a simple lexer.
//
// ASCII only. New strings come from gen_calloc_hook and belong to the
// caller (release with gen_free_hook). No state; any thread may call.
#pragma once

#include <cstddef>

// Tokenizers over a writable buffer and a set of separator characters.
// Each writes a NUL over the separator that ends the token and answers
// the token inside buf; *next (when next is not NULL) receives the
// character after that separator, or NULL when the token ran to the end.
//
// gen_strtok skips leading separators and answers NULL when nothing else
// is left; an empty set makes the rest one token. NULL buf: NULL, next
// untouched.
char* gen_strtok(char* buf, const char* seps, char** next);
// gen_strsep does not skip: a leading separator yields an empty token.
// NULL or empty buf: NULL, next untouched; an empty set: NULL, next NULL.
char* gen_strsep(char* buf, const char* seps, char** next);

// 1 when pattern matches exactly the first n characters of text ('?' any
// one character, '*' any run). A pattern character equal to the text
// character is taken as a plain match before any wildcard meaning. With
// case_sensitive 0 a letter also matches its other case.
int gen_wildcard_match(const char* pattern, const char* text, int n, int case_sensitive);

// Splits the first word off a command line: the word ends at the first
// blank outside double quotes; \" and \\ are stepped over and kept as
// written; one enclosing pair of double quotes is dropped (twice at
// most). *word receives a new copy (caller releases), *rest the text
// after the blank or NULL at the end. Answers *word's value. s must not
// be NULL; word and rest may be NULL.
char* gen_split_first_word(const char* s, char** word, const char** rest);

// 1 when s holds "://" and both its first ':' and its first '/' belong to
// it; 0 otherwise (also for NULL).
int gen_is_url(const char* s);
// The host part after the first "://" up to the next '/' or the end, and
// its length in *len (len may be NULL); NULL without "://".
const char* gen_url_host_span(const char* s, size_t* len);
// New copy of the host part, or NULL.
char* gen_url_host(const char* s);
// The '/' that begins the path, or the terminating NUL; NULL without "://".
const char* gen_url_path(const char* s);
// New copy of the text before the first "://", or NULL.
char* gen_url_scheme(const char* s);

// Lexer classes; only the low 8 bits of each character count.
int gen_is_blank_token(int c);      // 2 for tab, newline, blank, else 0
int gen_lex_operator_class(int c);  // 9 for ! & * + - / : < = > |, else 0
int gen_is_ident_char(int c);       // letters, digits, '$', bytes 0x80-0xFF
// 0 identifier characters (also '_'), -1 NUL, 2 blanks, 3 anything else.
int gen_lex_simple_class(int c);
// The token class of c between prev and next: 0 end, 1 identifier, 2
// blank, 3 ';', 4 ',', 5 '(' group, 6 '{' group, 7 '[' group, 8 escaped,
// 9 '-', 10 comment mark, 12 empty pair, 13 other.
int gen_lex_char_class(int prev, int c, int next, int escapes, int comments);
// The quote with which a word must be written: 34, 39 or 0 for none.
int gen_choose_quote(const char* s);
