// A core's run, step and reset, block fill and copy, software breakpoints
// with the choice of table, memory regions, the clean-up at shutdown, the
// system-call stop test and the run-time clock.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/dbcore/run_control_observer.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/os/os_time.h"

namespace {

// The pattern buffer's size in bytes. block_fill accepts only unit sizes that divide it, so a
// chunk always ends on a whole unit.
constexpr uint32_t kFillChunk = 4096;
// The most bytes a block copy holds at a time.
constexpr uint64_t kCopyChunk = 64 * 1024;
// The value of syscall_bp_address that stands for no breakpoint set: cleanup_after_stop then has
// none to take out.
constexpr uint64_t kNoAddress = ~static_cast<uint64_t>(0);

// A core without a process answers 0, so hooks and breakpoint owners get a number in either case.
int32_t pid_of(const dbcpu* core) { return core->process ? static_cast<int32_t>(core->process->pid) : 0; }

}  // namespace

// The clock is monotonic, so the difference taken in run_time does not jump when the host's wall
// clock is set.
uint64_t HostClockMs() { return static_cast<uint64_t>(os_monotonic_ms()); }

// Every core's register cache is cleared before the tests that skip a core, so a skipped core also
// reads its registers afresh. The reset core itself is never passed over as standing apart, only
// as running. Without a server nothing happens.
void RefreshAllCoreStatus(const dbcpu* reset_core) {
    dbserv* server = g_dbserv;
    if (!server) return;
    // Without a run control nothing tells which programs wait or ended:
    // every core is refreshed.
    run_control_observer* run_control = dbserv_run_control();
    // Nothing between here and end_core_loop returns early; an exit added to the loop body would
    // leave the core loop open.
    server->begin_halt_all();
    server->begin_core_loop();
    for (dbcpu* core = server->core_list; core; core = core->next) {
        dbreg_cache_clear(&core->register_cache);
        const int32_t status = core->process && core->process->status ? core->process->status->status : StatNil;
        // Another core's end stays its end, and a program loaded on it and not
        // run since stays ready at its entry: the reset is not theirs.
        if (core != reset_core && run_control && run_control->stands_apart_from_reset(*core)) continue;
        // A core that runs (the one reset and run, and with a target that
        // runs its cores together every core) is left to the stop analysis
        // of its run: taken here as plainly halted, a stop at a system-call
        // entry would never be served, and a core halted with it would let
        // the target run on past that call.
        if (status == StatRunning) continue;
        // The base always succeeds; a back end's failure leaves the status as it was.
        static_cast<void>(core->update_stop_status());
        // The status is read again here rather than taken from the local copy, because
        // update_stop_status may just have changed it and the front end must get the new value.
        if (server->async_status && core->process && core->process->status) {
            dbserv_requests().send_status_change(core->process->pid, core->process->status->status);
        }
    }
    server->end_core_loop();
}

// Register writes still held back go out before the reset. If the target refuses it, neither the
// status refresh nor the hook takes place. The hook gets the pid of the server's current core,
// which can be another core than the one reset.
dberr dbcpu::reset(int32_t mode) {
    CloseAtomicRegisterWrites(g_dbserv);
    const dberr answer = target_reset(mode);
    if (answer != dberr_none) return answer;
    RefreshAllCoreStatus(this);
    dbcpu* current = g_dbserv && g_dbserv->current_core ? g_dbserv->current_core : this;
    dbserv_fire_hooks(pid_of(current), DBHOOK_RESET);
    return dberr_none;
}

// A step is made in one of two ways. With bpstep set, a temporary breakpoint goes to the next pc
// and the core runs up to it; otherwise the target steps by itself, with interrupts masked around
// the step if stepint is set. bpstep is tested first, so stepint has no effect on that path.
dberr dbcpu::singlestep() {
    // Register words answered as written are in the target before it moves.
    CloseAtomicRegisterWrites(g_dbserv);
    if (bpstep) {
        DbLog(g_dbserv, DBLOG_CPU, "core %d: bpstep\n", core_number);
        infint pc;
        dberr answer = register_read_infint("pc", &pc);
        if (answer != dberr_none) return answer;
        if (!architecture) return dberr_unimplemented;
        uint64_t next = 0;
        answer = architecture->next_pc(pc.getLow(), &next);
        if (answer != dberr_none) return answer;
        // The last argument must match the one in remove_bpstep_breakpoint, since it decides the
        // owner the breakpoint is booked under. The address is recorded only after the set
        // succeeded, so the removal never tries one that was not placed.
        if (swbp_set(default_code_space(), next, nullptr, 3) != dberr_none) return dberr_failure;
        bpstep_breakpoint = next;
        bpstep_breakpoint_set = true;
        // run fires the run-or-step hook and clears the register cache, so this path does neither
        // itself.
        return run(1);
    }
    if (stepint) {
        if (!architecture) return dberr_unimplemented;
        const dberr answer = architecture->mask_interrupts();
        if (answer != dberr_none) return answer;
    }
    DbLog(g_dbserv, DBLOG_CPU, "core %d: singlestep\n", core_number);
    // This comes after the masking of interrupts, so that anything cached up to that point is
    // dropped before the registers change.
    dbreg_cache_clear(&register_cache);
    dbserv_fire_hooks(pid_of(this), DBHOOK_RUN_OR_STEP);
    dberr answer = target_singlestep();
    if (answer == dberr_none && stepint) answer = architecture->restore_interrupts();
    return answer;
}

// Having no temporary breakpoint counts as success, so this may be called after any stop. The flag
// goes down before the removal, so a removal that fails is not tried a second time.
dberr dbcpu::remove_bpstep_breakpoint() {
    if (!bpstep_breakpoint_set) return dberr_none;
    bpstep_breakpoint_set = false;
    return swbp_remove(default_code_space(), bpstep_breakpoint, 3);
}

// The hook fires before the core starts, even if run_core then fails. The register cache is
// cleared whatever the answer, since a failed run may still have moved the core.
dberr dbcpu::run(int32_t flag) {
    DbLog(g_dbserv, DBLOG_CPU, "core %d: run\n", core_number);
    CloseAtomicRegisterWrites(g_dbserv);
    dbserv_fire_hooks(pid_of(this), DBHOOK_RUN_OR_STEP);
    const dberr answer = run_core(flag);
    dbreg_cache_clear(&register_cache);
    return answer;
}

// The start address alone chooses the call: 0xffffffff still goes to the 32-bit one, 0x100000000
// to the 64-bit one. count is in units of width, not in bytes.
dberr dbcpu::write_memory_at(int32_t space, uint64_t address, uint32_t count, uint32_t width,
                               const uint8_t* data) {
    if (address <= 0xffffffffu) return target_memory_write(space, static_cast<uint32_t>(address), count, width, data);
    return target_memory_write64(space, address, count, width, data);
}

dberr dbcpu::read_memory_at(int32_t space, uint64_t address, uint32_t count, uint32_t width, uint8_t* buffer) {
    if (address <= 0xffffffffu) return target_memory_read(space, static_cast<uint32_t>(address), count, width, buffer);
    return target_memory_read64(space, address, count, width, buffer);
}

// The pattern is repeated through one buffer, which is then written as often as needed. With a
// unit of 4 a chunk holds 1024 units, so a count of 2500 becomes writes of 1024, 1024 and 452
// units. A failure returns at once and leaves the earlier chunks written.
dberr dbcpu::block_fill(int32_t space, uint64_t address, uint32_t count, uint32_t width, const uint8_t* pattern) {
    const uint32_t unit = width & 0xffu;
    // Only the low byte of width counts, so 0x100 gives a unit of 0 and is refused before it could
    // divide. What passes is a power of two from 1 to 128; a unit of 3 fails because 4096 % 3 is
    // 1.
    if (unit == 0 || kFillChunk % unit != 0) return dberr_not_supported;
    if (!pattern) return dberr_bad_arg;
    uint8_t buffer[kFillChunk];
    for (uint32_t at = 0; at < kFillChunk; at += unit) std::memcpy(buffer + at, pattern, unit);
    const uint32_t per_chunk = kFillChunk / unit;
    while (count > 0) {
        const uint32_t units = std::min(count, per_chunk);
        dberr answer = write_memory_at(space, address, units, unit, buffer);
        if (answer != dberr_none) return answer;
        // The address moves on by a full chunk even after a short write, which is harmless because
        // a short write is the last one.
        address += kFillChunk;
        count -= units;
    }
    return dberr_none;
}

// Each chunk is read whole into the buffer before it is written, so an overlap within one chunk
// does no harm; only the order of the chunks matters. A failure leaves the chunks already copied
// in place.
dberr dbcpu::block_copy(int32_t source_space, uint64_t source, int32_t destination_space, uint64_t destination,
                          uint32_t count, uint32_t width) {
    // The product is formed in 64 bits so that the limit below sees an overflow: a count of
    // 0x40000000 with width 4 gives 0x100000000 and is refused instead of wrapping to 0.
    const uint64_t total = static_cast<uint64_t>(count) * width;
    if (width == 0 || width > kCopyChunk || total > 0xffffffffu) return dberr_bad_arg;
    if (total == 0) return dberr_none;
    // Rounded down to whole units: width 3 gives 21845 units, or 65535 bytes. The check of width
    // above keeps this from being 0, which would make the loop endless.
    const uint32_t chunk_units = static_cast<uint32_t>(kCopyChunk / width);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(total, uint64_t{chunk_units} * width)));
    // A destination above an overlapping source is copied from the end, so
    // that no byte is overwritten before it was read.
    const bool backwards = source_space == destination_space && destination > source && destination - source < total;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t units = std::min(count - done, chunk_units);
        // Backwards, the chunks are counted down from the end. With 150000 units of width 1 the
        // first units are 84464, 18928 and 0, and the last chunk holds the remaining 18928.
        const uint64_t first = backwards ? count - done - units : done;
        const uint64_t offset = first * width;
        dberr answer = read_memory_at(source_space, source + offset, units, width, buffer.data());
        if (answer == dberr_none) answer = write_memory_at(destination_space, destination + offset, units, width, buffer.data());
        if (answer != dberr_none) return answer;
        done += units;
    }
    return dberr_none;
}

// An address outside the core's regions belongs to the process's table. Inside a region, that
// region's table is taken if it holds a live breakpoint there; failing that, the table of another
// region of the same item that holds it, with *address moved to match; failing that, the region's
// own table, where a new breakpoint then goes. The answer is 1 only for a null argument: 0 can
// come with a null *table, so callers must test the table.
int32_t SwbpTableForAddress(dbcpu* core, int32_t space, uint64_t* address, dbswbp_table** table) {
    if (!core || !address || !table) return 1;
    dbregion* region = core->find_region(space, *address);
    if (!region) {
        *table = core->process ? core->process->swbp_table : nullptr;
        return 0;
    }
    // An entry whose refcount is 0 does not count as a breakpoint, and space and address must
    // match exactly whatever FindSwbp returned.
    auto holds = [space](dbswbp_table* t, uint64_t at) {
        dbswbp_entry* entry = FindSwbp(t, space, at);
        return entry && entry->refcount > 0 && entry->space == space && entry->address == at;
    };
    *table = region->swbp_table;
    if (holds(region->swbp_table, *address)) return 0;
    for (PtrList::Node* node = region->item->regions->head; node; node = node->next) {
        auto* other = PtrList::value<dbregion*>(node);
        if (other == region) continue;
        // The offset within the item stays the same: with region->base 0x8000 and other->base
        // 0x20000, address 0x8010 becomes 0x20010.
        const uint64_t translated = *address + other->base - region->base;
        if (holds(other->swbp_table, translated)) {
            *table = other->swbp_table;
            *address = translated;
            return 0;
        }
    }
    return 0;
}

// The pid becomes the owner only on a core with regions and with shared at 0, and then for server
// and front end alike. In the other cases the front end has its own owner number and the server
// uses 0, so passing 3 from inside the server means owner 0 on any core.
int32_t dbcpu::swbp_owner(int32_t shared, bool front_end) const {
    if (has_regions() && shared == 0) return pid_of(this);
    return front_end ? kSwbpFrontEndOwner : 0;
}

// Logs the operation and chooses the breakpoint's table (address may be
// translated into another region); the owner of the breakpoint goes to
// *owner. Null when the core has no table for it.
dbswbp_table* dbcpu::swbp_table_for(const char* operation, int32_t space, uint64_t* address, int32_t shared,
                                    bool front_end, int32_t* owner) {
    *owner = swbp_owner(shared, front_end);
    char hex[24];
    // The address is logged as the caller gave it, before a translation into another region can
    // change it.
    DbLog(g_dbserv, DBLOG_CPU, "core %d: %s 0x%s\n", core_number, operation,
          gen_str64(hex, static_cast<int64_t>(*address), 'x'));
    dbswbp_table* table = nullptr;
    SwbpTableForAddress(this, space, address, &table);
    return table;
}

// address is a local copy, so a translation reaches AddSwbp but not the caller.
dberr dbcpu::add_swbp(int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t shared, bool front_end) {
    int32_t owner = 0;
    dbswbp_table* table = swbp_table_for("swbp_set", space, &address, shared, front_end, &owner);
    return table ? AddSwbp(table, space, address, info, owner) : dberr_failure;
}

// shared and front_end must be those used when the breakpoint was set, or another owner is looked
// for.
dberr dbcpu::remove_swbp(int32_t space, uint64_t address, int32_t shared, bool front_end) {
    int32_t owner = 0;
    dbswbp_table* table = swbp_table_for("swbp_remove", space, &address, shared, front_end, &owner);
    return table ? RemoveSwbp(table, space, address, owner) : dberr_failure;
}

dberr dbcpu::swbp_set(int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t shared) {
    return add_swbp(space, address, info, shared, false);
}

dberr dbcpu::swbp_remove(int32_t space, uint64_t address, int32_t shared) {
    return remove_swbp(space, address, shared, false);
}

dberr dbcpu::front_end_swbp_set(int32_t space, uint64_t address, const DBSERV_BP_INFO* info, int32_t shared) {
    return add_swbp(space, address, info, shared, true);
}

dberr dbcpu::front_end_swbp_remove(int32_t space, uint64_t address, int32_t shared) {
    return remove_swbp(space, address, shared, true);
}

// Only the first refcount elements of owners are in use. The owner depends on shared, so the same
// entry can be held for one value and not for another.
bool dbcpu::front_end_holds(const dbswbp_entry& entry, int32_t shared) const {
    const int32_t owner = swbp_owner(shared, true);
    for (uint32_t i = 0; i < entry.refcount; ++i) {
        if (entry.owners[i] == owner) return true;
    }
    return false;
}

// A miss stores null in *entry. A hit may have refcount 0, and its address may be the translated
// one in another region, so callers should go by the entry's own fields.
dberr dbcpu::swbp_find(int32_t space, uint64_t address, dbswbp_entry** entry) {
    dbswbp_table* table = nullptr;
    SwbpTableForAddress(this, space, &address, &table);
    dbswbp_entry* found = table ? FindSwbp(table, space, address) : nullptr;
    if (entry) *entry = found;
    return found ? dberr_none : dberr_failure;
}

dberr dbcpu::swbp_free_all() {
    for (dbregion* region = regions; region; region = region->next) ResetSwbpTable(region->swbp_table);
    if (process && process->swbp_table) ResetSwbpTable(process->swbp_table);
    return dberr_none;
}

// No live breakpoint at the address is a success that leaves *lifted untouched, so the caller must
// set it to false beforehand and call swbp_restore only if it became true.
dberr dbcpu::swbp_lift(int32_t space, uint64_t address, bool* lifted) {
    dbswbp_entry* entry = nullptr;
    if (swbp_find(space, address, &entry) != dberr_none || !entry || entry->refcount == 0) return dberr_none;
    dberr answer = swbp_remove(space, address, 3);
    if (answer == dberr_none && lifted) *lifted = true;
    return answer;
}

dberr dbcpu::swbp_restore(int32_t space, uint64_t address) { return swbp_set(space, address, nullptr, 3); }

// Until its table exists the record is owned by the smart pointer, so each early return frees it.
// Only a complete region enters the item's list and the core's list, and free_regions takes it out
// of both.
dberr dbcpu::add_region(const char* item_name, uint64_t base) {
    dbnamed_item* item = g_dbserv ? g_dbserv->find_named_item(item_name) : nullptr;
    if (!item) return dberr_failure;
    GenOwnedPtr<dbregion> record(static_cast<dbregion*>(gen_calloc_hook(1, sizeof(dbregion))));
    if (!record) return dberr_failure;
    record->item = item;
    record->base = base;
    record->swbp_table = NewSwbpTable(nullptr, static_cast<uint32_t>(pid_of(this)), 50, breakpoint_instruction);
    if (!record->swbp_table) return dberr_failure;
    dbregion* region = record.release();
    item->regions->appendPointer(region);
    // New regions go to the front, so where two regions overlap find_region answers the one added
    // last.
    region->next = regions;
    regions = region;
    return dberr_none;
}

// Each region leaves both lists before its table and record are freed, so neither list points to
// released memory at any time.
void dbcpu::free_regions() {
    while (dbregion* region = regions) {
        regions = region->next;
        region->item->regions->remove(region);
        FreeSwbpTable(region->swbp_table);
        gen_free_hook(region);
    }
}

dberr dbcpu::clear_regions() {
    free_regions();
    return dberr_none;
}

// The offset is compared with the size instead of forming the end address, which could wrap near
// the top of the address range. Base 0x8000 with size 0x100 covers 0x8000 to 0x80ff.
dbregion* dbcpu::find_region(int32_t space, uint64_t address) {
    for (dbregion* region = regions; region; region = region->next) {
        const dbnamed_item* item = region->item;
        if (item->space == space && address >= region->base && address - region->base < item->size) return region;
    }
    return nullptr;
}

// The list belongs to the item, and regions of several cores can be in it, so the answer may be
// another core's region.
dbregion* dbcpu::find_region_by_object(dbnamed_item* item) {
    if (!item || !item->regions->head) return nullptr;
    return PtrList::value<dbregion*>(item->regions->head);
}

// True if a core ahead of this one in the server's list already has a named program; the walk
// stops at this core, so the order of the list decides.
bool dbcpu::is_secondary_region_core() const {
    if (!has_regions() || !g_dbserv) return false;
    for (const dbcpu* core = g_dbserv->core_list; core && core != this; core = core->next) {
        if (core->process && core->process->program_name) return true;
    }
    return false;
}

dberr dbcpu::cleanup_after_stop() {
    if (process && process->syscall_bp_address != kNoAddress) {
        int32_t space = 0;
        uint64_t address = 0;
        // The process goes away next; a breakpoint it cannot find or take
        // out goes with it.
        static_cast<void>(translate_address(default_code_space(), process->syscall_bp_address, &space, &address));
        // Both values lead swbp_owner to 0: with regions a 0 would select the pid instead, so 3 is
        // passed there.
        static_cast<void>(swbp_remove(space, address, has_regions() ? 3 : 0));
    }
    set_label(nullptr);
    FreeProcess(process);
    process = nullptr;
    return dberr_none;
}

bool dbcpu::stopped_unable_to_execute() { return false; }

int32_t StopKindTaken(int32_t halt_kind, bool unable_to_execute) {
    return halt_kind == StatStepped && unable_to_execute ? StatHalted : halt_kind;
}

// The pc is stored in *pc before it is compared, so the caller can get it even when the answer is
// false.
bool dbcpu::stopped_at_expected_pc(infint* pc) {
    if (!(is_halted() & 0xff)) return false;
    infint temp;
    infint* read = pc ? pc : &temp;
    if (register_read_infint("pc", read) != dberr_none) return false;
    uint64_t value = read->getLow();
    // A 32-bit pc is sign-extended: 0x80001000 becomes 0xffffffff80001000, and syscall_bp_address
    // must be held in the same form to match.
    if (pc_32bit) value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
    return process && value == process->syscall_bp_address;
}

// The result is in milliseconds since the server's run_time_start, and is offered only when host
// clock timing is switched on.
dberr dbcpu::run_time(uint64_t* elapsed) {
    if (!g_server_settings.host_clock_timing) return dberr_not_supported;
    if (elapsed) *elapsed = HostClockMs() - (g_dbserv ? g_dbserv->run_time_start : 0);
    return dberr_none;
}
