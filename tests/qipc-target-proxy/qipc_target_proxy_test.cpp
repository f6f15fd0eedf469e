#include "qipc-target-proxy/qipc_target_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe/pb_error.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/os/os_poll.h"

namespace {

struct Desc {
    std::vector<uint8_t> b = std::vector<uint8_t>(QIPC_DESCRIPTOR_BYTES, 0);
    Desc(const char* magic, uint64_t read, uint32_t read_size, uint64_t write, uint32_t write_size) {
        std::memcpy(b.data(), magic, 4);
        qipc_put_be32(&b[QIPC_DESC_VERSION], 2);
        put64(QIPC_DESC_READ_ADDRESS, read);
        put64(QIPC_DESC_WRITE_ADDRESS, write);
        qipc_put_be32(&b[QIPC_DESC_READ_SIZE], read_size);
        qipc_put_be32(&b[QIPC_DESC_WRITE_SIZE], write_size);
        seal();
    }
    void put64(uint32_t at, uint64_t v) {
        qipc_put_be32(&b[at], static_cast<uint32_t>(v >> 32));
        qipc_put_be32(&b[at + 4], static_cast<uint32_t>(v));
    }
    void seal() { qipc_put_be32(&b[QIPC_DESC_CHECK], qipc_descriptor_check(b.data())); }
};

TEST(QipcDescriptorTest, OnlyWholeWindowsThatDoNotWrapAreAccepted) {
    struct Row {
        int line;
        Desc d;
        bool valid;
    };
    const uint64_t top = ~uint64_t{0};
    const Row rows[] = {
        {__LINE__, Desc("jIPC", 0x1000, 1024, 0x2000, 1024), true},
        {__LINE__, Desc("jIPC", 0x1000, 192, 0x2000, 192), true},
        {__LINE__, Desc("jIPC", 0, 1024, 0x2000, 1024), false},
        {__LINE__, Desc("jIPC", 0x1000, 1024, 0, 1024), false},
        {__LINE__, Desc("jIPC", 0, 1024, 0, 1024), false},
        {__LINE__, Desc("jIPC", 0x1000, 128, 0x2000, 1024), false},
        {__LINE__, Desc("jIPC", 0x1000, 1024, 0x2000, 1000), false},
        {__LINE__, Desc("jIPC", top - 511, 1024, 0x2000, 1024), false},
        {__LINE__, Desc("jIPC", top - 1023, 1024, 0x2000, 1024), true},  // ends exactly at the top
        {__LINE__, Desc("bDBG", 0x1000, 1024, 0x2000, 1024), false},
        {__LINE__, Desc("jIPc", 0x1000, 1024, 0x2000, 1024), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(qipc_descriptor_valid(row.d.b.data()), row.valid);
    }
    Desc bad_check("jIPC", 0x1000, 1024, 0x2000, 1024);
    bad_check.b[200] ^= 1;  // an unused byte: the check value no longer matches
    EXPECT_FALSE(qipc_descriptor_valid(bad_check.b.data()));
    bad_check.seal();
    EXPECT_TRUE(qipc_descriptor_valid(bad_check.b.data()));

    uint8_t placeholder[QIPC_DESCRIPTOR_BYTES];
    qipc_descriptor_placeholder(placeholder);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(placeholder), 4), "bDBG");
    EXPECT_EQ(qipc_get_be32(placeholder + QIPC_DESC_VERSION), 2u);
    EXPECT_EQ(qipc_get_be32(placeholder + QIPC_DESC_CHECK), qipc_descriptor_check(placeholder));
    // djb2 of 252 zero bytes after "bDBG" and the version, as a reference
    // computed step by step.
    uint32_t h = 5381;
    for (int i = 0; i < 252; ++i) h = h * 33 + placeholder[i];
    EXPECT_EQ(qipc_descriptor_check(placeholder), h);
}

TEST(QipcZebloTest, WrapperDecodingChecksLengthsFirst) {
    std::vector<uint8_t> m(40, 0);
    qipc_zeblo_encode({0, 0x7F000001, 5000, 12}, m.data());
    EXPECT_EQ(m[8], 0x7F);
    EXPECT_EQ(m[11], 0x01);
    EXPECT_EQ(m[12], 0x13);
    EXPECT_EQ(m[13], 0x88);
    struct Row {
        int line;
        uint32_t length;      // bytes of the message handed over
        uint32_t payload;     // the wrapper's payload length
        bool accepted;
    };
    const Row rows[] = {
        {__LINE__, 40, 12, true},
        {__LINE__, 40, 11, true},
        {__LINE__, 40, 13, false},   // payload beyond the message
        {__LINE__, 28, 0, true},
        {__LINE__, 27, 0, false},    // shorter than the wrapper
        {__LINE__, 0, 0, false},
        {__LINE__, 40, 0xFFFFFFFF, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        qipc_put_be32(&m[24], row.payload);
        qipc_zeblo_wrapper w{};
        EXPECT_EQ(qipc_zeblo_decode(m.data(), row.length, &w), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(w.address, 0x7F000001u);
            EXPECT_EQ(w.port, 5000u);
        }
    }
}

// The host side without a back end: requests wait, replace each other and
// are stopped; with no memory calls the proxy cannot read its descriptor
// and ends at once with its message.
std::vector<std::string> g_messages;
void record(const char* text) { g_messages.emplace_back(text); }
const qipc_proxy_calls kCalls = {record, nullptr, nullptr, nullptr};

TEST(QipcProxyHostTest, StopsAndFailedReads) {
    ASSERT_EQ(qipc_proxy_startup(&kCalls), 0);
    pb_error_clear();
    EXPECT_EQ(qipc_proxy_stop(7, "nothing"), 1);
    EXPECT_STREQ(pb_error_last()->text, QIPC_PROXY_NOT_RUNNING);

    ASSERT_EQ(qipc_proxy_start(7, 0x1000, "localhost", 0, 0), 0);
    for (int i = 0; i < 1000 && !qipc_proxy_idle(); ++i) os_sleep_ms(5);
    ASSERT_TRUE(qipc_proxy_idle()) << "a proxy that cannot read its descriptor ends";
    // The worker's messages are written to the vector on its thread; it
    // is idle now.
    EXPECT_NE(std::find(g_messages.begin(), g_messages.end(), "ERROR: Target Read at 0x1000 failed with 1"),
              g_messages.end());

    char command[] = "livemem 0x10=1";
    char* list[2] = {command, nullptr};
    EXPECT_EQ(qipc_livemem_command(7, list), 1) << "no live-memory write here";
}

}  // namespace
