// The TraceServ1 receive dispatcher against a trace server on loopback:
// request fields decoded under the trace server's ids and handed to the
// handlers, reply slots that start at zero, reply fields written under
// this side's ids and logged, handed-back buffers, and ids outside the
// table.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "protocols/traceserv1_link.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// Keeps null apart from empty text: null is written without quotes, an empty text as two quotes.
std::string text_or_null(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Looks at the raw bytes, so it also covers union members and padding that no field comparison
// would reach. It holds only for memory that was cleared as a whole.
bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) return false;
    }
    return true;
}

// Handlers that describe what they were given in `seen` and answer with
// values a test can recognise.
class ProbeTraceEndpoint : public RecordingTraceEndpoint {
public:
    // The id picks the answer. Id 1 returns three bytes, of which the middle one stays 0 from the
    // allocation; another id claims five bytes but leaves the buffer null, and the reply must then
    // report length 0.
    void msg_TraceGetOpcodes(uint32_t id, uint32_t space, uint32_t address, uint64_t address64, uint32_t* start,
                             uint64_t* start64, uint32_t* length, uint8_t** data) override {
        // snprintf cuts a longer text off at this size instead of writing past it. The 64-bit
        // values are cast because %llu takes unsigned long long, which need not be the type behind
        // uint64_t.
        char text[120];
        std::snprintf(text, sizeof text, "id=%u space=%u address=%#x address64=%#llx slots=%u/%llu/%u/%s", id, space,
                      address, static_cast<unsigned long long>(address64), *start,
                      static_cast<unsigned long long>(*start64), *length, *data ? "set" : "null");
        // Stored before the slots are written below, so it shows the values they had when the
        // handler was called.
        seen = text;
        *start = address;
        *start64 = address64;
        *length = id == 1 ? 3 : 5;
        if (id != 1) return;  // a length without a buffer
        *data = static_cast<uint8_t*>(gen_calloc_hook(3, 1));
        (*data)[0] = 0xc0;
        (*data)[2] = 0xde;
    }
    void msg_TraceVMGetRegisters(uint32_t id, uint32_t packet, TraceU32Array* reg_nums,
                                 TraceU32Array* reg_vals) override {
        // One sum covers both slots: it is 0 when both arrays arrive empty.
        seen = "id=" + std::to_string(id) + " packet=" + std::to_string(packet) +
               " slots=" + std::to_string(reg_nums->count + reg_vals->count);
        // Each array gets a buffer of its own. The register numbers are 13 and 15, the values
        // 0x1000 and 0x2000, so two arrays swapped in the reply would show in the log.
        for (TraceU32Array* a : {reg_nums, reg_vals}) {
            a->count = 2;
            a->data = static_cast<uint32_t*>(gen_calloc_hook(2, sizeof(uint32_t)));
            a->data[0] = a == reg_nums ? 13 : 0x1000;
            a->data[1] = a == reg_nums ? 15 : 0x2000;
        }
    }
    void msg_TraceSetTargetData(uint32_t id, TraceTargetData data, bool traceserv_supports_generic_config,
                                uint32_t* result) override {
        // Reports the union as "zero" or "set" rather than by member, since which member counts
        // depends on the architecture.
        seen = "id=" + std::to_string(id) + " arch=" + std::to_string(data.arch) +
               " union=" + (all_zero(&data.u, sizeof data.u) ? "zero" : "set") +
               " halts=" + std::to_string(data.collect_when_target_halts) +
               " generic=" + std::to_string(traceserv_supports_generic_config) + " result=" + std::to_string(*result);
        *result = 1;
    }
    void msg_TraceSetUtdl(uint32_t id, const char* utdl_str, uint32_t* result) override {
        // Null and empty text must reach the handler as different things, although the log prints
        // both as two quotes.
        seen = "id=" + std::to_string(id) + " utdl=" + text_or_null(utdl_str);
        *result = 2;
    }
    void msg_TraceSetConfigItems(uint32_t id, TraceConfigItems items, bool supports_items_changed, uint32_t* result,
                                 bool* items_changed, TraceConfigItems* items_out) override {
        // The first name is read only when there is an item; with num 0 there may be no array to
        // look into.
        seen = "id=" + std::to_string(id) + " num=" + std::to_string(items.num) +
               " first=" + (items.num ? text_or_null(items.items[0].name) : "none") +
               " supports=" + std::to_string(supports_items_changed) + " out=" + std::to_string(items_out->num);
        *result = 0;
        *items_changed = true;
        items_out->num = 1;
        // Cleared memory leaves the item's other texts null and its numbers 0, which the reply
        // line shows as empty quotes and zeros.
        items_out->items = static_cast<TraceConfigItem*>(gen_calloc_hook(1, sizeof(TraceConfigItem)));
        // A copy, because the incoming name belongs to the request's record and the two records
        // must not share one string.
        items_out->items[0].name = gen_strdup(items.num ? items.items[0].name : "none");
        items_out->items[0].type = 2;
    }
    void msg_ReadMemory64(uint32_t pid, uint64_t addr, uint8_t* retcode, uint64_t* value) override {
        // The address is printed in decimal, so 0x100000000 is expected as 4294967296.
        seen = "pid=" + std::to_string(pid) + " addr=" + std::to_string(addr);
        *retcode = 0x80;
        *value = addr + 1;
    }
    void msg_TraceGetHardwareCaps(uint32_t id, bool supports_generic_config, uint32_t* result,
                                  TraceHardwareCaps* data) override {
        // The whole record is tested for zero bytes before the handler fills in any of it.
        seen = "id=" + std::to_string(id) + " generic=" + std::to_string(supports_generic_config) +
               " slot=" + (all_zero(data, sizeof *data) ? "zero" : "set");
        *result = 0;
        data->arch = 4;
        data->data_is_valid = true;
        // Fills the union member that goes with architecture 4; the reply is expected to carry 4
        // as its union code and this value in the "ibm" record.
        data->u.ibm.max_buf_size = 0x1000;
    }

    // What the last overridden handler was given. It stays empty for messages this class does not
    // override, and rows for those messages expect an empty text.
    std::string seen;
};

using TraceServ1Dispatch = ProbeDispatch<TraceServ1Link, ProbeTraceEndpoint>;

const uint32_t kReply = STP_FLAG_REPLY_WANTED;

// Writes one list element with only a type and a name. The reader has to fill the other fields,
// which then show up as zeros and empty texts in the RECV line. The caller announces the count
// first.
void put_item(StpPeerFields& f, const char* name) {
    const int32_t element = f.beginElement();
    f.putInt32("type", 1);
    f.putString("name", name);
    f.end(element);
}

TEST_F(TraceServ1Dispatch, RequestFieldsReachTheHandlerAndBothLinesAreLogged) {
    // A row holds its line, a name the trace server's dictionary lacks (empty for none), the
    // message, the header flags, the request fields, the text expected in `seen`, the RECV line
    // and the REPLY line. A null REPLY line means that none may be logged.
    const std::vector<DispatchCase> cases = {
        // The trace server lacks the first dictionary name: all ids differ.
        {__LINE__, "ETMConfig", "TraceGetOpcodes", kReply,
         [](StpPeerFields& f) {
             f.putInt32("id", 1);
             f.putInt32("space", 2);
             // Needs more than 32 bits, so a 64-bit field read or answered as 32 bits would lose
             // the leading 1.
             f.putInt32("address", 0x8000);
             f.putInt64("address64", 0x180000000ll);
         },
         "id=1 space=2 address=0x8000 address64=0x180000000 slots=0/0/0/null",
         "RECV: TraceGetOpcodes: id:0x1, space:0x2, address:0x8000, address64:0x180000000",
         "REPLY: TraceGetOpcodes: start:0x8000, start64:0x180000000, length:0x3, data:0xc0, 0x0, 0xde, "},
        // A length without a buffer answers length 0.
        {__LINE__, "", "TraceGetOpcodes", kReply, [](StpPeerFields& f) { f.putInt32("id", 2); },
         "id=2 space=0 address=0 address64=0 slots=0/0/0/null",
         "RECV: TraceGetOpcodes: id:0x2, space:0x0, address:0x0, address64:0x0",
         "REPLY: TraceGetOpcodes: start:0x0, start64:0x0, length:0x0, data:"},
        // A handler that sets nothing answers zeros.
        {__LINE__, "", "TraceGetDataInfo", kReply, [](StpPeerFields& f) { f.putInt32("id", 4); }, "",
         "RECV: TraceGetDataInfo: id:0x4",
         "REPLY: TraceGetDataInfo: num_packets:0x0, trigger:0x0, result:0x0, buffer_wrapped:0x0, "
         "frequency:0.000000"},
        {__LINE__, "", "TraceVMGetRegisters", kReply,
         [](StpPeerFields& f) {
             f.putInt32("id", 1);
             f.putInt32("packet", 7);
         },
         "id=1 packet=7 slots=0", "RECV: TraceVMGetRegisters: id:0x1, packet:0x7",
         "REPLY: TraceVMGetRegisters: reg_nums:{count:0x2 data:0xd, 0xf, }, reg_vals:{count:0x2 data:0x1000, "
         "0x2000, }"},
        // An architecture without a target-data member: the union stays zero.
        {__LINE__, "", "TraceSetTargetData", kReply,
         [](StpPeerFields& f) {
             // The architecture travels twice: as the field "arch" and again as the union code
             // inside "u". With 47 no member follows, so the "u" record holds the code alone and
             // the log prints nothing after "u:".
             f.putInt32("id", 3);
             const int32_t mark = f.beginRecord("data");
             f.putInt32("arch", 47);
             const int32_t u = f.beginRecord("u");
             // Written on the message itself, because the union code has a fixed tag and not a
             // dictionary name that the peer could translate.
             f.message()->putInt32(PROTOCOL_UNION_CODE_TAG, 47);
             f.end(u);
             // A flag sent as 9 reaches the handler and the log as 1.
             f.putInt8("collect_when_target_halts", 9);
             f.end(mark);
             f.putInt8("traceserv_supports_generic_config", 1);
         },
         "id=3 arch=47 union=zero halts=1 generic=1 result=0",
         "RECV: TraceSetTargetData: id:0x3, data:{arch:47 u: collect_when_target_halts:0x1 "
         "collect_when_buffer_fills:0x0}, traceserv_supports_generic_config:0x1",
         "REPLY: TraceSetTargetData: result:0x1"},
        // Without utdl_str the handler gets null, logged as two quotes.
        {__LINE__, "", "TraceSetUtdl", kReply, [](StpPeerFields& f) { f.putInt32("id", 5); }, "id=5 utdl=null",
         "RECV: TraceSetUtdl: id:0x5, utdl_str:\"\"", "REPLY: TraceSetUtdl: result:0x2"},
        // A call that arrives without the reply flag still runs its handler.
        {__LINE__, "", "TraceSetUtdl", 0, [](StpPeerFields& f) { f.putString("utdl_str", "trigger"); },
         "id=0 utdl=\"trigger\"", "RECV: TraceSetUtdl: id:0x0, utdl_str:\"trigger\"", nullptr},
        {__LINE__, "", "TraceSetConfigItems", kReply,
         [](StpPeerFields& f) {
             // The "items" record has to be closed before the last flag is written, or that flag
             // would end up inside it. Its three texts are not sent and are logged as empty.
             f.putInt32("id", 6);
             const int32_t mark = f.beginRecord("items");
             f.putListCount("num", 1);
             put_item(f, "port");
             f.end(mark);
             f.putInt8("supports_items_changed", 1);
         },
         "id=6 num=1 first=\"port\" supports=1 out=0",
         "RECV: TraceSetConfigItems: id:0x6, items:{num:0x1 items:{type:1 hidden:0x0 temporary:0x0 disabled:0x0 "
         "name:\"port\" config_name:\"\" help_key:\"\" parent:\"\" requires_name:\"\" requires_value:\"\" "
         "default_value:\"\" value:\"\" num_choices:0x0 choices: num_choice_ints:0x0 choice_ints: scope:0},  "
         "gui_label:\"\" config_file_child_tree_name:\"\" help_key:\"\"}, supports_items_changed:0x1",
         "REPLY: TraceSetConfigItems: result:0x0, items_changed:0x1, items_out:{num:0x1 items:{type:2 hidden:0x0 "
         "temporary:0x0 disabled:0x0 name:\"port\" config_name:\"\" help_key:\"\" parent:\"\" requires_name:\"\" "
         "requires_value:\"\" default_value:\"\" value:\"\" num_choices:0x0 choices: num_choice_ints:0x0 "
         "choice_ints: scope:0},  gui_label:\"\" config_file_child_tree_name:\"\" help_key:\"\"}"},
        // The return code is a byte as the handler set it.
        {__LINE__, "", "ReadMemory64", kReply,
         [](StpPeerFields& f) {
             f.putInt32("pid", 2);
             f.putInt64("addr", 0x100000000ll);
         },
         "pid=2 addr=4294967296", "RECV: ReadMemory64: pid:0x2, addr:0x100000000",
         "REPLY: ReadMemory64: retcode:0x80, value:0x100000001"},
        // One-way messages: no reply line even when one is asked for.
        {__LINE__, "", "TraceSessionEnding", kReply, [](StpPeerFields& f) { f.putInt32("id", 8); }, "",
         "RECV: TraceSessionEnding: id:0x8", nullptr},
        {__LINE__, "", "TraceReadyForData", 0,
         [](StpPeerFields& f) {
             // Only two of the eight fields are sent. The rest read as 0, and the 3 sent as a flag
             // is logged as 0x1.
             f.putInt8("now", 3);
             f.putInt64("retrieve_more_bytes", 0x200000000ll);
         },
         "",
         "RECV: TraceReadyForData: id:0x0, now:0x1, now_due_to_halt:0x0, now_due_to_exit:0x0, "
         "done_with_old_data:0x0, retrieve_more:0x0, retrieve_more_bytes:0x200000000, retrieve_all:0x0",
         nullptr},
    };
    // The prefix is the start of the trace label, with the ids of a link where this side is 1 and
    // the peer 2.
    expect_dispatched(*this, cases, "TraceServ1[1,2]::msg_");
}

TEST_F(TraceServ1Dispatch, ReplyFieldsGoOutUnderThisSidesIds) {
    // Leaving out the first name gives the trace server other ids than this side. The named reads
    // below find their values only if the reply is decoded with the ids this side announced.
    begin("ETMConfig");
    std::unique_ptr<STPMessage> reply = exchange("TraceGetHardwareCaps", kReply, [](StpPeerFields& f) {
        f.putInt32("id", 1);
        f.putInt8("supports_generic_config", 1);
    });
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(probe->seen, "id=1 generic=1 slot=zero");
    // Pairs the reply with the peer that knows the sender's ids, so that fields can be read by
    // name.
    StpPeerFields fields(peer.get(), reply.get());
    EXPECT_EQ(fields.getInt32("result"), 0);
    // Each enter() returns the position to go back to, so the three levels are left in the
    // opposite order below.
    const uint64_t data = fields.enter("data");
    EXPECT_EQ(fields.getInt32("arch"), 4);
    EXPECT_EQ(fields.getInt8("data_is_valid"), 1);
    const uint64_t u = fields.enter("u");
    // Lies directly in "u", beside the member's record, so it is read before stepping into "ibm".
    EXPECT_EQ(reply->getInt32(PROTOCOL_UNION_CODE_TAG), 4);
    const uint64_t ibm = fields.enter("ibm");
    EXPECT_EQ(fields.getInt32("max_buf_size"), 0x1000);
    fields.leave(ibm);
    fields.leave(u);
    fields.leave(data);

    // Assigning destroys the previous reply. `fields` still refers to that one and must not be
    // used from here on, which is why each reply gets a reader of its own.
    reply = exchange("TraceGetOpcodes", kReply, [](StpPeerFields& f) { f.putInt32("id", 1); });
    ASSERT_NE(reply, nullptr);
    StpPeerFields opcodes(peer.get(), reply.get());
    EXPECT_EQ(opcodes.getInt32("length"), 3);
    int32_t n = 0;
    // The array call takes an id instead of a name, so the name is translated by hand. The last
    // argument is the element size, here one byte.
    auto* bytes = static_cast<uint8_t*>(reply->getArrayAlloc(peer->remoteFieldId("data"), &n, 1));
    // Guards the index below: with fewer than three bytes, bytes[2] would lie outside the buffer.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(bytes[2], 0xde);
    // The array was allocated for this caller.
    gen_free_hook(bytes);

    reply = exchange("ReadMemory64", kReply, [](StpPeerFields& f) { f.putInt64("addr", 9); });
    ASSERT_NE(reply, nullptr);
    StpPeerFields memory(peer.get(), reply.get());
    // Comes back as 128 and not as -128: the byte is not read as a signed number.
    EXPECT_EQ(memory.getInt8("retcode"), 0x80);
    EXPECT_EQ(memory.getInt64("value"), 10);
}

TEST_F(TraceServ1Dispatch, WithoutALogScopesAreStillEnteredAndLeft) {
    begin();
    // Takes away only the text log. The trace hooks are separate and must still see the scopes, so
    // the list below has enter and leave entries but no "log" ones.
    endpoint->setLog(nullptr);
    TraceHooks hooks;
    std::unique_ptr<STPMessage> reply = exchange("TraceSetUtdl", kReply, [](StpPeerFields& f) {
        f.putInt32("id", 4);
        f.putString("utdl_str", "x");
    });
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(probe->seen, "id=4 utdl=\"x\"");
    EXPECT_EQ(StpPeerFields(peer.get(), reply.get()).getInt32("result"), 2);
    STPStatus status;
    // A send is made too, since receiving and sending enter their scopes separately and both have
    // to work without a log.
    endpoint->send_TraceBufferStatus(4, 10, true, nullptr, &status);
    EXPECT_TRUE(status.ok()) << status.message;
    // The reply's send activity, then the send's own.
    EXPECT_EQ(
        SpecTrace::entries(),
        (std::vector<std::string>{"event receive", "enter TraceServ1[1,2]::msg_TraceSetUtdl", "leave", "event send",
                                  "event send", "enter TraceServ1[1,2]::send_TraceBufferStatus", "leave"}));
}

TEST_F(TraceServ1Dispatch, UnknownIdsAreLoggedOnceAndAnsweredWithoutFields) {
    begin();
    TraceHooks hooks;
    // The table has ids 0 to 20, so 21 is the first one past its end, 1000 is far outside and -1
    // tests the lower bound.
    for (int32_t id : {21, 1000, -1}) {
        SCOPED_TRACE(id);
        // Emptied for each id, so that exactly one log line can be expected each time.
        SpecTrace::entries().clear();
        const int32_t serial =
            peer->sendWithId(id, STP_TYPE_BINARY, kReply, "", [](StpPeerFields& f) { f.putInt32("id", 1); });
        // The serial is what the reply is matched by; without one there is nothing to wait for.
        ASSERT_NE(serial, 0);
        std::unique_ptr<STPMessage> reply = serviceForReply(serial);
        // An unknown request that wanted a reply still gets one, so its sender is not left
        // waiting.
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->findField(0), 0u);
        EXPECT_EQ(trace_entries("log "),
                  std::vector<std::string>{"log RECV: TraceServ1_dbserver_Impl: Received unknown message ID: " +
                                           std::to_string(id)});
        // An id outside the table has no label, so no scope is opened for it.
        EXPECT_TRUE(trace_entries("enter ").empty());
    }
    // Checked after the loop, so it covers all three ids: none of them reached a handler.
    EXPECT_TRUE(endpoint->calls.empty());
}

}  // namespace
