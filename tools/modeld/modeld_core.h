// One simulated core: an engine that executes ARM or AArch64 code on a
// thread of its own.
//
// The core's thread owns its engine: it creates it, runs it and is the
// only thread that calls into it. Other threads reach the engine through
// on_engine(), which hands the work to the core's thread while the
// engine is parked (stopped between instructions) and waits for it, so
// reads and writes of registers, cache flushes and breakpoint changes
// never race with execution. Run control (run, halt, step, reset) and the
// status words may be used from any thread.
//
// The engine runs with one instruction hook that costs a single relaxed
// load while nothing needs attention; halt requests, pending work,
// stepping and breakpoints raise attention bits that make the hook look
// closer and stop the engine between two instructions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modeld_regs.h"

struct uc_struct;

namespace modeld {

class Machine;

// Bits of the event word: why the core has a stop to report.
enum : uint32_t {
    kEventBreakpoint = 0x1,
    kEventHalt = 0x2,
    kEventStep = 0x4,
    kEventFault = 0x8,  // a fault or an idle wait of a core that runs on its own
    kEventLockstep = 0x10,  // stopped because another core stopped
};

// Run states of the status reply.
enum : uint32_t { kRunStateRunning = 1, kRunStateHalted = 2 };

struct CoreModel {
    CoreKind kind;
    int engine_model;  // the engine's CPU model number
};

struct RamRegion {
    uint64_t base = 0;
    uint64_t size = 0;
    uint8_t* host = nullptr;
};

class Core {
public:
    Core(Machine& machine, uint32_t position, std::string name, CoreModel model, const RegisterSet& regs);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Starts the thread and creates the engine; false with a reason.
    bool start(std::string* error);

    const std::string& name() const { return name_; }
    CoreKind kind() const { return model_.kind; }
    uint32_t position() const { return position_; }
    const RegisterSet& registers() const { return regs_; }

    // Runs work(engine) on the core's thread while the engine is parked.
    void on_engine(const std::function<void(uc_struct*)>& work);

    // Starts running; answers at once. Clears the stop word.
    void run();
    // Stops a running core and waits until it has stopped, then adds
    // event_bits to the event word. A halted core is left as it is.
    // Answers false when the core did not stop within timeout_ms.
    bool halt(uint32_t event_bits, int32_t timeout_ms);
    // The two halves of halt(): ask_halt() asks a running core to stop
    // and answers at once (false when it is halted already);
    // wait_halted() waits at most timeout_ms for it to have stopped. The
    // machine asks under its lock-step lock and waits outside it, since
    // the core's thread may need that lock before it can stop.
    bool ask_halt(uint32_t event_bits);
    bool wait_halted(int32_t timeout_ms);
    // Executes one instruction; false when the core is running.
    bool step();
    // Stops the core, puts every register back to its reset value and
    // the program counter at the reset address; clears both words.
    void reset();
    // Run state, stop word and event word; reading clears the event word.
    void status(uint32_t* run_state, uint32_t* stop_word, uint32_t* event_word);
    // Held: a core of a machine that keeps its cores together which sits
    // out the others' runs (modeld_machine.h). hold() holds the core only
    // when it is halted and its last status told the client so; a run,
    // step or reset addressed to it lets it go.
    void hold();
    void release();
    bool held();
    // Why the core could not execute the instruction at *address, told
    // once: false when there is nothing (more) to tell.
    bool take_fault(uint64_t* address, std::string* reason);
    bool running();

    // Breakpoints of this core, by the machine's breakpoint ids.
    void add_breakpoint(uint32_t id, uint64_t address);
    bool remove_breakpoint(uint32_t id);

private:
    enum : uint32_t { kAttStop = 0x1, kAttJob = 0x2, kAttStep = 0x4, kAttBreak = 0x8, kAttSkip = 0x10 };
    enum class Outcome { Internal, Breakpoint, Fault, Idle };
    struct Job {
        const std::function<void(uc_struct*)>* work;
        bool done;
    };
    struct Breakpoint {
        uint32_t id;
        uint64_t address;
    };

    static void thread_entry(void* self);
    static void code_hook(uc_struct* engine, uint64_t address, uint32_t size, void* self);
    void thread_main();
    bool create_engine(std::string* error);
    void close_engine();
    void on_hook(uint64_t address);
    uint64_t start_address();
    Outcome emulate();
    // Keeps why the engine could not go on at the pc (core's thread).
    void note_fault(int engine_error);
    bool enter_undefined_vector();
    void settle(Outcome outcome, std::unique_lock<std::mutex>& lock);
    void enter_halted(uint32_t event_bits);
    // Resumed, and the instruction it stood on not yet executed.
    bool first_instruction_pending() const;
    void run_jobs(std::unique_lock<std::mutex>& lock);

    Machine& machine_;
    const uint32_t position_;
    const std::string name_;
    const CoreModel model_;
    const RegisterSet& regs_;

    void* thread_ = nullptr;
    uc_struct* engine_ = nullptr;
    std::atomic<uint32_t> attention_{0};

    std::mutex mu_;
    std::condition_variable wake_;     // the core's thread waits here
    std::condition_variable changed_;  // callers wait here for jobs and halts
    std::vector<Job*> jobs_;
    bool ready_ = false;
    bool started_ok_ = false;
    bool quit_ = false;
    bool running_ = false;
    bool parked_ = false;  // running, but past a fault or idle: executes nothing
    bool halt_requested_ = false;
    bool told_halted_ = false;  // the last status said halted, and it still is
    bool held_ = false;
    uint32_t halt_bits_ = 0;
    uint32_t stop_word_ = 0;
    uint32_t event_word_ = 0;
    std::string start_error_;
    bool fault_untold_ = false;
    uint64_t fault_address_ = 0;
    std::string fault_reason_;

    // Used by the core's thread only.
    std::vector<Breakpoint> breakpoints_;
    uint64_t skip_address_ = 0;  // where the last resume started
    uint32_t step_executed_ = 0;
    uint32_t hit_id_ = 0;
};

}  // namespace modeld
