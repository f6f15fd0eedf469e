// Where a transport's look among the bytes behind a paused parse stands:
// how many of the unparsed bytes (from the read offset) it has passed
// over as not to be taken now, and what it looked under. Private to the
// transport's own files.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_system.h"

class STPLookAhead {
public:
    // How often the bytes are looked at again from the start when the
    // delivery conditions keep changing (a long hold changes them often,
    // and the bytes may be many).
    static constexpr int32_t kRescanMs = 20;

    // Where the look goes on: at the start again when the bytes moved, when
    // it now takes other packets than before (repliesOnly), or when the
    // delivery conditions changed (generation) and the last look from the
    // start is kRescanMs old.
    int32_t resume(const uint8_t* base, int32_t length, uint64_t generation, bool repliesOnly) {
        const int32_t now = ut_tick_ms();
        const bool changed = generation != generation_ && ut_tick_diff(now, rescanTick_) >= kRescanMs;
        if (base != base_ || scanned_ > length || repliesOnly != repliesOnly_ || changed) {
            base_ = base;
            scanned_ = 0;
            generation_ = generation;
            rescanTick_ = now;
            repliesOnly_ = repliesOnly;
        }
        return scanned_;
    }
    // Everything before offset was passed over.
    void passed(int32_t offset) { scanned_ = offset; }
    // The bytes were taken from the front: what was passed over is gone.
    void forget() { scanned_ = 0; }

private:
    const uint8_t* base_ = nullptr;
    int32_t scanned_ = 0;
    uint64_t generation_ = 0;
    int32_t rescanTick_ = 0;
    bool repliesOnly_ = false;
};
