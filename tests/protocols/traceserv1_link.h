// A TraceServ1 dbserver endpoint on a loopback transport whose far end is
// an StpTestPeer speaking as the trace server, with every wait bounded, and
// an endpoint whose handlers record the messages they were called for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/TraceServ1_dbserver_Impl.h"
#include "protocols/protocol_link.h"

DBS_RECORDING_ENDPOINT(RecordingTraceEndpoint, TraceServ1_dbserver_Impl, TraceServ1_HANDLERS)

inline constexpr ProtocolPeer kTraceServ1TraceServer = {
    "traceserver", nullptr, TraceServ1_fields, TraceServ1_FIELD_COUNT, TraceServ1_send_table, TraceServ1_SEND_COUNT,
};

class TraceServ1Link : public ProtocolLink<RecordingTraceEndpoint, kTraceServ1TraceServer> {};
