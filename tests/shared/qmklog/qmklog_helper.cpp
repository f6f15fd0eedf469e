// The second process of the crash-dump tests: starts as a program does
// (the log hooks, then gen_init), then does what its first argument says. Reports on standard output; the exit code tells the outcome.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "shared/gen_format.h"
#include "shared/gen_init.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_thread.h"
#include "shared/qmklog/orvel.h"
#include "shared/qmklog/qmklog.h"
#include "shared/qmklog/rnedump.h"

namespace {

void say(const std::string& text) { os_write_all(1, text.data(), text.size()); }

std::string map_file(uint32_t thread_id) {
    const char* dir = RNEDump_Directory();
    return std::string(dir ? dir : "") + "/" + std::to_string(os_getpid()) + "_" + std::to_string(thread_id) +
           "_map.rne";
}

// A real fault: a store to an address no process maps.
void fault() {
    auto* volatile bad = reinterpret_cast<volatile int*>(uintptr_t{16});
    *bad = 1;
}

struct Crash {
    const char* name;
    void (*run)();
};
const Crash kCrashes[] = {
    {"segv", fault},
    {"abort", [] { std::abort(); }},
    {"bus", [] { std::raise(SIGBUS); }},
    {"ill", [] { std::raise(SIGILL); }},
    {"fpe", [] { std::raise(SIGFPE); }},
    {"assert", [] { GEN_CHECK(1 + 1 == 3); }},
    {"terminate", [] { std::terminate(); }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    // As a program starts: the hooks, then the library's start-up, which
    // creates this thread's log and sets up the crash dumps.
    qmklog_install_hooks();
    gen_init(&argc, argv, 0, 0);
    ORVEL_LogString("helper", "started");

    for (const Crash& c : kCrashes) {
        if (mode == c.name) {
            ORVEL_LogString("helper", "before the fault");
            c.run();
            return 3;  // not reached
        }
    }
    if (mode == "env") {
        const char* value = os_getenv("QMK_RNE_DUMP_PATH");
        say(value ? value : "<unset>");
        return 0;
    }
    if (mode == "twice") {
        // Two abort dumps into the same directory; the program goes on.
        for (int i = 0; i < 2; ++i) {
            const char* used = nullptr;
            RNEDump_DoOnAbortDump(&used, i == 0 ? nullptr : "stopped");
            say(std::string(used ? used : "<none>") + "\n");
        }
        return 0;
    }
    if (mode == "threads") {
        // A worker's log is a mapped file while it runs; resizing the log
        // resizes the file.
        uint32_t worker = 0;
        int64_t sizes[2] = {-1, -1};
        std::thread([&] {
            ORVEL_LogString("worker", "first size");
            worker = os_thread_self();
            os_file_status st{};
            if (os_stat(map_file(worker).c_str(), &st) == 0) sizes[0] = st.size;
            ORVEL_SetLogSize(32768);
            ORVEL_LogString("worker", "second size");
            if (os_stat(map_file(worker).c_str(), &st) == 0) sizes[1] = st.size;
        }).join();
        say(std::to_string(worker) + " " + std::to_string(sizes[0]) + " " + std::to_string(sizes[1]));
        return 0;  // the exit dump writes this thread's log
    }
    return 2;
}
