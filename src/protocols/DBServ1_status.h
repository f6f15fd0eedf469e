// The status extra (TCS_XTRA) on the DBServ1 wire: write, read and log.
// init and destroy are the entity model's tcs_xtra_init and
// tcs_xtra_destroy. A status report (TCS_STATUS_REPORT) and report lists are
// generated record types that call these.
//
// Wire form, inside the record field the caller opens (`xtra` or `event`):
// which (32-bit), data (a record field: the status code again under the
// literal tag 0, then the fields of the member that the code selects),
// minor, haveMinor, callDepthChange, haveCallDepthChange, serial (64-bit,
// in the message's word order), haveSerial. Main thread only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_custom.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"
#include "tcserv/tcs_xtra.h"

// The literal field id of the status code inside `data`; never translated.
inline constexpr int32_t DBSERV1_XTRA_DATA_CODE_TAG = 0;

// "{which:0x5 data:{exit_status:0x3} minor:0x0 haveMinor:0x0 ...}"
void tcs_xtra_log(const TCS_XTRA& xtra, STPLog& log);
void tcs_xtra_write(const TCS_XTRA& xtra, STPMessage& m);
// Reads into a record whose previous content is dropped unreleased (as for
// every record reader). The member of `data` is chosen by the code inside
// `data`; when exactly one of that code and `which` is StatSysCall, the
// member is dropped (data all zero), since the record owns argument words
// exactly when `which` is StatSysCall.
void tcs_xtra_read(TCS_XTRA* xtra, STPMessage& m, const int32_t* peer);
