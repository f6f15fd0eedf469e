/*
 * Keeps directories in two parallel arrays of one process-wide list and answers what is left of a
 * path below the first entry that holds it. Setting and adding both go through dirlist_parse,
 * which splits the text and stores a name and perhaps an alternate at the same index. Queries pass
 * through gen_dirlist_find_in, which hands over to the view-path code when that is switched on and
 * active, and otherwise compares entry by entry in dirlist_match.
 */
#include "shared/gen_dirlist.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"

namespace {

// Entries taken from one text; the arrays always keep room for them and
// the NULL after the last.
constexpr int kMaxPerCall = 128;
// Must stay above kMaxPerCall: after growing there are 138 free slots, enough for 128 entries and
// the closing NULL.
constexpr int kGrowth = 138;

struct DirList {
    char** names;
    char** alternates;
    int count;
    int capacity;
    // 1: relative queries are compared as written; 0: made absolute first.
    int relative_queries;
    bool use_viewpath;
};

DirList g_list;

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter and ":" alone, or a text whose first backslash follows a ':'.
bool is_dos_drive_path(const char* text) {
    // "C:" and "C:\src" count as drive paths; "C:/src" has no backslash and does not.
    if (!is_letter(text[0])) return false;
    if (text[1] == ':' && text[2] == '\0') return true;
    const char* backslash = std::strchr(text, '\\');
    return backslash && backslash > text && backslash[-1] == ':';
}

// The rest of path below dir, "." for dir itself, or NULL. Drive paths
// compare with ASCII case folded, others exactly; '/' and '\\' are
// different characters here.
char* path_below_dir(const char* dir, const char* path) {
    const bool fold = is_dos_drive_path(dir);
    size_t i = 0;
    while (dir[i] && path[i] &&
           (fold ? (dir[i] | 0x20) == (path[i] | 0x20) : dir[i] == path[i])) {
        ++i;
    }
    const char* rest_of_dir = dir + i;
    while (is_sep(*rest_of_dir)) ++rest_of_dir;
    // Separators at the end of dir do not matter, but anything else left over means that path
    // ended or differed before dir was used up.
    if (*rest_of_dir) return nullptr;
    const char* rest = path + i;
    // A directory whose matched text ends in a separator (the root "/")
    // already stands at a component boundary.
    const bool at_boundary = i > 0 && is_sep(dir[i - 1]);
    // Stops a match in the middle of a name: for dir "/a/b", the path "/a/bc" leaves "c" after a
    // 'b' and fails, while "/a/b/c" gives "c". For dir "/", the path "/usr" passes through
    // at_boundary and gives "usr".
    if (*rest && !is_sep(*rest) && !at_boundary) return nullptr;
    while (is_sep(*rest)) ++rest;
    return gen_strdup(*rest ? rest : ".");
}

// Runs once per text, before the loop, so dirlist_parse may write without checking only as long as
// it stops at kMaxPerCall.
void ensure_room() {
    if (g_list.capacity - g_list.count > kMaxPerCall) return;
    const int slots = g_list.count + kGrowth;
    g_list.names = static_cast<char**>(gen_realloc_array(g_list.names, static_cast<uint64_t>(slots), sizeof(char*)));
    g_list.alternates =
        static_cast<char**>(gen_realloc_array(g_list.alternates, static_cast<uint64_t>(slots), sizeof(char*)));
    g_list.capacity = slots;
}

// Appends the entries of text; canonical selects the canonical stored
// form. Answers the number added.
int dirlist_parse(const char* text, int normalise, bool canonical) {
    if (!text || !*text) return 0;
    ensure_room();
    char* copy = gen_strdup(text);
    int added = 0;
    char* element = copy;
    // Elements after the 128th stored entry are dropped; empty ones, as in "a;;b", are skipped and
    // not counted.
    while (element && added < kMaxPerCall) {
        char* end = element + std::strcspn(element, ";,");
        char* next = *end ? end + 1 : nullptr;
        *end = '\0';
        // Trailing separators are cut, but the first character stays, so "src//" becomes "src" and
        // "/" remains the root.
        size_t n = std::strlen(element);
        while (n > 1 && is_sep(element[n - 1])) element[--n] = '\0';
        if (n > 0) {
            char buffer[1024];
            const char* stored = canonical ? vp_canonical_path(element, buffer) : element;
            char* name = gen_strdup(stored ? stored : element);
            if (normalise) gen_path_normalize_all(name);
            // Compared after normalising, so a change made by either step keeps the written form
            // as the alternate. A relative element gets none and can match only by its stored
            // name.
            const bool alternate = gen_is_absolute(element) && std::strcmp(element, name) != 0;
            g_list.names[g_list.count] = name;
            g_list.alternates[g_list.count] = alternate ? gen_strdup(element) : nullptr;
            ++g_list.count;
            ++added;
        }
        element = next;
    }
    gen_free_hook(copy);
    g_list.names[g_list.count] = nullptr;
    g_list.alternates[g_list.count] = nullptr;
    return added;
}

char* dirlist_match(const char* path, int* index, char** names, char** alternates, int count, int relative) {
    GenOwned absolute;
    if (!gen_is_absolute(path) && !relative) {
        // The joined path belongs to absolute, which has to live until the loop is done because
        // path points into it.
        absolute.reset(gen_path_join(gen_getcwd(), path));
        gen_path_normalize_all(absolute.get());
        path = absolute.get();
    }
    char* rest = nullptr;
    // List order decides, not the longest match: with "/a" before "/a/b", the path "/a/b/c" gives
    // "b/c" and index 0.
    for (int i = 0; i < count && !rest; ++i) {
        if (names && names[i]) rest = path_below_dir(names[i], path);
        if (!rest && alternates && alternates[i]) rest = path_below_dir(alternates[i], path);
        if (rest) *index = i;
    }
    return rest;
}

}  // namespace

int gen_dirlist_set(const char* text, int normalise) {
    gen_dirlist_clear();
    g_list.relative_queries = 0;
    return dirlist_parse(text, normalise, true);
}

int gen_dirlist_add(const char* text, int normalise, int keep) {
    if (!keep) gen_dirlist_clear();
    const int added = dirlist_parse(text, normalise, false);
    // The setting covers the whole list, so entries stored earlier by gen_dirlist_set are also
    // compared with relative queries as written from here on.
    if (added > 0) g_list.relative_queries = 1;
    return added;
}

void gen_dirlist_use_viewpath() { g_list.use_viewpath = true; }

// Leaves relative_queries and use_viewpath as they are. Capacity must fall to 0 together with the
// arrays, or ensure_room would take the freed slots for usable ones.
void gen_dirlist_clear() {
    for (int i = 0; i < g_list.count; ++i) {
        gen_free_hook(g_list.names[i]);
        gen_free_hook(g_list.alternates[i]);
    }
    gen_free_and_clear(&g_list.names);
    gen_free_and_clear(&g_list.alternates);
    g_list.count = 0;
    g_list.capacity = 0;
}

char* gen_dirlist_find_in(const char* path, int* index, char** names, char** alternates, int count, int relative) {
    int ignored = -1;
    if (!index) index = &ignored;
    *index = -1;
    if (!path) return nullptr;
    // Comes before the count test, so it answers even for an empty list. The entries are not
    // looked at, and *index is 0 whatever the view-path code answers.
    if (g_list.use_viewpath && gen_viewpathing_active()) {
        *index = 0;
        return vp_local_relative(path);
    }
    if (count <= 0) return nullptr;
    return dirlist_match(path, index, names, alternates, count, relative >= 0 ? relative : g_list.relative_queries);
}

char* gen_dirlist_find(const char* path, int* index) {
    return gen_dirlist_find_in(path, index, g_list.names, g_list.alternates, g_list.count, -1);
}

// These are the list's own arrays, not copies: a later set, add or clear may move or free them.
// After a clear both are NULL.
int gen_dirlist_get(char*** names, char*** alternates) {
    if (names) *names = g_list.names;
    if (alternates) *alternates = g_list.alternates;
    return g_list.count;
}
