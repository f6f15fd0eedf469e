// The live host link of the program: the link's handlers that reach into
// the server core (the initialisation on connection, the atomic register
// write bracket, the setup-script bracket). It sits above the server core.
#pragma once

#include "tcserv/tcs_hostlink.h"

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
};
