// The host link: the server's end of the connection to the debugger front
// end. TCS_HostLink is the DBServ1 target endpoint whose handlers answer
// the front end; it also keeps what those handlers and the server core
// share about the front end (its capabilities, the entities exchanged with
// it, what it has been told of the cores, the core status poller, the
// abort flag and the status sender).
//
// The program creates one link (service or direct mode), makes it the
// process-wide tcs_host_link and runs its main loop; everything here runs
// on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbserv/requests/dbreq_told.h"
#include "protocols/DBServ1_target_Impl.h"
#include "shared/stp_transport/STPTransport.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"

class ServiceRouter_Proxy;
class STPTransport;

// Replaces StatusChangedEvent when installed on the link (the server
// core's status sender); the records stay the caller's.
using TCS_StatusSender = void (*)(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra,
                                  const U32_ARRAY& reg_value_pairs, const TCS_STATUS_REPORT_LIST& statuses);

// How long a blocking wait on the link may take before it gives up (the
// front end's reply wait); a setting so that tests can shorten it.
extern int32_t tcs_host_link_wait_ms;
// How long direct mode waits for the negotiation to finish.
extern int32_t tcs_host_link_negotiate_ms;

// Every handler the protocol class leaves open, answering with its reply
// fields as the dispatcher prepared them, until the link's own handlers
// replace it.
class TCS_HostLinkHandlers : public DBServ1_target_Impl {
public:
#define TCS_HOSTLINK_DEFAULT(name, pure, types, named) TCS_HOSTLINK_DECLARE_##pure(name, types)
#define TCS_HOSTLINK_DECLARE_1(name, types) void msg_##name types override {}
#define TCS_HOSTLINK_DECLARE_0(name, types)
    DBServ1_HANDLERS(TCS_HOSTLINK_DEFAULT)
#undef TCS_HOSTLINK_DECLARE_0
#undef TCS_HOSTLINK_DECLARE_1
#undef TCS_HOSTLINK_DEFAULT
};

class TCS_HostLink : public TCS_HostLinkHandlers, public CSPollerLink {
public:
    struct ServiceModeTag {};
    // Service mode: the transport arrives later through the service router.
    explicit TCS_HostLink(ServiceModeTag);
    // Direct mode: connects to a front end that waits at host:port.
    TCS_HostLink(const char* host, int32_t port);
    // Listen mode: waits for the front end on port, on listenAddress
    // (127.0.0.1 when none is given).
    explicit TCS_HostLink(int32_t port, const char* listenAddress = nullptr);
    ~TCS_HostLink() override;

    void connectionDown() override {}

    // Service mode only: waits (60 s at most) until the router client has
    // attached and negotiated the front end's connection; true on failure,
    // at once when the router link is gone (no front end can come then).
    bool setupServiceLink(ServiceRouter_Proxy* proxy);
    // Service mode: the link still waits for its front end, so a service
    // connection may attach to it. A front end that went before it
    // negotiated leaves the link waiting; once one is served, none other.
    bool takesServiceConnection() const { return serviceMode && !serviceLinkUp; }
    // Creates the poller and connects; a failure ends the program with
    // "Failed to synchronize, exiting.". handler/status may be null.
    void connectAndSynchronize(RetryHandler* handler, STPStatus* status);
    // The main loop, until Quit or the link fails: 1 when the direct-mode
    // loop ended on a transport error or the service-mode front end went
    // without quitting, else 0.
    int32_t run(bool callPollHook);

    bool isSynchronized() const { return synchronized; }
    // Service mode: the front end was lost because the router's link
    // failed (the main loop has ended).
    bool lostWithRouter() const { return routerWent; }
    bool abortRequested() const { return abortRequested_; }
    void setAbortRequested(bool on) { abortRequested_ = on; }
    // The front end's connection was lost (closed by the front end, or
    // failed; in service mode, dropped at the router): work done for it,
    // such as a program download, can stop.
    bool frontEndLost() const;

    // For its lifetime, the front end's requests wait until the request
    // being handled has answered, then come in their order: only
    // AbortCommand, and requests the front end makes within the handled
    // request's own conversation (to answer the server's questions), are
    // taken meanwhile, even behind more requests than the transport holds
    // (it reads on behind them up to its bound of unparsed bytes, 8 MiB,
    // then waits; see STPTransport's flow control). A request whose handler runs the event loop for a
    // long time (a program load) holds them, so that none is handled
    // inside it and changes what it works on.
    class RequestHold {
    public:
        explicit RequestHold(TCS_HostLink& link);
        ~RequestHold();
        RequestHold(const RequestHold&) = delete;
        RequestHold& operator=(const RequestHold&) = delete;

    private:
        TCS_HostLink& link_;
        bool savedHeld_;
        STPContext savedContext_;
    };
    bool takesNow(const STPMessage* message) override;
    // Ends the main loop after its current pass, as Quit does; the program
    // then shuts down in order. Asked before the loop starts, the loop
    // does not start.
    void endMainLoop() {
        synchronized = false;
        mainLoopEnded = true;
    }
    bool frontEndSupportsRunControlGroups() const { return dbgSupportsRunControlGroups; }
    bool frontEndSupportsRMPInfo() const { return dbgSupportsRMPInfo; }
    bool frontEndSupportsAsyncStatus() const { return dbgAsyncStatusSupport; }
    bool frontEndExplicitDownload() const { return dbgDebuggerExplicitDownload; }
    // What the front end the link serves has been told of the cores. A
    // link serves one front end (in service mode the first that
    // negotiates; one that went before it did was told nothing), so the
    // record begins and ends with the link. A front end that asks to
    // connect again on its connection is the same front end: what it was
    // told stands, and its statuses are numbered on.
    front_end_told& frontEndTold() { return frontEndTold_; }
    bool frontEndSupports64BitHostIOReturn() const { return dbgSupports64BitHostIOReturn; }
    void enableAsyncStatus() { asyncStatusInUse = true; }
    bool asyncStatusEnabled() const { return asyncStatusInUse; }
    void setStatusSender(TCS_StatusSender sender) { statusSender = sender; }
    TCS_StatusSender getStatusSender() const { return statusSender; }
    // True when the host is present and empty or all decimal digits.
    bool hostIsNumeric() const;
    CSPoller* getPoller() const { return poller; }
    void setPollCoreZero(bool on) { pollCoreZero = on; }
    const char* getHost() const { return host; }
    int32_t getPort() const { return port; }
    bool isServiceMode() const { return serviceMode; }

    // A status change to the front end: through the status sender when one
    // is installed, else as StatusChangedEvent (flushed when sendNow).
    void sendStatus(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra, const U32_ARRAY& reg_value_pairs,
                    const TCS_STATUS_REPORT_LIST& statuses, bool sendNow);
    // Tells the front end that entities changed.
    void publishStatusChanges();
    // The core status poller's reports (CSPollerLink).
    void sendPolledStatus(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra,
                          const TCS_STATUS_REPORT_LIST& statuses) override {
        sendStatus(pid, cacheValue, xtra, U32_ARRAY{0, nullptr}, statuses, false);
    }
    void sendPolledTargetEvent(uint32_t pid, const TCS_XTRA& xtra) override {
        send_TargetEvent(pid, TCS_ID::fromPid(pid), xtra, true, nullptr, nullptr);
    }

    // ---- Run control, breakpoints and status (tcs_hostlink_listeners_runctl.cpp) ----
    // Each answers through the server core's request layer or a request
    // hook.
    void msg_Resume(uint32_t pid, uint32_t space, gadr_t addr, uint8_t fInStep, uint8_t type, RESUME_ITEM_LIST items,
                    uint32_t* result) override;
    void msg_DoSingleStep(uint32_t pid, uint32_t space, gadr_t addr, uint8_t type, uint8_t flags, STEP_ITEM_LIST items,
                          uint32_t* result, TCS_XTRA* xtra) override;
    void msg_DoTraceservSingleStep(uint32_t pid, TCS_ID tcs_id, uint32_t pc, uint64_t pc64, uint32_t opcode,
                                   U32_ARRAY wr_reg, U32_ARRAY wr_val, U32_ARRAY wr_known, U32_ARRAY rd_reg,
                                   U32_ARRAY* rd_val, U32_ARRAY* rd_known) override;
    void msg_Halt(TCS_ID_ARRAY tcs_ids, uint32_t* result) override;
    void msg_HaltProcess(uint32_t pid, TCS_ID tcs_id, uint8_t type, uint32_t* result) override;
    void msg_CheckStatus(uint32_t pid, TCS_ID tcs_id, uint32_t* result, TCS_XTRA* xtra,
                         U32_ARRAY* reg_value_pairs) override;
    // Completes the host system call that the core waits in (ret64 when
    // the front end declared 64-bit returns) and watches the core again
    // when the completion resumed it.
    void msg_HostDidSysCall(uint32_t pid, TCS_ID tcs_id, uint32_t ret, uint64_t ret64, uint8_t err) override;
    void msg_SetBreakpoint(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, uint8_t type, uint8_t action,
                           uint32_t count, DBSERV_BP_INFO dbserv_bp_info, uint32_t* result,
                           char** feedback_string) override;
    void msg_RemoveBreakpoint(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, uint8_t type, uint32_t* result,
                              char** feedback_string, uint64_t* count_remaining) override;
    void msg_SetHardwareBreak(uint32_t pid, TCS_ID tcs_id, uint32_t type, uint32_t space, gadr_t start, gadr_t size,
                              gadr_t mask, uint32_t count, MVALUE cmpval, MVALUE cmpmask, HWBREAK_INFO info,
                              uint32_t* result, uint32_t* id, char** feedback_string,
                              HWBREAK_EXTENDED_RESULT* extended_result) override;
    void msg_RemoveHardwareBreak(uint32_t pid, TCS_ID tcs_id, uint32_t id, uint32_t* result,
                                 char** feedback_string) override;
    void msg_AttachProcess(uint32_t pid, TCS_ID tcs_id, uint8_t fHalt, uint32_t* result,
                           TCS_ENTITY_ARRAY* entity_array) override;
    void msg_DetachProcess(uint32_t pid, TCS_ID tcs_id, uint8_t fCont, uint32_t* result) override;
    void msg_Process_Terminate(uint32_t pid, TCS_ID tcs_id, uint32_t* result) override;
    // Loads a program into the core (its pid, or the loaded program's, and
    // that pid's Thread id in the reply); keeps a copy of runDirectory for
    // the profile writers. A new load starts without an abort pending.
    void msg_LoadUserProgram(const char* filename, const char* args, gadr_t stack_ptr, uint32_t pid, TCS_ID tcs_id,
                             gadr_t textbase, gadr_t database, uint32_t flags, const char* korvaFile,
                             const char* runDirectory, uint32_t* result, uint32_t* new_pid, TCS_ID* new_tcs_id,
                             TCS_ENTITY_ARRAY* entity_array) override;
    // Loading with an environment is not supported: result 0, the core
    // named as the new pid, runDirectory kept as by LoadUserProgram.
    void msg_LoadUserProgramWithEnv(const char* filename, const char* args, gadr_t stack_ptr, uint32_t pid,
                                    TCS_ID tcs_id, gadr_t textbase, gadr_t database, uint32_t flags,
                                    const char* korvaFile, const char* runDirectory, STRING_LIST envKeys,
                                    STRING_LIST envValues, uint32_t* result, uint32_t* new_pid, TCS_ID* new_tcs_id,
                                    TCS_ENTITY_ARRAY* entity_array) override;
    // Asks the server to quit and ends the main loop once the reply is out.
    void msg_Quit(uint8_t target_dead, uint32_t* result) override;
    void msg_AbortCommand() override;
    void msg_ActOnGroup(STRING_LIST groupNames, U32_ARRAY groupCodes, uint32_t type, STRING_LIST triggerNames,
                        U32_ARRAY triggerCodes, uint32_t triggerType, gadr_t addr, uint32_t* result) override;
    void msg_ManipulateGroup(const char* name, uint32_t code, U32_ARRAY ids, uint32_t type, TCS_ID_ARRAY tcs_ids,
                             uint32_t* result) override;
    void msg_HardwareReset(uint32_t pid, TCS_ID tcs_id, uint32_t action, uint32_t flags, uint32_t* status,
                           uint32_t* result) override;

    // ---- Memory and register requests (tcs_hostlink_listeners_memory.cpp) ----
    // The core of each is tcs_request_core of its pid and tcs_id, except
    // ReadMemory's: its pid alone names it.
    void msg_ReadMemory(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, MVALUE value, uint32_t* result,
                        char** error_message, MVALUE* rvalue, READ_MEMORY_INFO info) override;
    void msg_WriteMemory(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, MVALUE value, uint32_t* result,
                         char** error_message) override;
    // Refuses a block of more than 1 GiB (gen switch
    // "PreventObviouslyWrongReadBlock", on by default) with an error text.
    void msg_ReadBlock(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count, uint8_t size,
                       uint32_t* result, char** error_message, U8_ARRAY* data, READ_BLOCK_INFO info) override;
    // Counts what the server did so far that may have changed the target
    // (dbserv::target_changes): a block read in several reads, with no
    // change between the first and the last, shows the target at one
    // moment. Without a server every answer is a new count.
    virtual uint64_t targetChanges();
    // Refuses data that does not hold exactly count elements of size bytes.
    void msg_WriteBlock(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count, uint8_t size,
                        U8_ARRAY buf, uint32_t* result, char** error_message) override;
    void msg_ReadCString(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t addr, uint32_t* result, char** cstr,
                         uint32_t* len) override;
    void msg_RemoteBlockFill(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count, MVALUE value,
                             uint32_t* result) override;
    void msg_RemoteCopyBlock(uint32_t pid, TCS_ID tcs_id, uint32_t srcSpace, gadr_t src, uint32_t destSpace,
                             gadr_t dest, uint32_t len, uint8_t size, uint32_t* result) override;
    void msg_ReadRegister(uint32_t pid, TCS_ID tcs_id, uint16_t regNum, uint32_t* result, uint32_t* value) override;
    void msg_ReadMultipleRegisters(uint32_t pid, TCS_ID tcs_id, U32_ARRAY registers, U32_ARRAY* results,
                                   U32_ARRAY* values) override;
    void msg_WriteRegister(uint32_t pid, TCS_ID tcs_id, uint16_t regNum, uint32_t val, uint32_t* result) override;
    // Writes nothing when values holds fewer elements than registers.
    void msg_WriteMultipleRegisters(uint32_t pid, TCS_ID tcs_id, U32_ARRAY registers, U32_ARRAY values,
                                    U32_ARRAY* results) override;
    void msg_FormatRegister(uint32_t pid, TCS_ID tcs_id, uint16_t reg, uint32_t format, char** text) override;
    void msg_ReadThreadRegister(uint32_t pid, TCS_ID tcs_id, uint32_t tid, uint16_t reg, uint32_t* result,
                                uint32_t* val) override;
    void msg_WriteThreadRegister(uint32_t pid, TCS_ID tcs_id, uint32_t tid, uint16_t reg, uint32_t val,
                                 uint32_t* result) override;
    // From reggroup_table: result 0 and empty lists while it is empty.
    void msg_GetRegisterList(uint32_t pid, TCS_ID tcs_id, REGISTER_LIST* regs, REGISTER_ALIAS_LIST* aliases,
                             uint32_t* result) override;
    // ---- end of memory and register requests ----

    // ---- Target information, requests answered by hooks, and the rest
    // (tcs_hostlink_info.cpp). The core of each is the request's tcs_id when
    // it is valid, else its pid; a null hook answers result 0 and leaves
    // the reply slots as they came. ----
    // Every requested id that the provider does not describe is answered by
    // a death entity; without a provider result is 1 and supported 0.
    void msg_GetTargetInformation(TCS_ENTITY_ARRAY& korva_entity_array, TCS_ID_ARRAY tcs_id_array, uint32_t* result,
                                  uint8_t* supported, TCS_ENTITY_ARRAY* entity_array) override;
    void msg_GetProcessInfo(uint32_t pid, TCS_ID tcs_id, uint32_t* result, PROCESS_INFO* info) override;
    void msg_GetCpuList(uint32_t* result, CPU_LIST* list) override;
    void msg_GetTLBInfo(uint32_t pid, TCS_ID tcs_id, uint32_t* result, TLB_INFO* def) override;
    void msg_GetTLBData(uint32_t pid, TCS_ID tcs_id, uint32_t entry_num, uint32_t* result, TLB_DATA* data) override;
    void msg_GetCacheInfo(uint32_t pid, TCS_ID tcs_id, uint32_t cache, uint32_t* result, CACHE_INFO* def) override;
    void msg_GetCacheData(uint32_t pid, TCS_ID tcs_id, uint32_t cache, uint32_t set, uint32_t num_sets, uint32_t way,
                          uint32_t num_ways, uint32_t* result, CACHE_DATA* data) override;
    // The address is addr, or the 32-bit address when addr is 0.
    void msg_FindCacheEntries(uint32_t pid, TCS_ID tcs_id, uint32_t address, gadr_t addr, uint32_t* result,
                              CACHE_MATCH_LIST* data) override;
    void msg_SetProfileEnabled(TCS_ID tcs_id, const char* filename, uint8_t enabled, uint32_t hz,
                               uint32_t* result) override;
    void msg_GetProfileData(TCS_ID tcs_id, const char* filename, uint32_t* result) override;
    void msg_GetBufferedPrintData(TCS_ID tcs_id, uint32_t max_size, char** str, uint32_t* result) override;
    // The texts of the hook's records are copied; the hook keeps its own.
    void msg_GetExcInfo(uint32_t pid, TCS_ID tcs_id, uint32_t* result, EXCEPTION_INFO_LIST* info) override;
    void msg_SendSignal(uint32_t pid, TCS_ID tcs_id, uint32_t signal, uint32_t* result) override;
    void msg_SignalAction(uint32_t pid, TCS_ID tcs_id, uint32_t signal, uint32_t action, uint32_t* result) override;
    // Input whose length exceeds its text is refused.
    void msg_GotConsoleInput(uint32_t arg, uint32_t len, const char* data, uint32_t* result) override;
    void msg_GetProcessList(uint32_t* result, PROCESS_LIST* list) override;
    void msg_SetTracepoint(uint32_t pid, TCS_ID tcs_id, TRACEPOINT tp, uint32_t* result, uint32_t* id) override;
    void msg_ControlTracepoint(uint32_t pid, TCS_ID tcs_id, uint32_t space, U64_WORDS where, uint32_t id,
                               uint32_t control, uint32_t* result) override;
    void msg_GetTracepointList(uint32_t pid, TCS_ID tcs_id, uint32_t* result, TRACEPOINT_LIST* list) override;
    void msg_GetTracepointBuffer(uint32_t pid, TCS_ID tcs_id, uint32_t count, uint32_t offset, uint32_t* result,
                                 U8_ARRAY* data) override;
    void msg_ControlTracepointBuffer(uint32_t pid, TCS_ID tcs_id, uint32_t control, uint32_t flags, uint32_t arg1,
                                     uint32_t arg2, uint32_t* result, uint32_t* size) override;
    // The passwords are handed to the hook only; they are never logged.
    void msg_ControlSessionMode(uint32_t type, uint32_t flags, const char* password, const char* newpassword,
                                const char* username, uint32_t* result, uint32_t* mode) override;
    // Runs the line as a script command line; response stays null.
    void msg_DirectCommand(uint32_t pid, TCS_ID tcs_id, const char* command, uint32_t* result,
                           char** response) override;
    void msg_WriteProfileBuffers(uint32_t pid, TCS_ID tcs_id, uint32_t fWrite, uint32_t fClear,
                                 uint32_t* result) override;
    // This target has nothing of its own to save: result 1.
    void msg_SaveState(const char* fname, uint32_t* result) override;
    void msg_SpecialCommand(uint32_t pid, TCS_ID tcs_id, uint8_t code, uint32_t length, const char* data,
                            uint32_t* result) override;
    void msg_RefreshTarget(uint32_t pid, TCS_ID tcs_id, uint32_t type, uint32_t* result) override;
    void msg_AddressInfo(uint32_t pid, TCS_ID tcs_id, uint32_t type, uint32_t* result, ADDRESS_INFO_VALUE* val) override;
    void msg_GetRemoteSymbol(const char* name, uint32_t* result, gadr_t* val) override;
    void msg_GetTargetSymbol(const char* name, uint32_t* result, uint32_t* addr) override;
    void msg_GetTaskList(uint32_t pid, TCS_ID tcs_id, uint32_t* result, uint32_t* count, TASK_LIST* tasklist) override;
    void msg_GetRemoteModules(uint32_t pid, TCS_ID tcs_id, uint32_t* result, uint32_t* count,
                              REMOTE_MODULE_LIST* list) override;
    void msg_GetRemoteCommands(uint32_t* result, uint32_t* count, uint32_t* len, U8_ARRAY* cmds) override;
    // Operations that nothing calls.
    virtual void noOpA(void* record);
    virtual void noOpB(void* record);
    virtual void readBlockListRequest(uint32_t pid, TCS_ID tcs_id, uint64_t address, uint64_t value64,
                                      uint32_t value32, uint32_t* result);
    // ---- end of target information and the rest ----

    // Merges the front end's entity array (kept as the server's
    // initialisation on connection receives it) into the link.
    virtual void refreshEntities(TCS_ENTITY_ARRAY* array);
    // The Debugger entity's capability items into the capability members
    // (a missing item keeps the member); *last = the last one read.
    void readCapabilities(const TCS_ENTITY& debugger, bool* last);

    // The front end's entities and capabilities, as merged from it.
    TCS_ENTITY_MAP* frontEndEntityMap() { return frontEndEntities; }
    TCS_ENTITY_MAP* lastSentEntityMap() { return lastSentEntities; }
    void setLastSentEntityMap(TCS_ENTITY_MAP* map) { lastSentEntities = map; }

protected:
    CSPoller* poller = nullptr;
    bool pollCoreZero = true;
    bool synchronized = false;
    bool mainLoopEnded = false;
    bool serviceMode = false;
    bool serviceLinkUp = false;
    // Service mode: the front end went without quitting; with routerWent,
    // because the router's link failed under it.
    bool frontEndWent = false;
    bool routerWent = false;
    bool listenMode = false;
    bool connectMode = false;
    char* host = nullptr;
    int32_t port = 0;
    ServiceRouter_Proxy* serviceProxy = nullptr;
    bool abortRequested_ = false;
    // A RequestHold in force, and the context of the request it holds for.
    bool requestsHeld_ = false;
    STPContext heldContext_{};
    bool dbgSupportsRunControlGroups = false;
    bool dbgSupportsRMPInfo = false;
    bool dbgAsyncStatusSupport = false;
    bool dbgDebuggerExplicitDownload = false;
    bool dbgSupports64BitHostIOReturn = false;
    bool asyncStatusInUse = false;
    TCS_ENTITY_MAP* lastSentEntities = nullptr;
    TCS_StatusSender statusSender = nullptr;
    TCS_ENTITY_MAP* frontEndEntities = nullptr;
    char* listenAddress = nullptr;

private:
    front_end_told frontEndTold_;
    void attachNewTransport();
    int32_t runService(bool callPollHook);
    int32_t runDirect(bool callPollHook);
    // How long the main loop may wait for the poller: when a poll of the
    // cores' status is due (or asked for with pollNow) it is made first,
    // so that the wait runs to the next poll and is never zero.
    int64_t pollDelay(bool pollNow);
};

// Merges the front end's entities into map: each entry of the array is
// replaced by the full merged entity, tcs_last_frontend_entities becomes a
// copy of the array, and a first entity of type Debugger sets the link's
// capabilities. 0 for an empty array, else the last capability read.
int32_t tcs_merge_frontend_entities(TCS_ENTITY_ARRAY& array, TCS_ENTITY_MAP& map, TCS_HostLink* link);

// Set by the first GetTargetInformation, which hands the link to the
// entity-change notifier; never cleared.
extern bool tcs_target_connection_published;
// Poll the cores at once in the next pass of the main loop.
extern bool tcs_poll_now;
void tcs_request_poll_now();

// The server's poll operation, called once per pass of the main loop when
// installed: 1 asks for the cores to be polled again at once.
extern int32_t (*tcs_poll_server_hook)();

// A TCP port written in decimal, 1 to 65535; 0 for any other text.
int32_t tcs_parse_port(const char* text);

// Direct-mode start-up from the program's arguments after the program
// path (host, port, further words): "Usage: %s host port" on standard
// output and 1 with fewer than two; a port that is not a number from 1 to
// 65535 ends the program with "Invalid port ...", a numeric host name with
// "Invalid hostname". Otherwise 0 and the new link in *link, made by make
// (a plain TCS_HostLink when null), its poll-core-0 flag cleared.
using TCS_DirectLinkMaker = TCS_HostLink* (*)(const char* host, int32_t port);
int32_t tcs_create_direct_link(const char* programPath, int argc, char** argv, TCS_HostLink** link,
                               TCS_DirectLinkMaker make = nullptr);

// The value of the "-db_servicename" option, empty when it was not given.
extern char db_service_name[200];
// Removes the first "-db_servicename" (any case) and its value from the
// arguments and keeps the value (at most 199 characters).
void parse_db_servicename(int* argc, char** argv);
// The service name: db_service_name, else "dbserv." and the program's file
// name without a ".exe" suffix.
void tcs_service_name(const char* programPath, char* name, size_t size);

// The wait step of blocking waits on the link: idlers, the timers that
// may fire in a nested wait, then socket activity for at most ms.
void tcs_wait_step(int32_t ms);
// One step of the main loop: socket activity for at most ms, idlers, all
// due timers.
void tcs_main_loop_step(int32_t ms);

// The largest block, in bytes, that the ReadBlock handler reads at once
// (1 GiB while "PreventObviouslyWrongReadBlock" is on, else the most a
// reply carries); it refuses anything larger.
uint64_t tcs_read_block_most_bytes();
// The most one read of the target asks for: the model daemon reads no
// more in one request. The ReadBlock handler reads a larger block in
// pieces of tcs_read_piece_bytes, looking between them for the front
// end's abort; the feeders read their blocks in pieces of that size too.
inline constexpr uint64_t tcs_target_read_most_bytes = 16 * 1024 * 1024;
inline constexpr uint64_t tcs_read_piece_bytes = 1024 * 1024;
