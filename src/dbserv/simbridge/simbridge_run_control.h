// What the back end's stop processing needs of the request layer's status,
// system-call and breakpoint-trigger handling. (The freeze-mode
// coordinator it calls directly.)
//
// The back end calls these only through the installed object. The default
// one sends status changes through the request layer (with their status
// data) and entity changes through the server's neighbours, and serves no
// system calls and no triggers. The request
// layer installs its own object when its system-call and trigger handling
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

    // --- Request layer.
    virtual void handle_target_syscall(dbprocess* process, uint64_t pc);
    virtual void flush_pending_syscalls();
    virtual void fire_breakpoint_trigger(uint32_t pid, uint64_t pc);
    virtual void send_status_change(uint32_t pid, const TCS_XTRA& extra);
    virtual void notify_entity_changed(const TCS_ID& id);
    virtual void flush_entity_changes();
};

simbridge_run_control& simbridge_rc();
// Installs rc (not owned); null puts the default back.
void simbridge_set_run_control(simbridge_run_control* rc);
