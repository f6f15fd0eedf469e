// Socket helpers of the stand-in peers and the tests that drive them.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all size bytes to a socket (blocking or not), waiting at most
// 5 s at a time for room; false when the socket fails or stays full.
bool send_all_bounded(int fd, const uint8_t* data, size_t size);
