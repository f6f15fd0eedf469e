// The ServiceRouter receive dispatcher against a router on loopback: every
// message's fields decoded under the router's ids and handed to its
// handler, the RECV line and the log scope, absent and undeclared fields,
// and ids outside the table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocols/servicerouter_link.h"

namespace {

// Adds to the link fixture the two steps that the tests repeat: bringing up a negotiated link, and
// delivering one message until its handler has returned.
class ServiceRouterDispatch : public ServiceRouterLink {
public:
    void begin(const char* missingField = "") {
        // The vocabulary has to be fixed before negotiation, because that is when field names are
        // matched to the router's ids.
        start(peerVocabulary(missingField));
        negotiateBoth();
    }

    // Sends one message as the router does (one-way, no reply) and services
    // the plugin until it was handled.
    void deliver(const char* name, const std::function<void(StpPeerFields&)>& fill) {
        // A return of 0 means the message was not sent. A failed ASSERT leaves just this helper,
        // so the caller goes on and its own checks fail too.
        ASSERT_NE(peer->send(name, STP_MSG_ONE_WAY, fill), 0);
        // The wait ends at any "leave" entry in the trace. The caller must have the trace hooks in
        // place and no entry left from an earlier message, or the wait would end before this one
        // is handled.
        ASSERT_TRUE(serviceUntil([&] { return !trace_entries("leave").empty(); }));
    }
};

// Writes a string list as a nested record: the count, then one element per text. A null pointer is
// passed on as a null string, and an empty list gives a record with count 0 and no elements.
void put_strings(StpPeerFields& f, const char* name, std::initializer_list<const char*> texts) {
    const int32_t mark = f.beginRecord(name);
    f.putListCount("count", static_cast<int32_t>(texts.size()));
    for (const char* t : texts) f.message()->putString(STP_FIELD_ID_LIST_ELEMENT, t);
    f.end(mark);
}

// One message and the two views of it that must agree: what the handler was given and what the
// receive line says. They differ on purpose for null strings, which the handler sees as null and
// the log prints as "".
struct DispatchCase {
    int line;
    const char* missingField;  // a name the router does not know
    const char* message;
    std::function<void(StpPeerFields&)> fill;
    const char* call;      // the handler's view
    const char* received;  // the receive line
};

TEST_F(ServiceRouterDispatch, FieldsReachTheHandlerAndTheReceiveLine) {
    const DispatchCase cases[] = {
        // The router lacks the first dictionary name: all its ids differ.
        {__LINE__, "_exec", "ConnectionDroppedEvent",
         [](StpPeerFields& f) {
             f.putInt32("serviceRN", 5);
             f.putInt32("remoteRN", 7);
         },
         "ConnectionDroppedEvent(0x5 0x7)", "RECV: ConnectionDroppedEvent: serviceRN:0x5, remoteRN:0x7"},
        // Booleans are true for any non-zero byte; a path is taken as sent.
        {__LINE__, "", "ConnectionReplyEvent",
         [](StpPeerFields& f) {
             f.putString("serviceName", "trace");
             f.putInt32("localRN", 3);
             // 0x80 has its low bit clear, so a test of that bit alone would read false. The
             // handler gets true and the log shows 0x1, not the raw byte.
             f.putInt8("wasFound", 0x80);
             f.putInt8("is_shared_object", 0);
             f.putInt8("wasAccepted", 1);
             f.putInt32("serviceRN", 9);
             f.putInt32("plugin_id", 4);
             f.putInt32("plugin_pid", 1234);
             f.putString("shared_object_name", "lib/x.so");
             f.putInt32("client_cookie", 0xabc);
             f.putString("error_msg", "");
         },
         "ConnectionReplyEvent(\"trace\" 0x3 true false true 0x9 0x4 0x4d2 \"lib/x.so\" 0xabc \"\")",
         "RECV: ConnectionReplyEvent: serviceName:\"trace\", localRN:0x3, wasFound:0x1, is_shared_object:0x0, "
         "wasAccepted:0x1, serviceRN:0x9, plugin_id:0x4, plugin_pid:0x4d2, shared_object_name:\"lib/x.so\", "
         "client_cookie:0xabc, error_msg:\"\""},
        // A string list with a null element; fields after it still found.
        {__LINE__, "", "ConnectionRequestedEvent",
         [](StpPeerFields& f) {
             // Only four of the eight fields are sent. The numbers left out reach the handler as
             // 0, and the fields sent around them still land in their own places.
             f.putInt32("requesting_plugin_id", 2);
             put_strings(f, "name_value_pairs", {"k=v", nullptr});
             f.putInt8("direct_connect", 1);
             f.putString("direct_connect_addr", "127.0.0.1");
         },
         "ConnectionRequestedEvent(0x2 0 0 0 [2: \"k=v\" null] true 0 \"127.0.0.1\")",
         "RECV: ConnectionRequestedEvent: requesting_plugin_id:0x2, requesting_plugin_pid:0x0, serviceRN:0x0, "
         "remoteRN:0x0, name_value_pairs:{count:0x2 data:\"k=v\", \"\", }, direct_connect:0x1, "
         "direct_connect_port:0x0, direct_connect_addr:\"127.0.0.1\""},
        // Fields whose names the router lacks read as absent, even when a
        // field with this side's own id for it is in the message.
        {__LINE__, "name_value_pairs", "ConnectionRequestedEvent",
         [](StpPeerFields& f) {
             f.putInt32("serviceRN", 6);
             // Written by raw number instead of by name, so the message does contain a field with
             // this id. The dispatcher must look up the router's id, find none and report an empty
             // list; using its own number would pick up the 99.
             f.message()->putInt32(ServiceRouter_F_name_value_pairs,
                                   99);  // this side's id
         },
         "ConnectionRequestedEvent(0 0 0x6 0 [0:null] false 0 null)",
         "RECV: ConnectionRequestedEvent: requesting_plugin_id:0x0, requesting_plugin_pid:0x0, serviceRN:0x6, "
         "remoteRN:0x0, name_value_pairs:{count:0x0 data:}, direct_connect:0x0, direct_connect_port:0x0, "
         "direct_connect_addr:\"\""},
        {__LINE__, "", "RNBlockReservedEvent",
         [](StpPeerFields& f) {
             const int32_t mark = f.beginRecord("rn_list");
             f.putInt32("count", 3);
             const uint32_t rns[3] = {100, 101, 102};
             // Three items of 4 bytes each, matching the count field written before them. 100, 101
             // and 102 appear as 0x64, 0x65 and 0x66.
             f.putBytes("data", rns, 3, 4);
             f.end(mark);
         },
         "RNBlockReservedEvent([3: 0x64 0x65 0x66])",
         "RECV: RNBlockReservedEvent: rn_list:{count:0x3 data:0x64, 0x65, 0x66, }"},
        {__LINE__, "", "RequestLogDump",
         [](StpPeerFields& f) {
             f.putString("reason", "crash");
             f.putInt8("trace", 1);
             // The value is just past 32 bits, so cutting it to an int would give 0. The two file
             // name fields are left out and show as null to the handler and "" in the log.
             f.putInt64("history_buf_size", 0x100000000ll);
         },
         "RequestLogDump(\"crash\" true null null 0x100000000)",
         "RECV: RequestLogDump: reason:\"crash\", trace:0x1, trace_filename:\"\", history_dir:\"\", "
         "history_buf_size:0x100000000"},
        {__LINE__, "", "StartPlugin",
         [](StpPeerFields& f) {
             put_strings(f, "args", {"svc", "-v"});
             f.putInt32("cookie", 8);
             f.putString("working_dir", "/tmp");
             // A list sent with no elements looks the same to the handler as one that was not
             // sent: count 0 and a null array.
             put_strings(f, "envs", {});
         },
         "StartPlugin([2: \"svc\" \"-v\"] 0x8 \"/tmp\" [0:null])",
         "RECV: StartPlugin: args:{count:0x2 data:\"svc\", \"-v\", }, cookie:0x8, working_dir:\"/tmp\", "
         "envs:{count:0x0 data:}"},
        {__LINE__, "", "PluginIdForServiceReplyEvent",
         [](StpPeerFields& f) {
             f.putInt32("cookie", 1);
             f.putString("service_name", "svc");
             f.putInt32("plugin_id", 12);
             f.putInt8("found", 1);
         },
         "PluginIdForServiceReplyEvent(0x1 \"svc\" 0xc true)",
         "RECV: PluginIdForServiceReplyEvent: cookie:0x1, service_name:\"svc\", plugin_id:0xc, found:0x1"},
        {__LINE__, "", "StartLogging", [](StpPeerFields&) {}, "StartLogging(false)",
         "RECV: StartLogging: log_full_message:0x0"},
        {__LINE__, "", "ShutdownNowEvent", [](StpPeerFields& f) { f.putString("shutdown_message", "bye"); },
         "ShutdownNowEvent(\"bye\")", "RECV: ShutdownNowEvent: shutdown_message:\"bye\""},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Each row needs a fresh link, because the router's vocabulary is settled in negotiation
        // and cannot change afterwards. The first pass runs this before any begin, and the fixture
        // runs it again after the last row, so TearDown has to cope with both.
        TearDown();
        begin(c.missingField);
        // The hooks are set after begin, so that the trace holds this delivery and not the
        // negotiation.
        TraceHooks hooks;
        deliver(c.message, c.fill);
        EXPECT_EQ(endpoint->calls, std::vector<std::string>{c.call});
        // The whole trace is compared, which fixes the order: the receive event, entry into the
        // log scope, the receive line, then the end of the scope. An extra line fails as well.
        EXPECT_EQ(SpecTrace::entries(),
                  (std::vector<std::string>{"event receive", std::string("enter ServiceRouter[1,2]::msg_") + c.message,
                                            std::string("log ") + c.received, "leave"}));
    }
}

TEST_F(ServiceRouterDispatch, EveryMessageOfTheTableReachesItsOwnHandler) {
    // One link serves the whole loop, as the vocabulary stays the same; what changes per message
    // is the trace and the list of calls, and both start empty in each pass.
    begin();
    for (int id = 0; id < ServiceRouter_RECEIVE_COUNT; ++id) {
        const std::string name = ServiceRouter_receive_table[id].name;
        SCOPED_TRACE(name);
        TraceHooks hooks;
        endpoint->calls.clear();
        // Nothing is filled in, so this also shows that a message with all its fields absent still
        // reaches its handler.
        deliver(name.c_str(), [](StpPeerFields&) {});
        ASSERT_EQ(endpoint->calls.size(), 1u);
        // The "(" is part of the prefix, so a handler whose name merely begins with this message's
        // name does not match.
        EXPECT_EQ(endpoint->calls[0].rfind(name + "(", 0), 0u) << endpoint->calls[0];
    }
}

TEST_F(ServiceRouterDispatch, IdsOutsideTheTableAreOnlyLogged) {
    begin();
    TraceHooks hooks;
    // One id not far above zero, one far beyond the table and one negative: the range check has to
    // hold at both ends before the id is used as an index.
    for (int32_t id : {14, 1000, -1}) {
        SCOPED_TRACE(id);
        // Without this, the log entry from the id before would satisfy the wait below at once.
        SpecTrace::entries().clear();
        ASSERT_NE(peer->sendWithId(id, STP_TYPE_BINARY, STP_MSG_ONE_WAY, "",
                                   [](StpPeerFields& f) { f.putInt32("plugin_id", 1); }),
                  0);
        // deliver cannot be used here: an unknown id opens no log scope, so no "leave" would
        // follow, and the log line is what shows that the message was processed.
        ASSERT_TRUE(serviceUntil([] { return !trace_entries("log ").empty(); }));
        EXPECT_EQ(trace_entries("log "), std::vector<std::string>{"log RECV: ServiceRouter_plugin_Impl: "
                                                                  "Received unknown message ID: " +
                                                                  std::to_string(id)});
        EXPECT_TRUE(trace_entries("enter ").empty());
    }
    // Checked once after the loop, so it covers all three ids: none of them reached a handler.
    EXPECT_TRUE(endpoint->calls.empty());
}

}  // namespace
