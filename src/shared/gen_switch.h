// Gen switches: named on/off settings compiled into the program.
//
// A source file defines a switch with GEN_SWITCH (name and compiled
// default) and reads it with gen_switch_value where the behaviour
// happens. A value can be changed without a rebuild, in rising order of
// precedence: the environment variable "QMK_GSW_<name>" ("0" or "1"),
// a line "<name> 0|1" in the ".gsw" file beside the program, and the
// arguments "-QMKX<name>" / "-QMKZ<name>" (on / off), which gen_init
// removes from argv. Every source of a value is recorded in the switch.
// Settings made on the command line reach child processes through the
// environment and shared libraries through their registration export.
//
// Every definition joins the program's list of definitions before main
// runs (a function-local list, so that the order of static
// initialisation does not matter); the registry fills lazily from that
// list. The command-line pass closes the set. Main thread only: values
// are plain bytes read without a lock. Records, the registry and the
// recorded arguments live until the process ends.
#pragma once

#include <cstdint>

// Where a switch's value came from (gen_switch_source_name gives the text).
enum : uint32_t {
    GEN_SWITCH_COMPILED_IN = 0,
    GEN_SWITCH_ENVIRONMENT = 1,
    GEN_SWITCH_GSW_FILE = 2,
    GEN_SWITCH_COMMAND_LINE = 3,
    GEN_SWITCH_COMMAND_LINE_ARG = 4,
    GEN_SWITCH_RUNTIME = 5,
};

// One definition. Definitions of one name from the same file and line
// (a definition in a header) share the value held by the first record
// registered, which real_switch_ptr points at.
struct GSwitch {
    const char* name;
    uint8_t value;
    GSwitch* real_switch_ptr;
    uint8_t used;
    uint8_t registered;
    uint8_t used_before_init;
    uint32_t source;
    const char* file;
    int32_t line;
    // The compiled default (kept for gen_switch_reset) and the link in
    // the program's list of definitions.
    uint8_t compiled_value;
    GSwitch* next_definition;
};

// Adds a record to the program's list of definitions (GEN_SWITCH does
// this before main).
void gen_switch_add_definition(GSwitch* record);

struct GSwitchDefinition {
    explicit GSwitchDefinition(GSwitch* record) { gen_switch_add_definition(record); }
};

// Defines the record var for the switch name with the compiled default
// value (0 or 1). Prefix with static for a definition in a header.
#define GEN_SWITCH(var, name, default_value)                                                                 \
    GSwitch var = {name, default_value, nullptr, 0, 0, 0, GEN_SWITCH_COMPILED_IN, __FILE__, __LINE__,           \
                   default_value, nullptr};                                                                  \
    static const GSwitchDefinition var##_definition_ { &var }

// The switch's value; true for a record that was never registered once
// the set is closed (after an error message).
bool gen_switch_value(GSwitch* record);
// Changes the value at run time (source "Runtime").
void gen_switch_set(GSwitch* record, bool value);
// Changes a switch by name once the set is closed; with create an
// unknown name is still passed on to children. 1 when recorded, else 0.
int gen_switch_set_by_name(const char* name, bool value, int create);
// The command-line pass: applies and removes the switch arguments of
// argv (up to "--", which stays), moving later entries down and putting
// NULL at the new *argc. Runs once per process; closes the set.
void gen_switch_process_args(int* argc, char** argv);
// The command-line pass on a copy of {program_name, argv[1..argc-1]}, for
// a library whose host hands it the switch arguments. Once per process;
// nothing after the pass has run.
void gen_switch_init_from_args(const char* program_name, int argc, char** argv);
// Registers every definition not yet registered.
void gen_switch_register_section();
void gen_switch_register(GSwitch* record);

// The registered record of the name (case-insensitive) or NULL.
GSwitch* gen_switch_lookup(const char* name);
// A new array of the registered records (release with gen_free_hook);
// *count receives their number. The array is also stored in *array when
// array is not NULL.
GSwitch** gen_switch_list_all(int* count, GSwitch*** array);

// The arguments recorded for children ("-QMKArgX<name>"/"-QMKArgZ<name>"),
// in order.
struct GSwitchArg {
    char* text;
    GSwitchArg* next;
};
const GSwitchArg* gen_switch_recorded_args();
// Records a setting for children: the argument and "QMK_GSW_<name>".
void gen_switch_record_arg(const char* name, bool value);
// A new argument vector: argv[0], copies of the recorded arguments,
// argv[1..argc-1], NULL. *argc grows by the number inserted. With
// release the old array (not its strings) is released.
void gen_switch_prepend_args(int* argc, char*** argv, int release);

// Hands the recorded arguments to a library just loaded, through its
// export "GSwitch_SORegistrationCallback" (file name, count, vector),
// when it has one. Installed as the loader's switch registration hook by
// the command-line pass.
void GSwitch_RegisterSharedLibrary(const char* file_name, void* handle);

const char* gen_switch_source_name(uint32_t source);
// The file of the program or library that holds this code, computed
// once; "UNABLE_TO_LOAD_MODULE_FILENAME" when the system cannot tell.
const char* gen_switch_module_filename();

// One line of a ".gsw" file. Answers 1 with a new copy of the name in
// *name and the value in *value for a setting, 0 for a blank or comment
// line, -1 for a bad line (reported with gen_warning, naming line_number).
int gen_switch_parse_gsw_line(const char* line, int line_number, char** name, int* value);

// Forgets every registration, recorded argument, pending ".gsw" entry and
// flag, and puts every definition back to its compiled default, so that
// the next reader starts over; environment variables already set stay.
// module_filename replaces the program's file name for finding the
// ".gsw" file (NULL: ask the system again). For tests and fuzzing.
void gen_switch_reset(const char* module_filename);
