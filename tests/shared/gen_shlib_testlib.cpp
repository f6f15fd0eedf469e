// A small shared library for the loader tests. It exports a plain
// function and, unless built without it, the gen-switch registration
// entry, which keeps what it was handed.
#include <cstring>

#define SHLIB_EXPORT __attribute__((visibility("default")))

extern "C" {

SHLIB_EXPORT int shlib_test_answer() { return 42; }

#ifndef SHLIB_TEST_NO_REGISTRATION
static char g_file[256];
static char g_first[256];
static int g_count = -1;

SHLIB_EXPORT void GSwitch_SORegistrationCallback(const char* file, int count, char** argv) {
    std::strncpy(g_file, file ? file : "", sizeof g_file - 1);
    std::strncpy(g_first, count > 0 && argv[0] ? argv[0] : "", sizeof g_first - 1);
    g_count = count;
}

SHLIB_EXPORT const char* shlib_test_registered_file() { return g_file; }
SHLIB_EXPORT const char* shlib_test_registered_first() { return g_first; }
SHLIB_EXPORT int shlib_test_registered_count() { return g_count; }
#endif
}
