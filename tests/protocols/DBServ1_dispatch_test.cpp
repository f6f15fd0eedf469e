// The DBServ1 receive dispatcher against a front end on loopback: request
// fields of every kind decoded under the front end's ids and handed to the
// handlers, reply fields written and logged, absent and undeclared fields,
// and the messages whose handling departs from the common form.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocols/dbserv1_link.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

std::string hex_address(const gadr_t& a) {
    char text[40];
    std::snprintf(text, sizeof text, "%x:%x", a.high, a.low);
    return text;
}

std::string text_or_null(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Handlers that describe what they were given in `seen` and answer with
// values a test can recognise.
class ProbeTarget : public RecordingTarget {
public:
    void msg_ReadBlock(uint32_t pid, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count, uint8_t size,
                       uint32_t* result, char** error_message, U8_ARRAY* data, READ_BLOCK_INFO info) override {
        char text[200];
        std::snprintf(text, sizeof text, "pid=%u id=%llx/%d space=%u start=%s count=%u size=%u spec=%d slot=%s", pid,
                      static_cast<unsigned long long>(tcs_id.number), tcs_id.type, space, hex_address(start).c_str(),
                      count, size, info.speculative ? 1 : 0, text_or_null(*error_message).c_str());
        seen = text;
        if (pid == 0) return;
        *result = pid + 1;
        *error_message = gen_strdup("partial");
        data->count = 2;
        data->data = static_cast<uint8_t*>(gen_calloc_hook(2, 1));
        data->data[0] = 0xaa;
        data->data[1] = 0xbb;
    }
    void msg_ReadMemory(uint32_t, TCS_ID, uint32_t, gadr_t addr, MVALUE value, uint32_t* result, char**,
                        MVALUE* rvalue, READ_MEMORY_INFO info) override {
        seen = "addr=" + hex_address(addr) + " size=" + std::to_string(value.size) +
               " spec=" + std::to_string(info.speculative ? 1 : 0);
        *result = 1;
        MVALUE_set(rvalue, 2, 0xbeef);
    }
    void msg_DirectCommand(uint32_t, TCS_ID, const char* command, uint32_t* result, char** response) override {
        seen = "command=" + text_or_null(command);
        *result = 3;
        *response = gen_strdup("done");
    }
    void msg_BackRun(TCS_ID, uint8_t fInStep, uint32_t*) override { seen = "fInStep=" + std::to_string(fInStep); }
    void msg_Resume(uint32_t, uint32_t, gadr_t, uint8_t fInStep, uint8_t, RESUME_ITEM_LIST items, uint32_t*) override {
        seen = "fInStep=" + std::to_string(fInStep) + " items=" + std::to_string(items.count);
    }
    void msg_BackRunWhile(TCS_ID, uint32_t, uint32_t num_ranges, ADDRESS_RANGE* ranges, uint8_t stop_in_callee,
                          uint8_t stop_at_range_start, uint32_t*) override {
        seen = "num=" + std::to_string(num_ranges) + " ranges=";
        if (!ranges) seen += "null";
        for (uint32_t i = 0; ranges && i < num_ranges; ++i) {
            seen += hex_address(ranges[i].start) + "-" + hex_address(ranges[i].end) + ";";
        }
        seen += " flags=" + std::to_string(stop_in_callee) + std::to_string(stop_at_range_start);
    }
    void msg_ControlSessionMode(uint32_t, uint32_t, const char* password, const char* newpassword,
                                const char* username, uint32_t*, uint32_t* mode) override {
        seen = text_or_null(password) + " " + text_or_null(newpassword) + " " + text_or_null(username);
        *mode = 2;
    }
    void msg_GetConnectionErrors(TCS_ENTITY_ARRAY& korva_entity_array, uint32_t* result,
                                 char** error_strings) override {
        seen = "entities=" + std::to_string(korva_entity_array.count);
        *result = korva_entity_array.count;
        *error_strings = gen_strdup("none");
    }
    void msg_GetRemoteSymbol(const char* name, uint32_t* result, gadr_t* val) override {
        seen = "name=" + text_or_null(name) + " slot=" + hex_address(*val);
        *result = 1;
        gadr_from_u64(val, 0x123456789aull);
    }

    std::string seen;
};

// Body words of a TCS_ID and of an address ("{}" fields), low word first.
void put_body(StpPeerFields& f, const char* name, std::initializer_list<uint32_t> body) {
    const int32_t mark = f.beginRecord(name);
    for (uint32_t w : body) f.message()->bytes.putU32(w);
    f.end(mark);
}

void put_thread(StpPeerFields& f, uint32_t pid) { put_body(f, "tcs_id", {pid, 0, TCS_ENTITY_TYPE_THREAD, 0}); }

// BackRunWhile's count field, then its range array as the list tag 22
// with the number of elements and one tag-23 record per element.
void put_ranges(StpPeerFields& f, uint32_t num_ranges, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
    f.putInt32("num_ranges", static_cast<int32_t>(num_ranges));
    f.message()->putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(ranges.size()));
    for (const auto& [start, end] : ranges) {
        const int32_t mark = f.beginElement();
        put_body(f, "start", {start, 0});
        put_body(f, "end", {end, 0});
        f.end(mark);
    }
}

using DBServ1Dispatch = ProbeDispatch<DBServ1Link, ProbeTarget>;

const uint32_t kReply = STP_FLAG_REPLY_WANTED;

TEST_F(DBServ1Dispatch, RequestFieldsReachTheHandlerAndBothLinesAreLogged) {
    const std::vector<DispatchCase> cases = {
        // Every field present; the front end lacks the first dictionary
        // name, so all its ids differ from the target's.
        {__LINE__, "RFU", "ReadBlock", kReply,
         [](StpPeerFields& f) {
             f.putInt32("pid", 7);
             put_thread(f, 0x1f);
             f.putInt32("space", 2);
             put_body(f, "start", {0x1000, 0x1});
             f.putInt32("count", 4);
             f.putInt8("size", 1);
             const int32_t mark = f.beginRecord("info");
             f.putInt8("speculative", 5);
             f.end(mark);
         },
         "pid=7 id=1f/9 space=2 start=1:1000 count=4 size=1 spec=1 slot=null",
         "RECV: ReadBlock: pid:0x7, tcs_id:(0x0000001f, Thread), space:0x2, start:0000000100001000, count:0x4, "
         "size:0x1, info:{speculative:0x1}",
         "REPLY: ReadBlock: result:0x8, error_message:\"partial\", data:{count:0x2 data:0xaa, 0xbb, }"},
        // Nothing sent: zeros, an invalid id, address 0 (not the invalid
        // address), a null reply text logged as two quotes.
        {__LINE__, "", "ReadBlock", kReply, [](StpPeerFields&) {},
         "pid=0 id=0/0 space=0 start=0:0 count=0 size=0 spec=0 slot=null",
         "RECV: ReadBlock: pid:0x0, tcs_id:(Root node/INVALID ENTITY), space:0x0, start:0000000000000000, "
         "count:0x0, size:0x0, info:{speculative:0x0}",
         "REPLY: ReadBlock: result:0x0, error_message:\"\", data:{count:0x0 data:}"},
        // A name the front end never declared reads as absent, even when a
        // field with the target's own id for it is in the message.
        {__LINE__, "space", "ReadBlock", kReply,
         [](StpPeerFields& f) {
             f.putInt32("pid", 7);
             f.message()->putInt32(DBServ1_F_space, 99);
         },
         "pid=7 id=0/0 space=0 start=0:0 count=0 size=0 spec=0 slot=null",
         "RECV: ReadBlock: pid:0x7, tcs_id:(Root node/INVALID ENTITY), space:0x0, start:0000000000000000, "
         "count:0x0, size:0x0, info:{speculative:0x0}",
         "REPLY: ReadBlock: result:0x8, error_message:\"partial\", data:{count:0x2 data:0xaa, 0xbb, }"},
        // ReadMemory takes `info` from the request; the reply never has it.
        {__LINE__, "", "ReadMemory", kReply,
         [](StpPeerFields& f) {
             put_body(f, "addr", {0x40, 0});
             const int32_t mark = f.beginRecord("info");
             f.putInt8("speculative", 1);
             f.end(mark);
         },
         "addr=0:40 size=0 spec=1",
         "RECV: ReadMemory: pid:0x0, tcs_id:(Root node/INVALID ENTITY), space:0x0, addr:0000000000000040, "
         "value:MVALUE, info:{speculative:0x1}",
         "REPLY: ReadMemory: result:0x1, error_message:\"\", rvalue:beef"},
        // Texts: absent gives null, empty gives "", both logged as "".
        {__LINE__, "", "DirectCommand", kReply, [](StpPeerFields&) {}, "command=null",
         "RECV: DirectCommand: pid:0x0, tcs_id:(Root node/INVALID ENTITY), command:\"\"",
         "REPLY: DirectCommand: result:0x3, response:\"done\""},
        {__LINE__, "", "DirectCommand", kReply, [](StpPeerFields& f) { f.putString("command", ""); }, "command=\"\"",
         "RECV: DirectCommand: pid:0x0, tcs_id:(Root node/INVALID ENTITY), command:\"\"",
         "REPLY: DirectCommand: result:0x3, response:\"done\""},
        // No reply wanted: the handler runs, nothing is written or logged,
        // and the text it handed back is released all the same.
        {__LINE__, "", "DirectCommand", 0, [](StpPeerFields& f) { f.putString("command", "go"); },
         "command=\"go\"", "RECV: DirectCommand: pid:0x0, tcs_id:(Root node/INVALID ENTITY), command:\"go\"",
         nullptr},
        // A bool field reaches its handler as 0 or 1; others as sent.
        {__LINE__, "", "BackRun", kReply, [](StpPeerFields& f) { f.putInt8("fInStep", 0x80); }, "fInStep=1",
         "RECV: BackRun: tcs_id:(Root node/INVALID ENTITY), fInStep:0x1", "REPLY: BackRun: result:0x0"},
        {__LINE__, "", "Resume", kReply,
         [](StpPeerFields& f) {
             f.putInt8("fInStep", 0x80);
             const int32_t mark = f.beginRecord("items");
             f.putListCount("count", 1);
             const int32_t element = f.beginElement();
             f.putInt32("space", 3);
             f.end(element);
             f.end(mark);
         },
         "fInStep=128 items=1",
         "RECV: Resume: pid:0x0, space:0x0, addr:0000000000000000, fInStep:0x80, type:0x0, "
         "items:{count:0x1 data:{tcs_id:(Root node/INVALID ENTITY) space:0x3 addr:0000000000000000 "
         "doing_source_step:0x0}, }",
         "REPLY: Resume: result:0x0"},
        // The top-level range array: elements logged each with ", ", then
        // the separator of the next field.
        {__LINE__, "", "BackRunWhile", kReply,
         [](StpPeerFields& f) {
             put_thread(f, 6);
             f.putInt32("relative_target_depth", 1);
             put_ranges(f, 2, {{0x100, 0x1ff}, {0x300, 0x3ff}});
             f.putInt8("stop_in_callee", 2);
             f.putInt8("stop_at_range_start", 0);
         },
         "num=2 ranges=0:100-0:1ff;0:300-0:3ff; flags=10",
         "RECV: BackRunWhile: tcs_id:(0x00000006, Thread), relative_target_depth:0x1, num_ranges:0x2, "
         "ranges:{start:0000000000000100 end:00000000000001ff}, {start:0000000000000300 end:00000000000003ff}, , "
         "stop_in_callee:0x1, stop_at_range_start:0x0",
         "REPLY: BackRunWhile: result:0x0"},
        // Fields left out before the array do not disturb its elements.
        {__LINE__, "", "BackRunWhile", kReply, [](StpPeerFields& f) { put_ranges(f, 2, {{0x1, 0x2}, {0x3, 0x4}}); },
         "num=2 ranges=0:1-0:2;0:3-0:4; flags=00",
         "RECV: BackRunWhile: tcs_id:(Root node/INVALID ENTITY), relative_target_depth:0x0, num_ranges:0x2, "
         "ranges:{start:0000000000000001 end:0000000000000002}, {start:0000000000000003 end:0000000000000004}, , "
         "stop_in_callee:0x0, stop_at_range_start:0x0",
         "REPLY: BackRunWhile: result:0x0"},
        {__LINE__, "", "BackRunWhile", kReply, [](StpPeerFields& f) { put_ranges(f, 0, {}); },
         "num=0 ranges=null flags=00",
         "RECV: BackRunWhile: tcs_id:(Root node/INVALID ENTITY), relative_target_depth:0x0, num_ranges:0x0, "
         "ranges:, stop_in_callee:0x0, stop_at_range_start:0x0",
         "REPLY: BackRunWhile: result:0x0"},
        // A count that promises more ranges than the array holds: the
        // handler is told only of the elements there are.
        {__LINE__, "", "BackRunWhile", kReply,
         [](StpPeerFields& f) {
             put_ranges(f, 5, {{0x10, 0x20}});
         },
         "num=1 ranges=0:10-0:20; flags=00",
         "RECV: BackRunWhile: tcs_id:(Root node/INVALID ENTITY), relative_target_depth:0x0, num_ranges:0x5, "
         "ranges:{start:0000000000000010 end:0000000000000020}, , stop_in_callee:0x0, stop_at_range_start:0x0",
         "REPLY: BackRunWhile: result:0x0"},
        // Passwords reach the handler but not the log.
        {__LINE__, "", "ControlSessionMode", kReply,
         [](StpPeerFields& f) {
             f.putInt32("type", 1);
             f.putString("password", "s3cret");
             f.putString("newpassword", "n3w");
             f.putString("username", "bob");
         },
         "\"s3cret\" \"n3w\" \"bob\"",
         "RECV: ControlSessionMode: type:0x1, flags:0x0, password:<hidden>, newpassword:<hidden>, "
         "username:\"bob\"",
         "REPLY: ControlSessionMode: result:0x0, mode:0x2"},
        // A reply address slot starts invalid.
        {__LINE__, "", "GetRemoteSymbol", kReply, [](StpPeerFields& f) { f.putString("name", "main"); },
         "name=\"main\" slot=ffffffff:ffffffff", "RECV: GetRemoteSymbol: name:\"main\"",
         "REPLY: GetRemoteSymbol: result:0x1, val:000000123456789a"},
        // Sides without fields log their prefix alone; a one-way message
        // logs no reply line even when a reply is asked for.
        {__LINE__, "", "AbortCommand", kReply, [](StpPeerFields&) {}, "", "RECV: AbortCommand: ",
         "REPLY: AbortCommand: "},
        {__LINE__, "", "HostDidSysCall", kReply, [](StpPeerFields& f) { f.putInt64("ret64", 0x100000002ll); }, "",
         "RECV: HostDidSysCall: pid:0x0, tcs_id:(Root node/INVALID ENTITY), ret:0x0, ret64:0x100000002, err:0x0",
         "REPLY: HostDidSysCall: "},
        {__LINE__, "", "UserVisibleHalt", kReply, [](StpPeerFields& f) { put_thread(f, 3); }, "",
         "RECV: UserVisibleHalt: tcs_id:(0x00000003, Thread)", nullptr},
    };
    expect_dispatched(*this, cases, "DBServ1[1,2]::msg_");
}

TEST_F(DBServ1Dispatch, ReplyFieldsGoOutUnderTheTargetsIdsInSignatureOrder) {
    begin();
    std::unique_ptr<STPMessage> reply = exchange("ReadBlock", kReply, [](StpPeerFields& f) {
        f.putInt32("pid", 9);
        const int32_t mark = f.beginRecord("info");
        f.putInt8("speculative", 1);
        f.end(mark);
    });
    ASSERT_NE(reply, nullptr);
    StpPeerFields fields(peer.get(), reply.get());
    EXPECT_EQ(fields.getInt32("result"), 10);
    EXPECT_EQ(fields.getString("error_message"), "partial");
    const uint64_t saved = fields.enter("data");
    EXPECT_EQ(fields.getInt32("count"), 2);
    int32_t n = 0;
    auto* bytes = static_cast<uint8_t*>(reply->getArrayAlloc(peer->remoteFieldId("data"), &n, 1));
    ASSERT_EQ(n, 2);
    EXPECT_EQ(bytes[0], 0xaa);
    EXPECT_EQ(bytes[1], 0xbb);
    gen_free_hook(bytes);
    fields.leave(saved);
    EXPECT_FALSE(fields.has("info"));
    EXPECT_FALSE(fields.has("speculative"));
}

// A ReadBlock handler that fills `count` of `count + spare` bytes, taken
// from the reply itself (reserveReplyBytes) or from a block of its own.
class BlockTarget : public RecordingTarget {
public:
    void msg_ReadBlock(uint32_t, TCS_ID, uint32_t, gadr_t, uint32_t count, uint8_t, uint32_t* result,
                       char** error_message, U8_ARRAY* data, READ_BLOCK_INFO) override {
        const uint64_t room = uint64_t{count} + spare;
        data->data = inPlace ? reserveReplyBytes(room)
                             : static_cast<uint8_t*>(room ? gen_malloc_hook(room, 1) : nullptr);
        for (uint64_t i = 0; i < room; ++i) data->data[i] = static_cast<uint8_t>(i * 7 + 3);
        data->count = count;
        *result = 1;
        if (error) *error_message = gen_strdup(error);
    }
    // Keeps what it was given, then changes it where it lies (as a write
    // that swaps the block into the target's byte order does).
    void msg_WriteBlock(uint32_t, TCS_ID, uint32_t, gadr_t, uint32_t, uint8_t, U8_ARRAY buf, uint32_t* result,
                        char**) override {
        written.assign(buf.data, buf.data + buf.count);
        for (uint32_t i = 0; i < buf.count; ++i) buf.data[i] = 0;
        *result = 1;
    }
    bool inPlace = false;
    uint32_t spare = 0;
    const char* error = nullptr;
    std::string seen;
    std::vector<uint8_t> written;
};

using DBServ1BlockDispatch = ProbeDispatch<DBServ1Link, BlockTarget>;

// A block written straight into the reply goes out, and is logged, byte
// for byte as the same block handed back in a block of its own: empty,
// small and large blocks, one filled short of its room, one behind an
// error text (which moves it out of the reply first), and a request that
// wants no reply (the handler then gets a block of its own).
TEST_F(DBServ1BlockDispatch, ABlockWrittenIntoTheReplyGoesOutAsOneOfItsOwn) {
    struct Case {
        int line;
        uint32_t count;
        uint32_t spare;
        const char* error;
        uint32_t flags;
    };
    const Case cases[] = {
        {__LINE__, 0, 0, nullptr, kReply},     {__LINE__, 4, 0, nullptr, kReply},
        {__LINE__, 65536, 0, nullptr, kReply}, {__LINE__, 5, 3, nullptr, kReply},
        {__LINE__, 300, 0, "partial", kReply}, {__LINE__, 16, 0, nullptr, 0},
    };
    begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::vector<uint8_t>> bodies;
        std::vector<std::vector<std::string>> lines;
        std::unique_ptr<STPMessage> placed;
        for (bool inPlace : {false, true}) {
            probe->inPlace = inPlace;
            probe->spare = c.spare;
            probe->error = c.error;
            TraceHooks hooks;
            std::unique_ptr<STPMessage> reply =
                exchange("ReadBlock", c.flags, [&](StpPeerFields& f) { f.putInt32("count", static_cast<int32_t>(c.count)); });
            if (c.flags & kReply) {
                ASSERT_NE(reply, nullptr);
                bodies.emplace_back(reply->packetData() + reply->headerLength, reply->packetData() + reply->packetLength());
            }
            lines.push_back(trace_entries("log "));
            placed = std::move(reply);
        }
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], lines[0]);
        if (c.flags & kReply) {
            ASSERT_EQ(bodies.size(), 2u);
            EXPECT_EQ(bodies[1], bodies[0]);
            // And it is the handler's block.
            StpPeerFields fields(peer.get(), placed.get());
            const uint64_t saved = fields.enter("data");
            int32_t n = 0;
            auto* got = static_cast<uint8_t*>(placed->getArrayAlloc(peer->remoteFieldId("data"), &n, 1));
            ASSERT_EQ(n, static_cast<int32_t>(c.count));
            for (int32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7 + 3)) << i;
            gen_free_hook(got);
            fields.leave(saved);
        }
    }
}

// WriteBlock's handler gets the block the front end sent, whole and
// read where it lies in the message: large, empty, and under a record
// count that says more than the array holds (the array's bytes count).
TEST_F(DBServ1BlockDispatch, AWrittenBlockReachesTheHandlerWhole) {
    struct Case {
        int line;
        uint32_t sent;
        int32_t announced;
    };
    const Case cases[] = {{__LINE__, 65536, 65536}, {__LINE__, 0, 0}, {__LINE__, 5, 5}, {__LINE__, 3, 9}};
    begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<uint8_t> block(c.sent);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 5 + 1);
        probe->written.assign(1, 0xee);
        std::unique_ptr<STPMessage> reply = exchange("WriteBlock", kReply, [&](StpPeerFields& f) {
            const int32_t mark = f.beginRecord("buf");
            f.putInt32("count", c.announced);
            f.putBytes("data", block.data(), static_cast<int32_t>(c.sent), 1);
            f.end(mark);
        });
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(probe->written, block);
    }
}

TEST_F(DBServ1Dispatch, EntityArrayRequestIsHandedOverAndReleased) {
    begin();
    std::unique_ptr<STPMessage> reply = exchange("GetConnectionErrors", kReply, [](StpPeerFields& f) {
        TCS_ENTITY_ARRAY array;
        TCS_ENTITY entity;
        entity.tcs_id = TCS_ID::threadId(4);
        array.append(entity);
        array.append(entity);
        // The front end knows the whole dictionary: its ids are the target's.
        const int32_t mark = f.beginRecord("korva_entity_array");
        tcs_entity_array_write(array, *f.message());
        f.end(mark);
    });
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(probe->seen, "entities=2");
    StpPeerFields fields(peer.get(), reply.get());
    EXPECT_EQ(fields.getInt32("result"), 2);
    EXPECT_EQ(fields.getString("error_strings"), "none");
}

TEST_F(DBServ1Dispatch, UnknownIdsAreLoggedOnceAndAnsweredWithoutFields) {
    begin();
    TraceHooks hooks;
    for (int32_t id : {93, 1000, -5}) {
        SCOPED_TRACE(id);
        SpecTrace::entries().clear();
        const int32_t serial = peer->sendWithId(id, STP_TYPE_BINARY, kReply, "", [](StpPeerFields& f) {
            f.putInt32("pid", 1);
        });
        ASSERT_NE(serial, 0);
        std::unique_ptr<STPMessage> reply = serviceForReply(serial);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->findField(0), 0u);
        EXPECT_LE(reply->bodyLength, 4);
        EXPECT_EQ(trace_entries("log "), std::vector<std::string>{
                                             "log RECV: DBServ1_target_Impl: Received unknown message ID: " +
                                             std::to_string(id)});
        EXPECT_TRUE(trace_entries("enter ").empty());
    }
    EXPECT_TRUE(endpoint->calls.empty());
}

}  // namespace

namespace {

// A handler that asks the front end something while it handles a message.
class AskingTarget : public ProbeTarget {
public:
    void msg_DirectCommand(uint32_t, TCS_ID, const char*, uint32_t* result, char** response) override {
        uint32_t val = 0;
        STPStatus status;
        send_GetExpVal("depth", &val, result, nullptr, &status);
        *response = gen_strdup(status.ok() ? "asked" : status.message);
    }
};

TEST_F(DBServ1Dispatch, MessageHandledDuringAHandlersWaitNestsItsScope) {
    probe = new AskingTarget();
    start(peerVocabulary(), probe);
    // Before answering, the front end sends another request, which the
    // target handles inside its wait for the answer.
    StpTestPeer* far = peer.get();
    peer->onMessage("GetExpVal", [far](StpPeerFields&, StpPeerFields* reply) {
        far->send("BackRun", 0, [](StpPeerFields& f) { f.putInt8("fInStep", 1); });
        reply->putInt32("result", 7);
    });
    negotiateBoth();
    TraceHooks hooks;
    std::unique_ptr<STPMessage> reply = exchange("DirectCommand", kReply, [](StpPeerFields&) {});
    ASSERT_NE(reply, nullptr);
    StpPeerFields fields(peer.get(), reply.get());
    EXPECT_EQ(fields.getString("response"), "asked");
    EXPECT_EQ(fields.getInt32("result"), 7);
    EXPECT_EQ(probe->seen, "fInStep=1");
    std::vector<std::string> scopes;
    for (const std::string& e : SpecTrace::entries()) {
        if (e.rfind("enter ", 0) == 0 || e == "leave") scopes.push_back(e);
    }
    EXPECT_EQ(scopes, (std::vector<std::string>{"enter DBServ1[1,2]::msg_DirectCommand",
                                                "enter DBServ1[1,2]::send_GetExpVal", "enter DBServ1[1,2]::msg_BackRun",
                                                "leave", "leave", "leave"}));
}

}  // namespace
