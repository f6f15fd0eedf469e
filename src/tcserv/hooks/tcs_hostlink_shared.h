// Process-wide values that the host link's message handlers and the
// server core share. They live below the protocol classes so that the
// server core can read them without linking the host link; the host link
// (tcs_hostlink.h) is their owner and the only code meant to change them,
// except where a comment names another writer. Main thread only.
#pragma once

#include <cstdint>

class TCS_HostLink;

// Set while a Resume request (or the script's run command) resumes cores:
// synchronised system calls during group actions act only while it is set.
extern bool tcs_resume_in_progress;
// The pid of the core that completing a host system call resumed (written
// by the request layer's system-call completion), 0 when none.
extern uint32_t tcs_syscall_resumed_pid;
// Whether an entity push may happen now; installed by the freeze-mode
// run control once it reports the cores' statuses itself, else null.
extern bool (*tcs_push_gate)();
// An owned copy of the run directory of the last program-load request,
// null when it named none.
extern char* tcs_kept_run_directory;
