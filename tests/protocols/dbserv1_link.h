// A DBServ1 target endpoint on a loopback transport whose far end is an
// StpTestPeer speaking as the front end, with every wait bounded, and a
// target whose handlers record the messages they were called for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/DBServ1_target_Impl.h"
#include "protocols/protocol_link.h"

DBS_RECORDING_ENDPOINT(RecordingTarget, DBServ1_target_Impl, DBServ1_HANDLERS)

inline constexpr ProtocolPeer kDBServ1FrontEnd = {
    "host", "front end", DBServ1_fields, DBServ1_FIELD_COUNT, DBServ1_send_table, DBServ1_SEND_COUNT,
};

class DBServ1Link : public ProtocolLink<RecordingTarget, kDBServ1FrontEnd> {};
