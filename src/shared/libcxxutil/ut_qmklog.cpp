/*
 * Sends log records to the targets in ut_log_sink and silences call sites that log too often. A
 * call site asks its LogSpam record before writing, and that record measures its rate once per
 * `period` calls rather than on each call. Records enlist with the listener inside g_stats, whose
 * timer handler reports and zeroes the same call counter that the rate check uses.
 * GlobalStats::alive says whether that listener exists, so a record built before it or destroyed
 * after it leaves the list alone.
 */
#include "shared/libcxxutil/ut_qmklog.h"

#include <cstdarg>
#include <vector>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_switches.h"
#include "shared/libcxxutil/ut_system.h"

namespace {

// The hook is looked up at each call, so one installed later takes effect without touching
// ut_log_sink.
void default_log_string(const char* channel, const char* text) {
    if (gen_log_string_hook) gen_log_string_hook(channel, text);
}

constexpr const char* kStackScope = "Stack";

void release_stats_at_exit();

// Built by a static initializer; with ReportQMKLogStats on this creates
// the global event loop before the program's main code runs.
struct GlobalStats {
    QMKLogStatsTimerListener listener;
    GlobalStats() {
        alive = true;
        gen_exit_release_hook = release_stats_at_exit;
    }
    ~GlobalStats() { alive = false; }
    // False before any constructor runs, and still readable after g_stats is destroyed, so
    // global() can be asked at any point of start-up or exit.
    static inline bool alive = false;
};
GlobalStats g_stats;

// An end through the exit hook destroys the statistics and the records
// only after releasing has stopped: their memory goes now.
void release_stats_at_exit() {
    if (GlobalStats::alive) g_stats.listener.releaseAtExit();
}

}  // namespace

// The initializer is constant, so records built during static initialization can already log
// through it.
UTLogSink ut_log_sink = {default_log_string, nullptr, nullptr, nullptr};

void ut_log_string(const char* channel, const char* text) {
    if (ut_log_sink.logString) ut_log_sink.logString(channel, text);
}

bool ut_log_keeps_strings() {
    if (!ut_log_sink.logString) return false;
    // While the default target is installed the answer depends on gen_log_string_hook; any other
    // target counts as keeping the text.
    return ut_log_sink.logString != default_log_string || gen_log_string_hook != nullptr;
}

void ut_log_stringf(const char* channel, const char* format, ...) {
    if (!ut_log_sink.logString) return;
    char line[512];
    va_list args;
    va_start(args, format);
    gen_vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ut_log_sink.logString(channel, line);
}

void ut_log_uint64(const char* channel, uint64_t value) {
    if (ut_log_sink.logUInt64) ut_log_sink.logUInt64(channel, value);
}

uint64_t LogSpam::switchOffEvents = 0;
uint64_t LogSpam::globalCalls = 0;
uint64_t LogSpam::coarseNow = 0;

LogSpam::LogSpam(const char* name_, const char* statsName_, uint32_t windowMs, uint32_t period_)
    : window(windowMs), period(period_), name(gen_strdup(name_)), statsName(gen_strdup(statsName_)) {
    if (QMKLogStatsTimerListener* stats = QMKLogStatsTimerListener::global()) stats->addSpam(this);
}

LogSpam::~LogSpam() {
    // Records normally live until exit; one that goes earlier must not be
    // reported from freed memory.
    if (QMKLogStatsTimerListener* stats = QMKLogStatsTimerListener::global()) std::erase(stats->records, this);
    releaseNames();
}

void LogSpam::releaseNames() {
    gen_free_hook(name);
    gen_free_hook(statsName);
    name = statsName = nullptr;
}

// With window 1000 and period 100, the 100th call at 5000 ms only notes the time. If the next 100
// calls end at 5400 ms, 400 <= 1000 switches logging off and that last call is refused too. After
// 30 more refusals, a call at 6500 ms finds the window passed with few calls: it is allowed, with
// blocked and heldBack at 31. This assumes the statistics timer does not zero calls in between.
bool LogSpam::shouldLog() {
    ++globalCalls;
    ++calls;
    if (globalCalls > 100) {
        coarseNow = static_cast<uint64_t>(ut_time_ms());
        globalCalls = 0;
    }
    // A period of 0 turns the limiter off and must be tested before the modulo.
    if (enabled && period != 0 && calls % period == 0) {
        const uint64_t now = static_cast<uint64_t>(ut_time_ms());
        // The first check has no earlier time to compare with, so it never switches off. A wall
        // clock set back makes the unsigned difference huge, which counts as a passed window.
        if (lastCheck != 0 && now - lastCheck <= window) {
            enabled = false;
            event = ++switchOffEvents;
            ut_log_stringf("LogSpam", "%I64u: %s, logging disabled", event, name ? name : "");
        }
        lastCheck = now;
        calls = 0;
    }
    if (!enabled) {
        // Read afresh: the coarse clock may have passed the window long
        // ago (every record moves it), and must not keep logging off.
        const uint64_t now = static_cast<uint64_t>(ut_time_ms());
        coarseNow = now;
        globalCalls = 0;
        if (now - lastCheck > window) {
            // A window has passed since the last check: fewer than period
            // calls in it (this one aside) switch logging on again, more
            // start another.
            if (calls - 1 < period) {
                enabled = true;
                ut_log_stringf("LogSpam", "%I64u: %s, logging enabled, %I64u calls blocked", event, name ? name : "",
                               blocked);
            } else {
                lastCheck = now;
                calls = 0;
            }
        }
    }
    if (!enabled) {
        ++blocked;
        return false;
    }
    heldBack = blocked - blockedWhenAllowed;
    blockedWhenAllowed = blocked;
    return true;
}

void ut_warning_limited(LogSpam& spam, const char* format, ...) {
    if (!spam.shouldLog()) return;
    va_list args;
    va_start(args, format);
    gen_vmessage(GEN_MSG_WARNING, format, args);
    va_end(args);
    // heldBack is renewed only when shouldLog allows a call, so it is read after that and is 0
    // when the previous call was allowed as well.
    if (spam.heldBack != 0) gen_warning("%I64u more warnings like that one were held back.", spam.heldBack);
}

// The switch is read once, at construction; while it is off, getGlobal is not called from here.
QMKLogStatsTimerListener::QMKLogStatsTimerListener()
    : QMKLogStatsTimerListener(ut_switch_on(UT_SWITCH_REPORT_QMKLOG_STATS) ? IdleNotifier::getGlobal()
                                                                          : nullptr) {}

QMKLogStatsTimerListener::QMKLogStatsTimerListener(IdleNotifier* notifier) {
    if (notifier) notifier->addTimer(this, 1000);
}

QMKLogStatsTimerListener::~QMKLogStatsTimerListener() {
    if (IdleNotifier* n = getNotifier()) n->removeTimer(this);
    records.clear();
}

void QMKLogStatsTimerListener::handleTimeElapsed(int /*now*/) {
    for (LogSpam* record : records) {
        if (record->statsName) ut_log_uint64(record->statsName, record->calls);
        // This also restarts the count towards the next rate check in shouldLog.
        record->calls = 0;
    }
}

void QMKLogStatsTimerListener::addSpam(LogSpam* record) { records.push_back(record); }

void QMKLogStatsTimerListener::releaseAtExit() {
    if (IdleNotifier* n = getNotifier()) n->removeTimer(this);
    // With the notifier cleared, a destructor that still runs later does not try to remove the
    // timer again.
    setNotifier(nullptr);
    for (LogSpam* record : records) record->releaseNames();
}

QMKLogStatsTimerListener* QMKLogStatsTimerListener::global() {
    return GlobalStats::alive ? &g_stats.listener : nullptr;
}

// The flag is kept so that the destructor does not leave a scope that was never entered.
QMKLogStackScope::QMKLogStackScope(const char* message, bool enable) : active(enable) {
    if (active && ut_log_sink.enterScope) ut_log_sink.enterScope(kStackScope, message);
}

QMKLogStackScope::~QMKLogStackScope() {
    if (active && ut_log_sink.leaveScope) ut_log_sink.leaveScope(kStackScope);
}
