#include "dbserv/simbridge/dbserv_simbridge.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/runctl/frc.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/runctl/run_state.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_proxy.h"
#include "dbserv/simbridge/simbridge_run_control.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "protocols/DBServ1_records.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/dbscript/dbs_if.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

// --- Options.

int option_flag(bool& flag, bool value) {
    flag = value;
    return 1;
}

int opt_no_swbp_vector(char**, int&) { return option_flag(g_simbridge.no_swbp_vector, true); }
int opt_print_regs(char**, int&) { return option_flag(cadi_options.print_regs, true); }
int opt_use_hwbps(char**, int&) { return option_flag(g_simbridge.use_hwbps, true); }
int opt_no_hwbps(char**, int&) { return option_flag(g_simbridge.use_hwbps, false); }
int opt_aarch32(char**, int&) { return option_flag(g_simbridge.aarch32, true); }
int opt_all_core_breakpoints(char**, int&) { return option_flag(g_simbridge.all_core_breakpoints, true); }
int opt_verbose(char**, int&) { return option_flag(cadi_options.verbose, true); }

// The decimal value after the option, not 0; steps index onto it.
bool option_value(char** words, int& index, int64_t* value) {
    if (index + 1 >= GetArgCount()) return false;
    const char* text = words[index + 1];
    char* end = nullptr;
    int64_t v = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || v == 0 || v < INT32_MIN || v > UINT32_MAX) return false;
    *value = v;
    ++index;
    return true;
}

int opt_zeblo_port(char** words, int& index) {
    int64_t value = 0;
    if (!option_value(words, index, &value) || value < 0 || value > 65535) {
        static_cast<void>(AppendServerMessage("zeblo_port command line argument requires a port number\n"));
        return 0;
    }
    g_simbridge.zeblo_port = static_cast<uint32_t>(value);
    return 1;
}

// The local TCP port of the proxy's UsageScope stream (default 21484).
int opt_usagescope_port(char** words, int& index) {
    int64_t value = 0;
    if (!option_value(words, index, &value) || value < 1 || value > 65535) {
        static_cast<void>(AppendServerMessage("usagescope_port command line argument requires a port number\n"));
        return 0;
    }
    qipc_proxy_set_usagescope_port(static_cast<uint16_t>(value));
    return 1;
}

int opt_voffset(char** words, int& index) {
    int64_t value = 0;
    if (!option_value(words, index, &value) || value > INT32_MAX) {
        static_cast<void>(AppendServerMessage("voffset command line argument requires a non-zero offset\n"));
        return 0;
    }
    g_simbridge.voffset = static_cast<int32_t>(value);
    return 1;
}

// --- Script commands.

int32_t cmd_msrbuf(dbs_context*, dbs_value*, dbs_arg_list* args) {
    if (args->count > 2) {
        ConsolePrint("Usage: msrbuf <addr>\n");
        return 1;
    }
    if (args->count == 2) {
        g_simbridge.msr_buffer = gen_strtoull(args->words[1].text, nullptr, 0);
        ConsolePrint("Current buffer is now at 0x%016" PRIx64 "\n", g_simbridge.msr_buffer);
    } else {
        ConsolePrint("Current buffer is at 0x%016" PRIx64 "\n", g_simbridge.msr_buffer);
    }
    return 0;
}

int32_t cmd_nothing(dbs_context*, dbs_value*, dbs_arg_list*) { return 0; }

void print_offset(const char* lead) {
    int32_t v = g_simbridge.voffset;
    uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    ConsolePrint("%s%c0x%08x\n", lead, v < 0 ? '-' : '+', magnitude);
}

int32_t cmd_voffset(dbs_context*, dbs_value*, dbs_arg_list* args) {
    if (args->count > 2) {
        ConsolePrint("Usage: voffset <offset>\n");
        return 1;
    }
    if (args->count == 1) {
        print_offset("Current offset is ");
        return 0;
    }
    // Base prefixes: 0x hexadecimal, 0 octal, else decimal; a sign first.
    g_simbridge.voffset = static_cast<int32_t>(std::strtol(args->words[1].text, nullptr, 0));
    print_offset("Current offset is now ");
    return 0;
}

int32_t cmd_cacheinfo(dbs_context*, dbs_value*, dbs_arg_list*) {
    for (uint32_t i = 0; i < g_simbridge.cpu_count; ++i) {
        cadi_cache_params params{};
        if (cadi_cache_info(i, 0, &params) != 0) {
            ConsolePrint("Unable to read cache info for CPU %u\n", i);
            continue;
        }
        ConsolePrint("linesize = %u\n", static_cast<unsigned>(params.line_size));
        ConsolePrint("tagbits = %u\n", static_cast<unsigned>(params.tag_bits));
        ConsolePrint("associativity = %u\n", static_cast<unsigned>(params.associativity));
        ConsolePrint("writethrough = %u\n", static_cast<unsigned>(params.write_through));
    }
    return 0;
}

struct script_command {
    const char* name;
    const char* usage;
    const char* description;
    dbs_command_fn handler;
};

constexpr script_command kCommands[] = {
    {"msrbuf", "msrbuf [<address>]\n", "Sets or displays memory buffer for MRS/MSR.\n", cmd_msrbuf},
    {"mrs", "mrs <op1> <m> <op2> \n", "Reads special register specified by op1, CRm, op2.\n", cmd_nothing},
    {"msr", "msr <op1> <m> <op2> <n> \n", "Writes value n to special register specified by op1, CRm, op2.\n",
     cmd_nothing},
    {"voffset", "voffset <n> \n", "Adds signed 32-bit value n to all memory reads and writes.\n", cmd_voffset},
    {"cacheinfo", "cacheinfo\n", "Prints out information about the caches.\n", cmd_cacheinfo},
};

int32_t enable_sync(int32_t* flag) {
    *flag = 1;
    return 1;
}

// As much of text as fits, always terminated.
void copy_text(char* into, size_t room, const char* text) {
    size_t n = std::min(std::strlen(text), room - 1);
    std::memcpy(into, text, n);
    into[n] = 0;
}

}  // namespace

dbserv_simbridge::dbserv_simbridge() {
    name = "simbridge";
    default_byte_order = DB_BYTE_ORDER_UNKNOWN;
    // Every register read goes to the daemon.
    register_caching = false;
}

dberr dbserv_simbridge::declare_options(int argc, char** argv, void* reserved) {
    RegisterOption("no_swbp_vector", opt_no_swbp_vector);
    RegisterOption("print_regs", opt_print_regs);
    RegisterOption("use_hwbps", opt_use_hwbps);
    RegisterOption("no_hwbps", opt_no_hwbps);
    RegisterOption("zeblo_port", opt_zeblo_port);
    RegisterOption("usagescope_port", opt_usagescope_port);
    RegisterOption("voffset", opt_voffset);
    RegisterOption("aarch32", opt_aarch32);
    RegisterOption("all_core_breakpoints", opt_all_core_breakpoints);
    RegisterOption("v", opt_verbose);
    RegisterSwitch("aarch32_regs", SW_AARCH32_REGS, 0);
    const dberr result = dbserv::declare_options(argc, argv, reserved);
    if (result != dberr_none) return result;
    for (const script_command& c : kCommands) dbs_add_script_command(c.name, c.usage, c.description, "target", c.handler);
    cadi_link_init();
    simbridge_proxy_startup();
    return dberr_none;
}

dbcpu* dbserv_simbridge::create_cpu(const char* cpu_name) {
    if (!cpu_name) return nullptr;
    if (gen_strcasecmp(cpu_name, "ARM") == 0) return new (std::nothrow) dbcpu_simbridge_arm();
    if (gen_strcasecmp(cpu_name, "ARM64") == 0) return new (std::nothrow) dbcpu_simbridge_arm64();
    return nullptr;
}

dberr dbserv_simbridge::connect_target() {
    if (cadi_connect(connection_string) != 0) return dberr_failure;
    bool async = DebugSwitchOn(SW_ASYNC_STATUS);
    uint32_t version = 0;
    // Without freeze mode a daemon that cannot tell its version is taken
    // for one whose cores run on their own.
    const bool versioned = cadi_version(&version) == 0;
    if (async) {
        if (!versioned) {
            cadi_message("Unable to fetch version number! Use a new modeld daemon.");
            return dberr_failure;
        }
        if (version < 2) {
            cadi_message("MODELD version number %d does not support synchronous multi-core debugging.",
                         static_cast<int>(version));
            return dberr_failure;
        }
    }
    cadi_free_cpu_list(g_simbridge.cpus, g_simbridge.cpu_count);
    g_simbridge.cpus = nullptr;
    g_simbridge.cpu_count = 0;
    cadi_cpu_entry* cpus = nullptr;
    uint32_t count = 0;
    if (cadi_cpu_list(&cpus, &count) != 0) {
        cadi_free_cpu_list(cpus, count);
        return dberr_failure;
    }
    if (cadi_options.verbose) {
        if (count == 0) {
            cadi_message("No cores found!");
            cadi_free_cpu_list(cpus, count);
            return dberr_failure;
        }
        if (count == 1) {
            cadi_message("1 core found:");
        } else {
            cadi_message("%d cores found:", static_cast<int>(count));
        }
    }
    g_simbridge.cpus = cpus;
    g_simbridge.cpu_count = count;
    if (async && !DebugSwitchOn(SW_ASYNC_SYSCALL_SERVICING)) default_syscall_servicing = 0;
    auto drop_list = [] {
        cadi_free_cpu_list(g_simbridge.cpus, g_simbridge.cpu_count);
        g_simbridge.cpus = nullptr;
        g_simbridge.cpu_count = 0;
    };
    for (uint32_t i = 0; i < count; ++i) {
        const cadi_cpu_entry& e = cpus[i];
        if (cadi_options.verbose) {
            cadi_message("ID: %d RG: %d MS: %d Name: %s", static_cast<int>(e.id), static_cast<int>(e.register_groups),
                         static_cast<int>(e.memory_spaces), e.name);
        }
        const simbridge_cpu_type* row = cadi_find_cpu_type(e.name);
        if (!row) {
            cadi_message("Unknown core %s ignored.", e.name);
            continue;
        }
        uint32_t pid = 0;
        if (AddCore(this, row->architecture, &pid) != dberr_none) {
            cadi_message("Core %s can't be added.", e.name);
            drop_list();
            return dberr_failure;
        }
        auto* core = dynamic_cast<dbcpu_simbridge*>(FindCoreByPid(pid));
        if (!core) {
            cadi_message("Failed to find core pointer for core %d.", static_cast<int>(pid));
            drop_list();
            return dberr_failure;
        }
        core->cadi_core_index = i;
        SetProcessCpuType(core->process, {row->major, row->minor, row->coprocessor});
    }
    cores_run_together_ = count > 1 && versioned && version >= 2;
    if (count > 1 && async) {
        FRC_Init(enable_sync, nullptr);
        FRC_ChangeSyncMode(true);
        enable_coherent_status();
    }
    return dberr_none;
}

dberr dbserv_simbridge::fill_legacy_server_info(void* info) {
    auto* record = static_cast<SERVER_INFO*>(info);
    if (!record) return dberr_none;
    copy_text(record->prompt, sizeof record->prompt, "Why???");
    copy_text(record->name, sizeof record->name, "Why are you still using KORVA 4?");
    return dberr_none;
}

dberr dbserv_simbridge::add_server_properties(TCS_ENTITY* entity) {
    entity->setStringItem("RMT_VisibleName", "Simbridge");
    entity->setStringItem("RMT_TargetName", "Simbridge");
    entity->setStringItem("RMT_TargetWindowPrompt", "CADI> ");
    return dberr_none;
}

dberr dbserv_simbridge::apply_trigger_action(rc_group_list* groups, const rc_group_action* action) {
    uint32_t first = 0;
    bool all_cores = action && rc_group_first_code(action->group_count, action->group_codes, &first) &&
                     first >= RC_GROUP_ALL_FIRST && first <= RC_GROUP_ALL_LAST;
    // Cores that run in step take one action for all; otherwise each core
    // gets its own. A run of the cores of a daemon that runs them together
    // is one run also without freeze mode: a second core's run would run
    // the first one on from a stop nobody has looked at yet (a system
    // call, whose console output would be lost).
    const bool one_run = coherent_probe_status || (cores_run_together_ && action && action->type == RC_ACTION_RESUME);
    if (!all_cores || !one_run) return dbserv::apply_trigger_action(groups, action);
    // The daemon runs and halts every core with any one of them; the one
    // that takes the action must be able to run: a core whose program has
    // ended is refused a resume, which would leave every other core frozen.
    // A core that stands while the others run (the daemon holds it out of
    // their runs although it has a program again, loaded since its end, or
    // a reset of its own halted it) runs only by a run of its own
    // (dbcpu_simbridge::target_run): it takes a resume first, since a run
    // addressed to a running core starts nothing. A new program that waits
    // for the user's run takes none.
    // Without freeze mode the run's own look at the cores comes first: a
    // core found stopped stays at its stop, held out of the run, and so
    // does one that waits in a call for the front end. The core that takes
    // the run is one that the run moves (simbridge_core_stands, the rule
    // the run itself follows): a core found stopped would be run on past
    // its stop, and a resume of a core in a call would only tell the call
    // again.
    struct group_run {
        explicit group_run(bool resume) : on(resume) {
            if (on) simbridge_begin_group_run();
        }
        ~group_run() {
            if (on) simbridge_end_group_run();
        }
        bool on;
    } during(action->type == RC_ACTION_RESUME);
    if (during.on) dbserv_requests().take_in_unseen_stops(nullptr);
    const auto can_run = [](const dbcpu* c) { return c->process && !simbridge_core_stands(c); };
    dbcpu* taker = nullptr;
    for (dbcpu* c = action->type == RC_ACTION_RESUME ? core_list : nullptr; c && !taker; c = c->next) {
        auto* core = dynamic_cast<dbcpu_simbridge*>(c);
        if (core && can_run(c) && (core->held_at_daemon || core->halted_now())) taker = c;
    }
    for (dbcpu* c = core_list; c && !taker; c = c->next) {
        if (can_run(c)) taker = c;
    }
    if (!taker) {
        // Every program has ended (or waits for the user's run): nothing is
        // left to run, and a run would only take an exited core out of its
        // exit.
        if (action->type == RC_ACTION_RESUME || action->type == RC_ACTION_STEP) return dberr_none;
        taker = core_list;
    }
    if (!taker || !taker->process) return dberr_failure;
    if (dbserv_requests().apply_group_action_to_pid(taker->process->pid, action) != dbreq_result::success)
        return dberr_failure;
    // The run went to one core only; every core runs again, so every
    // core's latched stop is past. The taker's resume reported it running;
    // the others run with it, and unless the coordinator reports every
    // core by itself, they are reported here, as their own resumes would.
    if (action->type == RC_ACTION_RESUME) {
        const bool report = !FRC_SyncCoresMode();
        bool reported = false;
        for (dbcpu* c = core_list; c; c = c->next) {
            auto* core = dynamic_cast<dbcpu_simbridge*>(c);
            // A core held out of the run stays at its stop.
            if (!core || core->held_at_daemon) continue;
            core->forget_stop();
            const int32_t status = c->process && c->process->status ? c->process->status->status : StatNil;
            // In freeze mode a new program waiting at its entry keeps it;
            // without, a core that was not held out ran with the taker.
            if (!report || c == taker || status == StatNil || ProgramEnded(c->process) || status == StatRunning ||
                (FRC_IsAvailable() && NewProgramWaits(c->process)))
                continue;
            SetProcessStatus(c->process, StatRunning);
            send_core_status(core, StatRunning);
            reported = true;
        }
        if (reported) simbridge_rc().flush_entity_changes();
    } else if (action->type == RC_ACTION_HALT && !FRC_SyncCoresMode()) {
        // The halt's analysis took every core's stop and sent none. A plain
        // halt or a breakpoint is where the core stays: it is sent now and
        // goes out with the request's own push at its end, rather than
        // with the poll after the request (a second build of every entity
        // for the front end). Anything else (a system call being served)
        // is still left to that poll.
        for (dbcpu* c = core_list; c; c = c->next) {
            auto* core = dynamic_cast<dbcpu_simbridge*>(c);
            if (!core || !core->stop_unsent || !c->process || !c->process->status) continue;
            const int32_t status = c->process->status->status;
            if (status != StatHalted && status != StatExecBreak) continue;
            core->stop_unsent = false;
            send_core_status(core, FRC_AdjustStatus(GetProcessEntityId(c->process), status));
        }
    }
    return dberr_none;
}

dberr dbserv_simbridge::disconnect() {
    // The daemon's side is taken down whatever the cores' clean-up answered.
    static_cast<void>(dbserv::disconnect());
    for (dbcpu* c = core_list; c; c = c->next) {
        auto* core = dynamic_cast<dbcpu_simbridge*>(c);
        if (!core || !core->vector_bp_set) continue;
        cadi_swbp_clear(core->cadi_core_index, core->vector_bp_id);
        core->vector_bp_set = false;
    }
    if (DebugSwitchOn(SW_ASYNC_STATUS) && CountUsableCores(this) >= 2) FRC_Shutdown(nullptr, true);
    // The proxy's worker must be done with the link before it closes.
    bool proxy_stopping = false;
    for (dbcpu* c = core_list; c; c = c->next) {
        auto* core = dynamic_cast<dbcpu_simbridge*>(c);
        if (core && qipc_proxy_stop(core->cadi_core_index, "disconnect") == 0) proxy_stopping = true;
    }
    if (proxy_stopping) qipc_proxy_wait_idle(kSimbridgeProxyStopMs);
    cadi_disconnect();
    return dberr_none;
}

bool dbserv_simbridge::poll() {
    cadi_flush_messages();
    // The batch always succeeds; what it found went out as statuses.
    if (coherent_probe_status) static_cast<void>(process_status_changes(true, true, {}));
    return false;
}

bool dbserv_simbridge::sync_run_control_supported() { return DebugSwitchOn(SW_ASYNC_STATUS); }

dbserv* create_simbridge_server() { return new (std::nothrow) dbserv_simbridge(); }
