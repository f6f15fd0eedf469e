// What the service-router client's tests share: argument vectors, a
// service that serves nothing, and a private temporary directory that the
// library takes for the temporary directory, with the path of this user's
// router directory below it. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/ServiceRouterFile.h"
#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
#include "shared/gen_tempname.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "support/temp_dir.h"

using Strings = std::vector<std::string>;

// An argument vector that the code under test may shorten.
struct Args {
    explicit Args(Strings words) : storage(std::move(words)) {
        for (std::string& w : storage) pointers.push_back(w.data());
        pointers.push_back(nullptr);
        argc = static_cast<int>(storage.size());
    }
    // What is left of it; the slot after the last is null.
    Strings left() const {
        EXPECT_EQ(pointers[static_cast<size_t>(argc)], nullptr);
        return Strings(pointers.begin(), pointers.begin() + argc);
    }
    Strings storage;
    std::vector<char*> pointers;
    int argc;
};

// A service offered by name, registered globally; it serves nothing.
struct NamedService : ServiceFactory {
    explicit NamedService(const char* name) : ServiceFactory(name, 1, true) {}
    STPSpecClass* create(STPTransport*, int32_t, int32_t) override { return nullptr; }
};

class RouterTempDir {
public:
    RouterTempDir() : saved_(gen_tempdir_hook) {
        current_ = tmp_.path();
        gen_tempdir_hook = [](const char*) { return current_.c_str(); };
        char* user = gen_username();
        dir_ = tmp_.at(std::string("svcrouter_") + (user ? user : ""));
        gen_free(user);
    }
    ~RouterTempDir() { gen_tempdir_hook = saved_; }
    RouterTempDir(const RouterTempDir&) = delete;
    RouterTempDir& operator=(const RouterTempDir&) = delete;

    const TempDir& tmp() const { return tmp_; }
    // This user's router directory (made by the first look-up).
    const std::string& dir() const { return dir_; }
    std::string zoneFile(const std::string& name) const { return dir_ + "/" + name; }

private:
    static inline std::string current_;
    TempDir tmp_;
    gen_tempdir_fn saved_;
    std::string dir_;
};

// Starts the global proxy as a plug-in of the router listening on port,
// as "dbserv -connect_servicerouter PORT" does.
inline bool start_global_proxy_at(int32_t port) {
    Args args({"dbserv", "-connect_servicerouter", std::to_string(port)});
    return ServiceRouter_Proxy::startupGlobalProxy(false, &args.argc, args.pointers.data(), nullptr, false, nullptr,
                                                   false, true);
}

// Runs the global event loop in steps of at most 10 ms until done answers
// true, for at most 500 steps; answers done().
inline bool serve_event_loop_until(const std::function<bool()>& done) {
    IdleNotifier* loop = IdleNotifier::getGlobal();
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        loop->notifyIdle(false);
        loop->notifyTimers(false);
        loop->notifySocketActivity(10, true, true);
    }
    return done();
}
