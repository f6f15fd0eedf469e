// The run control of several cores as the server framework sees it: the
// registration of its observer with the framework, and the lookups of the
// server's group registry. Main thread only.
#pragma once

#include <cstdint>

struct rc_group;

// Registers the run control with the server framework; the program's
// wiring calls it once at start-up, before the server is made (a second
// call changes nothing).
void RunControlInit();

// The server's group with that code, or null: the lookup of group actions
// and breakpoint triggers.
rc_group* FindRunControlGroup(uint32_t code);
