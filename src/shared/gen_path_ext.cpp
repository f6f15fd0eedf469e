// Relative paths, tail tests and extensions.
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_path_chars.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"

using namespace gen_detail;

// Walks both paths together, keeping in mark the position after the last separator they share.
// From "/a/b" to "/a/c" the walk stops at index 3 with mark 3, so the rests are "b" and "c".
int gen_path_skip_common(const char* from, const char* to, const char** from_rest, const char** to_rest) {
    *from_rest = from;
    *to_rest = to;
    if (!gen_is_absolute(from) || !gen_is_absolute(to)) return 0;
    size_t i = 0;
    size_t mark = 0;
    while (from[i] && to[i] && path_char_equal(from[i], to[i])) {
        // The root separator does not move mark, so "/a" and "/b" leave it at 0 and count as
        // sharing nothing.
        if (is_sep(from[i]) && i != 0 && !is_sep(from[i - 1])) mark = i + 1;
        ++i;
    }
    // When one path ends where the other has a separator, mark would be a component too short:
    // "/a" and "/a/b" must give "" and "b".
    if (!from[i] && !to[i]) {
        *from_rest = from + i;
        *to_rest = to + i;
    } else if (!from[i] && is_sep(to[i])) {
        *from_rest = from + i;
        *to_rest = to + i + 1;
    } else if (is_sep(from[i]) && !to[i]) {
        *from_rest = from + i + 1;
        *to_rest = to + i;
    } else {
        *from_rest = from + mark;
        *to_rest = to + mark;
    }
    return *from_rest != from || *to_rest != to;
}

namespace {

// An empty from_rest means that to lies at or below from, so to_rest is already the answer.
// Otherwise each level of from_rest costs one "..": from "/a/b/c" to "/a/d" the rests are "b/c"
// and "d", giving "../../d".
char* relative_once(const char* from, const char* to, int max_up) {
    const char* from_rest;
    const char* to_rest;
    if (!gen_path_skip_common(from, to, &from_rest, &to_rest)) return nullptr;
    if (!*from_rest) return gen_strdup(*to_rest ? to_rest : ".");
    int depth = gen_path_depth(from_rest);
    // An absolute from_rest comes from a doubled separator, as in "/a//b" against "/a/c", and is
    // refused.
    if (max_up == 0 || gen_is_absolute(from_rest) || depth > max_up) return nullptr;
    std::string ups;
    for (int i = 0; i < depth; ++i) {
        if (i) ups += gen_path_separator();
        ups += "..";
    }
    return gen_path_join(ups.c_str(), to_rest);
}

}  // namespace

char* gen_path_relative(const char* from, const char* to, int retry, int max_up) {
    if (!from || !to) return nullptr;
    char* result = relative_once(from, to, max_up);
    if (result || !retry) return result;
    GenOwned abs_from(gen_full_path_name(from));
    GenOwned abs_to(gen_full_path_name(to));
    return relative_once(abs_from.get(), abs_to.get(), max_up);
}

namespace {

// A normalised copy that starts with the preferred separator.
std::string rooted_copy(const char* path) {
    GenOwned copy(gen_strdup(path));
    gen_path_normalize_all(copy.get());
    std::string text(copy.get());
    // The leading separator ties a tail comparison to a component boundary: tail "b.c" becomes
    // "/b.c", which ends "/a/b.c" but not "/a/xb.c".
    if (text.empty() || text[0] != gen_path_separator()) text.insert(text.begin(), gen_path_separator());
    return text;
}

}  // namespace

int gen_path_ends_with(const char* path, const char* tail, int case_sensitive) {
    if (!path || !tail) return 0;
    std::string p = rooted_copy(path);
    std::string t = rooted_copy(tail);
    size_t skip = 0;
    // Drops leading "." and ".." components of the tail: "/../x" moves skip from 0 to 3 and leaves
    // "/x". A name such as ".rc" stays, since no separator follows its dot.
    for (;;) {
        size_t dots = 0;
        while (skip + 1 + dots < t.size() && t[skip + 1 + dots] == '.' && dots < 2) ++dots;
        size_t end = skip + 1 + dots;
        if (dots == 0 || (end < t.size() && !is_sep(t[end]))) break;
        skip = end;
        if (skip >= t.size()) break;
    }
    const char* rest = t.c_str() + skip;
    size_t n = std::strlen(rest);
    if (n > p.size()) return 0;
    const char* end = p.c_str() + p.size() - n;
    return case_sensitive ? std::strcmp(end, rest) == 0 : equal_ci(end, rest);
}

const char* gen_extension(const char* path) {
    const char* base = gen_basename(path);
    if (!base) return nullptr;
    const char* dot = std::strrchr(base, '.');
    if (!dot) return nullptr;
    const char* ext = dot + 1;
    size_t length = std::strlen(path);
    if (!is_digit(ext[0]) || ext - path < 5 || !is_digit(path[length - 1])) return ext;
    // Versioned shared objects: name.so.N or name.so.N.M.
    long i = static_cast<long>(length) - 1;
    while (i >= 3 && is_digit(path[i])) --i;
    if (i < 3 || path[i] != '.') return ext;
    long j = i - 1;
    while (j >= 3 && is_digit(path[j])) --j;
    // Steps over a second number so that i rests on the '.' after "so": in "libx.so.1.2" it goes
    // from 9 to 7. A third number is not skipped, so "x.so.1.2.3" answers "3".
    if (j < i - 1 && j >= 3 && path[j] == '.') i = j;
    if (i < 3 || path[i - 3] != '.' || path[i - 2] != 's') return ext;
    // These answers are literals, not pointers into path, so no offset may be computed from them.
    if (path[i - 1] == 'o') return "so";
    if (path[i - 1] == 'a') return "sa";
    return ext;
}

namespace {

const char* skip_dot(const char* ext) { return (ext && *ext == '.') ? ext + 1 : ext; }

// Length of path without the extension of its last component.
size_t without_extension(const char* path) {
    // Cuts at the last '.' without the shared-object rule of gen_extension: "libx.so.1" becomes
    // "libx.so".
    const char* base = gen_basename(path);
    const char* dot = std::strrchr(base, '.');
    return dot ? static_cast<size_t>(dot - path) : std::strlen(path);
}

// A null ext adds nothing, not even the dot; an empty one leaves a trailing dot.
char* join_dot(const char* head, size_t head_length, const char* ext) {
    std::string text(head, head_length);
    if (ext) {
        text += '.';
        text += ext;
    }
    return gen_strdup(text.c_str());
}

}  // namespace

int gen_has_extension(const char* path, const char* ext) {
    const char* found = gen_extension(path);
    if (!found) return 0;
    if (!ext) return 1;
    return equal_ci(found, skip_dot(ext));
}

int gen_has_extension2(const char* path, const char* ext) { return gen_has_extension(path, ext); }

char* gen_change_extension(const char* path, const char* ext) {
    ext = skip_dot(ext);
    if (!path) return gen_strdup(ext);
    return join_dot(path, without_extension(path), ext);
}

char* gen_add_extension(const char* path, const char* ext) {
    ext = skip_dot(ext);
    if (!path) return gen_strdup(ext);
    if (!ext) return gen_strdup(path);
    return join_dot(path, std::strlen(path), ext);
}

char* gen_basename_change_extension(const char* path, const char* ext) {
    return gen_change_extension(gen_basename(path), ext);
}

// Expects a bare name: the search for '.' does not stop at separators. "a.tar.gz" gives 5.
int64_t gen_stem_length(const char* name) {
    if (!name) return 0;
    const char* dot = std::strrchr(name, '.');
    return static_cast<int64_t>(dot ? dot - name : static_cast<long>(std::strlen(name)));
}

int gen_same_stem(const char* a, const char* b) {
    if (!a || !b) return 0;
    const char* base_a = gen_basename(a);
    const char* base_b = gen_basename(b);
    int64_t n = gen_stem_length(base_a);
    return n == gen_stem_length(base_b) && std::strncmp(base_a, base_b, static_cast<size_t>(n)) == 0;
}

// Builds dir, the stem of path's last component, suffix and ext: "out", "src/a.c", "_x" and "o"
// give "out/a_x.o". Pass ext without a dot, since none is stripped here.
char* gen_path_derive(const char* dir, const char* path, const char* suffix, const char* ext) {
    if (!path) return gen_path_join(dir, ext);
    const char* base = gen_basename(path);
    std::string text;
    if (dir && *dir) {
        text = dir;
        text += gen_path_separator();
    }
    text.append(base, static_cast<size_t>(gen_stem_length(base)));
    if (suffix) text += suffix;
    if (ext) {
        text += '.';
        text += ext;
    }
    char* result = gen_strdup(text.c_str());
    if (dir) gen_path_normalize_all(result);
    return result;
}

// The variable may hold the extension with or without its dot; an empty value counts as unset.
char* gen_symbol_file_name(const char* path) {
    const char* value = std::getenv("KORVASYM");
    return gen_change_extension(path, (value && *value) ? value : ".sym");
}
