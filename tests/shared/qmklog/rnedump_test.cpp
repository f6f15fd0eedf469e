/*
 * Starts a separate helper program in a chosen mode and checks its exit code, its output and the
 * log files it leaves behind, so a deliberate crash never takes the test process down. Each run
 * gets its own temporary directory and a filtered environment, and the tests share no state. The
 * files are read only after the child has ended. Its process id, kept in the outcome, is needed to
 * build the file names, and the parsed images are then searched for records the helper is known to
 * log.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_process.h"
#include "shared/qmklog/rne_reader.h"
#include "support/temp_dir.h"

namespace {

// What one helper run left behind. The exit code starts at -1, so a run that could not be started
// or had to be killed cannot pass for an exit with 0 or 1.
struct Outcome {
    int32_t pid = 0;
    int exit_code = -1;
    bool signalled = false;
    std::string out;
    std::string err;
};

// Runs the helper with the given mode and extra environment entries
// (QMK_ and TMP variables of this process are left out), in dir, for at
// most ten seconds.
Outcome run_helper(const TempDir& dir, const char* mode, const std::vector<std::string>& extra_env) {
    // The strings must be complete before env takes their c_str() pointers, because a later
    // push_back could move them and leave those pointers dangling. env_text also has to outlive
    // the spawn call.
    std::vector<std::string> env_text;
    for (const char* const* e = os_proc_environ(); *e; ++e) {
        const std::string entry = *e;
        // Inherited settings would change where the helper dumps and whether it maps its logs, so
        // each test passes in just the ones it means to set.
        if (entry.rfind("QMK_", 0) == 0 || entry.rfind("TMP=", 0) == 0 || entry.rfind("TEMP=", 0) == 0 ||
            entry.rfind("TMPDIR=", 0) == 0) {
            continue;
        }
        env_text.push_back(entry);
    }
    // Small logs keep the files small; this also goes through the size
    // variable's parsing at the first log.
    env_text.push_back("QMK_ORVEL_LOG_SIZE=64K");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<const char*> env;
    for (const std::string& e : env_text) env.push_back(e.c_str());
    // The environment array, like argv, is ended by a null pointer.
    env.push_back(nullptr);
    const char* argv[] = {QMKLOG_HELPER, mode, nullptr};

    const std::string out_path = dir.at("helper.out");
    const std::string err_path = dir.at("helper.err");
    const int out_fd = os_open_output(out_path.c_str(), false);
    const int err_fd = os_open_output(err_path.c_str(), false);
    os_spawn_request request;
    request.program = QMKLOG_HELPER;
    request.argv = argv;
    request.env = env.data();
    request.working_dir = dir.path().c_str();
    request.stdout_fd = out_fd;
    request.stderr_fd = err_fd;
    Outcome outcome;
    const int spawned = os_proc_spawn(&request, &outcome.pid);
    // The parent gives up its own descriptors whether or not the spawn worked; the output is read
    // back later through the paths.
    os_close(out_fd);
    os_close(err_fd);
    // EXPECT with an explicit return, since the ASSERT macros of GoogleTest only work in functions
    // returning void.
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return outcome;
    int status = 0;
    if (os_proc_wait(outcome.pid, 10000, &status, true) != 1) {
        os_proc_kill(outcome.pid);
        // The killed child is still waited for, so that it is collected and no longer writes into
        // the directory when the caller removes it.
        os_proc_wait(outcome.pid, -1, nullptr, true);
        ADD_FAILURE() << "helper did not end";
        return outcome;
    }
    outcome.exit_code = os_proc_exit_code(status, &outcome.signalled);
    outcome.out = TempDir::read(out_path);
    outcome.err = TempDir::read(err_path);
    return outcome;
}

// Builds the name of one thread's log: process 120 and thread 121 give "120_121.rne", or
// "120_121_map.rne" with the suffix of the mapped file.
std::string rne_path(const std::string& dir, int32_t pid, uint32_t thread_id, const char* suffix = ".rne") {
    return dir + "/" + std::to_string(pid) + "_" + std::to_string(thread_id) + suffix;
}

// A refused image fails the test here but does not stop it. An image that was only cut short also
// reads with result 0, so the callers look for the particular records they need.
RNEImage read_rne(const std::string& path) {
    const std::string content = TempDir::read(path);
    RNEImage image;
    std::string error;
    EXPECT_EQ(rne_read(reinterpret_cast<const uint8_t*>(content.data()), content.size(), &image, &error), 0)
        << path << ": " << error;
    return image;
}

bool has_record(const RNEImage& image, const char* name, const char* text) {
    for (const RNERecord& r : image.records) {
        if (r.name == name && r.text == text) return true;
    }
    return false;
}

// A faulting child writes its thread's log into the dump directory, says
// where, and ends with exit code 1.
TEST(CrashDumpTest, AFaultingProcessLeavesItsLog) {
    struct Row {
        int line;
        const char* mode;
        const char* message;
    };
    const Row rows[] = {
        {__LINE__, "segv", "aborted"},
        {__LINE__, "abort", "aborted"},
        {__LINE__, "bus", "aborted"},
        {__LINE__, "ill", "aborted"},
        {__LINE__, "fpe", "aborted"},
        {__LINE__, "assert", "encountered an assertion failure"},
        {__LINE__, "terminate", "caught an unhandled signal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        TempDir dir;
        const std::string dumps = dir.at("dumps");
        const Outcome o = run_helper(dir, row.mode, {"QMK_RNE_DUMP_PATH=" + dumps});
        EXPECT_EQ(o.exit_code, 1) << o.err;
        // Even the modes that fault must end as an ordinary exit, not as death by signal.
        EXPECT_FALSE(o.signalled);
        const std::string line = std::string("Program \"qmklog_helper\" has ") + row.message +
                                 ". RNE logs of this event are in " + dumps + "\n";
        EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
        // The main thread's id is the process id.
        const RNEImage image = read_rne(rne_path(dumps, o.pid, static_cast<uint32_t>(o.pid)));
        EXPECT_TRUE(has_record(image, "helper", "before the fault"));
        EXPECT_TRUE(has_record(image, "rnedump", "RNEDump_DoOnAbortDump: about to call ORVEL_DumpAllRNEFiles"));
        // The mapped log survives the process with the same records.
        const RNEImage mapped = read_rne(rne_path(dumps, o.pid, static_cast<uint32_t>(o.pid), "_map.rne"));
        EXPECT_TRUE(has_record(mapped, "helper", "before the fault"));
        os_file_status st{};
        ASSERT_EQ(os_stat(dumps.c_str(), &st), 0);
        // The test never creates this directory, so the mode is the one the helper gave it: access
        // for the owner only.
        EXPECT_EQ(st.mode & 0777, 0700u);
    }
}

TEST(CrashDumpTest, StartUpMarksTheLogAndExportsAnAbsoluteDirectory) {
    TempDir dir;
    // The path is relative to the child's working directory, which is the temporary directory, and
    // the "rel/.." part must be gone from the exported value.
    const Outcome o = run_helper(dir, "env", {"QMK_RNE_DUMP_PATH=rel/../dumps"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, dir.at("dumps"));
    // The exit dump: the marker record of the start-up, value 1.
    const RNEImage image = read_rne(rne_path(dir.at("dumps"), o.pid, static_cast<uint32_t>(o.pid)));
    // Fifteen bytes with the values 1 to 15, not printable text.
    const std::string marker = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    bool found = false;
    for (const RNERecord& r : image.records) found = found || (r.code == 6 && r.name == marker && r.value == 1);
    EXPECT_TRUE(found);
    EXPECT_TRUE(has_record(image, "rnedump", "RNEDump_DumpIfEnabled: about to call ORVEL_DumpAllRNEFiles"));
}

// Worker threads log into mapped files that become ".rne" files when
// they end; with mapping switched off they log into memory.
TEST(CrashDumpTest, ThreadLogsAreMappedWhileTheyRun) {
    struct Row {
        int line;
        bool mapped;
    };
    for (const Row row : {Row{__LINE__, true}, Row{__LINE__, false}}) {
        SCOPED_TRACE(row.line);
        TempDir dir;
        const std::string dumps = dir.at("dumps");
        std::vector<std::string> env = {"QMK_RNE_DUMP_PATH=" + dumps};
        // Present in the unmapped row only; run_helper drops an inherited one, so the mapped row
        // cannot pick it up by accident.
        if (!row.mapped) env.push_back("QMK_ORVEL_NO_MAP_LOGS=");
        const Outcome o = run_helper(dir, "threads", env);
        ASSERT_EQ(o.exit_code, 0) << o.err;
        uint32_t worker = 0;
        int64_t first_size = 0;
        int64_t second_size = 0;
        ASSERT_EQ(std::sscanf(o.out.c_str(), "%u %" SCNd64 " %" SCNd64, &worker, &first_size, &second_size), 3)
            << o.out;
        // The 64K set by run_helper is 65536, so the first mapped file has 65536 + 5816 = 71352
        // bytes, and the second size gives 32768 + 5816 = 38584. Without mapping the helper
        // reports -1 for both.
        EXPECT_EQ(first_size, row.mapped ? 65536 + 5816 : -1);
        EXPECT_EQ(second_size, row.mapped ? 32768 + 5816 : -1);
        EXPECT_FALSE(std::filesystem::exists(rne_path(dumps, o.pid, worker, "_map.rne")));
        const RNEImage image = read_rne(rne_path(dumps, o.pid, worker));
        EXPECT_EQ(image.thread_id, worker);
        EXPECT_TRUE(has_record(image, "worker", "second size"));
        EXPECT_FALSE(has_record(image, "worker", "first size"));  // resizing discards the records
        const std::string main_map = rne_path(dumps, o.pid, static_cast<uint32_t>(o.pid), "_map.rne");
        if (!row.mapped) {
            EXPECT_FALSE(std::filesystem::exists(main_map));
            continue;
        }
        // The main thread's mapped file stays, with its records.
        EXPECT_TRUE(has_record(read_rne(main_map), "helper", "started"));
        os_file_status st{};
        ASSERT_EQ(os_stat(main_map.c_str(), &st), 0);
        EXPECT_EQ(st.mode & 0777, 0600u);
    }
}

TEST(CrashDumpTest, WithoutADumpPathAnAssertionCreatesAFallbackDirectory) {
    TempDir dir;
    const std::string temp = dir.at("tmp");
    ASSERT_EQ(os_mkdir(temp.c_str(), 0700), 0);
    // No dump path is passed and run_helper removes an inherited one, which leaves the fallback
    // below TMP as the place to dump.
    const Outcome o = run_helper(dir, "assert", {"TMP=" + temp});
    EXPECT_EQ(o.exit_code, 1);
    const std::string marker = "RNE logs of this event are in ";
    const size_t at = o.err.find(marker);
    ASSERT_NE(at, std::string::npos) << o.err;
    // The directory name is not known beforehand, so it is cut out of the message: everything
    // after the marker up to the end of the line.
    std::string used = o.err.substr(at + marker.size());
    used = used.substr(0, used.find('\n'));
    // For process 120 the name has to end in "_120_0000".
    const std::string suffix = "_" + std::to_string(o.pid) + "_0000";
    EXPECT_EQ(used.rfind(temp + "/QMK_RNE_", 0), 0u) << used;
    EXPECT_EQ(used.substr(used.size() - suffix.size()), suffix) << used;
    os_file_status st{};
    // lstat does not follow a symbolic link, so this shows that the path itself is a directory.
    ASSERT_EQ(os_lstat(used.c_str(), &st), 0);
    EXPECT_EQ(st.mode & (OS_S_IFMT | 0777), OS_S_IFDIR | 0700u);
    EXPECT_TRUE(has_record(read_rne(rne_path(used, o.pid, static_cast<uint32_t>(o.pid))), "helper",
                           "before the fault"));
}

TEST(CrashDumpTest, ASecondAbortDumpUsesTheSameDirectory) {
    TempDir dir;
    const std::string temp = dir.at("tmp");
    ASSERT_EQ(os_mkdir(temp.c_str(), 0700), 0);
    const Outcome o = run_helper(dir, "twice", {"TMP=" + temp});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const std::string used = o.out.substr(0, o.out.find('\n'));
    // The helper prints the directory once per dump, and both lines must be equal.
    EXPECT_EQ(o.out, used + "\n" + used + "\n");
    EXPECT_EQ(used.rfind(temp + "/QMK_RNE_", 0), 0u) << used;
    const std::string tail = ". RNE logs of this event are in " + used + "\n";
    // Compared as a whole, so anything else on stderr fails the test; the two dumps differ only in
    // the reason they state.
    EXPECT_EQ(o.err, "Program \"qmklog_helper\" has encountered an error" + tail +
                         "Program \"qmklog_helper\" has stopped" + tail);
}

TEST(CrashDumpTest, ADumpDirectoryThatCannotBeMadeDisablesTheDumps) {
    TempDir dir;
    // A regular file stands where the parent directory should be, so creating the directory fails
    // whatever rights the user running the test has.
    const std::string blocked = dir.write("file", "x") + "/dumps";
    const Outcome o = run_helper(dir, "segv", {"QMK_RNE_DUMP_PATH=" + blocked});
    // Only failure is required here, not a particular code.
    EXPECT_NE(o.exit_code, 0);
    EXPECT_EQ(o.err.find("RNE logs"), std::string::npos) << o.err;
}

}  // namespace
