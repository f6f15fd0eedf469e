// What the back end's stop processing and server need of the multi-core
// run control (freeze mode) and of the request layer's status handling.
// (System calls and breakpoint triggers go to the request layer directly.)
//
// The back end calls these only through the installed object. The default
// one answers for a server without freeze-mode run control: every core's
// status counts as settled and is reported unchanged, the set-up and
// shutdown do nothing, and status changes go to the front end through the
// server's neighbours.
// Freeze mode and the request layer install their own object when they
// are built; tests install recorders. Main thread only.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_xtra.h"

class dbcpu;
struct dbprocess;

class simbridge_run_control {
public:
    virtual ~simbridge_run_control();

    // --- Freeze mode. enable writes 1 into the flag it is given and
    // answers 1.
    virtual void frc_init(int32_t (*enable)(int32_t* flag));
    virtual void frc_change_sync_mode(bool on);
    virtual void frc_shutdown(bool full);
    // Whether the process's status may be taken as final now.
    virtual bool frc_core_status_settled(dbprocess* process);
    virtual void frc_notify_status_change(dbcpu* core);
    virtual void frc_adjust_after_all_notified(bool adjust);
    // The status to report for an entity.
    virtual int32_t frc_adjust_status(const TCS_ID& id, int32_t status);

    // --- Request layer.
    virtual void send_status_change(uint32_t pid, const TCS_XTRA& extra);
    virtual void notify_entity_changed(const TCS_ID& id);
    virtual void flush_entity_changes();
};

simbridge_run_control& simbridge_rc();
// Installs rc (not owned); null puts the default back.
void simbridge_set_run_control(simbridge_run_control* rc);
