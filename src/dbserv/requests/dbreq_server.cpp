/*
 * Answers the front end's questions about the server and its cores, and runs script lines for it.
 * The requests work on the global g_dbserv: GetServerInfo leaves the first usable core current,
 * while DirectCommand switches the current core and script pid for one line and then puts them
 * back. The per-core hooks find their core by pid and share small helpers for the cpu type, the
 * program name and the cache operations. Start-up and shutdown set and clear the hook pointers
 * from one common list, so the two cannot drift apart.
 */
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/irc.h"
#include "dbserv/runctl/run_state.h"
#include "dbserv/requests/dbreq_server.h"

#include "dbserv/dbcore/compat_processor_id.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/script/script_glue.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"

namespace {

constexpr uint32_t kAllPids = 0xffffffffu;
// Held as -1 in the signed field. It marks trace_arch as not yet known, and the probe loop in
// GetServerInfo runs only while the field still has this value.
constexpr int8_t kNoTraceArch = static_cast<int8_t>(255);

// Needs a server, since the compat setting is read from it. A core without a process is looked up
// as type 0.
uint32_t front_end_cpu_type(const dbcpu* core) {
    return compat_processor_id(core->process ? core->process->cpu_type : 0, g_dbserv->compat);
}

// The program name the front end may show: none once the process has
// ended or before it exists.
const char* live_program_name(const dbprocess* process) {
    if (!process->program_name) return nullptr;
    // Having a name is not enough: under the entity protocol an exit leaves program_name
    // allocated, so the name can outlast the program.
    if (FRC_ProcessGone(process)) return nullptr;
    return process->program_name;
}

void timing_line(const char* name, const char* stage) {
    GenOwned line(gen_strprintf("%s (%s)", name, stage));
    if (line) DebugTimingLine(line.get());
}

// The common form of the cache and annotation hooks: the core of the pid,
// its operation, timed entry and exit lines.
dbreq_result cache_hook(uint32_t pid, const char* name, dberr (dbcpu::*operation)()) {
    dbcpu* core = FindCoreByPid(pid);
    // The switch is read once, so an operation that runs gets both lines or neither, even if
    // timing is toggled meanwhile. A pid without a core logs its entry alone.
    const bool timing = RequestTimingOn();
    if (timing) timing_line(name, "entry");
    if (!core) return dbreq_result::failure;
    const dberr answer = (core->*operation)();
    if (timing) timing_line(name, "exit");
    return dbreq_of(answer);
}

}  // namespace

dbreq_result GetServerInfo(SERVER_INFO* info) {
    dbcpu* core = FirstUsableCore();
    if (!info || !core) return dbreq_result::failure;
    // This choice outlives the request, and the trace lookup further down asks the current core
    // for its code.
    g_dbserv->current_core = core;
    // With one usable core the record describes that core. With more, does_hwbp is 1 as soon as
    // one enabled core has hardware breakpoints, and bigendian_target is not written here:
    // GetCpuListHook gives the byte order core by core.
    if (CountUsableCores(g_dbserv) < 2) {
        info->multi_proc = 0;
        info->does_hwbp = core->has_hw_breakpoints ? 1 : 0;
        info->poll_me = g_dbserv->server_info_flags() ? 1 : 0;
        info->does_proc_info = 0;
        info->different_execs = 0;
        info->bigendian_target = static_cast<int8_t>(core->byte_order);
    } else {
        info->multi_proc = 1;
        info->different_execs = 1;
        info->does_proc_info = 1;
        info->poll_me = 1;
        info->os_type = 10;
        info->does_hwbp = 0;
        for (dbcpu* c = g_dbserv->core_list; c; c = c->next) {
            if (!c->disabled && c->has_hw_breakpoints) info->does_hwbp = 1;
        }
    }
    info->does_task_group = 14;
    EnsureRunControlGroups();
    info->target_id = front_end_cpu_type(core);
    info->version = 1;
    info->does_io = 1;
    info->does_rom_debug = 1;
    info->does_special_mem = 1;
    info->does_preload = 0;
    info->does_source_step = 0;
    info->does_profile = 1;
    info->does_address = 0;
    info->does_slow_read_regs = 0;
    info->does_system_debug = 0;
    info->does_step_off_bp_on_go = 0;
    info->does_step_off_bp_on_step = 0;
    info->does_interruptable_download = 1;
    info->does_step_off_hbp_on_go = 0;
    info->does_read_mem_without_process = 1;
    info->does_read_reg_without_process = 1;
    info->does_hw_reset = 7;
    info->does_rom_to_ram_copy_notification = 1;
    info->uses_64bit_addresses = 0;
    // Set ahead of the legacy fill, so that a trace code supplied there survives and the probe
    // loop is skipped.
    info->trace_arch = kNoTraceArch;
    // Runs after the fixed answers so that it can replace them; the steps below read the record as
    // it leaves it.
    if (g_dbserv->fill_legacy_server_info(info) != dberr_none) return dbreq_result::failure;

    // The first core whose probe succeeds decides the answer. A failing probe only moves on to the
    // next core, but a probe result that cannot be turned into a code fails the whole request.
    for (dbcpu* c = g_dbserv->core_list; c && info->trace_arch == kNoTraceArch; c = c->next) {
        TraceProbeResult probe;
        if (c->trace_probe_support(&probe) != dberr_none) continue;
        int32_t code = 0;
        const dberr answer = g_dbserv->current_core->trace_arch_code(probe.arch, &code);
        // Released before the answer is tested, so the failure return does not leak it.
        trace_probe_result_free(&probe);
        if (answer != dberr_none) return dbreq_result::failure;
        info->trace_arch = static_cast<int8_t>(code);
        info->supports_trace = 1;
    }
    // The field was set to 0 above, so a nonzero value here comes from the legacy fill; testing it
    // any earlier would miss that.
    if (info->uses_64bit_addresses) dbserv_host().install_memory_hooks(true, false);
    if (g_dbserv->attach_mode) info->process_is_already_running = 1;
    info->accessing_invalid_memory_is_unsafe = 1;
    info->does_read_write_block_access_sizes = 1;
    return dbreq_result::success;
}

dbreq_result DirectCommand(uint32_t pid, const char* command) {
    // Declared first so that it is destroyed last: whatever it does at its end comes after the
    // core and script pid are restored, on the early returns too.
    FRC_UpdateAsyncStatusHelper push_at_end(true, true, true);
    if (!g_dbserv || !command) return dbreq_result::failure;
    const bool switched = pid != 0 && pid != kAllPids;
    if (switched) {
        // SetScriptPid returns the former pid, so setting 0 and then setting the result back
        // serves to read it.
        const uint32_t script_pid = SetScriptPid(0);
        SetScriptPid(script_pid);
        // The old pair is saved before anything changes. If that fails the line is not run, as
        // there would be nothing to return to.
        if (PushCurrentCore(g_dbserv->current_core, script_pid) != dberr_none) return dbreq_result::failure;
        // The push has been made whether or not a core has this pid, so the pop below stays
        // balanced.
        if (dbcpu* core = FindCoreByPid(pid)) {
            g_dbserv->current_core = core;
            SetScriptPid(pid);
        }
    }
    const bool failed = g_dbserv->execute_command(command) != dberr_none;
    if (switched) {
        // The flag is used up here, or the next switched line would also keep its core.
        if (g_keep_core) {
            // The line chose its own core: it stays current.
            g_keep_core = false;
            // The saved entry is still taken off, though unused; left behind, it would be handed
            // to a later pop.
            if (!PopCurrentCore(nullptr, nullptr)) return dbreq_result::failure;
        } else {
            dbcpu* core = nullptr;
            uint32_t script_pid = 0;
            if (!PopCurrentCore(&core, &script_pid)) return dbreq_result::failure;
            g_dbserv->current_core = core;
            SetScriptPid(script_pid);
        }
    }
    // An empty line that fails is not reported, and the format cuts a long one to 100 characters.
    if (failed && *command) ConsolePrint("Command '%.100s' failed.\n", command);
    return dbreq_of(!failed);
}

int32_t PollServer() { return g_dbserv && g_dbserv->poll() ? 1 : 0; }

dbreq_result QuitServer() {
    if (g_dbserv) g_dbserv->quitting = true;
    return dbreq_result::success;
}

// The reply arguments are unnamed here and in the next five hooks: cache_hook hands the operation
// nothing but the core, so they stay untouched whatever it answers.
dbreq_result GetPipelineAnnotationHook(uint32_t pid, uint32_t*, ANNOTATION**) {
    return cache_hook(pid, "DB_GetPipelineAnnotation", &dbcpu::get_pipeline_annotation);
}

dbreq_result GetICacheAnnotationHook(uint32_t pid, uint32_t*, ANNOTATION**) {
    return cache_hook(pid, "DB_GetICacheAnnotation", &dbcpu::get_icache_annotation);
}

dbreq_result GetDCacheAnnotationHook(uint32_t pid, uint32_t*, ANNOTATION**) {
    return cache_hook(pid, "DB_GetDCacheAnnotation", &dbcpu::get_dcache_annotation);
}

dbreq_result GetCacheInfoHook(uint32_t pid, uint32_t, CACHE_INFO*) {
    return cache_hook(pid, "DB_GetCacheInfo", &dbcpu::get_cache_info);
}

dbreq_result GetCacheDataHook(uint32_t pid, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, CACHE_DATA*) {
    return cache_hook(pid, "DB_GetCacheData", &dbcpu::get_cache_data);
}

dbreq_result FindCacheEntriesHook(uint32_t pid, gadr_t, CACHE_MATCH_LIST*) {
    return cache_hook(pid, "DB_FindCacheEntries", &dbcpu::find_cache_entries);
}

dbreq_result GetProcessInfoHook(uint32_t pid, PROCESS_INFO* info) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core || !core->process || !info) return dbreq_result::failure;
    const char* name = live_program_name(core->process);
    info->execName = gen_strdup(name ? name : "");
    // Set when there is no live program, which tells that case from a program whose name is itself
    // empty.
    info->descFlags = name ? 0 : 1;
    info->type = 0;
    info->groupId = 0xfffffffdu;
    info->optFlags = 0;
    info->segmentId = 0;
    info->targetId = front_end_cpu_type(core);
    info->bigEndian = static_cast<uint32_t>(core->byte_order);
    return dbreq_result::success;
}

dbreq_result GetCpuListHook(CPU_LIST* list) {
    if (!list || !g_dbserv) return dbreq_result::failure;
    const uint32_t count = CountUsableCores(g_dbserv);
    list->count = count;
    list->list = nullptr;
    if (count == 0) return dbreq_result::failure;
    list->list = static_cast<CPU_ENTRY*>(gen_calloc_hook(count, sizeof(CPU_ENTRY)));
    if (!list->list) {
        // Reset so that a count never goes out with a null list.
        list->count = 0;
        return dbreq_result::failure;
    }
    uint32_t filled = 0;
    // The bound on filled keeps writes inside the array even if the list yields more cores than
    // were counted.
    for (dbcpu* core = g_dbserv->core_list; core && filled < count && filled < g_dbserv->core_count;
         core = core->next) {
        if (core->disabled || !core->process) continue;
        // The index moves only for a core that is taken, so entries have no gaps: with the second
        // of three cores disabled, the others land in entries 0 and 1.
        CPU_ENTRY& entry = list->list[filled++];
        const uint32_t pid = core->process->pid;
        const char* core_name = core->display_name ? core->display_name : "";
        entry.name = gen_strprintf("%s (core %d)", core_name, static_cast<int>(pid));
        // Formatted again instead of sharing the pointer, since each text belongs to the reply
        // separately.
        entry.desc = gen_strprintf("%s (core %d)", core_name, static_cast<int>(pid));
        const char* image = live_program_name(core->process);
        entry.imageName = gen_strdup(image ? image : "");
        entry.targetId = front_end_cpu_type(core);
        entry.bigEndian = static_cast<uint32_t>(core->byte_order);
        entry.processId = pid;
        entry.tcs_id = TCS_ID::fromPid(pid);
    }
    return dbreq_result::success;
}

uint32_t GetTargetInformationHook(TCS_ENTITY_ARRAY& front_end, uint32_t count, const TCS_ID* ids,
                                  TCS_ENTITY_ARRAY* reply) {
    if (!reply) return 0;
    TCS_ID_ARRAY requested;
    // A null id pointer becomes an empty request, whatever count says.
    requested.count = ids ? count : 0;
    requested.data = const_cast<TCS_ID*>(ids);
    const dberr answer = BuildTargetEntities(front_end, requested, *reply);
    // The ids are only borrowed from the caller, so the array lets go of them before it goes out
    // of scope.
    requested.data = nullptr;
    requested.count = 0;
    return static_cast<uint32_t>(dbreq_wire(dbreq_of(answer)));
}

namespace {

// Every hook start-up installs, with the request layer's function for it.
template <typename Visit>
void each_request_hook(Visit visit) {
    // A hook added to this list is both installed and removed; one assigned elsewhere would keep
    // its pointer after removal.
    visit(dbhook_GetProcessInfo, GetProcessInfoHook);
    visit(dbhook_GetCpuList, GetCpuListHook);
    visit(dbhook_GetTLBInfo, GetTLBInfoHook);
    visit(dbhook_GetTLBData, GetTLBDataHook);
    visit(dbhook_GetCacheInfo, GetCacheInfoHook);
    visit(dbhook_GetCacheData, GetCacheDataHook);
    visit(dbhook_FindCacheEntries, FindCacheEntriesHook);
    visit(dbhook_SetProfileEnabled, SetProfileEnabledHook);
    visit(DB_GetPipelineAnnotation, GetPipelineAnnotationHook);
    visit(DB_GetICacheAnnotation, GetICacheAnnotationHook);
    visit(DB_GetDCacheAnnotation, GetDCacheAnnotationHook);
}

}  // namespace

void InstallServerRequestHooks() {
    // The hook is taken by reference, as a copy would leave the real pointer unset; auto is needed
    // because the signatures differ.
    each_request_hook([](auto& hook, auto function) { hook = function; });
}

void RemoveServerRequestHooks() {
    each_request_hook([](auto& hook, auto) { hook = nullptr; });
}

// None of these fixed answers looks at its arguments or at g_dbserv, so they hold without a server
// or a core.
dbreq_result SpecialCommandStub(uint32_t, uint32_t, uint32_t, const uint8_t*) { return dbreq_result::failure; }
dbreq_result RefreshTargetStub(uint32_t, uint32_t) { return dbreq_result::failure; }
dbreq_result SaveStateStub(const char*) { return dbreq_result::success; }
dbreq_result GetRemoteCommandsStub(uint32_t*, uint32_t*, char*) { return dbreq_result::failure; }
dbreq_result GetRemoteModulesStub(uint32_t, uint32_t, void**) { return dbreq_result::failure; }
dbreq_result GetRemoteSymbolStub(const char*, uint64_t*) { return dbreq_result::failure; }
dbreq_result GetTaskListStub(uint32_t, uint32_t*) { return dbreq_result::failure; }
dbreq_result AddressInfoStub(uint32_t, uint32_t, void*) { return dbreq_result::failure; }
dbreq_result ReadBlockListStub(uint32_t, uint64_t, uint64_t, uint32_t) { return dbreq_result::failure; }
