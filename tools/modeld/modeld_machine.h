// The simulated machine: shared RAM, the cores and their breakpoints.
//
// One RAM is mapped into every core's engine, so a program written
// through any core (or through no core at all) runs on all of them. The
// machine is made and torn down on the main thread; requests are handled
// on the main thread one at a time, while each core runs on its own
// thread (modeld_core.h). Cores call core_stopped() from their threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modeld_core.h"
#include "modeld_regs.h"

namespace modeld {

// A command addressed to the core at position `core` is taken only after
// `ms` milliseconds, as by a slow daemon; no core by default.
struct SlowCommand {
    uint32_t core = UINT32_MAX;
    uint32_t ms = 0;
    // Waits when the command is addressed to that core.
    void delay(uint32_t position) const;
};

struct MachineConfig {
    std::vector<std::string> cores;     // core names in list order
    std::vector<RamRegion> ram;         // base and size; host is ignored
    // Run, halt and stops apply to all cores, as a daemon that keeps its
    // cores together does; off, each core runs and stops on its own.
    bool lockstep = true;
    uint64_t reset_address = 0;
    // A slow run: a stop of a running core meanwhile comes before the
    // run, which starts that core again.
    SlowCommand slow_run;
    // A slow halt: the cores that run meanwhile can reach a breakpoint
    // first, so that the halt meets a stop the client has not seen.
    SlowCommand slow_halt;
};

// How a core name becomes an engine: the 64-bit kinds the engine lacks are
// run as the nearest model it has. False for a name the daemon lacks.
bool core_model_for_name(const std::string& name, CoreModel* model);
// The core names the daemon knows, separated by ", ".
std::string known_core_names();

class Machine {
public:
    Machine() = default;
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    bool init(const MachineConfig& config, std::string* error);

    const std::vector<RamRegion>& ram() const { return ram_; }
    uint64_t reset_address() const { return reset_address_; }
    bool lockstep() const { return lockstep_; }
    // Whether a stop of one core stops the others: lock-step with more
    // than one core.
    bool coupled() const { return lockstep_ && cores_.size() > 1; }
    size_t core_count() const { return cores_.size(); }
    Core* core(uint32_t position) { return position < cores_.size() ? cores_[position].get() : nullptr; }
    // The id the core list reports for a core; deliberately not its position.
    static uint32_t core_id(uint32_t position) { return 0x100 + 7 * position; }

    // Copies between RAM and a buffer; false when any byte is unmapped.
    bool read_memory(uint64_t address, uint8_t* out, uint64_t size);
    // Writes RAM and drops stale translations of the range in every core.
    bool write_memory(uint64_t address, const uint8_t* data, uint64_t size);

    // Run control; with lock-step on, run and halt act on every core. A
    // halt of a core that the client knows halted (its last status said
    // so) holds it, when the cores run together: it stays halted through
    // the runs of the others, as a core whose work is done is kept out of
    // them, until a run, step or reset of its own.
    void run(uint32_t position);
    bool halt(uint32_t position);
    // A core's thread that is about to stop at a breakpoint or fault calls
    // stop_begins() before its stop shows, and core_stopped() after: until
    // then the other cores may still run, and a status look waits.
    void stop_begins();
    void core_stopped(Core& core);
    // Waits (at most timeout_ms) until no stop is on its way to the other
    // cores, so that a core never looks stopped while its partners run.
    void wait_stops_settled(int32_t timeout_ms);

    // Whether the core can fetch an instruction at the address: it lies in
    // RAM that the core's engine maps (a 32-bit core sees the first 4 GiB).
    bool can_fetch(uint32_t position, uint64_t address);
    // Breakpoint ids are unique across the machine and never 0.
    uint32_t add_breakpoint(uint32_t position, uint64_t address);
    bool remove_breakpoint(uint32_t position, uint32_t id);

private:
    bool map_ram(const MachineConfig& config, std::string* error);
    // Waits for each core asked to halt; false when one did not stop.
    bool wait_halted(const std::vector<Core*>& asked);
    bool stops_in_flight();

    std::vector<RamRegion> ram_;
    std::vector<void*> ram_blocks_;
    std::vector<std::unique_ptr<RegisterSet>> register_sets_;
    std::vector<std::unique_ptr<Core>> cores_;
    uint64_t reset_address_ = 0;
    bool lockstep_ = false;
    SlowCommand slow_run_;
    SlowCommand slow_halt_;
    // Orders lock-step runs, halts and stops. Held only to start cores or
    // ask them to halt, never while waiting for one: a core's thread takes
    // it to pass its own stop on, and could not stop meanwhile.
    std::mutex lockstep_mu_;
    std::mutex stopping_mu_;
    std::condition_variable stops_settled_;
    int32_t stopping_ = 0;    // stops not yet passed on to the other cores
    std::mutex bp_mu_;
    uint32_t next_bp_id_ = 1;
    std::vector<std::pair<uint32_t, uint32_t>> bp_owner_;  // id, core position
};

}  // namespace modeld
