// The model daemon's client and its link: connection strings, the
// disconnect byte, writes whose payload cannot be had, and the link
// failures (bad start byte, the daemon gone mid-reply, replies that never
// complete), which end the program on the main thread and are deferred on
// the worker thread.
#include "cadi_client_fixture.h"

namespace {

using namespace cadi_client_test;

// The allocation hook fails its next call, then works again.
bool fail_next = false;
void* fail_once(uint64_t count, uint64_t size) {
    if (fail_next) {
        fail_next = false;
        return nullptr;
    }
    return gen_calloc(count, size);
}

TEST_F(CadiClientTest, WritesWhosePayloadCannotBeHadSendNothing) {
    const uint8_t data[4] = {};
    const uint64_t values[1] = {};
    gen_calloc_fn saved = gen_calloc_hook;
    gen_calloc_hook = fail_once;
    fail_next = true;
    uint32_t mem = cadi_mem_write(0, 1, 0, 4, 1, data);
    fail_next = true;
    uint32_t reg = cadi_reg_write(0, 0, 0, 1, values);
    gen_calloc_hook = saved;
    EXPECT_EQ(mem, 1u);
    EXPECT_EQ(reg, 1u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Unable to allocate cadi_msg for cadi_mem_write.",
                                                    "Unable to allocate cadi_msg for cadi_reg_write."}));
    daemon_.reply(0);
    EXPECT_EQ(cadi_run(3), 0u);
    EXPECT_EQ(daemon_.take_request(), Bytes().u32(34).u32(3).v) << "the run is the first request sent";
}

TEST_F(CadiClientTest, DisconnectSendsItsByteAndClosesTheSocket) {
    cadi_disconnect();
    EXPECT_EQ(cadi_socket, -1);
    EXPECT_EQ(daemon_.take_byte(), 0x02);
    EXPECT_TRUE(daemon_.client_closed());
    cadi_disconnect();  // not connected: nothing to do
    EXPECT_EQ(cadi_socket, -1);
}

// Every broken exchange on the main thread tells the user why, then ends
// the program through the server's abort.
TEST_F(CadiClientTest, BrokenLinkOnTheMainThreadEndsTheProgram) {
    struct Case {
        int line;
        std::function<void(FakeDaemon&)> setup;
        const char* pattern;
    };
    const Case cases[] = {
        {__LINE__, [](FakeDaemon& d) { d.send_raw({0x02, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}); },
         "reply header incorrect \\(0x02\\)!\ncadi_reply_header\\[0\\] = 0x02\n"
         "cadi_reply_header\\[1\\] = 0x06\n(.*\n){3}cadi_msg\\[0\\] = 0x22\n(.*\n){3}"
         "cadi_msg\\[4\\] = 0x02\n(.*\n){3}abort and exit"},
        {__LINE__, [](FakeDaemon& d) { d.end_replies(); },
         "reply header recv\\(\\) returned 0 with error 'the model daemon closed the connection' "
         "\\(0x00000000\\)\nabort and exit"},
        {__LINE__, [](FakeDaemon& d) {
             d.send_raw({0x01, 12, 0, 0, 0, 0, 0, 0});
             d.end_replies();
         },
         "reply payload recv\\(\\) returned 0 with error 'the model daemon closed the connection'"},
        {__LINE__, [](FakeDaemon& d) { d.send_raw({0x01, 12}); }, "len may have overflowed len = 3 cnt = 2\nabort"},
        // No reply on a new link: the daemon serves another client.
        {__LINE__, [](FakeDaemon&) {},
         "the model daemon at 127.0.0.1:[0-9]+ does not answer \\(is it serving another client\\? it serves one "
         "at a time\\)\nabort"},
        {__LINE__,
         [](FakeDaemon& d) {
             d.reply(0);
             cadi_run(2);
         },
         // A later exchange that gets nothing within the bound says so.
         "^the model daemon at 127\\.0\\.0\\.1:[0-9]+ sent no reply within 200 ms: the link to it is given up\n"
         "len may have overflowed len = 5 cnt = 0\nabort"},
        {__LINE__, [](FakeDaemon& d) { d.send_raw({0x01, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0}); },
         "reply payload incomplete: 6 of 12 bytes arrived within 200 ms\nabort"},
        {__LINE__, [](FakeDaemon& d) { d.send_raw({0x01, 0xff, 0xff, 0xff, 0xff}); },
         "reply of 4294967295 bytes from the model daemon is over the limit of 268435456 bytes\nabort"},
        {__LINE__, [](FakeDaemon&) { cadi_disconnect(); },
         "cadi_start send\\(\\) returned -1 with error 'Bad file descriptor' \\(0x00000009\\)\nabort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EXIT(
            {
                cadi_test::messages_to_stderr();
                cadi_options.reply_phase_ms = 200;
                c.setup(daemon_);
                cadi_run(2);
                std::fprintf(stderr, "returned\n");
            },
            ::testing::ExitedWithCode(1), c.pattern);
    }
}

// The bytes of a reply that are not taken (here: beyond the four asked
// for) are still read off the link; a daemon gone meanwhile is told once.
TEST_F(CadiClientTest, ADaemonGoneWhileUntakenBytesAreReadIsToldOnce) {
    EXPECT_EXIT(
        {
            cadi_test::messages_to_stderr();
            cadi_options.reply_phase_ms = 200;
            daemon_.send_raw(Bytes().u8(1).u32(100).u8(0).put(0, 5).u32(0x01020304).u32(5).v);
            daemon_.end_replies();
            uint8_t memory[4];
            cadi_mem_read(0, 1, 0, 4, 1, memory);
            std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(1),
        "^reply payload recv\\(\\) returned 0 with error 'the model daemon closed the connection' "
        "\\(0x00000000\\)\nabort and exit");
}

// A daemon that sends more past a large block's reply than the client can
// keep for the next exchange breaks the link: the bytes cannot be dropped
// unseen, as the next reply would be read from the middle of them.
TEST_F(CadiClientTest, MoreBytesPastALargeReplyThanCanBeKeptEndTheProgram) {
    EXPECT_EXIT(
        {
            cadi_test::messages_to_stderr();
            cadi_options.reply_phase_ms = 200;
            std::vector<uint8_t> bytes = Bytes().u8(1).u32(6).u8(9).put(0, 5).v;  // the read failed
            bytes.resize(bytes.size() + 30000, 0x5a);                              // and more, unasked
            daemon_.send_raw(bytes);
            std::vector<uint8_t> memory(20000);
            cadi_mem_read(0, 1, 0, static_cast<uint32_t>(memory.size()), 1, memory.data());
            std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(1), "the model daemon sent [0-9]+ bytes past its reply\nabort and exit");
}

// On the worker thread the failed exchange answers -1 with the lock
// released; its messages and the end of the program wait for the main
// thread.
TEST_F(CadiClientTest, BrokenLinkOnTheWorkerIsDeferredToTheMainThread) {
    EXPECT_EXIT(
        {
            cadi_test::messages_to_stderr();
            daemon_.end_replies();
            uint32_t answer = 0;
            std::thread worker([&] {
                uint8_t memory[4];
                answer = cadi_mem_read(1, 1, 0x1000, 4, 1, memory);
            });
            worker.join();
            std::fprintf(stderr, "worker answered %u depth %d failed %d printed %zu\n", answer, cadi_lock_depth(),
                         cadi_link_failed() ? 1 : 0, messages().size());
            cadi_flush_messages();
            std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(1),
        "worker answered 4294967295 depth 0 failed 1 printed 0\n"
        "reply header recv\\(\\) returned 0 with error 'the model daemon closed the connection' "
        "\\(0x00000000\\)\nmem_read\\( 1, 1, 0x1000, 0x00000004, 1\\)\nabort and exit");
}

class CadiConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        cadi_test::install_recorder();
        cadi_options = {true, false, CADI_REPLY_PHASE_MS};
    }
    void TearDown() override {
        cadi_disconnect();
        cadi_options.verbose = false;
    }
};

TEST_F(CadiConnectTest, ConnectionStringsNameHostAndPort) {
    FakeDaemon daemon;
    uint16_t closed_port = 0;
    {
        FakeDaemon gone;
        closed_port = gone.port();
    }
    const std::string port = std::to_string(daemon.port());
    struct Case {
        int line;
        std::string text;
        int32_t result;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {__LINE__, "127.0.0.1:" + port, 0, {"Connecting to 127.0.0.1:" + port}},
        {__LINE__, "localhost:" + port, 0, {"Connecting to localhost:" + port}},
        {__LINE__, "127.0.0.1:" + std::to_string(closed_port), 1,
         {"Connecting to 127.0.0.1:" + std::to_string(closed_port),
          "Unable to connect to '127.0.0.1':Connection refused (0x0000006f)",
          "No model daemon at 127.0.0.1:" + std::to_string(closed_port) +
              " (the last word of the command line, HOST:PORT; localhost:10000 when it is left out)"}},
        {__LINE__, "127.0.0.1:", 1, {"Invalid port '' in the model daemon address '127.0.0.1:'"}},
        {__LINE__, "127.0.0.1:70000", 1, {"Invalid port '70000' in the model daemon address '127.0.0.1:70000'"}},
        {__LINE__, "127.0.0.1:-1", 1, {"Invalid port '-1' in the model daemon address '127.0.0.1:-1'"}},
        {__LINE__, "127.0.0.1:40x", 1, {"Invalid port '40x' in the model daemon address '127.0.0.1:40x'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        cadi_test::install_recorder();
        EXPECT_EQ(cadi_connect(c.text.c_str()), c.result);
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(cadi_socket >= 0, c.result == 0);
        cadi_disconnect();
    }
}

TEST_F(CadiConnectTest, DefaultsAreLocalhostAndPort10000) {
    cadi_connect(nullptr);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages()[0], "Connecting to localhost:10000");

    cadi_test::install_recorder();
    EXPECT_EQ(cadi_connect(":4000"), 1);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0], "Connecting to :4000");
    EXPECT_EQ(messages()[1].rfind("Unknown hostname '': ", 0), 0u) << messages()[1];
    EXPECT_EQ(cadi_socket, -1);
}

}  // namespace
