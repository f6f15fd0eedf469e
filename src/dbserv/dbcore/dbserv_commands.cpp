/*
 * Implements script commands that read and change a core's registers, memory and stepping modes as
 * well as settings of the server. A table pairs each command's name and help with its handler, and
 * RegisterServerCommands passes it to the script interpreter. Handlers that get only the rest of
 * the line answer 1 or 0; those that get the interpreter's context answer DBS_OK or an error code
 * and may set a result value. Commands that work on a core take it from g_dbserv->current_core and
 * fail when there is none, and shared helpers cut words, evaluate expressions and print registers.
 */
#include "dbserv/dbcore/dbserv_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbreg.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/download/download.h"
#include "dbserv/infint/infint.h"
#include "dbserv/infint/regbuf.h"
#include "dbserv/process/dbprocess_record.h"
#include "dbserv/script/script_services.h"
#include "protocols/DBServ1_custom.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/os/os_time.h"

// Each row fills exactly one of its last two fields: the first is for a handler that takes the
// rest of the line as text, the second for one that takes the context, the result and the split
// words. The array has a fixed size, so a new row needs a larger DBSERV_SERVER_COMMAND_COUNT; a
// count above the number of rows would leave zeroed rows at the end.
const ScriptCommandRow dbserv_server_commands[DBSERV_SERVER_COMMAND_COUNT] = {
    {"reg", "target", "reg [-q] [register] [value]\n", "Read, write registers\n", nullptr, dbserv_cmd_reg},
    {"reggrp", "target", "reggrp [[create regname1 regname2 ...]|[delete num]|[num]]\n",
     "Read and manage groups of registers\n", nullptr, dbserv_cmd_reggrp},
    {"rst", "target", "rst [stop|run]\n", "Reset CPU, and then stop it or let it run\n", dbserv_cmd_rst,
     nullptr},
    {"blockfill", "target", "blockfill [-d<1|2|4>] [start address] [unit count] [value]\n",
     "Fills a block of memory\n", dbserv_cmd_blockfill, nullptr},
    {"log", "server", "log [on|off] [<filename>]\n", "Controls debugging logging. Default log filename is db.log.\n",
     dbserv_cmd_log, nullptr},
    {"memtest", "target", "memtest [start address] [end address]\n", "Tests a block of memory\n", dbserv_cmd_memtest,
     nullptr},
    {"syscalls", "server", "syscalls [on|off]\n", "Turn system call servicing on or off\n", dbserv_cmd_syscalls,
     nullptr},
    {"bpstep", "server", "bpstep [on|off]\n", "Enable single stepping via software breakpoints\n",
     dbserv_cmd_bpstep, nullptr},
    {"stepint", "server", "stepint [mask|nomask]\n", "Enable masking of interrupts during singlestep\n",
     dbserv_cmd_stepint, nullptr},
    {"download_alignment", "target", "download_alignment [byte alignment]\n",
     "Sets desired number of bytes for download alignment.\n", dbserv_cmd_download_alignment, nullptr},
    {"corelist", "server", "corelist\n", "Show the list of configured cores\n", dbserv_cmd_corelist, nullptr},
    {"core", "server", "core [list|<core ID>]\n", "Display and optionally set the current core for script commands\n",
     dbserv_cmd_core, nullptr},
    {"just_did_rom_to_ram_copy", "server", "KORVA internal use only\n",
     "KORVA's notification to the server that a ROM to RAM copy has completed\n",
     dbserv_cmd_just_did_rom_to_ram_copy, nullptr},
    {"quiet", "target", "quiet [on|off|-- command]\n",
     "Turns suppression of script command output on or off, or run a command\nwith suppressed output.\n", nullptr,
     dbserv_cmd_quiet},
    {"zeropic", "misc", "zeropic [on|off]\n", "Allows or disallows PIC base to be 0\n", nullptr, dbserv_cmd_zeropic},
};

// Stands outside the table, so RegisterServerCommands does not register it.
const ScriptCommandRow dbserv_steps_command = {
    "steps", "server", "steps [numsteps]\n",
    "Set the number of times the server should\nsingle step the target to exit real mode\nafter a reset.\n",
    nullptr, dbserv_cmd_steps};

void RegisterServerCommands() { RegisterScriptCommands(dbserv_server_commands, DBSERV_SERVER_COMMAND_COUNT); }

namespace {

// Null both when there is no server record and when no core is current, so callers need just one
// test.
dbcpu* current_core() { return g_dbserv ? g_dbserv->current_core : nullptr; }

// The first word of rest and what follows it (after blanks; null when
// nothing does).
std::string first_word(const char* rest, const char** after) {
    *after = nullptr;
    // rest is the function's own copy of the pointer, so a caller may pass the same variable as
    // both arguments to step along a line, and may go on doing so after the words have run out.
    if (!rest) return {};
    while (gen_isspace(*rest)) ++rest;
    const char* end = rest;
    while (*end && !gen_isspace(*end)) ++end;
    std::string word(rest, static_cast<size_t>(end - rest));
    while (gen_isspace(*end)) ++end;
    // For "on  db.log" the word is "on" and after points at "db.log"; for "on  " it stays null, as
    // blanks alone do not count as more text.
    if (*end) *after = end;
    return word;
}

// "id 0x<pid>: <name> (<byte order>)"; a core whose byte order is not
// known shows as big-endian.
std::string core_text(const dbcpu* core) {
    uint32_t pid = core->process ? core->process->pid : 0;
    const char* order = core->byte_order == DB_LITTLE_ENDIAN ? "little-endian" : "big-endian";
    return gen_take_string(
        gen_asprintf("id 0x%08x: %.20s (%s)", pid, core->display_name ? core->display_name : "", order));
}

// A core without a process answers 0, the same id that core_text shows for it.
uint32_t pid_of_core(const dbcpu* core) { return core->process ? core->process->pid : 0; }

// The front end's 32-bit value of an expression; false (with the console
// message) when it cannot evaluate it.
bool evaluate(const std::string& expression, uint32_t* value, const char* failure) {
    // A non-zero answer is success here. The failure text goes through "%s", so a percent sign in
    // it is printed as it stands.
    if (GetScriptServices().host_get_exp_val(expression.c_str(), value) != 0) return true;
    ConsolePrint("%s", failure);
    return false;
}

// Writes byte to address and reads it back, reporting a failed access or
// a mismatch on the console; true when the byte read back is the one
// written.
bool test_byte(uint32_t pid, uint64_t address, uint8_t byte) {
    // Single-byte accesses keep the core's byte order out of the test.
    MVALUE value{};
    value.size = 1;
    value.bytes[0] = byte;
    if (!dbserv_requests().request_write_memory(pid, 0, address, value)) {
        ConsolePrint("Unable to write to address 0x%8.8llx\n", static_cast<unsigned long long>(address));
        return false;
    }
    MVALUE read{};
    read.size = 1;
    if (!dbserv_requests().request_read_memory(pid, 0, address, &read)) {
        ConsolePrint("Unable to read from address 0x%8.8llx\n", static_cast<unsigned long long>(address));
        return false;
    }
    if (read.bytes[0] != byte) {
        ConsolePrint("Bad memory detected at 0x%8.8llx (0x%2.2x was read as 0x%2.2x)\n",
                     static_cast<unsigned long long>(address), byte, read.bytes[0]);
        return false;
    }
    return true;
}

// A group number with its base prefix ("0x" hexadecimal, leading "0"
// octal, else decimal); false when text is not one.
bool group_number(const char* text, uint32_t* number) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 0);
    // *end refuses trailing text such as "3x". strtoul accepts a minus sign and answers the
    // negated value as an unsigned one, so the sign is refused separately. The UINT32_MAX test
    // matters where long has 64 bits. "0x10" gives 16 and "010" gives 8.
    if (*end || errno != 0 || value > UINT32_MAX || *text == '-') return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

// " %11s = 0x<hex>" per member of the group, "\n" after every second.
dberr print_register_group(dbcpu* core, uint32_t index) {
    regbuf* values = nullptr;
    uint32_t count = 0;
    dberr answer = core->register_group_read(index, &values, &count);
    dbreg_group* group = core->register_group_at(index);
    if (answer == dberr_none && group) {
        // values and group->names are parallel arrays walked with one index. With three members
        // the loop ends the line after the second, and the test after the loop ends the line of
        // the third.
        for (uint32_t i = 0; i < count; ++i) {
            GenOwned hex(regbuf_to_hex(&values[i]));
            dbserv_print_outputf(" %11s = 0x%s", group->names[i], hex ? hex.get() : "");
            if (i % 2 == 1) dbserv_print_output("\n");
        }
        if (count % 2 == 1) dbserv_print_output("\n");
    }
    // The caller owns the values also when a member could not be read.
    if (values) {
        // Each element is released before the array that holds them.
        for (uint32_t i = 0; i < count; ++i) regbuf_free(&values[i]);
        gen_free_hook(values);
    }
    return answer;
}

// "0x" and the value's 32-bit words, the lower ones after "_".
std::string register_text(const infint& value) {
    return gen_take_string(value.toHex(nullptr, "_"));
}

// The register list, two entries a line; with all, flagged registers too.
void list_registers(dbcpu* core, bool all) {
    int printed = 0;
    for (dbreg* reg = core->register_list; reg; reg = reg->next_reg()) {
        if (!all && (reg->flags & 0x2)) continue;
        infint value;
        dberr answer = core->register_read_infint(reg->name, &value);
        // Passed over without being counted, so that the entries that do appear still pair up two
        // to a line.
        if (answer == dberr_reg_unavailable) continue;
        if (answer == dberr_none) {
            dbserv_print_outputf(" %11s = %s", reg->name, register_text(value).c_str());
        } else if (answer == dberr_reg_writeonly) {
            // Write-only registers and failed reads take up an entry too, so one bad register does
            // not end the list.
            dbserv_print_outputf(" %11s = Write-only", reg->name);
        } else {
            dbserv_print_outputf(" %11s: Read failed", reg->name);
        }
        if (++printed % 2 == 0) dbserv_print_output("\n");
    }
    dbserv_print_output("\n");
}

// Writes text to the register; the interpreter's code.
int32_t write_register(dbcpu* core, dbs_value* result, const std::string& name, const std::string& text,
                       bool quiet) {
    // Released on both ways out of the set-up, also when register_buffer_init fails.
    regbuf buffer{};
    dberr answer = core->register_buffer_init(&buffer, name.c_str());
    if (answer != dberr_none) {
        if (answer == dberr_reg_unavailable) {
            ConsolePrint("Register %s is not currently available\n", name.c_str());
        } else {
            dbserv_print_output("Error initializing DB_VALUE struct.\n");
        }
        regbuf_free(&buffer);
        return DBS_ERR_GENERAL;
    }
    dbreg* reg = core->lookup_register(name.c_str());
    infint value;
    // Stays false when the lookup finds no register, and then nothing is written.
    bool parsed = reg != nullptr;
    // Up to four bytes, the text goes through the front end's evaluator and may be an expression,
    // whose answer has 32 bits. A wider register would lose its upper part that way, so its text
    // is parsed straight into the register buffer.
    if (reg && reg->size <= 4) {
        uint32_t word = 0;
        parsed = evaluate(text, &word, "Value expression failed\n");
        value = infint(word);
    } else if (reg) {
        parsed = regbuf_parse(&buffer, text.c_str(), 10) != 0;
        if (parsed) value = infint(buffer);
        else ConsolePrint("Failed to parse register value\n");
    }
    regbuf_free(&buffer);
    if (!parsed) return DBS_ERR_GENERAL;
    answer = core->register_write_infint(name.c_str(), value);
    if (answer == dberr_reg_readonly) {
        ConsolePrint("%.20s is read only.\n", name.c_str());
        return DBS_ERR_GENERAL;
    }
    if (answer != dberr_none) {
        ConsolePrint("unable to write %s to register %.20s\n", text.c_str(), name.c_str());
        return DBS_ERR_GENERAL;
    }
    // Both forms echo the text as it was given; the register is not read back.
    if (quiet) {
        dbserv_print_outputf("%s\n", text.c_str());
    } else {
        dbserv_print_outputf("%.20s is now %s.\n", name.c_str(), text.c_str());
    }
    // Sent only after a write that succeeded, so the front end is not told of a change that did
    // not happen.
    GetScriptServices().notify_regs_changed(pid_of_core(core));
    // The script gets the low 32 bits only, even when the register is wider.
    dbs_result_set_int(result, static_cast<int32_t>(static_cast<uint32_t>(value.getLow())));
    return DBS_OK;
}

}  // namespace

int32_t dbserv_cmd_log(const char* rest) {
    if (!g_dbserv) return 0;
    const char* file = nullptr;
    std::string word = first_word(rest, &file);
    // Every branch below either sets state or returns before it is printed.
    const char* state;
    if (word.empty()) {
        state = g_dbserv->log_file ? "on" : "off";
    } else if (gen_strequal(word.c_str(), "on")) {
        // While a log is open, "on" changes nothing, and a file name given with it is ignored;
        // "log off" has to come first to change files.
        if (g_dbserv->log_file) {
            state = "already on";
        } else {
            // The name ends at the first blank, so a path that contains blanks cannot be given.
            std::string path = file ? first_word(file, &file) : "db.log";
            if (DbLogOpen(g_dbserv, path.c_str()) != dberr_none) {
                ConsolePrint("Unable to open %s for logging: %.100s\n", path.c_str(), std::strerror(errno));
                return 0;
            }
            state = "now on";
        }
    } else if (gen_strequal(word.c_str(), "off")) {
        // Chosen before DbLogClose runs, so that the text tells whether a log was open when the
        // command came.
        state = g_dbserv->log_file ? "now off" : "already off";
        DbLogClose(g_dbserv);
    } else {
        ConsolePrint("Usage: log [on|off] [<filename>]\n");
        return 0;
    }
    dbserv_print_outputf("Logging is %s.\n", state);
    return 1;
}

int32_t dbserv_cmd_syscalls(const char* rest) {
    dbcpu* core = current_core();
    if (!core) return 0;
    // The whole rest of the line is the argument, compared exactly.
    if (rest && *rest) {
        if (std::strcmp(rest, "on") == 0) {
            core->syscall_servicing = 1;
            dbserv_print_output("System call servicing now enabled.\n");
        } else if (std::strcmp(rest, "off") == 0) {
            core->syscall_servicing = 0;
            dbserv_print_output("System call servicing now disabled.\n");
        } else {
            dbserv_print_output("Usage: syscalls [on|off]\n");
        }
        // Brings the separate disabled flag in line with the core's own. The query below reports
        // servicing as enabled only when neither of the two turns it off.
        SetSyscallsDisabled(core->syscall_servicing == 0);
    } else if (core->syscall_servicing == 0 || SyscallsDisabled()) {
        dbserv_print_output("System call servicing disabled.\n");
    } else {
        dbserv_print_output("System call servicing enabled.\n");
    }
    return 1;
}

int32_t dbserv_cmd_download_alignment(const char* rest) {
    dbcpu* core = current_core();
    if (!core || !core->process) return 0;
    // Stays empty for a plain query, so that one format serves both "is 4" and "is now 4".
    const char* now = "";
    if (rest && *rest) {
        uint32_t value = 0;
        // Zero means that the expression could not be evaluated, not that its value is zero.
        if (dbserv_host_get_exp_val(rest, &value) == 0) {
            dbserv_print_output("Error parsing download alignment argument.\n");
            return 0;
        }
        // SetDownloadAlignment decides which values are acceptable. The line printed at the end
        // reads the alignment back from the process and does not echo the argument.
        if (!SetDownloadAlignment(core->process, value)) {
            dbserv_print_output("Invalid download alignment specified.\n");
            return 0;
        }
        now = "now ";
    }
    dbserv_print_outputf("The download alignment is %s%d.\n", now, static_cast<int>(core->process->download_alignment));
    return 1;
}

// Needs no current core, only the server's list. The number shown is core_number, whereas the core
// command selects by process id.
int32_t dbserv_cmd_corelist(const char*) {
    if (!g_dbserv) return 0;
    dbserv_print_output("Configured cores (number,type,name):\n");
    for (const dbcpu* core = g_dbserv->core_list; core; core = core->next) {
        const char* name = core->display_name ? core->display_name : "";
        dbserv_print_outputf("core %d: %s (%s)\n", static_cast<int>(core->core_number), name, name);
    }
    return 1;
}

// Alone it shows the current core, "list" shows them all, an id makes that core current, and an id
// followed by more text runs the text as a command for that core. A current core is required in
// every form, even to choose another.
int32_t dbserv_cmd_core(const char* rest) {
    dbcpu* current = current_core();
    if (!current) return 0;
    const char* command = nullptr;
    std::string word = first_word(rest, &command);
    if (word.empty()) {
        dbserv_print_outputf("Current active core = %s\n", core_text(current).c_str());
        return 1;
    }
    if (gen_strequal(word.c_str(), "list")) {
        for (const dbcpu* core = g_dbserv->core_list; core; core = core->next) {
            dbserv_print_outputf("Core %s\n", core_text(core).c_str());
        }
        return 1;
    }
    // The id is read as decimal although messages show it in hexadecimal: "core 16" looks for the
    // core listed as id 0x00000010. A word that does not begin with a number reads as 0.
    auto pid = static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 10));
    // A core without a process is passed over, so it cannot be selected here.
    dbcpu* core = g_dbserv->core_list;
    while (core && !(core->process && core->process->pid == pid)) core = core->next;
    if (!core) {
        dbserv_print_outputf("Core id 0x%08x not found.\n", pid);
        return 0;
    }
    // The rest of the line runs for that core, which is current only
    // while it runs.
    if (command) return GetScriptServices().direct_command(pid, command);
    // The server's current core and the script's process id change together, so that code which
    // reads either one works on the same core.
    g_dbserv->current_core = core;
    SetScriptPid(pid);
    g_keep_core = true;
    dbserv_print_outputf("New active core %s\n", core_text(core).c_str());
    return 1;
}

int32_t dbserv_cmd_quiet(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    // Three words are needed, so "quiet --" without a command falls through to the usage text.
    if (args->count >= 3 && std::strcmp(args->words[1].text, "--") == 0) {
        // The command is taken from the raw line and not from the split words, which keeps its
        // spacing and quotes as typed.
        const char* command = std::strstr(args->line, "--") + 2;
        while (gen_isspace(*command)) ++command;
        // The earlier state is put back afterwards instead of plain "off". After "quiet on", a
        // "quiet -- reg" therefore leaves output suppressed, and a change of the state made by the
        // inner command does not last.
        bool previous = dbserv_set_output_suppressed(true);
        int32_t rc = dbs_execute_command(context, command, result);
        dbserv_set_output_suppressed(previous);
        return rc;
    }
    if (args->count == 2 && gen_strequal(args->words[1].text, "on")) {
        dbserv_set_output_suppressed(true);
        return DBS_OK;
    }
    if (args->count == 2 && gen_strequal(args->words[1].text, "off")) {
        dbserv_set_output_suppressed(false);
        return DBS_OK;
    }
    // Suppression ends here first, since the usage text would otherwise be swallowed too. It stays
    // off afterwards.
    dbserv_set_output_suppressed(false);
    dbserv_print_output("quiet usage: quiet [on|off|-- command]\n");
    return DBS_ERR_GENERAL;
}

int32_t dbserv_cmd_zeropic(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (!g_dbserv) return DBS_ERR_GENERAL;
    // The count includes the command's own word, so 1 means that no argument was given.
    if (args->count == 1) {
        dbserv_print_output(g_dbserv->zeropic == 1 ? "PIC is allowed to be 0.\n" : "PIC is not allowed to be 0.\n");
    } else if (args->count == 2 && std::strcmp(args->words[1].text, "on") == 0) {
        g_dbserv->zeropic = 1;
        dbserv_print_output("PIC is now allowed to be 0.\n");
    } else if (args->count == 2 && std::strcmp(args->words[1].text, "off") == 0) {
        g_dbserv->zeropic = 0;
        dbserv_print_output("PIC is now not allowed to be 0.\n");
    } else {
        dbserv_print_output("Usage: zeropic [on|off]\n");
    }
    dbs_result_set_int(result, 0);
    return DBS_OK;
}

int32_t dbserv_cmd_rst(const char* rest) {
    dbcpu* core = current_core();
    if (!core) return 0;
    const char* more = nullptr;
    std::string word = first_word(rest, &more);
    // Stopping is the default: no word, "stop" and "-m" all leave this false.
    bool run = false;
    if (gen_strequal(word.c_str(), "run")) {
        run = true;
    } else if (!word.empty() && !gen_strequal(word.c_str(), "stop") && !gen_strequal(word.c_str(), "-m")) {
        ConsolePrint("Usage: rst [stop|run]\n");
        return 0;
    }
    const dberr answer = core->reset(run ? 1 : 0);
    if (answer != dberr_none) {
        ConsolePrint("Failed to reset target.\n");
    } else {
        dbserv_print_outputf("Target is reset and %s.\n", run ? "running" : "stopped");
    }
    // A stopped core's registers are new even when the reset failed part
    // way.
    if (!run) GetScriptServices().notify_regs_changed(pid_of_core(core));
    return answer == dberr_none ? 1 : 0;
}

// Overwrites the range and does not put the old contents back: a byte that passes ends up holding
// 0xAA.
int32_t dbserv_cmd_memtest(const char* rest) {
    dbcpu* core = current_core();
    if (!core) return 0;
    const char* more = nullptr;
    std::string start_text = first_word(rest, &more);
    // With only one word on the line, more is null by now, and first_word answers an empty word
    // for it.
    std::string end_text = first_word(more, &more);
    if (start_text.empty() || end_text.empty()) {
        ConsolePrint("Usage: memtest [start address] [end address]\n");
        return 0;
    }
    uint32_t start = 0;
    uint32_t end = 0;
    if (!evaluate(start_text, &start, "Start address expression failed.\n")) return 0;
    if (!evaluate(end_text, &end, "End address expression failed.\n")) return 0;
    uint32_t pid = pid_of_core(core);
    // 64-bit counting ends after an end address of 0xFFFFFFFF.
    for (uint64_t address = start; address <= end; ++address) {
        // 0x55 and 0xAA are each other's complement, so between them each bit is tried as 0 and as
        // 1. The second pattern is skipped when the first fails, which gives at most one message
        // per address. The loop then goes on, so one run reports all bad bytes.
        if (test_byte(pid, address, 0x55)) test_byte(pid, address, 0xAA);
    }
    return 1;
}

int32_t dbserv_cmd_bpstep(const char* rest) {
    dbcpu* core = current_core();
    if (!core) return 0;
    const char* more = nullptr;
    std::string word = first_word(rest, &more);
    // Stays empty when no argument is given, so the last message reads "is on" for a query and "is
    // now on" for a change.
    const char* now = "";
    if (word == "on") {
        uint64_t next = 0;
        // A trial call to learn whether the architecture can work out the next instruction's
        // address at all. The address itself is not used, and errors other than "unimplemented" do
        // not stand in the way of turning the mode on.
        if (!core->architecture || core->architecture->next_pc(0, &next) == dberr_unimplemented) {
            ScriptMessage("bpstep not currently available with this target\n");
            return 0;
        }
        now = "now ";
        core->bpstep = 1;
    } else if (word == "off") {
        now = "now ";
        core->bpstep = 0;
    } else if (!word.empty()) {
        ScriptMessage("Usage: bpstep [on|off]\n");
        return 0;
    }
    dbserv_print_outputf("Breakpoint stepping is %s%s.\n", now, core->bpstep ? "on" : "off");
    return 1;
}

int32_t dbserv_cmd_stepint(const char* rest) {
    dbcpu* core = current_core();
    if (!core) return 0;
    const char* more = nullptr;
    std::string word = first_word(rest, &more);
    const char* now = "";
    // The digits tell whether interrupts come through during a step: "0" is the same as "mask",
    // and "1" the same as "nomask".
    if (word == "0" || word == "mask") {
        // Only masking needs support from the architecture; "nomask" is accepted on any core.
        if (!core->architecture || !core->architecture->can_mask_interrupts) {
            ScriptMessage("stepint not currently available with this target\n");
            return 0;
        }
        now = "now ";
        core->stepint = true;
    } else if (word == "1" || word == "nomask") {
        now = "now ";
        core->stepint = false;
    } else if (!word.empty()) {
        ScriptMessage("Usage: stepint [mask|nomask]\n");
        return 0;
    }
    dbserv_print_outputf("Interrupts during stepping are %s%smasked.\n", now, core->stepint ? "" : "not ");
    return 1;
}

int32_t dbserv_cmd_reggrp(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    dbcpu* core = current_core();
    if (!core) return DBS_ERR_GENERAL;
    if (args->count < 2) {
        bool any = false;
        // An index without a group is passed over, so the numbers shown need not be consecutive.
        // They are the ones that "delete" and the read form expect.
        for (uint32_t index = 0; index < core->register_group_count; ++index) {
            const dbreg_group* group = core->register_group_at(index);
            if (!group) continue;
            any = true;
            dbserv_print_outputf("%d: ", static_cast<int>(index));
            for (uint32_t i = 0; i < group->count; ++i) dbserv_print_outputf("%s ", group->names[i]);
            dbserv_print_output("\n");
        }
        if (!any) dbserv_print_output("No register groups defined.\n");
        return DBS_OK;
    }
    const char* word = args->words[1].text;
    if (gen_strequal(word, "create")) {
        std::vector<const char*> names;
        // Word 0 is the command and word 1 is "create", so the names start at 2. The pointers are
        // borrowed from args, and the vector lasts only until this branch returns.
        for (int32_t i = 2; i < args->count; ++i) names.push_back(args->words[i].text);
        uint32_t index = 0;
        if (core->register_group_create(static_cast<uint32_t>(names.size()), names.data(), &index) != dberr_none) {
            dbserv_print_output("Failed to create register group.\n");
            return DBS_ERR_GENERAL;
        }
        dbserv_print_outputf("Register group %d created.\n", static_cast<int>(index));
        return DBS_OK;
    }
    uint32_t index = 0;
    if (gen_strequal(word, "delete")) {
        // The count is tested first, because words[2] is there only when three words were given.
        if (args->count < 3 || !group_number(args->words[2].text, &index)) {
            dbserv_print_output("Invalid group number.\n");
            return DBS_ERR_GENERAL;
        }
        if (core->register_group_delete(index) != dberr_none) {
            dbserv_print_output("Failed to delete register group.\n");
            return DBS_ERR_GENERAL;
        }
        dbserv_print_output("Register group deleted.\n");
        return DBS_OK;
    }
    // With "create" and "delete" dealt with above, any other word has to be the number of a group
    // to read.
    if (!group_number(word, &index)) {
        dbserv_print_output("Invalid group number.\n");
        return DBS_ERR_GENERAL;
    }
    if (print_register_group(core, index) != dberr_none) {
        dbserv_print_output("Failed to read register group.\n");
        return DBS_ERR_GENERAL;
    }
    dbs_result_set_int(result, 0);
    return DBS_OK;
}

int32_t dbserv_cmd_blockfill(const char* rest) {
    dbcpu* core = current_core();
    if (!core) return 0;
    const char* more = nullptr;
    std::string option = first_word(rest, &more);
    std::string start_text = first_word(more, &more);
    std::string count_text = first_word(more, &more);
    std::string value_text = first_word(more, &more);
    // The words are filled in order, so an empty last one shows that at least one of the four is
    // missing. The size option counts as one of them and has to come first; words after the value
    // are ignored.
    if (value_text.empty()) {
        ConsolePrint("Usage: blockfill [-d[1|2|4]] [start address] [unit count] [value]\n");
        return 0;
    }
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t value = 0;
    if (!evaluate(start_text, &start, "Start address expression failed.\n")) return 0;
    if (!evaluate(count_text, &count, "End address expression failed.\n")) return 0;
    if (!evaluate(value_text, &value, "Value expression failed.\n")) return 0;
    // Stays 0 for an option other than the three below, which the next test reports. The
    // comparison is exact.
    uint32_t size = 0;
    if (option == "-d1") size = 1;
    if (option == "-d2") size = 2;
    if (option == "-d4") size = 4;
    if (size == 0) {
        ConsolePrint("blockfill: unknown size '%.50s'.\n", option.c_str());
        return 0;
    }
    // The value's low size bytes in the host's order; the requests put
    // them into the core's.
    uint8_t unit[4];
    // Only the first size bytes of unit are set, and the copies below read no more than that.
    if (size == 1) unit[0] = static_cast<uint8_t>(value);
    if (size == 2) {
        // Narrowing the number before the copy picks its low half on a host of either byte order:
        // 0x12345678 becomes 0x5678. Copying two bytes straight out of value would give the high
        // half on a big-endian host.
        auto half = static_cast<uint16_t>(value);
        std::memcpy(unit, &half, 2);
    }
    if (size == 4) std::memcpy(unit, &value, 4);
    uint32_t pid = pid_of_core(core);
    // Started after the expressions have been evaluated, so the time reported covers only the fill
    // itself.
    int64_t began = os_monotonic_ms();
    // This debug bit chooses between two ways to the same contents: building the whole block here
    // and sending it as one write, or sending a single unit with a count for the request to
    // repeat.
    bool one_block = (GetDebugLevel() & DEBUG_LEVEL_BLOCKFILL_ONE_WRITE) != 0;
    if (one_block) {
        // One unit more than needed, so that a count of 0 still asks for a buffer of non-zero
        // size. count is widened before the addition, which keeps 0xFFFFFFFF + 1 from wrapping to
        // 0 where size_t has 64 bits.
        GenOwnedPtr<uint8_t[]> buffer(static_cast<uint8_t*>(gen_calloc_hook(static_cast<size_t>(count) + 1, size)));
        if (!buffer) {
            ConsolePrint("unable to allocate WriteBlock() buffer of %d %d-byte units\n", static_cast<int>(count),
                         static_cast<int>(size));
            return 0;
        }
        for (size_t i = 0; i < count; ++i) std::memcpy(&buffer[i * size], unit, size);
        bool written = dbserv_requests().request_write_block(pid, 0, start, count, size, buffer.get());
        buffer.reset();
        if (!written) {
            ConsolePrint("unable to write a block from 0x%08X with 0x%08X of %d-byte units of 0x%08X.\n", start,
                         count, static_cast<int>(size), value);
            return 0;
        }
    } else {
        // The value travels once, with its size; start and count tell the request where to repeat
        // it.
        MVALUE fill{};
        fill.size = static_cast<uint8_t>(size);
        std::memcpy(fill.bytes, unit, size);
        if (!dbserv_requests().request_block_fill(pid, 0, start, count, fill)) {
            ConsolePrint("unable to fill from 0x%08X with 0x%08X of %d-byte units of 0x%08X.\n", start, count,
                         static_cast<int>(size), value);
            return 0;
        }
    }
    if (GetDebugLevel() & DEBUG_LEVEL_DOWNLOAD_TIMING) {
        auto elapsed = static_cast<uint32_t>(os_monotonic_ms() - began);
        uint32_t bytes = count * size;
        // A fill quicker than the clock's tick counts as one millisecond.
        uint32_t rate = static_cast<uint32_t>(bytes * 1000u) / (elapsed ? elapsed : 1);
        dbserv_print_outputf("Downloaded at %.1f kB/sec (%d bytes in %d milliseconds).\n", rate / 1024.0,
                             static_cast<int>(bytes), static_cast<int>(elapsed));
    }
    // Both formats take the same four arguments in the same order, which lets one call serve them;
    // a change to one has to be made to the other.
    ConsolePrint(one_block ? "Block wrote from 0x%08X with 0x%08X of %d-byte units of 0x%08X.\n"
                           : "Filled from 0x%08X with 0x%08X of %d-byte units of 0x%08X.\n",
                 start, count, static_cast<int>(size), value);
    return 1;
}

int32_t dbserv_cmd_just_did_rom_to_ram_copy(const char*) {
    dbcpu* core = current_core();
    if (!core || !core->process) return 0;
    dbprocess* process = core->process;
    // The breakpoint's place is looked up again only while the core services system calls; the
    // steps after this block run in either case.
    if (core->syscall_servicing) {
        uint64_t address = dbserv_host_get_symbol_address("__dotsyscall");
        // All ones stands for "no address", here as well as in syscall_bp_address. A missing
        // symbol thus leaves the old place untouched.
        if (address != ~0ull) {
            // A front end that sign-extends by itself has already delivered the final form.
            // Otherwise the address is extended here, before the comparison, so that it is
            // compared and stored in one form only.
            if (!(g_dbserv && g_dbserv->front_end_sign_extends_4_to_8) &&
                GetCpuMajorType(process) == DB_SIGN_EXTENDED_FAMILY)
                address = SignExtendAddress32(address);
            // When the symbol has not moved, the present breakpoint is not taken out.
            if (address != process->syscall_bp_address) {
                // The old place is given up whether or not its breakpoint came out.
                if (process->syscall_bp_address != ~0ull)
                    static_cast<void>(dbserv_requests().request_remove_breakpoint(
                        process->pid, 0, process->syscall_bp_address, core->has_regions() ? 3 : 0));
                process->syscall_bp_address = address;
            }
        }
    }
    // A core that does not implement this notification is no failure; other errors end the command
    // before the breakpoint is set.
    const dberr answer = core->rom_to_ram_copied();
    if (answer != dberr_none && answer != dberr_unimplemented) return 0;
    // This request is given only the core and no address, so syscall_bp_address has to be up to
    // date before it runs.
    return dbserv_requests().request_set_syscall_breakpoint(core) == dbreq_result::success ? 1 : 0;
}

int32_t dbserv_cmd_reg(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    dbcpu* core = current_core();
    if (!core) return DBS_ERR_GENERAL;
    // The index of the first word that is neither the command nor "-q"; the tests below count from
    // it, so they hold with and without the option.
    int32_t first = 1;
    bool quiet = args->count > 1 && gen_strequal(args->words[1].text, "-q");
    if (quiet) ++first;
    // "*" has to be the last word: in "reg -q *" first is 2 and the count is 3. It widens the list
    // to the flagged registers that a plain "reg" leaves out.
    bool all = args->count == first + 1 && std::strcmp(args->words[first].text, "*") == 0;
    if (args->count <= first || all) {
        list_registers(core, all);
        return DBS_OK;
    }
    std::string name = args->words[first].text;
    std::string text;
    // Kept apart from text, so that an empty value still counts as a write and does not turn into
    // a read.
    bool has_value = false;
    // The "=" form is tried first, and a separate value word is looked at only without it.
    size_t equals = name.find('=');
    if (equals != std::string::npos) {
        text = name.substr(equals + 1);
        name.resize(equals);
        // A value after "=" is taken as hexadecimal: "r1=10" writes 0x10. In the form with two
        // words, "r1 10", the text is passed on unchanged.
        if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) text = "0x" + text;
        has_value = true;
    } else if (args->count > first + 1) {
        text = args->words[first + 1].text;
        has_value = true;
    }
    if (has_value) return write_register(core, result, name, text, quiet);
    infint value;
    dberr answer = core->register_read_infint(name.c_str(), &value);
    if (answer == dberr_reg_writeonly) {
        ConsolePrint("%.20s is write only.\n", name.c_str());
        return DBS_ERR_GENERAL;
    }
    if (answer != dberr_none) {
        ConsolePrint("unable to read register %.20s.\n", name.c_str());
        return DBS_ERR_GENERAL;
    }
    // With "-q" the value stands alone on its line, without the register's name.
    if (quiet) {
        dbserv_print_outputf("%s\n", register_text(value).c_str());
    } else {
        dbserv_print_outputf("%.20s is %s.\n", name.c_str(), register_text(value).c_str());
    }
    // Only the low 32 bits fit the script's integer. Going through the unsigned type first keeps
    // the bit pattern, so 0xFFFFFFFF arrives as -1.
    dbs_result_set_int(result, static_cast<int32_t>(static_cast<uint32_t>(value.getLow())));
    return DBS_OK;
}
