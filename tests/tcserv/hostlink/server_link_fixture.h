// The whole server behind its host link, for tests that speak DBServ1 to
// it: modeld-sim running the ARM and AArch64 test programs, the model-
// daemon back end's server with the request layer, and a live link
// (TCS_dbmain2, direct mode) that connects to a front end made of the STP
// test peer on loopback.
//
// The server side (back end, cores, link, main loop) runs on a thread of
// its own, which is the server's main thread; the test's thread plays the
// front end, sending requests by field name (call) and reading the
// server's own messages (serverMessages). Work that must happen on the
// server's side while the link runs goes through onServer. Every wait is
// bounded.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stppeer/stp_peer_signature.h"
#include "stppeer/stp_test_peer.h"

class TCS_dbmain2;

namespace simbridge_test {
class Target;
}

// The front end: a DBServ1 peer with fe-sim's vocabulary. Server messages
// are recorded, and answered with zero values (IsTargetSupported with 1)
// unless a test set an answer.
class FrontEndPeer {
public:
    using Answer = std::function<SigValue(const SigValue& request)>;

    FrontEndPeer();
    ~FrontEndPeer();

    // Listens on 127.0.0.1; the port, or -1.
    int32_t listen();
    // Takes the server's connection and negotiates; false on time-out.
    bool accept(int32_t ms);
    void close();

    // A request with its fields (by name; absent ones travel as 0, null or
    // empty); false when no reply came within ms.
    bool call(const std::string& message, const SigValue& fields, SigValue* reply, int32_t ms = 10000);
    // Writes a request's fields into a message the caller made (with the
    // ids, flags and context it wants), for peer().sendMessage.
    void writeRequest(const std::string& message, const SigValue& fields, STPMessage* into);
    // The reply to a request of that name sent through peer() under serial;
    // false when none came within ms.
    bool awaitReply(const std::string& message, int32_t serial, SigValue* reply, int32_t ms = 10000);
    // Sets the answer to a server request (before accept).
    void setAnswer(const std::string& message, Answer answer);

    struct Seen {
        std::string name;
        SigValue fields;
    };
    std::vector<Seen> serverMessages();
    // Waits until the server has sent message (counting from the start);
    // its fields into *out when given.
    bool awaitServerMessage(const std::string& message, int32_t ms, SigValue* out = nullptr);

    StpTestPeer& peer() { return *peer_; }

private:
    std::unique_ptr<StpTestPeer> peer_;
    std::map<std::string, Answer> answers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// Request fields: sig_record("", {...}) spelled shorter.
SigValue fe_fields(std::vector<SigValue> members);
// A Thread id of a pid; the invalid id.
SigValue fe_thread(uint32_t pid);
SigValue fe_no_id();
// A memory value of size bytes (1 to 8), or of raw bytes for other sizes.
SigValue fe_mvalue(const std::string& name, uint8_t size, uint64_t value);
// The bytes of a reply's counted byte array (record name, then "data").
std::vector<uint8_t> fe_bytes(const SigValue& reply, const std::string& record);
std::vector<uint64_t> fe_words(const SigValue& reply, const std::string& record);

class ServerLinkFixture : public ::testing::Test {
public:
    struct Setup {
        // Core 1 runs arm_program, core 2 aarch64_program, both halted.
        std::string cores = "ARM_Cortex-R5,ARM_Cortex-A53";
        // Connects and initialises the cores and loads the programs before
        // the link starts; without it the front end's GetConnectionErrors
        // connects the target.
        bool connect = true;
        // The requests act on one core while the other stays where it is.
        std::vector<std::string> modeldArgs{"--independent"};
    };

    ServerLinkFixture();
    ~ServerLinkFixture() override;

    // Starts the server side and the link and lets the front end accept
    // and negotiate; false (with the reason as a test failure) when a step
    // failed.
    bool startServer(const Setup& setup);
    bool startServer() { return startServer(Setup{}); }
    // Quit, then the server side ends and is torn down. TearDown calls it.
    void stopServer();
    void TearDown() override { stopServer(); }

    // Runs fn on the server's thread between two passes of its main loop;
    // false when it did not run within ms.
    bool onServer(const std::function<void()>& fn, int32_t ms = 10000);

    // A request whose reply must come (a missing reply fails the test and
    // answers an empty record).
    SigValue call(const std::string& message, const SigValue& fields);

    // The target (server thread only, or inside onServer).
    simbridge_test::Target& target() { return *target_; }
    TCS_dbmain2* link() const { return link_; }

    FrontEndPeer fe;

private:
    void serverMain(Setup setup, int32_t port);
    bool setUpServerSide(const Setup& setup, std::string* error);
    void tearDownServerSide();
    static int32_t pollHook();
    void runQueued();

    std::unique_ptr<simbridge_test::Target> target_;
    TCS_dbmain2* link_ = nullptr;
    std::thread server_;

    std::mutex mutex_;
    std::condition_variable changed_;
    enum class Phase { Idle, Starting, Running, Failed, Ended } phase_ = Phase::Idle;
    std::string error_;
    std::deque<std::function<void()>> queue_;
    uint64_t queued_ = 0, ran_ = 0;
};
