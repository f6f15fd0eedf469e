#include "protocols/DBServ1_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbserv1_wire_util.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "support/capture_stderr.h"

namespace {

uint32_t* u32s(std::initializer_list<uint32_t> vs) {
    auto* p = static_cast<uint32_t*>(gen_calloc_hook(vs.size(), sizeof(uint32_t)));
    std::copy(vs.begin(), vs.end(), p);
    return p;
}

TEST(RecordLogTest, TextFormsOfTheFamily) {
    U32_ARRAY two{2, u32s({1, 2})};
    EXPECT_EQ(log_of(two, u32_array_log), "{count:0x2 data:0x1, 0x2, }");
    u32_array_destroy(&two);
    U32_ARRAY none;
    u32_array_init(&none);
    EXPECT_EQ(log_of(none, u32_array_log), "{count:0x0 data:}");

    STRING_LIST strings{2, static_cast<char**>(gen_calloc_hook(2, sizeof(char*)))};
    strings.data[0] = gen_strdup("a");
    EXPECT_EQ(log_of(strings, string_list_log), "{count:0x2 data:\"a\", \"\", }");
    string_list_destroy(&strings);

    REGISTER_LIST regs{1, static_cast<REGISTER_INFO*>(gen_calloc_hook(1, sizeof(REGISTER_INFO)))};
    regs.data[0].name = gen_strdup("r0");
    regs.data[0].size = 32;
    EXPECT_EQ(log_of(regs, register_list_log),
              "{count:0x1 data:{name:\"r0\" korva_num:0x0 korva_num_2:0x0 size:0x20 flags:0x0}, }");
    register_list_destroy(&regs);

    // A counted array that is not the last member keeps its own ", ".
    TYPED_BYTE_ARRAY typed{1, static_cast<uint8_t*>(gen_calloc_hook(1, 1)), 1, 0};
    typed.data[0] = 5;
    EXPECT_EQ(log_of(typed, typed_byte_array_log), "{count:0x1 data:0x5,  element_size:0x1 element_endianness:0x0}");
    typed_byte_array_destroy(&typed);
}

TEST(RecordLogTest, SignedAndDecimalMembers) {
    TASK_INFO task;
    task_info_init(&task);
    task.name[0] = static_cast<char>(0x80);
    task.name[1] = 'A';
    task.tid_tcs_id_type = 0xFFFFFFFF;
    task.stack_used = 0x100000002ull;
    std::string text = log_of(task, task_info_log);
    EXPECT_EQ(text.rfind("{name:0xffffff80, 0x41, 0x0, ", 0), 0u) << text;
    EXPECT_NE(text.find(" tid_tcs_id_type:-1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" stack_used:0000000100000002 "), std::string::npos) << text;
    task_info_destroy(&task);

    // Elsewhere one-byte members are unsigned.
    PROCESS_INFO info;
    process_info_init(&info);
    info.type = 0x80;
    text = log_of(info, process_info_log);
    EXPECT_NE(text.find(" type:0x80 "), std::string::npos) << text;
    process_info_destroy(&info);

    CACHE_MATCH match{static_cast<uint32_t>(-2), 1, 2, 3};
    EXPECT_EQ(log_of(match, cache_match_log), "{cache:-2 result:0x1 set:0x2 way:0x3}");
}

TEST(RecordWireTest, GoldenBytesOfArraysAndStrings) {
    auto m = new_binary();
    TCS_ID_ARRAY ids{2, static_cast<TCS_ID*>(gen_calloc_hook(2, sizeof(TCS_ID)))};
    ids.data[0] = TCS_ID::threadId(31);
    ids.data[1].number = 2;
    ids.data[1].type = TCS_ENTITY_TYPE_CPU;
    ids.data[1].uniquifier = 3;
    tcs_id_array_write(ids, *m);
    EXPECT_EQ(fields_of(*m), cat({i32_field(DBServ1_F_count, 2), i32_field(STP_FIELD_ID_LIST_COUNT, 2),
                                  rec_field(STP_FIELD_ID_LIST_ELEMENT, id_body(31, 9)),
                                  rec_field(STP_FIELD_ID_LIST_ELEMENT, id_body(2, 6, 3))}));
    EXPECT_EQ(log_of(ids, tcs_id_array_log),
              "{count:0x2 data:(0x0000001f, Thread), (0x00000002, CPU, uniquifier: 3), }");
    tcs_id_array_destroy(&ids);

    auto s = new_binary();
    STRING_LIST list{3, static_cast<char**>(gen_calloc_hook(3, sizeof(char*)))};
    list.data[0] = gen_strdup("ab");
    list.data[2] = gen_strdup("");
    string_list_write(list, *s);
    EXPECT_EQ(fields_of(*s), cat({i32_field(DBServ1_F_count, 3), i32_field(STP_FIELD_ID_LIST_COUNT, 3),
                                  str_field(STP_FIELD_ID_LIST_ELEMENT, "ab"),
                                  str_field(STP_FIELD_ID_LIST_ELEMENT, nullptr),
                                  str_field(STP_FIELD_ID_LIST_ELEMENT, "")}));
    string_list_destroy(&list);

    // An empty record array: count 0, field 22 = 0, no element.
    auto e = new_binary();
    REGISTER_LIST empty;
    register_list_init(&empty);
    register_list_write(empty, *e);
    EXPECT_EQ(fields_of(*e), cat({i32_field(DBServ1_F_count, 0), i32_field(STP_FIELD_ID_LIST_COUNT, 0)}));

    // A counted integer array of count 0 is one array field with count word 0.
    auto u = new_binary();
    U8_ARRAY bytes;
    u8_array_init(&bytes);
    u8_array_write(bytes, *u);
    EXPECT_EQ(fields_of(*u), cat({i32_field(DBServ1_F_count, 0), words({tag(DBServ1_F_data, STP_FIELD_ARRAY), 4, 0})}));
}

TEST(RecordWireTest, RoundTripKeepsNullAndEmptyStringsAndNormalisesBools) {
    auto m = new_binary();
    STRING_LIST list{2, static_cast<char**>(gen_calloc_hook(2, sizeof(char*)))};
    list.data[1] = gen_strdup("");
    string_list_write(list, *m);
    string_list_destroy(&list);
    // A bool member that arrives as the byte 2.
    m->putInt8(DBServ1_F_speculative, 2);
    auto in = receive(*m);

    STRING_LIST back;
    string_list_read(&back, *in, nullptr);
    ASSERT_EQ(back.count, 2u);
    EXPECT_EQ(back.data[0], nullptr);
    ASSERT_NE(back.data[1], nullptr);
    EXPECT_STREQ(back.data[1], "");
    EXPECT_EQ(log_of(back, string_list_log), "{count:0x2 data:\"\", \"\", }");
    string_list_destroy(&back);

    READ_MEMORY_INFO info;
    read_memory_info_read(&info, *in, nullptr);
    EXPECT_TRUE(info.speculative);
    EXPECT_EQ(log_of(info, read_memory_info_log), "{speculative:0x1}");
}

TEST(RecordWireTest, NestedRecordsAndCustomMembersRoundTrip) {
    auto m = new_binary(STP_FLAG_LOW_WORD_FIRST);
    MEMORY_REGION_LIST regions{1, static_cast<MEMORY_REGION*>(gen_calloc_hook(1, sizeof(MEMORY_REGION)))};
    memory_region_init(&regions.data[0]);
    regions.data[0].start = 0x100000000ull;
    regions.data[0].end = 0x1FFFFFFFFull;
    regions.data[0].adrspace_id.number = 1;
    regions.data[0].adrspace_id.type = TCS_ENTITY_TYPE_ADDRESS_SPACE;
    regions.data[0].is_ram = true;
    memory_region_list_write(regions, *m);
    TLB_INFO tlb;
    tlb_info_init(&tlb);
    tlb.ways = 4;
    tlb.ptag.fields = 1;
    tlb.ptag.entries = static_cast<TAG_FIELD*>(gen_calloc_hook(1, sizeof(TAG_FIELD)));
    tlb.ptag.entries[0].msb = 7;
    tlb.ptag.entries[0].name = gen_strdup("pfn");
    tlb_info_write(tlb, *m);
    auto in = receive(*m);

    MEMORY_REGION_LIST back;
    memory_region_list_read(&back, *in, nullptr);
    ASSERT_EQ(back.count, 1u);
    EXPECT_EQ(back.data[0].start, 0x100000000ull);
    EXPECT_EQ(back.data[0].end, 0x1FFFFFFFFull);
    EXPECT_EQ(back.data[0].adrspace_id, regions.data[0].adrspace_id);
    EXPECT_TRUE(back.data[0].is_ram);
    EXPECT_FALSE(back.data[0].read_enabled);
    EXPECT_EQ(log_of(back, memory_region_list_log), log_of(regions, memory_region_list_log));
    EXPECT_EQ(log_of(back, memory_region_list_log),
              "{count:0x1 data:{start:0000000100000000 end:00000001ffffffff physical_known:0x0 "
              "physical:0000000000000000 adrspace_id:(0x00000001, Address Space) is_ram:0x1 read_enabled:0x0 "
              "write_enabled:0x0 exec_enabled:0x0 memory_pool:0x0}, }");
    TLB_INFO tlb_back;
    tlb_info_read(&tlb_back, *in, nullptr);
    EXPECT_EQ(log_of(tlb_back, tlb_info_log), log_of(tlb, tlb_info_log));
    EXPECT_EQ(tlb_back.ways, 4u);
    tlb_info_destroy(&tlb_back);
    tlb_info_destroy(&tlb);
    memory_region_list_destroy(&back);
    memory_region_list_destroy(&regions);
}

TEST(RecordWireTest, SixtyFourBitArraysRoundTripInBothWordOrders) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(STP_FLAG_LOW_WORD_FIRST)}) {
        SCOPED_TRACE(flags);
        auto m = new_binary(flags);
        U64_ARRAY addrs{2, static_cast<uint64_t*>(gen_calloc_hook(2, sizeof(uint64_t)))};
        addrs.data[0] = 1ull << 40;
        addrs.data[1] = 0x1234;
        u64_array_write(addrs, *m);
        auto in = receive(*m);
        U64_ARRAY back;
        u64_array_read(&back, *in, nullptr);
        ASSERT_EQ(back.count, 2u);
        EXPECT_EQ(back.data[0], 1ull << 40);
        EXPECT_EQ(back.data[1], 0x1234u);
        EXPECT_EQ(log_of(back, u64_array_log), "{count:0x2 data:0x10000000000, 0x1234, }");
        u64_array_destroy(&back);
        u64_array_destroy(&addrs);
    }
}

// Counts from the peer never size storage beyond what the message holds,
// and after a read every count member equals the elements it allocated.
TEST(RecordReadTest, CountMembersMatchTheElementsRead) {
    struct Case {
        int line;
        Bytes fields;
        uint32_t count;     // count member after the read
        bool has_storage;
    };
    const Bytes reg = rec_field(STP_FIELD_ID_LIST_ELEMENT, str_field(DBServ1_F_name, "r1"));
    const Case cases[] = {
        // Count member and field 22 agree.
        {__LINE__, cat({i32_field(DBServ1_F_count, 2), i32_field(STP_FIELD_ID_LIST_COUNT, 2), reg, reg}), 2, true},
        // The count member claims more than field 22: field 22 decides.
        {__LINE__, cat({i32_field(DBServ1_F_count, 9), i32_field(STP_FIELD_ID_LIST_COUNT, 1), reg}), 1, true},
        // Field 22 announces more elements than follow: the missing ones
        // read as empty records.
        {__LINE__, cat({i32_field(DBServ1_F_count, 3), i32_field(STP_FIELD_ID_LIST_COUNT, 3), reg}), 3, true},
        // A huge field 22 is bounded by the words left in the message.
        {__LINE__, cat({i32_field(DBServ1_F_count, 0x7FFFFFFF), i32_field(STP_FIELD_ID_LIST_COUNT, 0x7FFFFFFF), reg}),
         static_cast<uint32_t>(reg.size() / 4), true},
        // Negative or absent field 22: no storage.
        {__LINE__, cat({i32_field(DBServ1_F_count, 4), i32_field(STP_FIELD_ID_LIST_COUNT, 0xFFFFFFFF), reg}), 0,
         false},
        {__LINE__, i32_field(DBServ1_F_count, 4), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto in = received_body(c.fields);
        REGISTER_LIST list;
        register_list_read(&list, *in, nullptr);
        EXPECT_EQ(list.count, c.count);
        EXPECT_EQ(list.data != nullptr, c.has_storage);
        if (c.has_storage) {
            EXPECT_STREQ(list.data[0].name, "r1");
        }
        // Log and destroy walk the count member over real elements only.
        log_of(list, register_list_log);
        register_list_destroy(&list);
    }

    // A counted integer array whose count member disagrees with the array.
    auto m = new_binary();
    uint32_t values[3] = {7, 8, 9};
    m->putInt32(DBServ1_F_count, 100);
    m->putBytes(DBServ1_F_data, values, 3, 4);
    auto in = receive(*m);
    U32_ARRAY arr;
    u32_array_read(&arr, *in, nullptr);
    ASSERT_EQ(arr.count, 3u);
    EXPECT_EQ(arr.data[2], 9u);
    u32_array_destroy(&arr);
}

// A byte block read where it lies in the reply answers what the copying
// read answers, never a byte outside the message: a count (member or
// array word) beyond the bytes held gives the bytes held, and a field
// that claims to run past the body stops at its end. A peer that stored
// wider elements gets the converted copy. The field after it is still
// found.
TEST(RecordReadTest, ByteBlockViewedInPlaceMatchesTheCopy) {
    struct Case {
        int line;
        uint32_t flags;
        Bytes fields;
        bool inPlace;
        Bytes want;
    };
    const uint32_t arr = tag(DBServ1_F_data, STP_FIELD_ARRAY);
    const Bytes after = i32_field(DBServ1_F_result, 9);
    const Case cases[] = {
        {__LINE__, 0, cat({i32_field(DBServ1_F_count, 3), words({arr, 7, 3}), Bytes{1, 2, 3, 0}, after}), true,
         Bytes{1, 2, 3}},
        // Both counts claim more than the three bytes held.
        {__LINE__, 0, cat({i32_field(DBServ1_F_count, 9), words({arr, 7, 9}), Bytes{1, 2, 3, 0}, after}), true,
         Bytes{1, 2, 3}},
        // The largest count word.
        {__LINE__, 0, cat({i32_field(DBServ1_F_count, 0xFFFFFFFF), words({arr, 7, 0xFFFFFFFF}), Bytes{1, 2, 3, 0}, after}),
         true, Bytes{1, 2, 3}},
        {__LINE__, 0, cat({i32_field(DBServ1_F_count, 0), words({arr, 4, 0}), after}), true, Bytes{}},
        // No array field at all.
        {__LINE__, 0, cat({i32_field(DBServ1_F_count, 5), after}), true, Bytes{}},
        // The field's length runs past the end of the body (the last field).
        {__LINE__, 0, cat({i32_field(DBServ1_F_count, 4), words({arr, 0x1000, 0x1000}), Bytes{1, 2, 3, 4}}), true,
         Bytes{1, 2, 3, 4}},
        // A low-word-first peer puts the element size after the count.
        {__LINE__, STP_FLAG_LOW_WORD_FIRST,
         cat({i32_field(DBServ1_F_count, 3), words({arr, 8, 3}), Bytes{1, 1, 2, 3}, after}), true, Bytes{1, 2, 3}},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST,
         cat({i32_field(DBServ1_F_count, 2), words({arr, 10, 2}), Bytes{2, 0, 1, 0, 2, 0, 0, 0}, after}), false,
         Bytes{1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto viewed = received_body(c.fields, c.flags);
        U8_ARRAY view;
        u8_array_init(&view);
        ASSERT_EQ(u8_array_view(&view, *viewed, nullptr), c.inPlace);
        EXPECT_EQ(Bytes(view.data, view.data + view.count), c.want);
        EXPECT_EQ(view.data == nullptr, c.want.empty());
        if (c.inPlace && view.data) {
            EXPECT_GE(view.data, viewed->bytes.begin + viewed->headerLength);
            EXPECT_LE(view.data + view.count, viewed->bytes.begin + viewed->packetLength());
        }
        const bool hasAfter = c.fields.size() >= after.size() &&
                              std::equal(after.begin(), after.end(), c.fields.end() - static_cast<long>(after.size()));
        EXPECT_EQ(viewed->getInt32(DBServ1_F_result), hasAfter ? 9 : 0);

        auto copied = received_body(c.fields, c.flags);
        U8_ARRAY copy;
        u8_array_read(&copy, *copied, nullptr);
        EXPECT_EQ(log_of(view, u8_array_log), log_of(copy, u8_array_log));
        u8_array_destroy(&copy);
        if (!c.inPlace) u8_array_destroy(&view);
    }
}

// A peer may leave out a member's field (an older peer, or one that has no
// value for it): the member reads as 0 or empty, and the members after it,
// the list elements above all, are still each read from their own field.
TEST(RecordReadTest, LeftOutMemberKeepsTheListAfterItInPlace) {
    const int32_t all[] = {DBServ1_F_type, DBServ1_F_opt, DBServ1_F_numInt, DBServ1_F_iArgs, DBServ1_F_numStr};
    struct Case {
        int line;
        int32_t omitted;  // -1: every field sent
    };
    const Case cases[] = {
        {__LINE__, -1},
        {__LINE__, DBServ1_F_type},
        {__LINE__, DBServ1_F_opt},
        {__LINE__, DBServ1_F_numInt},
        {__LINE__, DBServ1_F_iArgs},
        {__LINE__, DBServ1_F_numStr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes body;
        for (int32_t id : all) {
            if (id == c.omitted) continue;
            if (id == DBServ1_F_iArgs) {
                body = concat(body, words({tag(id, STP_FIELD_ARRAY), 12, 2, 7, 8}));
            } else {
                body = concat(body, i32_field(id, id == DBServ1_F_numStr ? 3 : static_cast<uint32_t>(id)));
            }
        }
        body = cat({body, i32_field(STP_FIELD_ID_LIST_COUNT, 3), str_field(STP_FIELD_ID_LIST_ELEMENT, "x"),
                    str_field(STP_FIELD_ID_LIST_ELEMENT, nullptr), str_field(STP_FIELD_ID_LIST_ELEMENT, "z"),
                    words({0})});
        auto in = received_body(body);
        QUERY_VALUE v;
        query_value_read(&v, *in, nullptr);
        EXPECT_EQ(v.type, c.omitted == DBServ1_F_type ? 0u : static_cast<uint32_t>(DBServ1_F_type));
        EXPECT_EQ(v.opt, c.omitted == DBServ1_F_opt ? 0u : static_cast<uint32_t>(DBServ1_F_opt));
        if (c.omitted == DBServ1_F_iArgs) {
            EXPECT_EQ(v.numInt, 0u);
            EXPECT_EQ(v.iArgs, nullptr);
        } else {
            ASSERT_EQ(v.numInt, 2u);
            EXPECT_EQ(v.iArgs[0], 7u);
            EXPECT_EQ(v.iArgs[1], 8u);
        }
        ASSERT_EQ(v.numStr, 3u);
        EXPECT_STREQ(v.sArgs[0], "x");
        EXPECT_EQ(v.sArgs[1], nullptr);
        EXPECT_STREQ(v.sArgs[2], "z");
        query_value_destroy(&v);
    }
}

TEST(RecordReadTest, FieldsTravelUnderThePeersIds) {
    auto m = new_binary();
    // The peer calls board_pid 5.
    m->putInt32(5, 1234);
    auto in = receive(*m);
    std::vector<int32_t> peer(DBServ1_FIELD_COUNT, -1);
    TCS_SERVER_INFO info;
    tcs_server_info_read(&info, *in, peer.data());
    EXPECT_EQ(info.board_pid, 0u);  // a name the peer did not declare
    peer[DBServ1_F_board_pid] = 5;
    in->resumeOffset = in->headerLength;
    tcs_server_info_read(&info, *in, peer.data());
    EXPECT_EQ(info.board_pid, 1234u);
    EXPECT_EQ(log_of(info, tcs_server_info_log), "{board_pid:0x4d2}");
}

TEST(RecordLifeTest, InitBuildsInvalidIdsAndAddressesAndFlagsDestroyFreesTheRecord) {
    RESUME_ITEM item;
    resume_item_init(&item);
    EXPECT_EQ(item.tcs_id, TCS_ID_INVALID);
    EXPECT_EQ(item.addr.low, 0xFFFFFFFFu);
    EXPECT_EQ(item.addr.high, 0xFFFFFFFFu);
    resume_item_destroy(&item);
    CPU_ENTRY cpu;
    cpu_entry_init(&cpu);
    EXPECT_EQ(cpu.tcs_id, TCS_ID_INVALID);
    cpu_entry_destroy(&cpu);

    // Bit 0 releases the record too (the leak checker sees both go); the
    // dispatcher's 2 releases only what it owns.
    auto* result = static_cast<HWBREAK_EXTENDED_RESULT*>(gen_calloc_hook(1, sizeof(HWBREAK_EXTENDED_RESULT)));
    hwbreak_extended_result_init(result);
    result->rewindscope_feedback_string = gen_strdup("x");
    hwbreak_extended_result_destroy(result, 1);
    HWBREAK_EXTENDED_RESULT local;
    hwbreak_extended_result_init(&local);
    local.rewindscope_feedback_string = gen_strdup("y");
    EXPECT_EQ(log_of(local, hwbreak_extended_result_log), "{rewindscope_feedback_string:\"y\"}");
    hwbreak_extended_result_destroy(&local, 2);
}

}  // namespace
