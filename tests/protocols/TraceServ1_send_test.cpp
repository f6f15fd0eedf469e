// The TraceServ1 send operations against a trace server on loopback:
// header flags (kind 6 as 0x0A), fields under this side's ids, the record
// with its union, the SEND and RECV lines, replies read under the trace
// server's ids, no reply, and refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/traceserv1_link.h"

namespace {

// Joins the loopback link with the recorder of peer answers, so that a test can both send through
// the endpoint and see what the other side decoded.
class TraceServ1Send : public TraceServ1Link, public PeerAnswers {
public:
    // What the trace server's handler for `message` read, and its answer.
    void traceServerAnswers(const std::string& message, std::function<std::string(StpPeerFields&)> read,
                            std::function<void(StpPeerFields*)> answer = nullptr) {
        // Needs a peer that has already been started. The text returned by read is what a send
        // case compares with its expected string; without an answer function the handler only
        // reads.
        answerOn(peer.get(), message, std::move(read), std::move(answer));
    }
};

// The log text of 32 identifier bytes of zero.
std::string zero_identifier() {
    // Each byte is logged with a trailing comma and space, the last one too. In the expected line
    // below, " u:" follows directly, which leaves two spaces in front of it.
    std::string out;
    for (int i = 0; i < 32; ++i) out += "0x0, ";
    return out;
}

// Each row holds a send, a reader that runs on the trace server's side, the text this reader must
// return, the header flags and the SEND line. The bool passed just before the null pointer is not
// among the logged arguments.
TEST_F(TraceServ1Send, OneWayMessagesCarryTheirFlagsFieldsAndSendLine) {
    const std::vector<OneWaySendCase<TraceServ1_dbserver_Impl>> cases = {
        {__LINE__, "TraceBufferStatus",
         [](TraceServ1_dbserver_Impl* e, STPStatus* s) { e->send_TraceBufferStatus(3, 50, true, nullptr, s); },
         [](StpPeerFields& f) {
             // The peer's values are compared in decimal while the SEND line is in hex, so 50
             // appears as 0x32 there.
             return std::to_string(f.getInt32("id")) + " " + std::to_string(f.getInt32("percent"));
         },
         "3 50", 0x2, "SEND: TraceBufferStatus: id:0x3, percent:0x32"},
        // Kind 6: one-way plus the nested-wait class, sent as 0x0A.
        {__LINE__, "TracePutDataInfo",
         [](TraceServ1_dbserver_Impl* e, STPStatus* s) {
             // The time tag needs more than 32 bits: 0x300000004 is 3 * 2^32 + 4 = 12884901892. If
             // it were cut to 32 bits, the peer would read 4.
             e->send_TracePutDataInfo(1, 100, 7, true, false, false, true, true, 0x300000004ull, false, true, nullptr,
                                      s);
         },
         [](StpPeerFields& f) {
             // Picks one field of each width, 32, 8 and 64 bits, to show that they arrive intact
             // side by side.
             return std::to_string(f.getInt32("num_packets")) + " " + std::to_string(f.getInt8("buffer_wrapped")) +
                    " " + std::to_string(f.getInt64("first_timetag"));
         },
         "100 1 12884901892", 0xa,
         "SEND: TracePutDataInfo: id:0x1, num_packets:0x64, trigger:0x7, buffer_wrapped:0x1, due_to_halt:0x0, "
         "due_to_exit:0x0, due_to_trigger:0x1, have_first_timetag:0x1, first_timetag:0x300000004, "
         "multicore_duplicate:0x0"},
        {__LINE__, "TraceStopNotification",
         [](TraceServ1_dbserver_Impl* e, STPStatus* s) { e->send_TraceStopNotification(9, false, nullptr, s); },
         [](StpPeerFields& f) { return std::to_string(f.getInt32("id")); }, "9", 0xa,
         "SEND: TraceStopNotification: id:0x9"},
        // The capabilities record with its union member.
        {__LINE__, "TraceCapabilitiesChanged",
         [](TraceServ1_dbserver_Impl* e, STPStatus* s) {
             TraceHardwareCaps caps;
             tracehardwarecaps_init(&caps);
             // Code 3 selects the sim member. Without it the bit64 flag set below would not be
             // sent as part of sim.
             caps.arch = 3;
             caps.data_is_valid = true;
             caps.u.sim.bit64 = true;
             e->send_TraceCapabilitiesChanged(2, caps, true, nullptr, s);
         },
         [](StpPeerFields& f) {
             // Each enter returns the scope to restore, so the three nested levels must be left in
             // reverse order: sim, u, caps.
             const uint64_t caps = f.enter("caps");
             std::string out = std::to_string(f.getInt32("arch"));
             const uint64_t u = f.enter("u");
             // The union code is fetched from the raw message by its fixed tag, while the other
             // fields are looked up by name.
             out += " code=" + std::to_string(f.message()->getInt32(PROTOCOL_UNION_CODE_TAG));
             const uint64_t sim = f.enter("sim");
             out += " bit64=" + std::to_string(f.getInt8("bit64"));
             f.leave(sim);
             f.leave(u);
             f.leave(caps);
             return out;
         },
         "3 code=3 bit64=1", 0x2,
         "SEND: TraceCapabilitiesChanged: id:0x2, caps:{arch:3 data_is_valid:0x1 buffer_size_bytes:0x0 "
         "buffer_size_configurable:0x0 buffer_size_known:0x0 supports_generic_config:0x0 "
         "supports_retrieve_more:0x0 supports_collect_while_retrieving:0x0 supports_enable_without_clearing:0x0 "
         "can_disable_incremental_retrieve:0x0 uses_new_backward_retrieval_method:0x0 has_dbserv_packet_size:0x0 "
         "dbserv_packet_size:0x0 min_raw_trace_alignment:0x0 buffer_size_max:0x0 buffer_size_max_64:0x0 "
         "identifier:" +
             zero_identifier() +
             " u:{sim:{cycle_counts:0x0 has_variable_length_instructions:0x0 synchronize_timetag:0x0 bit64:0x1}}}"},
    };
    // The callback prepares a fresh link for a case: tear down the old one, start a peer with the
    // full vocabulary, register the handler, then negotiate. The two call tests below that expect
    // an answer or a timeout keep the same order of start, handler, negotiation.
    expect_one_way_sends(*this, cases, "TraceServ1[1,2]::send_", [this](const std::string& message, const auto& read) {
        TearDown();
        start(peerVocabulary());
        traceServerAnswers(message, read);
        negotiateBoth();
    });
}

// With one name missing from the peer's dictionary the ids of the two sides no longer match, so a
// reply decoded with this side's ids would give wrong or absent values.
TEST_F(TraceServ1Send, CallsReadTheirRepliesUnderTheTraceServersIds) {
    // The trace server lacks the first dictionary name: every id differs.
    start(peerVocabulary("ETMConfig"));
    peer->onMessage("TraceCreateSynchronizer", [](StpPeerFields& request, StpPeerFields* reply) {
        // Answers 9 only if 0xFFFFFFFF arrived as -1, so the id checked later also confirms the
        // request.
        reply->putInt32("id", request.getInt32("syncarch") == -1 ? 9 : 1);
    });
    peer->onMessage("TraceRegisterTraceable", [](StpPeerFields& request, StpPeerFields* reply) {
        reply->putInt32("result", request.getString("config_name") == "etm" ? 1 : 2);
        // A flag byte other than 1: the caller must get true, and the RECV line must show 0x1
        // instead of 0x40.
        reply->putInt8("supports_generic_config", 0x40);
    });
    peer->onMessage("TraceSetSynchronizer", [](StpPeerFields& request, StpPeerFields* reply) {
        reply->putInt32("result", request.getInt32("session_id") + request.getInt32("sync_id"));
    });
    negotiateBoth();
    TraceHooks hooks;
    STPStatus status;
    // Starts at a value the peer does not send, so 9 can only come from the reply.
    uint32_t id = 5;
    endpoint->send_TraceCreateSynchronizer(0xFFFFFFFF, &id, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(id, 9u);
    // A call that waits for a reply carries 0x1, in contrast to the 0x2 and 0xa of the one-way
    // messages.
    EXPECT_EQ(peer->received().back().flags, 0x1u);

    uint32_t result = 0;
    bool generic = false;
    endpoint->send_TraceRegisterTraceable(4, "etm", &result, &generic, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(generic);

    // Reuses result, which still holds 1 from the previous call; the peer's 2 + 3 must replace it
    // with 5.
    endpoint->send_TraceSetSynchronizer(2, 3, &result, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(result, 5u);

    // Compares the complete list, so the order counts as well: each SEND line is followed by its
    // own RECV line before the next call starts.
    EXPECT_EQ(trace_entries("log "),
              (std::vector<std::string>{"log SEND: TraceCreateSynchronizer: syncarch:-1",
                                        "log RECV: TraceCreateSynchronizer: id:0x9",
                                        "log SEND: TraceRegisterTraceable: id:0x4, config_name:\"etm\"",
                                        "log RECV: TraceRegisterTraceable: result:0x1, supports_generic_config:0x1",
                                        "log SEND: TraceSetSynchronizer: session_id:0x2, sync_id:0x3",
                                        "log RECV: TraceSetSynchronizer: result:0x5"}));
    EXPECT_EQ(trace_entries("enter ").size(), trace_entries("leave").size());
}

TEST_F(TraceServ1Send, WithoutAReplyTheOutputsStayZero) {
    start(peerVocabulary());
    // The handler takes the request but holds the reply back, so the message is delivered and only
    // the wait can fail.
    peer->onMessage("TraceRegisterTraceable", [](StpPeerFields&, StpPeerFields* reply) { reply->withhold(); });
    negotiateBoth();
    // The reply never comes: the wait ends after 100 ms.
    TimeoutSTPRetryHandler brief(transport, 100);
    TraceHooks hooks;
    STPStatus status;
    // Both outputs start out set, so the zero and false below show that the send cleared them even
    // though no reply was read.
    uint32_t result = 7;
    bool generic = true;
    endpoint->send_TraceRegisterTraceable(1, "etm", &result, &generic, &brief, &status);
    EXPECT_EQ(status.code, STP_ERR_TIMEOUT);
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(generic);
    // The trace scope must be closed on the timeout path too, with no RECV line in between.
    EXPECT_EQ(trace_entries("enter ").size(), 1u);
    EXPECT_EQ(trace_entries("leave").size(), 1u);
    EXPECT_TRUE(trace_entries("log RECV").empty());
    // A call that timed out must not stay on the endpoint: the pending depth returns to 0 and the
    // reference count to 1.
    EXPECT_EQ(endpoint->getPendingDepth(), 0);
    EXPECT_EQ(endpoint->getRefCount(), 1);
}

TEST_F(TraceServ1Send, RefusedSendsReachNothingAndLeaveTheOutputsZero) {
    expect_refused_sends(
        *this, "TraceRegisterTraceable",
        [this](const char* missingMessage) {
            // Rebuilds the link for a peer whose vocabulary lacks the given message, one of the
            // conditions under which a send is refused.
            TearDown();
            start(peerVocabulary("", missingMessage));
        },
        [this](STPStatus* status) {
            // Seeds the outputs with values other than zero and returns whether the refused send
            // reset both; the status goes back to the helper through the pointer.
            uint32_t result = 7;
            bool generic = true;
            endpoint->send_TraceRegisterTraceable(1, "etm", &result, &generic, nullptr, status);
            return result == 0 && !generic;
        });
}

}  // namespace
