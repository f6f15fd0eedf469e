/*
 * Plants and removes software and hardware breakpoints on one core or across the cores that take
 * part in run control, and keeps the server's own system-call breakpoint planted. The pid-based
 * calls find the core, choose between that core and the whole core list, and pass each core to a
 * per-core function that translates the address or fills in a hardware request. Setting across
 * cores is undone when one core fails, whereas removing carries on and reports the failure at the
 * end. The only state kept here between calls is the table of hardware break groups, which lets
 * one id stand for a break on several cores.
 */
#include "dbserv/requests/dbreq_breakpoints.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/run_control_commands.h"

namespace {

constexpr int32_t kAllCores = 3;
constexpr uint32_t kFirstGroupId = 0xFFFF0000u;

using hw_group = std::vector<std::pair<TCS_ID, uint32_t>>;
// Group id to the members of the group, each a core's thread id with the break id that core gave
// out. RemoveHardwareBreak looks here first, so an id found in this map is taken as a group
// whatever pid comes with it.
std::map<uint32_t, hw_group> g_hw_groups;

// The format has to take the pid, then the address as a string of hex digits, then up to three
// numbers. The buffer is ample, as a 64-bit address needs at most 16 digits and the terminator.
void log_korva(const char* format, uint32_t pid, uint64_t address, int32_t a, int32_t b = 0, int32_t c = 0) {
    if (!g_dbserv) return;
    char text[32];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(address));
    DbLog(g_dbserv, DBLOG_KORVA, format, pid, text, a, b, c);
}

bool takes_part(const dbcpu* core) { return !FRC_CoreExcluded(core); }

// Answers the lowest free id: with 0xFFFF0000 and 0xFFFF0001 in use it gives 0xFFFF0002, and an id
// freed by a removal is handed out again. The search ends at 0xFFFFFFFF even if that is taken, so
// the caller has to check the answer.
uint32_t next_group_id() {
    uint32_t id = kFirstGroupId;
    while (g_hw_groups.count(id) && id != 0xFFFFFFFFu) ++id;
    return id;
}

// The first bytes of a value record as a number of its size.
uint64_t record_value(const MVALUE* value, uint32_t size) {
    // Starting from zero keeps the upper bytes clear when fewer than eight are copied: on a
    // little-endian host the bytes 34 12 with size 2 give 0x1234.
    uint64_t out = 0;
    if (!value) return 0;
    if (size == 1 || size == 2 || size == 4) std::memcpy(&out, value->bytes, size);
    return out;
}

// A breakpoint no core could plant where it was asked for: an address
// wider than a 32-bit core's addresses (a sign-extending family's
// addresses count in their sign-extended form). Says why and answers true.
bool refused_breakpoint(dbcpu* core, uint64_t address) {
    dbprocess* process = core ? core->process : nullptr;
    // Without a core or process there is no width to judge by, so nothing is refused here and the
    // later steps decide.
    if (!process || Is64BitProcess(process)) return false;
    // In the sign-extending family 0xffffffff80001000 fits but 0x80001000 does not, because
    // extending it changes it. For other families 0xffffffff is the last address that fits.
    const bool fits = GetCpuMajorType(process) == DB_SIGN_EXTENDED_FAMILY ? SignExtendAddress32(address) == address
                                                                          : address <= 0xffffffffu;
    if (fits) return false;
    ServerNotice("SetBreakpoint: address 0x%llx lies beyond the core's 32-bit addresses.",
                 static_cast<unsigned long long>(address));
    return true;
}

}  // namespace

dbreq_result InstallSoftwareBreakpoint(dbcpu* core, int32_t space, uint64_t address, const DBSERV_BP_INFO* info,
                                       int32_t type) {
    if (!core) return dbreq_result::failure;
    if (space == 0) space = core->default_code_space();
    // The outputs start as copies of the inputs, which supplies the fallback for a failed
    // translation.
    int32_t out_space = space;
    uint64_t out_address = address;
    // An address the core cannot translate is used as given.
    static_cast<void>(core->translate_address(space, address, &out_space, &out_address));
    return dbreq_of(core->front_end_swbp_set(out_space, out_address, info, type));
}

// Translates the address the same way as InstallSoftwareBreakpoint, because the entry is looked up
// under the translated space and address. An address with no entry is a failure, but an entry that
// nobody holds any more counts as already removed.
dbreq_result RemoveSoftwareBreakpoint(dbcpu* core, int32_t space, uint64_t address, int32_t type,
                                      dbreq_bp_owner owner) {
    if (!core) return dbreq_result::failure;
    if (space == 0) space = core->default_code_space();
    int32_t out_space = space;
    uint64_t out_address = address;
    // An address the core cannot translate is used as given.
    static_cast<void>(core->translate_address(space, address, &out_space, &out_address));
    dbswbp_entry* entry = nullptr;
    const dberr found = core->swbp_find(out_space, out_address, &entry);
    if (found != dberr_none || !entry) {
        if (g_dbserv)
            DbLog(g_dbserv, DBLOG_KORVA, "RemoveBreakpoint attempt to find bp failed with %s\n",
                  dberr_name(found != dberr_none ? found : dberr_failure));
        return dbreq_result::failure;
    }
    if (entry->refcount == 0) return dbreq_result::success;
    // The server's removal skips the ownership test below, which exists to keep the front end from
    // taking away a breakpoint that only the server holds.
    if (owner == dbreq_bp_owner::server) return dbreq_of(core->swbp_remove(out_space, out_address, type));
    if (!core->front_end_holds(*entry, type)) {
        // Only the server's own breakpoint is there: to the front end that
        // is a breakpoint it never set, and the server's stays.
        const uint32_t pid = core->process ? core->process->pid : 0;
        log_korva("RemoveBreakpoint: pid %d has no breakpoint of the front end's at 0x%s\n", pid, address, 0);
        return dbreq_result::success;
    }
    return dbreq_of(core->front_end_swbp_remove(out_space, out_address, type));
}

dbreq_result SetBreakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type, int32_t action, int32_t count,
                           const DBSERV_BP_INFO* info) {
    log_korva("SetBreakpoint(pid=%d, addr=0x%s, type=%d, action=%d, count=%d)\n", pid, address, type, action, count);
    dbcpu* core = FindCoreByPid(pid);
    if (refused_breakpoint(core, address)) return dbreq_result::failure;
    // Without asynchronous status an all-cores request shrinks to the pid's own core. This test
    // also ensures that g_dbserv is not null when the core list is walked below.
    if (type == kAllCores && !(g_dbserv && g_dbserv->async_status)) type = 0;
    if (type == kAllCores) {
        // A core with regions is given the all-cores type itself, so one call replaces the walk
        // over the list.
        if (core && core->has_regions()) return InstallSoftwareBreakpoint(core, space, address, info, type);
        // Remembers the cores already planted, so that if the third core fails, the first two are
        // undone and the request as a whole fails.
        std::vector<dbcpu*> done;
        for (dbcpu* each = g_dbserv->core_list; each; each = each->next) {
            if (!takes_part(each)) continue;
            if (InstallSoftwareBreakpoint(each, space, address, info, type) != dbreq_result::success) {
                // Undoing what was planted is best effort: the set failed either way.
                for (dbcpu* undo : done) static_cast<void>(RemoveSoftwareBreakpoint(undo, space, address, type));
                return dbreq_result::failure;
            }
            done.push_back(each);
        }
        return dbreq_result::success;
    }
    // A breakpoint planted inside an operation that already holds the
    // cores (a copy of the system-call breakpoint) needs no operation of
    // its own.
    std::optional<IrcOperation> operation;
    // The operation is held by the optional until the function returns, so it spans the whole
    // installation. When one is already active the optional stays empty and the outer operation is
    // left as it is.
    if (!IRC_OperationActive()) operation.emplace("InstallCoreSpecificSWBP", false, true);
    return InstallSoftwareBreakpoint(core, space, address, info, type);
}

namespace {

// Common body of RemoveBreakpoint and RemoveServerBreakpoint, which differ only in the owner they
// pass down.
dbreq_result remove_breakpoint(dbreq_bp_owner owner, uint32_t pid, int32_t space, uint64_t address, int32_t type) {
    log_korva("RemoveBreakpoint(pid=%d, addr=0x%s, type=%d)\n", pid, address, type);
    dbcpu* core = FindCoreByPid(pid);
    if (type == kAllCores) {
        if (core && core->has_regions()) return RemoveSoftwareBreakpoint(core, space, address, type, owner);
        if (!g_dbserv) return dbreq_result::failure;
        // One core's failure does not end the loop: the remaining cores still lose their
        // breakpoint, and the answer is failure if any of them reported one.
        dbreq_result answer = dbreq_result::success;
        for (dbcpu* each = g_dbserv->core_list; each; each = each->next) {
            if (takes_part(each) && RemoveSoftwareBreakpoint(each, space, address, type, owner) != dbreq_result::success)
                answer = dbreq_result::failure;
        }
        return answer;
    }
    std::optional<IrcOperation> operation;
    if (!IRC_OperationActive()) operation.emplace("RemoveCoreSpecificSWBP", true, true);
    return RemoveSoftwareBreakpoint(core, space, address, type, owner);
}

}  // namespace

dbreq_result RemoveBreakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type) {
    return remove_breakpoint(dbreq_bp_owner::front_end, pid, space, address, type);
}

dbreq_result RemoveServerBreakpoint(uint32_t pid, int32_t space, uint64_t address, int32_t type) {
    return remove_breakpoint(dbreq_bp_owner::server, pid, space, address, type);
}

dbreq_result SetCoreHardwareBreak(dbcpu* core, uint32_t type, int32_t space, uint64_t start, uint32_t size,
                                  uint64_t mask, uint32_t count, uint32_t* id, const MVALUE* compare_value,
                                  const MVALUE* compare_mask) {
    (void)space;
    if (!core) return dbreq_result::failure;
    // Extends the start address here only when the front end has not declared that it does so
    // itself. It must happen before the request is filled in, since the end addresses are computed
    // from start.
    if (!(g_dbserv && g_dbserv->front_end_sign_extends_4_to_8) && core->process &&
        GetCpuMajorType(core->process) == DB_SIGN_EXTENDED_FAMILY)
        start = SignExtendAddress32(start);
    dbhw_bp_request request{};
    // Execute takes precedence: if its bit is set, the read and write bits are ignored.
    if (type & DBREQ_HW_EXECUTE) {
        request.flags |= DBHWBP_EXEC_ADDRESS;
        request.exec_address = start;
        // Mask and end share one field, so only one can be sent, and the mask wins. Without a
        // mask, start 0x1000 and size 0x10 give the end 0x1010, while a size of 4 or less sends
        // just the address.
        if (type & DBREQ_HW_MASK) {
            request.flags |= DBHWBP_EXEC_MASK;
            request.exec_end_or_mask = mask;
        } else if (size > 4) {
            request.flags |= DBHWBP_EXEC_END;
            request.exec_end_or_mask = start + size;
        }
        request.exec_size = size;
    } else {
        request.access_kind = static_cast<uint8_t>(type & (DBREQ_HW_READ | DBREQ_HW_WRITE));
        if (request.access_kind) {
            request.flags |= DBHWBP_DATA_ADDRESS;
            request.data_address = start;
            // Sizes 1, 2, 4 and 8 go out as an access size. Any other nonzero size becomes a
            // range, so 12 bytes at 0x2000 end at 0x200c, unless a mask needs the shared
            // end-or-mask field.
            if (size == 1 || size == 2 || size == 4 || size == 8) {
                request.flags |= DBHWBP_ACCESS_SIZE;
                request.access_size = static_cast<uint8_t>(size);
            } else if (size != 0 && !(type & DBREQ_HW_MASK)) {
                request.flags |= DBHWBP_DATA_END;
                request.data_end_or_mask = start + size;
            }
            if (type & DBREQ_HW_MASK) {
                request.flags |= DBHWBP_DATA_MASK;
                request.data_end_or_mask = mask;
            }
        }
    }
    // The first two options exclude each other, with 100 winning when both bits are set; option
    // 400 is independent of them.
    if (type & DBREQ_HW_OPTION_100) {
        request.flags |= DBHWBP_OPTION_100;
    } else if (type & DBREQ_HW_OPTION_200) {
        request.flags |= DBHWBP_OPTION_200;
    }
    if (type & DBREQ_HW_OPTION_400) request.flags |= DBHWBP_OPTION_400;
    if ((type & DBREQ_HW_COMPARE) && compare_value) {
        request.flags |= DBHWBP_COMPARE;
        uint32_t compare_size = compare_value->size;
        // The compare value's size replaces an access size set from the size argument above. It
        // also fixes the width of value and mask, so a 4-byte record gives 32 bits for both.
        request.access_size = static_cast<uint8_t>(compare_size);
        request.compare_value = infint(record_value(compare_value, compare_size));
        request.compare_mask = infint(record_value(compare_mask, compare_size));
        request.compare_value.setWidth(compare_size * 8);
        request.compare_mask.setWidth(compare_size * 8);
    }
    // A count of 0 or 1 is left out of the request, so only larger counts set the flag.
    if (count > 1) {
        request.flags |= DBHWBP_COUNT;
        request.count = count;
    }
    request.trailing[0] = request.trailing[1] = 1;
    uint32_t placed = 0;
    if (core->hw_breakpoint_set(&placed, request) != dberr_none) return dbreq_result::failure;
    // The caller's id is written only on success, and a caller that does not need it may pass
    // null.
    if (id) *id = placed;
    return dbreq_result::success;
}

dbreq_result SetHardwareBreak(uint32_t pid, uint32_t type, int32_t space, uint64_t start, uint32_t size, uint64_t mask,
                              uint32_t count, uint32_t* id, const MVALUE* compare_value, const MVALUE* compare_mask) {
    if (!(type & DBREQ_HW_ALL_CORES))
        return SetCoreHardwareBreak(FindCoreByPid(pid), type, space, start, size, mask, count, id, compare_value,
                                    compare_mask);
    if (!g_dbserv) return dbreq_result::failure;
    uint32_t group_id = next_group_id();
    // Catches the case where next_group_id ran out of ids; going on would overwrite a live group
    // and lose its members' break ids.
    if (g_hw_groups.count(group_id)) return dbreq_result::failure;
    hw_group group;
    for (dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        if (!takes_part(core)) continue;
        uint32_t one = 0;
        if (SetCoreHardwareBreak(core, type, space, start, size, mask, count, &one, compare_value, compare_mask) !=
            dbreq_result::success) {
            // Each core is looked up again by its thread number, and one that can no longer be
            // found is passed over.
            for (const auto& [thread, placed] : group) {
                // Undoing what was placed is best effort: the set failed either way.
                if (dbcpu* each = FindCoreByPid(static_cast<uint32_t>(thread.getNumber())))
                    static_cast<void>(each->hw_breakpoint_remove(placed));
            }
            return dbreq_result::failure;
        }
        // Keeps the thread id instead of the core pointer, so a core that goes away before the
        // removal is noticed by a failed lookup and no stale pointer is followed.
        group.emplace_back(core->thread_entity_id(), one);
    }
    // The group is recorded only after every core taking part has accepted the break, so a failed
    // set never leaves an entry behind.
    g_hw_groups[group_id] = std::move(group);
    if (id) *id = group_id;
    return dbreq_result::success;
}

dbreq_result RemoveHardwareBreak(uint32_t pid, uint32_t id) {
    auto found = g_hw_groups.find(id);
    if (found != g_hw_groups.end()) {
        dbreq_result answer = dbreq_result::success;
        for (const auto& [thread, placed] : found->second) {
            dbcpu* core = FindCoreByPid(static_cast<uint32_t>(thread.getNumber()));
            if (!core || core->hw_breakpoint_remove(placed) != dberr_none) answer = dbreq_result::failure;
        }
        // The group is forgotten even when a member could not be removed, so its id cannot be used
        // to try again. Each member is tried regardless of earlier failures.
        g_hw_groups.erase(found);
        return answer;
    }
    // An id that is no group's belongs to the single core of this pid.
    dbcpu* core = FindCoreByPid(pid);
    return dbreq_of(core && core->hw_breakpoint_remove(id) == dberr_none);
}

void ClearHardwareBreakGroups() {
    // Only the bookkeeping goes; no core is asked to remove its break. Numbering then starts again
    // at 0xFFFF0000.
    g_hw_groups.clear();
}

dbreq_result SetSyscallBreakpoint(dbcpu* core) {
    if (!core || !core->process) return dbreq_result::failure;
    dbprocess* process = core->process;
    uint64_t address = process->syscall_bp_address;
    // A core with regions covers all cores with the one breakpoint, and the removal below and the
    // planting further down must use the same type.
    int32_t type = core->has_regions() ? kAllCores : 0;
    // No breakpoint at the old address is fine: a new one is planted below.
    if (address != DB_NO_SYSCALL_BP) static_cast<void>(RemoveServerBreakpoint(process->pid, 0, address, type));
    // Tested after the removal, so a core whose servicing was switched off still has its old
    // software breakpoint taken out.
    if (!core->syscall_servicing || address == DB_NO_SYSCALL_BP) return dbreq_result::success;
    dbreq_result answer = dbreq_result::failure;
    // The core's own method is tried first. Only dberr_unimplemented leads on to the hardware or
    // software breakpoint; any other error is the final answer.
    if (const dberr planted = core->syscall_bp_set(); planted != dberr_unimplemented) {
        answer = dbreq_of(planted == dberr_none);
    } else if (g_dbserv && g_dbserv->hw_syscall_breakpoint) {
        // A hardware breakpoint already there is replaced; none there is fine.
        static_cast<void>(core->hw_breakpoint_remove_at(address));
        dbhw_bp_request request{};
        request.flags = DBHWBP_EXEC_ADDRESS;
        request.exec_address = address;
        uint32_t placed = 0;
        answer = dbreq_of(core->hw_breakpoint_set(&placed, request));
        if (answer == dbreq_result::success) core->hw_syscall_breakpoint = placed;
    } else {
        int32_t space = core->default_code_space();
        uint64_t translated = address;
        // An address the core cannot translate is used as given.
        static_cast<void>(core->translate_address(space, address, &space, &translated));
        // Planted with swbp_set instead of the front end's call, in line with the removal above,
        // which acts for the server as owner.
        answer = dbreq_of(core->swbp_set(space, translated, nullptr, type));
    }
    if (GetCpuMajorType(process) == DB_SIGN_EXTENDED_FAMILY)
        core->front_end_syscall_answer = SendRegisterValue64(process->pid, address) != 0;
    return answer;
}

dbreq_result CopySyscallBreakpoint(dbcpu* core) {
    if (!core) return dbreq_result::failure;
    // Having nothing to service counts as success, so callers need not test for it first.
    if (SyscallsDisabled() || !core->syscall_servicing) return dbreq_result::success;
    // This core's breakpoint has to be in place before it can be copied to the others.
    if (SetSyscallBreakpoint(core) != dbreq_result::success) {
        ServerNotice("unable to set syscall breakpoint");
        return dbreq_result::failure;
    }
    // Under freeze-mode run control the cores without a program of their
    // own run the loaded one too: they get its system-call breakpoint.
    if (FRC_IsSyncModeOn() && g_dbserv) {
        std::vector<dbcpu*> others;
        for (dbcpu* each = g_dbserv->core_list; each; each = each->next) {
            if (!FRC_CoreExcluded(each) && each->process && !each->process->program_name) others.push_back(each);
        }
        if (!CopySyscallBp(core, others)) {
            ServerNotice("unable to copy syscall information to other cores");
            return dbreq_result::failure;
        }
    }
    return dbreq_result::success;
}

dbreq_result SetBreakpointFixups(dbcpu* core) {
    // Three values mean that a symbol has no address: zero and all ones in either 32 or 64 bits.
    auto missing = [](uint64_t address) { return address == 0 || address == 0xffffffffull || address == ~0ull; };
    uint64_t first = dbserv_host_get_symbol_address("__bp_fixup_addr1");
    // Without the first symbol the program has no fixups, so this ends quietly with no notices
    // about the other two.
    if (missing(first)) return dbreq_result::success;
    if (core) {
        dbhw_bp_request request{};
        request.flags = DBHWBP_EXEC_ADDRESS;
        request.exec_address = first;
        uint32_t placed = 0;
        // A core without hardware breakpoints simply goes without the fixup.
        static_cast<void>(core->hw_breakpoint_set(&placed, request));
    }
    // The second and third symbols are only checked for presence, and a missing one brings a
    // notice without changing the answer.
    if (missing(dbserv_host_get_symbol_address("__bp_fixup_addr2")))
        ServerNotice("Breakpoint fixup address missing. Unable to set hwbps automatically.");
    if (missing(dbserv_host_get_symbol_address("__bp_fixup_addr3")))
        ServerNotice("Breakpoint fixup address missing. Unable to set hwbps on secondary cores automatically.");
    return dbreq_result::success;
}
