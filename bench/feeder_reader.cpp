// A UL feeder client of its own process for the feeder front-end bench:
// reads 16 MiB blocks from the port given in a loop, printing
// "block N" after each whole one, until it is ended; exits 1 when a block
// does not come whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/feeder_clients.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    constexpr uint64_t kBlockBytes = 16 * 1024 * 1024;
    ULFeederClient client;
    if (!client.connect(static_cast<uint16_t>(std::atoi(argv[1])))) return 1;
    for (int blocks = 1;; ++blocks) {
        Bytes data;
        if (!client.send(ULFeederClient::readRequest(1, 0, 0x8000, kBlockBytes)) || !client.reply(&data, 30000) ||
            data.size() != kBlockBytes) {
            std::printf("broken\n");
            return 1;
        }
        std::printf("block %d\n", blocks);
        std::fflush(stdout);
    }
}
