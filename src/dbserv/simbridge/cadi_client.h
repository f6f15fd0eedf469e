// The client of the model daemon: one TCP connection, one request and one
// reply in lock step, every exchange under the link lock (cadi_link.h).
//
// Used by the main thread and the probe proxy's worker thread. Messages go
// out through cadi_message; a broken link ends in cadi_link_fatal, which
// does not return on the main thread. Lists and reply buffers handed out
// come from the allocation hooks and belong to the caller.
#pragma once

#include <cstdint>

#include "dbserv/simbridge/cadi_wire.h"

// Settings of the client, set by the server's options before connecting.
struct cadi_client_options {
    bool verbose;         // print the "Connecting to" line
    bool print_regs;      // print every register the daemon lists
    // How long one phase of a reply (its header, its payload) may take;
    // each receive waits at most this long (the socket's receive bound,
    // set at connection and again at the next exchange after a change).
    int32_t reply_phase_ms;
};
inline constexpr int32_t CADI_REPLY_PHASE_MS = 70000;
extern cadi_client_options cadi_options;

// The one socket to the daemon; -1 while not connected.
extern int cadi_socket;

inline constexpr uint16_t CADI_DEFAULT_PORT = 10000;
// The largest reply payload taken from the daemon; a longer one is a
// broken link.
inline constexpr uint32_t CADI_MAX_REPLY = 256u << 20;
// What a command answers when its exchange failed (shown as 4294967295).
inline constexpr uint32_t CADI_EXCHANGE_FAILED = 0xffffffffu;

// Connects to "host", "host:port" or (NULL) localhost, port 10000 by
// default: 0 connected, 1 failed (the message is printed).
int32_t cadi_connect(const char* connection);
// Sends the disconnect byte and closes the socket (nothing when not
// connected).
void cadi_disconnect();

// One exchange: sends the request payload and reads the reply. 0: *reply
// holds exactly the reply payload (*reply_length bytes, from the
// allocation hooks, the caller frees it with gen_free_hook); 1: the link lock was not taken
// and nothing was sent, or the link broke on the worker thread (*reply is
// then NULL). A broken link on the main thread does not return.
int32_t cadi_transact(const void* request, uint32_t length, uint8_t** reply, uint32_t* reply_length);

// The commands. core is the core's position in the CPU list (its
// cadi_core_index). Each answers CADI_EXCHANGE_FAILED when the exchange
// failed (or the reply lacked what the command needs), 1 when a local
// allocation failed, else the daemon's status byte (0 success) unless
// said otherwise.

// buffer holds count * width bytes; the data are received straight into
// it, a large block with the reply's header, and count only on success: a
// failure, or a reply with less data, may leave other bytes of the reply
// in it (past *taken), as may a link that breaks part-way through.
// *taken (when given): the data bytes written, fewer than count * width
// when the daemon sent less.
uint32_t cadi_mem_read(uint32_t core, uint32_t space, uint64_t address, uint32_t count, uint8_t width,
                       void* buffer, uint32_t* taken = nullptr);
uint32_t cadi_mem_write(uint32_t core, uint32_t space, uint64_t address, uint32_t count, uint8_t width,
                        const void* data);
// *count: in, the room in values; out, the number of values taken.
uint32_t cadi_reg_read(uint32_t core, uint32_t group, uint32_t index, uint32_t* count, uint64_t* values);
uint32_t cadi_reg_write(uint32_t core, uint32_t group, uint32_t index, uint32_t count, const uint64_t* values);
// The registers of a group of that core (cores of a mixed target differ).
uint32_t cadi_reg_ids(uint32_t core, uint32_t group, cadi_reg_entry** entries, uint32_t* count);
uint32_t cadi_singlestep(uint32_t core, uint8_t mode);
uint32_t cadi_run(uint32_t core);
// Counts the requests that can set a halted core running again (run, step,
// reset of any core: a daemon that keeps its cores together runs them all
// with one). Until it changes, a core seen halted is still halted. Any thread.
uint64_t cadi_run_generation();
// Counts the requests that may have changed the target: every request
// but those that only look (memory and register reads, register lists,
// status, address translation, the CPU list, the version, cache
// information), counted as it goes out. Two reads between which it did not
// move saw the target as the server left it, unless a core ran meanwhile.
// Any thread.
uint64_t cadi_change_generation();
uint32_t cadi_halt(uint32_t core);
// *id is copied out whatever the status.
uint32_t cadi_swbp_set(uint32_t core, uint32_t space, uint64_t address, uint32_t* id);
uint32_t cadi_swbp_clear(uint32_t core, uint32_t id);
// Where and why a core could not execute an instruction: a successful
// status reply may carry it after the event word (the address, 64 bits,
// then the reason as text ending in a NUL), once per such stop.
struct cadi_fault {
    bool present;
    uint64_t address;
    char reason[160];  // cut to fit; printable characters only
};
// Run state (2: halted), stop word and event word, copied out whatever
// the status; *fault (when given) is cleared, then filled when the reply
// tells one.
uint32_t cadi_status(uint32_t core, uint32_t* run_state, uint32_t* stop_word, uint32_t* event_word,
                     cadi_fault* fault = nullptr);
// Stops the probe proxy of core 0 first ("target reset").
uint32_t cadi_reset(uint32_t core, uint32_t mode);
// Space and address copied out whatever the status. first and second are
// the daemon's flags (the back end passes 1 and 0).
uint32_t cadi_translate_address(uint32_t core, uint8_t first, uint8_t second, uint64_t address, uint8_t* space,
                                uint64_t* translated);
// The status byte is not looked at: 0 with the list, or the failure.
uint32_t cadi_cpu_list(cadi_cpu_entry** entries, uint32_t* count);
// The status byte is not looked at: 0 with the version, or
// CADI_EXCHANGE_FAILED with version 0.
uint32_t cadi_version(uint32_t* version);
uint32_t cadi_cache_info(uint32_t core, uint32_t mode, cadi_cache_params* params);
