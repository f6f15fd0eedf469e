// Which core a program can run on: the machine in the program file's ELF
// header against the kind of core (its CPU family). A load refuses a
// program for another kind of core before anything is written, with a
// message that names the program's kind and the core's; with pid 0 (the
// server's choice) it takes a core that can run the program. Main thread
// only.
#pragma once

#include <cstdint>

class dbcpu;

// The core to load the program file into. chosen is the core the load
// would take (the pid's, or the current one for pid 0): it is answered
// when it can run the program, and also when the file is no ELF file it
// can read (the download says why) or the core's kind is not one whose
// programs are known here. With pid 0 a chosen core that cannot run the
// program gives way to the first usable core that can. Null (chosen null,
// or no core that can run it, after a message to the user that says why).
dbcpu* CoreThatCanRunProgram(const char* file, uint32_t pid, dbcpu* chosen);
