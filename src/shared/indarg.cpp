/*
 * Cuts a command line into arguments inside the caller's own writable buffer. indarg_next_argument
 * skips white space and passes the cursor to one of two splitters, chosen by a global switch. They
 * delete quotes and escapes by shifting the rest of the string left, then terminate the argument
 * and leave the cursor at the remaining text. Returned pointers lie in that buffer and last as
 * long as it does.
 */
#include "shared/indarg.h"

#include <cstring>

#include "shared/gen_string.h"
#include "shared/genout.h"

uint8_t indarg_windows_rules = 1;

namespace {

// Ends the argument at arg[offset]: a white-space character there becomes
// the NUL and the cursor moves past it; at the string's end the cursor
// stays on the NUL.
char* finish(char** cursor, char* arg, size_t offset, size_t len) {
    GEN_CHECK(offset <= len);
    if (arg[offset]) {
        arg[offset] = 0;
        *cursor = arg + offset + 1;
    } else {
        *cursor = arg + offset;
    }
    return arg;
}

}  // namespace

// The length counted from at equals the tail plus its NUL, so the terminator moves too.
void indarg_remove_char(char* at) { std::memmove(at, at + 1, std::strlen(at)); }

// Returns 1 when the character opens or closes a quoted stretch, and updates the state. Inside
// one, the other kind of quote is ordinary text and returns 0.
int indarg_quote_transition(const char* current_char, char* new_quote_char) {
    GEN_CHECK(current_char != 0);
    GEN_CHECK(new_quote_char != 0);
    char c = *current_char;
    if (*new_quote_char) {
        if (c != *new_quote_char) return 0;
        *new_quote_char = 0;
        return 1;
    }
    if (c != '"' && c != '\'') return 0;
    *new_quote_char = c;
    return 1;
}

char* indarg_split_windows(char** cursor) {
    char* arg = *cursor;
    size_t len = std::strlen(arg);
    size_t offset = 0;
    bool quoted = false;
    while (arg[offset] && (quoted || !gen_isspace(arg[offset]))) {
        if (arg[offset] == '\\') {
            size_t run = std::strspn(arg + offset, "\\");
            // Backslashes not followed by a double quote are all kept, so a path like C:\\dir is
            // unchanged.
            if (arg[offset + run] != '"') {
                offset += run;
                continue;
            }
            // Each pair of backslashes before a double quote stands for
            // one; an odd one left over makes the quote literal.
            for (size_t k = 0; k < run / 2; ++k) indarg_remove_char(arg + offset + k);
            offset += run / 2;
            // Three backslashes and a quote become one backslash and a literal quote. After an
            // even run the quote is a delimiter, handled below.
            if (run % 2) {
                indarg_remove_char(arg + offset);
                ++offset;
                continue;
            }
        }
        if (arg[offset] != '"') {
            ++offset;
        } else if (!quoted) {
            indarg_remove_char(arg + offset);
            quoted = true;
        } else {
            // "" inside quotes is one literal quote; the stretch ends either way.
            if (arg[offset + 1] == '"') indarg_remove_char(arg + offset++ + 1);
            else indarg_remove_char(arg + offset);
            quoted = false;
        }
    }
    return finish(cursor, arg, offset, len);
}

char* indarg_split_quoted(char** cursor) {
    char* arg = *cursor;
    size_t len = std::strlen(arg);
    size_t offset = 0;
    char quote = 0;
    while (arg[offset] && (quote || !gen_isspace(arg[offset]))) {
        if (arg[offset] == '\\') {
            if (!arg[offset + 1]) {
                gen_warning("Escape character detected at end of argument:\n\t%s\n", arg);
                arg[offset] = 0;
                break;
            }
            indarg_remove_char(arg + offset);
            // Steps over the escaped character unexamined, so an escaped space or quote stays in
            // the argument, even inside quotes.
            ++offset;
        } else if (indarg_quote_transition(arg + offset, &quote)) {
            indarg_remove_char(arg + offset);
        } else {
            ++offset;
        }
    }
    // An unclosed quote has taken everything up to the end of the string as one argument.
    if (quote) gen_warning("While handling argument found unmatched quote character in argument:\n\t%s\n", arg);
    return finish(cursor, arg, offset, len);
}

char* indarg_next_argument(char** cursor) {
    if (!cursor || !*cursor) return nullptr;
    while (**cursor && gen_isspace(**cursor)) ++*cursor;
    // NULL means nothing is left, whereas a quoted empty argument comes back as an empty string.
    if (!**cursor) return nullptr;
    return indarg_windows_rules ? indarg_split_windows(cursor) : indarg_split_quoted(cursor);
}
