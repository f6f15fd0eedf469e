// router-sim, run in-process on a thread of its own, against test plug-ins
// written from the wire (router_plugin.h) over loopback: negotiation and
// the plug-in id, service registration and routing numbers, the
// request/reply messages, a brokered connection that relays packets both
// ways and ends with ConnectionDroppedEvent, the bridge of a plain STP
// peer to a service, injected events, and bad input that ends only the
// connection it came on. Every wait is bounded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "router_plugin.h"
#include "router_fixture.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"
#include "stppeer/peer_socket.h"
#include "support/temp_dir.h"

namespace {

// The upper limit for things that should happen. A wait ends as soon as its event comes, so a
// large value costs time only when a test fails.
constexpr int32_t kRouterWaitMs = 5000;
// Long enough for a message that should not come to have come.
constexpr int32_t kQuietMs = 200;

class RouterSimTest : public RunningRouter {
protected:

    // Ids depend on the order of joining, so the tests read pluginId instead of assuming a number.
    std::unique_ptr<RouterPlugin> plugin() {
        auto p = std::make_unique<RouterPlugin>();
        EXPECT_GT(p->join(port, kRouterWaitMs), 0);
        return p;
    }

    // Registers the service at provider; its routing number.
    int32_t offer(RouterPlugin& provider, const std::string& service) {
        // One name is registered, so the block must hold exactly one number. Any other count, or a
        // missing list, gives -1, which fails the caller's later comparisons instead of reading
        // past the data.
        provider.registerServices({service});
        SigValue block;
        EXPECT_TRUE(provider.waitFor("RNBlockReservedEvent", kRouterWaitMs, &block));
        const SigValue* list = block.find("rn_list");
        const SigValue* data = list ? list->find("data") : nullptr;
        return data && data->ints.size() == 1 ? static_cast<int32_t>(data->ints[0]) : -1;
    }

    void requestConnection(RouterPlugin& requester, const std::string& service, int32_t cookie) {
        requester.send("RequestServiceConnection", [&](StpPeerFields& f) {
            f.putString("serviceName", service.c_str());
            // -1 names no particular plug-in; the router finds the provider by the service name.
            f.putInt32("providingPluginID", -1);
            // The record stays open until end(mark), so what is put in between belongs to it. The
            // count is of single strings, not pairs: one name and one value make 2, and it must
            // match the elements that follow.
            const int32_t mark = f.beginRecord("name_value_pairs");
            f.putListCount("count", 2);
            // List elements have no name in the vocabulary, so they are written straight to the
            // message under the list element id.
            f.message()->putString(STP_FIELD_ID_LIST_ELEMENT, "cwd");
            f.message()->putString(STP_FIELD_ID_LIST_ELEMENT, "/work");
            f.end(mark);
            // Comes back unchanged in ConnectionReplyEvent, which lets a requester tell its
            // answers apart.
            f.putInt32("client_cookie", cookie);
        });
    }

    // The two ends of a connection: serviceRN belongs to the provider and stays the same for as
    // long as the service is offered, localRN is given to the requester for this one connection.
    struct Connected {
        int32_t serviceRN = 0;
        int32_t localRN = 0;
    };

    // provider offers "svc.echo", requester asks for it, provider accepts.
    Connected connect(RouterPlugin& provider, RouterPlugin& requester) {
        Connected c;
        // The order matters: the service must be offered before it is asked for, or the router
        // answers at once that it was not found.
        c.serviceRN = offer(provider, "svc.echo");
        requestConnection(requester, "svc.echo", 7);
        SigValue asked;
        EXPECT_TRUE(provider.waitFor("ConnectionRequestedEvent", kRouterWaitMs, &asked));
        EXPECT_EQ(asked.numberAt("requesting_plugin_id"), static_cast<uint64_t>(requester.pluginId));
        EXPECT_EQ(asked.numberAt("serviceRN"), static_cast<uint64_t>(c.serviceRN));
        const SigValue* pairs = asked.find("name_value_pairs");
        EXPECT_EQ(pairs ? sig_format(*pairs) : "", "name_value_pairs:{count:2 data:[\"cwd\", \"/work\"]}");
        // The router chose this number for the requester's end. The provider must send it back
        // with its answer, since that is how the router knows which request is meant.
        const int32_t remoteRN = static_cast<int32_t>(asked.numberAt("remoteRN"));
        provider.send("ConnectionAcceptedEvent", [&](StpPeerFields& f) {
            f.putInt32("serviceRN", c.serviceRN);
            f.putInt32("remoteRN", remoteRN);
            f.putInt8("accept", 1);
        });
        SigValue reply;
        // The connection is complete once the requester has this reply. Waiting for it also takes
        // the event, so a later wait for a reply sees the next one.
        EXPECT_TRUE(requester.waitFor("ConnectionReplyEvent", kRouterWaitMs, &reply));
        EXPECT_EQ(reply.textAt("serviceName"), "svc.echo");
        EXPECT_EQ(reply.numberAt("wasFound"), 1u);
        EXPECT_EQ(reply.numberAt("wasAccepted"), 1u);
        EXPECT_EQ(reply.numberAt("serviceRN"), static_cast<uint64_t>(c.serviceRN));
        EXPECT_EQ(reply.numberAt("plugin_id"), static_cast<uint64_t>(provider.pluginId));
        EXPECT_EQ(reply.numberAt("client_cookie"), 7u);
        // What the provider knows as remoteRN the requester knows as localRN; it is one number
        // seen from two ends.
        EXPECT_EQ(reply.numberAt("localRN"), static_cast<uint64_t>(remoteRN));
        c.localRN = remoteRN;
        return c;
    }

    // An ascii message from source to destination with text as its body.
    static void sendText(RouterPlugin& from, int32_t source, int32_t destination, const char* text) {
        STPMessage m(source, destination, STP_TYPE_ASCII, STP_MESSAGE_ID_NONE, 0, STP_FLAG_NO_REPLY_AWAITED, 0, 1);
        m.bytes.putText(text);
        // 0 means the message was not sent. Anything else says nothing about delivery, which the
        // tests check at the receiving end.
        EXPECT_NE(from.peer->sendMessage(&m), 0);
    }
};

// Takes the steps of join one at a time, so that the vocabulary the router announces can be
// examined on the way.
TEST_F(RouterSimTest, NegotiatesAndGivesEachPluginItsId) {
    RouterPlugin a;
    ASSERT_TRUE(a.connect(port));
    ASSERT_TRUE(a.peer->sendNegotiate());
    ASSERT_TRUE(a.peer->awaitNegotiate(kRouterWaitMs));
    const StpPeerVocabulary router_side = a.peer->remote();
    EXPECT_EQ(router_side.fields.size(), 69u);
    EXPECT_TRUE(std::is_sorted(router_side.fields.begin(), router_side.fields.end()));
    // Asserted rather than expected, because the next check indexes the list.
    ASSERT_EQ(router_side.messages.size(), 24u);
    EXPECT_EQ(router_side.messages[9].name, "RegisterServiceList");
    SigValue id;
    ASSERT_TRUE(a.waitFor("PluginId", kRouterWaitMs, &id));
    // Set by hand, since this plug-in was connected without join.
    a.pluginId = static_cast<int32_t>(id.numberAt("plugin_id"));

    RouterPlugin b;
    ASSERT_GT(b.join(port, kRouterWaitMs), 0);
    EXPECT_NE(a.pluginId, b.pluginId);
    EXPECT_TRUE(router->waitForLine("plugin " + std::to_string(b.pluginId) + " negotiated: role \"plugin\"", kRouterWaitMs));
}

TEST_F(RouterSimTest, WhenTheRouterEndsItsPluginsSeeTheLinkGo) {
    auto a = plugin();
    // A command that waits ends with the router, not at its own limit.
    std::string waited;
    // Starts out true so that the check below can pass only if the command itself returned false.
    bool waitedOk = true;
    std::thread waiter([&] { waitedOk = router->command("wait-service svc.never 600000", 600000, &waited); });
    // The router prints a command with "> " before it. Seeing the line shows that the wait has
    // begun, so the stop interrupts it and does not merely come first.
    ASSERT_TRUE(router->waitForLine("> wait-service svc.never", kRouterWaitMs));
    router->stop();
    waiter.join();
    EXPECT_FALSE(waitedOk);
    EXPECT_EQ(waited, "router-sim ended");
    // 250 rounds of 20 ms make 5 s. The peer notices the end of the link on its own time, so its
    // state has to be polled.
    for (int i = 0; i < 250 && a->peer->alive(); ++i) os_sleep_ms(20);
    EXPECT_FALSE(a->peer->alive());
    // The listening socket is gone too: a new connection is refused, which shows as a negative
    // result.
    EXPECT_LT(os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port)), 0);
    std::string out;
    // A command given after the end fails with the same text as one that was waiting when the end
    // came.
    EXPECT_FALSE(router->command("plugins", kRouterWaitMs, &out));
    EXPECT_EQ(out, "router-sim ended");
}

TEST_F(RouterSimTest, RegisteredServicesGetRoutingNumbers) {
    auto a = plugin();
    // Two names in one message are answered by one block that holds a number for each.
    a->registerServices({"svc.one", "svc.two"});
    SigValue block;
    ASSERT_TRUE(a->waitFor("RNBlockReservedEvent", kRouterWaitMs, &block));
    const SigValue* data = block.find("rn_list")->find("data");
    ASSERT_EQ(data->ints.size(), 2u);
    EXPECT_NE(data->ints[0], data->ints[1]);
    // A dotted path reaches into the nested record.
    EXPECT_EQ(block.numberAt("rn_list.count"), 2u);

    // Numbers can also be reserved without a service. The answer is the same event, and as the
    // first one was already taken, the next wait yields this block.
    a->send("ReserveRNBlock", [](StpPeerFields& f) { f.putInt32("count", 3); });
    ASSERT_TRUE(a->waitFor("RNBlockReservedEvent", kRouterWaitMs, &block));
    EXPECT_EQ(block.find("rn_list")->find("data")->ints.size(), 3u);

    std::string out;
    ASSERT_TRUE(router->command("services", kRouterWaitMs, &out));
    EXPECT_NE(out.find("service \"svc.two\" at plugin " + std::to_string(a->pluginId)), std::string::npos) << out;
    // The line shows the names decoded, although the plug-in numbers its fields in an order of its
    // own.
    EXPECT_TRUE(router->waitForLine("<- RegisterServiceList name_list:{count:2 data:[\"svc.one\", \"svc.two\"]}", kRouterWaitMs));
}

TEST_F(RouterSimTest, AnswersTheRequestsWithReplies) {
    auto a = plugin();
    a->send("SetEnvironmentVariable", [](StpPeerFields& f) {
        f.putString("variable", "ROUTER_SIM_TEST_VAR");
        f.putString("value", "forty-two");
    });
    a->send("PersistentService", [](StpPeerFields& f) { f.putInt8("persistent", 1); });
    // Sent with flag 0x1 in place of the default 0x2, because an answer is wanted. The returned
    // serial is the key by which awaitReply finds it.
    const int32_t asked = a->send("GetEnvironmentVariable",
                                  [](StpPeerFields& f) { f.putString("variable", "ROUTER_SIM_TEST_VAR"); }, 0x1);
    ASSERT_NE(asked, 0);
    std::unique_ptr<STPMessage> reply = a->peer->awaitReply(asked, kRouterWaitMs);
    ASSERT_TRUE(reply);
    StpPeerFields value(a->peer.get(), reply.get());
    EXPECT_EQ(value.getString("value"), "forty-two");

    // Joins without asking to be persistent, so the counts must differ: 1 persistent out of 2 in
    // total.
    auto b = plugin();
    const int32_t counted = a->send("NumPersistentServices", nullptr, 0x1);
    reply = a->peer->awaitReply(counted, kRouterWaitMs);
    ASSERT_TRUE(reply);
    StpPeerFields counts(a->peer.get(), reply.get());
    EXPECT_EQ(counts.getInt32("num_persistent"), 1);
    EXPECT_EQ(counts.getInt32("num_total"), 2);

    const int32_t listed = a->send("GetConnectedPluginInfo", nullptr, 0x1);
    reply = a->peer->awaitReply(listed, kRouterWaitMs);
    ASSERT_TRUE(reply);
    StpPeerFields info(a->peer.get(), reply.get());
    // Moves the reader into the nested record. The saved position must go back through leave
    // before fields outside the record are read.
    const uint64_t saved = info.enter("plugin_info");
    EXPECT_EQ(info.getInt32("count"), 2);
    // The announced count and the elements really present are checked separately, as one could be
    // right without the other.
    EXPECT_EQ(info.listCount(), 2);
    info.leave(saved);

    // Answered by an event and not by a reply, so it is awaited by name and not by serial.
    a->send("RequestLocation", nullptr);
    SigValue where;
    ASSERT_TRUE(a->waitFor("LocationEvent", kRouterWaitMs, &where));
    EXPECT_EQ(where.textAt("hostname"), "127.0.0.1");
    EXPECT_EQ(where.numberAt("port"), static_cast<uint64_t>(port));
}

TEST_F(RouterSimTest, BrokersAConnectionAndRelaysPacketsBothWays) {
    auto provider = plugin();
    auto requester = plugin();
    const Connected c = connect(*provider, *requester);

    // The sender puts its own number as the source and the other end's as the destination. The
    // router passes both on unchanged.
    sendText(*requester, c.localRN, c.serviceRN, "ping");
    RouterPlugin::Packet p{};
    ASSERT_TRUE(provider->waitForPacket(kRouterWaitMs, &p));
    EXPECT_EQ(p.source, c.localRN);
    EXPECT_EQ(p.destination, c.serviceRN);
    EXPECT_EQ(p.type, STP_TYPE_ASCII);
    EXPECT_EQ(p.text, "ping");

    // The same two numbers, swapped, lead back over the one connection.
    sendText(*provider, c.serviceRN, c.localRN, "pong");
    ASSERT_TRUE(requester->waitForPacket(kRouterWaitMs, &p));
    EXPECT_EQ(p.source, c.serviceRN);
    EXPECT_EQ(p.destination, c.localRN);
    EXPECT_EQ(p.text, "pong");

    // Numbers that belong to no connection of the sender go nowhere.
    sendText(*requester, c.localRN + 1000, c.serviceRN, "astray");
    // Once this line is out the router has dealt with the packet, so the short wait that follows
    // is enough to show that nothing was relayed.
    EXPECT_TRUE(router->waitForLine("no connection from", kRouterWaitMs));
    EXPECT_FALSE(provider->waitForPacket(kQuietMs, &p));
}

TEST_F(RouterSimTest, TellsTheOtherEndWhenAPluginGoesOrDropsTheConnection) {
    auto provider = plugin();
    auto requester = plugin();
    Connected c = connect(*provider, *requester);
    // Ends the connection but neither plug-in's link, so the same requester can ask again below.
    requester->send("DropServiceConnection", [&](StpPeerFields& f) {
        f.putInt32("localRN", c.localRN);
        f.putInt32("serviceRN", c.serviceRN);
    });
    SigValue dropped;
    ASSERT_TRUE(provider->waitFor("ConnectionDroppedEvent", kRouterWaitMs, &dropped));
    EXPECT_EQ(dropped.numberAt("serviceRN"), static_cast<uint64_t>(c.serviceRN));
    // The provider is told its own number as serviceRN and the requester's as remoteRN.
    EXPECT_EQ(dropped.numberAt("remoteRN"), static_cast<uint64_t>(c.localRN));

    // A second connection; this time the provider's process goes.
    requestConnection(*requester, "svc.echo", 8);
    SigValue asked;
    // The service keeps its number, but the new connection has a new remoteRN, so that has to be
    // read from this event.
    ASSERT_TRUE(provider->waitFor("ConnectionRequestedEvent", kRouterWaitMs, &asked));
    provider->send("ConnectionAcceptedEvent", [&](StpPeerFields& f) {
        f.putInt32("serviceRN", c.serviceRN);
        f.putInt32("remoteRN", static_cast<int32_t>(asked.numberAt("remoteRN")));
        f.putInt8("accept", 1);
    });
    // The connection must stand before the provider goes; otherwise its loss would end a pending
    // request and not a connection.
    ASSERT_TRUE(requester->waitFor("ConnectionReplyEvent", kRouterWaitMs));
    provider->peer->close();
    ASSERT_TRUE(requester->waitFor("ConnectionDroppedEvent", kRouterWaitMs, &dropped));
    // Here the fields are seen from the requester's end: serviceRN holds the receiver's own number
    // and remoteRN the provider's. With a service at 0x100 and the requester at 0x102, the event
    // carries serviceRN 0x102 and remoteRN 0x100.
    EXPECT_EQ(dropped.numberAt("serviceRN"), asked.numberAt("remoteRN"));
    EXPECT_EQ(dropped.numberAt("remoteRN"), static_cast<uint64_t>(c.serviceRN));

    // The service went with its plug-in.
    requestConnection(*requester, "svc.echo", 9);
    SigValue reply;
    // The replies to the first two requests were taken above, so this one answers the third.
    ASSERT_TRUE(requester->waitFor("ConnectionReplyEvent", kRouterWaitMs, &reply));
    EXPECT_EQ(reply.numberAt("wasFound"), 0u);
    EXPECT_EQ(reply.textAt("error_msg"), "no plug-in offers the service \"svc.echo\"");
}

TEST_F(RouterSimTest, ARefusedConnectionIsAnsweredAndRelaysNothing) {
    auto provider = plugin();
    auto requester = plugin();
    const int32_t serviceRN = offer(*provider, "svc.shy");
    requestConnection(*requester, "svc.shy", 3);
    SigValue asked;
    ASSERT_TRUE(provider->waitFor("ConnectionRequestedEvent", kRouterWaitMs, &asked));
    provider->send("ConnectionAcceptedEvent", [&](StpPeerFields& f) {
        f.putInt32("serviceRN", serviceRN);
        f.putInt32("remoteRN", static_cast<int32_t>(asked.numberAt("remoteRN")));
        f.putInt8("accept", 0);
    });
    SigValue reply;
    ASSERT_TRUE(requester->waitFor("ConnectionReplyEvent", kRouterWaitMs, &reply));
    // Found but not accepted: a refusal differs from an unknown service, where wasFound is 0 as
    // well.
    EXPECT_EQ(reply.numberAt("wasFound"), 1u);
    EXPECT_EQ(reply.numberAt("wasAccepted"), 0u);
    EXPECT_EQ(reply.numberAt("client_cookie"), 3u);
    // The requester tries the number that the refused request had been given. It must lead
    // nowhere, or a refusal could be ignored.
    sendText(*requester, static_cast<int32_t>(asked.numberAt("remoteRN")), serviceRN, "let me in");
    RouterPlugin::Packet p{};
    EXPECT_FALSE(provider->waitForPacket(kQuietMs, &p));
}

TEST_F(RouterSimTest, InjectsEventsOnCommand) {
    auto a = plugin();
    // Begins with a space so that it can be put right after a command's name.
    const std::string at = " @" + std::to_string(a->pluginId);
    // After the target come the cookie, the working directory and the program with its arguments,
    // up to --env; the rest are names and values. The program counts as an argument, so prog and
    // six options make 7.
    ASSERT_TRUE(router->command("start-plugin" + at + " 5 /tmp/work prog -a -b -c -d -e -f --env K V", kRouterWaitMs));
    SigValue start;
    ASSERT_TRUE(a->waitFor("StartPlugin", kRouterWaitMs, &start));
    EXPECT_EQ(sig_format_members(start),
              "args:{count:7 data:[\"prog\", \"-a\", \"-b\", \"-c\", \"-d\", \"-e\", \"-f\"]} cookie:5 "
              "working_dir:\"/tmp/work\" envs:{count:2 data:[\"K\", \"V\"]}");

    // Each row gives a command, the event it must cause and that event's fields in full. No row
    // names a target, as only one plug-in is connected. Numbers print in hex: 4096 is 0x1000, 4000
    // is 0xfa0, and 300,301 becomes a list of 0x12c and 0x12d. The bare log-dump shows what stands
    // in for arguments left out.
    const struct {
        int line;
        const char* command;
        const char* event;
        const char* fields;
    } rows[] = {
        {__LINE__, "log-dump why 1 trace.bin /tmp/hist 4096", "RequestLogDump",
         "reason:\"why\" trace:1 trace_filename:\"trace.bin\" history_dir:\"/tmp/hist\" history_buf_size:0x1000"},
        {__LINE__, "log-dump", "RequestLogDump",
         "reason:\"router-sim\" trace:0 trace_filename:null history_dir:null history_buf_size:0xffffffffffffffff"},
        {__LINE__, "start-logging 1", "StartLogging", "log_full_message:1"},
        {__LINE__, "shutdown \"all done\"", "ShutdownNowEvent", "shutdown_message:\"all done\""},
        {__LINE__, "location example 4000", "LocationEvent", "hostname:\"example\" port:0xfa0"},
        {__LINE__, "send ConnectionDroppedEvent serviceRN=5 remoteRN=7", "ConnectionDroppedEvent", "serviceRN:5 remoteRN:7"},
        {__LINE__, "send RNBlockReservedEvent rn_list=300,301", "RNBlockReservedEvent",
         "rn_list:{count:2 data:[0x12c 0x12d]}"},
    };
    for (const auto& row : rows) {
        // Names the row's own source line in a failure, since the checks are shared by the whole
        // table.
        SCOPED_TRACE(row.line);
        std::string out;
        ASSERT_TRUE(router->command(row.command, kRouterWaitMs, &out)) << out;
        SigValue got;
        // Two rows cause RequestLogDump. As a wait takes its event, the second row cannot match
        // the first row's.
        ASSERT_TRUE(a->waitFor(row.event, kRouterWaitMs, &got));
        EXPECT_EQ(sig_format_members(got), row.fields);
    }

    ASSERT_TRUE(router->command("unknown 77", kRouterWaitMs));
    // The received messages are looked at once, without a wait, so this pause gives the message
    // time to arrive.
    ASSERT_TRUE(router->command("sleep 50", kRouterWaitMs));
    bool seen = false;
    // An id outside the vocabulary has no name to wait for, so it is looked up by type and number.
    for (const StpPeerSeen& s : a->received()) seen = seen || (s.type == STP_TYPE_BINARY && s.messageId == 77);
    EXPECT_TRUE(seen);

    std::string out;
    EXPECT_FALSE(router->command("send NoSuchEvent", kRouterWaitMs, &out));
    // A target that does not exist fails the command at once, with the id in the text.
    EXPECT_FALSE(router->command("shutdown @99", kRouterWaitMs, &out));
    EXPECT_EQ(out, "no plug-in 99");
    // The command's own limit of 100 ms runs out long before the caller's 5 s, so the text comes
    // from the wait itself.
    EXPECT_FALSE(router->command("wait-service svc.never 100", kRouterWaitMs, &out));
    EXPECT_EQ(out, "no plug-in offered the service \"svc.never\" in time");
}

TEST_F(RouterSimTest, WaitsForMessagesAndForAPluginToGo) {
    auto a = plugin();
    auto b = plugin();
    // Stands for the second plug-in, so that messages from the first can be shown not to count for
    // it.
    const std::string at = " @" + std::to_string(b->pluginId);
    a->send("RequestLocation", nullptr);
    std::string out;
    // The message may reach the router before or after the command is given, and the wait has to
    // succeed in both cases.
    EXPECT_TRUE(router->command("wait-message RequestLocation 2000", kRouterWaitMs, &out)) << out;
    // Each message counts once, and only from the plug-in named.
    EXPECT_FALSE(router->command("wait-message RequestLocation 100", kRouterWaitMs, &out));
    EXPECT_EQ(out, "no RequestLocation came in time");
    a->send("SetWorkingDir", [](StpPeerFields& f) { f.putString("working_dir", "/a"); });
    // The first plug-in did send this message, but the command names the other one and must time
    // out.
    EXPECT_FALSE(router->command("wait-message" + at + " SetWorkingDir 100", kRouterWaitMs));
    b->send("SetWorkingDir", [](StpPeerFields& f) { f.putString("working_dir", "/b"); });
    EXPECT_TRUE(router->command("wait-message" + at + " SetWorkingDir 2000", kRouterWaitMs));
    ASSERT_TRUE(router->command("plugins", kRouterWaitMs, &out));
    // The listing holds the directory that this plug-in sent, not the one from the first.
    EXPECT_NE(out.find("plugin " + std::to_string(b->pluginId) + " negotiated working_dir \"/b\""), std::string::npos)
        << out;

    // The plug-in is still connected, so the wait must fail; this keeps the success below from
    // being an empty one.
    EXPECT_FALSE(router->command("wait-gone" + at + " 100", kRouterWaitMs, &out));
    b->send("RequestServiceRouterDisconnect", nullptr);
    EXPECT_TRUE(router->command("wait-gone" + at + " 2000", kRouterWaitMs, &out)) << out;
    // The reason is part of the line, which sets a requested end apart from a lost connection.
    EXPECT_TRUE(router->waitForLine("plugin " + std::to_string(b->pluginId) + " gone: asked to be disconnected", kRouterWaitMs));
    for (int i = 0; i < 250 && b->peer->alive(); ++i) os_sleep_ms(20);
    EXPECT_FALSE(b->peer->alive());
    // The first plug-in is the one left, so no target is needed.
    EXPECT_TRUE(router->command("drop", kRouterWaitMs));
    EXPECT_TRUE(router->command("wait-gone @" + std::to_string(a->pluginId) + " 2000", kRouterWaitMs));
}

// Whoever drives the router says "go on" by making a file: a wait for it
// ends when it is made (or at once when it was made before), and one that
// is never made ends at its bound, saying so.
TEST_F(RouterSimTest, WaitsForAFileToBeMade) {
    // When the file comes into being in relation to the wait; each case takes another path through
    // the loop below.
    enum class Make { Before, WhileWaiting, Never };
    // An empty bound leaves the limit to the router's own default, which has to outlast the making
    // of the file.
    const struct {
        int line;
        Make make;
        std::string bound;
        bool ok;
        std::string out;  // {} stands for the path
    } rows[] = {
        {__LINE__, Make::Before, " 2000", true, ""},
        {__LINE__, Make::WhileWaiting, " 5000", true, ""},
        {__LINE__, Make::WhileWaiting, "", true, ""},
        {__LINE__, Make::Never, " 100", false, "no {} in time"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        TempDir dir;
        const std::string path = dir.at("go");
        if (row.make == Make::Before) dir.write("go", "");
        const std::string line = "wait-file " + path + row.bound;
        // Written by the waiting thread and read only after the join, so no lock is needed.
        bool ok = false;
        std::string out;
        // The caller's limit of 10 s is above the largest bound in the table, 5 s, so a time-out
        // is reported by the command and not by the caller.
        std::thread waiting([&] { ok = router->command(line, kRouterWaitMs * 2, &out); });
        if (row.make == Make::WhileWaiting) {
            // The printed command shows that the wait was under way before the file was made;
            // without this the row could turn into the Before case.
            EXPECT_TRUE(router->waitForLine("> " + line, kRouterWaitMs));
            dir.write("go", "");
        }
        waiting.join();
        std::string expected = row.out;
        // The path differs from run to run, so it replaces the two characters "{}" here.
        if (expected.find("{}") != std::string::npos) expected.replace(expected.find("{}"), 2, path);
        EXPECT_EQ(ok, row.ok) << out;
        EXPECT_EQ(out, expected);
    }
    std::string out;
    // With no path there is nothing to wait for: the command fails with a hint on its use.
    EXPECT_FALSE(router->command("wait-file", kRouterWaitMs, &out));
    EXPECT_EQ(out, "wait-file takes a path");
}

TEST_F(RouterSimTest, BadInputEndsOnlyTheConnectionItCameOn) {
    auto good = plugin();
    // The second row sends just 16 bytes of the 44 it announces. The router must therefore judge
    // the sizes as they come and not wait for the rest of the header. They are little-endian: 0,
    // 0, 0, 0x40 is 0x40000000, or 1 GB.
    const struct {
        int line;
        std::vector<uint8_t> bytes;
        const char* why;
    } rows[] = {
        {__LINE__, {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'},
         "sent something that is not an STP packet"},
        // A header of 44 bytes announcing a body of 1 GB.
        {__LINE__, {44, 0, 0, 0, 0, 0, 0, 0x40, 2, 0, 0, 0, 1, 0, 0, 0}, "sent something that is not an STP packet"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // A bare socket, because a test peer would frame the bytes as proper packets.
        const int fd = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all_bounded(fd, row.bytes.data(), row.bytes.size()));
        EXPECT_TRUE(router->waitForLine(row.why, kRouterWaitMs));
        // The router closed it: the socket reads its end.
        uint8_t byte = 0;
        EXPECT_EQ(os_wait_readable(fd, kRouterWaitMs), 1);
        // Readable with 0 bytes to receive is how an orderly close looks. A connection left open
        // would fail the wait before it.
        EXPECT_EQ(os_recv(fd, &byte, 1), 0);
        os_close(fd);
    }

    // A negotiation that cannot be read.
    RouterPlugin garbled;
    // Connected without join, so that the broken text is the first negotiation the router gets
    // from it.
    ASSERT_TRUE(garbled.connect(port));
    STPMessage m(2, 1, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_NO_REPLY_AWAITED, 0, 1);
    // The text stops in the middle of its list of names, so no vocabulary can be taken from it.
    m.bytes.putText("name:plugin tags:(0x5 )[ a");
    ASSERT_NE(garbled.peer->sendMessage(&m), 0);
    EXPECT_TRUE(router->waitForLine("sent a negotiation that cannot be read", kRouterWaitMs));

    // A message id the router does not know is only reported.
    good->peer->sendWithId(500, STP_TYPE_BINARY, STP_FLAG_NO_REPLY_AWAITED, "", nullptr);
    EXPECT_TRUE(router->waitForLine("unknown message id 500", kRouterWaitMs));

    // The plug-in that joined before the bad input still gets its answer, also after its own
    // unknown message.
    good->send("RequestLocation", nullptr);
    EXPECT_TRUE(good->waitFor("LocationEvent", kRouterWaitMs));
    EXPECT_TRUE(good->peer->alive());
}

TEST_F(RouterSimTest, ABridgeMakesAPlainPeerAClientOfAService) {
    auto provider = plugin();
    // The plain peer listens, as fe-sim does, and knows nothing of the
    // router: it talks to "the other side" with ids 2 and 1.
    StpPeerVocabulary plain;
    plain.fields = {"text"};
    StpTestPeer client(plain, 2, 1);
    // The bridge connects out to this port, so the peer has to listen before the command is given.
    const int32_t clientPort = client.listen();
    ASSERT_GT(clientPort, 0);
    // Offered first, because the bridge looks the service up by name.
    const int32_t serviceRN = offer(*provider, "svc.bridge");

    // Answered once the provider accepts.
    std::string out;
    std::thread accept([&] {
        SigValue asked;
        // On a time-out no answer is sent, and the bridge command below fails in its turn.
        if (!provider->waitFor("ConnectionRequestedEvent", kRouterWaitMs, &asked)) return;
        provider->send("ConnectionAcceptedEvent", [&](StpPeerFields& f) {
            f.putInt32("serviceRN", serviceRN);
            f.putInt32("remoteRN", static_cast<int32_t>(asked.numberAt("remoteRN")));
            f.putInt8("accept", 1);
        });
    });
    // The address is given as host and port here; a bare port is accepted as well.
    const bool bridged = router->command("bridge svc.bridge 127.0.0.1:" + std::to_string(clientPort), kRouterWaitMs, &out);
    // Accepting after the command is fine: the system completes a connection to a listening socket
    // before accept is called.
    ASSERT_TRUE(client.accept(kRouterWaitMs));
    accept.join();
    ASSERT_TRUE(bridged) << out;
    // Reading starts only now that the connection has been accepted; a peer made by listen has
    // nothing to read from earlier.
    client.start();

    std::string links;
    ASSERT_TRUE(router->command("links", kRouterWaitMs, &links));
    const size_t arrow = links.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << links;
    // Takes the hex number between the last colon before the arrow and the arrow itself. From text
    // such as ":0x101 -> " the result is 257; parsing stops at the space.
    const int32_t localRN = std::stoi(links.substr(links.rfind(':', arrow) + 1), nullptr, 16);

    // Provider to client: the client sees its own ids.
    sendText(*provider, serviceRN, localRN, "hello client");
    bool arrived = false;
    // Up to 100 rounds of 20 ms, or 2 s. The list is read afresh in each, as the peer's own thread
    // adds to it.
    for (int i = 0; i < 100 && !arrived; ++i) {
        for (const StpPeerSeen& s : client.received()) {
            // The packet left with the routing numbers, and the bridge put 1 for the service and 2
            // for the client in their place.
            arrived = arrived || (s.type == STP_TYPE_ASCII && s.sourceId == 1 && s.destinationId == 2);
        }
        if (!arrived) os_sleep_ms(20);
    }
    EXPECT_TRUE(arrived);

    // Client to provider: under the routing numbers.
    STPMessage m(2, 1, STP_TYPE_ASCII, STP_MESSAGE_ID_NONE, 0, STP_FLAG_NO_REPLY_AWAITED, 0, 1);
    m.bytes.putText("hello service");
    ASSERT_NE(client.sendMessage(&m), 0);
    RouterPlugin::Packet p{};
    ASSERT_TRUE(provider->waitForPacket(kRouterWaitMs, &p));
    // The reverse translation: the client sent from 2 to 1, and the provider sees localRN and
    // serviceRN.
    EXPECT_EQ(p.source, localRN);
    EXPECT_EQ(p.destination, serviceRN);
    EXPECT_EQ(p.text, "hello service");

    // The client goes: the provider hears of it.
    client.close();
    SigValue dropped;
    // The plain peer never spoke to the router as a plug-in, yet its end is reported just as a
    // plug-in's would be.
    ASSERT_TRUE(provider->waitFor("ConnectionDroppedEvent", kRouterWaitMs, &dropped));
    EXPECT_EQ(dropped.numberAt("remoteRN"), static_cast<uint64_t>(localRN));
}

}  // namespace
