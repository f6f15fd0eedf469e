// A fake of the server parts the script commands use: it records the
// command output and every request, and answers from fields the test
// sets. Plus the fixture that installs it around a fresh script glue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbserv/script/checked_range.h"
#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_services.h"

class FakeScriptServices : public ScriptServices {
public:
    void print_output(const char* text) override;
    int32_t set_output_suppressed(int32_t suppressed) override;
    uint32_t first_process_pid() override { return first_pid; }
    bool process_exists(uint32_t pid) override { return pid != 0 && pid == existing_pid; }
    int32_t check_status(uint32_t) override { return status; }
    void notify_regs_changed(uint32_t pid) override { regs_changed.push_back(pid); }
    int32_t direct_command(uint32_t pid, const char* line) override;
    int32_t lookup_switch(const char* text) override;
    bool switch_on(int32_t number) override { return switches[number]; }
    void set_switch(int32_t number, bool on) override { switches[number] = on; }
    uint32_t debug_level() override { return level; }
    void set_debug_level(uint32_t value) override { level = value; }
    uint32_t download_flags() override { return flags; }
    void set_download_flags(uint32_t value) override { flags = value; }
    void set_setup_script(const char* path) override { setup = path ? std::optional<std::string>(path) : std::nullopt; }
    const char* setup_script() override { return setup ? setup->c_str() : nullptr; }
    bool poll_server() override {
        ++polls;
        return poll_again;
    }
    int32_t play_dead() override {
        ++play_dead_calls;
        return 0;
    }
    bool host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request) override;
    uint32_t host_get_exp_val(const char* expression, uint32_t* value) override;
    int32_t set_breakpoint(uint32_t pid, int32_t space, uint64_t address) override;
    int32_t remove_breakpoint(uint32_t pid, int32_t space, uint64_t address) override;
    int32_t halt_process(uint32_t pid) override;
    int32_t resume_process(uint32_t pid, uint64_t address) override;
    int32_t do_single_step(uint32_t pid) override;
    int32_t read_register(uint32_t pid, uint16_t number, uint32_t* value) override;
    int32_t write_register(uint32_t pid, uint16_t number, uint32_t value) override;
    int32_t read_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size, uint32_t* value) override;
    int32_t write_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size, uint32_t value) override;

    std::string output;
    int32_t suppressed = 0;
    uint32_t first_pid = 0;
    uint32_t existing_pid = 0;
    int32_t status = 0;
    std::vector<uint32_t> regs_changed;
    std::vector<std::string> direct_lines;  // "pid:line"
    std::map<std::string, int32_t> switch_names;
    std::map<int32_t, bool> switches;
    int32_t play_dead_calls = 0;
    // The settings the command line shares.
    uint32_t level = 0;
    uint32_t flags = 0x60;
    std::optional<std::string> setup;
    // The server's poll: how often it ran, and whether it asks again.
    int32_t polls = 0;
    bool poll_again = false;
    // Query answers by the request's string.
    std::map<std::string, std::vector<uint32_t>> query_ints;
    uint32_t query_type = 1;
    uint32_t query_opt = 0;
    std::vector<std::string> queries;  // "kind:pid:string"
    std::vector<std::string> requests;  // one line per request
    int32_t request_answer = 1;
    int32_t step_status = 2;
    // Registers and memory of the fake target.
    std::map<uint16_t, uint32_t> registers;
    std::map<uint64_t, uint32_t> memory;  // by address, values as written
    bool resume_request_during_resume = false;
};

class ScriptGlueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs the line; the script error code.
    int32_t line(const char* text, dbs_value* result = nullptr) { return ExecuteScriptLine(text, result); }
    // Runs the line and answers the output it made.
    std::string run(const char* text, int32_t expected_rc = 0);
    // Runs the line and answers its integer result (the line must succeed).
    int32_t result_of(const char* text);
    std::string take_output();

    FakeScriptServices fake_;
};
