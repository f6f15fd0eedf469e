// A profiled program on modeld-sim from load to exit: LoadUserProgram with
// profiling adds the program's code ranges, the program sets the sample
// rate and hands its pc samples over through the profiling system call,
// and its exit writes the .dbp file into the run directory and frees the
// profile.
#include <gtest/gtest.h>

#include <string>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "request_modeld_fixture.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "support/temp_dir.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

uint32_t be32(const std::string& b, size_t at) {
    if (at + 4 > b.size()) return 0xdeadbeef;
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

class ProfileModeldTest : public RequestModeldFixture {
protected:
    void SetUp() override {
        RequestModeldFixture::SetUp();
        if (HasFatalFailure()) return;
        SetProcessStatus(target_.core(1)->process, StatHalted);
        saved_run_dir_ = tcs_kept_run_directory;
        tcs_kept_run_directory = gen_strdup(dir_.path().c_str());
    }
    void TearDown() override {
        ResetSyscallService();
        gen_free_hook(tcs_kept_run_directory);
        tcs_kept_run_directory = saved_run_dir_;
        RequestModeldFixture::TearDown();
    }

    TempDir dir_;

private:
    char* saved_run_dir_ = nullptr;
};

TEST_F(ProfileModeldTest, SamplesFromTheProfilingCallLandInTheProgramsCode) {
    const ElfImage& image = simbridge_test::arm_profile_program();
    const std::string file = modeld_test::target_program_dir() + "/arm_profile_program.elf";
    uint32_t pid = 1;
    ASSERT_EQ(LoadUserProgram(file.c_str(), "", 0x80000, &pid, 0, 0, DBLOAD_NO_SETUP_SCRIPT | DBLOAD_PROFILE, nullptr),
              dbreq_result::success);
    dbprocess* process = target_.core(1)->process;
    ASSERT_NE(process->profile, nullptr);

    ASSERT_EQ(ResumeProcess(1, 1, 0, 0), dbreq_result::success);
    uint64_t data[4] = {};
    ASSERT_EQ(status_after_stop(1, data), StatExited);
    EXPECT_EQ(data[0], 0u);
    EXPECT_EQ(process->profile, nullptr);  // written and freed at the exit

    const std::string b = TempDir::read(dir_.at("arm_profile_program.dbp"));
    ASSERT_GT(b.size(), 56u + 765);
    EXPECT_EQ(be32(b, 28), 2u);  // version: 32-bit ranges, no counter sets
    // 1100 samples in the code at 1000 per second: 1.1 seconds.
    EXPECT_EQ(be32(b, 48), 1u);
    EXPECT_EQ(be32(b, 52), static_cast<uint32_t>((uint64_t{100} << 32) / 1000));
    const uint32_t ranges = be32(b, 12);
    ASSERT_EQ(ranges, 2u);  // ".text" and ".syscall", the executable sections
    const uint64_t work = image.symbol("work");
    const uint64_t work_end = image.symbol("work_end");
    uint64_t in_work = 0;
    uint64_t total = 0;
    for (uint32_t r = 0; r < ranges; ++r) {
        SCOPED_TRACE(r);
        const size_t record = 56 + 28 * r;
        const uint32_t start = be32(b, record);
        const uint32_t end = be32(b, record + 4);
        EXPECT_EQ(be32(b, record + 8), 4u);   // 32-bit counts
        EXPECT_EQ(be32(b, record + 12), 2u);  // ARM: 2 bytes per bucket
        const uint32_t counts_at = be32(b, record + 16);
        for (uint32_t bucket = 0; bucket < (end - start + 1) / 2; ++bucket) {
            const uint32_t count = be32(b, counts_at + 4 * bucket);
            const uint64_t address = start + 2 * bucket;
            total += count;
            if (count == 0) continue;
            EXPECT_GE(address, work);
            EXPECT_LT(address, work_end);
            in_work += count;
            if (address == work) {
                EXPECT_EQ(count, 500u);
            } else if (address == work + 8) {
                EXPECT_EQ(count, 600u);
            }
        }
    }
    EXPECT_EQ(in_work, 1100u);
    EXPECT_EQ(total, 1100u);  // the sample in the data counted nowhere
}

}  // namespace
