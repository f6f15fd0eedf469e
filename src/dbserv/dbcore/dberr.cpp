/*
 * Turns a result code into static text, using its number as the index into a table of names.
 */
#include "dbserv/dbcore/dberr.h"

#include <iterator>

namespace {

// The order must follow the enumeration's numbers, so a new code needs its name at the same
// position.
const char* const kNames[] = {
    "dberr_none",          "dberr_failure",         "dberr_reg_unavailable",   "dberr_reg_readonly",
    "dberr_reg_writeonly", "dberr_not_supported",   "dberr_unimplemented",     "dberr_no_memory",
    "dberr_bad_arg",       "dberr_bad_reg_group",   "dberr_could_not_open_file", "dberr_trace_not_started",
    "dberr_target_not_stopped",
};

}  // namespace

const char* dberr_name(dberr answer) {
    const int32_t code = dberr_wire(answer);
    if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return "dberr_unknown";
    return kNames[code];
}
