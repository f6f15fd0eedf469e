/*
 * Cuts an argument text into NUL-terminated pieces in place and builds the pointer vector for
 * them. dbserv_split_arguments makes two passes with a cursor: the first cuts and counts with the
 * active rule set, the second collects the start of each piece once the vector's size is known.
 */
#include "dbserv/dbcore/dbprogram_args.h"

#include "shared/gen_memory.h"
#include "shared/indarg.h"

namespace {

bool g_better_parsing = true;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

void dbserv_set_better_argument_parsing(bool on) { g_better_parsing = on; }
bool dbserv_better_argument_parsing() { return g_better_parsing; }
void dbserv_set_windows_argument_rules(bool on) { indarg_windows_rules = on ? 1 : 0; }

char* dbserv_plain_next_argument(char** cursor) {
    if (!cursor || !*cursor || !**cursor) return nullptr;
    char* p = *cursor;
    while (is_blank(*p)) ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char quote = 0;
    // With the text "a b" c the opening quote becomes a blank and the closing one a NUL, which
    // gives the argument a b and leaves the cursor before c.
    if (*p == '"' || *p == '\'') {
        quote = *p;
        *p++ = ' ';
    }
    char* start = p;
    while (*p && (quote ? *p != quote : !is_blank(*p))) ++p;
    // At the end of the text the cursor stays on the final NUL, so the next call answers null
    // instead of reading on.
    if (*p) *p++ = '\0';
    *cursor = p;
    return start;
}

char* dbserv_next_argument(char** cursor) {
    return g_better_parsing ? indarg_next_argument(cursor) : dbserv_plain_next_argument(cursor);
}

int32_t dbserv_split_arguments(char* program_name, char* text, char*** vector) {
    *vector = nullptr;
    int32_t count = 1;
    char* cursor = text;
    while (dbserv_next_argument(&cursor)) ++count;
    auto** args = static_cast<char**>(gen_calloc_hook(static_cast<size_t>(count) + 1, sizeof(char*)));
    // Success gives at least 1, so 0 is distinct. The text has already been cut up at this point.
    if (!args) return 0;
    args[0] = program_name;
    // The first pass left each argument NUL-terminated in place (an opening
    // quote replaced by a blank): walk the text again to find them.
    char* p = text;
    for (int32_t i = 1; i < count; ++i) {
        while (is_blank(*p)) ++p;
        args[i] = p;
        while (*p) ++p;
        ++p;
    }
    *vector = args;
    return count;
}
