/*
 * Runs a message channel against a fake agent that shares one fake target memory with it, each
 * side writing its own ring and reading the other's. A typical test opens the channel, lets poll
 * and the agent's step take turns until the handshake is through, and then sends and receives
 * while checking the published words in target memory. Event callbacks count into a struct that
 * the fixture owns. Failed transfers, damaged rings and peer resets must not pass for good
 * messages, and tearing down has to give back all memory.
 */
#include "probe/qipc_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qipc_fake_target.h"

namespace {

using qipc_test::FakeAgent;
using qipc_test::FakeTarget;

constexpr uint64_t kChannelBase = 0x20000;
constexpr uint64_t kAgentRing = kChannelBase;           // our read window
// A ring starts with two 64-byte header blocks, and its slots follow at offset 128. In the first
// block the owner publishes its write index (offset 0), send threshold (4) and handshake state
// (8); in the second, its read index (64) and receive threshold (68) for the opposite ring.
constexpr uint64_t kHostRing = kChannelBase + 0x1000;   // our write window

// The channel gets a pointer to this struct as its callback context, so the struct must outlive
// the channel; the fixture holds both.
struct Events {
    int connected = 0;
    int space = 0;
    int data = 0;
    int reset = 0;
};

// The callbacks are matched by position, so their order here must follow the members of
// qipc_channel_events.
const qipc_channel_events kEvents = {
    [](void* c) { ++static_cast<Events*>(c)->connected; },
    [](void* c) { ++static_cast<Events*>(c)->space; },
    [](void* c) { ++static_cast<Events*>(c)->data; },
    [](void* c) { ++static_cast<Events*>(c)->reset; },
};

std::string pattern(size_t length, char seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // The step of 7 is odd, so values repeat only after 256 bytes, and data shifted by one
        // slot differs: 64 * 7 is 192 modulo 256.
        s[i] = static_cast<char>(seed + i * 7);
    }
    return s;
}

class QipcChannelTest : public ::testing::Test {
protected:
    // Rings of `ring_size` bytes: ring_size / 64 - 2 slots each.
    void open(uint32_t ring_size = 0x400) {
        host_ = target_.host();
        if (read_limit_ != 0) {
            host_.read_limit = read_limit_;
        }
        if (write_limit_ != 0) {
            host_.write_limit = write_limit_;
        }
        agent_ = std::make_unique<FakeAgent>(target_, kAgentRing, ring_size, kHostRing, ring_size);
        ASSERT_EQ(qipc_channel_create_mapped(&host_, &events_, &kEvents, kAgentRing, ring_size, kHostRing,
                                             ring_size, cache_bytes_, &cache_, &channel_),
                  QIPC_OK);
        agent_->reset();
    }

    // Brings both sides up by letting them take turns, since the handshake needs answers from
    // each. Eight rounds bound the loop, so a stuck handshake fails the assertions below instead
    // of hanging. A test that connects more than once must destroy the previous channel first,
    // because open overwrites channel_.
    void connect(uint32_t ring_size = 0x400) {
        open(ring_size);
        for (int i = 0; i < 8 && !(agent_->up() && qipc_channel_is_down(channel_) == 0); ++i) {
            ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
            agent_->step();
        }
        ASSERT_TRUE(agent_->up());
        ASSERT_EQ(qipc_channel_is_down(channel_), 0u);
    }

    void TearDown() override {
        // channel_ is null in tests that do not open it or have destroyed it themselves, so
        // destroy has to accept null.
        qipc_channel_destroy(channel_);
        EXPECT_EQ(target_.allocations, 0);
    }

    // Receives one message through the agent; fails the test when none.
    std::string agent_receive(uint32_t* tag) {
        std::string data;
        EXPECT_TRUE(agent_->receive(tag, &data));
        return data;
    }

    // Leaves data alone unless a message arrived, and cuts the buffer to the real length. Tests
    // pass a small size to provoke the buffer error.
    qipc_result receive(std::string* data, uint32_t* tag, uint32_t size = 4096) {
        std::string buffer(size, '\0');
        uint32_t length = 0;
        qipc_result result = qipc_channel_receive(channel_, buffer.data(), size, &length, tag);
        if (result == QIPC_OK) {
            *data = buffer.substr(0, length);
        }
        return result;
    }

    // Reads target memory and not the channel's own fields, so it shows what has really been
    // published and not what still waits in the cache.
    uint32_t host_word(uint32_t offset) { return target_.get32(kHostRing + offset); }

    FakeTarget target_{kChannelBase, 0x2000};
    // Cache size and transfer limits for open(); a limit of 0 keeps the
    // fake target's own.
    uint32_t cache_bytes_ = 0x100000;
    uint32_t read_limit_ = 0;
    uint32_t write_limit_ = 0;
    qipc_cache_host host_{};
    std::unique_ptr<FakeAgent> agent_;
    Events events_;
    qipc_cache* cache_ = nullptr;
    qipc_channel* channel_ = nullptr;
};

TEST_F(QipcChannelTest, HandshakeComesUpAndReportsConnected) {
    open();
    EXPECT_EQ(host_word(8), 1u);  // reset published at creation
    EXPECT_EQ(qipc_channel_is_down(channel_), 1u);
    EXPECT_EQ(qipc_channel_send(channel_, "x", 1, 1), QIPC_ERR_NOT_UP);
    // The state word goes from 1 at creation to 2 at this first poll, and to 3 once the agent has
    // answered, which is when the connected event fires.
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(host_word(8), 2u);
    EXPECT_EQ(events_.reset, 1);
    agent_->step();
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(events_.connected, 1);
    EXPECT_EQ(qipc_channel_is_down(channel_), 0u);
    EXPECT_EQ(host_word(8), 3u);
    uint64_t send_bytes = 0;
    uint64_t receive_bytes = 0;
    qipc_channel_capacity(channel_, &send_bytes, &receive_bytes);
    // 0x400 / 64 gives 16 blocks, and 2 for the header leave 14 slots. The figure counts all
    // slots, including those that message headers will use.
    EXPECT_EQ(send_bytes, 14u * 64);
    EXPECT_EQ(receive_bytes, 14u * 64);
}

TEST_F(QipcChannelTest, MessagesRoundTripBothWays) {
    connect();
    struct Row {
        int line;
        size_t length;
        uint32_t slots;  // slots the message takes
    };
    const Row rows[] = {
        {__LINE__, 0, 1}, {__LINE__, 1, 2}, {__LINE__, 64, 2}, {__LINE__, 65, 3}, {__LINE__, 200, 5},
    };
    // A message takes one header slot plus its data rounded up to slots: 200 bytes give 1 + 4 = 5.
    // The rows add up to 13 of 14 slots, so none wraps and the index moves by just the slots
    // taken.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::string sent = pattern(row.length, static_cast<char>(row.line));
        uint32_t before = host_word(0);
        ASSERT_EQ(qipc_channel_send(channel_, sent.data(), static_cast<uint32_t>(sent.size()), 0x77), QIPC_OK);
        EXPECT_EQ(host_word(0) - before, row.slots);
        uint32_t tag = 0;
        EXPECT_EQ(agent_receive(&tag), sent);
        EXPECT_EQ(tag, 0x77u);

        ASSERT_TRUE(agent_->send(0x55, sent));
        std::string got;
        ASSERT_EQ(receive(&got, &tag), QIPC_OK);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(tag, 0x55u);
        EXPECT_EQ(target_.get32(kHostRing + 64), agent_->write_index());  // our read index
    }
    std::string none;
    uint32_t tag = 0;
    EXPECT_EQ(receive(&none, &tag), QIPC_ERR_EMPTY);
}

TEST_F(QipcChannelTest, MessageThatDoesNotFitWrapsToSlotZero) {
    connect(0x200);  // 6 slots
    std::string first = pattern(130, 'a');  // 4 slots at 0..3
    std::string second = pattern(100, 'b'); // 3 slots: header at 4, slot 5 skipped, data at 0..1
    std::string third = pattern(10, 'c');   // 2 slots: right after the wrapped data
    uint32_t tag = 0;
    ASSERT_EQ(qipc_channel_send(channel_, first.data(), 130, 1), QIPC_OK);
    // The agent has to take the first message before the second is sent: 4 slots in use plus the 4
    // that the second needs would exceed 6.
    EXPECT_EQ(agent_receive(&tag), first);
    ASSERT_EQ(qipc_channel_send(channel_, second.data(), 100, 2), QIPC_OK);
    // Only slots 4 and 5 are left before the end, too few for 3, so the skipped slot counts as
    // used. The index goes from 4 to 8, and the next message starts at slot 8 - 6 = 2.
    EXPECT_EQ(host_word(0), 4u + 2 + 2);  // need = room (2) + n (3) - 1
    EXPECT_EQ(target_.get32(kHostRing + 128 + 4 * 64), 0xAAAAAAAAu);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(target_.at(kHostRing + 128)), 100), second);
    EXPECT_EQ(agent_receive(&tag), second);
    ASSERT_EQ(qipc_channel_send(channel_, third.data(), 10, 3), QIPC_OK);
    EXPECT_EQ(target_.get32(kHostRing + 128 + 2 * 64), 0xAAAAAAAAu);
    EXPECT_EQ(agent_receive(&tag), third);

    // The same from the agent's side.
    std::string got;
    ASSERT_TRUE(agent_->send(1, first));
    ASSERT_EQ(receive(&got, &tag), QIPC_OK);
    // The second takes 4 slots with the skipped one and the third takes 2, which fills the ring
    // exactly, so both can be sent before a receive.
    ASSERT_TRUE(agent_->send(2, second));
    ASSERT_TRUE(agent_->send(3, third));
    ASSERT_EQ(receive(&got, &tag), QIPC_OK);
    EXPECT_EQ(got, second);
    ASSERT_EQ(receive(&got, &tag), QIPC_OK);
    EXPECT_EQ(got, third);
    EXPECT_EQ(tag, 3u);
}

TEST_F(QipcChannelTest, FullRingArmsSpaceEvent) {
    connect(0x200);  // 6 slots
    std::string message = pattern(64, 'm');  // 2 slots
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qipc_channel_send(channel_, message.data(), 64, 9), QIPC_OK);
    }
    // Clears whatever was counted so far, so that only the event armed by the refused send is
    // seen.
    events_.space = 0;
    EXPECT_EQ(qipc_channel_send(channel_, message.data(), 64, 9), QIPC_ERR_FULL);
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(events_.space, 0);
    uint32_t tag = 0;
    // One message taken frees two slots, enough for the size that was refused.
    EXPECT_EQ(agent_receive(&tag), message);
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(events_.space, 1);
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(events_.space, 1);  // one-shot until armed again
    EXPECT_EQ(qipc_channel_send(channel_, message.data(), 64, 9), QIPC_OK);
    // Larger than the whole ring.
    std::string huge(6 * 64, 'h');
    // 384 bytes need 6 data slots and a header, 7 in a ring of 6. The ring is full again at this
    // point, yet the answer must be too big and not full, since waiting for space would not help.
    EXPECT_EQ(qipc_channel_send(channel_, huge.data(), static_cast<uint32_t>(huge.size()), 1), QIPC_ERR_TOO_BIG);
}

TEST_F(QipcChannelTest, EmptyRingArmsDataEvent) {
    connect();
    std::string got;
    uint32_t tag = 0;
    EXPECT_EQ(receive(&got, &tag), QIPC_ERR_EMPTY);
    events_.data = 0;
    // The empty receive above armed the event; a poll before data arrives must not use it up.
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(events_.data, 0);
    ASSERT_TRUE(agent_->send(4, "hello"));
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(events_.data, 1);
    uint32_t length = 0;
    // Peek reports length and tag but leaves the message, so the receive below still gets it.
    ASSERT_EQ(qipc_channel_peek(channel_, &length, &tag), QIPC_OK);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(tag, 4u);
    ASSERT_EQ(receive(&got, &tag), QIPC_OK);
    EXPECT_EQ(got, "hello");
}

TEST_F(QipcChannelTest, SmallBufferLeavesMessageAndReleaseDropsIt) {
    connect();
    ASSERT_TRUE(agent_->send(1, "12345"));
    ASSERT_TRUE(agent_->send(2, "next"));
    std::string got;
    uint32_t tag = 0;
    // Five bytes do not fit into four. Asking twice shows that a refusal does not consume the
    // message.
    EXPECT_EQ(receive(&got, &tag, 4), QIPC_ERR_BUFFER_SMALL);
    EXPECT_EQ(receive(&got, &tag, 4), QIPC_ERR_BUFFER_SMALL);
    void* in_place = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(qipc_channel_receive_in_place(channel_, &in_place, &length, &tag), QIPC_OK);
    // The bytes are read before the release, because the release gives the slots back to the
    // agent, which may overwrite them.
    EXPECT_EQ(std::string(static_cast<char*>(in_place), length), "12345");
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(qipc_channel_release(channel_), QIPC_OK);
    ASSERT_EQ(receive(&got, &tag, 4), QIPC_OK);
    EXPECT_EQ(got, "next");
    EXPECT_EQ(qipc_channel_release(channel_), QIPC_ERR_EMPTY);
}

TEST_F(QipcChannelTest, IndexesKeepWorkingAcrossTheWrap) {
    connect(0x200);
    // Start both directions just below 2^32.
    const uint32_t near_wrap = 0xFFFFFFFEu;
    // The indexes live in several places that have to move together: the channel's own counts, its
    // cached view of the agent, and the agent's side. With only some of them changed, the number
    // of used slots would come out impossible.
    channel_->send_count = near_wrap;
    channel_->receive_count = near_wrap;
    channel_->peer_read_index = near_wrap;
    channel_->peer_write_index = near_wrap;
    agent_->set_indexes(near_wrap, near_wrap);
    // Each message takes 3 slots, so the first already crosses zero: 0xFFFFFFFE + 3 is 1. As 2^32
    // is not a multiple of 6, a slot position worked out from the index modulo the ring would jump
    // at that point.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        std::string sent = pattern(70, static_cast<char>('a' + i));
        ASSERT_EQ(qipc_channel_send(channel_, sent.data(), 70, static_cast<uint32_t>(i)), QIPC_OK);
        uint32_t tag = 0;
        EXPECT_EQ(agent_receive(&tag), sent);
        ASSERT_TRUE(agent_->send(static_cast<uint32_t>(i), sent));
        std::string got;
        ASSERT_EQ(receive(&got, &tag), QIPC_OK);
        EXPECT_EQ(got, sent);
    }
    // Five messages of 3 slots move the count by 15, from 0xFFFFFFFE to 13, so a small value shows
    // that it wrapped.
    EXPECT_LT(channel_->send_count, 20u);
}

TEST_F(QipcChannelTest, PeerResetWhileUpResetsBothSides) {
    connect();
    std::string sent = "abc";
    ASSERT_EQ(qipc_channel_send(channel_, sent.data(), 3, 1), QIPC_OK);
    // The message sent just before is still unread. The reset discards it, and the one received at
    // the end has to carry tag 2.
    agent_->reset();
    EXPECT_EQ(qipc_channel_is_down(channel_), 0u);  // cached until the handshake looks again
    qipc_channel_handshake(channel_);
    EXPECT_EQ(channel_->handshake, 2u);
    EXPECT_EQ(host_word(8), 2u);
    EXPECT_EQ(host_word(0), 0u);       // write index
    EXPECT_EQ(host_word(64), 0u);      // read index
    EXPECT_EQ(channel_->send_position, 0u);
    // The agent moves first here, because the handshake call above has already taken the channel's
    // turn.
    for (int i = 0; i < 4 && qipc_channel_is_down(channel_); ++i) {
        agent_->step();
        qipc_channel_poll(channel_);
    }
    EXPECT_EQ(qipc_channel_is_down(channel_), 0u);
    ASSERT_EQ(qipc_channel_send(channel_, sent.data(), 3, 2), QIPC_OK);
    uint32_t tag = 0;
    EXPECT_EQ(agent_receive(&tag), sent);
    EXPECT_EQ(tag, 2u);
}

TEST_F(QipcChannelTest, ThresholdsOnlyGrow) {
    connect();
    EXPECT_EQ(qipc_channel_set_send_threshold(channel_, 200), QIPC_OK);
    EXPECT_EQ(channel_->send_threshold, 4u);
    // 200 bytes round up to 4 slots, and the published value is the agent's read index at which 4
    // of the 14 slots are free. With nothing sent it is 0 + 4 - 14, which wraps to 0xFFFFFFF6, so
    // it makes sense only in unsigned 32-bit arithmetic.
    EXPECT_EQ(host_word(4), channel_->send_count + 4 - 14);
    // 64 bytes are one slot, below the 4 already in force, while the 15 slots asked for next
    // exceed the ring's 14.
    EXPECT_EQ(qipc_channel_set_send_threshold(channel_, 64), QIPC_ERR_THRESHOLD);
    EXPECT_EQ(qipc_channel_set_send_threshold(channel_, 15 * 64), QIPC_ERR_TOO_BIG);
    EXPECT_EQ(qipc_channel_set_receive_threshold(channel_, 128), QIPC_OK);
    EXPECT_EQ(target_.get32(kHostRing + 68), channel_->receive_count + 2);
    EXPECT_EQ(qipc_channel_set_receive_threshold(channel_, 1), QIPC_ERR_THRESHOLD);
}

TEST_F(QipcChannelTest, DeferredNotificationsWaitForEndOfPass) {
    connect();
    qipc_channel_set_defer_notify(channel_, true);
    ASSERT_EQ(qipc_channel_send(channel_, "one", 3, 1), QIPC_OK);
    ASSERT_EQ(qipc_channel_send(channel_, "two", 3, 2), QIPC_OK);
    // The deferred count is in slots, 2 for each short message, and equals the distance the write
    // index moves when the pass ends.
    EXPECT_EQ(channel_->deferred, 4u);
    ASSERT_EQ(qipc_channel_end_pass(channel_), QIPC_OK);
    EXPECT_EQ(channel_->deferred, 0u);
    EXPECT_EQ(host_word(0), 4u);
    uint32_t tag = 0;
    EXPECT_EQ(agent_receive(&tag), "one");
    EXPECT_EQ(agent_receive(&tag), "two");
}

// Small cache lines (two blocks each) fill after one short message; the
// next message's header continues a full queued line and must still get a
// line of its own, written before the write index that publishes it.
TEST_F(QipcChannelTest, DeferredSendsAcrossFullLinesReachTheTargetBeforeTheIndex) {
    struct Row {
        int line;
        std::vector<uint32_t> lengths;
    };
    const Row rows[] = {
        {__LINE__, {2, 2}},
        {__LINE__, {2, 2, 2, 2}},
        {__LINE__, {0, 0, 0, 0, 0, 0, 0}},
        {__LINE__, {70, 2}},
        {__LINE__, {2, 130}},
        {__LINE__, {0, 64, 1}},
    };
    cache_bytes_ = 768;  // six lines of two blocks
    read_limit_ = 192;
    // One block per transfer lets the log show each block at its own address, so index and slot
    // writes can be told apart.
    write_limit_ = 64;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // No message of an earlier row may stand in for a lost one.
        std::fill(target_.memory.begin(), target_.memory.end(), 0);
        // The largest row takes exactly 8 slots (four messages of 2), so every row fits without
        // the agent reading in between.
        connect(10 * 64);  // 8 slots
        ASSERT_EQ(cache_->lines[0].capacity, 2u);
        qipc_channel_set_defer_notify(channel_, true);
        size_t log_start = target_.log.size();
        uint32_t tag = 1;
        for (uint32_t length : row.lengths) {
            std::string message = pattern(length, static_cast<char>('a' + tag));
            ASSERT_EQ(qipc_channel_send(channel_, message.data(), length, tag++), QIPC_OK);
        }
        ASSERT_EQ(qipc_channel_end_pass(channel_), QIPC_OK);

        // Every slot block goes out before the last write of the block that
        // holds the write index.
        size_t last_index_write = 0;
        size_t last_slot_write = 0;
        for (size_t i = log_start; i < target_.log.size(); ++i) {
            const FakeTarget::Transfer& t = target_.log[i];
            if (!t.write) {
                continue;
            }
            // Later writes replace earlier ones, so both variables end at the last position. The
            // read index block at offset 64 matches neither branch and is ignored.
            if (t.address == kHostRing) {
                last_index_write = i;
            } else if (t.address >= kHostRing + 128) {
                last_slot_write = i;
            }
        }
        // Both positions start at 0, so the check also fails when the index was not written at
        // all.
        EXPECT_GT(last_index_write, last_slot_write);
        tag = 1;
        for (uint32_t length : row.lengths) {
            uint32_t got_tag = 0;
            EXPECT_EQ(agent_receive(&got_tag), pattern(length, static_cast<char>('a' + tag)));
            EXPECT_EQ(got_tag, tag++);
        }
        std::string none;
        uint32_t none_tag = 0;
        EXPECT_FALSE(agent_->receive(&none_tag, &none));
        // The next row connects into the same members, so this channel has to go first; the null
        // keeps TearDown from destroying it twice.
        qipc_channel_destroy(channel_);
        channel_ = nullptr;
    }
}

// A broken agent ring: every case resets the channel instead of trusting it.
TEST_F(QipcChannelTest, CorruptAgentRingResetsTheChannel) {
    struct Row {
        int line;
        uint32_t marker;
        uint32_t length;
        uint32_t capacity;
        uint32_t write_index;  // agent's published write index
    };
    // A capacity of 0xFFFFFFFF rounded up in 32 bits would wrap (plus 63 gives 62) and pass as no
    // data slots at all. 14 * 64 bytes need 15 slots with the header, too many even with 14
    // published, and 200 bytes need 5 where only 2 are published.
    const Row rows[] = {
        {__LINE__, 0x12345678u, 4, 4, 2},          // no marker
        {__LINE__, 0xAAAAAAAAu, 65, 64, 2},        // length above capacity
        {__LINE__, 0xAAAAAAAAu, 4, 0xFFFFFFFFu, 2},// more slots than the ring
        {__LINE__, 0xAAAAAAAAu, 4, 14 * 64, 14},   // one slot too many
        {__LINE__, 0xAAAAAAAAu, 200, 200, 2},      // message past the write index
        {__LINE__, 0xAAAAAAAAu, 4, 4, 0x80000000u},// write index far beyond the ring
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        connect();
        uint64_t slot = kAgentRing + 128;
        // These values go straight into target memory, as a faulty agent's would. A message header
        // has its marker at offset 0, its length at 12 and its capacity at 16.
        target_.put32(slot + 0, row.marker);
        target_.put32(slot + 12, row.length);
        target_.put32(slot + 16, row.capacity);
        target_.put32(kAgentRing + 0, row.write_index);
        std::string got;
        uint32_t tag = 0;
        EXPECT_EQ(receive(&got, &tag), QIPC_ERR_NOT_UP);
        EXPECT_EQ(host_word(8), 1u);  // reset published
        EXPECT_EQ(qipc_channel_is_down(channel_), 1u);
        qipc_channel_destroy(channel_);
        channel_ = nullptr;
        EXPECT_EQ(target_.allocations, 0);
    }
}

TEST_F(QipcChannelTest, PeerReadIndexAheadOfSendsResets) {
    connect();
    target_.put32(kAgentRing + 64, 100);  // consumed slots never sent
    // The channel looks at the agent's read index once its own count says
    // the ring is full; from then on it must not trust the ring.
    qipc_result result = QIPC_OK;
    // Empty messages take one slot each, so 14 fill the ring by the channel's own count and the
    // next has to look at the agent's index. 14 - 100 in unsigned arithmetic is far above 14,
    // which no valid read index can give. Twenty tries are enough to get there.
    for (int i = 0; i < 20 && result == QIPC_OK; ++i) {
        result = qipc_channel_send(channel_, "", 0, 1);
    }
    EXPECT_EQ(result, QIPC_ERR_NOT_UP);
    EXPECT_EQ(host_word(8), 1u);
}

TEST_F(QipcChannelTest, FailedTargetWriteIsNotReportedAsSent) {
    connect();
    // The limit is the number of writes made so far, so the handshake is undisturbed and the next
    // write is the first to fail.
    target_.fail_writes_after = target_.writes;
    EXPECT_EQ(qipc_channel_send(channel_, "lost", 4, 1), QIPC_ERR_NOT_UP);
    EXPECT_EQ(qipc_channel_is_down(channel_), 1u);
    events_.reset = 0;
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    ASSERT_EQ(qipc_channel_poll(channel_), QIPC_OK);
    EXPECT_EQ(events_.reset, 2);
    // The two polls leave the stored error in place, so it can still be taken from the cache
    // afterwards.
    EXPECT_EQ(qipc_cache_take_error(cache_), QIPC_ERR_ACCESS);
}

TEST_F(QipcChannelTest, FailedTargetReadLeavesMessageUnconsumed) {
    connect();
    ASSERT_TRUE(agent_->send(1, "data"));
    target_.fail_reads_after = target_.reads;
    std::string got;
    uint32_t tag = 0;
    EXPECT_EQ(receive(&got, &tag), QIPC_ERR_NOT_UP);
    // The read index stays put, so the agent still counts the message as unread and may not reuse
    // its slots.
    EXPECT_EQ(target_.get32(kHostRing + 64), 0u);
}

TEST_F(QipcChannelTest, CreationChecksItsArguments) {
    host_ = target_.host();
    struct Row {
        int line;
        uint64_t read_size;
        uint64_t write_size;
        uint64_t cache_bytes;
        qipc_result want;
    };
    // 128 bytes are just the two header blocks. 64 bytes of cache divided among six lines leave 10
    // each, less than one block.
    const Row rows[] = {
        {__LINE__, 128, 0x400, 0x100000, QIPC_ERR_ARGUMENT},  // no slot at all
        {__LINE__, 0x400, 0, 0x100000, QIPC_ERR_ARGUMENT},
        {__LINE__, 0x400, 0x400, 64, QIPC_ERR_ARGUMENT},      // cache too small for a line
        {__LINE__, 0x400, 0x400, 0x100000, QIPC_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        qipc_channel* channel = nullptr;
        EXPECT_EQ(qipc_channel_create_mapped(&host_, &events_, &kEvents, kAgentRing, row.read_size, kHostRing,
                                             row.write_size, row.cache_bytes, nullptr, &channel),
                  row.want);
        qipc_channel_destroy(channel);
        EXPECT_EQ(target_.allocations, 0);
    }
    qipc_channel* channel = nullptr;
    EXPECT_EQ(qipc_channel_create_mapped(nullptr, nullptr, nullptr, 0, 0x400, 0, 0x400, 0x1000, nullptr, &channel),
              QIPC_ERR_ARGUMENT);
    // Every allocation failure leaves nothing behind.
    for (int fail = 0; fail < 9; ++fail) {
        SCOPED_TRACE(fail);
        // The call counter restarts so that the failing position is counted from this creation.
        target_.allocation_calls = 0;
        target_.fail_allocation_at = fail;
        EXPECT_EQ(qipc_channel_create_mapped(&host_, &events_, &kEvents, kAgentRing, 0x400, kHostRing, 0x400,
                                             0x100000, nullptr, &channel),
                  QIPC_ERR_NO_MEMORY);
        EXPECT_EQ(target_.allocations, 0);
    }
    target_.fail_allocation_at = -1;
}

TEST_F(QipcChannelTest, ModeRulesAndReserve) {
    connect();
    void* p = nullptr;
    EXPECT_EQ(qipc_channel_reserve(channel_, 4, &p), QIPC_ERR_UNSUPPORTED);
    // Callbacks given at creation put the channel in event mode, so blocking waits are refused,
    // and event mode cannot be set again without callbacks.
    EXPECT_EQ(qipc_channel_wait_data(channel_), QIPC_ERR_MODE);
    EXPECT_EQ(qipc_channel_set_mode(channel_, true, nullptr, nullptr), QIPC_ERR_ARGUMENT);
    EXPECT_EQ(qipc_channel_set_mode(channel_, false, &events_, nullptr), QIPC_ERR_MODE);
    EXPECT_EQ(qipc_channel_set_mode(channel_, true, &events_, &kEvents), QIPC_OK);
    EXPECT_EQ(qipc_channel_poll(nullptr), QIPC_ERR_ARGUMENT);
    // For null the answer is an error code, so the result is more than a yes or no.
    EXPECT_EQ(qipc_channel_is_down(nullptr), QIPC_ERR_ARGUMENT);
}

// Blocking mode: every wait lets the agent take one step of its own.
TEST_F(QipcChannelTest, BlockingWaitsLetTheAgentRun) {
    host_ = target_.host();
    agent_ = std::make_unique<FakeAgent>(target_, kAgentRing, 0x200, kHostRing, 0x200);
    agent_->reset();
    int waits = 0;
    std::string pending;  // what the agent sends at its next turn
    // The hook must be in place before creation, because a blocking create waits for the handshake
    // and the agent moves only in here. One turn steps the agent, offers the pending message and
    // takes at most one message from the channel.
    target_.on_wait = [&] {
        ++waits;
        agent_->step();
        // The text is cleared only once the agent could send it, so a refused message is tried
        // again at the next wait.
        if (!pending.empty() && agent_->send(3, pending)) {
            pending.clear();
        }
        uint32_t tag = 0;
        std::string drained;
        agent_->receive(&tag, &drained);
    };
    // Null callbacks choose blocking mode, in which creation returns with the channel already up.
    ASSERT_EQ(qipc_channel_create_mapped(&host_, nullptr, nullptr, kAgentRing, 0x200, kHostRing, 0x200, 0x100000,
                                         &cache_, &channel_),
              QIPC_OK);
    EXPECT_EQ(qipc_channel_is_down(channel_), 0u);
    EXPECT_GT(waits, 0);
    EXPECT_EQ(qipc_channel_poll(channel_), QIPC_ERR_MODE);

    pending = "from the agent";
    ASSERT_EQ(qipc_channel_wait_data(channel_), QIPC_OK);
    std::string got;
    uint32_t tag = 0;
    ASSERT_EQ(receive(&got, &tag), QIPC_OK);
    EXPECT_EQ(got, "from the agent");

    // Fill the ring (6 slots: three messages of two), then wait for the
    // agent to drain it.
    std::string message(64, 'q');
    qipc_result sent = QIPC_OK;
    int accepted = 0;
    // Sending does not wait, so the agent gets no turn and the fourth message is refused. Sixteen
    // merely bounds the loop.
    for (int i = 0; i < 16 && sent == QIPC_OK; ++i) {
        sent = qipc_channel_send(channel_, message.data(), 64, 1);
        accepted += sent == QIPC_OK ? 1 : 0;
    }
    ASSERT_EQ(sent, QIPC_ERR_FULL);
    EXPECT_EQ(accepted, 3);
    // The wait runs the hook, which takes a message and so frees the 2 slots that the next send
    // needs.
    ASSERT_EQ(qipc_channel_wait_space(channel_), QIPC_OK);
    EXPECT_EQ(qipc_channel_send(channel_, message.data(), 64, 1), QIPC_OK);
    EXPECT_EQ(qipc_channel_wait_any(channel_), QIPC_OK);
}

TEST_F(QipcChannelTest, BlockingCreateGivesUpOnDeadTarget) {
    host_ = target_.host();
    // Reads fail from the first one on and no agent exists, so creation has to notice the error
    // instead of waiting forever, and must give back what it had allocated.
    target_.fail_reads_after = 0;
    qipc_channel* channel = nullptr;
    EXPECT_EQ(qipc_channel_create_mapped(&host_, nullptr, nullptr, kAgentRing, 0x200, kHostRing, 0x200, 0x100000,
                                         nullptr, &channel),
              QIPC_ERR_NOT_UP);
    EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(target_.allocations, 0);
}

}  // namespace
