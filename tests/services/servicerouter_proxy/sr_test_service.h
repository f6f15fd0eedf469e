// The contract between the shared-library service used by the tests and
// the test program: the library forwards each of its entry points to the
// hooks the test program installs (through sr_test_install, found by
// name), so that the test plays the library's side in its own code. A
// hook not installed answers as a failing service would.
#pragma once

#include <cstdint>

#include "services/servicerouter_proxy/SharedObjectConnection.h"

struct SrTestServiceHooks {
    SharedObjectConnection::InitializeFn initializeService = nullptr;
    SharedObjectConnection::NegotiateFn negotiate = nullptr;
    SharedObjectConnection::ShutdownFn shutdownService = nullptr;
    SharedObjectConnection::DriveIdleFn driveIdle = nullptr;
};

using SrTestInstallFn = void (*)(const SrTestServiceHooks* hooks);
