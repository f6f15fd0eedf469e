// What the back end's stop processing needs of the request layer's status
// handling. (The freeze-mode coordinator, system calls and breakpoint
// triggers it calls directly.)
//
// The back end calls these only through the installed object. The default
// one sends status changes through the request layer (with their status
// data) and entity changes through the server's host-link port; tests install
// recorders. Main thread only.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_xtra.h"

class dbcpu;
struct dbprocess;

class simbridge_run_control {
public:
    virtual ~simbridge_run_control();

    // --- Request layer.
    virtual void send_status_change(uint32_t pid, const TCS_XTRA& extra);
    virtual void notify_entity_changed(const TCS_ID& id);
    virtual void flush_entity_changes();
};

simbridge_run_control& simbridge_rc();
// Installs rc (not owned); null puts the default back.
void simbridge_set_run_control(simbridge_run_control* rc);
