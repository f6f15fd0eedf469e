// The router-sim program: its port line, the zone file it publishes and
// removes, its command line, the log file of what it printed, and its
// refusal of a zone directory that others may change; and the fe-sim
// program reaching a plug-in's service through the router's bridge.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "e2e/e2e_process.h"
#include "router_plugin.h"
#include "router_sim.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/stp_transport/STPMessage.h"
#include "shared/stp_transport/STPPacket.h"
#include "support/temp_dir.h"

namespace {

// Longer than the in-process tests need, because these waits also cover the start and the exit of
// a separate program.
constexpr int32_t kProgramWaitMs = 10000;

TEST(RouterSimProgram, PublishesItsPortServesPluginsAndLogsWhatItPrints) {
    TempDir dir;
    const std::string zoneDir = dir.at("zones");
    const std::string log = dir.at("router.log");
    E2eProcess router;
    // Port 0 has the system pick a free port, which the test reads back from the output. The
    // script holds at wait-service until the plug-in has registered, so location finds a plug-in
    // to tell and quit cannot come too early.
    ASSERT_TRUE(router.start(ROUTER_SIM_PATH, {"--port", "0", "--zone-dir", zoneDir, "--zone", "t1", "--log", log, "-c",
                                               "wait-service svc.prog 10000; location; quit"}));
    const int32_t port = router.listeningPort(kProgramWaitMs);
    ASSERT_GT(port, 0) << router.output();
    // The zone file is read only after its line is printed. The newline is part of the match, so a
    // longer file name would not pass for this one.
    ASSERT_TRUE(router.waitFor("zone file " + zoneDir + "/svc_t1\n", kProgramWaitMs)) << router.output();
    EXPECT_EQ(TempDir::read(zoneDir + "/svc_t1"),
              "Port = " + std::to_string(port) + "\nPid = " + std::to_string(router.pid()) + "\n");
    os_file_status st{};
    ASSERT_EQ(os_stat(zoneDir.c_str(), &st), 0);
    // The mask drops the file type bits. The test never made this directory, so the mode is the
    // one the router gave it: access for the owner alone.
    EXPECT_EQ(st.mode & 0777, 0700u);

    RouterPlugin plugin;
    ASSERT_GT(plugin.join(port, kProgramWaitMs), 0);
    // This registration is what releases the script's wait-service.
    plugin.registerServices({"svc.prog"});
    SigValue where;
    ASSERT_TRUE(plugin.waitFor("LocationEvent", kProgramWaitMs, &where));
    EXPECT_EQ(where.numberAt("port"), static_cast<uint64_t>(port));
    // The exit is awaited before the next reads: the zone file is removed by the time the program
    // has ended, and the log is then complete. "<missing>" is what TempDir::read gives for a file
    // that is not there.
    EXPECT_EQ(router.wait(kProgramWaitMs), 0) << router.output();
    EXPECT_EQ(TempDir::read(zoneDir + "/svc_t1"), "<missing>");
    const std::string logged = TempDir::read(log);
    // In the log "<-" marks a message the router received and "->" one it sent.
    EXPECT_NE(logged.find("plugin 1: <- RegisterServiceList name_list:{count:1 data:[\"svc.prog\"]}"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("plugin 1: -> LocationEvent hostname:\"127.0.0.1\""), std::string::npos) << logged;
}

TEST(RouterSimProgram, RefusesAZoneDirectoryOthersMayWriteTo) {
    TempDir dir;
    const std::string open = dir.at("open");
    ASSERT_EQ(os_mkdir(open.c_str(), 0700), 0);
    // The mode is set apart from os_mkdir because the process's umask could clear the write bits
    // that this test depends on.
    ASSERT_EQ(os_chmod(open.c_str(), 0777), 0);
    E2eProcess router;
    ASSERT_TRUE(router.start(ROUTER_SIM_PATH, {"--zone-dir", open}));
    // A refused directory exits with 2, bad arguments with 3, so a caller can tell them apart.
    EXPECT_EQ(router.wait(kProgramWaitMs), 2);
    EXPECT_NE(router.output().find("router-sim: zone directory " + open + " refused: others may write to it"),
              std::string::npos)
        << router.output();
    // Without --zone the file name has no suffix: svc, not svc_t1. The refusal must come before
    // anything is written.
    EXPECT_EQ(TempDir::read(open + "/svc"), "<missing>");
}

TEST(RouterSimProgram, BadArgumentsAreRefused) {
    E2eProcess router;
    // 70000 is above 65535, the highest TCP port.
    ASSERT_TRUE(router.start(ROUTER_SIM_PATH, {"--port", "70000"}));
    EXPECT_EQ(router.wait(kProgramWaitMs), 3);
    EXPECT_NE(router.output().find("router-sim: bad argument \"--port\""), std::string::npos) << router.output();
}

TEST(RouterSimProgram, FeSimReachesAServiceThroughABridge) {
    // The router runs inside the test here, while fe-sim is a real program that the bridge
    // connects to.
    RouterSim router(RouterOptions{}, nullptr);
    const int32_t port = router.listen();
    ASSERT_GT(port, 0);
    router.start();
    RouterPlugin provider;
    ASSERT_GT(provider.join(port, kProgramWaitMs), 0);
    provider.registerServices({"dbserv.test"});
    SigValue block;
    ASSERT_TRUE(provider.waitFor("RNBlockReservedEvent", kProgramWaitMs, &block));
    // One service was registered, so its number is the first and sole entry of the block.
    const int32_t serviceRN = static_cast<int32_t>(block.find("rn_list")->find("data")->ints.at(0));

    E2eProcess fe;
    // fe-sim listens on a port of its own choosing and ends after its one command, which later
    // makes the router report the dropped connection.
    ASSERT_TRUE(fe.start(FE_SIM_PATH, {"--port", "0", "--timeout", "5000", "-c", "help"}));
    const int32_t fePort = fe.listeningPort(kProgramWaitMs);
    ASSERT_GT(fePort, 0) << fe.output();

    // The service accepts and, as a server does, negotiates first.
    std::thread service([&] {
        SigValue asked;
        // On a time-out the thread just ends; the failure then shows in the result of the bridge
        // command.
        if (!provider.waitFor("ConnectionRequestedEvent", kProgramWaitMs, &asked)) return;
        const int32_t remoteRN = static_cast<int32_t>(asked.numberAt("remoteRN"));
        provider.send("ConnectionAcceptedEvent", [&](StpPeerFields& f) {
            f.putInt32("serviceRN", serviceRN);
            f.putInt32("remoteRN", remoteRN);
            f.putInt8("accept", 1);
        });
        // One field name and no messages: the counts that fe-sim is expected to print below.
        StpPeerVocabulary target;
        target.role = "target";
        target.versionStamp = "test target";
        target.fields = {"pid"};
        // Goes from the service's number to the client's. It follows the acceptance on the same
        // link, so the router has the connection in place when it has to relay this.
        STPMessage m(serviceRN, remoteRN, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_NO_REPLY_AWAITED, 0, 1);
        m.bytes.putText(stp_peer_negotiate_text(target).c_str());
        provider.peer->sendMessage(&m);
    });
    std::string out;
    // Run here while the other thread answers, because the command needs the provider's acceptance
    // to succeed.
    const bool bridged = router.command("bridge dbserv.test " + std::to_string(fePort), kProgramWaitMs, &out);
    // Joined before the checks, since the thread works on this function's variables by reference.
    service.join();
    EXPECT_TRUE(bridged) << out;
    EXPECT_EQ(fe.wait(kProgramWaitMs), 0) << fe.output();
    EXPECT_NE(fe.output().find("connected: target \"test target\", 0 messages, 1 fields"), std::string::npos)
        << fe.output();
    // fe-sim's own negotiation came through, under the routing numbers.
    RouterPlugin::Packet p{};
    // The first relayed packet is the negotiation: fe-sim must introduce itself before it can send
    // anything else.
    ASSERT_TRUE(provider.waitForPacket(kProgramWaitMs, &p));
    EXPECT_EQ(p.type, STP_TYPE_CONTROL);
    EXPECT_EQ(p.messageId, CTL_MID_NEGOTIATE);
    EXPECT_EQ(p.destination, serviceRN);
    EXPECT_NE(p.text.find("name:host"), std::string::npos) << p.text;
    // fe-sim ended: the service hears that its client went.
    EXPECT_TRUE(provider.waitFor("ConnectionDroppedEvent", kProgramWaitMs));
    router.stop();
}

}  // namespace
