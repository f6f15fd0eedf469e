// What the service-router client's tests share: a private temporary
// directory that the library takes for the temporary directory, and the
// path of this user's router directory below it. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "services/servicerouter_proxy/ServiceRouterFile.h"
#include "shared/gen_memory.h"
#include "shared/gen_progenv.h"
#include "shared/gen_tempname.h"
#include "support/temp_dir.h"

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
