#include "dbserv/simbridge/dbcpu_simbridge.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "dbserv/arm/dbarch_arm.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/infint/infint.h"
#include "dbserv/infint/regbuf.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/run_state.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/libcxxutil/ut_qmklog.h"

namespace {

constexpr uint32_t kFirstDaemonOnlyNumber = 5000;
constexpr uint32_t kAarch32RegsBase = 1000;
constexpr uint32_t kDebugFeatures = 4096;
constexpr uint32_t kDebugFeatures2 = 4097;
// The daemon moves registers as 64-bit values, the least significant
// first: one for a register of up to 8 bytes, two for a 16-byte one.
constexpr uint32_t kMaxRegisterValues = 64;

// The values of a register of that many bytes; 0 for one too wide to move.
uint32_t register_values(uint32_t size) {
    const uint32_t values = size == 0 ? 1 : (size + 7) / 8;
    return values <= kMaxRegisterValues ? values : 0;
}

constexpr const char* kRenamed[32] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
    "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30", "x31",
};

void set_pattern(MVALUE& value, uint32_t pattern) {
    std::memset(&value, 0, sizeof value);
    gen_store_le32(value.bytes, pattern);
    value.size = 4;
}

// The daemon groups whose registers the aarch32_regs switch lists under
// their own names.
bool is_aarch32_group(uint32_t group) { return group == 1 || (group >= 7 && group <= 14) || group == 16; }

bool name_less(const cadi_reg_entry& a, const cadi_reg_entry& b) { return gen_strcasecmp(a.name, b.name) < 0; }

// The sorted entry of that name (any letter case), or null.
const cadi_reg_entry* find_entry(const cadi_reg_entry* entries, uint32_t count, const char* name) {
    uint32_t low = 0, high = count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        int order = gen_strcasecmp(entries[mid].name, name);
        if (order == 0) return &entries[mid];
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return nullptr;
}

// Appends to a chain kept with its tail.
struct reg_chain {
    dbreg* head = nullptr;
    dbreg* tail = nullptr;
    void append(dbreg* reg) {
        if (tail) {
            tail->next = reg;
        } else {
            head = reg;
        }
        tail = reg;
    }
    bool has_number(uint32_t number) const {
        for (dbreg* r = head; r; r = r->next_reg()) {
            if (r->number == number) return true;
        }
        return false;
    }
};

dbcpu_simbridge* simbridge_core_of_pid(uint32_t pid) { return dynamic_cast<dbcpu_simbridge*>(FindCoreByPid(pid)); }

uint32_t entry_space(const dbswbp_entry* entry) {
    return entry->space == '?' || entry->space == '_' ? 0u : 1u;
}

// One breakpoint on every core: the id of each core's breakpoint, by the
// core's place in the server's core list.
struct all_core_ids {
    uint32_t count;
    struct {
        uint32_t id;
        uint32_t placed;
    } at[1];
};

all_core_ids* new_all_core_ids(uint32_t count) {
    size_t bytes = sizeof(all_core_ids) + (count ? count - 1 : 0) * sizeof(all_core_ids::at[0]);
    auto* ids = static_cast<all_core_ids*>(gen_calloc_hook(1, static_cast<uint32_t>(bytes)));
    if (ids) ids->count = count;
    return ids;
}

// Clears every breakpoint of ids still placed; answers whether all went.
bool clear_all_core_ids(all_core_ids* ids) {
    bool all = true;
    uint32_t position = 0;
    for (dbcpu* c = FindCoreByPid(1); c && position < ids->count; c = c->next, ++position) {
        if (!ids->at[position].placed) continue;
        auto* core = dynamic_cast<dbcpu_simbridge*>(c);
        if (core && cadi_swbp_clear(core->cadi_core_index, ids->at[position].id) == 0) {
            ids->at[position].placed = 0;
        } else {
            all = false;
        }
    }
    return all;
}

}  // namespace

dbreg_simbridge::dbreg_simbridge(const dbreg& from, uint32_t reg_group, uint32_t reg_index)
    : dbreg(from.name, from.number, from.size, from.flags), group(reg_group), index(reg_index) {}

dbreg_simbridge::dbreg_simbridge(const char* reg_name, uint32_t reg_number, uint32_t reg_size, uint32_t reg_group,
                                 uint32_t reg_index)
    : dbreg(reg_name, reg_number, reg_size, 0), group(reg_group), index(reg_index) {}

const char* simbridge_daemon_rename(const char* arch_name) {
    if (!arch_name || (arch_name[0] != 'r' && arch_name[0] != 'R') || arch_name[1] == 0) return nullptr;
    uint32_t n = 0;
    for (const char* p = arch_name + 1; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 31) return nullptr;
        n = n * 10 + static_cast<uint32_t>(*p - '0');
    }
    // "r05" is not a name of the table.
    if (n > 31 || (arch_name[1] == '0' && arch_name[2] != 0)) return nullptr;
    return kRenamed[n];
}

int32_t simbridge_daemon_space(int32_t space) {
    switch (space) {
    case ' ':
    case '@':
    case 0:
        return 1;
    case '?':
    case '_':
        return 0;
    default:
        return -1;
    }
}

// --- Run state.

namespace {

// The status is asked for on every poll, ten times a second: a daemon
// that keeps failing it the same way is reported a few times, then only
// again once it fails differently or the limiter lets it through.
void report_status_failure(uint32_t result) {
    static LogSpam spam("cadi_status failed", "Stats__cadi_status_failed", 10000, 3);
    static uint32_t last = 0;
    const bool repeated = result == last;
    last = result;
    // The poll goes on with the core taken for running: only the text counts.
    if (spam.shouldLog() || !repeated) static_cast<void>(ServerError("cadi_status failed with %u", result));
}

// In freeze mode the daemon runs every core with any one of them. A core
// whose program has ended is held out of those runs: halted by a halt of
// its own while it is known to be halted, the daemon keeps it halted until
// a run, step or reset of that core. So it stays at its end, executes
// nothing and costs the running cores nothing, and what is written to it
// stays. A new program that waits for the user's run is held the same way
// at its entry.
//
// Without freeze mode the front end runs each core of its own, but a
// daemon that runs its cores together runs every core it does not hold
// with any run. So a run of one core holds out every other core that
// stands (at a stop the front end was told of or can ask for, at its end,
// at a new program's entry), and a run of every core holds out a core
// that waits in a system call for the front end, one whose program has
// ended, and one that ran when the group run began and was found stopped
// by the run's own look at the cores: the front end has not been told of
// that stop yet. No core is run on past a call or a breakpoint nobody has
// looked at.
//
// A held core that has a program to run again (loaded and taken in since,
// its call completed, its own run asked) is let go by addressing the run
// to it. The cores to address the run to: the ones let go, or the one
// asked for.
struct group_run_state {
    bool active = false;
    std::set<const dbcpu*> running;
};
group_run_state g_group_run;

bool must_stand(const dbcpu_simbridge* core, const dbcpu_simbridge* asked, bool freeze) {
    if (core == asked) return false;
    if (freeze) return ProgramEnded(core->process) || NewProgramWaits(core->process);
    const int32_t status = core->process && core->process->status ? core->process->status->status : StatNil;
    if (status == StatNil || status == StatRunning) return false;
    if (!g_group_run.active) return true;
    return ProgramEnded(core->process) || status == StatSysCall || g_group_run.running.count(core) != 0;
}

std::vector<dbcpu_simbridge*> cores_to_run(dbcpu_simbridge* asked) {
    std::vector<dbcpu_simbridge*> addressed;
    dbserv* server = g_dbserv;
    const bool freeze = server && server->coherent_probe_status;
    const bool together = freeze || CoresRunWithoutFreeze();
    for (dbcpu* c = together ? server->core_list : nullptr; c; c = c->next) {
        auto* core = dynamic_cast<dbcpu_simbridge*>(c);
        if (!core) continue;
        const bool stands = must_stand(core, asked, freeze);
        if (stands && !core->held_at_daemon) {
            // A core that runs has left its stop already: nothing to hold.
            if (core->halted_now() && cadi_halt(core->cadi_core_index) == 0) core->held_at_daemon = true;
        } else if (!stands && core->held_at_daemon) {
            addressed.push_back(core);
        }
    }
    if (addressed.empty()) addressed.push_back(asked);
    return addressed;
}

// A held core let go by a step of its own: the daemon releases a core
// that it steps, and the one instruction is the one a run would execute
// first in any case (a run executes the instruction its core stands on
// before anything can stop it). The step's own event is taken in here,
// or the core's next stop would be taken for a step. A core that runs
// already is held no more: it has nothing to let go.
dberr let_go_by_step(dbcpu_simbridge* core) {
    if (core->halted_now()) {
        if (const uint32_t result = cadi_singlestep(core->cadi_core_index, 0); result != 0)
            return ServerError("cadi_singlestep failed with %u", result);
        uint32_t run_state = 0;
        uint32_t stop_word = 0;
        uint32_t event_word = 0;
        cadi_fault fault;
        if (const uint32_t result = cadi_status(core->cadi_core_index, &run_state, &stop_word, &event_word, &fault);
            result != 0)
            return ServerError("cadi_status failed with %u", result);
    }
    core->held_at_daemon = false;
    core->forget_stop();
    return dberr_none;
}

// Without freeze mode, a daemon that runs its cores together starts again
// with any run every core it does not hold, also one that stopped a moment
// before at a breakpoint or a call's entry that nobody has looked at yet:
// the run takes it on past that stop, and a call's line is lost. The
// request layer's look at the cores before a run cannot close that gap (a
// running core can stop right after it), so the run first stops the cores
// that run: a halt of one of them stops them all and holds that one. Then
// every core that ran is looked at. Where each stands only because of the
// halt, those stops are the run's own: they are forgotten, and the cores
// run on with the run (the held one let go by it). A core that stopped on
// its own (at a breakpoint or a call's entry, or unable to execute) has a
// stop nobody has seen: the request layer takes in every stop found, as
// its look before a run does, and the run holds out what must stand.
void pause_before_run(dbcpu_simbridge* asked) {
    if (!g_dbserv || !CoresRunWithoutFreeze()) return;
    std::vector<dbcpu_simbridge*> ran;
    for (dbcpu* c = g_dbserv->core_list; c; c = c->next) {
        auto* core = dynamic_cast<dbcpu_simbridge*>(c);
        // Only a core whose status says it runs can be running: an ended
        // program's core, a stopped one and one waiting at its entry stand.
        if (!core || core == asked || core->held_at_daemon || !core->process || !core->process->status ||
            core->process->status->status != StatRunning)
            continue;
        ran.push_back(core);
    }
    if (ran.empty()) return;
    bool paused = false;
    for (dbcpu_simbridge* core : ran) {
        if (core->halted_now()) continue;
        // A halt the daemon refuses leaves the run as it was without it.
        if (cadi_halt(core->cadi_core_index) != 0) return;
        // The daemon holds a core only when its halt meets a stop that we
        // have looked at: a core that reached a breakpoint or a call's
        // entry just before the halt came is stopped but not held, and the
        // run would start it again from there. Its stop is looked at, and
        // the halt repeated, so that it is held whichever came first.
        if (!core->halted_now() || cadi_halt(core->cadi_core_index) != 0) return;
        core->held_at_daemon = true;
        paused = true;
        break;
    }
    // With no core running, each one's stop came before the run.
    bool own_stop = !paused;
    for (dbcpu_simbridge* core : ran) {
        if (own_stop) break;
        if (!core->halted_now()) continue;
        infint pc;
        own_stop = core->latched_stop_word != 0 || core->latched_unable_to_execute || core->stopped_at_expected_pc(&pc);
    }
    if (own_stop) {
        dbserv_requests().take_in_unseen_stops(asked);
        return;
    }
    for (dbcpu_simbridge* core : ran) core->forget_stop();
}

}  // namespace

void simbridge_begin_group_run() {
    g_group_run.active = true;
    for (const dbcpu* c = g_dbserv ? g_dbserv->core_list : nullptr; c; c = c->next) {
        if (c->process && c->process->status && c->process->status->status == StatRunning) g_group_run.running.insert(c);
    }
}

bool simbridge_core_stands(const dbcpu* core) {
    const auto* simbridge_core = dynamic_cast<const dbcpu_simbridge*>(core);
    return simbridge_core && must_stand(simbridge_core, nullptr, g_dbserv && g_dbserv->coherent_probe_status);
}

// The next group run looks at the cores anew: a core that ran at this
// one and has since stopped where the front end was told moves with it.
void simbridge_end_group_run() {
    g_group_run.active = false;
    g_group_run.running.clear();
}

dberr dbcpu_simbridge::target_reset(int32_t mode) {
    if (cadi_reset(cadi_core_index, 0) != 0) return dberr_failure;
    held_at_daemon = false;  // the daemon lets a core go that it resets
    // The daemon's reset leaves the core halted; reset-and-run runs it.
    return mode == SIMBRIDGE_RESET_AND_RUN ? target_run(0) : dberr_none;
}

int32_t dbcpu_simbridge::is_halted() {
    // A core seen halted stays halted, with the same stop word and no new
    // event, until a core is run, stepped or reset: another look would
    // tell nothing new and costs an exchange with the daemon.
    const uint64_t generation = cadi_run_generation();
    if (halted_at_last_look && looked_generation == generation) {
        run_state_error = 0;
        stop_word = looked_stop_word;
        event_word = 0;
        if (latched_stop_word == 0) latched_stop_word = stop_word;
        if (latched_halted == 0) latched_halted = 1;
        return 1;
    }
    uint32_t run_state = 0;
    cadi_fault fault;
    uint32_t result = cadi_status(cadi_core_index, &run_state, &stop_word, &event_word, &fault);
    looked_generation = generation;
    looked_stop_word = stop_word;
    run_state_error = result;
    if (result != 0) {
        // Nothing of a failed reply is trusted; the core is not taken for
        // halted, which would report a stop that never happened.
        stop_word = 0;
        event_word = 0;
        halted_at_last_look = false;
        report_status_failure(result);
        return 0;
    }
    halted_at_last_look = run_state == 2;
    if (fault.present) {
        // Told once by the daemon; a core that waits for a halt after it
        // (its partners still run) is told of at once, not at its stop. A
        // core without a program of its own (one that runs along with the
        // others in freeze mode) runs whatever memory holds: that it
        // cannot is no news to the user.
        latched_unable_to_execute = true;
        if (process && process->program_name) {
            static_cast<void>(ServerNotice("Core %u (pid %u) could not execute at 0x%08llx: %s", core_number,
                                           process->pid, static_cast<unsigned long long>(fault.address),
                                           fault.reason));
        }
    }
    if (latched_event_word == 0) latched_event_word = event_word;
    if (latched_stop_word == 0) latched_stop_word = stop_word;
    if (latched_halted == 0) latched_halted = run_state == 2;
    return run_state == 2;
}

bool dbcpu_simbridge::stopped_at_expected_pc(infint* pc) {
    if (process && process->syscall_bp_address == DBPROCESS_NO_ADDRESS && process->status &&
        process->status->status != StatExecBreak) {
        return false;
    }
    return dbcpu::stopped_at_expected_pc(pc);
}

bool dbcpu_simbridge::is_running() { return (is_halted() & 0xff) == 0; }
bool dbcpu_simbridge::halted_now() { return (is_halted() & 0xff) != 0; }

dberr dbcpu_simbridge::target_halt() {
    uint32_t result = cadi_halt(cadi_core_index);
    return result != 0 ? ServerError("cadi_halt failed with %u", result) : dberr_none;
}

// One daemon run for the whole target. The daemon runs every core it
// does not hold with any run, and a run starts again a target that has
// stopped meanwhile: a second run, made to let a second held core go,
// would run the cores on from a stop that nobody had looked at yet (a
// breakpoint, a console call, whose line would be lost). So every held
// core but one is let go by a step, and one run, addressed to the last,
// starts them all.
dberr dbcpu_simbridge::target_run(int32_t) {
    pause_before_run(this);
    const std::vector<dbcpu_simbridge*> cores = cores_to_run(this);
    for (size_t i = 0; i + 1 < cores.size(); ++i) {
        if (const dberr answer = let_go_by_step(cores[i]); answer != dberr_none) return answer;
    }
    dbcpu_simbridge* last = cores.back();
    if (const uint32_t result = cadi_run(last->cadi_core_index); result != 0)
        return ServerError("cadi_run failed with %u", result);
    last->held_at_daemon = false;
    last->forget_stop();
    forget_stop();
    return dberr_none;
}

bool dbcpu_simbridge::load_hook_b() {
    forget_stop();
    return dbcpu::load_hook_b();
}

void dbcpu_simbridge::forget_stop() {
    stop_unsent = false;
    latched_unable_to_execute = false;
    latched_event_word = 0;
    latched_stop_word = 0;
    latched_halted = 0;
}

dberr dbcpu_simbridge::target_singlestep() {
    uint32_t result = cadi_singlestep(cadi_core_index, 0);
    if (result != 0) return ServerError("cadi_singlestep failed with %u", result);
    held_at_daemon = false;  // the daemon lets a core go that it steps
    // The step leaves the place the latches describe, a breakpoint's stop
    // word among them, just as a run does.
    forget_stop();
    return dberr_none;
}

// --- Memory.

dberr dbcpu_simbridge::target_memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                            uint8_t* buffer) {
    int32_t daemon_space = simbridge_daemon_space(space);
    if (daemon_space < 0) return ServerError("MEMORY READ: unsupported memory space %d.", space);
    uint64_t at = address + static_cast<uint64_t>(static_cast<int64_t>(g_simbridge.voffset));
    const uint8_t unit = static_cast<uint8_t>(width ? width : 1);
    uint32_t taken = 0;
    uint32_t result =
        cadi_mem_read(cadi_core_index, static_cast<uint32_t>(daemon_space), at, count, unit, buffer, &taken);
    if (result != 0) return ServerError("cadi_mem_read failed with %u", result);
    // A daemon that sent less than the block leaves the rest zero, never
    // what the buffer held before (callers hand out unfilled buffers).
    const uint64_t block = uint64_t{count} * unit;
    if (taken < block) std::memset(buffer + taken, 0, block - taken);
    return dberr_none;
}

dberr dbcpu_simbridge::target_memory_write(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                                             const uint8_t* data) {
    int32_t daemon_space = simbridge_daemon_space(space);
    if (daemon_space < 0) return ServerError("MEMORY WRITE: unsupported memory space %d.", space);
    uint64_t at = address + static_cast<uint64_t>(static_cast<int64_t>(g_simbridge.voffset));
    uint32_t result = cadi_mem_write(cadi_core_index, static_cast<uint32_t>(daemon_space), at, count,
                                     static_cast<uint8_t>(width ? width : 1), data);
    return result != 0 ? ServerError("cadi_mem_write failed with %u", result) : dberr_none;
}

// --- Registers.

dberr dbcpu_simbridge::target_register_read(dbreg* reg, regbuf* value) {
    auto* r = dynamic_cast<dbreg_simbridge*>(reg);
    if (!r) return dberr_reg_unavailable;
    const uint32_t wanted = register_values(r->size);
    if (wanted == 0) return dberr_not_supported;
    uint64_t words[kMaxRegisterValues] = {};
    uint32_t count = wanted;
    uint32_t result = cadi_reg_read(cadi_core_index, r->group, r->index, &count, words);
    if (result != 0) {
        cadi_message("Error reading register %u in group %u.", r->index, r->group);
        return dberr_failure;
    }
    if (count == 0) {
        cadi_message("Error no register read (%u in group %u).", r->index, r->group);
        return dberr_failure;
    }
    // Part of a register is no value of it: the rest would show as zero.
    if (count < wanted) {
        cadi_message("Error short register read (%u of %u values of %u in group %u).", count, wanted, r->index,
                     r->group);
        return dberr_failure;
    }
    if (!value || (value->length && !value->data)) return dberr_bad_arg;
    value->byte_order = REGBUF_LSB_FIRST;
    for (uint32_t n = 0; n < value->length; ++n) {
        value->data[n] = n / 8 < wanted ? static_cast<uint8_t>(words[n / 8] >> (8 * (n % 8))) : 0;
    }
    return dberr_none;
}

dberr dbcpu_simbridge::target_register_write(dbreg* reg, const regbuf* value) {
    auto* r = dynamic_cast<dbreg_simbridge*>(reg);
    if (!r || is_pseudo_register(r->number)) return dberr_reg_unavailable;
    const uint32_t count = register_values(r->size);
    if (count == 0) return dberr_not_supported;
    if (!value || (value->length && !value->data)) return dberr_bad_arg;
    // Every byte of the register, least significant first; bytes the value
    // does not reach are zero.
    uint64_t words[kMaxRegisterValues] = {};
    for (uint32_t n = 0; n < value->length && n / 8 < count; ++n) {
        const uint8_t byte =
            value->byte_order == REGBUF_MSB_FIRST ? value->data[value->length - 1 - n] : value->data[n];
        words[n / 8] |= static_cast<uint64_t>(byte) << (8 * (n % 8));
    }
    return cadi_reg_write(cadi_core_index, r->group, r->index, count, words) != 0 ? dberr_failure : dberr_none;
}

namespace {

// Register ids from the daemon with their names, released together.
struct reg_id_list {
    cadi_reg_entry* entries = nullptr;
    uint32_t count = 0;

    reg_id_list() = default;
    reg_id_list(const reg_id_list&) = delete;
    reg_id_list& operator=(const reg_id_list&) = delete;
    ~reg_id_list() { cadi_free_reg_ids(entries, count); }
};

}  // namespace

dberr dbcpu_simbridge::build_daemon_registers() {
    // This core's own register groups: the cores of a mixed target differ.
    uint32_t groups = cadi_core_index < g_simbridge.cpu_count ? g_simbridge.cpus[cadi_core_index].register_groups : 0;
    reg_id_list ids;
    for (uint32_t g = 0; g < groups; ++g) {
        reg_id_list some;
        uint32_t result = cadi_reg_ids(cadi_core_index, g, &some.entries, &some.count);
        if (result != 0) {
            cadi_message("Error retrieving register ids in group %u with error %u.", g, result);
            return dberr_failure;
        }
        if (some.count == 0) continue;
        auto* grown = static_cast<cadi_reg_entry*>(
            gen_realloc_hook(ids.entries, static_cast<uint32_t>((ids.count + some.count) * sizeof(cadi_reg_entry))));
        if (!grown) {
            cadi_message("Error reallocing group %u", g);
            return dberr_failure;
        }
        ids.entries = grown;
        std::memcpy(ids.entries + ids.count, some.entries, some.count * sizeof(cadi_reg_entry));
        ids.count += some.count;
        // The names now belong to ids: only the array goes.
        gen_free_and_clear(&some.entries);
        some.count = 0;
    }
    cadi_reg_entry* const all = ids.entries;
    const uint32_t total = ids.count;
    GenOwnedPtr<uint8_t[]> visited(static_cast<uint8_t*>(gen_calloc_hook(total ? total : 1, 1)));
    if (!visited) {
        cadi_message("Error allocating cadi_reg_visit.");
        return dberr_failure;
    }
    std::stable_sort(all, all + total, name_less);
    // The architecture's rN are the daemon's xN on 64-bit cores only.
    bool renames = is_64bit();

    reg_chain list;
    for (dbreg* r = register_list; r; r = r->next_reg()) {
        const char* daemon_name = renames ? simbridge_daemon_rename(r->name) : nullptr;
        if (!daemon_name) daemon_name = r->name;
        if (const cadi_reg_entry* e = find_entry(all, total, daemon_name)) {
            list.append(new dbreg_simbridge(*r, e->group, e->index));
            visited[e - all] = 1;
            continue;
        }
        bool matched = false;
        for (dbreg_alias* a = alias_list; a && !matched; a = a->next_alias()) {
            if (gen_strcasecmp(a->name, r->name) != 0) continue;
            if (const cadi_reg_entry* e = find_entry(all, total, a->target_name)) {
                list.append(new dbreg_simbridge(*r, e->group, e->index));
                matched = true;
            }
        }
        // Registers the core serves itself stay, though the daemon lacks them.
        if (!matched && is_pseudo_register(r->number)) list.append(new dbreg_simbridge(*r, 0, 0));
    }
    if (DebugSwitchOn(SW_AARCH32_REGS)) {
        for (uint32_t i = 0; i < total; ++i) {
            if (!is_aarch32_group(all[i].group)) continue;
            visited[i] = 1;
            uint32_t number = all[i].index + kAarch32RegsBase;
            // Indices repeat across groups and may meet a table number.
            if (list.has_number(number)) {
                cadi_message("Register %s of group %u would take number %u, which is taken; left out.", all[i].name,
                             all[i].group, number);
                continue;
            }
            list.append(new dbreg_simbridge(all[i].name, number, all[i].width, all[i].group, all[i].index));
        }
    }
    uint32_t next_number = kFirstDaemonOnlyNumber;
    for (uint32_t i = 0; i < total; ++i) {
        if (visited[i] || (renames && simbridge_daemon_rename(all[i].name))) continue;
        list.append(new dbreg_simbridge(all[i].name, next_number++, all[i].width, all[i].group, all[i].index));
    }
    delete register_list;
    register_list = list.head;
    return dberr_none;
}

// --- Set-up.

dberr dbcpu_simbridge::init_common() {
    if (build_daemon_registers() != dberr_none) return dberr_failure;
    hash_registers();
    if (g_simbridge.use_hwbps) {
        SetSwbpHooks(cadi_swbp_place, cadi_swbp_remove, cadi_swbp_discard);
    } else if (uses_vector_catch()) {
        uint32_t id = 0;
        if (cadi_swbp_set(cadi_core_index, 1, SIMBRIDGE_SWBP_VECTOR, &id) != 0) {
            return ServerError("Cannot set breakpoint on software breakpoint vector.\n");
        }
        vector_bp_id = id;
        vector_bp_set = true;
    }
    const char* daemon_name = cadi_core_index < g_simbridge.cpu_count ? g_simbridge.cpus[cadi_core_index].name : "";
    const simbridge_cpu_type* row = cadi_find_cpu_type(daemon_name);
    char* shown = row ? gen_strdup(row->display_name) : gen_asprintf("Unknown CPU: %s", daemon_name);
    if (!shown) {
        cadi_message("Error copying name %s\n", daemon_name);
        return dberr_failure;
    }
    gen_replace_owned(&display_name, shown);
    if (g_simbridge.aarch32) {
        dberr result = register_write_infint("CPSR", infint(uint32_t{0x1d0}));
        if (result != dberr_none) return ServerError("Write of 0x%x to CPSR failed: %s", 0x1d0u, dberr_name(result));
    }
    return dberr_none;
}

dberr dbcpu_simbridge::cleanup_after_stop() { return dbcpu::cleanup_after_stop(); }

rc_group_action* dbcpu_simbridge::post_syscall_action() {
    // This back end never sets one; a set one is handed out once.
    rc_group_action* action = post_action;
    post_action = nullptr;
    has_post_syscall = false;
    return action;
}

bool dbcpu_simbridge::uses_vector_catch() const {
    // The vector at 0x200 and the ELR it leaves are the 64-bit cores'.
    return !g_simbridge.use_hwbps && !g_simbridge.no_swbp_vector && is_64bit();
}

dberr dbcpu_simbridge::return_from_vector() {
    infint elr;
    dberr result = register_read_infint("ELR", &elr);
    if (result != dberr_none) return ServerError("ELR read failed: %s", dberr_name(result));
    result = register_write_infint("PC", elr);
    if (result != dberr_none) return ServerError("Write of ELR to PC failed: %s", dberr_name(result));
    return dberr_none;
}

dberr dbcpu_simbridge::init_with(dbarch* arch, uint32_t breakpoint_pattern) {
    delete architecture;
    architecture = arch;
    dbreg* regs = nullptr;
    dbreg_alias* aliases = nullptr;
    const dberr result = architecture->build_registers(this, &regs, &aliases);
    if (result != dberr_none) {
        delete regs;
        delete aliases;
        return result;
    }
    // The lists of an earlier set-up go, and with them their look-up
    // tables, which init_common builds again.
    set_register_lists(nullptr, nullptr);
    register_list = regs;
    alias_list = aliases;
    set_pattern(breakpoint_instruction, breakpoint_pattern);
    byte_order = DB_LITTLE_ENDIAN;
    return init_common();
}

dberr dbcpu_simbridge_arm::init_core() { return init_with(new dbarch_arm(), 0xdededede); }

dberr dbcpu_simbridge_arm64::init_core() {
    debug_features_read = false;
    debug_features[0] = debug_features[1] = 0;
    return init_with(new dbarch_arm64(), 0xd4400000);  // HLT #0
}

dberr dbcpu_simbridge_arm64::fill_debug_features() {
    if (debug_features_read) return dberr_none;
    infint dfr0, pfr0;
    uint32_t pmcr = 0;
    if (register_read_infint("ID_AA64DFR0_EL1", &dfr0) != dberr_none ||
        register_read_infint("ID_AA64PFR0_EL1", &pfr0) != dberr_none ||
        register_read_u32("pmcr_el0", &pmcr) != dberr_none) {
        return dberr_failure;
    }
    uint64_t d = dfr0.getLow(), p = pfr0.getLow();
    auto field = [](uint64_t v, int at) { return static_cast<uint32_t>((v >> at) & 0xf); };
    uint32_t packed = field(d, 12) | field(d, 20) << 4;
    packed |= (field(p, 8) != 0) << 8 | (field(p, 12) != 0) << 9 | (field(p, 24) != 0) << 10;
    packed |= ((pmcr >> 11) & 0x1f) << 12;
    packed |= (field(p, 4) != 2) << 17 | (field(p, 8) != 2) << 18 | (field(p, 12) != 2) << 19;
    debug_features[0] = packed;
    debug_features[1] = 0;
    debug_features_read = true;
    return dberr_none;
}

bool dbcpu_simbridge_arm64::is_pseudo_register(uint32_t number) const {
    return number == kDebugFeatures || number == kDebugFeatures2;
}

dberr dbcpu_simbridge_arm64::target_register_read(dbreg* reg, regbuf* value) {
    if (!is_pseudo_register(reg->number)) {
        return dbcpu_simbridge::target_register_read(reg, value);
    }
    if (fill_debug_features() != dberr_none) return dberr_failure;
    uint8_t bytes[8] = {};
    gen_store_le32(bytes, debug_features[reg->number - kDebugFeatures]);
    regbuf_set_bytes(value, bytes);
    return dberr_none;
}

// --- Breakpoints planted by the daemon.

int32_t cadi_swbp_place(dbswbp_table* table, dbswbp_entry* entry, int32_t) {
    uint32_t space = entry_space(entry);
    if (!g_simbridge.all_core_breakpoints) {
        dbcpu_simbridge* core = simbridge_core_of_pid(table->pid);
        uint32_t id = 0;
        if (!core) return 0;
        // The daemon refuses a breakpoint where the core can execute
        // nothing (no memory there): say so, rather than a bare failure.
        if (const uint32_t result = cadi_swbp_set(core->cadi_core_index, space, entry->address, &id); result != 0) {
            static_cast<void>(ServerError("the model daemon refused a breakpoint at 0x%08llx%s (error %u)",
                                          static_cast<unsigned long long>(entry->address),
                                          result == CADI_STATUS_NO_MEMORY ? ": the address is outside the core's memory"
                                                                          : "",
                                          result));
            return 0;
        }
        gen_store_le32(entry->saved.bytes, id);
        return 1;
    }
    GenOwnedPtr<all_core_ids> ids(new_all_core_ids(g_simbridge.cpu_count));
    if (!ids) {
        cadi_message("cadi_swbp_place: unable to allocate breakpoint id array");
        return 0;
    }
    uint32_t position = 0;
    bool ok = true;
    for (dbcpu* c = FindCoreByPid(1); c && position < ids->count; c = c->next, ++position) {
        auto* core = dynamic_cast<dbcpu_simbridge*>(c);
        uint32_t id = 0;
        if (!core || cadi_swbp_set(core->cadi_core_index, space, entry->address, &id) != 0) {
            ok = false;
            break;
        }
        ids->at[position] = {id, 1};
    }
    if (!ok) {
        // All or nothing: take out what the other cores got.
        clear_all_core_ids(ids.get());
        return 0;
    }
    entry->hook_data = ids.release();
    return 1;
}

int32_t cadi_swbp_remove(dbswbp_table* table, dbswbp_entry* entry, int32_t) {
    if (!g_simbridge.all_core_breakpoints) {
        dbcpu_simbridge* core = simbridge_core_of_pid(table->pid);
        return core && cadi_swbp_clear(core->cadi_core_index, gen_load_le32(entry->saved.bytes)) == 0 ? 1 : 0;
    }
    auto* ids = static_cast<all_core_ids*>(entry->hook_data);
    if (!ids) return 0;
    // The ids of cores whose breakpoint stays are kept for a later try.
    if (!clear_all_core_ids(ids)) return 0;
    gen_free_and_clear(&entry->hook_data);
    return 1;
}

int32_t cadi_swbp_discard(dbswbp_table* table, dbswbp_entry* entry) { return cadi_swbp_remove(table, entry, 0); }
