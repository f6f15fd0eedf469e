// A second process for the lock-file tests:
//   hold PATH MS   takes the lock (waiting as long as needed), writes
//                  "locked\n", holds it MS milliseconds, releases it;
//                  with MS "stdin" it holds it until its input ends
//   die PATH       takes the lock, writes "locked\n" and ends at once
//                  without releasing anything (a crashed holder)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shared/gen_lockfile.h"
#include "shared/os/os_io.h"

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::string mode = argv[1];
    GenLock* lock = nullptr;
    if (!gen_lockfile_simple(argv[2], &lock, -1, -1)) return 101;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    if (mode == "die") os_exit_now(0);
    if (argc > 3 && std::string(argv[3]) == "stdin") {
        char byte = 0;
        while (os_read(0, &byte, 1) > 0) {
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 0));
    }
    return gen_unlockfile(lock) ? 0 : 102;
}
