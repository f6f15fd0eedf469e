/*
 * Checks the two ways other code reaches the thread's log: the QMKLog_ functions, and the hooks
 * that lower layers call. The first test runs one call per row and decodes the single record it
 * leaves. The hook tests install the hooks, let warnings, utility logging and scopes go through
 * them, and read the records back from newest to oldest. The hooks are process-wide, so the
 * fixture saves them before installing and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "orvel_test_util.h"
#include "shared/gen_init.h"
#include "shared/gen_shlib.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/qmklog/qmklog.h"
#include "shared/qmklog/rnedump.h"
#include "support/capture_stderr.h"

namespace {

using ForwardingTest = FreshLog;

// Each QMKLog_ function writes what its ORVEL_ counterpart writes.
TEST_F(ForwardingTest, EachFunctionWritesItsRecord) {
    // The depth lives in this object and survives reset(), so each leave row depends on the enter
    // row before it. Without that enter the leave would write nothing and the row would fail on
    // its record count.
    static ORVEL_Scope scope{"sc", 0};
    struct Row {
        int line;
        std::function<void()> log;
        uint32_t code;
        const char* name;
        uint64_t value;
        const char* text;
    };
    // The 32-bit calls give a value that is not sign-extended: -3 reads back as 0xFFFFFFFD, while
    // the 64-bit -1 fills all 64 bits. Floating-point values appear as their bit patterns. An
    // event flag has no name; its number is the value, and its second argument picks code 20 for 1
    // and 21 for 0.
    const Row rows[] = {
        {__LINE__, [] { QMKLog_LogInt("c", -3); }, 6, "c", 0xFFFFFFFD, ""},
        {__LINE__, [] { QMKLog_LogIntAlt("c", 3); }, 7, "c", 3, ""},
        {__LINE__, [] { QMKLog_LogInt32("c", 4); }, 8, "c", 4, ""},
        {__LINE__, [] { QMKLog_LogInt32Alt("c", 4); }, 9, "c", 4, ""},
        {__LINE__, [] { QMKLog_LogFloat("c", 1.5f); }, 10, "c", 0x3FC00000, ""},
        {__LINE__, [] { QMKLog_LogFloatAlt("c", 1.5f); }, 11, "c", 0x3FC00000, ""},
        {__LINE__, [] { QMKLog_LogUInt64("c", 1ull << 40); }, 12, "c", 1ull << 40, ""},
        {__LINE__, [] { QMKLog_LogUInt64Alt("c", 5); }, 13, "c", 5, ""},
        {__LINE__, [] { QMKLog_LogInt64("c", -1); }, 14, "c", ~0ull, ""},
        {__LINE__, [] { QMKLog_LogInt64Alt("c", 6); }, 15, "c", 6, ""},
        {__LINE__, [] { QMKLog_LogDouble("c", 1.0); }, 16, "c", 0x3FF0000000000000ull, ""},
        {__LINE__, [] { QMKLog_LogDoubleAlt("c", 1.0); }, 17, "c", 0x3FF0000000000000ull, ""},
        {__LINE__, [] { QMKLog_LogString("c", "s"); }, 4, "c", 0, "s"},
        {__LINE__, [] { QMKLog_LogStringAlt("c", "s"); }, 5, "c", 0, "s"},
        {__LINE__, [] { QMKLog_LogEventFlag(7, 1); }, 20, "", 7, ""},
        {__LINE__, [] { QMKLog_LogEventFlag(7, 0); }, 21, "", 7, ""},
        {__LINE__, [] { QMKLog_Logf("c", "%d/%s", 1, "x"); }, 4, "c", 0, "1/x"},
        {__LINE__, [] { QMKLog_LogfAlt("c", "%d", 2); }, 5, "c", 0, "2"},
        {__LINE__, [] { QMKLog_EnterScope(&scope, "in"); }, 18, "sc", 0, "in"},
        {__LINE__, [] { QMKLog_LeaveScopeMsg(&scope, "out"); }, 19, "sc", 0, "out"},
        {__LINE__, [] { QMKLog_EnterScopef(&scope, "in %d", 3); }, 18, "sc", 0, "in 3"},
        {__LINE__, [] { QMKLog_LeaveScopef(&scope, "out %d", 3); }, 19, "sc", 0, "out 3"},
        {__LINE__, [] { QMKLog_EnterScope(&scope, nullptr); }, 18, "sc", 0, ""},
        {__LINE__, [] { QMKLog_LeaveScope(&scope); }, 19, "sc", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        reset();
        row.log();
        const RNEImage img = image();
        ASSERT_EQ(img.records.size(), 1u);
        EXPECT_EQ(img.records[0].code, row.code);
        EXPECT_EQ(img.records[0].name, row.name);
        EXPECT_EQ(img.records[0].value, row.value);
        EXPECT_EQ(img.records[0].text, row.text);
    }
    // Both interfaces must lead to the same log, or records of one thread would be split between
    // two.
    EXPECT_EQ(QMKLog_GetThreadLog(), log_);
}

// The lower layers' hooks, pointed at the logs, and put back afterwards.
class InstalledHooksTest : public FreshLog {
protected:
    void SetUp() override {
        FreshLog::SetUp();
        // The old hooks have to be read before qmklog_install_hooks() replaces them; saved later,
        // they would be the installed ones and TearDown would restore nothing.
        saved_log_ = gen_log_string_hook;
        saved_dump_ = gen_abort_dump_hook;
        saved_register_ = qmk_shlib_log_register_hook;
        saved_scope_ = qmk_shlib_scope_hook;
        saved_sink_ = ut_log_sink;
        saved_thread_log_ = gen_init_thread_log_hook;
        saved_init_dump_ = gen_init_dump_hook;
        qmklog_install_hooks();
    }
    void TearDown() override {
        gen_log_string_hook = saved_log_;
        gen_abort_dump_hook = saved_dump_;
        qmk_shlib_log_register_hook = saved_register_;
        qmk_shlib_scope_hook = saved_scope_;
        ut_log_sink = saved_sink_;
        gen_init_thread_log_hook = saved_thread_log_;
        gen_init_dump_hook = saved_init_dump_;
        FreshLog::TearDown();
    }

private:
    gen_log_string_fn saved_log_ = nullptr;
    gen_abort_dump_fn saved_dump_ = nullptr;
    qmk_shlib_log_register_fn saved_register_ = nullptr;
    qmk_shlib_scope_fn saved_scope_ = nullptr;
    UTLogSink saved_sink_{};
    void (*saved_thread_log_)() = nullptr;
    void (*saved_init_dump_)() = nullptr;
};

TEST_F(InstalledHooksTest, LowerLayersWriteIntoTheThreadsLog) {
    EXPECT_NE(gen_abort_dump_hook, nullptr);
    EXPECT_EQ(qmk_shlib_log_register_hook, QMKLog_RegisterSharedLibrary);
    {
        CaptureStderr quiet;
        gen_warning("disk %d low", 5);
    }
    ut_log_string("utchan", "plain");
    ut_log_uint64("utcount", 99);
    { QMKLogStackScope stack("polling"); }
    // A name enters the scope and null leaves it again, so these two calls give a code-18 and a
    // code-19 record.
    qmk_shlib_scope_hook("loading");
    qmk_shlib_scope_hook(nullptr);

    const RNEImage img = image();
    struct Expected {
        uint32_t code;
        const char* name;
        const char* text;
        int32_t depth;
    };
    // The reverse of the order of the calls above. Both scopes show depth 1, because "polling" is
    // left at its closing brace before "loading" is entered.
    const Expected expected[] = {
        {19, "Stack", "", 1}, {18, "Stack", "loading", 1}, {19, "Stack", "", 1}, {18, "Stack", "polling", 1},
        {12, "utcount", "", 0}, {4, "utchan", "plain", 0},
    };
    // The extra one is the warning, the oldest call, so it follows the six listed records at index
    // 6. The check allows more, as just the newest record of the warning is looked at.
    ASSERT_GE(img.records.size(), std::size(expected) + 1);
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(img.records[i].code, expected[i].code);
        EXPECT_EQ(img.records[i].name, expected[i].name);
        EXPECT_EQ(img.records[i].text, expected[i].text);
        EXPECT_EQ(img.records[i].depth, expected[i].depth);
    }
    EXPECT_EQ(img.records[4].value, 99u);
    const RNERecord& message = img.records[std::size(expected)];
    EXPECT_EQ(message.code, 4u);
    EXPECT_EQ(message.name, "warning");
    EXPECT_NE(message.text.find("disk 5 low"), std::string::npos) << message.text;
}

// The library start-up's log step gives a thread its log; its crash-dump
// step is the dump set-up (run by the crash-dump tests' helper program).
TEST_F(InstalledHooksTest, TheStartUpCreatesTheThreadsLog) {
    EXPECT_EQ(gen_init_dump_hook, RNEDump_Init);
    ORVEL_Log created = nullptr;
    // A new thread is needed because the fixture has already given the test thread a log.
    std::thread([&] {
        gen_init_thread_log();
        // Read before the first record is written, so the log cannot come from that write. After
        // the join the pointer is just compared with null.
        created = ORVEL_CurrentThreadLog();
        ORVEL_LogInt("c", 1);  // not busy: the record is written
        if (created) {
            EXPECT_EQ(read_image(snapshot(created)).records.size(), 1u);
        }
    }).join();
    EXPECT_NE(created, nullptr);
}

}  // namespace
