#include "shared/libcxxutil/ut_switches.h"

namespace {

struct SwitchRow {
    const char* name;
    bool value;
};

SwitchRow g_switches[UT_SWITCH_COUNT] = {
    {"FixSocketActivityStarvation", true},
    {"FixNotifySocketActivityObjectSignal", true},
    {"ReportQMKLogStats", true},
};

}  // namespace

bool ut_switch_on(UTSwitch which) { return g_switches[which].value; }

void ut_switch_set(UTSwitch which, bool on) { g_switches[which].value = on; }

const char* ut_switch_name(UTSwitch which) { return g_switches[which].name; }
