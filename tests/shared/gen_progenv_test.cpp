/*
 * Checks how paths are made absolute, shortened, searched for and classified, and how the
 * program's own directory, host and user are reported. Many answers depend on process-wide state:
 * the HOME and PATH variables, the current directory and the recorded program path. Tests set that
 * state first, and those that change directory or program path put it back for the tests that
 * follow. After a chdir they also call gen_forget_cwd, so relative names resolve against the new
 * directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/indgen.h"
#include "support/env_var.h"
#include "support/take_string.h"
#include "support/temp_dir.h"

namespace {

// Gives an empty string when getcwd fails, for example when the path does not fit the buffer.
std::string cwd() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

TEST(ProgEnvTest, FullPath) {
    EnvVar home("HOME", "/h/me");
    const std::string here = cwd();
    // Called before the table runs so that its relative names resolve against the directory just
    // stored in here.
    gen_forget_cwd();
    struct Case {
        int line;
        const char* path;
        std::string expected;
    };
    // Only "~" alone or before a slash stands for HOME, so "~x" is an ordinary relative name. A
    // URL is returned untouched, even its "x/..", and an empty path stays empty instead of turning
    // into the current directory.
    const Case cases[] = {
        {__LINE__, "~", "/h/me"},
        {__LINE__, "~/x", "/h/me/x"},
        {__LINE__, "~//x/./y", "/h/me/x/y"},
        {__LINE__, "~x", here + "/~x"},
        {__LINE__, "a/../b", here + "/b"},
        {__LINE__, "/a/./b", "/a/b"},
        {__LINE__, "http://host/x/../y", "http://host/x/../y"},
        {__LINE__, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take_string(gen_full_path(c.path)), c.expected);
    }
    EXPECT_EQ(take_string(gen_full_path(nullptr)), "<NULL>");
    // The base is used only for a relative path. Absolute and "~/" paths ignore it, and a null
    // base falls back to the current directory.
    EXPECT_EQ(take_string(gen_resolve_path("/base", "x")), "/base/x");
    EXPECT_EQ(take_string(gen_resolve_path("/base", "/abs/./y")), "/abs/y");
    EXPECT_EQ(take_string(gen_resolve_path("/base", "~/z")), "/h/me/z");
    EXPECT_EQ(take_string(gen_resolve_path(nullptr, "x")), here + "/x");
    {
        // Without HOME there is nothing to put in place of the tilde, and the path is returned as
        // given, with no current directory in front.
        EnvVar no_home("HOME", nullptr);
        EXPECT_EQ(take_string(gen_full_path("~/x")), "~/x");
    }
}

TEST(ProgEnvTest, FullPathName) {
    const std::string here = cwd();
    EXPECT_EQ(take_string(gen_full_path_name("a/./b/../c")), here + "/a/c");
    // A ".." at the root stays at the root. The backslash in the next case is an ordinary
    // character and does not separate names.
    EXPECT_EQ(take_string(gen_full_path_name("/x/../..")), "/");
    EXPECT_EQ(take_string(gen_full_path_name("/x\\y")), "/x\\y");
    // A single name of 1100 characters is longer than Linux file systems allow, yet it must come
    // back whole, since only the text is worked on.
    std::string too_long = "/" + std::string(1100, 'a');
    EXPECT_EQ(take_string(gen_full_path_name(too_long.c_str())), too_long);
}

TEST(ProgEnvTest, RootsAndWithin) {
    struct Case {
        int line;
        const char* path;
        uint8_t root;
    };
    // A drive counts as a root with or without a separator, and so does "C:x", but "C:\x" does
    // not. A network path needs both server and share and may end in one separator. A lone "/" is
    // not a root here.
    const Case cases[] = {
        {__LINE__, "C:", 1},           {__LINE__, "C:\\", 1},           {__LINE__, "C:x", 1},
        {__LINE__, "\\\\srv\\share", 1}, {__LINE__, "//srv/share/", 1},  {__LINE__, "\\\\srv", 0},
        {__LINE__, "\\\\srv\\", 0},    {__LINE__, "//srv/share/x", 0},  {__LINE__, "/", 0},
        {__LINE__, "C:\\x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(gen_is_root(c.path, static_cast<int>(std::string(c.path).size())), c.root);
    }
    // Letter case is ignored and the match must end at a name boundary, so "/ab" is not inside
    // "/a". A path lies within itself.
    EXPECT_EQ(gen_path_within("/a/b", "/a"), 1);
    EXPECT_EQ(gen_path_within("/a/b", "/A"), 1);
    EXPECT_EQ(gen_path_within("/ab", "/a"), 0);
    EXPECT_EQ(gen_path_within("/a", "/"), 1);
    EXPECT_EQ(gen_path_within("x", "x"), 1);
}

TEST(ProgEnvTest, ShortNamesAndSearchPathEntries) {
    // The name has 99 characters. A limit of 20 includes the terminator and leaves 19: eight hex
    // digits and the last 11 characters, with '/' and ':' turned into '@'. The digits are the hash
    // of those 11 characters before that replacement.
    std::string name = std::string(89, 'n') + "/tail:here";
    std::string short_name = take_string(gen_short_name(name.c_str(), 20, 1));
    ASSERT_EQ(short_name.size(), 19u);
    EXPECT_EQ(short_name.substr(8), "n@tail@here");
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", gen_name_hash("n/tail:here"));
    EXPECT_EQ(short_name.substr(0, 8), hash);
    // A limit of 9 holds only the eight digits and the terminator, with no room for any of the
    // name.
    EXPECT_EQ(gen_short_name("x", 9, 1), nullptr);
    EXPECT_EQ(gen_name_hash(nullptr), 0u);
    // Each step shifts the hash left by 7 and mixes in the next byte by exclusive or: 1 becomes
    // 128, and 128 ^ 2 is 130.
    EXPECT_EQ(gen_name_hash("\x01\x02"), (1u << 7) ^ 2u);
    EXPECT_EQ(take_string(gen_short_name64("abc")).substr(8), "abc");

    char entry[4];
    // The size of 3 does not count the terminator, so the buffer has 4 bytes. Empty entries in
    // front are skipped.
    const char* rest = gen_next_path_entry("::a:bc", entry, 3);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(entry, "a");
    rest = gen_next_path_entry(rest, entry, 3);
    EXPECT_STREQ(entry, "bc");
    EXPECT_EQ(gen_next_path_entry(rest, entry, 3), nullptr);
    // An entry that is too long is cut to "abc", and the rest begins after the whole entry, so
    // "def" never turns up as an entry of its own.
    rest = gen_next_path_entry("abcdef:g", entry, 3);
    EXPECT_STREQ(entry, "abc");
    EXPECT_STREQ(rest, ":g");
}

TEST(ProgEnvTest, FindProgram) {
    TempDir dir;
    mkdir(dir.at("bin").c_str(), 0700);
    std::string tool = dir.write("bin/tool", "#!/bin/sh\n");
    chmod(tool.c_str(), 0700);
    dir.write("bin/data", "");
    std::string path = "/nonexistent:" + dir.at("bin");
    EnvVar env("PATH", path.c_str());
    EXPECT_EQ(take_string(gen_find_program("tool", 0, 1)), tool);
    // This one lies in the same directory as tool but was not given the execute permission that
    // tool got.
    EXPECT_EQ(take_string(gen_find_program("data", 0, 1)), "<NULL>");
    EXPECT_EQ(take_string(gen_find_program_dir("tool", 0, 0)), dir.at("bin"));
    const std::string here = cwd();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    gen_forget_cwd();
    // A name with a slash is resolved against the current directory, not looked up in PATH, and
    // comes back absolute with ".." removed.
    EXPECT_EQ(take_string(gen_find_program("bin/../bin/tool", 0, 1)), tool);
    EXPECT_EQ(take_string(gen_find_program("bin/missing", 0, 1)), "<NULL>");
    ASSERT_EQ(chdir(here.c_str()), 0);
    gen_forget_cwd();
}

TEST(ProgEnvTest, DevelopmentTree) {
    TempDir dir;
    // Parents come before their children because mkdir creates one level at a time. The trees have
    // the same src directories, but "other" also has bin/target, which is enough for its bin to be
    // refused.
    for (const char* d : {"inst", "inst/bin", "inst/src", "inst/src/target", "inst/src/configuration", "other",
                          "other/bin", "other/bin/target", "other/src", "other/src/target",
                          "other/src/configuration"}) {
        mkdir(dir.at(d).c_str(), 0700);
    }
    EXPECT_EQ(gen_dev_tree_at(dir.at("inst/bin").c_str()), 1);
    EXPECT_EQ(gen_dev_tree_at(dir.at("other/bin").c_str()), 0);
    EXPECT_EQ(gen_dev_tree_test(dir.at("inst").c_str()), 0);
    // A redirect file sends the test elsewhere, relative to its directory.
    mkdir(dir.at("redir").c_str(), 0700);
    // The line end is dropped and "../inst/bin" is joined to the directory holding the redirect,
    // then reduced to the path of inst/bin.
    dir.write("redir/.redirect_host32", "../inst/bin\n");
    EXPECT_EQ(gen_dev_tree_at(dir.at("redir").c_str()), 1);
    EXPECT_EQ(take_string(gen_read_redirect(dir.at("redir").c_str(), ".redirect_host32")), dir.at("inst/bin"));
    EXPECT_EQ(take_string(gen_read_redirect(dir.at("redir").c_str(), "missing")), "<NULL>");
}

TEST(ProgEnvTest, HostAndUser) {
    EXPECT_NE(std::string(gen_hostname()), "");
    EXPECT_NE(std::string(gen_hostname_full(0)), "");
    // This compares pointers, not text: repeated calls must return the same storage.
    EXPECT_EQ(gen_hostname_full(1), gen_hostname_full(1));
    std::string user = take_string(gen_username());
    EXPECT_NE(user, "<NULL>");
    EXPECT_EQ(gen_os_name(2), nullptr);
    ASSERT_NE(gen_os_name(0), nullptr);
    EXPECT_STREQ(gen_os_name(0), gen_os_name(1));
    EXPECT_EQ(std::string(gen_os_name(0)).rfind("Linux ", 0), 0u);
    EXPECT_STREQ(gen_dot(), ".");
    EXPECT_EQ(std::string(gen_getcwd()), cwd());
}

TEST(ProgEnvTest, ProgramDirectory) {
    TempDir dir;
    mkdir(dir.at("bin").c_str(), 0700);
    std::string prog = dir.write("bin/srv", "");
    chmod(prog.c_str(), 0700);
    // Copied into a string because the path is replaced next. An empty copy stands for null when
    // it is restored at the end.
    std::string saved = gen_progpath() ? gen_progpath() : "";
    gen_set_progpath(prog.c_str());
    EXPECT_STREQ(gen_setprogdir(dir.at("bin/.").c_str()), dir.at("bin").c_str());
    EXPECT_STREQ(gen_getprogdir(), dir.at("bin").c_str());
    // With try_progdir the joined name is answered as it is.
    EXPECT_EQ(take_string(gen_find_program("srv", 1, 0)), prog);
    {
        EnvVar path("PATH", "/usr/bin");
        gen_path_add_progdir();
        // The program's directory goes in front of the existing entries, so it is searched first.
        EXPECT_EQ(std::string(std::getenv("PATH")), dir.at("bin") + ":/usr/bin");
    }
    gen_set_progpath(saved.empty() ? nullptr : saved.c_str());
}

}  // namespace
