// Profiling on in-memory cores: a profiling stop counts the pc and
// resumes, the profiling call sets the rate or counts samples, and a
// program's end or detach writes its profile.
#include "request_fake_fixture.h"

namespace {

using namespace dbreq_fake;

// Runs the profiling paths of the request layer on in-memory cores and checks the bucket counts,
// the sample rate or the file that results. Samples arrive in two ways: as the pc of a stopped
// core in AnalyzeHaltedCore, or as an array in target memory that a system call hands over while
// ResumeProcess runs. The profile hangs from the process; a test either frees it and stores the
// result of DBP_FreeProfile back, or leaves that to the request that ends or detaches the program.
TEST_F(RequestFakeTest, AProfilingStopCountsThePcAndResumes) {
    dbprocess* process = core(1).process;
    process->profile = DBP_NewProfile(1, nullptr, "prog.elf", 2, 1);
    DBP_SetSampleRate(process->profile, 100);
    DBP_AddRange(1, process->profile, kCode, 0x10);
    core(1).set_reg("pc", kCode + 6);
    SetProcessStatus(process, StatRunning);
    // Cleared after the setup, so that the one "run 0" counted below can come only from the
    // analysis.
    core(1).target_calls.clear();
    EXPECT_EQ(AnalyzeHaltedCore(process, StatHardBreak), 1);
    // With 2-byte buckets starting at kCode, the pc kCode + 6 falls into bucket 6 / 2 = 3.
    EXPECT_EQ(DBP_RangeCounts(process->profile, 0, nullptr, nullptr, nullptr)[3], 1u);
    EXPECT_EQ(process->status->status, StatRunning);
    EXPECT_EQ(std::count(core(1).target_calls.begin(), core(1).target_calls.end(), "run 0"), 1);
    // A core that cannot be resumed after the sample fails the analysis.
    SetProcessStatus(process, StatTerminated);
    SetProcessStatus(process, StatRunning);
    core(1).run_answer = dberr_failure;
    EXPECT_EQ(AnalyzeHaltedCore(process, StatHardBreak), StatFailure);
    // The sample counts although the resume failed: one from the first stop and one from this, 2
    // in all.
    EXPECT_EQ(DBP_InRangeTotal(process->profile), 2u);
    process->profile = DBP_FreeProfile(1, process->profile);
}

TEST_F(RequestFakeTest, EndingOrDetachingAProgramWritesItsProfile) {
    TempDir dir;
    char* saved_run_dir = tcs_kept_run_directory;
    // Profiles are written to the run directory, so the global points at a temporary one during
    // the test. The copy is freed and the old pointer put back at the end.
    tcs_kept_run_directory = gen_strdup(dir.path().c_str());
    struct Row {
        int line;
        uint32_t pid;
        bool detach;
        int32_t fCont;
        const char* program;
    };
    const Row rows[] = {
        {__LINE__, 1, false, 0, "/a/ended.elf"},
        {__LINE__, 2, true, 0, "detached.elf"},
        // Continuing after a fast detach still halts a core that profiles.
        {__LINE__, 3, true, 1, "cont.elf"},
    };
    g_debug_switches[SW_FAST_DETACH] = 1;  // fast_detach
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        dbprocess* process = core(row.pid).process;
        process->profile = DBP_NewProfile(row.pid, nullptr, row.program, 2, 1);
        DBP_AddRange(row.pid, process->profile, kCode, 4);
        core(row.pid).target_calls.clear();
        core(row.pid).halt_calls = 0;
        EXPECT_EQ(row.detach ? DetachProcess(row.pid, row.fCont) : TerminateProcess(row.pid), dbreq_result::success);
        // The request itself has freed the profile, which is why no DBP_FreeProfile follows here.
        EXPECT_EQ(process->profile, nullptr);
        std::string name = row.program;
        // "/a/ended.elf" becomes "ended.elf" and then "ended.dbp". Without a slash rfind gives
        // npos, and npos + 1 wraps to 0, so the whole name is kept.
        name = name.substr(name.rfind('/') + 1);
        name = name.substr(0, name.rfind('.')) + ".dbp";
        // The 4-byte range has two 2-byte buckets with a 4-byte count each, hence 2 * 4; the sum
        // is 857 bytes.
        EXPECT_EQ(TempDir::read(dir.at(name)).size(), 56u + 28 + 765 + 2 * 4);
    }
    g_debug_switches[SW_FAST_DETACH] = 0;
    gen_free_hook(tcs_kept_run_directory);
    tcs_kept_run_directory = saved_run_dir;
}

TEST_F(RequestFakeTest, TheProfilingCallSetsTheRateOrCountsSamplesInChunks) {
    // 2500 samples at 0x2000: 1024 at kCode, 1024 at kCode + 2, 452 at
    // kCode + 4, so that a chunk read from the wrong place shows.
    constexpr uint64_t kSamples = 0x2000;
    for (uint32_t i = 0; i < 2500; ++i) {
        const uint32_t pc = static_cast<uint32_t>(kCode) + (i < 1024 ? 0 : i < 2048 ? 2 : 4);
        std::memcpy(core(1).memory.data() + kSamples + 4 * i, &pc, 4);
    }
    struct Row {
        int line;
        bool profile;
        // Address 0 makes the call set the rate to count; any other address here points at count
        // samples of 4 bytes each.
        uint64_t address;
        uint64_t count;
        std::pair<uint64_t, bool> completion;
        uint32_t rate;  // the profile's, or the saved one without a profile
        std::vector<uint32_t> counts;
    };
    const Row rows[] = {
        {__LINE__, false, 0, 250, {0, true}, 250, {}},
        {__LINE__, false, kSamples, 4, {0, true}, 0, {}},
        {__LINE__, true, 0, 300, {1024, false}, 300, {0, 0, 0}},
        {__LINE__, true, kSamples, 2500, {2500, false}, 1, {1024, 1024, 452}},
        {__LINE__, true, kSamples + 1024 * 4, 1, {1, false}, 1, {0, 1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        dbprocess* process = core(1).process;
        process->byte_order = 0;
        process->profile_rate = 0;
        if (row.profile) {
            process->profile = DBP_NewProfile(1, process->profile, "prog.elf", 2, 1);
            // Starting from 1 tells the two uses apart: the row that sets the rate must find 300,
            // the rows that count samples must still find 1.
            DBP_SetSampleRate(process->profile, 1);
            DBP_AddRange(1, process->profile, kCode, 6);
        }
        auto* arch = new SyscallArch(&core(1));
        // The replaced architecture is deleted here, and arch stays at hand for reading the
        // answers after the call.
        delete core(1).architecture;
        core(1).architecture = arch;
        arch->args[0] = 17;
        arch->args[1] = row.address;
        arch->args[2] = row.count;
        // Resuming at this very address is what makes ResumeProcess serve the system call.
        process->syscall_bp_address = 0x300;
        SetProcessStatus(process, StatHalted);
        EXPECT_EQ(ResumeProcess(1, 0x300, 0, 0), dbreq_result::success);
        EXPECT_EQ(arch->returns, (std::vector<std::pair<uint64_t, bool>>{row.completion}));
        if (!row.profile) {
            EXPECT_EQ(process->profile_rate, row.rate);
            continue;
        }
        EXPECT_EQ(DBP_GetSampleRate(process->profile), row.rate);
        const uint32_t* counts = DBP_RangeCounts(process->profile, 0, nullptr, nullptr, nullptr);
        // The last row starts at sample 1024, the first one with pc kCode + 2, so its single
        // sample lands in the middle bucket: {0, 1, 0}.
        EXPECT_EQ(std::vector<uint32_t>(counts, counts + 3), row.counts);
        process->profile = DBP_FreeProfile(1, process->profile);
    }
}

}  // namespace
