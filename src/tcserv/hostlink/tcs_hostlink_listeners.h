// What the host link's message handlers share: the one rule by which a
// request names its core, the one place where a request's answer becomes
// the reply's result word, and the process-wide register-group table that
// the base GetRegisterList answers from. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

// The core a front-end request names, in both forms the request layer
// takes: a pid (0 is the current core) and the Thread id of that pid.
// named is false when the request's id is valid but of a kind that names
// no core for this request: the handler refuses it (result 0) rather than
// serve whichever core is current.
struct TCS_RequestCore {
    uint32_t pid;
    TCS_ID id;
    bool named;
};

// Every handler picks its core by this rule, whatever request layer entry
// or hook it calls: a valid tcs_id decides (a Thread id by its number; any
// other type warns and names no core), an invalid one lets pid count. id
// is the request's own Thread id when it carried one, so the entries that
// take an id see the same core as those that take a pid.
TCS_RequestCore tcs_request_core(uint32_t pid, const TCS_ID& tcs_id);
// SetBreakpoint and RemoveBreakpoint also take the Address Space ids the
// server publishes: such an id names the core whose pid is its number.
TCS_RequestCore tcs_breakpoint_core(uint32_t pid, const TCS_ID& tcs_id);
// The pid of that core in *core, for the entries and hooks that take a
// pid; false when the request names no core and must be refused.
inline bool tcs_request_pid(uint32_t pid, const TCS_ID& tcs_id, uint32_t* core) {
    const TCS_RequestCore named = tcs_request_core(pid, tcs_id);
    *core = named.pid;
    return named.named;
}

// A request's answer as the reply's result word (1 success, 0 failure):
// the request layer and its hooks answer dbreq_result, the front end gets
// this number.
inline uint32_t tcs_result_word(dbreq_result answer) { return static_cast<uint32_t>(dbreq_wire(answer)); }

// Register names with their numbers and sizes, and named groups of them.
// Nothing in this server fills it: the live link answers GetRegisterList
// from the core itself. Lives for the whole process.
struct TCS_RegisterGroupTable {
    struct Register {
        std::string name;
        uint32_t number = 0;
        uint32_t size = 0;  // bytes
    };
    struct Group {
        std::string name;
        std::vector<uint32_t> members;  // positions in registers
    };
    std::vector<Register> registers;
    std::vector<Group> groups;
};

extern TCS_RegisterGroupTable reggroup_table;
