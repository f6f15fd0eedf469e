/*
 * Lays several directory trees, the nodes, over one another, so that a file missing in the local
 * tree is found at the same relative place in a later one. gen_viewpathing reads the node list
 * from the environment and switches the layer on; until then the file functions pass straight to
 * their gen_raw_ or os_ counterparts. Reading searches the later nodes, while writing goes to the
 * local node, after copying the file there when its old content may be needed. All of it shares
 * g_vp, whose cwd must follow each directory change because relative paths are resolved against
 * it.
 */
#include "shared/gen_viewpath.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"

namespace {

// Limits both the number of nodes and the number of components compact accepts in one path.
constexpr int kMaxNodes = 128;
constexpr size_t kPathLimit = 1024;
constexpr int kInvalidRetries = 10;

// How vp_resolve_open treats a path: kRead searches the later nodes, kCopyFirst brings a missing
// file into the local node first, and kWriteLocal takes the local path whether or not it exists.
enum OpenKind { kRead = 0, kCopyFirst = 1, kWriteLocal = 2 };

// The state of the whole layer. The strings are owned here and released by gen_viewpathing_off. In
// pair_mode the nodes are read as pairs of a tree and its replacement. alternate_root is a second
// spelling of nodes[0], and bit 0 of switch_word suppresses it.
struct ViewPaths {
    bool active = false;
    bool slow = true;
    bool debug = false;
    uint32_t switch_word = 0;
    bool pair_mode = false;
    std::vector<char*> nodes;  // canonical absolute paths; nodes[0] is the local node
    char* cwd = nullptr;
    char* alternate_root = nullptr;
    bool not_yet_read = true;
};

ViewPaths g_vp;

bool on() { return g_vp.active && !g_vp.nodes.empty(); }

// Only these two errors mean "not here, try the next node"; another one, such as EACCES, ends a
// search.
bool missing_errno(int e) { return e == ENOENT || e == ENOTDIR; }

// format must take exactly one string argument.
void debug_info(const char* format, const char* text) {
    if (g_vp.debug) gen_info(format, text);
}

// "^/x" below the local node, "^" the node itself; NULL when path has no
// such form (the caller uses path).
char* expand_caret(const char* path) {
    if (!on() || path[0] != '^') return nullptr;
    if (path[1] == '\0') return gen_strdup(g_vp.nodes[0]);
    if (path[1] == '/') return gen_path_join(g_vp.nodes[0], path + 2);
    return nullptr;
}

// Holds the expanded form of a path for the length of one operation.
class Expanded {
public:
    explicit Expanded(const char* path) : owned_(expand_caret(path)), path_(owned_ ? owned_ : path) {}
    ~Expanded() { gen_free_hook(owned_); }
    Expanded(const Expanded&) = delete;
    Expanded& operator=(const Expanded&) = delete;
    const char* get() const { return path_; }

private:
    // Must stay declared before path_, whose initializer reads it. Without a caret path_ is the
    // caller's own pointer, so that string has to outlive the object.
    char* owned_;
    const char* path_;
};

// After "prefix" and a separator (or the end) at the start of path: the
// rest after the separators, "." when nothing follows; NULL otherwise.
char* below(const char* prefix, const char* path) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(prefix, path, n) != 0) return nullptr;
    const char* rest = path + n;
    // Makes the match end at a component: "/w" holds "/w/a" but not "/work/a". A prefix that
    // itself ends in '/', such as the root, needs no further separator.
    if (*rest && *rest != '/' && !(n > 0 && prefix[n - 1] == '/')) return nullptr;
    while (*rest == '/') ++rest;
    return gen_strdup(*rest ? rest : ".");
}

// Calls probe(candidate) for the path below the local node joined to the
// nodes 2, 3, ...; stops at the first answer that is not a failure with
// ENOENT or ENOTDIR. Answers that answer and the last candidate tried
// (a new string, or NULL when there was none).
template <typename Probe>
int search_later_nodes(const char* path, Probe probe, char** last_candidate) {
    if (last_candidate) *last_candidate = nullptr;
    char* rel = vp_local_relative(path);
    if (!rel) return -1;
    int rc = -1;
    // Starts at 1 because the callers have tried the local path already. With nodes /w and /base,
    // "/w/src/a.c" is probed as "/base/src/a.c".
    for (size_t k = 1; k < g_vp.nodes.size(); ++k) {
        char* candidate = gen_path_join(g_vp.nodes[k], rel);
        rc = probe(candidate);
        // errno is read straight after the probe, before releasing strings could change it.
        bool done = rc >= 0 || !missing_errno(errno);
        if (last_candidate) {
            gen_replace_owned(last_candidate, candidate);
        } else {
            gen_free_hook(candidate);
        }
        if (done) break;
    }
    gen_free_hook(rel);
    return rc;
}

int raw_access(const char* path, int mode) { return os_access(path, mode); }

void set_cwd(const char* path) {
    if (path[0] == '/') {
        gen_replace_owned(&g_vp.cwd, gen_strdup(path));
        V_compath(g_vp.cwd);
        return;
    }
    // The new path is built completely from the old cwd before that is replaced. From "/w/src",
    // "../inc" leads to "/w/inc".
    char* full = gen_strcat2(GenOwned(gen_strcat2(g_vp.cwd, "/")).get(), path);
    V_compath(full);
    gen_replace_owned(&g_vp.cwd, full);
}

void read_node_list() {
    if (!g_vp.not_yet_read) return;
    // Set before the environment is read, so an unset variable also counts as read and is not
    // looked up again until gen_viewpathing_reread.
    g_vp.not_yet_read = false;
    gen_free_and_clear(&g_vp.alternate_root);
    const char* value = gen_getenv_nonempty("NVPATH");
    if (!value) {
        value = gen_getenv_nonempty("NVSRPATH");
        if (value) g_vp.pair_mode = true;
    }
    if (!value) return;
    std::string text(value);
    size_t pos = 0;
    bool first = true;
    while (pos < text.size() && g_vp.nodes.size() < kMaxNodes) {
        size_t start = pos;
        size_t scan = pos;
        // A drive prefix ("C:/") keeps its colon.
        if (pos + 2 < text.size() && std::isalnum(static_cast<unsigned char>(text[pos])) && text[pos + 1] == ':' &&
            (text[pos + 2] == '/' || text[pos + 2] == '\\')) {
            // The search for the next separator starts behind the drive colon, so "C:/a;D:/b"
            // gives "C:/a" and "D:/b".
            scan = pos + 2;
        }
        size_t end = text.find_first_of(":;", scan);
        if (end == std::string::npos) end = text.size();
        std::string element = text.substr(start, end - start);
        pos = end + 1;
        if (element.empty()) continue;
        char canonical[kPathLimit];
        // The layer is not active yet at this point, so vp_canonical_path does resolve the element
        // through gen_full_path_name. An element that yields no path is skipped and takes no node
        // number.
        if (!vp_canonical_path(element.c_str(), canonical)) continue;
        g_vp.nodes.push_back(gen_strdup(canonical));
        if (g_vp.debug) gen_info("Adding viewpath node %d: %s", static_cast<int>(g_vp.nodes.size()), canonical);
        // first ends with the first accepted element, so the alternate root always belongs to
        // nodes[0]. It keeps the user's spelling, and vp_local_relative then recognizes local
        // paths written either way.
        if (first) {
            first = false;
            if (gen_is_absolute(element.c_str()) && element != canonical) {
                if (g_vp.switch_word & 1) {
                    debug_info("Ignoring alternate root: %s", element.c_str());
                } else {
                    g_vp.alternate_root = gen_strdup(element.c_str());
                    debug_info("Using alternate root: %s", element.c_str());
                }
            }
        }
    }
}

// Compaction shared by V_compath and V2_compath; false when the path has
// too many components (it is then left as it was).
bool compact(char* path, const char* who) {
    // This is the one case where the text grows: an empty path needs room for two characters.
    // Otherwise the result is never longer than the input, which is why it can be written back in
    // place.
    if (!*path) {
        std::strcpy(path, ".");
        return true;
    }
    bool rooted = path[0] == '/';
    std::vector<std::string> kept;
    std::string text(path);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        // ".." removes the component before it, but stays when there is none or when that is ".."
        // too. "/a/./b//../c" becomes "/a/c", while "../../x" is unchanged.
        if (part == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
        if (kept.size() > kMaxNodes) {
            gen_error("[%s]: too many directory components for \"%s\"", who, path);
            return false;
        }
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    if (out.empty()) out.push_back('.');
    std::memcpy(path, out.c_str(), out.size() + 1);
    return true;
}

int open_kind_for_flags(int flags) {
    // Read-write and append access build on the old content, so the file must be in the local node
    // before it is opened.
    if ((flags & OS_O_ACCMODE) == OS_O_RDWR || (flags & OS_O_APPEND)) return kCopyFirst;
    // In slow mode even a write-only open copies first; fast mode goes directly to the local path.
    if ((flags & OS_O_ACCMODE) == OS_O_WRONLY) return g_vp.slow ? kCopyFirst : kWriteLocal;
    return kRead;
}

int open_kind_for_mode(const char* mode) {
    bool write = false;
    for (const char* p = mode; *p; ++p) {
        // These letters do not decide anything. Any character other than them and 'w', such as 'a'
        // or '+', asks for the copy, so "r+" and "w+" both copy first.
        if (std::strchr("bcnrt", *p)) continue;
        if (*p == 'w') {
            write = true;
            continue;
        }
        return kCopyFirst;
    }
    if (write) return g_vp.slow ? kCopyFirst : kWriteLocal;
    return kRead;
}

char* search_pairs(const char* path) {
    GenOwned absolute(path[0] == '/' ? gen_strdup(path) : gen_path_join(g_vp.cwd, path));
    // Takes the nodes two by two: a path below nodes[0] is tried below nodes[1], one below
    // nodes[2] below nodes[3]. A last node without a partner is ignored.
    for (size_t k = 0; k + 1 < g_vp.nodes.size(); k += 2) {
        GenOwned rel(gen_path_relative(g_vp.nodes[k], absolute.get(), 0, 3));
        if (!rel) continue;
        GenOwned candidate(gen_path_join(g_vp.nodes[k + 1], rel.get()));
        rel.reset();
        if (raw_access(candidate.get(), OS_F_OK) == 0 || !missing_errno(errno)) {
            debug_info("Located file: %s", candidate.get());
            return candidate.release();
        }
    }
    // Without a hit the caller still gets a path, the absolute form of its own.
    return absolute.release();
}

// Status of a directory in any node: 0 found (st filled), -1 not found.
int stat_in_nodes(const char* path, GenStat* st) {
    if (gen_stat_record(path, st) == 0) return 0;
    return search_later_nodes(path, [&](const char* candidate) { return gen_stat_record(candidate, st); }, nullptr);
}

}  // namespace

void gen_viewpathing(int option) {
    // The switch word and debug flag come first, because read_node_list and the messages below
    // depend on them.
    const char* xsw = gen_getenv_nonempty("QMK_VP_XSW");
    if (xsw) g_vp.switch_word = static_cast<uint32_t>(gen_strtoul_int(xsw, nullptr, 10));
    if (gen_getenv_nonempty("QMK_VP_DEBUG")) g_vp.debug = true;
    if (option != 0 && gen_getenv_nonempty("QMK_VP_OFF")) {
        option = 0;
        debug_info("Disabling viewpathing mode \n\tbecause environment variable (%s) is set.", "QMK_VP_OFF");
    }
    if (option == 2 && gen_getenv_nonempty("QMK_VP_SLOW")) {
        option = 1;
        debug_info("Disabling FAST viewpathing mode \n\tbecause environment variable (%s) is set.", "QMK_VP_SLOW");
    }
    if (option == 1 || option == 2) {
        if (g_vp.debug) gen_info(option == 1 ? "Viewpathing support is ON (SLOW)." : "Viewpathing support is ON (FAST).");
        g_vp.slow = option == 1;
        // When the layer is already on, a further call changes only between slow and fast.
        if (g_vp.active) return;
        int saved = errno;
        read_node_list();
        char cwd[kPathLimit];
        // Without a node or a current directory the layer stays off, since relative paths could
        // not be resolved.
        if (!g_vp.nodes.empty() && os_getcwd(cwd, sizeof cwd)) {
            gen_replace_owned(&g_vp.cwd, gen_strdup(cwd));
            g_vp.active = true;
        }
        errno = saved;
        return;
    }
    // An unknown option is reported and then treated like 0.
    if (option != 0) gen_error("Illegal viewpath option passed to gen_viewpathing");
    if (g_vp.debug) gen_info("Viewpathing support is OFF.");
    gen_viewpathing_off();
}

// Releases the nodes but leaves not_yet_read alone, so a later gen_viewpathing finds no nodes
// until gen_viewpathing_reread has run.
void gen_viewpathing_off() {
    if (!g_vp.active) return;
    while (!g_vp.nodes.empty()) {
        gen_free_hook(g_vp.nodes.back());
        g_vp.nodes.pop_back();
    }
    gen_free_and_clear(&g_vp.cwd);
    gen_free_and_clear(&g_vp.alternate_root);
    g_vp.active = false;
}

void gen_viewpathing_reread() {
    gen_viewpathing_off();
    // Nodes can be left over here: when os_getcwd failed after the list was read, the layer never
    // became active and gen_viewpathing_off returned at once.
    for (char* node : g_vp.nodes) gen_free_hook(node);
    g_vp.nodes.clear();
    g_vp.pair_mode = false;
    g_vp.not_yet_read = true;
}

int gen_viewpathing_active() { return on() ? 1 : 0; }

const char* gen_get_nvpath() { return gen_getenv_default("NVPATH", nullptr); }

int gen_getviewpathnodes(int* count, void*, void*, void*) {
    gen_error("[gen_getviewpathnodes]: not implemented");
    if (count) *count = 0;
    return 0;
}

void V_compath(char* path) {
    if (path) compact(path, "V_compath");
}

void V2_compath(char* path) {
    if (!path) return;
    if (path[0] != '/') gen_perror_exit(1, "INTERNAL ERROR: libvp: chdir: compath2: (1) [%s] not absolute path", path);
    compact(path, "V2_compath");
}

// buffer must hold kPathLimit bytes. While the layer is on, the path is copied as spelled. A
// result of up to 1023 characters fits with its NUL; a longer one answers NULL and leaves buffer
// untouched.
char* vp_canonical_path(const char* path, char* buffer) {
    if (!path || !buffer) return nullptr;
    GenOwned canonical(on() ? gen_strdup(path) : gen_full_path_name(path));
    size_t n = canonical ? std::strlen(canonical.get()) : 0;
    char* result = nullptr;
    if (canonical && n < kPathLimit) {
        std::memcpy(buffer, canonical.get(), n + 1);
        result = buffer;
    }
    return result;
}

// Answers the part of path below the local node as a new string, or NULL when it lies outside.
// With the node "/w" and cwd "/w/src", "../inc/a.h" becomes "/w/inc/a.h" and then "inc/a.h". Only
// relative paths are compacted; an absolute one is compared as written.
char* vp_local_relative(const char* path) {
    if (!path || g_vp.nodes.empty()) return nullptr;
    GenOwned absolute;
    if (path[0] == '/') {
        absolute.reset(gen_strdup(path));
    } else {
        absolute.reset(gen_strcat2(GenOwned(gen_strcat2(g_vp.cwd, "/")).get(), path));
        V_compath(absolute.get());
    }
    char* rel = below(g_vp.nodes[0], absolute.get());
    if (!rel && g_vp.alternate_root) rel = below(g_vp.alternate_root, absolute.get());
    return rel;
}

// Chooses the path that is really opened and answers it as a new string, which the caller
// releases. Pair mode has its own search and does not look at kind.
char* vp_resolve_open(const char* path, int kind) {
    if (!path) return nullptr;
    if (!on()) return gen_strdup(path);
    if (g_vp.pair_mode) return search_pairs(path);
    char* resolved = expand_caret(path);
    if (!resolved) resolved = gen_strdup(path);
    if (kind == kWriteLocal || raw_access(resolved, OS_F_OK) == 0) return resolved;
    if (kind == kCopyFirst) {
        // The result is not needed: when there was nothing to copy, the caller's open on the local
        // path creates the file or reports the error.
        vp_copy_to_local(resolved);
        return resolved;
    }
    char* candidate = nullptr;
    search_later_nodes(resolved, [](const char* c) { return raw_access(c, OS_F_OK); }, &candidate);
    // No candidate means that the path is outside the local node or that there is no later node.
    // Otherwise the last one tried is answered even if the file is missing there too.
    if (!candidate) return resolved;
    if (raw_access(candidate, OS_F_OK) == 0) debug_info("Located file: %s", candidate);
    gen_free_hook(resolved);
    return candidate;
}

int vp_mkdir_like(const char* path) {
    GenStat st;
    uint32_t mode = gen_stat_record(path, &st) == 0 ? (st.st_mode & 07777) : 0777;
    return gen_mkdir(path, mode);
}

int vp_copy_to_local(const char* path) {
    if (!path) return -1;
    GenOwned dir(gen_dirname(path));
    if (dir && raw_access(dir.get(), OS_F_OK) != 0) {
        // The directory is missing locally. It is created only if a later node has it; otherwise
        // there can be no file to copy.
        if (gen_access(dir.get(), OS_F_OK) != 0) return -1;
        vp_mkdir_like(dir.get());
    }
    dir.reset();
    // Opening for reading resolves as kRead, so this finds the file in a later node and cannot
    // come back into this function.
    int source = gen_open(path, OS_O_RDONLY | OS_O_BINARY, 0);
    if (source < 0) return -1;
    GenStat st;
    // The file's own permissions are carried over, with owner write added at the open below: 0444
    // asks for 0644. OS_O_EXCL there makes the call fail instead of overwriting a local file that
    // already exists.
    uint32_t bits = gen_fstat_record(source, &st) == 0 ? (st.st_mode & 0777) : 0600;
    // The local copy is the user's own: owner write, never group or other.
    int target = os_open(path, OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL | OS_O_NOFOLLOW, bits | 0200);
    if (target < 0) {
        os_close(source);
        return -1;
    }
    char block[8192];
    int invalid = 0;
    for (;;) {
        int64_t n = gen_read(source, block, sizeof block);
        // A read failing with EINVAL is repeated up to nine times over the whole copy; the tenth
        // failure ends it.
        if (n < 0 && errno == EINVAL && ++invalid < kInvalidRetries) continue;
        if (n == 0) {
            debug_info("Copied file to %s", path);
            os_close(source);
            os_close(target);
            return 0;
        }
        // The negative case must be tested first, because the cast would turn it into a huge size.
        if (n < 0 || os_write_all(target, block, static_cast<size_t>(n)) != n) break;
    }
    if (g_vp.debug) gen_perror("Unable to copy file to %s", path);
    os_close(source);
    os_close(target);
    // A partial copy must not stay, as it would hide the complete file in the later node.
    os_unlink(path);
    return -1;
}

// The argument list must end with a null const char pointer, and buffer must have room for all the
// texts and the NUL.
char* vp_concat(char* buffer, ...) {
    if (!buffer) return nullptr;
    buffer[0] = '\0';
    va_list args;
    va_start(args, buffer);
    while (const char* text = va_arg(args, const char*)) std::strcat(buffer, text);
    va_end(args);
    return buffer;
}

int gen_access(const char* path, int mode) {
    if (!path) return -1;
    if (!on()) return raw_access(path, mode);
    Expanded expanded(path);
    int rc = raw_access(expanded.get(), mode);
    if (rc >= 0) return rc;
    if (!missing_errno(errno)) return rc;
    // A file that exists only in a later node counts as writable, because opening it for writing
    // first makes a local copy. Just its existence is tested, not its permissions.
    if (mode & OS_W_OK) return gen_access(expanded.get(), OS_F_OK) == 0 ? 0 : -1;
    return search_later_nodes(expanded.get(), [mode](const char* c) { return raw_access(c, mode); }, nullptr);
}

// Dropping the write bit avoids that rule, so the remaining mode is really tested in the later
// nodes.
int gen_access_readonly(const char* path, int mode) { return gen_access(path, mode & ~OS_W_OK); }

int gen_stat(const char* path, GenStat* out) {
    if (!path || !out) return -1;
    if (!on()) return gen_raw_stat(path, out);
    Expanded expanded(path);
    int rc = gen_raw_stat(expanded.get(), out);
    if (rc == 0 || !missing_errno(errno)) return rc;
    return search_later_nodes(expanded.get(), [out](const char* c) { return gen_raw_stat(c, out); }, nullptr);
}

int gen_unlink(const char* path) {
    if (!path) return -1;
    if (!on()) return gen_raw_unlink(path);
    Expanded expanded(path);
    int rc = gen_raw_unlink(expanded.get());
    if (rc == 0) return 0;
    int saved = errno;
    GenStat st;
    // True when the file is visible through the nodes but not at the local path. Only local files
    // are removed, so this case reports EPERM instead of a missing file.
    bool only_later = gen_stat(expanded.get(), &st) == 0 && gen_raw_stat(expanded.get(), &st) != 0;
    errno = only_later ? EPERM : saved;
    return -1;
}

int gen_creat(const char* path, int mode) {
    // Keeps at most owner read and write: 0666 becomes 0600.
    mode &= 0600;
    if (!path) return -1;
    if (!on()) return gen_raw_creat(path, mode);
    Expanded expanded(path);
    int fd = gen_raw_creat(expanded.get(), mode);
    if (fd >= 0) return fd;
    int saved = errno;
    char* dir = gen_dirname(expanded.get());
    // The failure may come from a directory that so far exists only in a later node. It is then
    // made locally and the creation tried once more, with errno taken from that second attempt.
    if (dir && raw_access(dir, OS_F_OK) != 0 && gen_access(dir, OS_F_OK) == 0 && vp_mkdir_like(dir) == 0) {
        fd = gen_raw_creat(expanded.get(), mode);
        saved = errno;
    }
    gen_free_hook(dir);
    errno = saved;
    return fd;
}

int gen_chdir(const char* path) {
    if (!path) return -1;
    // Done before anything can fail, and also when the layer is off.
    gen_forget_cwd();
    if (!on()) return gen_raw_chdir(path);
    if (!*path) return -1;
    Expanded expanded(path);
    const char* target = expanded.get();
    if (gen_raw_chdir(target) == 0) {
        set_cwd(target);
        return 0;
    }
    GenStat st;
    // The directory is not usable locally. If a later node has it, a local one is made and
    // entered, so the process always stands in a real directory at the requested path.
    if (stat_in_nodes(target, &st) != 0) {
        errno = ENOENT;
        return -1;
    }
    if ((st.st_mode & OS_S_IFMT) != OS_S_IFDIR) {
        errno = ENOTDIR;
        return -1;
    }
    if (vp_mkdir_like(target) != 0) {
        errno = EPERM;
        return -1;
    }
    int rc = gen_raw_chdir(target);
    // cwd changes only after the real change succeeded; otherwise later relative paths would
    // resolve against the wrong place.
    if (rc == 0) set_cwd(target);
    return rc;
}

int gen_open(const char* path, int flags, int mode) {
    if (!path) return -1;
    if (!on()) return gen_raw_open(path, flags, mode);
    char* resolved = vp_resolve_open(path, open_kind_for_flags(flags));
    int fd = gen_raw_open(resolved, flags, mode);
    // errno is kept across the release of the string, so the caller sees the error of the open
    // itself.
    int saved = errno;
    gen_free_hook(resolved);
    errno = saved;
    return fd;
}

FILE* gen_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    if (!on()) return gen_raw_fopen(path, mode);
    char* resolved = vp_resolve_open(path, open_kind_for_mode(mode));
    FILE* stream = gen_raw_fopen(resolved, mode);
    int saved = errno;
    gen_free_hook(resolved);
    errno = saved;
    return stream;
}

FILE* gen_freopen(const char* path, const char* mode, FILE* stream) {
    if (!path || !mode || !stream) return nullptr;
    if (!on()) return gen_raw_freopen(path, mode, stream);
    char* resolved = vp_resolve_open(path, open_kind_for_mode(mode));
    FILE* result = gen_raw_freopen(resolved, mode, stream);
    int saved = errno;
    gen_free_hook(resolved);
    errno = saved;
    return result;
}

namespace {

// The node that holds path (index) and the part below it; -1 when none.
int node_of(const char* path, char** rest) {
    // The first match wins, so when one node lies inside another the earlier in the list decides.
    for (size_t k = 0; k < g_vp.nodes.size(); ++k) {
        *rest = below(g_vp.nodes[k], path);
        if (*rest) return static_cast<int>(k);
    }
    return -1;
}

}  // namespace

// Maps a path in any node to its place in the local node, without testing that anything exists
// there. With nodes /w and /base, "/base/src/a.c" gives "/w/src/a.c". The new string belongs to
// the caller; NULL means no node holds the path.
char* gen_vp_to_local(const char* path) {
    char canonical[kPathLimit];
    if (g_vp.nodes.empty() || !vp_canonical_path(path, canonical)) return nullptr;
    GenOwnedSlot<char> rest;
    int k = node_of(canonical, rest.out());
    if (k == 0) return gen_strdup(canonical);
    if (k > 0) return gen_path_join(g_vp.nodes[0], rest.get());
    return nullptr;
}

char* gen_vp_next_version(const char* path) {
    char canonical[kPathLimit];
    if (g_vp.nodes.empty() || !vp_canonical_path(path, canonical)) return nullptr;
    GenOwnedSlot<char> rest;
    int k = node_of(canonical, rest.out());
    char* result = nullptr;
    // Only the directly following node is looked at. With /w, /b1 and /b2, "/w/a" gives "/b1/a" or
    // NULL, even if "/b2/a" exists; a path in the last node has no next version.
    if (k >= 0 && static_cast<size_t>(k) + 1 < g_vp.nodes.size()) {
        result = gen_path_join(g_vp.nodes[k + 1], rest.get());
        if (raw_access(result, OS_F_OK) != 0) gen_free_and_clear(&result);
    }
    return result;
}
