// Log statistics and the log-spam limiter.
//
// Code that runs very often (above all the event loop's three steps)
// marks its activity in the per-thread logs by entering the scope "Stack"
// for the length of each call. Each such call site owns one LogSpam
// record in static storage: it counts the calls and switches the call
// site's logging off while more than `period` calls arrive within
// `window` ms, and on again at the first call after a window that had
// fewer, writing one line on the channel "LogSpam" when it switches off
// and one (with the calls it refused) when it switches back on. The
// process-wide QMKLogStatsTimerListener, a 1000 ms timer on the global
// event loop, writes every record's call count once a second and resets
// it.
//
// Records go to the per-thread logs through the ut_log_* forwarders below,
// whose targets the log library installs at start-up (ut_log_sink).
// Everything here belongs to the event loop's thread and takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"

// Where log records go. A NULL member drops that kind of record; the
// default sends string records to gen_log_string_hook and drops the rest.
struct UTLogSink {
    void (*logString)(const char* channel, const char* text);
    void (*logUInt64)(const char* channel, uint64_t value);
    void (*enterScope)(const char* scope, const char* message);
    void (*leaveScope)(const char* scope);
};
extern UTLogSink ut_log_sink;

void ut_log_string(const char* channel, const char* text);
// Whether a string record reaches anything: false while the sink drops
// them, so that a caller can skip building a long text nobody keeps.
bool ut_log_keeps_strings();
// A formatted string record (the library's printf engine, "%I64u" and all).
void ut_log_stringf(const char* channel, const char* format, ...);
void ut_log_uint64(const char* channel, uint64_t value);

class LogSpam {
public:
    // Copies both names; appends the record to the global statistics timer.
    LogSpam(const char* name, const char* statsName, uint32_t windowMs, uint32_t period);
    // Frees the names and leaves the global statistics timer's list.
    ~LogSpam();
    LogSpam(const LogSpam&) = delete;
    LogSpam& operator=(const LogSpam&) = delete;

    // Counts the call; true when the call site may log now.
    bool shouldLog();
    // Frees both names; the record goes on counting, its lines without a
    // name and its count no longer reported.
    void releaseNames();

    uint32_t window;
    uint32_t period;
    uint64_t calls = 0;  // since the last rate check or the last report
    char* name;
    char* statsName;
    uint64_t lastCheck = 0;  // wall-clock ms of the last rate check, 0 = none
    uint64_t blocked = 0;    // calls refused while off; never reset
    bool enabled = true;
    uint64_t event = 0;      // number of this record's last switch-off
    // Calls refused between the last two calls allowed: what a call site
    // that was just allowed again may report as held back.
    uint64_t heldBack = 0;
    uint64_t blockedWhenAllowed = 0;

    // Shared by every record: switch-offs so far (the first is number 1),
    // calls of all records since the coarse clock was refreshed, and that
    // coarse wall-clock reading in ms.
    static uint64_t switchOffEvents;
    static uint64_t globalCalls;
    static uint64_t coarseNow;
};

// gen_warning through a limiter: nothing while it refuses; the first
// warning allowed after refusals is followed by how many like it were
// held back.
void ut_warning_limited(LogSpam& spam, const char* format, ...);

class QMKLogStatsTimerListener : public TimerListener {
public:
    // Adds itself with a 1000 ms period to the global event loop when the
    // ReportQMKLogStats switch is on.
    QMKLogStatsTimerListener();
    // Adds itself with a 1000 ms period to the given loop (none for NULL).
    explicit QMKLogStatsTimerListener(IdleNotifier* notifier);
    ~QMKLogStatsTimerListener() override;

    void handleTimeElapsed(int now) override;
    bool fireDuringNestedWait() override { return true; }
    void addSpam(LogSpam* record);
    // For an end through the library's exit hook, while releasing still
    // works: leaves the event loop's timers and frees every record's names.
    void releaseAtExit();

    // The process-wide instance; NULL once it has been destroyed at exit.
    static QMKLogStatsTimerListener* global();

    // Not owned: the records live in static storage until exit.
    std::vector<LogSpam*> records;
};

// Enters the shared scope "Stack" with the message for its own lifetime.
class QMKLogStackScope {
public:
    QMKLogStackScope(const char* message, bool enable);
    explicit QMKLogStackScope(const char* message) : QMKLogStackScope(message, true) {}
    ~QMKLogStackScope();
    QMKLogStackScope(const QMKLogStackScope&) = delete;
    QMKLogStackScope& operator=(const QMKLogStackScope&) = delete;

    bool active;
};
