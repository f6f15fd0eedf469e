/*
 * Answers questions about the process's surroundings, mostly by asking once and keeping the answer
 * in static variables. The program directory underlies much of it: gen_getprogdir finds it through
 * gen_find_program, and the development-tree test, the last-choice configuration directory and the
 * PATH change build on it. gen_full_path and gen_resolve_path know the "~" form, while
 * gen_full_path_name takes "~" as an ordinary character. Call gen_setprogdir before the first
 * development-tree question, because that answer is not computed again.
 */
#include "shared/gen_progenv.h"

#include <cstring>
#include <string>

#include "shared/gen_format.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_path_chars.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_textfile.h"
#include "shared/gen_tokenize.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_proc.h"

using namespace gen_detail;

namespace {

char* g_progdir = nullptr;
bool g_progdir_warned = false;
// -1 means not asked yet; 0 and 1 are settled answers, with one slot for each of the two public
// functions.
int8_t g_dev_tree[2] = {-1, -1};
char* g_appdata = nullptr;
char g_cwd[4097];
char g_hostname[256];
char g_hostname_full[1024];
char* g_os_name[2] = {nullptr, nullptr};

constexpr char kPathListSeparator = ':';

}  // namespace

const char* gen_getprogdir() {
    if (g_progdir) return g_progdir;
    // try_progdir must stay 0, since gen_find_program would otherwise call back into this function
    // for a bare name while g_progdir is still null.
    GenOwned program(gen_find_program(gen_progpath(), 0, 1));
    if (!program) {
        // A failure is not cached, so the search repeats on each call, but the warning is given
        // once.
        if (!g_progdir_warned) {
            g_progdir_warned = true;
            gen_warning(
                "gen_getprogdir(): for %s returns NULL\n\tmost likely gen_init() was not called with the correct "
                "argv[0] value",
                gen_progpath() ? gen_progpath() : "(null)");
        }
        return nullptr;
    }
    g_progdir = gen_dirname(program.get());
    return g_progdir;
}

const char* gen_setprogdir(const char* path) {
    gen_replace_owned(&g_progdir, gen_full_path_name(path));
    return g_progdir;
}

namespace {

bool executable(const char* path) { return gen_executable_exists(path) == 1; }

// Takes candidate; answers the same file with its directory made absolute.
char* resolve_dir(char* candidate) {
    GenOwned owned(candidate);
    // owned keeps candidate alive until the join below has read its base name.
    GenOwned dir(gen_dirname(candidate));
    if (!dir) return owned.release();
    GenOwned absolute(gen_full_path_name(dir.get()));
    return gen_path_join(absolute.get(), gen_basename(candidate));
}

}  // namespace

// A name that is not bare is made absolute and tested by itself. A bare one is looked for in the
// program directory if asked, then in PATH from left to right, and the first executable wins. The
// caller owns the result.
char* gen_find_program(const char* name, int try_progdir, int resolve) {
    if (!name || !*name) return nullptr;
    char* candidate = nullptr;
    if (!gen_is_bare_name(name)) {
        GenOwned full(gen_full_path(name));
        if (!executable(full.get())) return nullptr;
        candidate = full.release();
    } else {
        if (try_progdir && gen_getprogdir()) {
            GenOwned in_progdir(gen_path_join(gen_getprogdir(), name));
            if (executable(in_progdir.get())) return in_progdir.release();
        }
        const char* path = gen_getenv_nonempty("PATH");
        std::string list = path ? path : "";
        size_t pos = 0;
        // For PATH "/bin:/usr/bin" (13 characters) the first pass takes "/bin" and sets pos to 5,
        // the second takes "/usr/bin" and sets pos to 14, which ends the loop.
        while (!candidate && pos <= list.size() && path) {
            size_t end = list.find(kPathListSeparator, pos);
            if (end == std::string::npos) end = list.size();
            std::string entry = list.substr(pos, end - pos);
            pos = end + 1;
            GenOwned tried(gen_path_join(entry.c_str(), name));
            if (executable(tried.get())) candidate = tried.release();
        }
    }
    if (candidate && resolve) candidate = resolve_dir(candidate);
    return candidate;
}

char* gen_find_program_dir(const char* name, int try_progdir, int resolve) {
    return gen_dirname(GenOwned(gen_find_program(name, try_progdir, resolve)).get());
}

// Answers 1 when the directory has neither target nor defaults but ../src holds both target and
// configuration: /w/bin passes if /w/src/target and /w/src/configuration exist. A redirect file
// that yields a path moves all the tests to that base.
uint8_t gen_dev_tree_at(const char* dir) {
    if (!dir) return 0;
    GenOwned redirected(gen_read_redirect(dir, ".redirect_host32"));
    const char* base = redirected ? redirected.get() : dir;
    auto is_dir = [base](const char* name) { return gen_isdir(GenOwned(gen_path_join_abs(base, name)).get()) == 1; };
    uint8_t answer = 0;
    if (!is_dir("target") && !is_dir("defaults") && is_dir("../src/target")) answer = is_dir("../src/configuration");
    return answer;
}

uint8_t gen_dev_tree_test(const char* dir) { return gen_dev_tree_at(dir); }

namespace {

uint8_t dev_tree_cached(int slot) {
    // With no program directory the test gets NULL and answers 0, and that 0 is kept as well.
    if (g_dev_tree[slot] < 0) g_dev_tree[slot] = static_cast<int8_t>(gen_dev_tree_at(gen_getprogdir()));
    return static_cast<uint8_t>(g_dev_tree[slot]);
}

}  // namespace

uint8_t gen_is_development_tree() { return dev_tree_cached(0); }
uint8_t gen_is_development_tree2() { return dev_tree_cached(1); }

char* gen_read_redirect(const char* dir, const char* name) {
    GenOwned line(gen_first_line_of(dir, name, nullptr, nullptr));
    if (!line) return nullptr;
    return gen_resolve_path(dir, line.get());
}

namespace {

bool is_home_form(const char* path) { return path[0] == '~' && (path[1] == '\0' || is_sep(path[1])); }

char* normalized_copy(const char* path) {
    char* copy = gen_strdup(path);
    gen_path_normalize_all(copy);
    return copy;
}

}  // namespace

char* gen_full_path(const char* path) {
    if (!path) return nullptr;
    if (!*path) return gen_strdup("");
    if (gen_is_url(path)) return gen_strdup(path);
    const char* home = gen_home();
    // Without HOME a "~" path goes on unexpanded to the tests below. Extra separators are dropped,
    // so "~//x" joins "x" to HOME.
    if (is_home_form(path) && home) {
        const char* rest = path + 1;
        while (is_sep(*rest)) ++rest;
        return *rest ? gen_path_join(home, rest) : normalized_copy(home);
    }
    if (!gen_is_absolute(path)) return gen_path_join(gen_getcwd(), path);
    return normalized_copy(path);
}

char* gen_resolve_path(const char* base, const char* path) {
    if (!path) return nullptr;
    if (!*path) return gen_strdup("");
    if (!base || is_home_form(path)) return gen_full_path(path);
    if (!gen_is_absolute(path)) return gen_path_join(base, path);
    return normalized_copy(path);
}

char* gen_full_path_name(const char* path) {
    if (!path) return nullptr;
    constexpr size_t kLimit = 1024;
    std::string text;
    if (path[0] != '/') {
        char cwd[kLimit];
        // Asks the system afresh, not the cached gen_getcwd, so a changed directory is seen at
        // once.
        if (!os_getcwd(cwd, sizeof cwd)) return gen_strdup(path);
        text = cwd;
        // An empty path adds no slash and yields the directory itself; "../x" in /a/b makes
        // "/a/b/../x", which normalises to "/a/x".
        if (*path) text += '/';
    }
    text += path;
    GenOwned result(gen_strdup(text.c_str()));
    // The system's form: '/' is the only separator and "." and ".." are
    // resolved in the text.
    gen_path_normalize_plain(result.get());
    if (std::strlen(result.get()) >= kLimit) return gen_strdup(path);
    if (std::strlen(result.get()) > 2 && has_drive(result.get())) result.get()[0] = upper(result.get()[0]);
    return result.release();
}

uint8_t gen_is_root(const char* path, int length) {
    if (!path || length <= 0) return 0;
    if (has_drive(path) && (length == 2 || length == 3)) return 1;
    if (length < 3 || !is_sep(path[0]) || !is_sep(path[1])) return 0;
    const char* rest = path + 2;
    size_t n = static_cast<size_t>(length) - 2;
    // For "//server/share" rest is "server/share", n is 12 and first becomes 6, so the answer is
    // 1. One trailing separator is allowed; a further component, or a missing share as in
    // "//server/", gives 0.
    size_t first = n;
    for (size_t i = 0; i < n; ++i) {
        if (is_sep(rest[i])) {
            first = i;
            break;
        }
    }
    if (first == n || first == n - 1) return 0;
    for (size_t i = first + 1; i < n; ++i) {
        if (is_sep(rest[i]) && i != n - 1) return 0;
    }
    return 1;
}

// Tells whether a is b or lies below it, ignoring case. With b "/a/b" n is 4: "/a/b/c" has a
// separator at index 4 and passes, "/a/bc" has a letter there and fails. For b "/" the prefix
// already ends in the separator, so the next character is not tested.
uint8_t gen_path_within(const char* a, const char* b) {
    if (!a || !b) return 0;
    if (std::strcmp(a, b) == 0) return 1;
    GenOwned owned_a(normalized_copy(a));
    GenOwned owned_b(normalized_copy(b));
    const char* na = owned_a.get();
    const char* nb = owned_b.get();
    size_t n = std::strlen(nb);
    bool within = equal_ci_n(na, nb, n) && std::strlen(na) >= n && (n == 1 || na[n] == '\0' || is_sep(na[n]));
    return within ? 1 : 0;
}

char* gen_username() {
    char name[257];
    if (!os_user_name(name, sizeof name) || !name[0]) return nullptr;
    return gen_strdup(name);
}

namespace {

bool existing_dir(const char* path) { return path && *path && gen_isdir(path) == 1; }

}  // namespace

const char* gen_user_appdata_dir() {
    if (g_appdata) return g_appdata;
    // The user's configuration directory: XDG_CONFIG_HOME, else
    // $HOME/.config (created private when missing), else HOME itself,
    // else a per-user directory beside the program.
    const char* xdg = gen_getenv_nonempty("XDG_CONFIG_HOME");
    const char* home = gen_home();
    if (xdg && xdg[0] == '/' && existing_dir(xdg)) {
        g_appdata = gen_strdup(xdg);
    } else if (existing_dir(home)) {
        GenOwned config(gen_path_join(home, ".config"));
        g_appdata = gen_mkdir(config.get(), 0700) == 0 ? config.release() : gen_strdup(home);
    } else if (gen_getprogdir()) {
        GenOwned users(gen_path_join_abs(gen_getprogdir(), "../Users"));
        if (gen_mkdir(users.get(), 0755) == 0) {
            GenOwned user(gen_username());
            GenOwned mine(gen_path_join(users.get(), user ? user.get() : "default"));
            user.reset();
            // If a step here fails g_appdata stays null, and the next call goes through the
            // choices again.
            if (gen_mkdir(mine.get(), 0755) == 0) g_appdata = mine.release();
        }
    }
    return g_appdata;
}

const char* gen_home() { return gen_getenv_nonempty("HOME"); }

// Keeps the first answer until gen_forget_cwd clears it, so code that changes directory must call
// that for relative paths to follow.
const char* gen_getcwd() {
    if (g_cwd[0]) return g_cwd;
    if (os_getcwd(g_cwd, sizeof g_cwd)) return g_cwd;
    const char* appdata = gen_user_appdata_dir();
    if (!appdata) gen_fatal(1, "Could not get current working directory.");
    gen_snprintf(g_cwd, sizeof g_cwd, "%s", appdata);
    return g_cwd;
}

void gen_forget_cwd() { g_cwd[0] = '\0'; }

const char* gen_hostname() {
    // A failed lookup leaves an empty string and is tried again on the next call; the result is
    // never NULL.
    if (!g_hostname[0] && !os_host_name(g_hostname, sizeof g_hostname)) g_hostname[0] = '\0';
    return g_hostname;
}

// use_cache 0 rebuilds the name in the same buffer, so text handed out earlier changes with it. If
// no canonical name is found, the short one is answered.
const char* gen_hostname_full(int use_cache) {
    if (use_cache && g_hostname_full[0]) return g_hostname_full;
    gen_snprintf(g_hostname_full, sizeof g_hostname_full, "%s", gen_hostname());
    if (!std::strchr(g_hostname_full, '.')) {
        char canonical[1024];
        if (os_canonical_host_name(g_hostname_full, canonical, sizeof canonical)) {
            gen_snprintf(g_hostname_full, sizeof g_hostname_full, "%s", canonical);
        }
    }
    return g_hostname_full;
}

const char* gen_os_name(int slot) {
    if (slot != 0 && slot != 1) return nullptr;
    if (!g_os_name[slot]) {
        char text[512];
        g_os_name[slot] = gen_strdup(os_system_name(text, sizeof text) ? text : "Linux");
    }
    return g_os_name[slot];
}

const char* gen_dot() { return "."; }

// Empty entries are skipped: from ":/bin:/usr" dst gets "/bin" and the result points at ":/usr".
const char* gen_next_path_entry(const char* src, char* dst, int max) {
    if (!src || !dst || max < 0) return nullptr;
    while (*src == kPathListSeparator) ++src;
    int n = 0;
    while (*src && *src != kPathListSeparator && n < max) dst[n++] = *src++;
    dst[n] = '\0';
    if (n == 0) return nullptr;
    // An entry longer than max is cut, and its rest is skipped so that the next call does not take
    // it for an entry.
    if (n == max) {
        while (*src && *src != kPathListSeparator) ++src;
    }
    return src;
}

void gen_path_add_progdir() {
    const char* progdir = gen_getprogdir();
    if (!progdir) return;
    const char* old = gen_getenv_nonempty("PATH");
    std::string value = progdir;
    if (old) {
        value += kPathListSeparator;
        value += old;
    }
    gen_setenv("PATH", value.c_str());
}

uint32_t gen_name_hash(const char* text) {
    if (!text) return 0;
    uint32_t hash = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // Rotates left by 7 bits, then mixes in the byte: "ab" gives 0x61, then 0x3080 xor 0x62,
        // which is 0x30E2.
        hash = ((hash << 7) | (hash >> 25)) ^ *p;
    }
    return hash;
}

// length counts the terminator: 8 hex digits, length - 9 characters from the name's end and the
// zero byte. With length 12, "abcdef" yields the hash followed by "def". hash_tail 0 hashes the
// whole name, which helps to tell apart long names with equal ends.
char* gen_short_name(const char* name, int length, int hash_tail) {
    if (!name || length <= 9) return nullptr;
    size_t n = std::strlen(name);
    size_t tail_length = static_cast<size_t>(length - 9);
    const char* tail = n > tail_length ? name + n - tail_length : name;
    auto* result = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(length)));
    gen_snprintf(result, static_cast<size_t>(length), "%08x%s", gen_name_hash(hash_tail ? tail : name), tail);
    for (char* p = result; *p; ++p) {
        // The hash is taken before this, so "a/b" and "a:b" both end in "a@b" but differ in their
        // digits.
        if (is_sep_or_colon(*p)) *p = '@';
    }
    return result;
}

char* gen_short_name64(const char* name) { return gen_short_name(name, 64, 1); }

int gen_move_transacted(const char* from, const char* to) { return gen_rename(from, to); }
