// A core's register reads and writes as the model daemon sees them, against
// a fake daemon on a loopback socket: a register travels as as many 64-bit
// values as it is wide (two for a 16-byte register), the least
// significant first, and a reply with fewer values than the register
// holds fails the read rather than showing the rest as zero.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cadi_test_support.h"
#include "dbserv/infint/regbuf.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "shared/gen_memory.h"

namespace {

using cadi_test::Bytes;

class RegisterWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        cadi_test::install_recorder();
        cadi_options = {false, false, 2000};
        ASSERT_TRUE(daemon_.connect_client());
        core_.cadi_core_index = 1;
    }
    void TearDown() override { cadi_disconnect(); }
    cadi_test::FakeDaemon daemon_;
    dbcpu_simbridge_arm64 core_;
};

TEST_F(RegisterWireTest, ARegisterTravelsAsAllItsValues) {
    const struct {
        int line;
        uint32_t size;
        std::vector<uint64_t> values;  // on the wire
        std::string hex;               // the register's value
    } rows[] = {
        {__LINE__, 4, {0x11223344}, "11223344"},
        {__LINE__, 8, {0x8899aabbccddeeff}, "8899aabbccddeeff"},
        {__LINE__, 16, {0x8899aabbccddeeff, 0x0011223344556677}, "00112233445566778899aabbccddeeff"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        dbreg_simbridge reg("v", 64, row.size, 1, 5);
        const uint32_t count = static_cast<uint32_t>(row.values.size());
        Bytes data, written;
        written.u32(19).u32(1).u32(1).u32(5).u32(count);
        for (uint64_t v : row.values) {
            data.u64(v);
            written.u64(v);
        }
        regbuf value{};
        ASSERT_TRUE(regbuf_alloc(&value, row.size));
        daemon_.reply(0, data.v);
        ASSERT_EQ(core_.target_register_read(&reg, &value), dberr_none);
        EXPECT_EQ(daemon_.take_request(), Bytes().u32(18).u32(1).u32(1).u32(5).u32(count).v);
        char* hex = regbuf_to_hex(&value);
        EXPECT_EQ(std::string(hex), row.hex);
        gen_free_hook(hex);
        // Written back in either byte order, the same values go out.
        for (bool flipped : {false, true}) {
            if (flipped) regbuf_flip_order(&value);
            daemon_.reply(0);
            EXPECT_EQ(core_.target_register_write(&reg, &value), dberr_none);
            EXPECT_EQ(daemon_.take_request(), written.v);
        }
        regbuf_free(&value);
    }
}

TEST_F(RegisterWireTest, AReplyWithPartOfTheRegisterFailsTheRead) {
    dbreg_simbridge reg("v", 64, 16, 1, 5);
    regbuf value{};
    ASSERT_TRUE(regbuf_alloc(&value, 16));
    daemon_.reply(0, Bytes().u64(0x8899aabbccddeeff).v);
    EXPECT_EQ(core_.target_register_read(&reg, &value), dberr_failure);
    static_cast<void>(daemon_.take_request());
    const std::vector<std::string> said = cadi_test::messages();
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.back().find("Error short register read (1 of 2 values of 5 in group 1)."), std::string::npos)
        << said.back();
    daemon_.reply(0);
    EXPECT_EQ(core_.target_register_read(&reg, &value), dberr_failure);
    static_cast<void>(daemon_.take_request());
    EXPECT_NE(cadi_test::messages().back().find("Error no register read (5 in group 1)."), std::string::npos);
    // No buffer for the value.
    daemon_.reply(0, Bytes().u64(1).u64(2).v);
    EXPECT_EQ(core_.target_register_read(&reg, nullptr), dberr_bad_arg);
    static_cast<void>(daemon_.take_request());
    regbuf_free(&value);
}

// The widest register that travels takes 64 values (512 bytes); a wider
// one is refused without asking the daemon.
TEST_F(RegisterWireTest, TheWidestRegisterTakesSixtyFourValues) {
    dbreg_simbridge widest("z", 5000, 512, 3, 0);
    regbuf value{};
    ASSERT_TRUE(regbuf_alloc(&value, 512));
    Bytes data;
    for (uint64_t i = 0; i < 64; ++i) data.u64(i + 1);
    daemon_.reply(0, data.v);
    ASSERT_EQ(core_.target_register_read(&widest, &value), dberr_none);
    EXPECT_EQ(daemon_.take_request(), Bytes().u32(18).u32(1).u32(3).u32(0).u32(64).v);
    EXPECT_EQ(value.data[0], 1u);
    EXPECT_EQ(value.data[8 * 63], 64u);
    dbreg_simbridge wider("z", 5001, 520, 3, 1);
    EXPECT_EQ(core_.target_register_read(&wider, &value), dberr_not_supported);
    EXPECT_EQ(core_.target_register_write(&wider, &value), dberr_not_supported);
    regbuf_free(&value);
    // The daemon saw nothing of the wider one: the next request is the version.
    uint32_t version = 0;
    daemon_.reply(0, Bytes().u32(2).v);
    EXPECT_EQ(cadi_version(&version), 0u);
    const std::vector<uint8_t> next = daemon_.take_request();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0], 97u);
}

}  // namespace
