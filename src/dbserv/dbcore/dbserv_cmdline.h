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
