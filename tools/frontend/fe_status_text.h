// The words fe-sim shows for a status that has no short form of its own
// in the session (a stop, a step, a halt, an exit, running), and for the
// system call that a core waits in. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "in a system call: write 9 bytes at 0x84d8 to the console" for the
// call's words (its identifier first, then its arguments).
std::string fe_syscall_text(const std::vector<uint64_t>& words);
// The words of a status that names no place ("terminated", "no program
// loaded"); "" for a status that the session words itself or does not know.
std::string fe_status_words(int32_t code);
