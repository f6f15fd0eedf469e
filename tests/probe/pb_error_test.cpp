/*
 * Checks the error codes' descriptions and the records that hold the latest error. Most tests go
 * through one global record, which outlives each test, so they clear or set it before they read
 * it. A separate record, created and freed by its test, shows how a code, its description and a
 * recorded text are joined into one printed line.
 */
#include "probe/pb_error.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/gen_memory.h"

namespace {

TEST(PbErrorTest, DescribeAnswersTheTableAndEmptyForGaps) {
    struct Row {
        int line;
        int32_t code;
        std::string want;
    };
    // Gaps inside the table, such as 74 and 84, and codes outside it, such as 1000 and -1, answer
    // the empty text and never null, so callers can print the answer unchecked.
    const Row rows[] = {
        {__LINE__, 0, "error none"},
        {__LINE__, 14, "invalid parameter"},
        {__LINE__, 20, "this functionality is not supported on this target"},
        {__LINE__, 40, "this functionality is not supported on this target"},
        {__LINE__, 41, "the target is not stopped"},
        {__LINE__, 75, "Probe has shut down.  Please contact Quillmark Technical support for more information."},
        {__LINE__, 89, "SWD protocol error"},
        {__LINE__, 74, ""},
        {__LINE__, 79, ""},
        {__LINE__, 80, ""},
        {__LINE__, 84, ""},
        {__LINE__, 90, ""},
        {__LINE__, 1000, ""},
        {__LINE__, -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_NE(pb_error_describe(row.code), nullptr);
        EXPECT_EQ(pb_error_describe(row.code), row.want);
    }
    EXPECT_STREQ(pb_error_describe(20), pb_error_describe(19));
}

TEST(PbErrorTest, SetRecordsFormattedTextAndAnswersCode) {
    pb_error_clear();
    EXPECT_EQ(pb_error_set(14, "Unknown number flag: '%c'", 'q'), 14);
    EXPECT_EQ(pb_error_last_code(), 14);
    EXPECT_STREQ(pb_error_last()->text, "Unknown number flag: 'q'");

    // A text without '%' is taken as it is; null means the empty text.
    EXPECT_EQ(pb_error_set(1, "Probe Run Mode Proxy not running"), 1);
    EXPECT_STREQ(pb_error_last()->text, "Probe Run Mode Proxy not running");
    EXPECT_EQ(pb_error_set(4, nullptr), 4);
    EXPECT_STREQ(pb_error_last()->text, "");
    pb_error_clear();
    EXPECT_EQ(pb_error_last_code(), 0);
}

TEST(PbErrorTest, SilencedRecordIsLeftAlone) {
    pb_error_set(14, "kept");
    // While silence is set, the code is still handed back but the record keeps its old content.
    // The flag is global and must go back to 0, or later tests would record nothing.
    pb_error_global()->silence = 1;
    EXPECT_EQ(pb_error_set(1, "dropped"), 1);
    pb_error_global()->silence = 0;
    EXPECT_EQ(pb_error_last_code(), 14);
    EXPECT_STREQ(pb_error_last()->text, "kept");
}

TEST(PbErrorTest, LongTextIsCutAt4095Characters) {
    // The text goes in through "%s", so the cut applies to the formatted result: 5000 characters
    // leave 4095.
    std::string longer(5000, 'x');
    pb_error_set(1, "%s", longer.c_str());
    EXPECT_EQ(std::string(pb_error_last()->text), std::string(4095, 'x'));
}

TEST(PbErrorTest, StandAloneRecordAndFormat) {
    pb_error_record* record = pb_error_record_new();
    ASSERT_NE(record, nullptr);
    char out[256];
    pb_error_format(out, sizeof out, record);
    EXPECT_STREQ(out, "");  // code 0 prints nothing

    struct Row {
        int line;
        int32_t code;
        const char* text;
        const char* want;
    };
    // The four shapes of the line: description and text, neither, description only, text only. All
    // rows use the same record, so each also shows that a new error replaces the one before, and
    // that a null text leaves no old text behind.
    const Row rows[] = {
        {__LINE__, 14, "bad flag", "ERROR 14 (invalid parameter): bad flag\n"},
        {__LINE__, 74, nullptr, "ERROR 74: unknown\n"},
        {__LINE__, 4, nullptr, "ERROR 4: could not allocate memory\n"},
        {__LINE__, 84, "odd", "ERROR 84: odd\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const int32_t answer = row.text ? pb_error_set_into(row.code, "%s", record, row.text)
                                        : pb_error_set_into(row.code, nullptr, record);
        EXPECT_EQ(answer, row.code);
        pb_error_format(out, sizeof out, record);
        EXPECT_STREQ(out, row.want);
    }
    // A short storage is cut, never overrun.
    char small[8];
    // The record still holds the last row, "ERROR 84: odd"; eight bytes take seven of its
    // characters and the terminator.
    pb_error_format(small, sizeof small, record);
    EXPECT_STREQ(small, "ERROR 8");
    pb_error_record_reset(record);
    EXPECT_EQ(record->first->code, 0);
    gen_free_hook(record);
}

TEST(PbErrorTest, CheckTableReportsTheFirstCodeWithoutText) {
    // The answer is 1 and the text names 74, although 79, 80 and 84 have no description either:
    // the check reports one gap, not their number.
    EXPECT_EQ(pb_error_check_table(), 1);
    EXPECT_STREQ(pb_error_last()->text, "Error code 74 does not have a description.\n");
}

}  // namespace
