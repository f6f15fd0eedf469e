// The server core's neighbour operations that the script glue and the
// checked ranges answer: running a script line for the server's
// execute_command, the script pid set at connection time, and the checked
// ranges registered at start-up and freed at shutdown. The program derives
// its neighbours from this class (or calls the same functions). Main
// thread only.
#pragma once

#include "dbserv/dbcore/dbserv_neighbours.h"

class ScriptNeighbours : public dbserv_neighbours {
public:
    void register_checked_range_commands() override;
    void set_script_pid(uint32_t pid) override;
    // ExecuteScriptLine without a result slot; non-zero when it failed.
    int32_t execute_script_line(const char* line) override;
    void free_checked_ranges() override;
};
