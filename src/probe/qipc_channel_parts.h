// Building blocks of the QIPC channel shared by its source files (the
// operations and the blocking waits). Not for use outside the channel.
#pragma once

#include <cstdint>

#include "probe/qipc_channel.h"

namespace qipc_channel_parts {

bool is_up(qipc_channel* ch);
bool access_ok(qipc_channel* ch);
void handshake_step(qipc_channel* ch);
void refresh_peer_words(qipc_channel* ch);
void reread_peer_read_words(qipc_channel* ch);
void reread_peer_write_words(qipc_channel* ch);
int64_t free_slots(const qipc_channel* ch);
int64_t unread_slots(const qipc_channel* ch);
void put_write_word(qipc_channel* ch, uint32_t offset, uint32_t value);
void put_read_word(qipc_channel* ch, uint32_t offset, uint32_t value);
void unpin_and_flush(qipc_channel* ch, uint32_t area_class);

constexpr uint32_t kWriteThresholdWord = 4;
constexpr uint32_t kReadThresholdWord = 4;

}  // namespace qipc_channel_parts
