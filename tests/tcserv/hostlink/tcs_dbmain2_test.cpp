// The live link's handlers that reach into the server object.
#include <gtest/gtest.h>

#include "dbserv/dbcore/dbserv_startup.h"
#include "tcserv/hostlink/tcs_dbmain2.h"

namespace {

// Creates no cpu for any name, yet reports a successful connect, so the handlers run against a
// server that has no cores.
class ServerWithoutTarget : public dbserv {
public:
    dbcpu* create_cpu(const char*) override { return nullptr; }
    dberr connect_target() override { return dberr_none; }
};

class Dbmain2 : public ::testing::Test {
public:
    void SetUp() override {
        link = new TCS_dbmain2("localhost", 1);
        // The handlers find the server through this global. It points at a member of the fixture,
        // so TearDown clears it before that member is destroyed.
        g_dbserv = &server;
    }
    void TearDown() override {
        g_dbserv = nullptr;
        link->release();
    }
    ServerWithoutTarget server;
    TCS_dbmain2* link = nullptr;
};

TEST_F(Dbmain2, SetupScriptMarksTheServerBusy) {
    link->msg_BeginSetupScript(TCS_ID_INVALID);
    EXPECT_TRUE(server.busy);
    link->msg_EndSetupScript(TCS_ID_INVALID);
    EXPECT_FALSE(server.busy);
}

TEST_F(Dbmain2, AtomicWriteBracketWithoutACore) {
    // No core for the pid: no bracket opens, none is left open.
    uint32_t result = 9;
    // result starts at 9, so the 0 checked next must have been written by this call.
    link->msg_BeginAtomicRegisterWrite(1, TCS_ID_INVALID, 0, 4, &result);
    EXPECT_EQ(result, 0u);
    link->msg_EndAtomicRegisterWrite(1, TCS_ID_INVALID, 0, 4, &result);
    EXPECT_EQ(result, 0u);
    // Only this flag differs between the two End calls, so it alone turns the answer from 0 to 1.
    server.atomic_register_writes = false;
    link->msg_EndAtomicRegisterWrite(1, TCS_ID_INVALID, 0, 4, &result);
    EXPECT_EQ(result, 1u);
}

}  // namespace
