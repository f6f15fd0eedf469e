// The signature-driven codec of the STP peer: the signature language, and
// the kinds of the "{}" fields by name.
#include <gtest/gtest.h>

#include <string>

#include "protocols/DBServ1_tables.h"
#include "stppeer/stp_peer_signature.h"

namespace {

// The elements as "name:kind" texts, records and lists with their members.
std::string shape(const std::vector<SigElement>& elements) {
    // Indexed by the numeric value of SigKind, so the names must stay in the order of that enum; a
    // kind added in its middle shifts the names after it.
    static const char* const kKinds[] = {"int", "str", "rec", "custom", "union", "dar", "ar", "list"};
    std::string out;
    for (const SigElement& e : elements) {
        if (!out.empty()) out += " ";
        out += (e.name.empty() ? "" : e.name + ":") + kKinds[static_cast<int>(e.kind)];
        // Only the integer kinds carry a width worth showing: "pid:%u4%" becomes "pid:int4", while
        // a string or record prints its bare kind.
        if (e.kind == SigKind::Int || e.kind == SigKind::CountedInts || e.kind == SigKind::FixedInts) {
            out += std::to_string(e.width);
        }
        // A count is either the name of another field, as in "dar2(count)", or a number in the
        // signature itself, as in "ar1(15)". A fixedCount of 0 prints nothing.
        if (!e.countName.empty()) out += "(" + e.countName + ")";
        if (e.fixedCount) out += "(" + std::to_string(e.fixedCount) + ")";
        if (!e.members.empty()) out += "{" + shape(e.members) + "}";
    }
    return out;
}

// What stands left of the bar is the request and what stands right of it the reply. Without a bar
// everything belongs to the request, and a text that begins with the bar has an empty request.
// Request and reply are compared apart, so a field put on the wrong side fails its row.
TEST(StpPeerSignature, ParsesEveryKind) {
    const struct {
        int line;
        const char* text;
        const char* request;
        const char* reply;
    } cases[] = {
        {__LINE__, "", "", ""},
        {__LINE__, "pid:%u4% tcs_id:{} | result:%u1% ", "pid:int4 tcs_id:custom", "result:int1"},
        {__LINE__, "| a:%u8% b:%str% ", "", "a:int8 b:str"},
        {__LINE__, "x:{count:%u4% data:%dar%(count, %u2%) } ", "x:rec{count:int4 data:dar2(count)}", ""},
        {__LINE__, "n:%ar%(15, %u1%) ", "n:ar1(15)", ""},
        {__LINE__, "c:%u4% l:*(c)[{a:{} }] s:*(c)[%str%] i:*(c)[{}] ",
         "c:int4 l:list(c){rec{a:custom}} s:list(c){str} i:list(c){custom}", ""},
        {__LINE__, "x:{which:%u4% data:{??union??} } ", "x:rec{which:int4 data:union}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Signature s;
        std::string error;
        ASSERT_TRUE(sig_parse(c.text, &s, &error)) << error;
        EXPECT_EQ(shape(s.request), c.request);
        EXPECT_EQ(shape(s.reply), c.reply);
    }
}

// Among the broken rules are a width of 3, a record or list left open, a missing space between two
// fields, a second bar and a field without a name. A refusal must also leave a message in error,
// since that is all a caller has to tell what was wrong.
TEST(StpPeerSignature, RefusesTextsOutsideTheLanguage) {
    const struct {
        int line;
        const char* text;
    } cases[] = {
        {__LINE__, "pid"},          {__LINE__, "pid:%u3% "},       {__LINE__, "a:{b:%u4% "},
        {__LINE__, "a:%u4%b:%u4% "}, {__LINE__, "| a:%u4% | b:%u4% "}, {__LINE__, "a:*(n)[%u4%] "},
        {__LINE__, "a:%ar%(x, %u1%) "}, {__LINE__, "a:%dar%(, %u1%) "}, {__LINE__, ":%u4% "},
        {__LINE__, "a:*(n)[{b:%u4% } "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Signature s;
        std::string error;
        EXPECT_FALSE(sig_parse(c.text, &s, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(StpPeerSignature, ReadsEverySignatureOfTheHostProtocol) {
    // make_pair turns each table into a plain pointer, which no longer knows its length, so the
    // count travels beside it and bounds the loop below.
    for (const auto& table : {std::make_pair(DBServ1_receive_table, DBServ1_RECEIVE_COUNT),
                              std::make_pair(DBServ1_send_table, DBServ1_SEND_COUNT)}) {
        for (int i = 0; i < table.second; ++i) {
            SCOPED_TRACE(table.first[i].name);
            Signature s;
            std::string error;
            EXPECT_TRUE(sig_parse(table.first[i].signature, &s, &error)) << error;
        }
    }
}

// The signature writes all these fields as "{}", so the kind comes from the field's name and the
// list it stands in. The list can overrule the name: "value" is an MValue by itself but a TcsId
// inside "tcs_id_items". An element without a name, as in "tcs_ids", is told by its list alone.
TEST(StpPeerSignature, TellsCustomFieldsApartByName) {
    const struct {
        int line;
        const char* name;
        const char* inArray;
        SigCustom kind;
    } cases[] = {
        {__LINE__, "tcs_id", "", SigCustom::TcsId},
        {__LINE__, "new_tcs_id", "", SigCustom::TcsId},
        {__LINE__, "adrspace_id", "data", SigCustom::TcsId},
        {__LINE__, "", "tcs_ids", SigCustom::TcsId},
        {__LINE__, "value", "tcs_id_items", SigCustom::TcsId},
        {__LINE__, "value", "", SigCustom::MValue},
        {__LINE__, "rvalue", "", SigCustom::MValue},
        {__LINE__, "cmpmask", "", SigCustom::MValue},
        {__LINE__, "syscall", "", SigCustom::Syscall},
        {__LINE__, "start", "", SigCustom::Words64},
        {__LINE__, "stack_threshold", "", SigCustom::Words64},
        {__LINE__, "result", "", SigCustom::Words64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(sig_custom_kind(c.name, c.inArray), c.kind);
    }
}

TEST(StpPeerSignature, FormatsValuesReadably) {
    // The outer record has no name, and only its members are printed, without braces; the record
    // inside the list keeps its own. Small integers stay decimal (5) and larger ones turn to hex
    // (255 is 0xff), a quote inside a text is escaped, and integers of width 1 print as two hex
    // digits each.
    SigValue v = sig_record("", {sig_int("a", 5), sig_int("b", 255), sig_text("s", "x\"y"),
                                 sig_tcs_id("t", 31, 9, 0), sig_words64("w", 0x2000), sig_ints("d", {1, 0xab}, 1),
                                 sig_list("l", {sig_record("", {sig_int("n", 1)})})});
    EXPECT_EQ(sig_format_members(v), "a:5 b:0xff s:\"x\\\"y\" t:(0x1f, Thread) w:0x2000 d:[01 ab] l:[{n:1}]");
}

}  // namespace
