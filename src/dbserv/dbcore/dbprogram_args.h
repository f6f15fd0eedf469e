// Argument vectors of programs loaded into the target: the argument text
// of a program-load request split into the argc/argv that the target's
// main() receives.
//
// Two rule sets: the general library's splitter (on at start; the
// -XBetterArgumentParsing / -ZBetterArgumentParsing options switch it), or
// the server's plain splitter, where only a quote that opens an argument
// quotes (up to the same quote or the end of the text) and there is no
// escape character. Main thread only.
#pragma once

#include <cstdint>

void dbserv_set_better_argument_parsing(bool on);
bool dbserv_better_argument_parsing();
// The Windows backslash-and-quote rules of the general library's splitter.
void dbserv_set_windows_argument_rules(bool on);

// Splits the text in place; answers the argument count, program name
// included (an empty text gives 1). *vector gets count + 1 pointers
// (program name, the arguments in the text, null) from the allocation
// hook; the caller frees it and keeps the text alive as long as it. A
// vector that cannot be allocated answers 0 with *vector null.
int32_t dbserv_split_arguments(char* program_name, char* text, char*** vector);
// The next argument at *cursor with the active rules, or null when only
// blanks remain; the cursor moves past it.
char* dbserv_next_argument(char** cursor);
char* dbserv_plain_next_argument(char** cursor);
