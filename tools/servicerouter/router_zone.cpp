// RouterSim: the zone file that tells plug-ins where the router listens.
#include <cstring>

#include "router_sim.h"
#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
#include "shared/gen_tempname.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"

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
    say("zone file " + path);
    return true;
}

void RouterSim::unpublish() {
    if (zoneFile_.empty()) return;
    // Only a file that still names this router goes.
    const int fd = os_open(zoneFile_.c_str(), OS_O_RDONLY | OS_O_NOFOLLOW, 0);
    if (fd >= 0) {
        char buffer[256] = {};
        const int64_t n = os_read(fd, buffer, sizeof buffer - 1);
        os_close(fd);
        const std::string mine = "Pid = " + std::to_string(os_getpid()) + "\n";
        if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find(mine) != std::string::npos) {
            os_unlink(zoneFile_.c_str());
        }
    }
    zoneFile_.clear();
}
