// Shared-library services: which names load from where, the library's
// entry points and their failures, and a negotiation over the in-process
// transport pair with the test playing the library's side.
#include "services/servicerouter_proxy/SharedObjectConnection.h"

#include <gtest/gtest.h>

#include <string>

#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/mini_router.h"
#include "services/servicerouter_proxy/sr_test_service.h"
#include "services/servicerouter_proxy/sr_test_support.h"
#include "shared/stp_transport/probe_endpoint.h"
#include "shared/gen_memory.h"
#include "shared/gen_shlib.h"
#include "shared/stp_transport/STPStatus.h"
#include "shared/stp_transport/STPTransport.h"
#include "tcserv/message_recorder.h"

namespace {

// Set by the build. The first check below holds it against the directory that the code under test
// works out for itself.
const std::string kPluginDir = SR_TEST_PLUGIN_DIR;

// Takes over a string allocated with the gen_ functions and frees it. Null becomes "", which is
// how a refused path appears in the comparisons.
std::string taken_text(char* s) {
    std::string out = s ? s : "";
    gen_free(s);
    return out;
}

// A name may carry ".so", ".dll" or no ending, and all three lead to the same ".so" file. Anything
// with a slash or backslash, "..", an empty name and null are refused, so a name cannot lead out
// of the plug-in directory.
TEST(SharedServicePath, PlainNamesOnlyFromThePluginDirectory) {
    EXPECT_EQ(taken_text(sharedServiceDirectory()), kPluginDir);
    struct Row {
        int line;
        const char* name;
        const char* file;  // null: refused
    };
    const Row rows[] = {
        {__LINE__, "sr_test_service", "sr_test_service.so"},
        {__LINE__, "sr_test_service.so", "sr_test_service.so"},
        {__LINE__, "sr_test_service.dll", "sr_test_service.so"},
        {__LINE__, "", nullptr},
        {__LINE__, nullptr, nullptr},
        {__LINE__, "/usr/lib/x86_64-linux-gnu/libc.so.6", nullptr},
        {__LINE__, "../sr_test_service", nullptr},
        {__LINE__, "plugins/sr_test_service", nullptr},
        {__LINE__, "a\\b", nullptr},
        {__LINE__, "..", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Starts as null because both outcomes are checked: a refusal must set a reason, and an
        // accepted name must leave it alone.
        const char* why = nullptr;
        const std::string path = taken_text(sharedServicePath(row.name, &why));
        if (row.file) {
            EXPECT_EQ(path, kPluginDir + "/" + row.file);
            EXPECT_EQ(why, nullptr);
        } else {
            EXPECT_EQ(path, "");
            EXPECT_NE(why, nullptr);
        }
    }
}

// ---- The library's side, played by the test ----

struct LibrarySide {
    // The transport and the endpoint are owned here and released by reset(), not by side_shutdown.
    STPTransport* transport = nullptr;
    TestSpecEndpoint* endpoint = nullptr;
    STPPollFn clientPoll = nullptr;
    int32_t clientPollId = 0;
    int32_t (*driver)(int32_t) = nullptr;
    int32_t connectionId = 0;
    std::string serviceName;
    std::string libraryName;
    // What side_initialize answers. Tests set -1 to play a library that cannot start the service.
    int32_t handle = 7;
    bool negotiateAnswer = true;
    int shutdowns = 0;
    int32_t shutdownHandle = 0;

    // Releases what the last connection left and restores the defaults, handle 7 and a successful
    // negotiation. The pointers are null afterwards, so a second call does no harm.
    void reset() {
        if (endpoint) {
            // Detached first, so that the endpoint no longer refers to the transport when that is
            // released below.
            endpoint->setTransport(nullptr, 0, 0, 0);
            endpoint->release();
        }
        if (transport) transport->release();
        *this = LibrarySide{};
    }
};
// Global because the hooks are plain function pointers: the negotiate and shutdown hooks get no
// more than a handle, so there is nowhere else to keep the state.
LibrarySide g_side;

// The library's transport calls this to wake the client. The client's callback is known only after
// a successful initialize, hence the null check.
void notify_client(int32_t) {
    if (g_side.clientPoll) g_side.clientPoll(g_side.clientPollId);
}

// Joins the two transports crosswise: the buffer the client passes in is attached to the library's
// transport, and the library's own write buffer and poll callback go back through the out
// parameters.
int32_t side_initialize(const char* serviceName, uint8_t** storage, int32_t* length, int32_t* capacity,
                        int32_t* offset, STPPollFn poll, int32_t pollId, uint8_t*** outStorage, int32_t** outLength,
                        int32_t** outCapacity, int32_t** outOffset, STPPollFn* outPoll, int32_t* outPollId,
                        int32_t (*driver)(int32_t), int32_t connectionId, const char* libraryName) {
    g_side.serviceName = serviceName ? serviceName : "";
    g_side.libraryName = libraryName ? libraryName : "";
    g_side.driver = driver;
    g_side.connectionId = connectionId;
    // The names and the driver are already recorded, but nothing has been built and the out
    // parameters stay untouched, so there is nothing to release after this failure.
    if (g_side.handle == -1) return -1;
    g_side.clientPoll = poll;
    g_side.clientPollId = pollId;
    g_side.transport = new STPTransport();
    STPTransport::attachSharedBuffers(g_side.transport, offset, length, capacity, storage, notify_client, 0);
    g_side.transport->getWriteBuffer(outOffset, outLength, outCapacity, outStorage);
    g_side.transport->getPollCallback(outPoll, outPollId);
    g_side.endpoint = new TestSpecEndpoint(probe::kInterface);
    // The ids mirror the client's: local 2 and remote 1 here, local 1 and remote 2 on the client's
    // endpoint.
    g_side.endpoint->setTransport(g_side.transport, 2, 1, 0);
    return g_side.handle;
}

// Sends the library's half of the negotiation and then reads the client's. When told to fail it
// returns before it touches the endpoint, so the client gets no answer over the transport either.
bool side_negotiate(int32_t) {
    if (!g_side.negotiateAnswer) return false;
    STPStatus status;
    g_side.endpoint->sendNegotiate(false, nullptr, &status);
    // The client's negotiation came first, while its open sent it.
    if (status.ok()) g_side.endpoint->awaitTags(nullptr, &status);
    return status.ok();
}

// Only records the call. The test still needs the endpoint and transport afterwards, and reset()
// releases them.
void side_shutdown(int32_t handle) {
    ++g_side.shutdowns;
    g_side.shutdownHandle = handle;
}

// Loads the test library with hooks that lead to g_side and holds one unopened connection and the
// client's endpoint. Both sides run in this process and exchange data through shared buffers.
class SharedService : public ::testing::Test {
protected:
    void SetUp() override {
        g_side = LibrarySide{};
        // The library is loaded here first, so that the hooks are in place
        // when the connection loads it again (the same handle).
        SrTestServiceHooks hooks;
        hooks.initializeService = side_initialize;
        hooks.negotiate = side_negotiate;
        hooks.shutdownService = side_shutdown;
        library = load_test_service(hooks);
        ASSERT_NE(library, nullptr) << qmk_get_shared_library_error();
        endpoint = new TestSpecEndpoint(probe::kInterface);
    }
    // The order matters: deleting the connection calls shutdownService inside the library, so the
    // library must still be loaded then and is closed last.
    void TearDown() override {
        delete connection;
        connection = nullptr;
        g_side.reset();
        if (endpoint) endpoint->release();
        if (library) qmk_close_shared_library(library);
    }

    MessageRecorder messages;
    void* library = nullptr;
    TestSpecEndpoint* endpoint = nullptr;
    // Owned by the fixture. A test that deletes it early must set it to null, or TearDown deletes
    // it a second time.
    SharedObjectConnection* connection = new SharedObjectConnection();
};

TEST_F(SharedService, LoadsFromThePluginDirectoryAndNegotiates) {
    ASSERT_TRUE(connection->open("sr_test_service", "Probe.service", endpoint)) << messages.messages().size();
    EXPECT_EQ(connection->getLibraryName(), kPluginDir + "/sr_test_service.so");
    EXPECT_EQ(g_side.serviceName, "Probe.service");
    EXPECT_EQ(g_side.libraryName, connection->getLibraryName());
    EXPECT_EQ(connection->getServiceHandle(), 7);
    // An open connection can be looked up by its id, the same id that was handed to the library
    // for its driver calls.
    EXPECT_EQ(SharedObjectConnection::find(connection->getConnectionId()), connection);
    EXPECT_EQ(g_side.connectionId, connection->getConnectionId());
    EXPECT_TRUE(endpoint->isNegotiated());
    EXPECT_EQ(endpoint->getTransport(), connection->getTransport());
    EXPECT_EQ(endpoint->getLocalId(), 1);
    EXPECT_EQ(endpoint->getRemoteId(), 2);
    EXPECT_TRUE(g_side.endpoint->isNegotiated());
    // The driver answers 0, also for an id that names no connection.
    EXPECT_EQ(g_side.driver(connection->getConnectionId()), 0);
    EXPECT_EQ(g_side.driver(-5), 0);
    // Saved before the delete, to show afterwards that the id no longer finds anything.
    const int32_t id = connection->getConnectionId();
    delete connection;
    connection = nullptr;
    EXPECT_EQ(SharedObjectConnection::find(id), nullptr);
    EXPECT_EQ(g_side.shutdowns, 1);
    EXPECT_EQ(g_side.shutdownHandle, 7);
    // Deleting the connection also detaches the endpoint, which lives on in the fixture and must
    // not keep a transport that is gone.
    EXPECT_EQ(endpoint->getTransport(), nullptr);
    EXPECT_TRUE(messages.messages().empty());
}

// Goes through the steps of open() in order: the name, the load, the entry points, the handle, the
// negotiation. A failure at any of them answers false and leaves the endpoint as it was.
TEST_F(SharedService, FailuresAnswerFalseWithTheirMessage) {
    struct Row {
        int line;
        const char* library;
        int32_t handle;
        bool negotiate;
        const char* message;  // the error's start
        // 0 when no library was loaded, 1 once one was. Even a handle of -1 is followed by a
        // shutdown call.
        int shutdowns;
    };
    const Row rows[] = {
        {__LINE__, "../servicerouter_proxy/plugins/sr_test_service", 7, true,
         "Shared library service \"../servicerouter_proxy/plugins/sr_test_service\" refused", 0},
        {__LINE__, kPluginDir.c_str(), 7, true, "Shared library service", 0},
        {__LINE__, "no_such_service", 7, true, "Unable to load shared library service", 0},
        {__LINE__, "sr_test_partial", 7, true, "Failed to get pointer to driveIdle function.\n", 1},
        {__LINE__, "sr_test_service", -1, true, "Unable to get handle to shared object transport.\n", 1},
        {__LINE__, "sr_test_service", 7, false, nullptr, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Must come before the two settings below, since it puts the defaults back.
        g_side.reset();
        g_side.handle = row.handle;
        g_side.negotiateAnswer = row.negotiate;
        messages.clear();
        auto* c = new SharedObjectConnection();
        EXPECT_FALSE(c->open(row.library, "Probe.service", endpoint));
        if (row.message) {
            ASSERT_EQ(messages.errors().size(), 1u);
            EXPECT_EQ(messages.errors()[0].rfind(row.message, 0), 0u) << messages.errors()[0];
        } else {
            EXPECT_TRUE(messages.messages().empty());
        }
        // The shutdowns are counted only after this, so it makes no difference whether open() or
        // the destructor makes the call.
        delete c;
        // The partial library has a shutdownService of its own, without hooks.
        EXPECT_EQ(g_side.shutdowns, std::string(row.library) == "sr_test_partial" ? 0 : row.shutdowns);
        EXPECT_EQ(endpoint->getTransport(), nullptr);
        // Only the fixture's reference is left. One kept by a failed open() would leak the
        // endpoint, which all rows share.
        EXPECT_EQ(endpoint->getRefCount(), 1);
    }
}

// The router answers a connection request with a shared object: the
// connection is made through the library when its name is a plain one.
class SharedServiceThroughRouter : public SharedService {
protected:
    void SetUp() override {
        SharedService::SetUp();
        ServiceRouter_Proxy::setRouterWaitMs(MiniRouter::kWaitMs);
        router.serve(2);
        ASSERT_TRUE(start_global_proxy_at(router.port()));
        proxy = ServiceRouter_Proxy::global();
    }
    // The proxy goes first: its connections use the library and the endpoint that the base class
    // releases at the end. The wait is a process-wide setting and is put back for later tests.
    void TearDown() override {
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
        router.join();
        ServiceRouter_Proxy::setRouterWaitMs(ServiceRouter_Proxy::kRouterWaitMs);
        SharedService::TearDown();
    }
    // Every request is answered with the shared object of this name.
    void replyWithSharedObject(const std::string& name) {
        // The name is captured by value because the handler runs after this function has returned.
        router.peer().onMessage("RequestServiceConnection", [this, name](StpPeerFields& in, StpPeerFields*) {
            // Sent back unchanged in the reply, so that the proxy can tell which of its requests
            // is being answered.
            const int32_t cookie = in.getInt32("client_cookie");
            send_connection_reply(router.peer(), {"Probe.service", 0, true, true, false, 0, 0, name, cookie, ""});
        });
    }

    RouterTempDir tmp;
    MiniRouter router;
    ServiceRouter_Proxy* proxy = nullptr;
};

TEST_F(SharedServiceThroughRouter, ConnectsThroughTheLibraryTheRouterNames) {
    replyWithSharedObject("sr_test_service");
    // Returns only after the router's reply has come and the library has been opened and
    // negotiated with, so the record can be checked at once.
    ASSERT_TRUE(proxy->connectToService("Probe.service", endpoint, nullptr, nullptr, nullptr, nullptr, false, false,
                                        false, false, nullptr));
    ASSERT_EQ(proxy->establishedConnections().size(), 1u);
    const ServiceConnection* record = proxy->establishedConnections()[0];
    EXPECT_EQ(record->endpoint, endpoint);
    EXPECT_TRUE(record->sharedLibrary);
    // This connection was made by the proxy and belongs to its record; the fixture's own stays
    // unopened in this test.
    ASSERT_NE(record->sharedObject, nullptr);
    EXPECT_EQ(record->sharedObject->getLibraryName(), kPluginDir + "/sr_test_service.so");
    EXPECT_EQ(g_side.serviceName, "Probe.service");
    EXPECT_TRUE(endpoint->isNegotiated());
}

// The path names the very file that the test above loads, so it is the form of the name alone that
// gets it refused.
TEST_F(SharedServiceThroughRouter, RefusesALibraryNamedByPath) {
    replyWithSharedObject(kPluginDir + "/sr_test_service.so");
    EXPECT_FALSE(proxy->connectToService("Probe.service", endpoint, nullptr, nullptr, nullptr, nullptr, false, false,
                                         false, false, nullptr));
    EXPECT_TRUE(proxy->establishedConnections().empty());
    // Still empty, so the library's initializeService was never called.
    EXPECT_EQ(g_side.serviceName, "");
    const std::vector<std::string> errors = messages.errors();
    // Two errors, from the inside out: first the reason for the refusal, then the proxy's report
    // that the connection failed.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Shared library service \"" + kPluginDir + "/sr_test_service.so\" refused", 0), 0u)
        << errors[0];
    EXPECT_EQ(errors[1], "Unable to setup connection to shared object service.\n");
    EXPECT_EQ(endpoint->getTransport(), nullptr);
}

}  // namespace
