// Program arguments on the stack and in the ".bootargs" block, written
// into the fake target's memory and read back from it.
#include "dbserv/download/program_args.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_download_target.h"

namespace {

// Both tables end in a null pointer that is also written to the target, so three arguments take
// four pointer slots. The environment is passed without a count, so its null is what ends it.
const char* const kArgv[] = {"prog", "-x", "file.txt", nullptr};
const char* const kEnvp[] = {"DBS=", nullptr};

// What record_main_arguments received on its last call. It lives at namespace scope because the
// callback is a plain function whose parameters offer no place for test state.
struct MainArguments {
    int calls = 0;
    int64_t argc = 0;
    uint64_t argv = 0;
    uint64_t envp = 0;
    uint64_t stack = 0;
    // Set to false, this makes the callback return 0, which PlaceProgramArguments must treat as a
    // failure.
    bool answer = true;
};
MainArguments g_main;

int32_t record_main_arguments(dbprocess*, int32_t argc, uint64_t argv, uint64_t envp,
                              uint64_t* stack) {
    ++g_main.calls;
    g_main.argc = argc;
    g_main.argv = argv;
    g_main.envp = envp;
    g_main.stack = *stack;
    return g_main.answer ? 1 : 0;
}

class ProgramArgsTest : public ::testing::Test {
protected:
    // Resets g_main first, since it outlives each fixture and would otherwise carry the call count
    // and answer of an earlier test into the next.
    ProgramArgsTest() {
        g_main = MainArguments{};
        // An ARM-like family: arguments in registers, 32-byte stack alignment.
        target_.process.arg_passing = 3;
        target_.process.stack_align = 32;
        target_.process.sp_reg = 13;
        target_.process.set_arguments = record_main_arguments;
    }

    // Builds the value from its most significant byte down, so a little-endian target is read from
    // the last index to the first: bytes 34 12 00 00 give 0x1234.
    uint64_t word(uint64_t address, int width = 4) const {
        std::vector<uint8_t> bytes = target_.memory_at(address, width);
        uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            int at = ProcessIsBigEndian(&target_.process) ? i : width - 1 - i;
            value = value << 8 | bytes[at];
        }
        return value;
    }
    std::string string_at(uint64_t address) const {
        // The 256-character cap ends the loop even if the target's memory holds no terminator.
        std::string text;
        for (uint64_t a = address; text.size() < 256; ++a) {
            std::vector<uint8_t> byte = target_.memory_at(a, 1);
            if (byte[0] == 0) break;
            text += static_cast<char>(byte[0]);
        }
        return text;
    }

    FakeDownloadTarget target_;
};

TEST_F(ProgramArgsTest, OnlyTheProgramNameGoesBelowTheStack) {
    const char* const argv[] = {"prog", nullptr};
    ASSERT_EQ(1, PlaceProgramArguments(&target_.process, 1, argv, kEnvp, 0, 0x80000));
    // (5 + 5 + 4 pointers of 4 bytes) rounded up to 32.
    const uint64_t area = 0x80000 - 32;
    // The pointer tables come first and the strings follow. Two argv slots and two envp slots of 4
    // bytes put "prog" at 16, and its 5 bytes with the terminator put "DBS=" at 21.
    EXPECT_EQ(area + 16, word(area));      // argv[0]
    EXPECT_EQ(0u, word(area + 4));         // argv[1]
    EXPECT_EQ(area + 21, word(area + 8));  // envp[0]
    EXPECT_EQ(0u, word(area + 12));        // envp[1]
    EXPECT_EQ("prog", string_at(area + 16));
    EXPECT_EQ("DBS=", string_at(area + 21));
    EXPECT_EQ(1, g_main.calls);
    EXPECT_EQ(1, g_main.argc);
    EXPECT_EQ(area, g_main.argv);
    EXPECT_EQ(area + 8, g_main.envp);
    // The callback already sees the lowered stack pointer, below which nothing has been placed.
    EXPECT_EQ(area, g_main.stack);
    ASSERT_EQ(1u, target_.registers.size());
    EXPECT_EQ(13, target_.registers[0].first);
    EXPECT_EQ(area, target_.registers[0].second);
    for (const RecordedWrite& w : target_.writes) EXPECT_EQ('@', w.space);
}

// Runs the same arguments through each convention. The start address 0x80007 is not a multiple of
// 32, yet the expected stack pointers are, so the result must be aligned whichever way the stack
// grows.
TEST_F(ProgramArgsTest, ConventionsPlaceWordsAndTheStackPointer) {
    struct Case {
        int line;
        int convention;
        bool grows_up;
        int result;
        const char* message;                // null: none
        uint64_t stack_pointer;             // expected, when it succeeds
        std::vector<uint64_t> stack_words;  // at the stack pointer
    };
    // Arguments: 3 strings (5 + 3 + 9) + "DBS=" (5) + 6 pointers = 46 -> 64.
    const uint64_t area = 0x80000 - 64;
    // Convention 1 stores argc, argv and envp at the stack pointer; these 12 bytes round up to 32,
    // hence area - 32. The envp table lies at area + 16, after four argv slots. Convention 2
    // stores argc there and takes the same 32 bytes. Convention 4 places nothing and only rounds
    // the stack pointer down. When the stack grows up, the pointer ends above the 64 bytes.
    // Conventions 1 and 2 are refused for such a stack.
    const Case cases[] = {
        {__LINE__, 3, false, 1, nullptr, area, {}},
        {__LINE__, 1, false, 1, nullptr, area - 32, {3, area, area + 16}},
        {__LINE__, 2, false, 1, nullptr, area - 32, {3}},
        {__LINE__, 4, false, 1, nullptr, 0x80000, {}},
        {__LINE__, 3, true, 1, nullptr, 0x80000 + 64, {}},
        {__LINE__, 0, false, 0, "debug server: Internal Error -- InitRemoteCpu goofed.", 0, {}},
        {__LINE__, 1, true, 0, "debug server: Internal Error -- unsupported args abi.", 0, {}},
        {__LINE__, 2, true, 0, "debug server: Internal Error -- unsupported args abi.", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new target for each case keeps recorded writes, registers and messages from running
        // into the next one.
        FakeDownloadTarget target;
        target.process.arg_passing = c.convention;
        target.process.stack_align = 32;
        target.process.sp_reg = 13;
        target.grows_up = c.grows_up;
        EXPECT_EQ(c.result, PlaceProgramArguments(&target.process, 3, kArgv, kEnvp, 0, 0x80000 + 7));
        if (c.message != nullptr) {
            EXPECT_EQ(c.message, target.joined_messages());
            // A refused convention must leave the stack pointer register untouched, so there is no
            // registers[0] for the checks further down.
            EXPECT_TRUE(target.registers.empty());
            continue;
        }
        ASSERT_EQ(1u, target.registers.size());
        EXPECT_EQ(c.stack_pointer, target.registers[0].second);
        for (size_t i = 0; i < c.stack_words.size(); ++i) {
            std::vector<uint8_t> b = target.memory_at(c.stack_pointer + 4 * i, 4);
            // Decodes a little-endian word. The top byte is widened before its shift because b[3]
            // << 24 as an int would reach the sign bit for values from 0x80 up and spread ones
            // into the upper half.
            uint64_t value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint64_t>(b[3]) << 24;
            EXPECT_EQ(c.stack_words[i], value) << i;
        }
        if (c.convention == 4) {
            EXPECT_TRUE(target.writes.empty());
        }
    }
}

TEST_F(ProgramArgsTest, UndefinedStackAlignmentIsAnInternalError) {
    // An alignment that was never set gives the same message as convention 0, since no area can be
    // rounded without it.
    target_.process.stack_align = DBPROCESS_UNSET;
    EXPECT_EQ(0, PlaceProgramArguments(&target_.process, 3, kArgv, kEnvp, 0, 0x80000));
    EXPECT_EQ("debug server: Internal Error -- InitRemoteCpu goofed.", target_.joined_messages());
}

TEST_F(ProgramArgsTest, BootargsBlockCarriesHeaderArgumentsAndChecksum) {
    target_.process.bootargs_address = 0x20000;
    target_.process.bootargs_size = 0x100;
    // Leftovers that the block must not keep.
    for (uint64_t a = 0x20000; a < 0x20100; ++a) target_.memory[a] = 0xee;
    // With a block address and size set, the arguments go into the block and not below the stack.
    // The value 0x12 comes back in the header at offset 12.
    ASSERT_EQ(1, PlaceProgramArguments(&target_.process, 3, kArgv, kEnvp, 0x12, 0x80000));

    const uint64_t base = 0x20000;
    // The 46 bytes of tables and strings, rounded up to 64, sit at the very end of the block, here
    // at 0x200c0.
    const uint64_t area = base + 0x100 - 64;
    EXPECT_EQ(BOOTARGS_MAGIC, word(base + 4));
    EXPECT_EQ(1u, word(base + 8));
    EXPECT_EQ(0x12u, word(base + 12));
    EXPECT_EQ(0u, word(base + 16, 8));
    EXPECT_EQ(0u, word(base + 24, 8));
    // The counts and table addresses in the header are 8 bytes wide even though the pointers
    // inside the tables are 4 bytes wide in this process.
    EXPECT_EQ(3u, word(base + 32, 8));
    EXPECT_EQ(area, word(base + 40, 8));
    EXPECT_EQ(1u, word(base + 48, 8));
    EXPECT_EQ(area + 16, word(base + 56, 8));
    // These zero bytes finish the header, which is 88 bytes long. The gap from there to the
    // arguments, 192 - 88 = 104 bytes here, must be cleared as well.
    EXPECT_EQ(std::vector<uint8_t>(24, 0), target_.memory_at(base + 64, 24));
    EXPECT_EQ(std::vector<uint8_t>(area - base - 88, 0),
              target_.memory_at(base + 88, area - base - 88));
    EXPECT_EQ("prog", string_at(word(area)));
    EXPECT_EQ("-x", string_at(word(area + 4)));
    EXPECT_EQ("file.txt", string_at(word(area + 8)));
    EXPECT_EQ(0u, word(area + 12));
    EXPECT_EQ("DBS=", string_at(word(area + 16)));
    EXPECT_EQ(0u, word(area + 20));

    std::vector<uint8_t> section = target_.memory_at(base, 0x100);
    // The checksum sits in the first 4 bytes and covers the rest of the block, including the
    // cleared gap. A change to any later byte therefore needs a new checksum.
    EXPECT_EQ(BootArgsChecksum(section.data() + 4, section.size() - 4), word(base));
    // The stack is left where it was.
    EXPECT_EQ(0x80000u, target_.registers.at(0).second);
}

TEST_F(ProgramArgsTest, BootargsChecksAlignmentBeforeSize) {
    struct Case {
        int line;
        uint64_t address;
        uint64_t size;
        const char* message;
    };
    // The second case is both misaligned and too small, and must report the alignment. 0x20010 and
    // 0x110 each leave 16 when divided by 32. In the last case address plus size wraps past 2^64
    // to 0x10000, so a plain comparison of the end address would miss it.
    const Case cases[] = {
        {__LINE__, 0x20000, 128, "debug server: .bootargs is too small."},  // 48 + 88 > 128
        {__LINE__, 0x20010, 128, "debug server: .bootargs is misaligned\n"},
        {__LINE__, 0x20000, 0x110, "debug server: .bootargs is misaligned\n"},
        {__LINE__, 0xffffffffffff0000ull, 0x20000,
         "debug server: .bootargs runs past the end of the address space."},
    };
    // Unrounded, 37 bytes of arguments and the 88-byte header come to 125 and would fit into 128.
    // The rounding of the argument area is what makes the block too small.
    const char* const argv[] = {"a23456789", "b", nullptr};  // 10 + 2 + 5 + 5 pointers -> 48
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        target.process.arg_passing = 3;
        target.process.stack_align = 32;
        target.process.bootargs_address = c.address;
        target.process.bootargs_size = c.size;
        EXPECT_EQ(0, PlaceProgramArguments(&target.process, 2, argv, kEnvp, 0, 0x80000));
        EXPECT_EQ(c.message, target.joined_messages());
        // The checks come before the first write, so a refused block leaves target memory as it
        // was.
        EXPECT_TRUE(target.writes.empty());
    }
}

TEST_F(ProgramArgsTest, FailuresStopAtOnce) {
    g_main.answer = false;
    EXPECT_EQ(0, PlaceProgramArguments(&target_.process, 3, kArgv, kEnvp, 0, 0x80000));
    // The stack pointer register is written after the callback, so a callback that fails leaves it
    // unset.
    EXPECT_TRUE(target_.registers.empty());

    FakeDownloadTarget target;
    target.process.arg_passing = 3;
    target.process.stack_align = 32;
    // The lowest address of the 64-byte argument area. A failed memory write must also end the
    // call before the stack pointer is changed.
    target.fail_address = 0x80000 - 64;  // the argv array
    EXPECT_EQ(0, PlaceProgramArguments(&target.process, 3, kArgv, kEnvp, 0, 0x80000));
    EXPECT_TRUE(target.registers.empty());
}

// With 4-byte address units each character fills a whole unit in the target's byte order. "ab" and
// its terminator thus take 12 bytes, with the character last in its unit for big-endian and first
// for little-endian.
TEST_F(ProgramArgsTest, StringsUseOneUnitPerCharacter) {
    target_.process.byte_order = 1;
    target_.process.address_unit = 4;
    ASSERT_EQ(1, WriteTargetString(&target_.process, '@', 0x100, "ab"));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 'a', 0, 0, 0, 'b', 0, 0, 0, 0}),
              target_.writes.at(0).bytes);
    target_.process.byte_order = 0;
    ASSERT_EQ(1, WriteTargetString(&target_.process, '@', 0x100, "ab"));
    EXPECT_EQ((std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0, 0, 0}),
              target_.writes.at(1).bytes);
}

// The byte order governs both the order of the two words and the bytes within each, so a
// big-endian target gets the value from its most significant byte on.
TEST_F(ProgramArgsTest, SixtyFourBitValuesAsTwoWords) {
    struct Case {
        int line;
        bool big_endian;
        int32_t family;
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {__LINE__,
         false,
         24,
         0x1122334455667788ull,
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {__LINE__,
         true,
         24,
         0x1122334455667788ull,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        // A negative low word in a 32-bit process of family 10 is sign-extended.
        {__LINE__, false, 10, 0x80000000, {0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0xff}},
        {__LINE__, false, 24, 0x80000000, {0, 0, 0, 0x80, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        target.process.byte_order = c.big_endian ? 1 : 0;
        target.process.cpu_major = c.family;
        ASSERT_EQ(1, WriteTarget64(&target.process, '@', 0x40, c.value));
        EXPECT_EQ(c.bytes, target.memory_at(0x40, 8));
    }
}

TEST_F(ProgramArgsTest, PointerSizeFollowsTheFamily) {
    struct Case {
        int line;
        bool is64;
        int32_t family;
        uint64_t units;
    };
    const Case cases[] = {
        {__LINE__, false, 24, 4}, {__LINE__, true, 24, 8}, {__LINE__, false, 48, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDownloadTarget target;
        target.is64 = c.is64;
        target.process.cpu_major = c.family;
        // The family can override the default size: 4 units in a 32-bit process, 8 in a 64-bit
        // one, and 2 for family 48.
        EXPECT_EQ(c.units, TargetPointerUnits(&target.process));
        ASSERT_EQ(1, WriteTargetPointer(&target.process, '@', 0, 0x1234));
        // Adds up the sizes because one pointer may arrive as several writes, as a 64-bit value
        // does when it goes out as two words.
        uint64_t written = 0;
        for (const RecordedWrite& w : target.writes) written += w.bytes.size();
        EXPECT_EQ(c.units, written);
    }
}

bool g_sp_called = false;
int32_t record_stack_pointer(dbprocess*, uint64_t value) {
    // True only if the callback ran with the aligned value, so one flag covers both the call and
    // its argument.
    g_sp_called = value == 0x80000;
    return 1;
}

TEST_F(ProgramArgsTest, StackPointerCallbackReplacesTheRegisterWrite) {
    target_.process.arg_passing = 4;
    target_.process.set_sp = record_stack_pointer;
    g_sp_called = false;
    // 0x8001f lies 31 bytes above a multiple of 32 and must be rounded down to 0x80000 before the
    // callback gets it.
    ASSERT_EQ(1, PlaceProgramArguments(&target_.process, 3, kArgv, kEnvp, 0, 0x8001f));
    EXPECT_TRUE(g_sp_called);
    EXPECT_TRUE(target_.registers.empty());
}

TEST(BootArgsChecksum, KnownValues) {
    const char* check = "123456789";
    EXPECT_EQ(0x0376E6E7u, BootArgsChecksum(reinterpret_cast<const uint8_t*>(check), 9));
    // With a length of 0 the pointer is not needed, and the result is the value before any byte
    // has been taken in.
    EXPECT_EQ(0xffffffffu, BootArgsChecksum(nullptr, 0));
    // In pieces, the same as at once.
    uint32_t crc = BootArgsChecksum(reinterpret_cast<const uint8_t*>(check), 4);
    // Passing the earlier result as the third argument continues the checksum, which lets a large
    // block be summed piece by piece.
    EXPECT_EQ(0x0376E6E7u, BootArgsChecksum(reinterpret_cast<const uint8_t*>(check) + 4, 5, crc));
}

TEST_F(ProgramArgsTest, AHugeBootargsBlockStopsOnRequest) {
    target_.process.bootargs_address = 0x100000;
    // The size is a multiple of the alignment and large enough, so it passes the checks and the
    // work itself has to be interruptible.
    target_.process.bootargs_size = 0x100000000ull;  // 4 GiB, from the program file
    target_.abort_at_poll = 3;
    EXPECT_EQ(0, PlaceProgramArguments(&target_.process, 3, kArgv, kEnvp, 0, 0x80000));
    // The block is written in pieces with a poll for an abort along the way. Stopping at the third
    // poll leaves three writes, returns 0 and never reaches the stack pointer.
    EXPECT_EQ(3u, target_.writes.size());
    EXPECT_TRUE(target_.registers.empty());
}

}  // namespace
