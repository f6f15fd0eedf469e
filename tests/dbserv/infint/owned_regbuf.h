// A regbuf for tests: filled from bytes, released at the end of its scope.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbserv/infint/regbuf.h"

using Bytes = std::vector<uint8_t>;

struct OwnedRegbuf {
    regbuf rb;
    OwnedRegbuf() = default;
    OwnedRegbuf(const Bytes& bytes, int32_t order) {
        EXPECT_EQ(regbuf_alloc(&rb, static_cast<uint32_t>(bytes.size())), 1);
        if (!bytes.empty()) std::memcpy(rb.data, bytes.data(), bytes.size());
        rb.byte_order = order;
    }
    ~OwnedRegbuf() { regbuf_free(&rb); }
    OwnedRegbuf(const OwnedRegbuf&) = delete;
    OwnedRegbuf& operator=(const OwnedRegbuf&) = delete;
    // data[0..length), as stored.
    Bytes bytes() const { return rb.length ? Bytes(rb.data, rb.data + rb.length) : Bytes(); }
};

// The n low bytes of v, least significant first (zero past 16).
inline Bytes le_bytes(unsigned __int128 v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = i < 16 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
    return b;
}
