/*
 * Judges whether a status would repeat what the front end knows, by comparing it with the one last
 * recorded for the core. Calls go by set membership instead, so another status recorded meanwhile
 * does not make a waiting call look new.
 */
#include "dbserv/requests/dbreq_told.h"

bool front_end_told::running_again(const TCS_ID& id, int32_t status) const {
    return status == StatRunning && last_is(id, StatRunning);
}

bool front_end_told::call_told_before(const TCS_ID& id, int32_t status) {
    // The && keeps other statuses from marking the core; a call's first insert gives false, later
    // ones true until new_call.
    return status == StatSysCall && !published_calls_.insert(id).second;
}

bool front_end_told::end_told_before(const TCS_ID& id, int32_t status) const {
    return status == StatExited && last_is(id, StatExited);
}

bool front_end_told::load_told_before(const TCS_ID& id, int32_t status) const {
    return status == StatExecDone && last_is(id, StatExecDone);
}

bool front_end_told::last(const TCS_ID& id, int32_t* status) const {
    const auto it = last_.find(id);
    if (it == last_.end()) return false;
    *status = it->second;
    return true;
}

void front_end_told::status_sent(const TCS_ID& id, int32_t status) {
    if (status == StatSysCall) told_calls_.insert(id);
}

void front_end_told::new_call(const TCS_ID& id) {
    published_calls_.erase(id);
    told_calls_.erase(id);
}

void front_end_told::new_program(const TCS_ID& id) {
    // Otherwise a new program's load or exit could match the former program's last status and pass
    // for a repeat.
    last_.erase(id);
    new_call(id);
}

bool front_end_told::last_is(const TCS_ID& id, int32_t status) const {
    int32_t told = StatNil;
    return last(id, &told) && told == status;
}
