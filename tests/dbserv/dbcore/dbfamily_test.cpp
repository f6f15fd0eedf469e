// The per-family target description: the values InitRemoteCpu writes, the
// argument setters and the predicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbprocess.h"
#include "fake_ports.h"

namespace {

// Builds process records for one CPU family after another and checks what the family settles:
// register numbers, stack alignment, argument passing and bucket size. A test makes a record with
// process(), which sets CPU type and byte order, and calls InitRemoteCpu where it needs the
// description filled in from those values. Register writes go to the fake port, whose call log the
// setter tests compare as text. Messages on standard output are caught between CaptureStdout and
// printed().
class FamilyTest : public ::testing::Test {
protected:
    // The pid is overwritten with the core index, so the first record is 1 in both and expected
    // texts such as STATUS__PID 0x00000001__Task do not depend on the host's pid. The index has to
    // rise, since NewProcess refuses one already in use.
    dbprocess* process(uint32_t major, uint32_t minor = 0, uint32_t coproc = 0, uint8_t order = 0) {
        dbprocess* p = NewProcess(++index_);
        p->pid = index_;
        p->byte_order = order;
        SetProcessCpuType(p, {major, minor, coproc});
        return p;
    }
    std::string printed() { return ::testing::internal::GetCapturedStdout(); }

    ScopedPorts env;
    uint32_t index_ = 0;
};

TEST_F(FamilyTest, ArmGetsItsRegistersAlignmentAndStatusChannel) {
    dbprocess* p = process(DBFAMILY_ARM, 64);
    InitRemoteCpu(p);
    EXPECT_EQ(p->pc_reg, 15);
    EXPECT_EQ(p->sp_reg, 13);
    EXPECT_EQ(p->pic_reg, 15);
    EXPECT_EQ(p->pid_reg, 9);
    EXPECT_EQ(p->stack_align, 32u);
    EXPECT_EQ(p->arg_passing, DBARGS_REGISTERS);
    EXPECT_EQ(p->set_arguments, ArmSetArguments);
    EXPECT_STREQ(p->status_channel, "STATUS__PID 0x00000001__Task");
    // This stack grows down, so 0x7fff is rounded down to a multiple of 32, which is 0x7fe0.
    EXPECT_EQ(AlignStack(p, 0x7fff), 0x7fe0u);
    EXPECT_FALSE(StackGrowsUp(p));
    EXPECT_FALSE(Is64BitProcess(p));
    EXPECT_EQ(BytesPerBucket(p), 2u);
}

TEST_F(FamilyTest, ArgumentSettersWriteTheirRegistersInOrder) {
    dbprocess* arm = process(DBFAMILY_ARM);
    uint64_t sp = 0x8000;
    EXPECT_EQ(ArmSetArguments(arm, 2, 0x1000, 0x1010, &sp), 1);
    EXPECT_EQ(env.fake.callsStartingWith("write_register"),
              (std::vector<std::string>{"write_register 1 0 0x2", "write_register 1 1 0x1000",
                                        "write_register 1 2 0x1010", "write_register 1 11 0x0"}));
    env.fake.calls.clear();
    dbprocess* a64 = process(DBFAMILY_ARM64);
    // Each 64-bit value goes out as two 32-bit words, low word first: 0x100002000 becomes 0x2000
    // in register 2 and 0x1 in register 3.
    EXPECT_EQ(Arm64SetArguments(a64, 1, 0x100002000u, 0x100003000u, &sp), 1);
    EXPECT_EQ(env.fake.callsStartingWith("write_register"),
              (std::vector<std::string>{"write_register 2 0 0x1", "write_register 2 1 0x0",
                                        "write_register 2 2 0x2000", "write_register 2 3 0x1",
                                        "write_register 2 4 0x3000", "write_register 2 5 0x1"}));
    // The first failing write ends the setter.
    env.fake.calls.clear();
    env.fake.failing_registers = {1};
    EXPECT_EQ(ArmSetArguments(arm, 2, 0x1000, 0x1010, &sp), 0);
    // The refused write is still logged, so the two entries are registers 0 and 1; registers 2 and
    // 11 are not tried.
    EXPECT_EQ(env.fake.callsStartingWith("write_register").size(), 2u);
}

TEST_F(FamilyTest, MipsNumberingFollowsMinorTypeAndByteOrder) {
    dbprocess* p = process(10, 2, 0, 1);
    InitRemoteCpu(p);
    EXPECT_EQ(p->pc_reg, 193);
    EXPECT_EQ(p->sp_reg, 59);
    EXPECT_EQ(p->pic_reg, 47);
    EXPECT_EQ(p->pid_reg, 57);
    uint64_t sp = 0;
    ASSERT_NE(p->set_arguments, nullptr);
    // Arguments are sign-extended to 64 bits. With byte order 1 the low word goes to the higher
    // register of a pair, so a count of -1 fills register 9 and then 8.
    EXPECT_EQ(p->set_arguments(p, -1, 0x80001000u, 0x2000, &sp), 1);
    std::vector<std::string> writes = env.fake.callsStartingWith("write_register");
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[0], "write_register 1 9 0xffffffff");
    EXPECT_EQ(writes[1], "write_register 1 8 0xffffffff");
    EXPECT_EQ(writes[3], "write_register 1 10 0xffffffff");  // sign word of argv
}

TEST_F(FamilyTest, UnknownFamiliesGetTheInternalErrorAndSafeDefaults) {
    dbprocess* p = process(20);
    ::testing::internal::CaptureStdout();
    InitRemoteCpu(p);
    EXPECT_FALSE(StackGrowsUp(p));
    EXPECT_EQ(BytesPerBucket(p), 0u);
    std::string text = printed();
    EXPECT_NE(text.find("Internal Error: InitRemoteCpu() not defined for target"), std::string::npos) << text;
    EXPECT_NE(text.find("Internal Error: StackGrowsUp() not defined for target"), std::string::npos) << text;
    EXPECT_EQ(p->stack_align, 64u);
    EXPECT_EQ(p->arg_passing, DBARGS_NONE);
    EXPECT_EQ(p->status_channel, nullptr);
}

TEST_F(FamilyTest, PredicatesByFamily) {
    // A stack that grows up rounds 0x7fff up to 0x8000; the others round down, to 0x7ff8 for
    // 8-byte, 0x7ff0 for 16-byte and 0x7fe0 for 32-byte alignment.
    struct Case {
        int line;
        uint32_t major, minor;
        uint8_t bits;
        bool grows_up, is64, regs64;
        uint32_t bucket;
        uint64_t aligned;  // of 0x7fff after InitRemoteCpu
    } cases[] = {
        {__LINE__, 37, 0, 0, true, false, false, 4, 0x8000},  // MeP: targhas64bitregs unknown
        {__LINE__, 50, 0, 0, false, true, true, 4, 0x7fe0},
        {__LINE__, 4, 0, 64, false, true, true, 1, 0x7ff8},
        {__LINE__, 16, 74, 64, false, true, true, 2, 0x7ff8},
        {__LINE__, 16, 18, 32, false, false, false, 2, 0x7ff0},
        {__LINE__, 48, 0, 0, true, false, false, 2, 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::testing::internal::CaptureStdout();
        dbprocess* p = process(c.major, c.minor);
        p->program_bits = c.bits;
        InitRemoteCpu(p);
        // The answers are kept in locals so that the capture is over before an expectation can
        // report. Is64BitProcess runs before AlignStack, and for family 4 that question can be
        // what sets the alignment.
        const bool grows_up = StackGrowsUp(p), is64 = Is64BitProcess(p), regs64 = targhas64bitregs(p);
        const uint32_t bucket = BytesPerBucket(p);
        const uint64_t aligned = AlignStack(p, 0x7fff);
        // The text is dropped, but the capture has to end before the next row starts another.
        printed();
        EXPECT_EQ(grows_up, c.grows_up);
        EXPECT_EQ(is64, c.is64);
        EXPECT_EQ(regs64, c.regs64);
        EXPECT_EQ(bucket, c.bucket);
        EXPECT_EQ(aligned, c.aligned);
        EXPECT_EQ(IsCpuFamily48(p), c.major == 48);
    }
}

TEST_F(FamilyTest, X86FillsItsAlignmentOnTheFirstQuestion) {
    dbprocess* p = process(4);
    InitRemoteCpu(p);
    EXPECT_EQ(p->stack_align, 0xffffffffu);
    p->program_bits = 64;
    EXPECT_TRUE(Is64BitProcess(p));
    EXPECT_EQ(p->stack_align, 8u);
    // The answer follows program_bits each time, while the alignment stays as first filled in.
    p->program_bits = 32;
    EXPECT_FALSE(Is64BitProcess(p));
    EXPECT_EQ(p->stack_align, 8u);
}

}  // namespace
