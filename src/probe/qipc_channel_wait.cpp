// Blocking waits of the QIPC channel. Between checks they call the access
// table's wait entry, which hands over to whatever lets the agent run.
#include <cstdint>

#include "probe/qipc_channel.h"
#include "probe/qipc_channel_parts.h"

using namespace qipc_channel_parts;

namespace {

// The wait entry is optional; without it the callers' loops simply check again at once. Nothing is
// returned, so each caller must test its condition after the call.
void wait_once(qipc_channel* ch) {
    if (ch->access->wait != nullptr) {
        ch->access->wait(ch->access_context);
    }
}

// Tries the peer index already held first and rereads it from the target only when that shows too
// little space.
bool space_ready(qipc_channel* ch) {
    if (free_slots(ch) >= ch->send_threshold) {
        return true;
    }
    reread_peer_read_words(ch);
    return free_slots(ch) >= ch->send_threshold;
}

// Both sides compare as int64_t, so a negative unread count fails the first test and leads to a
// reread instead of passing as a huge number.
bool data_ready(qipc_channel* ch) {
    if (unread_slots(ch) >= ch->receive_threshold) {
        return true;
    }
    reread_peer_write_words(ch);
    // A broken write index counts as ready: the receive finds and reports it.
    int64_t unread = unread_slots(ch);
    return unread < 0 || unread >= ch->receive_threshold;
}

// Worked out anew for each wait, because send_count moves with the messages sent since the last
// publication. With 2 slots sent, a ring of 16 and a threshold of 4 it is 2^32 - 10, a valid index
// modulo 2^32.
void publish_send_wake(qipc_channel* ch) {
    ch->send_wake = ch->send_count - ch->send_slots + ch->send_threshold;
    put_write_word(ch, kWriteThresholdWord, ch->send_wake);
    unpin_and_flush(ch, QIPC_CLASS_WRITE_WORDS);
}

void publish_receive_wake(qipc_channel* ch) {
    ch->receive_wake = ch->receive_count + ch->receive_threshold;
    put_read_word(ch, kReadThresholdWord, ch->receive_wake);
    unpin_and_flush(ch, QIPC_CLASS_READ_WORDS);
}

// Null is tested before the mode is read. A channel with an event table is non-blocking and gets
// QIPC_ERR_MODE from each wait.
qipc_result check_blocking(qipc_channel* ch) {
    if (ch == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    return ch->blocking ? QIPC_OK : QIPC_ERR_MODE;
}

// Waits until `ready` holds; answers QIPC_ERR_NOT_UP once the channel goes
// down.
template <typename Ready, typename Publish>
qipc_result wait_until(qipc_channel* ch, Ready ready, Publish publish) {
    if (!is_up(ch)) {
        return QIPC_ERR_NOT_UP;
    }
    if (ready()) {
        return QIPC_OK;
    }
    // The wake index is published once, then `ready` is tested again before the first wait.
    // Without that second test, progress the agent made between the first test and the publication
    // could go unnoticed. Once is enough, since our own counts do not move while this thread
    // waits.
    publish();
    while (is_up(ch)) {
        if (ready()) {
            return QIPC_OK;
        }
        wait_once(ch);
    }
    return QIPC_ERR_NOT_UP;
}

}  // namespace

qipc_result qipc_channel_wait_connected(qipc_channel* ch) {
    qipc_result result = check_blocking(ch);
    if (result != QIPC_OK) {
        return result;
    }
    // There is no time limit: the loop ends when the channel is up or the target cannot be
    // reached. The handshake step comes before the test, so each turn can move the handshake on.
    for (;;) {
        handshake_step(ch);
        if (is_up(ch)) {
            break;
        }
        // A target that cannot be reached any more never connects.
        if (!access_ok(ch)) {
            return QIPC_ERR_NOT_UP;
        }
        wait_once(ch);
    }
    // Done only after the channel is up, so that later slot counts do not start from peer words
    // held from before the handshake.
    refresh_peer_words(ch);
    return QIPC_OK;
}

qipc_result qipc_channel_wait_space(qipc_channel* ch) {
    qipc_result result = check_blocking(ch);
    if (result != QIPC_OK) {
        return result;
    }
    return wait_until(ch, [ch] { return space_ready(ch); }, [ch] { publish_send_wake(ch); });
}

qipc_result qipc_channel_wait_data(qipc_channel* ch) {
    qipc_result result = check_blocking(ch);
    if (result != QIPC_OK) {
        return result;
    }
    return wait_until(ch, [ch] { return data_ready(ch); }, [ch] { publish_receive_wake(ch); });
}

qipc_result qipc_channel_wait_any(qipc_channel* ch) {
    qipc_result result = check_blocking(ch);
    if (result != QIPC_OK) {
        return result;
    }
    // QIPC_OK does not tell which side is ready; the caller has to find out. Data is tested first,
    // and space is not looked at when data is there.
    return wait_until(
        ch, [ch] { return data_ready(ch) || space_ready(ch); },
        [ch] {
            // Both wake indexes are needed, as either kind of progress may end this wait.
            publish_send_wake(ch);
            publish_receive_wake(ch);
        });
}
