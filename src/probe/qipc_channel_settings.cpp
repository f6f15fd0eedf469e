// Settings and read-outs of the QIPC channel: capacity, flags, thresholds
// and the up state.
#include <cstdint>

#include "probe/qipc_channel.h"
#include "probe/qipc_channel_parts.h"

using namespace qipc_channel_parts;

// The byte counts include each message's own header slot, so the largest message is at least one
// slot smaller than the figure given here. Either output pointer may be null when only one is
// wanted.
qipc_result qipc_channel_capacity(qipc_channel* channel, uint64_t* send_bytes, uint64_t* receive_bytes) {
    if (channel == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    if (send_bytes != nullptr) {
        *send_bytes = uint64_t{channel->send_slots} * QIPC_BLOCK_BYTES;
    }
    if (receive_bytes != nullptr) {
        *receive_bytes = uint64_t{channel->receive_slots} * QIPC_BLOCK_BYTES;
    }
    return QIPC_OK;
}

// Hands out the stored pointers as they are, so a channel whose block numbers stand for addresses
// can give null here together with QIPC_OK.
qipc_result qipc_channel_rings(qipc_channel* channel, uint8_t** send_base, uint8_t** receive_base) {
    if (channel == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    if (send_base != nullptr) {
        *send_base = channel->send_base;
    }
    if (receive_base != nullptr) {
        *receive_base = channel->receive_base;
    }
    return QIPC_OK;
}

void* qipc_channel_access_context(qipc_channel* channel) {
    return channel != nullptr ? channel->access_context : nullptr;
}

// Only stores the flag; nothing is written to the ring.
qipc_result qipc_channel_set_option(qipc_channel* channel, bool flag) {
    if (channel == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    channel->option = flag;
    return QIPC_OK;
}

// Only stores the flag; the deferred field is left as it is, whichever way the flag changes.
qipc_result qipc_channel_set_defer_notify(qipc_channel* channel, bool flag) {
    if (channel == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    channel->defer_notify = flag;
    return QIPC_OK;
}

namespace {

// A threshold in slots for `bytes`, against the ring's slot count and the
// current threshold (thresholds only grow).
qipc_result grow_threshold(uint32_t bytes, uint32_t slots, uint32_t* threshold) {
    // Rounds up to whole slots: 65 bytes give (65 + 63) / 64 = 2. The sum is made in 64 bits, so a
    // length near 2^32 cannot wrap to a small threshold.
    uint64_t t = (uint64_t{bytes} + QIPC_BLOCK_BYTES - 1) / QIPC_BLOCK_BYTES;
    if (t > slots) {
        return QIPC_ERR_TOO_BIG;
    }
    // An equal threshold passes, so a repeated call publishes the wake index again. Both refusals
    // leave the stored threshold unchanged.
    if (t < *threshold) {
        return QIPC_ERR_THRESHOLD;
    }
    *threshold = static_cast<uint32_t>(t);
    return QIPC_OK;
}

}  // namespace

qipc_result qipc_channel_set_send_threshold(qipc_channel* ch, uint32_t bytes) {
    if (ch == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    qipc_result result = grow_threshold(bytes, ch->send_slots, &ch->send_threshold);
    if (result == QIPC_OK) {
        // The agent's read index at which enough slots are free. With 100 slots sent, a threshold
        // of 4 and a ring of 16, the wake is 88: at most 12 slots are then in use. Early in a
        // channel's life the result wraps below zero, which is right for indexes modulo 2^32.
        ch->send_wake = ch->send_count + ch->send_threshold - ch->send_slots;
        put_write_word(ch, kWriteThresholdWord, ch->send_wake);
        unpin_and_flush(ch, QIPC_CLASS_WRITE_WORDS);
    }
    return result;
}

qipc_result qipc_channel_set_receive_threshold(qipc_channel* ch, uint32_t bytes) {
    if (ch == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    qipc_result result = grow_threshold(bytes, ch->receive_slots, &ch->receive_threshold);
    if (result == QIPC_OK) {
        // The write index at which enough slots are unread: 40 consumed and a threshold of 3 give
        // 43. It must follow grow_threshold, which has just changed the threshold.
        ch->receive_wake = ch->receive_count + ch->receive_threshold;
        put_read_word(ch, kReadThresholdWord, ch->receive_wake);
        unpin_and_flush(ch, QIPC_CLASS_READ_WORDS);
    }
    return result;
}

uint32_t qipc_channel_is_down(qipc_channel* channel) {
    if (channel == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    return is_up(channel) ? 0 : 1;
}
