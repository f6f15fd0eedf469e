// Target status codes and their names.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "shared/gen_format.h"
#include "tcserv/tcs_entity.h"

namespace {

// Indexed by code + 1.
const char* const kStatusNames[] = {
    "StatNil",           "StatRunning",       "StatExecBreak",      "StatStepped",         "StatException",
    "StatHalted",        "StatExited",        "StatTerminated",     "StatNoProcess",       "StatNeedInput",
    "StatNeedDirCmd",    "StatHardBreak",     "StatFailure",        "StatExecDone",        "StatSysCall",
    "StatNewProcess",    "StatPollAgain",     "StatStepping",       "StatProfFull",        "StatReset",
    "StatIllegal1",      "StatIllegal2",      "StatPending",        "StatGroupHalted",     "StatSystemHalted",
    "StatMappingChanged", "StatNeedCheckStatus", "StatSystemResumed", "StatZombie",         "StatTraceBegin",
    "StatTraceEnd",      "StatNoAccess",      "StatPowerOff",
};
constexpr int32_t kStatusCount = static_cast<int32_t>(sizeof kStatusNames / sizeof kStatusNames[0]);
static_assert(kStatusCount == StatPowerOff + 2);

// Texts for codes outside the table, one per code, kept for the life of
// the process so that a caller may hold on to every one it was given.
// Deliberately never destroyed: callers may ask during static destruction.
std::mutex& unknown_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::map<int32_t, std::string>& unknown_names() {
    static auto* names = new std::map<int32_t, std::string>;
    return *names;
}

}  // namespace

const char* tcs_status_name(TCS_STATUS_CODE code) {
    if (code >= StatNil && code <= StatPowerOff) return kStatusNames[code + 1];
    std::lock_guard<std::mutex> guard(unknown_lock());
    std::string& text = unknown_names()[code];
    if (text.empty()) {
        char buffer[40];
        gen_snprintf(buffer, sizeof buffer, "Unknown status %d", code);
        text = buffer;
    }
    return text.c_str();
}

TCS_STATUS_CODE tcs_status_from_name(const char* name) {
    if (!name || std::strncmp(name, "Stat", 4) != 0) return StatNil;
    for (int32_t i = 0; i < kStatusCount; ++i) {
        if (std::strcmp(name + 4, kStatusNames[i] + 4) == 0) return i - 1;
    }
    return StatNil;
}
