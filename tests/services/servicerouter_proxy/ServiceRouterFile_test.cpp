/*
 * These tests drive the per-zone files in which a router publishes its port and pid: how a zone
 * name becomes a path, when a published port is believed, and how the files are locked and
 * removed. The ZoneFiles fixture pairs a temporary router directory with a message recorder, so a
 * test can check both the value returned and what was reported. The recorder accumulates, so a
 * test that counts messages after earlier reports clears it first. Refusal tests change one
 * property at a time, such as mode, owner or link, so that the expected warning has a single
 * cause.
 */
#include "services/servicerouter_proxy/ServiceRouterFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/gen_lockfile.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "support/ended_pid.h"
#include "support/other_user.h"
#include "tcserv/message_recorder.h"

namespace {

// Copies the text before freeing it, so a path handed over by the code under test can be compared
// inline without leaking. Null becomes a marker, because building a std::string from a null
// pointer is undefined.
std::string take(char* s) {
    std::string text = s ? s : "<null>";
    gen_free(s);
    return text;
}

// Looks at the entry itself rather than at a link's target, and masks off the file type: 0100600 &
// 07777 leaves 0600.
uint32_t mode_of(const std::string& path) {
    os_file_status st{};
    EXPECT_EQ(os_lstat(path.c_str(), &st), 0) << path;
    return st.mode & 07777;
}

// The test process is alive and belongs to this user, so a zone file naming its pid counts as that
// of a running router.
std::string self_pid() { return std::to_string(os_getpid()); }

class ZoneFiles : public ::testing::Test {
protected:
    // Writes a zone file of this user's router directory.
    std::string publish(const std::string& name, const std::string& content) {
        // Called for its effect: the router directory exists afterwards, ready for the file. The
        // path itself is not needed.
        char* dir = serviceRouterDirectory();
        EXPECT_NE(dir, nullptr);
        gen_free(dir);
        // write() takes a name relative to the temporary directory, so the root and the slash
        // after it are cut off. With a root of /tmp/x (6 characters), substr(7) turns
        // /tmp/x/d/svc_z into d/svc_z.
        return tmp.tmp().write(tmp.zoneFile(name).substr(tmp.tmp().path().size() + 1), content);
    }

    RouterTempDir tmp;
    MessageRecorder messages;
};

TEST_F(ZoneFiles, NamesAndPathsOfZones) {
    EXPECT_EQ(take(zoneFilePath(nullptr)), tmp.zoneFile("svc"));
    EXPECT_EQ(take(zoneFilePath("")), tmp.zoneFile("svc"));
    EXPECT_EQ(take(zoneFilePath("abc")), tmp.zoneFile("svc_abc"));
    // The directory is this user's alone.
    EXPECT_EQ(mode_of(tmp.dir()), 0700u);
    EXPECT_EQ(take(zoneNameToFileName("abc")), "abc");
    // Building a path without a zone is silent, unlike reading, locking or removing without one.
    EXPECT_TRUE(messages.messages().empty());
}

TEST_F(ZoneFiles, NoZoneIsReportedOnlyWhenOneIsNeeded) {
    EXPECT_EQ(zoneNameToFileName(nullptr), nullptr);
    EXPECT_TRUE(messages.messages().empty());
    EXPECT_EQ(zoneNameToFileName(nullptr, true), nullptr);
    EXPECT_EQ(messages.errors(), std::vector<std::string>{"Non-IDE app attemp to call zoneNameToFileName"});
}

// Every use of the zone files without a zone reports it, each time, and
// goes to the default zone's file.
TEST_F(ZoneFiles, NoZoneUsesTheDefaultFileAndSaysSoEachTime) {
    const std::string noZone = "Non-IDE app attemp to call zoneNameToFileName";
    // The rows run in order against one published file. The port has to be read first, because the
    // last row deletes the file, which the check after the loop confirms.
    const struct {
        int line;
        std::function<void()> use;
        size_t reports;
    } uses[] = {
        {__LINE__, [] { EXPECT_EQ(readServiceRouterPort(nullptr), 4321); }, 1},
        {__LINE__,
         [] {
             // Only the lock call takes a zone, so the pair makes one report, not two.
             ServiceRouterLock lock;
             EXPECT_TRUE(lockServiceRouterFile(&lock, nullptr));
             EXPECT_TRUE(unlockServiceRouterFile(&lock));
         },
         1},
        {__LINE__, [] { removeServiceRouterFiles(nullptr); }, 1},
    };
    messages.clear();
    // Publishing without a zone makes a report of its own, checked here before the loop clears the
    // recorder.
    ServiceRouterFile file(4321, nullptr);
    ASSERT_TRUE(file.written());
    EXPECT_EQ(messages.errors(), std::vector<std::string>{noZone});
    EXPECT_EQ(TempDir::read(tmp.zoneFile("svc")), "Port = 4321\nPid = " + self_pid() + "\n");
    for (const auto& u : uses) {
        SCOPED_TRACE(u.line);
        messages.clear();
        u.use();
        EXPECT_EQ(messages.errors(), std::vector<std::string>(u.reports, noZone));
        EXPECT_TRUE(messages.warnings().empty());
    }
    EXPECT_NE(os_access(tmp.zoneFile("svc").c_str(), OS_F_OK), 0);
}

TEST_F(ZoneFiles, ZoneNamesThatWouldLeaveTheDirectoryAreRefused) {
    // Both kinds of slash are refused, as are the two directory names that contain no slash at
    // all.
    for (const char* zone : {"../x", "a/b", "a\\b", ".", ".."}) {
        SCOPED_TRACE(zone);
        messages.clear();
        EXPECT_EQ(zoneFilePath(zone), nullptr);
        ASSERT_EQ(messages.warnings().size(), 1u);
        EXPECT_NE(messages.warnings()[0].find("is not a plain name"), std::string::npos);
        // The same names must also fail in the callers that build on the path: no lock is taken,
        // and the port reads as 0.
        ServiceRouterLock lock;
        EXPECT_FALSE(lockServiceRouterFile(&lock, zone));
        EXPECT_EQ(readServiceRouterPort(zone), 0);
    }
}

TEST_F(ZoneFiles, PortOfALiveRouterOnly) {
    const std::string dead = std::to_string(ended_pid());
    // A port of 0 means no usable router. Both keys must be there, the port must be an unquoted
    // number that fits a port (70000 is above 65535), and the pid must be that of a live process.
    // The second row shows that key order is free and hexadecimal is read: 0x1389 is 4096 + 768 +
    // 128 + 9 = 5001.
    const struct {
        int line;
        std::string content;
        int32_t port;
    } cases[] = {
        {__LINE__, "Port = 5000\nPid = " + self_pid() + "\n", 5000},
        {__LINE__, "Pid = " + self_pid() + "\nPort = 0x1389\n", 5001},
        {__LINE__, "Port = 5000\nPid = " + dead + "\n", 0},
        {__LINE__, "Port = 5000\n", 0},
        {__LINE__, "Pid = " + self_pid() + "\n", 0},
        {__LINE__, "Port = \"5000\"\nPid = " + self_pid() + "\n", 0},
        {__LINE__, "Port = 70000\nPid = " + self_pid() + "\n", 0},
        {__LINE__, "Port = -5\nPid = " + self_pid() + "\n", 0},
        {__LINE__, "Port = 5000\nPid = 0\n", 0},
        {__LINE__, "", 0},
        {__LINE__, "Port = 5000 Pid {{{", 0},
        // A zone file includes nothing.
        {__LINE__, "Port = 5000\n%include \"pid.cfg\"\n", 0},
    };
    // The included file holds a valid Pid, so following the include would complete the last row
    // and yield 5000. The expected 0 shows that it is not followed.
    publish("pid.cfg", "Pid = " + self_pid() + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Every row overwrites the same zone file, so a port remembered from an earlier row would
        // show up as a failure.
        publish("svc_z", c.content);
        EXPECT_EQ(readServiceRouterPort("z"), c.port);
    }
    EXPECT_EQ(readServiceRouterPort("missing"), 0);
}

TEST_F(ZoneFiles, FilesOthersCouldHaveWrittenAreRefused) {
    const std::string good = "Port = 5000\nPid = " + self_pid() + "\n";
    const std::string path = publish("svc_d", good);
    // Establishes that the file is accepted as written, so the zeros below come from the changes
    // made to it and not from its content.
    ASSERT_EQ(readServiceRouterPort("d"), 5000);
    EXPECT_TRUE(messages.messages().empty());

    // Ours, but writable by everybody.
    ASSERT_EQ(os_chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(readServiceRouterPort("d"), 0);
    ASSERT_EQ(messages.warnings().size(), 1u);
    EXPECT_EQ(messages.warnings()[0],
              "Ignoring service router zone file " + path + ": other users may write to it.\n");
    // Write permission for the group alone is enough for a refusal.
    ASSERT_EQ(os_chmod(path.c_str(), 0620), 0);
    EXPECT_EQ(readServiceRouterPort("d"), 0);

    // A link to a good file.
    ASSERT_EQ(os_chmod(path.c_str(), 0600), 0);
    // The target has acceptable content and the mode of the first file is restored, which leaves
    // the link as the only ground for refusal.
    const std::string target = tmp.tmp().write("elsewhere", good);
    ASSERT_EQ(symlink(target.c_str(), tmp.zoneFile("svc_link").c_str()), 0);
    messages.clear();
    EXPECT_EQ(readServiceRouterPort("link"), 0);
    ASSERT_EQ(messages.warnings().size(), 1u);
    EXPECT_NE(messages.warnings()[0].find("it is a symbolic link"), std::string::npos);

    // Somebody else's file.
    if (os_geteuid() == 0) {
        // Only root may give a file away, hence the condition. The mode is still 0600, so
        // ownership alone decides.
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        messages.clear();
        EXPECT_EQ(readServiceRouterPort("d"), 0);
        ASSERT_EQ(messages.warnings().size(), 1u);
        EXPECT_NE(messages.warnings()[0].find("it belongs to another user"), std::string::npos);
    }
}

TEST_F(ZoneFiles, ADirectoryOthersCouldUseIsRefused) {
    char* dir = serviceRouterDirectory();
    ASSERT_NE(dir, nullptr);
    gen_free(dir);
    ASSERT_EQ(os_chmod(tmp.dir().c_str(), 0777), 0);
    EXPECT_EQ(zoneFilePath("abc"), nullptr);
    ASSERT_EQ(messages.warnings().size(), 1u);
    EXPECT_EQ(messages.warnings()[0],
              "Unable to use the service router directory " + tmp.dir() + ": other users may write to it.\n");

    // The directory's name taken by a link to a private directory.
    ASSERT_EQ(os_rmdir(tmp.dir().c_str()), 0);
    ASSERT_EQ(os_mkdir(tmp.tmp().at("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(tmp.tmp().at("real").c_str(), tmp.dir().c_str()), 0);
    messages.clear();
    // The missing zone is reported as an error, not a warning, so the count below concerns the
    // directory only.
    EXPECT_EQ(readServiceRouterPort(nullptr), 0);
    ASSERT_EQ(messages.warnings().size(), 1u);
    EXPECT_NE(messages.warnings()[0].find("it is a symbolic link"), std::string::npos);
}

// A zone file whose Pid is a live process of another user names no router,
// and a router directory of another user is not used. Run as root every
// process is this user's: the checks then run in a child that is another
// user, reading a file that names this process.
TEST_F(ZoneFiles, APidOfAnotherUserIsNoRouter) {
    if (!OtherUserChild::possible()) {
        publish("svc_other", "Port = 5000\nPid = 1\n");
        EXPECT_EQ(readServiceRouterPort("other"), 0);
        ASSERT_EQ(messages.warnings().size(), 1u);
        EXPECT_NE(messages.warnings()[0].find("belongs to another user"), std::string::npos);
        return;
    }
    // The child's temporary directory, which it may use.
    static std::string childTemp;
    // The temporary directory hook below captures nothing, so it can reach this string only
    // because it is static.
    childTemp = tmp.tmp().at("other");
    ASSERT_EQ(os_mkdir(childTemp.c_str(), 0700), 0);
    ASSERT_EQ(chown(childTemp.c_str(), OtherUserChild::kNobody, OtherUserChild::kNobody), 0);
    // Others may pass through the directory but not list it, which is what the child needs to
    // reach its own directory inside.
    ASSERT_EQ(os_chmod(tmp.tmp().path().c_str(), 0711), 0);
    // The child's router directory, made by this (another) user first.
    const std::string taken = childTemp + "/svcrouter_nobody";
    ASSERT_EQ(os_mkdir(taken.c_str(), 0700), 0);
    // Taken before the child starts, since inside the child self_pid() would name the child.
    const std::string parent = self_pid();
    // Expectations recorded in another process would not reach this one, so the child reports
    // through the link's text and a distinct exit code for each kind of failure.
    OtherUserChild child([&](OtherUserChild::Link* link) {
        gen_tempdir_hook = [](const char*) { return childTemp.c_str(); };
        messages.clear();
        if (serviceRouterDirectory() != nullptr || messages.warnings() != std::vector<std::string>{
                "Unable to use the service router directory " + taken + ": it belongs to another user.\n"}) {
            link->say("another user's router directory was not refused");
            return 4;
        }
        // The child does not own this directory but owns the one containing it, which is what
        // removal requires. The name is then free for a router directory of its own.
        if (os_rmdir(taken.c_str()) != 0) {
            link->say("cannot remove " + taken);
            return 5;
        }
        // Rows: the Pid the file names, the port read, whether it warns.
        const struct {
            std::string pid;
            int32_t port;
            // The second row is the control: the same file with the child's own pid is accepted
            // silently.
            bool warns;
        } rows[] = {{parent, 0, true}, {std::to_string(os_getpid()), 5000, false}};
        for (const auto& row : rows) {
            messages.clear();
            char* path = zoneFilePath("other");
            FILE* f = path ? std::fopen(path, "w") : nullptr;
            if (!f) {
                link->say("cannot write the zone file");
                return 2;
            }
            std::fprintf(f, "Port = 5000\nPid = %s\n", row.pid.c_str());
            std::fclose(f);
            gen_free(path);
            const int32_t port = readServiceRouterPort("other");
            const std::vector<std::string> warnings = messages.warnings();
            const bool warned = warnings.size() == 1 && warnings[0].find("belongs to another user") != std::string::npos;
            // The last condition catches an unrelated warning where none is expected, since that
            // leaves warned false and would otherwise pass.
            if (port != row.port || warned != row.warns || (!row.warns && !warnings.empty())) {
                link->say("Pid " + row.pid + ": port " + std::to_string(port) + ", " +
                          std::to_string(warnings.size()) + " warnings");
                return 3;
            }
        }
        link->say("ok");
        return 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.hear(), "ok");
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(ZoneFiles, LockFileBesideTheZoneFile) {
    ServiceRouterLock lock;
    ASSERT_TRUE(lockServiceRouterFile(&lock, "abc"));
    EXPECT_TRUE(lock.held);
    ASSERT_NE(lock.handle, nullptr);
    EXPECT_EQ(std::string(gen_lock_file_name(lock.handle)), tmp.zoneFile("svc_abc.lock"));
    EXPECT_EQ(os_access(tmp.zoneFile("svc_abc.lock").c_str(), OS_F_OK), 0);
    // Unlocking also deletes the lock file, as the next check shows.
    EXPECT_TRUE(unlockServiceRouterFile(&lock));
    EXPECT_NE(os_access(tmp.zoneFile("svc_abc.lock").c_str(), OS_F_OK), 0);
    // The flag stays; nothing is released twice.
    EXPECT_TRUE(lock.held);
    EXPECT_TRUE(unlockServiceRouterFile(&lock));

    ServiceRouterLock empty;
    EXPECT_TRUE(unlockServiceRouterFile(&empty));

    // A zone name with a dot loses what follows its last dot in the lock
    // file's name.
    ServiceRouterLock dotted;
    // The resulting name, svc_a.lock, is also the one a zone named a gets.
    ASSERT_TRUE(lockServiceRouterFile(&dotted, "a.b"));
    EXPECT_EQ(std::string(gen_lock_file_name(dotted.handle)), tmp.zoneFile("svc_a.lock"));
    EXPECT_TRUE(unlockServiceRouterFile(&dotted));
}

TEST_F(ZoneFiles, PublishedPortReadsBackAndGoes) {
    ServiceRouterFile file(4321, "pub");
    ASSERT_TRUE(file.written());
    EXPECT_EQ(mode_of(tmp.zoneFile("svc_pub")), 0600u);
    EXPECT_EQ(TempDir::read(tmp.zoneFile("svc_pub")), "Port = 4321\nPid = " + self_pid() + "\n");
    EXPECT_EQ(readServiceRouterPort("pub"), 4321);

    // Starts as true so that the check below proves lock() cleared it.
    bool fatal = true;
    EXPECT_TRUE(file.lock(&fatal));
    EXPECT_FALSE(fatal);
    // Locks nest: after two calls the first unlock leaves the lock file in place, and only the
    // second removes it.
    EXPECT_TRUE(file.lock(&fatal));
    EXPECT_TRUE(file.unlock());
    EXPECT_EQ(os_access(tmp.zoneFile("svc_pub.lock").c_str(), OS_F_OK), 0);
    EXPECT_TRUE(file.unlock());
    EXPECT_NE(os_access(tmp.zoneFile("svc_pub.lock").c_str(), OS_F_OK), 0);

    file.remove();
    EXPECT_EQ(readServiceRouterPort("pub"), 0);
    // Removing files that are already gone is silent, which the final check on messages covers.
    removeServiceRouterFiles("pub");
    EXPECT_TRUE(messages.messages().empty());
}

TEST_F(ZoneFiles, RemovingTheZoneFile) {
    // No ServiceRouterFile object exists here, so removal works from the zone name alone.
    publish("svc_gone", "Port = 5000\nPid = " + self_pid() + "\n");
    EXPECT_EQ(readServiceRouterPort("gone"), 5000);
    removeServiceRouterFiles("gone");
    EXPECT_NE(os_access(tmp.zoneFile("svc_gone").c_str(), OS_F_OK), 0);
}

}  // namespace
