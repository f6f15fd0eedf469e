// The on/off switches of the event loop and the log statistics.
//
// Each is a gen switch (shared/gen_switch.h) that guards a behaviour
// change which can be turned off again; all are on by default and can be
// set through the environment, the ".gsw" file or the command line. Read
// where the behaviour happens, so a change takes effect at the next step.
// Main thread only.
#pragma once

enum UTSwitch {
    // Socket dispatch that found work ends the step without looking at
    // signalled objects; objects are dispatched on their own pass.
    UT_SWITCH_FIX_SOCKET_ACTIVITY_STARVATION,
    // Every signalled object is recorded, the last waited one included.
    UT_SWITCH_FIX_NOTIFY_SOCKET_ACTIVITY_OBJECT_SIGNAL,
    // The statistics timer is added to the global loop at start-up.
    UT_SWITCH_REPORT_QMKLOG_STATS,
    UT_SWITCH_COUNT
};

bool ut_switch_on(UTSwitch which);
// A change at run time (reported as a warning when the switch was read
// before).
void ut_switch_set(UTSwitch which, bool on);
// The switch's name, as the switch files and the environment spell it.
const char* ut_switch_name(UTSwitch which);
