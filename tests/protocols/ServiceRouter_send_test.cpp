// The ServiceRouter send operations against a router on loopback: header
// flags, fields under this side's ids, paths made absolute, the SEND and
// RECV lines, replies read under the router's ids, no reply, and refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/servicerouter_link.h"
#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"

namespace {

// Joins the loopback link, which supplies start(), peer and endpoint, with the recorder behind
// answered() and seen(). Tests that only need to know what the router read go through
// routerAnswers(); those that shape replies call peer->onMessage directly.
class ServiceRouterSend : public ServiceRouterLink, public PeerAnswers {
public:
    // What the peer's handler for `message` read, and its answer.
    void routerAnswers(const std::string& message, std::function<std::string(StpPeerFields&)> read,
                       std::function<void(StpPeerFields*)> answer = nullptr) {
        answerOn(peer.get(), message, std::move(read), std::move(answer));
    }
};

// Renders a list record as "count/elements" followed by each element, so {"a=1", null} becomes
// "2/2 a=1 null". Both numbers are shown because the record carries its own count besides the
// list's, and the two could differ.
std::string list_of(StpPeerFields& f, const char* name) {
    // Moves the reading position into the record. The value returned is the outer position, which
    // leave() needs below so that the caller can go on reading the fields after this record.
    const uint64_t saved = f.enter(name);
    const int32_t count = f.getInt32("count");
    const int32_t n = f.listCount();
    std::string out = std::to_string(count) + "/" + std::to_string(n);
    for (int32_t i = 0; i < n; ++i) {
        // The same tag is asked for each time; every call moves on to the next element.
        char* s = f.message()->getString(STP_FIELD_ID_LIST_ELEMENT);
        out += s ? " " + std::string(s) : " null";
        // The string was allocated for this caller and has been copied into `out` by now; a null
        // element passes through here too.
        gen_free_hook(s);
    }
    f.leave(saved);
    return out;
}

TEST_F(ServiceRouterSend, OneWayMessagesCarryTheirFlagsFieldsAndSendLine) {
    // Read at run time, because the expected absolute path depends on where the test is started.
    const std::string cwd = gen_getcwd();
    // A row holds its line, the message name, the send to make, what the router reads from the
    // body, the text that reading must give, the header flags and the log line. The bool just
    // before the null handler argument is not a message field: it is false only in the last row,
    // which queues the message without writing it.
    const std::vector<OneWaySendCase<ServiceRouter_plugin_Impl>> cases = {
        {__LINE__, "ConnectionAcceptedEvent",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) {
             p->send_ConnectionAcceptedEvent(5, 7, true, true, nullptr, s);
         },
         [](StpPeerFields& f) {
             return std::to_string(f.getInt32("serviceRN")) + " " + std::to_string(f.getInt32("remoteRN")) + " " +
                    std::to_string(f.getInt8("accept"));
         },
         "5 7 1", 0x2, "SEND: ConnectionAcceptedEvent: serviceRN:0x5, remoteRN:0x7, accept:0x1"},
        // Table flags 0x12 go out as header flags 0x22.
        {__LINE__, "DumpPluginLog",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) {
             // The buffer size needs more than 32 bits: 0x200000001 is 8589934593, and a cut to 32
             // bits would arrive as 1.
             p->send_DumpPluginLog(3, "why", false, nullptr, "/h", 0x200000001ull, true, nullptr, s);
         },
         [](StpPeerFields& f) {
             return std::to_string(f.getInt32("plugin_id")) + " " + f.getString("reason") + " " +
                    std::to_string(f.getInt64("history_buf_size"));
         },
         "3 why 8589934593", 0x22,
         "SEND: DumpPluginLog: plugin_id:0x3, reason:\"why\", trace:0x0, trace_filename:\"\", history_dir:\"/h\", "
         "history_buf_size:0x200000001"},
        // No field at all.
        {__LINE__, "RequestLocation",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) { p->send_RequestLocation(true, nullptr, s); },
         [](StpPeerFields& f) { return std::string(f.has("hostname") ? "fields" : "empty"); }, "empty", 0x2,
         "SEND: RequestLocation: "},
        // A relative path goes out absolute; the log shows it as given.
        {__LINE__, "SetWorkingDir",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) { p->send_SetWorkingDir("sub/dir", true, nullptr, s); },
         [](StpPeerFields& f) { return f.getString("working_dir"); }, cwd + "/sub/dir", 0x2,
         "SEND: SetWorkingDir: working_dir:\"sub/dir\""},
        {__LINE__, "RequestPluginIdForService",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) {
             // The path is absolute but not in its shortest form: "." is dropped and "b/.."
             // cancels out, so "/a/./b/../c" arrives as "/a/c" while the log keeps the text as
             // given.
             p->send_RequestPluginIdForService(4, "svc", "/a/./b/../c", true, true, nullptr, s);
         },
         [](StpPeerFields& f) {
             return f.getString("working_dir") + " " + std::to_string(f.getInt8("startup_if_not_running"));
         },
         "/a/c 1", 0x2,
         "SEND: RequestPluginIdForService: cookie:0x4, serviceName:\"svc\", working_dir:\"/a/./b/../c\", "
         "startup_if_not_running:0x1"},
        // A null text (and a null path) goes out as a null string, logged "".
        {__LINE__, "LogMessageEvent",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) { p->send_LogMessageEvent(nullptr, true, nullptr, s); },
         [](StpPeerFields& f) { return f.has("message") ? "[" + f.getString("message") + "]" : std::string("absent"); },
         "[]", 0x2, "SEND: LogMessageEvent: message:\"\""},
        {__LINE__, "SetWorkingDir",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) { p->send_SetWorkingDir(nullptr, true, nullptr, s); },
         [](StpPeerFields& f) {
             // getString gives an empty text for a null string, so has() is needed to tell a field
             // sent as null, "[]", from one that was not sent.
             return f.has("working_dir") ? "[" + f.getString("working_dir") + "]" : std::string("absent");
         },
         "[]", 0x2, "SEND: SetWorkingDir: working_dir:\"\""},
        // Queued only: it leaves when the transport next writes.
        {__LINE__, "ReserveRNBlock",
         [](ServiceRouter_plugin_Impl* p, STPStatus* s) { p->send_ReserveRNBlock(16, false, nullptr, s); },
         [](StpPeerFields& f) { return std::to_string(f.getInt32("count")); }, "16", 0x2,
         "SEND: ReserveRNBlock: count:0x10"},
    };
    // Rows do not share a link. The callback tears down the old one, starts another and registers
    // the row's reader before negotiating, so the reader is in place before the row's message can
    // arrive.
    expect_one_way_sends(*this, cases, "ServiceRouter[1,2]::send_",
                         [this](const std::string& message, const auto& read) {
                             TearDown();
                             start(peerVocabulary());
                             routerAnswers(message, read);
                             negotiateBoth();
                         });
}

TEST_F(ServiceRouterSend, StringListsGoOutWholeAndStayTheCallers) {
    start(peerVocabulary());
    // Reads one field before the list and one after it, which shows that the list takes up just
    // its own place in the body.
    routerAnswers("RequestServiceConnection", [](StpPeerFields& f) {
        return f.getString("serviceName") + " " + list_of(f, "name_value_pairs") + " " +
               std::to_string(f.getInt32("direct_connect_port"));
    });
    negotiateBoth();
    // Hooked in after the negotiation, so that the entries compared below come from the send
    // alone.
    TraceHooks hooks;
    // The null element tests two views of one value: the router reads it back as null, while the
    // log line prints it as two quotes.
    ServiceRouterStringList pairs = sr_strings({"a=1", nullptr});
    STPStatus status;
    // The list is passed by value but its strings are still the caller's. The send reads them and
    // must not free them, which is why the test looks at them afterwards and destroys the list
    // itself.
    endpoint->send_RequestServiceConnection("trace", 2, pairs, "/w", true, 9, false, false, true, 4000, true, nullptr,
                                            &status);
    EXPECT_TRUE(status.ok()) << status.message;
    // The send only puts the message on its way; the link has to be serviced until the router's
    // reader has run. Without that, seen() would be compared too early.
    ASSERT_TRUE(serviceUntil([&] { return answered(); }));
    EXPECT_EQ(seen(), "trace 2/2 a=1 null 4000");
    EXPECT_EQ(trace_entries("log "),
              std::vector<std::string>{"log SEND: RequestServiceConnection: serviceName:\"trace\", "
                                       "providingPluginID:0x2, name_value_pairs:{count:0x2 data:\"a=1\", \"\", }, "
                                       "working_dir:\"/w\", local_only:0x1, "
                                       "client_cookie:0x9, no_reuse:0x0, client_start:0x0, "
                                       "direct_connect:0x1, direct_connect_port:0xfa0"});
    // Still the caller's, whole.
    ASSERT_EQ(pairs.count, 2u);
    EXPECT_STREQ(pairs.data[0], "a=1");
    servicerouterstringlist_destroy(&pairs);
}

TEST_F(ServiceRouterSend, RepliesAreReadUnderTheRoutersIds) {
    // The router lacks the first dictionary name: every id differs.
    start(peerVocabulary("_exec"));
    // Replies are written by field name, and the peer turns each name into its own id. Since those
    // ids are shifted here, a send that looked up reply fields under this side's ids would miss
    // the values.
    peer->onMessage("NumPersistentServices", [](StpPeerFields&, StpPeerFields* reply) {
        reply->putInt32("num_persistent", 3);
        reply->putInt32("num_total", 5);
    });
    peer->onMessage("GetEnvironmentVariable", [](StpPeerFields& request, StpPeerFields* reply) {
        // For another variable the reply still goes out, only without "value"; the "NOPE" request
        // below depends on this.
        if (request.getString("variable") == "HOME") reply->putString("value", "/home/u");
    });
    peer->onMessage("GetConnectedPluginInfo", [](StpPeerFields&, StpPeerFields* reply) {
        // Each begin call returns a mark that its end() needs, and the marks are closed from the
        // inside out: each element before the next starts, the record last.
        const int32_t mark = reply->beginRecord("plugin_info");
        // Announced ahead of the elements, and it must match the two that follow.
        reply->putListCount("count", 2);
        int32_t element = reply->beginElement();
        reply->putInt8("_persistent", 1);
        reply->putInt32("_pid", 77);
        reply->putInt32("_pluginID", 3);
        reply->end(element);
        element = reply->beginElement();
        reply->putInt8("_onSameHostAsCaller",
                       4);  // the router knows no "_exec" here
        reply->end(element);
        reply->end(mark);
    });
    negotiateBoth();
    TraceHooks hooks;
    STPStatus status;
    // 9 is in neither answer, so an output the send failed to write would stand out.
    uint32_t persistent = 9;
    uint32_t total = 9;
    endpoint->send_NumPersistentServices(&persistent, &total, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(persistent, 3u);
    EXPECT_EQ(total, 5u);
    // The last message the peer received is the request just answered; its flags are the header
    // flags, not those of the send table.
    EXPECT_EQ(peer->received().back().flags, 0x1u);

    char* value = nullptr;
    endpoint->send_GetEnvironmentVariable("HOME", &value, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_STREQ(value, "/home/u");
    // The send table holds 0x11 for this message and the header carries 0x21: the low digit stays
    // and the 0x10 bit goes out as 0x20.
    EXPECT_EQ(peer->received().back().flags, 0x21u);
    // The text was allocated for the caller, who has to free it.
    gen_free_hook(value);
    // A reply without "value" leaves it null.
    value = gen_strdup("stale");
    // Keeps a second pointer to the old text. The send overwrites the output with null and does
    // not free what was there, so without this copy the text would leak.
    char* const stale = value;
    endpoint->send_GetEnvironmentVariable("NOPE", &value, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(value, nullptr);
    gen_free_hook(stale);

    ConnectedPluginInfoList list;
    // Gives the list a defined empty state before the send fills it.
    connectedplugininfolist_init(&list);
    endpoint->send_GetConnectedPluginInfo(&list, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(list.count, 2u);
    EXPECT_TRUE(list.data[0]._persistent);
    EXPECT_EQ(list.data[0]._pid, 77u);
    EXPECT_EQ(list.data[0]._pluginID, 3u);
    EXPECT_EQ(list.data[1]._pid, 0u);  // absent: read as 0, not the default
    // The router sent 4; a flag is true for a value other than zero and is logged as 0x1.
    EXPECT_TRUE(list.data[1]._onSameHostAsCaller);
    connectedplugininfolist_destroy(&list);

    // Shows the order as well as the texts: each RECV line follows its own SEND line. The second
    // plug-in, for which only one flag was sent, logs zeros and empty texts, and 77 appears as
    // 0x4d.
    EXPECT_EQ(
        trace_entries("log "),
        (std::vector<std::string>{
            "log SEND: NumPersistentServices: ", "log RECV: NumPersistentServices: num_persistent:0x3, num_total:0x5",
            "log SEND: GetEnvironmentVariable: variable:\"HOME\"",
            "log RECV: GetEnvironmentVariable: value:\"/home/u\"",
            "log SEND: GetEnvironmentVariable: variable:\"NOPE\"", "log RECV: GetEnvironmentVariable: value:\"\"",
            "log SEND: GetConnectedPluginInfo: ",
            "log RECV: GetConnectedPluginInfo: plugin_info:{count:0x2 data:{_persistent:0x1 _exec:\"\" _pid:0x4d "
            "_pluginID:0x3 _onSameHostAsCaller:0x0}, {_persistent:0x0 _exec:\"\" _pid:0x0 _pluginID:0x0 "
            "_onSameHostAsCaller:0x1}, }"}));
    // Every scope entered must be left again, whichever kind of reply was read.
    EXPECT_EQ(trace_entries("enter ").size(), trace_entries("leave").size());
}

TEST_F(ServiceRouterSend, RouterMessagesAreHandledWhileAReplyIsAwaited) {
    start(peerVocabulary());
    // Before answering, the router sends a one-way event, which the plugin
    // handles inside its wait for the answer (every received message may
    // be delivered in a nested wait).
    StpTestPeer* far = peer.get();
    // The lambda holds the plain pointer; the fixture owns the peer and keeps it alive while its
    // handlers can run.
    peer->onMessage("NumPersistentServices", [far](StpPeerFields&, StpPeerFields* reply) {
        // Sent from inside the request's handler, so it is on its way before the reply, which goes
        // out when the handler is done.
        far->send("PluginId", STP_MSG_ONE_WAY, [](StpPeerFields& f) { f.putInt32("plugin_id", 12); });
        reply->putInt32("num_persistent", 1);
        reply->putInt32("num_total", 2);
    });
    negotiateBoth();
    TraceHooks hooks;
    STPStatus status;
    uint32_t persistent = 0;
    uint32_t total = 0;
    endpoint->send_NumPersistentServices(&persistent, &total, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(total, 2u);
    // 12 is recorded as 0xc. The event's handler ran although the plug-in made no call but the
    // send.
    EXPECT_EQ(endpoint->calls, std::vector<std::string>{"PluginId(0xc)"});
    std::vector<std::string> scopes;
    for (const std::string& e : SpecTrace::entries()) {
        if (e.rfind("enter ", 0) == 0 || e == "leave") scopes.push_back(e);
    }
    // The order proves the nesting: both scopes are entered before either is left. Handling the
    // event after the send had returned would give enter, leave, enter, leave.
    EXPECT_EQ(scopes, (std::vector<std::string>{"enter ServiceRouter[1,2]::send_NumPersistentServices",
                                                "enter ServiceRouter[1,2]::msg_PluginId", "leave", "leave"}));
}

TEST_F(ServiceRouterSend, WithoutAReplyTheOutputsKeepTheirPresetValues) {
    start(peerVocabulary());
    for (const char* name : {"NumPersistentServices", "GetEnvironmentVariable"}) {
        // The router receives the request and runs this handler, but sends no answer, so the wait
        // can only end by its time limit.
        peer->onMessage(name, [](StpPeerFields&, StpPeerFields* reply) { reply->withhold(); });
    }
    negotiateBoth();
    // The replies never come: each wait ends after 100 ms.
    TimeoutSTPRetryHandler brief(transport, 100);
    TraceHooks hooks;
    STPStatus status;
    uint32_t persistent = 9;
    uint32_t total = 9;
    // The outputs go in as 9 and come back as 0: the send presets them itself, so a caller never
    // sees old values after a failure.
    endpoint->send_NumPersistentServices(&persistent, &total, &brief, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_EQ(persistent, 0u);
    EXPECT_EQ(total, 0u);
    // Cleared so that the second check cannot pass on the timeout left over from the first send.
    status = STPStatus();
    char* value = nullptr;
    endpoint->send_GetEnvironmentVariable("X", &value, &brief, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(trace_entries("enter ").size(), 2u);
    // A wait that times out must still leave its trace scope, once for each of the two sends.
    EXPECT_EQ(trace_entries("leave").size(), 2u);
    EXPECT_TRUE(trace_entries("log RECV").empty());
    // Both failed waits have to hand back what they took: no call is still pending and only the
    // test's own reference is left.
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
}

TEST_F(ServiceRouterSend, RefusedSendsReachNothing) {
    // The helper makes the refusals happen; this test supplies two callbacks. The first rebuilds
    // the link with a router whose vocabulary lacks the named message, the second makes one send
    // and tells whether both outputs were set to zero. A refused send has to preset them just as
    // one that times out does.
    expect_refused_sends(
        *this, "NumPersistentServices",
        [this](const char* missingMessage) {
            TearDown();
            start(peerVocabulary("", missingMessage));
        },
        [this](STPStatus* status) {
            uint32_t persistent = 9;
            uint32_t total = 9;
            endpoint->send_NumPersistentServices(&persistent, &total, nullptr, status);
            return persistent == 0 && total == 0;
        });
}

}  // namespace
