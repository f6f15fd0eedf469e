#include "modeld_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>

#include "modeld_machine.h"
#include "shared/os/os_thread.h"

namespace modeld {

Core::Core(Machine& machine, uint32_t position, std::string name, CoreModel model, const RegisterSet& regs)
    : machine_(machine), position_(position), name_(std::move(name)), model_(model), regs_(regs) {}

Core::~Core() {
    if (!thread_) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
        attention_.fetch_or(kAttStop);
    }
    wake_.notify_all();
    os_thread_join(static_cast<os_thread>(thread_));
}

bool Core::start(std::string* error) {
    thread_ = os_thread_create(&Core::thread_entry, this);
    if (!thread_) {
        *error = "cannot start the thread of core " + name_;
        return false;
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return ready_; });
    if (!started_ok_) *error = start_error_;
    return started_ok_;
}

void Core::thread_entry(void* self) { static_cast<Core*>(self)->thread_main(); }

bool Core::create_engine(std::string* error) {
    uc_arch arch = model_.kind == CoreKind::Arm32 ? UC_ARCH_ARM : UC_ARCH_ARM64;
    uc_err err = uc_open(arch, UC_MODE_ARM, &engine_);
    if (err != UC_ERR_OK) {
        *error = std::string("engine: ") + uc_strerror(err);
        engine_ = nullptr;
        return false;
    }
    // The model must be chosen before anything else touches the engine.
    err = uc_ctl_set_cpu_model(engine_, model_.engine_model);
    for (const RamRegion& r : machine_.ram()) {
        if (err != UC_ERR_OK) break;
        if (model_.kind == CoreKind::Arm32 && r.base + r.size > (uint64_t{1} << 32)) continue;
        err = uc_mem_map_ptr(engine_, r.base, r.size, UC_PROT_ALL, r.host);
    }
    // No exit addresses: the engine stops only through the hook or a fault.
    if (err == UC_ERR_OK) err = uc_ctl_exits_enable(engine_);
    uc_hook hook;
    if (err == UC_ERR_OK) err = uc_hook_add(engine_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Core::code_hook), this, 1, 0);
    if (err != UC_ERR_OK) {
        *error = std::string("engine set-up: ") + uc_strerror(err);
        uc_close(engine_);
        engine_ = nullptr;
        return false;
    }
    uint64_t pc = machine_.reset_address();
    uc_reg_write(engine_, model_.kind == CoreKind::Arm32 ? int{UC_ARM_REG_PC} : int{UC_ARM64_REG_PC}, &pc);
    return true;
}

void Core::close_engine() {
    if (engine_) uc_close(engine_);
    engine_ = nullptr;
}

void Core::thread_main() {
    std::string error;
    bool ok = create_engine(&error);
    std::unique_lock<std::mutex> lock(mu_);
    ready_ = true;
    started_ok_ = ok;
    start_error_ = error;
    changed_.notify_all();
    if (!ok) return;
    for (;;) {
        if (!jobs_.empty()) {
            run_jobs(lock);
            continue;
        }
        if (quit_) break;
        if (running_) {
            if (halt_requested_ && !first_instruction_pending()) {
                enter_halted(halt_bits_);
                continue;
            }
            if (parked_) {
                wake_.wait(lock);
                continue;
            }
            lock.unlock();
            Outcome outcome = emulate();
            lock.lock();
            settle(outcome, lock);
            continue;
        }
        wake_.wait(lock);
    }
    lock.unlock();
    close_engine();
}

void Core::run_jobs(std::unique_lock<std::mutex>& lock) {
    std::vector<Job*> batch;
    batch.swap(jobs_);
    attention_.fetch_and(~uint32_t{kAttJob});
    lock.unlock();
    for (Job* job : batch) (*job->work)(engine_);
    lock.lock();
    for (Job* job : batch) job->done = true;
    changed_.notify_all();
}

void Core::on_engine(const std::function<void(uc_struct*)>& work) {
    Job job{&work, false};
    std::unique_lock<std::mutex> lock(mu_);
    jobs_.push_back(&job);
    attention_.fetch_or(kAttJob);
    wake_.notify_all();
    changed_.wait(lock, [&job] { return job.done; });
}

void Core::code_hook(uc_struct* engine, uint64_t address, uint32_t, void* self) {
    auto* core = static_cast<Core*>(self);
    if (core->attention_.load(std::memory_order_relaxed) == 0) return;
    core->on_hook(address);
    (void)engine;
}

void Core::on_hook(uint64_t address) {
    uint32_t att = attention_.load(std::memory_order_acquire);
    if (att & kAttStep) {
        // The first call is the instruction being stepped; the second is
        // the one after it, which must not run.
        if (step_executed_++ >= 1) uc_emu_stop(engine_);
        return;
    }
    if (att & kAttJob) {
        uc_emu_stop(engine_);
        return;
    }
    if ((att & kAttSkip) && address == skip_address_) {
        // A resumed core executes the instruction it stands on before
        // anything can stop it, a halt or a breakpoint there; the flag
        // lasts until that instruction ran.
        attention_.fetch_and(~uint32_t{kAttSkip});
        return;
    }
    attention_.fetch_and(~uint32_t{kAttSkip});
    if (att & kAttStop) {
        uc_emu_stop(engine_);
        return;
    }
    if (!(att & kAttBreak)) return;
    for (const Breakpoint& bp : breakpoints_) {
        if (bp.address == address) {
            hit_id_ = bp.id;
            uc_emu_stop(engine_);
            return;
        }
    }
}

uint64_t Core::start_address() {
    uint64_t pc = 0;
    if (model_.kind == CoreKind::Arm32) {
        uint32_t pc32 = 0, cpsr = 0;
        uc_reg_read(engine_, UC_ARM_REG_PC, &pc32);
        uc_reg_read(engine_, UC_ARM_REG_CPSR, &cpsr);
        // The engine takes Thumb state from bit 0 of the start address.
        pc = pc32 | ((cpsr & 0x20) ? 1u : 0u);
    } else {
        uc_reg_read(engine_, UC_ARM64_REG_PC, &pc);
    }
    return pc;
}

Core::Outcome Core::emulate() {
    hit_id_ = 0;
    uint64_t start = start_address();
    skip_address_ = start & ~uint64_t{1};
    uc_err err = uc_emu_start(engine_, start, 0, 0, 0);
    if (hit_id_ != 0) return Outcome::Breakpoint;
    if (err == UC_ERR_EXCEPTION && enter_undefined_vector()) return Outcome::Internal;
    if (err != UC_ERR_OK) {
        note_fault(err);
        return Outcome::Fault;
    }
    if (attention_.load() & (kAttStop | kAttJob)) return Outcome::Internal;
    // The engine stopped by itself (a wait-for-interrupt, for example):
    // without interrupts it would never go on.
    return Outcome::Idle;
}

// Exception entry for an undefined instruction on a 64-bit core, taken
// only when this core has a breakpoint on the vector it would enter: a
// debugger that plants HLT instructions in memory catches them there and
// moves the core back to ELR. Without such a breakpoint the core halts
// with a fault instead of running off into an empty vector table.
bool Core::enter_undefined_vector() {
    if (model_.kind != CoreKind::Arm64) return false;
    uint64_t pc = 0, pstate = 0;
    uint32_t insn = 0;
    uc_reg_read(engine_, UC_ARM64_REG_PC, &pc);
    uc_reg_read(engine_, UC_ARM64_REG_PSTATE, &pstate);
    if (uc_mem_read(engine_, pc, &insn, 4) != UC_ERR_OK) return false;
    bool hlt = (insn & 0xffe0001fu) == 0xd4400000u;
    bool udf = (insn >> 16) == 0;
    uint32_t el = (pstate >> 2) & 3;
    if (!(hlt || udf) || el > 1) return false;
    uc_arm64_cp_reg vbar{12, 0, 3, 0, 0, 0};  // crn crm op0 op1 op2
    if (uc_reg_read(engine_, UC_ARM64_REG_CP_REG, &vbar) != UC_ERR_OK) return false;
    // Current EL with SP_ELx, current EL with SP_EL0, or from EL0.
    uint64_t target = vbar.val + (el == 0 ? 0x400 : (pstate & 1) ? 0x200 : 0x0);
    bool caught = false;
    for (const Breakpoint& bp : breakpoints_) caught = caught || bp.address == target;
    if (!caught) return false;
    uc_arm64_cp_reg elr{4, 0, 3, 0, 1, pc};
    uc_arm64_cp_reg spsr{4, 0, 3, 0, 0, pstate};
    uc_arm64_cp_reg esr{5, 2, 3, 0, 0, uint64_t{1} << 25};  // unknown reason, 32-bit instruction
    uint64_t entered = 0x3c5;                                // EL1h, D, A, I and F masked
    uc_reg_write(engine_, UC_ARM64_REG_CP_REG, &elr);
    uc_reg_write(engine_, UC_ARM64_REG_CP_REG, &spsr);
    uc_reg_write(engine_, UC_ARM64_REG_CP_REG, &esr);
    uc_reg_write(engine_, UC_ARM64_REG_PSTATE, &entered);
    uc_reg_write(engine_, UC_ARM64_REG_PC, &target);
    return true;
}

namespace {

struct FaultText {
    uc_err error;
    const char* text;
};

// What a user makes of the engine's reasons for not going on.
constexpr FaultText kFaultTexts[] = {
    {UC_ERR_INSN_INVALID, "an instruction the core cannot decode"},
    {UC_ERR_FETCH_UNMAPPED, "no memory there to fetch the instruction from"},
    {UC_ERR_FETCH_PROT, "the memory there is not executable"},
    {UC_ERR_READ_UNMAPPED, "the instruction reads memory that is not there"},
    {UC_ERR_WRITE_UNMAPPED, "the instruction writes memory that is not there"},
    {UC_ERR_READ_UNALIGNED, "the instruction reads memory at an unaligned address"},
    {UC_ERR_WRITE_UNALIGNED, "the instruction writes memory at an unaligned address"},
    {UC_ERR_EXCEPTION, "the instruction raises an exception that the model does not take"},
};

}  // namespace

void Core::note_fault(int engine_error) {
    std::string reason = uc_strerror(static_cast<uc_err>(engine_error));
    for (const FaultText& row : kFaultTexts) {
        if (row.error == engine_error) reason = row.text;
    }
    uint64_t pc = start_address();
    if (model_.kind == CoreKind::Arm32) reason += (pc & 1) ? " (Thumb state)" : " (ARM state)";
    std::lock_guard<std::mutex> lock(mu_);
    fault_untold_ = true;
    fault_address_ = pc & ~uint64_t{model_.kind == CoreKind::Arm32 ? 1u : 0u};
    fault_reason_ = reason;
}

bool Core::take_fault(uint64_t* address, std::string* reason) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fault_untold_) return false;
    fault_untold_ = false;
    *address = fault_address_;
    *reason = fault_reason_;
    return true;
}

void Core::settle(Outcome outcome, std::unique_lock<std::mutex>& lock) {
    switch (outcome) {
    case Outcome::Internal:
        if (halt_requested_ && jobs_.empty() && !first_instruction_pending()) enter_halted(halt_bits_);
        return;
    case Outcome::Breakpoint:
        stop_word_ = hit_id_;
        machine_.stop_begins();
        enter_halted(kEventBreakpoint);
        break;
    case Outcome::Fault:
    case Outcome::Idle:
        // The instruction it stood on was tried: a halt may take it now.
        attention_.fetch_and(~uint32_t{kAttSkip});
        // A core of a machine that keeps its cores together goes on as a
        // real one would (into its exception vector or its wait), which
        // stops nobody: it stays running, without executing, until a halt
        // or another core's stop takes it.
        if (machine_.coupled()) {
            parked_ = true;
            return;
        }
        machine_.stop_begins();
        enter_halted(kEventFault);
        break;
    }
    lock.unlock();
    machine_.core_stopped(*this);
    lock.lock();
}

bool Core::first_instruction_pending() const { return (attention_.load() & kAttSkip) != 0; }

void Core::enter_halted(uint32_t event_bits) {
    running_ = false;
    parked_ = false;
    halt_requested_ = false;
    halt_bits_ = 0;
    event_word_ |= event_bits;
    attention_.fetch_and(~uint32_t{kAttStop});
    changed_.notify_all();
}

void Core::run() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    running_ = true;
    told_halted_ = false;
    stop_word_ = 0;
    attention_.fetch_or(kAttSkip);
    wake_.notify_all();
}

bool Core::halt(uint32_t event_bits, int32_t timeout_ms) {
    return !ask_halt(event_bits) || wait_halted(timeout_ms);
}

bool Core::ask_halt(uint32_t event_bits) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return false;
    // A halt already on its way keeps its reason: the core stops for
    // that one (a client's halt, say, that a stop of another core meets).
    if (!halt_requested_) halt_bits_ |= event_bits;
    halt_requested_ = true;
    attention_.fetch_or(kAttStop);
    wake_.notify_all();
    return true;
}

bool Core::wait_halted(int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !running_; });
}

bool Core::running() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
}

bool Core::step() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_) return false;
        stop_word_ = 0;
        told_halted_ = false;
        held_ = false;
    }
    bool fault = false;
    on_engine([this, &fault](uc_struct*) {
        step_executed_ = 0;
        attention_.fetch_or(kAttStep);
        uc_err err = uc_emu_start(engine_, start_address(), 0, 0, 0);
        attention_.fetch_and(~uint32_t{kAttStep});
        // Stepping an instruction that enters a caught vector ends there.
        fault = err != UC_ERR_OK && !(err == UC_ERR_EXCEPTION && enter_undefined_vector());
        if (fault) note_fault(err);
    });
    std::lock_guard<std::mutex> lock(mu_);
    event_word_ |= fault ? kEventFault : kEventStep;
    return true;
}

void Core::reset() {
    halt(0, 10000);
    on_engine([this](uc_struct*) {
        // Keep the old engine when a new one cannot be had.
        uc_struct* old = engine_;
        std::string error;
        if (create_engine(&error)) {
            uc_close(old);
        } else {
            engine_ = old;
        }
    });
    std::lock_guard<std::mutex> lock(mu_);
    stop_word_ = 0;
    event_word_ = 0;
    fault_untold_ = false;
    told_halted_ = false;
    held_ = false;
}

void Core::status(uint32_t* run_state, uint32_t* stop_word, uint32_t* event_word) {
    std::lock_guard<std::mutex> lock(mu_);
    *run_state = running_ ? kRunStateRunning : kRunStateHalted;
    *stop_word = stop_word_;
    *event_word = event_word_;
    event_word_ = 0;
    told_halted_ = !running_;
}

void Core::hold() {
    std::lock_guard<std::mutex> lock(mu_);
    // A halt that meets a core stopped since the client last looked is
    // that stop's halt, not a hold.
    if (!running_ && told_halted_) held_ = true;
}

void Core::release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
}

bool Core::held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
}

void Core::add_breakpoint(uint32_t id, uint64_t address) {
    on_engine([this, id, address](uc_struct*) {
        breakpoints_.push_back({id, address});
        attention_.fetch_or(kAttBreak);
    });
}

bool Core::remove_breakpoint(uint32_t id) {
    bool found = false;
    on_engine([this, id, &found](uc_struct*) {
        auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [id](const Breakpoint& b) { return b.id == id; });
        if (it == breakpoints_.end()) return;
        breakpoints_.erase(it);
        found = true;
        if (breakpoints_.empty()) attention_.fetch_and(~uint32_t{kAttBreak});
    });
    return found;
}

}  // namespace modeld
