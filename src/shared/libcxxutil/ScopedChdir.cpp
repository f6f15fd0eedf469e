/*
 * Saves the process's working directory at construction, enters another on request, resolving a
 * relative dir against the directory current at that moment, and returns to the saved one at
 * destruction.
 */
#include "shared/libcxxutil/ScopedChdir.h"

#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/os/os_file.h"

namespace {

// The current directory as a new string; NULL when it cannot be read.
char* current_directory() {
    char buffer[4097];
    return os_getcwd(buffer, sizeof buffer) ? gen_strdup(buffer) : nullptr;
}

// dir made absolute against the current directory, normalised.
char* absolute_path(const char* dir) {
    if (gen_is_absolute(dir)) {
        char* copy = gen_strdup(dir);
        gen_path_normalize_all(copy);
        return copy;
    }
    GenOwned cwd(current_directory());
    return gen_path_join(cwd ? cwd.get() : ".", dir);
}

}  // namespace

ScopedChdir::ScopedChdir() : savedDir_(current_directory()) {}

ScopedChdir::ScopedChdir(const char* dir, bool create) : savedDir_(current_directory()) { change(dir, create); }

ScopedChdir::~ScopedChdir() {
    // Null means the starting directory could not be read; the process then stays where the last
    // change left it.
    if (savedDir_) gen_chdir(savedDir_);
    gen_free_hook(savedDir_);
}

void ScopedChdir::change(const char* dir, bool create) {
    failed_ = false;
    if (!dir) return;
    GenOwned path(absolute_path(dir));
    // The result is not looked at here: a directory that could not be made shows up as a failed
    // gen_chdir.
    if (create) gen_mkdir_p(path.get(), 0777);
    failed_ = gen_chdir(path.get()) != 0;
}
