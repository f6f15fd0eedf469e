// QIPC ring-buffer channel over the target-memory window cache.
#include "probe/qipc_channel.h"

#include <cstdlib>
#include <cstring>

#include "probe/qipc_channel_parts.h"
#include "shared/gen_number.h"

namespace qipc_channel_parts {

// Runs two message rings, ours in the write window and the peer's in the read window, tracked by
// free-running 32-bit slot counters. A send finds room, writes a header slot and contiguous data
// slots, then publishes its write index; a receive checks the waiting message, copies it and
// publishes a read index in our own ring. Both directions carry thresholds, and a side notifies
// when its index crosses the other's. Messages pass only after the reset, ready, up handshake,
// which a broken ring starts again. Peer words are used from cached copies and re-read when those
// do not suffice.
constexpr uint32_t kMarker = 0xAAAAAAAAu;
constexpr uint32_t kHeaderBlocks = 2;  // slot k is block k + 2

// Handshake words.
constexpr uint32_t kReset = 1;
constexpr uint32_t kReady = 2;
constexpr uint32_t kUp = 3;

// Byte offsets inside the ring header blocks.
constexpr uint32_t kWriteIndex = 0;
constexpr uint32_t kWriteThreshold = 4;
constexpr uint32_t kHandshake = 8;
constexpr uint32_t kReservedIndex = 12;
constexpr uint32_t kReadIndex = 0;  // in block 1 (byte 64 of the ring)
constexpr uint32_t kReadThreshold = 4;

// Header slot fields.
constexpr uint32_t kSlotMarker = 0;
constexpr uint32_t kSlotTag = 8;
constexpr uint32_t kSlotLength = 12;
constexpr uint32_t kSlotCapacity = 16;

// Every word both sides see is big-endian.
uint32_t get32(const uint8_t* p) {
    uint32_t value = 0;
    gen_bytes_to_uint32(p, &value, 1);
    return value;
}

void put32(uint8_t* p, uint32_t value) {
    gen_uint32_to_bytes(value, p, 1);
}

// The signed difference keeps the comparison right when the counters wrap: index 2 against
// threshold 0xFFFFFFFF gives 3, so it is reached, while index 5 against 6 gives -1, so it is not.
// This holds while the two are less than 2^31 apart.
bool reached(uint32_t index, uint32_t threshold) {
    return static_cast<int32_t>(index - threshold) >= 0;
}

// Slots a message of `bytes` capacity takes without the skipped tail.
uint64_t message_slots(uint64_t bytes) {
    // Rounds up to whole blocks and adds the header slot. With 64-byte blocks, 100 bytes take 2 +
    // 1 = 3 slots and an empty message takes 1. The 64-bit sum cannot wrap for a 32-bit length.
    return (bytes + QIPC_BLOCK_BYTES - 1) / QIPC_BLOCK_BYTES + 1;
}

// Slots consumed by a message of n slots placed at `position`, and where
// the next message starts.
struct placement {
    uint32_t need;
    uint32_t next;
    // Set when the header stays at `position` but the data starts at slot 0.
    bool wrapped;
};

// Data is never split across the ring's end. With 14 slots, position 12 and n = 5, only 2 slots
// are left, so the header takes slot 12, slot 13 is skipped and the data goes to slots 0 to 3:
// need is 2 + 5 - 1 = 6 and next is 4. Needs position < slots and n of at least 1.
placement place(uint32_t slots, uint32_t position, uint32_t n) {
    uint32_t room = slots - position;
    if (n <= room) {
        // A message that ends exactly at the ring's end is not wrapped, but the next one starts at
        // 0: position 11 with n = 3 in 14 slots gives 14, stored as 0.
        uint32_t next = position + n;
        return {n, next == slots ? 0 : next, false};
    }
    return {room + n - 1, n - 1, true};
}

// --- access table calls; every entry is optional -------------------------

void notify(qipc_channel* ch) {
    if (ch->access->notify != nullptr) {
        ch->access->notify(ch->access_context);
    }
}

void unpin_all(qipc_channel* ch) {
    if (ch->access->unpin_all != nullptr) {
        ch->access->unpin_all(ch->access_context);
    }
}

void unpin_all_and_drop(qipc_channel* ch, uint32_t area_class) {
    if (ch->access->unpin_all_and_drop != nullptr) {
        ch->access->unpin_all_and_drop(ch->access_context, 0, area_class);
    }
}

void unpin_all_flush_and_drop(qipc_channel* ch, uint32_t flush, uint32_t drop) {
    if (ch->access->unpin_all_flush_and_drop != nullptr) {
        ch->access->unpin_all_flush_and_drop(ch->access_context, flush, drop);
    }
}

void order(qipc_channel* ch, uint32_t marked, uint32_t protected_classes) {
    if (ch->access->order != nullptr) {
        ch->access->order(ch->access_context, marked, protected_classes);
    }
}

void unpin_and_drop(qipc_channel* ch, uint32_t area_class) {
    if (ch->access->unpin_and_drop != nullptr) {
        ch->access->unpin_and_drop(ch->access_context, area_class);
    }
}

void unpin_and_flush(qipc_channel* ch, uint32_t area_class) {
    if (ch->access->unpin_and_flush != nullptr) {
        ch->access->unpin_and_flush(ch->access_context, area_class);
    }
}

// An absent entry counts as success. After a failed access the maps answer a scratch block, so
// values read through them mean something only once this has answered true.
bool access_ok(qipc_channel* ch) {
    return ch->access->access_ok == nullptr || ch->access->access_ok(ch->access_context);
}

const uint8_t* map_read(qipc_channel* ch, uint32_t area_class, uint32_t block, uint32_t count) {
    return ch->access->map_read(ch->access_context, area_class, block, count);
}

void put_write_word(qipc_channel* ch, uint32_t offset, uint32_t value) {
    put32(ch->access->map_write(ch->access_context, QIPC_CLASS_WRITE_WORDS, 0) + offset, value);
}

// Our read index and read threshold live in block 1 of our own ring, so acknowledging received
// slots is a write to the write window; the peer's ring is never written.
void put_read_word(qipc_channel* ch, uint32_t offset, uint32_t value) {
    put32(ch->access->map_write(ch->access_context, QIPC_CLASS_READ_WORDS, 1) + offset, value);
}

// --- the peer's header words ----------------------------------------------

void load_peer_read_words(qipc_channel* ch) {
    // Block 1 of the peer's ring tells how far the peer has read ours, and at which write index of
    // ours it wants a notify.
    const uint8_t* p = map_read(ch, QIPC_CLASS_READ_WORDS, 1, 1);
    ch->peer_read_index = get32(p + kReadIndex);
    ch->peer_read_threshold = get32(p + kReadThreshold);
}

// The four words come from one mapping of block 0 and are only as fresh as the cached line, so
// callers that need current values drop that line first.
void load_peer_write_words(qipc_channel* ch) {
    const uint8_t* p = map_read(ch, QIPC_CLASS_WRITE_WORDS, 0, 1);
    ch->peer_write_index = get32(p + kWriteIndex);
    ch->peer_write_threshold = get32(p + kWriteThreshold);
    ch->peer_handshake = get32(p + kHandshake);
    ch->peer_reserved_index = get32(p + kReservedIndex);
}

void reread_peer_read_words(qipc_channel* ch) {
    // Without this drop the load below could answer the cached copy again instead of reading the
    // target.
    unpin_and_drop(ch, QIPC_CLASS_READ_WORDS);
    load_peer_read_words(ch);
    unpin_all(ch);
}

// Cached message slots are stale once the peer's write index moved.
void reread_peer_write_words(qipc_channel* ch) {
    unpin_and_drop(ch, QIPC_CLASS_WRITE_WORDS);
    load_peer_write_words(ch);
    unpin_all_and_drop(ch, QIPC_CLASS_SLOTS);
}

// Being up takes three things: our own state, a peer that has not gone back to reset, and working
// target access. The peer's word comes through the cache, so a peer reset shows here only after
// the line has been loaded again.
bool is_up(qipc_channel* ch) {
    if (ch->handshake != kUp) {
        return false;
    }
    ch->peer_handshake = get32(map_read(ch, QIPC_CLASS_WRITE_WORDS, 0, 1) + kHandshake);
    return ch->peer_handshake != kReset && access_ok(ch);
}

// Free slots of our ring; negative when the peer claims to have consumed
// slots that were never sent (a broken ring).
int64_t free_slots(const qipc_channel* ch) {
    // Unsigned subtraction stays right over a counter wrap: send_count 3 with a peer index of
    // 0xFFFFFFFE gives 5 in flight. A peer index of 5 against send_count 3 gives 0xFFFFFFFE, more
    // than a ring holds, and so -1.
    uint32_t in_flight = ch->send_count - ch->peer_read_index;
    if (in_flight > ch->send_slots) {
        return -1;
    }
    return static_cast<int64_t>(ch->send_slots - in_flight);
}

// Unread slots of the peer's ring; negative when the peer's write index is
// further ahead than the ring holds.
int64_t unread_slots(const qipc_channel* ch) {
    uint32_t unread = ch->peer_write_index - ch->receive_count;
    if (unread > ch->receive_slots) {
        return -1;
    }
    return unread;
}

// --- resets and handshake ---------------------------------------------------

void receive_side_reset(qipc_channel* ch) {
    put_read_word(ch, kReadIndex, 0);
    ch->receive_count = 0;
    ch->receive_position = 0;
    // With nothing received the wake point is the threshold itself: at receive_threshold 1 it is
    // write index 1, the first slot sent.
    ch->receive_wake = ch->receive_threshold;
    put_read_word(ch, kReadThreshold, ch->receive_wake);
}

void send_side_reset(qipc_channel* ch) {
    put_write_word(ch, kWriteIndex, 0);
    ch->send_count = 0;
    ch->reserved_index = 0;
    put_write_word(ch, kReservedIndex, 0);
    ch->send_position = 0;
    ch->deferred = 0;
    // This wraps below zero on purpose of the arithmetic: 0 + 1 - 14 is 0xFFFFFFF3, which a signed
    // comparison treats as already passed by read index 0, fitting a ring that is wholly free.
    ch->send_wake = ch->send_count + ch->send_threshold - ch->send_slots;
    put_write_word(ch, kWriteThreshold, ch->send_wake);
}

// Clears only the receive side and announces the reset; the send counters are cleared by
// handshake_step when it leaves the reset state. Messages not yet received in either direction are
// given up.
void reset_channel(qipc_channel* ch) {
    // Our two header blocks stay as persistent images in the cache.
    ch->access->keep_write(ch->access_context, QIPC_CLASS_WRITE_WORDS, 0);
    ch->access->keep_write(ch->access_context, QIPC_CLASS_READ_WORDS, 1);
    receive_side_reset(ch);
    // The handshake word must not overtake the zeroed read index, or the peer could act on the
    // reset while still seeing the old index.
    order(ch, QIPC_CLASS_READ_WORDS, QIPC_CLASS_WRITE_WORDS);
    ch->handshake = kReset;
    put_write_word(ch, kHandshake, kReset);
    notify(ch);
}

// One transition: resets, then the handshake word behind them, then notify.
void transition(qipc_channel* ch, bool send_reset, bool receive_reset, uint32_t state, bool tell) {
    unpin_all(ch);
    if (send_reset) {
        send_side_reset(ch);
    }
    if (receive_reset) {
        receive_side_reset(ch);
    }
    // The read words are marked only when they were just rewritten. The new state must follow
    // every index it vouches for, since the peer starts using those once it sees the state.
    order(ch, receive_reset ? QIPC_CLASS_READ_WORDS | QIPC_CLASS_WRITE_WORDS : QIPC_CLASS_WRITE_WORDS,
          QIPC_CLASS_WRITE_WORDS);
    ch->handshake = state;
    put_write_word(ch, kHandshake, state);
    if (tell) {
        notify(ch);
    }
}

// Advances our state by at most one step from a fresh copy of the peer's word. From a common
// reset, one side sees reset and goes to ready, the other sees ready and goes straight up, and the
// first then sees up and follows.
void handshake_step(qipc_channel* ch) {
    unpin_and_drop(ch, QIPC_CLASS_WRITE_WORDS);
    uint32_t peer = get32(map_read(ch, QIPC_CLASS_WRITE_WORDS, 0, 1) + kHandshake);
    ch->peer_handshake = peer;
    switch (ch->handshake) {
    case kReset:
        if (peer == kReset) {
            transition(ch, true, false, kReady, true);
        } else if (peer == kReady) {
            // The receive side is left alone in both reset branches because reset_channel has
            // already cleared it. A peer word that still says up matches neither branch: we stay
            // in reset until it changes.
            transition(ch, true, false, kUp, true);
        }
        break;
    case kReady:
        if (peer == kReset) {
            // The peer has not moved since we became ready, so it is only prompted again.
            notify(ch);
        } else {
            transition(ch, false, false, kUp, false);
        }
        break;
    case kUp:
        if (peer == kReset) {
            // Here the peer restarted while we were up and reset_channel has not run, so both
            // directions have to be cleared before we answer ready.
            transition(ch, true, true, kReady, true);
        }
        break;
    default:
        break;
    }
    unpin_and_flush(ch, QIPC_CLASS_WRITE_WORDS);
}

// Needed once the handshake is up: index copies and message slots cached earlier belong to the
// exchange before the reset.
void refresh_peer_words(qipc_channel* ch) {
    unpin_and_drop(ch, QIPC_CLASS_READ_WORDS | QIPC_CLASS_WRITE_WORDS);
    load_peer_read_words(ch);
    load_peer_write_words(ch);
    unpin_all_and_drop(ch, QIPC_CLASS_SLOTS);
    unpin_all(ch);
}

// A broken ring: start the exchange again.
qipc_result corrupt(qipc_channel* ch) {
    // Callers see the same result as for a channel that is not connected, and sending and
    // receiving stay refused until the handshake has run again.
    reset_channel(ch);
    return QIPC_ERR_NOT_UP;
}

// --- sending ------------------------------------------------------------------

// Notifies the peer when our write index crossed the threshold it set.
void notify_after_send(qipc_channel* ch, uint32_t sent) {
    // The cached threshold is tested first, so a send that does not reach it costs no further
    // target read.
    if (!reached(ch->send_count, ch->peer_read_threshold)) {
        return;
    }
    // Our index goes out before the peer's threshold is read again. In the other order a peer
    // could set a threshold and look at the old index in between, and no notify would follow.
    unpin_all_flush_and_drop(ch, QIPC_CLASS_WRITE_WORDS, QIPC_CLASS_READ_WORDS);
    load_peer_read_words(ch);
    unpin_all(ch);
    // True only if this send crossed the threshold. At send_count 10 with 3 sent, thresholds 8 to
    // 10 notify; 7 was passed earlier, and 12 gives a huge unsigned difference, so neither does.
    if (ch->send_count - ch->peer_read_threshold < sent) {
        notify(ch);
    }
}

// Finds room for `need` slots, re-reading the peer's read index when short
// and arming the space event in non-blocking mode.
qipc_result make_room(qipc_channel* ch, uint32_t need) {
    int64_t room = free_slots(ch);
    // A negative room also lands here, so a ring is called broken only on freshly read words.
    if (room < need) {
        reread_peer_read_words(ch);
        room = free_slots(ch);
    }
    if (room >= 0 && room < need && !ch->blocking) {
        ch->space_armed = 1;
        // The peer's read index at which send_threshold slots are free. With 20 sent, 14 slots and
        // threshold 1 this is 7: 13 slots are then in flight and 1 is free.
        ch->send_wake = ch->send_count - ch->send_slots + ch->send_threshold;
        put_write_word(ch, kWriteThreshold, ch->send_wake);
        // The wake word is flushed and then the read index is loaded once more, so that slots
        // freed just before the peer could see the new word are still counted.
        unpin_all_flush_and_drop(ch, QIPC_CLASS_WRITE_WORDS, QIPC_CLASS_READ_WORDS);
        load_peer_read_words(ch);
        unpin_all(ch);
        room = free_slots(ch);
    }
    // Must come before the room < 0 test: words from a failed read could look like a broken ring
    // and cause a needless reset.
    if (!access_ok(ch)) {
        return QIPC_ERR_NOT_UP;  // the peer's words could not be read
    }
    if (room < 0) {
        return corrupt(ch);
    }
    return room < need ? QIPC_ERR_FULL : QIPC_OK;
}

}  // namespace qipc_channel_parts

using namespace qipc_channel_parts;

namespace {

// The waiting message as its header slot describes it.
struct waiting {
    uint32_t length;
    uint32_t tag;
    uint32_t consumed;     // slots, skipped tail included
    uint32_t data_slot;    // first data slot
    uint32_t data_blocks;  // unread slots from the data slot up to the ring's end
    uint32_t next;         // receive position after the message
};

// Finds and checks the waiting message. buffer_size, when given, is checked
// against the length before the capacity checks.
qipc_result find_waiting(qipc_channel* ch, const uint32_t* buffer_size, waiting* out) {
    if (!is_up(ch)) {
        return QIPC_ERR_NOT_UP;
    }
    // While the cached write index is ahead of us, messages are taken without reading the peer's
    // words again; only an apparently empty ring costs a re-read.
    if (ch->peer_write_index == ch->receive_count) {
        reread_peer_write_words(ch);
        if (ch->peer_write_index == ch->receive_count && !ch->blocking) {
            ch->data_armed = 1;
            ch->receive_wake = ch->receive_count + ch->receive_threshold;
            put_read_word(ch, kReadThreshold, ch->receive_wake);
            // The same order as in make_room: publish the wake point, then look at the write index
            // once more, so a message sent in between is found now rather than waiting for a
            // notify.
            unpin_all_flush_and_drop(ch, QIPC_CLASS_READ_WORDS, QIPC_CLASS_WRITE_WORDS);
            load_peer_write_words(ch);
            unpin_all_and_drop(ch, QIPC_CLASS_SLOTS);
        }
        if (!access_ok(ch)) {
            return QIPC_ERR_NOT_UP;  // the words could not be read: not an empty ring
        }
        if (ch->peer_write_index == ch->receive_count) {
            return QIPC_ERR_EMPTY;
        }
    }
    int64_t unread = unread_slots(ch);
    // The cached index may be at fault, so it is loaded again before the ring is given up.
    if (unread < 0) {
        reread_peer_write_words(ch);
        unread = unread_slots(ch);
        if (!access_ok(ch)) {
            return QIPC_ERR_NOT_UP;
        }
        if (unread < 0) {
            return corrupt(ch);
        }
    }
    uint32_t position = ch->receive_position;
    if (position >= ch->receive_slots) {
        return corrupt(ch);
    }
    uint32_t run = ch->receive_slots - position;
    // With 14 slots, position 12 and 8 unread, the run is 2; with 1 unread it is 1. It is never 0,
    // because an empty ring has already returned and position is below the slot count.
    if (unread < run) {
        run = static_cast<uint32_t>(unread);
    }
    // One mapping of every unread slot up to the ring's end, so that one
    // target read fetches a run of messages.
    const uint8_t* slot = map_read(ch, QIPC_CLASS_SLOTS, position + kHeaderBlocks, run);
    if (!access_ok(ch)) {
        return QIPC_ERR_NOT_UP;
    }
    uint32_t marker = get32(slot + kSlotMarker);
    uint32_t length = get32(slot + kSlotLength);
    uint32_t capacity = get32(slot + kSlotCapacity);
    uint32_t tag = get32(slot + kSlotTag);
    if (marker != kMarker) {
        return corrupt(ch);
    }
    if (buffer_size != nullptr && length > *buffer_size) {
        return QIPC_ERR_BUFFER_SMALL;
    }
    // Capacity, not length, decides how many slots the sender used, so the position after the
    // message must follow from it even when the message is shorter.
    uint64_t n = message_slots(capacity);
    if (length > capacity || n > ch->receive_slots) {
        return corrupt(ch);
    }
    placement at = place(ch->receive_slots, position, static_cast<uint32_t>(n));
    // The agent publishes its write index only after the whole message: a
    // message reaching past it is not one.
    if (at.need > unread) {
        return corrupt(ch);
    }
    out->length = length;
    out->tag = tag;
    out->consumed = at.need;
    out->next = at.next;
    if (at.wrapped) {
        out->data_slot = 0;
        // The unread slots beyond the skipped tail. With 14 slots, position 12 and 8 unread this
        // is 8 - 2 = 6. It cannot go below zero, since at.need includes the whole tail and was
        // checked against unread.
        out->data_blocks = static_cast<uint32_t>(unread) - (ch->receive_slots - position);
    } else {
        out->data_slot = position + 1;
        uint32_t to_end = ch->receive_slots - out->data_slot;
        // Takes off the header slot. At position 3 of 14 with 5 unread, data starts at slot 4 and
        // 4 blocks are reported, which may include later messages; an empty message that is the
        // last one unread gives 0.
        uint32_t rest = static_cast<uint32_t>(unread) - 1;
        out->data_blocks = rest < to_end ? rest : to_end;
    }
    return QIPC_OK;
}

// Consumes the waiting message and tells the peer when it waits for room.
void consume(qipc_channel* ch, const waiting& w) {
    ch->receive_position = w.next;
    unpin_all(ch);
    ch->receive_count += w.consumed;
    // Publishing the new read index hands the slots back to the peer, so the message must have
    // been copied, or be done with, before this.
    put_read_word(ch, kReadIndex, ch->receive_count);
    if (reached(ch->receive_count, ch->peer_write_threshold)) {
        unpin_all_flush_and_drop(ch, QIPC_CLASS_READ_WORDS, QIPC_CLASS_WRITE_WORDS);
        load_peer_write_words(ch);
        unpin_all_and_drop(ch, QIPC_CLASS_SLOTS);
        // Notifies only if this message crossed the peer's threshold: with receive_count 10 and 3
        // consumed, thresholds 8 to 10 qualify. One the peer has meanwhile moved past 10 gives a
        // huge unsigned difference and does not.
        if (ch->receive_count - ch->peer_write_threshold < w.consumed) {
            notify(ch);
        }
    }
}

qipc_result create_on_access(const qipc_access_ops* access, uint64_t send_size, uint64_t receive_size,
                             void* event_context, const qipc_channel_events* events, qipc_channel** out) {
    uint64_t send_slots = send_size / QIPC_BLOCK_BYTES;
    uint64_t receive_slots = receive_size / QIPC_BLOCK_BYTES;
    // A ring needs its two header blocks and at least one slot; sizes come
    // from the target, so they are checked here rather than trusted.
    if (send_slots <= kHeaderBlocks || receive_slots <= kHeaderBlocks || send_slots - kHeaderBlocks > UINT32_MAX ||
        receive_slots - kHeaderBlocks > UINT32_MAX || access->map_read == nullptr ||
        access->map_write == nullptr || access->keep_write == nullptr || access->copy_in == nullptr ||
        access->copy_out == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    auto* ch = static_cast<qipc_channel*>(std::calloc(1, sizeof(qipc_channel)));
    if (ch == nullptr) {
        return QIPC_ERR_NO_MEMORY;
    }
    ch->send_size = send_size;
    ch->receive_size = receive_size;
    ch->send_slots = static_cast<uint32_t>(send_slots - kHeaderBlocks);
    ch->receive_slots = static_cast<uint32_t>(receive_slots - kHeaderBlocks);
    ch->access = access;
    ch->access_context = access->context;
    ch->mapped = true;
    // Without events the channel is blocking and creation waits for the connection. With events it
    // returns while still in reset, and qipc_channel_poll drives the handshake.
    ch->blocking = events == nullptr;
    if (events != nullptr) {
        ch->events = *events;
        ch->event_context = event_context;
    }
    ch->space_armed = 1;
    ch->data_armed = 1;
    ch->send_threshold = 1;
    ch->receive_threshold = 1;
    reset_channel(ch);
    if (ch->blocking) {
        qipc_result result = qipc_channel_wait_connected(ch);
        if (result != QIPC_OK) {
            // Only the channel is freed here; the cache behind the access table stays with the
            // caller.
            std::free(ch);
            return result;
        }
    }
    *out = ch;
    return QIPC_OK;
}

void fire(void (*event)(void*), void* context) {
    if (event != nullptr) {
        event(context);
    }
}

}  // namespace

qipc_result qipc_channel_create_mapped(const qipc_cache_host* host, void* event_context,
                                       const qipc_channel_events* events, uint64_t read_address,
                                       uint64_t read_size, uint64_t write_address, uint64_t write_size,
                                       uint64_t cache_bytes, qipc_cache** out_cache, qipc_channel** out) {
    if (host == nullptr || out == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    *out = nullptr;
    if (out_cache != nullptr) {
        *out_cache = nullptr;
    }
    qipc_cache* cache = nullptr;
    qipc_result result =
        qipc_cache_create(host, read_address, read_size, write_address, write_size, cache_bytes, &cache);
    if (result != QIPC_OK) {
        return result;
    }
    // The windows swap names: the write window is the ring we send on, the read window the one we
    // receive from.
    result = create_on_access(qipc_cache_access_ops(cache), write_size, read_size, event_context, events, out);
    if (result != QIPC_OK) {
        qipc_cache_free(cache);
        return result;
    }
    if (out_cache != nullptr) {
        *out_cache = cache;
    }
    return QIPC_OK;
}

qipc_result qipc_channel_create_on_cache(qipc_cache* cache, void* event_context,
                                         const qipc_channel_events* events, qipc_channel** out) {
    if (cache == nullptr || out == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    *out = nullptr;
    // With this flag the cache outlives the channel, so the caller keeps ownership and frees it
    // with qipc_cache_free.
    cache->flags |= QIPC_CACHE_KEPT;
    return create_on_access(qipc_cache_access_ops(cache), uint64_t{cache->write_blocks} * QIPC_BLOCK_BYTES,
                            uint64_t{cache->read_blocks} * QIPC_BLOCK_BYTES, event_context, events, out);
}

void qipc_channel_destroy(qipc_channel* channel) {
    if (channel == nullptr) {
        return;
    }
    // Both are taken out before the channel is freed. The table may itself lie inside the cache
    // that its destroy entry frees, so it is not touched after that call.
    const qipc_access_ops* access = channel->access;
    void* context = channel->access_context;
    std::free(channel);
    if (access->destroy != nullptr) {
        access->destroy(context);
    }
}

qipc_result qipc_channel_set_mode(qipc_channel* channel, bool async, void* event_context,
                                  const qipc_channel_events* events) {
    if (channel == nullptr || (async && events == nullptr)) {
        return QIPC_ERR_ARGUMENT;
    }
    if (!async && (event_context != nullptr || events != nullptr)) {
        return QIPC_ERR_MODE;
    }
    // The two flags are opposites, so a difference means the mode is already the wanted one.
    // Passing new events to a channel that is already async therefore changes nothing.
    if (async != channel->blocking) {
        return QIPC_OK;  // no change
    }
    channel->blocking = !async;
    channel->events = async ? *events : qipc_channel_events{};
    channel->event_context = event_context;
    // A mode change restarts the exchange, so messages still in the rings are lost.
    reset_channel(channel);
    return channel->blocking ? qipc_channel_wait_connected(channel) : QIPC_OK;
}

qipc_result qipc_channel_reset(qipc_channel* channel) {
    if (channel == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    reset_channel(channel);
    return QIPC_OK;
}

void qipc_channel_handshake(qipc_channel* channel) {
    if (channel != nullptr) {
        handshake_step(channel);
    }
}

qipc_result qipc_channel_send(qipc_channel* ch, const void* data, uint32_t length, uint32_t tag) {
    if (ch == nullptr || data == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    if (!is_up(ch)) {
        return QIPC_ERR_NOT_UP;
    }
    uint64_t n = message_slots(length);
    if (n > ch->send_slots) {
        return QIPC_ERR_TOO_BIG;
    }
    uint32_t position = ch->send_position;
    placement at = place(ch->send_slots, position, static_cast<uint32_t>(n));
    // Room is settled before anything is written, so a full ring leaves position, counters and
    // slots as they were.
    qipc_result room = make_room(ch, at.need);
    if (room != QIPC_OK) {
        return room;
    }
    uint8_t* header = ch->access->map_write(ch->access_context, QIPC_CLASS_SLOTS, position + kHeaderBlocks);
    // The block may hold an older message; clearing it leaves only the fields set below.
    std::memset(header, 0, QIPC_BLOCK_BYTES);
    put32(header + kSlotMarker, kMarker);
    put32(header + kSlotCapacity, length);
    put32(header + kSlotLength, length);
    put32(header + kSlotTag, tag);
    ch->reserved_index = ch->send_count + at.need;
    // Announces how far the ring is about to be written before the data goes out; the write index
    // follows only when the message is complete.
    put_write_word(ch, kReservedIndex, ch->reserved_index);
    if (!ch->defer_notify) {
        unpin_and_flush(ch, QIPC_CLASS_WRITE_WORDS);
    }
    if (length > 0) {
        uint32_t data_slot = at.wrapped ? 0 : position + 1;
        ch->access->copy_in(ch->access_context, QIPC_CLASS_SLOTS, data_slot + kHeaderBlocks, data, length);
    }
    ch->send_position = at.next;
    // Message data reaches the target before the words that publish it.
    order(ch, QIPC_CLASS_SLOTS, QIPC_CLASS_WRITE_WORDS);
    ch->send_count += at.need;
    put_write_word(ch, kWriteIndex, ch->send_count);
    ch->send_wake = ch->send_count - ch->send_slots + ch->send_threshold;
    put_write_word(ch, kWriteThreshold, ch->send_wake);
    // The message is written but neither flushed nor notified here. qipc_channel_end_pass does
    // both once for all the slots added up in `deferred`.
    if (ch->defer_notify) {
        ch->deferred += at.need;
        return access_ok(ch) ? QIPC_OK : QIPC_ERR_NOT_UP;
    }
    unpin_and_flush(ch, QIPC_CLASS_WRITE_WORDS);
    notify_after_send(ch, at.need);
    // A failed target write must not pass for a sent message.
    return access_ok(ch) ? QIPC_OK : QIPC_ERR_NOT_UP;
}

qipc_result qipc_channel_reserve(qipc_channel* channel, uint32_t, void** out) {
    if (channel == nullptr || out == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    // Zero-copy sending needs rings addressable as plain memory.
    return QIPC_ERR_UNSUPPORTED;
}

qipc_result qipc_channel_commit(qipc_channel* channel, uint32_t, uint32_t) {
    if (channel == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    return QIPC_ERR_UNSUPPORTED;
}

qipc_result qipc_channel_receive(qipc_channel* ch, void* buffer, uint32_t buffer_size, uint32_t* length,
                                 uint32_t* tag) {
    if (ch == nullptr || buffer == nullptr || length == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    waiting w{};
    // A buffer that is too small leaves the message waiting and *length unset;
    // qipc_channel_receive_size tells the size needed.
    qipc_result result = find_waiting(ch, &buffer_size, &w);
    if (result != QIPC_OK) {
        return result;
    }
    if (w.length > 0) {
        ch->access->copy_out(ch->access_context, QIPC_CLASS_SLOTS, w.data_slot + kHeaderBlocks, buffer, w.length,
                             w.data_blocks);
    }
    if (!access_ok(ch)) {
        // The copy failed part-way: the message stays unconsumed.
        return QIPC_ERR_NOT_UP;
    }
    *length = w.length;
    if (tag != nullptr) {
        *tag = w.tag;
    }
    consume(ch, w);
    return QIPC_OK;
}

// Leaves the message in place, but is not free of effects: an empty ring arms the data event in
// non-blocking mode, and a broken one resets the channel.
qipc_result qipc_channel_peek(qipc_channel* ch, uint32_t* length, uint32_t* tag) {
    if (ch == nullptr || length == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    waiting w{};
    qipc_result result = find_waiting(ch, nullptr, &w);
    if (result == QIPC_OK) {
        *length = w.length;
        if (tag != nullptr) {
            *tag = w.tag;
        }
    }
    return result;
}

qipc_result qipc_channel_receive_size(qipc_channel* ch, uint32_t* length) {
    return qipc_channel_peek(ch, length, nullptr);
}

// Answers a pointer into the cache instead of copying. The message is not consumed, so a second
// call finds the same one; qipc_channel_release must follow once the data is no longer needed.
qipc_result qipc_channel_receive_in_place(qipc_channel* ch, void** data, uint32_t* length, uint32_t* tag) {
    if (ch == nullptr || data == nullptr || length == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    waiting w{};
    qipc_result result = find_waiting(ch, nullptr, &w);
    if (result != QIPC_OK) {
        return result;
    }
    // An empty message can have no data blocks at all, and the mapping is asked for at least one.
    uint32_t blocks = w.data_blocks == 0 ? 1 : w.data_blocks;
    *data = const_cast<uint8_t*>(map_read(ch, QIPC_CLASS_SLOTS, w.data_slot + kHeaderBlocks, blocks));
    *length = w.length;
    if (tag != nullptr) {
        *tag = w.tag;
    }
    if (ch->access->after_receive_in_place != nullptr) {
        ch->access->after_receive_in_place(ch->access_context);
    }
    return access_ok(ch) ? QIPC_OK : QIPC_ERR_NOT_UP;
}

// Finds the message again from its header, so nothing has to be remembered from
// qipc_channel_receive_in_place. Called without it, this discards the waiting message unread.
qipc_result qipc_channel_release(qipc_channel* ch) {
    if (ch == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    waiting w{};
    qipc_result result = find_waiting(ch, nullptr, &w);
    if (result != QIPC_OK) {
        return result;
    }
    consume(ch, w);
    return QIPC_OK;
}

// One pass of the non-blocking mode: a handshake step if the channel is not up, then at most one
// data and one space event. The callbacks run inside this call.
qipc_result qipc_channel_poll(qipc_channel* ch) {
    if (ch == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    if (ch->blocking) {
        return QIPC_ERR_MODE;
    }
    if (ch->access->pass_begin != nullptr) {
        ch->access->pass_begin(ch->access_context);
    }
    if (!is_up(ch)) {
        handshake_step(ch);
        if (!is_up(ch)) {
            // Fires on each poll that ends with the channel still not up, not just on the first.
            fire(ch->events.reset, ch->event_context);
            return QIPC_OK;
        }
        refresh_peer_words(ch);
        fire(ch->events.connected, ch->event_context);
        // Set after the connected callback, so the data and space events can follow in this same
        // poll.
        ch->space_armed = 1;
        ch->data_armed = 1;
    }
    if (ch->events.data_available != nullptr && ch->data_armed) {
        uint32_t unread = ch->peer_write_index - ch->receive_count;
        if (unread < ch->receive_threshold) {
            reread_peer_write_words(ch);
            unread = ch->peer_write_index - ch->receive_count;
        }
        if (unread >= ch->receive_threshold) {
            // Disarmed before the callback, because a receive inside it that meets an empty ring
            // arms the event again, and clearing it afterwards would lose that. A handler has to
            // read until QIPC_ERR_EMPTY to be called again.
            ch->data_armed = 0;
            ch->events.data_available(ch->event_context);
        }
    }
    if (ch->events.space_available != nullptr && ch->space_armed) {
        int64_t room = free_slots(ch);
        if (room < ch->send_threshold) {
            reread_peer_read_words(ch);
            room = free_slots(ch);
        }
        if (room >= ch->send_threshold) {
            // Cleared first for the same reason: a send inside the callback that finds the ring
            // full sets it again.
            ch->space_armed = 0;
            ch->events.space_available(ch->event_context);
        }
    }
    return QIPC_OK;
}

// Ends a run of sends made with defer_notify set: one flush and at most one notify cover them all.
qipc_result qipc_channel_end_pass(qipc_channel* ch) {
    if (ch == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    if (!is_up(ch)) {
        return QIPC_ERR_NOT_UP;
    }
    if (ch->deferred == 0) {
        return QIPC_OK;
    }
    uint32_t deferred = ch->deferred;
    ch->deferred = 0;
    unpin_and_flush(ch, QIPC_CLASS_WRITE_WORDS);
    if (reached(ch->send_count, ch->peer_read_threshold)) {
        reread_peer_read_words(ch);
        // The deferred slots count as one step: sends of 2 and 3 slots test whether the threshold
        // lies within the last 5.
        if (ch->send_count - ch->peer_read_threshold < deferred) {
            notify(ch);
        }
    }
    return access_ok(ch) ? QIPC_OK : QIPC_ERR_NOT_UP;
}

