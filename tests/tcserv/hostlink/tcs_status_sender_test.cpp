// The request layer's status sender and 64-bit memory hooks installed in
// the host link: a core's status reaches fe-sim over loopback as one
// StatusChangedEvent, asynchronous status is recorded on the core instead,
// and the link's 64-bit hooks reach the core's 64-bit memory access.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv_wiring.h"
#include "fake_ports.h"
#include "fe_fixture.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// A core with 64-bit memory access over its byte array; remembers the
// last 64-bit read.
class WideCpu : public FakeCpu {
public:
    uint64_t last_read64 = 0;
    dberr target_memory_read64(int32_t, uint64_t address, uint32_t count, uint32_t width,
                                 uint8_t* buffer) override {
        last_read64 = address;
        const uint64_t bytes = static_cast<uint64_t>(count) * width;
        if (address + bytes > memory.size()) return dberr_failure;
        std::memcpy(buffer, memory.data() + address, bytes);
        return dberr_none;
    }
};

class WideServer : public FakeServer {
public:
    dbcpu* create_cpu(const char*) override { return new WideCpu; }
};

// The front end's CheckStatus (pid 0) is answered for core 1 through the
// poller, as the server's handler does.
class CoreOneLink : public TCS_HostLink {
public:
    using TCS_HostLink::TCS_HostLink;
    void msg_CheckStatus(uint32_t, TCS_ID, uint32_t* result, TCS_XTRA* xtra, U32_ARRAY*) override {
        getPoller()->reportStatus(1, xtra);
        *result = static_cast<uint32_t>(xtra->which);
    }
};

// One core (pid 1) of a fake server; the host link answers the core's
// questions about it.
class StatusSenderTest : public FrontEndFixture {
protected:
    StatusSenderTest() {
        server.name = "sim";
        server.cpu_names = {"a"};
        EXPECT_EQ(server.connect_target(), dberr_none);
        g_dbserv = &server;
        wiring.install();
        FindCoreByPid(1)->set_register_lists(new dbreg("pc", 15, 4, 0), nullptr);
        tcs_host_link_negotiate_ms = 5000;
        tcs_host_link_wait_ms = 5000;
        tcs_push_mode = false;
    }
    ~StatusSenderTest() override {
        stopFrontEnd();
        if (link) link->release();
        tcs_host_link = nullptr;
        target_connection = nullptr;
        tcs_announced_ids.clear();
        env.fake.install();
        g_dbserv = nullptr;
    }

    WideCpu& core() { return *static_cast<WideCpu*>(FindCoreByPid(1)); }
    std::string checkRunningCoreTwice();

    ScopedPorts env;
    dbserv_wiring wiring;
    WideServer server;
    CoreOneLink* link = nullptr;
};

// fe-sim asks for the status of running core 1 twice and quits; the
// link's status sender is the request layer's. What fe-sim printed.
std::string StatusSenderTest::checkRunningCoreTwice() {
    core().halted = 0;
    SetProcessStatus(core().process, StatRunning);
    const int32_t port = startFrontEnd("status\nstatus\nquit");
    EXPECT_GT(port, 0);
    link = new CoreOneLink("localhost", port);
    tcs_host_link = link;
    link->setPollCoreZero(false);
    link->setStatusSender(StatusSender);
    EXPECT_EQ(link->run(false), 0);
    thread.join();
    return frontEndOutput();
}

TEST_F(StatusSenderTest, RunningCoreReachesTheFrontEndAsOneStatusEventThroughTheSender) {
    const std::string out = checkRunningCoreTwice();
    EXPECT_EQ(count(out, "<- StatusChangedEvent"), 1) << out;
    EXPECT_NE(out.find("<- StatusChangedEvent pid:1 cacheValue:1 xtra:{which:0 "), std::string::npos) << out;
    EXPECT_NE(out.find("statuses:{count:1 data:[{tcs_id:(1, Thread) cacheValue:1 xtra:{which:0 "), std::string::npos)
        << out;
    // Status goes out synchronously: nothing is recorded on the core.
    EXPECT_EQ(core().name2(), nullptr);
}

TEST_F(StatusSenderTest, AsynchronousStatusGoesToTheCoreInsteadOfAnEvent) {
    server.async_status = true;
    const std::string out = checkRunningCoreTwice();
    EXPECT_EQ(count(out, "<- StatusChangedEvent"), 0) << out;
    ASSERT_NE(core().name2(), nullptr);
    EXPECT_NE(std::string(core().name2()).find("Running"), std::string::npos) << core().name2();
}

TEST_F(StatusSenderTest, AsynchronousStatusIsRecordedOnTheCoreAndNumbered) {
    server.async_status = true;
    // The numbers are the front end's: its link numbers them from 1.
    link = new CoreOneLink("localhost", 1);  // never connected
    tcs_host_link = link;
    TCS_XTRA xtra{};
    tcs_xtra_init(&xtra);
    xtra.which = StatExited;
    xtra.data.exit_status = 3;
    StatusSender(1, 1, xtra, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr});
    ASSERT_NE(core().name2(), nullptr);
    const std::string first = core().name2();
    EXPECT_NE(first.find("Exited"), std::string::npos) << first;
    EXPECT_NE(first.find("serial=1)"), std::string::npos) << first;
    StatusSender(1, 1, xtra, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr});
    EXPECT_NE(first, core().name2());  // a new serial number
    // A disabled core's status is not recorded.
    core().disabled = true;
    xtra.which = StatHalted;
    const std::string before = core().name2();
    StatusSender(1, 1, xtra, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr});
    EXPECT_EQ(before, core().name2());
    core().disabled = false;
}

TEST_F(StatusSenderTest, StatusChangeTakesTheLinksPathOnlyWhileAsynchronous) {
    link = new CoreOneLink("localhost", 1);  // never connected: the sender needs no transport
    tcs_host_link = link;
    link->setStatusSender(StatusSender);
    SendStatusChange(1, StatHalted);
    EXPECT_EQ(core().name2(), nullptr);
    server.async_status = true;
    SendStatusChange(1, StatHalted);
    ASSERT_NE(core().name2(), nullptr);
    EXPECT_NE(std::string(core().name2()).find("Halted"), std::string::npos) << core().name2();
}

TEST_F(StatusSenderTest, WideMemoryHooksReachTheCoresSixtyFourBitAccess) {
    dbhook_ReadBlockWide = nullptr;
    dbserv_host().install_memory_hooks(false, true);
    EXPECT_EQ(dbhook_ReadBlockWide, nullptr);
    EXPECT_EQ(dbhook_ReadBlockWideErr, nullptr);
    EXPECT_EQ(dbhook_ReadMemoryErr, ReadMemoryErrHook);
    EXPECT_EQ(dbhook_WriteMemoryErr, WriteMemoryErrHook);
    EXPECT_EQ(dbhook_ReadBlockErr, ReadBlockErrHook);
    EXPECT_EQ(dbhook_WriteBlockErr, WriteBlockErrHook);
    dbserv_host().install_memory_hooks(true, true);
    EXPECT_EQ(dbhook_ReadMemoryWide, ReadMemory64Hook);
    EXPECT_EQ(dbhook_WriteMemoryWide, WriteMemory64Hook);
    EXPECT_EQ(dbhook_ReadBlockWide, ReadBlock64Hook);
    EXPECT_EQ(dbhook_WriteBlockWide, WriteBlock64Hook);
    EXPECT_EQ(dbhook_ReadMemoryWideErr, ReadMemory64ErrHook);
    EXPECT_EQ(dbhook_WriteMemoryWideErr, WriteMemory64ErrHook);
    EXPECT_EQ(dbhook_ReadBlockWideErr, ReadBlock64ErrHook);
    EXPECT_EQ(dbhook_WriteBlockWideErr, WriteBlock64ErrHook);
    core().byte_order = server.host_byte_order;
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(core().memory.data() + 0x200, bytes, sizeof(bytes));
    uint8_t buffer[8] = {};
    ASSERT_EQ(dbhook_ReadBlockWide(1, 0, 0x200, 2, 4, buffer), dbreq_result::success);
    EXPECT_EQ(core().last_read64, 0x200u);
    EXPECT_EQ(std::memcmp(buffer, bytes, sizeof(bytes)), 0);
    // A core of another pid is refused.
    EXPECT_EQ(dbhook_ReadBlockWide(7, 0, 0x200, 2, 4, buffer), dbreq_result::failure);
    dbhook_ReadMemoryWide = nullptr;
    dbhook_ReadMemoryErr = nullptr;
    dbhook_ReadMemoryWideErr = nullptr;
    dbhook_WriteMemoryWide = nullptr;
    dbhook_WriteMemoryErr = nullptr;
    dbhook_WriteMemoryWideErr = nullptr;
    dbhook_ReadBlockWide = nullptr;
    dbhook_ReadBlockErr = nullptr;
    dbhook_ReadBlockWideErr = nullptr;
    dbhook_WriteBlockWide = nullptr;
    dbhook_WriteBlockErr = nullptr;
    dbhook_WriteBlockWideErr = nullptr;
}

}  // namespace
