/*
 * Checks what a plug-in endpoint tells about itself: its name, its field and message tables, its
 * trace labels and the body it sends when negotiating. The first test asks an endpoint that has no
 * transport, then attaches a bare one to see the labels take on ids. The second starts a link and
 * decodes what the other side was told, so the same table facts are checked from both ends. The
 * last needs no endpoint.
 */
#include "protocols/ServiceRouter_plugin_Impl.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/servicerouter_link.h"

namespace {

TEST(ServiceRouterPluginTest, IdentityTablesAndLabels) {
    auto* plugin = new RecordingPlugin();
    Released hold(plugin);
    EXPECT_STREQ(plugin->getName(), "ServiceRouter");
    ASSERT_EQ(plugin->fieldCount(), 69);
    // Nothing has been negotiated yet, so no field has an id on the other side and each lookup
    // gives -1.
    for (int32_t i = 0; i < plugin->fieldCount(); ++i) EXPECT_EQ(plugin->peerFieldId(i), -1) << i;
    // Names that differ only after a common start keep their own ids.
    const struct {
        // Handed to SCOPED_TRACE, so that a failure inside the loop names the row it came from.
        int line;
        int32_t id;
        const char* name;
    } fields[] = {
        {__LINE__, 0, "_exec"},          {__LINE__, 42, "pluginID"},  {__LINE__, 43, "plugin_id"},
        {__LINE__, 55, "serviceName"},   {__LINE__, 56, "serviceRN"}, {__LINE__, 57, "service_name"},
        {__LINE__, 21, "error_message"}, {__LINE__, 22, "error_msg"}, {__LINE__, 68, "working_dir"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.line);
        EXPECT_STREQ(plugin->fieldName(f.id), f.name);
    }
    ASSERT_EQ(plugin->receivableCount(), 14);
    for (int32_t id = 0; id < 14; ++id) EXPECT_EQ(ServiceRouter_receive_table[id].flags, 0x12u) << id;
    EXPECT_STREQ(plugin->receivableName(ServiceRouter_R_ShutdownNowEvent), "ShutdownNowEvent");
    ASSERT_EQ(plugin->sendableCount(), 24);
    EXPECT_EQ(plugin->sendRecord(ServiceRouter_S_DumpPluginLog)->flags, 0x12u);
    EXPECT_EQ(plugin->sendRecord(ServiceRouter_S_GetEnvironmentVariable)->flags, 0x11u);
    EXPECT_EQ(plugin->sendRecord(ServiceRouter_S_GetConnectedPluginInfo)->flags, 0x1u);
    EXPECT_STREQ(plugin->receiveLabel(ServiceRouter_R_PluginId), "ServiceRouter[?,?]::msg_PluginId");
    EXPECT_STREQ(plugin->sendLabel(ServiceRouter_S_ReleaseRN), "ServiceRouter[?,?]::send_ReleaseRN");

    STPTransport* transport = new STPTransport();
    // With local id 1 the remote id becomes 2, and the labels change from [?,?] to [1,2].
    plugin->setTransport(transport, 0, 0, 1);
    EXPECT_EQ(plugin->getLocalId(), 1);
    EXPECT_EQ(plugin->getRemoteId(), 2);
    EXPECT_STREQ(plugin->receiveLabel(ServiceRouter_R_PluginId), "ServiceRouter[1,2]::msg_PluginId");
    EXPECT_STREQ(plugin->sendLabel(ServiceRouter_S_ReleaseRN), "ServiceRouter[1,2]::send_ReleaseRN");
    // Detached before the test gives up its reference, so the endpoint is not left holding this
    // transport.
    plugin->setTransport(nullptr, 0, 0, 0);
    transport->release();
}

TEST_F(ServiceRouterLink, NegotiationBodyCarriesTheIdentityDictionaryAndReceivedTable) {
    start(peerVocabulary());
    const StpPeerVocabulary told = negotiation_told(*this);
    EXPECT_EQ(told.role, "plugin");
    EXPECT_EQ(told.versionStamp, "1");
    EXPECT_EQ(told.flags, 0u);
    // Stops the test here on a wrong size, since front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(told.fields.size(), 69u);
    EXPECT_EQ(told.fields.front(), "_exec");
    EXPECT_EQ(told.fields.back(), "working_dir");
    ASSERT_EQ(told.messages.size(), 14u);
    EXPECT_EQ(told.messages[0].name, "ConnectionDroppedEvent");
    EXPECT_EQ(told.messages[13].name, "ValueOfNameOnPluginEvent");
    for (const StpPeerMessage& m : told.messages) EXPECT_EQ(m.flags, 0x12u) << m.name;
}

TEST(ServiceRouterPluginTest, FlagRestorerPutsTheFlagBack) {
    uint8_t flag = 1;
    {
        FlagRestorer keep(&flag);
        // Changed only inside the block: the guard's destructor must write the 1 it found back
        // over this 0.
        flag = 0;
    }
    EXPECT_EQ(flag, 1);
    { FlagRestorer none(nullptr); }
    EXPECT_EQ(writeTraceDump("asked", "trace.out"), 0);
}

}  // namespace
