/*
 * Splits a command line into a vector of words and edits such vectors in place. A vector ends in a
 * null pointer, and ut_argv_free releases both it and its strings. The insert and remove functions
 * take the addresses of the vector and its count and keep the two in step. An insert builds a new
 * vector, so an earlier copy of the pointer must not be used after it.
 */
#include "shared/libcxxutil/ut_argv.h"

#include <cstring>

#include "shared/gen_escape.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/StringList.h"

namespace {

// One slot more than count, zeroed, so the terminator is already in place.
char** new_vector(int count) {
    return static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count) + 1, sizeof(char*)));
}

// Reads the word that starts at *at (not a blank) into out, which has room
// for the rest of the line, and leaves *at after it.
void scan_word(const char** at, char* out, bool decode) {
    // A quote may open in the middle of a word and is dropped: a"b c"d gives ab cd. An unclosed
    // one runs to the end of the line.
    const char* p = *at;
    char quote = 0;
    while (*p) {
        char c = *p;
        if (!quote && (c == ' ' || c == '\t')) break;
        if (c == '\\') {
            if (decode) {
                *out++ = static_cast<char>(gen_parse_escape(&p));
            } else {
                *out++ = *p++;
                if (*p) *out++ = *p++;
            }
            continue;
        }
        if (quote && c == quote) {
            quote = 0;
            ++p;
            continue;
        }
        if (!quote && (c == '\'' || c == '"')) {
            quote = c;
            ++p;
            continue;
        }
        *out++ = *p++;
    }
    *out = 0;
    *at = p;
}

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace

char** ut_argv_split(const char* line, int* count, bool prefix_dash, bool decode_escapes) {
    if (!line) line = "";
    // Each word is given this much room, because its length is known only after the scan.
    const size_t room = std::strlen(line) + 2;  // a dash and the terminator
    int words = 0;
    int capacity = 10;
    char** argv = new_vector(capacity);
    for (const char* p = skip_blanks(line); *p; p = skip_blanks(p)) {
        if (words == capacity) {
            capacity *= 2;
            argv = static_cast<char**>(gen_realloc_array(argv, static_cast<uint64_t>(capacity) + 1, sizeof(char*)));
        }
        char* word = static_cast<char*>(gen_calloc_hook(room, 1));
        const bool dash = prefix_dash && words == 0;
        if (dash) word[0] = '-';
        scan_word(&p, word + (dash ? 1 : 0), decode_escapes);
        argv[words++] = word;
    }
    argv[words] = nullptr;
    if (count) *count = words;
    return argv;
}

char** ut_argv_copy(const char* const* argv, int count) {
    if (count < 0) count = 0;
    char** copy = new_vector(count);
    for (int i = 0; i < count; ++i) copy[i] = gen_strdup(argv ? argv[i] : nullptr);
    return copy;
}

void ut_argv_free(char** argv) {
    if (!argv) return;
    for (char** p = argv; *p; ++p) gen_free_hook(*p);
    gen_free_hook(argv);
}

// Copies the new strings but carries the old pointers over. Putting {x, y} at position 1 of {a, b}
// gives {a, x, y, b} and a count of 4; a position equal to *count appends.
void ut_argv_insert_all(char*** argv, int* count, int position, const char* const* strings) {
    if (!argv || !count || !strings || !strings[0] || position < 0 || position > *count) return;
    int added = 0;
    while (strings[added]) ++added;
    char** grown = new_vector(*count + added);
    for (int i = 0; i < position; ++i) grown[i] = (*argv)[i];
    for (int i = 0; i < added; ++i) grown[position + i] = gen_strdup(strings[i]);
    for (int i = position; i < *count; ++i) grown[i + added] = (*argv)[i];
    gen_replace_owned(argv, grown);
    *count += added;
}

void ut_argv_insert(char*** argv, int* count, int position, const char* s) {
    const char* one[2] = {s ? s : "", nullptr};
    ut_argv_insert_all(argv, count, position, one);
}

// Does not free the string, so a caller has to save its pointer first. With count 3 and index 1,
// two pointers move: the last word and the terminator.
void ut_argv_remove(char*** argv, int* count, int index) {
    if (!argv || !*argv || !count || index < 0 || index >= *count) return;
    // The terminator moves down with the rest.
    std::memmove(*argv + index, *argv + index + 1, sizeof(char*) * static_cast<size_t>(*count - index));
    --*count;
}

bool ut_argv_remove_value(char*** argv, int* count, const char* s) {
    if (!argv || !*argv || !count) return false;
    for (int i = 0; i < *count; ++i) {
        if (gen_strequal_cs((*argv)[i], s)) {
            char* removed = (*argv)[i];
            ut_argv_remove(argv, count, i);
            gen_free_hook(removed);
            return true;
        }
    }
    return false;
}

char* ut_argv_take_option_value(char*** argv, int* count, const char* option) {
    if (!argv || !*argv || !count) return nullptr;
    // An option in last place has no value after it and is left alone.
    for (int i = 0; i + 1 < *count; ++i) {
        if (!gen_strequal_cs((*argv)[i], option)) continue;
        char* name = (*argv)[i];
        char* value = (*argv)[i + 1];
        ut_argv_remove(argv, count, i);
        // The first removal moved the value down to index i.
        ut_argv_remove(argv, count, i);
        gen_free_hook(name);
        // The removed string itself is the copy handed back.
        return value;
    }
    return nullptr;
}

StringList* ut_argv_split_to_list(const char* line, bool prefix_dash) {
    // A null or empty line gives null, while a line of blanks alone gives an empty list.
    if (!line || !*line) return nullptr;
    int count = 0;
    char** words = ut_argv_split(line, &count, prefix_dash, true);
    StringList* list = new StringList();
    for (int i = 0; i < count; ++i) list->append(words[i]);
    ut_argv_free(words);
    return list;
}

void ut_dash_prefix(char** s) {
    if (!s) return;
    // Built before the old string is replaced, since it reads from it; a null *s becomes "-".
    char* prefixed = gen_strcat2("-", *s ? *s : "");
    gen_replace_owned(s, prefixed);
}
