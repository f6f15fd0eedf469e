/*
 * Picks one dump directory at start-up and writes logs there when the process exits or dies.
 * RNEDump_Init either sets g_primary, installs the handlers and registers the exit dump, or just
 * records a fallback name. The signal, terminate and assertion entry points share abort_dump,
 * which checks the directory, dumps, and prints one line on standard error. Both handlers then
 * leave through os_exit_now, so the exit dump does not follow theirs.
 */
#include "shared/qmklog/rnedump.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_tempname.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_signal.h"
#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/rne_dir.h"

namespace {

constexpr const char* kDumpPathVariable = "QMK_RNE_DUMP_PATH";
constexpr const char* kChannel = "rnedump";

// Process-wide, set once by RNEDump_Init on the start-up thread and only
// read afterwards (also from signal handlers).
char* g_primary = nullptr;   // absolute, created and checked
char* g_fallback = nullptr;  // under the temporary directory; created on demand
bool g_done = false;

// The fallback directory: "<temp>/QMK_RNE_<host>_<user>_<pid>_<nnnn>",
// the first such name that does not exist yet.
char* choose_fallback() {
    const char* temp = gen_tempdir_hook ? gen_tempdir_hook(nullptr) : nullptr;
    if (!temp) return nullptr;
    GenOwned user(gen_username());
    const char* host = gen_hostname();
    char name[512];
    gen_snprintf(name, sizeof name, "QMK_RNE_%s_%s_%d", host ? host : "", user ? user.get() : "", os_getpid());
    user.reset();
    GenOwned owned_base(gen_path_join_abs(temp, name));
    const char* base = owned_base.get();
    if (!base) return nullptr;
    char* found = nullptr;
    for (int i = 0; i < 10000 && !found; ++i) {
        char candidate[ORVEL_PATH_SIZE];
        const int n = gen_snprintf(candidate, sizeof candidate, "%s_%04d", base, i);
        // The number has four digits for every i in the loop, so if one candidate is too long, the
        // later ones are too.
        if (n < 0 || static_cast<size_t>(n) >= sizeof candidate) break;
        // Only the name is settled here; abort_dump creates the directory and checks its owner. If
        // the name ending in _0000 exists, _0001 is tried next.
        if (gen_access(candidate, 0) != 0) found = gen_strdup(candidate);
    }
    return found;
}

// The dump proper; from_signal: no log is created, no memory allocated.
void abort_dump(const char** directory, const char* message, bool from_signal) {
    // Cleared first, so that each early return below reports that nothing was written.
    if (directory) *directory = nullptr;
    const bool primary = g_primary != nullptr;
    const char* dir = primary ? g_primary : g_fallback;
    if (!dir) return;
    // The primary directory was checked at set-up; a fallback is a name in
    // a shared place, so a link there is refused.
    if (rne_private_directory(dir, primary) != 0) return;
    if (!from_signal || ORVEL_CurrentThreadLog()) {
        ORVEL_LogString(kChannel, "RNEDump_DoOnAbortDump: about to call ORVEL_DumpAllRNEFiles");
    }
    ORVEL_DumpAllRNEFiles(dir);
    RNEDump_AfterDumpHook();
    const char* program = gen_progname();
    char line[ORVEL_PATH_SIZE + 512];
    const int n = gen_snprintf(line, sizeof line, "Program \"%s\" has %s. RNE logs of this event are in %s\n",
                               program && *program ? program : "N/A", message ? message : "encountered an error",
                               dir);
    // n can exceed what fitted into line, so the length is taken from the buffer itself.
    if (n > 0) os_write_all(2, line, std::strlen(line));
    if (directory) *directory = dir;
}

}  // namespace

void RNEDump_Init() {
    if (g_done) return;
    // Set before the work, so a set-up that fails below is not tried again.
    g_done = true;
    static const char kMarker[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    ORVEL_LogInt(kMarker, 1);
    if (const char* value = gen_getenv_nonempty(kDumpPathVariable)) {
        GenOwned full(gen_full_path(value));
        if (!full) return;
        gen_setenv(kDumpPathVariable, full.get());
        // There is no fall back to the temporary directory here: with a named directory that fails
        // the check, both globals stay NULL and abort_dump does nothing.
        if (rne_private_directory(full.get(), true) != 0) return;
        // Never freed, since the handlers use it and RNEDump_Directory hands it out. It is set
        // before the handlers are installed, so a signal arriving right after finds it.
        g_primary = full.release();
        RNEDump_InstallHandlers();
        ORVEL_SetDumpDirectory(g_primary);
        std::atexit(RNEDump_DumpIfEnabled);
        return;
    }
    g_fallback = choose_fallback();
}

void RNEDump_DoOnAbortDump(const char** directory, const char* message) { abort_dump(directory, message, false); }

void RNEDump_DumpIfEnabled() {
    if (!g_primary) return;
    ORVEL_LogString(kChannel, "RNEDump_DumpIfEnabled: about to call ORVEL_DumpAllRNEFiles");
    ORVEL_DumpAllRNEFiles(g_primary);
}

void RNEDump_OnSignal(int /*signal_number*/) {
    abort_dump(nullptr, "aborted", true);
    os_exit_now(1);
}

void RNEDump_OnUnhandledException() {
    abort_dump(nullptr, "caught an unhandled signal", false);
    os_exit_now(1);
}

void RNEDump_InstallHandlers() {
    // Comes before the handler is installed, so that a fault caused by an exhausted stack still
    // leaves the handler room to run.
    os_use_alternate_signal_stack();
    os_set_fatal_signal_handler(RNEDump_OnSignal);
    std::set_terminate(RNEDump_OnUnhandledException);
}

void RNEDump_AfterDumpHook() {}

const char* RNEDump_Directory() { return g_primary ? g_primary : g_fallback; }
