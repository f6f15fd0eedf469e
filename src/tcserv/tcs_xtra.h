// The status extra: a target status code with the data that belong to it
// (exit status, hardware-break cause, system-call arguments, new process
// ...) and three optional values, each with a presence flag. Plain values
// used on the main thread. Only a StatSysCall extra owns memory (its
// argument words); every value is destroyed once, and a copy takes its own
// words through tcs_xtra_copy.
#pragma once

#include <cstdint>

#include "tcserv/tcs_entity.h"

// Arguments of a target system call. args[0] is the call identifier: bits
// 16 and up give the number of words of the call (identifier included),
// bits 0-15 the call number. args holds count words, allocated through
// gen_calloc_hook and owned by the record.
struct SYSCALL_ARGS {
    uint64_t* args;
    uint16_t count;
};

struct TCS_XTRA_HARDBREAK {
    uint32_t id;
    uint32_t cause;
    uint32_t accessSize;
};

struct TCS_XTRA_NEW_PROCESS {
    uint32_t pid;
    uint64_t tcs_id_num;
    uint32_t tcs_id_type;  // 0: only pid is known
    int32_t tcs_id_uniquifier;
    uint32_t type;
    int32_t climbLevel;
};

struct TCS_XTRA_OBJECT {
    uint32_t objType;
    uint32_t objId;
};

struct TCS_XTRA_MAPPING_CHANGE {
    uint8_t is_currently_halted;
    uint8_t modules_were_loaded;
    uint8_t modules_were_unloaded;
    uint8_t some_loads_were_dynamic;
};

struct TCS_XTRA_TRACE_END {
    uint32_t reason;
};

// The member that the status code selects; 32 bytes.
union TCS_XTRA_DATA {
    uint32_t exception;    // StatException, StatTerminated
    uint32_t exit_status;  // StatExited, StatZombie
    TCS_XTRA_HARDBREAK hardbreak;
    SYSCALL_ARGS syscall;
    TCS_XTRA_NEW_PROCESS new_process;
    TCS_XTRA_OBJECT object;
    TCS_XTRA_MAPPING_CHANGE mapping_change;
    uint32_t pid;  // StatNeedCheckStatus
    TCS_XTRA_TRACE_END trace_end;
    uint8_t bytes[32];
};
static_assert(sizeof(TCS_XTRA_DATA) == 32);

struct TCS_XTRA {
    TCS_STATUS_CODE which;
    TCS_XTRA_DATA data;
    uint32_t minor;
    uint8_t haveMinor;
    int32_t callDepthChange;
    uint8_t haveCallDepthChange;
    uint64_t serial;
    uint8_t haveSerial;
};

// StatRunning, no data, no optional value.
void tcs_xtra_init(TCS_XTRA* xtra);
// Whether two extras stand for the same status: the code, the optional
// values that are present, and the data that tell statuses apart.
bool tcs_xtra_equal(const TCS_XTRA* a, const TCS_XTRA* b);
// Copies every field; a StatSysCall destination gets its own words. The
// destination's previous content is overwritten, not freed.
void tcs_xtra_copy(TCS_XTRA* destination, const TCS_XTRA* source);
// Frees a StatSysCall extra's words and leaves it with none, so a second
// destroy frees nothing.
void tcs_xtra_destroy(TCS_XTRA* xtra);
