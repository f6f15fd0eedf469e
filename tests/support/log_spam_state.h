// Keeps the process-wide log-spam limiters as a test found them: every
// call site's record lives in static storage, so a test that switches one
// off (a flood) or moves the shared coarse clock (a frozen or manual clock)
// would otherwise silence or skew the warnings of the tests after it.
// Records made during the scope go back to the state they were made in.
// Test thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/libcxxutil/ut_qmklog.h"

class LogSpamState {
public:
    LogSpamState()
        : switch_offs_(LogSpam::switchOffEvents), global_calls_(LogSpam::globalCalls),
          coarse_now_(LogSpam::coarseNow) {
        if (QMKLogStatsTimerListener* stats = QMKLogStatsTimerListener::global()) {
            for (LogSpam* record : stats->records) saved_.push_back({record, Counters(*record)});
        }
    }
    ~LogSpamState() {
        if (QMKLogStatsTimerListener* stats = QMKLogStatsTimerListener::global()) {
            for (LogSpam* record : stats->records) restore(record);
        }
        LogSpam::switchOffEvents = switch_offs_;
        LogSpam::globalCalls = global_calls_;
        LogSpam::coarseNow = coarse_now_;
    }
    LogSpamState(const LogSpamState&) = delete;
    LogSpamState& operator=(const LogSpamState&) = delete;

private:
    struct Counters {
        Counters() = default;
        explicit Counters(const LogSpam& record)
            : calls(record.calls), last_check(record.lastCheck), blocked(record.blocked), enabled(record.enabled),
              event(record.event), held_back(record.heldBack), blocked_when_allowed(record.blockedWhenAllowed) {}
        uint64_t calls = 0;
        uint64_t last_check = 0;
        uint64_t blocked = 0;
        bool enabled = true;
        uint64_t event = 0;
        uint64_t held_back = 0;
        uint64_t blocked_when_allowed = 0;
    };
    struct Saved {
        LogSpam* record;
        Counters counters;
    };
    void restore(LogSpam* record) const {
        Counters counters;  // as made, unless it was there before
        for (const Saved& s : saved_) {
            if (s.record == record) counters = s.counters;
        }
        record->calls = counters.calls;
        record->lastCheck = counters.last_check;
        record->blocked = counters.blocked;
        record->enabled = counters.enabled;
        record->event = counters.event;
        record->heldBack = counters.held_back;
        record->blockedWhenAllowed = counters.blocked_when_allowed;
    }

    std::vector<Saved> saved_;
    uint64_t switch_offs_;
    uint64_t global_calls_;
    uint64_t coarse_now_;
};

// The most warnings of one kind, each limited as the servers' warnings are
// (a few within ten seconds), that a flood lasting ms may bring: `few` in
// each ten seconds it lasted. The limiter lets a few through again after
// a quiet moment (its count restarts with the statistics every second), so
// a flood that a busy machine slows down brings more of them, however many
// requests it makes; one warning per request is far more.
inline size_t few_warnings_in(int64_t ms, size_t few) { return few * static_cast<size_t>(1 + ms / 10000); }
