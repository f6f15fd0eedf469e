/*
 * Checks how the library locates its installation, target, site-default and user configuration
 * directories, and in which order it searches them for a file. The fixture builds a temporary
 * tree, names inst/bin in it as the program's directory and resets the cached directories. Tests
 * then add files or directories and compare the paths returned. The program path, the
 * QMK_VAL_CFG_DIR variable and the caches belong to the whole process, so the fixture sets them up
 * before each test and clears or restores them after it.
 */
#include "shared/gen_installdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/gen_version.h"
#include "shared/genout.h"
#include "support/gen_owned.h"
#include "support/temp_dir.h"
#include "tcserv/message_recorder.h"

namespace {

namespace fs = std::filesystem;

// A program directory of its own for each test; the directory caches are
// derived again from it.
class InstallDirTest : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("QMK_VAL_CFG_DIR");
        prog = tmp.at("inst/bin");
        fs::create_directories(prog);
        // The old path is copied before it is replaced. An empty string stands for "no path",
        // which TearDown turns back into a null pointer.
        saved_path = gen_progpath() ? gen_progpath() : "";
        // No file named "prog" is created: the tests rely on the directory part alone.
        gen_set_progpath((prog + "/prog").c_str());
        gen_reset_install_dirs();
    }
    void TearDown() override {
        unsetenv("QMK_VAL_CFG_DIR");
        gen_set_progpath(saved_path.empty() ? nullptr : saved_path.c_str());
        // The reset comes after the path is restored; otherwise later code could still be given
        // directories inside this test's temporary tree.
        gen_reset_install_dirs();
    }
    // Parent directories are created first, so a name such as "inst/bin/config/a.cfg" works in a
    // tree that lacks them. Returns the full path of the file.
    std::string put(const std::string& name, const std::string& content) {
        fs::create_directories(fs::path(tmp.at(name)).parent_path());
        return tmp.write(name, content);
    }
    TempDir tmp;
    std::string prog;
    std::string saved_path;
};

TEST_F(InstallDirTest, UnsupportedTypesWarnOncePerFunction) {
    MessageRecorder messages;
    // Types 5 and 1 both fail in the same function, yet the list below holds one warning for it.
    // The two site-default calls likewise share one.
    EXPECT_EQ(gen_getinstalldir(5), nullptr);
    EXPECT_EQ(gen_getinstalldir(1), nullptr);
    EXPECT_EQ(gen_getinstallconfigdir(0), nullptr);
    EXPECT_EQ(gen_getsitedefaultconfigdir_wrap(7), nullptr);
    EXPECT_EQ(gen_getsitedefaultconfigdir(7), nullptr);
    // The type list ends at 0. The unsupported 5 is passed over without a further message, and the
    // search goes on to type 2, which finds the file.
    const int types[] = {5, 2, 0};
    put("inst/bin/tool.cfg", "x");
    EXPECT_EQ(take(gen_find_in_install_dirs(types, "tool.cfg", 4)), prog + "/tool.cfg");
    EXPECT_EQ(messages.warnings(), (std::vector<std::string>{"gen_getinstalldir(): Unsupported install type",
                                                             "gen_getinstallconfigdir(): Unsupported install type",
                                                             "gen_getsitedefaultconfigdir(): Unsupported install type"}));
    EXPECT_STREQ(gen_gethostplatform(), "linux64");
    EXPECT_EQ(gen_host_is_64bit(), 1);
}

TEST_F(InstallDirTest, InstalledLayout) {
    EXPECT_EQ(std::string(gen_getinstalldir(2)), prog);
    EXPECT_EQ(std::string(gen_getinstalldir(4)), prog);
    EXPECT_EQ(std::string(gen_getinstallconfigdir(2)), prog + "/config");
    EXPECT_EQ(std::string(gen_install_config_dir()), prog + "/config");
    EXPECT_EQ(std::string(gen_getsitedefaultconfigdir(2)), prog + "/defaults");
    EXPECT_EQ(std::string(gen_gettargetdir()), prog + "/target");
    EXPECT_EQ(take(gen_progdir_path("x")), prog + "/x");
    // No such file exists yet, and the plain path is returned all the same. Once an executable
    // host64/tool is there, the same call prefers it.
    EXPECT_EQ(take(gen_install_path("tool", nullptr, 1)), prog + "/tool");
    put("inst/bin/host64/tool", "#!/bin/sh\n");
    fs::permissions(prog + "/host64/tool", fs::perms::owner_all);
    EXPECT_EQ(take(gen_install_path("tool", nullptr, 1)), prog + "/host64/tool");
    EXPECT_EQ(gen_rtos_is_kalderone(), 0);
    EXPECT_EQ(gen_set_kalderone_install_dir("/x"), 0);
}

TEST_F(InstallDirTest, RedirectAndDevelopmentTree) {
    // The first line is taken relative to the program's directory: inst/bin plus "../tools" gives
    // inst/tools. The second line has no effect.
    put("inst/bin/.redirect_host32", "../tools\nignored\n");
    fs::create_directories(tmp.at("inst/src/target"));
    fs::create_directories(tmp.at("inst/src/configuration"));
    fs::create_directories(tmp.at("inst/tools"));
    const std::string tools = tmp.at("inst/tools");
    EXPECT_EQ(std::string(gen_getinstalldir(2)), tools);
    // The redirected directory decides the layout: ../src/target and
    // ../src/configuration lie beside it, so it is a development tree.
    EXPECT_EQ(std::string(gen_getsitedefaultconfigdir(2)), tmp.at("inst/src/configuration/defaults"));
    EXPECT_EQ(std::string(gen_gettargetdir()), tmp.at("inst/src/target"));
    EXPECT_EQ(gen_install_dev_tree(), 1);
}

TEST_F(InstallDirTest, UserConfigDirectories) {
    const std::string user = tmp.at("user");
    setenv("QMK_VAL_CFG_DIR", user.c_str(), 1);
    EXPECT_EQ(std::string(gen_user_config_dir(0, nullptr)), user);
    int32_t major = 0;
    char* error = nullptr;
    // The first argument 1 asks for the directory to be created, where the 0 above only names it.
    // major is assigned inside this expectation and used again by the directory check below.
    EXPECT_EQ(std::string(gen_user_config_version_dir(1, &error)),
              user + "/v" + std::to_string(major = gen_version_numbers(nullptr, nullptr)));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(fs::is_directory(user + "/v" + std::to_string(major)));
    gen_set_user_config_dir(tmp.at("other").c_str());
    EXPECT_EQ(std::string(gen_user_config_dir(0, nullptr)), user);  // the variable wins again once
    gen_reset_config_dirs();
    unsetenv("QMK_VAL_CFG_DIR");
    // A regular file stands where a parent directory is needed, so "file/sub" cannot be created.
    // The path is still returned, and the failure is reported through error.
    put("file", "x");
    gen_set_user_config_dir(tmp.at("file/sub").c_str());
    EXPECT_EQ(std::string(gen_user_config_dir(1, &error)), tmp.at("file/sub"));
    EXPECT_EQ(take(error), "Couldn't create user config directory: " + tmp.at("file/sub"));
}

TEST_F(InstallDirTest, SequenceNumbers) {
    int32_t front = 0, tools = 0;
    // With no file both numbers are -1. A .sequence file alone supplies both, 42 and 42;
    // .comp_sequence then replaces just the second, giving 42 and 7. The new files are seen
    // without a reset of the directories.
    gen_sequence_numbers(&front, &tools);
    EXPECT_EQ(front, -1);
    EXPECT_EQ(tools, -1);
    put("inst/bin/defaults/.sequence", "42\n");
    gen_sequence_numbers(&front, &tools);
    EXPECT_EQ(front, 42);
    EXPECT_EQ(tools, 42);
    put("inst/bin/defaults/.comp_sequence", "7\n");
    gen_sequence_numbers(&front, &tools);
    EXPECT_EQ(front, 42);
    EXPECT_EQ(tools, 7);
}

TEST_F(InstallDirTest, ConfigFileSearches) {
    const std::string user = tmp.at("user");
    setenv("QMK_VAL_CFG_DIR", user.c_str(), 1);
    const std::string absolute = put("abs.cfg", "x");
    EXPECT_EQ(take(gen_find_config_file_in(absolute.c_str(), 4, 0, nullptr, nullptr, nullptr)), absolute);
    // An absolute path that names a directory is not accepted as a file.
    EXPECT_EQ(take(gen_find_config_file_in(tmp.path().c_str(), 4, 0, nullptr, nullptr, nullptr)), std::nullopt);
    put("inst/bin/defaults/a.cfg", "site");
    const int types[] = {2, 0};
    // The copies are added from the least to the most preferred place: defaults, then config, then
    // the user's directory, and each new one wins. Passing 1 as the second argument leaves config
    // out, so defaults is found again. A null type list finds nothing, although three copies exist
    // by then.
    EXPECT_EQ(take(gen_find_config_file(types, 0, "a.cfg", 4)), prog + "/defaults/a.cfg");
    put("inst/bin/config/a.cfg", "internal");
    EXPECT_EQ(take(gen_find_config_file(types, 0, "a.cfg", 4)), prog + "/config/a.cfg");
    EXPECT_EQ(take(gen_find_config_file(types, 1, "a.cfg", 4)), prog + "/defaults/a.cfg");
    put("user/a.cfg", "user");
    EXPECT_EQ(take(gen_find_config_file(types, 0, "a.cfg", 4)), user + "/a.cfg");
    EXPECT_EQ(take(gen_find_config_file(nullptr, 0, "a.cfg", 4)), std::nullopt);
    const std::string extra = tmp.at("extra");
    put("extra/b.cfg", "b");
    EXPECT_EQ(take(gen_find_config_file_from(types, extra.c_str(), 0, "b.cfg", 4)), extra + "/b.cfg");
    const char* first[] = {extra.c_str(), nullptr};
    EXPECT_EQ(take(gen_find_config_file_in("b.cfg", 4, 1, first, nullptr, nullptr)), extra + "/b.cfg");
    // With no directory list, this call finds the copy in defaults, although the user's directory
    // and config hold an a.cfg too.
    EXPECT_EQ(take(gen_find_config_file_in("a.cfg", 4, 1, nullptr, nullptr, nullptr)), prog + "/defaults/a.cfg");

    // Neither file exists yet, so these show the fallback names: the extension is replaced,
    // "name.x" to "name.cfg", or "qmk.cfg" is used when the third argument is 0. A fourth argument
    // of 1 brings in the override directory. Without it, an existing qmk.cfg is chosen over a
    // name.cfg that is absent.
    EXPECT_EQ(take(gen_find_cfg_file(extra.c_str(), "name.x", 1, 0)), extra + "/name.cfg");
    EXPECT_EQ(take(gen_find_cfg_file(extra.c_str(), "name", 0, 0)), extra + "/qmk.cfg");
    put("extra/override/name.cfg", "o");
    EXPECT_EQ(take(gen_find_cfg_file(extra.c_str(), "name", 1, 1)), extra + "/override/name.cfg");
    put("extra/qmk.cfg", "q");
    EXPECT_EQ(take(gen_find_cfg_file(extra.c_str(), "name", 1, 0)), extra + "/qmk.cfg");
}

}  // namespace
