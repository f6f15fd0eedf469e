/*
 * Checks the conversion of TCS_XTRA status records to the text form Name(member=value, ...) and to
 * JSON, and the way back. Text is read either straight into a record with tcs_xtra_parse or into a
 * JSON tree with tcs_xtra_custom_parse, which tcs_xtra_custom_write turns into text again. Most
 * tests run a table of cases, with the source line in the trace to tell which row failed. The
 * tests own what they get back: records are released with tcs_xtra_destroy, trees with json_free
 * and formatted text with gen_free_hook.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "message_recorder.h"
#include "shared/gen_memory.h"
#include "tcserv/tcs_xtra_customparsing.h"

namespace {

// Initialises the record first, so the change only needs to set what differs. An empty change is
// skipped, as calling an empty std::function throws. The record is returned as a plain value, so
// copies share any pointer it holds.
TCS_XTRA make(TCS_STATUS_CODE which, const std::function<void(TCS_XTRA&)>& change = {}) {
    TCS_XTRA x;
    tcs_xtra_init(&x);
    x.which = which;
    if (change) change(x);
    return x;
}

// Copies the text before freeing the block that tcs_xtra_format returned.
std::string format(const TCS_XTRA& x) {
    char* text = tcs_xtra_format(&x);
    std::string s = text;
    gen_free_hook(text);
    return s;
}

// Every field that the readable forms carry, for comparing a read-back.
void expect_same(const TCS_XTRA& a, const TCS_XTRA& b) {
    EXPECT_EQ(a.which, b.which);
    EXPECT_TRUE(tcs_xtra_equal(&a, &b));
    EXPECT_EQ(a.haveMinor, b.haveMinor);
    EXPECT_EQ(a.haveCallDepthChange, b.haveCallDepthChange);
    EXPECT_EQ(a.haveSerial, b.haveSerial);
    // For a system call the data area holds a pointer to the words, and two equal records have
    // different pointers, so the words are compared instead. For other statuses the whole area is
    // compared, unused bytes included, which requires both records to start from the same
    // tcs_xtra_init.
    if (a.which != StatSysCall) {
        EXPECT_EQ(std::memcmp(a.data.bytes, b.data.bytes, sizeof a.data.bytes), 0);
    } else {
        // Must stop here on a mismatch, since the loop indexes both arrays by the first count.
        ASSERT_EQ(a.data.syscall.count, b.data.syscall.count);
        for (int i = 0; i < a.data.syscall.count; ++i) EXPECT_EQ(a.data.syscall.args[i], b.data.syscall.args[i]);
    }
}

// Owns the system call records that the cases use. Cases hold shallow copies sharing the same
// words, so only the copies in owned_ may be destroyed.
class XtraTextTest : public ::testing::Test {
protected:
    ~XtraTextTest() override {
        for (TCS_XTRA& x : owned_) tcs_xtra_destroy(&x);
    }
    // A StatSysCall extra whose words are freed with the fixture.
    TCS_XTRA& syscall(std::initializer_list<uint64_t> words) {
        // A later call may move the vector's elements, so use or copy the returned reference
        // before calling syscall again.
        TCS_XTRA& x = owned_.emplace_back(make(StatSysCall));
        x.data.syscall.count = static_cast<uint16_t>(words.size());
        x.data.syscall.args = static_cast<uint64_t*>(gen_calloc_hook(words.size(), sizeof(uint64_t)));
        int i = 0;
        for (uint64_t w : words) x.data.syscall.args[i++] = w;
        return x;
    }
    std::vector<TCS_XTRA> owned_;
};

// Formats each record, compares the text, then parses that text into a fresh record and compares
// the two.
TEST_F(XtraTextTest, TextFormOfEveryMemberAndItReadsBack) {
    struct Case {
        int line;
        TCS_XTRA xtra;
        const char* text;
    };
    // An optional member appears when its have flag is set, even with value 0, as in the Stepped
    // case. Signedness shows in the text: a minor or serial with all bits set is written as -1,
    // whereas an exception code of 0xFFFFFFFF is written as 4294967295. Terminated and Exception
    // set data.exception, yet its text name is exit_status.
    const Case cases[] = {
        {__LINE__, make(StatExited, [](TCS_XTRA& x) { x.data.exit_status = 3, x.haveSerial = 1, x.serial = 12; }),
         "Exited(exit_status=3, serial=12)"},
        {__LINE__, make(StatRunning), "Running()"},
        {__LINE__, make(StatRunning, [](TCS_XTRA& x) { x.haveSerial = 1, x.serial = 7; }), "Running(serial=7)"},
        {__LINE__, make(StatHardBreak, [](TCS_XTRA& x) { x.data.hardbreak = {1, 2, 4}, x.haveMinor = 1, x.minor = ~0u; }),
         "HardBreak(hardbreak=(id=1, cause=2, accessSize=4), minor=-1)"},
        {__LINE__, syscall({262145, 1, 8192, 16}), "SysCall(syscall=(args=[262145, 1, 8192, 16]))"},
        {__LINE__, syscall({}), "SysCall(syscall=(args=[]))"},
        {__LINE__, make(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {5, 5, 9, 0, 0, 0}; }),
         "NewProcess(new_process=(pid=5, tcs_id_num=5, tcs_id_type=9, tcs_id_uniquifier=0, type=0, climbLevel=0))"},
        {__LINE__,
         make(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {7, 0, 9, -1, 2, -3}, x.haveSerial = 1, x.serial = ~0ull; }),
         "NewProcess(new_process=(pid=7, tcs_id_num=0, tcs_id_type=9, tcs_id_uniquifier=-1, type=2, climbLevel=-3), "
         "serial=-1)"},
        {__LINE__, make(StatTerminated, [](TCS_XTRA& x) { x.data.exception = 2; }), "Terminated(exit_status=2)"},
        {__LINE__, make(StatException, [](TCS_XTRA& x) { x.data.exception = 0xFFFFFFFF; }),
         "Exception(exit_status=4294967295)"},
        {__LINE__, make(StatZombie, [](TCS_XTRA& x) { x.data.exit_status = 1; }), "Zombie(exit_status=1)"},
        {__LINE__, make(StatPending, [](TCS_XTRA& x) { x.data.object = {3, 4}; }), "Pending(object=(objType=3, objId=4))"},
        {__LINE__, make(StatMappingChanged, [](TCS_XTRA& x) { x.data.mapping_change = {1, 0, 1, 0}; }),
         "MappingChanged(mapping_change=(is_currently_halted=1, modules_were_loaded=0, modules_were_unloaded=1, "
         "some_loads_were_dynamic=0))"},
        {__LINE__, make(StatNeedCheckStatus, [](TCS_XTRA& x) { x.data.pid = 12; }), "NeedCheckStatus(pid=12)"},
        {__LINE__, make(StatTraceEnd, [](TCS_XTRA& x) { x.data.trace_end.reason = 2; }),
         "TraceEnd(trace_end=(reason=2))"},
        {__LINE__, make(StatNoAccess), "NoAccess()"},
        {__LINE__, make(StatPowerOff), "PowerOff()"},
        {__LINE__, make(StatNil), "Nil()"},
        {__LINE__, make(StatHalted, [](TCS_XTRA& x) { x.haveCallDepthChange = 1, x.callDepthChange = -2; }),
         "Halted(callDepthChange=-2)"},
        {__LINE__, make(StatStepped, [](TCS_XTRA& x) { x.haveMinor = 1, x.minor = 9, x.haveCallDepthChange = 1; }),
         "Stepped(minor=9, callDepthChange=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(format(c.xtra), c.text);
        TCS_XTRA back;
        tcs_xtra_init(&back);
        ASSERT_TRUE(tcs_xtra_parse(&back, c.text));
        expect_same(back, c.xtra);
        // Frees words the parser allocated for this read-back; the words in c.xtra belong to the
        // fixture.
        tcs_xtra_destroy(&back);
    }
}

// Known names lose their Stat prefix in the text, as StatExited becomes Exited. A code without a
// name is written in full with its signed number, and optional members still follow it.
TEST_F(XtraTextTest, UnknownCodesWriteTheirWholeName) {
    EXPECT_EQ(format(make(40)), "Unknown status 40()");
    EXPECT_EQ(format(make(-5, [](TCS_XTRA& x) { x.haveMinor = 1, x.minor = 1; })), "Unknown status -5(minor=1)");
}

// The order is the writer's, not that of the assignments: which comes first, with its Stat prefix,
// then the status's own member, then minor and serial. callDepthChange is left out because its
// flag is clear.
TEST_F(XtraTextTest, JsonObjectHoldsTheMembersInOrder) {
    TCS_XTRA x = make(StatExited, [](TCS_XTRA& x) {
        x.data.exit_status = 3, x.haveSerial = 1, x.serial = 12, x.haveMinor = 1, x.minor = 4;
    });
    JsonValue* object = tcs_xtra_to_json(&x);
    JsonText text;
    json_write_compact(&text, object);
    EXPECT_STREQ(text.c_str(), "{ \"which\" : \"StatExited\", \"exit_status\" : 3, \"minor\" : 4, \"serial\" : 12 }");
    json_free(object);
}

// Parses into records whose bytes were set beforehand, so that a member the reader left alone can
// be told from one it set to 0.
TEST_F(XtraTextTest, ReadingJsonKeepsWhatIsAbsentAndFillsTheDocumentedDefaults) {
    struct Case {
        int line;
        const char* text;
        std::function<void(TCS_XTRA&)> expect;
    };
    // Members of the wrong type are skipped without failing the parse. Numbers too large for 32
    // bits keep their low bits: 4294967298 is 2 to the 32nd plus 2 and reads as 2. An empty
    // trace_end object sets reason to 0, while a missing one leaves it alone.
    const Case cases[] = {
        {__LINE__, "Exited(exit_status=3, serial=12)",
         [](TCS_XTRA& x) {
             EXPECT_EQ(x.which, StatExited);
             EXPECT_EQ(x.data.exit_status, 3u);
             EXPECT_EQ(x.serial, 12u);
             EXPECT_EQ(x.haveSerial, 1);
             EXPECT_EQ(x.haveMinor, 0);
             EXPECT_EQ(x.haveCallDepthChange, 0);
         }},
        // The name keeps the blank before the parenthesis: no such status.
        {__LINE__, "Exited (exit_status=3)", [](TCS_XTRA& x) { EXPECT_EQ(x.which, StatNil); }},
        {__LINE__, "NewProcess(new_process=(pid=4))",
         [](TCS_XTRA& x) {
             EXPECT_EQ(x.data.new_process.pid, 4u);
             EXPECT_EQ(x.data.new_process.tcs_id_type, 0u);          // given 0 when absent
             EXPECT_EQ(x.data.new_process.tcs_id_uniquifier, 77);    // left alone when absent
         }},
        {__LINE__, "TraceEnd(trace_end=())", [](TCS_XTRA& x) { EXPECT_EQ(x.data.trace_end.reason, 0u); }},
        {__LINE__, "TraceEnd(other=1)", [](TCS_XTRA& x) { EXPECT_EQ(x.data.trace_end.reason, 0xAAAAAAAAu); }},
        {__LINE__, "Exited(exit_status=\"3\", minor=\"x\")",
         [](TCS_XTRA& x) {
             // A quoted number is not converted: the filler stays, and the text given for minor
             // does not set its flag.
             EXPECT_EQ(x.data.exit_status, 0xAAAAAAAAu);
             EXPECT_EQ(x.haveMinor, 0);
         }},
        {__LINE__, "Exited(exit_status=4294967298)", [](TCS_XTRA& x) { EXPECT_EQ(x.data.exit_status, 2u); }},
        {__LINE__, "Halted(minor=-1, callDepthChange=-4, serial=-2)",
         [](TCS_XTRA& x) {
             // Negative numbers wrap into the unsigned fields: -1 fills all 32 bits here, and -2
             // becomes 0xFFFFFFFFFFFFFFFE in the 64-bit serial.
             EXPECT_EQ(x.minor, 0xFFFFFFFFu);
             EXPECT_EQ(x.callDepthChange, -4);
             EXPECT_EQ(x.serial, 0xFFFFFFFFFFFFFFFEull);
         }},
        {__LINE__, "SysCall(syscall=(args=[1, \"x\", 3]))",
         [](TCS_XTRA& x) {
             // The count comes from the length of the list, but reading stops at the first element
             // that is not a number. The 3 after it is therefore not stored and its word stays 0.
             ASSERT_EQ(x.data.syscall.count, 3);
             EXPECT_EQ(x.data.syscall.args[0], 1u);
             EXPECT_EQ(x.data.syscall.args[1], 0u);
             EXPECT_EQ(x.data.syscall.args[2], 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TCS_XTRA x;
        tcs_xtra_init(&x);
        // A marker that the NewProcess case expects to find again.
        x.data.new_process.tcs_id_uniquifier = 77;
        // The 20 characters include the opening quote, so only the case with a quoted exit_status
        // matches and the numeric ones do not. The fill also overwrites the 77, which the matching
        // cases do not look at.
        if (std::strncmp(c.text, "TraceEnd", 8) == 0 || std::strncmp(c.text, "Exited(exit_status=\"", 20) == 0) {
            std::memset(x.data.bytes, 0xAA, sizeof x.data.bytes);
        }
        ASSERT_TRUE(tcs_xtra_parse(&x, c.text));
        c.expect(x);
        tcs_xtra_destroy(&x);
    }
}

// Reuses one record across statuses whose values share the data area. The first parse must not
// take the old exit status for a word list to free, the second has to release the first list
// before storing its own, and the third has to release the second. A lost list shows up only under
// a leak checker.
TEST_F(XtraTextTest, ReadingIntoAUsedRecordNeitherLeaksNorFreesForeignBytes) {
    TCS_XTRA x = make(StatExited, [](TCS_XTRA& x) { x.data.exit_status = 0x1234; });
    ASSERT_TRUE(tcs_xtra_parse(&x, "SysCall(syscall=(args=[65537]))"));
    ASSERT_EQ(x.data.syscall.count, 1);
    ASSERT_TRUE(tcs_xtra_parse(&x, "SysCall(syscall=(args=[131073, 5]))"));
    ASSERT_EQ(x.data.syscall.count, 2);
    EXPECT_EQ(x.data.syscall.args[1], 5u);
    ASSERT_TRUE(tcs_xtra_parse(&x, "Exited(exit_status=1)"));
    EXPECT_EQ(x.data.exit_status, 1u);
    tcs_xtra_destroy(&x);
}

// Each failing text must give a null tree and exactly these lines, joined by line breaks without
// one at the end.
TEST_F(XtraTextTest, ParserErrorLines) {
    struct Case {
        int line;
        const char* text;
        const char* errors;
    };
    // Errors are listed from the inside out, because a failed inner value does not stop the object
    // around it. In a=[1,,2] the array gives up at the second comma; the object takes that comma
    // as its own separator and then complains about the 2. An unterminated string swallows the
    // closing parenthesis, so the object also reports the end of the input.
    const Case cases[] = {
        {__LINE__, "HardBreak", "No '(' found to delimit status"},
        {__LINE__, "Exited(exit_status=true)",
         "Error: unexpected character 't', expected a value, got: 'true)'\n"
         "Error: failed to set 'exit_status' property in object\n"
         "Error: unexpected 't' after value in object contents, got 'true)'"},
        {__LINE__, "Exited(", "Error: unexpected end of input while parsing object"},
        {__LINE__, "Exited(1)", "Error: unexpected '1' at beginning of object contents, got '1)'"},
        {__LINE__, "Exited(a=1,)", "Error: unexpected ')' after comma in object contents, got ')'"},
        {__LINE__, "Exited(a=)", "Error: unexpected ')' after equal in object contents, got ')'"},
        {__LINE__, "Exited(a 1)", "Error: expected '=' after name in object contents, got '1)'"},
        {__LINE__, "Exited(a=1 b=2)", "Error: unexpected 'b' after value in object contents, got 'b=2)'"},
        {__LINE__, "Exited(a=[1,,2])",
         "Error: unexpected ',' after comma in array contents, got ',2])'\n"
         "Error: unexpected '2' after comma in object contents, got '2])'"},
        {__LINE__, "Exited(a=[,1])",
         "Error: unexpected ',' at beginning of array contents, got ',1])'\n"
         "Error: unexpected '1' after comma in object contents, got '1])'"},
        {__LINE__, "Exited(a=[1 2])",
         "Error: unexpected '2' after value in array contents, got '2])'\n"
         "Error: unexpected '2' after value in object contents, got '2])'"},
        {__LINE__, "Exited(a=[1",
         "Error: unexpected end of input while parsing array\n"
         "Error: unexpected end of input while parsing object"},
        // Unlike in JSON text, a byte 0xFF is a character, not the end of the input.
        {__LINE__, "Exited(a=[1\xff])",
         "Error: unexpected '\xff' after value in array contents, got '\xff])'\n"
         "Error: unexpected '\xff' after value in object contents, got '\xff])'"},
        {__LINE__, "Exited(a=9223372036854775808)",
         "Error: integer value out of range\n"
         "Error: failed to set 'a' property in object"},
        {__LINE__, "Exited(a=-)",
         "Error: expected a digit after '-', got ')'\n"
         "Error: failed to set 'a' property in object"},
        {__LINE__, "Exited(a=\"open)",
         "Error: unterminated string constant\n"
         "Error: failed to set 'a' property in object\n"
         "Error: unexpected end of input while parsing object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Starts with old text to show that a parse replaces it and does not append.
        SharedString errors("stale");
        EXPECT_EQ(tcs_xtra_custom_parse(c.text, &errors), nullptr);
        EXPECT_STREQ(errors.c_str(), c.errors);
    }
    SharedString errors("stale");
    // INT64_MIN is accepted although its digits without the sign exceed INT64_MAX. Text after the
    // closing parenthesis is ignored, even another opening one.
    JsonValue* ok = tcs_xtra_custom_parse("Exited(a=-9223372036854775808) trailing (", &errors);
    ASSERT_NE(ok, nullptr);
    // An emptied SharedString may give a null pointer or an empty text; both count as no error.
    EXPECT_EQ(std::string(errors.c_str() ? errors.c_str() : ""), "");
    int64_t a = 0;
    EXPECT_TRUE(json_object_get_i64(ok, "a", &a));
    EXPECT_EQ(a, INT64_MIN);
    json_free(ok);
}

// A text that does not parse must leave the status and the minor as they were, and is reported as
// one error with a prefix naming what was being parsed.
TEST_F(XtraTextTest, FailedParseReportsAndLeavesTheRecord) {
    // Has to exist before the parse, so that it receives the message.
    MessageRecorder rec;
    TCS_XTRA x = make(StatHalted, [](TCS_XTRA& x) { x.haveMinor = 1, x.minor = 5; });
    EXPECT_FALSE(tcs_xtra_parse(&x, "Exited(exit_status=)"));
    EXPECT_EQ(x.which, StatHalted);
    EXPECT_EQ(x.minor, 5u);
    EXPECT_EQ(rec.errors(), std::vector<std::string>{
                                "while parsing status: Error: unexpected ')' after equal in object contents, got ')'"});
}

// Reads each escaped literal as a member, compares its value, then writes the tree out and parses
// it again to show that the writer's escaping matches the reader's.
TEST_F(XtraTextTest, StringEscapes) {
    struct Case {
        int line;
        const char* literal;
        const char* value;
    };
    // Code 00e9 becomes the single byte E9, while 20ac becomes the three UTF-8 bytes E2 82 AC.
    // Exactly four digits belong to an escape, so a following ab stays text. With too few digits,
    // or an unknown letter, only the backslash is dropped; a zero character vanishes. The split
    // C++ literal keeps ab out of the hex escape.
    const Case cases[] = {
        {__LINE__, "\"\\u00e9xyz\"", "\xE9xyz"},
        {__LINE__, "\"\\u00e9ab\"", "\xE9" "ab"},
        {__LINE__, "\"\\u12\"", "u12"},
        {__LINE__, "\"\\u20ac\"", "\xE2\x82\xAC"},
        {__LINE__, "\"a\\u0000b\"", "ab"},
        {__LINE__, "\"\\b\\f\\n\\r\\t\\\"\\\\\\/\\q\"", "\b\f\n\r\t\"\\/q"},
        {__LINE__, "\"\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = std::string("Halted(s=") + c.literal + ")";
        JsonValue* object = tcs_xtra_custom_parse(text.c_str(), nullptr);
        ASSERT_NE(object, nullptr);
        // The string is not freed separately, so compare it before json_free releases the tree.
        const char* value = nullptr;
        ASSERT_TRUE(json_object_get_string(object, "s", &value));
        EXPECT_STREQ(value, c.value);
        const char* which = nullptr;
        EXPECT_TRUE(json_object_get_string(object, "which", &which));
        // Added by the parser from the name before the parenthesis, with Stat put in front.
        EXPECT_STREQ(which, "StatHalted");
        // Written back in the text form, the string reads back the same.
        TextBuffer again;
        tcs_xtra_custom_write(again, object);
        JsonValue* reread = tcs_xtra_custom_parse(again.text(), nullptr);
        ASSERT_NE(reread, nullptr) << again.text();
        const char* value2 = nullptr;
        json_object_get_string(reread, "s", &value2);
        EXPECT_STREQ(value2, c.value);
        json_free(reread);
        json_free(object);
    }
}

// Both inner members are dropped, and the parenthesis and comma inside the quoted value neither
// end the object nor split it. Only a=1 is written back.
TEST_F(XtraTextTest, TheNameBeforeTheParenthesisIsTheStatus) {
    // A "which" member inside the parentheses is not a second status.
    JsonValue* object = tcs_xtra_custom_parse("Halted(which=\"x(y, z\", a=1, which=\"Stopped\")", nullptr);
    ASSERT_NE(object, nullptr);
    TextBuffer written;
    tcs_xtra_custom_write(written, object);
    json_free(object);
    EXPECT_EQ(std::string(written.text()), "Halted(a=1)");
    TCS_XTRA xtra;
    tcs_xtra_init(&xtra);
    // Read into a record, the inner member would give StatRunning if it counted.
    ASSERT_TRUE(tcs_xtra_parse(&xtra, "Halted(which=\"StatRunning\")"));
    EXPECT_EQ(xtra.which, StatHalted);
    tcs_xtra_destroy(&xtra);
}

// A long run of opening brackets must end in a depth error instead of ever deeper recursion. An
// overlong name is not an error but is cut short.
TEST_F(XtraTextTest, OutsideTextCannotExhaustTheStackOrOverrunTheName) {
    std::string deep = "Halted(a=" + std::string(100000, '[');
    SharedString errors;
    EXPECT_EQ(tcs_xtra_custom_parse(deep.c_str(), &errors), nullptr);
    std::string lines = errors.c_str();
    EXPECT_NE(lines.find("nesting deeper than"), std::string::npos);
    // One error line for each of the 100000 brackets would far exceed this, so the bound shows
    // that the report stays short too.
    EXPECT_LT(lines.size(), 20000u);

    std::string long_name(200, 'N');
    JsonValue* object = tcs_xtra_custom_parse((long_name + "()").c_str(), nullptr);
    ASSERT_NE(object, nullptr);
    const char* which = nullptr;
    json_object_get_string(object, "which", &which);
    // The name is cut to 63 characters, prefix included: 4 for Stat and 59 of the 200 given.
    EXPECT_EQ(std::string(which), "Stat" + std::string(59, 'N'));
    json_free(object);
}

}  // namespace
