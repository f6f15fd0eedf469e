/*
 * Defines the shared values, each starting as unset, zero or null.
 */
#include "tcserv/hooks/tcs_hostlink_shared.h"

bool tcs_resume_in_progress = false;
uint32_t tcs_syscall_resumed_pid = 0;
bool (*tcs_push_gate)() = nullptr;
char* tcs_kept_run_directory = nullptr;
