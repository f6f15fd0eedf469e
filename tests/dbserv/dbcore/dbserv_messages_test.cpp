// Messages to the user and requests to the front end: the local fallbacks
// without a host link, suppression, the severity printer, the fatal
// reallocation, and the messages a front end on loopback receives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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
#include "shared/genout.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/os/os_io.h"
#include "support/capture_stderr.h"

namespace {

// The printer takes a va_list, so this wrapper lets the tests pass plain arguments. They must
// match the format, as with printf.
int32_t severity(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t answer = dbserv_print_severity(level, format, args);
    va_end(args);
    return answer;
}

// What a call printed on each local stream.
struct Printed {
    std::string out;
    std::string err;
};

// Runs the call with both streams captured. The flush pushes out what stdio still buffers before
// the texts are read. Calls must not be nested, because googletest allows one capture of the
// standard output at a time.
template <typename Call>
Printed printed(Call call) {
    ::testing::internal::CaptureStdout();
    CaptureStderr err;
    call();
    std::fflush(stdout);
    Printed result;
    result.err = err.text();
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
}

// Without a front end: user messages on the standard output, command
// output and fatal messages on standard error.
class LocalMessagesTest : public ::testing::Test {
protected:
    // The message functions keep state between calls, such as the suppression setting, so it is
    // reset after each test, even a failed one. This body runs before env is destroyed, so the
    // ports are still in place during the reset.
    ~LocalMessagesTest() override { dbserv_messages_reset(); }

    ScopedPorts env;
};

TEST_F(LocalMessagesTest, UserMessagesGoToTheStandardOutputWithOneLineEnd) {
    // A line end is added only where the text lacks one and the caller asks for it. Empty and null
    // texts print nothing at all, not even a line end. A pid other than 0 puts a prefix in front,
    // in hexadecimal: 0x1f gives [PID=0x1f].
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
        Printed p = printed([&] { dbserv_print_local(c.pid, c.text, c.newline); });
        EXPECT_EQ(p.out, c.printed);
        EXPECT_EQ(p.err, "");
    }
    // With no link the message channel ends in the same local printing, including the added line
    // end.
    Printed p = printed([] { dbserv_print_message("via the channel"); });
    EXPECT_EQ(p.out, "via the channel\n");
    EXPECT_EQ(p.err, "");
}

TEST_F(LocalMessagesTest, CommandOutputGoesToStandardErrorWithLineFeedsForCarriageReturns) {
    // Each carriage return is replaced one for one, so the pair after b becomes two line feeds and
    // leaves an empty line. Formatted output that comes out empty adds nothing.
    Printed p = printed([] {
        dbserv_print_output("a\rb\r\n");
        dbserv_print_outputf("%s", "");
        dbserv_print_outputf("n=%d\n", 3);
    });
    EXPECT_EQ(p.err, "a\nb\n\nn=3\n");
    EXPECT_EQ(p.out, "");
}

TEST_F(LocalMessagesTest, SuppressionSilencesBothChannelsButNotErrorsNorFatalMessages) {
    // The setter answers the previous setting: false here, and true when the test switches
    // suppression off at its end.
    EXPECT_FALSE(dbserv_set_output_suppressed(true));
    Printed p = printed([] {
        dbserv_print_message("message");
        dbserv_print_output("output");
        dbserv_print_local(1, "local", true);
        errno = 0;
        severity(4, "a warning");
    });
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    // Without a link the error has nowhere else to go; it answers its
    // length.
    p = printed([] {
        // The length is that of the formatted text with its line feed: "err 12\n" has 7
        // characters.
        EXPECT_EQ(dbserv_print_error("err %d\n", 12), 7);
        severity(2, "cannot go on");
    });
    EXPECT_EQ(p.out, "err 12\n");
    EXPECT_EQ(p.err, "fatal: cannot go on\n");
    EXPECT_TRUE(dbserv_set_output_suppressed(false));
}

TEST_F(LocalMessagesTest, TheSeverityPrinterNamesTheLevelAndEndsTheLine) {
    // Only levels 1 and 2 print to standard error. Levels 1 to 5 put their name in front, while 0,
    // 6 and the unknown 9 print the bare text. A format that already ends its line gets no second
    // line end, and an empty one at level 4 still prints the name.
    struct Case {
        int line;
        uint32_t level;
        const char* format;
        const char* out;
        const char* err;
    } cases[] = {
        {__LINE__, 0, "plain %d", "plain 1\n", ""},
        {__LINE__, 1, "x %d", "", "disaster: x 1\n"},
        {__LINE__, 2, "x %d", "", "fatal: x 1\n"},
        {__LINE__, 3, "x %d\n", "error: x 1\n", ""},
        {__LINE__, 4, "disk %d full", "warning: disk 1 full\n", ""},
        {__LINE__, 5, "x %d", "info: x 1\n", ""},
        {__LINE__, 6, "raw %d", "raw 1\n", ""},
        {__LINE__, 4, "", "warning: \n", ""},
        {__LINE__, 9, "odd %d", "odd 1\n", ""},
        // Above 100: the level less 100 (errno is 0 here: no error text).
        {__LINE__, 102, "gone %d\n", "", "fatal: gone 1\n"},
        {__LINE__, 103, "bad %d\n", "error: bad 1\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Printed p = printed([&] {
            // Cleared inside the captured call, because setting up the capture can change errno,
            // and the levels above 100 would then append an error text.
            errno = 0;
            severity(c.level, c.format, 1);
        });
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
    // The system's error text follows the message, before the line end.
    Printed p = printed([] {
        // Level 102 prints as level 2 with the error text added. The format ends in a line feed,
        // so that must be moved behind the error text: "cannot open db.log", a colon, the text,
        // then the line end.
        errno = ENOENT;
        severity(102, "cannot open %s\n", "db.log");
    });
    // The expected text is taken from strerror because its wording differs between platforms.
    EXPECT_EQ(p.err, std::string("fatal: cannot open db.log: ") + std::strerror(ENOENT) + "\n");
    // Long texts are cut at 4095 characters.
    std::string long_text(5000, 'x');
    // Of the 5000 characters 4095 remain, and the line end comes on top of them, so the cut does
    // not swallow it.
    p = printed([&] { severity(6, "%s", long_text.c_str()); });
    EXPECT_EQ(p.out, std::string(4095, 'x') + "\n");
}

// Without a front end the reason of a fatal end is on the terminal
// already: on the standard output, or as the fatal message on standard
// error. The end adds nothing.
TEST_F(LocalMessagesTest, AFatalEndWithoutAFrontEndAddsNoLine) {
    // EXPECT_EXIT runs the block in a child process and matches the pattern against its standard
    // error only. The message went to the standard output, so standard error has to stay empty.
    EXPECT_EXIT(
        {
            dbserv_print_message("Unknown option -x");
            dbserv_abort_and_exit();
        },
        ::testing::ExitedWithCode(1), "^$");
    // The fatal message is already on standard error, and the anchored pattern fails if the end
    // prints it again or mentions the earlier message.
    EXPECT_EXIT(
        {
            dbserv_print_message("not the reason");
            severity(2, "the reason");
            dbserv_abort_and_exit();
        },
        ::testing::ExitedWithCode(1), "^fatal: the reason\n$");
}

TEST_F(LocalMessagesTest, ReallocationFreesGrowsAndZeroFills) {
    auto* fresh = static_cast<uint8_t*>(dbserv_realloc(nullptr, 16));
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fresh[i], 0) << i;
    // Marks the last byte of the old block, so the check after growing to 64 bytes shows that the
    // whole old content was carried over.
    fresh[15] = 7;
    auto* grown = static_cast<uint8_t*>(dbserv_realloc(fresh, 64));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[15], 7);
    // Size 0 frees the block and answers null, so grown must not be used after this line.
    EXPECT_EQ(dbserv_realloc(grown, 0), nullptr);
    // A size that is negative as a 32-bit number frees too.
    EXPECT_EQ(dbserv_realloc(gen_calloc_hook(1, 8), 0x80000000), nullptr);
}

// Takes the place of the reallocation hook and answers null, as an allocator does when memory has
// run out.
void* no_memory(void*, int64_t) { return nullptr; }

TEST_F(LocalMessagesTest, RunningOutOfMemoryEndsTheProgram) {
    // The hook is replaced in the child process only, so the tests that follow keep their
    // allocator. The output is redirected because the pattern sees nothing but standard error.
    EXPECT_EXIT(
        {
            SendStdoutToStderr();
            gen_realloc_hook = no_memory;
            dbserv_realloc(gen_calloc_hook(1, 8), 100);
        },
        ::testing::ExitedWithCode(1), "^Memory allocation failed in debug server!\n$");
}

TEST_F(LocalMessagesTest, WithoutALinkTheFrontEndIsNotAsked) {
    QUERY_VALUE request{};
    QUERY_VALUE answer{};
    // A value other than the expected 0, so the check below proves that the query wrote the answer
    // instead of leaving it untouched.
    answer.type = 9;
    dbserv_host_query(&answer, 2, request);
    EXPECT_EQ(answer.type, 0u);
    EXPECT_EQ(answer.opt, 5u);
    EXPECT_EQ(answer.numInt, 0u);
    EXPECT_EQ(answer.numStr, 0u);
    EXPECT_FALSE(dbserv_host_is_target_supported("ARM_CORTEXR5"));
    // All 64 bits set is the answer for an address that could not be found out, which keeps it
    // apart from a real address 0.
    EXPECT_EQ(dbserv_host_get_symbol_address("main"), ~uint64_t{0});
    uint32_t value = 5;
    // A failed evaluation answers 0 and also clears the caller's variable, which held 5.
    EXPECT_EQ(dbserv_host_get_exp_val("x", &value), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(dbserv_poll_abort());
    EXPECT_EQ(LoadUserProgramWithEnvStub(), 0);
}

// A front end that records the messages the server sends it.
class LinkedMessagesTest : public FrontEndLink {
protected:
    // One handler serves the four messages that need no answer. It records the name, followed by
    // the text if the message has a "str" field, so RegsChanged without one is recorded as the
    // bare name. The name is copied into each lambda, as the handlers run long after this loop.
    void addHandlers() override {
        for (const char* name : {"UserMessage", "CommandResponse", "Abort", "RegsChanged"}) {
            std::string message = name;
            peer->onMessage(name, [this, message](StpPeerFields& f, StpPeerFields*) {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(message + (f.has("str") ? " " + f.getString("str") : ""));
            });
        }
        // The only name this front end supports is ARM_CORTEXR5, compared exactly. Each request is
        // recorded, so a test can tell an answer that was asked for from one that was remembered.
        peer->onMessage("IsTargetSupported", [this](StpPeerFields& f, StpPeerFields* reply) {
            std::string name = f.getString("whichName");
            reply->putInt8("result", name == "ARM_CORTEXR5" ? 1 : 0);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back("IsTargetSupported " + name);
        });
        // The address goes out as two 32-bit words, the low one first: 0x4000 and 0x2 stand for
        // 0x200004000. This request is not recorded, so it does not count in seenCount.
        peer->onMessage("GetSymAdr", [](StpPeerFields&, StpPeerFields* reply) {
            const int32_t mark = reply->beginRecord("result");
            reply->message()->bytes.putU32(0x4000);
            reply->message()->bytes.putU32(0x2);
            reply->end(mark);
        });
    }
    // Answers a copy taken under the lock, so the caller can compare it while further messages
    // arrive.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Services the link until the front end has seen n messages.
    bool seenCount(size_t n) {
        // Sent messages are only queued, so the link has to be serviced before they can arrive.
        // Reaching more than n also ends the wait, which leaves it to the tests to compare the
        // whole list afterwards.
        return serviceUntil([&] { return seen().size() >= n; });
    }

private:
    // Guards seen_, which the handlers fill on the front end's thread while the test reads it on
    // its own.
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(LinkedMessagesTest, UserMessagesAreQueuedAndTheLinkIsWatchedOnce) {
    dbserv_print_message("first");
    dbserv_print_message("second\n");
    ASSERT_TRUE(seenCount(2));
    // Over the link the text travels as it was given: "first" gets no line end, although the local
    // stream would have added one.
    EXPECT_EQ(seen(), (std::vector<std::string>{"UserMessage first", "UserMessage second\n"}));
    // Two messages were sent, but the watch for a lost connection was set up only once.
    EXPECT_EQ(env.fake.callsStartingWith("watch_connection_death").size(), 1u);
    ASSERT_NE(env.fake.connection_died, nullptr);
}

// A protocol log that prints a user message for each line it gets, as a
// message printed from inside the send path would.
class PrintingLog : public STPLog {
public:
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // test for the prefix. Other lines print nothing. If the inner message were sent as well, it
    // would be logged in turn and the two would call each other without end.
    void write(const char* line) override {
        if (std::string(line).rfind("SEND: UserMessage", 0) == 0) dbserv_print_message("logged");
    }
};

TEST_F(LinkedMessagesTest, AMessageFromInsideTheSendPathIsPrintedLocally) {
    PrintingLog printing;
    endpoint->setLog(&printing);
    // The inner message appears while the outer one is still being sent, so it is captured here
    // before the link is serviced.
    Printed p = printed([] { dbserv_print_message("outer"); });
    EXPECT_EQ(p.out, "logged\n");
    EXPECT_EQ(p.err, "");
    // The endpoint must let go of the printing log before that local object is destroyed, and the
    // fixture's log takes its place again.
    endpoint->setLog(&log);
    ASSERT_TRUE(seenCount(1));
    EXPECT_EQ(seen(), (std::vector<std::string>{"UserMessage outer"}));
}

TEST_F(LinkedMessagesTest, ErrorsGoOutEvenWhileOutputIsSuppressed) {
    dbserv_set_output_suppressed(true);
    dbserv_print_message("dropped");
    dbserv_print_output("dropped too");
    // "Failure 2\n" counts 10 characters with its line feed, though the front end receives the
    // text without it.
    EXPECT_EQ(dbserv_print_error("Failure %d\n", 2), 10);
    dbserv_set_output_suppressed(false);
    // The carriage return becomes a line feed on the link too, not only on the local stream.
    dbserv_print_output("line\r");
    ASSERT_TRUE(seenCount(2));
    // Messages arrive in order, so a suppressed text that had been sent would stand in front of
    // these two.
    EXPECT_EQ(seen(), (std::vector<std::string>{"UserMessage Failure 2", "CommandResponse line\n"}));
}

// Which stream, and whether the front end, gets each kind of text: with no
// link, with a link that refuses to send (not negotiated yet, or gone: the
// text must not be lost), and with a live one.
TEST_F(LinkedMessagesTest, EachTextGoesToTheFrontEndOrItsLocalStream) {
    enum Link { none, refused, live };
    enum Kind { message, warning, error, fatal, disaster, output };
    // A null front_end means that nothing is expected there. A refused link behaves exactly like
    // no link. On a live link only the fatal and disaster texts are also printed locally. The
    // error loses its line feed on the way to the front end, whereas the severity texts keep
    // theirs.
    const struct {
        int line;
        Link link;
        Kind kind;
        const char* out;
        const char* err;
        const char* front_end;
    } cases[] = {
        {__LINE__, none, message, "m\n", "", nullptr},
        {__LINE__, none, warning, "warning: w\n", "", nullptr},
        {__LINE__, none, error, "e\n", "", nullptr},
        {__LINE__, none, fatal, "", "fatal: f\n", nullptr},
        {__LINE__, none, disaster, "", "disaster: d\n", nullptr},
        {__LINE__, none, output, "", "o\n", nullptr},
        {__LINE__, refused, message, "m\n", "", nullptr},
        {__LINE__, refused, warning, "warning: w\n", "", nullptr},
        {__LINE__, refused, error, "e\n", "", nullptr},
        {__LINE__, refused, fatal, "", "fatal: f\n", nullptr},
        {__LINE__, refused, disaster, "", "disaster: d\n", nullptr},
        {__LINE__, refused, output, "", "o\n", nullptr},
        {__LINE__, live, message, "", "", "UserMessage m"},
        {__LINE__, live, warning, "", "", "UserMessage warning: w\n"},
        {__LINE__, live, error, "", "", "UserMessage e"},
        {__LINE__, live, fatal, "", "fatal: f\n", "UserMessage fatal: f\n"},
        {__LINE__, live, disaster, "", "disaster: d\n", "UserMessage disaster: d\n"},
        {__LINE__, live, output, "", "", "CommandResponse o\n"},
    };
    // This target is never connected to a front end, so it stands for the link that refuses to
    // send.
    auto* unlinked = new RecordingTarget;
    std::vector<std::string> front_end;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The endpoint is exchanged for each case, and the message functions must pick up the
        // current one at every call.
        env.fake.endpoint = c.link == none ? nullptr : c.link == refused ? unlinked : endpoint;
        Printed p = printed([&] {
            errno = 0;
            switch (c.kind) {
                case message: dbserv_print_message("m"); break;
                case warning: severity(4, "w"); break;
                case error: EXPECT_EQ(dbserv_print_error("e\n"), 2); break;
                case fatal: severity(2, "f"); break;
                case disaster: severity(1, "d"); break;
                case output: dbserv_print_output("o\r"); break;
            }
        });
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
        // Expectations are gathered over all the cases and compared at the end, so the order
        // across cases is checked as well.
        if (c.front_end) front_end.push_back(c.front_end);
    }
    // The live endpoint goes back first, so that the fake no longer points to the unlinked target
    // when that is released, and seenCount can service the real link.
    env.fake.endpoint = endpoint;
    unlinked->release();
    // Nothing more and nothing less reached the front end.
    ASSERT_TRUE(seenCount(front_end.size()));
    EXPECT_EQ(seen(), front_end);
}

// The front end was told why; a fatal end says it on standard error too,
// once. The child process makes a front end of its own, and ends at once
// (its front end's thread still runs).
TEST_F(LinkedMessagesTest, AFatalEndRepeatsTheReasonTheFrontEndGotOnStandardError) {
    // The threadsafe style starts the test program anew for the child instead of only forking,
    // which matters here because a fork does not carry over the front end's thread. The style is a
    // global flag, so the old value is put back after the loop.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both rounds must leave the same single line. The user message went to the front end alone,
    // so the end prints it with "fatal: " in front. The fatal message was printed locally at once,
    // so the end must not repeat it. In neither round may the earlier "before" show up.
    for (const bool fatal_message : {false, true}) {
        SCOPED_TRACE(fatal_message);
        EXPECT_EXIT(
            {
                gen_exit_hook = [](int32_t code) { os_exit_now(code); };
                dbserv_print_message("before");
                if (fatal_message) {
                    severity(2, "the link broke");
                } else {
                    dbserv_print_message("the link broke");
                }
                dbserv_abort_and_exit();
            },
            ::testing::ExitedWithCode(1), "^fatal: the link broke\n$");
    }
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(LinkedMessagesTest, KnownCpuNamesAreAskedOnce) {
    EXPECT_TRUE(dbserv_host_is_target_supported("ARM_CORTEXR5"));
    EXPECT_TRUE(dbserv_host_is_target_supported("ARM_CORTEXR5"));
    // A refusal is remembered just like a consent, so the second question about this name does not
    // reach the front end either.
    EXPECT_FALSE(dbserv_host_is_target_supported("ARM_CORTEXR4"));
    EXPECT_FALSE(dbserv_host_is_target_supported("ARM_CORTEXR4"));
    // Names compare exactly.
    EXPECT_FALSE(dbserv_host_is_target_supported("arm_cortexr5"));
    // Five questions led to three requests. The lower-case spelling counts as a name of its own
    // and is asked separately.
    EXPECT_EQ(seen(), (std::vector<std::string>{"IsTargetSupported ARM_CORTEXR5", "IsTargetSupported ARM_CORTEXR4",
                                                "IsTargetSupported arm_cortexr5"}));
}

TEST_F(LinkedMessagesTest, SymbolAddressesAndRegisterChanges) {
    // The two words of the reply are joined with the second as the upper half: 0x2 shifted left by
    // 32 bits plus 0x4000.
    EXPECT_EQ(dbserv_host_get_symbol_address("main"), 0x200004000u);
    dbserv_notify_regs_changed();
    ASSERT_TRUE(seenCount(1));
    EXPECT_EQ(seen(), (std::vector<std::string>{"RegsChanged"}));
}

// Counts what one pass of the event loop ran.
struct LoopCounter : public TimerListener, public Idler {
    // The counts show how often the loop called each listener, so a second pass within one poll
    // would not go unnoticed.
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
    // With a delay of 0 the timer is already due when the pass begins, so the test needs no
    // waiting.
    loop->addTimer(&counter, 0);
    loop->addIdler(&counter);
    EXPECT_FALSE(dbserv_poll_abort());
    // The loop is global and counter lives on the stack, so both registrations must be gone before
    // the test returns.
    loop->removeTimer(&counter);
    loop->removeIdler(&counter);
    // Exactly 1 is required: 0 would mean that the poll skipped the loop, and 2 that it ran more
    // than one pass.
    EXPECT_EQ(counter.timers, 1);
    EXPECT_EQ(counter.idles, 1);
}

TEST_F(LinkedMessagesTest, TheAbortFlagIsReadAfterOnePassOfTheLoop) {
    // A live link alone does not count as an abort. The answer changes only once the flag is set.
    EXPECT_FALSE(dbserv_poll_abort());
    env.fake.abort_requested = true;
    EXPECT_TRUE(dbserv_poll_abort());
}

}  // namespace
