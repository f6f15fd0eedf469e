#include "modeld_machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace modeld {
namespace {

struct CoreNameRow {
    const char* name;
    CoreKind kind;
    int engine_model;
};

// Core names the daemon hosts, and the engine model that runs each.
constexpr CoreNameRow kCoreNames[] = {
    {"ARM_Cortex-R5", CoreKind::Arm32, UC_CPU_ARM_CORTEX_R5},
    {"ARM_Cortex-A53", CoreKind::Arm64, UC_CPU_ARM64_A53},
    {"ARM_Cortex-A57", CoreKind::Arm64, UC_CPU_ARM64_A57},
    {"ARMAEMv8-A_MP", CoreKind::Arm64, UC_CPU_ARM64_A57},
    {"ARM_Cortex-A72", CoreKind::Arm64, UC_CPU_ARM64_A72},
    {"ARM_Cortex-A73", CoreKind::Arm64, UC_CPU_ARM64_A72},
    {"ARM_Cortex-R5F", CoreKind::Arm32, UC_CPU_ARM_CORTEX_R5F},  // one that debuggers may not know
};

constexpr uint64_t kPage = 4096;
constexpr int32_t kHaltTimeoutMs = 10000;
constexpr int kSettleRounds = 3;

bool probe_registers(RegisterSet& set, const CoreModel& model, std::string* error) {
    uc_engine* engine = nullptr;
    uc_arch arch = model.kind == CoreKind::Arm32 ? UC_ARCH_ARM : UC_ARCH_ARM64;
    if (uc_open(arch, UC_MODE_ARM, &engine) != UC_ERR_OK) {
        *error = "cannot open an engine to list registers";
        return false;
    }
    uc_ctl_set_cpu_model(engine, model.engine_model);
    register_set_probe(set, engine);
    uc_close(engine);
    return true;
}

}  // namespace

bool core_model_for_name(const std::string& name, CoreModel* model) {
    for (const CoreNameRow& row : kCoreNames) {
        if (name == row.name) {
            *model = {row.kind, row.engine_model};
            return true;
        }
    }
    return false;
}

std::string known_core_names() {
    std::string names;
    for (const CoreNameRow& row : kCoreNames) names += std::string(names.empty() ? "" : ", ") + row.name;
    return names;
}

Machine::~Machine() {
    cores_.clear();  // threads end before the RAM they run in goes away
    for (void* block : ram_blocks_) std::free(block);
}

bool Machine::map_ram(const MachineConfig& config, std::string* error) {
    std::vector<RamRegion> sorted = config.ram;
    std::sort(sorted.begin(), sorted.end(), [](const RamRegion& a, const RamRegion& b) { return a.base < b.base; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        const RamRegion& r = sorted[i];
        if (r.size == 0 || r.base % kPage != 0 || r.size % kPage != 0 || r.base + r.size < r.base) {
            *error = "RAM regions must be non-empty and 4 KiB aligned";
            return false;
        }
        if (i > 0 && sorted[i - 1].base + sorted[i - 1].size > r.base) {
            *error = "RAM regions overlap";
            return false;
        }
        // A large calloc comes straight from fresh zero pages, so untouched
        // RAM costs nothing; the engine wants a page-aligned host block.
        void* block = std::calloc(1, r.size + kPage);
        if (!block) {
            *error = "cannot allocate RAM";
            return false;
        }
        ram_blocks_.push_back(block);
        auto aligned = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~uintptr_t{kPage - 1};
        ram_.push_back({r.base, r.size, reinterpret_cast<uint8_t*>(aligned)});
    }
    return true;
}

void SlowCommand::delay(uint32_t position) const {
    if (position == core) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Machine::init(const MachineConfig& config, std::string* error) {
    lockstep_ = config.lockstep;
    reset_address_ = config.reset_address;
    slow_run_ = config.slow_run;
    slow_halt_ = config.slow_halt;
    if (!map_ram(config, error)) return false;
    const RegisterSet* by_kind[2] = {nullptr, nullptr};
    for (uint32_t i = 0; i < config.cores.size(); ++i) {
        CoreModel model{};
        if (!core_model_for_name(config.cores[i], &model)) {
            *error = "unknown core \"" + config.cores[i] + "\"; known cores: " + known_core_names();
            return false;
        }
        int k = model.kind == CoreKind::Arm32 ? 0 : 1;
        if (!by_kind[k]) {
            auto set = std::make_unique<RegisterSet>(register_set_build(model.kind));
            if (!probe_registers(*set, model, error)) return false;
            by_kind[k] = set.get();
            register_sets_.push_back(std::move(set));
        }
        auto core = std::make_unique<Core>(*this, i, config.cores[i], model, *by_kind[k]);
        if (!core->start(error)) return false;
        cores_.push_back(std::move(core));
    }
    return true;
}

bool Machine::read_memory(uint64_t address, uint8_t* out, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        uint64_t at = address + done;
        if (at < address) return false;
        const RamRegion* hit = nullptr;
        for (const RamRegion& r : ram_) {
            if (at >= r.base && at - r.base < r.size) hit = &r;
        }
        if (!hit) return false;
        uint64_t n = std::min(size - done, hit->size - (at - hit->base));
        if (out) std::memcpy(out + done, hit->host + (at - hit->base), n);
        done += n;
    }
    return true;
}

bool Machine::write_memory(uint64_t address, const uint8_t* data, uint64_t size) {
    if (!read_memory(address, nullptr, size)) return false;
    uint64_t done = 0;
    while (done < size) {
        uint64_t at = address + done;
        for (const RamRegion& r : ram_) {
            if (at >= r.base && at - r.base < r.size) {
                uint64_t n = std::min(size - done, r.size - (at - r.base));
                std::memcpy(r.host + (at - r.base), data + done, n);
                done += n;
                break;
            }
        }
    }
    if (size == 0) return true;
    // Code translated before the write would otherwise run on unchanged.
    for (auto& core : cores_) {
        core->on_engine([address, size](uc_struct* engine) { uc_ctl_remove_cache(engine, address, address + size); });
    }
    return true;
}

void Machine::run(uint32_t position) {
    slow_run_.delay(position);
    if (!lockstep_) {
        cores_[position]->run();
        return;
    }
    // A core that stops while the others are still being started must
    // find them all running, so that its stop reaches every one; and a
    // stop already on its way to the others ends first, so that the run
    // starts a machine that has stopped as one (a run in the middle would
    // find some cores still running, about to stop, and start the rest).
    // A stop that begins after the look below belongs before the run: the
    // run starts that core again, and its stop passes nothing on.
    // A stop that never settles (a core that does not halt) keeps the
    // machine from running only for a few rounds of the halt bound.
    for (int round = 1;; ++round) {
        wait_stops_settled(kHaltTimeoutMs);
        std::lock_guard<std::mutex> lock(lockstep_mu_);
        if (stops_in_flight() && round < kSettleRounds) continue;
        cores_[position]->release();
        for (auto& core : cores_) {
            if (!core->held()) core->run();
        }
        return;
    }
}

bool Machine::halt(uint32_t position) {
    slow_halt_.delay(position);
    if (!lockstep_) return cores_[position]->halt(kEventHalt, kHaltTimeoutMs);
    std::vector<Core*> asked;
    {
        std::lock_guard<std::mutex> lock(lockstep_mu_);
        if (coupled()) cores_[position]->hold();
        for (auto& core : cores_) {
            if (core->ask_halt(kEventHalt)) asked.push_back(core.get());
        }
    }
    return wait_halted(asked);
}

bool Machine::wait_halted(const std::vector<Core*>& asked) {
    bool ok = true;
    for (Core* core : asked) ok = core->wait_halted(kHaltTimeoutMs) && ok;
    return ok;
}

bool Machine::stops_in_flight() {
    std::lock_guard<std::mutex> lock(stopping_mu_);
    return stopping_ > 0;
}

void Machine::stop_begins() {
    if (!coupled()) return;
    std::lock_guard<std::mutex> lock(stopping_mu_);
    ++stopping_;
}

void Machine::core_stopped(Core& stopped) {
    if (!coupled()) return;
    std::vector<Core*> asked;
    {
        std::lock_guard<std::mutex> lock(lockstep_mu_);
        // Running again: a run came between its stop and this, and
        // started every core; as in a machine whose cores stop at once,
        // the stop came first and the run took the whole machine on.
        if (!stopped.running()) {
            for (auto& core : cores_) {
                if (core.get() != &stopped && core->ask_halt(kEventLockstep)) asked.push_back(core.get());
            }
        }
    }
    // Waited for outside the lock: a core whose own stop waits for the
    // lock could not stop before it.
    static_cast<void>(wait_halted(asked));
    std::lock_guard<std::mutex> lock(stopping_mu_);
    --stopping_;
    stops_settled_.notify_all();
}

void Machine::wait_stops_settled(int32_t timeout_ms) {
    if (!coupled()) return;
    std::unique_lock<std::mutex> lock(stopping_mu_);
    stops_settled_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return stopping_ == 0; });
}

bool Machine::can_fetch(uint32_t position, uint64_t address) {
    Core* c = core(position);
    if (!c || (c->kind() == CoreKind::Arm32 && address >= (uint64_t{1} << 32))) return false;
    return read_memory(address, nullptr, 1);
}

uint32_t Machine::add_breakpoint(uint32_t position, uint64_t address) {
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(bp_mu_);
        id = next_bp_id_++;
        if (next_bp_id_ == 0) next_bp_id_ = 1;
        bp_owner_.push_back({id, position});
    }
    cores_[position]->add_breakpoint(id, address);
    return id;
}

bool Machine::remove_breakpoint(uint32_t position, uint32_t id) {
    {
        std::lock_guard<std::mutex> lock(bp_mu_);
        auto it = std::find(bp_owner_.begin(), bp_owner_.end(), std::make_pair(id, position));
        if (it == bp_owner_.end()) return false;
        bp_owner_.erase(it);
    }
    return cores_[position]->remove_breakpoint(id);
}

}  // namespace modeld
