// The "loadlist" script command: reports the program loader's load list,
// switches single sections on or off, removes entries and sets the
// list's verbose switch. Its output is command output. Main thread only.
#pragma once

#include <cstdint>

// The rest of the line (null when empty); 1 for success.
int32_t LoadListCommand(const char* rest);
// Registers "loadlist" as a simple command of help group "server".
void RegisterLoadListCommand();
