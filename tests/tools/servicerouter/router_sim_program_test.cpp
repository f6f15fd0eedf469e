// The router-sim program: its port line, the zone file it publishes and
// removes, its command line and standard input, the log file of what it
// printed, and its refusal of a zone directory that others may change.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_process.h"
#include "router_plugin.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kWaitMs = 10000;

TEST(RouterSimProgram, PublishesItsPortServesPluginsAndLogsWhatItPrints) {
    TempDir dir;
    const std::string zoneDir = dir.at("zones");
    const std::string log = dir.at("router.log");
    E2eProcess router;
    ASSERT_TRUE(router.start(ROUTER_SIM_PATH, {"--port", "0", "--zone-dir", zoneDir, "--zone", "t1", "--log", log, "-c",
                                               "wait-service svc.prog 10000; location; quit"}));
    const int32_t port = router.listeningPort(kWaitMs);
    ASSERT_GT(port, 0) << router.output();
    ASSERT_TRUE(router.waitFor("zone file " + zoneDir + "/svc_t1\n", kWaitMs)) << router.output();
    EXPECT_EQ(TempDir::read(zoneDir + "/svc_t1"),
              "Port = " + std::to_string(port) + "\nPid = " + std::to_string(router.pid()) + "\n");
    os_file_status st{};
    ASSERT_EQ(os_stat(zoneDir.c_str(), &st), 0);
    EXPECT_EQ(st.mode & 0777, 0700u);

    RouterPlugin plugin;
    ASSERT_GT(plugin.join(port, kWaitMs), 0);
    plugin.registerServices({"svc.prog"});
    SigValue where;
    ASSERT_TRUE(plugin.waitFor("LocationEvent", kWaitMs, &where));
    EXPECT_EQ(where.numberAt("port"), static_cast<uint64_t>(port));
    EXPECT_EQ(router.wait(kWaitMs), 0) << router.output();
    EXPECT_EQ(TempDir::read(zoneDir + "/svc_t1"), "<missing>");
    const std::string logged = TempDir::read(log);
    EXPECT_NE(logged.find("plugin 1: <- RegisterServiceList name_list:{count:1 data:[\"svc.prog\"]}"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("plugin 1: -> LocationEvent hostname:\"127.0.0.1\""), std::string::npos) << logged;
}

TEST(RouterSimProgram, RefusesAZoneDirectoryOthersMayWriteTo) {
    TempDir dir;
    const std::string open = dir.at("open");
    ASSERT_EQ(os_mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(os_chmod(open.c_str(), 0777), 0);
    E2eProcess router;
    ASSERT_TRUE(router.start(ROUTER_SIM_PATH, {"--zone-dir", open}));
    EXPECT_EQ(router.wait(kWaitMs), 2);
    EXPECT_NE(router.output().find("router-sim: zone directory " + open + " refused: others may write to it"),
              std::string::npos)
        << router.output();
    EXPECT_EQ(TempDir::read(open + "/svc"), "<missing>");
}

TEST(RouterSimProgram, BadArgumentsAreRefused) {
    E2eProcess router;
    ASSERT_TRUE(router.start(ROUTER_SIM_PATH, {"--port", "70000"}));
    EXPECT_EQ(router.wait(kWaitMs), 3);
    EXPECT_NE(router.output().find("router-sim: bad argument \"--port\""), std::string::npos) << router.output();
}

}  // namespace
