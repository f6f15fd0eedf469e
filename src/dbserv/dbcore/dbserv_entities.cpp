/*
 * Builds the tree of entities that describes the debug target to the front end: a server entity,
 * with CPU and run group entities under it, then application, address space and thread nested in
 * turn below the CPU. BuildTargetEntities drives this. It settles the server first, because that
 * step may switch g_dbserv to asynchronous status, which the CPU items read later, and then walks
 * the core list. Entities are built even when not requested, since building them also rewrites
 * processor types, installs memory hooks and runs the back end's hooks. AddEntityIfRequested then
 * decides which ones reach the output array. The remaining functions answer TLB and profiling
 * requests by finding the core from a process id.
 */
#include "dbserv/dbcore/dbserv_entities.h"

#include <utility>

#include "dbserv/dbcore/compat_processor_id.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_profile.h"
#include "dbserv/dbcore/dbregdef_names.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/run_control_observer.h"
#include "dbserv/profile/dbp_profile.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/os/os_time.h"

// Parent id of the CPU and group entities built here, so it has to stay the same from one build to
// the next.
const TCS_ID server_entity_id(1u, TCS_ENTITY_TYPE_REMOTE, 0, false);
// Starts true and is cleared once asynchronous status has been enabled; nothing in this file sets
// it back.
bool g_running_free_check = true;
// Rate passed on when profiling starts; a non-zero profile_rate in the process replaces it for a
// newly created profile.
uint32_t g_default_sample_rate = 1;

namespace {

// The front end's debugger entity: the first of its array, if any.
const TCS_ENTITY* debugger_entity(const TCS_ENTITY_ARRAY& front_end) {
    return front_end.getCount() > 0 ? &front_end.entities[0] : nullptr;
}

// A bool item; false when the entity or the item is missing.
bool flag(const TCS_ENTITY* entity, const char* name) {
    bool value = false;
    // The item has to be found and also be true, so an absent item and a stored false read the
    // same to callers.
    return entity && entity->getBoolItem(name, &value, false, false) && value;
}

// Minor types that a front end without the newest PowerPC names shows as
// an older relative when it looks cores up.
uint32_t core_lookup_minor(uint32_t minor) {
    // The results 239 and 193 map to themselves, so applying this again to a stored result changes
    // nothing: 263 gives 239, and 239 stays 239. That matters because the caller writes the answer
    // back into the process on each build.
    switch (minor) {
        case 255:
        case 263:
        case 264:
        case 281:
        case 283:
            return 239;
        case 256:
        case 266:
            return 193;
        default:
            return minor;
    }
}

// The items that a builder sets itself. They go into an entity that the
// front end asked for; for one it did not ask for they are dropped, while
// every value is still worked out and every hook still gets the entity:
// such an entity is built only for what building it does besides, and its
// own items would cost a copied name each just to be freed again.
class ItemSink {
public:
    // Holds a reference, so the entity must outlive the sink. Passing a sink by value is cheap,
    // and the copy writes to the same entity.
    ItemSink(TCS_ENTITY& entity, bool keep) : entity_(entity), keep_(keep) {}
    // Lets a caller skip work whose only product is an item that would be dropped.
    bool keeps() const { return keep_; }
    void setBoolItem(const char* name, bool value) {
        if (keep_) entity_.setBoolItem(name, value);
    }
    void setUint32Item(const char* name, uint32_t value) {
        if (keep_) entity_.setUint32Item(name, value);
    }
    void setStringItem(const char* name, const char* value) {
        if (keep_) entity_.setStringItem(name, value);
    }
    void setTcsIdItem(const char* name, const TCS_ID& value) {
        if (keep_) entity_.setTcsIdItem(name, value);
    }

private:
    TCS_ENTITY& entity_;
    bool keep_;
};

// Minor types that get no core name list and take the plain compat_processor_id path, even when
// the front end looks cores up.
bool skips_core_list(uint32_t minor) { return minor == 246 || minor == 251 || minor == 19 || minor == 17; }

// Disabled cores don't count, so one that has hardware breakpoints but is switched off cannot make
// the answer true.
bool any_usable_core_has_hw_breakpoints(const dbserv* server) {
    for (const dbcpu* core = server->core_list; core; core = core->next) {
        if (!core->disabled && core->has_hw_breakpoints) return true;
    }
    return false;
}

// Asynchronous status when the front end supports it and the target can
// coordinate its cores; the server then reports status that way for good.
bool switch_to_async_status(dbserv* server) {
    dbserv_host_port& host = dbserv_host();
    // Both sides must agree before anything changes; a false return leaves the host, the server
    // and g_running_free_check as they were.
    if (!host.front_end_supports_async_status() || !server->sync_run_control_supported()) return false;
    host.enable_async_status();
    server->async_status = true;
    if (DebugSwitchOn(SW_COHERENT_PROBE_STATUS) && !server->coherent_probe_status) server->enable_coherent_status();
    g_running_free_check = false;
    return true;
}

// Fills in the server's own items and, on the way, makes the switch to asynchronous status. It
// therefore has to run on every build, even when the sink drops all the items.
void set_server_properties(dbserv* server, ItemSink entity) {
    // Counts usable cores, not listed ones: a list of two cores with one disabled is described as
    // a single-core target.
    const bool multi = CountUsableCores(server) > 1;
    entity.setBoolItem("RMT_Visible", true);
    entity.setUint32Item("RMT_ServerVersion", 1);
    if (server->visible_name_overrides_default) entity.setBoolItem("RMT_CPUVisibleNameOverridesDefault", true);
    if (multi) {
        entity.setBoolItem("RMT_MultiProc", true);
        entity.setBoolItem("RMT_SupportsProcInfo", true);
        entity.setBoolItem("RMT_SupportsDifferentExecs", true);
        entity.setBoolItem("RMT_PollServer", true);
        entity.setUint32Item("RMT_OsType", 10);
        if (server->group_bp_on_all_groups) entity.setBoolItem("RMT_SupportsGroupBpOnAllGroup", true);
        entity.setBoolItem("RMT_SupportsHWBP", any_usable_core_has_hw_breakpoints(server));
    } else {
        entity.setBoolItem("RMT_MultiProc", false);
        entity.setBoolItem("RMT_SupportsDifferentExecs", false);
        entity.setBoolItem("RMT_PollServer", server->server_info_flags());
        entity.setBoolItem("RMT_SupportsProcInfo", false);
        // With a single usable core the answer comes from the current core alone, and having no
        // current core gives false.
        entity.setBoolItem("RMT_SupportsHWBP", server->current_core && server->current_core->has_hw_breakpoints);
    }
    entity.setUint32Item("RMT_TaskGroupBitfield", 14);
    entity.setBoolItem("RMT_SupportsIO", true);
    entity.setBoolItem("RMT_SupportsROMDebug", true);
    entity.setBoolItem("RMT_SupportsSpecialMem", true);
    entity.setBoolItem("RMT_SupportsPreload", false);
    entity.setBoolItem("RMT_SupportsProfiling", true);
    entity.setBoolItem("RMT_SupportsProfileEnableAfterLoad", true);
    entity.setBoolItem("RMT_SupportsAddressMapping", false);
    entity.setBoolItem("RMT_SlowReadRegs", false);
    // The front end reads this name as it is spelt here.
    entity.setBoolItem("RMT_SuportsStepOffBpOnGo", false);
    entity.setBoolItem("RMT_SupportsStepOffBpOnStep", false);
    entity.setBoolItem("RMT_SupportsInterruptableDownload", true);
    entity.setBoolItem("RMT_SupportsStepOffHWBPOnGo", false);
    entity.setBoolItem("RMT_SupportsReadMemWithoutProcess", true);
    entity.setBoolItem("RMT_SupportsReadRegWithoutProcess", true);
    entity.setBoolItem("RMT_SupportsReadWriteBlockAccessSizes", true);
    // Without hardware reset these four items are left out altogether instead of being sent as
    // false.
    if (server->hw_reset_supported) {
        entity.setBoolItem("RMT_SupportsHWReset", true);
        entity.setBoolItem("RMT_SupportsHWResetAndRun", true);
        entity.setBoolItem("RMT_SupportsHWResetAndHalt", true);
        entity.setBoolItem("RMT_SupportsHWResetAndHold", false);
    }
    entity.setBoolItem("RMT_SupportsROMToRAMCopyNotification", true);
    if (dbserv_host().front_end_explicit_download() && server->can_detach_running()) {
        entity.setBoolItem("RMT_IsAlreadyRunning", true);
    }
    entity.setBoolItem("RMT_AccessingInvalidMemoryIsUnsafe", true);
    entity.setBoolItem("RMT_CanSetBpWhileRunning", false);
    entity.setBoolItem("RMT_ZeroBasedCoreIds", true);
    if (server->msize_dont_care) entity.setBoolItem("RMT_SupportsMSizeDontCare", true);
    if (server->memops_64bit) entity.setBoolItem("RMT_SupportsUint64Memops", true);
    if (DebugSwitchOn(SW_RUNMODE_SYSCALL)) entity.setBoolItem("RMT_SupportsRunModeSysCall", true);
    // The argument is evaluated before the sink decides whether to store it, so the switch happens
    // even when the server entity was not requested.
    entity.setBoolItem("RMT_AsyncStatusSupport", switch_to_async_status(server));
    entity.setBoolItem("RMT_NotifiesClearRunModeInfo", true);
}

// The processor-id items of a CPU entity for a front end that looks cores
// up (core_lookup) or not.
void set_processor_items(dbcpu* core, ItemSink entity, bool core_lookup, bool type_fix) {
    // Used without a check: build_cpu_entity has already refused a core that has no process.
    dbprocess* process = core->process;
    const compat_flags& compat = g_dbserv->compat;
    if (core_lookup && !dbserv_host_is_target_supported("PPCE200Z7260_GENERIC")) {
        // The older relative is stored in the process itself, not just in the entity, so it
        // outlasts this build.
        process->cpu_minor = core_lookup_minor(GetCpuMinorType(process));
    }
    if (core_lookup && dbserv_host_is_target_supported("PPCT4240") && !skips_core_list(GetCpuMinorType(process))) {
        // Read before the downgrade below writes the type fields, so the bitfield at the end is
        // worked out from the word as it stood here.
        const uint32_t word = process->cpu_type;
        // The list comes from tables alone: only an entity that keeps it needs it.
        if (entity.keeps()) {
            // The temporary owner frees the list at the end of this statement, after setStringItem
            // has returned.
            entity.setStringItem("CPU_CpuCoreList",
                                 GenOwned(cpu_core_name_list(GetCpuMajorType(process), GetCpuMinorType(process))).get());
        }
        // Once asynchronous status is on, the type is downgraded only for a front end that sets
        // DBG_CpuTypeUpdateFix; without asynchronous status the switch alone is enough.
        if (DebugSwitchOn(SW_NEW_REMOTE_CPU) && (type_fix || !g_dbserv->async_status)) {
            compat_cpu_type type{process->cpu_major, process->cpu_minor, process->cpu_coproc};
            downgrade_arm_coprocessor(&type, compat);
            // These three writes change the process even if the sink drops the matching items, so
            // the stored type does not depend on what was requested.
            process->cpu_major = type.major;
            process->cpu_minor = type.minor;
            process->cpu_coproc = type.coproc;
            entity.setUint32Item("CPU_MajorType", process->cpu_major);
            entity.setUint32Item("CPU_MinorType", process->cpu_minor);
            entity.setUint32Item("CPU_CoprocType", process->cpu_coproc);
        }
        entity.setUint32Item("CPU_CpuTypeBitfield", compat_processor_id_arm(word, compat));
    } else {
        entity.setUint32Item("CPU_CpuTypeBitfield", compat_processor_id(process->cpu_type, compat));
    }
}

void set_register_definition_items(dbcpu* core, ItemSink entity) {
    // Filled by the call on the next line and freed on return. Predefines are passed on only
    // together with a path.
    GenOwnedSlot<char> predefines;
    GenOwned path(core->register_definition_file(predefines.out()));
    if (path) {
        entity.setStringItem("CPU_TargetNameForRegDefs", path.get());
        if (predefines) entity.setStringItem("CPU_RegisterDefinitionPredefines", predefines.get());
    }
}

void set_trace_items(dbcpu* core, ItemSink entity) {
    // Released at the end on every path, including when the probe call fails, so don't add an
    // early return above that.
    TraceProbeResult info;
    if (core->trace_probe_support(&info) == dberr_none) {
        // An arch of -1 means the query worked but tracing is unavailable, and the reason is sent
        // instead. When the query itself fails, no trace item is set.
        if (info.arch == -1) {
            entity.setStringItem("CPU_TraceUnavailableStr", info.reason);
        } else {
            entity.setBoolItem("CPU_SupportsTrace", true);
            entity.setUint32Item("CPU_TraceArch", static_cast<uint32_t>(info.arch));
        }
    }
    trace_probe_result_free(&info);
}

// Whether a hook's answer keeps the entity; frees it otherwise.
TCS_ENTITY* kept_unless(dberr answer, TCS_ENTITY* entity) {
    if (answer == dberr_none) return entity;
    delete entity;
    return nullptr;
}

// The builders of the per-core entities; keep: whether the builder's own
// items go into the entity (see ItemSink).
TCS_ENTITY* build_cpu_entity(dbcpu* core, const TCS_ID& cpu_id, const TCS_ID& server_id,
                             const TCS_ENTITY_ARRAY& front_end, bool keep) {
    if (!g_dbserv || !core || !core->process) return nullptr;
    // From here on each return goes through kept_unless, which frees the entity on failure. A new
    // exit has to do the same or the entity leaks.
    auto* entity = new TCS_ENTITY(cpu_id, server_id, false, false);
    ItemSink items(*entity, keep);
    items.setBoolItem("CPU_Visible", true);
    items.setStringItem("CPU_VisibleName", core->display_name);
    const TCS_ENTITY* debugger = debugger_entity(front_end);
    set_processor_items(core, items, flag(debugger, "DBG_SupportsCoreLookup"), flag(debugger, "DBG_CpuTypeUpdateFix"));
    // An unknown byte order leaves the item out, so the front end is not told a guess.
    if (core->byte_order != DB_BYTE_ORDER_UNKNOWN) items.setBoolItem("CPU_BigEndian", core->byte_order != 0);
    items.setBoolItem("CPU_CodeCrossEndian", core->code_cross_endian());
    items.setBoolItem("CPU_CanReadMemWhileRunning", false);
    items.setBoolItem("CPU_CanAccessHwbpsWhileRunning", false);
    items.setBoolItem("CPU_CanAccessSwbpsWhileRunning", false);
    items.setBoolItem("CPU_CannotBeReset", false);
    if (DebugSwitchOn(SW_DBSERV_GIVES_GRD)) set_register_definition_items(core, items);
    set_trace_items(core, items);
    // The hooks get the entity itself and not the sink, so what they set is present even when keep
    // is false. add_core_entities relies on this when it reads flags from a CPU entity nobody
    // requested. The server's hook runs first, and if it fails the core's hook is not called.
    if (g_dbserv->add_cpu_run_control_properties(core, entity) != dberr_none) return kept_unless(dberr_failure, entity);
    return kept_unless(core->add_cpu_properties(entity), entity);
}

TCS_ENTITY* build_application_entity(const TCS_ID& application_id, const TCS_ID& cpu_id, bool keep) {
    auto* entity = new TCS_ENTITY(application_id, cpu_id, false, false);
    ItemSink(*entity, keep).setBoolItem("TCSAPP_Visible", false);
    return entity;
}

TCS_ENTITY* build_address_space_entity(dbcpu* core, const TCS_ID& address_space_id, const TCS_ID& application_id,
                                       bool keep) {
    if (!core) return nullptr;
    dbserv_host_port& host = dbserv_host();
    auto* entity = new TCS_ENTITY(address_space_id, application_id, false, false);
    ItemSink items(*entity, keep);
    items.setBoolItem("ADR_Visible", false);
    items.setBoolItem("ADR_ExplicitDownload", host.front_end_explicit_download());
    // The partner item needs the debug switch, front end support and a core label; if one is
    // missing it is left out.
    if (DebugSwitchOn(SW_RUNMODE_SYSCALL) && host.front_end_supports_rmp_info() && core->label()) {
        items.setStringItem("ADR_RunModePartnerInfo", core->label());
    }
    return kept_unless(core->add_address_space_properties(entity), entity);
}

TCS_ENTITY* build_group_entity(dbcpu* core, const TCS_ID& group_id, const TCS_ID& server_id, bool keep) {
    if (!g_dbserv || !core) return nullptr;
    auto* entity = new TCS_ENTITY(group_id, server_id, false, false);
    ItemSink items(*entity, keep);
    items.setBoolItem("GRP_RunControl", true);
    items.setBoolItem("GRP_IndividualRunControl", true);
    // The server's hook comes before the core's, as for the CPU entity, and its failure discards
    // the entity without asking the core.
    if (g_dbserv->add_group_properties(entity) != dberr_none) return kept_unless(dberr_failure, entity);
    return kept_unless(core->add_group_properties(entity), entity);
}

TCS_ENTITY* build_thread_entity(dbcpu* core, const TCS_ID& thread_id, const TCS_ID& address_space_id, bool keep) {
    if (!g_dbserv || !core) return nullptr;
    auto* entity = new TCS_ENTITY(thread_id, address_space_id, false, false);
    ItemSink items(*entity, keep);
    items.setBoolItem("THR_Visible", false);
    items.setStringItem("THR_VisibleName", "Hardware Thread");
    items.setBoolItem("THR_HardwareThread", g_dbserv->can_detach_running());
    items.setBoolItem("THR_UnKillable", g_dbserv->thread_unkillable());
    items.setBoolItem("THR_AutoAttach", true);
    // A core without a process gets the invalid id, which the next test treats as having no run
    // group.
    const TCS_ID group_id = core->process ? core->process->run_group_id : TCS_ID_INVALID;
    if (dbserv_host().front_end_supports_run_control_groups() && group_id != TCS_ID_INVALID) {
        items.setTcsIdItem("THR_RunGroup", group_id);
    }
    if (DebugSwitchOn(SW_ASYNC_STATUS) && core->name2()) items.setStringItem("THR_StatusStr", core->name2());
    if (core->frc_thread_entity_init(entity) != dberr_none) return kept_unless(dberr_failure, entity);
    return kept_unless(core->add_thread_properties(entity), entity);
}

// The memory request hooks that the core's CPU entity asks for.
void install_memory_hooks(dbcpu* core, const TCS_ENTITY& cpu, const TCS_ENTITY* debugger) {
    // Error messages need both the server's switch and the front end's support. 64-bit addresses
    // install the hooks either way, with messages on or off; 32-bit addresses install them only
    // for the messages, and otherwise nothing is installed here.
    const bool error_messages =
        DebugSwitchOn(SW_MEMOP_ERROR_MSG) && flag(debugger, "DBG_SupportsMemoryOperationErrorMessage");
    core->front_end_rom_copy_download = flag(debugger, "DBG_SupportsROMCopyDownload");
    // None of the builders here sets this item, so it can only come from a hook. It is thus
    // readable even when the CPU entity was not requested.
    if (flag(&cpu, "CPU_Uses64BitAddresses")) {
        dbserv_host().install_memory_hooks(true, error_messages);
    } else if (error_messages) {
        dbserv_host().install_memory_hooks(false, true);
    }
}

// The entities of one usable core; false when a hook refused one. Each is
// built in full only when requested holds its id.
bool add_core_entities(dbcpu* core, TCS_ENTITY_ARRAY& front_end, const TCS_ID_ARRAY& requested, TCS_ENTITY_ARRAY& out,
                       bool bp_while_running, bool* all_cores_access) {
    auto wanted = [&requested](const TCS_ID& id) { return TCS_ID_ARRAY::contains(requested, id); };
    const TCS_ID cpu_id = core->cpu_entity_id();
    TCS_ENTITY* cpu = build_cpu_entity(core, cpu_id, server_entity_id, front_end, wanted(cpu_id));
    if (!cpu) return false;
    // An unrequested CPU entity lacks the builder's own false values, but flag reads a missing
    // item as false too, so the result is the same. A core must allow both hardware and software
    // breakpoint access; one that allows only the first clears the shared flag.
    if (!bp_while_running &&
        !(flag(cpu, "CPU_CanAccessHwbpsWhileRunning") && flag(cpu, "CPU_CanAccessSwbpsWhileRunning"))) {
        *all_cores_access = false;
    }
    // Must come before the next call, which deletes the CPU entity.
    install_memory_hooks(core, *cpu, debugger_entity(front_end));
    AddEntityIfRequested(requested, out, cpu);
    const TCS_ID application_id = core->application_entity_id();
    // A null entity makes this false and ends the core's build. Entities already appended, such as
    // this core's CPU, stay in out.
    if (!AddEntityIfRequested(requested, out,
                              build_application_entity(application_id, cpu_id, wanted(application_id)))) {
        return false;
    }
    const TCS_ID address_space_id = core->address_space_entity_id();
    if (!AddEntityIfRequested(requested, out,
                              build_address_space_entity(core, address_space_id, application_id,
                                                         wanted(address_space_id)))) {
        return false;
    }
    const TCS_ID group_id = core->process->run_group_id;
    // Cores can share a run group, and the search in out keeps a requested group from being added
    // twice: if two cores carry the same id, only the first adds it. A group that was not
    // requested never enters out, so it is built again for each core and its hooks run each time.
    if (dbserv_host().front_end_supports_run_control_groups() && group_id != TCS_ID_INVALID &&
        !out.find(group_id)) {
        if (!AddEntityIfRequested(requested, out,
                                  build_group_entity(core, group_id, server_entity_id, wanted(group_id)))) {
            return false;
        }
    }
    const TCS_ID thread_id = core->thread_entity_id();
    return AddEntityIfRequested(requested, out,
                                build_thread_entity(core, thread_id, address_space_id, wanted(thread_id)));
}

}  // namespace

TCS_ID GetServerEntityId() { return server_entity_id; }

// The cast keeps the low 32 bits, so the count wraps after 2^32 ms, about 49.7 days. Compare ticks
// by unsigned subtraction, which stays right across one wrap.
uint32_t HostTickCount(void*) { return static_cast<uint32_t>(os_monotonic_ms()); }

// Fails with no server, when a server hook refuses, or when a core's entities cannot be built. In
// the last case out keeps what was appended before the failure, so a caller should not take it for
// a complete answer.
dberr BuildTargetEntities(TCS_ENTITY_ARRAY& front_end, const TCS_ID_ARRAY& requested, TCS_ENTITY_ARRAY& out) {
    dbserv* server = g_dbserv;
    if (!server) return dberr_failure;
    server->entity_protocol = true;
    for (dbcpu* core = server->core_list; core; core = core->next) {
        // Done before the usable cores are counted and walked, so these cores take part in this
        // same build.
        if (core->disable_request) core->disabled = false;
    }
    // Strict register errors become the default here, but a setting that was given explicitly is
    // left alone.
    if (!server->strict_register_errors_given) server->strict_register_errors = true;

    const bool server_requested = TCS_ID_ARRAY::contains(requested, server_entity_id);
    auto* entity = new TCS_ENTITY(server_entity_id, TCS_ID_INVALID, false, false);
    set_server_properties(server, ItemSink(*entity, server_requested));
    EnsureRunControlGroups();
    // With no trace configuration the owner is empty and the item is left out; otherwise the text
    // is freed at the end of this block.
    if (GenOwned traceables{dbserv_trace().trace_traceables_json()}) {
        ItemSink(*entity, server_requested).setStringItem("RMT_UncoreTraceConfig", traceables.get());
    }
    dbserv_trace().start_target_listeners(entity);
    // The server's hooks run before the entity is moved into out, so their items travel with it.
    // If the first fails, the second is not called.
    if (server->add_run_control_properties(entity) != dberr_none ||
        server->add_server_properties(entity) != dberr_none) {
        delete entity;
        return dberr_failure;
    }
    // Has to be read before the entity is moved and deleted below. set_server_properties stores
    // false, so a true here was put there by one of the calls after it.
    bool bp_while_running = flag(entity, "RMT_CanSetBpWhileRunning");
    // out may already hold entries, so the server's place is its count before the append: with 3
    // entries present, the server lands at index 3. The cores' entities go in behind it and leave
    // that index valid.
    const uint32_t server_position = out.getCount();
    // Only the contents move into the array; the emptied heap object still has to be deleted on
    // the next line.
    if (server_requested) out.append(std::move(*entity));
    delete entity;

    server->front_end_sign_extends_4_to_8 = flag(debugger_entity(front_end), "DBG_Supports4To8ByteSignExtension");
    // A back end's own set-up; the base and this system's back end do nothing.
    static_cast<void>(server->on_host_link_init(front_end));

    // Each core can only clear this. If one core allows both kinds of access while running and
    // another does not, it ends up false.
    bool all_cores_access = true;
    for (dbcpu* core = server->core_list; core; core = core->next) {
        if (core->disabled || !core->process) continue;
        if (!add_core_entities(core, front_end, requested, out, bp_while_running, &all_cores_access)) {
            return dberr_failure;
        }
    }
    if (server_requested) {
        // This can be settled only after the walk. The server can set breakpoints while running if
        // its own hooks said so, or if no core cleared the flag.
        out.entities[server_position].setBoolItem("RMT_CanSetBpWhileRunning", bp_while_running || all_cores_access);
    }
    return dberr_none;
}

TCS_ENTITY* BuildCpuEntity(dbcpu* core, const TCS_ID& cpu_id, const TCS_ID& server_id,
                           const TCS_ENTITY_ARRAY& front_end) {
    // The public builders pass true for keep, so their callers get the builder's items as well as
    // the hooks'. The caller owns the returned entity and must expect null.
    return build_cpu_entity(core, cpu_id, server_id, front_end, true);
}

TCS_ENTITY* BuildApplicationEntity(dbcpu*, const TCS_ID& application_id, const TCS_ID& cpu_id) {
    return build_application_entity(application_id, cpu_id, true);
}

TCS_ENTITY* BuildAddressSpaceEntity(dbcpu* core, const TCS_ID& address_space_id, const TCS_ID& application_id) {
    return build_address_space_entity(core, address_space_id, application_id, true);
}

TCS_ENTITY* BuildGroupEntity(dbcpu* core, const TCS_ID& group_id, const TCS_ID& server_id) {
    return build_group_entity(core, group_id, server_id, true);
}

TCS_ENTITY* BuildThreadEntity(dbcpu* core, const TCS_ID& thread_id, const TCS_ID& address_space_id) {
    return build_thread_entity(core, thread_id, address_space_id, true);
}

// Takes ownership of the entity in every case, so callers can pass a builder's result straight in.
// The return value reports whether there was an entity, not whether it was added: one that was not
// requested is deleted and still gives true.
bool AddEntityIfRequested(const TCS_ID_ARRAY& requested, TCS_ENTITY_ARRAY& out, TCS_ENTITY* entity) {
    if (!entity) return false;
    if (TCS_ID_ARRAY::contains(requested, entity->getTcsId())) out.append(std::move(*entity));
    delete entity;
    return true;
}

rc_group_list* EnsureRunControlGroups() {
    if (!g_dbserv) return nullptr;
    // Groups are created once and then reused, and the request hooks go in only when the groups
    // are new. If there is no run control or creation fails, the pointer stays null and the next
    // call tries again.
    if (!g_dbserv->rc_groups) {
        run_control_observer* run_control = dbserv_run_control();
        g_dbserv->rc_groups = run_control ? run_control->new_groups() : nullptr;
        if (g_dbserv->rc_groups) dbserv_requests().install_group_hooks();
    }
    return g_dbserv->rc_groups;
}

dbreq_result GetTLBInfoHook(uint32_t pid, TLB_INFO* info) {
    dbcpu* core = FindCoreByPid(pid);
    // An unknown pid fails here without the core being asked, and any error from the core becomes
    // a plain request failure.
    return dbreq_of(core && core->get_tlb_info(info) == dberr_none);
}

dbreq_result GetTLBDataHook(uint32_t pid, uint32_t entry, TLB_DATA* data) {
    dbcpu* core = FindCoreByPid(pid);
    return dbreq_of(core && core->get_tlb_data(static_cast<int32_t>(entry), data) == dberr_none);
}

dbreq_result SetProfileEnabledHook(const TCS_ID& id, const char* file, uint8_t enabled, uint32_t) {
    // The process id is derived from the entity's number, and a core that is found but has no
    // process is refused as well.
    dbcpu* core = FindCoreByPid(numberToPid(id.getNumber()));
    if (!core || !core->process) return dbreq_result::failure;
    dbprocess* process = core->process;
    // The switch answers for the request; a core that cannot profile keeps no samples.
    if (!enabled) {
        static_cast<void>(core->profile_stop());
        return dbreq_result::success;
    }
    // A profile that already has ranges is simply started again, so the code ranges are not added
    // a second time.
    if (DBP_HasRanges(process->profile)) {
        static_cast<void>(core->profile_start(file, g_default_sample_rate));
        return dbreq_result::success;
    }
    // Unlike the restart above, failing to create a profile is reported, since the steps below
    // need one to work on.
    if (!StartProgramProfile(core, file, g_default_sample_rate)) return dbreq_result::failure;
    AddProfileCodeRanges(process, 0);
    // Applied after the start, so it overrides the default rate passed there: a profile_rate of 4
    // ends up as 4, while 0 leaves the starting rate in place.
    if (process->profile_rate != 0) DBP_SetSampleRate(process->profile, process->profile_rate);
    return dbreq_result::success;
}
