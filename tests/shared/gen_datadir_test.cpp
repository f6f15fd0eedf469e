/*
 * Tests the per-user data directory below the temporary directory, where processes keep working
 * directories and files of length-prefixed records. The names carry the process id, and later
 * calls use it to tell data left by ended processes from data still in use. The fixture points the
 * temporary directory hook at a fresh directory, and the tests then create entries for a live
 * process, an ended one or the current one and look at what collecting and cleaning leave on disk.
 * Changing the temporary directory takes effect together with a reset, so the two go in pairs.
 */
#include "shared/gen_datadir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_process.h"
#include "shared/gen_progenv.h"
#include "shared/gen_tempname.h"
#include "support/capture_stderr.h"
#include "support/ended_pid.h"
#include "support/take_string.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Global because the hook is a plain function pointer without a context argument. The pointer it
// returns goes stale when this string is assigned again.
std::string g_temp;

const char* test_tempdir(const char*) { return g_temp.c_str(); }

std::string record(const std::string& data) {
    // The length is written as four bytes in the byte order of the machine, followed by the data
    // without a terminator. On a little-endian machine "ab" becomes 02 00 00 00 61 62.
    const uint32_t length = static_cast<uint32_t>(data.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + data;
}

// Takes over the blocks: each one and then the array itself are freed, so the caller must not
// touch them afterwards. A null array with a count of zero gives an empty list.
std::vector<std::string> texts_of(void** blocks, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.emplace_back(reinterpret_cast<const char*>(gen_data_block_bytes(blocks[i])),
                           gen_data_block_length(blocks[i]));
        gen_free_hook(blocks[i]);
    }
    if (blocks) gen_free_hook(blocks);
    return texts;
}

class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        g_temp = tmp_.path();
        // The old hook is saved before it is replaced, so that TearDown can put it back for other
        // tests in the same program.
        saved_hook_ = gen_tempdir_hook;
        gen_tempdir_hook = test_tempdir;
        gen_reset_data_dirs();
        char* name = gen_username();
        // Falls back to an empty name when the user is unknown; the name test asserts that this
        // did not happen.
        user_ = name ? name : "";
        if (name) gen_free_hook(name);
        user_dir_ = tmp_.at("QMKSD_" + user_);
    }
    void TearDown() override {
        gen_tempdir_hook = saved_hook_;
        gen_reset_data_dirs();
    }
    std::string data_file(int pid, const std::string& key) const {
        return user_dir_ + "/DATA_PID_" + std::to_string(pid) + "_" + key + "_";
    }
    // A deletable-data file with the records, written directly.
    void put_file(int pid, const std::string& key, const std::vector<std::string>& records) const {
        fs::create_directories(user_dir_);
        std::string content;
        for (const std::string& r : records) content += record(r);
        // The writer of the temporary directory is given a path below its root, so the absolute
        // name is made relative first.
        tmp_.write(fs::relative(data_file(pid, key), tmp_.path()).string(), content);
    }
    std::vector<std::string> collect(const char* key) const {
        int count = -1;
        void** blocks = gen_collect_deletable_data(key, &count);
        return texts_of(blocks, count);
    }

    TempDir tmp_;
    gen_tempdir_fn saved_hook_ = nullptr;
    std::string user_;
    std::string user_dir_;
};

TEST_F(DataDir, NamesDerivedFromTheTemporaryDirectoryUserAndHost) {
    ASSERT_FALSE(user_.empty());
    EXPECT_STREQ(qmk_sd_prefix(), "QMKSD_");
    EXPECT_EQ(view_string(gen_user_data_dir()), user_dir_ + "/");
    EXPECT_EQ(view_string(gen_session_data_dir()),
              tmp_.at("QMKSessionData_" + std::string(gen_hostname()) + "_" + user_ + "/"));
    struct Case {
        int line;
        std::string path;
        int expected;
    };
    // The second row shares the leading text of the user directory but names a sibling, so
    // comparing the prefix without the slash would wrongly match it.
    const Case cases[] = {
        {__LINE__, user_dir_ + "/1_2", 1},
        {__LINE__, user_dir_ + "x/1_2", 0},
        {__LINE__, tmp_.path(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_in_user_data_dir(c.path.c_str()), c.expected);
    }
}

TEST_F(DataDir, WithoutATemporaryDirectoryNothingIsMade) {
    // The fixture has already set up a directory, so the reset is needed for the empty name to be
    // noticed.
    g_temp = "";
    gen_reset_data_dirs();
    EXPECT_EQ(gen_user_data_dir(), nullptr);
    CaptureStderr err;
    EXPECT_EQ(take_string(gen_make_data_dir("k", 0700)), "<NULL>");
    EXPECT_EQ(gen_set_deletable_data("k", 1, "x"), -1);
    EXPECT_NE(err.text().find("Internal error: Could not find QMK user directory."), std::string::npos);
    // Having nothing to clean counts as success, unlike making a directory or storing a record.
    EXPECT_EQ(gen_clean_data_dirs(), 1);
}

TEST_F(DataDir, WorkingDirectoriesAreNumberedAndSkipTakenNames) {
    // A name consists of process id, key and number. The number goes up when a name is already
    // taken, and a null key leaves out its part.
    EXPECT_EQ(take_string(gen_make_data_dir_for_pid("trace", 0700, 812)), user_dir_ + "/812_trace_1");
    EXPECT_EQ(take_string(gen_make_data_dir_for_pid("trace", 0700, 812)), user_dir_ + "/812_trace_2");
    // A marker file is placed in each new working directory.
    EXPECT_TRUE(fs::exists(user_dir_ + "/812_trace_2/dont_delete"));
    EXPECT_EQ(take_string(gen_make_data_dir_for_pid(nullptr, 0700, 812)), user_dir_ + "/812_3");
    EXPECT_EQ(fs::status(user_dir_).permissions() & fs::perms::all, fs::perms::owner_all);

    // The reset starts the counter again. Number 1 still exists and is skipped, and 2 is free
    // because its directory was just removed.
    gen_reset_data_dirs();
    fs::remove_all(user_dir_ + "/812_trace_2");
    EXPECT_EQ(take_string(gen_make_data_dir_for_pid("trace", 0700, 812)), user_dir_ + "/812_trace_2");
    const std::string mine = take_string(gen_make_data_dir("k", 0700));
    // One counter for every key: it went on to 3 while skipping 812_trace_1.
    EXPECT_EQ(mine, user_dir_ + "/" + std::to_string(gen_getpid()) + "_k_3");
    // Records a second process as a user of the directory, in the form of a file whose name holds
    // the id. Cleaning looks at it later.
    EXPECT_EQ(gen_add_alternate_pid(mine.c_str(), 77), 1);
    EXPECT_TRUE(fs::exists(mine + "/ALTERNATE_PID_77"));
}

TEST_F(DataDir, OnlyAPrivateDirectoryOfThisUserIsUsed) {
    // Someone else's directory planted at the name, reached through a link.
    const std::string elsewhere = tmp_.at("elsewhere");
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, user_dir_);
    CaptureStderr err;
    EXPECT_EQ(take_string(gen_make_data_dir("k", 0700)), "<NULL>");
    EXPECT_EQ(gen_set_deletable_data("k", 1, "x"), -1);
    // Cleaning refuses the link as well, so nothing is removed through it. The check after it
    // shows that nothing was written there either.
    EXPECT_EQ(gen_clean_data_dir(gen_user_data_dir()), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_NE(err.text().find("could not be created"), std::string::npos);

    // One of our own that is open to others is closed first.
    fs::remove(user_dir_);
    fs::create_directory(user_dir_);
    // Opened to everyone, so that the call below has permissions to take away.
    fs::permissions(user_dir_, fs::perms::all);
    EXPECT_NE(take_string(gen_make_data_dir("k", 0700)), "<NULL>");
    EXPECT_EQ(fs::status(user_dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DataDir, RecordsAreAppendedAndRemovedOneByOne) {
    const std::string file = data_file(gen_getpid(), "trace");
    ASSERT_EQ(gen_set_deletable_data("trace", 3, "one"), 0);
    // An empty record with null data is legal and occupies just its four length bytes.
    ASSERT_EQ(gen_set_deletable_data("trace", 0, nullptr), 0);
    ASSERT_EQ(gen_set_deletable_data("trace", 3, "two"), 0);
    EXPECT_EQ(TempDir::read(file), record("one") + record("") + record("two"));
    // A record is matched by content, not by length alone: "six" is as long as "one" but is not
    // found. The next line fails because no file exists for that key.
    EXPECT_EQ(gen_remove_deletable_data("trace", 3, "six"), -1);
    EXPECT_EQ(gen_remove_deletable_data("other", 3, "one"), -1);
    EXPECT_EQ(gen_remove_deletable_data("trace", 3, "one"), 0);
    EXPECT_EQ(TempDir::read(file), record("") + record("two"));
    EXPECT_EQ(gen_remove_deletable_data("trace", 0, nullptr), 0);
    EXPECT_EQ(TempDir::read(file), record("two"));
    EXPECT_EQ(gen_remove_deletable_data("trace", 3, "two"), 0);
    // Taking out the last record deletes the file, so no empty one stays behind.
    EXPECT_FALSE(fs::exists(file));

    ASSERT_EQ(gen_set_deletable_data_pid("trace", 1, "x", 812), 0);
    EXPECT_EQ(TempDir::read(data_file(812, "trace")), record("x"));
    ASSERT_EQ(gen_set_deletable_data("k", 1, "x"), 0);
    EXPECT_EQ(gen_clear_deletable_data("k"), 0);
    EXPECT_FALSE(fs::exists(data_file(gen_getpid(), "k")));
    // The file is already gone, so a second clearing reports failure.
    EXPECT_EQ(gen_clear_deletable_data("k"), -1);
}

TEST_F(DataDir, ReadingStopsAtARecordCutShort) {
    struct Case {
        int line;
        std::string content;
        std::vector<std::string> expected;
    };
    // In the third row the plain literal ends at its zero byte, so one byte is added, too few for
    // a length. The rows after it give the size explicitly to keep their zeros and claim more data
    // than the two bytes that follow. In each of them the complete record before the damage is
    // still returned.
    const Case cases[] = {
        {__LINE__, "", {}},
        {__LINE__, record("ab") + record("c"), {"ab", "c"}},
        {__LINE__, record("ab") + "\x01\x00", {"ab"}},
        {__LINE__, record("ab") + std::string("\xff\xff\xff\xff", 4) + "xy", {"ab"}},
        {__LINE__, record("ab") + std::string("\x05\x00\x00\x00", 4) + "xy", {"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string path = tmp_.write("records", c.content);
        int count = -1;
        void** blocks = gen_read_data_records(path.c_str(), &count, 0);
        ASSERT_NE(blocks, nullptr);
        // The array ends with a null entry, even when the file holds no records.
        EXPECT_EQ(blocks[count], nullptr);
        EXPECT_EQ(texts_of(blocks, count), c.expected);
        EXPECT_TRUE(fs::exists(path));
    }
    int count = -1;
    // A missing file gives a null array, unlike an empty file, and the count is set to 0.
    EXPECT_EQ(gen_read_data_records(tmp_.at("missing").c_str(), &count, 1), nullptr);
    EXPECT_EQ(count, 0);
    const std::string path = tmp_.write("records", record("z"));
    // The last argument asks for the file to be deleted after reading; the loop above passed 0 and
    // kept it.
    void** blocks = gen_read_data_records(path.c_str(), &count, 1);
    EXPECT_EQ(texts_of(blocks, count), std::vector<std::string>{"z"});
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DataDir, CollectingTakesTheDataOfEndedProcessesOnce) {
    const int ended = ended_pid();
    put_file(ended, "trace", {"a", "b"});
    put_file(ended, "other", {"o"});
    put_file(1, "trace", {"running"});  // pid 1 always runs
    // This key contains the underscore that also separates the parts of the file name, so the name
    // cannot simply be split at each one.
    put_file(ended, "my_key", {"u"});
    // The key is compared without regard to case. Files of the other key and of the running
    // process stay.
    EXPECT_EQ(collect("TRACE"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(fs::exists(data_file(ended, "trace")));
    // The first call removed the file, so the records are handed out once.
    EXPECT_TRUE(collect("trace").empty());
    EXPECT_TRUE(fs::exists(data_file(1, "trace")));
    EXPECT_TRUE(fs::exists(data_file(ended, "other")));
    EXPECT_EQ(collect("my_key"), std::vector<std::string>{"u"});
    // This process's own data counts as left behind too.
    ASSERT_EQ(gen_set_deletable_data("trace", 4, "mine"), 0);
    EXPECT_EQ(collect("trace"), std::vector<std::string>{"mine"});
    // A file without a process id is taken whatever the key.
    tmp_.write(fs::relative(user_dir_ + "/DATA_PID__x_", tmp_.path()).string(), record("orphan"));
    EXPECT_EQ(collect("any"), std::vector<std::string>{"orphan"});
}

std::vector<std::string> g_seen;
void remember(void* block, void** blocks) {
    // The size of the list before the append is the index of the current block. That is why the
    // list must be cleared before each run.
    EXPECT_EQ(blocks[g_seen.size()], block);
    g_seen.emplace_back(reinterpret_cast<const char*>(gen_data_block_bytes(block)), gen_data_block_length(block));
}

TEST_F(DataDir, ProcessingHandsEachBlockToTheCallbackAndRemovesTheFiles) {
    const int ended = ended_pid();
    put_file(ended, "trace", {"a", "b", "c"});
    put_file(1, "trace", {"running"});
    g_seen.clear();
    EXPECT_EQ(gen_process_deletable_data("trace", remember), 3);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(fs::exists(data_file(ended, "trace")));
    EXPECT_TRUE(fs::exists(data_file(1, "trace")));
    // A missing directory counts as having no blocks and is not an error.
    EXPECT_EQ(gen_process_deletable_data_in(tmp_.at("missing").c_str(), "trace", remember), 0);
}

TEST_F(DataDir, CleaningKeepsWhatLiveProcessesStillUse) {
    const int ended = ended_pid();
    const std::string live = take_string(gen_make_data_dir_for_pid("t", 0700, 1));
    const std::string dead = take_string(gen_make_data_dir_for_pid("t", 0700, ended));
    // Has the same ended process id as the directory before it, and differs by the alternate id
    // added next. Process 1 is still running, so this one has to survive the cleaning.
    const std::string borrowed = take_string(gen_make_data_dir_for_pid("t", 0700, ended));
    ASSERT_EQ(gen_add_alternate_pid(borrowed.c_str(), 1), 1);
    put_file(ended, "trace", {"kept"});
    tmp_.write(fs::relative(user_dir_ + "/" + std::to_string(ended) + "_loose", tmp_.path()).string(), "x");
    tmp_.write(fs::relative(user_dir_ + "/notes_1", tmp_.path()).string(), "x");

    EXPECT_EQ(gen_clean_data_dirs(), 1);
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(borrowed));
    // Records of an ended process survive cleaning, because they wait to be collected.
    EXPECT_TRUE(fs::exists(data_file(ended, "trace")));
    // A loose file goes when its name starts with the id of an ended process. A name that starts
    // with no id, like notes_1, is left alone.
    EXPECT_FALSE(fs::exists(user_dir_ + "/" + std::to_string(ended) + "_loose"));
    EXPECT_TRUE(fs::exists(user_dir_ + "/notes_1"));

    // Once the borrowing process has ended too, the directory goes.
    fs::rename(borrowed + "/ALTERNATE_PID_1", borrowed + "/ALTERNATE_PID_" + std::to_string(ended));
    EXPECT_EQ(gen_clean_data_dir(gen_user_data_dir()), 1);
    EXPECT_FALSE(fs::exists(borrowed));

    // An emptied directory is removed.
    fs::remove_all(live);
    fs::remove(user_dir_ + "/notes_1");
    // Collecting takes the last file left, and the user directory then disappears with it.
    EXPECT_EQ(collect("trace"), std::vector<std::string>{"kept"});
    EXPECT_FALSE(fs::exists(user_dir_));
    // A path that is not a user data directory is refused with 0, so the root is never emptied.
    // Null means there is nothing to do and succeeds.
    EXPECT_EQ(gen_clean_data_dir("/"), 0);
    EXPECT_EQ(gen_clean_data_dir(nullptr), 1);
}

}  // namespace
