// Test helpers for the event loop: a hand-driven clock and a recorder of
// the log records the utility classes write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_system.h"

// Replaces both clocks for its lifetime: ticks start at startTick (pick one
// near 2^32 to cross the wrap) and the wall clock at wallMs.
class ManualClock {
public:
    explicit ManualClock(uint32_t startTick = 1000, int64_t wallMs = 13000000000000LL)
        : savedTick_(ut_tick_hook), savedTime_(ut_time_us_hook) {
        tick_ = startTick;
        wallUs_ = wallMs * 1000;
        ut_tick_hook = [] { return tick_; };
        ut_time_us_hook = [] { return wallUs_; };
    }
    ~ManualClock() {
        ut_tick_hook = savedTick_;
        ut_time_us_hook = savedTime_;
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Moves both clocks on by ms.
    void advance(int64_t ms) {
        tick_ += static_cast<uint32_t>(ms);
        wallUs_ += ms * 1000;
    }
    uint32_t tick() const { return tick_; }
    int64_t wallMs() const { return wallUs_ / 1000; }

private:
    static inline uint32_t tick_ = 0;
    static inline int64_t wallUs_ = 0;
    ut_tick_fn savedTick_;
    ut_time_us_fn savedTime_;
};

// Records every string and value record and every scope entry for its
// lifetime, each as "channel: text".
class LogRecorder {
public:
    LogRecorder() : saved_(ut_log_sink) {
        current_ = this;
        ut_log_sink.logString = [](const char* c, const char* t) { add(c, t); };
        ut_log_sink.logUInt64 = [](const char* c, uint64_t v) { add(c, std::to_string(v).c_str()); };
        ut_log_sink.enterScope = [](const char* s, const char* m) { add(s, (std::string("enter ") + m).c_str()); };
        ut_log_sink.leaveScope = [](const char* s) { add(s, "leave"); };
    }
    ~LogRecorder() {
        ut_log_sink = saved_;
        current_ = nullptr;
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // The records whose channel is channel, texts only.
    std::vector<std::string> on(const std::string& channel) const {
        std::vector<std::string> out;
        for (const auto& [c, t] : lines) {
            if (c == channel) out.push_back(t);
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> lines;

private:
    static void add(const char* channel, const char* text) {
        if (current_) current_->lines.emplace_back(channel, text);
    }
    static inline LogRecorder* current_ = nullptr;
    UTLogSink saved_;
};
