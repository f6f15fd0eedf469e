/*
 * Pins the wire bytes and log text of status extras and of status report lists. The tests fill a
 * record, write it to a binary message and compare the message's fields with bytes built by hand
 * from the helpers below. They then receive the message, read it back and compare logs or values.
 * Bodies that the writer would not produce, such as odd flag bytes or an inner code that differs
 * from the outer one, are built by hand and given straight to the reader. Array memory placed in a
 * record comes from gen_calloc_hook, because the record's destroy function releases it.
 */
#include "protocols/DBServ1_status.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv1_wire_util.h"
#include "protocols/DBServ1_records.h"
#include "shared/gen_memory.h"

namespace {

// The end of the expected log when the optional values are all zero. It starts with a space and
// holds the extra's closing brace, so it is appended directly after the text of data.
const char* const kNoOptionals =
    " minor:0x0 haveMinor:0x0 callDepthChange:0x0 haveCallDepthChange:0x0 serial:0x0 haveSerial:0x0}";

// The fields of an extra without optional values around the given data.
// data_pad: alignment bytes after the last data field.
Bytes xtra_fields(int32_t which, const Bytes& data_content, uint32_t data_pad = 0) {
    // The order here is the order on the wire. The pad is needed when data ends in a one-byte
    // value: its tag takes 4 bytes and the value 1, so 3 more bring the next field to a multiple
    // of 4.
    return cat({i32_field(DBServ1_F_which, static_cast<uint32_t>(which)),
                rec_field(DBServ1_F_data, data_content, data_pad),
                i32_field(DBServ1_F_minor, 0), i8_field(DBServ1_F_haveMinor, 0),
                i32_field(DBServ1_F_callDepthChange, 0), i8_field(DBServ1_F_haveCallDepthChange, 0),
                i64_field(DBServ1_F_serial, 0), i8_field(DBServ1_F_haveSerial, 0)});
}

// The status code appears twice in an extra: once as the outer which field, and once as this first
// field inside the data record.
Bytes code_field(int32_t which) { return i32_field(DBSERV1_XTRA_DATA_CODE_TAG, static_cast<uint32_t>(which)); }

TEST(StatusExtraWireTest, EveryMemberKindGoldenBytesLogAndRoundTrip) {
    // The line member names the failing row in the trace. The fill lambdas capture nothing, so
    // they convert to plain function pointers. A row that leaves out data_pad gets 0; only the
    // StatMappingChanged row, whose data ends in a one-byte flag, sets 3.
    struct Case {
        int line;
        int32_t which;
        void (*fill)(TCS_XTRA_DATA&);
        Bytes data;  // the content of the data record
        const char* data_log;
        uint32_t data_pad = 0;
    };
    // The values are chosen to show how a field is logged: tcs_id_type 0xFFFFFFFF prints as -1 and
    // the trace end reason as -3, both signed, while the uniquifier -2 prints unsigned as
    // 0xfffffffe. Code 77 stands for a status with no member at all; its data logs as nothing,
    // where an empty member such as StatHalted's logs as {}.
    const Case cases[] = {
        {__LINE__, StatExited, [](TCS_XTRA_DATA& d) { d.exit_status = 3; },
         cat({code_field(StatExited), i32_field(DBServ1_F_exit_status, 3)}), "{exit_status:0x3}"},
        {__LINE__, StatZombie, [](TCS_XTRA_DATA& d) { d.exit_status = 0x80; },
         cat({code_field(StatZombie), i32_field(DBServ1_F_exit_status, 0x80)}), "{exit_status:0x80}"},
        {__LINE__, StatException, [](TCS_XTRA_DATA& d) { d.exception = 11; },
         cat({code_field(StatException), i32_field(DBServ1_F_exception, 11)}), "{exception:0xb}"},
        {__LINE__, StatTerminated, [](TCS_XTRA_DATA& d) { d.exception = 9; },
         cat({code_field(StatTerminated), i32_field(DBServ1_F_exception, 9)}), "{exception:0x9}"},
        {__LINE__, StatHardBreak, [](TCS_XTRA_DATA& d) { d.hardbreak = {1, 2, 4}; },
         cat({code_field(StatHardBreak), i32_field(DBServ1_F_hardbreak_id, 1), i32_field(DBServ1_F_hardbreak_cause, 2),
              i32_field(DBServ1_F_hardbreak_accessSize, 4)}),
         "{hardbreak.id:0x1 hardbreak.cause:0x2 hardbreak.accessSize:0x4}"},
        {__LINE__, StatSysCall,
         [](TCS_XTRA_DATA& d) {
             // The count must match the allocated words, since the writer and the log go by it.
             // The expected record holds the count, the four values as 32-bit words, then four
             // zero words: 36 bytes in all. In the log the first argument, 0x40001, is printed by
             // name and the others in hex.
             d.syscall.count = 4;
             // tcs_xtra_destroy releases this array at the end of the loop body, so it has to come
             // from the hook allocator and not from new or the stack.
             d.syscall.args = static_cast<uint64_t*>(gen_calloc_hook(4, sizeof(uint64_t)));
             const uint64_t w[4] = {0x40001, 1, 0x2000, 0x10};
             std::copy(w, w + 4, d.syscall.args);
         },
         cat({code_field(StatSysCall),
              rec_field(DBServ1_F_syscall, words({4, 0x40001, 1, 0x2000, 0x10, 0, 0, 0, 0}))}),
         "{syscall:{count:4 args:{SYSCALL_WRITE, 0x1, 0x2000, 0x10}}}"},
        {__LINE__, StatNewProcess, [](TCS_XTRA_DATA& d) { d.new_process = {5, 0x100000005ull, 0xFFFFFFFF, -2, 3, 1}; },
         cat({code_field(StatNewProcess), i32_field(DBServ1_F_new_process_pid, 5),
              i64_field(DBServ1_F_new_process_tcs_id_num, 0x100000005ull),
              i32_field(DBServ1_F_new_process_tcs_id_type, 0xFFFFFFFF),
              i32_field(DBServ1_F_new_process_tcs_id_uniquifier, 0xFFFFFFFE), i32_field(DBServ1_F_new_process_type, 3),
              i32_field(DBServ1_F_new_process_climbLevel, 1)}),
         "{new_process.pid:0x5 new_process.tcs_id_num:0x100000005 new_process.tcs_id_type:-1 "
         "new_process.tcs_id_uniquifier:0xfffffffe new_process.type:0x3 new_process.climbLevel:0x1}"},
        {__LINE__, StatPending, [](TCS_XTRA_DATA& d) { d.object = {7, 8}; },
         cat({code_field(StatPending), i32_field(DBServ1_F_object_objType, 7), i32_field(DBServ1_F_object_objId, 8)}),
         "{object.objType:0x7 object.objId:0x8}"},
        {__LINE__, StatMappingChanged, [](TCS_XTRA_DATA& d) { d.mapping_change = {1, 0, 1, 0}; },
         cat({code_field(StatMappingChanged), i8_field(DBServ1_F_mapping_change_is_currently_halted, 1),
              i8_field(DBServ1_F_mapping_change_modules_were_loaded, 0),
              i8_field(DBServ1_F_mapping_change_modules_were_unloaded, 1),
              i8_field(DBServ1_F_mapping_change_some_loads_were_dynamic, 0)}),
         "{mapping_change.is_currently_halted:0x1 mapping_change.modules_were_loaded:0x0 "
         "mapping_change.modules_were_unloaded:0x1 mapping_change.some_loads_were_dynamic:0x0}", 3},
        {__LINE__, StatNeedCheckStatus, [](TCS_XTRA_DATA& d) { d.pid = 42; },
         cat({code_field(StatNeedCheckStatus), i32_field(DBServ1_F_pid, 42)}), "{pid:0x2a}"},
        {__LINE__, StatTraceEnd, [](TCS_XTRA_DATA& d) { d.trace_end.reason = static_cast<uint32_t>(-3); },
         cat({code_field(StatTraceEnd), i32_field(DBServ1_F_trace_end_reason, 0xFFFFFFFD)}), "{trace_end.reason:-3}"},
        // Empty members and statuses without a member write the code alone.
        {__LINE__, StatHalted, [](TCS_XTRA_DATA&) {}, code_field(StatHalted), "{}"},
        {__LINE__, StatRunning, [](TCS_XTRA_DATA&) {}, code_field(StatRunning), "{}"},
        {__LINE__, StatNoAccess, [](TCS_XTRA_DATA&) {}, code_field(StatNoAccess), "{}"},
        {__LINE__, StatStepped, [](TCS_XTRA_DATA&) {}, code_field(StatStepped), ""},
        {__LINE__, StatNil, [](TCS_XTRA_DATA&) {}, code_field(StatNil), ""},
        {__LINE__, 77, [](TCS_XTRA_DATA&) {}, code_field(77), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TCS_XTRA x;
        // Init comes before the fill because a row sets just its own member; the optional values
        // stay zero, which the expected bytes and kNoOptionals depend on.
        tcs_xtra_init(&x);
        x.which = c.which;
        c.fill(x.data);
        auto m = new_binary();
        tcs_xtra_write(x, *m);
        EXPECT_EQ(fields_of(*m), xtra_fields(c.which, c.data, c.data_pad));
        char which[16];
        // The log prints which in hex without leading zeros, so 77 must be compared as 4d.
        std::snprintf(which, sizeof which, "%x", static_cast<uint32_t>(c.which));
        EXPECT_EQ(log_of(x, tcs_xtra_log), std::string("{which:0x") + which + " data:" + c.data_log + kNoOptionals);

        auto in = receive(*m);
        // The record is not initialised before the read, so tcs_xtra_read has to set it completely
        // and cannot rely on old contents.
        TCS_XTRA back;
        tcs_xtra_read(&back, *in, nullptr);
        EXPECT_TRUE(tcs_xtra_equal(&back, &x));
        EXPECT_EQ(log_of(back, tcs_xtra_log), log_of(x, tcs_xtra_log));
        // Both records are destroyed, so for StatSysCall the read must have given back its own
        // argument array; sharing the one in x would release it twice.
        tcs_xtra_destroy(&back);
        tcs_xtra_destroy(&x);
    }
}

TEST(StatusExtraWireTest, OptionalValuesTravelPresentOrNot) {
    TCS_XTRA x;
    tcs_xtra_init(&x);
    x.which = StatExecBreak;
    x.minor = 9;  // stored and sent, though not present
    x.callDepthChange = -1;
    x.haveCallDepthChange = 1;
    // The value needs more than 32 bits: its high word is 1 and its low word 0x23456789. If writer
    // and reader disagreed on the word order that the message flag selects, the value read back
    // would differ.
    x.serial = 0x123456789ull;
    x.haveSerial = 1;
    auto m = new_binary(STP_FLAG_LOW_WORD_FIRST);
    tcs_xtra_write(x, *m);
    EXPECT_EQ(log_of(x, tcs_xtra_log),
              "{which:0x1 data: minor:0x9 haveMinor:0x0 callDepthChange:0xffffffff haveCallDepthChange:0x1 "
              "serial:0x123456789 haveSerial:0x1}");
    // Flag bytes other than 0 and 1 read as 1.
    auto in = receive(*m);
    TCS_XTRA back;
    tcs_xtra_read(&back, *in, nullptr);
    // The number arrives although haveMinor is 0, so a reader of the record must look at the flag
    // before using the value.
    EXPECT_EQ(back.minor, 9u);
    EXPECT_EQ(back.callDepthChange, -1);
    EXPECT_EQ(back.serial, 0x123456789ull);
    EXPECT_EQ(log_of(back, tcs_xtra_log), log_of(x, tcs_xtra_log));

    // This body is built by hand because one of its bytes is changed before the read. The 16 bytes
    // counted for data below are 8 ahead of its content and 8 for the code field.
    auto odd = received_body(xtra_fields(StatHalted, code_field(StatHalted)));
    // haveMinor's byte becomes 7: after which (8 bytes), data (16), minor (8)
    // and haveMinor's tag word.
    odd->bytes.begin[odd->headerLength + 8 + 16 + 8 + 4] = 7;
    // Reading into the same record again without a destroy leaks nothing here, because the extra
    // it held was StatExecBreak and argument words are owned only under StatSysCall.
    tcs_xtra_read(&back, *odd, nullptr);
    EXPECT_EQ(back.haveMinor, 1);
}

// The member is chosen by the code inside data; argument words are owned
// exactly under an outer StatSysCall, so a disagreement drops the member.
TEST(StatusExtraWireTest, InnerCodeChoosesTheMemberAndOwnershipFollowsWhich) {
    // One argument, 0x1000E, follows the count; the zero word completes its 8 bytes.
    const Bytes syscall_data = cat({code_field(StatSysCall), rec_field(DBServ1_F_syscall, words({1, 0x1000E, 0}))});
    const Bytes exited_data = cat({code_field(StatExited), i32_field(DBServ1_F_exit_status, 0x1234)});
    struct Case {
        int line;
        int32_t which;
        const Bytes* data;
        uint32_t first_word;  // the first word of data after the read
    };
    // Rows two and three disagree about StatSysCall, so the member is dropped and the first word
    // reads 0. The last row disagrees too, but neither code is StatSysCall and nothing is owned:
    // the inner StatExited is followed and 0x1234 is kept.
    const Case cases[] = {
        {__LINE__, StatSysCall, &syscall_data, 0},  // checked as arguments below
        {__LINE__, StatExited, &syscall_data, 0},
        {__LINE__, StatSysCall, &exited_data, 0},
        {__LINE__, StatTerminated, &exited_data, 0x1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto in = received_body(xtra_fields(c.which, *c.data));
        TCS_XTRA x;
        tcs_xtra_read(&x, *in, nullptr);
        EXPECT_EQ(x.which, c.which);
        if (c.which == StatSysCall && c.data == &syscall_data) {
            ASSERT_EQ(x.data.syscall.count, 1);
            EXPECT_EQ(x.data.syscall.args[0], 0x1000Eu);
            // Position 11 is the 9 characters of "{which:0x", one hex digit for the status and a
            // space, so the check also fixes where data starts.
            EXPECT_EQ(log_of(x, tcs_xtra_log).find("data:{syscall:{count:1 args:{SYSCALL_TIME}}}"), 11u);
        } else {
            // exit_status is used as a view of the first word of data, whichever member was read.
            // A dropped member must leave it zero: under an outer StatSysCall, the destroy below
            // would take leftover bytes for an argument list.
            EXPECT_EQ(x.data.exit_status, c.first_word);
        }
        tcs_xtra_destroy(&x);  // must release exactly what the record owns
    }
}

TEST(StatusReportWireTest, ReportListGoldenBytesAndLog) {
    TCS_STATUS_REPORT_LIST list;
    tcs_status_report_list_init(&list);
    list.count = 1;
    // The list owns this array and the report owns its register pairs; the single list destroy at
    // the end has to release both levels, so both come from the hook allocator.
    list.data = static_cast<TCS_STATUS_REPORT*>(gen_calloc_hook(1, sizeof(TCS_STATUS_REPORT)));
    TCS_STATUS_REPORT& r = list.data[0];
    tcs_status_report_init(&r);
    r.tcs_id = TCS_ID::threadId(31);
    r.cacheValue = 1;
    r.xtra.which = StatHalted;
    r.reg_value_pairs.count = 2;
    r.reg_value_pairs.data = static_cast<uint32_t*>(gen_calloc_hook(2, sizeof(uint32_t)));
    r.reg_value_pairs.data[0] = 15;
    r.reg_value_pairs.data[1] = 0x8000;
    auto m = new_binary();
    tcs_status_report_list_write(list, *m);
    // The count is on the wire twice, as its own field and in the array. In the array field, 12 is
    // the byte length of the three words after it: the element count 2 and the values 15 and
    // 0x8000.
    const Bytes pairs = cat({i32_field(DBServ1_F_count, 2), words({tag(DBServ1_F_data, STP_FIELD_ARRAY), 12, 2, 15,
                                                                     0x8000})});
    // The extra ends in the one-byte haveSerial, hence the pad of 3 before the next field's tag.
    const Bytes report = cat({rec_field(DBServ1_F_tcs_id, id_body(31, TCS_ENTITY_TYPE_THREAD)),
                              i8_field(DBServ1_F_cacheValue, 1),
                              rec_field(DBServ1_F_xtra, xtra_fields(StatHalted, code_field(StatHalted)), 3),
                              rec_field(DBServ1_F_reg_value_pairs, pairs)});
    EXPECT_EQ(fields_of(*m), cat({i32_field(DBServ1_F_count, 1), i32_field(STP_FIELD_ID_LIST_COUNT, 1),
                                  rec_field(STP_FIELD_ID_LIST_ELEMENT, report)}));
    // The log puts ", " after each element, the last one included, so the text ends its lists with
    // ", }". Thread 31 prints as 0x1f, padded to eight digits.
    EXPECT_EQ(log_of(list, tcs_status_report_list_log),
              std::string("{count:0x1 data:{tcs_id:(0x0000001f, Thread) cacheValue:0x1 xtra:{which:0x4 data:{}") +
                  kNoOptionals + " reg_value_pairs:{count:0x2 data:0xf, 0x8000, }}, }");

    auto in = receive(*m);
    TCS_STATUS_REPORT_LIST back;
    tcs_status_report_list_read(&back, *in, nullptr);
    EXPECT_EQ(log_of(back, tcs_status_report_list_log), log_of(list, tcs_status_report_list_log));
    tcs_status_report_list_destroy(&back);
    tcs_status_report_list_destroy(&list);
}

}  // namespace
