// Whole text files and lines: a line reader with a growable buffer that
// accepts any line ending, variants that trim comments or read words,
// whole-file reads, the first line of a small file, words of a file,
// appending formatted text, copying a file to a stream, and the archive
// and ELF tests of an open stream.
//
// Files are opened through the view-path forms (gen_open, gen_fopen). A
// growable buffer is a pointer and a size kept by the caller (NULL and 0
// at first); the readers may replace both. New strings and buffers come
// from gen_calloc_hook and belong to the caller. No state of its own.
#pragma once

#include <cstdint>
#include <cstdio>

char* gen_read_line(FILE* stream, char** buffer, int32_t* size);
char* gen_read_content_line(FILE* stream, char** buffer, int32_t* size, int skip_empty, int strip_comments);
char* gen_read_word(FILE* stream, char** buffer, int32_t* size);
// One whole line including its newline; "" at end of file.
char* gen_read_long_line(FILE* stream);

int64_t gen_read_file_bytes(const char* path, void* buffer, uint64_t n);
int gen_load_file(const char* path, char** buffer, int64_t* length);
// The whole file; the program ends when it cannot be read or is empty.
char* gen_read_text_file(const char* path);
char* gen_first_line(const char* path);
char* gen_first_line_of(const char* dir, const char* name1, const char* name2, const char* default_value);
int gen_count_lines(const char* path);
char** gen_split_words(const char* text, int* count);
char** gen_file_words(const char* path, int* count);
void gen_free_strings(char** array, int n);
int gen_file_appendf(const char* path, const char* format, ...);
int gen_copy_to_stream(const char* path, FILE* stream);
// As gen_copy_to_stream, with CR LF pairs written as LF.
int gen_copy_text_to_stream(const char* path, FILE* stream);

// 1 no archive, 2..5 the archive kinds, 6 an archive damaged by CR LF
// conversion (reported), 0 an unknown kind that starts like an archive.
int gen_archive_kind(FILE* stream, const char* name);
int gen_is_elf_stream(FILE* stream);
