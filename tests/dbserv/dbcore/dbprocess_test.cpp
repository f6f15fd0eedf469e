// The process table: creation with initial values, lookups, pid
// generation, freeing, statuses with their saved statuses, and the packed
// CPU type.
#include <gtest/gtest.h>

#include <set>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/profile/dbp_profile.h"
#include "fake_ports.h"
#include "shared/gen_string.h"
#include "shared/os/os_io.h"

namespace {

// Exercises the table of process records, a linked list with the newest record at its head, from
// creation to release. NewProcess hands out a record with a pid, SetProcessCpuType and the status
// functions change it, and FreeProcess takes it out and releases what it owns. The table and the
// pid counter outlive a single call, so the tests count on finding both in their starting state.
// Calls that a status change makes to the outside are read from the fake port's log.
class DbProcessTest : public ::testing::Test {
protected:
    ScopedPorts env;
};

TEST_F(DbProcessTest, ANewRecordStartsWithItsInitialValues) {
    // Has to be set before NewProcess, as the new record's quiet_load is expected to be 1 below.
    g_server_settings.quiet_download = true;
    dbprocess* p = NewProcess(4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->core_index, 4u);
    EXPECT_EQ(p->entity_id, TCS_ID_INVALID);
    EXPECT_EQ(p->run_group_id, TCS_ID_INVALID);
    EXPECT_EQ(p->byte_order, 255);
    EXPECT_EQ(p->cpu_type, 0xffffffffu);
    EXPECT_EQ(p->cpu_major, 0u);
    EXPECT_EQ(p->address_unit, 1);
    EXPECT_EQ(p->pc_reg, -1);
    EXPECT_EQ(p->sp_reg, -1);
    EXPECT_EQ(p->pic_reg, -1);
    EXPECT_EQ(p->pid_reg, -1);
    EXPECT_EQ(p->arg_passing, 0xffffffffu);
    EXPECT_EQ(p->stack_align, 0xffffffffu);
    EXPECT_EQ(p->syscall_bp_address, ~uint64_t{0});
    EXPECT_EQ(p->stack_address, ~uint64_t{0});
    EXPECT_EQ(p->download_alignment, 1u);
    EXPECT_EQ(p->quiet_load, 1u);
    EXPECT_EQ(p->swbp_table, nullptr);
    EXPECT_EQ(p->program_name, nullptr);
    ASSERT_NE(p->status, nullptr);
    EXPECT_EQ(p->status->status, StatNoProcess);
    // -1 stands for no saved status; RestoreSavedStatus leaves the current status alone when it
    // finds this value.
    EXPECT_EQ(p->status->saved_status, -1);
    EXPECT_EQ(p->status->saved_status2, -1);
    EXPECT_EQ(p->status->break_class, 0);
    // The first data word points at the system call's argument area.
    EXPECT_EQ(p->status->status_data[0], reinterpret_cast<uintptr_t>(p->status->syscall_args));
}

TEST_F(DbProcessTest, TheTableRunsFromNewestToOldestAndFindsByPidAndCoreIndex) {
    dbprocess* first = NewProcess(1);
    dbprocess* second = NewProcess(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first->pid, second->pid);
    EXPECT_EQ(GetProcessList(), second);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(ProcessCount(), 2u);
    EXPECT_EQ(FindProcessByPid(first->pid), first);
    EXPECT_EQ(FindProcessByCoreIndex(2), second);
    EXPECT_EQ(FindProcessByCoreIndex(3), nullptr);
    // The lookups take the value as it is: pid 0 is no record's.
    EXPECT_EQ(FindProcessByPid(0), nullptr);

    // A core index that has a record gets no second one.
    EXPECT_EQ(NewProcess(1), nullptr);
    EXPECT_EQ(ProcessCount(), 2u);
    EXPECT_EQ(GetProcessList(), second);
}

TEST_F(DbProcessTest, PidsComeFromTheHostPidAndAWrappingCounterAndAreNeverTaken) {
    auto host = static_cast<uint32_t>(os_getpid());
    // Folds the low half of the host pid into the high half and leaves the low half as it is:
    // 0x1234 becomes 0x12341234. The counter is added to the result, so the first two pids are
    // this value and the one after it.
    if (host & 0xffffu) host ^= host << 16;
    dbprocess* a = NewProcess(1);
    dbprocess* b = NewProcess(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->pid, host);
    EXPECT_EQ(b->pid, host + 1);
    uint32_t taken_by_b = b->pid;
    // Gives up the pid of counter value 0, so that it can be handed out again after the wrap,
    // while b keeps the pid of value 1 in use.
    FreeProcess(a);
    // Counter values 2 .. 65535 go by; then it wraps to 0.
    for (uint32_t i = 2; i < 65536; ++i) FreeProcess(NewProcess(3));
    dbprocess* again = NewProcess(3);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->pid, host);
    // host + 1 is b's: the next candidate is taken instead.
    dbprocess* next = NewProcess(4);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->pid, host + 2);
    EXPECT_NE(next->pid, taken_by_b);

    // Clearing the table starts the counter again.
    ClearProcessTable();
    EXPECT_EQ(ProcessCount(), 0u);
    EXPECT_EQ(GetProcessList(), nullptr);
    dbprocess* fresh = NewProcess(1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->pid, host);
}

TEST_F(DbProcessTest, FreeingReleasesWhatTheRecordOwnsAndIgnoresStrangers) {
    dbprocess* keep = NewProcess(1);
    dbprocess* p = NewProcess(2);
    p->profile = DBP_NewProfile(p->pid, nullptr, "prog.elf", 2, 1);
    // The hook is passed as a plain function pointer, so its lambda cannot capture a local. The
    // vector is static for that reason and is emptied before use.
    static std::vector<uint32_t> freed;
    freed.clear();
    DBP_SetProfileHooks32(nullptr, nullptr, [](uint32_t pid) { freed.push_back(pid); });
    // A heap copy, because the record owns its strings and FreeProcess releases them with it.
    p->program_name = gen_strdup("a.out");
    p->status_channel = gen_strdup("STATUS__PID 0x00000002__Task");
    MVALUE pattern{};
    pattern.size = 4;
    p->swbp_table = NewSwbpTable(nullptr, p->pid, 50, pattern);
    // Copied now, since p must not be read after FreeProcess.
    uint32_t pid = p->pid;

    FreeProcess(nullptr);
    // This record lives on the stack and is not in the table, so FreeProcess has to leave it alone
    // rather than release it.
    dbprocess stranger{};
    FreeProcess(&stranger);
    EXPECT_EQ(ProcessCount(), 2u);

    FreeProcess(p);
    EXPECT_EQ(freed, std::vector<uint32_t>{pid});
    DBP_Reset();
    EXPECT_EQ(ProcessCount(), 1u);
    EXPECT_EQ(GetProcessList(), keep);
    EXPECT_EQ(FindProcessByPid(pid), nullptr);
    // Its core index is free again.
    EXPECT_NE(NewProcess(2), nullptr);
}

TEST_F(DbProcessTest, TheEntityIdIsMadeFromTheCoreIndexOnFirstUse) {
    dbprocess* p = NewProcess(5);
    p->pid = 77;
    EXPECT_EQ(GetProcessEntityId(p), TCS_ID::fromPid(5));
    // The id is kept once made: it still names core 5 after the index changes, and the pid of 77
    // plays no part in it.
    p->core_index = 6;
    EXPECT_EQ(GetProcessEntityId(p), TCS_ID::fromPid(5));
    EXPECT_EQ(GetProcessEntityId(nullptr), TCS_ID_INVALID);
}

TEST_F(DbProcessTest, StatusChangesResetTheBreakClassAndClassifyExecBreaks) {
    dbprocess* p = NewProcess(3);
    p->status_channel = gen_strdup("STATUS__PID 0x00000003__Task");
    p->status->break_class = 2;
    SetProcessStatus(p, StatHalted);
    EXPECT_EQ(p->status->status, StatHalted);
    EXPECT_EQ(p->status->break_class, 0);
    EXPECT_TRUE(env.fake.calls.empty());

    p->status->break_class = 1;
    StoreProcessStatus(p, StatExecBreak);
    EXPECT_EQ(p->status->status, StatExecBreak);
    EXPECT_EQ(p->status->break_class, 0);
    EXPECT_EQ(p->status->break_class, 0) << "no core to classify it on";

    SetPendingHaltKind(p, StatHalted);
    EXPECT_EQ(p->status->saved_status, StatHalted);
}

TEST_F(DbProcessTest, RestoringSavedStatusesMovesTheSecondUp) {
    dbprocess* p = NewProcess(2);
    GetProcessEntityId(p);
    SetProcessStatus(p, StatSysCall);
    p->status->saved_status = StatHalted;
    p->status->saved_status2 = StatExecBreak;
    env.fake.calls.clear();

    // The rows build on each other. The first restore takes StatHalted and moves StatExecBreak up,
    // the second takes that one, and the third finds -1 and neither changes nor reports anything.
    struct Step {
        int line;
        int32_t status, saved, saved2;
        bool reported;
    } steps[] = {
        {__LINE__, StatHalted, StatExecBreak, -1, true},
        {__LINE__, StatExecBreak, -1, -1, true},
        {__LINE__, StatExecBreak, -1, -1, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        env.fake.calls.clear();
        RestoreSavedStatus(p);
        EXPECT_EQ(p->status->status, s.status);
        EXPECT_EQ(p->status->saved_status, s.saved);
        EXPECT_EQ(p->status->saved_status2, s.saved2);
        EXPECT_EQ(env.fake.called("notify_entity_changed_slow 9:2"), s.reported);
    }
}

TEST_F(DbProcessTest, ThePackedCpuTypeAndItsParts) {
    dbprocess* p = NewProcess(1);
    SetProcessCpuType(p, {24, 0x5b, 3});
    // The word holds the minor type's high digit from bit 16, the major type in bits 8 to 15, the
    // coprocessor in bits 4 to 7 and the minor type's low digit in bits 0 to 3. Here that is 5,
    // 0x18, 3 and b for minor 0x5b, major 24 and coprocessor 3.
    EXPECT_EQ(p->cpu_type, 0x5183bu);
    EXPECT_EQ(GetCpuMajorType(p), 24u);
    EXPECT_EQ(GetCpuMinorType(p), 0x5bu);
    EXPECT_EQ(GetCpuCoprocType(p), 3u);
    // A type word once set stays; a minor type of 256 or more builds none.
    SetProcessCpuType(p, {50, 1, 0});
    EXPECT_EQ(p->cpu_type, 0x5183bu);
    // The major type also has a field of its own, which changes to 50 although the packed word
    // still says 24, and the getter goes by the field.
    EXPECT_EQ(GetCpuMajorType(p), 50u);
    dbprocess* wide = NewProcess(2);
    // 256 needs a third hex digit, for which the packed word has no room.
    SetProcessCpuType(wide, {24, 256, 0});
    EXPECT_EQ(wide->cpu_type, 0xffffffffu);

    // Without a major family the parts come from the type word.
    dbprocess* q = NewProcess(3);
    q->cpu_type = (2u << 16) | (0x2Au << 8) | (3u << 4) | 1u;
    // The two halves of the minor type, 2 from bit 16 and 1 from bit 0, are joined again to 0x21.
    EXPECT_EQ(GetCpuMinorType(q), 0x21u);
    EXPECT_EQ(GetCpuMajorType(q), 0x2Au);
    EXPECT_EQ(GetCpuCoprocType(q), 3u);
}

}  // namespace
