/*
 * Works out where the installation, its site defaults and target files, and the user's
 * configuration live, and searches those places for files. The program directory is the starting
 * point: a redirect file may replace it, and a layout test then picks the installed or the
 * development names below it. The searches try candidate directories in a fixed order and hand
 * back the first accepted path as a new string. Derived directories stay in unlocked file-level
 * caches, so a pointer handed out is valid only until a setter or reset frees its entry.
 */
#include "shared/gen_installdir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_version.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// Clearing the slot makes the next getter derive the value again and lets a slot be forgotten
// twice.
void forget_text(char** slot) {
    if (*slot) gen_free_hook(*slot);
    *slot = nullptr;
}

}  // namespace

namespace {

// The program-environment helpers this layer needs: the program directory
// (from the program's own path), the development-tree test, redirect files
// and first lines of files, and the application-data directory.
char* program_directory;

// Uses the recorded program path when it is absolute, else the link /proc/self/exe. A NULL answer
// is not cached, so a later call tries again, for instance once start-up has recorded the path.
const char* program_dir() {
    if (program_directory) return program_directory;
    const char* path = gen_progpath();
    char link[4096];
    if (!path || !gen_is_absolute(path)) {
        // One byte is held back for the terminator, because readlink does not write one: at most
        // 4095 characters leave link[4095] free.
        int n = gen_readlink("/proc/self/exe", link, static_cast<int>(sizeof link) - 1);
        if (n <= 0) return nullptr;
        link[n] = '\0';
        path = link;
    }
    program_directory = gen_dirname(path);
    gen_path_normalize_all(program_directory);
    if (!*program_directory) forget_text(&program_directory);
    return program_directory;
}

// The first line of a file in dir (line end removed), or NULL for a
// missing or empty file.
char* first_line(const char* dir, const char* name) {
    FILE* stream = gen_fopen(GenOwned(gen_path_join(dir, name)).get(), "rt");
    if (!stream) return nullptr;
    std::string line;
    int c = 0;
    bool any = false;
    while ((c = fgetc(stream)) != EOF) {
        // Set even for a bare line end, so a file whose first line is blank gives "" while an
        // empty file gives NULL.
        any = true;
        if (c == '\n') break;
        // Dropping carriage returns lets files with CRLF line ends read the same; a zero byte
        // would cut the text short at c_str().
        if (c != '\r' && c != 0) line.push_back(static_cast<char>(c));
    }
    fclose(stream);
    return any ? gen_strdup(line.c_str()) : nullptr;
}

// Returns a new string. A relative path counts from base, so "../tools" in a file of /opt/qmk/bin
// starts from that directory and not from the working directory. An absolute path, or one without
// a base, is copied unjoined; either way the result is normalized in place.
char* resolve_path(const char* base, const char* path) {
    char* result = gen_is_absolute(path) || !base ? gen_strdup(path) : gen_path_join(base, path);
    gen_path_normalize_all(result);
    return result;
}

char* read_redirect(const char* dir, const char* name) {
    GenOwned line(first_line(dir, name));
    if (!line) return nullptr;
    return resolve_path(dir, line.get());
}

// The comparison with 1 matters: gen_isdir answers -1 for an empty path, which would pass as true.
bool is_dir_below(const char* dir, const char* name) {
    return gen_isdir(GenOwned(gen_path_join_abs(dir, name)).get()) == 1;
}

// A source tree: ../src/target and ../src/configuration beside the
// (redirected) directory, which itself holds neither target nor defaults.
bool dev_tree_at(const char* dir) {
    if (!dir) return false;
    GenOwned redirect(read_redirect(dir, ".redirect_host32"));
    const char* d = redirect ? redirect.get() : dir;
    // For /work/out the last two tests look for /work/src/target and /work/src/configuration. An
    // installed directory that has its own target directory already fails the first test.
    return !is_dir_below(d, "target") && !is_dir_below(d, "defaults") && is_dir_below(d, "../src/target") &&
           is_dir_below(d, "../src/configuration");
}

// -1 means not tested yet. This caches the answer for the program directory alone; other install
// directories are tested through dev_tree_at, since a redirect can lead to a different layout.
int8_t program_dev_tree = -1;

bool is_development_tree() {
    if (program_dev_tree < 0) program_dev_tree = dev_tree_at(program_dir()) ? 1 : 0;
    return program_dev_tree == 1;
}

// The user's configuration base: XDG_CONFIG_HOME, else HOME/.config.
char* appdata_directory;

// With neither variable usable the answer is NULL and nothing is cached, so the next call reads
// the environment again. Once set, the value stays until gen_reset_install_dirs, even if the
// environment changes.
const char* user_appdata_dir() {
    if (appdata_directory) return appdata_directory;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) {
        appdata_directory = gen_strdup(xdg);
    } else if (home && *home) {
        appdata_directory = gen_path_join(home, ".config");
    }
    return appdata_directory;
}

// Directory names below an install directory: installed layout and
// development tree.
struct LayoutName {
    const char* installed;
    const char* development;
};
const LayoutName kInstallConfig = {"config", "../src/configuration/qmk_internal"};
const LayoutName kSiteDefaults = {"defaults", "../src/configuration/defaults"};
const LayoutName kTarget = {"target", "../src/target"};

const char* layout_name(const LayoutName& name, bool development) {
    return development ? name.development : name.installed;
}

// Caches by install type (2, 3, 4). The type-4 install-configuration
// entry is shared with gen_install_config_dir.
char* install_dirs[5];
// The type is the index itself, so entries 0 and 1 stay unused and a type must pass supported()
// before it reaches these arrays.
char* install_config_dirs[5];
char* site_default_dirs[5];
char* target_dir;
char* user_dir;
char* user_version_dir;
char* program_path;

bool warned_install_type;
bool warned_install_config_type;
bool warned_site_default_type;
bool warned_no_install_dir;

bool marker_checked;
bool marker_present;
int8_t ide_install = -1;

bool user_dir_created;
bool user_dir_from_variable;

bool supported(int type) { return type >= 2 && type <= 4; }

void forget(char** slot) { forget_text(slot); }

// Asks for type 4 because that branch of gen_getinstalldir does not consult the marker; types 2
// and 3 would read marker_present before it is set here.
void check_marker() {
    marker_checked = true;
    marker_present = GenOwned(first_line(gen_getinstalldir(4), ".rtos_is_kalderone")) != nullptr;
}

// A layout directory of a supported type below its install directory.
const char* layout_dir(char** cache, int type, const LayoutName& name, bool* warned, const char* warning) {
    if (!supported(type)) {
        if (!*warned) gen_warning("%s", warning);
        *warned = true;
        return nullptr;
    }
    // The layout is tested on the install directory of this type, not on the program directory,
    // and the joined path is kept, so the file system is examined once per type until a reset.
    if (!cache[type]) {
        const char* dir = gen_getinstalldir(type);
        cache[type] = gen_path_join(dir, layout_name(name, dev_tree_at(dir)));
    }
    return cache[type];
}

// Candidates for the searches: name joined to dir when accepted.
using AcceptFn = bool (*)(const char* path, int mode);

// Unlike accept_file, this does not turn directories away, so a search through it can answer a
// directory that has the name and grants the access.
bool accept_candidate(const char* path, int mode) { return gen_config_candidate_ok(path, mode) != 0; }

bool accept_file(const char* path, int mode) { return gen_access(path, mode) == 0 && gen_isdir(path) == 0; }

char* try_dir(const char* dir, const char* name, int mode, AcceptFn accept) {
    if (!dir) return nullptr;
    GenOwned candidate(gen_path_join(dir, name));
    // release hands the path to the caller; a rejected candidate is freed when this function
    // returns.
    if (accept(candidate.get(), mode)) return candidate.release();
    return nullptr;
}

// An absolute name is never joined: itself when accepted and no directory.
char* try_absolute(const char* name, int mode, AcceptFn accept) {
    if (accept(name, mode) && gen_isdir(name) != 1) return gen_strdup(name);
    return nullptr;
}

// The versioned directory comes first, so a file there hides one of the same name in the general
// user directory. Passing 0 for create keeps a search from making directories.
char* try_user_dirs(const char* name, int mode, AcceptFn accept) {
    char* found = try_dir(gen_user_config_version_dir(0, nullptr), name, mode, accept);
    if (!found) found = try_dir(gen_user_config_dir(0, nullptr), name, mode, accept);
    return found;
}

char* try_types(const int* types, const char* (*dir_of)(int), const char* name, int mode) {
    // A type list {2, 4, 0} tries the type-2 directory, then the type-4 one, and stops at the 0; a
    // NULL list finds nothing.
    for (const int* t = types; t && *t; ++t) {
        if (char* found = try_dir(dir_of(*t), name, mode, accept_candidate)) return found;
    }
    return nullptr;
}

char* try_list(const char* const* dirs, const char* name, int mode) {
    for (const char* const* d = dirs; d && *d; ++d) {
        if (char* found = try_dir(*d, name, mode, accept_file)) return found;
    }
    return nullptr;
}

char* create_error(const char* dir) { return gen_strcat2("Couldn't create user config directory: ", dir ? dir : ""); }

}  // namespace

const char* gen_gethostplatform() { return "linux64"; }

int gen_host_is_64bit() { return 1; }

// Type 4 is the redirected directory or else the program directory. For types 2 and 3 a redirect
// also comes first, but without one the marker file decides whether the answer may be cached.
const char* gen_getinstalldir(int type) {
    if (!supported(type)) {
        if (!warned_install_type) gen_warning("gen_getinstalldir(): Unsupported install type");
        warned_install_type = true;
        return nullptr;
    }
    if (install_dirs[type]) return install_dirs[type];
    const char* prog = program_dir();
    char* redirect = prog ? read_redirect(prog, ".redirect_host32") : nullptr;
    if (type != 4) {
        if (!marker_checked) check_marker();
        // Leaving install_dirs empty here is what lets gen_set_kalderone_install_dir still fill in
        // type 2 later.
        if (!redirect && marker_present && prog) return prog;  // set later by gen_set_kalderone_install_dir
    }
    // The cache takes over the redirect string; the program directory is copied because
    // program_directory has an owner of its own and is freed separately.
    install_dirs[type] = redirect ? redirect : prog ? gen_strdup(prog) : nullptr;
    if (!install_dirs[type] && !warned_no_install_dir) {
        warned_no_install_dir = true;
        const char* path = gen_progpath();
        gen_warning("gen_getinstalldir(): for %s returns NULL\n\tmost likely gen_init() was not called with the "
                    "correct argv[0] value",
                    path ? path : "(null)");
    }
    return install_dirs[type];
}

const char* gen_getinstallconfigdir(int type) {
    return layout_dir(install_config_dirs, type, kInstallConfig, &warned_install_config_type,
                      "gen_getinstallconfigdir(): Unsupported install type");
}

// Fills the same entry as gen_getinstallconfigdir(4), so whichever runs first settles the answer
// for both.
const char* gen_install_config_dir() {
    if (!install_config_dirs[4]) {
        install_config_dirs[4] =
            gen_path_join(gen_getinstalldir(4), layout_name(kInstallConfig, is_development_tree()));
    }
    return install_config_dirs[4];
}

const char* gen_getsitedefaultconfigdir(int type) {
    return layout_dir(site_default_dirs, type, kSiteDefaults, &warned_site_default_type,
                      "gen_getsitedefaultconfigdir(): Unsupported install type");
}

const char* gen_getsitedefaultconfigdir_wrap(int type) { return gen_getsitedefaultconfigdir(type); }

const char* gen_gettargetdir() {
    if (!target_dir) {
        const char* dir = gen_getinstalldir(2);
        target_dir = gen_path_join(dir, layout_name(kTarget, dev_tree_at(dir)));
    }
    return target_dir;
}

// With dir /opt/qmk and name cc, /opt/qmk/host64/cc is returned if it is an executable file, else
// /opt/qmk/cc. The second path is returned without a check that it exists.
char* gen_install_path(const char* name, const char* dir, int prefer_host64) {
    if (!dir) dir = gen_getinstalldir(2);
    if (prefer_host64) {
        GenOwned candidate(gen_path_join(GenOwned(gen_path_join_abs(dir, "host64")).get(), name));
        if (gen_executable_exists(candidate.get()) == 1) return candidate.release();
    }
    return gen_path_join(dir, name);
}

char* gen_progdir_path(const char* name) { return gen_path_join(program_dir(), name); }

const char* gen_getprogdir_entry() { return program_dir(); }

const char* gen_program_path() {
    if (!program_path) program_path = gen_path_join(program_dir(), gen_progname());
    return program_path;
}

const char* gen_redirect_tools_variable() { return "QMK_REDIRECT_TOOLS_PATH"; }

// The file must be there even when the variable is set: the variable replaces the file's text but
// does not switch redirection on. A relative value of either counts from dir.
char* gen_redirect_tools(const char* dir, int ignore_variable) {
    GenOwned line(first_line(dir, ".redirect_tools"));
    if (!line) return nullptr;
    const char* variable = std::getenv(gen_redirect_tools_variable());
    return resolve_path(dir, variable && *variable && !ignore_variable ? variable : line.get());
}

uint8_t gen_rtos_is_kalderone() {
    if (!marker_checked) check_marker();
    return marker_present ? 1 : 0;
}

// Takes effect only with the marker present and while type 2 has no directory. After that nothing
// is replaced, and the answer tells whether dir is the directory already in use.
uint8_t gen_set_kalderone_install_dir(const char* dir) {
    if (!marker_checked) check_marker();
    if (!marker_present || !dir) return 0;
    if (install_dirs[2]) return gen_same_file_b(install_dirs[2], dir) ? 1 : 0;
    install_dirs[2] = gen_strdup(dir);
    // These entries may have been joined to the program directory that gen_getinstalldir answered
    // before dir was known, so they are derived anew.
    for (int type : {2, 3}) {
        forget(&install_config_dirs[type]);
        forget(&site_default_dirs[type]);
    }
    return 1;
}

uint8_t gen_is_ide_install() {
    if (ide_install < 0) {
        GenOwned path(gen_path_join3(program_dir(), layout_name(kSiteDefaults, is_development_tree()), ".ide_sequence"));
        ide_install = gen_access(path.get(), 0) == 0 ? 1 : 0;
    }
    return static_cast<uint8_t>(ide_install);
}

// The order is QMK_VAL_CFG_DIR, a directory already stored, then QMK below the configuration base:
// HOME=/home/me gives /home/me/.config/QMK. Without a base it is the relative name QMK. The path
// is returned even when creating it failed, so callers who care must look at *error.
const char* gen_user_config_dir(int create, char** error) {
    if (error) *error = nullptr;
    const char* variable = std::getenv("QMK_VAL_CFG_DIR");
    if (variable && *variable && !user_dir_from_variable) {
        gen_set_user_config_dir(variable);
        // Must follow the setter, which clears this flag; otherwise each call would free and store
        // the directory again, and pointers handed out earlier would dangle.
        user_dir_from_variable = true;
    } else if (!user_dir) {
        const char* appdata = user_appdata_dir();
        user_dir = appdata ? gen_path_join(appdata, "QMK") : gen_strdup("QMK");
    }
    if (!create || user_dir_created) return user_dir;
    if (gen_mkdir(user_dir, 0755) == 0) {
        // Set on success alone, so a failed creation is tried again by the next call with create.
        user_dir_created = true;
    } else if (error) {
        *error = create_error(user_dir);
    }
    return user_dir;
}

const char* gen_user_config_version_dir(int create, char** error) {
    if (error) *error = nullptr;
    if (!user_version_dir) {
        // No error is asked of the base directory; if it cannot be made, the failure shows when
        // the versioned directory below it is created.
        const char* base = gen_user_config_dir(create, nullptr);
        char version[16];
        // A version number of 7 gives the subdirectory v7.
        snprintf(version, sizeof version, "v%d", gen_version_numbers(nullptr, nullptr));
        user_version_dir = gen_path_join_abs(base, version);
    }
    if (create && gen_mkdir(user_version_dir, 0755) != 0 && error) *error = create_error(user_version_dir);
    return user_version_dir;
}

void gen_set_user_config_dir(const char* dir) {
    if (!dir || !*dir) return;
    char* copy = gen_strdup(dir);  // dir may be the stored directory
    forget(&user_dir);
    user_dir = copy;
    // The versioned path was built from the old base, so it has to go with it.
    forget(&user_version_dir);
    user_dir_created = false;
    user_dir_from_variable = false;
}

// Leaves the install directories, the entries of types 2 and 3 and the configuration base alone;
// gen_reset_install_dirs clears those too.
void gen_reset_config_dirs() {
    forget(&user_dir);
    forget(&user_version_dir);
    forget(&install_config_dirs[4]);
    forget(&site_default_dirs[4]);
    forget(&target_dir);
    user_dir_created = false;
    user_dir_from_variable = false;
}

void gen_reset_install_dirs() {
    gen_reset_config_dirs();
    for (int type = 2; type <= 4; ++type) {
        forget(&install_dirs[type]);
        forget(&install_config_dirs[type]);
        forget(&site_default_dirs[type]);
    }
    forget(&program_path);
    // Clearing the flags lets each warning appear once more; the -1 values below mark the
    // yes-or-no answers as unknown again.
    warned_install_type = warned_install_config_type = warned_site_default_type = false;
    warned_no_install_dir = false;
    marker_checked = marker_present = false;
    ide_install = -1;
    forget_text(&program_directory);
    forget_text(&appdata_directory);
    program_dev_tree = -1;
}

uint8_t gen_install_dev_tree() { return is_development_tree() ? 1 : 0; }

// For mode 1 a refused access check gets a second chance through gen_executable_exists, where only
// 1, an executable file, counts.
uint8_t gen_config_candidate_ok(const char* path, int mode) {
    if (gen_access(path, mode) == 0) return 1;
    return mode == 1 && gen_executable_exists(path) == 1 ? 1 : 0;
}

char* gen_find_in_install_dirs(const int* types, const char* name, int mode) {
    if (!types || !name) return nullptr;
    if (gen_is_absolute(name)) return try_absolute(name, mode, accept_candidate);
    return try_types(types, gen_getinstalldir, name, mode);
}

// Tries the user directories, then the install configuration of each type, then the site defaults
// of each type. With site_only the first two groups are skipped, so a user's own file cannot hide
// the site's.
char* gen_find_config_file(const int* types, int site_only, const char* name, int mode) {
    if (!types || !name) return nullptr;
    if (gen_is_absolute(name)) return try_absolute(name, mode, accept_candidate);
    char* found = nullptr;
    if (!site_only) {
        found = try_user_dirs(name, mode, accept_candidate);
        if (!found) found = try_types(types, gen_getinstallconfigdir, name, mode);
    }
    if (!found) found = try_types(types, gen_getsitedefaultconfigdir, name, mode);
    return found;
}

// extra_dir ranks below the user directories but above those of the types, and is searched even
// with site_only. A NULL types list still allows these early places, as only the last step needs
// it.
char* gen_find_config_file_from(const int* types, const char* extra_dir, int site_only, const char* name,
                                int mode) {
    if (!name) return nullptr;
    if (gen_is_absolute(name)) return try_absolute(name, mode, accept_candidate);
    char* found = site_only ? nullptr : try_user_dirs(name, mode, accept_candidate);
    if (!found) found = try_dir(extra_dir, name, mode, accept_candidate);
    if (!found) found = gen_find_config_file(types, site_only, name, mode);
    return found;
}

// Order: user directories, first_dirs, install configuration, type-4 site defaults, last_dirs.
// site_only drops the user and install configuration steps but keeps both caller lists.
// Directories are refused throughout by accept_file.
char* gen_find_config_file_in(const char* name, int mode, int site_only, const char* const* first_dirs,
                              const char* const* last_dirs, char** error) {
    if (error) *error = nullptr;
    if (!name) return nullptr;
    if (gen_is_absolute(name)) return try_absolute(name, mode, accept_file);
    char* found = site_only ? nullptr : try_user_dirs(name, mode, accept_file);
    if (!found) found = try_list(first_dirs, name, mode);
    if (!found && !site_only) found = try_dir(gen_install_config_dir(), name, mode, accept_file);
    if (!found) found = try_dir(gen_getsitedefaultconfigdir(4), name, mode, accept_file);
    if (!found) found = try_list(last_dirs, name, mode);
    return found;
}

char* gen_find_cfg_file(const char* dir, const char* name, int fall_back, int use_override) {
    if (use_override) {
        GenOwned override_dir(gen_path_join_abs(dir, "override"));
        GenOwned joined(gen_path_join(override_dir.get(), name));
        GenOwned candidate(gen_change_extension(joined.get(), ".cfg"));
        override_dir.reset();
        joined.reset();
        if (gen_access(candidate.get(), 4) == 0) return candidate.release();
    }
    GenOwned common(gen_path_join(dir, "qmk.cfg"));
    if (gen_access(common.get(), 4) == 0 || !fall_back) return common.release();
    common.reset();
    return gen_change_extension(GenOwned(gen_path_join(dir, name)).get(), ".cfg");
}

void gen_sequence_numbers(int32_t* front_end, int32_t* tools) {
    if (front_end) *front_end = -1;
    if (tools) *tools = -1;
    GenOwned tools_text(first_line(gen_getsitedefaultconfigdir(2), ".comp_sequence"));
    GenOwned front_text(first_line(gen_getsitedefaultconfigdir(4), ".ide_sequence"));
    // The common file fills just the gaps: with .comp_sequence holding 12, no .ide_sequence and
    // .sequence holding 9, tools becomes 12 and front_end 9. A number found in neither place stays
    // -1.
    if (!tools_text || !front_text) {
        if (GenOwned common{first_line(gen_getsitedefaultconfigdir(4), ".sequence")}) {
            if (!tools_text) tools_text.reset(gen_strdup(common.get()));
            if (!front_text) front_text.reset(gen_strdup(common.get()));
        }
    }
    if (tools_text && tools) *tools = gen_strtoul_int(tools_text.get(), nullptr, 10);
    if (front_text && front_end) *front_end = gen_strtoul_int(front_text.get(), nullptr, 10);
}
