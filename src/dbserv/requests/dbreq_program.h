// The front end's program requests: LoadUserProgram downloads a program
// into a core and prepares its start (pc, stack, arguments, system-call
// breakpoint, PIC and PID registers); the PC-sampling profile of a
// program is started and stopped here.
//
// Answers success or failure (1 or 0 on the wire); a failed load leaves the
// process without a program name, except a load refused because the core
// runs or while another load is under way, which changes nothing (not even
// the current core; the host link keeps the request's run directory only
// for a load it takes), and one that a request served inside it overtook
// (terminate, detach, reset: that request's effect stands). Main thread
// only.
#pragma once

#include <cstdint>

#include "tcserv/hooks/dbreq_result.h"

class dbcpu;
struct TCS_ENTITY_ARRAY;
struct dbprocess;

// LoadUserProgram flags.
enum : uint32_t {
    DBLOAD_PROFILE = 0x1,         // start profiling at the default rate
    DBLOAD_PROFILE_RATE_0 = 0x2,  // start profiling at rate 0
    DBLOAD_NO_SETUP_SCRIPT = 0x4,
};

// file: the program on the host; arguments: the text after the program
// name (may be null); stack_pointer: all ones for "the program's own".
// *pid names the core going in (when there are several) and receives the
// process's pid. entity_array is the front end's reply array: given, the
// load is the front end's, and with asynchronous status (debug switch 67)
// the new status and the entity changes go out at once; the array itself
// is left as it is.
dbreq_result LoadUserProgram(const char* file, const char* arguments, uint64_t stack_pointer, uint32_t* pid,
                             uint64_t text_base, uint64_t data_base, uint32_t flags, TCS_ENTITY_ARRAY* entity_array);
// Whether a LoadUserProgram is under way (a request served inside it asks).
bool LoadUnderway();
// Whether a load of the file for the pid would be taken now; when not, the user has
// been told why (a pid that names no core is refused without a word).
bool LoadAccepted(const char* file, uint32_t pid);
// Frees the process's program name; answers failure, so that a failed
// load ends with it.
dbreq_result ClearProgramName(dbprocess* process);

