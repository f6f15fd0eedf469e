// The serving side of shared-library services: a library loaded from the
// plug-in directory whose entry points are served by the table over this
// program's factories, a loading side that reads only when driven, the
// listener that drives it from the event loop, and handles that do not
// exist.
#include "services/servicerouter_proxy/SharedServiceTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/servicerouter_proxy/ServiceFactory.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "services/servicerouter_proxy/SharedObjectConnection.h"
#include "services/servicerouter_proxy/sr_test_service.h"
#include "shared/gen_memory.h"
#include "shared/gen_shlib.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPStatus.h"
#include "shared/stp_transport/STPTransport.h"
#include "shared/stp_transport/probe_endpoint.h"
#include "tcserv/message_recorder.h"

namespace {

const std::string kTablePluginDir = SR_TEST_PLUGIN_DIR;

// The far end of a probe: receives Ask (answers value + 1) and Tell
// (answers with a Notice of the same name), sends Echo and Notice.
namespace prober {
inline const ProtocolMessageEntry kReceive[] = {
    {"Ask", "value:%u4% | result:%u4% ", 0, 0x1},
    {"Tell", "name:%str% count:%u4% ", 1, 0x12},
};
inline const ProtocolMessageEntry kSend[] = {
    {"Echo", "value:%u4% | result:%u4% ", 0, 0x1},
    {"Notice", "name:%str% ", 1, 0x2},
};
inline const STPSpecInterface kInterface = {
    "Probe", "prober", "Prober: test interface", 0, probe::kFields, 4, kReceive, 2, kSend, 2,
};
}  // namespace prober

class ProberEndpoint : public TestSpecEndpoint {
public:
    explicit ProberEndpoint(int* deletions = nullptr) : TestSpecEndpoint(prober::kInterface, deletions) {}

    void handleBinaryMessage(STPMessage* message, STPMessage* reply, int32_t id) override {
        STPSpecReceiveOp op(this, "Prober_Impl", message, reply, id);
        if (!op.known()) return;
        if (id == 0) {
            const uint32_t value = static_cast<uint32_t>(message->getInt32(op.peerField(probe::kValue)));
            op.endRequestLog();
            if (reply) reply->putInt32(probe::kResult, static_cast<int32_t>(value + 1));
            op.replyLog();
        } else if (id == 1) {
            char* name = message->getString(op.peerField(probe::kName));
            op.endRequestLog();
            told.push_back(name ? name : "");
            op.replyLog();
            STPSpecSendOp notice(this, 1, false, nullptr, nullptr);
            if (notice.begin()) {
                notice.message()->putString(probe::kName, name);
                notice.send();
            }
            gen_free_hook(name);
        }
    }

    std::vector<std::string> told;
};

// This program's service, found by the table by name.
struct ProberService : ServiceFactory {
    ProberService() : ServiceFactory("Prober.service", -1, true) {}
    STPSpecClass* create(STPTransport* transport, int32_t serviceRN, int32_t remoteRN) override {
        auto* e = new ProberEndpoint(&deletions);
        e->setTransport(transport, serviceRN, remoteRN, 0);
        last = e;
        return e;
    }
    ProberEndpoint* last = nullptr;
    int deletions = 0;
};

SharedServiceTable* g_table = nullptr;

// The library's entry points, served by the table.
int32_t table_initialize(const char* serviceName, uint8_t** storage, int32_t* length, int32_t* capacity,
                         int32_t* offset, STPPollFn poll, int32_t pollId, uint8_t*** outStorage, int32_t** outLength,
                         int32_t** outCapacity, int32_t** outOffset, STPPollFn* outPoll, int32_t* outPollId,
                         int32_t (*driver)(int32_t), int32_t connectionId, const char*) {
    return g_table->initialize(serviceName, storage, length, capacity, offset, poll, pollId, outStorage, outLength,
                               outCapacity, outOffset, outPoll, outPollId, driver, connectionId);
}

bool table_negotiate(int32_t handle) {
    STPSpecClass* endpoint = g_table->getEndpoint(handle);
    if (!endpoint) return false;
    STPStatus status;
    endpoint->sendNegotiate(false, nullptr, &status);
    if (status.ok()) endpoint->awaitTags(nullptr, &status);
    return status.ok();
}

void table_shutdown(int32_t handle) { g_table->shutdown(handle); }
int32_t table_drive(int32_t handle) { return g_table->drive(handle); }

class SharedServiceTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_table = &table;
        SrTestServiceHooks hooks;
        hooks.initializeService = table_initialize;
        hooks.negotiate = table_negotiate;
        hooks.shutdownService = table_shutdown;
        hooks.driveIdle = table_drive;
        library = load_test_service(hooks);
        ASSERT_NE(library, nullptr) << qmk_get_shared_library_error();
        drive = reinterpret_cast<SharedObjectConnection::DriveIdleFn>(
            qmk_get_shared_library_func_ptr(library, "driveIdle"));
        ASSERT_NE(drive, nullptr);
    }
    void TearDown() override {
        if (library) qmk_close_shared_library(library);
        g_table = nullptr;
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
    }

    MessageRecorder messages;
    ProberService service;
    SharedServiceTable table;
    void* library = nullptr;
    SharedObjectConnection::DriveIdleFn drive = nullptr;
};

TEST_F(SharedServiceTableTest, ALibraryServiceIsServedThroughTheTableAndShutDown) {
    auto* client = new ProbeEndpoint();
    auto* connection = new SharedObjectConnection();
    ASSERT_TRUE(connection->open("sr_test_service", "Prober.service", client));
    EXPECT_EQ(connection->getLibraryName(), kTablePluginDir + "/sr_test_service.so");
    EXPECT_EQ(connection->getServiceHandle(), 1);
    ASSERT_EQ(table.size(), 1u);
    ProberEndpoint* served = service.last;
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(table.getEndpoint(1), served);
    EXPECT_EQ(served->getTransport(), table.getTransport(1));
    EXPECT_EQ(served->getLocalId(), 2);
    EXPECT_EQ(served->getRemoteId(), 1);
    EXPECT_TRUE(served->isNegotiated());
    EXPECT_TRUE(client->isNegotiated());
    // The table's reference on the endpoint; the endpoint's and the
    // listener's on the transport.
    EXPECT_EQ(served->getRefCount(), 1);
    EXPECT_EQ(table.getTransport(1)->getRefCount(), 2);

    // A request and its reply cross the pair at once.
    uint32_t result = 0;
    STPStatus status;
    ASSERT_TRUE(client->send_Ask(41, &result, nullptr, &status)) << status.message;
    EXPECT_EQ(result, 42u);
    // Messages only queued (no wait) are carried by the event loop: a step
    // has the served side read the Tell, the next one has the client read
    // the Notice it answered.
    ASSERT_TRUE(client->send_Tell("hello", 1, false, nullptr, &status)) << status.message;
    EXPECT_TRUE(served->told.empty());
    IdleNotifier* loop = IdleNotifier::getGlobal();
    loop->notifySocketActivity(0, true, false);
    EXPECT_EQ(served->told, std::vector<std::string>{"hello"});
    loop->notifySocketActivity(0, true, false);
    EXPECT_EQ(client->notices, std::vector<std::string>{"hello"});
    // The library's driveIdle: the served side reads a queued Tell, and the
    // client is driven to read the answer.
    ASSERT_TRUE(client->send_Tell("again", 2, false, nullptr, &status)) << status.message;
    EXPECT_EQ(drive(connection->getServiceHandle()), 0);
    EXPECT_EQ(served->told, (std::vector<std::string>{"hello", "again"}));
    EXPECT_EQ(client->notices, (std::vector<std::string>{"hello", "again"}));

    // The connection's end shuts the handle down through the library.
    delete connection;
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.getEndpoint(1), nullptr);
    EXPECT_EQ(table.getTransport(1), nullptr);
    EXPECT_EQ(client->getTransport(), nullptr);
    client->release();
    EXPECT_TRUE(messages.messages().empty());
}

// ---- A loading side that reads only when driven, played by the test ----

struct LazyCaller {
    STPTransport* transport = nullptr;
    // The table's notification function and its argument.
    STPPollFn servicePoll = nullptr;
    int32_t servicePollId = 0;
    // While eager, each side reads as soon as the other has written.
    bool eager = true;
    int drives = 0;
};
LazyCaller g_caller;

// The table calls this after writing.
int32_t caller_poll(int32_t) {
    if (g_caller.eager) g_caller.transport->handleRead(nullptr);
    return 1;
}

// The caller's transport calls this after writing.
void caller_wrote(int32_t) {
    if (g_caller.eager && g_caller.servicePoll) g_caller.servicePoll(g_caller.servicePollId);
}

int32_t caller_driver(int32_t id) {
    ++g_caller.drives;
    g_caller.transport->handleRead(nullptr);
    return id * 10;
}

class DrivenCaller : public SharedServiceTableTest {
protected:
    void SetUp() override {
        SharedServiceTableTest::SetUp();
        g_caller = LazyCaller{};
        g_caller.transport = new STPTransport();
        int32_t *offset = nullptr, *length = nullptr, *capacity = nullptr;
        uint8_t** storage = nullptr;
        g_caller.transport->getWriteBuffer(&offset, &length, &capacity, &storage);
        int32_t *peerOffset = nullptr, *peerLength = nullptr, *peerCapacity = nullptr;
        uint8_t** peerStorage = nullptr;
        handle = table.initialize("Prober.service", storage, length, capacity, offset, caller_poll, 0, &peerStorage,
                                  &peerLength, &peerCapacity, &peerOffset, &g_caller.servicePoll,
                                  &g_caller.servicePollId, caller_driver, 3);
        ASSERT_EQ(handle, 1);
        ASSERT_TRUE(STPTransport::attachSharedBuffers(g_caller.transport, peerOffset, peerLength, peerCapacity,
                                                      peerStorage, caller_wrote, 0));
        client = new ProbeEndpoint();
        client->setTransport(g_caller.transport, 1, 2, 0);
        STPStatus status;
        client->sendNegotiate(false, nullptr, &status);
        ASSERT_TRUE(status.ok());
        ASSERT_TRUE(table_negotiate(handle));
        client->awaitTags(nullptr, &status);
        ASSERT_TRUE(status.ok()) << status.message;
        served = service.last;
        ASSERT_NE(served, nullptr);
        g_caller.eager = false;
    }
    void TearDown() override {
        table.shutdown(handle);
        if (client) {
            client->setTransport(nullptr, 0, 0, 0);
            client->release();
        }
        if (g_caller.transport) g_caller.transport->release();
        g_caller = LazyCaller{};
        SharedServiceTableTest::TearDown();
    }

    int32_t handle = -1;
    ProbeEndpoint* client = nullptr;
    ProberEndpoint* served = nullptr;
};

TEST_F(DrivenCaller, DrivingReadsTheCallerAndDrivesItWhileOurOutputIsUnread) {
    STPStatus status;
    ASSERT_TRUE(client->send_Tell("one", 1, false, nullptr, &status));
    EXPECT_TRUE(served->told.empty());
    // The table reads the Tell; the Notice it answers stays unread until
    // the caller's driver runs, whose answer the drive gives back.
    EXPECT_EQ(table.drive(handle), 30);
    EXPECT_EQ(served->told, std::vector<std::string>{"one"});
    EXPECT_EQ(g_caller.drives, 1);
    EXPECT_EQ(client->notices, std::vector<std::string>{"one"});
    // Nothing on either side: the caller is not driven.
    EXPECT_EQ(table.drive(handle), 0);
    EXPECT_EQ(g_caller.drives, 1);
}

TEST_F(DrivenCaller, TheEventLoopDrivesTheCallerAndReadsIt) {
    STPStatus status;
    ASSERT_TRUE(client->send_Tell("two", 2, false, nullptr, &status));
    IdleNotifier* loop = IdleNotifier::getGlobal();
    // One step: the caller is driven, then what it wrote is read.
    loop->notifySocketActivity(0, true, false);
    EXPECT_EQ(g_caller.drives, 1);
    EXPECT_EQ(served->told, std::vector<std::string>{"two"});
    EXPECT_TRUE(client->notices.empty());
    // The next step drives the caller again, which reads the answer.
    loop->notifySocketActivity(0, true, false);
    EXPECT_EQ(g_caller.drives, 2);
    EXPECT_EQ(client->notices, std::vector<std::string>{"two"});
    // Once the handle is shut down, nothing drives the caller.
    ASSERT_TRUE(table.shutdown(handle));
    handle = -1;
    loop->notifySocketActivity(0, true, false);
    EXPECT_EQ(g_caller.drives, 2);
}

// A caller's transport and what initialize hands back to it.
struct CallerBuffers {
    CallerBuffers() {
        transport->getWriteBuffer(&offset, &length, &capacity, &storage);
    }
    ~CallerBuffers() { transport->release(); }
    CallerBuffers(const CallerBuffers&) = delete;
    CallerBuffers& operator=(const CallerBuffers&) = delete;
    // initialize for serviceName; outs null: no out-pointers at all.
    int32_t initialize(SharedServiceTable* table, const char* serviceName, bool outs = true) {
        return table->initialize(serviceName, storage, length, capacity, offset, caller_poll, 0,
                                 outs ? &peerStorage : nullptr, &peerLength, &peerCapacity, &peerOffset, &poll,
                                 &pollId, caller_driver, 1);
    }

    STPTransport* transport = new STPTransport();
    int32_t *offset = nullptr, *length = nullptr, *capacity = nullptr;
    uint8_t** storage = nullptr;
    int32_t *peerOffset = nullptr, *peerLength = nullptr, *peerCapacity = nullptr, pollId = 0;
    uint8_t** peerStorage = nullptr;
    STPPollFn poll = nullptr;
};

TEST_F(SharedServiceTableTest, HandlesThatDoNotExistAndServicesThatCannotBeServed) {
    for (int32_t handle : {0, 1, -1, 99}) {
        SCOPED_TRACE(handle);
        EXPECT_FALSE(table.shutdown(handle));
        EXPECT_EQ(table.getEndpoint(handle), nullptr);
        EXPECT_EQ(table.getTransport(handle), nullptr);
        EXPECT_EQ(table.drive(handle), -1);
    }
    // A service this program does not offer, and missing pointers.
    CallerBuffers caller;
    EXPECT_EQ(caller.initialize(&table, "No.such.service"), -1);
    EXPECT_EQ(caller.initialize(&table, "Prober.service", false), -1);
    EXPECT_EQ(caller.initialize(&table, nullptr), -1);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(service.last, nullptr);
}

int g_counted_drives = 0;
int32_t counting_driver(int32_t) { return ++g_counted_drives; }

TEST_F(SharedServiceTableTest, DestroyingTheTableEndsEveryHandle) {
    CallerBuffers first, second;
    g_counted_drives = 0;
    {
        SharedServiceTable local;
        for (CallerBuffers* caller : {&first, &second}) {
            EXPECT_GT(local.initialize("Prober.service", caller->storage, caller->length, caller->capacity,
                                       caller->offset, caller_poll, 0, &caller->peerStorage, &caller->peerLength,
                                       &caller->peerCapacity, &caller->peerOffset, &caller->poll, &caller->pollId,
                                       counting_driver, 1),
                      0);
        }
        EXPECT_EQ(local.size(), 2u);
        // Each handle's listener drives its caller from the event loop.
        IdleNotifier::getGlobal()->notifySocketActivity(0, true, false);
        EXPECT_EQ(g_counted_drives, 2);
    }
    EXPECT_EQ(service.deletions, 2);
    // Nothing drives the callers any more.
    IdleNotifier::getGlobal()->notifySocketActivity(0, true, false);
    EXPECT_EQ(g_counted_drives, 2);
}

TEST(SharedServiceTableAlone, WithoutFactoriesNothingIsServed) {
    ASSERT_TRUE(ServiceFactory::globalFactories().empty());
    SharedServiceTable table;
    CallerBuffers caller;
    EXPECT_EQ(caller.initialize(&table, "Prober.service"), -1);
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
