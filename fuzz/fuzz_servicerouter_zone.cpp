// Arbitrary text as a service router zone file: read through the same path
// as a router look-up (this user's private router directory below a
// temporary directory of the fuzzer's own), and parsed on its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/servicerouter_proxy/ServiceRouterFile.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_tempname.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"

namespace {

std::string g_dir;

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

const char* fuzz_tempdir(const char*) { return g_dir.c_str(); }

void remove_dir() { gen_remove_tree(g_dir.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    gen_message_hook = quiet;
    if (g_dir.empty()) {
        char* dir = gen_make_temp_dir(nullptr, 0700);
        if (!dir) return 0;
        g_dir = dir;
        gen_free_hook(dir);
        gen_tempdir_hook = fuzz_tempdir;
        std::atexit(remove_dir);
    }
    char* path = zoneFilePath("fuzz");
    if (!path) return 0;
    FILE* file = std::fopen(path, "wb");
    if (file) {
        if (size) std::fwrite(data, 1, size, file);
        std::fclose(file);
        os_chmod(path, 0600);
        int32_t pid = 0;
        parseServiceRouterFile(path, &pid);
        readServiceRouterPort("fuzz");
    }
    gen_free(path);
    return 0;
}
