/*
 * Turns command-line option words into settings of the server. Two tables pair each word with a
 * handler, and the Register functions enter them in the option registry; a handler gets the word
 * list and its index, moves the index when it takes a value, and answers 1 for accepted or 0 for
 * refused. Settings that must exist without a server live in g_server_settings, while the others
 * go into g_dbserv, and their handlers refuse when it is null. Byte order, syscall servicing and
 * bpstep go to the current core if there is one, otherwise to the server's default.
 */
#include "dbserv/dbcore/dbserv_options.h"

#include <cerrno>
#include <cstdlib>

#include "dbserv/dbcore/dbprogram_args.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/download/download_options.h"
#include "dbserv/profile/dbp_profile.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/libcxxutil/ut_frontend.h"

namespace {

// The values are matched to the fields by position, so a field added to or moved in
// dbserv_settings needs the same change here. ResetServerSettings copies this again.
constexpr dbserv_settings kStartSettings = {
    DOWNLOAD_FLAGS_DEFAULT, false, nullptr, false, 0, false, 1, 1, 15, false, false,
};

// The option word without its "-".
const char* option_name(char** words, int index) { return words[index] + 1; }

// Options that only set and clear bits of the download flags, in any
// letter case; the loader's table knows them by their lower-case word.
int download_flag_option(char** words, int& index) {
    // The change is made on a local copy and stored only when the loader's table knows the word,
    // so an unknown word neither alters the flags nor marks them as given.
    uint32_t flags = GetDownloadFlags();
    bool known = ApplyDownloadFlagOption(GenOwned(gen_strlower(words[index])).get(), &flags);
    if (known) SetDownloadFlags(flags);
    return known ? 1 : 0;
}

// "loadall" loads text, data and bss and nothing else: the other bits go.
int loadall_option(char**, int&) {
    SetDownloadFlags(DLF_ALL);
    return 1;
}

// The value after the option word: moves the index onto it, or null (and
// the index stays) when there is none.
char* take_value(char** words, int& index) {
    if (!OptionHasValue(words, index)) return nullptr;
    // The index ends on the value, not behind it: with "-setup" at index 3 and "init.cmd" at 4,
    // the index becomes 4 and "init.cmd" is answered. The pointer is the caller's word itself, not
    // a copy.
    return words[++index];
}

// Where the text about a missing value goes: the command output or the
// text the front end gets with its connection answer.
enum class MissingValue { output, connection_error };

// The value, or null after reporting that it is missing.
char* required_value(char** words, int& index, const char* missing, MissingValue where) {
    char* value = take_value(words, index);
    if (value) return value;
    if (where == MissingValue::output) {
        dbserv_print_output(missing);
    } else {
        // Passed through "%s" so that a percent sign in the text would not be read as a format.
        static_cast<void>(AppendServerMessage("%s", missing));
    }
    return nullptr;
}

// A decimal number as the option texts read it: leading digits, anything
// after them ignored.
long decimal(const char* text) { return std::strtol(text, nullptr, 10); }

int setup_option(char** words, int& index) {
    const char* path = required_value(words, index, "setup script command line argument requires a file name option\n",
                                      MissingValue::output);
    return path ? SetSetupScript(path) : 0;
}

int debug_option(char** words, int& index) {
    const char* value = required_value(words, index, "debug level command line argument requires an integer option\n",
                                       MissingValue::output);
    if (!value) return 0;
    // "3x" gives level 3, and a word without leading digits gives 0.
    g_server_settings.debug_level = static_cast<uint32_t>(decimal(value));
    return 1;
}

int quiet_download_option(char**, int&) {
    g_server_settings.quiet_download = true;
    return 1;
}

// Accepts the word and changes nothing.
int accept_option(char**, int&) { return 1; }

// Only records the wish in g_server_settings, so unlike nosyscalls it works before a server object
// exists.
int rom_option(char**, int&) {
    SetSyscallsDisabled(true);
    return 1;
}

// The server options: each needs the server object.
int cpu_option(char** words, int& index) {
    // Only looks for the value and leaves the index on the option word, which is where
    // handle_cpu_option expects to start.
    if (!OptionHasValue(words, index)) {
        static_cast<void>(AppendServerMessage("cpu command line argument requires a cpu name option\n"));
        return 0;
    }
    if (!g_dbserv) return 0;
    const dberr answer = g_dbserv->handle_cpu_option(words, index);
    if (answer == dberr_none) return 1;
    // Just dberr_unimplemented leads on to the plain path, where the next word is taken as a CPU
    // name for AddCore; any other error refuses the option.
    if (answer != dberr_unimplemented) return 0;
    ++index;
    uint32_t pid = 0;
    return AddCore(g_dbserv, words[index], &pid) == dberr_none ? 1 : 0;
}

int endian_option(char** words, int& index) {
    // A missing value is refused without a message, unlike the options that use required_value.
    // The number is in the same terms as the DB_BIG_ENDIAN and DB_LITTLE_ENDIAN that the named
    // forms pass.
    const char* value = take_value(words, index);
    if (!value || !g_dbserv) return 0;
    SetByteOrder(static_cast<int32_t>(decimal(value)));
    return 1;
}

int byte_order_option(char** words, int& index) {
    if (!g_dbserv) return 0;
    const char* name = option_name(words, index);
    // The first letter is enough because the four words registered for this handler start with "b"
    // or "l"; a new word with another initial would mean little endian.
    SetByteOrder(name[0] == 'b' || name[0] == 'B' ? DB_BIG_ENDIAN : DB_LITTLE_ENDIAN);
    return 1;
}

int nosyscalls_option(char**, int&) {
    if (!g_dbserv) return 0;
    if (g_dbserv->current_core) {
        g_dbserv->current_core->syscall_servicing = 0;
    } else {
        g_dbserv->default_syscall_servicing = 0;
    }
    return 1;
}

int bpstep_option(char** words, int& index) {
    if (!g_dbserv) return 0;
    // "nobpstep" starts with n and gives 0, "bpstep" gives 1.
    char first = option_name(words, index)[0];
    uint32_t on = first == 'n' || first == 'N' ? 0 : 1;
    if (g_dbserv->current_core) {
        g_dbserv->current_core->bpstep = on;
    } else {
        g_dbserv->default_bpstep = on;
    }
    return 1;
}

// Takes no value; without a server object the && stops before DbLogOpen is called.
int log_option(char**, int&) { return g_dbserv && DbLogOpen(g_dbserv, "db.log") == dberr_none ? 1 : 0; }

int hostname_option(char** words, int& index) {
    const char* value =
        required_value(words, index, "-hostname requires a hostname argument\n", MissingValue::connection_error);
    if (!value || !g_dbserv) return 0;
    // The copy is made before the old name is given up, so a failed copy leaves host_name as it
    // was. Afterwards the server owns the copy.
    char* copy = gen_strdup(value);
    if (!copy) return 0;
    gen_replace_owned(&g_dbserv->host_name, copy);
    return 1;
}

// A port must be a whole decimal number that fits 16 bits.
int ipport_option(char** words, int& index) {
    const char* value =
        required_value(words, index, "-ipport requires a port argument\n", MissingValue::connection_error);
    if (!value || !g_dbserv) return 0;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good port.
    errno = 0;
    unsigned long port = std::strtoul(value, &end, 10);
    // Refuses text without digits, trailing characters ("80a"), overflow and numbers above 65535.
    // "-1" wraps to the largest unsigned long and fails the last test.
    if (end == value || *end != '\0' || errno != 0 || port > 0xffff) return 0;
    g_dbserv->ip_port = static_cast<uint16_t>(port);
    // Lets a given port 0 be told from no port option.
    g_dbserv->ip_port_given = true;
    return 1;
}

// The "-X..." form turns a setting on (in either letter case), any other
// form off.
bool x_form(char** words, int index) {
    // Index 1 is the letter after the dash: "-X24944" turns the setting on, while "-Z24944" and
    // "-no_X24944" turn it off.
    char second = words[index][1];
    return second == 'X' || second == 'x';
}

int strict_register_errors_option(char** words, int& index) {
    if (!g_dbserv) return 0;
    g_dbserv->strict_register_errors = x_form(words, index);
    // Set for the off forms too: it says that the user chose, not what was chosen.
    g_dbserv->strict_register_errors_given = true;
    return 1;
}

int atomic_register_writes_option(char** words, int& index) {
    if (!g_dbserv) return 0;
    g_dbserv->atomic_register_writes = x_form(words, index);
    return 1;
}

int run_mode_syscalls_option(char** words, int& index) {
    if (!g_dbserv) return 0;
    g_dbserv->run_mode_syscalls = x_form(words, index);
    return 1;
}

int better_argument_parsing_option(char** words, int& index) {
    dbserv_set_better_argument_parsing(x_form(words, index));
    return 1;
}

int synccores_option(char**, int&) {
    if (!g_dbserv) return 0;
    g_dbserv->sync_cores = true;
    // This switch is global, not part of the server object, so the option changes state in two
    // places.
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    return 1;
}

int selfdebug_option(char**, int&) {
    ut_launch_front_end_debugger(nullptr, nullptr);
    return 1;
}

// Options that only set one server field.
#define DBSERV_FIELD_OPTION(function, field, value) \
    int function(char**, int&) {                    \
        if (!g_dbserv) return 0;                    \
        g_dbserv->field = value;                    \
        return 1;                                   \
    }
// Each line becomes a complete handler that refuses without a server object. zeropic and nozeropic
// write the same field, so the later word on the command line wins.
DBSERV_FIELD_OPTION(hwbpsc_option, hw_syscall_breakpoint, 1)
DBSERV_FIELD_OPTION(no_sign_extend_option, no_sign_extension, 1)
DBSERV_FIELD_OPTION(attach_option, attach_mode, 1)
DBSERV_FIELD_OPTION(zeropic_option, zeropic, 1)
DBSERV_FIELD_OPTION(nozeropic_option, zeropic, 0)
DBSERV_FIELD_OPTION(warn_indirect_option, warn_on_indirect, true)
#undef DBSERV_FIELD_OPTION

int nox86poke_option(char**, int&) {
    // Neither table has a word that turns this on again; ResetServerSettings restores the start
    // value.
    g_server_settings.x86_poke = 0;
    return 1;
}

int nox86loadrst_option(char**, int&) {
    g_server_settings.x86_load_reset = 0;
    return 1;
}

// Writes the same profile setting as dbp32_option, so the later of the two words wins.
int dbp16_option(char**, int&) {
    DBPSet32BitCounts(0);
    return 1;
}

int dbp32_option(char**, int&) {
    DBPSet32BitCounts(1);
    return 1;
}

int load_progbits_option(char**, int&) {
    g_server_settings.load_progbits = true;
    return 1;
}

int host_clock_option(char**, int&) {
    g_server_settings.host_clock_timing = true;
    return 1;
}

// Words stand without their dash. A new download flag word needs an entry here and in the loader's
// table; with only this one, download_flag_option would answer 0 for it.
constexpr dbserv_option kFirstOptions[] = {
    {"nobss", download_flag_option},
    {"nodata", download_flag_option},
    {"notext", download_flag_option},
    {"noload", download_flag_option},
    {"bss", download_flag_option},
    {"data", download_flag_option},
    {"text", download_flag_option},
    {"loadall", loadall_option},
    {"playdead", accept_option},
    {"setup", setup_option},
    {"s", setup_option},
    {"load_check_phdrs", download_flag_option},
    {"no_load_check_phdrs", download_flag_option},
    {"use_pheader_phys_addrs", download_flag_option},
    {"no_use_pheader_phys_addrs", download_flag_option},
    {"load_physical", download_flag_option},
    {"no_load_physical", download_flag_option},
    {"load_only_pheaders", download_flag_option},
    {"load_pheader_translate", download_flag_option},
    {"no_load_pheader_translate", download_flag_option},
    {"bootargs", download_flag_option},
    {"no_bootargs", download_flag_option},
    {"rom", rom_option},
    {"debug", debug_option},
    {"d", debug_option},
    {"D", debug_option},
};

}  // namespace

// The size is written out, so it must grow with the list: an extra entry does not compile, and a
// size too large leaves entries with null name and handler that register_all would still register.
const dbserv_option dbserv_further_options[36] = {
    {"cpu", cpu_option},
    {"endian", endian_option},
    {"littleendian", byte_order_option},
    {"little", byte_order_option},
    {"bigendian", byte_order_option},
    {"big", byte_order_option},
    {"nosyscalls", nosyscalls_option},
    {"hwbpsc", hwbpsc_option},
    {"log", log_option},
    {"disable_sign_extend_fix", no_sign_extend_option},
    {"attach", attach_option},
    {"net", hostname_option},
    {"hostname", hostname_option},
    {"ipport", ipport_option},
    {"bpstep", bpstep_option},
    {"nobpstep", bpstep_option},
    {"zeropic", zeropic_option},
    {"nozeropic", nozeropic_option},
    {"nox86poke", nox86poke_option},
    {"nox86loadrst", nox86loadrst_option},
    {"dbp16", dbp16_option},
    {"dbp32", dbp32_option},
    {"selfdebug", selfdebug_option},
    {"load_progbits", load_progbits_option},
    {"X24944", strict_register_errors_option},
    {"no_X24944", strict_register_errors_option},
    {"Z24944", strict_register_errors_option},
    {"X22701", atomic_register_writes_option},
    {"Z22701", atomic_register_writes_option},
    {"X24868", run_mode_syscalls_option},
    {"Z24868", run_mode_syscalls_option},
    {"XBetterArgumentParsing", better_argument_parsing_option},
    {"ZBetterArgumentParsing", better_argument_parsing_option},
    {"synccores", synccores_option},
    {"Xwarn_indirect", warn_indirect_option},
    {"use_host_clock_for_timing", host_clock_option},
};

namespace {

// N is deduced from the array, which lets one function serve both tables without an end marker.
template <size_t N>
void register_all(const dbserv_option (&options)[N]) {
    for (const dbserv_option& option : options) RegisterOption(option.name, option.handler);
}

}  // namespace

dbserv_settings g_server_settings = kStartSettings;

uint32_t GetDownloadFlags() { return g_server_settings.download_flags; }

void SetDownloadFlags(uint32_t flags) {
    g_server_settings.download_flags = flags;
    // Marked even when the flags equal the default, and it stays set until ResetServerSettings.
    g_server_settings.download_flags_given = true;
}

int SetSetupScript(const char* path) {
    gen_strreplace(&g_server_settings.setup_script, path);
    return 1;
}

// Null until a script is set. The text belongs to the settings, so the pointer must not be kept
// across SetSetupScript or ResetServerSettings.
const char* GetSetupScript() { return g_server_settings.setup_script; }
bool SyscallsDisabled() { return g_server_settings.syscalls_disabled; }
void SetSyscallsDisabled(bool disabled) { g_server_settings.syscalls_disabled = disabled; }
uint32_t GetDebugLevel() { return g_server_settings.debug_level; }
bool GetQuietDownloadDefault() { return g_server_settings.quiet_download; }

void SetByteOrder(int32_t value) {
    // Without a server the value is dropped silently; the option handlers test g_dbserv first so
    // that they can refuse.
    if (!g_dbserv) return;
    if (g_dbserv->current_core) {
        g_dbserv->current_core->byte_order = value;
    } else {
        g_dbserv->default_byte_order = value;
    }
}

void RegisterServerOptions() {
    // The pair is registered once however often the registration runs.
    if (!FindOption("val")) {
        // Looking for "val" alone is enough, since the two words are only registered here,
        // together.
        RegisterOption("val", quiet_download_option);
        RegisterOption("korvaval", quiet_download_option);
    }
    register_all(kFirstOptions);
}

void RegisterFurtherServerOptions() { register_all(dbserv_further_options); }

int32_t dbserv_cmd_steps(dbs_context*, dbs_value*, dbs_arg_list* args) {
    const char* now = "";
    // The first word is the command itself, so a count of 2 means a number was given. With 5 the
    // answer is "Single-steps taken is now 5"; without a number the current value is shown and
    // nothing changes.
    if (args && args->count >= 2) {
        int32_t steps = 0;
        // Parsed into a local first, so a bad number leaves reset_steps alone and prints nothing
        // here.
        if (dbs_arg_int(&args->words[1], &steps) != DBS_OK) return DBS_ERR_GENERAL;
        g_server_settings.reset_steps = steps;
        now = "now ";
    }
    // The temporary owner lives until the end of the whole statement, so the text is still there
    // while it is printed.
    dbserv_print_output(GenOwned(gen_asprintf("Single-steps taken is %s%d\n", now, g_server_settings.reset_steps)).get());
    return DBS_OK;
}

void ResetServerSettings() {
    // Must come before the assignment, which overwrites the only pointer to the script path with
    // null. Options stored in g_dbserv are not reset here.
    gen_free_hook(g_server_settings.setup_script);
    g_server_settings = kStartSettings;
}
