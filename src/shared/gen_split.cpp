/*
 * Cuts text into tokens, fields and wrapped lines, joins strings, and converts between character
 * indexes and display columns. Nearly all the cutting rests on gen_token_end, which moves forward
 * on any non-empty text, so the loops above it come to an end. gen_next_token copies what it
 * finds, gen_next_field adds the skipping of blanks, and gen_split_command repeats that over a
 * whole line. Wrapping joins whole tokens into pieces through gen_token_break. Results are new
 * strings, and the calls share no state.
 */
#include "shared/gen_split.h"

#include <cstring>

#include "shared/gen_escape.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/gen_tokenize.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* s) {
    while (is_blank(*s)) ++s;
    return s;
}

// Scanning stops at nseps characters or at the NUL of seps, whichever comes first. A NUL in c is
// never a separator, so callers can rely on stopping at the end of the text.
bool is_sep(char c, const char* seps, int nseps) {
    if (nseps < 0 || !seps) return is_blank(c);
    for (int i = 0; c && i < nseps && seps[i]; ++i) {
        if (seps[i] == c) return true;
    }
    return false;
}

// Appends entry and keeps a NULL entry after the last one.
void push_entry(char*** array, int* count, char* entry) {
    *array = static_cast<char**>(gen_realloc_array(*array, static_cast<uint64_t>(*count) + 2, sizeof(char*)));
    (*array)[(*count)++] = entry;
    (*array)[*count] = nullptr;
}

char* copy_span(const char* from, const char* to) { return gen_strndup(from, static_cast<uint64_t>(to - from)); }

// Wraps the line [s, end) onto array.
void wrap_span(const char* s, const char* end, int first_width, int width, const char* seps, int nseps,
               uint8_t skip_blanks_flag, char*** array, int* count) {
    // The copy puts a NUL at the end of the line, because gen_token_break knows no other limit and
    // would otherwise read on into the following lines.
    GenOwned line(copy_span(s, end));
    const char* rest = line.get();
    bool first = true;
    while (*rest) {
        // The first piece keeps its leading blanks, as they are the indentation of the line.
        // Blanks left at the end of the line give no piece.
        if (!first && skip_blanks_flag) {
            rest = skip_blanks(rest);
            if (!*rest) break;
        }
        const char* stop = gen_token_break(rest, first ? first_width : width, seps, nseps);
        push_entry(array, count, copy_span(rest, stop));
        rest = stop;
        first = false;
    }
}

}  // namespace

const char* gen_token_end(const char* s, const char* seps, int nseps) {
    if (!s || !*s) return s;
    const char* p = s;
    // A quote at s is tested before the separators, and up to the closing quote neither separators
    // nor line ends stop the scan. Without a closing quote the token runs to the NUL.
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {
            // The test of p[1] keeps a backslash at the very end from carrying the scan past the
            // NUL.
            if (*p == '\\' && p[1]) ++p;
        }
        return *p ? p + 1 : p;
    }
    while (*p && *p != '\r' && *p != '\n' && !is_sep(*p, seps, nseps)) ++p;
    // No progress means s is itself a separator or line end; answering s + 1 keeps callers from
    // looping on it.
    return p == s ? s + 1 : p;
}

char* gen_next_token(const char* s, const char* seps, int nseps, char** next, int unquote_flag) {
    const char* end = gen_token_end(s, seps, nseps);
    // Set before the test for empty text, so *next is defined even when no token is returned.
    if (next) *next = const_cast<char*>(end);
    if (!s || !*s) return nullptr;
    char* token = copy_span(s, end);
    if (unquote_flag && token[0] == '"') {
        char* plain = gen_unquote(token);
        gen_replace_owned(&token, plain);
    }
    return token;
}

// Only blanks and tabs are skipped, not other separators: with a comma as separator, "a,b" gives
// the three fields "a", "," and "b" on successive calls.
char* gen_next_field(const char* s, const char* seps, int nseps, char** next, int unquote_flag) {
    if (!s) return nullptr;
    char* end = nullptr;
    char* field = gen_next_token(skip_blanks(s), seps, nseps, &end, unquote_flag);
    if (next) *next = const_cast<char*>(skip_blanks(end));
    return field;
}

char* gen_next_word(const char* s, char** next) { return gen_next_field(s, " \t", -1, next, 1); }

uint32_t gen_next_number(const char* s, const char*, int, char** next, char* failed) {
    // Failure is assumed until the end is reached, so each early return below already reports it.
    if (failed) *failed = 1;
    if (!s) return 0;
    const char* p = skip_blanks(s);
    if (next) *next = const_cast<char*>(p);
    if (!*p) return 0;
    char* digits_end = nullptr;
    uint32_t value = gen_strtoul(p, &digits_end, 0);
    const char* q = digits_end;
    // For "12ul x" the suffix is passed over and *next lands on x. For "12x" the answer is 12 with
    // *next at x and *failed still 1. A line end right after the number is accepted.
    if (*q && !is_blank(*q)) {
        while (*q && std::strchr("ulUL", *q)) ++q;
        if (*q && !is_blank(*q) && *q != '\r' && *q != '\n') {
            if (next) *next = digits_end;
            return value;
        }
    }
    if (next) *next = const_cast<char*>(skip_blanks(q));
    if (failed) *failed = 0;
    return value;
}

// With blanks as separators and a limit of 6, "aa bb cc" has token ends at 2, 3, 5 and 6; 6 is no
// longer below the limit, so the break is at 5, after "aa bb".
const char* gen_token_break(const char* s, int limit, const char* seps, int nseps) {
    if (!s) return nullptr;
    const char* last = gen_token_end(s, seps, nseps);
    if (last - s >= limit) return last;
    while (*last) {
        const char* end = gen_token_end(last, seps, nseps);
        if (end - s >= limit) break;
        last = end;
    }
    return last;
}

char** gen_split_chars(const char* s, const char* seps, int* count) {
    if (!seps) seps = "";
    int fields = 1;
    for (const char* p = s; *p; ++p) fields += std::strchr(seps, *p) != nullptr;
    // Zeroed and one entry larger than the field count, which supplies the closing NULL entry.
    // "a,,b" has 2 separators, so 3 fields, the middle one "", in a block of 4.
    char** array = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(fields) + 1, sizeof(char*)));
    if (!array) return nullptr;
    int n = 0;
    const char* start = s;
    for (const char* p = s;; ++p) {
        // The NUL ends a field just as a separator does, so the last field is stored before the
        // loop is left; an empty s gives one empty field.
        if (!*p || std::strchr(seps, *p)) {
            array[n++] = copy_span(start, p);
            start = p + 1;
        }
        if (!*p) break;
    }
    if (count) *count = n;
    return array;
}

char** gen_split_char(const char* s, char c, int* count) {
    const char seps[2] = {c, 0};
    return gen_split_chars(s, seps, count);
}

char* gen_join_strings(char** items, int n, const char* sep, uint8_t trailing) {
    if (!items) return nullptr;
    if (n < 0) {
        n = 0;
        while (items[n]) ++n;
    }
    if (n == 0) return nullptr;
    if (!sep) sep = "";
    size_t sep_length = std::strlen(sep);
    size_t total = trailing ? sep_length : 0;
    // For "a" and "b" with ", " and a trailing separator this adds up to 2 + 1 + 3 = 6, the length
    // of "a, b, ". A NULL item counts as empty but keeps its separator.
    for (int i = 0; i < n; ++i) total += (items[i] ? std::strlen(items[i]) : 0) + (i ? sep_length : 0);
    char* out = static_cast<char*>(gen_calloc_hook(1, total + 1));
    char* o = out;
    for (int i = 0; i < n; ++i) {
        // strcpy returns its target, so adding the length gives the new end, and each copy
        // overwrites the NUL of the one before. If nothing is copied at all, the zeroed block is
        // already an empty string.
        if (i) o = std::strcpy(o, sep) + sep_length;
        if (items[i]) o = std::strcpy(o, items[i]) + std::strlen(items[i]);
    }
    if (trailing) std::strcpy(o, sep);
    return out;
}

char** gen_wrap_line(const char* s, int first_width, int width, const char* seps, int nseps, uint8_t skip_blanks_flag,
                     int* count) {
    char** array = nullptr;
    int n = 0;
    if (s) {
        // is_sep takes any negative nseps as blank and tab, so a negative value with a given seps
        // has to become its length here, or the caller's set would be ignored.
        if (!seps) nseps = -1;
        else if (nseps < 0) nseps = static_cast<int>(std::strlen(seps));
        wrap_span(s, s + std::strlen(s), first_width, width, seps, nseps, skip_blanks_flag, &array, &n);
    }
    if (count) *count = n;
    return array;
}

char** gen_wrap_text(const char* text, int first_width, int width, const char* seps, int nseps, uint8_t skip_blanks_flag,
                     int* count) {
    char** array = nullptr;
    int n = 0;
    if (!seps) nseps = -1;
    else if (nseps < 0) nseps = static_cast<int>(std::strlen(seps));
    for (const char* line = text; line && *line;) {
        // Lines are cut before tokens are looked for, so a quoted token cannot span two lines
        // here. "a\r\nb" gives "a", "" and "b", as CR and LF each end a line, while a single line
        // end at the close of the text adds no entry.
        const char* end = line + std::strcspn(line, "\r\n");
        if (end == line) {
            push_entry(&array, &n, gen_strdup(""));
        } else {
            wrap_span(line, end, first_width, width, seps, nseps, skip_blanks_flag, &array, &n);
        }
        line = *end ? end + 1 : end;
    }
    if (count) *count = n;
    return array;
}

char* gen_split_command(const char* line, int* count, char*** args, const char* seps1, const char* seps2,
                        int unquote_flag) {
    // The results are set first, so they are defined on every return.
    if (count) *count = 0;
    if (args) *args = nullptr;
    if (!line) return nullptr;
    auto field = [&](const char* from, const char* seps, char** next) {
        char* f = gen_next_field(from, seps ? seps : "", seps ? static_cast<int>(std::strlen(seps)) : -1, next,
                                 unquote_flag);
        // Without unquoting, the field still carries its quotes; only the outer pair goes and the
        // escapes stay.
        if (f && !unquote_flag && f[0] == '"') {
            char* stripped = gen_strip_quote_pair(f, '"');
            gen_replace_owned(&f, stripped);
        }
        return f;
    };
    char* next = nullptr;
    char* first = field(line, seps1, &next);
    if (!count && !args) return first;
    char** array = nullptr;
    int n = 0;
    while (next && *next) {
        char* f = field(next, seps2, &next);
        if (!f) break;
        push_entry(&array, &n, f);
    }
    if (count) *count = n;
    if (args) {
        *args = array;
    } else {
        // Only the count was asked for, so the fields built to find it are released again.
        for (int i = 0; i < n; ++i) gen_free_hook(array[i]);
        gen_free_hook(array);
    }
    return first;
}

char* gen_strip_quote_pair(const char* s, char quote) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    // With quote 0 any character can be the pair: "abca" gives "bc". The length test below keeps a
    // single quote character from serving as both ends.
    if (!quote) quote = s[0];
    if (n > 1 && s[0] == quote && s[n - 1] == quote) return gen_strndup(s + 1, n - 2);
    return gen_strdup(s);
}

// For "ab\ncd" and pos 4 the last line starts at index 3, so the answer is 1 with column 1. A pos
// beyond the text counts to its end.
int gen_line_column(const char* s, int pos, int* column) {
    int lines = 0;
    int line_start = 0;
    int i = 0;
    if (s) {
        for (; (pos < 0 || i < pos) && s[i]; ++i) {
            if (s[i] == '\n') {
                ++lines;
                line_start = i + 1;
            }
        }
    }
    if (column) *column = i - line_start;
    return lines;
}

namespace {

// A tab goes to the next multiple of tab, at least one column on: with width 8, column 3 goes to 8
// and column 8 to 16. tab must not be 0.
int advance_column(int column, char c, int tab) { return c == '\t' ? column + tab - column % tab : column + 1; }

}  // namespace

int gen_display_column(const char* s, int len, int n, int tab) {
    if (n <= 0 || !s || tab <= 1) return n;
    if (len < 0) len = static_cast<int>(std::strlen(s));
    int column = 0;
    // For "a\tb" with n 2 and width 4, a ends at column 1 and the tab moves on to 4.
    for (int i = 0; i < n && i < len && s[i]; ++i) column = advance_column(column, s[i], tab);
    return column;
}

int gen_column_to_index(const char* s, int len, int col, int tab, uint8_t before) {
    if (col <= 0 || !s || tab <= 1) return col;
    if (len < 0) len = static_cast<int>(std::strlen(s));
    int column = 0;
    int i = 0;
    for (; i < len && s[i]; ++i) {
        if (column >= col) return i;
        int next = advance_column(column, s[i], tab);
        // In "a\tb" with width 8, column 4 falls inside the tab at index 1, so the answer is 1
        // with before set and 2 otherwise. Column 8 is reached exactly and gives 2 either way.
        if (next > col) return before ? i : i + 1;
        column = next;
    }
    return i;
}

char* gen_expand_tabs(const char* s, int tab, uint8_t leading_only) {
    if (!s) return nullptr;
    size_t replace_end = std::strlen(s);
    if (leading_only) replace_end = std::strspn(s, " \t");
    // With no tab in the part to be replaced, a plain copy is enough.
    if (tab < 0 || !std::memchr(s, '\t', replace_end)) return gen_strdup(s);
    // Output columns: the distance to the next stop, 0 for a width of 0.
    auto stop = [tab](size_t column) { return tab ? tab - column % static_cast<size_t>(tab) : 0; };
    size_t total = 0;
    // The running total doubles as the output column, so both passes must use the same stops:
    // "a\tb" with width 4 counts 1, then 4, then 5, and the second pass writes exactly that many
    // characters.
    for (size_t i = 0; s[i]; ++i) total += (i < replace_end && s[i] == '\t') ? stop(total) : 1;
    char* out = static_cast<char*>(gen_calloc_hook(1, total + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; s[i]; ++i) {
        if (i < replace_end && s[i] == '\t') {
            for (size_t k = stop(o); k > 0; --k) out[o++] = ' ';
        } else {
            out[o++] = s[i];
        }
    }
    return out;
}

int gen_is_path_char(int c) {
    char ch = static_cast<char>(c);
    // strchr also finds the terminating NUL, so a NUL has to be ruled out first.
    return (ch && std::strchr("./:\\_", ch)) || gen_is_ident_char(c) ? 1 : 0;
}

int gen_parse_bool(const char* s) {
    if (!s) return -1;
    s = skip_blanks(s);
    static const struct {
        const char* word;
        int value;
    } words[] = {{"yes", 1}, {"y", 1}, {"true", 1}, {"t", 1}, {"on", 1},
                 {"no", 0},  {"n", 0}, {"false", 0}, {"f", 0}, {"off", 0}};
    for (const auto& w : words) {
        if (gen_strcasecmp(s, w.word) == 0) return w.value;
    }
    char* end = nullptr;
    uint32_t v = gen_strtoul(s, &end, 0);
    // The number must reach the end of the text: "10" gives 1, "7x" gives -1.
    if (*end) return -1;
    return v ? 1 : 0;
}
