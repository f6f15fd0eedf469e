// The request parsers of the two feeder sockets on arbitrary peer bytes.
// The first byte picks the parser (even: the system-dump reader, odd: the
// UL feeder). Requests are taken from the front until the parser waits or
// refuses; a taken request must lie within the bytes, be taken the same
// from exactly its own bytes, and wait one byte short of them; what it
// carries must stay within the limits.
#include <cstdint>
#include <cstdlib>

#include "tcserv/feeders/feeder.h"
#include "tcserv/feeders/systemdump_reader.h"

namespace {

void system_dump(const uint8_t* data, size_t size) {
    while (size > 0) {
        SystemDumpRequest request;
        size_t used = 0;
        if (systemdump_parse_request(data, size, &request, &used) != SystemDumpParse::Complete) return;
        if (used == 0 || used > size) std::abort();
        if (request.registers.size() > kSystemDumpMostRegisters) std::abort();
        if (request.text.size() > kSystemDumpMostCapabilitiesText) std::abort();
        SystemDumpRequest again;
        size_t usedAgain = 0;
        if (systemdump_parse_request(data, used, &again, &usedAgain) != SystemDumpParse::Complete ||
            usedAgain != used || again.type != request.type || again.registers != request.registers ||
            again.text != request.text || again.length != request.length) {
            std::abort();
        }
        if (systemdump_parse_request(data, used - 1, &again, &usedAgain) != SystemDumpParse::Incomplete) std::abort();
        data += used;
        size -= used;
    }
}

void ul_feeder(const uint8_t* data, size_t size) {
    for (;;) {
        size_t used = 0;
        const uint8_t* text = nullptr;
        size_t length = 0;
        const ULFeederInput input = ulfeeder_take_input(data, size, &used, &text, &length);
        if (input == ULFeederInput::Incomplete) return;
        if (used < 32 || used > size) std::abort();
        if (input == ULFeederInput::Handshake && (text < data || text + length != data + used)) std::abort();
        size_t shortUsed = 0;
        if (ulfeeder_take_input(data, used - 1, &shortUsed, &text, &length) != ULFeederInput::Incomplete) std::abort();
        data += used;
        size -= used;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    if (data[0] & 1) ul_feeder(data + 1, size - 1);
    else system_dump(data + 1, size - 1);
    return 0;
}
