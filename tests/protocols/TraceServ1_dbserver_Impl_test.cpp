/*
 * Checks the fixed identity of the trace endpoint: its name, dictionary, message tables, labels
 * and negotiation body. The first test reads them from an endpoint on its own, before and after a
 * transport gives it ids. The second negotiates over a link and compares what the peer decoded, so
 * the sizes 263 and 21 are checked both in the tables and in the body sent.
 */
#include "protocols/TraceServ1_dbserver_Impl.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/traceserv1_link.h"

namespace {

TEST(TraceServ1EndpointTest, IdentityTablesAndLabels) {
    auto* e = new RecordingTraceEndpoint();
    Released hold(e);
    EXPECT_STREQ(e->getName(), "TraceServ1");
    ASSERT_EQ(e->fieldCount(), 263);
    // Ids of the other side are learned by negotiating; until then each lookup gives -1.
    for (int32_t i = 0; i < e->fieldCount(); ++i) EXPECT_EQ(e->peerFieldId(i), -1) << i;
    // The list tags 22 and 23 and the union tag 0 are dictionary positions
    // too, of names that never share a level with a list or a union code.
    const struct {
        // Names the failing row through SCOPED_TRACE.
        int line;
        int32_t id;
        const char* name;
    } fields[] = {
        {__LINE__, 0, "ETMConfig"},
        {__LINE__, 22, "buffer_size_max"},
        {__LINE__, 23, "buffer_size_max_64"},
        {__LINE__, 33, "choices"},
        {__LINE__, 114, "id"},
        {__LINE__, 252, "u"},
        {__LINE__, 262, "value"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.line);
        EXPECT_STREQ(e->fieldName(f.id), f.name);
    }
    ASSERT_EQ(e->receivableCount(), 21);
    EXPECT_STREQ(e->receivableName(TraceServ1_R_TraceSessionEnding), "TraceSessionEnding");
    // The receive table is indexed directly by message id, so its order must be that of the ids.
    EXPECT_EQ(TraceServ1_receive_table[TraceServ1_R_TraceSessionEnding].flags, 6u);
    ASSERT_EQ(e->sendableCount(), 11);
    EXPECT_EQ(e->sendRecord(TraceServ1_S_TracePutDataInfo)->flags, 6u);
    EXPECT_EQ(e->sendRecord(TraceServ1_S_TraceUtdlError)->flags, 1u);
    EXPECT_STREQ(e->receiveLabel(TraceServ1_R_TraceStart), "TraceServ1[?,?]::msg_TraceStart");
    EXPECT_STREQ(e->sendLabel(TraceServ1_S_TraceDataReady), "TraceServ1[?,?]::send_TraceDataReady");

    STPTransport* transport = new STPTransport();
    e->setTransport(transport, 0, 0, 1);
    // The pair [1,2] in the labels comes from these two ids.
    EXPECT_EQ(e->getLocalId(), 1);
    EXPECT_EQ(e->getRemoteId(), 2);
    EXPECT_STREQ(e->receiveLabel(TraceServ1_R_TraceStart), "TraceServ1[1,2]::msg_TraceStart");
    EXPECT_STREQ(e->sendLabel(TraceServ1_S_TraceDataReady), "TraceServ1[1,2]::send_TraceDataReady");
    // The endpoint lets go of the transport before the test drops its own reference.
    e->setTransport(nullptr, 0, 0, 0);
    transport->release();
}

TEST_F(TraceServ1Link, NegotiationBodyCarriesTheIdentityDictionaryAndReceivedTable) {
    start(peerVocabulary());
    const StpPeerVocabulary told = negotiation_told(*this);
    EXPECT_EQ(told.role, "dbserver");
    EXPECT_EQ(told.versionStamp, "TraceServ1: Quillmark Software, Inc STP trace data collector");
    EXPECT_EQ(told.flags, 0u);
    ASSERT_EQ(told.fields.size(), 263u);
    EXPECT_EQ(told.fields[121], "items");
    // The indexes below go up to 20, so a shorter table must end the test here.
    ASSERT_EQ(told.messages.size(), 21u);
    EXPECT_EQ(told.messages[0].name, "ReadMemory64");
    EXPECT_EQ(told.messages[0].flags, 1u);
    // Positions 0, 2 and 10 carry three different flag values, so a body that repeated one value
    // for each message would be noticed.
    EXPECT_EQ(told.messages[2].flags, 2u);
    EXPECT_EQ(told.messages[10].flags, 6u);
    EXPECT_EQ(told.messages[20].name, "TraceVMGetRegisters");
}

}  // namespace
