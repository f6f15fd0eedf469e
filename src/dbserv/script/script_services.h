// What the server's script commands need of the rest of the server: the
// command output to the front end, the process table, the request layer
// (status, breakpoints, run control, registers, memory), questions to the
// front end, the debug switches and the process-wide settings that the
// command line shares with the commands (debug level, download flags,
// setup script).
//
// The script library sits below the server core. The core derives from
// ScriptServices (ServerScriptServices) and installs the object with
// SetScriptServices at start-up, before the first script line, unless the
// program installed its own (the request layer's, derived from the core's)
// before. Every
// operation that is not overridden behaves as if that part of the server
// were absent: requests fail, the front end does not answer, no process
// exists. The settings have no such default: the server's settings record
// is their one home, so every services object answers them from there (or,
// in tests, from its own fields). Tests install a fake. Main thread only;
// texts handed in stay the caller's.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_records.h"

class ScriptServices {
public:
    virtual ~ScriptServices();

    // --- Output to the front end.
    // Command output (a CommandResponse; without the front end the
    // standard error stream); nothing while output is suppressed.
    virtual void print_output(const char* text);
    // Suppression of command output and user messages; answers the
    // previous state.
    virtual int32_t set_output_suppressed(int32_t suppressed);

    // --- Processes.
    // The pid of the first process of the server's process list, 0 when
    // there is none.
    virtual uint32_t first_process_pid();
    virtual bool process_exists(uint32_t pid);
    // The pid's status code (StatRunning ...), refreshed from the target.
    virtual int32_t check_status(uint32_t pid);
    // One pass of the server's poll (queued messages, status changes);
    // true when it asks to be called again at once.
    virtual bool poll_server();
    // Tells the front end to read the registers again.
    virtual void notify_regs_changed(uint32_t pid);
    // Runs one script line for the pid with that pid's core as the current
    // core ("Command '%.100s' failed.\n" when it fails); 1 success, 0
    // failure. Absent: the line runs in the server's script context with
    // the pid as script pid (pid 0 and all ones keep the script pid).
    virtual int32_t direct_command(uint32_t pid, const char* line);

    // --- Debug switches: a name or decimal number to the switch number,
    // -1 for none.
    virtual int32_t lookup_switch(const char* text);
    virtual bool switch_on(int32_t number);
    virtual void set_switch(int32_t number, bool on);

    // --- Settings shared with the command line and the download.
    virtual uint32_t debug_level() = 0;
    virtual void set_debug_level(uint32_t level) = 0;
    virtual uint32_t download_flags() = 0;
    virtual void set_download_flags(uint32_t flags) = 0;
    // Copies the file name (null clears it).
    virtual void set_setup_script(const char* path) = 0;
    // The setup script's file name, or null.
    virtual const char* setup_script() = 0;
    // Holds the server so that a debugger can attach; does not return
    // when present. Absent: answers 0 (failure).
    virtual int32_t play_dead();

    // --- Questions to the front end.
    // Query: the reply (release it with free_query_value); absent, and
    // without a front end, the reply has kind 0 and status 5 and nothing
    // else. Answers whether the request went out.
    virtual bool host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request);
    virtual void free_query_value(QUERY_VALUE* value);
    // GetExpVal: non-zero with *value set when the front end could
    // evaluate the expression.
    virtual uint32_t host_get_exp_val(const char* expression, uint32_t* value);

    // --- Requests for one pid: 1 success, 0 failure.
    virtual int32_t set_breakpoint(uint32_t pid, int32_t space, uint64_t address);
    virtual int32_t remove_breakpoint(uint32_t pid, int32_t space, uint64_t address);
    virtual int32_t halt_process(uint32_t pid);
    // The server's resume-request flag; answers the previous value.
    virtual bool set_resume_request(bool on);
    // Address 1: from the current pc.
    virtual int32_t resume_process(uint32_t pid, uint64_t address);
    // The step's status code (11 or 3 for a failed step).
    virtual int32_t do_single_step(uint32_t pid);
    // Leaves *value unwritten when it fails.
    virtual int32_t read_register(uint32_t pid, uint16_t number, uint32_t* value);
    virtual int32_t write_register(uint32_t pid, uint16_t number, uint32_t value);
    // One value of size bytes (1, 2 or 4) in the memory space.
    virtual int32_t read_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size, uint32_t* value);
    virtual int32_t write_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size, uint32_t value);

private:
    int32_t suppressed_ = 0;
    bool resume_request_ = false;
};

// The installed object; the commands are never run without one.
ScriptServices& GetScriptServices();
// Installs services (not owned); null removes them. Answers the services
// installed before (null for none).
ScriptServices* SetScriptServices(ScriptServices* services);
