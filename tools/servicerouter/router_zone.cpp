// RouterSim: the zone file that tells plug-ins where the router listens.
#include <cstdio>
#include <cstring>

#include "router_sim.h"
#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
#include "shared/gen_tempname.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_signal.h"

namespace {

// A directory that only this user can change: a real directory (not a
// link), owned by the user, closed to writing by the group and others.
bool private_directory(const std::string& dir, std::string* why) {
    if (os_mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot make it (") + std::strerror(errno) + ")";
        return false;
    }
    os_file_status st{};
    if (os_lstat(dir.c_str(), &st) != 0) {
        *why = std::string("cannot examine it (") + std::strerror(errno) + ")";
        return false;
    }
    if ((st.mode & OS_S_IFMT) != OS_S_IFDIR) {
        *why = "it is not a directory (or it is a symbolic link)";
        return false;
    }
    if (st.uid != os_geteuid()) {
        *why = "another user owns it";
        return false;
    }
    if (st.mode & 0022) {
        *why = "others may write to it";
        return false;
    }
    return true;
}

// The zone file this process published, and the line in it that names
// this process, for the end signals' handler (empty when none).
char g_published_zone[4096];
char g_published_mine[64];

// Removes the zone file when it still names this process (another router
// may have published over it). Only calls that are safe in a signal
// handler.
void remove_zone_file_if_mine(const char* path, const char* mine) {
    const int fd = os_open(path, OS_O_RDONLY | OS_O_NOFOLLOW, 0);
    if (fd < 0) return;
    char buffer[256] = {};
    const int64_t n = os_read(fd, buffer, sizeof buffer - 1);
    os_close(fd);
    if (n > 0 && std::strstr(buffer, mine)) os_unlink(path);
}

void remove_zone_file_and_end(int signal_number) {
    if (g_published_zone[0]) remove_zone_file_if_mine(g_published_zone, g_published_mine);
    os_end_by_signal(signal_number);
}

std::string default_zone_dir() {
    const char* temp = gen_tempdir(nullptr);
    char* user = gen_username();
    std::string dir = std::string(temp && *temp ? temp : "/tmp") + "/svcrouter_" + (user ? user : "user");
    gen_free_hook(user);
    return dir;
}

}  // namespace

bool RouterSim::publish() {
    if (!options_.publish || port_ < 0) return !options_.publish;
    const std::string& zone = options_.zone;
    if (zone == "." || zone == ".." || zone.find('/') != std::string::npos) {
        say("router-sim: the zone name \"" + zone + "\" cannot name a file");
        return false;
    }
    const std::string dir = options_.zoneDir.empty() ? default_zone_dir() : options_.zoneDir;
    std::string why;
    if (!private_directory(dir, &why)) {
        say("router-sim: zone directory " + dir + " refused: " + why);
        return false;
    }
    const std::string path = dir + "/svc" + (zone.empty() ? "" : "_" + zone);
    const std::string temp = path + ".new" + std::to_string(os_getpid());
    const std::string text = "Port = " + std::to_string(port_) + "\nPid = " + std::to_string(os_getpid()) + "\n";
    // Written beside the file and renamed over it, so that a reader sees
    // the old file or the whole new one.
    const int fd = os_open(temp.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC | OS_O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && os_write_all(fd, text.data(), text.size()) == static_cast<int64_t>(text.size());
    if (fd >= 0) os_close(fd);
    ok = ok && os_rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        say("router-sim: cannot write the zone file " + path + " (" + std::strerror(errno) + ")");
        os_unlink(temp.c_str());
        return false;
    }
    zoneFile_ = path;
    const std::string mine = "Pid = " + std::to_string(os_getpid()) + "\n";
    std::snprintf(g_published_mine, sizeof g_published_mine, "%s", mine.c_str());
    if (path.size() < sizeof g_published_zone) std::snprintf(g_published_zone, sizeof g_published_zone, "%s", path.c_str());
    say("zone file " + path);
    return true;
}

void RouterSim::unpublish() {
    if (zoneFile_.empty()) return;
    if (zoneFile_ == g_published_zone) g_published_zone[0] = '\0';
    const std::string mine = "Pid = " + std::to_string(os_getpid()) + "\n";
    remove_zone_file_if_mine(zoneFile_.c_str(), mine.c_str());
    zoneFile_.clear();
}

int router_remove_zone_file_on_end_signals() { return os_set_end_signal_handler(remove_zone_file_and_end); }
