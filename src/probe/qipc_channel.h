// QIPC ring-buffer channel: tagged messages both ways between this program
// and the target agent, through two rings in target memory.
//
// The write window is our ring (only we write it, the agent reads it); the
// read window is the agent's ring. Both have the same layout, every shared
// word 32-bit big-endian:
//   bytes 0-127   header: write index (0), write threshold (4), handshake
//                 (8: 1 reset, 2 ready, 3 up), reserved index (12), read
//                 index (64), read threshold (68)
//   bytes 128..   S/64 - 2 slots of 64 bytes
// A message is one header slot (marker 0xAAAAAAAA, tag at 8, length at 12,
// capacity at 16) and ceil(capacity/64) data slots; a message that does not
// fit before the ring's end keeps its header slot there and puts its data at
// slot 0. Indexes count slots modulo 2^32.
//
// Everything read from the agent's ring is outside input: indexes, header
// slots and lengths are checked against the ring before use; a broken ring
// resets the channel and answers QIPC_ERR_NOT_UP.
//
// The channel reaches target memory only through its window cache. One
// thread uses a channel; the creator owns it and frees it with
// qipc_channel_destroy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "probe/qipc_access.h"
#include "probe/qipc_cache.h"

// Events of a non-blocking channel; every entry is optional and takes the
// event context.
struct qipc_channel_events {
    void (*connected)(void* context);
    void (*space_available)(void* context);
    void (*data_available)(void* context);
    void (*reset)(void* context);
};

struct qipc_channel {
    uint8_t* receive_base;  // null: block numbers stand for addresses
    uint8_t* send_base;
    uint64_t send_size;
    uint64_t receive_size;
    uint32_t send_slots;
    uint32_t receive_slots;
    void* event_context;
    const qipc_access_ops* access;
    void* access_context;
    uint32_t send_position;
    uint32_t receive_position;
    uint32_t send_count;
    uint32_t send_wake;
    uint32_t handshake;
    uint32_t reserved_index;
    uint32_t peer_write_index;
    uint32_t peer_write_threshold;
    uint32_t peer_handshake;
    uint32_t peer_reserved_index;
    uint32_t receive_count;
    uint32_t receive_wake;
    uint32_t peer_read_index;
    uint32_t peer_read_threshold;
    uint32_t deferred;
    qipc_channel_events events;
    uint8_t space_armed;
    uint8_t data_armed;
    uint32_t send_threshold;     // slots
    uint32_t receive_threshold;  // slots
    bool blocking;
    bool option;
    bool mapped;
    bool defer_notify;
};

// Creates the window cache over the two windows and a mapped channel over
// it; non-blocking when an event table is given. On failure nothing is left
// allocated.
qipc_result qipc_channel_create_mapped(const qipc_cache_host* host, void* event_context,
                                       const qipc_channel_events* events, uint64_t read_address,
                                       uint64_t read_size, uint64_t write_address, uint64_t write_size,
                                       uint64_t cache_bytes, qipc_cache** out_cache, qipc_channel** out);
// A channel over an existing cache, which is marked kept: destroying the
// channel leaves the cache to its owner.
qipc_result qipc_channel_create_on_cache(qipc_cache* cache, void* event_context,
                                         const qipc_channel_events* events, qipc_channel** out);
void qipc_channel_destroy(qipc_channel* channel);

qipc_result qipc_channel_set_mode(qipc_channel* channel, bool async, void* event_context,
                                  const qipc_channel_events* events);
qipc_result qipc_channel_reset(qipc_channel* channel);
void qipc_channel_handshake(qipc_channel* channel);
qipc_result qipc_channel_capacity(qipc_channel* channel, uint64_t* send_bytes, uint64_t* receive_bytes);
qipc_result qipc_channel_rings(qipc_channel* channel, uint8_t** send_base, uint8_t** receive_base);
void* qipc_channel_access_context(qipc_channel* channel);
qipc_result qipc_channel_set_option(qipc_channel* channel, bool flag);
qipc_result qipc_channel_set_defer_notify(qipc_channel* channel, bool flag);

qipc_result qipc_channel_send(qipc_channel* channel, const void* data, uint32_t length, uint32_t tag);
qipc_result qipc_channel_reserve(qipc_channel* channel, uint32_t length, void** out);
qipc_result qipc_channel_commit(qipc_channel* channel, uint32_t length, uint32_t tag);

// Copies the waiting message out and consumes it. A message longer than
// buffer_size answers QIPC_ERR_BUFFER_SMALL and stays waiting.
qipc_result qipc_channel_receive(qipc_channel* channel, void* buffer, uint32_t buffer_size, uint32_t* length,
                                 uint32_t* tag);
qipc_result qipc_channel_peek(qipc_channel* channel, uint32_t* length, uint32_t* tag);
qipc_result qipc_channel_receive_size(qipc_channel* channel, uint32_t* length);
// The pointer is good for the first 64 bytes of the message (one block)
// until the next channel operation.
qipc_result qipc_channel_receive_in_place(qipc_channel* channel, void** data, uint32_t* length, uint32_t* tag);
// Consumes the waiting message without copying it.
qipc_result qipc_channel_release(qipc_channel* channel);

qipc_result qipc_channel_poll(qipc_channel* channel);
qipc_result qipc_channel_end_pass(qipc_channel* channel);
qipc_result qipc_channel_set_send_threshold(qipc_channel* channel, uint32_t bytes);
qipc_result qipc_channel_set_receive_threshold(qipc_channel* channel, uint32_t bytes);

qipc_result qipc_channel_wait_connected(qipc_channel* channel);
qipc_result qipc_channel_wait_space(qipc_channel* channel);
qipc_result qipc_channel_wait_data(qipc_channel* channel);
qipc_result qipc_channel_wait_any(qipc_channel* channel);

// 1 when the channel is not up, else 0; QIPC_ERR_ARGUMENT for no channel.
uint32_t qipc_channel_is_down(qipc_channel* channel);
