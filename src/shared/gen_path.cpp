/*
 * Joins, normalizes, splits and compares paths as plain text, without asking the file system.
 * gen_path_join glues two texts together and has gen_path_normalize rewrite the result in place,
 * and the longer joins chain it or gen_path_join_abs, releasing the intermediate text. The joins
 * and gen_dirname answer new texts the caller releases, while the basename functions answer
 * pointers into their argument. g_separator is the one piece of state and decides the separator of
 * joined and converted paths.
 */
#include "shared/gen_path.h"

#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path_chars.h"
#include "shared/gen_string.h"

using namespace gen_detail;

namespace {

// Linux paths use '/'; '\\' may be chosen to build paths for other hosts.
char g_separator = '/';

char* concat3(const char* a, const char* b, const char* c) {
    size_t na = std::strlen(a), nb = std::strlen(b), nc = std::strlen(c);
    char* out = static_cast<char*>(gen_calloc_hook(1, na + nb + nc + 1));
    std::memcpy(out, a, na);
    std::memcpy(out + na, b, nb);
    std::memcpy(out + na + nb, c, nc);
    return out;
}

bool is_slash_or_dot(char c) { return c == '/' || c == '.'; }

// Component of body starting at pos: its length up to the next '/'.
size_t component_length(const std::string& body, size_t pos) {
    size_t end = body.find('/', pos);
    return (end == std::string::npos ? body.size() : end) - pos;
}

// True when body holds "name" at pos, followed by '/' or the end.
bool component_is(const std::string& body, size_t pos, const char* name) {
    size_t n = std::strlen(name);
    // The check after the name keeps "..a" from passing as "..". pos must not exceed body.size(),
    // or compare throws.
    return body.compare(pos, n, name) == 0 && (pos + n == body.size() || body[pos + n] == '/');
}

// Rewrites "." and ".." components and doubled separators of a body that
// uses '/' only.
void rewrite_body(std::string& body) {
    size_t cursor = 0;
    while (cursor < body.size()) {
        size_t len = component_length(body, cursor);
        size_t after = cursor + len;  // the '/' after the component, or the end
        // The last component is judged only as the neighbour of the one before it. Leaving here
        // also keeps next within the body for component_is.
        if (after >= body.size()) break;
        if (len == 0) {
            body.erase(cursor, 1);
            cursor = 0;
            continue;
        }
        size_t next = after + 1;
        if (next <= body.size() && component_is(body, next, ".")) {
            body.erase(after, 2);
            continue;
        }
        // A ".." met at the cursor has nothing before it to cancel, so it stays: "../../a" is left
        // as it is.
        if (len == 2 && body.compare(cursor, 2, "..") == 0) {
            cursor = next;
            continue;
        }
        if (component_is(body, next, "..")) {
            if (len == 1 && body[cursor] == '.') {
                body.erase(cursor, 2);
            } else {
                // Removes "name/.." but not the '/' after it: "a/b/../c" becomes "a//c", and the
                // empty component goes on a later pass.
                body.erase(cursor, next + 2 - cursor);
            }
            // The walk starts over because a removal can bring a later ".." next to an earlier
            // component: "a/b/../../c" has to lose "a" as well and end as "c".
            cursor = 0;
            continue;
        }
        cursor = next;
    }
}

}  // namespace

int gen_set_path_separator(int c) {
    if (c == '/' || c == '\\') g_separator = static_cast<char>(c);
    return c;
}

char gen_path_separator() { return g_separator; }

char* gen_path_join(const char* dir, const char* name) {
    // gen_is_absolute counts "~/x" as absolute, but a name starting with '~' is still appended
    // here; gen_path_join_abs answers "~/x" alone.
    bool joins = (!name || name[0] == '~' || !gen_is_absolute(name)) && dir && *dir;
    if (!joins) return gen_strdup(name);
    const char* n = name ? name : "";
    char sep[2] = {g_separator, '\0'};
    GenOwned result(concat3(dir, (*n && !ends_with_sep(dir)) ? sep : "", n));
    gen_path_normalize_all(result.get());
    // "a" joined with ".." normalizes to an empty text, which is answered as ".".
    if (!*result.get()) return gen_strdup(".");
    return result.release();
}

char* gen_path_join_ex(const char* dir, const char* name, int) { return gen_path_join(dir, name); }
char* gen_path_join2(const char* dir, const char* name) { return gen_path_join(dir, name); }

char* gen_path_join_free(char* dir, const char* name) {
    char* result = gen_path_join(dir, name);
    gen_free_hook(dir);
    return result;
}

char* gen_path_join_abs(const char* first, const char* second) {
    if (!second || !*second) return gen_strdup(first);
    if (!first || !*first || gen_is_absolute(second)) return gen_strdup(second);
    return gen_path_join(first, second);
}

char* gen_path_join_abs_free(char* first, const char* second) {
    char* result = gen_path_join_abs(first, second);
    gen_free_hook(first);
    return result;
}

char* gen_path_join_abs3(const char* a, const char* b, const char* c) {
    return gen_path_join_abs_free(gen_path_join_abs(a, b), c);
}

char* gen_path_join3(const char* a, const char* b, const char* c) {
    return gen_path_join_free(gen_path_join_abs(a, b), c);
}

char* gen_path_join4(const char* a, const char* b, const char* c, const char* d) {
    return gen_path_join_free(gen_path_join_abs3(a, b, c), d);
}

void gen_path_normalize(char* path, int convert) {
    if (!path) return;
    size_t length = std::strlen(path);
    size_t prefix = 0;
    if (convert) {
        for (size_t i = 0; i < length; ++i) {
            if (path[i] == '\\') path[i] = '/';
        }
        // A leading "//name" or a drive is set aside as a prefix, so that ".." components cannot
        // remove it.
        if (path[0] == '/' && path[1] == '/') {
            const char* slash = std::strchr(path + 2, '/');
            prefix = slash ? static_cast<size_t>(slash - path) : length;
        } else if (has_drive(path)) {
            path[0] = upper(path[0]);
            prefix = 2;
        }
    }
    bool rooted = path[prefix] == '/';
    size_t body_start = prefix + (rooted ? 1 : 0);
    const char* body = path + body_start;
    size_t scan = (body[0] == '.' && body[1] == '/') ? 1 : 0;
    bool rewrite = false;
    // A quick test: the parts to rewrite all contain two neighbouring characters from '/' and '.'.
    // A false hit such as "a..b" only runs rewrite_body, which leaves it unchanged.
    for (size_t i = scan; body[i] && body[i + 1]; ++i) {
        if (is_slash_or_dot(body[i]) && is_slash_or_dot(body[i + 1])) {
            rewrite = true;
            break;
        }
    }
    if (rewrite) {
        std::string text(body);
        bool had_trailing = text.size() > 1 && text.back() == '/';
        rewrite_body(text);
        // Nothing lies above a root, so "/../../a" ends as "/a"; a relative path keeps its leading
        // "..".
        if (rooted) {
            while (text == ".." || text.compare(0, 3, "../") == 0) text.erase(0, text.size() == 2 ? 2 : 3);
        }
        // Cancelling a final ".." leaves a separator behind: "a/b/.." becomes "a/" and then "a".
        if (!had_trailing && text.size() > 1 && text.back() == '/') text.pop_back();
        // Rewriting only removes characters, so the result fits in place.
        std::memcpy(path + body_start, text.c_str(), text.size() + 1);
    }
    if (convert && g_separator != '/') {
        for (char* p = path; *p; ++p) {
            if (*p == '/') *p = g_separator;
        }
    }
}

void gen_path_normalize_all(char* path) { gen_path_normalize(path, 1); }
void gen_path_normalize_all2(char* path) { gen_path_normalize(path, 1); }
void gen_path_normalize_plain(char* path) { gen_path_normalize(path, 0); }

int gen_is_absolute(const char* path) {
    if (!path || !*path) return 0;
    if (is_sep(path[0]) || path[1] == ':') return 1;
    return path[0] == '~' && (path[1] == '\0' || is_sep(path[1]));
}

int gen_is_absolute2(const char* path) { return gen_is_absolute(path); }
int gen_is_absolute_b(const char* path) { return gen_is_absolute(path); }

int gen_is_rooted(const char* path) {
    if (!path || !*path) return 0;
    return is_sep(path[0]) || path[0] == '~' || path[1] == ':';
}

char* gen_dirname(const char* path) {
    if (!path) return nullptr;
    const char* last = nullptr;
    for (const char* p = path; *p; ++p) {
        if (is_sep_or_colon(*p)) last = p;
    }
    if (!last) return nullptr;
    // The separator stays when dropping it would change the meaning: "/a" gives "/", "c:x" gives
    // "c:" and "c:/x" gives "c:/", while "a/b" gives "a". Testing last == path first keeps
    // last[-1] inside the text.
    bool keep = last == path || *last == ':' || last[-1] == ':';
    return gen_strndup(path, static_cast<uint64_t>(last - path) + (keep ? 1 : 0));
}

char* gen_dirname2(const char* path) { return gen_dirname(path); }

const char* gen_basename(const char* path) {
    if (!path) return nullptr;
    const char* after = nullptr;
    for (const char* p = path; *p; ++p) {
        if (is_sep(*p)) after = p + 1;
    }
    if (after) return after;
    return has_drive(path) ? path + 2 : path;
}

const char* gen_basename_colon(const char* path) {
    if (!path) return nullptr;
    const char* after = path;
    for (const char* p = path; *p; ++p) {
        if (is_sep_or_colon(*p)) after = p + 1;
    }
    return after;
}

const char* gen_basename_colon2(const char* path) { return gen_basename_colon(path); }

int gen_is_bare_name(const char* path) { return path && *path && gen_basename(path) == path; }
int gen_is_bare_name_colon(const char* path) { return path && *path && gen_basename_colon(path) == path; }
int gen_is_bare_name_colon2(const char* path) { return gen_is_bare_name_colon(path); }

int gen_basename_equals(const char* path, const char* s) {
    const char* base = gen_basename(path);
    return base && *base && s && std::strcmp(base, s) == 0;
}

int gen_path_depth(const char* path) {
    if (!path || !*path) return 0;
    int count = 0;
    for (const char* p = path; *p; ++p) {
        if (is_sep(*p)) ++count;
    }
    // Each separator counts one component, and a path that does not start with one has one more; a
    // trailing one is taken back. "a/b/" gives 2 + 1 - 1 = 2, and "/" stays at 1.
    if (!is_sep(path[0])) ++count;
    if (count >= 2 && ends_with_sep(path)) --count;
    return count;
}

char* gen_path_first_component(const char* path) {
    if (!path) return nullptr;
    while (is_sep(*path)) ++path;
    const char* p = path;
    while (*p && !is_sep(*p) && *p != ':') ++p;
    if (*p == ':') ++p;
    return gen_strndup(path, static_cast<uint64_t>(p - path));
}

const char* gen_path_first_component_end(const char* path) {
    if (!path) return nullptr;
    const char* start = path;
    while (is_sep(*path)) ++path;
    for (const char* p = path; *p; ++p) {
        if (is_sep(*p)) return p;
        if (*p == ':') return p + 1;
    }
    // With a single component the answer is the last leading separator: "/usr" gives its '/',
    // "usr" gives NULL.
    return path > start ? path - 1 : nullptr;
}

int gen_path_equal(const char* a, const char* b) { return gen_strequal(a, b); }

int gen_same_directory(const char* a, const char* b) {
    if (!a || !b) return 0;
    while (*a && fold(*a) == fold(*b)) ++a, ++b;
    // The common start is skipped; a separator left in either rest means different directories.
    // "/a/b" and "/a/c" leave "b" and "c" and match, while "/a/b" and "/a/b/c" leave "" and "/c"
    // and do not.
    return !std::strpbrk(a, "/\\:") && !std::strpbrk(b, "/\\:");
}

namespace {

// After matching all of dir at the start of path (case-insensitively) and
// a component boundary, the position in path; NULL when dir does not
// begin path at a boundary.
const char* after_dir_prefix(const char* dir, const char* path) {
    size_t n = std::strlen(dir);
    if (!equal_ci_n(dir, path, n) || std::strlen(path) < n) return nullptr;
    const char* rest = path + n;
    // Without this "/usr" would match "/usrlocal". A dir that ends in a separator brings its own
    // boundary.
    if (n > 0 && !is_sep(dir[n - 1]) && !is_sep(*rest)) return nullptr;
    return rest;
}

}  // namespace

int gen_path_is_child(const char* dir, const char* path) {
    if (!dir || !path) return 0;
    const char* rest = after_dir_prefix(dir, path);
    if (!rest) return 0;
    while (is_sep(*rest)) ++rest;
    // Exactly one non-empty component may remain: below "/a", "/a/b" passes while "/a/" and
    // "/a/b/c" do not.
    return *rest && !std::strpbrk(rest, "/\\:");
}

int gen_path_is_under(const char* dir, const char* path) {
    if (!dir || !path) return 0;
    size_t n = std::strlen(dir);
    if (!equal_ci_n(dir, path, n) || std::strlen(path) < n) return 0;
    // Accepts every depth. With dir "/a" the path "/a" answers 0 and "/a/" answers 1.
    return is_sep(path[n]) || (n > 0 && is_sep(dir[n - 1]));
}
