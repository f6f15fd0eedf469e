// Block reads of the feeders, whole or in pieces (FeederBlockRead).
#include "tcserv/feeders/feeder.h"

#include <algorithm>
#include <cstring>

#include "shared/gen_memory.h"
#include "tcserv/hostlink/tcs_hostlink.h"

namespace {

uint64_t whole_units(const FeederReadSegment& s, uint64_t unit) { return s.length / unit; }

}  // namespace

FeederBlockRead::FeederBlockRead(std::vector<FeederReadSegment> segs, uint8_t unitArg)
    : segments(std::move(segs)), unitArg(unitArg), unit(unitArg ? unitArg : 1) {
    for (const FeederReadSegment& s : segments) total += s.length;
    checked = whole();
}

void FeederBlockRead::readInPieces() {
    inPieces = true;
    checked = false;
    segment = 0;
    unitsDone = 0;
}

uint64_t FeederBlockRead::unitsLeft() const { return whole_units(segments[segment], unit) - unitsDone; }

uint64_t FeederBlockRead::pieceUnits() const {
    return whole() ? unitsLeft() : std::min(unitsLeft(), kPieceBytes / unit);
}

uint64_t FeederBlockRead::nextPieceBytes() const {
    if (segment == segments.size()) return 0;
    const uint64_t units = pieceUnits();
    const uint64_t tail = units == unitsLeft() ? segments[segment].length % unit : 0;
    return units * unit + tail;
}

bool FeederBlockRead::readPiece(TCS_HostLink* link, uint8_t* out) {
    if (segment == segments.size() || !link) return false;
    const FeederReadSegment& s = segments[segment];
    const uint64_t units = pieceUnits();
    const uint64_t bytes = nextPieceBytes();
    const uint64_t address = s.address + unitsDone * unit;
    uint32_t result = 0;
    char* error = nullptr;
    U8_ARRAY data{0, nullptr};
    const gadr_t at{static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32)};
    link->msg_ReadBlock(0, s.id, s.space, at, static_cast<uint32_t>(units), unitArg, &result, &error, &data,
                        READ_BLOCK_INFO{false});
    const bool ok = result == 1;
    errorText = error ? error : "";
    if (ok && !checking()) {
        const uint64_t delivered = std::min<uint64_t>(data.count, bytes);
        if (delivered) std::memcpy(out, data.data, delivered);
        std::memset(out + delivered, 0, bytes - delivered);
    }
    u8_array_destroy(&data);
    gen_free_hook(error);
    if (!ok) return false;
    unitsDone += units;
    if (unitsLeft() == 0) {
        ++segment;
        unitsDone = 0;
        if (segment == segments.size() && !checked) {
            checked = true;
            segment = 0;
        }
    }
    return true;
}

