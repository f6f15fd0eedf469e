#include "dbserv/requests/dbreq_program.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbprogram_args.h"
#include "dbserv/dbcore/dbprogram_profile.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/download/download.h"
#include "dbserv/download/program_args.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_program_core.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/script/script_glue.h"
#include "shared/gen_format.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
// Loads under way: a request served inside one (the front end may send one
// deeper in the load's own conversation) may be another load.
int32_t g_loads_under_way = 0;

class LoadUnderwayMark {
public:
    LoadUnderwayMark() { ++g_loads_under_way; }
    ~LoadUnderwayMark() { --g_loads_under_way; }
    LoadUnderwayMark(const LoadUnderwayMark&) = delete;
    LoadUnderwayMark& operator=(const LoadUnderwayMark&) = delete;
};
// A download longer than this by the tick counts is a clock fault.
constexpr uint32_t kLongestDownloadMs = 10000000;

void user_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void user_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    GenOwned text(gen_vstrprintf(format, args));
    va_end(args);
    dbserv_print_message(text.get());
}

dbcpu* core_for_load(uint32_t pid) {
    if (!g_dbserv) return nullptr;
    if (CountUsableCores(g_dbserv) < 2) return FirstUsableCore();
    return FindCoreByPid(pid);
}

void print_download_time(uint32_t start) {
    const uint32_t now = HostTickCount(nullptr);
    const uint32_t elapsed = now - start;
    if (elapsed <= kLongestDownloadMs) {
        user_message("Download time = %12u milliseconds", elapsed);
        return;
    }
    user_message("Error in download timing: msec2=%12u msec=%12u", now, start);
    user_message("tp1.tv_sec = %lld tp1.tv_usec = %lld", static_cast<long long>(start / 1000),
                 static_cast<long long>(start % 1000) * 1000);
    user_message("tp2.tv_sec = %lld tp2.tv_usec = %lld", static_cast<long long>(now / 1000),
                 static_cast<long long>(now % 1000) * 1000);
}

// Splits the argument text and hands argc/argv to the core, then places
// them for main() unless the stack pointer is all ones; true on success.
bool set_up_arguments(dbcpu* core, const char* arguments, uint64_t stack_pointer, uint32_t flags) {
    dbprocess* process = core->process;
    GenOwned program(gen_strdup(process->bootargs_size != 0 ? gen_basename(process->program_name)
                                                            : process->program_name));
    GenOwned text(gen_strdup(arguments ? arguments : ""));
    GenOwnedSlot<char*> argv_slot;
    int32_t argc = dbserv_split_arguments(program.get(), text.get(), argv_slot.out());
    char** argv = argv_slot.get();
    char dbs_entry[] = "DBS=";
    char* environment[] = {dbs_entry, nullptr};
    bool ok = true;
    if (!argv) {
        ok = false;
    } else if (core->set_program_arguments(argc, argv, environment) != dberr_none) {
        dbserv_print_message("Target could not set the program arguments");
        ok = false;
    } else if (stack_pointer != kAllOnes &&
               PlaceProgramArguments(process, argc, argv, environment, flags, stack_pointer) != 1) {
        ServerNotice("Error writing to memory at 0x%08" PRIX64, stack_pointer);
        ServerNotice("Unable to place arguments to main() on stack.");
        ok = false;
    }
    return ok;
}

// Steps of the load that download and start the program; true on success.
bool download_and_prepare(dbcpu* core, uint64_t text_base) {
    dbprocess* process = core->process;
    dberr answer = core->load_hook_a();
    if (answer != dberr_none && answer != dberr_unimplemented) return false;
    if (!DownloadProgram(process, GetDownloadFlags() | core->extra_download_flags(), core->download_block_size))
        return false;
    if (core->reset_exec_mode() != dberr_none) return false;
    bool write_pc = true;
    if (GetCpuMajorType(process) == DBFAMILY_X86) {
        answer = core->download(g_server_settings.x86_poke, g_server_settings.x86_load_reset,
                                static_cast<uint32_t>(g_server_settings.reset_steps));
        if (answer != dberr_none && answer != dberr_unimplemented) return false;
        write_pc = answer == dberr_unimplemented;
    }
    if (write_pc) {
        uint64_t pc = text_base + process->entry_address;
        if (core->architecture && core->architecture->enter_at_entry(&pc) != dberr_none) return false;
        if (core->register_write_infint("pc", infint(pc)) != dberr_none) {
            ServerNotice("cannot set PC to 0x%" PRIx64, pc);
            return false;
        }
    }
    return true;
}

// In freeze mode the target's system calls are served only with debug
// switch 52: without it a program's calls run its own entry and return
// with nothing done, so its console output and its exit never show. Said
// once per load, when the program has a system-call entry.
void tell_unserved_system_calls(dbcpu* core) {
    if (core->syscall_servicing || core->process->syscall_bp_address == DBPROCESS_NO_ADDRESS) return;
    if (!DebugSwitchOn(SW_ASYNC_STATUS) || DebugSwitchOn(SW_ASYNC_SYSCALL_SERVICING)) return;
    dbserv_print_message(
        "the program makes system calls that are not served in freeze mode (its console output and exit do not "
        "reach the front end): start the server with -X52 to serve them");
}

enum class BaseRegister { pic, pid };

// The architecture's own write of the PIC or PID base register, else the
// register by number; true on success.
bool write_base_register(dbcpu* core, BaseRegister which, int16_t number, uint64_t value) {
    dbarch* arch = core->architecture;
    dberr answer = dberr_unimplemented;
    if (arch) answer = which == BaseRegister::pic ? arch->write_pic_register(value) : arch->write_pid_register(value);
    if (answer == dberr_none) return true;
    if (answer != dberr_unimplemented) return false;
    return WriteRegister(core->process->pid, static_cast<uint16_t>(number), static_cast<uint32_t>(value)) ==
           dbreq_result::success;
}

// Whether the core is halted, so that a program may be downloaded into
// it; the user is told why not.
bool halted_for_load(dbcpu* core) {
    if ((core->is_halted() & 0xff) != 0) return true;
    const uint32_t pid = core->process->pid;
    if (core->run_state_error != 0) {
        user_message("Cannot load a program for pid %u: its core's run state could not be read (error %u).", pid,
                     core->run_state_error);
    } else {
        user_message("Cannot load a program for pid %u while its core runs: halt it first.", pid);
    }
    return false;
}

// Whether a request served inside one of the load's waits (the front end
// may send one deeper in the load's own conversation) ended, replaced or
// reset the program since the load began.
bool program_changed(const dbprocess* process, uint32_t serial) { return process->program_serial != serial; }

// The failure exit of a load. When another request changed the program
// under it, the process is that request's now and is left as it was made.
dbreq_result load_failed(dbprocess* process, uint32_t serial) {
    if (!program_changed(process, serial)) return ClearProgramName(process);
    dbserv_print_message("The load failed: the program was terminated, detached or reset during its download.");
    return dbreq_result::failure;
}

}  // namespace

dbreq_result ClearProgramName(dbprocess* process) {
    if (process) {
        gen_free_and_clear(&process->program_name);
        ++process->program_serial;
    }
    return dbreq_result::failure;
}

bool LoadUnderway() { return g_loads_under_way > 0; }

dbreq_result LoadUserProgram(const char* file, const char* arguments, uint64_t stack_pointer, uint32_t* pid,
                             uint64_t text_base, uint64_t data_base, uint32_t flags, TCS_ENTITY_ARRAY* entity_array) {
    if (!file || !pid) return dbreq_result::failure;
    // The loaders keep one download's state: a second load waits for the
    // first one's answer.
    if (LoadUnderway()) {
        dbserv_print_message("Cannot load a program while another load is under way.");
        return dbreq_result::failure;
    }
    const LoadUnderwayMark mark;
    dbcpu* core = CoreThatCanRunProgram(file, *pid, core_for_load(*pid));
    if (!core || !core->process) return dbreq_result::failure;
    g_dbserv->current_core = core;
    dbprocess* process = core->process;
    const uint32_t level = GetDebugLevel();
    const bool skip_download = (level & DEBUG_LEVEL_SKIP_SETUP_AND_DOWNLOAD) != 0;
    // A download would overwrite the running program under it.
    if (!skip_download && !halted_for_load(core)) return dbreq_result::failure;
    gen_replace_owned(&process->program_name, gen_strdup(file));
    const uint32_t serial = ++process->program_serial;
    process->text_offset = text_base;
    process->data_offset = data_base;

    if (!core->load_hook_b()) return load_failed(process, serial);
    *pid = process->pid;
    if (!skip_download && core->prepare_download() != dberr_none) return load_failed(process, serial);
    core->set_label(nullptr);

    if (!skip_download && (flags & DBLOAD_NO_SETUP_SCRIPT) == 0) {
        uint32_t saved_pid = SetScriptPid(process->pid);
        SetScriptProgramPath(process->program_name);
        int32_t ran = RunSetupScript();
        SetScriptPid(saved_pid);
        if (ran != 1 || program_changed(process, serial)) return load_failed(process, serial);
    }
    if (!core->is_secondary_region_core() && core->swbp_free_all() != dberr_none) return load_failed(process, serial);

    bool profiled = true;
    if (flags & DBLOAD_PROFILE) {
        profiled = StartProgramProfile(core, file, g_default_sample_rate);
    } else if (flags & DBLOAD_PROFILE_RATE_0) {
        profiled = StartProgramProfile(core, file, 0);
    }
    if (!profiled) dbserv_print_message("WARNING: Performance Analysis Initialization Failed");

    const bool timing = (level & DEBUG_LEVEL_DOWNLOAD_TIMING) != 0;
    const uint32_t start = timing ? HostTickCount(nullptr) : 0;
    if (!skip_download) {
        if (!download_and_prepare(core, text_base) || program_changed(process, serial))
            return load_failed(process, serial);
        if (timing) print_download_time(start);
        if (stack_pointer == kAllOnes && process->stack_address != DBPROCESS_NO_ADDRESS)
            stack_pointer = process->stack_address;
        // Placing the arguments polls for an abort too.
        if (!set_up_arguments(core, arguments, stack_pointer, flags) || program_changed(process, serial))
            return load_failed(process, serial);
        if (CopySyscallBreakpoint(core) != dbreq_result::success) return load_failed(process, serial);
        tell_unserved_system_calls(core);
        // The fixups only help the front end; a load goes on without them.
        if (DebugSwitchOn(SW_BREAKPOINT_FIXUPS)) static_cast<void>(SetBreakpointFixups(core));
    }

    if (process->pic_reg >= 0 && (text_base != 0 || g_dbserv->zeropic > 0) &&
        !write_base_register(core, BaseRegister::pic, process->pic_reg, text_base)) {
        dbserv_print_message("unable to set the PIC register");
    }
    if (process->pid_reg >= 0) {
        const uint64_t base = process->data_offset != 0 ? process->data_offset : process->sda_base;
        if (base != 0 && !write_base_register(core, BaseRegister::pid, process->pid_reg, base)) {
            dbserv_print_message("unable to set PID register");
            return load_failed(process, serial);
        }
    }

    SetProcessStatus(process, StatExecDone);
    dbserv_fire_hooks(static_cast<int32_t>(process->pid), DBHOOK_PROGRAM_LOADED);
    if (DebugSwitchOn(SW_ASYNC_STATUS) && entity_array) {
        SendStatusChange(process->pid, -1);
        dbserv_host().flush_entity_changes();
    }
    return dbreq_result::success;
}
