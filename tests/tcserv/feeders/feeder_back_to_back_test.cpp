// Replies a client asks for back to back on one connection: each comes
// whole, byte for byte, in the order asked, also when a reply is built in
// its room while the one before it is still going out.
#include <gtest/gtest.h>

#include <string>

#include "feeder_loop_fixture.h"

namespace {

using namespace feeder_test;

using FeederBackToBack = FeederFlood;

// Two blocks of the UL feeder in one send: the first reply (read whole)
// goes out while the second, read a slice per pass, is built behind it,
// and the client reads as the bytes come, so that the first drains
// while the second is only part built. Both come whole, each at its own
// address.
TEST_F(FeederBackToBack, ABlockBuiltWhileTheOneBeforeItDrainsComesWhole) {
    const struct {
        int line;
        uint64_t first, second;
    } rows[] = {
        {__LINE__, 2 * 1024 * 1024, 3 * 1024 * 1024},
        {__LINE__, FeederBlockRead::kPieceBytes + 1, 4 * 1024 * 1024},
        {__LINE__, 64 * 1024, 2 * 1024 * 1024 + 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const uint64_t at = kBase + static_cast<uint64_t>(round);
            ULFeederClient c;
            ASSERT_TRUE(c.connect(ulPort));
            Bytes both = ULFeederClient::readRequest(1, 0, at, row.first);
            const Bytes second = ULFeederClient::readRequest(1, 0, at + 7, row.second);
            both.insert(both.end(), second.begin(), second.end());
            ASSERT_TRUE(c.send(both));
            Bytes data;
            ASSERT_TRUE(c.reply(&data, 30000));
            EXPECT_TRUE(data.size() == row.first && pattern_at(data, at)) << data.size();
            ASSERT_TRUE(c.reply(&data, 30000));
            EXPECT_TRUE(data.size() == row.second && pattern_at(data, at + 7)) << data.size();
        }
    }
    ASSERT_TRUE(connectionsDropTo(0));
}

}  // namespace
