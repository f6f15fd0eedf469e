// The model daemon's client against a fake daemon on a loopback socket:
// the exact bytes of every request, which requests count as a change of
// the target, the cached status of a halted core, and what each command
// takes from a successful reply.
#include "cadi_client_fixture.h"

namespace {

using namespace cadi_client_test;

// Each row queues one reply, makes one call and compares the whole request. The expected bytes
// start with the command code as a little-endian 32-bit word, followed by the fields at their own
// widths, so a field that is swapped, missing or of the wrong size fails its row.
TEST_F(CadiClientTest, EveryCommandSendsItsFieldsInOrder) {
    // These go out in memory order: the expected u64 0x0807060504030201 of the write row is the
    // bytes 1 to 8 again, as its low byte goes first.
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint64_t two[] = {0x1111, 0x2222222233333333};
    // The data of a row must be long enough for its command, or the call answers with a failed
    // exchange instead of 0. The register read sets count first because count goes both ways: it
    // says how many values are asked for and comes back as how many arrived.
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
        // The call runs on this same thread and waits for its answer, so the answer has to be in
        // the socket before the call starts.
        daemon_.reply(c.status, c.data.v);
        EXPECT_EQ(c.call(), 0u);
        // Taking the request in each round also keeps the rows apart: one left behind would be
        // compared with the next row's bytes.
        EXPECT_EQ(daemon_.take_request(), c.request.v);
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(cadi_test::proxy_messages().empty());
    // The reset row leaves this error behind: no proxy runs here, so stopping it fails. That
    // failure is only recorded, as the reset still answered 0 and printed nothing.
    ASSERT_NE(pb_error_last(), nullptr);
    EXPECT_STREQ(pb_error_last()->text, QIPC_PROXY_NOT_RUNNING) << "a reset first stops the probe proxy of core 0";
}

// Every request that may change the target moves the count of changes as
// it goes out, whatever its answer; those that only look at it do not.
TEST_F(CadiClientTest, EveryRequestButALookCountsAsAChangeOfTheTarget) {
    // A row runs one call and says whether the count of changes must move; data is what its reply
    // carries under either status.
    struct Row {
        int line;
        std::function<uint32_t()> call;
        bool changes;
        Bytes data;
    };
    const uint8_t bytes[] = {1, 2, 3, 4};
    const uint64_t one[] = {5};
    // Code 0x99 belongs to no command in these tables. A request the client does not know must
    // count as a change, so a new command is only taken for a look once the client is told so.
    const uint8_t unknown[] = {0x99, 0, 0, 0};
    // Halting a core and setting or clearing a breakpoint count as changes too, not just writes
    // and resumes.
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
             // cadi_transact hands the raw reply to its caller, who has to release it through the
             // allocation hooks.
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
        // Each row runs once with success and once with a failure, since a refused request may
        // still have touched the target.
        for (const uint8_t status : {uint8_t{0}, uint8_t{CADI_STATUS_NO_MEMORY}}) {
            daemon_.reply(status, row.data.v);
            const uint64_t before = cadi_change_generation();
            // The answer differs between rows and says nothing here: most commands pass the
            // failure on, while the CPU list and version ignore the status.
            static_cast<void>(row.call());
            // Only that the count moved is checked, not by how much.
            EXPECT_EQ(cadi_change_generation() != before, row.changes) << "status " << int(status);
            static_cast<void>(daemon_.take_request());
        }
    }
    // Every reply queued for the two list commands holds zero entries, hence the count of 0.
    cadi_free_cpu_list(cpus, 0);
    cadi_free_reg_ids(regs, 0);
}

// The probe proxy's calls reach the daemon in the proxy's space, whatever
// the cores' settings; a livemem write with bit 63 set goes to daemon
// space 1 whatever the proxy's space is, its address unchanged.
TEST_F(CadiClientTest, TheProxysCallsUseItsSpaceAndLivememBit63SpaceOne) {
    constexpr uint64_t kBit63 = uint64_t{1} << 63;
    // Static, so that the lambdas of the table can use the arrays without capturing them.
    static uint8_t buffer[10];
    static const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Row {
        int line;
        uint8_t proxySpace;
        std::function<int32_t()> call;
        Bytes request;
        Bytes data;
    };
    // The two rows with bit 63 set run with proxy spaces 5 and 0 and both expect space 1; the
    // third has the bit clear and expects the proxy's own 5. A livemem write is a single unit of
    // four bytes, so its count is 1 and its width 4.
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
    // If the offset were applied, the rows at 0x3000 would send an address 0x100 away from it and
    // fail.
    g_simbridge.voffset = 0x100;  // not applied to the proxy's accesses
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        g_simbridge.proxy_space = row.proxySpace;
        daemon_.reply(0, row.data.v);
        EXPECT_EQ(row.call(), 0);
        EXPECT_EQ(daemon_.take_request(), row.request.v);
    }
    // The settings are global and would carry the offset and the proxy's space into later tests.
    // The loop uses EXPECT, which does not return early, so this line is reached even when a row
    // fails.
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
    // Gives the low byte of the next request's command code, which is enough as the codes used
    // here are below 256. A request too short to hold a code gives -1, which matches no command.
    const auto next_command = [this] {
        const std::vector<uint8_t> request = daemon_.take_request();
        return request.size() >= 4 ? request[0] : -1;
    };
    // The three words are the state (2 is halted), the stop word and the event word.
    daemon_.reply(0, Bytes().u32(2).u32(7).u32(1).v);
    EXPECT_EQ(core.is_halted(), 1);
    EXPECT_EQ(next_command(), 64);
    EXPECT_EQ(core.latched_event_word, 1u);
    // The next look must bring back stop word 7 from the kept reply, but not event 1, which has
    // already been reported.
    core.forget_stop();
    // No exchange: the next request the daemon sees is the version.
    EXPECT_EQ(core.is_halted(), 1);
    EXPECT_EQ(core.stop_word, 7u);
    EXPECT_EQ(core.event_word, 0u);
    EXPECT_EQ(core.latched_event_word, 0u) << "an old event is no new stop";
    EXPECT_EQ(core.latched_stop_word, 7u);
    uint32_t version = 0;
    // Requests are taken in the order they were sent, so had the look before asked the daemon, the
    // next command would be 64 and not 97.
    daemon_.reply(0, Bytes().u32(2).v);
    EXPECT_EQ(cadi_version(&version), 0u);
    EXPECT_EQ(next_command(), 97);
    struct Case {
        int line;
        std::function<uint32_t()> resume;
        int code;
    };
    // The core under test is core 2, while these resume cores 0 and 1: a resume of any core must
    // drop what is kept about the others.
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
        // Stop word 0 instead of the earlier 7 shows that the answer comes from this reply. As the
        // state is halted again, each case starts with a kept status that its resume has to drop.
        daemon_.reply(0, Bytes().u32(2).u32(0).u32(4).v);
        EXPECT_EQ(core.is_halted(), 1);
        EXPECT_EQ(next_command(), 64) << "asked again after the resume";
        EXPECT_EQ(core.stop_word, 0u);
    }
    // A core seen running is always asked.
    daemon_.reply(0);
    EXPECT_EQ(cadi_run(2), 0u);
    EXPECT_EQ(next_command(), 34);
    // The first look would be asked after the run in any case; the second shows that a running
    // state is not kept.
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
    // The filler 0xee tells bytes left alone from bytes set to zero. cadi_mem_read leaves what did
    // not arrive untouched, so the zeros have to come from the core's own read.
    std::vector<uint8_t> buffer(8, 0xee);
    // Three of the eight bytes asked for, ending inside the first unit of four.
    daemon_.reply(0, {0xa1, 0xa2, 0xa3});
    // A short reply is no error for the caller, who gets dberr_none and the zeros.
    EXPECT_EQ(core.target_memory_read('@', 0x40, 2, 4, buffer.data()), dberr_none);
    EXPECT_EQ(daemon_.take_request(), Bytes().u32(16).u32(1).u32(1).u64(0x40).u32(2).u8(4).v);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0xa1, 0xa2, 0xa3, 0, 0, 0, 0, 0}));
}

// The fields before the data take 4 + 4 + 4 + 8 + 4 + 1 = 25 bytes, so the neighbouring sizes 482
// and 483 make requests of 507 and 508 bytes. With 0 bytes the request is its fields alone.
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
            // The pattern repeats only after 256 bytes, so a byte lost or doubled where two sends
            // meet shifts the rest and shows.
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
    // Two bytes past the four that were asked for are compared as well, to show that nothing is
    // written behind them.
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + 6), (std::vector<uint8_t>{0xa1, 0xa2, 0xa3, 0xa4, 0, 0}));

    uint64_t values[2] = {};
    uint32_t count = 2;
    daemon_.reply(0, Bytes().u64(0x8877665544332211).u64(5).v);
    EXPECT_EQ(cadi_reg_read(0, 0, 0, &count, values), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[0], 0x8877665544332211u);
    EXPECT_EQ(values[1], 5u);

    cadi_reg_entry* regs = nullptr;
    // After the number of entries, each entry has a word that is 0 here, the register's index, its
    // width in one byte and its name. The group is not that first word: the 1 expected below is
    // the group passed to the call.
    daemon_.reply(0, Bytes().u32(1).u32(0).u32(17).u8(4).name("CPSR").v);
    EXPECT_EQ(cadi_reg_ids(0, 1, &regs, &count), 0u);
    // An ASSERT, as the lines below read the first entry and must not run on an empty list.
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
    // Three 16-bit fields and one byte, 7 bytes in all; with the 6 that precede the data in a
    // reply, these are the 13 the command needs.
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
    // Built byte by byte because name() ends its text with a NUL, and this row needs a reason
    // without one.
    Bytes noNul = Bytes(words).u64(0x8148);
    for (char c : unended) noNul.u8(static_cast<uint8_t>(c));
    const std::string longText(300, 'x');
    // The 300 characters are cut to 159, and each unprintable byte becomes one '?', so the length
    // stays the same. An empty reason still counts as a fault, but half an address (four of its
    // eight bytes) or a failure status does not.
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
        // Starts out filled, so the rows without a fault also show that cadi_status clears what an
        // earlier call left.
        cadi_fault fault{true, 1, "stale"};
        daemon_.reply(row.status, row.data.v);
        EXPECT_EQ(cadi_status(0, &state, &stop, &event, &fault), row.status);
        // The words are taken whatever the status: the row with status 6 still delivers event 8,
        // though its fault is ignored.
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
    // Switched off before the checks, so that no later call prints its registers.
    cadi_options.print_regs = false;
    EXPECT_EQ(result, 0u);
    cadi_free_reg_ids(regs, count);
    // Spaces in a register's name are printed as underscores, which keeps the name one word; the
    // group is the 2 passed to the call.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Register ID_AA64_PFR0: group 2 index 4 width 8",
                                                    "Register R15: group 2 index 15 width 4"}));
}

}  // namespace
