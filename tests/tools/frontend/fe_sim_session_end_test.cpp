// How fe-sim's session with a DBServ1 target ends: a connection that
// fails or is refused, a silent or closed server, and a background load
// whose answer never comes. Every wait is bounded.
#include "fe_sim_link_fixture.h"

namespace {

using namespace fe_sim_test;

TEST_F(FeSimLink, ConnectionErrorsFailTheConnectCommand) {
    start("connect; quit", FeOptions{}, [](FakeTarget* t) { t->connectError = "model daemon unreachable"; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(contains(output(), "connect: result 1, errors: model daemon unreachable\n")) << output();
}

TEST_F(FeSimLink, AConnectAnsweredWithFailureFailsTheSession) {
    start("connect; quit", FeOptions{}, [](FakeTarget* t) { t->connectResult = 0; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(contains(output(), "connect: result 0\n")) << output();
}

TEST_F(FeSimLink, ASilentServerEndsTheSessionWithAClearMessage) {
    FeOptions options;
    options.timeoutMs = 300;
    start("status; quit", options);
    // The target never services its connection again.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(exitCode, 2);
    // The target may still answer the first request while it finishes negotiating.
    EXPECT_TRUE(contains(errors(), " within 300 ms: the server is silent\n")) << errors();
    EXPECT_FALSE(contains(output(), "\nquit\n")) << output();
}

// A load sent with "&" lets the session go on; its answer is told as soon
// as it has come, before the answer of the next request, and await then
// has nothing left to wait for. Without an answer, await ends the session.
TEST_F(FeSimLink, ABackgroundLoadIsToldWhenItsAnswerComesOrEndsTheSessionAtAwait) {
    start("load none.elf &; status; await; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    const size_t sent = out.find("load: sent, going on\n");
    const size_t told = out.find("load: result 0, pid 0", sent);
    const size_t status = out.find("halted at 0x8000\n", sent);
    ASSERT_NE(sent, std::string::npos) << out;
    ASSERT_NE(told, std::string::npos) << out;
    EXPECT_LT(told, status) << out;
    EXPECT_TRUE(contains(out, "> await\nawait: no load in the background\n")) << out;
    const size_t first = out.size();
    TearDown();
    target = nullptr;
    transport = nullptr;
    done = false;
    exitCode = -1;

    FeOptions options;
    options.timeoutMs = 300;
    // The load goes out once the target has negotiated: the target serves
    // its connection while it negotiates, and never again after.
    start("sleep 500; load none.elf &; await; quit", options);
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    out = output().substr(first);
    EXPECT_EQ(exitCode, 2) << out;
    EXPECT_TRUE(contains(out, "no answer to the background load within 300 ms\n")) << out;
    EXPECT_FALSE(contains(out, "\nquit\n")) << out;
}

TEST_F(FeSimLink, AClosedConnectionEndsTheSession) {
    FeOptions options;
    options.timeoutMs = 3000;
    start("status; quit", options);
    target->setTransport(nullptr, 0, 0, 0);
    transport->release();
    transport = nullptr;
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(exitCode, 2);
    EXPECT_EQ(errors().rfind("fe-sim: the server closed the connection", 0), 0u) << errors();
}

}  // namespace
