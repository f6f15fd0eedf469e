/*
 * Picks a temporary directory, caches it, and builds paths in it that did not exist when they were
 * tested. The file name functions end in gen_tempname_core, which stamps a stem with the process
 * id and a counter and moves the counter on until the requested names are free. Directory names
 * follow their own sequence of two trailing characters. The cached directory, the counter and the
 * alternate directory are static state; the last is a one-shot argument that gen_tempname_pair
 * leaves for the core.
 */
#include "shared/gen_tempname.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"

gen_tempdir_fn gen_tempdir_hook = gen_tempdir;

namespace {

char* g_tempdir = nullptr;  // owned copy
int32_t g_counter = 0;
const char* g_alternate_dir = nullptr;

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
// The X run is overwritten with seven process id digits; what follows it is cut off when
// Stem::count puts in the counter.
constexpr const char* kTemplate = "qm_XXXXXXXxxxx.yyy";

bool usable(const char* dir) { return dir && *dir && gen_access(dir, OS_X_OK) == 0; }

const char* skip_dot(const char* ext) { return (ext && *ext == '.') ? ext + 1 : ext; }

// Base-32 digits of value for the given shifts, without leading zeros.
std::string counter_digits(int32_t value) {
    // Four digits cover the counter's 20 bits. 33 gives "11" (1 * 32 + 1), and 0 still gives "0"
    // because the last digit is never skipped.
    std::string out;
    for (int shift : {15, 10, 5, 0}) {
        char digit = kDigits[(value >> shift) & 31];
        if (out.empty() && digit == '0' && shift != 0) continue;
        out += digit;
    }
    return out;
}

size_t last_component(const std::string& path) { return static_cast<size_t>(gen_basename(path.c_str()) - path.c_str()); }

struct Stem {
    std::string text;
    size_t fixed = 0;  // where the counter goes
    // Cuts back to fixed first, so a new counter replaces the previous one instead of following
    // it. The text ends in a dot, which is why extensions lose theirs in skip_dot.
    void count(int32_t value) { text = text.substr(0, fixed) + counter_digits(value) + "."; }
};

// Writes the name even when it is taken; the next try overwrites it. No size is passed, so out
// must have room for the whole path and its terminator.
bool try_name(char* out, const Stem& stem, const char* ext) {
    std::string name = stem.text + (ext ? ext : "");
    std::memcpy(out, name.c_str(), name.size() + 1);
    return !gen_exists(out);
}

}  // namespace

const char* gen_tempdir(const char* fallback) {
    if (g_tempdir && !fallback) return g_tempdir;
    // A call with a fallback frees the cached string, so a pointer from an earlier call must not
    // be used after it. The environment is searched again and still wins over the fallback.
    gen_free_and_clear(&g_tempdir);
    const char* found = nullptr;
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
        const char* value = gen_getenv_nonempty(name);
        if (!found && usable(value)) found = value;
    }
    if (!found && usable(fallback)) found = fallback;
    if (!found && gen_raw_access("/tmp", OS_F_OK) == 0) found = "/tmp";
    if (!found) found = ".";
    // Always a copy: an environment value may change under a borrowed pointer.
    g_tempdir = gen_strdup(found);
    return g_tempdir;
}

char* gen_tempname_core(const char* dir, char* out1, const char* ext1, char* out2, const char* ext2, char* out3,
                        const char* ext3) {
    ext1 = skip_dot(ext1);
    ext2 = skip_dot(ext2);
    ext3 = skip_dot(ext3);
    const char* alternate = g_alternate_dir;
    // Cleared before anything can return, so the alternate directory holds for this one call.
    g_alternate_dir = nullptr;
    const char* builder = gen_getenv_nonempty("BUILDER_TEMPORARY_NAME");
    Stem stem, stem2;
    bool counted_first = true;
    if (builder) {
        stem.text = gen_take_string(gen_path_join(dir, builder));
        if (stem.text.empty()) return nullptr;
        stem2.text = alternate ? gen_take_string(gen_path_join(alternate, builder)) : stem.text;
        if (stem.text.back() != '.') stem.text += '.';
        if (!alternate) stem2.text = stem.text;
        stem.fixed = last_component(stem.text);
        stem2.fixed = last_component(stem2.text);
        // The builder's name is first tried as it stands, without using up a counter value.
        counted_first = false;
    } else {
        char* joined = gen_path_join(dir, kTemplate);
        if (!joined) return nullptr;
        stem.text = gen_take_string(joined);
        stem2.text = alternate ? gen_take_string(gen_path_join(alternate, kTemplate)) : stem.text;
        uint32_t pid = static_cast<uint32_t>(gen_getpid());
        for (Stem* s : {&stem, &stem2}) {
            size_t at = last_component(s->text) + 3;
            int k = 0;
            // Seven digits of five bits hold a full 32-bit id at fixed width. Process 1234 is 1 *
            // 1024 + 6 * 32 + 18 and gives "000016i"; with counter 33 the stem becomes
            // "qm_000016i11.".
            for (int shift : {30, 25, 20, 15, 10, 5, 0}) s->text[at + k++] = kDigits[(pid >> shift) & 31];
            s->fixed = at + 7;
        }
    }
    bool allocated = false;
    if (!out1) {
        // The stem may still grow: the counter adds at most four digits and a dot after the fixed
        // part, and the terminator one more byte, which the 8 covers.
        size_t room = stem.text.size() + (ext1 ? std::strlen(ext1) : 0) + 8;
        out1 = static_cast<char*>(std::malloc(room));
        if (!out1) return nullptr;
        allocated = true;
    }
    // Outputs not asked for count as settled from the start. A settled name is kept while the
    // counter moves on for the others.
    bool settled1 = false, settled2 = !out2, settled3 = !out3;
    for (bool first = true;; first = false) {
        if (!first || counted_first) {
            // Once past 0xFFFFF the counter stays there, so later calls that need a counter value
            // fail too instead of reusing names.
            if (g_counter > 0xFFFFF || ++g_counter > 0xFFFFF) break;
            stem.count(g_counter);
            stem2.count(g_counter);
        }
        if (!settled1 && !(settled1 = try_name(out1, stem, ext1))) continue;
        if (!settled2 && !(settled2 = try_name(out2, stem2, ext2))) continue;
        if (!settled3 && !(settled3 = try_name(out3, stem, ext3))) continue;
        return out1;
    }
    if (allocated) std::free(out1);
    return nullptr;
}

char* gen_tempname(const char* fallback, char* out1, const char* ext1, char* out2, const char* ext2, char* out3,
                   const char* ext3) {
    return gen_tempname_core(gen_tempdir_hook(fallback), out1, ext1, out2, ext2, out3, ext3);
}

char* gen_tempname_simple(const char* fallback, char* out, const char* ext) {
    return gen_tempname(fallback, out, ext, nullptr, nullptr, nullptr, nullptr);
}

char* gen_tempname_pair(const char* fallback, char* out1, const char* ext1, const char* alt_dir, const char* ext2) {
    char scratch[4096];
    g_alternate_dir = alt_dir;
    char* name = gen_tempname(fallback, out1, ext1, scratch, ext2, nullptr, nullptr);
    g_alternate_dir = nullptr;
    return name;
}

char* gen_tempname_in(const char* path, const char* ext) {
    if (!path) return gen_tempname(nullptr, nullptr, ext, nullptr, nullptr, nullptr, nullptr);
    // Calls the core directly, so the directory hook plays no part. The temporary holding the
    // directory name lives until the call has returned.
    return gen_tempname_core(GenOwned(gen_dirname(path)).get(), nullptr, ext, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// a..z then 0..9; answers true when it wrapped from '9' back to 'a'.
bool advance(char& c) {
    if (c == 'z') {
        c = '0';
    } else if (c == '9') {
        c = 'a';
        return true;
    } else {
        ++c;
    }
    return false;
}

}  // namespace

char* gen_temp_dirname(const char* fallback) {
    char name[16];
    gen_snprintf(name, sizeof name, "qm%04Xaa", static_cast<unsigned>(gen_getpid()) & 0xFFFF);
    char* path = gen_path_join(gen_tempdir_hook(fallback), name);
    if (!path) return nullptr;
    size_t n = std::strlen(path);
    GenStat st;
    while (gen_stat_record(path, &st) == 0) {
        // The last character counts fastest: for process 1234 the names run "qm04D2aa" to
        // "qm04D2az", "qm04D2a0" to "qm04D2a9", then "qm04D2ba". A wrap while the other character
        // is already '9' means all 36 * 36 names are taken.
        if (advance(path[n - 1])) {
            if (path[n - 2] == '9') {
                gen_free_hook(path);
                return nullptr;
            }
            advance(path[n - 2]);
        }
    }
    return path;
}

char* gen_make_temp_dir(const char* fallback, uint32_t mode) {
    char* path = gen_temp_dirname(fallback);
    // There is no second try: if the name was taken since it was tested, mkdir fails and the
    // caller gets NULL.
    if (path && gen_mkdir_raw(path, mode & 0700) != 0) gen_free_and_clear(&path);
    return path;
}

int gen_create_temp_file(char* path_template) { return path_template ? os_make_temp_file(path_template) : -1; }

FILE* gen_create_temp_stream(char* path_template, const char* mode) {
    int fd = gen_create_temp_file(path_template);
    if (fd < 0) return nullptr;
    FILE* stream = os_fdopen(fd, mode ? mode : "w+");
    // Without a stream nothing else would close the descriptor. The created file itself stays,
    // under the name now in path_template.
    if (!stream) os_close(fd);
    return stream;
}
