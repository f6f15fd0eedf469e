#include "shared/gen_lockfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_process.h"
#include "support/capture_stderr.h"
#include "support/ended_pid.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const char* const kLockHelper = GEN_LOCK_HELPER;

// The helper process holding (or having held) a lock.
struct Holder {
    int32_t pid = -1;
    int out = -1;
    int in = -1;  // the helper's input with hold_ms "stdin": closing it releases the lock
    // Starts the helper and waits until it reports the lock taken.
    bool start(const char* mode, const std::string& path, const char* hold_ms = "0") {
        int fds[2];
        if (os_pipe(fds) != 0) return false;
        int input[2] = {-1, -1};
        if (std::string(hold_ms) == "stdin" && os_pipe(input) != 0) return false;
        const char* argv[] = {kLockHelper, mode, path.c_str(), hold_ms, nullptr};
        os_spawn_request request;
        request.program = kLockHelper;
        request.argv = argv;
        request.stdin_fd = input[0];
        request.stdout_fd = fds[1];
        bool ok = os_proc_spawn(&request, &pid) == 0;
        os_close(fds[1]);
        if (input[0] >= 0) os_close(input[0]);
        out = fds[0];
        in = input[1];
        char line[8] = {};
        return ok && os_read(out, line, 7) == 7 && std::string(line) == "locked\n";
    }
    void release() {
        if (in >= 0) os_close(in);
        in = -1;
    }
    int finish() {
        int raw = 0;
        if (pid > 0 && os_proc_wait(pid, 10000, &raw, true) != 1) return -1;
        pid = -1;
        return os_proc_exit_code(raw, nullptr);
    }
    ~Holder() {
        release();
        if (pid > 0) {
            os_proc_kill(pid);
            os_proc_wait(pid, 10000, nullptr, true);
        }
        if (out >= 0) os_close(out);
    }
};

// Counts the pauses between attempts through the library's log lines
// (the lock code logs "sleep" before each), so that tests check that an
// attempt waited or not without measuring time. One at a time.
struct LockLog {
    static inline int sleeps = 0;
    static inline std::function<void()> on_sleep;
    gen_log_string_fn saved = gen_log_string_hook;
    LockLog() {
        sleeps = 0;
        gen_log_string_hook = [](const char* channel, const char* line) {
            if (std::string(channel) == "gen_lockfile" && std::string(line) == "sleep") {
                ++sleeps;
                if (on_sleep) on_sleep();
            }
        };
    }
    ~LockLog() {
        gen_log_string_hook = saved;
        on_sleep = nullptr;
    }
};

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string record(uint32_t pid, const std::string& identity) {
    std::string r;
    const uint32_t n = static_cast<uint32_t>(identity.size() + 1);
    for (uint32_t v : {pid, n}) {
        for (int i = 0; i < 4; ++i) r += static_cast<char>(v >> (8 * i));
    }
    return r + identity + '\0';
}

// The identity this process writes, read from a lock file it holds.
std::string own_identity(const TempDir& dir) {
    GenLock* lock = nullptr;
    EXPECT_EQ(gen_lockfile_simple(dir.at("probe").c_str(), &lock, 0, -1), 1);
    std::string content = TempDir::read(dir.at("probe.lock"));
    gen_unlockfile(lock);
    return content.size() > 9 ? content.substr(8, content.size() - 9) : "";
}

void make_old(const std::string& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

uint32_t dead_pid() { return static_cast<uint32_t>(ended_pid()); }

TEST(GenLockfile, RecordNameModeAndRelease) {
    TempDir dir;
    GenLock* lock = nullptr;
    int failed = -1;
    ASSERT_EQ(gen_lockfile(dir.at("zone.txt").c_str(), &lock, 0, -1, &failed), 1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(std::string(gen_lock_file_name(lock)), dir.at("zone.lock"));
    const std::string content = TempDir::read(dir.at("zone.lock"));
    ASSERT_GE(content.size(), 13u);
    const uint32_t pid = static_cast<uint8_t>(content[0]) | static_cast<uint8_t>(content[1]) << 8 |
                         static_cast<uint8_t>(content[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(content[3])) << 24;
    EXPECT_EQ(pid, static_cast<uint32_t>(os_getpid()));
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(content[4])), content.size() - 8);
    EXPECT_EQ(content.substr(8, 4), "Disk");
    EXPECT_EQ(content.back(), '\0');
    EXPECT_EQ(fs::status(dir.at("zone.lock")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // "zone" shares "zone.lock": held, but no failure.
    GenLock* second = reinterpret_cast<GenLock*>(1);
    EXPECT_EQ(gen_lockfile(dir.at("zone").c_str(), &second, 0, -1, &failed), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(failed, 0);

    EXPECT_EQ(gen_unlockfile(lock), 1);
    EXPECT_FALSE(fs::exists(dir.at("zone.lock")));
    EXPECT_EQ(gen_unlockfile(nullptr), 0);
    ASSERT_EQ(gen_lockfile(dir.at("zone").c_str(), &second, 0, -1, &failed), 1);
    gen_unlockfile(second);

    // A directory path locks beside it.
    ASSERT_EQ(gen_lockfile((dir.path() + "/data/").c_str(), &lock, 0, -1, &failed), 1);
    EXPECT_EQ(std::string(gen_lock_file_name(lock)), dir.at("data_.lock"));
    gen_unlockfile(lock);
}

TEST(GenLockfile, HardFailuresAreToldApartFromAHeldLock) {
    TempDir dir;
    GenLock* lock = nullptr;
    int failed = 0;
    {
        // A hard failure is final: no pause to try again.
        LockLog log;
        EXPECT_EQ(gen_lockfile(dir.at("missing/zone").c_str(), &lock, 5, -1, &failed), 0);
        EXPECT_EQ(LockLog::sleeps, 0);
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(lock, nullptr);

    // A link planted at the lock file's name is never followed.
    const std::string target = dir.write("target", "keep");
    fs::create_symlink(target, dir.at("planted.lock"));
    {
        CaptureStderr err;
        EXPECT_EQ(gen_lockfile(dir.at("planted").c_str(), &lock, 0, 1, &failed), 0);
        EXPECT_NE(err.text().find("Unable to remove stale lock file: " + dir.at("planted.lock")), std::string::npos);
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(TempDir::read(target), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.at("planted.lock")));
}

TEST(GenLockfile, TwoProcessesCompeteForOneLock) {
    TempDir dir;
    const std::string path = dir.at("zone");
    Holder holder;
    ASSERT_TRUE(holder.start("hold", path, "stdin"));  // held until released

    // One attempt against a live holder fails softly without a pause.
    LockLog log;
    GenLock* lock = nullptr;
    int failed = -1;
    EXPECT_EQ(gen_lockfile(path.c_str(), &lock, 0, -1, &failed), 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(LockLog::sleeps, 0);
    // A live holder's lock is never broken by age.
    make_old(dir.at("zone.lock"), 3600);
    EXPECT_EQ(gen_lockfile(path.c_str(), &lock, 0, 1, &failed), 0);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(fs::exists(dir.at("zone.lock")));

    // Waiting gets it once the holder lets go (at the first pause).
    LockLog::on_sleep = [&] { holder.release(); };
    ASSERT_EQ(gen_lockfile(path.c_str(), &lock, 10, -1, &failed), 1);
    EXPECT_GE(LockLog::sleeps, 1);
    LockLog::on_sleep = nullptr;
    EXPECT_EQ(holder.finish(), 0);

    // Now the other process waits for this one.
    Holder waiter;
    int fds[2];
    ASSERT_EQ(os_pipe(fds), 0);
    const char* argv[] = {kLockHelper, "hold", path.c_str(), "0", nullptr};
    os_spawn_request request;
    request.program = kLockHelper;
    request.argv = argv;
    request.stdout_fd = fds[1];
    ASSERT_EQ(os_proc_spawn(&request, &waiter.pid), 0);
    os_close(fds[1]);
    waiter.out = fds[0];
    EXPECT_EQ(os_proc_wait(waiter.pid, 300, nullptr, false), 0);  // still waiting
    EXPECT_EQ(gen_unlockfile(lock), 1);
    EXPECT_EQ(waiter.finish(), 0);
    EXPECT_FALSE(fs::exists(dir.at("zone.lock")));
}

// A wait of one second for a lock held elsewhere gives up. The wait is
// counted in whole seconds of the clock, so it ends within two; the bound
// here is ten, which a wait taken in the wrong unit, or one that never
// ends, goes past and a busy machine does not.
TEST(GenLockfile, AOneSecondWaitForAHeldLockGivesUp) {
    TempDir dir;
    GenLock* held = nullptr;
    ASSERT_EQ(gen_lockfile_simple(dir.at("zone").c_str(), &held, 0, -1), 1);
    GenLock* lock = nullptr;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(gen_lockfile_simple(dir.at("zone").c_str(), &lock, 1, -1), 0);
    EXPECT_EQ(lock, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    gen_unlockfile(held);
}

TEST(GenLockfile, ALockLeftByADeadHolderIsTakenOver) {
    TempDir dir;
    const std::string path = dir.at("zone");
    {
        Holder crashed;
        ASSERT_TRUE(crashed.start("die", path));
        EXPECT_EQ(crashed.finish(), 0);
    }
    ASSERT_TRUE(fs::exists(dir.at("zone.lock")));
    GenLock* lock = nullptr;
    int failed = -1;
    ASSERT_EQ(gen_lockfile(path.c_str(), &lock, 0, -1, &failed), 1);
    EXPECT_EQ(failed, 0);
    gen_unlockfile(lock);

    // The same from a record written by hand for a process that is gone.
    write_bytes(dir.at("zone.lock"), record(dead_pid(), own_identity(dir)));
    ASSERT_EQ(gen_lockfile(path.c_str(), &lock, 0, -1, &failed), 1);
    gen_unlockfile(lock);
    EXPECT_FALSE(fs::exists(dir.at("zone.lock._rlock")));
    EXPECT_FALSE(fs::exists(dir.at("zone.lock.lock")));
}

TEST(GenLockfile, ForeignAndCorruptFilesAreBrokenOnlyByAge) {
    TempDir dir;
    const std::string path = dir.at("zone");
    const std::string lock_file = dir.at("zone.lock");
    struct Case {
        int line;
        std::string content;
        std::string warning;  // what breaking it says
    };
    // Another machine's record; shorter than a process id; pid with n = 0;
    // an identity cut short; an identity too long to be read.
    const Case cases[] = {
        {__LINE__, record(dead_pid(), "Diskffffffff0"), "Breaking lock from pid "},
        {__LINE__, std::string("\x05\x00", 2), "Breaking lock on " + lock_file + ". It is more than 60 seconds old.\n"},
        {__LINE__, std::string("M\0\0\0\0\0\0\0", 8), "Breaking lock from pid 77, on " + lock_file + ". It is 3600 seconds old"},
        {__LINE__, record(9, "Disk1").substr(0, 11), "Breaking lock from pid 9, on "},
        {__LINE__, record(5, "Disk1").substr(0, 8) + std::string(100, 'x'), "Breaking lock from pid 5, on "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_bytes(lock_file, c.content);
        GenLock* lock = nullptr;
        int failed = -1;
        EXPECT_EQ(gen_lockfile(path.c_str(), &lock, 0, -1, &failed), 0);
        EXPECT_EQ(gen_lockfile(path.c_str(), &lock, 0, 60, &failed), 0);  // not old yet
        EXPECT_EQ(failed, 0);
        make_old(lock_file, 3600);
        CaptureStderr err;
        ASSERT_EQ(gen_lockfile(path.c_str(), &lock, 0, 60, &failed), 1);
        EXPECT_NE(err.text().find(c.warning), std::string::npos) << err.text();
        gen_unlockfile(lock);
    }
}

TEST(GenLockfileDeathTest, UnlockAllAtExitRemovesEveryLockFile) {
    TempDir dir;
    const std::string a = dir.at("a");
    const std::string b = dir.at("b");
    EXPECT_EXIT(
        {
            GenLock* lock = nullptr;
            gen_lockfile_simple(a.c_str(), &lock, 0, -1);
            gen_lockfile_simple(b.c_str(), &lock, 0, -1);
            std::exit(fs::exists(dir.at("a.lock")) && fs::exists(dir.at("b.lock")) ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_FALSE(fs::exists(dir.at("a.lock")));
    EXPECT_FALSE(fs::exists(dir.at("b.lock")));

    gen_free_fn saved = gen_free_hook;
    gen_unlock_all_file_locks();
    EXPECT_NE(gen_free_hook, saved);
    void* block = gen_calloc_hook(1, 1);
    gen_free_hook(block);  // does nothing now
    gen_free_hook = saved;
    gen_free_hook(block);
}

}  // namespace
