// Result codes of the server framework's operations (servers, cores and
// architectures) and their printable names. Plain constants; any thread.
//
// The core and its back ends answer dberr, never a bare number: dberr is a
// scoped enumeration, so it neither becomes a number or a truth value
// unseen nor is made from one, and its answer cannot be dropped unseen.
// The codes keep their own names (dberr_none ...) in the global scope. The
// numbers are those the front end gets; dberr_wire gives them where an
// answer leaves the server, and dberr_name names a code for a message.
#pragma once

#include <cstdint>

#include "tcserv/hooks/dbreq_result.h"

enum class [[nodiscard]] dberr : int32_t {
    dberr_none = 0,
    dberr_failure = 1,
    dberr_reg_unavailable = 2,   // no register of that name or number
    dberr_reg_readonly = 3,
    dberr_reg_writeonly = 4,     // the register cannot be read
    dberr_not_supported = 5,     // the target lacks the feature
    dberr_unimplemented = 6,     // the caller should do the generic thing
    dberr_no_memory = 7,
    dberr_bad_arg = 8,
    dberr_bad_reg_group = 9,
    dberr_could_not_open_file = 10,
    dberr_trace_not_started = 11,
    dberr_target_not_stopped = 12,
};
using enum dberr;

// The number the front end gets for code.
constexpr int32_t dberr_wire(dberr code) { return static_cast<int32_t>(code); }

// "dberr_none" ... "dberr_target_not_stopped"; a static text, also for
// codes outside the table ("dberr_unknown").
const char* dberr_name(dberr code);

// dberr_none or dberr_failure: for a yes/no step inside an operation.
constexpr dberr dberr_of(bool ok) { return ok ? dberr_none : dberr_failure; }

// A core's answer as a request's: only dberr_none succeeds.
constexpr dbreq_result dbreq_of(dberr code) { return dbreq_of(code == dberr_none); }
