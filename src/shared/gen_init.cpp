/*
 * Starts the library up and shuts it down. Both public start-up calls lead to gen_init_core, which
 * finds the program's path and name first and then runs the switch pass, the thread log, view
 * paths and the exit registration. g_init remembers which one-time steps are done, so a repeated
 * start-up refreshes just the others, and gen_destruct uses the same state to clean up once.
 */
#include "shared/gen_init.h"

#include <cerrno>
#include <cstdlib>

#include "shared/gen_dirlist.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_proc.h"

void (*gen_init_thread_log_hook)(void) = nullptr;
void (*gen_init_dump_hook)(void) = nullptr;

namespace {

constexpr uint64_t kProgramPathSize = 4096;

struct InitState {
    // The sockets need no start-up here; gen_init records 0 ("started"),
    // so that the shutdown's steps are the same on every host.
    int sockets_result;
    bool switches_processed;
    bool thread_log_created;
    bool exit_registered;
    bool destructed;
};

// The -1 means start-up has not run; gen_destruct then leaves out the two socket log lines.
InitState g_init{-1, false, false, false, false};

void log_step(const char* line) {
    if (gen_log_string_hook) gen_log_string_hook("indgeninit", line);
}

void destruct_at_exit() { gen_destruct(); }

void gen_init_finish() {
    // atexit runs a handler once for each registration, so a second start-up must not register
    // again.
    if (!g_init.exit_registered) {
        g_init.exit_registered = true;
        std::atexit(destruct_at_exit);
    }
    if (gen_init_dump_hook) gen_init_dump_hook();
    // The lookups above may leave errno set by harmless failures; the caller starts with it clear.
    errno = 0;
}

}  // namespace

void gen_set_memory_priority() {}

void gen_init_thread_log() {
    if (gen_init_thread_log_hook) gen_init_thread_log_hook();
}

void gen_init_core(int* argc, char** argv, int /*unused*/, int option) {
    gen_set_memory_priority();
    g_init.sockets_result = 0;
    const char* argv0 = argv && argc && *argc > 0 ? argv[0] : nullptr;
    char* module_buffer = nullptr;
    const char* path = argv0;
    // A relative argv[0] depends on the working directory, so the system is asked for the path
    // instead.
    if (!argv0 || !gen_is_absolute(argv0)) {
        module_buffer = static_cast<char*>(gen_calloc_hook(1, kProgramPathSize));
        // A failed lookup leaves the path empty.
        if (!os_program_path(module_buffer, kProgramPathSize)) module_buffer[0] = '\0';
        path = module_buffer;
    }
    const char* base = gen_basename(path);
    gen_set_progname(
        GenOwned(gen_has_extension(base, "exe") ? gen_change_extension(base, nullptr) : gen_strdup(base)).get());
    gen_set_progpath(path);
    if (!g_init.switches_processed) {
        g_init.switches_processed = true;
        // Stands in for a NULL argc, so the switch pass still gets a valid count, 0.
        int no_args = 0;
        gen_switch_process_args(argc ? argc : &no_args, argv);
    }
    if (!g_init.thread_log_created) {
        g_init.thread_log_created = true;
        gen_init_thread_log();
    }
    gen_viewpathing(option);
    gen_init_finish();
    gen_free_hook(module_buffer);
}

void gen_init(int* argc, char** argv, int unused, int option) { gen_init_core(argc, argv, unused, option); }

void gen_init_from_path(const char* program_path, int unused, int option) {
    int argc = 1;
    char* argv[2] = {const_cast<char*>(program_path), nullptr};
    gen_init_core(&argc, argv, unused, option);
}

void gen_destruct() {
    log_step("gen_destruct: entered");
    if (g_init.destructed) {
        log_step("gen_destruct: returning early");
        return;
    }
    // Set before the clean-up, so a call from within it, or the exit handler after an explicit
    // call, returns early.
    g_init.destructed = true;
    if (g_init.sockets_result == 0) {
        // Nothing to clean up on this host; the steps stay in the log.
        log_step("gen_destruct: calling WSACleanup");
        log_step("gen_destruct: returned from WSACleanup");
    }
    gen_dirlist_clear();
    gen_viewpathing_off();
    log_step("gen_destruct: returning");
}
