// The server core's side of a program's PC-sampling profile: starting a
// fresh profile for a core's process, stopping and writing it when the
// program ends, and filling it with the loaded program's code ranges when
// profiling is switched on after the download.
//
// The profile itself (dbserv/profile/dbp_profile.h) is owned by the
// process record's profile pointer. Main thread only.
#pragma once

#include <cstdint>

class dbcpu;
struct dbprocess;

// Frees the process's profile; without a file that is all (true).
// Otherwise makes a new profile for the file with the family's bucket size
// and the target's byte order, sets the rate and starts the core's own
// profiling; true when the core started it.
bool StartProgramProfile(dbcpu* core, const char* file, uint32_t rate);
// When the pid's core has a profile: stops the core's profiling, writes the
// .dbp file under its default name and frees the profile.
void StopProgramProfile(uint32_t pid);
// Adds the code ranges of the process's program to its profile: the ranges
// the front end reports for the process, or else the executable, read-only
// sections the ELF loader loads (addresses translated with the download
// flag word). Ranges from the front end that end before they start, or
// that are too large for a profile, are skipped with a message. False when
// there is no profile, the program is no ELF file with section headers or
// cannot be read.
bool AddProfileCodeRanges(dbprocess* process, uint32_t flags = 0);
