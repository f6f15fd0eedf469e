/*
 * Thin wrappers over the shared directory checks, plus a builder for the per-user default dump
 * path, which ends in the same private-directory check.
 */
#include "shared/qmklog/rne_dir.h"

#include "shared/gen_format.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_progenv.h"
#include "shared/gen_tempname.h"
#include "shared/os/os_io.h"

int rne_directory_owned_by(const char* path, uint32_t uid, bool follow_link) {
    return gen_dir_owned_by(path, uid, follow_link);
}

int rne_private_directory(const char* path, bool follow_link) { return gen_private_dir(path, follow_link); }

int rne_default_directory(char* out, size_t size) {
    const char* temp = gen_tempdir_hook ? gen_tempdir_hook(nullptr) : nullptr;
    if (!temp || !out) return -1;
    GenOwned user(gen_username());
    int n = user ? gen_snprintf(out, size, "%s/QMK_RNE_%s", temp, user.get())
                 : gen_snprintf(out, size, "%s/QMK_RNE_%u", temp, os_geteuid());
    user.reset();
    // A truncated path would name a different directory, so a result that needs size bytes or more
    // is refused before anything is created.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return rne_private_directory(out, false);
}
