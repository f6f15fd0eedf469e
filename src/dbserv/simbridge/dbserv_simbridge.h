// dbserv_simbridge: the server of the model-daemon back end.
//
// One object, made by create_simbridge_server before anything else of the
// server exists. It declares the back end's options, debug switch and
// script commands, sets up the daemon link and the probe proxy, connects
// the daemon and makes one core (dbcpu_simbridge_arm or _arm64) for every
// daemon core that its CPU table knows, collects the cores' stops and tears
// the link down at shutdown. The back end's state lives in g_simbridge
// (simbridge_settings.h). Main thread only.
#pragma once

#include <cstdint>
#include <map>

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/simbridge/cadi_client.h"

using simbridge_pending_statuses = dbserv_pending_statuses;

class dbserv_simbridge : public dbserv {
public:
    dbserv_simbridge();
    ~dbserv_simbridge() override = default;

    dberr declare_options(int argc, char** argv, void* reserved) override;
    dbcpu* create_cpu(const char* cpu_name) override;
    dberr connect_target() override;
    dberr fill_legacy_server_info(void* info) override;
    dberr add_server_properties(TCS_ENTITY* entity) override;
    dberr apply_trigger_action(rc_group_list* groups, const rc_group_action* action) override;
    dberr disconnect() override;
    bool poll() override;
    // Every request to the daemon that may change the target counts.
    uint64_t target_changes() override { return cadi_change_generation(); }
    bool sync_run_control_supported() override;
    bool runs_cores_together() override { return cores_run_together_; }
    // Collects every core's stop: classifies it, tells the freeze-mode
    // coordinator, and with send pushes the changed statuses to the front
    // end. Answers 1.
    dbreq_result process_status_changes(bool send, bool adjust, const simbridge_pending_statuses& pending) override;

private:
    // The daemon runs and stops its several cores together (it answers
    // version 2 or later): a run of any one core runs them all.
    bool cores_run_together_ = false;
};

// The server object for start-up.
dbserv* create_simbridge_server();

// Stop processing of one core (the per-core step of
// process_status_changes) with the stop its batch took from the core's
// latches: 0, or 1 after a failed register access.
class dbcpu_simbridge;
struct simbridge_stop;
int32_t classify_stop(dbcpu_simbridge* core, int32_t status, const simbridge_stop& stop);
// Sends shown as the core's status (what the front end is to see, with
// the status data of the core's process) and queues its entity as
// changed; the caller flushes the entity changes.
void send_core_status(dbcpu_simbridge* core, int32_t shown);
