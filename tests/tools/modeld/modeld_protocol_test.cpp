// The stand-in's protocol side: core list, version, memory, registers,
// translation, cache information, disconnects and malformed requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/modeld/modeld_client.h"

namespace modeld_test {
namespace {

// Checks a running modeld-sim from the outside: a test launches the process with its own
// arguments, connects over loopback, sends requests and compares the status byte and the returned
// data. Most tests go through the typed calls of Client, while those for wrong sizes, bad framing
// and failure replies build payloads or raw frames by hand. A non-zero status from the daemon is a
// refusal on a working session, whereas kBroken or a false return means the exchange itself
// failed. Each test gets a fresh fixture and so a fresh machine, but rows inside one test mostly
// share a session, so earlier writes and refusals stay in effect for later rows.
class ModeldProtocolTest : public ::testing::Test {
protected:
    // Called by each test instead of SetUp, because the command line differs per test. The
    // assertions return only from this helper, so a test that must not go on after a failed launch
    // has to ask HasFatalFailure() itself.
    void start(const std::vector<std::string>& args = {}) {
        std::string error;
        ASSERT_TRUE(stand_in_.start(args, &error)) << error;
        ASSERT_TRUE(client_.connect(stand_in_.port()));
    }
    void SetUp() override {}

    // Declared before client_ so that it is destroyed after it: the client goes first, then the
    // process it talks to is killed.
    StandIn stand_in_;
    Client client_;
};

// Ids must differ from list positions so that a client that mixes up the two is caught. The core
// arguments of the other tests are positions, counted from 0.
TEST_F(ModeldProtocolTest, CoreListGivesIdsThatAreNotPositionsAndEveryName) {
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53,ARMAEMv8-A_MP,ARM_Cortex-A73,ARM_Cortex-A57"});
    std::vector<CpuEntry> cpus;
    ASSERT_EQ(client_.cpu_list(&cpus), 0);
    ASSERT_EQ(cpus.size(), 5u);
    const char* names[] = {"ARM_Cortex-R5", "ARM_Cortex-A53", "ARMAEMv8-A_MP", "ARM_Cortex-A73", "ARM_Cortex-A57"};
    for (size_t i = 0; i < cpus.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cpus[i].name, names[i]);
        EXPECT_NE(cpus[i].id, i);
        EXPECT_EQ(cpus[i].spaces, 2u);
        // Position 0 is the Cortex-R5, which has one register group fewer than the AArch64 cores.
        EXPECT_EQ(cpus[i].groups, i == 0 ? 2u : 3u);
        // Compares with the earlier entries only, which still covers each pair once.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(cpus[i].id, cpus[j].id);
    }
}

TEST_F(ModeldProtocolTest, VersionSaysWhetherTheCoresAreKeptTogether) {
    // Version 2 promises synchronous multi-core debugging: several cores
    // that run and stop together. Independent cores keep no such promise.
    struct Case {
        // Holds __LINE__ of the row, so that SCOPED_TRACE names the failing row; the other tables
        // here do the same.
        int line;
        std::vector<std::string> args;
        uint32_t version;
    };
    // Only several independent cores lower the version to 1. The last row passes --independent
    // with a single core and still gets 2, as one core has no other to fall out of step with.
    const Case cases[] = {
        {__LINE__, {}, 2},
        {__LINE__, {"--cores", "ARM_Cortex-R5,ARM_Cortex-R5", "--lockstep"}, 2},
        {__LINE__, {"--cores", "ARM_Cortex-R5,ARM_Cortex-A53", "--independent"}, 1},
        {__LINE__, {"--cores", "ARM_Cortex-R5", "--independent"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The arguments are fixed at launch, so each row needs its own process; these locals hide
        // the need for start(), and the process ends with the row.
        StandIn stand_in;
        Client client;
        std::string error;
        ASSERT_TRUE(stand_in.start(c.args, &error)) << error;
        ASSERT_TRUE(client.connect(stand_in.port()));
        uint32_t version = 0;
        EXPECT_EQ(client.version(&version), 0);
        EXPECT_EQ(version, c.version);
    }
}

// Other tests that call start() without arguments rely on this list: positions 0 to 2 exist, 3
// does not, and position 1 is a 64-bit core.
TEST_F(ModeldProtocolTest, DefaultCoresAreOneR5AndTwoA53) {
    start();
    std::vector<CpuEntry> cpus;
    ASSERT_EQ(client_.cpu_list(&cpus), 0);
    ASSERT_EQ(cpus.size(), 3u);
    EXPECT_EQ(cpus[0].name, "ARM_Cortex-R5");
    EXPECT_EQ(cpus[1].name, "ARM_Cortex-A53");
    EXPECT_EQ(cpus[2].name, "ARM_Cortex-A53");
}

TEST_F(ModeldProtocolTest, MemoryWrittenThroughOneCoreReadsBackThroughAnother) {
    // The first two regions touch at 0x100000, which lets one row write across the seam; the third
    // begins at 2 GiB.
    start({"--ram", "0:0x100000", "--ram", "0x100000:0x1000", "--ram", "0x80000000:0x10000"});
    struct Case {
        int line;
        uint32_t write_core, read_core, write_space, read_space;
        uint64_t address;
        uint8_t width;
        // Must be a multiple of width, since the read below asks for bytes / width elements.
        size_t bytes;
    };
    // The rows vary core, space and width between write and read, so they also show that spaces 0
    // and 1 reach the same RAM. The crossing row covers 0xff000 to 0x101000: 0x1000 bytes in the
    // first region and exactly the whole of the second.
    const Case cases[] = {
        {__LINE__, 0, 1, 1, 1, 0x1000, 4, 64},
        {__LINE__, 1, 2, 0, 1, 0x2002, 1, 7},
        {__LINE__, 2, 0, 1, 0, 0x3000, 8, 4096},
        {__LINE__, 0, 2, 1, 1, 0xff000, 2, 0x2000},  // crosses into the next region
        {__LINE__, 1, 0, 1, 1, 0x80000000, 4, 256},   // above 2 GiB, seen by the 32-bit core too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<uint8_t> data(c.bytes);
        // As 7 is odd, any 256 neighbouring bytes are all different, so swapped or shifted bytes
        // within an element show up. Adding the line gives each row its own pattern.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + c.line);
        ASSERT_EQ(client_.mem_write(c.write_core, c.write_space, c.address, c.width, data), 0);
        std::vector<uint8_t> back;
        // The count is in elements, not bytes: 4096 bytes at width 8 are asked for as 512.
        ASSERT_EQ(client_.mem_read(c.read_core, c.read_space, c.address, static_cast<uint32_t>(c.bytes / c.width),
                                   c.width, &back),
                  0);
        EXPECT_EQ(back, data);
    }
}

TEST_F(ModeldProtocolTest, UnmappedOrBadMemoryRequestsAnswerAnError) {
    start({"--ram", "0:0x10000"});
    std::vector<uint8_t> out;
    struct Case {
        int line;
        uint32_t core, space;
        uint64_t address;
        uint32_t count;
        uint8_t width;
    };
    // The RAM ends at 0x10000. Two words at 0xfffc would end at 0x10004, and the wrapping row's
    // end comes out as 4, which a check of the end address alone would accept. The last row asks
    // for 0x10000000 * 8 bytes, which is 2 GiB.
    const Case cases[] = {
        {__LINE__, 0, 1, 0x10000, 1, 4},               // just past the end
        {__LINE__, 0, 1, 0xfffc, 2, 4},                // straddles the end
        {__LINE__, 0, 1, 0xfffffffffffffffc, 2, 4},    // wraps around
        {__LINE__, 0, 2, 0x0, 1, 4},                   // no such space
        {__LINE__, 9, 1, 0x0, 1, 4},                   // no such core
        {__LINE__, 0, 1, 0x0, 1, 3},                   // no such width
        {__LINE__, 0, 1, 0x0, 0x10000000, 8},          // more than one request may carry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        uint8_t status = client_.mem_read(c.core, c.space, c.address, c.count, c.width, &out);
        EXPECT_NE(status, 0);
        // kBroken is non-zero too, so without this line a dropped connection would pass for a
        // refusal.
        EXPECT_NE(status, kBroken);
        EXPECT_TRUE(out.empty());
        // Keeps the oversized row out of the write check, which would otherwise have to build and
        // send 2 GiB of data.
        if (c.count < 0x1000) {
            std::vector<uint8_t> data(c.count * c.width, 0x11);
            EXPECT_NE(client_.mem_write(c.core, c.space, c.address, c.width, data), 0);
        }
    }
    // A refused write changes nothing, not even the mapped part.
    ASSERT_EQ(client_.mem_read(0, 1, 0xfffc, 1, 4, &out), 0);
    // The straddling row tried to write 0x11 from 0xfffc on, where the first four bytes are
    // mapped. Zeros here show that the range is checked before anything is stored.
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0));
}

// A breakpoint where its core can fetch nothing would never be hit: it is
// refused, while one in the core's memory is planted.
TEST_F(ModeldProtocolTest, BreakpointsWhereTheCoreCanFetchNothingAreRefused) {
    // The second region starts at 4 GiB, out of reach of the 32-bit core. Were its address cut to
    // 32 bits, 0x100000000 would become 0x0, which is RAM, and the refusal expected for core 0
    // would fail.
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53", "--ram", "0:0x10000", "--ram", "0x100000000:0x1000"});
    // A failed assertion in start() leaves only that helper, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    const struct {
        int line;
        uint32_t core;
        uint64_t address;
        bool planted;
    } rows[] = {
        {__LINE__, 0, 0x0, true},
        {__LINE__, 0, 0xfffc, true},
        {__LINE__, 0, 0x10000, false},        // just past the RAM
        {__LINE__, 0, 0x8000000, false},
        {__LINE__, 0, 0x100000000, false},    // beyond what a 32-bit core sees
        {__LINE__, 1, 0x100000000, true},
        {__LINE__, 1, 0x100001000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        uint32_t id = 0;
        const uint8_t status = client_.bp_set(row.core, 1, row.address, &id);
        EXPECT_EQ(status == 0, row.planted) << int{status};
        EXPECT_NE(status, kBroken);
        // A refusal leaves id at the 0 it was set to, and a planted breakpoint has a non-zero id,
        // so 0 can stand for no breakpoint.
        EXPECT_EQ(id != 0, row.planted);
    }
}

struct RegisterCase {
    const char* core;
    std::vector<std::string> names;
};

TEST_F(ModeldProtocolTest, EveryCoreKindListsTheRegistersADebuggerMatches) {
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A57"});
    std::vector<std::string> r5{"R0", "R7", "R13", "R15", "CPSR", "SPSR", "MIDR", "SCTLR"};
    // The lower-case pmcr_el0 also exercises the lookup without regard to case.
    std::vector<std::string> a57{"X0", "X29", "X30", "SP", "PC", "CPSR", "FPCR", "FPSR", "V0", "V31",
                                 "ID_AA64DFR0_EL1", "ID_AA64PFR0_EL1", "pmcr_el0", "ELR_EL1"};
    const std::vector<std::string>* per_core[] = {&r5, &a57};
    for (uint32_t core = 0; core < 2; ++core) {
        std::vector<CpuEntry> cpus;
        ASSERT_EQ(client_.cpu_list(&cpus), 0);
        // Indices are dense from 0 in every group, names are unique.
        std::vector<std::string> seen;
        for (uint32_t g = 0; g < cpus[core].groups; ++g) {
            std::vector<RegId> ids;
            ASSERT_EQ(client_.reg_ids(core, g, &ids), 0);
            ASSERT_FALSE(ids.empty());
            for (uint32_t i = 0; i < ids.size(); ++i) {
                EXPECT_EQ(ids[i].index, i);
                EXPECT_TRUE(ids[i].width == 4 || ids[i].width == 8 || ids[i].width == 16) << ids[i].name;
                seen.push_back(ids[i].name);
            }
        }
        std::vector<RegId> none;
        // Groups are numbered from 0, so the group count itself is the first number that must be
        // refused.
        EXPECT_NE(client_.reg_ids(core, cpus[core].groups, &none), 0);
        for (const std::string& name : *per_core[core]) {
            SCOPED_TRACE(name);
            RegId id;
            ASSERT_TRUE(client_.find_register(core, name, &id));
            // Width in bytes, with the V test first: V31 gives 16, R13 on core 0 gives 4, CPSR on
            // core 1 gives 4 and SP gives 8. A new name on the A57 that is 4 bytes wide has to be
            // added to this condition.
            EXPECT_EQ(id.width, name[0] == 'V' ? 16 : (core == 0 || name == "CPSR" || name == "FPCR" || name == "FPSR" ||
                                                                 name == "pmcr_el0"
                                                             ? 4
                                                             : 8));
        }
    }
}

TEST_F(ModeldProtocolTest, RegisterWritesStayOnTheirCore) {
    start({"--cores", "ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53"});
    struct Case {
        int line;
        uint32_t core;
        const char* name;
        uint64_t value;
        uint64_t expect;
    };
    // The order of the X5 rows matters: core 1 is written before core 2, so that a write leaking
    // from core 2 would overwrite a value already in place.
    const Case cases[] = {
        {__LINE__, 0, "R3", 0x12345678, 0x12345678},
        {__LINE__, 0, "R13", 0xffffffff00001000, 0x1000},  // a 32-bit register keeps 32 bits
        {__LINE__, 1, "X5", 0x1122334455667788, 0x1122334455667788},
        {__LINE__, 2, "X5", 0x99, 0x99},
        {__LINE__, 1, "FPCR", 0x03c00000, 0x03c00000},
        {__LINE__, 2, "TPIDR_EL0", 0xdeadbeefcafe, 0xdeadbeefcafe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(client_.write_named(c.core, c.name, c.value));
        uint64_t back = 0;
        ASSERT_TRUE(client_.read_named(c.core, c.name, &back));
        EXPECT_EQ(back, c.expect);
    }
    // The loop read core 1's X5 before core 2 was written, so only this second read can reveal a
    // leak.
    uint64_t x5 = 0;
    ASSERT_TRUE(client_.read_named(1, "X5", &x5));
    EXPECT_EQ(x5, 0x1122334455667788u);  // core 2's write went to core 2 only
}

TEST_F(ModeldProtocolTest, WideAndConsecutiveRegistersTravelAsWords) {
    start({"--cores", "ARM_Cortex-A72"});
    RegId v3, x0;
    ASSERT_TRUE(client_.find_register(0, "V3", &v3));
    ASSERT_TRUE(client_.find_register(0, "X0", &x0));
    // The count is of 64-bit values. All of a 16-byte register: two
    // values, least significant first.
    ASSERT_EQ(client_.reg_write(0, v3.group, v3.index, 2, {0x0102030405060708, 0x1112131415161718}), 0);
    std::vector<uint64_t> words;
    ASSERT_EQ(client_.reg_read(0, v3.group, v3.index, 2, &words), 0);
    EXPECT_EQ(words, (std::vector<uint64_t>{0x0102030405060708, 0x1112131415161718}));
    // One value is the low half: a write keeps the high half.
    ASSERT_EQ(client_.reg_write(0, v3.group, v3.index, 1, {0xaa}), 0);
    ASSERT_EQ(client_.reg_read(0, v3.group, v3.index, 1, &words), 0);
    EXPECT_EQ(words, (std::vector<uint64_t>{0xaa}));
    ASSERT_EQ(client_.reg_read(0, v3.group, v3.index, 2, &words), 0);
    EXPECT_EQ(words, (std::vector<uint64_t>{0xaa, 0x1112131415161718}));
    // Values run on into the next registers: v3 whole and v4's low half;
    // v31, the group's last register, whole.
    ASSERT_EQ(client_.reg_write(0, v3.group, v3.index, 3, {1, 2, 3}), 0);
    // Four values cover v3 and v4 whole. The fourth is v4's high half, which this test has not
    // written, so only the first three are compared.
    ASSERT_EQ(client_.reg_read(0, v3.group, v3.index, 4, &words), 0);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 3u);
    RegId v31;
    ASSERT_TRUE(client_.find_register(0, "V31", &v31));
    ASSERT_EQ(client_.reg_write(0, v31.group, v31.index, 2, {5, 6}), 0);
    ASSERT_EQ(client_.reg_read(0, v31.group, v31.index, 2, &words), 0);
    EXPECT_EQ(words, (std::vector<uint64_t>{5, 6}));
    // Two values fill v31, and a third would need a register after it; the request is refused
    // rather than cut short.
    EXPECT_NE(client_.reg_read(0, v31.group, v31.index, 3, &words), 0);
    // A value count that is not the request's count.
    EXPECT_NE(client_.reg_write(0, v3.group, v3.index, 1, {7, 8}), 0);
    // Several registers from an index.
    ASSERT_EQ(client_.reg_write(0, x0.group, x0.index, 3, {10, 11, 12}), 0);
    // X registers are 8 bytes, so each takes one value, and index + 1 starts at X1, which holds
    // 11.
    ASSERT_EQ(client_.reg_read(0, x0.group, x0.index + 1, 2, &words), 0);
    EXPECT_EQ(words, (std::vector<uint64_t>{11, 12}));
    // Refusals: past the group's end, no such group, a count of 0, a value
    // count that fits neither form.
    RegId last;
    // CPSR serves as the end of its group: index + 1 lies outside, and a count of 2 starts inside
    // but runs out.
    ASSERT_TRUE(client_.find_register(0, "CPSR", &last));
    EXPECT_NE(client_.reg_read(0, last.group, last.index + 1, 1, &words), 0);
    EXPECT_NE(client_.reg_read(0, last.group, last.index, 2, &words), 0);
    EXPECT_NE(client_.reg_read(0, 77, 0, 1, &words), 0);
    EXPECT_NE(client_.reg_read(0, x0.group, 0, 0, &words), 0);
    EXPECT_NE(client_.reg_write(0, x0.group, 0, 2, {1, 2, 3}), 0);
    EXPECT_NE(client_.reg_read(4, x0.group, 0, 1, &words), 0);
}

TEST_F(ModeldProtocolTest, TranslationIsTheIdentityInSpaceOneAndCachesAreDescribed) {
    start();
    // The third address has its upper half set, so a translation that kept only 32 bits would
    // fail. The explicit uint64_t gives the list a single element type.
    for (uint64_t address : {uint64_t{0}, uint64_t{0x8000}, uint64_t{0xffffffff00001234}}) {
        uint8_t space = 0;
        uint64_t out = 0;
        ASSERT_EQ(client_.translate(1, address, &space, &out), 0);
        EXPECT_EQ(space, 1);
        EXPECT_EQ(out, address);
    }
    uint16_t line = 0, tags = 0, ways = 0;
    // Starts at a value other than the expected 0, so that a call that leaves it unset fails the
    // check below.
    uint8_t wt = 9;
    ASSERT_EQ(client_.cache_info(0, &line, &tags, &ways, &wt), 0);
    EXPECT_EQ(line, 64);
    EXPECT_GT(tags, 0);
    EXPECT_GT(ways, 0);
    EXPECT_EQ(wt, 0);
    EXPECT_NE(client_.cache_info(3, &line, &tags, &ways, &wt), 0);
}

TEST_F(ModeldProtocolTest, MalformedRequestsAnswerAnErrorAndTheSessionGoesOn) {
    start();
    // Each row is a command whose payload is one byte short or one too long.
    struct Case {
        int line;
        uint32_t code;
        // Size of the whole payload with the 4-byte command code. For code 16 the right size is
        // 25: code 4, core 4, space 4, address 8, count 4 and width 1, hence the rows with 24 and
        // 26.
        size_t size;
    };
    const Case cases[] = {
        {__LINE__, 16, 24}, {__LINE__, 16, 26}, {__LINE__, 17, 24},  {__LINE__, 18, 19}, {__LINE__, 18, 21},
        {__LINE__, 19, 27}, {__LINE__, 20, 15}, {__LINE__, 20, 17},  {__LINE__, 32, 8},  {__LINE__, 32, 10},
        {__LINE__, 34, 7},  {__LINE__, 34, 9},  {__LINE__, 36, 7},   {__LINE__, 48, 19}, {__LINE__, 49, 13},
        {__LINE__, 64, 11}, {__LINE__, 64, 13}, {__LINE__, 65, 11},  {__LINE__, 80, 18}, {__LINE__, 96, 5},
        {__LINE__, 97, 8},  {__LINE__, 112, 11}, {__LINE__, 1234, 4}, {__LINE__, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Payload p(c.code);
        while (p.data().size() < c.size) p.u8(0);
        Reply r;
        // All rows share one connection, so a daemon that hung up after a refusal would make the
        // next exchange fail here.
        ASSERT_TRUE(client_.transact(p, &r));
        EXPECT_NE(r.status, 0);
        EXPECT_GE(r.payload.size(), 6u);
    }
    // A payload too short to hold a command code.
    for (size_t n = 0; n < 4; ++n) {
        // Built by hand because Payload starts with a full 4-byte code. The frame is the start
        // byte, a little-endian 32-bit length and then n filler bytes; for n = 3 that is 01 03 00
        // 00 00 60 60 60.
        std::vector<uint8_t> frame{0x01, static_cast<uint8_t>(n), 0, 0, 0};
        frame.resize(5 + n, 0x60);
        ASSERT_TRUE(client_.send_bytes(frame.data(), frame.size()));
        Reply r;
        ASSERT_TRUE(client_.read_reply(&r));
        EXPECT_NE(r.status, 0);
    }
    // A memory write whose data do not match count times width.
    Reply r;
    // Count 2 times width 4 calls for 8 data bytes, but the closing u32 supplies only 4.
    ASSERT_TRUE(client_.transact(Payload(17).u32(0).u32(1).u64(0x100).u32(2).u8(4).u32(0), &r));
    EXPECT_NE(r.status, 0);
    uint32_t version = 0;
    EXPECT_EQ(client_.version(&version), 0);
}

// Core 17 does not exist, so these requests fail, yet each reply must keep its full length: 6
// bytes ahead of the data, then 12 for three 32-bit words, 4 for a breakpoint id, or 9 for a space
// byte and a 64-bit address.
TEST_F(ModeldProtocolTest, FieldsThatAClientCopiesComeBackEvenOnFailure) {
    start();
    Reply r;
    ASSERT_TRUE(client_.transact(Payload(64).u32(17).u32(0), &r));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.payload.size(), 6u + 12u);
    ASSERT_TRUE(client_.transact(Payload(48).u32(17).u32(1).u64(0), &r));
    EXPECT_EQ(r.payload.size(), 6u + 4u);
    ASSERT_TRUE(client_.transact(Payload(80).u32(17).u8(1).u8(0).u8(1).u64(0), &r));
    EXPECT_EQ(r.payload.size(), 6u + 9u);
}

TEST_F(ModeldProtocolTest, DisconnectByteEndsTheSessionAndTheNextOneIsServed) {
    start();
    std::vector<uint8_t> data{1, 2, 3, 4};
    ASSERT_EQ(client_.mem_write(0, 1, 0x40, 1, data), 0);
    // A disconnect is this single byte, with no length or payload after it.
    uint8_t bye = 0x02;
    ASSERT_TRUE(client_.send_bytes(&bye, 1));
    EXPECT_TRUE(client_.peer_closed(5000));
    ASSERT_TRUE(client_.connect(stand_in_.port()));
    std::vector<uint8_t> back;
    // Reads through core 2 what core 0 wrote in the first session.
    ASSERT_EQ(client_.mem_read(2, 1, 0x40, 4, 1, &back), 0);
    EXPECT_EQ(back, data);  // the machine outlives the session
}

TEST_F(ModeldProtocolTest, BrokenFramesEndTheSessionButNotTheDaemon) {
    start();
    // The first frame is well formed apart from its start byte, so nothing else can cause the
    // hang-up. The second announces 0x7fffffff bytes and sends none, so a daemon that waited for
    // them would not close in time. Unlike a payload of the wrong size, a broken frame leaves no
    // known place where the next one starts.
    const std::vector<std::vector<uint8_t>> frames = {
        {0x07, 4, 0, 0, 0, 97, 0, 0, 0},  // unknown start byte
        {0x01, 0xff, 0xff, 0xff, 0x7f},   // length far beyond the limit
    };
    for (const auto& frame : frames) {
        ASSERT_TRUE(client_.send_bytes(frame.data(), frame.size()));
        EXPECT_TRUE(client_.peer_closed(5000));
        // Each frame costs the session, so the next row needs a new connection; the version
        // request then proves that the daemon still serves.
        ASSERT_TRUE(client_.connect(stand_in_.port()));
        uint32_t version = 0;
        EXPECT_EQ(client_.version(&version), 0);
    }
}

}  // namespace
}  // namespace modeld_test
