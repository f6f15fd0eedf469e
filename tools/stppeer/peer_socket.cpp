/*
 * Sends a buffer by alternating send attempts with bounded waits for writability; the loop ends
 * after 1000 rounds, so a peer that drains very slowly can also yield false.
 */
#include "stppeer/peer_socket.h"

#include "shared/os/os_io.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_socket.h"

bool send_all_bounded(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    for (int rounds = 0; done < size && rounds < 1000; ++rounds) {
        const int64_t n = os_send(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        os_pollfd p{fd, OS_POLL_OUT, 0};
        if (os_poll(&p, 1, 5000) <= 0) return false;
    }
    return done == size;
}
