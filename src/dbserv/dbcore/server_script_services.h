// The script commands' services bound to the server core: command output
// and its suppression, the process table, the server's poll, the questions
// to the front end (Query, GetExpVal, RegsChanged), the debug switches and
// the settings the command line shares (debug level, download flags, setup
// script), which live in the server's settings record only. Start-up
// installs one object of this class with SetScriptServices; the request
// layer's operations are added by overriding the remaining ones. Main
// thread only.
#pragma once

#include "dbserv/script/script_services.h"

class ServerScriptServices : public ScriptServices {
public:
    void print_output(const char* text) override;
    int32_t set_output_suppressed(int32_t suppressed) override;
    uint32_t first_process_pid() override;
    bool process_exists(uint32_t pid) override;
    bool poll_server() override;
    // The front end re-reads the registers of every core.
    void notify_regs_changed(uint32_t pid) override;
    bool host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request) override;
    void free_query_value(QUERY_VALUE* value) override;
    uint32_t host_get_exp_val(const char* expression, uint32_t* value) override;
    int32_t lookup_switch(const char* text) override;
    bool switch_on(int32_t number) override;
    void set_switch(int32_t number, bool on) override;
    uint32_t debug_level() override;
    void set_debug_level(uint32_t level) override;
    uint32_t download_flags() override;
    void set_download_flags(uint32_t flags) override;
    void set_setup_script(const char* path) override;
    const char* setup_script() override;
};
