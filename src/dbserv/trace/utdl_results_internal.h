// What the UTDL parser uses to build the process-wide results: every
// object made here belongs to the current result set and is freed, all at
// once, when the next translation starts. Main thread only.
#pragma once

#include <string>

#include "dbserv/trace/utdl.h"

UtdlCondition* utdl_new_condition(int32_t type);
UtdlRange* utdl_new_range();
// A copy of symbol that the result set owns.
UtdlSymbol* utdl_new_symbol(const UtdlSymbol& symbol);
// A new count record, also appended to the count list.
UtdlCount* utdl_new_count();
// The state of the machine, both created when new (machines and states are
// found by case-sensitive name, kept in order of first mention).
UtdlState* utdl_find_or_add_state(const std::string& machine, const std::string& state);
void utdl_add_global_condition(const std::string& name, UtdlCondition* condition);
