/*
 * Tests, compares, creates, moves and removes files and directories by path, on top of the gen_
 * and os_ system wrappers. Several tests answer -1 besides 1 and 0, so their results are compared
 * with exact values rather than taken as truth. Directory scans open a GenDirIter, set its options
 * before the first step and close it at the end; bulk removal and moving pass files on to
 * gen_remove_file and gen_move_file. Some functions choose their next step from errno, so no other
 * call may come between the failing call and that test.
 */
#include "shared/gen_fsops.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/gen_dir.h"
#include "shared/gen_file.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_path_chars.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"

using namespace gen_detail;

namespace {

// The form of a directory name that the system accepts: a drive or share
// root gets a trailing '/', any other name loses one trailing separator.
std::string directory_form(const char* path) {
    std::string text(path);
    if (text.size() >= 2) {
        if (gen_is_root(path, static_cast<int>(text.size())) && !is_sep(text.back())) {
            text += '/';
        } else if (is_sep(text.back())) {
            text.pop_back();
        }
    }
    return text;
}

// errno is kept across the scope.
struct KeepErrno {
    // Taken at construction, so the object must be declared before the first call that may change
    // errno; the destructor restores it on every return path.
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

bool is_directory_mode(uint32_t mode) { return (mode & OS_S_IFMT) == OS_S_IFDIR; }

}  // namespace

// A path that cannot be examined answers 0, just like one that is not a directory, while null or
// empty answers -1. Testing "!= 0" therefore differs from testing "== 1".
int gen_isdir(const char* path) {
    if (!path || !*path) return -1;
    GenStat st;
    if (gen_stat_record(directory_form(path).c_str(), &st) != 0) return 0;
    return is_directory_mode(st.st_mode) ? 1 : 0;
}

int gen_isdir_in(const char* dir, const char* name) {
    return gen_isdir(GenOwned(gen_path_join_abs(dir, name)).get());
}

int gen_isdir2(const char* path) { return gen_isdir(path); }

int gen_exists(const char* path) {
    KeepErrno keep;
    return gen_access(path, OS_F_OK) == 0 ? 1 : 0;
}

int gen_executable_exists(const char* path) {
    if (!path || !*path) return -1;
    os_file_status st{};
    if (os_stat(path, &st) != 0) return -1;
    // A directory's execute bit means permission to search it, so directories are turned away
    // before the access test.
    if (is_directory_mode(st.mode)) return 0;
    return os_access(path, OS_X_OK) == 0 ? 1 : 0;
}

// A nonzero *mode is left alone; zero is replaced by the file's mode, or by 0664 when the file
// cannot be examined. The result is 0 in that last case, whatever *mode holds.
uint32_t gen_file_mode(const char* path, uint32_t* mode) {
    GenStat st;
    bool ok = path && gen_stat_record(path, &st) == 0;
    if (mode && *mode == 0) *mode = ok ? st.st_mode : 0664;
    return ok ? st.st_mode : 0;
}

// A missing a answers -1 even when b is missing too; a missing b makes a the newer one. Equal
// times answer 0.
int gen_is_newer(const char* a, const char* b) {
    GenStat sa, sb;
    if (!a || gen_stat_record(a, &sa) != 0) return -1;
    if (!b || gen_stat_record(b, &sb) != 0) return 1;
    return sa.st_mtime > sb.st_mtime ? 1 : 0;
}

int gen_modified_after(const char* path, int64_t time) {
    GenStat st;
    if (!path || gen_stat_record(path, &st) != 0) return -1;
    return st.st_mtime > time ? 1 : 0;
}

int gen_same_file(const char* a, const char* b) {
    if (!a || !b) return a == b;
    if (std::strcmp(a, b) == 0) return 1;
    KeepErrno keep;
    os_file_status sa{}, sb{};
    // Device and inode numbers settle it when both files exist, so two hard links to one file
    // count as the same. Otherwise the full path names are compared, without one trailing
    // separator.
    if (os_stat(a, &sa) == 0 && os_stat(b, &sb) == 0) return sa.dev == sb.dev && sa.ino == sb.ino;
    GenOwned fa(gen_full_path_name(a));
    GenOwned fb(gen_full_path_name(b));
    std::string ta(fa ? fa.get() : ""), tb(fb ? fb.get() : "");
    if (!ta.empty() && is_sep(ta.back())) ta.pop_back();
    if (!tb.empty() && is_sep(tb.back())) tb.pop_back();
    return ta == tb;
}

uint8_t gen_same_file_b(const char* a, const char* b) { return static_cast<uint8_t>(gen_same_file(a, b)); }

int gen_same_file_quick(const char* a, const char* b) {
    const char* ba = gen_basename(a);
    const char* bb = gen_basename(b);
    // Different base names end the comparison without asking the system, so two hard links with
    // different names answer 0 here but 1 in gen_same_file.
    if (ba && bb && *ba && *bb && std::strcmp(ba, bb) != 0) return 0;
    return gen_same_file(a, b);
}

int gen_dir_is_empty(const char* dir) {
    GenDirIter iter;
    // A directory that cannot be opened counts as not empty.
    if (!gen_dir_open(&iter, dir)) return 0;
    int empty = gen_dir_next(&iter) ? 0 : 1;
    gen_dir_close(&iter);
    return empty;
}

int gen_dir_is_empty2(const char* dir) { return gen_dir_is_empty(dir); }

int gen_is_vcs_name(const char* name) {
    if (!name) return 0;
    return std::strcmp(name, "CVS") == 0 || std::strcmp(name, "mvc.log") == 0 || std::strcmp(name, ".svn") == 0;
}

namespace {

// Reads up to n bytes, repeating a read that fails with EINVAL.
int64_t read_block(int fd, char* buffer, uint64_t n) {
    for (;;) {
        int64_t got = gen_read(fd, buffer, n);
        if (got >= 0 || errno != EINVAL) return got;
    }
}

int open_for_compare(const char* path, GenStat* st) {
    if (gen_stat_record(path, st) != 0) return -1;
    return gen_open(path, OS_O_RDONLY | OS_O_BINARY, 0);
}

}  // namespace

// Answers 0 for equal contents, 1 for different ones and -1 for an error. Files of different size
// are told apart without reading them.
int gen_compare_files(const char* a, const char* b) {
    if (!a || !b) return -1;
    GenStat sa, sb;
    int fa = open_for_compare(a, &sa);
    if (fa < 0) {
        gen_error("Could not open file: %s", a);
        return -1;
    }
    int fb = open_for_compare(b, &sb);
    if (fb < 0) {
        os_close(fa);
        gen_error("Could not open file: %s", b);
        return -1;
    }
    int result = 1;
    if (sa.st_size64 == sb.st_size64) {
        static char block_a[8192];
        static char block_b[8192];
        for (;;) {
            int64_t na = read_block(fa, block_a, sizeof block_a);
            if (na < 0) {
                result = -1;
                break;
            }
            if (na == 0) {
                result = 0;
                break;
            }
            // Asks b for exactly as many bytes as a gave; any other count is an error, not a
            // difference.
            int64_t nb = read_block(fb, block_b, static_cast<uint64_t>(na));
            if (nb != na) {
                result = -1;
                break;
            }
            // Leaves result at its initial 1.
            if (std::memcmp(block_a, block_b, static_cast<size_t>(na)) != 0) break;
        }
    }
    os_close(fa);
    os_close(fb);
    return result;
}

// Looks in dir itself before its subdirectories, depth first, and answers a joined path that the
// caller owns, or NULL. A directory called name is no match. An empty dir passes the first test,
// since gen_isdir answers -1 for it.
char* gen_find_file_in_tree(const char* dir, const char* name, int mode, int recurse) {
    if (!name || !gen_is_bare_name(name) || !dir || gen_isdir(dir) == 0) return nullptr;
    GenOwned candidate(gen_path_join(dir, name));
    if (gen_access(candidate.get(), mode) == 0 && gen_isdir(candidate.get()) == 0) return candidate.release();
    if (!recurse) return nullptr;
    // Subdirectories only; a symbolic link is never one, so the search
    // cannot leave the tree.
    GenDirIter iter;
    if (!gen_dir_open(&iter, dir)) return nullptr;
    iter.no_follow = 1;
    gen_dir_set_file_filter(&iter, 1, nullptr);
    char* found = nullptr;
    while (!found && gen_dir_next(&iter)) found = gen_find_file_in_tree(iter.full_path, name, mode, recurse);
    gen_dir_close(&iter);
    return found;
}

int gen_is_link(const char* path) {
    os_file_status st{};
    if (!path || os_lstat(path, &st) != 0) return 0;
    return (st.mode & OS_S_IFMT) == OS_S_IFLNK ? 1 : 0;
}

int gen_readlink(const char* path, char* buffer, int size) {
    // A negative size must be refused before the conversion to unsigned, which would turn it into
    // a huge one.
    if (!path || !buffer || size <= 0) return -1;
    return static_cast<int>(os_readlink(path, buffer, static_cast<uint64_t>(size)));
}

namespace {

// A nonzero base replaces the file's own mode as the starting point; 0 starts from the current
// mode, or from 0664 if that is unknown. clear is applied before set: 0666 with clear 0022 and set
// 0200 gives 0644. The answer is the old mode, for restoring it later, not a success code.
uint32_t chmod_with(const char* path, uint32_t base, uint32_t clear, uint32_t set) {
    uint32_t bits = base;
    uint32_t old = gen_file_mode(path, &bits);
    if (path) os_chmod(path, ((bits & ~clear) | set) & 07777);
    return old;
}

}  // namespace

uint32_t gen_chmod_no_read(const char* path, uint32_t base) { return chmod_with(path, base, 0444, 0); }
uint32_t gen_chmod_no_write(const char* path, uint32_t base) { return chmod_with(path, base, 0222, 0); }
uint32_t gen_chmod_add_read(const char* path, uint32_t base) { return chmod_with(path, base, 0, 0440); }
uint32_t gen_chmod_add_write(const char* path, uint32_t base) { return chmod_with(path, base, 0, 0220); }
uint32_t gen_chmod_add_readwrite(const char* path, uint32_t base) { return chmod_with(path, base, 0, 0660); }
uint32_t gen_chmod_owner_write(const char* path, uint32_t base) { return chmod_with(path, base, 0022, 0200); }

uint32_t gen_make_executable(const char* path) {
    uint32_t old = gen_file_mode(path, nullptr);
    if (path) os_chmod(path, (old | 0110) & 07777);
    return old;
}

uint32_t gen_copy_file_mode(const char* target, const char* source) {
    uint32_t mode = gen_file_mode(source, nullptr);
    if (mode == 0 || !target) return 0;
    uint32_t old = gen_file_mode(target, nullptr);
    os_chmod(target, mode & 07777);
    return old;
}

int gen_set_file_times(const char* path, int64_t atime, int64_t mtime, int now) {
    return path ? os_set_times(path, atime, mtime, now != 0) : -1;
}

int gen_copy_file_times(const char* source, const char* target) {
    KeepErrno keep;
    GenStat st;
    if (!source || gen_stat_record(source, &st) != 0) return -1;
    return gen_set_file_times(target, st.st_atime, st.st_mtime, 0);
}

// An existing file is not a failure: its times are updated instead, and success answers 0 as for a
// new file.
int gen_create_exclusive(const char* path) {
    int fd = gen_open(path, OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL, 0666);
    if (fd >= 0) {
        os_close(fd);
        return 0;
    }
    if (errno != EEXIST) return -1;
    errno = 0;
    int rc = gen_set_file_times(path, 0, 0, 1);
    if (rc != 0 && errno == EACCES) {
        // Owner and group get read and write access for the second attempt, and the old mode is
        // put back whether or not it succeeds. An old mode of 0 means it could not be read.
        uint32_t old = gen_chmod_add_readwrite(path, 0);
        rc = gen_set_file_times(path, 0, 0, 1);
        if (old) os_chmod(path, old & 07777);
    }
    return rc;
}

int gen_mkdir_raw(const char* path, uint32_t mode) { return path ? os_mkdir(path, mode) : -1; }

int gen_mkdir(const char* path, uint32_t mode) {
    if (!path) return -1;
    std::string form = directory_form(path);
    if (gen_mkdir_raw(form.c_str(), mode) == 0) return 0;
    if (errno != EEXIST) return -1;
    // EEXIST is a success only if the existing entry is a directory; a file of that name fails.
    return gen_isdir(form.c_str()) == 1 ? 0 : -1;
}

int gen_mkdir_p(const char* path, uint32_t mode) {
    if (!path) return -1;
    GenOwned parent(gen_dirname(path));
    // Parents are made first: with only a existing, a/b/c recurses to make a/b, then makes c. The
    // recursion ends at an existing directory or where gen_dirname answers the path itself. Only
    // the last gen_mkdir decides the result.
    if (parent && std::strcmp(parent.get(), path) != 0 && gen_isdir(parent.get()) <= 0) gen_mkdir_p(parent.get(), mode);
    parent.reset();
    return gen_mkdir(path, mode);
}

// Here 1 means success, unlike gen_mkdir_p's 0. Null, empty and existing directories also answer
// 1, and one failed level makes the whole answer 0.
int gen_mkdir_p_ok(const char* path, uint32_t mode) {
    if (!path || !*path || gen_isdir(path) != 0) return 1;
    int parent_ok = 1;
    GenOwned parent(gen_dirname(path));
    if (parent && std::strcmp(parent.get(), path) != 0) parent_ok = gen_mkdir_p_ok(parent.get(), mode);
    parent.reset();
    return (gen_mkdir(path, mode) == 0 && parent_ok) ? 1 : 0;
}

int gen_dir_owned_by(const char* path, uint32_t uid, bool follow_link, uint32_t* mode) {
    if (!path || !*path) return -1;
    os_file_status st{};
    const int rc = follow_link ? os_stat(path, &st) : os_lstat(path, &st);
    if (rc != 0) return -1;
    // Without follow_link a symbolic link was examined itself, so it fails here. EPERM marks an
    // entry that exists but has the wrong kind or owner.
    if ((st.mode & OS_S_IFMT) != OS_S_IFDIR || st.uid != uid) {
        errno = EPERM;
        return -1;
    }
    if (mode) *mode = st.mode & 07777;
    return 0;
}

int gen_private_dir(const char* path, bool follow_link) {
    if (!path || !*path) return -1;
    // An existing entry is let through, because gen_dir_owned_by then decides whether it is a
    // directory of the effective user.
    if (os_mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
    return gen_dir_owned_by(path, os_geteuid(), follow_link);
}

int gen_remove_file(const char* path) {
    if (gen_isdir(path) != 0) return -1;
    if (gen_unlink(path) == 0) return 0;
    // The second attempt runs with read and write access added; if it fails too, the old mode is
    // put back and errno still tells why gen_unlink failed.
    uint32_t old = gen_chmod_add_readwrite(path, 0);
    int rc = gen_unlink(path);
    if (rc != 0 && old) {
        KeepErrno keep;
        os_chmod(path, old & 07777);
    }
    return rc;
}

int gen_remove_tree_ex(const char* dir, int remove_top) {
    if (!dir) return -1;
    // A link is removed itself; what it names is never touched.
    if (gen_is_link(dir)) {
        if (remove_top) return os_unlink(dir);
        errno = ENOTDIR;
        return -1;
    }
    GenDirIter iter;
    if (gen_dir_open(&iter, dir)) {
        iter.no_follow = 1;
        while (gen_dir_next(&iter)) {
            if (iter.is_dir) {
                gen_remove_tree(iter.full_path);
            } else if (gen_is_link(iter.full_path)) {
                // Links are unlinked directly, since gen_remove_file could change the mode of the
                // file a link names.
                os_unlink(iter.full_path);
            } else {
                gen_remove_file(iter.full_path);
            }
        }
        gen_dir_close(&iter);
    }
    // Failures on single entries are not collected: whatever is left makes os_rmdir fail, because
    // the directory is not empty. Without remove_top the answer is 0 regardless.
    return remove_top ? os_rmdir(dir) : 0;
}

int gen_remove_tree(const char* dir) { return gen_remove_tree_ex(dir, 1); }
int gen_empty_tree(const char* dir) { return gen_remove_tree_ex(dir, 0); }

namespace {

// Calls action on the full path of every file directly in dir (not
// directories, "." and "..", "CVS" or ".svn"); ext filters by extension.
template <typename Action>
void for_each_file(const char* dir, const char* ext, Action action) {
    GenDirIter iter;
    if (!gen_dir_open(&iter, dir)) return;
    gen_dir_set_dir_filter(&iter, 1, 1, 1);
    gen_dir_set_file_filter(&iter, 0, ext);
    while (gen_dir_next(&iter)) action(iter.full_path);
    gen_dir_close(&iter);
}

// A null keep matches nothing, so unused places may be null. The match is by exact text, so a kept
// name must be spelled like the iterator's full path.
bool equals_keep(const char* path, const char* keep) { return keep && std::strcmp(path, keep) == 0; }

}  // namespace

int gen_remove_files(const char* dir) {
    for_each_file(dir, nullptr, [](const char* path) { gen_remove_file(path); });
    return 0;
}

int gen_remove_files_except(const char* dir, const char* keep1, const char* keep2, const char* keep3) {
    for_each_file(dir, nullptr, [&](const char* path) {
        if (!equals_keep(path, keep1) && !equals_keep(path, keep2) && !equals_keep(path, keep3)) gen_remove_file(path);
    });
    return 0;
}

int gen_remove_files_with_extension(const char* dir, const char* ext) {
    for_each_file(dir, ext, [](const char* path) { gen_remove_file(path); });
    return 0;
}

int gen_rename(const char* from, const char* to) {
    if (!from || !to) return -1;
    // A directory is refused on either side. A from that does not exist passes here and is left
    // for os_rename to reject.
    if (gen_isdir(to) == 1 || gen_isdir(from) != 0) return -1;
    // The system's rename replaces an existing target in one step; when it
    // fails, the target stays as it was.
    return os_rename(from, to);
}

int gen_move_file(const char* from, const char* to) {
    if (gen_rename(from, to) == 0) return 0;
    // Any failed rename leads to a copy, for example between two file systems. The source is
    // removed only after the copy succeeded, so a failed copy leaves it in place.
    int rc = gen_copy_file(from, to);
    if (rc == 0) gen_remove_file(from);
    return rc;
}

int gen_move_files(const char* source_dir, const char* target_dir, const char* pattern) {
    // "*" and null both select files of any extension; another pattern is passed on as the
    // extension.
    const char* ext = (pattern && std::strcmp(pattern, "*") != 0) ? pattern : nullptr;
    for_each_file(source_dir, ext, [&](const char* path) {
        gen_move_file(path, GenOwned(gen_path_join(target_dir, gen_basename(path))).get());
    });
    return 0;
}
