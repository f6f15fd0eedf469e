/*
 * Checks the generated protocol tables against the order, positions, flags and signature texts
 * that the peer expects. Two helpers check ordering: one walks a list of names, the other checks
 * that a message table's ids equal its indexes and then passes its names to the first. The tests
 * after them pin single entries, so a name added, removed or moved shows up as a changed count or
 * position.
 */
#include "protocols/DBServ1_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The comparison is strict, so a duplicate name fails as well as a misplaced one. The loop starts
// at 1 and looks back; a list of one name or none passes.
void expectAscending(const char* const* names, int n, const char* what) {
    for (int i = 1; i < n; ++i) {
        // strcmp compares as unsigned bytes, as the peer's merge does.
        EXPECT_LT(std::strcmp(names[i - 1], names[i]), 0) << what << " at " << i << ": " << names[i - 1]
                                                          << " / " << names[i];
    }
}

// A message's id has to be its index, because other code indexes the table with the id constants.
// The vector holds pointers to the table's own names and copies no text.
void expectTableOrdered(const ProtocolMessageEntry* table, int n, const char* what) {
    std::vector<const char*> names;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(table[i].id, static_cast<uint32_t>(i)) << what << " " << table[i].name;
        names.push_back(table[i].name);
    }
    expectAscending(names.data(), n, what);
}

TEST(DBServ1TablesTest, CountsOrderAndIdsAreThePeersExpectation) {
    // The counts are asserted and not just expected, because the checks below index the tables up
    // to these limits, as with the field at 379.
    ASSERT_EQ(DBServ1_RECEIVE_COUNT, 93);
    ASSERT_EQ(DBServ1_SEND_COUNT, 24);
    ASSERT_EQ(DBServ1_FIELD_COUNT, 380);
    expectTableOrdered(DBServ1_receive_table, DBServ1_RECEIVE_COUNT, "receive");
    expectTableOrdered(DBServ1_send_table, DBServ1_SEND_COUNT, "send");
    expectAscending(DBServ1_fields, DBServ1_FIELD_COUNT, "fields");
    // Byte order puts capitals ahead of small letters, so RFU comes first and a name starting with
    // "a" only at 4.
    EXPECT_STREQ(DBServ1_fields[0], "RFU");
    EXPECT_STREQ(DBServ1_fields[4], "accessing_invalid_memory_is_unsafe");
    EXPECT_STREQ(DBServ1_fields[379], "xtra");
}

TEST(DBServ1TablesTest, NamedPositions) {
    struct Case {
        int line;
        const char* name;
        int position;
    };
    // These include neighbours that a different collation could swap: korvaFile precedes korva_cwd
    // because 'F' (0x46) is below '_' (0x5F), and korva_num precedes korva_num_2 because a prefix
    // sorts first.
    const Case fields[] = {
        {__LINE__, "count", 44},        {__LINE__, "data", 48},
        {__LINE__, "pid", 248},         {__LINE__, "result", 275},
        {__LINE__, "str", 313},         {__LINE__, "tcs_id", 324},
        {__LINE__, "korvaFile", 179},   {__LINE__, "korva_cwd", 180},
        {__LINE__, "korva_entity_array", 181}, {__LINE__, "korva_num", 182},
        {__LINE__, "korva_num_2", 183}, {__LINE__, "rewindscope_feedback_string", 279},
        {__LINE__, "tracesplit_died", 350},
    };
    for (const Case& c : fields) {
        SCOPED_TRACE(c.line);
        EXPECT_STREQ(DBServ1_fields[c.position], c.name);
    }
    EXPECT_EQ(DBServ1_F_count, 44);
    EXPECT_EQ(DBServ1_F_tcs_id, 324);
    EXPECT_STREQ(DBServ1_receive_table[DBServ1_R_RewindscopeToggle].name, "RewindscopeToggle");
    // The constant and the literal are both checked: the line above would still pass if table and
    // constant moved together, this one would not.
    EXPECT_EQ(DBServ1_R_RewindscopeToggle, 72);
    EXPECT_EQ(DBServ1_S_RewindscopeTimestampChanged, 16);
    EXPECT_STREQ(DBServ1_send_table[16].name, "RewindscopeTimestampChanged");
}

TEST(DBServ1TablesTest, FlagsOfEveryMessage) {
    for (int i = 0; i < DBServ1_RECEIVE_COUNT; ++i) {
        const ProtocolMessageEntry& e = DBServ1_receive_table[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.flags, std::strcmp(e.name, "UserVisibleHalt") == 0 ? PROTOCOL_MSG_ONE_WAY : PROTOCOL_MSG_REPLY);
    }
    // Names listed here expect a reply; a sent message that is not listed must be one-way. A new
    // message with a reply therefore has to be added here.
    const std::set<std::string> replied = {"ConsoleInput", "ConsoleOutput", "GetExpVal",  "GetSymAdr",
                                           "HostSysCall",  "IsTargetSupported", "KorvaCmd", "Query",
                                           "Refresh",      "RegsChanged",   "UserOutput"};
    // The header flag is independent of the reply flag and is added on top of it. Query is in both
    // sets and must carry both, while Push is one-way with the header flag.
    const std::set<std::string> headerFlag = {"Query", "Push", "RewindscopeTimestampChanged", "StatusChangedEvent",
                                              "UserMessage", "UserMessageToPid"};
    for (int i = 0; i < DBServ1_SEND_COUNT; ++i) {
        const ProtocolMessageEntry& e = DBServ1_send_table[i];
        SCOPED_TRACE(e.name);
        uint32_t want = replied.count(e.name) ? PROTOCOL_MSG_REPLY : PROTOCOL_MSG_ONE_WAY;
        if (headerFlag.count(e.name)) want |= PROTOCOL_MSG_HEADER_FLAG;
        EXPECT_EQ(e.flags, want);
    }
}

TEST(DBServ1TablesTest, SignaturesAreTheWireTexts) {
    struct Case {
        int line;
        // A reference into the table, so a row names an entry by its id constant without copying
        // it.
        const ProtocolMessageEntry& entry;
        const char* signature;
    };
    const Case cases[] = {
        {__LINE__, DBServ1_receive_table[DBServ1_R_AbortCommand], ""},
        {__LINE__, DBServ1_receive_table[DBServ1_R_BeginSetupScript], "tcs_id:{} "},
        {__LINE__, DBServ1_receive_table[DBServ1_R_GetCpuList],
         "| result:%u4% list:{count:%u4% list:*(count)[{name:%str% imageName:%str% desc:%str% targetId:%u4% "
         "bigEndian:%u4% processId:%u4% doesMultiProc:%u4% osType:%u4% extra1:%u4% extra2:%u4% extra3:%u4% "
         "extra4:%u4% }] } "},
        {__LINE__, DBServ1_send_table[DBServ1_S_TargetEvent],
         "pid:%u4% tcs_id:{} event:{which:%u4% data:{??union??} minor:%u4% haveMinor:%u1% callDepthChange:%u4% "
         "haveCallDepthChange:%u1% serial:%u8% haveSerial:%u1% } "},
        {__LINE__, DBServ1_send_table[DBServ1_S_InfoChanged], "tcs_id_array:{count:%u4% data:*(count)[{}] } "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_STREQ(c.entry.signature, c.signature);
    }
    // The entity array fragment joins the request part of GetConnectionErrors
    // directly to the reply separator.
    const std::string sig = DBServ1_receive_table[DBServ1_R_GetConnectionErrors].signature;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(sig.rfind("korva_entity_array:{count:%u4% entities:*(count)[{tcs_id:{} parent_tcs_id:{} ", 0), 0u);
    EXPECT_NE(sig.find("value:%u8% }] }] } | result:%u4% error_strings:%str% "), std::string::npos);
}

}  // namespace
