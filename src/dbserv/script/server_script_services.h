// The script commands' services bound to the server core: command output
// and its suppression, the process table, and the questions to the front
// end (Query, GetExpVal, RegsChanged). The program installs one object of
// this class (or of a class derived from it that adds the request layer's
// operations) with SetScriptServices. Main thread only.
#pragma once

#include "dbserv/script/script_services.h"

class ServerScriptServices : public ScriptServices {
public:
    void print_output(const char* text) override;
    int32_t set_output_suppressed(int32_t suppressed) override;
    uint32_t first_process_pid() override;
    bool process_exists(uint32_t pid) override;
    // The front end re-reads the registers of every core.
    void notify_regs_changed(uint32_t pid) override;
    bool host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request) override;
    void free_query_value(QUERY_VALUE* value) override;
    uint32_t host_get_exp_val(const char* expression, uint32_t* value) override;
};
