// Decoding of daemon replies: fixed fields, memory and register data, and
// the two list replies, with replies cut short, counts the bytes do not
// back, and allocations that fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/simbridge/cadi_wire.h"
#include "shared/gen_memory.h"

namespace {

using cadi_test::Bytes;

// A reply payload: status, five bytes of nothing, then data.
std::vector<uint8_t> reply(const Bytes& data, uint8_t status = 0) {
    Bytes r;
    // The five zero bytes after the status put the data at payload byte 6, so the offsets and
    // sizes the tests below give for the data count from there.
    r.u8(status).put(0, 5);
    r.v.insert(r.v.end(), data.v.begin(), data.v.end());
    return r.v;
}

// The decoders take the reply size as 32 bits, hence the narrowing.
uint32_t size_of(const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); }

TEST(CadiWireTest, RequestFieldsAndFrameHeaderAreLittleEndian) {
    cadi_request r(CADI_CMD_TRANSLATE_ADDRESS);
    // The constructor has already stored the command word, so the fields follow it without
    // padding: 4 + 4 + 1 + 1 + 1 + 8 = 19 bytes, the size checked below.
    r.u32(0x01020304).u8(1).u8(0).u8(1).u64(0x1122334455667788);
    Bytes want;
    want.u32(80).u32(0x01020304).u8(1).u8(0).u8(1).u64(0x1122334455667788);
    EXPECT_EQ(std::vector<uint8_t>(r.bytes, r.bytes + r.size), want.v);
    EXPECT_EQ(r.size, 19u);

    uint8_t header[CADI_HEADER_SIZE];
    cadi_put_header(header, 0xa0b0c0d0);
    // Byte 0 of the header is 0x01 and the length follows in bytes 1 to 4, lowest byte first. An
    // asymmetric length such as 0xa0b0c0d0 shows up any swapped byte.
    EXPECT_EQ(std::vector<uint8_t>(header, header + 5), (std::vector<uint8_t>{0x01, 0xd0, 0xc0, 0xb0, 0xa0}));
    EXPECT_EQ(cadi_header_length(header), 0xa0b0c0d0u);
}

TEST(CadiWireTest, FixedFieldsAreReadOnlyWhereTheReplyHoldsThem) {
    // The fields lie unaligned at data offsets 0, 1, 3 and 7, and the data is 15 bytes long. An
    // 8-byte read at offset 8 would need 16 and must fail.
    std::vector<uint8_t> r = reply(Bytes().u8(0x11).u16(0x2233).u32(0x44556677).u64(0x8899aabbccddeeff));
    struct Case {
        // Each row carries its own source line, which SCOPED_TRACE prints, so a failure in the
        // loop points at the row that caused it.
        int line;
        uint32_t offset, width;
        bool present;
        uint64_t value;
    };
    const Case cases[] = {
        {__LINE__, 0, 1, true, 0x11},
        {__LINE__, 1, 2, true, 0x2233},
        {__LINE__, 3, 4, true, 0x44556677},
        {__LINE__, 7, 8, true, 0x8899aabbccddeeff},
        {__LINE__, 8, 8, false, 0},           // one byte beyond the end
        {__LINE__, 0xfffffffc, 8, false, 0},  // an offset that would wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Starts at a value no row expects, so the rows with present false also prove that a
        // refused read sets the output to 0 and does not leave it as it was.
        uint64_t v = 123;
        EXPECT_EQ(cadi_reply_field(r.data(), size_of(r), c.offset, c.width, &v), c.present);
        EXPECT_EQ(v, c.value);
    }
    uint64_t v = 1;
    // With a size of 0 the null pointer must not be read: the length check has to come first.
    EXPECT_FALSE(cadi_reply_field(nullptr, 0, 0, 1, &v)) << "an empty reply holds nothing";
}

TEST(CadiWireTest, MemoryAndRegisterDataAreCutToTheCallersRoom) {
    // Little-endian order lays the first value out as bytes 1, 2, 3 up to 8, which the memory
    // check relies on. In all there are 17 data bytes: two whole registers and one left over.
    std::vector<uint8_t> r = reply(Bytes().u64(0x0807060504030201).u64(0x100f0e0d0c0b0a09).u8(0xee));
    uint8_t buffer[6] = {};
    // The room is 4 although the buffer has 6 bytes; the last two staying 0 shows that nothing is
    // written past the room given.
    EXPECT_EQ(cadi_take_memory(r.data(), size_of(r), buffer, 4), 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));

    // The 7s mark slots the decoder must leave alone: 17 / 8 gives two values, so the third slot
    // keeps its 7.
    uint64_t values[3] = {7, 7, 7};
    EXPECT_EQ(cadi_take_registers(r.data(), size_of(r), values, 3), 2u) << "the odd last byte is no value";
    EXPECT_EQ(values[0], 0x0807060504030201u);
    EXPECT_EQ(values[1], 0x100f0e0d0c0b0a09u);
    EXPECT_EQ(values[2], 7u);
    EXPECT_EQ(cadi_take_registers(r.data(), size_of(r), values, 1), 1u);

    // Six bytes or fewer carry no data at all.
    std::vector<uint8_t> bare = reply(Bytes());
    EXPECT_EQ(cadi_take_memory(bare.data(), size_of(bare), buffer, 6), 0u);
    // A size of 3 is shorter than the six leading bytes. Subtracting 6 from it unsigned would wrap
    // to a huge length, so the size has to be compared before any subtraction.
    EXPECT_EQ(cadi_take_registers(bare.data(), 3, values, 3), 0u);
}

TEST(CadiWireTest, CpuListCopiesEveryEntry) {
    // After the count, each record is id, register groups and memory spaces, then a name ended by
    // its NUL. Records vary in length, so the second begins right after the first one's NUL; the
    // empty name is a single NUL byte.
    std::vector<uint8_t> r =
        reply(Bytes().u32(2).u32(0x100).u32(3).u32(2).name("ARM_Cortex-R5").u32(0x107).u32(1).u32(2).name(""));
    cadi_cpu_entry* list = nullptr;
    uint32_t count = 9, at = 9;
    ASSERT_EQ(cadi_decode_cpu_list(r.data(), size_of(r), &list, &count, &at), CADI_DECODED);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].id, 0x100u);
    EXPECT_EQ(list[0].register_groups, 3u);
    EXPECT_EQ(list[0].memory_spaces, 2u);
    EXPECT_STREQ(list[0].name, "ARM_Cortex-R5");
    EXPECT_EQ(list[1].id, 0x107u);
    EXPECT_STREQ(list[1].name, "");
    cadi_free_cpu_list(list, count);

    std::vector<uint8_t> none = reply(Bytes().u32(0));
    // list still holds the pointer freed above, so the null check below proves that an empty list
    // overwrites the caller's pointer.
    EXPECT_EQ(cadi_decode_cpu_list(none.data(), size_of(none), &list, &count, &at), CADI_DECODED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
}

TEST(CadiWireTest, RegisterIdsTakeTheGroupAskedForAndLoseTheirBlanks) {
    // A register record is group, index, a one-byte width and the name. The groups 0xdead and
    // 0xbeef are there to be ignored: the entry takes the group passed to the decoder, here 3.
    std::vector<uint8_t> r = reply(
        Bytes().u32(2).u32(0xdead).u32(4).u8(8).name("ID AA64 PFR0").u32(0xbeef).u32(15).u8(4).name("R15"));
    cadi_reg_entry* list = nullptr;
    uint32_t count = 0, at = 0;
    ASSERT_EQ(cadi_decode_reg_ids(r.data(), size_of(r), 3, &list, &count, &at), CADI_DECODED);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].group, 3u);
    EXPECT_EQ(list[0].index, 4u);
    EXPECT_EQ(list[0].width, 8u);
    EXPECT_STREQ(list[0].name, "ID_AA64_PFR0");
    EXPECT_EQ(list[1].index, 15u);
    EXPECT_STREQ(list[1].name, "R15");
    cadi_free_reg_ids(list, count);
}

TEST(CadiWireTest, ListRepliesThatTheirBytesDoNotBackAreRefused) {
    struct Case {
        int line;
        Bytes data;
    };
    // The cuts move forward through the reply, one for each place it can end early. The last row
    // claims 0xffffffff records with bytes for one, so the count must be checked against the bytes
    // held, without a product that overflows.
    const Case cases[] = {
        {__LINE__, Bytes()},                                    // no count
        {__LINE__, Bytes().u16(1)},                             // half a count
        {__LINE__, Bytes().u32(1)},                             // no record
        {__LINE__, Bytes().u32(1).u32(1).u32(2)},               // record cut inside its fields
        {__LINE__, Bytes().u32(1).u32(1).u32(2).u32(3)},        // no name
        {__LINE__, Bytes().u32(1).u32(1).u32(2).u32(3).u8('A')},  // name without its NUL
        {__LINE__, Bytes().u32(2).u32(1).u32(2).u32(3).name("A")},  // one record of two
        {__LINE__, Bytes().u32(0xffffffff).u32(1).u32(2).u32(3).name("A")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<uint8_t> r = reply(c.data);
        // The pointer starts non-null and the count at 5, so the checks below show that a refused
        // reply clears both outputs.
        cadi_cpu_entry sentinel{};
        cadi_cpu_entry* cpus = &sentinel;
        uint32_t count = 5, at = 0;
        EXPECT_EQ(cadi_decode_cpu_list(r.data(), size_of(r), &cpus, &count, &at), CADI_DECODE_TRUNCATED);
        EXPECT_EQ(cpus, nullptr);
        EXPECT_EQ(count, 0u);
    }
    const Case reg_cases[] = {
        {__LINE__, Bytes().u8(1)},
        {__LINE__, Bytes().u32(1).u32(0).u32(4).u8(4)},            // no name
        {__LINE__, Bytes().u32(1).u32(0).u32(4).u8(4).u8('R')},    // name without its NUL
        {__LINE__, Bytes().u32(3).u32(0).u32(4).u8(4).name("R4")}, // one record of three
    };
    for (const Case& c : reg_cases) {
        SCOPED_TRACE(c.line);
        std::vector<uint8_t> r = reply(c.data);
        cadi_reg_entry* regs = nullptr;
        uint32_t count = 5, at = 0;
        EXPECT_EQ(cadi_decode_reg_ids(r.data(), size_of(r), 0, &regs, &count, &at), CADI_DECODE_TRUNCATED);
        EXPECT_EQ(regs, nullptr);
    }
}

// The allocation hook fails from its n-th call on.
int calls_left = 0;
// The post-decrement lets exactly calls_left calls through: from 1, the first sees 1 and succeeds,
// the second sees 0 and fails. The counter then goes negative, so later calls keep failing.
void* failing_calloc(uint64_t count, uint64_t size) { return calls_left-- > 0 ? gen_calloc(count, size) : nullptr; }

TEST(CadiWireTest, FailedAllocationsLeaveNothingBehind) {
    std::vector<uint8_t> r = reply(Bytes().u32(2).u32(1).u32(1).u32(1).name("A").u32(2).u32(1).u32(1).name("B"));
    struct Case {
        int line;
        int allowed;  // allocations that succeed
        cadi_decode_result result;
        uint32_t count, failed_at;
    };
    // The decoder allocates the list first, then one name per entry. With none allowed the list
    // fails, and count still reports the 2 entries wanted. With one, name 0 fails; with two, name
    // 1 fails, and at gives that index while count is 0.
    const Case cases[] = {
        {__LINE__, 0, CADI_DECODE_NO_LIST, 2, 0},
        {__LINE__, 1, CADI_DECODE_NO_NAME, 0, 0},
        {__LINE__, 2, CADI_DECODE_NO_NAME, 0, 1},
    };
    gen_calloc_fn saved = gen_calloc_hook;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        cadi_cpu_entry* list = nullptr;
        uint32_t count = 0, at = 0;
        // Set again for every row, since the previous decode ran the counter down to zero or
        // below.
        calls_left = c.allowed;
        gen_calloc_hook = failing_calloc;
        cadi_decode_result result = cadi_decode_cpu_list(r.data(), size_of(r), &list, &count, &at);
        // The hook is global, so it is put back before the first check; left in place it would
        // fail allocations made outside this decode, in later tests too.
        gen_calloc_hook = saved;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(at, c.failed_at);
    }
}

}  // namespace
