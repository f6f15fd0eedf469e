// The process table: the dbprocess records of every core, by which every
// request from the front end names the core it acts on.
//
// The table is process-wide, a list from the newest record to the oldest;
// the core list creates a record when it adds a core and frees it with the
// core. The record itself is shared with the program loaders below the
// core (dbserv/process/dbprocess_record.h). Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/process/dbprocess_record.h"

// The most records that exist at a time.
inline constexpr uint32_t DBPROCESS_MAX = 65536;

// Frees every record and starts the pid counter at 0 again.
void ClearProcessTable();
// A new record at the head of the table, or null when core_index has one
// already, when DBPROCESS_MAX records exist or memory runs out.
dbprocess* NewProcess(uint32_t core_index);
// Unlinks and frees a record of the table with everything it owns; null or
// a record that is not in the table is left alone.
void FreeProcess(dbprocess* process);
dbprocess* FindProcessByPid(uint32_t pid);
dbprocess* FindProcessByCoreIndex(uint32_t core_index);
// The newest record; walk on by next.
dbprocess* GetProcessList();
uint32_t ProcessCount();
// The process's Thread entity id, made from core_index on first use (and
// when it is still the Thread id of pid 0).
TCS_ID GetProcessEntityId(dbprocess* process);

// A status record with its initial values, or null. Release with
// gen_free_hook.
dbprocess_status* NewProcessStatus();
// Logs the status name on status_channel when set, then stores it.
void SetProcessStatus(dbprocess* process, int32_t status);
// Stores the status and classifies a StatExecBreak.
void StoreProcessStatus(dbprocess* process, int32_t status);
// The status the process returns to when the current one ends.
void SetPendingHaltKind(dbprocess* process, int32_t status);
// Ends a transient status: back to saved_status (reported as changed), and
// saved_status2 moves up.
void RestoreSavedStatus(dbprocess* process);
// Forgets the process's system call: none is in service or waits for the
// front end any more (the call was dealt with, or its program was ended,
// left or replaced).
void ClearSysCallInfo(dbprocess* process);
