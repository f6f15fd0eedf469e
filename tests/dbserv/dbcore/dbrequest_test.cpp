// The conventions the request functions share: core lookup, the running
// test, halting a core, argument registers, sign extension, the server's
// messages and connection-error text, timing lines and the core stack.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "fake_ports.h"
#include "support/capture_stderr.h"

namespace {

// A server "sim" with three cores, pids 1 to 3, the last one current.
class RequestTest : public ::testing::Test {
protected:
    // The names are set before connecting, so the three cores exist when a test starts. The free
    // functions under test reach the server through g_dbserv. The recorded calls are cleared last,
    // so a test does not see those made while connecting.
    RequestTest() {
        server.name = "sim";
        server.cpu_names = {"a", "b", "c"};
        EXPECT_EQ(server.connect_target(), dberr_none);
        g_dbserv = &server;
        env.fake.calls.clear();
    }
    // The server is a member and is destroyed right after this body, so the global must let go of
    // it first.
    ~RequestTest() override { g_dbserv = nullptr; }

    // Uses the lookup under test, so it depends on g_dbserv being set, and pid 0 gives the current
    // core. The cast is unchecked and relies on FakeServer making FakeCpu cores.
    FakeCpu* core(uint32_t pid) { return static_cast<FakeCpu*>(FindCoreByPid(pid)); }

    // Declared before server, so it is built first and destroyed last: the server's whole life
    // runs with the fake ports in place.
    ScopedPorts env;
    FakeServer server;
};

TEST_F(RequestTest, CoresAreFoundByTheirProcessPid) {
    EXPECT_EQ(FindCoreByPid(1), server.core_list);
    EXPECT_EQ(FindCoreByPid(2), server.core_list->next);
    // Pid 0 stands for the current core. Once that is null the answer is null as well, with no
    // fallback to the first core of the list.
    EXPECT_EQ(FindCoreByPid(0), server.current_core);
    EXPECT_EQ(FindCoreByPid(4), nullptr);
    server.current_core = nullptr;
    EXPECT_EQ(FindCoreByPid(0), nullptr);
    g_dbserv = nullptr;
    EXPECT_EQ(FindCoreByPid(1), nullptr);
    EXPECT_EQ(IsProcessRunning(1), 0);
}

TEST_F(RequestTest, RunningIsAskedOfThePidsCoreElseTheCurrentCore) {
    // Neighbouring cores get different statuses, so an answer taken from the wrong core shows.
    SetProcessStatus(core(1)->process, StatRunning);
    SetProcessStatus(core(2)->process, StatHalted);
    SetProcessStatus(core(3)->process, StatRunning);
    EXPECT_EQ(IsProcessRunning(1), 1);
    EXPECT_EQ(IsProcessRunning(2), 0);
    // No core has pid 9: the current core (pid 3) answers.
    EXPECT_EQ(IsProcessRunning(9), 1);
    server.current_core = core(2);
    EXPECT_EQ(IsProcessRunning(9), 0);
    server.current_core = nullptr;
    EXPECT_EQ(IsProcessRunning(9), 0);
}

TEST_F(RequestTest, HaltingACore) {
    // A halted value of 1 answers 1 without a halt call, and a core without access or power
    // answers 0 without one. The value 0x100, whose low byte is zero, does not count as halted:
    // the halt is tried, fails, and prints the message.
    struct Case {
        int line;
        int32_t halted;
        int32_t status;
        dberr halt_answer;
        int32_t answer;
        int halt_calls;
        const char* printed;
    } cases[] = {
        {__LINE__, 1, StatRunning, dberr_none, 1, 0, ""},
        {__LINE__, 0, StatNoAccess, dberr_none, 0, 0, ""},
        {__LINE__, 0, StatPowerOff, dberr_none, 0, 0, ""},
        {__LINE__, 0, StatRunning, dberr_none, 1, 1, ""},
        {__LINE__, 0x100, StatRunning, dberr_reg_readonly, 0, 1, "sim: target ignored halt.  You may want to reset.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeCpu* target = core(2);
        // The same core serves each row, so its inputs and the call counter are set again before
        // the call.
        target->halted = c.halted;
        target->halt_answer = c.halt_answer;
        target->halt_calls = 0;
        SetProcessStatus(target->process, c.status);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(HaltCore(target), c.answer);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(target->halt_calls, c.halt_calls);
    }
    EXPECT_EQ(HaltCore(nullptr), 0);
}

// Argument register 0 holds 0x30005; the others fail.
class ArgumentArch : public dbarch {
public:
    // Holds the numbers in call order, which lets a test tell a request that failed here from one
    // that did not get this far.
    std::vector<int32_t> asked;
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t n, infint* value) override {
        // Recorded before the check, so a refused number leaves a trace too. On failure value is
        // left as it was.
        asked.push_back(n);
        if (n != 0) return dberr_failure;
        *value = infint(static_cast<uint64_t>(0x30005));
        return dberr_none;
    }
    dberr syscall_return(const infint&, bool) override { return dberr_none; }
};

TEST_F(RequestTest, ArgumentRegistersComeFromThePidsCoreArchitecture) {
    infint value;
    // The answer is 1 for success and 0 for failure, not a dberr.
    EXPECT_EQ(ReadArgumentRegister(2, 0, &value), 0);  // no architecture yet
    auto* arch = new ArgumentArch;
    // The core is given the raw pointer and the test does not delete it; arch is kept to read the
    // recorded numbers.
    core(2)->architecture = arch;
    EXPECT_EQ(ReadArgumentRegister(2, 0, &value), 1);
    EXPECT_EQ(value.getLow(), 0x30005u);
    EXPECT_EQ(ReadArgumentRegister(2, 1, &value), 0);
    EXPECT_EQ(ReadArgumentRegister(7, 0, &value), 0);
    // Four calls leave two entries: the one before the architecture was set and the one for pid 7
    // did not reach it.
    EXPECT_EQ(arch->asked, (std::vector<int32_t>{0, 1}));
}

TEST(RequestHelpersTest, SignExtensionFromBit31) {
    // The upper half of the input is dropped and refilled from bit 31. So 0x12345678FFFFFFFF
    // becomes all ones, and 0xFFFFFFFF00000001 becomes 1.
    struct Case {
        int line;
        uint64_t in, out;
    } cases[] = {
        {__LINE__, 0x80000000u, 0xFFFFFFFF80000000u},
        {__LINE__, 0x7FFFFFFFu, 0x7FFFFFFFu},
        {__LINE__, 0x12345678FFFFFFFFu, 0xFFFFFFFFFFFFFFFFu},
        {__LINE__, 0xFFFFFFFF00000001u, 0x1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SignExtendAddress32(c.in), c.out);
    }
}

TEST_F(RequestTest, ServerMessagesAccumulateForTheConnectionAnswer) {
    EXPECT_EQ(GetServerMessages(), nullptr);
    // The answer is dberr_failure although the text was stored, so a caller can record a message
    // and return the failure in one statement. Appending an empty text adds nothing.
    EXPECT_EQ(AppendServerMessage("Core %d failed.\n", 1), dberr_failure);
    EXPECT_EQ(AppendServerMessage("%s", ""), dberr_failure);
    EXPECT_EQ(AppendServerMessage("Aborting %s\n", "now"), dberr_failure);
    EXPECT_STREQ(GetServerMessages(), "Core 1 failed.\nAborting now\n");
    // Setting replaces what had accumulated. Setting null goes back to having no messages, for
    // which the getter gives null and not an empty text.
    SetServerMessages("replaced");
    EXPECT_STREQ(GetServerMessages(), "replaced");
    SetServerMessages(nullptr);
    EXPECT_EQ(GetServerMessages(), nullptr);
}

TEST_F(RequestTest, ServerErrorsAndNoticesCarryTheServersName) {
    ::testing::internal::CaptureStdout();
    // The error text gets its newline added, while the notice has to bring its own. The answers
    // differ as well: dberr_failure against 0.
    EXPECT_EQ(ServerError("bad %s", "thing"), dberr_failure);
    EXPECT_EQ(ServerNotice("note %d\n", 5), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "sim: bad thing\nsim: note 5\n");
}

TEST_F(RequestTest, ConsoleOutputGetsThroughSuppression) {
    dbserv_set_output_suppressed(true);
    CaptureStderr err;
    dbserv_print_output("hidden\n");
    // The text must come out without ending the suppression, which is why the flag is checked
    // again afterwards and "hidden" must be missing from the capture.
    EXPECT_EQ(ConsolePrint("value %d\n", 4), 0);
    EXPECT_EQ(err.text(), "value 4\n");
    EXPECT_TRUE(dbserv_output_suppressed());
    dbserv_set_output_suppressed(false);
}

TEST_F(RequestTest, TimingLinesShowTheTicksAndTheTimeSinceThePreviousLine) {
    ::testing::internal::CaptureStdout();
    DebugTimingLine("ReadBlock (entry)");
    DebugTimingLine("ReadBlock (exit)");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex("ReadBlock \\(entry\\): (\\d+) \\((\\d+)\\)\n"
                                                    "ReadBlock \\(exit\\): (\\d+) \\((\\d+)\\)\n")))
        << out;
    // Groups 1 and 3 are the tick counts and group 4 is the distance between them. Group 2 is left
    // unchecked, since it depends on whatever timing line came before this test.
    uint64_t first = std::stoull(m[1]), second = std::stoull(m[3]);
    EXPECT_GE(second, first);
    EXPECT_EQ(std::stoull(m[4]), second - first);
    EXPECT_FALSE(RequestTimingOn());
    g_server_settings.debug_level = DBREQ_TIMING_LINES;
    EXPECT_TRUE(RequestTimingOn());
}

TEST_F(RequestTest, TheCoreStackGrowsAndGivesBackInReverseOrder) {
    // Eleven pushes on a stack created for 10 make it grow. The core is chosen as 1 + i % 3, so i
    // = 10 goes with core 2 and i = 11 with core 3. The way back computes the same formula, which
    // checks the pairing as well as the order.
    ASSERT_TRUE(CreateCoreStack(10));
    for (uint32_t i = 1; i <= 11; ++i) ASSERT_EQ(PushCurrentCore(core(1 + i % 3), i), dberr_none) << i;
    for (uint32_t i = 11; i >= 2; --i) {
        dbcpu* popped = nullptr;
        uint32_t pid = 0;
        ASSERT_TRUE(PopCurrentCore(&popped, &pid));
        EXPECT_EQ(pid, i);
        EXPECT_EQ(popped, core(1 + i % 3));
    }
    uint32_t pid = 0;
    // The core's out-parameter may be null when just the pid is wanted. This takes the last entry,
    // so the next pop has nothing to give and answers false.
    EXPECT_TRUE(PopCurrentCore(nullptr, &pid));
    EXPECT_EQ(pid, 1u);
    EXPECT_FALSE(PopCurrentCore(nullptr, nullptr));
    FreeCoreStack();
}

}  // namespace
