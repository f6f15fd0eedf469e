// A system call's argument list from a peer cut short: the words start at
// the next multiple of 4 after the count, so the two bytes of padding are
// never taken for part of an argument.
#include <gtest/gtest.h>

#include "protocols/DBServ1_custom.h"

namespace {

// The list announces more words than came, and the body ends 6 bytes into
// what would be the second word's place: 2 bytes of padding, one whole
// word of 8 bytes, 6 more. Only the whole word is kept; with the padding
// counted as data the 6 bytes would make a second, half-read argument.
TEST(SyscallArgsCutShort, OnlyWholeWordsAfterThePaddingAreKept) {
    const struct {
        int line;
        uint16_t announced;
    } rows[] = {{__LINE__, 2}, {__LINE__, 5}, {__LINE__, 0xFFFF}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ByteBuffer body;
        body.putU16(row.announced);
        body.putU32(7);
        body.putU32(8);
        for (int i = 0; i < 3; ++i) body.putU16(0xEEEE);
        SYSCALL_ARGS args;
        SYSCALL_ARGS_read(&args, body);
        ASSERT_EQ(args.count, 1);
        EXPECT_EQ(args.args[0] & 0xFFFFFFFFu, 7u);
        SYSCALL_ARGS_destroy(&args);
    }
}

}  // namespace
