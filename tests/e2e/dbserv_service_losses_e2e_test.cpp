// Service mode: the real dbserv program as a plug-in of router-sim, which
// bridges a front end in this process (fe-sim's session) to its service;
// modeld-sim as the target. However the served front end is lost while a
// large read is answered (its connection closes, the router that carries
// it goes, or the router drops the server for a reply it does not relay),
// the server ends with exit code 1 and a fatal line on standard error that
// says why, as it does in direct mode. Every wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "posted_requests.h"
#include "stppeer/stp_peer_signature.h"

namespace {

using namespace posted_requests;

// Bounds the server's end only so that a server that never ends fails the
// test: a sanitizer build checking for leaks at its exit on a loaded
// machine takes seconds.
constexpr int32_t kEndMs = 20000;
constexpr uint32_t kLossMiB = 1024 * 1024;

struct ServiceLink : InProcessFrontEnd {
    E2eProcess daemon;
    E2eProcess router;

    void start() {
        const int32_t daemonPort = daemon.startListening(e2e_program("tools/modeld/modeld-sim"),
                                                         {"--port", "0", "--cores", "ARM_Cortex-R5"});
        ASSERT_GT(daemonPort, 0) << daemon.output();
        const int32_t port = listen(8000);
        ASSERT_GT(port, 0) << transcript.text();
        const int32_t routerPort = router.startListening(
            e2e_program("tools/servicerouter/router-sim"),
            {"--port", "0", "--timeout", "20000", "-c",
             "wait-service dbserv.dbserv; bridge dbserv.dbserv 127.0.0.1:" + std::to_string(port)});
        ASSERT_GT(routerPort, 0) << router.output();
        std::string why;
        ASSERT_TRUE(connect({"-connect_servicerouter", std::to_string(routerPort),
                             "127.0.0.1:" + std::to_string(daemonPort)},
                            &why, true))
            << why << "\n" << all();
        ASSERT_TRUE(run("connect; pid 1", &why)) << why << "\n" << all();
    }
    std::string all() { return InProcessFrontEnd::all() + "--- router-sim\n" + router.output(); }
};

TEST(ServiceModeLosses, AFrontEndLostDuringALargeReadEndsTheServerSayingWhy) {
    enum class Loss { frontEndCloses, routerGoes, routerDropsTheServer };
    const struct {
        int line;
        const char* what;
        uint32_t readBytes;
        Loss loss;
        const char* fatal;  // the server's whole standard error
    } rows[] = {
        {__LINE__, "the front end closes", 8 * kLossMiB, Loss::frontEndCloses,
         "fatal: the front end closed the connection\n"},
        {__LINE__, "the router goes", 8 * kLossMiB, Loss::routerGoes,
         "fatal: the link to the front end failed: the connection to KORVA closed\n"},
        // router-sim relays no packet body over 16 MiB: it drops the plug-in
        // that sends the reply.
        {__LINE__, "the router drops the server for a reply it does not relay", 16 * kLossMiB,
         Loss::routerDropsTheServer, "fatal: the link to the front end failed: the connection to KORVA closed\n"},
    };
    for (const auto& row : rows) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(row.line);
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(round);
            ServiceLink link;
            ASSERT_NO_FATAL_FAILURE(link.start());
            post(*link.fe, "ReadBlock",
                 fields({sig_int("pid", 1), no_id(), sig_int("space", 0), sig_words64("start", 0),
                         sig_int("count", row.readBytes), sig_int("size", 1)}));
            // A little later each round: before, during or after the read.
            std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
            if (row.loss == Loss::frontEndCloses) link.fe->close(false);
            if (row.loss == Loss::routerGoes) link.router.kill();
            const int32_t code = link.server.wait(kEndMs);
            EXPECT_EQ(code, 1) << (code == -1 ? "the server did not end\n" : "") << link.all();
            if (code == -1) link.server.kill();
            EXPECT_EQ(link.server.errors(), row.fatal) << link.all();
        }
    }
}

}  // namespace
