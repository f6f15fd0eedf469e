/*
 * Keeps a per-user and a per-session directory under the temporary directory, holding working
 * directories and record files whose names carry a process id. The two paths are computed on first
 * use and cached until reset. Writers append length-prefixed records to the file for a key and
 * process; collectors later take the files whose process is gone, or is this one, hand out their
 * records and delete them. Cleaning removes other leftovers by the same process test. Changes to a
 * directory's entries are mostly made under its DirLock, after checking that the directory is
 * private to the user.
 */
#include "shared/gen_datadir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_fsops.h"
#include "shared/gen_dir.h"
#include "shared/gen_format.h"
#include "shared/gen_lockfile.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_tempname.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"

namespace {

constexpr const char* kUserPrefix = "QMKSD_";
constexpr const char* kSessionPrefix = "QMKSessionData_";
constexpr const char* kDataPrefix = "DATA_PID_";
constexpr const char* kAlternatePrefix = "ALTERNATE_PID_";
constexpr const char* kKeepMarker = "dont_delete";
constexpr const char* kNoUserDir = "Internal error: Could not find QMK user directory.";
constexpr const char* kDirNotCreated = "Internal error: Temporary directory '%s' could not be created";
// Lock waits in seconds (-1: without limit) and the age after which a
// lock file left without a live holder is broken.
constexpr int kWaitForever = -1;
constexpr int kCollectWait = 30;
constexpr int kStaleSeconds = 100;
constexpr int kFirstRecordSlots = 5;

// `done` is separate from `path` so that a failed lookup, which leaves path null, is remembered as
// well and not repeated.
struct DirCache {
    bool done = false;
    char* path = nullptr;
};
DirCache g_user_dir;
DirCache g_session_dir;
// Shared by all keys and process ids; it moves on with each directory name tried.
int g_counter = 1;

const char* temp_dir() { return gen_tempdir_hook ? gen_tempdir_hook(nullptr) : gen_tempdir(nullptr); }

std::string join(const std::string& dir, const std::string& name) {
    return gen_take_string(gen_path_join(dir.c_str(), name.c_str()));
}

bool ends_with_separator(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// The directory's own name for lstat: a trailing separator would make it
// follow a link.
std::string without_separator(std::string dir) {
    while (dir.size() > 1 && ends_with_separator(dir)) dir.pop_back();
    // The last character is never removed, so "/" stays "/", which workable_dir relies on when it
    // refuses the root.
    return dir;
}

// A real directory (not a link) owned by this user and closed to others;
// group and other bits of one of ours are taken off.
bool private_dir_usable(const std::string& dir) {
    const std::string path = without_separator(dir);
    uint32_t mode = 0;
    if (gen_dir_owned_by(path.c_str(), os_geteuid(), false, &mode) != 0) return false;
    // A mode of 0755 is reduced to 0700. If the chmod fails the directory counts as unusable.
    return (mode & 077) == 0 || os_chmod(path.c_str(), mode & 0700) == 0;
}

bool make_private_dir(const std::string& dir) {
    // A zero result from gen_private_dir is not enough by itself; owner and mode are checked again
    // on what is now at that path.
    return gen_private_dir(without_separator(dir).c_str(), false) == 0 && private_dir_usable(dir);
}

// A directory the selection and cleaning may work in: a usable private
// directory other than "/".
bool workable_dir(const char* dir) {
    // Nothing is created here: a null, empty or absent path is simply refused, which also covers
    // callers passing on a null cached path.
    if (!dir || !*dir || gen_isdir(dir) != 1) return false;
    return without_separator(dir) != "/" && private_dir_usable(dir);
}

// Holds a directory's lock for the length of a scope. Getting it can fail, so users must test
// held() before touching the directory; copying is disabled so that the lock is released once.
class DirLock {
public:
    DirLock(const std::string& dir, int wait) { gen_lockfile(dir.c_str(), &lock_, wait, kStaleSeconds, nullptr); }
    ~DirLock() {
        if (lock_) gen_unlockfile(lock_);
    }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    bool held() const { return lock_ != nullptr; }

private:
    GenLock* lock_ = nullptr;
};

// The returned string belongs to the cache, ends in a separator and must not be freed by callers.
// A change of the temporary directory after the first call has no effect until
// gen_reset_data_dirs.
const char* cached(DirCache& cache, std::string (*compute)(const std::string& temp, const std::string& user)) {
    if (cache.done) return cache.path;
    const char* temp = temp_dir();
    GenOwned user(gen_username());
    if (temp && *temp && user && *user.get()) {
        std::string path = compute(temp, user.get());
        if (!ends_with_separator(path)) path += gen_path_separator();
        cache.path = gen_strdup(path.c_str());
    }
    user.reset();
    // Set on failure too, so a missing temporary directory or user name keeps giving null.
    cache.done = true;
    return cache.path;
}

void forget(DirCache& cache) {
    if (cache.path) gen_free_hook(cache.path);
    cache = DirCache{};
}

int pid_or_self(int pid) { return pid == -1 ? gen_getpid() : pid; }

std::string data_file(const std::string& dir, const char* key, int pid) {
    return join(dir, gen_take_string(gen_data_pid_name(key, pid)));
}

// This process counts as stale as well, so it may collect and clean its own entries; what is
// protected is the data of other live processes.
bool stale(int pid) { return pid == gen_getpid() || !gen_process_alive(pid); }

// A whole positive decimal number, or -1.
int parse_pid(const std::string& text) {
    // Nine digits at most keep the value within int. "0" passes this test but is turned into -1
    // below.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return -1;
    const int64_t value = gen_strtoll(text.c_str(), nullptr, 10);
    return value > 0 ? static_cast<int>(value) : -1;
}

// A deletable-data file to take for key: one without a process id, or one
// of a stale process whose key (everything between the id and the final
// '_', so keys may hold '_') equals key without regard to case.
bool take_data_file(const char* name, const char* key) {
    const size_t prefix = std::strlen(kDataPrefix);
    if (std::strncmp(name, kDataPrefix, prefix) != 0) return false;
    const std::string rest = name + prefix;
    // For "DATA_PID_123_my_key_" the rest is "123_my_key_": the id is "123" and the key part
    // "my_key_", compared with key plus "_".
    const size_t cut = rest.find('_');
    const std::string id = rest.substr(0, cut);
    if (id.empty()) return true;
    const int pid = parse_pid(id);
    // The npos test must come before the next substr, because npos + 1 is 0 and would take the id
    // itself as the key.
    if (pid < 0 || !stale(pid) || cut == std::string::npos) return false;
    const std::string file_key = rest.substr(cut + 1);
    const std::string wanted = std::string(key ? key : "") + "_";
    return gen_strcasecmp(file_key.c_str(), wanted.c_str()) == 0;
}

// The names of dir's entries other than "." and "..".
std::vector<std::string> entries_of(const std::string& dir) {
    // The names are gathered completely before returning, so callers can delete entries while
    // walking the list. A directory that cannot be opened gives an empty list.
    std::vector<std::string> names;
    GenDirIter it{};
    if (!gen_dir_open(&it, dir.c_str())) return names;
    while (const char* name = gen_dir_next(&it)) names.emplace_back(name);
    gen_dir_close(&it);
    return names;
}

bool is_empty_dir(const std::string& dir) { return gen_isdir(dir.c_str()) == 1 && entries_of(dir).empty(); }

// Reads the whole file; false when it cannot be opened.
bool read_file(const std::string& path, std::string* content) {
    FILE* f = gen_fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content->append(buffer, n);
    std::fclose(f);
    return true;
}

// A block is the length in 4 bytes, the data, and one spare byte: 3 bytes of data take 8. The size
// is summed in 64 bits so that a length near the 32-bit limit does not wrap.
void* new_block(uint32_t length, const void* data) {
    auto* block = static_cast<uint8_t*>(gen_calloc_hook(1, sizeof(uint32_t) + static_cast<uint64_t>(length) + 1));
    std::memcpy(block, &length, sizeof length);
    // data may be null when length is 0, so memcpy is skipped then.
    if (length) std::memcpy(block + sizeof length, data, length);
    return block;
}

// A growing NULL-terminated array of blocks.
struct BlockArray {
    void** items = nullptr;
    int count = 0;
    int capacity = 0;

    // Room for one more entry and the NULL after it.
    void reserve() {
        // One slot is kept for the final NULL: the first 5 slots hold 4 blocks, and adding a fifth
        // doubles the capacity to 10.
        if (count + 1 < capacity) return;
        capacity = capacity ? capacity * 2 : kFirstRecordSlots;
        items = static_cast<void**>(gen_realloc_array(items, static_cast<uint64_t>(capacity), sizeof(void*)));
        // Growing leaves the new slots unset; this puts the NULL back and also ends an array that
        // has no blocks yet.
        items[count] = nullptr;
    }
    void add(void* block) {
        reserve();
        items[count++] = block;
        items[count] = nullptr;
    }
};

void free_blocks(void** blocks, int count) {
    if (!blocks) return;
    for (int i = 0; i < count; ++i) gen_free_hook(blocks[i]);
    gen_free_hook(blocks);
}

bool same_record(const void* block, uint32_t length, const void* data) {
    // The lengths are compared first so that memcmp stays within both buffers; two empty records
    // are equal even if data is null.
    return gen_data_block_length(block) == length && (length == 0 || std::memcmp(gen_data_block_bytes(block), data, length) == 0);
}

// Writes the records to path ("wb"); false when it cannot be opened or
// written.
bool write_records(const std::string& path, void** blocks, int count) {
    FILE* f = gen_fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        // A block starts with the same bytes as a record in the file, so length and data go out in
        // one write; the spare byte is left out.
        const size_t size = sizeof(uint32_t) + gen_data_block_length(blocks[i]);
        ok = std::fwrite(blocks[i], 1, size, f) == size;
    }
    // fclose comes first in the expression so that the file is closed even after a failed write;
    // buffered data may also fail to reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

// Walks the deletable-data files of dir taken for key, under dir's lock
// (30 seconds); each file's blocks go to take (which owns them), then the
// file is removed. dir goes too when that leaves it empty.
template <typename Take>
bool for_each_taken_file(const char* dir, const char* key, Take take) {
    if (!workable_dir(dir)) return false;
    DirLock lock(dir, kCollectWait);
    if (!lock.held()) return false;
    for (const std::string& name : entries_of(dir)) {
        if (!take_data_file(name.c_str(), key)) continue;
        const std::string path = join(dir, name);
        int count = 0;
        void** blocks = gen_read_data_records(path.c_str(), &count, 0);
        // A file that cannot be read is skipped and stays in place.
        if (!blocks) continue;
        // The blocks are handed over before the file is removed, and the directory lock is still
        // held while take runs.
        take(blocks, count);
        gen_unlink(path.c_str());
    }
    if (is_empty_dir(dir)) gen_remove_tree(without_separator(dir).c_str());
    return true;
}

// A working directory kept alive by a running process other than this one.
bool kept_by_alternate(const std::string& dir) {
    // A file such as ALTERNATE_PID_77 keeps the directory as long as process 77 runs. This
    // process's own id does not count, since stale() is true for it.
    const size_t prefix = std::strlen(kAlternatePrefix);
    for (const std::string& name : entries_of(dir)) {
        if (name.compare(0, prefix, kAlternatePrefix) != 0) continue;
        const int pid = parse_pid(name.substr(prefix));
        if (pid > 0 && !stale(pid)) return true;
    }
    return false;
}

// One entry of a directory being cleaned; false when a removal failed.
bool clean_entry(const std::string& dir, const std::string& name) {
    // Record files are left for the collecting functions. This is no failure, but they keep the
    // directory from becoming empty and being removed.
    if (name.compare(0, std::strlen(kDataPrefix), kDataPrefix) == 0) return true;
    // Both "PID_123" and "123_key_4" yield the id "123"; the second is the form
    // gen_make_data_dir_for_pid creates.
    std::string id = name.compare(0, 4, "PID_") == 0 ? name.substr(4) : name;
    id = id.substr(0, id.find('_'));
    // A name with an empty id, such as "_x", skips the process test and is removed.
    if (!id.empty()) {
        const int pid = parse_pid(id);
        // Names that are no process id belong to someone else: left alone.
        if (pid < 0 || !stale(pid)) return true;
    }
    const std::string path = join(dir, name);
    if (gen_isdir(path.c_str()) == 1) {
        DirLock lock(path, kCollectWait);
        // An alternate process can keep a working directory in use after the process in its name
        // has ended.
        if (lock.held() && kept_by_alternate(path)) return true;
        gen_remove_tree(path.c_str());
        return true;
    }
    return gen_remove_file(path.c_str()) == 0;
}

}  // namespace

const char* qmk_sd_prefix() { return kUserPrefix; }

// Gives the path only; the directory is created by the functions that write into it. Null if the
// temporary directory or the user name is unknown.
const char* gen_user_data_dir() {
    return cached(g_user_dir, [](const std::string& temp, const std::string& user) {
        return join(temp, kUserPrefix + user);
    });
}

const char* gen_session_data_dir() {
    return cached(g_session_dir, [](const std::string& temp, const std::string& user) {
        const char* host = gen_hostname();
        std::string path = temp;
        if (!ends_with_separator(path)) path += gen_path_separator();
        // The host name keeps machines that share a temporary directory apart. Without one the
        // name simply has two underscores in a row.
        return path + kSessionPrefix + (host ? host : "") + "_" + user;
    });
}

// Frees the cached strings, so pointers returned earlier by gen_user_data_dir and
// gen_session_data_dir must no longer be used.
void gen_reset_data_dirs() {
    forget(g_user_dir);
    forget(g_session_dir);
    g_counter = 1;
}

int gen_in_user_data_dir(const char* path) {
    const char* dir = gen_user_data_dir();
    return dir && gen_path_is_under(dir, path) ? 1 : 0;
}

char* gen_make_data_dir(const char* key, uint32_t mode) { return gen_make_data_dir_for_pid(key, mode, -1); }

char* gen_make_data_dir_for_pid(const char* key, uint32_t mode, int pid) {
    const char* dir = gen_user_data_dir();
    if (!dir) {
        gen_error(kNoUserDir);
        return nullptr;
    }
    // The lock is held from here to the return, so two processes using it cannot pick the same
    // free name between the test and the mkdir.
    DirLock lock(dir, kWaitForever);
    if (!lock.held() || !make_private_dir(dir)) {
        gen_error(kDirNotCreated, dir);
        return nullptr;
    }
    // Key "obj" in process 123 gives "123_obj_1", then "123_obj_2". The id must come first,
    // because clean_entry reads it from there.
    const std::string stem = std::to_string(pid_or_self(pid)) + "_" + (key ? std::string(key) + "_" : "");
    std::string path;
    do {
        path = join(dir, stem + std::to_string(g_counter++));
    } while (gen_isdir(path.c_str()) == 1);
    if (gen_mkdir_raw(path.c_str(), mode) != 0) {
        gen_error(kDirNotCreated, path.c_str());
        return nullptr;
    }
    // The result is ignored: the new directory is returned even if the marker could not be made.
    gen_create_exclusive(join(path, kKeepMarker).c_str());
    return gen_strdup(path.c_str());
}

int gen_add_alternate_pid(const char* dir, int pid) {
    if (!dir) return 0;
    // The pid goes into the name as given: -1 does not stand for this process here, and parse_pid
    // would later reject such a name.
    return gen_create_exclusive(join(dir, kAlternatePrefix + std::to_string(pid)).c_str()) == 0 ? 1 : 0;
}

// The final '_' is part of the format that take_data_file compares against. The caller owns the
// returned string.
char* gen_data_pid_name(const char* key, int pid) { return gen_strprintf("%s%d_%s_", kDataPrefix, pid, key ? key : ""); }

int gen_set_deletable_data(const char* key, uint32_t length, const void* data) {
    return gen_set_deletable_data_pid(key, length, data, -1);
}

int gen_set_deletable_data_pid(const char* key, uint32_t length, const void* data, int pid) {
    const char* dir = gen_user_data_dir();
    if (!dir) {
        gen_error(kNoUserDir);
        return -1;
    }
    // Null data is accepted with length 0 and stores an empty record.
    if (!data && length) return -1;
    DirLock lock(dir, kWaitForever);
    if (!lock.held()) {
        gen_warning("gen_set_deletable_data_pid failed to lock deletable dir.");
        return -1;
    }
    if (!make_private_dir(dir)) {
        gen_warning("gen_set_deletable_data_pid failed to create deletable dir.");
        return -1;
    }
    const std::string path = data_file(dir, key, pid_or_self(pid));
    // Append mode adds the record after those already stored for the same key and process.
    FILE* f = gen_fopen(path.c_str(), "ab+");
    if (!f) {
        gen_error("Internal error: Data file '%s' could not be opened: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    int rc = 0;
    // The length goes out in the machine's own byte order, as gen_read_data_records expects it.
    const size_t items = std::fwrite(&length, sizeof length, 1, f);
    if (items != 1) {
        gen_warning("gen_set_deletable_data_pid fwrite1 failed: 1 != %d", static_cast<int>(items));
        rc = -1;
    } else if (length) {
        const size_t written = std::fwrite(data, 1, length, f);
        if (written != length) {
            gen_warning("gen_set_deletable_data_pid fwrite2 failed: %d != %d", static_cast<int>(length),
                        static_cast<int>(written));
            rc = -1;
        }
    }
    // Buffered bytes may be written only here, so a failing close also makes the call fail.
    const int closed = std::fclose(f);
    if (closed != 0) {
        gen_warning("gen_set_deletable_data_pid fclose failed: %d", closed);
        rc = -1;
    }
    return rc;
}

// Removes the first record equal to data from this process's own file for key, and no further
// duplicates. Returns -1 if there is none.
int gen_remove_deletable_data(const char* key, uint32_t length, const void* data) {
    const char* dir = gen_user_data_dir();
    if (!dir || (!data && length) || !workable_dir(dir)) return -1;
    DirLock lock(dir, kWaitForever);
    if (!lock.held()) return -1;
    const std::string path = data_file(dir, key, gen_getpid());
    int count = 0;
    void** blocks = gen_read_data_records(path.c_str(), &count, 0);
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i) {
        if (same_record(blocks[i], length, data)) found = i;
    }
    int rc = -1;
    if (found >= 0) {
        gen_free_hook(blocks[found]);
        // count - found pointers include the closing NULL: with 4 blocks and found 1, the entries
        // 2, 3 and the NULL move down by one.
        std::memmove(blocks + found, blocks + found + 1, static_cast<size_t>(count - found) * sizeof(void*));
        --count;
        // Removing the last record deletes the file; otherwise the file is rewritten whole with
        // the records that remain.
        rc = count == 0 ? gen_unlink(path.c_str()) : (write_records(path, blocks, count) ? 0 : -1);
    }
    free_blocks(blocks, count);
    return rc;
}

int gen_clear_deletable_data(const char* key) {
    const char* dir = gen_user_data_dir();
    if (!workable_dir(dir)) return -1;
    DirLock lock(dir, kWaitForever);
    if (!lock.held()) return -1;
    return gen_unlink(data_file(dir, key, gen_getpid()).c_str());
}

uint32_t gen_data_block_length(const void* block) {
    uint32_t length;
    // Copying avoids reading a uint32_t through a pointer that might not be aligned for it.
    std::memcpy(&length, block, sizeof length);
    return length;
}

const uint8_t* gen_data_block_bytes(const void* block) { return static_cast<const uint8_t*>(block) + sizeof(uint32_t); }

// Null means the file could not be read; a file without a complete record gives an array holding
// only the NULL. The caller frees the blocks and the array.
void** gen_read_data_records(const char* path, int* count, int remove) {
    *count = 0;
    std::string content;
    if (!path || !read_file(path, &content)) return nullptr;
    BlockArray blocks;
    blocks.reserve();  // the array exists even without records
    size_t at = 0;
    // `at` never passes the end, so the subtraction cannot wrap. In a 9-byte file whose first
    // record has 3 data bytes, 2 bytes are left over, too few for a length, and the loop ends.
    while (content.size() - at >= sizeof(uint32_t)) {
        uint32_t length;
        std::memcpy(&length, content.data() + at, sizeof length);
        at += sizeof length;
        // A length beyond the end of the file is a record cut short.
        if (length > content.size() - at) break;
        blocks.add(new_block(length, content.data() + at));
        at += length;
    }
    if (remove) gen_unlink(path);
    *count = blocks.count;
    return blocks.items;
}

// Joins the records of all matching files in one array, which the caller must free along with its
// blocks. With nothing found it returns null and a count of 0.
void** gen_collect_deletable_data(const char* key, int* count) {
    *count = 0;
    BlockArray result;
    for_each_taken_file(gen_user_data_dir(), key, [&](void** blocks, int n) {
        for (int i = 0; i < n; ++i) result.add(blocks[i]);
        // Only the array is freed; its blocks now belong to result.
        gen_free_hook(blocks);
    });
    *count = result.count;
    return result.items;
}

int gen_process_deletable_data_in(const char* dir, const char* key, GenDataCallback callback) {
    int total = 0;
    for_each_taken_file(dir, key, [&](void** blocks, int n) {
        for (int i = 0; i < n; ++i) {
            // The callback runs with the directory lock held. The block is freed right afterwards,
            // so it must not be kept, and earlier entries of the array are already null. Without a
            // callback the records are just counted and dropped.
            if (callback) callback(blocks[i], blocks);
            gen_free_and_clear(&blocks[i]);
        }
        gen_free_hook(blocks);
        total += n;
    });
    return total;
}

int gen_process_deletable_data(const char* key, GenDataCallback callback) {
    // The order in which the two operands are evaluated is unspecified in C++, so callbacks must
    // not depend on which directory comes first.
    return gen_process_deletable_data_in(gen_user_data_dir(), key, callback) +
           gen_process_deletable_data_in(gen_session_data_dir(), key, callback);
}

int gen_clean_data_dirs() {
    // Both results are stored before they are tested, so a failure in the user directory does not
    // stop the session directory from being cleaned.
    const int user = gen_clean_data_dir(gen_user_data_dir());
    const int session = gen_clean_data_dir(gen_session_data_dir());
    return user == 1 && session == 1 ? 1 : 0;
}

int gen_clean_data_dir(const char* dir) {
    // A directory that does not exist is already clean and counts as success, while one that
    // exists but is not private to the user gives 0 below.
    if (!dir || !*dir || gen_isdir(dir) != 1) return 1;
    if (!workable_dir(dir)) return 0;
    DirLock lock(dir, kCollectWait);
    if (!lock.held()) return 0;
    int result = 1;
    for (const std::string& name : entries_of(dir)) {
        // One failed removal is remembered, but the remaining entries are still handled.
        if (!clean_entry(dir, name)) result = 0;
    }
    // The directory itself goes only when nothing is left; entries kept for live processes or as
    // record files leave it in place without counting as failure.
    if (is_empty_dir(dir) && gen_remove_tree(without_separator(dir).c_str()) != 0) result = 0;
    return result;
}
