#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/stp_transport/STPMessage.h"
#include "stp_test_util.h"
#include "support/gen_owned.h"

namespace {

Bytes body_of(const STPMessage& m) {
    return Bytes(m.packetData() + m.headerLength, m.packetData() + m.packetLength());
}

TEST(STPBinaryWrite, GoldenFields) {
    struct Case {
        int line;
        uint32_t flags;
        void (*fill)(STPMessage&);
        Bytes body;
    };
    const Case cases[] = {
        {__LINE__, 0, [](STPMessage& m) { m.putInt32(5, 7); }, words({0x524, 7, 0})},
        {__LINE__, 0, [](STPMessage& m) { m.putString(5, "ab"); },
         concat(words({0x510, 3}), Bytes{'a', 'b', 0, 0, 0, 0, 0, 0})},
        {__LINE__, 0, [](STPMessage& m) { m.putString(5, nullptr); }, words({0x510, 0, 0})},
        {__LINE__, 0, [](STPMessage& m) { m.putString(5, ""); }, concat(words({0x510, 1}), Bytes{0, 0, 0, 0, 0, 0, 0, 0})},
        {__LINE__, 0, [](STPMessage& m) { m.putInt64(5, 0x1122334455667788LL); },
         words({0x528, 0x11223344, 0x55667788, 0})},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, [](STPMessage& m) { m.putInt64(5, 0x1122334455667788LL); },
         words({0x528, 0x55667788, 0x11223344, 0})},
        {__LINE__, 0, [](STPMessage& m) { m.putDouble(1, 1.0); }, words({0x138, 0x3FF00000, 0, 0})},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, [](STPMessage& m) { m.putDouble(1, 1.0); },
         words({0x138, 0, 0x3FF00000, 0})},
        {__LINE__, 0, [](STPMessage& m) { m.putFloat(2, 1.0f); }, words({0x234, 0x3F800000, 0})},
        {__LINE__, 0, [](STPMessage& m) { m.putInt8(3, 0xAB); m.putInt16(4, 0x1234); },
         concat(words({0x321, 0xAB, 0x422, 0x1234}), words({0}))},
        {__LINE__, 0,
         [](STPMessage& m) {
             int32_t mark = 0;
             m.beginRecord(6, &mark);
             m.putInt32(1, 9);
             m.closeField(mark);
         },
         words({0x640, 8, 0x124, 9, 0})},
        {__LINE__, 0,
         [](STPMessage& m) {
             uint16_t a[3] = {1, 2, 3};
             m.putArray(7, a, 3, 2);
         },
         words({0x750, 6, 0x00020001, 0x3, 0})},
        // With the flag the array carries its element size first.
        {__LINE__, STP_FLAG_LOW_WORD_FIRST,
         [](STPMessage& m) {
             uint32_t a[2] = {5, 6};
             m.putBytes(7, a, 2, 4);
         },
         words({0x750, 16, 2, 4, 5, 6, 0})},
        // The field id is a signed 24-bit number.
        {__LINE__, 0, [](STPMessage& m) { m.putInt32(0x7FFFFF, 1); }, words({0x7FFFFF24, 1, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto m = new_binary(c.flags);
        c.fill(*m);
        m->finishForSending(2);
        EXPECT_EQ(body_of(*m), c.body);
        EXPECT_EQ(m->bodyLength, static_cast<int32_t>(c.body.size()));
    }
}

TEST(STPBinaryRead, ScalarsRoundTripInBothWordOrders) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(STP_FLAG_LOW_WORD_FIRST)}) {
        SCOPED_TRACE(flags);
        auto m = new_binary(flags);
        m->putInt8(1, 0xFE);
        m->putInt16(2, 0xBEEF);
        m->putInt32(3, -2);
        m->putInt64(4, -0x123456789ALL);
        m->putFloat(5, 2.5f);
        m->putDouble(6, -1.0 / 3);
        m->putString(7, "text");
        m->putString(8, "");
        m->putString(9, nullptr);
        auto r = receive(*m);
        EXPECT_EQ(r->getInt8(1), 0xFE);
        EXPECT_EQ(r->getInt16(2), 0xBEEF);
        EXPECT_EQ(r->getInt32(3), -2);
        EXPECT_EQ(r->getInt64(4), -0x123456789ALL);
        EXPECT_EQ(r->getFloat(5), 2.5f);
        EXPECT_EQ(r->getDouble(6), -1.0 / 3);
        EXPECT_EQ(take(r->getString(7)), opt("text"));
        EXPECT_EQ(take(r->getString(8)), opt(""));
        EXPECT_EQ(take(r->getString(9)), std::nullopt);
        // Absent fields.
        EXPECT_EQ(r->getInt32(10), 0);
        EXPECT_EQ(take(r->getString(10)), std::nullopt);
        EXPECT_EQ(r->getInt64(10), 0);
    }
}

// A counted byte array read where it lies: the elements present, in
// either word order, with the fields after it still found in sequence;
// a count beyond the elements present is cut to them; elements stored in
// another size are left to the converting read, which still finds them.
TEST(STPBinaryRead, BytesReadInPlace) {
    struct Case {
        int line;
        uint32_t flags;
        Bytes body;
        bool inPlace;
        Bytes want;
    };
    const Case cases[] = {
        {__LINE__, 0, concat(concat(words({0x750, 7, 3}), Bytes{1, 2, 3, 0}), words({0x824, 9, 0})), true, Bytes{1, 2, 3}},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, concat(concat(words({0x750, 8, 3}), Bytes{1, 1, 2, 3}), words({0x824, 9, 0})),
         true, Bytes{1, 2, 3}},
        {__LINE__, 0, concat(words({0x750, 4, 0}), words({0x824, 9, 0})), true, Bytes{}},
        // Announces 9 elements, holds 3.
        {__LINE__, 0, concat(concat(words({0x750, 7, 9}), Bytes{1, 2, 3, 0}), words({0x824, 9, 0})), true, Bytes{1, 2, 3}},
        // Two 16-bit elements from a peer that says so.
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, concat(concat(words({0x750, 10, 2}), Bytes{2, 0, 1, 0, 2, 0, 0, 0}), words({0x824, 9, 0})),
         false, Bytes{1, 2}},
        {__LINE__, 0, words({0x824, 9, 0}), true, Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = received_body(c.body, c.flags);
        uint8_t* data = nullptr;
        uint32_t count = 7;
        ASSERT_EQ(r->getBytesRef(7, &data, &count), c.inPlace);
        if (c.inPlace) {
            EXPECT_EQ(Bytes(data, data + count), c.want);
            EXPECT_EQ(data == nullptr, c.want.empty());
            if (data) {
                EXPECT_GE(data, r->bytes.begin);
                EXPECT_LE(data + count, r->bytes.begin + r->packetLength());
            }
        } else {
            int32_t n = 0;
            auto* copy = static_cast<uint8_t*>(r->getArrayAlloc(7, &n, 1));
            EXPECT_EQ(Bytes(copy, copy + n), c.want);
            gen_free_hook(copy);
        }
        EXPECT_EQ(r->getInt32(8), 9);
    }
}

TEST(STPBinaryRead, PeerWithLowWordFirstFlag) {
    // As a peer that sets the flag writes it: low word first.
    auto r = received_body(words({0x528, 0x55667788, 0x11223344, 0}), STP_FLAG_LOW_WORD_FIRST);
    EXPECT_EQ(r->getInt64(5), 0x1122334455667788LL);
    auto s = received_body(words({0x528, 0x55667788, 0x11223344, 0}));
    EXPECT_EQ(s->getInt64(5), 0x5566778811223344LL);
}

TEST(STPBinaryRead, LookupOrderAndResumeOffset) {
    auto m = new_binary();
    m->putInt32(1, 10);
    m->putString(2, "b");
    m->putInt32(3, 30);
    auto r = receive(*m);
    int32_t start = r->resumeOffset;
    // Out of order: all found, the resume offset stays at the start.
    EXPECT_EQ(r->getInt32(3), 30);
    EXPECT_EQ(r->resumeOffset, start);
    EXPECT_EQ(r->getInt32(1), 10);
    EXPECT_EQ(take(r->getString(2)), opt("b"));
    EXPECT_EQ(r->getInt32(3), 30);

    auto s = receive(*m);
    // In order: each hit moves the resume offset past the field.
    EXPECT_EQ(s->getInt32(1), 10);
    EXPECT_EQ(s->resumeOffset, 44 + 8);
    // -1 is absent at once and leaves the sequence intact.
    EXPECT_EQ(s->findField(-1), 0u);
    EXPECT_EQ(s->resumeOffset, 44 + 8);
    // So does a field the body lacks, after scanning to its end.
    EXPECT_EQ(s->getInt32(9), 0);
    EXPECT_EQ(s->resumeOffset, 44 + 8);
    EXPECT_EQ(take(s->getString(2)), opt("b"));
    EXPECT_EQ(s->resumeOffset, 44 + 8 + 10);
    EXPECT_EQ(s->getInt32(3), 30);
    // A field before the resume offset is no longer found.
    EXPECT_EQ(s->getInt32(1), 0);
}

TEST(STPBinaryRead, ReaderOfAnotherSizeKeepsTheSequence) {
    auto m = new_binary();
    m->putInt32(23, 0x10203);
    m->putInt32(23, 0x40506);
    auto r = receive(*m);
    EXPECT_EQ(r->getInt8(23), 0x03);
    EXPECT_EQ(r->getInt16(23), 0x0506);
}

// A list of two records {id 1: number, id 2: name} under count field 4.
void put_list(STPMessage& m, int n) {
    m.putInt32(4, n);
    m.putInt32(STP_FIELD_ID_LIST_COUNT, n);
    for (int i = 0; i < n; ++i) {
        int32_t mark = 0;
        m.beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
        m.putInt32(1, 100 + i);
        m.putString(2, i ? "two" : "one");
        m.closeField(mark);
    }
}

TEST(STPBinaryList, GoldenListOfRecords) {
    auto m = new_binary();
    put_list(*m, 2);
    m->putInt32(5, 55);
    m->finishForSending(2);
    Bytes expected = words({0x424, 2, 0x1624, 2});
    expected = concat(expected, words({0x1740, 20, 0x124, 100, 0x210, 4}));
    expected = concat(expected, Bytes{'o', 'n', 'e', 0});
    expected = concat(expected, words({0x1740, 20, 0x124, 101, 0x210, 4}));
    expected = concat(expected, Bytes{'t', 'w', 'o', 0});
    expected = concat(expected, words({0x524, 55, 0}));
    EXPECT_EQ(body_of(*m), expected);
}

TEST(STPBinaryList, ReadInOrderAndShortLists) {
    struct Case {
        int line;
        int written_count;  // elements really written
        int claimed;        // field 22 as sent
    };
    const Case cases[] = {
        {__LINE__, 3, 3},
        {__LINE__, 2, 3},
        {__LINE__, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto m = new_binary();
        m->putInt32(4, c.claimed);
        m->putInt32(STP_FIELD_ID_LIST_COUNT, c.claimed);
        for (int i = 0; i < c.written_count; ++i) {
            int32_t mark = 0;
            m->beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
            m->putInt32(1, 100 + i);
            m->closeField(mark);
        }
        m->putInt32(5, 55);
        auto r = receive(*m);
        EXPECT_EQ(r->getInt32(4), c.claimed);
        int32_t n = r->getListCount();
        ASSERT_EQ(n, c.claimed);
        for (int i = 0; i < n; ++i) {
            uint64_t saved = 0;
            r->enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
            EXPECT_EQ(r->getInt32(1), i < c.written_count ? 100 + i : 0);
            r->leaveField(saved);
        }
        // The field after the list is still found.
        EXPECT_EQ(r->getInt32(5), 55);
    }
}

TEST(STPBinaryList, NestedRecordsKeepTheirWindows) {
    auto m = new_binary();
    int32_t outer = 0, inner = 0;
    m->beginRecord(1, &outer);
    m->putInt32(2, 20);
    m->beginRecord(3, &inner);
    m->putInt32(2, 30);
    m->closeField(inner);
    m->closeField(outer);
    m->putInt32(2, 40);
    auto r = receive(*m);
    uint64_t s1 = 0, s2 = 0;
    r->enterField(1, &s1);
    r->enterField(3, &s2);
    EXPECT_EQ(r->getInt32(2), 30);
    r->leaveField(s2);
    EXPECT_EQ(r->getInt32(2), 20);
    r->leaveField(s1);
    EXPECT_EQ(r->getInt32(2), 40);
    // An absent record is an empty window.
    r->enterField(9, &s1);
    EXPECT_EQ(r->getInt32(2), 0);
    r->leaveField(s1);
}

// A body in the shape the record codecs write: scalars, a list of records,
// a record, a list of strings, a counted array and a last scalar, read
// back in the order it was written, as a generated reader does.
struct Mixed {
    int32_t a = 0;
    std::optional<std::string> b;
    int32_t records_count = 0;
    std::vector<std::pair<int32_t, std::optional<std::string>>> records;
    int32_t inner = 0;
    int32_t strings_count = 0;
    std::vector<std::optional<std::string>> strings;
    std::vector<uint32_t> values;
    int32_t tail = 0;
    bool operator==(const Mixed&) const = default;
};

enum MixedField : int32_t { kA = 1, kB, kRecordsCount, kInner, kStringsCount, kValues, kTail };

const char* c_str(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// Writes every list, and every other field whose bit is clear in `omitted`.
void put_mixed(STPMessage& m, const Mixed& v, uint32_t omitted) {
    auto sent = [&](MixedField id) { return (omitted >> id & 1) == 0; };
    if (sent(kA)) m.putInt32(kA, v.a);
    if (sent(kB)) m.putString(kB, c_str(v.b));
    if (sent(kRecordsCount)) m.putInt32(kRecordsCount, v.records_count);
    m.putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(v.records.size()));
    int32_t mark = 0;
    for (const auto& [number, name] : v.records) {
        m.beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
        m.putInt32(1, number);
        m.putString(2, c_str(name));
        m.closeField(mark);
    }
    if (sent(kInner)) {
        m.beginRecord(kInner, &mark);
        m.putInt32(1, v.inner);
        m.closeField(mark);
    }
    if (sent(kStringsCount)) m.putInt32(kStringsCount, v.strings_count);
    m.putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(v.strings.size()));
    for (const auto& s : v.strings) m.putString(STP_FIELD_ID_LIST_ELEMENT, c_str(s));
    if (sent(kValues)) m.putBytes(kValues, v.values.data(), static_cast<int32_t>(v.values.size()), 4);
    if (sent(kTail)) m.putInt32(kTail, v.tail);
}

Mixed read_mixed(STPMessage& r) {
    Mixed v;
    uint64_t saved = 0;
    v.a = r.getInt32(kA);
    v.b = take(r.getString(kB));
    v.records_count = r.getInt32(kRecordsCount);
    v.records.resize(static_cast<size_t>(r.getListCount()));
    for (auto& [number, name] : v.records) {
        r.enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
        number = r.getInt32(1);
        name = take(r.getString(2));
        r.leaveField(saved);
    }
    r.enterField(kInner, &saved);
    v.inner = r.getInt32(1);
    r.leaveField(saved);
    v.strings_count = r.getInt32(kStringsCount);
    v.strings.resize(static_cast<size_t>(r.getListCount()));
    for (auto& s : v.strings) s = take(r.getString(STP_FIELD_ID_LIST_ELEMENT));
    int32_t n = 0;
    GenOwned block(static_cast<char*>(r.getArrayAlloc(kValues, &n, 4)));
    v.values.resize(static_cast<size_t>(n));
    if (n > 0) std::memcpy(v.values.data(), block.get(), v.values.size() * 4);
    v.tail = r.getInt32(kTail);
    return v;
}

// A field the sender leaves out reads as absent and costs the reader its
// place in the body for nothing: every later field, list element and list
// count is still its own, never one read before.
TEST(STPBinaryList, LeftOutFieldsKeepLaterListsInPlace) {
    const Mixed sent{11, "b", 2, {{100, "r0"}, {101, "r1"}}, 44, 3, {"s0", std::nullopt, "s2"}, {7, 8}, 77};
    struct Case {
        int line;
        uint32_t omitted;  // one bit per field id
    };
    const Case cases[] = {
        {__LINE__, 0},
        {__LINE__, 1u << kA},
        {__LINE__, 1u << kB},
        {__LINE__, 1u << kRecordsCount},
        {__LINE__, 1u << kInner},
        {__LINE__, 1u << kStringsCount},
        {__LINE__, 1u << kValues},
        {__LINE__, 1u << kTail},
        {__LINE__, 1u << kB | 1u << kInner | 1u << kValues},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Mixed expected = sent;
        auto left_out = [&](MixedField id) { return (c.omitted >> id & 1) != 0; };
        if (left_out(kA)) expected.a = 0;
        if (left_out(kB)) expected.b.reset();
        if (left_out(kRecordsCount)) expected.records_count = 0;
        if (left_out(kInner)) expected.inner = 0;
        if (left_out(kStringsCount)) expected.strings_count = 0;
        if (left_out(kValues)) expected.values.clear();
        if (left_out(kTail)) expected.tail = 0;
        auto m = new_binary();
        put_mixed(*m, sent, c.omitted);
        auto r = receive(*m);
        Mixed got = read_mixed(*r);
        EXPECT_EQ(got.a, expected.a);
        EXPECT_EQ(got.b, expected.b);
        EXPECT_EQ(got.records_count, expected.records_count);
        EXPECT_EQ(got.records, expected.records);
        EXPECT_EQ(got.inner, expected.inner);
        EXPECT_EQ(got.strings_count, expected.strings_count);
        EXPECT_EQ(got.strings, expected.strings);
        EXPECT_EQ(got.values, expected.values);
        EXPECT_EQ(got.tail, expected.tail);
        // Read in order, the lookups ended past the last field sent.
        if (!left_out(kTail)) {
            EXPECT_EQ(r->resumeOffset, r->headerLength + r->bodyLength - 4);
        }
    }
}

TEST(STPBinaryArray, ConversionsAndShortFields) {
    // Fixed array shorter than expected: the rest is zero.
    auto m = new_binary();
    uint32_t two[2] = {7, 8};
    m->putArray(1, two, 2, 4);
    uint64_t wide[2] = {0x1122334455667788ULL, 9};
    m->putBytes(2, wide, 2, 8);
    auto r = receive(*m);
    uint32_t four[4] = {1, 1, 1, 1};
    r->getArray(1, four, 4, 4);
    EXPECT_EQ(four[0], 7u);
    EXPECT_EQ(four[1], 8u);
    EXPECT_EQ(four[2], 0u);
    EXPECT_EQ(four[3], 0u);
    int32_t count = -1;
    GenOwned block(static_cast<char*>(r->getArrayAlloc(2, &count, 8)));
    ASSERT_EQ(count, 2);
    uint64_t got[2];
    std::memcpy(got, block.get(), sizeof got);
    EXPECT_EQ(got[0], wide[0]);
    EXPECT_EQ(got[1], 9u);
    // Absent: zeros and a null block.
    r->getArray(3, four, 4, 4);
    EXPECT_EQ(four[0], 0u);
    EXPECT_EQ(r->getArrayAlloc(3, &count, 4), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(STPBinaryArray, PeerSizeByteWidensElements) {
    // Count 3, size byte 2, then three 16-bit values; low-word-first peer.
    Bytes body = words({0x250, 12, 3});
    body = concat(body, Bytes{2, 0, 0x34, 0x12, 0xFF, 0xFF, 0x01, 0x00});
    body = concat(body, words({0}));
    auto r = received_body(body, STP_FLAG_LOW_WORD_FIRST);
    int32_t count = 0;
    GenOwned block(static_cast<char*>(r->getArrayAlloc(2, &count, 4)));
    ASSERT_EQ(count, 3);
    uint32_t got[3];
    std::memcpy(got, block.get(), sizeof got);
    EXPECT_EQ(got[0], 0x1234u);
    EXPECT_EQ(got[1], 0xFFFFu);
    EXPECT_EQ(got[2], 1u);
}

TEST(STPBinaryMalformed, LengthsAndCountsAreBoundedByTheWindow) {
    struct Case {
        int line;
        Bytes body;
        void (*check)(STPMessage&);
    };
    const Case cases[] = {
        // String length beyond the body.
        {__LINE__, concat(words({0x110, 0x7FFFFFFF}), Bytes{'a', 'b', 0, 0}),
         [](STPMessage& r) { EXPECT_EQ(take(r.getString(1)), std::nullopt); }},
        // String length beyond its record, though inside the body.
        {__LINE__, words({0x240, 8, 0x110, 12, 0x324, 5, 0}),
         [](STPMessage& r) {
             uint64_t saved = 0;
             r.enterField(2, &saved);
             EXPECT_EQ(take(r.getString(1)), std::nullopt);
             r.leaveField(saved);
             EXPECT_EQ(r.getInt32(3), 5);
         }},
        // Record length beyond the body: its window ends with the body.
        {__LINE__, words({0x240, 0xFFFFFFF0, 0x124, 6}),
         [](STPMessage& r) {
             uint64_t saved = 0;
             r.enterField(2, &saved);
             EXPECT_EQ(r.getInt32(1), 6);
             EXPECT_LE(r.windowEnd, r.headerLength + r.bodyLength);
             r.leaveField(saved);
             EXPECT_EQ(r.getInt32(3), 0);
         }},
        // Counted array claiming 2^31 elements: only what is there.
        {__LINE__, words({0x150, 12, 0x7FFFFFFF, 1, 2}),
         [](STPMessage& r) {
             int32_t count = 0;
             GenOwned block(static_cast<char*>(r.getArrayAlloc(1, &count, 8)));
             EXPECT_EQ(count, 1);
         }},
        // A list count far beyond the body.
        {__LINE__, words({0x1624, 0x7FFFFFFF, 0x1740, 0}),
         [](STPMessage& r) { EXPECT_LE(r.getListCount(), 2); }},
        {__LINE__, words({0x1624, 0x80000000}), [](STPMessage& r) { EXPECT_EQ(r.getListCount(), 0); }},
        // Tag without its length word, and a body cut inside a tag.
        {__LINE__, words({0x110}), [](STPMessage& r) { EXPECT_EQ(take(r.getString(1)), std::nullopt); }},
        {__LINE__, Bytes{0x24, 0x01}, [](STPMessage& r) { EXPECT_EQ(r.getInt32(1), 0); }},
        // No terminating zero word: the scan stops at the window end.
        {__LINE__, words({0x124, 1, 0x224, 2}), [](STPMessage& r) { EXPECT_EQ(r.getInt32(3), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = received_body(c.body);
        c.check(*r);
        EXPECT_LE(r->bytes.readPos, r->bytes.writePos);
        EXPECT_LE(r->bytes.writePos, r->bytes.end);
    }
}

// A byte array reserved in place and filled before the fields ahead of it
// are written goes out byte for byte as the same array put the ordinary
// way: with either word order, for empty, odd and large blocks, when the
// handler fills less than it reserved, and when a text ahead of it (not
// planned for) makes the caller drop the room and put a copy instead; also
// when a large room comes from storage kept for reuse, full of old bytes.
TEST(STPBinaryWrite, ReservedBytesGoOutAsPutBytesWould) {
    struct Case {
        int line;
        uint32_t flags;
        uint32_t reserved;
        uint32_t count;
        const char* text;  // the text ahead; not null: the room is dropped
    };
    const Case cases[] = {
        {__LINE__, 0, 0, 0, nullptr},
        {__LINE__, 0, 3, 3, nullptr},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, 3, 3, nullptr},
        {__LINE__, 0, 65536, 65536, nullptr},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, 65537, 65537, nullptr},
        {__LINE__, 0, 10, 7, nullptr},
        {__LINE__, 0, 4096, 4096, "partial"},
        {__LINE__, STP_FLAG_LOW_WORD_FIRST, 5, 5, "x"},
        {__LINE__, 0, 65536, 65536, "x"},
    };
    for (const Case& c : cases) {
        for (bool kept : {false, true}) {
            SCOPED_TRACE(c.line);
            SCOPED_TRACE(kept ? "kept storage" : "fresh storage");
            drop_kept_storage();
            uint8_t* old = nullptr;
            if (kept) {
                const int64_t size = std::max<int64_t>(c.reserved + 4096, kStpKeptMinBytes);
                old = static_cast<uint8_t*>(gen_malloc_hook(static_cast<uint64_t>(size), 1));
                std::memset(old, 0xA5, static_cast<size_t>(size));
                stp_storage_give(old, size);
            }
            std::vector<uint8_t> block(c.reserved);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
            // Result, text, a record holding the count and the array.
            auto ahead = [&](STPMessage& m, const char* text, int32_t* mark) {
                m.putInt32(1, 9);
                m.putString(2, text);
                m.beginRecord(3, mark);
                m.putInt32(4, static_cast<int32_t>(c.count));
            };
            STPMessage plain(1, 2, STP_TYPE_REPLY, 0, 1, c.flags, 0, 1);
            int32_t mark = 0;
            ahead(plain, c.text, &mark);
            plain.putBytes(5, block.data(), static_cast<int32_t>(c.count), 1);
            plain.closeField(mark);
            plain.finishForSending(1);

            STPMessage placed(1, 2, STP_TYPE_REPLY, 0, 1, c.flags, 0, 1);
            int32_t at = 0;
            uint8_t* room = c.reserved ? placed.reserveBytes(32, c.reserved, &at) : nullptr;
            ASSERT_TRUE(room || !c.reserved);
            // Only a large room takes the kept block.
            EXPECT_EQ(placed.bytes.begin == old, kept && c.reserved >= kStpKeptMinBytes);
            if (room) std::memcpy(room, block.data(), c.reserved);
            if (c.text) {
                placed.dropReservedBytes(at, c.reserved);
                ahead(placed, c.text, &mark);
                placed.putBytes(5, block.data(), static_cast<int32_t>(c.count), 1);
            } else if (room) {
                ahead(placed, c.text, &mark);
                placed.putReservedBytes(5, at, c.count, c.reserved);
            } else {
                ahead(placed, c.text, &mark);
                placed.putBytes(5, nullptr, 0, 1);
            }
            placed.closeField(mark);
            placed.finishForSending(1);
            EXPECT_EQ(body_of(placed), body_of(plain));
        }
    }
    drop_kept_storage();
}

// A reservation the buffer could not hold is refused, leaving the message
// as it was.
TEST(STPBinaryWrite, ReservationBeyondTheBufferIsRefused) {
    STPMessage m(1, 2, STP_TYPE_REPLY, 0, 1, 0, 0, 1);
    int32_t at = -1;
    EXPECT_EQ(m.reserveBytes(32, 0xF0000000u, &at), nullptr);
    EXPECT_EQ(at, -1);
    EXPECT_EQ(m.bytes.writeOffset(), m.headerLength);
}

}  // namespace
