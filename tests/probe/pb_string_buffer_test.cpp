/*
 * Checks a text buffer that writes into storage owned by the caller and keeps it terminated after
 * every call. Text that does not fit is cut and noted in the truncated flag, which stays until a
 * reset. A buffer may start empty or continue a text already in the storage; a size that leaves no
 * room for the terminator ends the program.
 */
#include "probe/pb_string_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(PbStringBufferTest, PutcTruncatesAtTheEnd) {
    char storage[4];
    pb_string_buffer sb;
    pb_string_buffer_init(&sb, storage, sizeof storage);
    pb_string_buffer_puts(&sb, "ab");
    pb_string_buffer_putc(&sb, 'c');
    EXPECT_STREQ(storage, "abc");
    EXPECT_FALSE(sb.truncated);
    // Four bytes hold three characters and the terminator, so 'd' is dropped and the length stays
    // 3.
    pb_string_buffer_putc(&sb, 'd');
    EXPECT_STREQ(storage, "abc");
    EXPECT_TRUE(sb.truncated);
    EXPECT_EQ(sb.length, 3u);
    pb_string_buffer_reset(&sb);
    EXPECT_STREQ(storage, "");
    EXPECT_FALSE(sb.truncated);
}

TEST(PbStringBufferTest, PutsAndPrintfKeepWhatFits) {
    struct Row {
        int line;
        size_t size;
        bool use_printf;
        const char* want;
        bool truncated;
    };
    // The size includes the terminator: 4 takes "xyz" whole, 3 keeps "xy", and 1 has room for the
    // terminator alone.
    const Row rows[] = {
        {__LINE__, 4, false, "xyz", false},
        {__LINE__, 3, false, "xy", true},
        {__LINE__, 1, false, "", true},
        {__LINE__, 4, true, "xyz", false},
        {__LINE__, 3, true, "xy", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        char storage[8];
        // The sizes tried are at most 4 of these 8 bytes, so the byte at storage[row.size] exists
        // and loses its '#' if a write goes too far.
        std::memset(storage, '#', sizeof storage);
        pb_string_buffer sb;
        pb_string_buffer_init(&sb, storage, row.size);
        if (row.use_printf) {
            pb_string_buffer_printf(&sb, "%s%c", "xy", 'z');
        } else {
            pb_string_buffer_puts(&sb, "xyz");
        }
        EXPECT_STREQ(storage, row.want);
        EXPECT_EQ(sb.truncated, row.truncated);
        EXPECT_EQ(sb.length, std::strlen(row.want));
        EXPECT_EQ(storage[row.size], '#');  // nothing beyond the storage
    }
}

TEST(PbStringBufferTest, AttachContinuesExistingText) {
    char storage[8] = "abc";
    pb_string_buffer sb;
    pb_string_buffer_attach(&sb, storage, sizeof storage);
    EXPECT_EQ(sb.length, 3u);
    pb_string_buffer_printf(&sb, "%d", 42);
    EXPECT_STREQ(storage, "abc42");
}

TEST(PbStringBufferDeathTest, ZeroSizeAndFullAttachAreFatal) {
    // Four characters and no terminator: the text found fills the whole storage, so attaching must
    // fail. The death checks run in a child process, so this one goes on.
    char storage[4] = {'a', 'b', 'c', 'd'};
    pb_string_buffer sb;
    EXPECT_DEATH(pb_string_buffer_init(&sb, storage, 0), "size > 0");
    EXPECT_DEATH(pb_string_buffer_attach(&sb, storage, sizeof storage), "size > sb->length");
}

}  // namespace
