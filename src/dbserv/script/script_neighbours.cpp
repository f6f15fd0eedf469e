/*
 * Forwards the server core's calls to the script glue and the checked ranges, passing on only the
 * error code of a line.
 */
#include "dbserv/script/script_neighbours.h"

#include "dbserv/script/checked_range.h"
#include "dbserv/script/script_glue.h"

void ScriptNeighbours::register_checked_range_commands() { RegisterCheckedRangeCommands(); }
void ScriptNeighbours::set_script_pid(uint32_t pid) { SetScriptPid(pid); }
int32_t ScriptNeighbours::execute_script_line(const char* line) { return ExecuteScriptLine(line, nullptr); }
void ScriptNeighbours::free_checked_ranges() { FreeCheckedRanges(); }
