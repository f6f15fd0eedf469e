// Edges of two DBServ1 field types: the log of an id names every entity
// type up to Group (the last one) and no further, and a value read from a
// peer holds its own bytes only, whatever its record held before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocols/DBServ1_custom.h"

namespace {

TEST(TcsIdLogEdges, TheLastTypeIsNamedAndThePastOneIsInvalid) {
    const struct {
        int line;
        int32_t type;
        const char* log;
    } rows[] = {
        {__LINE__, 1, "(0x00000003, Debugger)"},
        {__LINE__, 10, "(0x00000003, Group)"},
        {__LINE__, 11, "(0x00000003, INVALID ENTITY TYPE)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        TCS_ID id;
        id.number = 3;
        id.type = row.type;
        id.uniquifier = 0;
        STPLog log;
        TCS_ID_log(id, log);
        EXPECT_EQ(std::string(log.text()), row.log);
    }
}

// A record that held a 16-byte value takes a shorter one: the bytes past
// the new value are zero, not what the record held.
TEST(MvalueReadEdges, AShorterValueLeavesNoBytesOfTheOneBefore) {
    for (const uint8_t size : {1, 2, 3, 4, 8}) {
        SCOPED_TRACE(static_cast<int>(size));
        MVALUE sent;
        MVALUE_init(&sent);
        MVALUE_set(&sent, size, 0x0102030405060708ull >> (8 * (8 - (size == 3 ? 4 : size))));
        ByteBuffer body;
        MVALUE_write(sent, body);
        MVALUE back;
        MVALUE_init(&back);
        back.size = 16;
        std::memset(back.bytes, 0xEE, sizeof back.bytes);
        MVALUE_read(&back, body);
        EXPECT_EQ(back.size, size);
        for (size_t i = size == 3 ? 4 : size; i < sizeof back.bytes; ++i) EXPECT_EQ(back.bytes[i], 0) << i;
    }
}

}  // namespace
