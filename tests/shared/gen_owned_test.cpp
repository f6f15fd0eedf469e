#include "shared/gen_owned.h"

#include <gtest/gtest.h>

#include "shared/gen_string.h"

namespace {

// Counts how often the free hook releases the blocks a test watches. Other
// blocks (the test framework's own) pass through uncounted.
class OwnedTest : public ::testing::Test {
protected:
    static constexpr int kWatched = 4;
    static inline void* watched[kWatched];
    static inline int releases[kWatched];
    static inline int null_releases;

    static void reset_counts() {
        for (int i = 0; i < kWatched; ++i) watched[i] = nullptr, releases[i] = 0;
        null_releases = 0;
    }
    void SetUp() override {
        reset_counts();
        saved_ = gen_free_hook;
        gen_free_hook = [](void* p) {
            if (!p) ++null_releases;
            for (int i = 0; p && i < kWatched; ++i)
                if (watched[i] == p) ++releases[i];
            gen_free(p);
        };
    }
    void TearDown() override { gen_free_hook = saved_; }

    // Watches p in place i and returns it.
    static char* watch(int i, char* p) {
        watched[i] = p;
        return p;
    }

private:
    gen_free_fn saved_ = nullptr;
};

// The two kinds of callee that fill an error slot: one frees a text it
// finds there, the other stores over it.
void free_and_store(char** error, char* why) {
    gen_free_hook(*error);
    *error = why;
}
void store(char** error, char* why) { *error = why; }

TEST_F(OwnedTest, AHolderReleasesItsBlockOnceAndNeverANullOne) {
    { GenOwned owner(watch(0, gen_strdup("kept"))); }
    { GenOwned none; }
    EXPECT_EQ(releases[0], 1);
    EXPECT_EQ(null_releases, 0);
}

TEST_F(OwnedTest, ATakenTextIsCopiedAndReleased) {
    EXPECT_EQ(gen_take_string(watch(0, gen_strdup("copied"))), "copied");
    EXPECT_EQ(releases[0], 1);
    EXPECT_EQ(gen_take_string(nullptr), "");
    EXPECT_EQ(null_releases, 0);
}

TEST_F(OwnedTest, AnErrorSlotOwnsWhatTheCalleeStored) {
    struct Case {
        int line;
        void (*callee)(char**, char*);
    };
    for (const Case& c : {Case{__LINE__, free_and_store}, Case{__LINE__, store}}) {
        SCOPED_TRACE(c.line);
        reset_counts();
        {
            GenErrorSlot error;
            EXPECT_FALSE(error);
            c.callee(error.out(), watch(0, gen_strdup("first")));
            EXPECT_STREQ(error.get(), "first");
            // A second call through the same slot: the first text is
            // released once, whichever kind the callee is.
            c.callee(error.out(), watch(1, gen_strdup("second")));
            EXPECT_STREQ(error.get(), "second");
            EXPECT_EQ(releases[0], 1);
            EXPECT_EQ(releases[1], 0);
        }
        EXPECT_EQ(releases[1], 1);
    }
}

TEST_F(OwnedTest, AReleasedTextIsTheCallersToFree) {
    char* text = nullptr;
    {
        GenErrorSlot error;
        store(error.out(), watch(0, gen_strdup("moved")));
        text = error.release();
        EXPECT_FALSE(error);
    }
    EXPECT_EQ(releases[0], 0);
    EXPECT_STREQ(text, "moved");
    gen_free_hook(text);
}

TEST_F(OwnedTest, ReplacingAnOwnedFieldReleasesOnlyTheOldBlock) {
    char* field = watch(0, gen_strdup("old"));
    // The new value may be built from the old one.
    gen_replace_owned(&field, watch(1, gen_strcat2(field, "er")));
    EXPECT_STREQ(field, "older");
    EXPECT_EQ(releases[0], 1);
    // Storing the block already there keeps it.
    gen_replace_owned(&field, field);
    EXPECT_EQ(releases[1], 0);
    gen_free_and_clear(&field);
    EXPECT_EQ(field, nullptr);
    EXPECT_EQ(releases[1], 1);
}

}  // namespace
