// The live host link of the program: the link's handlers that reach into
// the server core (the initialisation on connection, the atomic register
// write bracket, the setup-script bracket, the server description, the
// register list, the annotations). It sits above the server core.
#pragma once

#include "tcserv/hostlink/tcs_hostlink.h"

class TCS_dbmain2 : public TCS_HostLink {
public:
    using TCS_HostLink::TCS_HostLink;

    // Initialises the server for the front end; with the entity model on
    // (debug switch 67) and entities given, also publishes the server's
    // entities.
    void msg_GetConnectionErrors(TCS_ENTITY_ARRAY& korva_entity_array, uint32_t* result,
                                 char** error_strings) override;
    void msg_BeginAtomicRegisterWrite(uint32_t pid, TCS_ID tcs_id, uint16_t regNum, uint32_t size,
                                      uint32_t* result) override;
    void msg_EndAtomicRegisterWrite(uint32_t pid, TCS_ID tcs_id, uint16_t regNum, uint32_t size,
                                    uint32_t* result) override;
    void msg_BeginSetupScript(TCS_ID tcs_id) override;
    void msg_EndSetupScript(TCS_ID tcs_id) override;

    // ---- Server information, trace lookup, register list and annotations
    // (tcs_dbmain2_info.cpp) ----
    // Takes the front end's compatibility level and connection mode (modes
    // 2 and 3 set the server's attach flag), then describes the server.
    void msg_GetServerInfo(uint32_t protocolRev, uint32_t connectionMode, uint32_t* result, SERVER_INFO* server_info,
                           TCS_SERVER_INFO* tcs_server_info) override;
    void msg_TraceFindService(uint32_t pid, TCS_ID tcs_id, uint32_t id, const char* arg, uint8_t use_cwd,
                              const char* korva_cwd, uint32_t* result) override;
    // The core's registers and aliases; result 0 without registers.
    void msg_GetRegisterList(uint32_t pid, TCS_ID tcs_id, REGISTER_LIST* regs, REGISTER_ALIAS_LIST* aliases,
                             uint32_t* result) override;
    void msg_GetPipelineAnnotation(uint32_t pid, TCS_ID tcs_id, uint32_t* result, ANNOTATION_LIST* data) override;
    void msg_GetICacheAnnotation(uint32_t pid, TCS_ID tcs_id, uint32_t* result, ANNOTATION_LIST* data) override;
    void msg_GetDCacheAnnotation(uint32_t pid, TCS_ID tcs_id, uint32_t* result, ANNOTATION_LIST* data) override;
    // ---- end of server information ----
};
