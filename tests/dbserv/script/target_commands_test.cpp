/*
 * Checks the script commands that act on a target process: status, addressof, breakpoints, halt,
 * run, step, registers and memory. No real target is involved. The fake services hold the status,
 * registers, memory and front-end answers, and they log requests as text with numbers in decimal.
 * A test sets up those answers, runs a line, then compares the return code, the output and the
 * logged requests, so both the parsing and the forwarding are covered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_services.h"
#include "tcserv/tcs_entity.h"

namespace {

class TargetCommands : public ScriptGlueTest {
protected:
    void SetUp() override {
        ScriptGlueTest::SetUp();
        // The script pid and the existing process must agree, or status fails. The 3 also appears
        // in the expected requests and queries.
        SetScriptPid(3);
        fake_.existing_pid = 3;
    }
    // Hands over the log and empties it, so the next comparison covers only what was sent since.
    std::vector<std::string> take_requests() {
        std::vector<std::string> r = fake_.requests;
        fake_.requests.clear();
        return r;
    }
};

TEST_F(TargetCommands, StatusPrintsAndAnswersTheShownNumber) {
    // A status without a text of its own is shown as -1, but the line itself still succeeds.
    const struct {
        int line;
        int32_t status;
        const char* text;
        int32_t shown;
    } cases[] = {
        {__LINE__, StatRunning, "Running\n", 0},
        {__LINE__, StatExecBreak, "Stopped by breakpoint\n", 1},
        {__LINE__, StatNeedDirCmd, "Need dir command\n", 8},
        {__LINE__, StatHardBreak, "Stopped by hardware breakpoint\n", 9},
        {__LINE__, StatSysCall, "Waiting for syscall completion\n", 12},
        {__LINE__, StatReset, "Target reset\n", 13},
        {__LINE__, StatNeedInput, "Unrecognized status code!\n", -1},
        {__LINE__, StatZombie, "Unrecognized status code!\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake_.status = c.status;
        take_output();
        EXPECT_EQ(result_of("status"), c.shown);
        EXPECT_EQ(take_output(), c.text);
    }
    // With the process gone the command fails before it prints a status.
    fake_.existing_pid = 0;
    EXPECT_EQ(run("status", DBS_ERR_GENERAL), "Error: General Error\n");
}

TEST_F(TargetCommands, StatusPollsTheServerAtMostTenTimes) {
    fake_.poll_again = true;  // a server that always asks to be called again
    fake_.status = StatHalted;
    // When the polling gives up, the status last reported is still used.
    EXPECT_EQ(result_of("status"), 4);
    EXPECT_EQ(fake_.polls, 10);
}

TEST_F(TargetCommands, AddressofAsksTheFrontEnd) {
    fake_.query_ints["main"] = {0x8000};
    EXPECT_EQ(result_of("addressof main"), 0x8000);
    // The query names the pid and the symbol; the leading number is 1 for addressof and 5 for the
    // register lookup by name.
    EXPECT_EQ(fake_.queries.back(), "1:3:main");
    // An answer of 0xffffffff, two integers or no answer at all are treated alike, as a failed
    // lookup.
    fake_.query_ints["minus"] = {0xffffffffu};
    fake_.query_ints["two"] = {1, 2};
    fake_.query_opt = 5;
    const char* failing[] = {"addressof minus", "addressof two", "addressof none"};
    for (const char* text : failing) {
        EXPECT_EQ(run(text, DBS_ERR_GENERAL), "Symbol lookup failed!\nError: General Error\n") << text;
    }
    // Status 5 but exactly one integer still counts.
    EXPECT_EQ(result_of("addressof main"), 0x8000);
    EXPECT_EQ(run("addressof", DBS_ERR_GENERAL), "Illegal use of addressOf command!\nError: General Error\n");
}

TEST_F(TargetCommands, AddressofWithoutAFrontEndFails) {
    // Services with the default answers of a server without a front end.
    class NoFrontEnd : public ScriptServices {
    public:
        uint32_t debug_level() override { return 0; }
        void set_debug_level(uint32_t) override {}
        uint32_t download_flags() override { return 0x60; }
        void set_download_flags(uint32_t) override {}
        void set_setup_script(const char*) override {}
        const char* setup_script() override { return nullptr; }
    } absent;
    SetScriptServices(&absent);
    absent.set_output_suppressed(1);
    EXPECT_EQ(line("addressof main"), DBS_ERR_GENERAL);
    // absent is a local object, so the fake has to be back in place before it goes out of scope.
    // The check above is an EXPECT, so this line is reached even if it fails.
    SetScriptServices(&fake_);
}

TEST_F(TargetCommands, BreakpointsHaltRunStep) {
    EXPECT_EQ(line("break 0x1000"), 0);
    EXPECT_EQ(line("delbreak ffff0000ffff0000"), 0);
    // Addresses are read as hex with or without 0x, and logged in decimal: 0x1000 is 4096. The
    // second one needs all 64 bits to come through unchanged.
    EXPECT_EQ(take_requests(),
              (std::vector<std::string>{"break 3 0 4096", "delbreak 3 0 18446462603027742720"}));
    EXPECT_EQ(run("break", DBS_ERR_GENERAL), "Illegal use of break command!\nError: General Error\n");
    EXPECT_EQ(run("delbreak zz", DBS_ERR_GENERAL), "Illegal use of delbreak command!\nError: General Error\n");
    // From here the services refuse requests, and the commands must turn that into an error.
    fake_.request_answer = 0;
    EXPECT_EQ(line("break 10"), DBS_ERR_GENERAL);
    EXPECT_EQ(line("halt"), DBS_ERR_GENERAL);
    fake_.request_answer = 1;
    EXPECT_EQ(line("halt"), 0);
    EXPECT_EQ(run("halt now", DBS_ERR_GENERAL), "Error: General Error\n");
    // Empties the log, so that the list compared below starts with the first run.
    take_requests();

    EXPECT_EQ(result_of("run"), 1);
    EXPECT_EQ(result_of("run 1"), 1);
    EXPECT_EQ(result_of("run 0x2000"), 1);
    EXPECT_TRUE(fake_.resume_request_during_resume);
    // The setter answers the previous value, so this call reads the flag as well as clearing it.
    EXPECT_FALSE(fake_.set_resume_request(false));  // restored afterwards
    // Without an address, run passes 1, the same as run 1; 0x2000 is 8192.
    EXPECT_EQ(take_requests(), (std::vector<std::string>{"resume 3 1", "resume 3 1", "resume 3 8192"}));
    EXPECT_EQ(run("run xyz", DBS_ERR_GENERAL), "Illegal use of run commandError: General Error\n");

    EXPECT_EQ(run("step"), "");
    fake_.step_status = StatFailure;
    // A failed step is reported in the output only; the script line does not fail.
    EXPECT_EQ(run("step"), "Step Failed!\n");
    fake_.step_status = StatException;
    EXPECT_EQ(run("step"), "Step Failed!\n");
    EXPECT_EQ(line("step 2"), DBS_ERR_GENERAL);
    // step 2 was rejected before it sent a request, so there are three entries for four lines. The
    // two failed steps still count as register changes below.
    EXPECT_EQ(take_requests(), (std::vector<std::string>{"step 3", "step 3", "step 3"}));
    EXPECT_EQ(fake_.regs_changed, (std::vector<uint32_t>{3, 3, 3}));
}

TEST_F(TargetCommands, RegisterByName) {
    // The front end turns a register name into a number, here 15, and the value is then read under
    // that number. The answer 0xffff means that there is no such register.
    fake_.query_ints["pc"] = {15};
    fake_.query_ints["bad"] = {0xffff};
    fake_.registers[15] = 0x1234;
    EXPECT_EQ(run("rg PC"), "pc = 1234\n");
    EXPECT_EQ(fake_.queries.back(), "5:3:pc");
    // Blanks around the equals sign are optional, values are hex without a prefix, and a word
    // after the value is ignored.
    const char* writes[] = {"rg pc=0x10", "rg pc = 10", "rg  pc=10  ignored"};
    for (const char* text : writes) {
        // Cleared before each write, so a value left by the row before cannot pass for success.
        fake_.registers[15] = 0;
        EXPECT_EQ(run(text), "") << text;
        EXPECT_EQ(fake_.registers[15], 0x10u) << text;
    }
    const struct {
        int line;
        const char* text;
        const char* output;
    } failing[] = {
        {__LINE__, "rg pc=1g", "Error parsing value for register assignment!\nError: General Error\n"},
        {__LINE__, "rg pc=", "Error parsing value for register assignment!\nError: General Error\n"},
        {__LINE__, "rg", "Invalid use of reg command!\nError: General Error\n"},
        {__LINE__, "rg bad", "Register does not exist\nError: General Error\n"},
        {__LINE__, "rg unknown", "Register does not exist\nError: General Error\n"},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, DBS_ERR_GENERAL), c.output);
    }
    // The front end must answer kind 1.
    fake_.query_type = 0;
    EXPECT_EQ(run("rg pc", DBS_ERR_GENERAL), "Register does not exist\nError: General Error\n");
    fake_.query_type = 1;
    // A refused read shows no value.
    fake_.query_ints["r0"] = {0};
    EXPECT_EQ(run("rg r0", DBS_ERR_GENERAL), "Error: General Error\n");
}

TEST_F(TargetCommands, RegisterByNumber) {
    fake_.registers[15] = 0xbeef;
    EXPECT_EQ(run("regnum 15"), "Register 15 = beef\n");
    // Register numbers follow C prefixes, so 15, 0xf and 017 name the same register.
    EXPECT_EQ(result_of("regnum 0xf"), 0xbeef);
    EXPECT_EQ(run("regnum 017 = 0xAB"), "");
    EXPECT_EQ(fake_.registers[15], 0xabu);
    // The bit above the low 16 is dropped: 0x1000f becomes 0xf, which is 15.
    EXPECT_EQ(run("regnum 0x1000f"), "Register 15 = ab\n");
    const char* invalid[] = {"regnum x", "regnum", "regnum 15=zz", "regnum 15 =0x"};
    for (const char* text : invalid) {
        EXPECT_EQ(run(text, DBS_ERR_GENERAL), "Invalid use of regnum command!\nError: General Error\n") << text;
    }
}

TEST_F(TargetCommands, MemoryReadsAndWrites) {
    // Four bytes are read by default. -d1 and S read one and two bytes, and the fake gives the low
    // end of the word: 44 and 3344.
    fake_.memory[0x1000] = 0x11223344;
    EXPECT_EQ(run("m 1000"), "11223344\n");
    EXPECT_EQ(run("m -d1 1000"), "44\n");
    EXPECT_EQ(run("m S 1000"), "3344\n");
    EXPECT_EQ(take_requests(), (std::vector<std::string>{"read 3 0 4096 4", "read 3 0 4096 1", "read 3 0 4096 2"}));
    // A write answers the value written, and the size letter may be in either case.
    EXPECT_EQ(result_of("m s 1000=ff"), 0xff);
    EXPECT_EQ(take_requests(), std::vector<std::string>{"write 3 0 4096 2 255"});
    EXPECT_EQ(run("m -d1 1000=ff 12"), "m: extra argument '12' discarded.\n");
    // Options may also follow the value. In the request, -data shows up as 64 and -text as 32,
    // with 0 when neither is given. The next line leaves out the equals sign, and l asks for four
    // bytes.
    EXPECT_EQ(run("m -data 2000 = 5 -d2"), "");
    EXPECT_EQ(run("m -text l 0x3000 6"), "");
    EXPECT_EQ(take_requests(), (std::vector<std::string>{"write 3 0 4096 1 255", "write 3 64 8192 2 5",
                                                         "write 3 32 12288 4 6"}));
    const struct {
        int line;
        const char* text;
        const char* output;
    } failing[] = {
        {__LINE__, "m", "Invalid use of m command!\n"},
        {__LINE__, "m -d2", "Invalid arguments to m command!\n"},
        {__LINE__, "m -x 1000", "Invalid option (-x) for m command!\n"},
        {__LINE__, "m 10g0", "m: Invalid hex in address, aborting.\n"},
        {__LINE__, "m 1000=-1", "m: Invalid hex in value to write, aborting.\n"},
        {__LINE__, "m 5000", "Memory read at 0x00005000 failed!\n"},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.text, DBS_ERR_GENERAL), std::string(c.output) + "Error: General Error\n");
    }
    // Lines with bad arguments send nothing, so the one request comes from the last row: 0x5000 is
    // 20480.
    EXPECT_EQ(take_requests(), std::vector<std::string>{"read 3 0 20480 4"});
    fake_.request_answer = 0;
    // Addresses are padded to eight digits in messages, but a longer one is shown in full.
    EXPECT_EQ(run("m 123456789=1", DBS_ERR_GENERAL), "Memory write at 0x123456789 failed!\nError: General Error\n");
}

}  // namespace
