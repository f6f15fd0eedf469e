// The probe run-mode proxy of a program with a target agent, across
// program loads, as a front end and the local tools see it: the real
// server between fe-sim and modeld-sim (an R5 core), the agent program
// (tests/target/qipc_agent.c) and a plain program whose data covers the
// agent's rings and doorbell. The proxy's ZEBLO (UDP) and UsageScope (TCP)
// ports are free ports the test picks; every wait is bounded. The front
// end halts the agent only once the test saw its ports open (the test
// makes a file that fe-sim waits for), however long they take.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "elfimage/elf_image.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_step.h"
#include "shared/os/os_poll.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kQipcSessionMs = 60000;
// Only ends the wait for ports that never open; the front end waits for
// the test longer than this.
constexpr int32_t kPortsMs = 20000;
constexpr uint32_t kLoopback = 0x7F000001;

// A loopback UDP port that nobody uses (it was free a moment ago).
int32_t freeUdpPort() {
    const int fd = os_socket_open(false);
    if (fd < 0) return -1;
    const int32_t port = os_socket_bind(fd, kLoopback, 0) == 0 ? os_socket_port(fd) : -1;
    os_close(fd);
    return port;
}

// Whether a program holds the UDP port: a bind of it fails.
bool udpPortTaken(int32_t port) {
    const int fd = os_socket_open(false);
    if (fd < 0) return false;
    const bool taken = os_socket_bind(fd, kLoopback, static_cast<uint16_t>(port)) != 0;
    os_close(fd);
    return taken;
}

// Whether a program listens on the TCP port.
bool tcpPortListening(int32_t port) {
    const int fd = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
    if (fd < 0) return false;
    os_close(fd);
    return true;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The line fe-sim's "read" prints for n bytes at address (n at most 16)
// when the target holds what the image loads there.
std::string readLine(const ElfImage& image, uint64_t address, size_t n) {
    char head[32];
    std::snprintf(head, sizeof head, "%08llx:", static_cast<unsigned long long>(address));
    std::string line = head;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t at = address + i;
        for (const ElfSegment& s : image.segments) {
            if (at < s.address || at >= s.address + s.bytes.size()) continue;
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned>(s.bytes[at - s.address]));
            line += byte;
        }
    }
    return line;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether the condition holds within ms (polled).
template <class Condition>
bool eventually(Condition condition, int32_t ms) {
    constexpr int32_t kStepMs = 50;
    for (int32_t waited = 0; waited < ms && !condition(); waited += kStepMs) os_sleep_ms(kStepMs);
    return condition();
}

// Reads the process's output until it holds text n times (true), or ms
// passed.
bool waitForCount(E2eProcess& process, const std::string& text, size_t n, int32_t ms) {
    constexpr int32_t kStepMs = 100;
    for (int32_t waited = 0; waited < ms; waited += kStepMs) {
        if (count(process.output(), text) >= n) return true;
        process.waitFor("\x01never printed", kStepMs);
    }
    return count(process.output(), text) >= n;
}

TEST(QipcProxyAcrossLoads, APlainProgramLoadedOverTheAgentKeepsItsBytesAndTheProxyComesBackWithTheAgent) {
    const std::string agentFile = e2e_target_file("qipc_agent.elf");
    const std::string plainFile = e2e_target_file("arm_fill_program.elf");
    ElfImage agent, plain;
    std::string error;
    ASSERT_TRUE(elf_load_file(agentFile, &agent, &error)) << error;
    ASSERT_TRUE(elf_load_file(plainFile, &plain, &error)) << error;
    const uint64_t hostRing = agent.symbol("host_ring");
    const uint64_t doorbell = agent.symbol("agent_doorbell");
    ASSERT_NE(hostRing, ~0ull);
    ASSERT_NE(doorbell, ~0ull);
    // The plain program's own bytes where the agent had its host ring's
    // header and its doorbell.
    const std::string ringLine = readLine(plain, hostRing, 16);
    const std::string doorbellLine = readLine(plain, doorbell, 4);
    ASSERT_EQ(ringLine.size(), 9u + 16 * 3) << "the plain program does not cover the host ring";
    ASSERT_EQ(doorbellLine.size(), 9u + 4 * 3) << "the plain program does not cover the doorbell";

    const int32_t zeblo = freeUdpPort();
    const int32_t usage = e2e_free_tcp_port();
    ASSERT_GT(zeblo, 0);
    ASSERT_GT(usage, 0);
    E2eProcess daemon, frontEnd, server;
    const int32_t daemonPort =
        daemon.startListening(e2e_program("tools/modeld/modeld-sim"), {"--port", "0", "--cores", "ARM_Cortex-R5"});
    ASSERT_GT(daemonPort, 0) << daemon.output();
    const std::string reads = "read " + hex(hostRing) + " 16; read " + hex(doorbell) + " 4";
    // The agent runs until the test saw its ports open and made the file.
    // The sleeps between the plain program's reads are a while in which
    // its bytes must stay (a slow machine only makes it see less).
    TempDir dir;
    const std::string seen[] = {dir.at("ports-seen-1"), dir.at("ports-seen-2")};
    const std::string untilSeen = " " + std::to_string(kQipcSessionMs);
    const int32_t frontEndPort = frontEnd.startListening(
        e2e_program("tools/frontend/fe-sim"),
        {"--port", "0", "--timeout", "15000", "--accept-timeout", "20000", "-c",
         "connect; pid 1; load " + agentFile + "; run; until file " + seen[0] + untilSeen + "; halt; load " +
             plainFile + "; " + reads + "; sleep 2000; " + reads + "; sleep 2000; load " + agentFile +
             "; run; until file " + seen[1] + untilSeen + "; halt; quit"});
    ASSERT_GT(frontEndPort, 0) << frontEnd.output();
    ASSERT_TRUE(server.start(e2e_program("src/app/dbserv"),
                             {"127.0.0.1", std::to_string(frontEndPort), "-zeblo_port", std::to_string(zeblo),
                              "-usagescope_port", std::to_string(usage), "127.0.0.1:" + std::to_string(daemonPort)}));
    const auto all = [&] { return "--- fe-sim\n" + frontEnd.output() + "--- dbserv\n" + server.output(); };

    // The agent's channel comes up; its tools' ports open. The front end
    // goes on when told, seen or not.
    const auto portsOpen = [&] { return udpPortTaken(zeblo) && tcpPortListening(usage); };
    ASSERT_TRUE(frontEnd.waitFor("Channel Established", kQipcSessionMs)) << all();
    EXPECT_TRUE(eventually(portsOpen, kPortsMs)) << all();
    dir.write("ports-seen-1", "");

    // Loaded over it, the plain program reads back as loaded, at once and
    // two seconds on, and the agent's ports are closed.
    ASSERT_TRUE(frontEnd.waitFor(ringLine, kQipcSessionMs)) << all();
    EXPECT_FALSE(udpPortTaken(zeblo)) << all();
    EXPECT_FALSE(tcpPortListening(usage)) << all();

    // Loaded again, the agent's channel comes back, with its ports.
    ASSERT_TRUE(waitForCount(frontEnd, "Channel Established", 2, kQipcSessionMs)) << all();
    EXPECT_TRUE(eventually(portsOpen, kPortsMs)) << all();
    dir.write("ports-seen-2", "");
    ASSERT_EQ(frontEnd.wait(kQipcSessionMs), 0) << all();
    EXPECT_EQ(server.wait(kQipcSessionMs), 0) << all();
    const std::string fe = frontEnd.output();
    EXPECT_EQ(count(fe, ringLine), 2u) << all();
    EXPECT_EQ(count(fe, doorbellLine), 2u) << all();
    const size_t plainLoaded = fe.find(ringLine);
    EXPECT_NE(fe.find("Channel Established", plainLoaded), std::string::npos) << all();
}

}  // namespace
