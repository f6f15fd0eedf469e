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
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/frc.h"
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
// it; the user is told why not. A core halted while its status says it
// runs has a stop nobody has looked at yet (its program's end, a call, a
// freeze by another core's stop): it is taken in now, as the old
// program's. Left for later, it would be taken for a stop of the new
// program, which then no longer waits at its entry for the user's run.
bool halted_for_load(dbcpu* core) {
    const uint32_t pid = core->process->pid;
    if ((core->is_halted() & 0xff) != 0) {
        const bool unseen = core->process->status && core->process->status->status == StatRunning;
        if (!unseen || AnalyzeHaltedCore(core->process, 0) == 1) return true;
        user_message("Cannot load a program for pid %u: the stop of its core could not be looked at.", pid);
        return false;
    }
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
bool program_changed(const dbprocess* process, uint32_t serial) { return ProgramChangedSince(process, serial); }


// One load under way: its core, the core's process and the program
// serial the load began with.
struct program_load {
    dbcpu* core;
    dbprocess* process;
    uint32_t serial;
    uint64_t text_base;
    bool skip_download;  // debug level bit 0x10: no setup script, download or argument set-up
};

bool skipping_download() { return (GetDebugLevel() & DEBUG_LEVEL_SKIP_SETUP_AND_DOWNLOAD) != 0; }

// The core a load for pid goes to when the load may go ahead now; null,
// having said why (except for a pid that names no core), when it is
// refused. A refused load changes nothing.
dbcpu* accepted_core(const char* file, uint32_t pid) {
    // The loaders keep one download's state: a second load waits for the
    // first one's answer.
    if (LoadUnderway()) {
        dbserv_print_message("Cannot load a program while another load is under way.");
        return nullptr;
    }
    // A program for another kind of core is refused before anything is
    // written; pid 0 takes a core that can run it.
    dbcpu* core = CoreThatCanRunProgram(file, pid, core_for_load(pid));
    if (!core || !core->process) return nullptr;
    // A download would overwrite the running program under it.
    if (!skipping_download() && !halted_for_load(core)) return nullptr;
    return core;
}

// From here on the load is the core's: it is the current core, the old
// program's call is over and the process names the new program.
program_load begin_load(dbcpu* core, const char* file, uint64_t text_base, uint64_t data_base) {
    g_dbserv->current_core = core;
    dbprocess* process = core->process;
    // The new program starts in no call of the old one; in freeze mode it
    // takes no part in the target's runs until the user runs it.
    CutSysCallShort(core);
    FRC_HoldNewProgram(GetProcessEntityId(process));
    gen_replace_owned(&process->program_name, gen_strdup(file));
    const uint32_t serial = ++process->program_serial;
    process->text_offset = text_base;
    process->data_offset = data_base;
    return {core, process, serial, text_base, skipping_download()};
}

// The failure exit of a load. When another request changed the program
// under it, the process is that request's now and is left as it was made.
dbreq_result load_failed(const program_load& load) {
    FRC_ForgetNewProgram(GetProcessEntityId(load.process));
    if (!program_changed(load.process, load.serial)) return ClearProgramName(load.process);
    dbserv_print_message("The load failed: the program was terminated, detached or reset during its download.");
    return dbreq_result::failure;
}

bool prepare_download(const program_load& load) {
    if (!load.skip_download && load.core->prepare_download() != dberr_none) return false;
    load.core->set_label(nullptr);
    return true;
}

bool run_setup_script(const program_load& load, uint32_t flags) {
    if (load.skip_download || (flags & DBLOAD_NO_SETUP_SCRIPT) != 0) return true;
    const uint32_t saved_pid = SetScriptPid(load.process->pid);
    SetScriptProgramPath(load.process->program_name);
    const int32_t ran = RunSetupScript();
    SetScriptPid(saved_pid);
    return ran == 1 && !program_changed(load.process, load.serial);
}

bool free_breakpoints(const program_load& load) {
    return load.core->is_secondary_region_core() || load.core->swbp_free_all() == dberr_none;
}

// A profile that cannot start is only told: the load goes on without it.
void start_profile(const program_load& load, const char* file, uint32_t flags) {
    bool profiled = true;
    if (flags & DBLOAD_PROFILE) {
        profiled = StartProgramProfile(load.core, file, g_default_sample_rate);
    } else if (flags & DBLOAD_PROFILE_RATE_0) {
        profiled = StartProgramProfile(load.core, file, 0);
    }
    if (!profiled) dbserv_print_message("WARNING: Performance Analysis Initialization Failed");
}

// The download, the program's arguments and its system-call entry.
bool download_and_start(const program_load& load, const char* arguments, uint64_t stack_pointer, uint32_t flags) {
    const bool timing = (GetDebugLevel() & DEBUG_LEVEL_DOWNLOAD_TIMING) != 0;
    const uint32_t start = timing ? HostTickCount(nullptr) : 0;
    if (!download_and_prepare(load.core, load.text_base) || program_changed(load.process, load.serial)) return false;
    if (timing) print_download_time(start);
    if (stack_pointer == kAllOnes && load.process->stack_address != DBPROCESS_NO_ADDRESS)
        stack_pointer = load.process->stack_address;
    // Placing the arguments polls for an abort too.
    if (!set_up_arguments(load.core, arguments, stack_pointer, flags) || program_changed(load.process, load.serial))
        return false;
    if (CopySyscallBreakpoint(load.core) != dbreq_result::success) return false;
    tell_unserved_system_calls(load.core);
    // The fixups only help the front end; a load goes on without them.
    if (DebugSwitchOn(SW_BREAKPOINT_FIXUPS)) static_cast<void>(SetBreakpointFixups(load.core));
    return true;
}

// The PIC register is only told of when it cannot be set; the PID register
// fails the load.
bool set_base_registers(const program_load& load) {
    dbprocess* process = load.process;
    if (process->pic_reg >= 0 && (load.text_base != 0 || g_dbserv->zeropic > 0) &&
        !write_base_register(load.core, BaseRegister::pic, process->pic_reg, load.text_base)) {
        dbserv_print_message("unable to set the PIC register");
    }
    if (process->pid_reg < 0) return true;
    const uint64_t base = process->data_offset != 0 ? process->data_offset : process->sda_base;
    if (base == 0 || write_base_register(load.core, BaseRegister::pid, process->pid_reg, base)) return true;
    dbserv_print_message("unable to set PID register");
    return false;
}

void finish_load(const program_load& load, TCS_ENTITY_ARRAY* entity_array) {
    SetProcessStatus(load.process, StatExecDone);
    ForgetPolledRunningStatus(load.process);
    NoteProgramLoaded(load.process);
    dbserv_fire_hooks(static_cast<int32_t>(load.process->pid), DBHOOK_PROGRAM_LOADED);
    if (DebugSwitchOn(SW_ASYNC_STATUS) && entity_array) {
        SendStatusChange(load.process->pid, -1);
        dbserv_host().flush_entity_changes();
    }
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

bool LoadAccepted(const char* file, uint32_t pid) { return file && accepted_core(file, pid) != nullptr; }

dbreq_result LoadUserProgram(const char* file, const char* arguments, uint64_t stack_pointer, uint32_t* pid,
                             uint64_t text_base, uint64_t data_base, uint32_t flags, TCS_ENTITY_ARRAY* entity_array) {
    if (!file || !pid) return dbreq_result::failure;
    dbcpu* core = accepted_core(file, *pid);
    if (!core) return dbreq_result::failure;
    const LoadUnderwayMark mark;
    const program_load load = begin_load(core, file, text_base, data_base);
    if (!load.core->load_hook_b()) return load_failed(load);
    *pid = load.process->pid;
    if (!prepare_download(load) || !run_setup_script(load, flags) || !free_breakpoints(load)) return load_failed(load);
    start_profile(load, file, flags);
    if (!load.skip_download && !download_and_start(load, arguments, stack_pointer, flags)) return load_failed(load);
    if (!set_base_registers(load)) return load_failed(load);
    finish_load(load, entity_array);
    return dbreq_result::success;
}
