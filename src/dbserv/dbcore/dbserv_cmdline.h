// The server's command line: the registry of options with their handlers,
// the debug switches, argument files and the parser that runs when the
// front end connects.
//
// Start-up fills the registries; the words kept from the command line are
// parsed at connection time by ParseServerArguments: argument files
// ("@file") are expanded, "-name=value" becomes two words, each option
// word runs its handler, "-X<switch>" and "-Z<switch>" turn a debug switch
// on and off, and the one word that is not an option is the connection
// string. Option names match in any letter case; switch names exactly.
//
// Everything here is process-wide state of the main thread. Words handed
// out (the connection string, the words option handlers see) stay valid
// for the life of the process: they point into the caller's words, into
// argument-file texts or into kept copies, none of which is released.
#pragma once

#include <cstdint>
#include <vector>

// An option handler gets the words and the index of its own word. A
// handler that takes a value checks it with OptionHasValue and moves the
// index onto it. 1 for success, 0 for failure.
using CommandLineHandler = int (*)(char** words, int& index);

struct CommandLineOption {
    char* name;  // owned, lower case
    CommandLineHandler handler;
    CommandLineOption* next;  // in its bucket
};

struct DebugSwitch {
    char* name;  // owned, case kept
    int32_t number;
    DebugSwitch* next;  // in its bucket
};

inline constexpr int32_t DEBUG_SWITCH_COUNT = 166;

// The debug switches by number, named after the names they are registered
// under (RegisterDebugSwitches; 70 and 71 by start-up, 87 by the back
// end). 117, 131 and 156 have no registered name and are set by number.
enum DebugSwitchNumber : int32_t {
    SW_ASYNC_SYSCALL_SERVICING = 52,
    SW_TRACEDEBUG = 53,
    SW_SOFTTRACE = 54,
    SW_HALTPROFILING = 56,
    SW_ARMSEMIHOST = 58,
    SW_WINARGPARSING = 59,
    SW_MPXSTEPINT = 60,
    SW_DBSERV_GIVES_GRD = 61,
    SW_MEMOP_ERROR_MSG = 62,
    SW_RUNMODE_SYSCALL = 63,
    SW_NO_PPC64_ABI = 64,
    SW_NO_PIC_IS_PC = 65,
    SW_ALIGN_4K = 66,
    SW_ASYNC_STATUS = 67,
    SW_SYSCALL_64_BIT_RET = 68,
    SW_CROSS_TRIGGER_WITHOUT_IRC = 69,
    SW_SYNC_RESUME = 70,
    SW_1792A = 71,
    SW_COHERENT_PROBE_STATUS = 74,
    SW_SET_ETMSR = 76,
    SW_TREAT_UNKNOWN_HWBP_IN_SETUP_SCRIPT_AS_HALTED = 77,
    SW_BRG = 78,
    SW_LOAD_GNU = 83,
    SW_HISTORY_LOG_PROBE_PROTOCOL = 84,
    SW_INJECT_POD_EVENTS = 86,
    SW_AARCH32_REGS = 87,
    SW_ETM3_MULTICORE_TRACE = 89,
    SW_NEW_REMOTE_CPU = 90,
    SW_ETM_ENABLE_REGISTERS_AT_CONFIG = 94,
    SW_ETM_SIMPLE_TRACE_OPTIONS = 107,
    SW_CORESIGHT_TOPOLOGY = 108,
    SW_FAST_DETACH = 109,
    SW_NO_SWBP_LIFT = 117,  // the front end's memory reads lift no breakpoints
    SW_PRECISE_TRACE_ONLY_WHEN_HALTED = 118,
    SW_TRACE_START_CORES_WITH_TRIGGERS_LAST = 120,
    SW_TRACE_DO_TEST_PATTERN_AUTOTUNE = 121,
    SW_CORTEXM7_ITM_OUTPUT_TRACE = 122,
    SW_TPIU_PORT_SIZE_FIX = 123,
    SW_PPC_SYSCALL_ARG_TRUNCATE = 128,
    SW_POWER_OFF_INACCESSIBLE = 131,  // freeze mode takes a powered-off core as inaccessible
    SW_BREAKPOINT_FIXUPS = 156,       // at program load
};
// The switch values, read as "on" when non-zero.
extern uint8_t g_debug_switches[DEBUG_SWITCH_COUNT];
// false for a number outside 0..165.
bool DebugSwitchOn(int32_t number);

// A later registration of a name hides an earlier one.
void RegisterOption(const char* name, CommandLineHandler handler);
// The option registered under name (any letter case), or null.
const CommandLineOption* FindOption(const char* name);
// Sets the switch to default_value and names it (name may be null: the
// switch is then known by number only). number must be 0..165.
void RegisterSwitch(const char* name, int32_t number, int32_t default_value);
// The number of a switch given by name (exact) or decimal number, or -1.
int32_t LookupSwitch(const char* text);
// The named switches of the server with their defaults.
void RegisterDebugSwitches();
// The two named switches that start-up registers once (70 and 71); the
// parse leaves them alone.
void RegisterStartUpSwitches();

// The number of words of the parse in progress.
void SetArgCount(int count);
int GetArgCount();
// Whether the word after index is there (below GetArgCount) and does not
// begin with "-".
bool OptionHasValue(char** words, int index);

// How the words of an argument file are cut; "-freeform_atfile" and
// "-no_freeform_atfile" switch between the two forms.
struct ArgumentFileSettings {
    bool blank_splitting;  // blanks and tabs separate words
    char comment;          // 0: none
    char quote;            // 0: none
    bool blank_trimming;
};
extern ArgumentFileSettings g_argument_file_settings;

// Cuts the words of an argument file's text in place (terminating each
// word in the text) and appends them to words. The text ends at its first
// NUL.
void CutArgumentFileWords(char* text, const ArgumentFileSettings& settings, std::vector<char*>& words);

// The following return a new null-terminated word array (release it with
// gen_free_hook; the words are not copies) and set count to its length.
// "-name=value" becomes "-name" and "value".
char** SplitOptionValues(int& count, char** words);
// "@file" becomes the file's words; an unreadable file ends the program
// ("Cannot open file '%s'"). Words of a file are not expanded again.
char** ExpandAtFiles(int& count, char** words);

// Runs the option or switch word at index; 1 or 0.
int DispatchOption(char** words, int& index);

// Parses the words; answers the connection string or null. On an error the
// text goes to the front end; with error given, *error gets a new copy of
// it and the answer is null, otherwise the program ends (exit code 1).
char* ParseServerArguments(int count, char** words, char** error);

// Empties both registries, clears every switch and the argument count,
// puts the argument-file settings back and releases the texts kept for
// earlier parses (whose words then must no longer be used). For tests
// and fuzzing.
void ResetCommandLine();
// Releases only the kept texts, with the same warning.
void ReleaseArgumentTexts();
