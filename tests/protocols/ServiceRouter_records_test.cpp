// The ServiceRouter record codecs: log texts, the list encodings byte by
// byte, defaults of a plug-in's record, and counts a router could send
// that disagree with the elements there are.
#include "protocols/ServiceRouter_records.h"

#include <gtest/gtest.h>

#include <string>

#include "protocols/servicerouter_link.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "wire_util.h"

namespace {

// Writes a record's members into a message and reads them back as the
// router would hand them over (under this side's own ids).
template <class T, class Write, class Read>
void round_trip(const T& in, T* out, Write write, Read read) {
    auto m = new_binary();
    write(in, *m);
    auto back = receive(*m);
    read(out, *back, nullptr);
}

TEST(ServiceRouterRecordTest, LogTexts) {
    ServiceRouterStringList l = sr_strings({"a", nullptr});
    EXPECT_EQ(log_of(l, servicerouterstringlist_log), "{count:0x2 data:\"a\", \"\", }");
    servicerouterstringlist_destroy(&l);
    servicerouterstringlist_init(&l);
    EXPECT_EQ(log_of(l, servicerouterstringlist_log), "{count:0x0 data:}");

    ServiceRouterU32Array a{2, static_cast<uint32_t*>(gen_calloc_hook(2, sizeof(uint32_t)))};
    a.data[0] = 5;
    a.data[1] = 10;
    EXPECT_EQ(log_of(a, servicerouteru32array_log), "{count:0x2 data:0x5, 0xa, }");
    servicerouteru32array_destroy(&a);

    ConnectedPluginInfoList list{1, static_cast<ConnectedPluginInfo*>(gen_calloc_hook(1, sizeof(ConnectedPluginInfo)))};
    connectedplugininfo_init(&list.data[0]);
    EXPECT_EQ(log_of(list.data[0], connectedplugininfo_log),
              "{_persistent:0x0 _exec:\"\" _pid:0xffffffff _pluginID:0xffffffff _onSameHostAsCaller:0x0}");
    list.data[0]._persistent = true;
    list.data[0]._exec = gen_strdup("/bin/svc");
    list.data[0]._pid = 0x10;
    EXPECT_EQ(log_of(list, connectedplugininfolist_log),
              "{count:0x1 data:{_persistent:0x1 _exec:\"/bin/svc\" _pid:0x10 _pluginID:0xffffffff "
              "_onSameHostAsCaller:0x0}, }");
    connectedplugininfolist_destroy(&list);
}

TEST(ServiceRouterRecordTest, StringListBytesAndNullElements) {
    ServiceRouterStringList l = sr_strings({"ab", nullptr, ""});
    auto m = new_binary();
    servicerouterstringlist_write(l, *m);
    EXPECT_EQ(fields_of(*m),
              cat({i32_field(ServiceRouter_F_count, 3), i32_field(STP_FIELD_ID_LIST_COUNT, 3),
                   str_field(STP_FIELD_ID_LIST_ELEMENT, "ab"), str_field(STP_FIELD_ID_LIST_ELEMENT, nullptr),
                   str_field(STP_FIELD_ID_LIST_ELEMENT, "")}));
    auto back = receive(*m);
    ServiceRouterStringList read;
    servicerouterstringlist_init(&read);
    servicerouterstringlist_read(&read, *back, nullptr);
    ASSERT_EQ(read.count, 3u);
    EXPECT_STREQ(read.data[0], "ab");
    EXPECT_EQ(read.data[1], nullptr);
    EXPECT_STREQ(read.data[2], "");
    servicerouterstringlist_destroy(&read);
    servicerouterstringlist_destroy(&l);

    // An empty list: count 0, tag 22 = 0, no element; reads back null.
    ServiceRouterStringList none;
    servicerouterstringlist_init(&none);
    m = new_binary();
    servicerouterstringlist_write(none, *m);
    EXPECT_EQ(fields_of(*m), cat({i32_field(ServiceRouter_F_count, 0), i32_field(STP_FIELD_ID_LIST_COUNT, 0)}));
    read.count = 9;
    round_trip(none, &read, servicerouterstringlist_write, servicerouterstringlist_read);
    EXPECT_EQ(read.count, 0u);
    EXPECT_EQ(read.data, nullptr);
}

TEST(ServiceRouterRecordTest, U32ArrayIsCountThenOneArrayField) {
    ServiceRouterU32Array a{2, static_cast<uint32_t*>(gen_calloc_hook(2, sizeof(uint32_t)))};
    a.data[0] = 7;
    a.data[1] = 8;
    auto m = new_binary();
    servicerouteru32array_write(a, *m);
    EXPECT_EQ(fields_of(*m), cat({i32_field(ServiceRouter_F_count, 2),
                                  words({tag(ServiceRouter_F_data, STP_FIELD_ARRAY), 12, 2, 7, 8})}));
    ServiceRouterU32Array read;
    servicerouteru32array_init(&read);
    round_trip(a, &read, servicerouteru32array_write, servicerouteru32array_read);
    ASSERT_EQ(read.count, 2u);
    EXPECT_EQ(read.data[1], 8u);
    servicerouteru32array_destroy(&read);
    servicerouteru32array_destroy(&a);
}

TEST(ServiceRouterRecordTest, PluginElementsStartAtTheDefaultsAndTakeEveryField) {
    // An element with only _exec and _persistent: the reader sets all five
    // fields, so the absent ids read 0, not the all-ones default.
    Bytes element = cat({i8_field(ServiceRouter_F__persistent, 2), str_field(ServiceRouter_F__exec, "svc")});
    Bytes body = cat({i32_field(ServiceRouter_F_count, 1), i32_field(STP_FIELD_ID_LIST_COUNT, 1),
                      rec_field(STP_FIELD_ID_LIST_ELEMENT, element)});
    auto m = received_body(body);
    ConnectedPluginInfoList list;
    connectedplugininfolist_init(&list);
    connectedplugininfolist_read(&list, *m, nullptr);
    ASSERT_EQ(list.count, 1u);
    EXPECT_TRUE(list.data[0]._persistent);
    EXPECT_STREQ(list.data[0]._exec, "svc");
    EXPECT_EQ(list.data[0]._pid, 0u);
    EXPECT_EQ(list.data[0]._pluginID, 0u);
    connectedplugininfolist_destroy(&list);

    ConnectedPluginInfo fresh;
    connectedplugininfo_init(&fresh);
    EXPECT_EQ(fresh._pid, 0xFFFFFFFFu);
    EXPECT_EQ(fresh._pluginID, 0xFFFFFFFFu);
    EXPECT_FALSE(fresh._onSameHostAsCaller);
}

TEST(ServiceRouterRecordTest, CountsThatDisagreeWithTheElements) {
    struct Case {
        int line;
        uint32_t count;      // the "count" field
        uint32_t listCount;  // tag 22
        int elements;        // tag-23 strings present
        uint32_t read;       // the count member afterwards
    } cases[] = {
        {__LINE__, 5, 1, 1, 1},           // "count" larger than the list
        {__LINE__, 1, 3, 3, 3},           // "count" smaller
        {__LINE__, 2, 0xFFFFFFF0, 2, 0},  // a negative list count: no element
        // A huge one: bounded by the words left in the body (6); elements
        // the body lacks read as null.
        {__LINE__, 2, 0x7FFFFFFF, 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes body = cat({i32_field(ServiceRouter_F_count, c.count), i32_field(STP_FIELD_ID_LIST_COUNT, c.listCount)});
        for (int i = 0; i < c.elements; ++i) body = concat(body, str_field(STP_FIELD_ID_LIST_ELEMENT, "x"));
        auto m = received_body(body);
        ServiceRouterStringList l;
        servicerouterstringlist_init(&l);
        servicerouterstringlist_read(&l, *m, nullptr);
        EXPECT_EQ(l.count, c.read);
        if (c.read == 0) {
            EXPECT_EQ(l.data, nullptr);
        }
        // Every element the count member promises is there to walk.
        for (uint32_t i = 0; i < l.count; ++i) EXPECT_TRUE(l.data[i] == nullptr || l.data[i][0] == 'x');
        servicerouterstringlist_destroy(&l);
    }
}

}  // namespace
