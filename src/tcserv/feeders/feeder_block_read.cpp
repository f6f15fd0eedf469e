// Block reads of the feeders, whole or in pieces (FeederBlockRead), and
// the reply of a whole block.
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
    rewind();
}

void FeederBlockRead::rewind() {
    segment = 0;
    unitsDone = 0;
    filled = 0;
}

FeederSlice FeederBlockRead::readSlice(TCS_HostLink* link, uint8_t* reply, const std::function<bool()>& afterRead) {
    if (!link) return FeederSlice::Failed;
    if (atOnce) {
        // The target kept changing between slices: every segment in one
        // read, all in this pass.
        while (!finished()) {
            const uint64_t bytes = nextPieceBytes();
            if (!readPiece(link, reply + filled) || !afterRead()) return FeederSlice::Failed;
            filled += bytes;
        }
        return FeederSlice::Done;
    }
    const bool first = filled == 0 && segment == 0 && unitsDone == 0;
    if (first) moment = link->targetChanges();
    const uint64_t bytes = nextPieceBytes();
    if (!readPiece(link, reply + filled) || !afterRead()) return FeederSlice::Failed;
    filled += bytes;
    // A block read in one read shows one moment whatever came after.
    if (first && finished()) return FeederSlice::Done;
    if (link->targetChanges() != moment) {
        // What was read shows the target before a change, what follows
        // would show it after: the reply starts again.
        rewind();
        atOnce = ++restarts >= kMostRestarts;
        return FeederSlice::More;
    }
    return finished() ? FeederSlice::Done : FeederSlice::More;
}

uint64_t FeederBlockRead::unitsLeft() const { return whole_units(segments[segment], unit) - unitsDone; }

uint64_t FeederBlockRead::pieceUnits() const {
    if (!whole()) return std::min(unitsLeft(), kPieceBytes / unit);
    return atOnce ? unitsLeft() : std::min(unitsLeft(), kSliceBytes / unit);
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
        begun = true;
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


FeederWholeStep FeederSocketListener::serveWholeSlice(FeederBlockRead& block, TCS_HostLink* link,
                                                      const std::function<bool()>& afterRead) {
    const size_t bytes = 4 + static_cast<size_t>(block.length());
    // What holds the budget may be replies a client never reads: rather
    // than wait for them, the block is checked and read piece by piece.
    if (block.atStart() && block.large() && !takeReplyBudget(bytes)) {
        block.readInPieces();
        return FeederWholeStep::InPieces;
    }
    // The same room at every pass: nothing of the reply goes out before
    // its last slice, so that a restart can read it again.
    uint8_t* out = reserveReply(bytes);
    if (!out) {
        drop();
        return FeederWholeStep::NoRoom;
    }
    switch (block.readSlice(link, out + 4, afterRead)) {
    case FeederSlice::More:
        return FeederWholeStep::More;
    case FeederSlice::Failed:
        commitReply(0);
        return FeederWholeStep::Failed;
    case FeederSlice::Done:
        break;
    }
    feeder_put_le(out, block.length(), 4);
    commitReply(bytes);
    return FeederWholeStep::Done;
}
