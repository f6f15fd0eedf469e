// The trace service end to end on a core that offers trace: the host
// link's TraceFindService creates the session and registers it with
// traceserver-sim (reached over loopback through the trace service's
// connector), and the simulator drives the trace messages. The server's
// event loop runs on the test's thread while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/trace/TraceChecker.h"
#include "dbserv/trace/TraceConfigItems.h"
#include "dbserv/trace/TraceConstrainer.h"
#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"
#include "dbserv_wiring.h"
#include "fake_ports.h"
#include "router_sim.h"
#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "support/capture_stderr.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tcserv/hostlink/tcs_server_shared.h"
#include "router_sim.h"
#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "traceserver_sim.h"

namespace {

// Upper limit in milliseconds for every wait on the simulators. A passing test goes on as soon as
// the message is there, so the length matters only when something fails.
constexpr int32_t kWaitMs = 10000;

// A core whose trace operations answer with data; it records what the
// service asked of it.
class TraceCpu : public FakeCpu {
public:
    // The architecture the probe reports. Tests set it before the session is found, because the
    // probe is where the service learns it.
    int32_t arch = 3;
    std::vector<std::string> trace_calls;
    std::vector<double> fractions;
    std::vector<std::string> reads64;
    // Both the count reported by trace_data_info and the most that one retrieval hands out.
    uint32_t packets = 4;
    // Tells the service that the buffer has filled. The checker test switches it off to get the
    // case where nothing is announced yet.
    bool wrapped = true;
    std::vector<std::string> applied;  // global condition names handed to the UTDL apply hook

    // Besides the architecture and name, this hands the service record_apply, which is how the
    // conditions applied to the core end up in the applied list.
    dberr trace_probe_support(TraceProbeResult* info) override {
        info->arch = arch;
        info->config_name = gen_strdup("sim trace");
        info->utdl_apply = record_apply;
        return dberr_none;
    }
    dberr trace_enable() override {
        trace_calls.push_back("enable");
        return dberr_none;
    }
    dberr trace_disable() override {
        trace_calls.push_back("disable");
        return dberr_none;
    }
    dberr trace_set_trigger_position(double fraction) override {
        fractions.push_back(fraction);
        return dberr_none;
    }
    // The parameter hides the member of the same name, hence this->wrapped below. The float output
    // is left as the caller set it.
    dberr trace_data_info(uint32_t* num_packets, uint32_t* trigger, bool* wrapped, float*) override {
        *num_packets = packets;
        *trigger = 1;
        *wrapped = this->wrapped;
        return dberr_none;
    }
    // Packet i is four bytes of the value 0x10 + i.
    dberr trace_retrieve_data(uint32_t* start, uint32_t, uint32_t* num, uint8_t* view, uint64_t size) override {
        // The smallest of what was asked for, what the core holds and what fits the view at four
        // bytes a packet. Asking for 3 of the 4 packets gives 3 and moves a start of 0 to 3. The
        // bytes depend on the position in the view, not on the start.
        const uint32_t n = std::min<uint64_t>({*num, packets, size / 4});
        for (uint32_t i = 0; i < n; ++i) std::memset(view + 4 * i, 0x10 + i, 4);
        *num = n;
        *start += n;
        return dberr_none;
    }
    // Element size 0 reads bytes.
    dberr target_memory_read(int32_t space, uint32_t address, uint32_t count, uint32_t width,
                               uint8_t* buffer) override {
        // A width of 0 would otherwise reach the base class, so it is turned into 1 here.
        return FakeCpu::target_memory_read(space, address, count, width ? width : 1, buffer);
    }
    // Logs space, address and count, and fills the buffer without looking at the byte array, so
    // addresses near the top of the 64-bit range can be read although the array is far smaller.
    dberr memory_read64(int32_t space, uint64_t address, uint32_t count, uint32_t, uint8_t* buffer) override {
        reads64.push_back(std::to_string(space) + " " + gen_format_hex(address) + " " + std::to_string(count));
        std::memset(buffer, 0xab, count);
        return dberr_none;
    }
    static std::string gen_format_hex(uint64_t v) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
        return text;
    }
    // The apply hook is a plain function without a core argument, so it finds its core here. SetUp
    // points it at the core of pid 1, which therefore collects the conditions of both cores.
    static TraceCpu* self;
    static int32_t record_apply(UtdlSession*, UtdlGlobalCondition* conditions, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            // Each condition is kept as "name=condition", for example "trigger=off".
            self->applied.push_back(std::string(conditions[i].name) + "=" + utdl_condition_text(conditions[i].condition));
        }
        return 1;
    }
};
TraceCpu* TraceCpu::self = nullptr;

class TraceServer : public FakeServer {
public:
    // Every core of this server is a TraceCpu, which is what makes the static_casts from
    // FindCoreByPid valid.
    dbcpu* create_cpu(const char*) override { return new TraceCpu; }
};

// The connector of the tests: straight to traceserver-sim over loopback.
struct TraceTestLink {
    int32_t port = 0;
    // Counts attempts, including those refused for want of a port, so 0 means that the service
    // never tried.
    int connects = 0;
    int closes = 0;
    std::string service;
    // Owned here: connect_to_sim creates it, and either its failure path or close_sim_link deletes
    // it.
    STPSocketListener* listener = nullptr;
    TraceServ1_dbserver_Impl* endpoint = nullptr;
} g_link;

// The endpoint gets its transport first, then the socket is connected, and only a connected
// transport gets a listener and negotiates. On success the link keeps a reference to the endpoint,
// which close_sim_link gives back. On failure the endpoint is left without a transport and nothing
// is kept.
bool connect_to_sim(TraceServ1_dbserver_Impl* endpoint, const char* service, const char*) {
    ++g_link.connects;
    g_link.service = service;
    if (g_link.port <= 0) return false;
    auto* transport = new STPTransport(0x8000);
    endpoint->setTransport(transport, 0, 0, 0);
    // Gives up the reference from new. The endpoint holds its own, and that one keeps the
    // transport alive for the lines below.
    transport->release();
    endpoint->setRetryHandler(new TimeoutSTPRetryHandler(transport, kWaitMs));
    STPStatus status;
    if (transport->connect("127.0.0.1", g_link.port, &status)) {
        g_link.listener = new STPSocketListener(transport);
        endpoint->negotiate(nullptr, &status);
    }
    // One check covers both a refused connection and a failed negotiation. After a refused
    // connection there is no listener yet, and deleting the null pointer does nothing.
    if (!status.ok()) {
        delete g_link.listener;
        g_link.listener = nullptr;
        endpoint->setTransport(nullptr, 0, 0, 0);
        return false;
    }
    endpoint->addRef();
    g_link.endpoint = endpoint;
    return true;
}

void close_sim_link(TraceServ1_dbserver_Impl* endpoint) {
    // An endpoint that was never connected, or is closed already, is ignored, so closes counts
    // real connections only.
    if (endpoint != g_link.endpoint) return;
    ++g_link.closes;
    // The listener refers to the transport, so it goes before the transport is disconnected and
    // detached. The endpoint's reference is dropped last because the endpoint is used until then.
    delete g_link.listener;
    g_link.listener = nullptr;
    g_link.endpoint = nullptr;
    if (STPTransport* t = endpoint->getTransport()) t->disconnect(nullptr);
    endpoint->setTransport(nullptr, 0, 0, 0);
    endpoint->release();
}

// One top-level turn of the server's event loop. The last argument is false throughout; true would
// mark a turn made inside a nested wait, which holds back work meant for the top level.
void pump() {
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) {
        loop->notifySocketActivity(5, true, false);
        loop->notifyIdle(false);
        loop->notifyTimers(false);
    }
}

SigValue fields(std::vector<SigValue> members) { return sig_record("", std::move(members)); }

class TraceServiceTest : public ::testing::Test {
protected:
    // The process table is cleared before the cores are made because the tests address them as
    // pids 1 and 2. The g_link record is reset as well, since it is global and would carry the
    // counts of the test before.
    void SetUp() override {
        ClearProcessTable();
        server.name = "sim";
        server.cpu_names = {"a", "b"};
        ASSERT_EQ(server.connect_target(), dberr_none);
        g_dbserv = &server;
        server.current_core = server.core_list;
        for (dbcpu* c = server.core_list; c; c = c->next) SetProcessStatus(c->process, StatHalted);
        wiring.install();
        core = static_cast<TraceCpu*>(FindCoreByPid(1));
        TraceCpu::self = core;
        // Each byte holds the low eight bits of its address, so the byte at 0x1234 is 0x34 and a
        // wrong offset shows up in the data.
        for (size_t i = 0; i < core->memory.size(); ++i) core->memory[i] = static_cast<uint8_t>(i);
        g_link = TraceTestLink{};
        g_link.port = sim.listen();
        ASSERT_GT(g_link.port, 0);
        trace_serv_connector = {connect_to_sim, close_sim_link};
    }
    // The service is shut down first, while the connector and the simulator are still there to
    // close the connection. The shutdown also ends the sessions that most tests leave open, which
    // the count of 0 confirms.
    void TearDown() override {
        TraceServ_Shutdown();
        EXPECT_EQ(TraceServ_Service(), nullptr);
        EXPECT_EQ(TraceSession_Count(), 0u);
        trace_serv_connector = {};
        sim.close();
        if (link) link->release();
        env.fake.install();
        g_dbserv = nullptr;
    }

    // TraceFindService for the pid, with the simulator taking the
    // connection on the first one.
    uint32_t findService(uint32_t pid, uint32_t id) {
        if (!accepted) {
            accepted = true;
            // findServiceNow connects and negotiates on the test's thread and returns only when
            // that is over, so the other end has to be accepted on a second thread. It is joined
            // before the result is returned, so the simulator is ready for use afterwards.
            std::thread accept([this] { EXPECT_TRUE(sim.accept(kWaitMs)); });
            uint32_t result = findServiceNow(pid, id);
            accept.join();
            return result;
        }
        return findServiceNow(pid, id);
    }
    // For calls that need no new connection: one stands already, or the attempt is expected to
    // fail before reaching the simulator. The result starts at 9 to expose a handler that does not
    // set it.
    uint32_t findServiceNow(uint32_t pid, uint32_t id, const char* argument = "") {
        if (!link) link = new TCS_dbmain2("localhost", 1);  // never connected
        uint32_t result = 9;
        link->msg_TraceFindService(pid, TCS_ID_INVALID, id, argument, 0, "", &result);
        return result;
    }
    // Sessions 7 (pid 1) and 8 (pid 2), joined into one group in that
    // order; false when that failed.
    bool groupOfTwo(TraceSession** a, TraceSession** b) {
        if (findService(1, 7) != 1 || findService(2, 8) != 1) return false;
        *a = TraceSession_FindById(7);
        *b = TraceSession_FindById(8);
        // The order of joining matters: a group is walked from its newest member, so b comes
        // before a.
        return *a && *b && TraceSession_JoinGroup(*a) == 1 && TraceSession_JoinGroup(*b) == 1;
    }
    SigValue request(const std::string& message, const SigValue& f) {
        SigValue reply;
        // The handler runs on this very thread, so the wait is given pump to call. Without it the
        // server would never read the message and the wait would run out.
        EXPECT_TRUE(sim.awaitReply(message, sim.send(message, f), kWaitMs, &reply, pump)) << message;
        return reply;
    }
    // Runs the loop until the simulator has n messages of that name.
    bool waitFor(const std::string& message, int32_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // The count covers the whole test, so n is a total: the second message of a kind is
        // awaited with 2. Returning true means at least n, and tests that need an exact number
        // check the count themselves.
        while (sim.count(message) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump();
        }
        return true;
    }

    ScopedPorts env;
    dbserv_wiring wiring;
    TraceServer server;
    TraceCpu* core = nullptr;
    // Made by the first findServiceNow, so it is null in a test that never calls it.
    TCS_dbmain2* link = nullptr;
    TraceServerSim sim;
    // There is one connection per test, so the simulator must accept just once; a second accept
    // would wait in vain.
    bool accepted = false;
};

TEST_F(TraceServiceTest, RegistrationConnectsOnceAndNamesTheTraceable) {
    ASSERT_EQ(findService(1, 7), 1u);
    EXPECT_EQ(g_link.service, "TraceServ.DBServer");
    std::vector<TraceServerSim::Seen> seen = sim.received();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].name, "TraceRegisterTraceable");
    EXPECT_EQ(seen[0].fields.numberAt("id"), 7u);
    EXPECT_EQ(seen[0].fields.textAt("config_name"), "sim trace");
    // A second core reuses the service and its connection.
    static_cast<TraceCpu*>(FindCoreByPid(2))->arch = 25;
    ASSERT_EQ(findService(2, 8), 1u);
    EXPECT_EQ(g_link.connects, 1);
    EXPECT_EQ(sim.count("TraceRegisterTraceable"), 2);
    EXPECT_EQ(TraceSession_FindById(8)->caps.arch, 25u);
}

TEST_F(TraceServiceTest, ArchitectureTwentyFiveUsesTheMasterService) {
    core->arch = 25;
    ASSERT_EQ(findService(1, 7), 1u);
    EXPECT_EQ(g_link.service, "TraceServ.DBServerMaster");
}

TEST_F(TraceServiceTest, NoTraceServerMeansNoRegistration) {
    // The connector refuses a port of 0. findServiceNow is called directly because no connection
    // would come for the accepting thread.
    g_link.port = 0;
    EXPECT_EQ(findServiceNow(1, 7), 0u);
    EXPECT_EQ(TraceServ_Service(), nullptr);
    // The session stays for a later attempt.
    EXPECT_NE(TraceSession_FindById(7), nullptr);
    // No service came into being whose shutdown would end this session, so the test ends it before
    // TearDown counts.
    TraceSession_EndAll();
}

TEST_F(TraceServiceTest, AFailedAttachLeavesNoSession) {
    // The cores' default attach refuses an argument text.
    EXPECT_EQ(findServiceNow(1, 7, "etm=1"), 0u);
    EXPECT_EQ(TraceSession_Count(), 0u);
    EXPECT_EQ(core->trace_session, nullptr);
    // The attach is refused before the service looks for the trace server.
    EXPECT_EQ(g_link.connects, 0);
}

TEST_F(TraceServiceTest, ASecondSessionToTheSameCoreWarns) {
    ASSERT_EQ(findService(1, 7), 1u);
    CaptureStderr captured;  // command output without a host link
    EXPECT_EQ(findServiceNow(1, 9), 0u);
    EXPECT_NE(captured.text().find("Warning: KORVA is attempting to create a second trace session to the same core."),
              std::string::npos);
    EXPECT_EQ(TraceSession_FindById(9), nullptr);
}

TEST_F(TraceServiceTest, OpcodesComeInAlignedBlocksAlsoAt64BitAddresses) {
    ASSERT_EQ(findService(1, 7), 1u);
    // The address is rounded down to a multiple of 512, so 0x1234 gives 0x1200. The block is 544
    // bytes, 32 more than the alignment.
    SigValue r = request("TraceGetOpcodes", fields({sig_int("id", 7), sig_int("address", 0x1234)}));
    EXPECT_EQ(r.numberAt("start"), 0x1200u);
    EXPECT_EQ(r.numberAt("start64"), 0x1200u);
    ASSERT_EQ(r.numberAt("length"), 544u);
    const SigValue* data = r.find("data");
    ASSERT_TRUE(data && data->ints.size() == 544);
    EXPECT_EQ(data->ints[0], 0x00u);
    // Offset 0x34 from 0x1200 is the requested address 0x1234, whose byte is 0x34 by the pattern
    // from SetUp.
    EXPECT_EQ(data->ints[0x34], 0x34u);

    // Rounding down gives a start 512 bytes below the end of the address space, so the 32 extra
    // bytes are left off rather than wrapping round to address 0. The 32-bit start field carries
    // the low half of the address.
    r = request("TraceGetOpcodes", fields({sig_int("id", 7), sig_int("address64", 0xffffffffffffff80ull)}));
    EXPECT_EQ(r.numberAt("start64"), 0xfffffffffffffe00ull);
    EXPECT_EQ(r.numberAt("start"), 0xfffffe00u);
    EXPECT_EQ(r.numberAt("length"), 512u);
    ASSERT_EQ(core->reads64.size(), 1u);
    // std::to_string turns the character into its number, which is the form in which memory_read64
    // logs the space.
    EXPECT_EQ(core->reads64[0], std::to_string('?') + " 0xfffffffffffffe00 512");

    // No session: all-ones addresses and nothing.
    r = request("TraceGetOpcodes", fields({sig_int("id", 99), sig_int("address", 0x1234)}));
    EXPECT_EQ(r.numberAt("start"), 0xffffffffu);
    EXPECT_EQ(r.numberAt("length"), 0u);
}

// The reported field has 32 bits, in which a size of 2 to the 32nd would come out as 0. It is
// capped at 0xfffff000, that is 4096 bytes short of 4 GB, while 0x80000 passes unchanged.
TEST_F(TraceServiceTest, BufferSizeIsCappedBelowFourGigabytes) {
    ASSERT_EQ(findService(1, 7), 1u);
    struct Row {
        int line;
        uint64_t max64;
        uint64_t reported;
    } rows[] = {
        {__LINE__, 1ull << 32, 0xfffff000u},
        {__LINE__, 0x80000, 0x80000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        TraceSession* s = TraceSession_FindById(7);
        s->caps.data_is_valid = true;
        s->caps.buffer_size_max_64 = row.max64;
        SigValue r = request("TraceGetHardwareCaps", fields({sig_int("id", 7), sig_int("supports_generic_config", 1)}));
        EXPECT_EQ(r.numberAt("result"), 1u);
        EXPECT_EQ(r.numberAt("data.buffer_size_max"), row.reported);
    }
}

TEST_F(TraceServiceTest, TriggerPositionIsAFraction) {
    ASSERT_EQ(findService(1, 7), 1u);
    // The value counts billionths, so 500000000 becomes 0.5. It is read as a signed 32-bit number,
    // so 0xffffffff means -1 and becomes -0.000000001.
    for (uint64_t percentage : {500000000ull, 0xffffffffull}) {
        EXPECT_EQ(request("TraceSetTriggerPosition", fields({sig_int("id", 7), sig_int("percentage", percentage)}))
                      .numberAt("result"),
                  1u);
    }
    ASSERT_EQ(core->fractions.size(), 2u);
    EXPECT_DOUBLE_EQ(core->fractions[0], 0.5);
    EXPECT_DOUBLE_EQ(core->fractions[1], -0.000000001);
}

TEST_F(TraceServiceTest, StopAppliesTheOffTriggerAndOneStopNotificationFollowsAtTheTopLevel) {
    ASSERT_EQ(findService(1, 7), 1u);
    EXPECT_EQ(request("TraceStart", fields({sig_int("id", 7)})).numberAt("result"), 1u);
    ASSERT_TRUE(waitFor("TraceStartNotification", 1));
    EXPECT_EQ(request("TraceStop", fields({sig_int("id", 7)})).numberAt("result"), 1u);
    EXPECT_EQ(core->trace_calls, (std::vector<std::string>{"enable", "disable"}));
    ASSERT_FALSE(core->applied.empty());
    EXPECT_EQ(core->applied.back(), "trigger=off");
    ASSERT_TRUE(waitFor("TraceStopNotification", 1));
    // A notification that should not come cannot be waited for, so the loop is turned a number of
    // times to give a surplus one the chance to show up.
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_EQ(sim.count("TraceStopNotification"), 1);
    // Stopping again changes nothing: the session is no longer enabled.
    EXPECT_EQ(request("TraceStop", fields({sig_int("id", 7)})).numberAt("result"), 1u);
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_EQ(sim.count("TraceStopNotification"), 1);
}

// The trace server may read what the target holds only from a core that
// stands still: a halted core, not one that runs nor one waiting in a
// system call for its host (it runs on when the call is served).
TEST_F(TraceServiceTest, StopTellsWhetherTheTargetMayBeReadFromTheCoresState) {
    ASSERT_EQ(findService(1, 7), 1u);
    // The third row is the telling one: the core itself says it is halted, yet the process status
    // says it waits in a system call, and the status must win.
    const struct {
        int line;
        int32_t halted;  // the core's own answer
        int32_t status;  // what the server knows of its process
        uint64_t readable;
    } rows[] = {
        {__LINE__, 1, StatHalted, 1},
        {__LINE__, 0, StatRunning, 0},
        {__LINE__, 1, StatSysCall, 0},
        {__LINE__, 1, StatExited, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        core->halted = row.halted;
        SetProcessStatus(core->process, row.status);
        // Makes sure that the server really sees the planted status before the reply is judged by
        // it.
        ASSERT_EQ(CheckStatus(1, nullptr), row.status);
        EXPECT_EQ(request("TraceStart", fields({sig_int("id", 7)})).numberAt("result"), 1u);
        const SigValue reply = request("TraceStop", fields({sig_int("id", 7)}));
        EXPECT_EQ(reply.numberAt("result"), 1u);
        // The default of 9 makes a missing field fail, which a default of 0 would hide in the rows
        // that expect 0.
        EXPECT_EQ(reply.numberAt("read_unknown_from_target", 9), row.readable);
    }
    core->halted = 1;
    SetProcessStatus(core->process, StatHalted);
}

// With this version recorded and old data outstanding, a start is answered with 1 but only noted
// in start_pending. The core is enabled when the trace server reports that it is done with the old
// data.
TEST_F(TraceServiceTest, ANewerTraceServerStartsOnceOldDataIsDone) {
    ASSERT_EQ(findService(1, 7), 1u);
    TraceSession* s = TraceSession_FindById(7);
    TraceConfigItems_setNum(&s->syncer->items, "traceserv version", 7, false);
    s->waiting_for_done_with_old_data = 1;
    EXPECT_EQ(request("TraceStart", fields({sig_int("id", 7)})).numberAt("result"), 1u);
    EXPECT_TRUE(core->trace_calls.empty());
    EXPECT_EQ(s->syncer->start_pending, 1);

    sim.send("TraceReadyForData", fields({sig_int("id", 7), sig_int("done_with_old_data", 1)}));
    ASSERT_TRUE(waitFor("TraceStartNotification", 1));
    EXPECT_EQ(core->trace_calls, std::vector<std::string>{"enable"});
    EXPECT_EQ(s->syncer->start_pending, 0);
    EXPECT_EQ(s->enabled, 1);
}

TEST_F(TraceServiceTest, QueuedStopNotificationWaitsForTheTopLevel) {
    ASSERT_EQ(findService(1, 7), 1u);
    TraceServ_QueueStopNotification(TraceSession_FindById(7));
    // Queued twice on purpose, to show that two requests are not merged into one.
    TraceServ_QueueStopNotification(TraceSession_FindById(7));
    IdleNotifier* loop = IdleNotifier::getGlobal();
    loop->notifyTimers(true);  // a nested wait's step
    for (int i = 0; i < 5; ++i) loop->notifySocketActivity(5, true, true);
    EXPECT_EQ(sim.count("TraceStopNotification"), 0);
    // One per top-level turn.
    loop->notifyTimers(false);
    // The turn above sends only one of the two; the second goes out in the turns that waitFor
    // makes.
    ASSERT_TRUE(waitFor("TraceStopNotification", 2));
}

// Three packets are asked for and the core has four, so 12 bytes are written. The thirteenth byte
// must still be 0, which shows that the copy stops there. The next position is 3, as the retrieval
// began at 0.
TEST_F(TraceServiceTest, DataIsCopiedThroughTheSegment) {
    ASSERT_EQ(findService(1, 7), 1u);
    uint32_t key = 0;
    ASSERT_TRUE(sim.createSegment(&key));
    sim.send("TraceDataRequest", fields({sig_int("id", 7), sig_int("num_probe", 3), sig_int("num", 3),
                                         sig_int("shm_key", key)}));
    ASSERT_TRUE(waitFor("TraceDataReady", 1));
    const SigValue ready = sim.received().back().fields;
    EXPECT_EQ(ready.numberAt("id"), 7u);
    EXPECT_EQ(ready.numberAt("num"), 3u);
    EXPECT_EQ(ready.numberAt("next"), 3u);
    EXPECT_EQ(sim.segmentBytes(key, 0, 13),
              (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11, 0x12, 0x12, 0x12, 0x12, 0}));
}

TEST_F(TraceServiceTest, ASmallSegmentIsRefusedWithAMessage) {
    ASSERT_EQ(findService(1, 7), 1u);
    uint32_t key = 0;
    // The segment is filled with 0x5a so that any write would show. It is refused although the
    // three packets asked for would take only 12 of its 4096 bytes, so the size test does not go
    // by the requested count.
    ASSERT_TRUE(sim.createSegment(&key, 4096, 0x5a));
    CaptureStderr captured;
    sim.send("TraceDataRequest", fields({sig_int("id", 7), sig_int("num_probe", 3), sig_int("num", 3),
                                         sig_int("shm_key", key)}));
    ASSERT_TRUE(waitFor("TraceDataReady", 1));
    EXPECT_EQ(sim.received().back().fields.numberAt("num"), 0u);
    EXPECT_EQ(sim.segmentBytes(key, 0, 1), std::vector<uint8_t>{0x5a});
    EXPECT_NE(captured.text().find("refused: smaller than the trace data"), std::string::npos);
    // An unknown id is answered with nothing.
    sim.send("TraceDataRequest", fields({sig_int("id", 99), sig_int("num", 3), sig_int("shm_key", key)}));
    ASSERT_TRUE(waitFor("TraceDataReady", 2));
    EXPECT_EQ(sim.received().back().fields.numberAt("id"), 99u);
    EXPECT_EQ(sim.received().back().fields.numberAt("num"), 0u);
}

TEST_F(TraceServiceTest, CheckerAnnouncesWrappedDataOrLooksAgainLater) {
    ASSERT_EQ(findService(1, 7), 1u);
    TraceSession* s = TraceSession_FindById(7);
    IdleNotifier* loop = IdleNotifier::getGlobal();
    struct Row {
        int line;
        bool wrapped;
        bool collect;
        bool keeps_checker;
        int32_t put_data_info;
    } rows[] = {
        {__LINE__, false, true, true, 0},
        {__LINE__, false, false, false, 0},
        {__LINE__, true, true, false, 1},
    };
    // A running total, because the simulator's count is never reset between rows.
    int32_t announced = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        core->wrapped = row.wrapped;
        core->trace_calls.clear();
        s->enabled = 1;
        s->collect_when_buffer_fills = row.collect ? 1 : 0;
        s->waiting_for_done_with_old_data = 0;
        // The pointer is not kept: a checker that has to look again later is found in the
        // session's checker field, and one that is finished leaves that field null. Data that has
        // not wrapped keeps a checker only if the session collects when the buffer fills; wrapped
        // data is announced at once.
        new TraceChecker(s, true, false, false, false);
        EXPECT_EQ(s->checker != nullptr, row.keeps_checker);
        if (row.keeps_checker) {
            EXPECT_EQ(loop->timerPeriod(s->checker), TRACE_CHECK_PERIOD_MS);
            // Paused for the look, resumed afterwards.
            EXPECT_EQ(core->trace_calls, (std::vector<std::string>{"disable", "enable"}));
            delete s->checker;
        }
        announced += row.put_data_info;
        ASSERT_TRUE(waitFor("TracePutDataInfo", announced));
        EXPECT_EQ(sim.count("TracePutDataInfo"), announced);
        if (row.put_data_info) {
            EXPECT_EQ(sim.received().back().fields.numberAt("num_packets"), 4u);
            EXPECT_EQ(s->waiting_for_done_with_old_data, 1);
        }
        // Clears the way for the next row after an announcement has left the session waiting.
        TraceSession_ResumeAfterReading(s);
    }
}

TEST_F(TraceServiceTest, ReadyForDataWhileOldDataIsOutstandingWaitsAndIsMerged) {
    ASSERT_EQ(findService(1, 7), 1u);
    TraceSession* s = TraceSession_FindById(7);
    s->waiting_for_done_with_old_data = 1;
    // The earlier data is not done with, so this request may not be answered yet. It is remembered
    // in the session's deferred record.
    sim.send("TraceReadyForData", fields({sig_int("id", 7), sig_int("now", 1), sig_int("now_due_to_halt", 1)}));
    // Deferring sends no message to wait for, so the loop is turned until the session itself shows
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!s->deferred.pending && std::chrono::steady_clock::now() < deadline) pump();
    EXPECT_EQ(s->deferred.pending, 1);
    EXPECT_EQ(sim.count("TracePutDataInfo"), 0);

    sim.send("TraceReadyForData", fields({sig_int("id", 7), sig_int("done_with_old_data", 1)}));
    ASSERT_TRUE(waitFor("TracePutDataInfo", 1));
    const SigValue put = sim.received().back().fields;
    EXPECT_EQ(put.numberAt("num_packets"), 4u);
    // The message that releases the data does not mention a halt. The flag comes from the deferred
    // request, which shows that the two were merged.
    EXPECT_EQ(put.numberAt("due_to_halt"), 1u);
    EXPECT_EQ(s->deferred.pending, 0);
    EXPECT_EQ(s->waiting_for_done_with_old_data, 1);  // the new announcement
}

TEST_F(TraceServiceTest, AGroupSharesOneSynchronizerAndHearsEveryAnnouncement) {
    TraceSession* a = nullptr;
    TraceSession* b = nullptr;
    ASSERT_TRUE(groupOfTwo(&a, &b));
    EXPECT_EQ(sim.count("TraceCreateSynchronizer"), 1);
    EXPECT_EQ(sim.count("TraceSetSynchronizer"), 2);
    EXPECT_EQ(TraceServ_SynchronizerId(), 1);
    EXPECT_EQ(a->syncer, b->syncer);

    // Only a has data. It is announced with its 5 packets, and b then gets a copy marked as a
    // duplicate, with all ones in place of a packet count.
    TraceServ_SendPutDataInfo(TraceServ_Service(), a, 5, 2, false, false, false, false, false, 0, false, true);
    ASSERT_TRUE(waitFor("TracePutDataInfo", 2));
    // A named copy is needed because own and copy are references into it.
    const std::vector<TraceServerSim::Seen> seen = sim.received();
    const SigValue& own = seen[seen.size() - 2].fields;
    const SigValue& copy = seen.back().fields;
    EXPECT_EQ(own.numberAt("id"), 7u);
    EXPECT_EQ(own.numberAt("num_packets"), 5u);
    EXPECT_EQ(copy.numberAt("id"), 8u);
    EXPECT_EQ(copy.numberAt("num_packets"), 0xffffffffu);
    EXPECT_EQ(copy.numberAt("multicore_duplicate"), 1u);
    // The last member leaving the group frees the synchronizer.
    TraceSession_End(a);
    TraceSession_End(b);
    // -1 means that no synchronizer exists. It must not appear before both members have left.
    EXPECT_EQ(TraceServ_SynchronizerId(), -1);
}

TEST_F(TraceServiceTest, ReadRegisterAnswersOnlyForRegisterNumbersThatExist) {
    ASSERT_EQ(findService(1, 7), 1u);
    core->set_register_lists(new dbreg("pc", 15, 4, 0), nullptr);
    core->set_reg("pc", 0x1234);
    struct Row {
        int line;
        uint64_t number;
        uint32_t retcode;
        uint32_t value;
    };
    // Numbers past 16 bits are no register, whatever their low bits name.
    for (const Row& row : {Row{__LINE__, 15, 1, 0x1234}, Row{__LINE__, 0x1000f, 0, 0}, Row{__LINE__, 0xffff000f, 0, 0},
                           Row{__LINE__, 16, 0, 0}}) {
        SCOPED_TRACE(row.line);
        const SigValue reply = request("ReadRegister", fields({sig_int("pid", 1), sig_int("reg_num", row.number)}));
        EXPECT_EQ(reply.numberAt("retcode"), row.retcode);
        if (row.retcode) {
            EXPECT_EQ(reply.numberAt("value"), row.value);
        }
    }
}

// Target data for a group reaches every member that is still there, also
// when a member's session ends while its hook runs (a hook may wait on its
// target, and the trace server may end the session meanwhile).
std::vector<int32_t> g_target_data_for;
int32_t record_target_data(TraceSession* session, const void*) {
    g_target_data_for.push_back(session->id);
    return 1;
}
// The id is noted before the session ends, since the session may not be used afterwards.
int32_t end_during_target_data(TraceSession* session, const void*) {
    g_target_data_for.push_back(session->id);
    TraceSession_End(session);
    return 1;
}

TEST_F(TraceServiceTest, GroupTargetDataGoesOnPastAMemberThatEndsMeanwhile) {
    TraceSession* a = nullptr;
    TraceSession* b = nullptr;
    ASSERT_TRUE(groupOfTwo(&a, &b));
    // The newest member comes first.
    a->hooks.set_target_data = record_target_data;
    b->hooks.set_target_data = end_during_target_data;
    g_target_data_for.clear();
    // The request names only session 7, yet both members must be served. Session 8 comes first and
    // ends itself in its hook, so a walk that read its link to the next member afterwards would
    // never reach 7.
    const SigValue reply = request("TraceSetTargetData", fields({sig_int("id", 7)}));
    EXPECT_EQ(reply.numberAt("result"), 1u);
    EXPECT_EQ(g_target_data_for, (std::vector<int32_t>{8, 7}));
    EXPECT_EQ(TraceSession_FindById(8), nullptr);
    // Only a is left to end, as b ended in its own hook.
    TraceSession_End(a);
}

TEST_F(TraceServiceTest, ConstraintErrorsReachTheTraceServer) {
    ASSERT_EQ(findService(1, 7), 1u);
    TraceConstrainer constrainer(TraceSession_FindById(7));
    constrainer.reportError("cannot realise trigger");
    EXPECT_TRUE(TraceConstrainer::errorReported());
    // Counted without a wait, so the simulator must have the error by the time reportError
    // returns.
    ASSERT_EQ(sim.count("TraceUtdlError"), 1);
    const SigValue sent = sim.received().back().fields;
    EXPECT_EQ(sent.numberAt("id"), 7u);
    EXPECT_EQ(sent.textAt("err_str"), "cannot realise trigger");
}

TEST_F(TraceServiceTest, TraceablesDocumentIsPublishedWhenNotEmpty) {
    // An empty list gives a null pointer rather than a document with an empty array.
    EXPECT_EQ(dbserv_trace().trace_traceables_json(), nullptr);
    TraceServ_AddTraceable(3, 25, "cluster");
    char* text = dbserv_trace().trace_traceables_json();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{ \"traceables\" : [ { \"PID\" : 3, \"TraceArchitecture\" : 25, \"Name\" : \"cluster\" } ] }");
    gen_free_hook(text);
    // The list belongs to no session, so ending sessions would not empty it for the next test.
    TraceServ_ClearTraceables();
    EXPECT_EQ(dbserv_trace().trace_traceables_json(), nullptr);
}

TEST_F(TraceServiceTest, TheLastSessionEndingClosesTheConnection) {
    ASSERT_EQ(findService(1, 7), 1u);
    sim.send("TraceSessionEnding", fields({sig_int("id", 7)}));
    // The session's end sends nothing back, so the loop is turned until the service itself is
    // gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (TraceServ_Service() && std::chrono::steady_clock::now() < deadline) pump();
    EXPECT_EQ(TraceServ_Service(), nullptr);
    EXPECT_EQ(g_link.closes, 1);
    EXPECT_EQ(core->trace_session, nullptr);
    EXPECT_EQ(sim.count("TraceSessionEnded"), 0);
}


// The program's connector: the trace service reaches traceserver-sim as
// the router's "TraceServ.DBServer" service (router-sim offers it on the
// simulator's behalf and relays the connection).
class TraceThroughRouterTest : public TraceServiceTest {
protected:
    // The base class comes first because it opens the simulator's port, which the router then
    // offers as the service. It also installs the direct connector, so the router's connector has
    // to be set afterwards.
    void SetUp() override {
        TraceServiceTest::SetUp();
        RouterOptions options;
        options.timeoutMs = kWaitMs;
        router = std::make_unique<RouterSim>(options, nullptr);
        const int32_t port = router->listen();
        ASSERT_GT(port, 0);
        router->start();
        // The simulator takes the router's connection with the first
        // registration (findService).
        ASSERT_TRUE(router->command("offer TraceServ.DBServer 127.0.0.1:" + std::to_string(g_link.port), kWaitMs));
        std::vector<std::string> words{"dbserv", "-connect_servicerouter", std::to_string(port)};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        // The list is closed with a null pointer, as an argument vector is by convention, while
        // argc counts only the words. The pointers lead into words, which must not change while
        // they are in use.
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        ASSERT_TRUE(ServiceRouter_Proxy::startupGlobalProxy(false, &argc, argv.data(), nullptr, false, nullptr, false,
                                                            true));
        trace_serv_connector = dbserv_router_trace_connector();
    }
    // The service goes first, while the proxy and the router can still carry the closing of its
    // connection. The proxy follows, and the router, which it talks to, stops last.
    void TearDown() override {
        TraceServiceTest::TearDown();
        ServiceRouter_Proxy::shutdownGlobalProxy(false);
        router->stop();
    }
    std::unique_ptr<RouterSim> router;
};

TEST_F(TraceThroughRouterTest, RegistrationReachesTheTraceServerThroughTheRouter) {
    ASSERT_EQ(findService(1, 7), 1u);
    EXPECT_EQ(sim.count("TraceRegisterTraceable"), 1);
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    ASSERT_EQ(proxy->establishedConnections().size(), 1u);
    EXPECT_FALSE(proxy->establishedConnections()[0]->accepted);
    // Shutting the service down drops the connection at the router and
    // gives back the connection's routing number.
    TraceServ_Shutdown();
    // TearDown shuts the service down once more, so a shutdown must also cope with a service that
    // is gone already.
    EXPECT_TRUE(proxy->establishedConnections().empty());
    EXPECT_TRUE(router->waitForLine("<- DropServiceConnection localRN:0x101 serviceRN:0x100", kWaitMs));
    // The release goes out from a later turn of the loop, so the wait has no length of its own and
    // pump runs between the looks. The number is checked afterwards and must be the 0x101 of the
    // dropped connection.
    for (int i = 0; i < 1000 && !router->waitForLine("<- ReleaseRN", 0); ++i) pump();
    EXPECT_TRUE(router->waitForLine("<- ReleaseRN rn:0x101", 0));
}

}  // namespace
