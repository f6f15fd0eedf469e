// The trace service's two event-loop timers.
//
// A TraceChecker watches one session's trace buffer: it pauses collection,
// asks how much data waits and announces it with TracePutDataInfo, or
// resumes collection and looks again 1000 ms later. The session owns its
// checker (at most one); a checker may delete itself in its callback,
// which clears the session's record.
//
// A TraceServerDelayedCommander holds a session's queued start and stop
// notifications and sends one per turn of the top-level event loop, so a
// stop notification never goes out from inside a nested wait. At most one
// exists per session; it deletes itself when its queue is empty, and goes
// with its session.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/IdleNotifier.h"

class TraceSession;

inline constexpr int TRACE_CHECK_PERIOD_MS = 1000;

class TraceChecker : public TimerListener {
public:
    // Records itself in the session, arms for 1000 ms and, with run_now,
    // checks at once (and may then be gone: read session->checker).
    TraceChecker(TraceSession* session, bool run_now, bool send_always, bool due_to_halt, bool due_to_exit);
    ~TraceChecker() override;
    TraceChecker(const TraceChecker&) = delete;
    TraceChecker& operator=(const TraceChecker&) = delete;

    void handleTimeElapsed(int now) override;
    bool fireDuringNestedWait() override { return true; }
    // Checks at once with send_always set.
    void rearm(bool due_to_halt, bool due_to_exit);

    TraceSession* session() const { return session_; }

private:
    bool reentered_ = false;
    bool* alive_ = nullptr;  // the running callback's flag, cleared by the destructor
    bool due_to_halt_;
    bool due_to_exit_;
    bool send_always_;
    TraceSession* session_;
};

// A first-in first-out queue of command codes kept in a double-ended
// pointer array: pushed at the front, taken from the back.
class TraceCommandQueue {
public:
    TraceCommandQueue();
    ~TraceCommandQueue();
    TraceCommandQueue(const TraceCommandQueue&) = delete;
    TraceCommandQueue& operator=(const TraceCommandQueue&) = delete;

    void pushFront(uint32_t code);
    // False when empty.
    bool takeBack(uint32_t* code);
    void clear();
    uint32_t count() const { return count_; }
    uint32_t capacity() const { return capacity_; }

private:
    void relocate(uint32_t capacity);

    bool front_placement_ = false;
    uint32_t count_ = 0;
    uint32_t capacity_ = 3;
    uint32_t first_ = 1;
    uint32_t** items_;
};

enum : uint32_t {
    TRACE_COMMAND_START = 0,
    TRACE_COMMAND_STOP = 1,
};

class TraceServerDelayedCommander : public TimerListener {
public:
    explicit TraceServerDelayedCommander(TraceSession* session);
    ~TraceServerDelayedCommander() override;
    TraceServerDelayedCommander(const TraceServerDelayedCommander&) = delete;
    TraceServerDelayedCommander& operator=(const TraceServerDelayedCommander&) = delete;

    void handleTimeElapsed(int now) override;
    bool fireDuringNestedWait() override { return false; }
    // Queues a command and arms the timer with delay 0.
    void queue(uint32_t code);

private:
    TraceCommandQueue commands_;
    TraceSession* session_;
};

// Sends TraceStartNotification at once when the service exists.
void TraceServ_SendStartNotification(TraceSession* session, bool buffer_not_cleared);
// Queues a stop notification on the session's commander (nothing without
// the service).
void TraceServ_QueueStopNotification(TraceSession* session);
// The session's commander, created when missing.
TraceServerDelayedCommander* TraceServ_CommanderFor(TraceSession* session);
// Deletes the session's commander, if any (the session is going).
void TraceServ_DropCommander(TraceSession* session);
