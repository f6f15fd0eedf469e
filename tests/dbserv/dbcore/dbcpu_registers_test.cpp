// Register access of a core through its cache, by number, in atomic
// brackets and in groups, on an in-memory core.
#include <gtest/gtest.h>

#include <string>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "fake_ports.h"
#include "shared/gen_memory.h"
#include "support/temp_dir.h"

namespace {

// Answers read_before_partial_write as the test sets it.
class PartialArch : public dbarch {
public:
    // While this is true, a write of one word first reads the register and keeps its other words.
    // A test sets it to false to see those words come out as zero.
    bool read_first = true;
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t, infint*) override { return dberr_failure; }
    dberr syscall_return(const infint&, bool) override { return dberr_none; }
    bool read_before_partial_write(uint32_t) override { return read_first; }
};

// Builds one little-endian core whose registers differ in size, flags and numbering, so that each
// test can pick the register that shows its rule. The tests compare what the core object answers
// with what its back end holds (`reg`), how often it was read (`register_reads`) and which
// accesses it saw (`target_calls`).
class RegistersTest : public ::testing::Test {
protected:
    RegistersTest() {
        // The global points at this fixture's own server for the length of one test.
        g_dbserv = &server;
        core.process = NewProcess(1);
        core.process->pid = 1;
        core.byte_order = DB_LITTLE_ENDIAN;
        dbreg* list = new dbreg("r0", 0, 4, 0);
        dbreg* last = list;
        // The arguments are name, number, size in bytes and flags. A register wider than four
        // bytes takes one number for each 32-bit word: d20 covers 40 and 41, and q0 covers 60 to
        // 63.
        for (dbreg* reg : {new dbreg("pc", 15, 4, 0), new dbreg("d20", 40, 8, 0), new dbreg("id", 50, 4, DBREG_READ_ONLY),
                           new dbreg("wo", 51, 4, DBREG_NOT_READABLE), new dbreg("cnt", 52, 4, DBREG_NEVER_CACHED),
                           new dbreg("q0", 60, 16, 0), new dbreg("alt", 70, 8, 0)}) {
            last->next = reg;
            last = reg;
        }
        // `last` is alt here, as it ends the list. Its second word is reached as number 90 and not
        // as 71, so a new register must not be put behind alt in the list above.
        static_cast<dbreg*>(last)->alternate_number = 90;
        core.set_register_lists(list, new dbreg_alias("a0", "r0"));
        // The fixture keeps its own pointer so that a test can still change `read_first` once the
        // core holds the object.
        core.architecture = arch = new PartialArch;
    }
    // A destructor body runs before the members are destroyed, so the global is cleared while the
    // server still exists.
    ~RegistersTest() override { g_dbserv = nullptr; }

    // Members are destroyed in reverse order: the core goes first, then the server, and the ports
    // last. Keep this order when adding members.
    ScopedPorts env;
    FakeServer server;
    FakeCpu core;
    PartialArch* arch;
};

TEST_F(RegistersTest, NamesMatchInAnyLetterCase) {
    core.set_reg("r0", 0x1234);
    for (const char* name : {"r0", "R0", "A0", "a0"}) {
        SCOPED_TRACE(name);
        uint32_t value = 0;
        EXPECT_EQ(core.register_read_u32(name, &value), dberr_none);
        EXPECT_EQ(value, 0x1234u);
    }
    // An unknown name is refused before the value is stored, so the null pointer does no harm
    // here.
    EXPECT_EQ(core.register_read_u32("r99", nullptr), dberr_reg_unavailable);
}

TEST_F(RegistersTest, TheCacheAnswersASecondReadAndAliasesCacheUnderTheRegister) {
    TempDir dir;
    ASSERT_EQ(DbLogOpen(&server, dir.at("db.log").c_str()), dberr_none);
    core.set_reg("r0", 7);
    infint value;
    // The value read through the alias is stored under r0, so the read of r0 on the next line does
    // not reach the back end and the count stays at 1.
    EXPECT_EQ(core.register_read_infint("a0", &value), dberr_none);
    EXPECT_EQ(core.register_read_infint("r0", &value), dberr_none);
    EXPECT_EQ(value.getLow(), 7u);
    EXPECT_EQ(core.register_reads, 1);
    // A register that is never cached goes to the back end every time.
    static_cast<void>(core.register_read_infint("cnt", &value));
    static_cast<void>(core.register_read_infint("cnt", &value));
    // One read of r0 plus two of cnt makes 3.
    EXPECT_EQ(core.register_reads, 3);
    // A run empties the cache.
    static_cast<void>(core.run(0));
    static_cast<void>(core.register_read_infint("r0", &value));
    // The fourth read shows that the value of r0 stored before the run was dropped.
    EXPECT_EQ(core.register_reads, 4);
    DbLogClose(&server);
    std::string log = TempDir::read(dir.at("db.log"));
    // The log gives the name the caller used, a0 and not r0, and marks an answer from the cache as
    // such.
    EXPECT_NE(log.find("core 0: register_read a0 = 0x00000007\n"), std::string::npos) << log;
    EXPECT_NE(log.find("core 0: register_read r0 = 0x00000007 (cached)\n"), std::string::npos) << log;
}

TEST_F(RegistersTest, CachingOffAsksTheBackEndEveryTime) {
    server.register_caching = false;
    infint value;
    static_cast<void>(core.register_read_infint("r0", &value));
    static_cast<void>(core.register_read_infint("r0", &value));
    // With caching on, the same two reads would count as 1.
    EXPECT_EQ(core.register_reads, 2);
}

TEST_F(RegistersTest, AccessFlagsAndFailuresLeaveTheCacheAlone) {
    TempDir dir;
    ASSERT_EQ(DbLogOpen(&server, dir.at("db.log").c_str()), dberr_none);
    // The flag is checked before the write is logged, which is why the log is searched below for a
    // line that must be missing.
    EXPECT_EQ(core.register_write_infint("id", infint(uint64_t{1})), dberr_reg_readonly);
    infint value;
    EXPECT_EQ(core.register_read_infint("wo", &value), dberr_reg_writeonly);
    // The flag on wo blocks reads alone; a write still reaches the back end.
    EXPECT_EQ(core.register_write_infint("wo", infint(uint64_t{5})), dberr_none);
    EXPECT_EQ(core.reg("wo"), 5u);
    core.failing_registers.insert("pc");
    EXPECT_EQ(core.register_read_infint("pc", &value), dberr_failure);
    core.failing_registers.clear();
    EXPECT_EQ(core.register_read_infint("pc", &value), dberr_none);
    // The two reads are the failed and the repeated read of pc. The refused read of wo does not
    // count, and the failure stored nothing, or the repeated read would have been answered from
    // the cache.
    EXPECT_EQ(core.register_reads, 2);
    DbLogClose(&server);
    std::string log = TempDir::read(dir.at("db.log"));
    EXPECT_EQ(log.find("register_write id"), std::string::npos) << log;
    EXPECT_NE(log.find("core 0: register_read returned dberr_failure\n"), std::string::npos) << log;
}

TEST_F(RegistersTest, AWriteIsCachedAndANullValueWritesZero) {
    core.set_reg("r0", 9);
    EXPECT_EQ(core.register_write_infint("r0", infint(uint64_t{0x55})), dberr_none);
    uint32_t value = 0;
    EXPECT_EQ(core.register_read_u32("r0", &value), dberr_none);
    EXPECT_EQ(value, 0x55u);
    // No read at all: the write itself filled the cache with 0x55.
    EXPECT_EQ(core.register_reads, 0);
    // A null buffer is no error. It stands for a value of zero, which replaces the 0x55.
    EXPECT_EQ(core.register_write("r0", nullptr), dberr_none);
    EXPECT_EQ(core.reg("r0"), 0u);
}

TEST_F(RegistersTest, WideRegistersKeepAllTheirBytes) {
    regbuf value;
    // The buffer gets its length from the named register, here 16 bytes, so the loop below may
    // fill all of them. It is released with `regbuf_free` after the write.
    ASSERT_EQ(core.register_buffer_init(&value, "q0"), dberr_none);
    EXPECT_EQ(value.length, 16u);
    for (uint32_t i = 0; i < 16; ++i) value.data[i] = static_cast<uint8_t>(0xa0 + i);
    EXPECT_EQ(core.register_write("q0", &value), dberr_none);
    regbuf_free(&value);
    ASSERT_EQ(core.registers["q0"].size(), 16u);
    EXPECT_EQ(core.registers["q0"][15], 0xafu);
    infint wide;
    // Without this the value just written could be answered from the cache, and the read would
    // prove nothing about the back end.
    dbreg_cache_clear(&core.register_cache);  // read from the back end again
    EXPECT_EQ(core.register_read_infint("q0", &wide), dberr_none);
    EXPECT_EQ(wide.getWidth(), 128u);
    // Word 3 holds bytes 12 to 15, which are ac, ad, ae and af. In little-endian order they form
    // 0xafaeadac.
    EXPECT_EQ(wide.word(3), 0xafaeadacu);
}

TEST_F(RegistersTest, WordNumbersNameTheWordsOfAWideRegister) {
    // The byte offset of a word depends on the byte order: number 41 is offset 4 of d20 on a
    // little-endian core and offset 0 on a big-endian one. For q0, number 63 is word 3, so offset
    // 12. The last row shows that 0x10000 on top of a number does not change which register is
    // found.
    struct Case {
        int line;
        int32_t order;
        uint32_t number;
        // Null means that no register has this number, as with 71, because alt gives its second
        // word the number 90.
        const char* name;
        int32_t offset;
    } cases[] = {
        {__LINE__, DB_LITTLE_ENDIAN, 40, "d20", 0}, {__LINE__, DB_LITTLE_ENDIAN, 41, "d20", 4},
        {__LINE__, DB_BIG_ENDIAN, 40, "d20", 4},    {__LINE__, DB_BIG_ENDIAN, 41, "d20", 0},
        {__LINE__, DB_LITTLE_ENDIAN, 63, "q0", 12}, {__LINE__, DB_LITTLE_ENDIAN, 70, "alt", 0},
        {__LINE__, DB_LITTLE_ENDIAN, 90, "alt", 4}, {__LINE__, DB_LITTLE_ENDIAN, 71, nullptr, 0},
        {__LINE__, DB_LITTLE_ENDIAN, 0x10000 + 15, "pc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        core.byte_order = c.order;
        // No row expects -99, so an offset that was not written shows up as a failure.
        int32_t offset = -99;
        dbreg* reg = core.register_by_number(c.number, &offset);
        if (!c.name) {
            EXPECT_EQ(reg, nullptr);
            continue;
        }
        ASSERT_NE(reg, nullptr);
        EXPECT_STREQ(reg->name, c.name);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST_F(RegistersTest, ReadingTheHighWordShiftsTheWholeRegister) {
    core.set_reg("d20", 0x1122334455667788u, 8);
    infint value;
    EXPECT_EQ(core.register_read_by_number(41, &value), dberr_none);
    // Number 41 is the word at offset 4, so the value is shifted right by 32 bits and 0x11223344
    // ends up lowest.
    EXPECT_EQ(value.getLow(), 0x11223344u);
    EXPECT_EQ(core.register_read_by_number(99, &value), dberr_reg_unavailable);
}

TEST_F(RegistersTest, AWordWriteMergesIntoTheRegisterOrIntoZero) {
    core.set_reg("d20", 0x1122334455667788u, 8);
    EXPECT_EQ(core.register_write_by_number(41, infint(uint64_t{0xaabbccdd})), dberr_none);
    // The register was read first, so the low word 55667788 survives beside the new high word.
    EXPECT_EQ(core.reg("d20"), 0xaabbccdd55667788u);
    arch->read_first = false;
    EXPECT_EQ(core.register_write_by_number(40, infint(uint64_t{0x01020304})), dberr_none);
    // Without the read the rest counts as zero: the high word aabbccdd from the previous write is
    // gone.
    EXPECT_EQ(core.reg("d20"), 0x01020304u);
}

TEST_F(RegistersTest, AnAtomicBracketMergesWordWritesIntoOneWrite) {
    core.set_reg("d20", 0, 8);
    BeginAtomicRegisterWrite(&server, &core);
    EXPECT_EQ(core.register_write_by_number(40, infint(uint64_t{0x11111111})), dberr_none);
    EXPECT_EQ(core.register_write_by_number(41, infint(uint64_t{0x22222222})), dberr_none);
    // Both writes answered `dberr_none`, yet the core still holds the old value, because the words
    // wait in the bracket.
    EXPECT_EQ(core.reg("d20"), 0u);
    core.target_calls.clear();
    EXPECT_EQ(EndAtomicRegisterWrite(&server, &core), dberr_none);
    // Two word writes end as a single write of the whole register, and closing the bracket needs
    // no further read.
    EXPECT_EQ(core.target_calls, (std::vector<std::string>{"write d20"}));
    EXPECT_EQ(core.reg("d20"), 0x2222222211111111u);
    EXPECT_EQ(core.atomic_write_state, 0);

    // A word of another register in between flushes the pending one.
    BeginAtomicRegisterWrite(&server, &core);
    static_cast<void>(core.register_write_by_number(40, infint(uint64_t{0x33333333})));
    core.target_calls.clear();
    static_cast<void>(core.register_write_by_number(70, infint(uint64_t{0x44444444})));
    // The bracket holds words of one register at a time. The word for alt first pushes out d20,
    // then alt is read so that its other word can be kept. Its own write waits for the end of the
    // bracket.
    EXPECT_EQ(core.target_calls, (std::vector<std::string>{"write d20", "read alt"}));
    EXPECT_EQ(core.reg("d20"), 0x2222222233333333u);
    EXPECT_EQ(EndAtomicRegisterWrite(&server, &core), dberr_none);
    EXPECT_EQ(core.reg("alt"), 0x44444444u);

    // With atomic writes off the bracket does not open.
    server.atomic_register_writes = false;
    BeginAtomicRegisterWrite(&server, &core);
    static_cast<void>(core.register_write_by_number(41, infint(uint64_t{0x55555555})));
    // The word reaches the core at once, without a call to `EndAtomicRegisterWrite`.
    EXPECT_EQ(core.reg("d20"), 0x5555555533333333u);
}

// A read of the register whose words the bracket holds back writes them
// first; a held-back write that the core refuses is logged (and only that
// one).
TEST_F(RegistersTest, HeldBackWordsReachTheCoreBeforeARead) {
    TempDir dir;
    ASSERT_EQ(DbLogOpen(&server, dir.at("db.log").c_str()), dberr_none);
    server.log_categories |= DBLOG_CPU;
    core.set_reg("d20", 0, 8);
    BeginAtomicRegisterWrite(&server, &core);
    EXPECT_EQ(core.register_write_by_number(40, infint(uint64_t{0x11111111})), dberr_none);
    EXPECT_EQ(core.reg("d20"), 0u);
    infint value;
    // If the held-back word were not written first, this read would return the old zero.
    EXPECT_EQ(core.register_read_infint("d20", &value), dberr_none);
    EXPECT_EQ(value.getLow(), 0x11111111u);
    EXPECT_EQ(core.reg("d20"), 0x11111111u);
    EXPECT_EQ(core.register_write_by_number(41, infint(uint64_t{0x22222222})), dberr_none);
    // The read wrote the pending word but did not close the bracket, so the word for number 41 is
    // held back again.
    EXPECT_EQ(core.reg("d20"), 0x11111111u) << "the bracket goes on";
    core.failing_registers.insert("d20");
    // The word write itself answered `dberr_none`, so the refusal comes out here. The bracket is
    // closed even so, as the next line checks.
    EXPECT_EQ(EndAtomicRegisterWrite(&server, &core), dberr_failure);
    EXPECT_FALSE(core.atomic_write_open());
    DbLogClose(&server);
    const std::string log = TempDir::read(dir.at("db.log"));
    const std::string failed = "core 0: held-back write of d20 failed with dberr_failure\n";
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    // The first and the last match are the same place, so the text occurs once.
    EXPECT_EQ(log.find("held-back write"), log.rfind("held-back write")) << "one such line only\n" << log;
    // The core goes with words held back: nothing of them stays behind.
    core.failing_registers.clear();
    BeginAtomicRegisterWrite(&server, &core);
    EXPECT_EQ(core.register_write_by_number(41, infint(uint64_t{0x33333333})), dberr_none);
    EXPECT_TRUE(core.atomic_write_open());
}

TEST_F(RegistersTest, GroupsReuseFreedPlacesAndReadAndWriteInOrder) {
    const char* names[] = {"r0", "pc"};
    // The indexes start at 9, so an answer of 0 can be told from a variable that was not written.
    uint32_t first = 9, second = 9, third = 9;
    const char* bad[] = {"r0", "nope"};
    // One unknown name refuses the whole group, although r0 exists, and no place is taken.
    EXPECT_EQ(core.register_group_create(2, bad, &first), dberr_reg_unavailable);
    EXPECT_EQ(core.register_group_count, 0u);
    ASSERT_EQ(core.register_group_create(2, names, &first), dberr_none);
    ASSERT_EQ(core.register_group_create(1, names, &second), dberr_none);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(core.register_group_delete(0), dberr_none);
    // Deleting a place that is already free is answered like an index that was never given out.
    EXPECT_EQ(core.register_group_delete(0), dberr_bad_reg_group);
    EXPECT_EQ(core.register_group_delete(7), dberr_bad_reg_group);
    ASSERT_EQ(core.register_group_create(2, names, &third), dberr_none);
    // Place 0 is given out again while group 1 keeps its index, so an index held by a caller stays
    // valid when other groups are deleted.
    EXPECT_EQ(third, 0u);

    regbuf values[2];
    regbuf_alloc(&values[0], 4);
    regbuf_alloc(&values[1], 4);
    regbuf_set_u32(&values[0], 0x10);
    regbuf_set_u32(&values[1], 0x8000);
    // Values are matched to registers by position in `names`: the first goes to r0, the second to
    // pc.
    EXPECT_EQ(core.register_group_write(third, values), dberr_none);
    regbuf_free(&values[0]);
    regbuf_free(&values[1]);
    EXPECT_EQ(core.reg("pc"), 0x8000u);

    regbuf* read = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(core.register_group_read(third, &read, &count), dberr_none);
    ASSERT_EQ(count, 2u);
    uint64_t pc = 0;
    regbuf_get_u64(&read[1], &pc);
    EXPECT_EQ(pc, 0x8000u);
    // The caller owns the result: each buffer is released first, then the array that holds them.
    for (uint32_t i = 0; i < count; ++i) regbuf_free(&read[i]);
    gen_free_hook(read);
    EXPECT_EQ(core.register_group_read(5, &read, &count), dberr_bad_reg_group);
}

}  // namespace
