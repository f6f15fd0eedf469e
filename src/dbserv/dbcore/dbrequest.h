// What every request function of the server shares: finding the core a
// request names by pid, the running test, halting one core, argument
// registers, the messages that carry the server's name, the text that the
// front end gets with its connection answer, timed entry and exit lines,
// and the stack of current cores that DirectCommand uses.
//
// Request functions take a pid first (0: the server's current core), find
// the core with FindCoreByPid and answer 0 when there is none; otherwise
// they answer 1 for success and 0 for failure unless they say otherwise.
// With bit DBREQ_TIMING_LINES of the debug level set they print timed
// "<name> (entry)" and "<name> (exit)" lines. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dberr.h"
#include "dbserv/infint/infint.h"

// Debug-level bit of the timed entry and exit lines.
inline constexpr uint32_t DBREQ_TIMING_LINES = 0x40;

// Pid 0: the current core (may be null); else the first core of the list
// whose process has the pid; null when none.
dbcpu* FindCoreByPid(uint32_t pid);
// 1 when the core of the pid (else the current core) is StatRunning.
int32_t IsProcessRunning(uint32_t pid);
// 1 when the core is halted afterwards; 0 for a core without access or
// power, and for a halt that the target ignored (with a notice).
int32_t HaltCore(dbcpu* core);
// Argument register n of the pid's core into value: 0 carries a system
// call's identifier, 1 upwards its arguments. 1 or 0.
int32_t ReadArgumentRegister(uint32_t pid, int32_t n, infint* value);
// Bit 31 copied into bits 32 to 63.
uint64_t SignExtendAddress32(uint64_t address);
// The CPU family whose 32-bit addresses are sign-extended to 64 bits.
inline constexpr uint32_t DB_SIGN_EXTENDED_FAMILY = 10;

// Whether the request should print its timing lines.
bool RequestTimingOn();

// The text the front end gets with its connection answer. Appending
// answers dberr_failure, so that a failing set-up step can answer with the
// call, or dberr_no_memory when the text cannot grow.
dberr AppendServerMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The pending text (null when empty); stays owned here.
const char* GetServerMessages();
// Replaces the pending text by a copy of text (null empties it).
void SetServerMessages(const char* text);

// "<server name>: " and the text as a user message. ServerError answers
// dberr_failure (1), so that a failing core operation can answer with the
// call; ServerNotice 0.
dberr ServerError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int32_t ServerNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Command output that also goes out while output is suppressed; answers 0.
int32_t ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<text>: <ticks> (<ticks since the previous line>)" as a user message;
// milliseconds, unsigned 32-bit.
void DebugTimingLine(const char* text);

// The stack of current cores. Create it before the first push; false when
// it cannot be allocated.
bool CreateCoreStack(uint32_t capacity);
void FreeCoreStack();
// dberr_none, or dberr_no_memory when the stack cannot grow.
dberr PushCurrentCore(dbcpu* core, uint32_t pid);
// False when empty; else takes the top entry into whichever output is given.
bool PopCurrentCore(dbcpu** core, uint32_t* pid);

// Set by the script command that makes another core current; DirectCommand
// consumes it.
extern bool g_keep_core;
