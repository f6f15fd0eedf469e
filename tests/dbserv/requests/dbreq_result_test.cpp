// The numbers each layer's answers become on the wire: the core's dberr
// codes keep their numbers and names, a request's success is 1 and its
// failure 0, and a core's answer becomes a request's success only when it
// is dberr_none.
#include <gtest/gtest.h>

#include <type_traits>

#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbrequest.h"
#include "tcserv/hooks/dbreq_result.h"

namespace {

TEST(ResultCodesTest, CoreCodesKeepTheirWireNumbersAndNames) {
    struct Row {
        int line;
        dberr code;
        int32_t wire;
        const char* name;
        dbreq_result as_request;
    };
    const Row rows[] = {
        {__LINE__, dberr_none, 0, "dberr_none", dbreq_result::success},
        {__LINE__, dberr_failure, 1, "dberr_failure", dbreq_result::failure},
        {__LINE__, dberr_reg_unavailable, 2, "dberr_reg_unavailable", dbreq_result::failure},
        {__LINE__, dberr_reg_readonly, 3, "dberr_reg_readonly", dbreq_result::failure},
        {__LINE__, dberr_reg_writeonly, 4, "dberr_reg_writeonly", dbreq_result::failure},
        {__LINE__, dberr_not_supported, 5, "dberr_not_supported", dbreq_result::failure},
        {__LINE__, dberr_unimplemented, 6, "dberr_unimplemented", dbreq_result::failure},
        {__LINE__, dberr_no_memory, 7, "dberr_no_memory", dbreq_result::failure},
        {__LINE__, dberr_bad_arg, 8, "dberr_bad_arg", dbreq_result::failure},
        {__LINE__, dberr_bad_reg_group, 9, "dberr_bad_reg_group", dbreq_result::failure},
        {__LINE__, dberr_could_not_open_file, 10, "dberr_could_not_open_file", dbreq_result::failure},
        {__LINE__, dberr_trace_not_started, 11, "dberr_trace_not_started", dbreq_result::failure},
        {__LINE__, dberr_target_not_stopped, 12, "dberr_target_not_stopped", dbreq_result::failure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(dberr_wire(row.code), row.wire);
        EXPECT_STREQ(dberr_name(row.code), row.name);
        EXPECT_EQ(dbreq_of(row.code), row.as_request);
    }
}

TEST(ResultCodesTest, RequestSuccessIsOneOnTheWireAndTheCoresFailureIsNot) {
    struct Row {
        int line;
        bool ok;
        dbreq_result request;
        int32_t request_wire;
        dberr core;
        int32_t core_wire;
    };
    const Row rows[] = {
        {__LINE__, true, dbreq_result::success, 1, dberr_none, 0},
        {__LINE__, false, dbreq_result::failure, 0, dberr_failure, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(dbreq_of(row.ok), row.request);
        EXPECT_EQ(dbreq_wire(dbreq_of(row.ok)), row.request_wire);
        EXPECT_EQ(dberr_of(row.ok), row.core);
        EXPECT_EQ(dberr_wire(dberr_of(row.ok)), row.core_wire);
    }
}

// A core's code and a request's answer count success the opposite way
// round; neither turns into a number or a truth value unseen, nor is made
// from one, so that a slip between the two conventions does not compile.
template <typename T>
concept RequestAnswerFrom = requires(T value) { dbreq_of(value); };

TEST(ResultCodesTest, NoConventionIsConvertedUnseen) {
    static_assert(!std::is_convertible_v<dberr, int32_t>);
    static_assert(!std::is_convertible_v<dberr, bool>);
    static_assert(!std::is_convertible_v<int32_t, dberr>);
    static_assert(!std::is_convertible_v<dbreq_result, int32_t>);
    static_assert(!std::is_convertible_v<dbreq_result, bool>);
    static_assert(!RequestAnswerFrom<int32_t>, "0 is success for a core and failure for a request");
    static_assert(!RequestAnswerFrom<uint32_t>);
    static_assert(RequestAnswerFrom<bool>);
    static_assert(RequestAnswerFrom<dberr>);
    EXPECT_EQ(dbreq_of(dberr_none), dbreq_result::success);
}

TEST(ResultCodesTest, AServerErrorIsACoreFailureAndNeverARequestsSuccess) {
    ::testing::internal::CaptureStdout();
    const dberr answer = ServerError("failed");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dberr_wire(answer), 1);
    EXPECT_EQ(dbreq_of(answer), dbreq_result::failure);
}

}  // namespace
