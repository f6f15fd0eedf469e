// fe-sim's requests against a small DBServ1 target over loopback:
// negotiation with the front end's own vocabulary, requests and their
// printed replies, a callback the target sends while it handles a request,
// a host system call served with HostDidSysCall, and errors that let the
// session go on.
#include "fe_sim_link_fixture.h"

namespace {

using namespace fe_sim_test;

// The front end numbers protocol fields by its own table, so this checks that the table is well
// formed and that its numbers really differ from the target's. If they matched, the other tests
// over the link could pass even with field numbers mixed up.
TEST(FeSimVocabulary, IsSortedListsEveryServerMessageAndNumbersFieldsItsOwnWay) {
    const StpPeerVocabulary v = FeSession::vocabulary();
    EXPECT_TRUE(std::is_sorted(v.fields.begin(), v.fields.end()));
    // adjacent_find sees only neighbouring duplicates, so this proves the names unique only
    // together with the sort check above.
    EXPECT_EQ(std::adjacent_find(v.fields.begin(), v.fields.end()), v.fields.end());
    EXPECT_EQ(std::count(v.fields.begin(), v.fields.end(), ""), 0);
    // The sizes must match before the loop below indexes v.messages by the generated table's
    // count, so a mismatch ends the test here.
    ASSERT_EQ(v.messages.size(), static_cast<size_t>(DBServ1_SEND_COUNT));
    for (int i = 0; i < DBServ1_SEND_COUNT; ++i) EXPECT_EQ(v.messages[i].name, DBServ1_send_table[i].name);
    int differing = 0;
    for (int i = 0; i < DBServ1_FIELD_COUNT; ++i) {
        // Compares the position of each name in the two tables. A generated field that the front
        // end does not list is passed over and does not count as differing.
        auto it = std::find(v.fields.begin(), v.fields.end(), DBServ1_fields[i]);
        if (it != v.fields.end() && it - v.fields.begin() != i) ++differing;
    }
    EXPECT_GT(differing, 0);
    for (const char* needed : {"exit_status", "syscall", "error_strings", "korva_num", "response", "val"}) {
        EXPECT_NE(std::find(v.fields.begin(), v.fields.end(), needed), v.fields.end()) << needed;
    }
}

// The commands run in order on fe-sim's thread while this thread serves the target, and later ones
// depend on earlier ones: the second read shows the two bytes just written, and r15 shows the
// value just given to PC.
TEST_F(FeSimLink, RequestsPrintTheirRepliesAndCallbacksAreAnswered) {
    start("connect; read 0x1000 4; write 0x1000 \"41 42\"; read 0x1000 2; regs; reg PC=0x8004; reg r15; "
          "break 0x2000; cmd main; quit");
    ASSERT_TRUE(serveUntilDone());
    // Joining here leaves the thread unjoinable, so TearDown does not serve and join it a second
    // time.
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    // The first read gives 68 69 0a 00 because the target's memory starts with "hi\n" followed by
    // zeros. PC and r15 both answer as pc, which the target lists under number 15. Without an ELF
    // the look-up of main is unknown, so the target's address stays 0, while 0x40 evaluates to 64
    // and is found.
    for (const char* line : {"connect: result 1\n", "00001000: 68 69 0a 00  hi..\n", "wrote 2 bytes at 0x1000\n",
                             "00001000: 41 42  AB\n", "r0 = 0x00000011\n", "pc = 0x00008000\n", "pc = 0x00008004\n> reg r15\npc = 0x00008004\n",
                             "breakpoint at 0x2000\n", "<- GetSymAdr name:\"main\" pcCntx:0x0 -> unknown\n",
                             "<- GetExpVal exp:\"0x40\" -> 0x40\n", "main is at 0, 0x40 is 64 (1)\n", "cmd: result 1\n",
                             "quit\n"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
    EXPECT_EQ(target->registers[15], 0x8004u);
    // The target records the address in decimal: 0x2000 is 8192.
    EXPECT_TRUE(called("SetBreakpoint 8192"));
    EXPECT_TRUE(called("DirectCommand main"));
    EXPECT_TRUE(called("Quit"));
}

// A register of a 64-bit core shows at its full width under the name
// users give it; a write sends each 32-bit word by the number the
// register list gives it (its own number and the next ones, counted from
// the low end on a little-endian core; the second number for the word at
// byte offset 4), all of them inside one atomic register write; a value
// wider than the register is refused before anything is written.
TEST_F(FeSimLink, AWideRegisterIsShownAndWrittenWholeAndAValueTooWideIsRefused) {
    using Writes = std::vector<std::string>;
    // Each row is a session of its own. For x0=0x123456789abcdef0 the low word 0x9abcdef0 goes to
    // number 0 on a little-endian core and to number 1 on a big-endian one. d16 has a second
    // number, so its words go to 481 and 900 instead of 481 and 482. A register of at most 32 bits
    // is written without the begin and end pair.
    const struct {
        int line;
        std::string command;
        bool bigEndian;  // pid 1's byte order; pid 2 has the other
        std::string said;
        Writes writes;
        int pid = 1;
        // The default, 193, is the second word of pc (192 + 1), which no other row writes, so only
        // the pc row fails by it. The w0=1 row names 256 to have its single word refused.
        uint32_t refused = 193;  // the word number whose write the server refuses
    } cases[] = {
        {__LINE__, "reg x0=0x123456789abcdef0", false, "x0 = 0x123456789abcdef0\n",
         {"begin 0 8", "write 0 0x9abcdef0", "write 1 0x12345678", "end"}},
        {__LINE__, "reg x0=0x123456789abcdef0", true, "x0 = 0x123456789abcdef0\n",
         {"begin 0 8", "write 1 0x9abcdef0", "write 0 0x12345678", "end"}},
        {__LINE__, "reg X0=12345678901234567890", false, "x0 = 0xab54a98ceb1f0ad2\n",
         {"begin 0 8", "write 0 0xeb1f0ad2", "write 1 0xab54a98c", "end"}},
        {__LINE__, "reg r0", false, "x0 = 0x0000002200000011\n", {}},
        {__LINE__, "reg r0", true, "x0 = 0x0000001100000022\n", {}},
        // The server's choice of core is the first it lists.
        {__LINE__, "reg r0", true, "x0 = 0x0000001100000022\n", {}, 0},
        {__LINE__, "reg r0", true, "x0 = 0x0000002200000011\n", {}, 2},
        {__LINE__, "reg lr", false, "x30 = 0x0000000000001000\n", {}},
        {__LINE__, "reg fp=5", false, "x29 = 0x0000000000000005\n", {"begin 58 8", "write 58 0x5", "write 59 0x0", "end"}},
        {__LINE__, "reg sp", false, "sp = 0x0000000000000000\n", {}},
        {__LINE__, "reg w0=0xffffffff", false, "w0 = 0xffffffff\n", {"write 256 0xffffffff"}},
        {__LINE__, "reg w0=0x123456789", false, "error: 0x123456789 does not fit in w0 (32 bits); nothing written\n", {}},
        {__LINE__, "reg x0=0x10000000000000000", false,
         "error: 0x10000000000000000 does not fit in x0 (64 bits); nothing written\n", {}},
        {__LINE__, "reg x0=0x0000000000000000000000001", false, "x0 = 0x0000000000000001\n",
         {"begin 0 8", "write 0 0x1", "write 1 0x0", "end"}},
        {__LINE__, "reg v0=0x00112233445566778899aabbccddeeff", false, "v0 = 0x00112233445566778899aabbccddeeff\n",
         {"begin 64 16", "write 64 0xccddeeff", "write 65 0x8899aabb", "write 66 0x44556677", "write 67 0x112233",
          "end"}},
        {__LINE__, "reg d16=0x1122334455667788", true, "d16 = 0x1122334455667788\n",
         {"begin 481 8", "write 481 0x55667788", "write 900 0x11223344", "end"}},
        // The bracket is closed although a word was refused.
        {__LINE__, "reg pc=0x8000", false, "error: writing pc failed (result 0)\n",
         {"begin 192 8", "write 192 0x8000", "write 193 0x0", "end"}},
        {__LINE__, "reg w0=1", false, "error: writing w0 failed (result 0)\n", {"write 256 0x1"}, 1, 256},
        {__LINE__, "reg h0=0xffff", false, "h0 = 0xffff\n", {"write 320 0xffff"}},
        {__LINE__, "reg h0=0x10000", false, "error: 0x10000 does not fit in h0 (16 bits); nothing written\n", {}},
        {__LINE__, "reg x31", false, "error: no register \"x31\"\n", {}},
        {__LINE__, "reg x0=0x12g", false, "error: bad value \"0x12g\"\n", {}},
        {__LINE__, "regs", false,
         "x0 = 0x0000002200000011\nx29 = 0x0000000000000000\nx30 = 0x0000000000001000\nsp = 0x0000000000000000\n"
         "pc = 0x0000000000000000\nw0 = 0x00000000\nv0 = 0x00000000000000000000002200000011\n"
         "d16 = 0x0000000000000000\nh0 = 0x0000\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The callback runs on the new target before it negotiates, so the register list, byte
        // order and contents are in place before the first command.
        start("pid " + std::to_string(c.pid) + "; " + c.command + "; quit", FeOptions{}, [&c](FakeTarget* t) {
            t->wide = true;
            t->bigEndian = c.bigEndian;
            t->refusedNumber = c.refused;
            // This replaces the default registers, and numbers not listed read as 0. Words 0x11
            // and 0x22 at numbers 0 and 1 make x0 0x0000002200000011 on a little-endian core and
            // 0x0000001100000022 on a big-endian one.
            t->registers = {{0, 0x11}, {1, 0x22}, {60, 0x1000}, {64, 0x11}, {65, 0x22}};
        });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        // The echo and the reply are matched as one string, so nothing may be printed between
        // them.
        EXPECT_TRUE(contains(output(), "> " + c.command + "\n" + c.said)) << output();
        // The whole log is compared, so a row with an empty list also proves that nothing was
        // sent, as for a value that is too wide.
        EXPECT_EQ(target->registerWrites, c.writes) << output();
        endSession();
    }
}

// The name reaches the ELF by two ways: cmd makes the target ask for _start with a callback, while
// break has the front end resolve thumb_add itself.
TEST_F(FeSimLink, AnswersSymbolLookUpsFromTheElfItWasGiven) {
#ifndef TARGET_PROGRAM_DIR
    GTEST_SKIP() << "no target programs in this build";
#else
    const std::string elf = std::string(TARGET_PROGRAM_DIR) + "/arm_program.elf";
    ElfImage image;
    std::string error;
    ASSERT_TRUE(elf_load_file(elf, &image, &error)) << error;
    const uint64_t entry = image.symbol("_start"), thumb = image.symbol("thumb_add");
    // The symbol must carry the Thumb bit, or the breakpoint check below could not tell whether
    // the bit was removed.
    ASSERT_EQ(thumb & 1, 1u);
    FeOptions options;
    options.elf = elf;
    start("cmd _start; break thumb_add; quit", options);
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(contains(out, "_start is at " + std::to_string(entry) + ", 0x40 is 64 (1)\n")) << out;
    // A breakpoint goes on the instruction, without the Thumb bit.
    EXPECT_TRUE(called("SetBreakpoint " + std::to_string(thumb & ~1ull))) << out;
#endif
}

// The first status comes before Resume, so the target is still halted with pc at 0x8000. After
// run, the target reports a write of 3 bytes at 0x1000 until HostDidSysCall arrives, and then an
// exit with status 7. The session's own exit code stays 0.
TEST_F(FeSimLink, ServesTheConsoleWriteOfTheProgramAndSeesItExit) {
    start("status; run; wait; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(contains(out, "halted at 0x8000\n")) << out;
    // The event and the message the target sent while it handled Resume.
    EXPECT_TRUE(contains(out, "<- StatusChangedEvent pid:0 cacheValue:0 xtra:{which:0 data:{}")) << out;
    EXPECT_TRUE(contains(out, "server: target running\n")) << out;
    // The system call carries only an address and a length, so this text has to come from the
    // target's memory.
    EXPECT_TRUE(contains(out, "hi\n")) << out;
    EXPECT_TRUE(contains(out, "exited with status 7\n")) << out;
    EXPECT_TRUE(called("Resume 1"));
    EXPECT_TRUE(called("HostDidSysCall 3 0"));
    // called() proves at least one answer; the count proves that the write was not served twice.
    EXPECT_EQ(std::count(target->calls.begin(), target->calls.end(), "HostDidSysCall 3 0"), 1);
}

// A core that waits in a system call says which, in words; the call is
// served afterwards.
TEST_F(FeSimLink, AStatusInASystemCallSaysWhichCall) {
    start("run; status; wait; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    // The description follows the echo directly, so status reports the pending call before its
    // text is printed.
    EXPECT_TRUE(contains(out, "> status\nin a system call: write 3 bytes at 0x1000 to the console\n")) << out;
    EXPECT_TRUE(contains(out, "hi\n")) << out;
    EXPECT_TRUE(contains(out, "exited with status 7\n")) << out;
}

// The target sends these requests from inside its halt handler, before it replies, so the front
// end must answer them while it still waits for the result of halt.
TEST_F(FeSimLink, AnswersEveryRequestTheTargetSendsAndServesAHostSystemCall) {
    start("halt; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    // The target's variables start at 0, so these values come from the replies: supported 1, the
    // query's type 3 and opt 4 handed back, and the system call accepted.
    EXPECT_EQ(target->answers, "1 3/4 1");
    // 0x1010 is the memory base plus 16, where the target put the 4 bytes "yo!\n". The progress
    // texts lose their carriage return and trailing spaces, and the bare "\r" prints no line.
    for (const char* line : {"<- IsTargetSupported type:2 whichName:\"arm\" whichId:7\n",
                             "<- Query pid:0 tcs_id:(1, Thread) req:{type:3 opt:4 numInt:0 iArgs:[] numStr:0 sArgs:[]}\n",
                             "<- RegsChanged\n", "out!\n", "server: user text\n",
                             "<- HostSysCall pid:1 tcs_id:(1, Thread) syscall:{0x40001 2 0x1010 4}\n", "yo!\n",
                             "halt: result 1\n", "server: 1/2/.text\nserver: 2/2/.data\nserver: done.\n"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
    // The target sends this progress text twice, and equal first and last positions mean it was
    // printed once. That it was printed at all is checked in the loop above.
    EXPECT_EQ(out.find("server: 1/2/.text"), out.rfind("server: 1/2/.text")) << out;
    EXPECT_TRUE(called("HostDidSysCall 4 0"));
}

// Each command before status is refused or has nothing to do. The failures set the exit code to 1,
// and the later successes of status and quit do not clear it.
TEST_F(FeSimLink, AnErrorPrintsItsReasonAndTheSessionGoesOn) {
    start("read 0x9000 4; bogus 1; reg nosuch; write 0x1000 abc; break nosymbol; read nosymbol 4; "
          "write nosymbol 00; delete; wait any soon; reset 3; reset 1 2; status; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 1) << out;
    // 0x9000 lies outside the target's 64 bytes at 0x1000, so the reason is the target's own text.
    // "abc" has an odd number of hex digits, and nosymbol is unknown because no ELF was given.
    // Lines that begin with the echo tie a message to its command where several share the same
    // text.
    for (const char* line : {"error: read at 0x9000 failed: no memory there (result 0)\n",
                             "error: unknown command \"bogus\" (help lists them)\n", "error: no register \"nosuch\"\n",
                             "usage: write ADDR HEXBYTES\n",
                             "> read nosymbol 4\nerror: no symbol or address \"nosymbol\"\n",
                             "> write nosymbol 00\nerror: no symbol or address \"nosymbol\"\n",
                             "> delete\nno breakpoints to delete\n", "usage: wait [any] [MS]\n",
                             "> reset 3\nusage: reset [0|1|2]\n", "> reset 1 2\nusage: reset [0|1|2]\n",
                             "halted at 0x8000\n", "quit\n"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
}

// The target notes only the capabilities that are switched on, in a fixed order, so the exact
// comparison also shows that a disabled one is not announced.
TEST_F(FeSimLink, ConnectAnnouncesTheFrontEndsCapabilities) {
    struct Case {
        int line;
        bool async, groups;
        const char* announced;
    };
    const Case cases[] = {
        {__LINE__, true, true,
         "DBG_AsyncStatusSupport DBG_SupportsRunControlGroups DBG_SupportsMemoryOperationErrorMessage"},
        {__LINE__, false, true, "DBG_SupportsRunControlGroups DBG_SupportsMemoryOperationErrorMessage"},
        {__LINE__, true, false, "DBG_AsyncStatusSupport DBG_SupportsMemoryOperationErrorMessage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FeOptions options;
        options.asyncStatus = c.async;
        options.runControlGroups = c.groups;
        start("connect; quit", options);
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_EQ(exitCode, 0) << output();
        EXPECT_EQ(target->capabilities, c.announced);
        TearDown();
        // The pointers must be cleared because TearDown runs again after the test and would
        // release them twice. Without resetting done, the next row would stop serving at once.
        target = nullptr;
        transport = nullptr;
        done = false;
    }
}

// A recorded call reads as type, code and group name. Run, step and halt differ only in the type,
// which is 0, 2 and 1. pid without an argument prints the current choice, still 0 here.
TEST_F(FeSimLink, GroupCommandsActOnTheGroupAll) {
    start("run all; step all; halt all; pid; help; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(called("ActOnGroup 0 3 All")) << out;
    EXPECT_TRUE(called("ActOnGroup 2 3 All")) << out;
    EXPECT_TRUE(called("ActOnGroup 1 3 All")) << out;
    for (const char* line : {"run all: result 1\n", "step all: result 1\n", "halt all: result 1\n", "pid 0\n",
                             "The commands of one core name the session's pid"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
}

}  // namespace
