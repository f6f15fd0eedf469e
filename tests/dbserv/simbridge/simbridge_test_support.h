// A back-end server connected to a real modeld-sim child process, for the
// server, core and stop-processing tests and the benchmark. Every wait is
// bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/dbcore/dberr.h"
#include "support/elf_image.h"
#include "tools/modeld/modeld_client.h"

class dbcpu_simbridge;
class dbserv_simbridge;

namespace simbridge_test {

// The stand-in, the server (installed as the program's one server) and
// its cores, connected and initialised by start().
class Target {
public:
    Target() = default;
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Starts modeld-sim with the cores named (comma separated) and any
    // further arguments, declares the server's options and connects.
    // false with a reason.
    bool start(const std::string& cores, const std::vector<std::string>& extra, std::string* error);
    // connect_target and init_cores; 0 when both succeeded.
    dberr connect();
    void stop();

    dbserv_simbridge* server() const { return server_; }
    dbcpu_simbridge* core(uint32_t pid) const;  // pid from 1
    uint16_t port() const { return stand_in_.port(); }

    // Writes the program's loadable segments through the core's memory
    // writes.
    bool load(dbcpu_simbridge* core, const ElfImage& image);
    // Polls the core until it halts (within timeout_ms).
    bool wait_halted(dbcpu_simbridge* core, int32_t timeout_ms = 5000);

private:
    modeld_test::StandIn stand_in_;
    dbserv_simbridge* server_ = nullptr;
};

// Register access by name through the core's framework operations; a
// failure is a test failure.
uint64_t read_reg(dbcpu_simbridge* core, const char* name);
void write_reg(dbcpu_simbridge* core, const char* name, uint64_t value);
// Whether the server printed that line (as recorded by cadi_test).
bool has_message(const std::string& text);

// The test programs, loaded once.
const ElfImage& arm_program();
const ElfImage& aarch64_program();
// The programs that stop at their system-call entry ("syscall_entry").
const ElfImage& arm_syscall_program();
const ElfImage& aarch64_syscall_program();
// The program that hands pc samples over through the profiling call.
const ElfImage& arm_profile_program();
// The QIPC target agent (an endless loop serving its channel).
const ElfImage& qipc_agent_program();

}  // namespace simbridge_test
