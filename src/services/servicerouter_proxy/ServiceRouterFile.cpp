#include "services/servicerouter_proxy/ServiceRouterFile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/gen_format.h"
#include "shared/gen_fsops.h"
#include "shared/gen_lockfile.h"
#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_tempname.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ConfigFile.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_socket_info.h"

namespace {

const char* const kTreeName = "Service Router";
const char* const kDirPrefix = "svcrouter_";
const int kLockWaitSeconds = 20;
const int kStaleSeconds = 60;
// Write permission for the group or for others.
const uint32_t kForeignWrite = 0022;

std::string own(char* s) {
    std::string text = s ? s : "";
    gen_free(s);
    return text;
}

const char* temp_dir() { return gen_tempdir_hook ? gen_tempdir_hook(nullptr) : gen_tempdir(nullptr); }

// A file or directory that this user may trust: not a symbolic link, of
// the expected kind, owned by this user, not writable by anybody else.
// Empty when it is, else why not.
std::string untrusted_because(const os_file_status& st, uint32_t kind) {
    if ((st.mode & OS_S_IFMT) == OS_S_IFLNK) return "it is a symbolic link";
    if ((st.mode & OS_S_IFMT) != kind) return kind == OS_S_IFDIR ? "it is not a directory" : "it is not a regular file";
    if (st.uid != os_geteuid()) return "it belongs to another user";
    if ((st.mode & kForeignWrite) != 0) return "other users may write to it";
    return "";
}

// The zone file's path, or empty after a message. Without a zone the
// default zone's file serves, and the missing name is reported each time.
std::string zone_path(const char* zone) {
    char* name = zoneNameToFileName(zone, true);
    std::string path = own(zoneFilePath(name));
    gen_free(name);
    return path;
}

// The zone file's status when it exists and may be trusted; a message
// when it exists and may not.
bool trusted_zone_file(const std::string& path) {
    os_file_status st{};
    if (os_lstat(path.c_str(), &st) != 0) return false;
    const std::string why = untrusted_because(st, OS_S_IFREG);
    if (why.empty()) return true;
    gen_warning("Ignoring service router zone file %s: %s.\n", path.c_str(), why.c_str());
    return false;
}

}  // namespace

char* serviceRouterDirectory() {
    const char* temp = temp_dir();
    const std::string user = own(gen_username());
    if (!temp || !*temp || user.empty()) {
        gen_warning("Unable to find the service router directory: no temporary directory or user name.\n");
        return nullptr;
    }
    const std::string dir = own(gen_path_join(temp, (kDirPrefix + user).c_str()));
    // Made private when missing; an existing one must already be ours and
    // closed to others, since anybody could have made it.
    os_mkdir(dir.c_str(), 0700);
    os_file_status st{};
    std::string why = os_lstat(dir.c_str(), &st) != 0 ? "it cannot be created" : untrusted_because(st, OS_S_IFDIR);
    if (!why.empty()) {
        gen_warning("Unable to use the service router directory %s: %s.\n", dir.c_str(), why.c_str());
        return nullptr;
    }
    return gen_strdup(dir.c_str());
}

char* zoneNameToFileName(const char* zone, bool zoneRequired) {
    if (!zone) {
        if (zoneRequired) gen_error("Non-IDE app attemp to call zoneNameToFileName");
        return nullptr;
    }
    return gen_strdup(zone);
}

char* zoneFilePath(const char* fileName) {
    std::string name = "svc";
    if (fileName && *fileName) {
        if (std::strpbrk(fileName, "/\\") || std::strcmp(fileName, ".") == 0 || std::strcmp(fileName, "..") == 0) {
            gen_warning("Service router zone \"%s\" is not a plain name.\n", fileName);
            return nullptr;
        }
        name += "_";
        name += fileName;
    }
    char* dir = serviceRouterDirectory();
    if (!dir) return nullptr;
    char* path = gen_path_join(dir, name.c_str());
    gen_free(dir);
    return path;
}

bool lockServiceRouterFile(ServiceRouterLock* lock, const char* zone) {
    const std::string path = zone_path(zone);
    lock->handle = nullptr;
    lock->held = !path.empty() && gen_lockfile(path.c_str(), &lock->handle, kLockWaitSeconds, kStaleSeconds, nullptr) == 1;
    return lock->held;
}

bool unlockServiceRouterFile(ServiceRouterLock* lock) {
    // The handle is released once; the flag stays as it was.
    if (!lock->held || !lock->handle) return true;
    GenLock* handle = lock->handle;
    lock->handle = nullptr;
    return gen_unlockfile(handle) != 0;
}

int32_t parseServiceRouterFile(const char* path, int32_t* pid) {
    if (pid) *pid = 0;
    // The zone file alone: it may include no other file.
    ConfigHostHooks hooks;
    hooks.init(nullptr, nullptr, nullptr, nullptr, nullptr,
               [](void*, const char* includer, const char*, int) { return includer == nullptr; }, nullptr, nullptr);
    ConfigFile file(kTreeName, &hooks, false);
    if (!file.parseFile(path) || file.hadErrors()) return 0;
    const int32_t port = file.getIntOpt("Port", -1);
    const int32_t owner = file.getIntOpt("Pid", -1);
    // A port outside TCP's range is as good as none.
    if (port <= 0 || port > 65535 || owner <= 0) return 0;
    if (pid) *pid = owner;
    return port;
}

int32_t readServiceRouterPort(const char* zone) {
    const std::string path = zone_path(zone);
    if (path.empty() || !trusted_zone_file(path)) return 0;
    int32_t pid = 0;
    const int32_t port = parseServiceRouterFile(path.c_str(), &pid);
    if (port == 0 || !gen_process_alive(pid)) return 0;
    uint32_t uid = 0;
    if (os_process_uid(pid, &uid) != 0) return 0;
    if (uid != os_geteuid()) {
        gen_warning("Ignoring service router zone file %s: process %d belongs to another user.\n", path.c_str(),
                    static_cast<int>(pid));
        return 0;
    }
    return port;
}

bool serviceRouterPortIsOwn(int32_t port) {
    uint32_t uid = 0;
    const char* why = nullptr;
    std::string reason;
    if (port <= 0 || port > 65535) {
        why = "it is not a port";
    } else if (os_loopback_listener_uid(static_cast<uint16_t>(port), &uid) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            why = "nothing listens on it";
        } else if (err == EPERM) {
            why = "sockets of several users listen on it";
        } else {
            reason = std::string("its owner cannot be found: ") + std::strerror(err);
            why = reason.c_str();
        }
    } else if (uid != os_geteuid()) {
        why = "another user listens on it";
    }
    if (!why) return true;
    gen_warning("Refusing service router port %d: %s.\n", static_cast<int>(port), why);
    return false;
}

void removeServiceRouterFiles(const char* zone) {
    const std::string path = zone_path(zone);
    if (!path.empty()) gen_remove_file(path.c_str());
}

ServiceRouterFile::ServiceRouterFile(int32_t port, const char* zone) : fileName_(zoneNameToFileName(zone, true)) {
    const std::string path = own(zoneFilePath(fileName_));
    if (path.empty()) return;
    ConfigFile file(kTreeName, nullptr, false);
    file.addInt("Port", port);
    file.addInt("Pid", gen_getpid());
    // Written beside the zone file and renamed over it, so that a reader
    // never sees half a file and the file is private from its creation.
    std::string temp = path + ".XXXXXX";
    const int fd = gen_create_temp_file(temp.data());
    if (fd < 0) {
        gen_warning("failed when writing %s\n", path.c_str());
        return;
    }
    os_close(fd);
    written_ = file.writeFile(temp.c_str()) && gen_rename(temp.c_str(), path.c_str()) == 0;
    if (!written_) gen_remove_file(temp.c_str());
}

ServiceRouterFile::~ServiceRouterFile() { gen_free(fileName_); }

bool ServiceRouterFile::lock(bool* fatal) {
    if (fatal) *fatal = false;
    if (lockCount_++ > 0) return true;
    const std::string path = zone_path(fileName_);
    int failed = 0;
    if (path.empty() || gen_lockfile(path.c_str(), &lockHandle_, 0, kStaleSeconds, &failed) != 1) {
        lockCount_ = 0;
        lockHandle_ = nullptr;
        if (fatal) *fatal = path.empty() || failed != 0;
        return false;
    }
    return true;
}

bool ServiceRouterFile::unlock() {
    if (lockCount_ > 0 && --lockCount_ > 0) return true;
    if (!lockHandle_) return true;
    GenLock* handle = lockHandle_;
    lockHandle_ = nullptr;
    return gen_unlockfile(handle) != 0;
}

void ServiceRouterFile::remove() {
    const std::string path = zone_path(fileName_);
    if (!path.empty()) gen_remove_file(path.c_str());
}
