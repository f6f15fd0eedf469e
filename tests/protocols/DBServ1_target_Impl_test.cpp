/*
 * Checks the DBServ1 target endpoint: its names, labels and tables before and after it gets a
 * transport, and then its negotiation and interface query against a test peer. Negotiation sends
 * the endpoint's field dictionary and received messages, and maps its own field and message
 * numbers to the peer's. Until that has happened the peer ids are -1. The linked tests start the
 * link first, then the peer, and only then let the endpoint talk.
 */
#include "protocols/DBServ1_target_Impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protocols/dbserv1_link.h"

namespace {

TEST(DBServ1TargetTest, IdentityTablesAndLabels) {
    auto* target = new RecordingTarget();
    Released hold(target);
    EXPECT_STREQ(target->getName(), "DBServ1");
    ASSERT_EQ(target->fieldCount(), 380);
    // With no peer negotiated yet, no field has a number on the other side.
    for (int32_t i = 0; i < target->fieldCount(); ++i) EXPECT_EQ(target->peerFieldId(i), -1) << i;
    EXPECT_STREQ(target->fieldName(DBServ1_F_korva_entity_array), "korva_entity_array");
    ASSERT_EQ(target->receivableCount(), 93);
    EXPECT_STREQ(target->receivableName(72), "RewindscopeToggle");
    ASSERT_EQ(target->sendableCount(), 24);
    EXPECT_STREQ(target->sendRecord(16)->name, "RewindscopeTimestampChanged");
    // 0x12 is the one-way flag 0x2 together with the header flag 0x10.
    EXPECT_EQ(target->sendRecord(16)->flags, 0x12u);
    EXPECT_STREQ(target->receiveLabel(DBServ1_R_ReadBlock), "DBServ1[?,?]::msg_ReadBlock");
    EXPECT_STREQ(target->sendLabel(DBServ1_S_UserMessage), "DBServ1[?,?]::send_UserMessage");

    STPTransport* transport = new STPTransport();
    // The last argument, 1, becomes the local id, and the remote id is then 2. Labels asked for
    // earlier showed [?,?], so they must be made anew once the ids are known.
    target->setTransport(transport, 0, 0, 1);
    EXPECT_EQ(target->getLocalId(), 1);
    EXPECT_EQ(target->getRemoteId(), 2);
    EXPECT_STREQ(target->getLogName(), "STP__DBServ1 [1,2]");
    EXPECT_STREQ(target->receiveLabel(DBServ1_R_ReadBlock), "DBServ1[1,2]::msg_ReadBlock");
    EXPECT_STREQ(target->sendLabel(DBServ1_S_Push), "DBServ1[1,2]::send_Push");
    // The target is detached from the transport before the test gives up its reference, so it is
    // not left pointing at a transport that may be gone.
    target->setTransport(nullptr, 0, 0, 0);
    transport->release();
}

TEST_F(DBServ1Link, NegotiationBodyCarriesTheIdentityDictionaryAndReceivedTable) {
    start(peerVocabulary());
    peer->start();
    STPStatus status;
    // Only the endpoint's own half is sent here; the peer is not told to answer, so the test waits
    // for the body to arrive and reads it as text.
    endpoint->sendNegotiate(true, nullptr, &status);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(peer->awaitNegotiate(kWaitMs));
    const std::string body = peer->remoteNegotiateBody();
    // The counts in the body are in hex: 0x17c is the 380 fields and, further down, 0x5d the 93
    // received messages. Ids run from 0x0 to 0x5c, one less than the count.
    const std::string head =
        "name:target vstamp:\"DBServ1: Quillmark Software, Inc STP target connection agent\" flags:0x0 "
        "tags:(0x17c )[ RFU UL_init_error UL_init_error_str UL_support_present accessing_invalid_memory_is_unsafe ";
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_NE(body.find(" korvaFile korva_cwd korva_entity_array korva_num korva_num_2 "), std::string::npos);
    EXPECT_NE(body.find(" xtra  ] msgs:(0x5d )[ { id:0x0 name:AbortCommand flags:0x1  } "
                        "{ id:0x1 name:ActOnGroup flags:0x1  } "),
              std::string::npos);
    EXPECT_NE(body.find("{ id:0x48 name:RewindscopeToggle flags:0x1  } "), std::string::npos);
    EXPECT_NE(body.find("{ id:0x55 name:UserVisibleHalt flags:0x2  } "), std::string::npos);
    const std::string tail = "{ id:0x5c name:WriteThreadRegister flags:0x1  }  ] ";
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
}

TEST_F(DBServ1Link, NegotiationMapsThePeersFieldsAndMessages) {
    // The front end lacks the field "RFU" and the message "Abort".
    start(peerVocabulary("RFU", "Abort"));
    peer->setAnswerNegotiate(true);
    peer->start();
    STPStatus status;
    endpoint->negotiate(endpoint->getRetryHandler(), &status);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(endpoint->isNegotiated());
    EXPECT_STREQ(endpoint->getPeerName(), "host");
    // Names are matched by text, so a gap in the peer's list shifts what follows. RFU is field 0
    // here and has no match; UL_init_error is 1 here and 0 at the peer, and xtra goes from 379 to
    // 378. Sent messages shift the same way after the missing Abort.
    EXPECT_EQ(endpoint->peerFieldId(DBServ1_F_RFU), -1);
    EXPECT_EQ(endpoint->peerFieldId(DBServ1_F_UL_init_error), 0);
    EXPECT_EQ(endpoint->peerFieldId(DBServ1_F_xtra), DBServ1_F_xtra - 1);
    EXPECT_EQ(endpoint->sendRecord(DBServ1_S_Abort)->peerId, -1);
    EXPECT_EQ(endpoint->sendRecord(DBServ1_S_CommandResponse)->peerId, 0);
    EXPECT_EQ(endpoint->sendRecord(DBServ1_S_UserOutput)->peerId, DBServ1_S_UserOutput - 1);
}

TEST_F(DBServ1Link, InterfaceQueryListsTheReceivedSignatures) {
    start(peerVocabulary());
    peer->setAnswerNegotiate(true);
    peer->start();
    STPStatus status;
    endpoint->negotiate(endpoint->getRetryHandler(), &status);
    ASSERT_TRUE(status.ok()) << status.message;
    std::vector<StpPeerMessage> listed;
    std::atomic<bool> finished{false};
    bool answered = false;
    // The request blocks until the answer comes, and the answer needs this test's thread to
    // service the transport, so asking has to happen on a second thread.
    std::thread asker([&] {
        answered = peer->requestInterface(kWaitMs, &listed);
        finished = true;
    });
    // The target answers while its transport is serviced (at most ~5 s).
    for (int i = 0; i < 500 && !finished.load(); ++i) transport->serviceOnce(10, nullptr);
    // The join comes before answered and listed are read: both are plain variables written by the
    // other thread, and only finished is atomic. It also keeps the thread from outliving the
    // locals it captured by reference.
    asker.join();
    ASSERT_TRUE(answered);
    ASSERT_EQ(listed.size(), static_cast<size_t>(DBServ1_RECEIVE_COUNT));
    for (int i = 0; i < DBServ1_RECEIVE_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(listed[static_cast<size_t>(i)].name, DBServ1_receive_table[i].name);
        EXPECT_EQ(listed[static_cast<size_t>(i)].signature, DBServ1_receive_table[i].signature);
    }
}

}  // namespace
