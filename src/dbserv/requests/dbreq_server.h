// The front end's requests about the server as a whole: the legacy server
// description (GetServerInfo), a script line run for the front end
// (DirectCommand), the main loop's poll and quit, the request
// hooks that start-up installs on the host link (caches, annotations,
// process information, the CPU list, the target-information provider),
// and the requests this target answers with a fixed result.
//
// Answers are success or failure (1 or 0 on the wire) unless a line says
// otherwise. Texts put into reply records come from the library's
// allocation hooks and belong to the reply. Main thread only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_records.h"
#include "shared/gadr.h"
#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

// Fills the record (zeroed by the caller) for the front end.
dbreq_result GetServerInfo(SERVER_INFO* info);
// Runs the script line with the pid's core current (pid 0 or all ones: the
// current core); a failure prints "Command '...' failed." on the console.
dbreq_result DirectCommand(uint32_t pid, const char* command);
// 1 asks the main loop to poll again at once.
int32_t PollServer();
// Marks the server as quitting; succeeds (also when there is no server).
dbreq_result QuitServer();
// (ShutdownServer, the end of the program's server, is the core's.)

// The request hooks of the host link (the host link's hook signatures).
// The core operations behind the cache and annotation hooks are not
// offered by this server's cores, so those answer 0.
dbreq_result GetPipelineAnnotationHook(uint32_t pid, uint32_t* count, ANNOTATION** entries);
dbreq_result GetICacheAnnotationHook(uint32_t pid, uint32_t* count, ANNOTATION** entries);
dbreq_result GetDCacheAnnotationHook(uint32_t pid, uint32_t* count, ANNOTATION** entries);
dbreq_result GetCacheInfoHook(uint32_t pid, uint32_t cache, CACHE_INFO* info);
dbreq_result GetCacheDataHook(uint32_t pid, uint32_t cache, uint32_t set, uint32_t sets, uint32_t way, uint32_t ways,
                              CACHE_DATA* data);
dbreq_result FindCacheEntriesHook(uint32_t pid, gadr_t address, CACHE_MATCH_LIST* data);
dbreq_result GetProcessInfoHook(uint32_t pid, PROCESS_INFO* info);
dbreq_result GetCpuListHook(CPU_LIST* list);
// The target-information provider in the host link's hook form.
uint32_t GetTargetInformationHook(TCS_ENTITY_ARRAY& front_end, uint32_t count, const TCS_ID* ids,
                                  TCS_ENTITY_ARRAY* reply);
// Installs the hooks above that start-up installs (not the
// target-information provider, which the connection installs).
void InstallServerRequestHooks();
// Puts those hooks back to null.
void RemoveServerRequestHooks();

// Requests this target does not support: all answer 0 and fill nothing,
// except SaveState, which answers 1: this target has no state of its own
// to save, so nothing is lost, and a front end takes 0 for a failed save.
dbreq_result SpecialCommandStub(uint32_t pid, uint32_t code, uint32_t length, const uint8_t* data);
dbreq_result RefreshTargetStub(uint32_t pid, uint32_t type);
dbreq_result SaveStateStub(const char* file);
dbreq_result GetRemoteCommandsStub(uint32_t* count, uint32_t* length, char* buffer);
dbreq_result GetRemoteModulesStub(uint32_t pid, uint32_t zero, void** storage);
dbreq_result GetRemoteSymbolStub(const char* name, uint64_t* value);
dbreq_result GetTaskListStub(uint32_t pid, uint32_t* count);
dbreq_result AddressInfoStub(uint32_t pid, uint32_t type, void* value);
dbreq_result ReadBlockListStub(uint32_t pid, uint64_t address, uint64_t value64, uint32_t value32);
