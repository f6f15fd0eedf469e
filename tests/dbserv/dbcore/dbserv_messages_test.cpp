// Messages to the user and requests to the front end: the local fallbacks
// without a host link, suppression, the severity printer, the fatal
// reallocation, and the messages a front end on loopback receives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "fake_ports.h"
#include "known_names_link.h"
#include "protocols/dbserv1_link.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "support/capture_stderr.h"

namespace {

int32_t severity(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t answer = dbserv_print_severity(level, format, args);
    va_end(args);
    return answer;
}

// What cannot go to a front end goes to standard error.
class LocalMessagesTest : public ::testing::Test {
protected:
    ~LocalMessagesTest() override { dbserv_messages_reset(); }

    ScopedPorts env;
};

TEST_F(LocalMessagesTest, UserMessagesGoToStandardErrorWithOneLineEnd) {
    struct Case {
        int line;
        uint32_t pid;
        const char* text;
        bool newline;
        const char* printed;
    } cases[] = {
        {__LINE__, 0, "hello", true, "hello\n"},
        {__LINE__, 0, "hello\n", true, "hello\n"},
        {__LINE__, 0, "", true, ""},
        {__LINE__, 0, "no end", false, "no end"},
        {__LINE__, 0x1f, "stopped", true, "[PID=0x1f] stopped\n"},
        {__LINE__, 3, nullptr, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::testing::internal::CaptureStdout();
        CaptureStderr err;
        dbserv_print_local(c.pid, c.text, c.newline);
        EXPECT_EQ(err.text(), c.printed);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    CaptureStderr err;
    dbserv_print_message("via the channel");
    EXPECT_EQ(err.text(), "via the channel\n");
}

TEST_F(LocalMessagesTest, CommandOutputGoesToStandardErrorWithLineFeedsForCarriageReturns) {
    CaptureStderr err;
    dbserv_print_output("a\rb\r\n");
    dbserv_print_outputf("%s", "");
    dbserv_print_outputf("n=%d\n", 3);
    EXPECT_EQ(err.text(), "a\nb\n\nn=3\n");
}

TEST_F(LocalMessagesTest, SuppressionSilencesBothChannelsButNotErrorsNorFatalMessages) {
    EXPECT_FALSE(dbserv_set_output_suppressed(true));
    ::testing::internal::CaptureStdout();
    {
        CaptureStderr err;
        dbserv_print_message("message");
        dbserv_print_output("output");
        dbserv_print_local(1, "local", true);
        errno = 0;
        severity(4, "a warning");
        EXPECT_EQ(err.text(), "");
    }
    {
        // Without a link the error has nowhere else to go; it answers its
        // length.
        CaptureStderr err;
        EXPECT_EQ(dbserv_print_error("err %d\n", 12), 7);
        severity(2, "cannot go on");
        EXPECT_EQ(err.text(), "err 12\nfatal: cannot go on\n");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(dbserv_set_output_suppressed(false));
}

TEST_F(LocalMessagesTest, TheSeverityPrinterNamesTheLevelAndEndsTheLine) {
    struct Case {
        int line;
        uint32_t level;
        const char* format;
        const char* printed;
    } cases[] = {
        {__LINE__, 0, "plain %d", "plain 1\n"},
        {__LINE__, 1, "x %d", "disaster: x 1\n"},
        {__LINE__, 2, "x %d", "fatal: x 1\n"},
        {__LINE__, 3, "x %d\n", "error: x 1\n"},
        {__LINE__, 4, "disk %d full", "warning: disk 1 full\n"},
        {__LINE__, 5, "x %d", "info: x 1\n"},
        {__LINE__, 6, "raw %d", "raw 1\n"},
        {__LINE__, 4, "", "warning: \n"},
        {__LINE__, 9, "odd %d", "odd 1\n"},
        // Above 100: the level less 100 (errno is 0 here: no error text).
        {__LINE__, 102, "gone %d\n", "fatal: gone 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CaptureStderr err;
        errno = 0;
        severity(c.level, c.format, 1);
        EXPECT_EQ(err.text(), std::string("") + c.printed);
    }
    // The system's error text follows the message, before the line end.
    {
        CaptureStderr err;
        errno = ENOENT;
        severity(102, "cannot open %s\n", "db.log");
        EXPECT_EQ(err.text(), std::string("fatal: cannot open db.log: ") + std::strerror(ENOENT) + "\n");
    }
    // Long texts are cut at 4095 characters.
    std::string long_text(5000, 'x');
    CaptureStderr err;
    severity(6, "%s", long_text.c_str());
    EXPECT_EQ(err.text(), "" + std::string(4095, 'x') + "\n");
}

// A link that exists but has not been negotiated with a front end (the
// connection was refused, or is still being made): nothing can go out on
// it.
TEST_F(LocalMessagesTest, ALinkNotYetNegotiatedLeavesEveryTextOnStandardError) {
    auto* unlinked = new RecordingTarget;
    char token = 0;
    env.fake.endpoint = unlinked;
    tcs_host_link = reinterpret_cast<TCS_HostLink*>(&token);
    {
        CaptureStderr err;
        dbserv_print_message("the first");
        errno = 0;
        severity(4, "refused");
        dbserv_print_output("out\r");
        EXPECT_EQ(dbserv_print_error("bad %s", "word"), 8);
        EXPECT_EQ(err.text(), "the first\nwarning: refused\nout\nbad word\n");
    }
    // Nothing was sent: nothing watches the link yet.
    EXPECT_TRUE(env.fake.callsStartingWith("watch_connection_death").empty());
    tcs_host_link = nullptr;
    env.fake.endpoint = nullptr;
    unlinked->release();
}

TEST_F(LocalMessagesTest, ReallocationFreesGrowsAndZeroFills) {
    auto* fresh = static_cast<uint8_t*>(dbserv_realloc(nullptr, 16));
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fresh[i], 0) << i;
    fresh[15] = 7;
    auto* grown = static_cast<uint8_t*>(dbserv_realloc(fresh, 64));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[15], 7);
    EXPECT_EQ(dbserv_realloc(grown, 0), nullptr);
    // A size that is negative as a 32-bit number frees too.
    EXPECT_EQ(dbserv_realloc(gen_calloc_hook(1, 8), 0x80000000), nullptr);
}

void* no_memory(void*, int64_t) { return nullptr; }

TEST_F(LocalMessagesTest, RunningOutOfMemoryEndsTheProgram) {
    EXPECT_EXIT(
        {
            SendStdoutToStderr();
            gen_realloc_hook = no_memory;
            dbserv_realloc(gen_calloc_hook(1, 8), 100);
        },
        ::testing::ExitedWithCode(1), "Memory allocation failed in debug server!");
}

TEST_F(LocalMessagesTest, WithoutALinkTheFrontEndIsNotAsked) {
    QUERY_VALUE request{};
    QUERY_VALUE answer{};
    answer.type = 9;
    dbserv_host_query(&answer, 2, request);
    EXPECT_EQ(answer.type, 0u);
    EXPECT_EQ(answer.opt, 5u);
    EXPECT_EQ(answer.numInt, 0u);
    EXPECT_EQ(answer.numStr, 0u);
    EXPECT_FALSE(dbserv_host_is_target_supported("ARM_CORTEXR5"));
    EXPECT_EQ(dbserv_host_get_symbol_address("main"), ~uint64_t{0});
    uint32_t value = 5;
    EXPECT_EQ(dbserv_host_get_exp_val("x", &value), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(dbserv_poll_abort());
    EXPECT_EQ(LoadUserProgramWithEnvStub(), 0);
}

// A front end that records the messages the server sends it.
class LinkedMessagesTest : public FrontEndLink {
protected:
    void addHandlers() override {
        for (const char* name : {"UserMessage", "CommandResponse", "Abort", "RegsChanged"}) {
            std::string message = name;
            peer->onMessage(name, [this, message](StpPeerFields& f, StpPeerFields*) {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(message + (f.has("str") ? " " + f.getString("str") : ""));
            });
        }
        peer->onMessage("IsTargetSupported", [this](StpPeerFields& f, StpPeerFields* reply) {
            std::string name = f.getString("whichName");
            reply->putInt8("result", name == "ARM_CORTEXR5" ? 1 : 0);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back("IsTargetSupported " + name);
        });
        peer->onMessage("GetSymAdr", [](StpPeerFields&, StpPeerFields* reply) {
            const int32_t mark = reply->beginRecord("result");
            reply->message()->bytes.putU32(0x4000);
            reply->message()->bytes.putU32(0x2);
            reply->end(mark);
        });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Services the link until the front end has seen n messages.
    bool seenCount(size_t n) {
        return serviceUntil([&] { return seen().size() >= n; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(LinkedMessagesTest, UserMessagesAreQueuedAndTheLinkIsWatchedOnce) {
    dbserv_print_message("first");
    dbserv_print_message("second\n");
    ASSERT_TRUE(seenCount(2));
    EXPECT_EQ(seen(), (std::vector<std::string>{"UserMessage first", "UserMessage second\n"}));
    EXPECT_EQ(env.fake.callsStartingWith("watch_connection_death").size(), 1u);
    ASSERT_NE(env.fake.connection_died, nullptr);
}

// A protocol log that prints a user message for each line it gets, as a
// message printed from inside the send path would.
class PrintingLog : public STPLog {
public:
    void write(const char* line) override {
        if (std::string(line).rfind("SEND: UserMessage", 0) == 0) dbserv_print_message("logged");
    }
};

TEST_F(LinkedMessagesTest, AMessageFromInsideTheSendPathIsPrintedLocally) {
    PrintingLog printing;
    endpoint->setLog(&printing);
    CaptureStderr err;
    dbserv_print_message("outer");
    EXPECT_EQ(err.text(), "logged\n");
    endpoint->setLog(&log);
    ASSERT_TRUE(seenCount(1));
    EXPECT_EQ(seen(), (std::vector<std::string>{"UserMessage outer"}));
}

TEST_F(LinkedMessagesTest, ErrorsGoOutEvenWhileOutputIsSuppressed) {
    dbserv_set_output_suppressed(true);
    dbserv_print_message("dropped");
    dbserv_print_output("dropped too");
    EXPECT_EQ(dbserv_print_error("Failure %d\n", 2), 10);
    dbserv_set_output_suppressed(false);
    dbserv_print_output("line\r");
    ASSERT_TRUE(seenCount(2));
    EXPECT_EQ(seen(), (std::vector<std::string>{"UserMessage Failure 2", "CommandResponse line\n"}));
}

TEST_F(LinkedMessagesTest, FatalMessagesGoToTheFrontEndAndToStandardError) {
    CaptureStderr err;
    errno = 0;
    severity(4, "only the front end");
    severity(2, "the end %d", 1);
    severity(1, "worse");
    ASSERT_TRUE(seenCount(3));
    EXPECT_EQ(seen(), (std::vector<std::string>{"UserMessage warning: only the front end\n",
                                                "UserMessage fatal: the end 1\n", "UserMessage disaster: worse\n"}));
    EXPECT_EQ(err.text(), "fatal: the end 1\ndisaster: worse\n");
}

TEST_F(LinkedMessagesTest, KnownCpuNamesAreAskedOnce) {
    EXPECT_TRUE(dbserv_host_is_target_supported("ARM_CORTEXR5"));
    EXPECT_TRUE(dbserv_host_is_target_supported("ARM_CORTEXR5"));
    EXPECT_FALSE(dbserv_host_is_target_supported("ARM_CORTEXR4"));
    EXPECT_FALSE(dbserv_host_is_target_supported("ARM_CORTEXR4"));
    // Names compare exactly.
    EXPECT_FALSE(dbserv_host_is_target_supported("arm_cortexr5"));
    EXPECT_EQ(seen(), (std::vector<std::string>{"IsTargetSupported ARM_CORTEXR5", "IsTargetSupported ARM_CORTEXR4",
                                                "IsTargetSupported arm_cortexr5"}));
}

TEST_F(LinkedMessagesTest, SymbolAddressesAndRegisterChanges) {
    EXPECT_EQ(dbserv_host_get_symbol_address("main"), 0x200004000u);
    dbserv_notify_regs_changed();
    ASSERT_TRUE(seenCount(1));
    EXPECT_EQ(seen(), (std::vector<std::string>{"RegsChanged"}));
}

// Counts what one pass of the event loop ran.
struct LoopCounter : public TimerListener, public Idler {
    void handleTimeElapsed(int) override { ++timers; }
    void idle(IdleNotifier*) override { ++idles; }
    bool runDuringNestedWait() override { return true; }
    int timers = 0;
    int idles = 0;
};

TEST_F(LocalMessagesTest, PollingForAnAbortRunsOnePassOfTheEventLoop) {
    IdleNotifier* loop = IdleNotifier::getGlobal();
    ASSERT_NE(loop, nullptr);
    LoopCounter counter;
    loop->addTimer(&counter, 0);
    loop->addIdler(&counter);
    EXPECT_FALSE(dbserv_poll_abort());
    loop->removeTimer(&counter);
    loop->removeIdler(&counter);
    EXPECT_EQ(counter.timers, 1);
    EXPECT_EQ(counter.idles, 1);
}

TEST_F(LinkedMessagesTest, TheAbortFlagIsReadAfterOnePassOfTheLoop) {
    EXPECT_FALSE(dbserv_poll_abort());
    env.fake.abort_requested = true;
    EXPECT_TRUE(dbserv_poll_abort());
}

}  // namespace
