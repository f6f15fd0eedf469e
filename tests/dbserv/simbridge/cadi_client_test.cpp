// The client against a fake daemon on a loopback socket: the exact bytes
// of every request, what each command takes from its reply, connection
// strings, the disconnect byte, and the link failures (bad start byte,
// the daemon gone mid-reply, replies that never complete), which end the
// program on the main thread and are deferred on the worker thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_proxy.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "probe/pb_error.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/gen_memory.h"

namespace {

using cadi_test::Bytes;
using cadi_test::FakeDaemon;
using cadi_test::messages;

class CadiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        cadi_test::install_recorder();
        // Every reply here is queued before its request: a reply that
        // does not come within 2 s is a fault of the test.
        cadi_options = {false, false, 2000};
        ASSERT_TRUE(daemon_.connect_client());
    }
    void TearDown() override {
        cadi_disconnect();
        EXPECT_EQ(cadi_lock_depth(), 0);
    }
    FakeDaemon daemon_;
};

// Where the commands of the tables below put what they take.
uint8_t memory[8];
uint64_t values[2];
uint32_t count, id, words[3];
uint8_t space;
uint64_t address;
cadi_cpu_entry* cpus;
cadi_reg_entry* regs;
cadi_cache_params cache;

// What a call sends, given the reply queued for it.
struct RequestCase {
    int line;
    std::function<uint32_t()> call;
    Bytes request;
    uint8_t status;
    Bytes data;
};

TEST_F(CadiClientTest, EveryCommandSendsItsFieldsInOrder) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint64_t two[] = {0x1111, 0x2222222233333333};
    const RequestCase cases[] = {
        {__LINE__, [] { return cadi_mem_read(1, 1, 0x1122334455667788, 4, 2, memory); },
         Bytes().u32(16).u32(1).u32(1).u64(0x1122334455667788).u32(4).u8(2), 0, Bytes().u64(0)},
        {__LINE__, [&] { return cadi_mem_write(2, 0, 0x1000, 2, 4, bytes); },
         Bytes().u32(17).u32(2).u32(0).u64(0x1000).u32(2).u8(4).u64(0x0807060504030201), 0, Bytes()},
        {__LINE__, [] { count = 2; return cadi_reg_read(0, 1, 5, &count, values); },
         Bytes().u32(18).u32(0).u32(1).u32(5).u32(2), 0, Bytes().u64(1).u64(2)},
        {__LINE__, [&] { return cadi_reg_write(3, 0, 15, 2, two); },
         Bytes().u32(19).u32(3).u32(0).u32(15).u32(2).u64(0x1111).u64(0x2222222233333333), 0, Bytes()},
        {__LINE__, [] { return cadi_reg_ids(5, 2, &regs, &count); }, Bytes().u32(20).u32(5).u32(2).u32(0), 0,
         Bytes().u32(0)},
        {__LINE__, [] { return cadi_singlestep(1, 0); }, Bytes().u32(32).u32(1).u8(0), 0, Bytes()},
        {__LINE__, [] { return cadi_run(2); }, Bytes().u32(34).u32(2), 0, Bytes()},
        {__LINE__, [] { return cadi_halt(2); }, Bytes().u32(36).u32(2), 0, Bytes()},
        {__LINE__, [] { return cadi_swbp_set(1, 1, 0x200, &id); }, Bytes().u32(48).u32(1).u32(1).u64(0x200), 0,
         Bytes().u32(7)},
        {__LINE__, [] { return cadi_swbp_clear(1, 7); }, Bytes().u32(49).u32(1).u32(7), 0, Bytes()},
        {__LINE__, [] { return cadi_status(3, &words[0], &words[1], &words[2]); }, Bytes().u32(64).u32(3).u32(0),
         0, Bytes().u32(2).u32(0).u32(0)},
        {__LINE__, [] { return cadi_reset(1, 0); }, Bytes().u32(65).u32(1).u32(0), 0, Bytes()},
        {__LINE__, [] { return cadi_translate_address(1, 1, 0, 0xabc, &space, &address); },
         Bytes().u32(80).u32(1).u8(1).u8(0).u8(1).u64(0xabc), 0, Bytes().u8(1).u64(0xabc)},
        {__LINE__, [] { return cadi_cpu_list(&cpus, &count); }, Bytes().u32(96), 0, Bytes().u32(0)},
        {__LINE__, [] { return cadi_version(&id); }, Bytes().u32(97), 0, Bytes().u32(2)},
        {__LINE__, [] { return cadi_cache_info(2, 0, &cache); }, Bytes().u32(112).u32(2).u32(0), 0,
         Bytes().u16(64).u16(20).u16(4).u8(0)},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.line);
        daemon_.reply(c.status, c.data.v);
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(daemon_.take_request(), c.request.v);
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(cadi_test::proxy_messages().empty());
    ASSERT_NE(pb_error_last(), nullptr);
    EXPECT_STREQ(pb_error_last()->text, QIPC_PROXY_NOT_RUNNING) << "a reset first stops the probe proxy of core 0";
}

// Every request that may change the target moves the count of changes as
// it goes out, whatever its answer; those that only look at it do not.
TEST_F(CadiClientTest, EveryRequestButALookCountsAsAChangeOfTheTarget) {
    struct Row {
        int line;
        std::function<uint32_t()> call;
        bool changes;
        Bytes data;
    };
    const uint8_t bytes[] = {1, 2, 3, 4};
    const uint64_t one[] = {5};
    const uint8_t unknown[] = {0x99, 0, 0, 0};
    const Row rows[] = {
        {__LINE__, [] { return cadi_mem_read(1, 1, 0x1000, 4, 1, memory); }, false, Bytes().u32(0)},
        {__LINE__, [] { count = 1; return cadi_reg_read(0, 1, 5, &count, values); }, false, Bytes().u64(1)},
        {__LINE__, [] { return cadi_reg_ids(5, 2, &regs, &count); }, false, Bytes().u32(0)},
        {__LINE__, [] { return cadi_status(3, &words[0], &words[1], &words[2]); }, false,
         Bytes().u32(2).u32(0).u32(0)},
        {__LINE__, [] { return cadi_translate_address(1, 1, 0, 0xabc, &space, &address); }, false,
         Bytes().u8(1).u64(0xabc)},
        {__LINE__, [] { return cadi_cpu_list(&cpus, &count); }, false, Bytes().u32(0)},
        {__LINE__, [] { return cadi_version(&id); }, false, Bytes().u32(2)},
        {__LINE__, [] { return cadi_cache_info(2, 0, &cache); }, false, Bytes().u16(64).u16(20).u16(4).u8(0)},
        {__LINE__, [&] { return cadi_mem_write(2, 0, 0x1000, 4, 1, bytes); }, true, Bytes()},
        {__LINE__, [&] { return cadi_reg_write(3, 0, 15, 1, one); }, true, Bytes()},
        {__LINE__, [] { return cadi_singlestep(1, 0); }, true, Bytes()},
        {__LINE__, [] { return cadi_run(2); }, true, Bytes()},
        {__LINE__, [] { return cadi_halt(2); }, true, Bytes()},
        {__LINE__, [] { return cadi_swbp_set(1, 1, 0x200, &id); }, true, Bytes().u32(7)},
        {__LINE__, [] { return cadi_swbp_clear(1, 7); }, true, Bytes()},
        {__LINE__, [] { return cadi_reset(1, 0); }, true, Bytes()},
        {__LINE__,
         [&] {
             uint8_t* reply = nullptr;
             uint32_t length = 0;
             const int32_t r = cadi_transact(unknown, sizeof unknown, &reply, &length);
             gen_free_hook(reply);
             return static_cast<uint32_t>(r);
         },
         true, Bytes()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        for (const uint8_t status : {uint8_t{0}, uint8_t{CADI_STATUS_NO_MEMORY}}) {
            daemon_.reply(status, row.data.v);
            const uint64_t before = cadi_change_generation();
            static_cast<void>(row.call());
            EXPECT_EQ(cadi_change_generation() != before, row.changes) << "status " << int(status);
            static_cast<void>(daemon_.take_request());
        }
    }
    cadi_free_cpu_list(cpus, 0);
    cadi_free_reg_ids(regs, 0);
}

// The probe proxy's calls reach the daemon in the proxy's space, whatever
// the cores' settings; a livemem write with bit 63 set goes to daemon
// space 1 whatever the proxy's space is, its address unchanged.
TEST_F(CadiClientTest, TheProxysCallsUseItsSpaceAndLivememBit63SpaceOne) {
    constexpr uint64_t kBit63 = uint64_t{1} << 63;
    static uint8_t buffer[10];
    static const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Row {
        int line;
        uint8_t proxySpace;
        std::function<int32_t()> call;
        Bytes request;
        Bytes data;
    };
    const Row rows[] = {
        {__LINE__, 5, [] { return cadi_proxy_livemem_write(2, kBit63 | 0x2000, 0xa1b2c3d4); },
         Bytes().u32(17).u32(2).u32(1).u64(kBit63 | 0x2000).u32(1).u8(4).u32(0xa1b2c3d4), Bytes()},
        {__LINE__, 0, [] { return cadi_proxy_livemem_write(2, kBit63 | 0x2000, 7); },
         Bytes().u32(17).u32(2).u32(1).u64(kBit63 | 0x2000).u32(1).u8(4).u32(7), Bytes()},
        {__LINE__, 5, [] { return cadi_proxy_livemem_write(2, 0x2000, 7); },
         Bytes().u32(17).u32(2).u32(5).u64(0x2000).u32(1).u8(4).u32(7), Bytes()},
        // Ten bytes are one request of count 10, width 1.
        {__LINE__, 5, [] { return cadi_proxy_mem_read(1, 0x3000, buffer, 10); },
         Bytes().u32(16).u32(1).u32(5).u64(0x3000).u32(10).u8(1), Bytes().u64(0).u16(0)},
        {__LINE__, 0, [] { return cadi_proxy_mem_write(1, 0x3000, ten, 10); },
         Bytes().u32(17).u32(1).u32(0).u64(0x3000).u32(10).u8(1).u64(0x0807060504030201).u16(0x0a09), Bytes()},
    };
    g_simbridge.voffset = 0x100;  // not applied to the proxy's accesses
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        g_simbridge.proxy_space = row.proxySpace;
        daemon_.reply(0, row.data.v);
        EXPECT_EQ(row.call(), 0);
        EXPECT_EQ(daemon_.take_request(), row.request.v);
    }
    simbridge_settings_reset();
}

// Small requests leave with their header in one send, larger ones in two:
// either way the daemon sees the whole request, byte for byte.
// A core seen halted stays halted until a core is run, stepped or reset
// (a daemon that keeps its cores together runs all with one): looks in
// between answer from the last reply, with its stop word and no new event.
TEST_F(CadiClientTest, AHaltedCoreIsAskedAgainOnlyAfterACoreRan) {
    dbcpu_simbridge_arm core;
    core.cadi_core_index = 2;
    const auto next_command = [this] {
        const std::vector<uint8_t> request = daemon_.take_request();
        return request.size() >= 4 ? request[0] : -1;
    };
    daemon_.reply(0, Bytes().u32(2).u32(7).u32(1).v);
    EXPECT_EQ(core.is_halted(), 1);
    EXPECT_EQ(next_command(), 64);
    EXPECT_EQ(core.latched_event_word, 1u);
    core.forget_stop();
    // No exchange: the next request the daemon sees is the version.
    EXPECT_EQ(core.is_halted(), 1);
    EXPECT_EQ(core.stop_word, 7u);
    EXPECT_EQ(core.event_word, 0u);
    EXPECT_EQ(core.latched_event_word, 0u) << "an old event is no new stop";
    EXPECT_EQ(core.latched_stop_word, 7u);
    uint32_t version = 0;
    daemon_.reply(0, Bytes().u32(2).v);
    EXPECT_EQ(cadi_version(&version), 0u);
    EXPECT_EQ(next_command(), 97);
    struct Case {
        int line;
        std::function<uint32_t()> resume;
        int code;
    };
    const Case cases[] = {
        {__LINE__, [] { return cadi_run(0); }, 34},
        {__LINE__, [] { return cadi_singlestep(0, 0); }, 32},
        {__LINE__, [] { return cadi_reset(1, 0); }, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        daemon_.reply(0);
        EXPECT_EQ(c.resume(), 0u);
        EXPECT_EQ(next_command(), c.code);
        daemon_.reply(0, Bytes().u32(2).u32(0).u32(4).v);
        EXPECT_EQ(core.is_halted(), 1);
        EXPECT_EQ(next_command(), 64) << "asked again after the resume";
        EXPECT_EQ(core.stop_word, 0u);
    }
    // A core seen running is always asked.
    daemon_.reply(0);
    EXPECT_EQ(cadi_run(2), 0u);
    EXPECT_EQ(next_command(), 34);
    for (int look = 0; look < 2; ++look) {
        daemon_.reply(0, Bytes().u32(1).u32(0).u32(0).v);
        EXPECT_EQ(core.is_halted(), 0);
        EXPECT_EQ(next_command(), 64);
    }
}

// A daemon that answers a memory read with fewer bytes than asked: the
// core's read leaves the rest of the caller's buffer zero, never what the
// buffer held before.
TEST_F(CadiClientTest, AShortMemoryReplyLeavesTheRestOfTheReadZero) {
    dbcpu_simbridge_arm core;
    core.cadi_core_index = 1;
    std::vector<uint8_t> buffer(8, 0xee);
    daemon_.reply(0, {0xa1, 0xa2, 0xa3});
    EXPECT_EQ(core.target_memory_read('@', 0x40, 2, 4, buffer.data()), dberr_none);
    EXPECT_EQ(daemon_.take_request(), Bytes().u32(16).u32(1).u32(1).u64(0x40).u32(2).u8(4).v);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0xa1, 0xa2, 0xa3, 0, 0, 0, 0, 0}));
}

TEST_F(CadiClientTest, WritesOfEverySizeArriveWhole) {
    const struct {
        int line;
        uint32_t bytes;
    } cases[] = {{__LINE__, 0}, {__LINE__, 1}, {__LINE__, 400}, {__LINE__, 482}, {__LINE__, 483}, {__LINE__, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<uint8_t> data(c.bytes);
        Bytes expected;
        expected.u32(17).u32(0).u32(1).u64(0x2000).u32(c.bytes).u8(1);
        for (uint32_t i = 0; i < c.bytes; ++i) {
            data[i] = static_cast<uint8_t>(i * 7 + 3);
            expected.u8(data[i]);
        }
        daemon_.reply(0, {});
        EXPECT_EQ(cadi_mem_write(0, 1, 0x2000, c.bytes, 1, data.data()), 0u);
        EXPECT_EQ(daemon_.take_request(), expected.v);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(CadiClientTest, SuccessfulRepliesFillTheCallersPlaces) {
    uint8_t memory[8] = {};
    daemon_.reply(0, {0xa1, 0xa2, 0xa3, 0xa4});
    EXPECT_EQ(cadi_mem_read(0, 1, 0x40, 4, 1, memory), 0u);
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + 6), (std::vector<uint8_t>{0xa1, 0xa2, 0xa3, 0xa4, 0, 0}));

    uint64_t values[2] = {};
    uint32_t count = 2;
    daemon_.reply(0, Bytes().u64(0x8877665544332211).u64(5).v);
    EXPECT_EQ(cadi_reg_read(0, 0, 0, &count, values), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[0], 0x8877665544332211u);
    EXPECT_EQ(values[1], 5u);

    cadi_reg_entry* regs = nullptr;
    daemon_.reply(0, Bytes().u32(1).u32(0).u32(17).u8(4).name("CPSR").v);
    EXPECT_EQ(cadi_reg_ids(0, 1, &regs, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(regs[0].group, 1u);
    EXPECT_EQ(regs[0].index, 17u);
    EXPECT_STREQ(regs[0].name, "CPSR");
    cadi_free_reg_ids(regs, count);

    uint32_t state = 0, stop = 0, event = 0;
    daemon_.reply(0, Bytes().u32(2).u32(0x1234).u32(0x8).v);
    EXPECT_EQ(cadi_status(0, &state, &stop, &event), 0u);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(stop, 0x1234u);
    EXPECT_EQ(event, 0x8u);

    uint8_t space = 0;
    uint64_t address = 0;
    daemon_.reply(0, Bytes().u8(1).u64(0xffff000012345678).v);
    EXPECT_EQ(cadi_translate_address(0, 1, 0, 0x5678, &space, &address), 0u);
    EXPECT_EQ(space, 1u);
    EXPECT_EQ(address, 0xffff000012345678u);

    cadi_cache_params cache{};
    daemon_.reply(0, Bytes().u16(32).u16(19).u16(8).u8(1).v);
    EXPECT_EQ(cadi_cache_info(0, 0, &cache), 0u);
    EXPECT_EQ(cache.line_size, 32u);
    EXPECT_EQ(cache.tag_bits, 19u);
    EXPECT_EQ(cache.associativity, 8u);
    EXPECT_EQ(cache.write_through, 1u);
}

// After its three words a status reply may say, once, where and why the
// core could not execute an instruction: taken only when it is there whole,
// its text cut to the room and kept printable.
TEST_F(CadiClientTest, AStatusReplyMayTellWhereAndWhyTheCoreCouldNotExecute) {
    const Bytes words = Bytes().u32(2).u32(0).u32(8);
    std::string unended = "no NUL";
    Bytes noNul = Bytes(words).u64(0x8148);
    for (char c : unended) noNul.u8(static_cast<uint8_t>(c));
    const std::string longText(300, 'x');
    const struct {
        int line;
        uint8_t status;
        Bytes data;
        bool present;
        uint64_t address;
        std::string reason;
    } rows[] = {
        {__LINE__, 0, words, false, 0, ""},
        {__LINE__, 0, Bytes(words).u64(0x8148).name("cannot decode (ARM state)"), true, 0x8148,
         "cannot decode (ARM state)"},
        {__LINE__, 0, Bytes(words).u64(0x10).name(""), true, 0x10, ""},
        {__LINE__, 0, Bytes(words).u64(0x10).name("two\nlines\x01\xff"), true, 0x10, "two?lines??"},
        {__LINE__, 0, Bytes(words).u64(0x10).name(longText), true, 0x10, longText.substr(0, 159)},
        {__LINE__, 0, noNul, false, 0, ""},
        {__LINE__, 0, Bytes(words).u32(0x8148), false, 0, ""},
        {__LINE__, 6, Bytes(words).u64(0x8148).name("refused"), false, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        uint32_t state = 0, stop = 0, event = 0;
        cadi_fault fault{true, 1, "stale"};
        daemon_.reply(row.status, row.data.v);
        EXPECT_EQ(cadi_status(0, &state, &stop, &event, &fault), row.status);
        EXPECT_EQ(event, 8u);
        EXPECT_EQ(fault.present, row.present);
        EXPECT_EQ(fault.address, row.address);
        EXPECT_EQ(std::string(fault.reason), row.reason);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(CadiClientTest, PrintRegsListsEveryRegisterOnStandardOutput) {
    cadi_options.print_regs = true;
    daemon_.reply(0, Bytes().u32(2).u32(0).u32(4).u8(8).name("ID AA64 PFR0").u32(0).u32(15).u8(4).name("R15").v);
    cadi_reg_entry* regs = nullptr;
    uint32_t count = 0;
    uint32_t result = cadi_reg_ids(0, 2, &regs, &count);
    cadi_options.print_regs = false;
    EXPECT_EQ(result, 0u);
    cadi_free_reg_ids(regs, count);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Register ID_AA64_PFR0: group 2 index 4 width 8",
                                                    "Register R15: group 2 index 15 width 4"}));
}

// A non-zero status is the daemon's answer, passed on unchanged; what a
// command copies "whatever the status" is copied, the rest is left alone,
// and the CPU list and version are used whatever their status byte says.
TEST_F(CadiClientTest, FailureStatusesPassThroughAndDataAreTakenAsEachCommandSays) {
    struct Case {
        int line;
        uint8_t status;
        Bytes data;
        uint32_t result;
        std::function<uint32_t()> call;
        std::function<void()> check;
    };
    uint8_t memory[4] = {9, 9, 9, 9};
    uint64_t values[1] = {9};
    uint32_t count = 1, words[3] = {}, id = 0, version = 0;
    uint8_t space = 0;
    uint64_t address = 0;
    cadi_cache_params cache{9, 9, 9, 9};
    cadi_cpu_entry* cpus = nullptr;
    cadi_reg_entry* regs = nullptr;
    const Case cases[] = {
        {__LINE__, 77, Bytes(), 77, [] { return cadi_halt(0); }, [] {}},
        {__LINE__, 6, Bytes().u32(1).u32(2).u32(3), 6, [&] { return cadi_status(0, &words[0], &words[1], &words[2]); },
         [&] { EXPECT_EQ(words[0] + words[1] + words[2], 6u); }},
        {__LINE__, 3, Bytes().u32(9), 3, [&] { return cadi_swbp_set(0, 1, 0, &id); }, [&] { EXPECT_EQ(id, 9u); }},
        {__LINE__, 4, Bytes().u8(1).u64(0x77), 4, [&] { return cadi_translate_address(0, 1, 0, 0, &space, &address); },
         [&] { EXPECT_EQ(address, 0x77u); }},
        {__LINE__, 4, Bytes().u32(0x01010101), 4, [&] { return cadi_mem_read(0, 1, 0, 4, 1, memory); },
         [&] { EXPECT_EQ(memory[0], 9u); }},
        {__LINE__, 5, Bytes().u64(1), 5, [&] { return cadi_reg_read(0, 0, 0, &count, values); },
         [&] {
             EXPECT_EQ(values[0], 9u);
             EXPECT_EQ(count, 1u);
         }},
        {__LINE__, 3, Bytes().u16(1).u16(1).u16(1).u8(1), 3, [&] { return cadi_cache_info(0, 0, &cache); },
         [&] { EXPECT_EQ(cache.line_size, 9u); }},
        {__LINE__, 5, Bytes().u32(0), 5, [&] { return cadi_reg_ids(0, 0, &regs, &count); },
         [&] { EXPECT_EQ(regs, nullptr); }},
        {__LINE__, 9, Bytes().u32(1).u32(4).u32(1).u32(2).name("X"), 0, [&] { return cadi_cpu_list(&cpus, &count); },
         [&] {
             ASSERT_EQ(count, 1u);
             EXPECT_STREQ(cpus[0].name, "X");
             cadi_free_cpu_list(cpus, count);
         }},
        {__LINE__, 9, Bytes().u32(2), 0, [&] { return cadi_version(&version); }, [&] { EXPECT_EQ(version, 2u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        daemon_.reply(c.status, c.data.v);
        EXPECT_EQ(c.call(), c.result);
        c.check();
        daemon_.take_request();
    }
    EXPECT_TRUE(messages().empty());
}

// A reply without what its command needs fails that command only: the
// stream is still in step, so the next exchange works.
TEST_F(CadiClientTest, RepliesTooShortForTheirCommandFailOnlyThatCommand) {
    uint8_t memory[4] = {};
    uint32_t words[3] = {}, version = 7, count = 0;
    cadi_cache_params cache{};
    cadi_cpu_entry* cpus = nullptr;
    const Bytes empty_frame = Bytes().u8(1).u32(0);
    const Bytes bare = Bytes().u8(1).u32(6).u8(0).put(0, 5);
    struct Case {
        int line;
        Bytes frame;
        std::function<uint32_t()> call;
        std::string message;
    };
    const Case cases[] = {
        {__LINE__, empty_frame, [] { return cadi_run(0); },
         "reply to the model daemon's run command is too short (0 bytes, 1 needed)"},
        {__LINE__, bare, [&] { return cadi_status(0, &words[0], &words[1], &words[2]); },
         "reply to the model daemon's status command is too short (6 bytes, 18 needed)"},
        {__LINE__, bare, [&] { return cadi_version(&version); },
         "reply to the model daemon's version command is too short (6 bytes, 10 needed)"},
        {__LINE__, Bytes().u8(1).u32(9).u8(0).put(0, 5).u16(64).u8(1), [&] { return cadi_cache_info(0, 0, &cache); },
         "reply to the model daemon's cache information command is too short (9 bytes, 13 needed)"},
        {__LINE__, Bytes().u8(1).u32(24).u8(0).put(0, 5).u32(2).u32(1).u32(1).u32(1).name("A"),
         [&] { return cadi_cpu_list(&cpus, &count); }, "reply to the model daemon's CPU list command ends inside its list (24 bytes)"},
        {__LINE__, empty_frame, [&] { return cadi_mem_read(1, 1, 0x1000, 4, 1, memory); },
         "mem_read( 1, 1, 0x1000, 0x00000004, 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        cadi_test::install_recorder();
        daemon_.send_raw(c.frame.v);
        EXPECT_EQ(c.call(), CADI_EXCHANGE_FAILED);
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back(), c.message);
        daemon_.take_request();
        daemon_.reply(0);
        EXPECT_EQ(cadi_run(0), 0u);
        daemon_.take_request();
    }
    EXPECT_EQ(version, 0u) << "a failed version request gives version 0";
    EXPECT_EQ(cpus, nullptr);
}

TEST_F(CadiClientTest, DataBeyondTheRequestIsCutAndMissingDataIsNotInvented) {
    uint8_t memory[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    daemon_.reply(0, Bytes().u64(0xfefefefefefefefe).v);
    EXPECT_EQ(cadi_mem_read(0, 1, 0, 2, 2, memory), 0u);
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + 8), (std::vector<uint8_t>{0xfe, 0xfe, 0xfe, 0xfe, 1, 1, 1, 1}));
    daemon_.reply(0);
    EXPECT_EQ(cadi_mem_read(0, 1, 0, 8, 1, memory), 0u) << "no data, nothing copied";
    EXPECT_EQ(memory[7], 1u);

    uint64_t values[2] = {3, 3};
    uint32_t count = 1;
    daemon_.reply(0, Bytes().u64(10).u64(11).u64(12).v);
    EXPECT_EQ(cadi_reg_read(0, 1, 32, &count, values), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(values[0], 10u);
    EXPECT_EQ(values[1], 3u);
    count = 2;
    daemon_.reply(0);
    EXPECT_EQ(cadi_reg_read(0, 1, 32, &count, values), 0u);
    EXPECT_EQ(count, 0u) << "a reply of six bytes reports no values";
}

// However the daemon's bytes fall into the client's receives, each
// exchange takes exactly its own reply: replies queued behind one another
// (a list whose length is not known in advance, a failure shorter than
// the success it stands for) wait for their own exchanges, and a block
// larger than the client stages goes straight into the caller's buffer.
TEST_F(CadiClientTest, EachExchangeTakesExactlyItsOwnReply) {
    std::vector<uint8_t> block(20000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
    daemon_.reply(0, Bytes().u32(1).u32(7).u32(4).u32(2).name("ARM_Cortex-R5").v);
    daemon_.reply(9);
    daemon_.reply(0, block);
    daemon_.reply(0, Bytes().u8(0xab).u8(0xcd).v);
    daemon_.reply(0, Bytes().u64(0x1122334455667788).v);
    daemon_.reply(0, Bytes().u32(2).u32(0).u32(0).v);

    cadi_cpu_entry* cpus = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(cadi_cpu_list(&cpus, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(cpus[0].name, "ARM_Cortex-R5");
    cadi_free_cpu_list(cpus, count);
    uint64_t value = 0;
    count = 1;
    EXPECT_EQ(cadi_reg_read(0, 0, 15, &count, &value), 9u) << "a failure without the register's value";
    std::vector<uint8_t> got(block.size());
    uint32_t taken = 0;
    EXPECT_EQ(cadi_mem_read(0, 1, 0, static_cast<uint32_t>(got.size()), 1, got.data(), &taken), 0u);
    EXPECT_EQ(taken, block.size());
    EXPECT_EQ(got, block);
    uint8_t small[4] = {7, 7, 7, 7};
    EXPECT_EQ(cadi_mem_read(0, 1, 0, 4, 1, small, &taken), 0u);
    EXPECT_EQ(taken, 2u) << "the daemon sent two of the four bytes";
    EXPECT_EQ(std::vector<uint8_t>(small, small + 4), (std::vector<uint8_t>{0xab, 0xcd, 7, 7}));
    count = 1;
    EXPECT_EQ(cadi_reg_read(0, 0, 15, &count, &value), 0u);
    EXPECT_EQ(value, 0x1122334455667788u);
    uint32_t words[3] = {};
    EXPECT_EQ(cadi_status(0, &words[0], &words[1], &words[2]), 0u);
    EXPECT_EQ(words[0], 2u);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(daemon_.take_request().empty()) << i;
    EXPECT_TRUE(messages().empty());
}

// A block larger than the client stages comes with its reply's header in
// one receive, but a reply shorter than the block (a failure, or less data
// than asked for) must still leave the replies queued behind it to their
// own exchanges, and the bytes taken must be the reply's own.
TEST_F(CadiClientTest, ALargeBlockShorterThanAskedLeavesTheNextReplyWhole) {
    constexpr uint32_t kBlock = 20000;
    struct Row {
        int line;
        uint8_t status;
        uint32_t sent;  // data bytes in the reply
        uint32_t answer;
        uint32_t taken;
    };
    const Row rows[] = {
        {__LINE__, 0, kBlock, 0, kBlock},
        {__LINE__, 0, kBlock / 2, 0, kBlock / 2},
        {__LINE__, 0, 0, 0, 0},
        {__LINE__, 9, 0, 9, 0},
        {__LINE__, 9, 100, 9, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<uint8_t> block(row.sent);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + row.line);
        daemon_.reply(row.status, block);
        daemon_.reply(0, Bytes().u64(0x0102030405060708 + row.line).v);
        std::vector<uint8_t> got(kBlock);
        uint32_t taken = 1;
        EXPECT_EQ(cadi_mem_read(0, 1, 0, kBlock, 1, got.data(), &taken), row.answer);
        EXPECT_EQ(taken, row.taken);
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + row.taken, got.begin()));
        uint64_t value = 0;
        uint32_t count = 1;
        EXPECT_EQ(cadi_reg_read(0, 0, 15, &count, &value), 0u);
        EXPECT_EQ(value, 0x0102030405060708u + static_cast<uint64_t>(row.line));
        EXPECT_FALSE(daemon_.take_request().empty());
        EXPECT_FALSE(daemon_.take_request().empty());
    }
    // Behind a failure, a whole reply that fills the staging area to its
    // last byte is kept for its own exchange too.
    constexpr uint32_t kStagingBytes = 8192;
    std::vector<uint8_t> next(kStagingBytes - 5 - 6);
    for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<uint8_t>(i * 5 + 3);
    daemon_.reply(9);
    daemon_.reply(0, next);
    std::vector<uint8_t> got(kBlock);
    EXPECT_EQ(cadi_mem_read(0, 1, 0, kBlock, 1, got.data()), 9u);
    got.assign(next.size(), 0);
    uint32_t taken = 0;
    EXPECT_EQ(cadi_mem_read(0, 1, 0, static_cast<uint32_t>(next.size()), 1, got.data(), &taken), 0u);
    EXPECT_EQ(taken, next.size());
    EXPECT_EQ(got, next);
    EXPECT_TRUE(messages().empty());
}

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
