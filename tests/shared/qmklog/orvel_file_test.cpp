/*
 * Checks how a thread's in-memory log reaches its .rne file, who owns a log while threads start
 * and end, and how the log size is read from text. Most tests write records, dump the log into a
 * temporary directory and decode the bytes with read_image. Logs belong to threads: one is written
 * out when its thread ends if a dump directory is set, and released afterwards. The dump directory
 * is shared by the whole process, so the test that sets it clears it again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvel_test_util.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_thread.h"
#include "shared/os/os_tls.h"
#include "shared/qmklog/orvel.h"
#include "support/temp_dir.h"

namespace {

// A missing file does not give an empty vector: TempDir::read answers the text "<missing>", and
// its bytes are returned.
std::vector<uint8_t> file_bytes(const std::string& path) {
    const std::string content = TempDir::read(path);
    return std::vector<uint8_t>(content.begin(), content.end());
}

// The process id and thread id together form the name, so threads of one process do not share a
// file.
std::string rne_name(const TempDir& dir, uint32_t thread_id) {
    return dir.at(std::to_string(os_getpid()) + "_" + std::to_string(thread_id) + ".rne");
}

class RneFileTest : public FreshLog {
protected:
    TempDir dir_;
};

TEST_F(RneFileTest, AWrittenLogHoldsItsHeaderAndRecords) {
    ORVEL_LogString("chan", "first");
    ORVEL_LogUInt64("chan", 77);
    // Taken before the write, so the comparison further down shows that dumping leaves the
    // reference time as it was.
    const int64_t before = ORVEL_BlockOf(log_)->reference_wall_ns;
    ORVEL_WriteRNEFile(dir_.path().c_str(), log_, os_getpid());

    const std::string path = rne_name(dir_, os_thread_self());
    const std::vector<uint8_t> bytes = file_bytes(path);
    ORVEL_LogBlock* block = ORVEL_BlockOf(log_);
    // The file is the fixed-size block followed by only the used part of the record area, from
    // start up to write.
    ASSERT_EQ(bytes.size(), ORVEL_BLOCK_SIZE + static_cast<size_t>(block->write - block->start));
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0x44);
    for (size_t i = 3; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[24], 0);  // not busy
    EXPECT_EQ(bytes[64], 1);  // valid
    EXPECT_EQ(bytes[72], 1);  // the block is copied while being written
    // The file's copy was taken with the flag raised, but the live block must have it lowered
    // again once the write returns.
    EXPECT_EQ(ORVEL_BlockOf(log_)->being_written, 0);
    for (size_t i = 4216; i < ORVEL_BLOCK_SIZE; ++i) ASSERT_EQ(bytes[i], 0) << i;

    const RNEImage img = read_image(bytes);
    EXPECT_EQ(img.thread_id, os_thread_self());
    char exe[ORVEL_PATH_SIZE];
    ASSERT_NE(os_program_path(exe, sizeof exe), nullptr);
    EXPECT_EQ(img.executable, exe);
    EXPECT_EQ(img.reference_wall_ns, before);
    EXPECT_GE(img.dump_wall_ns, img.reference_wall_ns);
    EXPECT_EQ(img.dump_counter, g_fake_counter);
    ASSERT_EQ(img.records.size(), 2u);
    // Records are decoded newest first: 77 was logged second and comes out at index 0.
    EXPECT_EQ(img.records[0].value, 77u);
    EXPECT_EQ(img.records[1].text, "first");

    os_file_status st{};
    ASSERT_EQ(os_stat(path.c_str(), &st), 0);
    // The log may hold private text, so only the owner can read or write the file.
    EXPECT_EQ(st.mode & 0777, 0600u);
}

TEST_F(RneFileTest, AnOlderFileIsReplacedAndALinkIsNotFollowed) {
    const std::string path = rne_name(dir_, os_thread_self());
    // The helper takes a name relative to the directory, so the directory path and its slash are
    // cut off. The old content is deliberately longer than the new log: if the file were
    // overwritten without being shortened, the size check below would fail.
    dir_.write(path.substr(dir_.path().size() + 1), std::string(100000, 'z'));
    ORVEL_LogInt("c", 1);
    ORVEL_WriteRNEFile(dir_.path().c_str(), log_, os_getpid());
    EXPECT_EQ(read_image(file_bytes(path)).records.size(), 1u);
    EXPECT_LT(file_bytes(path).size(), 100000u);

    // A link planted under the name must not redirect the log.
    const std::string target = dir_.write("target", "keep");
    ASSERT_EQ(os_unlink(path.c_str()), 0);
    std::filesystem::create_symlink(target, path);
    ORVEL_WriteRNEFile(dir_.path().c_str(), log_, os_getpid());
    // Only the target is checked, so the test does not fix whether the link is replaced or the
    // write is refused.
    EXPECT_EQ(TempDir::read(target), "keep");
}

TEST_F(RneFileTest, AWrappedLogIsWrittenUpToItsNewestRecord) {
    const std::string text(500, 'w');
    // This is 200000 characters of text, and the assertion on wrap_end confirms that it was enough
    // to wrap the area.
    for (int i = 0; i < 400; ++i) ORVEL_LogString("w", text.c_str());
    ORVEL_LogBlock* block = ORVEL_BlockOf(log_);
    ASSERT_NE(block->wrap_end, nullptr);
    ORVEL_WriteRNEFile(dir_.path().c_str(), log_, os_getpid());
    const std::vector<uint8_t> bytes = file_bytes(rne_name(dir_, os_thread_self()));
    // After a wrap, older records can still lie beyond write, up to wrap_end. The file must
    // therefore reach the farther of the two, or those records would be cut off.
    const uint8_t* end = block->wrap_end > block->write ? block->wrap_end : block->write;
    EXPECT_EQ(bytes.size(), ORVEL_BLOCK_SIZE + static_cast<size_t>(end - block->start));
    const RNEImage img = read_image(bytes);
    EXPECT_GT(img.write_offset, 0u);
    EXPECT_LE(img.write_offset, img.area_size);
    EXPECT_FALSE(img.damaged);
}

TEST_F(RneFileTest, NothingIsDumpedForAThreadWithoutALog) {
    // The dump runs on a new thread that has logged nothing, so the directory must stay empty.
    std::thread([&] { ORVEL_DumpAllRNEFiles(dir_.path().c_str()); }).join();
    os_dir_cell* d = os_dir_open(dir_.path().c_str(), false);
    ASSERT_NE(d, nullptr);
    const char* name = nullptr;
    bool is_dir = false;
    int entries = 0;
    while (os_dir_read(d, &name, &is_dir) == 1) {
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ++entries;
    }
    os_dir_close(d);
    EXPECT_EQ(entries, 0);
}

// A thread's log goes to the dump directory when the thread ends, and
// only while one is set.
TEST_F(RneFileTest, AThreadsLogIsWrittenWhenItEnds) {
    for (const bool with_directory : {true, false}) {
        SCOPED_TRACE(with_directory);
        // Set before the thread starts because it is consulted when the thread ends. The join
        // completes that exit, so the file can be looked for right afterwards.
        ORVEL_SetDumpDirectory(with_directory ? dir_.path().c_str() : nullptr);
        uint32_t thread_id = 0;
        std::thread([&] {
            thread_id = os_thread_self();
            ORVEL_LogString("worker", with_directory ? "with" : "without");
        }).join();
        ORVEL_SetDumpDirectory(nullptr);
        const std::vector<uint8_t> bytes = file_bytes(rne_name(dir_, thread_id));
        if (!with_directory) {
            EXPECT_EQ(TempDir::read(rne_name(dir_, thread_id)), "<missing>");
            continue;
        }
        const RNEImage img = read_image(bytes);
        EXPECT_EQ(img.thread_id, thread_id);
        ASSERT_FALSE(img.records.empty());
        EXPECT_EQ(img.records[0].text, "with");
    }
}

// Threads that come and go reuse the table's entries; a thread never
// finds another thread's log.
TEST_F(RneFileTest, EachThreadHasItsOwnLog) {
    std::vector<ORVEL_Log> logs(4);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < logs.size(); ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. Each thread stores into its own element of logs, so no lock is needed.
            threads.emplace_back([&, i] {
                ORVEL_SetLogSize(ORVEL_MIN_LOG_SIZE);
                ORVEL_LogInt("t", static_cast<int32_t>(i));
                logs[i] = ORVEL_GetThreadLog();
                // The snapshot is taken inside the thread because its log is released when it
                // ends. Exactly one record also shows that nothing is left from an earlier thread
                // that used the same entry.
                const RNEImage img = read_image(snapshot(logs[i]));
                EXPECT_EQ(img.thread_id, os_thread_self());
                ASSERT_EQ(img.records.size(), 1u);
                EXPECT_EQ(img.records[0].value, i);
            });
        }
        for (std::thread& t : threads) t.join();
    }
    EXPECT_NE(ORVEL_GetThreadLog(), nullptr);
}

// Code that logs while a thread is being torn down, after its log was
// released (a later thread-exit callback), gets no new log: it would
// never be released.
TEST_F(RneFileTest, AThreadBeingTornDownGetsNoSecondLog) {
    // The callback is a plain function pointer and cannot capture locals, so its results go into
    // statics.
    static ORVEL_Log late_log = nullptr;
    static bool late_ran = false;
    os_tls_key key = 0;
    // Created after the logs' own slot, so its callback runs after theirs.
    ASSERT_EQ(os_tls_create(&key,
                            [](void*) {
                                ORVEL_LogInt("late", 1);
                                late_log = ORVEL_CurrentThreadLog();
                                late_ran = true;
                            }),
              0);
    std::thread([&] {
        ORVEL_LogInt("worker", 1);
        // The address serves only as a non-null value, since thread-exit callbacks are skipped for
        // slots holding null. Checking late_ran matters because late_log would also be null if the
        // callback had not run.
        os_tls_set(key, &late_ran);
    }).join();
    EXPECT_TRUE(late_ran);
    EXPECT_EQ(late_log, nullptr);
}

TEST(LogSizeTest, EnvironmentValuesAreCheckedBeforeUse) {
    constexpr uint32_t kDefault = ORVEL_DEFAULT_LOG_SIZE;
    struct Row {
        int line;
        const char* size;
        const char* bytes;
        uint32_t expected;
    };
    // A usable size text wins over the byte count, so "64k" beats "100000". An unusable one falls
    // back to the byte count and then to the default. "3G" is 3221225472 and fits in 32 bits,
    // while "4G" is 4294967296 and does not. "16K" is 16384, below the smallest accepted size of
    // 16664.
    const Row rows[] = {
        {__LINE__, "64K", nullptr, 65536},
        {__LINE__, "64k", "100000", 65536},
        {__LINE__, "2m", nullptr, 2u << 20},
        {__LINE__, "3G", nullptr, 3u << 30},
        {__LINE__, "4G", nullptr, kDefault},          // overflows 32 bits
        {__LINE__, "16K", nullptr, kDefault},         // below the smallest size
        {__LINE__, "5000000G", "100000", 100000},     // overflow: the byte count is tried
        {__LINE__, "12MB", nullptr, kDefault},        // two suffix characters
        {__LINE__, "0", nullptr, kDefault},
        {__LINE__, "K", nullptr, kDefault},
        {__LINE__, "", "", kDefault},
        {__LINE__, " 64K", nullptr, kDefault},
        {__LINE__, "-64K", nullptr, kDefault},
        {__LINE__, "16664", nullptr, 16664},
        {__LINE__, "16663", nullptr, kDefault},
        {__LINE__, nullptr, "123456", 123456},
        {__LINE__, nullptr, "123456x", kDefault},     // must be consumed whole
        {__LINE__, nullptr, "4294967295", 4294967295u},
        {__LINE__, nullptr, "4294967296", kDefault},
        {__LINE__, nullptr, "99999999999999999999999", kDefault},
        {__LINE__, nullptr, nullptr, kDefault},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(ORVEL_ParseLogSize(row.size, row.bytes, kDefault), row.expected);
    }
}

TEST(ScopeHandleTest, HeapHandlesCopyTheirName) {
    // A writable array, so the name can be changed after the scope is created to show that the
    // scope holds its own copy.
    char name[] = "heap";
    ORVEL_Scope* scope = ORVEL_CreateScope(name);
    ASSERT_NE(scope, nullptr);
    name[0] = 'X';
    EXPECT_STREQ(scope->name, "heap");
    EXPECT_EQ(scope->depth, 0);
    ORVEL_DestroyScope(scope);
    EXPECT_EQ(ORVEL_CreateScope(nullptr), nullptr);
    // Destroying null must be accepted, and the test passes if the call simply returns.
    ORVEL_DestroyScope(nullptr);
}

}  // namespace
