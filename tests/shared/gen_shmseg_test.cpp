/*
 * Checks shared memory segments from numbering through creating, opening and mapping to removal. A
 * segment's number joins the low 16 bits of the process id with a counter in the high 16 bits. A
 * creator receives the number, a peer opens the segment by it, and unmapping drops the record;
 * when the creator unmaps, the name goes too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "shared/gen_shmseg.h"
#include "shared/os/os_io.h"
#include "support/capture_stderr.h"

namespace {

// Numbers are made from this process's id, as in real use, so parallel
// runs do not meet; every segment made here is removed again.
class ShmsegTest : public ::testing::Test {
protected:
    void SetUp() override { qmk_shmseg_reset_numbering(pid_); }
    const uint32_t pid_ = static_cast<uint32_t>(os_getpid()) & 0xFFFF;
};

TEST_F(ShmsegTest, NumbersCombinePidAndCounter) {
    qmk_shmseg_reset_numbering(4660);
    EXPECT_EQ(qmk_shmseg_next_id(), 4660u);
    // The counter is now 1, so the number is 4660 + 65536.
    EXPECT_EQ(qmk_shmseg_next_id(), 70196u);
    // 0xFFFFFFFF is never handed out.
    qmk_shmseg_reset_numbering(0xFFFF);
    // These calls use up counters 0 to 0xFFFE. The next number would be 0xFFFFFFFF, so it is
    // skipped and the counter starts again at 0.
    for (int i = 0; i < 0xFFFF; ++i) qmk_shmseg_next_id();
    EXPECT_EQ(qmk_shmseg_next_id(), 0xFFFFu);
}

TEST_F(ShmsegTest, CreateOpenMapShareAndUnmap) {
    uint32_t number = 0;
    int32_t creator = qmk_shmseg_open(&number, 2 * 1024 * 1024, true);
    ASSERT_GE(creator, 0);
    EXPECT_EQ(number, pid_);
    auto* writer = static_cast<char*>(qmk_shmseg_map(creator, false));
    ASSERT_NE(writer, nullptr);
    // Written 1 MiB into a segment of 2 MiB, so the peer's view has to cover more than the first
    // page.
    std::strcpy(writer + 1024 * 1024, "trace data");

    uint32_t same = number;
    int32_t peer = qmk_shmseg_open(&same, 2 * 1024 * 1024, false);
    ASSERT_GE(peer, 0);
    auto* reader = static_cast<char*>(qmk_shmseg_map(peer, true));
    ASSERT_NE(reader, nullptr);
    EXPECT_STREQ(reader + 1024 * 1024, "trace data");
    ASSERT_NE(qmk_shmseg_find(static_cast<uint32_t>(peer)), nullptr);
    EXPECT_EQ(qmk_shmseg_unmap(reader), 0);
    EXPECT_EQ(qmk_shmseg_find(static_cast<uint32_t>(peer)), nullptr);

    // A second creator skips the number in use.
    qmk_shmseg_reset_numbering(pid_);
    uint32_t second = 0;
    int32_t other = qmk_shmseg_open(&second, 4096, true);
    ASSERT_GE(other, 0);
    // Numbering was reset, so the first candidate is the segment still mapped by writer, and the
    // counter moves on to 1.
    EXPECT_EQ(second, pid_ + 65536u);
    EXPECT_EQ(qmk_shmseg_unmap(qmk_shmseg_map(other, false)), 0);

    EXPECT_EQ(qmk_shmseg_unmap(writer), 0);
    // The creator removed the name: it cannot be opened any more.
    EXPECT_EQ(qmk_shmseg_open(&same, 4096, false), -1);
}

TEST_F(ShmsegTest, OpeningRefusesMissingAndTooSmallSegments) {
    // Counter 77 with this process id: a well-formed number for which no segment was made.
    uint32_t missing = pid_ + (77u << 16);
    EXPECT_EQ(qmk_shmseg_open(&missing, 4096, false), -1);

    uint32_t number = 0;
    int32_t small = qmk_shmseg_open(&number, 4096, true);
    ASSERT_GE(small, 0);
    uint32_t same = number;
    // The segment has 4096 bytes, less than the 2 MiB asked for.
    EXPECT_EQ(qmk_shmseg_open(&same, 2 * 1024 * 1024, false), -1);
    // Mapped only to be unmapped, since that is what removes the segment's name.
    EXPECT_EQ(qmk_shmseg_unmap(qmk_shmseg_map(small, false)), 0);
    EXPECT_EQ(qmk_shmseg_unmap(nullptr), -1);
}

TEST_F(ShmsegTest, OpeningRefusesAnotherUsersSegment) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a segment to another user needs root";
    uint32_t number = 0;
    int32_t made = qmk_shmseg_open(&number, 4096, true);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::fchown(made, 65534, 65534), 0);
    uint32_t same = number;
    // Cleared first so that EACCES can only come from the open that follows.
    errno = 0;
    EXPECT_EQ(qmk_shmseg_open(&same, 4096, false), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(qmk_shmseg_unmap(qmk_shmseg_map(made, false)), 0);
}

TEST_F(ShmsegTest, HandleCollisionKeepsTheOldRecord) {
    const uint32_t handle = 1000003;
    ShmsegRecord* first = qmk_shmseg_create(handle);
    // Capturing starts after the first create, so the message must come from the second one.
    CaptureStderr err;
    ShmsegRecord* again = qmk_shmseg_create(handle);
    EXPECT_NE(err.text().find("qmk_shmseg_create: id collision"), std::string::npos);
    EXPECT_EQ(first, again);
}

}  // namespace
