// Helpers shared by the freeze-mode coordinator's own files. Main thread
// only.
#pragma once

#include <cstdint>
#include <string>

#include "dbserv/runctl/frc.h"


// Whether the id can name a core: a Thread id other than that of pid 0.
bool frc_names_core(const TCS_ID& id);
dbcpu* frc_core_of(const TCS_ID& id);
dbprocess* frc_process_of(const TCS_ID& id);
// The process's status, StatNil without one.
int32_t frc_status(const dbprocess* process);
// StatNoAccess, or StatPowerOff while switch 131 is on.
bool frc_inaccessible(int32_t status);
bool frc_in(const frc_core_list& list, const TCS_ID& id);
// Appends an id of an existing core that is not in the list yet.
bool frc_add(frc_core_list& list, const TCS_ID& id);
// Takes out every entry equal to the id.
bool frc_remove(frc_core_list& list, const TCS_ID& id);
// The process's core when it takes part in synchronous run control.
dbcpu* frc_participant(dbprocess* process);
// Whether the server reports the stops of all cores at once.
bool frc_coherent();
// The request layer's status change of the core (status -1: ask it).
void frc_send_status(const TCS_ID& id);
// Whether the link has a core-status poller.
bool frc_poller();
int32_t frc_all_cores_code();
// The whole target runs by one run (a group resume, a reset-and-run of one
// core): every participating core is marked running (ended programs and
// new programs that wait for the user's run keep their status) and, with a
// poller, polled, so that a stop that comes is analysed as any stop of a
// run is.
void frc_mark_target_running();
// Whether the process waits in a system call (stage 2 or 3).
bool frc_waits_in_syscall(const dbprocess* process);
// FRC_ClearSysCallInfo for the steps run from the queue: a call that
// waits for the front end is no stop of theirs, and keeps holding the
// target until it is completed.
void frc_clear_calls_not_waiting();

// Sets a value for the lifetime of the scope and puts the old one back.
template <typename T>
class scoped_value {
public:
    scoped_value(T& place, T value) : place_(place), saved_(place) { place_ = value; }
    ~scoped_value() { place_ = saved_; }
    scoped_value(const scoped_value&) = delete;
    scoped_value& operator=(const scoped_value&) = delete;

private:
    T& place_;
    T saved_;
};

// A list's log text for the duration of a statement. A short list's text
// is kept in the object itself: log lines are written on every transition.
class frc_list_text {
public:
    explicit frc_list_text(const frc_core_list& list);
    frc_list_text(const frc_list_text&) = delete;
    frc_list_text& operator=(const frc_list_text&) = delete;
    const char* c_str() const { return long_.empty() ? short_ : long_.c_str(); }

private:
    char short_[96];
    std::string long_;
};
#define FRC_LIST(list) frc_list_text(list).c_str()
