// The contract between the shared-library service used by the tests and
// the test program: the library forwards each of its entry points to the
// hooks the test program installs (through sr_test_install, found by
// name), so that the test plays the library's side in its own code. A
// hook not installed answers as a failing service would.
#pragma once

#include <cstdint>

#include "services/servicerouter_proxy/SharedObjectConnection.h"
#include "shared/gen_shlib.h"

struct SrTestServiceHooks {
    SharedObjectConnection::InitializeFn initializeService = nullptr;
    SharedObjectConnection::NegotiateFn negotiate = nullptr;
    SharedObjectConnection::ShutdownFn shutdownService = nullptr;
    SharedObjectConnection::DriveIdleFn driveIdle = nullptr;
};

using SrTestInstallFn = void (*)(const SrTestServiceHooks* hooks);

#ifdef SR_TEST_PLUGIN_DIR
// (The test program's side only.) Loads the test library from the plug-in directory (so that a connection
// that loads it again finds the hooks in place) and installs hooks.
// Answers the library's handle (qmk_close_shared_library), or null.
inline void* load_test_service(const SrTestServiceHooks& hooks) {
    void* library = qmk_open_shared_library(SR_TEST_PLUGIN_DIR "/sr_test_service.so", nullptr);
    if (!library) return nullptr;
    auto install = reinterpret_cast<SrTestInstallFn>(qmk_get_shared_library_func_ptr(library, "sr_test_install"));
    if (!install) {
        qmk_close_shared_library(library);
        return nullptr;
    }
    install(&hooks);
    return library;
}
#endif
