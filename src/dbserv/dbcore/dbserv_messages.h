// Everything the server tells the user and every question it asks the
// debugger front end.
//
// Two text channels lead to the front end's console: user messages
// (UserMessage) and command output (CommandResponse). When they cannot go
// to the front end (no link yet, or a link not yet negotiated or gone),
// user messages go to the standard output and command output to the
// standard error stream; the quiet command suppresses both channels. The
// library's message hooks print through dbserv_print_severity; its
// disasters and fatal messages, and the reason of a fatal end, reach
// standard error in any case. The requests to the front end (symbol
// addresses, expression values, queries, known CPU names) are made only
// while a host link exists.
//
// Main thread only: the probe proxy's worker thread queues its messages
// for the main thread and never enters here. Texts given stay the
// caller's.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "protocols/DBServ1_records.h"

// --- Text output.
void dbserv_print_message(const char* text);
// Carriage returns become line feeds.
void dbserv_print_output(const char* text);
void dbserv_print_outputf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sent at once over the host link even while output is suppressed (one
// trailing line feed removed); to the standard output when it cannot go
// there. Answers the length of the formatted text.
int32_t dbserv_print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// To the standard output, "[PID=0x<pid>] " in front when pid is not 0; a
// line feed is added when wanted and missing.
void dbserv_print_local(uint32_t pid, const char* text, bool newline);
// A line on standard error, whether or not the front end got the text
// too: for errors a person at the server's terminal must see (a command
// line that the front end's connect found wrong).
void dbserv_print_terminal(const char* text);
// Answers the previous state.
bool dbserv_set_output_suppressed(bool on);
bool dbserv_output_suppressed();
// The printer of both library message hooks: the level's name and ": "
// ("disaster", "fatal", "error", "warning", "info" for levels 1 to 5), the
// text cut at 4095 characters, and a line feed when missing. Disasters and
// fatal messages go to standard error (never to the standard output), also
// when the front end gets them and while output is suppressed: the
// program is about to end.
int32_t dbserv_print_severity(uint32_t level, const char* format, va_list args);

// --- Fatal ends.
// Tells the front end (Abort) and ends the program with exit code 1. The
// caller's reason is its last user message: when that went to the front
// end only, it is shown on standard error too, after "fatal: ".
[[noreturn]] void dbserv_abort_and_exit();
// A size of 0 or less (as a signed 32-bit number) frees pointer and
// answers null; otherwise grows pointer, or allocates zeroed bytes for a
// null pointer. Running out of memory ends the program after telling the
// user and the front end.
void* dbserv_realloc(void* pointer, int64_t size);

// --- Requests to the front end.
// The front end re-reads the registers.
void dbserv_notify_regs_changed();
// The symbol's address; all ones when the front end does not answer.
uint64_t dbserv_host_get_symbol_address(const char* name);
// The answer's result word; the value goes to *value.
uint32_t dbserv_host_get_exp_val(const char* expression, uint32_t* value);
// The front end's answer into *value (release with
// dbserv_free_query_value); without a host link type 0, opt 5, nothing
// else.
void dbserv_host_query(QUERY_VALUE* value, uint32_t pid, const QUERY_VALUE& request);
void dbserv_free_query_value(QUERY_VALUE* value);
// Tells the front end about a 64-bit address (a query of kind 20, then of
// kind 4); its answer, 0 when none.
uint32_t SendRegisterValue64(uint32_t pid, uint64_t address);
// Whether the front end knows the CPU name (answers are kept); false
// without a host link.
bool dbserv_host_is_target_supported(const char* name);

// One pass of the event loop, then whether the front end asked to abort.
bool dbserv_poll_abort();

// The front end's LoadUserProgramWithEnv is not served: answers 0.
int32_t LoadUserProgramWithEnvStub();

// Puts every state of this module back to its start (for tests).
void dbserv_messages_reset();
