// The server core reaching the host link through the program's wiring.
#include <gtest/gtest.h>

#include "dbserv_wiring.h"
#include "fake_ports.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

TEST(DbservWiring, TheCoreSeesTheLinkItself) {
    dbserv_wiring wiring;
    wiring.install();
    dbserv_host_port& host = dbserv_host();
    auto* link = new TCS_HostLink("frontend", 4000);
    tcs_host_link = link;
    EXPECT_EQ(host.host_endpoint(), link);
    EXPECT_EQ(host.front_end_told_record(), &link->frontEndTold());
    EXPECT_FALSE(host.host_abort_requested());
    link->setAbortRequested(true);
    EXPECT_TRUE(host.host_abort_requested());
    EXPECT_FALSE(host.has_status_poller());  // none before the link connects
    EXPECT_FALSE(host.front_end_supports_async_status());
    host.enable_async_status();
    EXPECT_TRUE(link->asyncStatusEnabled());
    EXPECT_TRUE(tcs_push_mode);
    tcs_push_mode = false;  // process-wide: leave it as other tests expect it
    link->release();
    tcs_host_link = nullptr;
    InstallRefusingPorts();
}

// Without a link the core's questions answer no and its reports go
// nowhere: the core asks the port, never the link's own variable.
TEST(DbservWiring, WithoutALinkTheCoreIsToldThereIsNoFrontEnd) {
    dbserv_wiring wiring;
    wiring.install();
    dbserv_host_port& host = dbserv_host();
    ASSERT_EQ(tcs_host_link, nullptr);
    EXPECT_EQ(host.host_endpoint(), nullptr);
    EXPECT_EQ(host.front_end_told_record(), nullptr);
    struct Row {
        int line;
        bool (dbserv_host_port::*question)();
    };
    const Row rows[] = {
        {__LINE__, &dbserv_host_port::host_abort_requested},
        {__LINE__, &dbserv_host_port::has_status_poller},
        {__LINE__, &dbserv_host_port::front_end_supports_async_status},
        {__LINE__, &dbserv_host_port::front_end_explicit_download},
        {__LINE__, &dbserv_host_port::front_end_supports_rmp_info},
        {__LINE__, &dbserv_host_port::front_end_supports_run_control_groups},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_FALSE((host.*row.question)());
    }
    TCS_XTRA xtra{};
    host.send_host_status(1, xtra);
    host.poll_core_status(1, true, true);
    host.enable_async_status();
    EXPECT_FALSE(tcs_push_mode);
    InstallRefusingPorts();
}

}  // namespace
