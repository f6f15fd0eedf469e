/*
 * Pins down the wire bytes and log text of the hand-written DBServ1 field types: ids, 64-bit
 * values, addresses, sized values and system call arguments. Most tests write a value into a
 * ByteBuffer, compare the raw bytes, and check the log form or read the value back. Others feed
 * the readers short, oversized or invalid bodies to fix what they must leave behind. Reads often
 * start from a value already holding something else, so a field the reader fails to set shows up.
 */
#include "protocols/DBServ1_custom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/stp_transport/stp_test_util.h"
#include "support/capture_stderr.h"

namespace {

// Takes everything up to the write offset, padding included, so the comparisons also fix
// alignment.
Bytes written(const ByteBuffer& b) { return Bytes(b.begin, b.begin + b.writeOffset()); }

// The caller owns the buffer; the tests put it straight into a unique_ptr.
ByteBuffer* bodyOf(const Bytes& bytes) { return new ByteBuffer(bytes.data(), static_cast<int>(bytes.size())); }

template <class T, class Log>
std::string logOf(const T& v, Log log) {
    STPLog text;
    log(v, text);
    return text.text();
}

TEST(TcsIdWireTest, FourWordsLowWordFirstAndLogForms) {
    TCS_ID id;
    id.number = (1ull << 32) + 5;
    id.type = TCS_ENTITY_TYPE_THREAD;
    ByteBuffer body;
    TCS_ID_write(id, body);
    EXPECT_EQ(written(body), words({5, 1, 9, 0}));

    struct Case {
        // The row's own source line, given to SCOPED_TRACE so that a failure names the row rather
        // than the loop.
        int line;
        uint64_t number;
        int32_t type;
        int32_t uniquifier;
        const char* log;
    };
    // The short form ends at 0xFFFFFFFE: 0xFFFFFFFF already prints as two halves, although it fits
    // in 32 bits. In the long form the low half is padded with spaces to eight places, not with
    // zeros. A nonzero uniquifier is appended as a signed number, and type 0 prints the root text
    // whatever the other fields hold.
    const Case cases[] = {
        {__LINE__, (1ull << 32) + 5, 9, 0, "(0x00000001_       5, Thread)"},
        {__LINE__, 0xFFFFFFFFull, 6, 0, "(0x00000000_ffffffff, CPU)"},
        {__LINE__, 0xFFFFFFFEull, 6, 0, "(0xfffffffe, CPU)"},
        {__LINE__, 31, 9, 0, "(0x0000001f, Thread)"},
        {__LINE__, 2, 6, 3, "(0x00000002, CPU, uniquifier: 3)"},
        {__LINE__, 2, 6, -1, "(0x00000002, CPU, uniquifier: -1)"},
        {__LINE__, 7, 12, 0, "(0x00000007, INVALID ENTITY TYPE)"},
        {__LINE__, 7, 0, 4, "(Root node/INVALID ENTITY)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TCS_ID v;
        v.number = c.number;
        v.type = c.type;
        v.uniquifier = c.uniquifier;
        EXPECT_EQ(logOf(v, TCS_ID_log), c.log);
    }
}

TEST(TcsIdWireTest, ReadChecksTypeAndClearsHostFlag) {
    struct Case {
        int line;
        uint32_t type;
        bool warns;
    };
    // Type 10 is the last one accepted here and 11 is refused. 0xFFFFFFFF is refused as well and
    // appears in the warning as -1, since the type is signed.
    const Case cases[] = {{__LINE__, 9, false}, {__LINE__, 10, false}, {__LINE__, 11, true}, {__LINE__, 0xFFFFFFFF, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::unique_ptr<ByteBuffer> body(bodyOf(words({0x1f, 0, c.type, 3})));
        TCS_ID id;
        // Set beforehand so that the check below proves the reader clears the flag, which has no
        // place in the four words.
        id.hostOnly = 1;
        CaptureStderr err;
        TCS_ID_read(&id, *body);
        std::string text = err.text();
        EXPECT_EQ(id.hostOnly, 0);
        EXPECT_EQ(id.number, 0x1fu);
        EXPECT_EQ(id.uniquifier, 3);
        if (c.warns) {
            // The number and uniquifier keep what was received even when the type is refused, yet
            // the id must still compare equal to the invalid one.
            EXPECT_EQ(id, TCS_ID_INVALID);
            EXPECT_NE(text.find("Invalid TCS_ENTITY type " + std::to_string(static_cast<int32_t>(c.type)) +
                                " received."),
                      std::string::npos)
                << text;
            EXPECT_EQ(logOf(id, TCS_ID_log), "(Root node/INVALID ENTITY)");
        } else {
            EXPECT_EQ(id.type, static_cast<int32_t>(c.type));
            EXPECT_EQ(text, "");
        }
    }
    // A short body reads as zeros: the invalid id.
    std::unique_ptr<ByteBuffer> shortBody(bodyOf({0x1f, 0}));
    // Two bytes do not even fill the first word.
    TCS_ID id;
    TCS_ID_read(&id, *shortBody);
    EXPECT_EQ(id, TCS_ID_INVALID);
}

TEST(TcsIdWireTest, HostOnlyIdIsReportedAndSentAsAnOrdinaryId) {
    TCS_ID id;
    id.number = 4;
    id.type = TCS_ENTITY_TYPE_CPU;
    id.hostOnly = 1;
    ByteBuffer body;
    // Capturing starts before the write, because the warning is issued during it. The warning does
    // not stop the write: the id still goes out in full.
    CaptureStderr err;
    TCS_ID_write(id, body);
    EXPECT_NE(err.text().find("Attempting to send a TCS_ID with the host flag set."), std::string::npos);
    EXPECT_EQ(written(body), words({4, 0, 6, 0}));
}

// The wire carries the low word first, but the log prints the high word first as sixteen digits,
// so 0x334, 0x112 on the wire reads 0000011200000334 in the log.
TEST(SixtyFourBitWireTest, U64WordsAndAddressesLowWordFirst) {
    U64_WORDS v = 0x0000011200000334ull;
    ByteBuffer body;
    U64_WORDS_write(v, body);
    EXPECT_EQ(written(body), words({0x334, 0x112}));
    EXPECT_EQ(logOf(v, U64_WORDS_log), "0000011200000334");
    U64_WORDS back = 1;
    U64_WORDS_read(&back, body);
    EXPECT_EQ(back, v);

    gadr_t a{0x2000, 0x1};
    ByteBuffer abody;
    gadr_write(a, abody);
    EXPECT_EQ(written(abody), words({0x2000, 0x1}));
    EXPECT_EQ(logOf(a, gadr_log), "0000000100002000");
    gadr_t b{};
    gadr_read(&b, abody);
    EXPECT_EQ(b.low, 0x2000u);
    EXPECT_EQ(b.high, 1u);
}

TEST(MvalueWireTest, BodiesAndLogFormsBySize) {
    struct Case {
        int line;
        uint8_t size;
        uint64_t value;
        uint32_t aux;
        Bytes body;
        const char* log;
    };
    // A body is the size byte, the value, then aux on a 4-byte boundary. One byte follows the size
    // directly, two bytes start at offset 2, and larger values start at offset 4. Size 3 travels
    // as a full word, 56 34 12 00. Size 8 sends its high word first, the reverse of U64_WORDS. The
    // log pads to two digits per byte, so 0x1EF at size 2 gives 01ef.
    const Case cases[] = {
        {__LINE__, 1, 0xAB, 5, {1, 0xAB, 0, 0, 5, 0, 0, 0}, "ab"},
        {__LINE__, 2, 0x1EF, 7, {2, 0, 0xEF, 0x01, 7, 0, 0, 0}, "01ef"},
        {__LINE__, 3, 0x123456, 0, {3, 0, 0, 0, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0}, "123456"},
        {__LINE__, 4, 0xDEADBEEF, 1, {4, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0}, "deadbeef"},
        {__LINE__, 8, 0x0000011200000334ull, 2,
         {8, 0, 0, 0, 0x12, 0x01, 0, 0, 0x34, 0x03, 0, 0, 2, 0, 0, 0}, "0000011200000334"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MVALUE v;
        MVALUE_init(&v);
        MVALUE_set(&v, c.size, c.value);
        v.aux = c.aux;
        ByteBuffer body;
        MVALUE_write(v, body);
        EXPECT_EQ(written(body), c.body);
        EXPECT_EQ(logOf(v, MVALUE_log), c.log);
        MVALUE back;
        MVALUE_init(&back);
        MVALUE_read(&back, body);
        EXPECT_EQ(back.size, c.size);
        EXPECT_EQ(MVALUE_value(back), c.value);
        EXPECT_EQ(back.aux, c.aux);
    }
}

TEST(MvalueWireTest, RawSizesFreshValueAndAbsentBody) {
    MVALUE v;
    MVALUE_init(&v);
    EXPECT_EQ(logOf(v, MVALUE_log), "00000000");
    // At size 16 the bytes go out in array order right after the size byte, with no alignment.
    // They end at offset 17, so three zero bytes bring aux to offset 20. The log gives only the
    // type's name.
    v.size = 16;
    for (int i = 0; i < 16; ++i) v.bytes[i] = static_cast<uint8_t>(i + 1);
    v.aux = 9;
    ByteBuffer body;
    MVALUE_write(v, body);
    Bytes want = {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 9, 0, 0, 0};
    EXPECT_EQ(written(body), want);
    EXPECT_EQ(logOf(v, MVALUE_log), "MVALUE");
    MVALUE back;
    MVALUE_init(&back);
    MVALUE_read(&back, body);
    EXPECT_EQ(back.size, 16);
    EXPECT_EQ(std::memcmp(back.bytes, v.bytes, 16), 0);
    EXPECT_EQ(back.aux, 9u);

    // The value still holds the sixteen bytes just read, so this also shows that an absent body
    // overwrites old contents.
    ByteBuffer empty;
    MVALUE_read(&back, empty);
    EXPECT_EQ(back.size, 0);
    EXPECT_EQ(back.aux, 0u);
    EXPECT_EQ(MVALUE_value(back), 0u);
}

// Pairs init with destroy so that whatever a read stores is released even when an ASSERT leaves
// the test early. Lists that point at a test's own local array are built directly instead and
// never reach destroy.
struct SyscallArgs {
    SYSCALL_ARGS s;
    SyscallArgs() { SYSCALL_ARGS_init(&s); }
    ~SyscallArgs() { SYSCALL_ARGS_destroy(&s); }
};

TEST(SyscallArgsWireTest, WriteReadAndLog) {
    uint64_t call[] = {0x40001, 0x1, 0x2000, 0x10 | (3ull << 32)};
    SYSCALL_ARGS s{call, 4};
    ByteBuffer body;
    SYSCALL_ARGS_write(s, body);
    // The 16-bit count is padded to a word boundary. All the low halves follow, then all the high
    // halves, so the 3 from the last argument's upper half is the final word.
    Bytes want = {4, 0, 0, 0};
    Bytes rest = words({0x40001, 1, 0x2000, 0x10, 0, 0, 0, 3});
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(written(body), want);
    EXPECT_EQ(logOf(s, SYSCALL_ARGS_log), "{count:4 args:{SYSCALL_WRITE, 0x1, 0x2000, 0x300000010}}");

    SyscallArgs back;
    SYSCALL_ARGS_read(&back.s, body);
    ASSERT_EQ(back.s.count, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back.s.args[i], call[i]);

    // An unnamed identifier prints as hex.
    uint64_t other[] = {0x50001ull};
    EXPECT_EQ(logOf(SYSCALL_ARGS{other, 1}, SYSCALL_ARGS_log), "{count:1 args:{0x50001}}");
    // The low half equals the named identifier 0x40001, but the name is looked up by all 64 bits,
    // so this prints as hex.
    uint64_t high[] = {0x100040001ull};
    EXPECT_EQ(logOf(SYSCALL_ARGS{high, 1}, SYSCALL_ARGS_log), "{count:1 args:{0x100040001}}");
}

// With no words to align, the two padding bytes after the count are left out too.
TEST(SyscallArgsWireTest, EmptyListIsItsCountAlone) {
    SYSCALL_ARGS s{nullptr, 0};
    ByteBuffer body;
    SYSCALL_ARGS_write(s, body);
    EXPECT_EQ(written(body), Bytes({0, 0}));
    EXPECT_EQ(logOf(s, SYSCALL_ARGS_log), "{count:0 args:{}}");
}

TEST(SyscallArgsWireTest, LongListKeepsTheFirstTwentyWordsWhole) {
    // 25 words: low halves i, high halves 100 + i, then a marker word.
    ByteBuffer body;
    body.putU16(25);
    for (uint32_t i = 0; i < 25; ++i) body.putU32(i);
    for (uint32_t i = 0; i < 25; ++i) body.putU32(100 + i);
    body.putU32(0xCAFE);
    SyscallArgs back;
    SYSCALL_ARGS_read(&back.s, body);
    // The list is capped at 20, but the high halves still begin after all 25 low ones. A reader
    // that went on from the twentieth low word would take 20 as the high half of argument 0
    // instead of 100.
    ASSERT_EQ(back.s.count, 20);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(back.s.args[i], (uint64_t{100 + i} << 32) | i) << i;
    EXPECT_EQ(body.getU32(), 0xCAFEu);  // every announced word was consumed
}

TEST(SyscallArgsWireTest, CountNeverExceedsTheWordsPresent) {
    ByteBuffer body;
    body.putU16(0xFFFF);
    body.putU32(7);
    body.putU32(8);  // room for one word, whose high half lies past the end
    SyscallArgs back;
    SYSCALL_ARGS_read(&back.s, body);
    // Each argument needs eight bytes and eight are present, so one survives. Its high half would
    // lie after 65535 low halves and reads as zero, and the 8 belongs to a dropped argument.
    ASSERT_EQ(back.s.count, 1);
    EXPECT_EQ(back.s.args[0], 7u);

    ByteBuffer none;
    none.putU16(3);
    SyscallArgs empty;
    SYSCALL_ARGS_read(&empty.s, none);
    EXPECT_EQ(empty.s.count, 0);
    // A count without words leaves a null array as well as a zero count.
    EXPECT_EQ(empty.s.args, nullptr);
}

}  // namespace
