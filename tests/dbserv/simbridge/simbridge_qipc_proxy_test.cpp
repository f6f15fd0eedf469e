// The probe run-mode proxy against a real modeld-sim: the QIPC target agent
// (tests/target/qipc_agent.c) runs on an R5 core while the proxy's worker
// thread talks to it through the daemon; local tools are a UDP socket and
// a TCP client on 127.0.0.1. Descriptors the agent would never write are
// put into target memory through the daemon. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_proxy.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_socket_step.h"
#include "simbridge_test_support.h"
#include "support/capture_stderr.h"

namespace {

using simbridge_test::has_message;
using simbridge_test::Target;

constexpr uint64_t kDescriptor = 0x200000;
constexpr uint64_t kRings = 0x201000;
constexpr uint32_t kLoopback = 0x7F000001;

std::string number(const char* format, uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(v));
    return text;
}
std::string hex(uint64_t v) { return number("%llx", v); }

size_t count_message(const std::string& text) {
    std::vector<std::string> all = cadi_test::messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
}

size_t count_messages_with(const std::string& part) {
    std::vector<std::string> all = cadi_test::messages();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; }));
}

std::string all_messages() {
    std::string all;
    for (const std::string& line : cadi_test::messages()) all += line + "\n";
    return all;
}

// A free UDP port on loopback (taken, then given back).
uint16_t free_udp_port() {
    int fd = os_socket_open(false);
    EXPECT_EQ(os_socket_bind(fd, kLoopback, 0), 0);
    int32_t port = os_socket_port(fd);
    os_close(fd);
    return static_cast<uint16_t>(port);
}

class QipcProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        cadi_test::install_recorder();
        cadi_options = {false, false, CADI_REPLY_PHASE_MS};
        simbridge_settings_reset();
        qipc_proxy_set_usagescope_port(0);
        std::string error;
        ASSERT_TRUE(target_.start("ARM_Cortex-R5", {}, &error)) << error;
        ASSERT_EQ(target_.connect(), dberr_none);
        core_ = target_.core(1);
        ASSERT_NE(core_, nullptr);
        g_simbridge.proxy_space = 1;
    }
    void TearDown() override {
        if (core_) qipc_proxy_stop(core_->cadi_core_index, "test end");
        EXPECT_TRUE(wait_for([] { return qipc_proxy_idle(); }));
        // Best effort: the stand-in stops next whatever the halt answers.
        if (core_ && core_->is_running()) static_cast<void>(core_->target_halt());
        target_.stop();  // the settings, the UsageScope port among them, back to their defaults
    }

    // Waits until the condition holds, printing the worker's queued
    // messages on the way as the main thread does.
    bool wait_for(const std::function<bool()>& condition, int32_t ms = 10000) {
        for (int32_t waited = 0; waited < ms; waited += 5) {
            cadi_flush_messages();
            if (condition()) return true;
            os_sleep_ms(5);
        }
        cadi_flush_messages();
        return condition();
    }
    bool wait_message(const std::string& text) {
        return wait_for([&] { return has_message(text); });
    }
    std::vector<uint8_t> read(uint64_t address, uint32_t n) {
        std::vector<uint8_t> bytes(n);
        EXPECT_EQ(cadi_proxy_mem_read(core_->cadi_core_index, address, bytes.data(), n), 0);
        return bytes;
    }
    uint32_t read32(uint64_t address) {
        std::vector<uint8_t> b = read(address, 4);
        return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
    }
    std::string read_text(uint64_t address) {
        std::vector<uint8_t> b = read(address, 64);
        return std::string(reinterpret_cast<char*>(b.data()), strnlen(reinterpret_cast<char*>(b.data()), 64));
    }
    void write(uint64_t address, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(cadi_proxy_mem_write(core_->cadi_core_index, address, bytes.data(),
                                       static_cast<uint32_t>(bytes.size())),
                  0);
    }
    uint64_t agent(const char* name) { return simbridge_test::qipc_agent_program().symbol(name); }

    Target target_;
    dbcpu_simbridge* core_ = nullptr;
};

TEST_F(QipcProxyTest, TheAgentsChannelComesUpAndForwardsBothStreams) {
    const ElfImage& image = simbridge_test::qipc_agent_program();
    ASSERT_TRUE(target_.load(core_, image));
    // The ZEBLO port is found free and given back before the proxy binds
    // it. Should another program take it meanwhile, the proxy says so and
    // is started again on another.
    uint16_t zeblo = 0;
    for (int attempt = 0; attempt < 5 && zeblo == 0; ++attempt) {
        const uint16_t candidate = free_udp_port();
        const size_t refusals = count_messages_with("Failed to open ZEBLO forwarding socket");
        if (attempt == 0) {
            g_simbridge.zeblo_port = candidate;
            dbprocess process{};
            process.pid = 1;
            on_qipc_target_symbol(&process, agent("qipc_descriptor"));
            simbridge_test::write_reg(core_, "pc", image.symbol("_start"));
            ASSERT_EQ(core_->target_run(0), dberr_none);
        } else {
            ASSERT_EQ(qipc_proxy_start(core_->cadi_core_index, agent("qipc_descriptor"), "localhost", 0, candidate),
                      0);
        }
        uint32_t bound = 0, usage = 0;
        ASSERT_TRUE(wait_for([&] {
            qipc_proxy_bound_ports(&bound, &usage);
            return bound != 0 || count_messages_with("Failed to open ZEBLO forwarding socket") > refusals;
        })) << all_messages();
        if (bound == candidate) {
            zeblo = candidate;
        } else {
            // The failure may have ended the run already (the stop then
            // finds nothing to stop).
            (void)qipc_proxy_stop(core_->cadi_core_index, "port taken");
            ASSERT_TRUE(wait_for([] { return qipc_proxy_idle(); }));
        }
    }
    ASSERT_NE(zeblo, 0);

    // The worker's messages reach the user through the main thread.
    ASSERT_TRUE(wait_message("Probe Run Mode Communication Channel Established.")) << all_messages();
    EXPECT_TRUE(has_message("Target Descriptor Address 0x" + hex(agent("qipc_descriptor")) + "p"));
    EXPECT_TRUE(has_message("    interrupt livemem 0x" + number("%08llx", agent("agent_doorbell")) + "=1"));
    ASSERT_TRUE(wait_for([&] { return read32(agent("agent_announces")) >= 1; }));
    EXPECT_EQ(read_text(agent("agent_announce")), "localhost:" + std::to_string(zeblo));

    // A datagram reaches the agent with its sender; the agent's answer
    // comes back to that sender.
    int udp = os_socket_open(false);
    ASSERT_EQ(os_socket_bind(udp, kLoopback, 0), 0);
    uint16_t sender = static_cast<uint16_t>(os_socket_port(udp));
    ASSERT_EQ(os_datagram_send(udp, "ping", 4, kLoopback, zeblo), 4);
    ASSERT_TRUE(wait_for([&] { return read32(agent("agent_datagrams")) >= 1; }));
    EXPECT_EQ(read_text(agent("agent_datagram")), "ping");
    EXPECT_EQ(read32(agent("agent_datagram_address")), kLoopback);
    EXPECT_EQ(read32(agent("agent_datagram_port")), sender);
    ASSERT_EQ(os_wait_readable(udp, 10000), 1);
    char echo[64] = {};
    uint32_t from = 0;
    uint16_t from_port = 0;
    int64_t n = os_datagram_receive(udp, echo, sizeof echo - 1, &from, &from_port);
    EXPECT_EQ(std::string(echo, n > 0 ? static_cast<size_t>(n) : 0), "echo:ping");
    EXPECT_EQ(from_port, zeblo);
    os_close(udp);

    // A tool on the UsageScope port: the agent sees state 1 and its data
    // reaches the tool; when the tool goes the agent sees state 0.
    uint32_t zeblo_bound = 0, usage = 0;
    ASSERT_TRUE(wait_for([&] {
        qipc_proxy_bound_ports(&zeblo_bound, &usage);
        return usage != 0;
    }));
    EXPECT_EQ(zeblo_bound, zeblo);
    int tool = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(usage));
    ASSERT_GE(tool, 0);
    ASSERT_TRUE(wait_for([&] { return read32(agent("agent_us_state")) == 1; }));
    std::string data;
    while (data.size() < 10 && os_wait_readable(tool, 10000) == 1) {
        char buffer[32];
        int64_t got = os_recv(tool, buffer, sizeof buffer);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(data, "usage-data");
    // One tool at a time: a second one waits unaccepted, also after the
    // first has gone, until the agent asks for the listener again.
    uint32_t states = read32(agent("agent_us_states"));
    int second = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(usage));
    ASSERT_GE(second, 0);
    os_sleep_ms(100);
    EXPECT_EQ(read32(agent("agent_us_states")), states);
    os_close(tool);
    // The agent writes the state before it counts it: the count is waited
    // for, then given a while in which a second tool's state would come.
    EXPECT_TRUE(wait_for([&] { return read32(agent("agent_us_state")) == 0; }));
    EXPECT_TRUE(wait_for([&] { return read32(agent("agent_us_states")) >= states + 1; }));
    os_sleep_ms(100);
    EXPECT_EQ(read32(agent("agent_us_states")), states + 1) << "only the first tool's end";
    os_close(second);

    // The host's messages woke the agent through its livemem command, which
    // the agent clears.
    EXPECT_GE(read32(agent("agent_doorbells")), 1u);

    // The descriptor turns into the placeholder: the proxy drops the
    // channel and waits; the agent's descriptor back, the channel comes up
    // again and the clients are told again.
    const std::string established = "Probe Run Mode Communication Channel Established.";
    const size_t up = count_message(established);
    std::vector<uint8_t> published = read(agent("qipc_descriptor"), QIPC_DESCRIPTOR_BYTES);
    std::vector<uint8_t> placeholder(QIPC_DESCRIPTOR_BYTES);
    qipc_descriptor_placeholder(placeholder.data());
    write(agent("qipc_descriptor"), placeholder);
    ASSERT_TRUE(wait_message("Target Descriptor Changed. Restarting Proxy..."));
    EXPECT_TRUE(wait_for([] { return qipc_proxy_running_state() == QIPCTP_CONNECTING; }));
    EXPECT_EQ(count_message(established), up);
    write(agent("qipc_descriptor"), published);
    EXPECT_TRUE(wait_for([&] { return count_message(established) == up + 1; }));
    EXPECT_TRUE(wait_for([&] { return read32(agent("agent_announces")) >= 2; })) << "ZEBLO was told again";

    EXPECT_EQ(qipc_proxy_stop(core_->cadi_core_index, "test end"), 0);
    ASSERT_TRUE(wait_for([] { return qipc_proxy_idle(); }));
    EXPECT_TRUE(has_message("Probe Run Mode Proxy stopping due to test end."));
    uint32_t after_zeblo = 0, after_usage = 0;
    qipc_proxy_bound_ports(&after_zeblo, &after_usage);
    EXPECT_EQ(after_usage, 0u);
}

// A descriptor image: magic, version, windows and check value.
std::vector<uint8_t> descriptor(const char* magic, uint32_t version, uint64_t read, uint32_t read_size, uint64_t write,
                                uint32_t write_size, bool good_check) {
    std::vector<uint8_t> d(QIPC_DESCRIPTOR_BYTES, 0);
    std::memcpy(d.data(), magic, 4);
    qipc_put_be32(&d[QIPC_DESC_VERSION], version);
    qipc_put_be32(&d[QIPC_DESC_READ_ADDRESS], static_cast<uint32_t>(read >> 32));
    qipc_put_be32(&d[QIPC_DESC_READ_ADDRESS + 4], static_cast<uint32_t>(read));
    qipc_put_be32(&d[QIPC_DESC_WRITE_ADDRESS], static_cast<uint32_t>(write >> 32));
    qipc_put_be32(&d[QIPC_DESC_WRITE_ADDRESS + 4], static_cast<uint32_t>(write));
    qipc_put_be32(&d[QIPC_DESC_READ_SIZE], read_size);
    qipc_put_be32(&d[QIPC_DESC_WRITE_SIZE], write_size);
    qipc_put_be32(&d[QIPC_DESC_CHECK], qipc_descriptor_check(d.data()) + (good_check ? 0 : 1));
    return d;
}

TEST_F(QipcProxyTest, DescriptorsDecideBetweenWaitingConnectingAndExiting) {
    const char kNoChannel[] = "\x95\xb6\xaf\xbc";
    enum Outcome { Waits, Connects, Exits };
    struct Row {
        int line;
        std::vector<uint8_t> bytes;
        Outcome outcome;
    };
    // Waiting rows first: they look for the absence of a message.
    const Row rows[] = {
        {__LINE__, descriptor("jIPC", 2, kRings, 1024, kRings + 1024, 1024, false), Waits},  // bad check value
        {__LINE__, descriptor("bDBG", 2, 0, 0, 0, 0, true), Waits},                         // the placeholder
        {__LINE__, descriptor("jIPC", 2, 0, 1024, 0, 1024, true), Waits},                   // both windows 0
        {__LINE__, descriptor("jIPC", 2, kRings, 1024, 0, 1024, true), Waits},              // one window 0
        {__LINE__, descriptor("jIPC", 2, kRings, 100, kRings + 1024, 1024, true), Waits},   // size not whole blocks
        {__LINE__, descriptor("jIPC", 2, kRings, 128, kRings + 1024, 1024, true), Waits},   // too small a ring
        {__LINE__, descriptor("jIPC", 2, ~0ull - 63, 1024, kRings, 1024, true), Waits},     // wraps
        {__LINE__, descriptor("jIPC", 5, kRings, 1024, kRings + 1024, 1024, true), Connects},  // taken as 2
        {__LINE__, descriptor("jIPC", 1, kRings, 1024, kRings + 1024, 1024, true), Connects},
        {__LINE__, descriptor(kNoChannel, 2, 0, 0, 0, 0, true), Exits},
    };
    uint16_t zeblo = free_udp_port();
    const std::string address = "Target Descriptor Address 0x" + hex(kDescriptor) + "p";
    const std::string connecting = "Connecting to QipcTarget:";
    const std::string exiting = "Probe Run Mode Proxy exiting because target does not support QipcTarget.";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        size_t starts = count_message(address), connects = count_message(connecting);
        write(kDescriptor, row.bytes);
        ASSERT_EQ(qipc_proxy_start(core_->cadi_core_index, kDescriptor, "localhost", 0, zeblo), 0);
        ASSERT_TRUE(wait_for([&] { return count_message(address) > starts; }));
        if (row.outcome == Exits) {
            EXPECT_TRUE(wait_message(exiting));
            EXPECT_TRUE(wait_for([] { return qipc_proxy_idle(); }));
            continue;
        }
        if (row.outcome == Connects) {
            EXPECT_TRUE(wait_for([&] { return count_message(connecting) > connects; }));
        } else {
            // Two descriptor polls later it still waits.
            os_sleep_ms(600);
            cadi_flush_messages();
            EXPECT_EQ(count_message(connecting), connects);
            EXPECT_EQ(qipc_proxy_running_state(), uint32_t{QIPCTP_CONNECTING});
        }
        EXPECT_EQ(qipc_proxy_stop(core_->cadi_core_index, "next row"), 0);
        EXPECT_TRUE(wait_for([] { return qipc_proxy_idle(); }));
    }
}

TEST_F(QipcProxyTest, AUsageScopePortInUseIsNamedOnTheTerminalToo) {
    // Another program holds the port: once the agent asks for the
    // UsageScope stream the run fails, and the terminal gets the reason
    // after the fixed line.
    const ElfImage& image = simbridge_test::qipc_agent_program();
    ASSERT_TRUE(target_.load(core_, image));
    const int holder = os_tcp_listen("127.0.0.1", 0, 1);
    ASSERT_GE(holder, 0);
    const std::string taken = std::to_string(os_socket_port(holder));
    qipc_proxy_set_usagescope_port(static_cast<uint32_t>(os_socket_port(holder)));
    std::string errors;
    {
        CaptureStderr capture;
        g_simbridge.zeblo_port = free_udp_port();
        dbprocess process{};
        process.pid = 1;
        on_qipc_target_symbol(&process, agent("qipc_descriptor"));
        simbridge_test::write_reg(core_, "pc", image.symbol("_start"));
        ASSERT_EQ(core_->target_run(0), dberr_none);
        EXPECT_TRUE(wait_message("Failed to open UsageScope forwarding socket: errno=98")) << all_messages();
        EXPECT_TRUE(wait_for([] { return qipc_proxy_idle(); }));
        errors = capture.text();
    }
    EXPECT_EQ(errors, "Error running QIPC Target Proxy\nError binding socket to " + taken +
                          "/tcp (bind: Address already in use).\n")
        << all_messages();
    os_close(holder);
}

TEST_F(QipcProxyTest, TwoQuickStartsRunOnlyTheSecond) {
    const uint64_t first = kDescriptor, second = kDescriptor + 0x400, third = kDescriptor + 0x800;
    ASSERT_EQ(qipc_proxy_start(core_->cadi_core_index, first, "localhost", 1, 0), 0);
    ASSERT_TRUE(wait_message("Target Descriptor Address 0x" + hex(first) + "p"));
    EXPECT_EQ(read(first, 4), (std::vector<uint8_t>{'b', 'D', 'B', 'G'})) << "the start wrote the placeholder";
    // The running proxy sleeps between its descriptor polls: both starts
    // land before it sees its stop, so the second one replaces the first.
    ASSERT_EQ(qipc_proxy_start(core_->cadi_core_index, second, "localhost", 1, 0), 0);
    ASSERT_EQ(qipc_proxy_start(core_->cadi_core_index, third, "localhost", 1, 0), 0);
    ASSERT_TRUE(wait_message("Target Descriptor Address 0x" + hex(third) + "p"));
    EXPECT_TRUE(has_message("Probe Run Mode Proxy stopping due to user request."));
    EXPECT_FALSE(has_message("Target Descriptor Address 0x" + hex(second) + "p"));

    // A stop for a core without a proxy is refused.
    EXPECT_EQ(qipc_proxy_stop(core_->cadi_core_index + 1, "nothing"), 1);
}

// Each download of a program with the section starts the proxy again
// through the hook, while the worker of the previous start is still
// reading target memory in the proxy's space.
TEST_F(QipcProxyTest, EachDownloadRestartsTheProxyThroughTheHook) {
    dbprocess process{};
    process.pid = 1;
    for (const uint64_t at : {kDescriptor, kDescriptor + 0x400, kDescriptor + 0x800}) {
        SCOPED_TRACE(hex(at));
        on_qipc_target_symbol(&process, at);
        EXPECT_EQ(read(at, 4), (std::vector<uint8_t>{'b', 'D', 'B', 'G'})) << "the start wrote the placeholder";
        ASSERT_TRUE(wait_message("Target Descriptor Address 0x" + hex(at) + "p"));
        // The worker polls the placeholder meanwhile.
        os_sleep_ms(50);
    }
    EXPECT_EQ(g_simbridge.proxy_space, 1u);
    EXPECT_FALSE(has_message("Failed to translate .qipctarget address."));
}

TEST_F(QipcProxyTest, ADisconnectStopsTheProxyBeforeTheLinkCloses) {
    ASSERT_EQ(qipc_proxy_start(core_->cadi_core_index, kDescriptor, "localhost", 1, 0), 0);
    ASSERT_TRUE(wait_message("Target Descriptor Address 0x" + hex(kDescriptor) + "p"));
    core_ = nullptr;
    target_.stop();
    EXPECT_TRUE(qipc_proxy_idle());
    EXPECT_FALSE(cadi_link_failed()) << "the worker never used the closed link";
}

TEST_F(QipcProxyTest, LivememWritesAndClears) {
    const uint64_t at = kDescriptor + 0x10;
    std::string text = "livemem 0x" + hex(at) + "=0x12345678";
    char* list[2] = {text.data(), nullptr};
    EXPECT_EQ(qipc_livemem_command(core_->cadi_core_index, list), 0);
    EXPECT_EQ(read32(at), 0x12345678u);
    std::string clear = "livemem 0x" + hex(at);
    list[0] = clear.data();
    EXPECT_EQ(qipc_livemem_command(core_->cadi_core_index, list), 0);
    EXPECT_EQ(read32(at), 0u);

    struct Row {
        int line;
        std::string command;
        int32_t result;
        uint32_t value;
    };
    const Row rows[] = {
        {__LINE__, "livemem " + std::to_string(at) + "=17", 0, 17},     // decimal
        {__LINE__, "livemem 0" + number("%llo", at) + "=017", 0, 15},    // octal
        {__LINE__, "livemem 0x" + hex(at) + ":0x10", 0, 0x10},          // any separator
        {__LINE__, "livemem 0x" + hex(at) + "=5x", 1, 0x10},            // a character after the value
        {__LINE__, "livemem 0x" + hex(at) + "=0x100000000", 1, 0x10},   // too large a value
        {__LINE__, "poke 0x" + hex(at) + "=1", 1, 0x10},
        {__LINE__, "livemem =1", 1, 0x10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::string command = row.command;
        list[0] = command.data();
        EXPECT_EQ(qipc_livemem_command(core_->cadi_core_index, list), row.result);
        EXPECT_EQ(read32(at), row.value);
    }
    char* empty[1] = {nullptr};
    EXPECT_EQ(qipc_livemem_command(core_->cadi_core_index, empty), 0);
}

}  // namespace
