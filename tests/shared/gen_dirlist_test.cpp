/*
 * Exercises a process-wide list of directories that answers, for a path, the part below the entry
 * that holds it and the index of that entry. Tests fill the list from text split at ';' and ',',
 * read it back through names(), and query it with expect_finds(). Whether a relative query is
 * compared as written or made absolute first depends on the call that filled the list, or on the
 * last argument of gen_dirlist_find_in.
 */
#include "shared/gen_dirlist.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "support/take_string.h"

namespace {

// A query of the process-wide list and its expected answer ("<NULL>" for
// none) and entry index.
struct FindCase {
    int line;
    const char* path;
    const char* rest;
    int index;
};

void expect_finds(std::initializer_list<FindCase> cases) {
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.line);
        // No case expects 99, so a call that leaves the index unset fails.
        int index = 99;
        EXPECT_EQ(take_string(gen_dirlist_find(c.path, &index)), c.rest);
        EXPECT_EQ(index, c.index);
    }
}

class GenDirListTest : public ::testing::Test {
protected:
    // The list outlives a test, so it is emptied here to keep entries from reaching the next one.
    void TearDown() override { gen_dirlist_clear(); }

    // Joins each entry with its alternate form as "name|alternate" and checks that both arrays end
    // in a null pointer after count elements.
    static std::vector<std::string> names() {
        char** names = nullptr;
        char** alternates = nullptr;
        const int count = gen_dirlist_get(&names, &alternates);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(std::string(names[i]) + "|" + view_string(alternates[i]));
        if (names) {
            EXPECT_EQ(names[count], nullptr);
            EXPECT_EQ(alternates[count], nullptr);
        }
        return out;
    }
};

TEST_F(GenDirListTest, RemainderBelowAnEntry) {
    // A trailing separator is cut from "C:\src\", while the lone "/" stays as the root entry.
    ASSERT_EQ(gen_dirlist_add("C:\\src\\;/home/src,/,rel/dir", 0, 0), 4);
    EXPECT_EQ(names(), (std::vector<std::string>{"C:\\src|<NULL>", "/home/src|<NULL>", "/|<NULL>", "rel/dir|<NULL>"}));
    // A query equal to its entry answers ".", and an entry must end at a separator in the query,
    // so "C:\srcx\a" is not below "C:\src".
    expect_finds({
        // A drive entry compares with ASCII case folded.
        {__LINE__, "c:\\SRC\\x\\y.c", "x\\y.c", 0},
        {__LINE__, "C:\\src", ".", 0},
        {__LINE__, "C:\\src\\\\", ".", 0},
        {__LINE__, "C:\\srcx\\a", "<NULL>", -1},
        // '/' and '\\' are different characters in the comparison.
        {__LINE__, "C:/src/x", "<NULL>", -1},
        // Other entries compare exactly; the root "/" holds every absolute path.
        {__LINE__, "/home/src//a/b", "a/b", 1},
        {__LINE__, "/home/SRC/a", "home/SRC/a", 2},
        {__LINE__, "/home/srcx", "home/srcx", 2},
        // Relative queries are compared as written after an add.
        {__LINE__, "rel/dir/f", "f", 3},
        {__LINE__, "rel/dirf", "<NULL>", -1},
    });
    int index = 99;
    EXPECT_EQ(gen_dirlist_find(nullptr, &index), nullptr);
    EXPECT_EQ(index, -1);
    // Made absolute against the current directory, "rel/dir/f" is no longer
    // below "rel/dir", but below "/".
    const std::string cwd_rest = std::string(gen_getcwd() + 1) + "/rel/dir/f";
    char** list = nullptr;
    char** alternates = nullptr;
    const int count = gen_dirlist_get(&list, &alternates);
    // The offset of 3 leaves "rel/dir" as the one entry searched. The final 0 makes the query
    // absolute, so it no longer starts with that entry.
    EXPECT_EQ(take_string(gen_dirlist_find_in("rel/dir/f", &index, list + 3, alternates + 3, count - 3, 0)),
              "<NULL>");
    EXPECT_EQ(take_string(gen_dirlist_find_in("rel/dir/f", &index, list, alternates, count, 0)), cwd_rest);
    EXPECT_EQ(index, 2);
}

TEST_F(GenDirListTest, SetStoresCanonicalFormsAndResolvesRelativeQueries) {
    const std::string cwd = gen_getcwd();
    // The first element changes to "/tmp/b" and keeps its written form as the alternate. "sub"
    // becomes absolute and gets no alternate.
    const std::string text = "/tmp/a/../b/;sub," + cwd;
    ASSERT_EQ(gen_dirlist_set(text.c_str(), 0), 3);
    EXPECT_EQ(names(), (std::vector<std::string>{"/tmp/b|/tmp/a/../b", cwd + "/sub|<NULL>", cwd + "|<NULL>"}));
    expect_finds({
        {__LINE__, "/tmp/b/x", "x", 0},
        // The element as written is the entry's alternate form.
        {__LINE__, "/tmp/a/../b/x", "x", 0},
        {__LINE__, "sub/f.c", "f.c", 1},
        {__LINE__, "other/f.c", "other/f.c", 2},
        {__LINE__, "/elsewhere/f.c", "<NULL>", -1},
    });
    // A relative query compared as written holds nothing here.
    char** list = nullptr;
    char** alternates = nullptr;
    const int count = gen_dirlist_get(&list, &alternates);
    int index = 0;
    EXPECT_EQ(gen_dirlist_find_in("sub/f.c", &index, list, alternates, count, 1), nullptr);
    // The call's setting does not stay.
    EXPECT_EQ(take_string(gen_dirlist_find("sub/f.c", &index)), "f.c");
}

TEST_F(GenDirListTest, AddingKeepsOrReplacesAndTakesAtMostOneHundredTwentyEightPerCall) {
    ASSERT_EQ(gen_dirlist_add("/a", 0, 0), 1);
    EXPECT_EQ(gen_dirlist_add("", 0, 1), 0);
    EXPECT_EQ(gen_dirlist_add(nullptr, 0, 1), 0);
    EXPECT_EQ(gen_dirlist_add(";,", 0, 1), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"/a|<NULL>"});
    // The second argument asks for normalising and the third for keeping the present entries. The
    // next call passes 0 for the third, so "/d" replaces both "/a" and this entry.
    EXPECT_EQ(gen_dirlist_add("/b//./c/", 1, 1), 1);
    EXPECT_EQ(gen_dirlist_add("/d", 0, 0), 1);
    EXPECT_EQ(names(), std::vector<std::string>{"/d|<NULL>"});

    std::string many;
    for (int i = 0; i < 200; ++i) many += "/d" + std::to_string(i) + ";";
    EXPECT_EQ(gen_dirlist_add(many.c_str(), 0, 1), 128);
    EXPECT_EQ(gen_dirlist_add(many.c_str(), 0, 1), 128);
    const std::vector<std::string> list = names();
    // "/d" takes index 0, then each call takes the first 128 of the 200 elements: 1 + 128 + 128 =
    // 257. The second batch therefore starts at 129 with "/d0" again, as duplicates are kept.
    ASSERT_EQ(list.size(), 257u);
    EXPECT_EQ(list[128], "/d127|<NULL>");
    EXPECT_EQ(list[129], "/d0|<NULL>");
    int index = 0;
    EXPECT_EQ(take_string(gen_dirlist_find("/d127/x", &index)), "x");
    // "/d127" stands at 128 and at 256, and the earlier entry answers.
    EXPECT_EQ(index, 128);
    gen_dirlist_clear();
    EXPECT_EQ(names(), std::vector<std::string>{});
    EXPECT_EQ(gen_dirlist_find("/d127/x", &index), nullptr);
}

TEST_F(GenDirListTest, NormalisedEntries) {
    ASSERT_EQ(gen_dirlist_add("/b//./c/", 1, 0), 1);
    // The trailing slash is already gone in both the normalised form and the alternate, so the
    // expected text starts without it.
    char* expected = gen_strdup("/b//./c");
    gen_path_normalize_all(expected);
    EXPECT_EQ(names(), std::vector<std::string>{std::string(expected) + "|/b//./c"});
    gen_free_hook(expected);
}

}  // namespace
