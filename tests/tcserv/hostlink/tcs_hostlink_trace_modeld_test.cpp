// The front end's trace lookup on the model daemon's cores: they offer no
// trace, so the lookup fails quietly before any trace session or
// trace-server connection exists.
#include <gtest/gtest.h>

#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"
#include "server_link_fixture.h"

namespace {

int g_connects = 0;

// Takes the place of the real trace-server connector. It records the attempt and returns false, so
// no connection is made even if the lookup gets this far.
bool count_connect(TraceServ1_dbserver_Impl*, const char*, const char*) {
    ++g_connects;
    return false;
}

class TraceLookupModeldTest : public ServerLinkFixture {
protected:
    void SetUp() override {
        g_connects = 0;
        trace_serv_connector = {count_connect, nullptr};
    }
    void TearDown() override {
        // The base class shuts down first, so the counting connector stays in place until the
        // server has stopped.
        ServerLinkFixture::TearDown();
        trace_serv_connector = {};
    }
};

TEST_F(TraceLookupModeldTest, TraceFindServiceAnswersZeroAndPrintsNothing) {
    ASSERT_TRUE(startServer());
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        SigValue reply = call("TraceFindService", fe_fields({sig_int("pid", pid), fe_thread(pid), sig_int("id", 5),
                                                             sig_text("arg", ""), sig_int("use_cwd", 1),
                                                             sig_text("korva_cwd", "/tmp")}));
        EXPECT_EQ(reply.numberAt("result", 9), 0u);
    }
    bool quiet = false;
    // The trace state belongs to the server, so it is inspected there and the result is brought
    // back in quiet, which starts false so that a check that never ran cannot pass.
    ASSERT_TRUE(onServer([&] { quiet = TraceSession_Count() == 0 && TraceServ_Service() == nullptr; }));
    EXPECT_TRUE(quiet);
    EXPECT_EQ(g_connects, 0);
    // Goes through all messages the front end has received, not just those since the last lookup,
    // so both pids are covered.
    for (const FrontEndPeer::Seen& seen : fe.serverMessages()) {
        EXPECT_NE(seen.name, "UserMessage");
        EXPECT_NE(seen.name, "CommandResponse");
    }
}

}  // namespace
