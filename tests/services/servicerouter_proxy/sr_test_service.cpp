// A shared-library service for the tests: every entry point forwards to
// the test program's hooks (sr_test_service.h). Built twice: once with all
// four entry points and once without driveIdle.
#include "sr_test_service.h"

namespace {

// Each loaded copy of the library has this one set, and every handle goes through it, so a hook
// has to tell services apart by the handle it is given.
SrTestServiceHooks g_hooks;

}  // namespace

// C linkage keeps the names unmangled and default visibility exports them, so that a lookup by
// plain name finds them.
#define SR_TEST_EXPORT extern "C" __attribute__((visibility("default")))

// Copies the struct, so the caller's may go away afterwards. Null clears every hook.
SR_TEST_EXPORT void sr_test_install(const SrTestServiceHooks* hooks) { g_hooks = hooks ? *hooks : SrTestServiceHooks{}; }

SR_TEST_EXPORT int32_t initializeService(const char* serviceName, uint8_t** storage, int32_t* length,
                                         int32_t* capacity, int32_t* offset, STPPollFn poll, int32_t pollId,
                                         uint8_t*** outStorage, int32_t** outLength, int32_t** outCapacity,
                                         int32_t** outOffset, STPPollFn* outPoll, int32_t* outPollId,
                                         int32_t (*driver)(int32_t), int32_t connectionId, const char* libraryName) {
    // Without the hook the answer is -1, not a handle.
    if (!g_hooks.initializeService) return -1;
    return g_hooks.initializeService(serviceName, storage, length, capacity, offset, poll, pollId, outStorage,
                                     outLength, outCapacity, outOffset, outPoll, outPollId, driver, connectionId,
                                     libraryName);
}

SR_TEST_EXPORT bool negotiate(int32_t handle) { return g_hooks.negotiate && g_hooks.negotiate(handle); }

SR_TEST_EXPORT void shutdownService(int32_t handle) {
    if (g_hooks.shutdownService) g_hooks.shutdownService(handle);
}

#ifndef SR_TEST_NO_DRIVE_IDLE
// Without the hook it answers 0; in the build without driveIdle the symbol itself is absent.
SR_TEST_EXPORT int32_t driveIdle(int32_t handle) { return g_hooks.driveIdle ? g_hooks.driveIdle(handle) : 0; }
#endif
