// A small shared library for the logging-registration tests: it reports
// a logging version (LOG_VERSION) and keeps what it was handed.
#include <cstring>

#define SHLIB_EXPORT __attribute__((visibility("default")))

extern "C" {

static unsigned char g_record[72];
static int g_calls = 0;

SHLIB_EXPORT int ORVEL_GetSharedLibraryLoggingVersion() { return LOG_VERSION; }

SHLIB_EXPORT void ORVEL_SharedLibraryRegistrationCallbackV2(const void* record) {
    std::memcpy(g_record, record, sizeof g_record);
    ++g_calls;
}

SHLIB_EXPORT const unsigned char* shlib_log_record() { return g_record; }
SHLIB_EXPORT int shlib_log_calls() { return g_calls; }
}
