// The script commands' services with the request layer behind them: the
// status, breakpoint, halt, run, step, register and memory commands and
// DirectCommand take the same requests as the front end. The rest is the
// core's (ServerScriptServices). The program installs one at start-up
// (src/app). Main thread only.
#pragma once

#include "dbserv/dbcore/server_script_services.h"

class dbreq_script_services : public ServerScriptServices {
public:
    int32_t check_status(uint32_t pid) override;
    int32_t direct_command(uint32_t pid, const char* line) override;
    int32_t set_breakpoint(uint32_t pid, int32_t space, uint64_t address) override;
    int32_t remove_breakpoint(uint32_t pid, int32_t space, uint64_t address) override;
    int32_t halt_process(uint32_t pid) override;
    // The run command is a front-end run request, as a Resume message is:
    // the flag is the host link's.
    bool set_resume_request(bool on) override;
    int32_t resume_process(uint32_t pid, uint64_t address) override;
    int32_t do_single_step(uint32_t pid) override;
    int32_t read_register(uint32_t pid, uint16_t number, uint32_t* value) override;
    int32_t write_register(uint32_t pid, uint16_t number, uint32_t value) override;
    int32_t read_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size, uint32_t* value) override;
    int32_t write_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size, uint32_t value) override;
};
