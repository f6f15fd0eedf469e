/*
 * Defines the three gen switches and reaches them through a table indexed by the UTSwitch value,
 * so a new switch needs its enum value and its table entry at the same position, and callers must
 * pass values below UT_SWITCH_COUNT.
 */
#include "shared/libcxxutil/ut_switches.h"

#include "shared/gen_switch.h"

namespace {

GEN_SWITCH(g_fix_socket_activity_starvation, "FixSocketActivityStarvation", 1);
GEN_SWITCH(g_fix_notify_socket_activity_object_signal, "FixNotifySocketActivityObjectSignal", 1);
GEN_SWITCH(g_report_qmklog_stats, "ReportQMKLogStats", 1);

// In the order of UTSwitch.
GSwitch* const g_switches[UT_SWITCH_COUNT] = {
    &g_fix_socket_activity_starvation,
    &g_fix_notify_socket_activity_object_signal,
    &g_report_qmklog_stats,
};

}  // namespace

bool ut_switch_on(UTSwitch which) { return gen_switch_value(g_switches[which]); }

void ut_switch_set(UTSwitch which, bool on) { gen_switch_set(g_switches[which], on); }

const char* ut_switch_name(UTSwitch which) { return g_switches[which]->name; }
