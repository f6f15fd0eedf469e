// The service router's zone files and their locks.
//
// A running router publishes the TCP port it listens on (on 127.0.0.1) in
// a zone file; several routers can coexist, one per zone. The file is
// "svc" for the default zone and "svc_<zone>" for a named one, in a
// directory of this user's own below the temporary directory
// ("svcrouter_<user>", mode 0700). It is a configuration file of two
// integer attributes:
//
//     Port = 5000
//     Pid = 1234
//
// Because the temporary directory is shared by every user, the directory
// and the file are used only when they are real (not symbolic links),
// owned by this user and closed to writing by others, and a port counts
// only when the process that published it is alive and this user's; each
// refusal is reported once per look-up with its reason.
//
// The lock file of a zone is the zone file's name with ".lock" (the
// library's lock file): whoever reads, replaces or removes the zone file
// holds it. ServiceRouterFile is the publishing side, which a router uses.
//
// Every operation below that takes a zone uses the default zone for a null
// one, and reports each time, as an error, that no zone was named: this
// program is expected to be given its zone.
//
// New strings come from the library's allocator and belong to the caller
// (gen_free). Main thread only.
#pragma once

#include <cstdint>

struct GenLock;

// The proxy's hold on a zone's lock. Start with held false and no handle.
struct ServiceRouterLock {
    bool held = false;
    GenLock* handle = nullptr;
};

// Takes the zone's lock (null zone: the default one), waiting up to 20 s;
// a lock older than 60 s or left by an ended holder is broken.
bool lockServiceRouterFile(ServiceRouterLock* lock, const char* zone);
// Releases what the record holds; true when nothing was held or the
// release succeeded. The held flag stays as it was.
bool unlockServiceRouterFile(ServiceRouterLock* lock);

// The port of the zone's live router, or 0 when the file is missing,
// unusable or malformed, lacks "Port" or "Pid", or names a process that
// has ended or belongs to another user.
int32_t readServiceRouterPort(const char* zone);
// The port that the zone file at path names when the file parses and
// holds both attributes (the process is not examined); 0 otherwise. The
// file's place and owner are not checked here, and it may include no
// other file.
int32_t parseServiceRouterFile(const char* path, int32_t* pid);
// Deletes the zone's file.
void removeServiceRouterFiles(const char* zone);
// Whether the socket that listens on 127.0.0.1 at port belongs to this
// user, as the system's socket tables tell it: a port of another user
// (whose process would then be asked to run commands as this user) is
// refused with a warning that says why, as is a port nobody listens on.
bool serviceRouterPortIsOwn(int32_t port);

// A copy of the zone name. Null without a zone; when the caller needs a
// zone (zoneRequired), that is reported as an error as well.
char* zoneNameToFileName(const char* zone, bool zoneRequired = false);
// The zone file's path for a file name from zoneNameToFileName (null or
// empty: the default zone). Makes the private directory when it is
// missing. Null, with a message, when the directory is not usable or the
// name would leave it (a separator, "." or "..").
char* zoneFilePath(const char* fileName);
// The private directory itself (no trailing separator), made when
// missing; null with a message when it is not usable.
char* serviceRouterDirectory();

// A router's published port: the constructor writes the zone file, mode
// 0600 ("Port", then "Pid" = this process).
class ServiceRouterFile {
public:
    ServiceRouterFile(int32_t port, const char* zone);
    virtual ~ServiceRouterFile();
    ServiceRouterFile(const ServiceRouterFile&) = delete;
    ServiceRouterFile& operator=(const ServiceRouterFile&) = delete;

    // Counted: only the first call takes the lock (one attempt, staleness
    // 60 s). *fatal (may be null) is set when the lock file could not be
    // made or a stale one removed.
    bool lock(bool* fatal);
    // The last matching unlock releases the lock.
    bool unlock();
    // Deletes the zone file (its lock stays as it is).
    void remove();
    // Whether the constructor wrote the file.
    bool written() const { return written_; }

private:
    char* fileName_ = nullptr;
    int32_t lockCount_ = 0;
    GenLock* lockHandle_ = nullptr;
    bool written_ = false;
};
