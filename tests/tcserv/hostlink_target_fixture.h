// The whole server end of a debugging session for tests: modeld-sim
// running the ARM program on an R5 (pid 1) and the AArch64 program on an
// A53 (pid 2), the server core with its request layer over the
// model-daemon back end, and a host link whose main loop runs on the
// test's thread. The front end is an STP test peer on a thread of its own
// that speaks DBServ1 through the signature-driven codec (never the
// server's generated records) and quits when the test's body is done.
// Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stppeer/stp_peer_signature.h"
#include "stppeer/stp_test_peer.h"
#include "support/elf_image.h"
#include "tcserv/tcs_hostlink_neighbours.h"
#include "simbridge_test_support.h"

class TCS_HostLink;

// The front end's side, used from the body's thread.
class SessionFrontEnd {
public:
    explicit SessionFrontEnd(StpTestPeer* peer) : peer_(peer) {}
    // Sends a request built from fields (a record of the request's fields
    // by name; missing ones go as zero) and answers its reply; a record
    // without members when no reply came within 5 s (a test failure).
    SigValue request(const std::string& message, std::vector<SigValue> fields);
    // A message without a reply; its serial, 0 when not sent.
    int32_t send(const std::string& message, std::vector<SigValue> fields);
    // Waits (at most ms) for a StatusChangedEvent of pid whose status is
    // which; true when one came.
    bool awaitStatus(uint32_t pid, int32_t which, int32_t ms = 5000);
    // Every status event so far: pid and status code.
    std::vector<std::pair<uint32_t, int32_t>> statuses();

    // Called on the peer's thread for every message from the server.
    void heard(const std::string& name, const SigValue& request);

private:
    StpTestPeer* peer_;
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, int32_t>> statuses_;
};

// Field builders for requests.
SigValue thread_id(const std::string& name, uint32_t pid);
SigValue no_tcs_id(const std::string& name);

class HostLinkTargetTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs body as the front end against a new link; the link's main loop
    // runs here until the front end quits (body's end) or goes away.
    // Answers what the main loop answered; quitReply gets Quit's reply.
    int32_t session(const std::function<void(SessionFrontEnd&)>& body, SigValue* quitReply = nullptr);

    const ElfImage& image(uint32_t pid) const;
    uint64_t symbol(uint32_t pid, const char* name) const;

    tcs_hostlink_neighbours neighbours_;
    simbridge_test::Target target_;
    TCS_HostLink* link_ = nullptr;
};
