// Event hooks: modules that must hear what happens to a process (a program
// loaded, a core halted, reset, asked for its status, run or stepped, a
// system call, a process ended) register a callback under the pid they
// care about (0: every process); the server core fires the kind with the
// pid concerned where the event happens.
//
// Eight process-wide lists, empty at start. Firing reads each node's
// successor before calling it, so a callback may remove its own node (and
// only that one); nodes added during a firing are not called by it. Main
// thread only.
#pragma once

#include <cstdint>

enum dbserv_hook_kind : int32_t {
    DBHOOK_PROGRAM_LOADED = 0,
    DBHOOK_HALTED = 1,
    DBHOOK_RESET = 2,
    DBHOOK_UNUSED = 3,  // never fired
    DBHOOK_STATUS_ASKED = 4,
    DBHOOK_RUN_OR_STEP = 5,
    DBHOOK_SYSCALL = 6,
    DBHOOK_PROCESS_ENDED = 7,
    DBHOOK_KINDS = 8,
};

// Called with the key it was registered under, not the fired one.
using dbserv_hook_fn = void (*)(int32_t key);

// Registering a pair that is already there leaves one node. A kind
// outside 0..7 is ignored.
void dbserv_add_hook(int32_t key, int32_t kind, dbserv_hook_fn callback);
// Removes the first node of the pair; nothing when there is none.
void dbserv_remove_hook(int32_t key, int32_t kind, dbserv_hook_fn callback);
void dbserv_remove_all_hooks();
// Calls every hook of the kind whose key is 0 or equals key; key 0 calls
// them all.
void dbserv_fire_hooks(int32_t key, int32_t kind);
