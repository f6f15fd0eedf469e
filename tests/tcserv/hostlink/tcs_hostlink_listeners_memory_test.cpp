// The host link's memory and register handlers, spoken to over DBServ1 by
// a front end on loopback, with the real request layer and back end in
// front of modeld-sim running the ARM program on an R5 (pid 1) and the
// AArch64 program on an A53 (pid 2).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/script/checked_range.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "server_link_fixture.h"
#include "simbridge_test_support.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"
#include "tcserv/hostlink/tcs_dbmain2.h"

namespace {

// The tests act as the front end: the fe_ and sig_ helpers build a request, and call() sends it
// and returns the reply. Whatever belongs to the server (back end registers, checked ranges,
// hooks, the request depth) is reached only through onServer(), which also gives a view that does
// not pass through the handlers under test. Writes go to the scratch space behind the program's
// result words, so the loaded code can serve as known data. A checked range is the usual way to
// make a memory access fail.
constexpr uint32_t kPids[] = {1, 2};

const ElfImage& program(uint32_t pid) {
    // Any pid other than 1 gets the AArch64 image, so only 1 and 2 make sense here.
    return pid == 1 ? simbridge_test::arm_program() : simbridge_test::aarch64_program();
}

// Free data of the pid's program: the space behind its result words.
uint64_t scratch(uint32_t pid) { return program(pid).symbol("result") + 64; }

// count is in units of size, so the block has count * size bytes, and size 0 counts single bytes.
// With the default id the pid picks the core.
SigValue block_request(uint32_t pid, uint64_t start, uint32_t count, uint32_t size,
                       const SigValue& tcs_id = fe_no_id()) {
    return fe_fields({sig_int("pid", pid), tcs_id, sig_int("space", 0), sig_words64("start", start),
                      sig_int("count", count), sig_int("size", size)});
}

SigValue write_block_request(uint32_t pid, uint64_t start, uint32_t count, uint32_t size,
                             const std::vector<uint8_t>& bytes) {
    SigValue request = block_request(pid, start, count, size);
    // buf has to stay the last member: the test of disagreeing data reaches it through
    // members.back().
    request.members.push_back(
        sig_record("buf", {sig_ints("data", std::vector<uint64_t>(bytes.begin(), bytes.end()), 1)}));
    return request;
}

SigValue memory_request(uint32_t pid, const SigValue& tcs_id, uint64_t address, const SigValue& value) {
    return fe_fields({sig_int("pid", pid), tcs_id, sig_int("space", 0), sig_words64("addr", address), value});
}

// Byte i is seed + 7 * i cut to 8 bits, so pattern(4, 3) gives 3, 10, 17, 24. As 7 is odd, any 256
// bytes in a row all differ, and a block shifted by a few bytes does not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return bytes;
}

// The bytes of an image at an address (its loaded segments).
std::vector<uint8_t> image_bytes(const ElfImage& image, uint64_t address, size_t n) {
    for (const ElfSegment& seg : image.segments) {
        // The whole range has to lie inside one segment. A range that is in none, or runs past the
        // end of one, gives an empty vector.
        if (address >= seg.address && address + n <= seg.address + seg.bytes.size()) {
            const auto at = seg.bytes.begin() + static_cast<std::ptrdiff_t>(address - seg.address);
            return {at, at + static_cast<std::ptrdiff_t>(n)};
        }
    }
    return {};
}

class HostLinkMemory : public ServerLinkFixture {
public:
    void SetUp() override { ASSERT_TRUE(startServer()); }

    // For reads that must succeed: a refusal is reported here with the server's error text. Tests
    // that expect a refusal use call() and look at the reply themselves.
    std::vector<uint8_t> readBlock(uint32_t pid, uint64_t start, uint32_t count, uint32_t size = 1) {
        const SigValue reply = call("ReadBlock", block_request(pid, start, count, size));
        EXPECT_EQ(reply.numberAt("result"), 1u) << reply.textAt("error_message");
        return fe_bytes(reply, "data");
    }
    // The result is handed back unchecked, so the caller has to compare it with 1.
    uint64_t writeBlock(uint32_t pid, uint64_t start, uint32_t count, uint32_t size, const std::vector<uint8_t>& b) {
        return call("WriteBlock", write_block_request(pid, start, count, size, b)).numberAt("result");
    }
    // The number by which the front end names a register of a core.
    uint16_t registerNumber(uint32_t pid, const char* name) {
        // This value remains if the core has no register of that name.
        uint32_t number = 0xffff;
        EXPECT_TRUE(onServer([&] {
            if (const dbreg* reg = target().core(pid)->find_register(name)) number = reg->number;
        }));
        return static_cast<uint16_t>(number);
    }
    // Reads from the back end itself, so that a value written over the link is checked without
    // relying on ReadRegister.
    uint64_t targetRegister(uint32_t pid, const char* name) {
        uint64_t value = 0;
        EXPECT_TRUE(onServer([&] { value = simbridge_test::read_reg(target().core(pid), name); }));
        return value;
    }
    // Accesses that touch the range fail until FreeCheckedRangeList() is called. The range is
    // given by address alone, without a pid.
    void addCheckedRange(uint64_t start, uint32_t length) {
        EXPECT_TRUE(onServer([&] { EXPECT_EQ(AddCheckedRange(start, length), 1); }));
    }
};

const char* first_register(uint32_t pid) { return pid == 1 ? "r1" : "x1"; }
const char* second_register(uint32_t pid) { return pid == 1 ? "r2" : "x2"; }

TEST_F(HostLinkMemory, RegistersAreWrittenAndReadOnBothCores) {
    for (uint32_t pid : kPids) {
        SCOPED_TRACE(pid);
        const uint16_t r1 = registerNumber(pid, first_register(pid));
        const uint16_t r2 = registerNumber(pid, second_register(pid));
        // Adding the pid keeps the two cores apart: v1 is 0x12340001 on pid 1 and 0x12340002 on
        // pid 2.
        const uint32_t v1 = 0x12340000 + pid, v2 = 0x0badf00d + pid;
        EXPECT_EQ(call("WriteRegister", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("regNum", r1),
                                                   sig_int("val", v1)}))
                      .numberAt("result"),
                  1u);
        // x1 is 64 bits wide while the value sent has 32, so only the low half is compared.
        EXPECT_EQ(targetRegister(pid, first_register(pid)) & 0xffffffffu, v1);
        const SigValue read =
            call("ReadRegister", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("regNum", r1)}));
        EXPECT_EQ(read.numberAt("result"), 1u);
        EXPECT_EQ(read.numberAt("value"), v1);

        // Several at once; a register number is the low 16 bits of its
        // element, and an unknown one fails alone.
        const SigValue written = call(
            "WriteMultipleRegisters",
            fe_fields({sig_int("pid", pid), fe_no_id(), sig_record("registers", {sig_ints("data", {r2}, 4)}),
                       sig_record("values", {sig_ints("data", {v2}, 4)})}));
        EXPECT_EQ(fe_words(written, "results"), (std::vector<uint64_t>{1}));
        const SigValue many = call(
            "ReadMultipleRegisters",
            fe_fields({sig_int("pid", pid), fe_no_id(),
                       sig_record("registers", {sig_ints("data", {r1, 0x10000u | r2, 0x7fff}, 4)})}));
        // 0x10000 | r2 has the same low 16 bits as r2 and reads v2. 0x7fff names no register, so
        // its result and value are both 0 while the two before it stand.
        EXPECT_EQ(fe_words(many, "results"), (std::vector<uint64_t>{1, 1, 0}));
        EXPECT_EQ(fe_words(many, "values"), (std::vector<uint64_t>{v1, v2, 0}));
    }
}

TEST_F(HostLinkMemory, ValidTcsIdNamesTheCoreElsePidCounts) {
    // Both tables are indexed by pid. Entry 0 serves the row in which no core may answer, whose
    // reply must carry the value 0.
    const uint16_t number[] = {0, registerNumber(1, "r1"), registerNumber(2, "x1")};
    const uint32_t value[] = {0, 0x111, 0x222};
    // Each core gets its own value, so the value in a reply tells which core answered.
    for (uint32_t pid : kPids) {
        call("WriteRegister", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("regNum", number[pid]),
                                         sig_int("val", value[pid])}));
    }
    // No core has pid 7, yet the id of thread 1 makes that request succeed, and with pid 1 and
    // thread 2 the id wins. The last row shows that an id without a core fails instead of falling
    // back to the pid.
    const struct {
        int line;
        uint32_t pid;
        SigValue tcs_id;
        uint32_t core;  // the core that must answer; 0: none
    } rows[] = {
        {__LINE__, 1, fe_no_id(), 1},
        {__LINE__, 7, fe_thread(1), 1},
        {__LINE__, 1, fe_thread(2), 2},
        {__LINE__, 2, sig_tcs_id("tcs_id", 1, 9, 3), 1},  // a uniquifier does not matter
        {__LINE__, 1, fe_thread(7), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Where no core may answer, the number of core 1's register is sent: a fallback to pid 1
        // would then show as 0x111 instead of 0.
        const SigValue reply = call("ReadRegister", fe_fields({sig_int("pid", row.pid), row.tcs_id,
                                                               sig_int("regNum", number[row.core ? row.core : 1])}));
        EXPECT_EQ(reply.numberAt("result"), row.core ? 1u : 0u);
        EXPECT_EQ(reply.numberAt("value"), value[row.core]);
    }
    // Memory requests follow the same rule: pid 7 has no core, Thread 1 has.
    // ReadMemory alone takes its core from its pid and never reads the id.
    const uint64_t at = scratch(1);
    ASSERT_EQ(writeBlock(1, at, 4, 1, {1, 2, 3, 4}), 1u);
    const SigValue read = call("ReadMemory", memory_request(1, fe_thread(7), at, fe_mvalue("value", 4, 0)));
    EXPECT_EQ(read.numberAt("result"), 1u);
    // The bytes 1, 2, 3, 4 read as one little-endian value.
    EXPECT_EQ(read.find("rvalue")->number, 0x04030201u);
    const SigValue unread = call("ReadMemory", memory_request(7, fe_thread(1), at, fe_mvalue("value", 4, 0)));
    EXPECT_EQ(unread.numberAt("result"), 0u);
    // The same pairs of pid and id turn out the other way round for ReadBlock: thread 1 makes pid
    // 7 work, and thread 7 makes pid 1 fail.
    const SigValue block = call("ReadBlock", fe_fields({sig_int("pid", 7), fe_thread(1), sig_int("space", 0),
                                                        sig_words64("start", at), sig_int("count", 4),
                                                        sig_int("size", 1)}));
    EXPECT_EQ(block.numberAt("result"), 1u);
    EXPECT_EQ(fe_bytes(block, "data"), (std::vector<uint8_t>{1, 2, 3, 4}));
    const SigValue none = call("ReadBlock", fe_fields({sig_int("pid", 1), fe_thread(7), sig_int("space", 0),
                                                       sig_words64("start", at), sig_int("count", 4),
                                                       sig_int("size", 1)}));
    EXPECT_EQ(none.numberAt("result"), 0u);
}

TEST_F(HostLinkMemory, WriteMultipleRegistersWithoutAValueForEachWritesNothing) {
    for (uint32_t pid : kPids) {
        SCOPED_TRACE(pid);
        const uint16_t r1 = registerNumber(pid, first_register(pid));
        const uint16_t r2 = registerNumber(pid, second_register(pid));
        // 5 is the value that must survive. The request below does hold a value for r1, namely 9,
        // so a handler that wrote pairs until the values ran out would be noticed.
        call("WriteRegister", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("regNum", r1), sig_int("val", 5)}));
        const SigValue reply = call(
            "WriteMultipleRegisters",
            fe_fields({sig_int("pid", pid), fe_no_id(), sig_record("registers", {sig_ints("data", {r1, r2}, 4)}),
                       sig_record("values", {sig_ints("data", {9}, 4)})}));
        // The reply has one result for each register asked for, not for each value sent.
        EXPECT_EQ(fe_words(reply, "results"), (std::vector<uint64_t>{0, 0}));
        EXPECT_EQ(targetRegister(pid, first_register(pid)) & 0xffffffffu, 5u);
    }
}

TEST_F(HostLinkMemory, BlocksRoundTripAndShowTheLoadedProgram) {
    for (uint32_t pid : kPids) {
        SCOPED_TRACE(pid);
        // Bit 0 of an ARM function symbol marks Thumb code and is not part of the address, so it
        // is cleared before memory is read. AArch64 code is aligned to 4 bytes, where the mask
        // changes nothing.
        const uint64_t start = program(pid).symbol("_start") & ~uint64_t{1};
        const std::vector<uint8_t> code = image_bytes(program(pid), start, 16);
        ASSERT_EQ(code.size(), 16u);
        EXPECT_EQ(readBlock(pid, start, 4, 4), code);

        // Every row moves 32 bytes in other units: 32 * 1, 8 * 4, 4 * 8, and 32 with size 0, which
        // counts as size 1.
        const struct {
            int line;
            uint32_t count;
            uint32_t size;
        } rows[] = {{__LINE__, 32, 1}, {__LINE__, 8, 4}, {__LINE__, 4, 8}, {__LINE__, 32, 0}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.line);
            const std::vector<uint8_t> bytes = pattern(32, static_cast<uint8_t>(row.line));
            EXPECT_EQ(writeBlock(pid, scratch(pid), row.count, row.size, bytes), 1u);
            EXPECT_EQ(readBlock(pid, scratch(pid), row.count, row.size), bytes);
        }
    }
}

TEST_F(HostLinkMemory, WriteBlockWhoseDataDisagreesWithItsCountIsRefused) {
    const uint64_t at = scratch(1);
    // These bytes use seed 1 and the refused ones seed 0x80, so they differ at every offset and
    // even a partial write would be seen.
    const std::vector<uint8_t> before = pattern(16, 1);
    ASSERT_EQ(writeBlock(1, at, 16, 1, before), 1u);
    // The first two rows send 8 bytes for a block of 16 and 12 for a block of 8. In the last,
    // 0x40000001 * 4 is 0x100000004, which cut to 32 bits is 4, exactly the number of bytes sent;
    // only a 64-bit product shows the disagreement.
    const struct {
        int line;
        uint32_t count;
        uint32_t size;
        size_t bytes;
        uint64_t announced;  // the array's own count field; 0: its length
    } rows[] = {
        {__LINE__, 4, 4, 8, 0},    // less data than the block
        {__LINE__, 2, 4, 12, 0},   // more data than the block
        {__LINE__, 4, 4, 8, 16},   // the array's count claims what is not there
        {__LINE__, 0x40000001, 4, 4, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        SigValue request = write_block_request(1, at, row.count, row.size, pattern(row.bytes, 0x80));
        // Puts a count in front of data inside the buf record. Rows with 0 send no such field.
        if (row.announced) request.members.back().members.insert(request.members.back().members.begin(),
                                                                   sig_int("count", row.announced));
        const SigValue reply = call("WriteBlock", request);
        EXPECT_EQ(reply.numberAt("result"), 0u);
        EXPECT_NE(reply.textAt("error_message").find("Error: WriteBlock"), std::string::npos)
            << reply.textAt("error_message");
        EXPECT_EQ(readBlock(1, at, 16), before);
    }
}

TEST_F(HostLinkMemory, ReadBlockRefusesImpossibleSizes) {
    // The limit is 0x40000000 bytes. 0x10000001 * 4 is 0x40000004, just above it; 0x20000000 * 4
    // is 0x80000000, which a signed 32-bit number would hold as negative; 0xffffffff * 255 needs
    // 64 bits. The text has to show the full product each time.
    const struct {
        int line;
        uint32_t count;
        uint32_t size;
        const char* text;
    } rows[] = {
        {__LINE__, 0x10000001, 4, "Error: ReadBlock attempted to read 1073741828 bytes. The most one ReadBlock reads is 1073741824 bytes."},
        {__LINE__, 0x20000000, 4, "Error: ReadBlock attempted to read 2147483648 bytes. The most one ReadBlock reads is 1073741824 bytes."},
        {__LINE__, 0x40000001, 1, "Error: ReadBlock attempted to read 1073741825 bytes. The most one ReadBlock reads is 1073741824 bytes."},
        {__LINE__, 0x40000001, 0, "Error: ReadBlock attempted to read 1073741825 bytes. The most one ReadBlock reads is 1073741824 bytes."},
        {__LINE__, 0xffffffff, 255, "Error: ReadBlock attempted to read 1095216660225 bytes. The most one ReadBlock reads is 1073741824 bytes."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const SigValue reply = call("ReadBlock", block_request(1, scratch(1), row.count, row.size));
        EXPECT_EQ(reply.numberAt("result"), 0u);
        EXPECT_EQ(reply.textAt("error_message"), row.text);
        // A refused size brings no data at all, unlike a read that fails in the target, which
        // returns its full length in zeros.
        EXPECT_TRUE(fe_bytes(reply, "data").empty());
    }
    // Size 0 counts bytes.
    EXPECT_EQ(readBlock(1, scratch(1), 5, 0).size(), 5u);
}

TEST_F(HostLinkMemory, FailedReadBlockStillReturnsItsBytesZeroFilled) {
    // Each failed read follows a successful one of the same size, so that
    // nothing of the earlier reply can pass for the target's bytes.
    const struct {
        int line;
        uint32_t count;
        uint32_t size;
    } rows[] = {
        {__LINE__, 2, 4},
        {__LINE__, 0x4000, 4},  // 64 KiB
    };
    for (uint32_t pid : kPids) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.line);
            SCOPED_TRACE(pid);
            const uint32_t bytes = row.count * row.size;
            ASSERT_EQ(writeBlock(pid, scratch(pid), bytes, 1, pattern(bytes, 3)), 1u);
            EXPECT_EQ(readBlock(pid, scratch(pid), row.count, row.size), pattern(bytes, 3));
            // One checked byte at offset 4 is enough to fail the whole block, including the bytes
            // in front of it.
            addCheckedRange(scratch(pid) + 4, 1);
            const SigValue reply = call("ReadBlock", block_request(pid, scratch(pid), row.count, row.size));
            EXPECT_EQ(reply.numberAt("result"), 0u);
            EXPECT_EQ(fe_bytes(reply, "data"), std::vector<uint8_t>(bytes, 0));
            EXPECT_TRUE(reply.find("error_message")->null);  // no error-reporting hook installed
            // The range has to go before the next row, whose first write covers the same byte and
            // would fail.
            EXPECT_TRUE(onServer([] { FreeCheckedRangeList(); }));
        }
    }
}

TEST_F(HostLinkMemory, SingleValuesOfEveryWidth) {
    const struct {
        int line;
        uint8_t size;
        uint64_t value;
    } rows[] = {
        {__LINE__, 1, 0xa5},
        {__LINE__, 2, 0xbeef},
        {__LINE__, 4, 0xfeedc0de},
        {__LINE__, 8, 0x0123456789abcdefull},
    };
    for (uint32_t pid : kPids) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.line);
            SCOPED_TRACE(pid);
            const uint64_t at = scratch(pid) + 16;
            const SigValue wrote =
                call("WriteMemory", memory_request(pid, fe_no_id(), at, fe_mvalue("value", row.size, row.value)));
            EXPECT_EQ(wrote.numberAt("result"), 1u);
            const SigValue read =
                call("ReadMemory", memory_request(pid, fe_no_id(), at, fe_mvalue("value", row.size, 0)));
            EXPECT_EQ(read.numberAt("result"), 1u);
            // The lines below follow this pointer, so the test has to stop here if the member is
            // absent.
            ASSERT_NE(read.find("rvalue"), nullptr);
            EXPECT_EQ(read.find("rvalue")->size, row.size);
            EXPECT_EQ(read.find("rvalue")->number, row.value);
            // Little-endian cores: the block shows the value's bytes low first.
            const std::vector<uint8_t> bytes = readBlock(pid, at, row.size);
            // Byte i is the value shifted right by 8 * i, so 0xbeef must lie in memory as 0xef,
            // 0xbe.
            for (uint8_t i = 0; i < row.size; ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(row.value >> (8 * i)));
        }
    }
}

TEST_F(HostLinkMemory, ValueWiderThanItsRecordIsRefused) {
    const uint64_t at = scratch(1);
    ASSERT_EQ(writeBlock(1, at, 4, 1, {9, 9, 9, 9}), 1u);
    // These sizes are refused for reads as well as writes. The value sent is 0, so a write that
    // got through would replace the nines that are checked at the end.
    for (uint8_t size : {uint8_t{0}, uint8_t{17}, uint8_t{255}}) {
        // A uint8_t would be printed as a character, hence the cast.
        SCOPED_TRACE(static_cast<int>(size));
        for (const char* message : {"ReadMemory", "WriteMemory"}) {
            SCOPED_TRACE(message);
            const SigValue reply = call(message, memory_request(1, fe_no_id(), at, fe_mvalue("value", size, 0)));
            EXPECT_EQ(reply.numberAt("result"), 0u);
            EXPECT_EQ(reply.textAt("error_message"),
                      std::string("Error: ") + message + " with a value of " + std::to_string(size) + " bytes.");
        }
        const SigValue fill = call("RemoteBlockFill", fe_fields({sig_int("pid", 1), fe_no_id(), sig_int("space", 0),
                                                                 sig_words64("start", at), sig_int("count", 1),
                                                                 fe_mvalue("value", size, 0)}));
        EXPECT_EQ(fill.numberAt("result"), 0u);
    }
    EXPECT_EQ(readBlock(1, at, 4), (std::vector<uint8_t>{9, 9, 9, 9}));
}

TEST_F(HostLinkMemory, CStringsAreReadUpToTheirEnd) {
    for (uint32_t pid : kPids) {
        SCOPED_TRACE(pid);
        const std::string text = "hello, target";
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // With the terminator 14 bytes are written for 13 characters; the reply's len is 13,
        // without it.
        bytes.push_back(0);
        ASSERT_EQ(writeBlock(pid, scratch(pid), static_cast<uint32_t>(bytes.size()), 1, bytes), 1u);
        const SigValue reply = call("ReadCString", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("space", 0),
                                                              sig_words64("addr", scratch(pid))}));
        EXPECT_EQ(reply.numberAt("result"), 1u);
        EXPECT_EQ(reply.textAt("cstr"), text);
        EXPECT_EQ(reply.numberAt("len"), text.size());
    }
    // A string that cannot be read answers no text.
    addCheckedRange(scratch(1) + 2, 1);
    const SigValue refused = call("ReadCString", fe_fields({sig_int("pid", 1), fe_no_id(), sig_int("space", 0),
                                                            sig_words64("addr", scratch(1))}));
    EXPECT_EQ(refused.numberAt("result"), 0u);
    EXPECT_TRUE(refused.find("cstr")->null);
}

TEST_F(HostLinkMemory, BlockFillAndCopyInsideTheTarget) {
    for (uint32_t pid : kPids) {
        SCOPED_TRACE(pid);
        const uint64_t at = scratch(pid);
        const SigValue fill = call("RemoteBlockFill", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("space", 0),
                                                                 sig_words64("start", at), sig_int("count", 6),
                                                                 fe_mvalue("value", 4, 0xa1b2c3d4)}));
        EXPECT_EQ(fill.numberAt("result"), 1u);
        std::vector<uint8_t> filled;
        // count is in values and not in bytes: 6 values of 4 bytes fill 24, each with its low byte
        // first.
        for (int i = 0; i < 6; ++i) filled.insert(filled.end(), {0xd4, 0xc3, 0xb2, 0xa1});
        EXPECT_EQ(readBlock(pid, at, 24), filled);

        const uint64_t code = program(pid).symbol("_start") & ~uint64_t{1};
        // len counts units of size as well, so 4 * 4 copies 16 bytes. The destination at offset 32
        // lies clear of the 24 filled bytes, and the source is code whose content is known from
        // the image.
        const SigValue copy = call("RemoteCopyBlock",
                                   fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("srcSpace", 0),
                                              sig_words64("src", code), sig_int("destSpace", 0),
                                              sig_words64("dest", at + 32), sig_int("len", 4), sig_int("size", 4)}));
        EXPECT_EQ(copy.numberAt("result"), 1u);
        EXPECT_EQ(readBlock(pid, at + 32, 16), image_bytes(program(pid), code, 16));
    }
}

TEST_F(HostLinkMemory, ErrorReportingHooksSayWhatFailed) {
    const uint64_t at = scratch(1);
    // The byte at offset 4 lies inside the 8-byte blocks of the ReadBlock and WriteBlock cases on
    // pid 1, and is the very address of the ReadMemory case.
    addCheckedRange(at + 4, 1);
    const std::vector<uint8_t> eight(8, 1);
    struct Case {
        const char* message;
        SigValue request;
        const char* name;  // of the request, without "64"
        uint32_t pid;      // the core the request names
        uint64_t address;
        int bytes;
        const char* why;
    };
    // The WriteMemory case and the last one fail for want of a core. The last sends pid 0 with
    // thread 9, and its text must name pid 9, the one taken from the id.
    const Case cases[] = {
        {"ReadBlock", block_request(1, at, 2, 4), "ReadBlock", 1, at, 8, "the address range is checked"},
        {"WriteBlock", write_block_request(1, at, 8, 1, eight), "WriteBlock", 1, at, 8,
         "the address range is checked"},
        {"ReadMemory", memory_request(1, fe_no_id(), at + 4, fe_mvalue("value", 1, 0)), "ReadMemory", 1, at + 4, 1,
         "the address range is checked"},
        {"WriteMemory", memory_request(9, fe_no_id(), at, fe_mvalue("value", 2, 0x1234)), "WriteMemory", 9, at, 2,
         "no core has that pid"},
        {"ReadBlock", block_request(0, at, 2, 4, fe_thread(9)), "ReadBlock", 9, at, 8, "no core has that pid"},
    };
    const struct {
        int line;
        bool wide;
    } rows[] = {{__LINE__, false}, {__LINE__, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The wide hooks put 64 after the name of the request, so the same failure reads ReadBlock
        // in the first row and ReadBlock64 in the second.
        ASSERT_TRUE(onServer([&] { dbserv_host().install_memory_hooks(row.wide, true); }));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            const SigValue reply = call(c.message, c.request);
            EXPECT_EQ(reply.numberAt("result"), 0u);
            char expected[200];
            std::snprintf(expected, sizeof expected, "Error: %s%s of %d bytes at 0x%llx on pid %u failed: %s.",
                          c.name, row.wide ? "64" : "", c.bytes, static_cast<unsigned long long>(c.address), c.pid,
                          c.why);
            EXPECT_EQ(reply.textAt("error_message"), expected);
        }
        // The error text does not replace the data: a failed read still returns its eight bytes as
        // zeros.
        EXPECT_EQ(fe_bytes(call("ReadBlock", block_request(1, at, 2, 4)), "data"), std::vector<uint8_t>(8, 0));

        // Success leaves no text. (The back end's cores have no 64-bit
        // memory operations: through the wide hooks every access fails.)
        if (row.wide) continue;
        // Offset 16 is past the checked byte, so the range does not stop this read.
        const SigValue fine = call("ReadBlock", block_request(2, at + 16, 2, 4));
        EXPECT_EQ(fine.numberAt("result"), 1u) << fine.textAt("error_message");
        EXPECT_TRUE(fine.find("error_message")->null);
    }
}

TEST_F(HostLinkMemory, ReadsRunAtMemoryRequestDepthOne) {
    // The hook is a plain function pointer, so its lambda cannot capture; a static variable can be
    // used in it all the same. A value still at -1 would mean that the hook never ran.
    static int32_t seen_depth = -1;
    ASSERT_TRUE(onServer([] {
        dbhook_ReadMemoryWide = [](uint32_t, uint32_t, uint64_t, MVALUE* value) {
            seen_depth = tcs_memory_request_depth;
            // One byte is enough, as the request asks for a value of size 1. Finding 0x5a in the
            // reply shows that the value came from this hook.
            value->bytes[0] = 0x5a;
            return dbreq_result::success;
        };
    }));
    const SigValue reply = call("ReadMemory", memory_request(1, fe_no_id(), scratch(1), fe_mvalue("value", 1, 0)));
    EXPECT_EQ(reply.numberAt("result"), 1u);
    EXPECT_EQ(reply.find("rvalue")->number, 0x5au);
    EXPECT_EQ(seen_depth, 1);
    // The depth must be back at 0 after the request, or later requests would start from a wrong
    // count.
    int32_t after = -1;
    ASSERT_TRUE(onServer([&] { after = tcs_memory_request_depth; }));
    EXPECT_EQ(after, 0);
}

TEST_F(HostLinkMemory, HooksThatNothingInstallsAnswerEmpty) {
    // Each of these requests still gets a reply that can be read: a null text, or a result of 0,
    // with the value 0 where a register was to be read.
    const SigValue format = call("FormatRegister", fe_fields({sig_int("pid", 1), fe_no_id(), sig_int("reg", 1)}));
    EXPECT_TRUE(format.find("text")->null);
    const SigValue read = call("ReadThreadRegister", fe_fields({sig_int("pid", 1), fe_no_id(), sig_int("tid", 3),
                                                                sig_int("reg", 1)}));
    EXPECT_EQ(read.numberAt("result"), 0u);
    EXPECT_EQ(read.numberAt("val"), 0u);
    const SigValue write = call("WriteThreadRegister", fe_fields({sig_int("pid", 1), fe_no_id(), sig_int("tid", 3),
                                                                  sig_int("reg", 1), sig_int("val", 4)}));
    EXPECT_EQ(write.numberAt("result"), 0u);
}

}  // namespace
