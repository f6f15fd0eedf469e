// The server core reaching the host link through its neighbours.
#include <gtest/gtest.h>

#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/tcs_hostlink_neighbours.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

TEST(HostLinkNeighbours, TheCoreSeesTheLinkItself) {
    tcs_hostlink_neighbours neighbours;
    dbserv_set_neighbours(&neighbours);
    dbserv_neighbours& env = dbserv_env();
    auto* link = new TCS_HostLink("frontend", 4000);
    tcs_host_link = link;
    EXPECT_EQ(env.host_endpoint(link), link);
    EXPECT_FALSE(env.host_abort_requested(link));
    link->setAbortRequested(true);
    EXPECT_TRUE(env.host_abort_requested(link));
    EXPECT_EQ(env.core_status_poller(link), nullptr);  // none before the link connects
    EXPECT_FALSE(env.front_end_supports_async_status(link));
    env.enable_async_status(link);
    EXPECT_TRUE(link->asyncStatusEnabled());
    EXPECT_TRUE(tcs_push_mode);
    tcs_push_mode = false;  // process-wide: leave it as other tests expect it
    link->release();
    tcs_host_link = nullptr;
    dbserv_set_neighbours(nullptr);
}

}  // namespace
