// The request hooks of the host link: process-wide function pointers, all
// null at start, that the program's start-up and the server's
// target-information provider install. A message handler whose hook is
// null answers without it. The hooks the server installs answer success
// or failure (dbreq_result), which the handler writes into the reply as 1
// or 0; the others answer the reply's number themselves, 1 for success
// and 0 for failure unless a line says otherwise. Main thread only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_records.h"
#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

struct rc_group_action;
struct rc_group_request;

// Memory, installed by the target-information provider when it describes
// a core: the Wide variants for 64-bit CPUs, the Err variants when the
// front end takes error messages. An error output may receive a heap text.
extern dbreq_result (*dbhook_ReadMemoryWideErr)(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value,
                                                char** error, uint8_t speculative);
extern dbreq_result (*dbhook_ReadMemoryErr)(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value, char** error,
                                            uint8_t speculative);
extern dbreq_result (*dbhook_ReadMemoryWide)(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value);
extern dbreq_result (*dbhook_WriteMemoryWideErr)(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value,
                                                 char** error);
extern dbreq_result (*dbhook_WriteMemoryErr)(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value,
                                             char** error);
extern dbreq_result (*dbhook_WriteMemoryWide)(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value);
extern dbreq_result (*dbhook_ReadBlockWideErr)(uint32_t pid, uint32_t space, uint64_t start, uint32_t count,
                                               uint32_t unitSize, uint8_t* buffer, char** error, uint8_t speculative);
extern dbreq_result (*dbhook_ReadBlockErr)(const TCS_ID& tcs_id, uint32_t space, uint64_t start, uint32_t count,
                                           uint32_t unitSize, uint8_t* buffer, char** error, uint8_t speculative);
extern dbreq_result (*dbhook_ReadBlockWide)(uint32_t pid, uint32_t space, uint64_t start, uint32_t count,
                                            uint32_t unitSize, uint8_t* buffer);
extern dbreq_result (*dbhook_WriteBlockWideErr)(uint32_t pid, uint32_t space, uint64_t start, uint32_t count,
                                                uint32_t unitSize, const uint8_t* data, char** error);
extern dbreq_result (*dbhook_WriteBlockErr)(const TCS_ID& tcs_id, uint32_t space, uint64_t start, uint32_t count,
                                            uint32_t unitSize, const uint8_t* data, char** error);
extern dbreq_result (*dbhook_WriteBlockWide)(uint32_t pid, uint32_t space, uint64_t start, uint32_t count,
                                             uint32_t unitSize, const uint8_t* data);

// The server's answer to GetTargetInformation (its result): describes the
// entities asked for (count 0: every entity) into reply.
extern uint32_t (*dbhook_GetTargetInformation)(TCS_ENTITY_ARRAY& frontEndEntities, uint32_t count, const TCS_ID* ids,
                                               TCS_ENTITY_ARRAY* reply);
// Run-control groups; the records are borrowed.
extern dbreq_result (*dbhook_ActOnGroup)(const rc_group_action* action);
extern dbreq_result (*dbhook_ManipulateGroup)(const rc_group_request* request);

// Installed by the program's start-up.
extern dbreq_result (*dbhook_HardwareReset)(uint32_t pid, uint32_t action, uint32_t flags, uint32_t* status);
extern dbreq_result (*dbhook_GetProcessInfo)(uint32_t pid, PROCESS_INFO* info);
extern dbreq_result (*dbhook_GetCpuList)(CPU_LIST* list);
extern dbreq_result (*dbhook_GetTLBInfo)(uint32_t pid, TLB_INFO* info);
extern dbreq_result (*dbhook_GetTLBData)(uint32_t pid, uint32_t entry, TLB_DATA* data);
extern dbreq_result (*dbhook_GetCacheInfo)(uint32_t pid, uint32_t cache, CACHE_INFO* info);
extern dbreq_result (*dbhook_GetCacheData)(uint32_t pid, uint32_t cache, uint32_t set, uint32_t sets, uint32_t way,
                                           uint32_t ways, CACHE_DATA* data);
extern dbreq_result (*dbhook_FindCacheEntries)(uint32_t pid, gadr_t address, CACHE_MATCH_LIST* data);
extern dbreq_result (*dbhook_SetProfileEnabled)(const TCS_ID& tcs_id, const char* file, uint8_t enabled,
                                                uint32_t rateHz);
// Annotation hooks: 0 without a core or when the core refuses.
extern dbreq_result (*DB_GetPipelineAnnotation)(uint32_t pid, uint32_t* count, ANNOTATION** entries);
extern dbreq_result (*DB_GetICacheAnnotation)(uint32_t pid, uint32_t* count, ANNOTATION** entries);
extern dbreq_result (*DB_GetDCacheAnnotation)(uint32_t pid, uint32_t* count, ANNOTATION** entries);

// Hooks that nothing in this program installs.
extern int32_t (*dbhook_FormatRegister)(uint32_t pid, uint16_t reg, uint32_t format, char** text);
extern int32_t (*dbhook_ReadThreadRegister)(uint32_t pid, const uint32_t request[3], uint32_t* value);
extern int32_t (*dbhook_WriteThreadRegister)(uint32_t pid, const uint32_t request[3]);
extern int32_t (*dbhook_ResumeItems)(const RESUME_ITEM_LIST& items);
extern int32_t (*dbhook_SingleStepItems)(const STEP_ITEM_LIST& items, TCS_XTRA* status);
extern int32_t (*dbhook_Halt)(const TCS_ID_ARRAY& ids);
extern int32_t (*dbhook_GetExcInfo)(uint32_t pid, EXCEPTION_INFO_LIST* info, void** storage);
extern int32_t (*dbhook_SendSignal)(uint32_t pid, uint32_t signal);
extern int32_t (*dbhook_SignalAction)(uint32_t pid, uint32_t signal, uint32_t action);
extern int32_t (*dbhook_GotConsoleInput)(uint32_t argument, uint32_t length, const char* data);
extern int32_t (*dbhook_GetProcessList)(uint32_t zero, PROCESS_LIST* list);
extern int32_t (*dbhook_SetTracepoint)(uint32_t pid, TRACEPOINT* tracepoint);
extern int32_t (*dbhook_ControlTracepoint)(uint32_t pid, const U64_WORDS& where, uint32_t id, uint32_t control);
extern int32_t (*dbhook_GetTracepointList)(uint32_t pid, uint32_t* count, TRACEPOINT_LIST* list);
extern int32_t (*dbhook_GetTracepointBuffer)(uint32_t pid, uint32_t offset, uint32_t count, U8_ARRAY* buffer);
extern int32_t (*dbhook_ControlTracepointBuffer)(uint32_t pid, const uint32_t request[4], uint32_t* output);
extern int32_t (*dbhook_ControlSessionMode)(uint32_t zero, uint32_t type, uint32_t flags, const char* password,
                                            const char* newpassword, const char* username, uint32_t* mode);
extern int32_t (*dbhook_GetProfileData)(const TCS_ID& tcs_id, const char* file);
extern int32_t (*dbhook_GetBufferedPrintData)(const TCS_ID& tcs_id, uint32_t maximum, char** text);
