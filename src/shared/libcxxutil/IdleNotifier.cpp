/*
 * Drives the steps of an event loop: idle callbacks, due timers, and waiting on sockets and
 * objects. A wait asks the listeners what they want, polls no longer than the next timer allows,
 * turns the results into flags on the table entries, and then calls the handlers of flagged
 * entries. Without dispatch the flags stay on the entries for a later call. Callbacks may add or
 * remove listeners, so the tables are used between beginWalk() and endWalk(), by index, and an
 * entry with a null listener counts as removed.
 */
#include "shared/libcxxutil/IdleNotifier.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_switches.h"

// Marks one loop step in the per-thread log, within the step's spam limit.
#define UT_STEP_SCOPE(signature)                                               \
    static LogSpam stepSpam(signature, "Stats__" signature, 25, 100);          \
    QMKLogStackScope stepScope(signature, stepSpam.shouldLog())

namespace {

IdleNotifier* globalNotifier = nullptr;
// Once the global notifier is gone, getGlobal() answers NULL instead of making another, so code
// running late in shutdown must expect NULL.
bool globalDestroyed = false;

// Conditions that poll reports whether or not they were asked for.
constexpr int16_t kHangUp = OS_POLL_ERR | OS_POLL_HUP | OS_POLL_NVAL;

}  // namespace

// The arrays of one wait: fds[n] and slots[n] describe the same listener, so they must grow
// together.
struct IdleNotifier::PollBuffers {
    std::vector<os_pollfd>& fds;
    std::vector<PollSlot>& slots;
    bool anyPending = false;
};

IdleNotifier::IdleNotifier(bool global) {
    if (global) {
        GEN_CHECK(!global || globalNotifier == 0);
        globalNotifier = this;
    }
}

IdleNotifier::~IdleNotifier() {
    if (this == globalNotifier) {
        globalDestroyed = true;
        globalNotifier = nullptr;
    }
}

IdleNotifier* IdleNotifier::getGlobal() {
    if (globalDestroyed) return nullptr;
    // The result is not stored here because the constructor registers the object as
    // globalNotifier.
    if (!globalNotifier) new IdleNotifier(true);
    return globalNotifier;
}

void IdleNotifier::addIdler(Idler* idler) { idlers_.insert(idler); }

void IdleNotifier::removeIdler(Idler* idler) { idlers_.erase(idler); }

// An old entry of the same listener is cleared first, so adding it again gives one live entry, at
// the end and with no flags set.
void IdleNotifier::addSocketListener(SocketListener* listener) {
    sockets_.beginWalk();
    sockets_.clear(listener);
    sockets_.entries.push_back(SocketEntry{listener, 0, 0, 0});
    sockets_.endWalk();
}

void IdleNotifier::removeSocketListener(SocketListener* listener) {
    sockets_.beginWalk();
    sockets_.clear(listener);
    sockets_.endWalk();
}

void IdleNotifier::addTimer(TimerListener* listener, int periodMs) {
    timers_.add(listener, periodMs, timers_.now());
    listener->setNotifier(this);
}

bool IdleNotifier::removeTimer(TimerListener* listener) { return timers_.remove(listener); }

// The new period counts from now. A listener that has no timer is not given one.
bool IdleNotifier::restartTimer(TimerListener* listener, int periodMs) {
    if (!timers_.remove(listener)) return false;
    addTimer(listener, periodMs);
    return true;
}

int IdleNotifier::timerPeriod(TimerListener* listener) const { return timers_.period(listener); }

void IdleNotifier::addObjectListener(ObjectListener* listener) {
    objects_.entries.push_back(ObjectEntry{listener, 0});
}

bool IdleNotifier::removeObjectListener(ObjectListener* listener) { return objects_.clear(listener); }

// Object listeners are not part of this sum.
int IdleNotifier::listenerCount() const {
    return static_cast<int>(idlers_.size() + sockets_.size() + timers_.size());
}

void IdleNotifier::notifyIdle(bool nested) {
    UT_STEP_SCOPE("void IdleNotifier::notifyIdle(bool)");
    if (idlers_.empty()) return;
    // A snapshot, because an idler may add or remove idlers; those removed
    // by an earlier callback are skipped, those added run from the next step.
    constexpr size_t kLocal = 16;
    Idler* local[kLocal];
    std::vector<Idler*> heap;
    const size_t len = idlers_.size();
    Idler** snapshot = local;
    // Up to 15 idlers fit the local array; from 16 on the heap is used.
    if (len >= kLocal) {
        heap.resize(len);
        snapshot = heap.data();
    }
    size_t i = 0;
    for (Idler* idler : idlers_) {
        GEN_CHECK(i < len);
        snapshot[i++] = idler;
    }
    for (size_t k = 0; k < len; ++k) {
        Idler* idler = snapshot[k];
        // Looks the pointer up before using it, since an idler removed by an earlier callback may
        // no longer exist.
        if (!idlers_.count(idler)) continue;
        if (nested && !idler->runDuringNestedWait()) continue;
        idler->idle(this);
    }
}

void IdleNotifier::notifyTimers(bool nested) {
    UT_STEP_SCOPE("void IdleNotifier::notifyTimers(bool)");
    if (timers_.empty()) return;
    const int64_t now = timers_.now();
    const int32_t tick = timers_.lastTick();
    std::vector<TimerQueue::Entry*> fired;
    // Due timers are collected before any callback runs, so what a callback adds or restarts does
    // not join this round.
    timers_.popDue(now, nested, &fired);
    if (fired.empty()) return;
    // The open walk keeps removed entries readable, which the test of e->removed below depends on.
    timers_.beginWalk();
    for (TimerQueue::Entry* e : fired) {
        // A callback earlier in this walk may have removed it.
        if (!e->removed) e->listener->handleTimeElapsed(tick);
    }
    timers_.endWalk();
}

// Returns -1 when no timer applies and 0 when one is already due. With due at 1500, a clock of
// 1200 gives 300 and one of 1600 gives 0.
int IdleNotifier::msUntilNextTimer(bool nested) {
    const TimerQueue::Entry* e = timers_.first(nested);
    if (!e) return -1;
    const int64_t left = e->due - timers_.now();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Tells whether dispatchSocketActivity() would have socket work, without running a handler.
bool IdleNotifier::hasSocketActivity() {
    for (size_t i = 0; i < sockets_.size(); ++i) {
        const SocketEntry& e = sockets_[i];
        if (!e.listener) continue;
        if (e.read || e.write || e.except) return true;
        if (e.listener->hasPendingWork() || e.listener->isClosed()) return true;
    }
    return false;
}

bool IdleNotifier::dispatchSocketActivity() {
    sockets_.beginWalk();
    bool result = false;
    // The table may grow during the walk (the length is read again each
    // time); an entry whose handler removed it gets no further handler.
    for (size_t i = 0; i < sockets_.size(); ++i) {
        SocketListener* l = sockets_[i].listener;
        if (!l) continue;
        // Looks the entry up by index each time, because a handler that adds a listener may make
        // the table move.
        auto gone = [&] { return sockets_[i].listener == nullptr; };
        if (sockets_[i].read) {
            // Cleared before the call, so a flag set while the handler runs is kept for later.
            sockets_[i].read = 0;
            l->handleRead();
            result = true;
            if (gone()) continue;
        }
        if (sockets_[i].except) {
            sockets_[i].except = 0;
            l->handleExcept();
            result = true;
            if (gone()) continue;
        }
        if (sockets_[i].write) {
            sockets_[i].write = 0;
            l->handleWrite();
            result = true;
            if (gone()) continue;
        }
        if (l->hasPendingWork()) {
            l->doPendingWork();
            result = true;
            if (gone()) continue;
        }
        // Comes last, so waiting data and pending work are handled before the listener hears of
        // the close.
        if (l->isClosed()) {
            l->handleClosed();
            result = true;
        }
    }
    sockets_.endWalk();
    // With the switch on, notifySocketActivity() sends the object signals itself after this has
    // returned false.
    if (!ut_switch_on(UT_SWITCH_FIX_SOCKET_ACTIVITY_STARVATION)) {
        if (dispatchObjectSignals()) result = true;
    }
    return result;
}

bool IdleNotifier::dispatchObjectSignals() {
    bool result = false;
    objects_.beginWalk();
    for (size_t i = 0; i < objects_.size(); ++i) {
        if (!objects_[i].listener || !objects_[i].signaled) continue;
        objects_[i].signaled = 0;
        objects_[i].listener->signaled();
        result = true;
    }
    objects_.endWalk();
    return result;
}

// Asks every socket listener what it wants. Descriptors go into the poll
// array; a listener without one is flagged ready at once, and so is pending
// work: either makes the wait 0.
bool IdleNotifier::collectSockets(PollBuffers& b, int32_t* wait) {
    // Ties a question to the listener with the flag to set and the poll event to ask for. A
    // hang-up shares the read flag, so it arrives through handleRead().
    struct Wish {
        bool (SocketListener::*wants)();
        uint8_t SocketEntry::*flag;
        int16_t event;
    };
    static constexpr Wish kWishes[] = {
        {&SocketListener::wantsWrite, &SocketEntry::write, OS_POLL_OUT},
        {&SocketListener::wantsExcept, &SocketEntry::except, OS_POLL_PRI},
        {&SocketListener::wantsRead, &SocketEntry::read, OS_POLL_IN},
        {&SocketListener::wantsHangUp, &SocketEntry::read, OS_POLL_RDHUP},
    };
    for (size_t i = 0; i < sockets_.size(); ++i) {
        SocketListener* l = sockets_[i].listener;
        if (!l) continue;
        const bool hasSocket = l->hasSocket();
        int16_t events = 0;
        for (const Wish& w : kWishes) {
            if (!(l->*w.wants)()) continue;
            if (hasSocket) {
                events |= w.event;
            } else {
                sockets_[i].*w.flag = 1;
                *wait = 0;
                b.anyPending = true;
            }
        }
        if (l->hasPendingWork()) {
            *wait = 0;
            b.anyPending = true;
        }
        // A socket that nothing is wanted from is left out of the poll.
        if (events != 0) {
            b.fds.push_back(os_pollfd{l->getSocket(), events, 0});
            b.slots.push_back(PollSlot{static_cast<uint32_t>(i), false});
        }
    }
    return b.anyPending;
}

bool IdleNotifier::collectObjects(PollBuffers& b) {
    bool any = false;
    for (size_t k = 0; k < objects_.size(); ++k) {
        ObjectListener* l = objects_[k].listener;
        if (!l || !l->wantsWait()) continue;
        b.fds.push_back(os_pollfd{l->getHandle(), OS_POLL_IN, 0});
        b.slots.push_back(PollSlot{static_cast<uint32_t>(k), true});
        any = true;
    }
    return any;
}

// Turns the poll results into pending flags. An error or hang-up on a
// socket is delivered to each handler the listener waited for, so a
// reader sees the peer's close in handleRead.
bool IdleNotifier::recordReadiness(PollBuffers& b) {
    const bool allObjects = ut_switch_on(UT_SWITCH_FIX_NOTIFY_SOCKET_ACTIVITY_OBJECT_SIGNAL);
    // Starts one past the last index, which matches no slot when there are no objects.
    size_t lastObject = b.slots.size();
    for (size_t n = 0; n < b.slots.size(); ++n) {
        if (b.slots[n].object) lastObject = n;
    }
    for (size_t n = 0; n < b.fds.size(); ++n) {
        const int16_t got = b.fds[n].revents;
        if (got == 0) continue;
        const PollSlot slot = b.slots[n];
        if (slot.object) {
            if (!allObjects && n == lastObject) continue;
            objects_[slot.index].signaled = 1;
            b.anyPending = true;
            continue;
        }
        SocketEntry& e = sockets_[slot.index];
        if (!e.listener) continue;
        const int16_t wanted = b.fds[n].events;
        // If only input was wanted and a hang-up came, adding the wanted bits sets the read flag;
        // if output was wanted as well, the write flag is set too.
        const int16_t ready = (got & kHangUp) ? static_cast<int16_t>(got | wanted) : got;
        if (ready & wanted & (OS_POLL_IN | OS_POLL_RDHUP)) e.read = 1;
        if (ready & wanted & OS_POLL_PRI) e.except = 1;
        if (ready & wanted & OS_POLL_OUT) e.write = 1;
        b.anyPending = true;
    }
    return b.anyPending;
}

// With dispatch, work already pending is delivered first, and if a socket pass did anything the
// step ends without waiting. A negative timeout waits without limit in that mode.
void IdleNotifier::notifySocketActivity(int timeoutMs, bool dispatch, bool nested) {
    UT_STEP_SCOPE("void IdleNotifier::notifySocketActivity(signed int, bool, bool)");
    int32_t wait = timeoutMs;
    if (dispatch) {
        if (dispatchSocketActivity()) return;
        // Signals were delivered, so the poll below still looks for news but does not block.
        if (ut_switch_on(UT_SWITCH_FIX_SOCKET_ACTIVITY_STARVATION) && dispatchObjectSignals()) wait = 0;
    } else if (hasSocketActivity()) {
        wait = 0;
    }
    if (wait >= 1) {
        const int t = msUntilNextTimer(nested);
        // A timer only shortens the wait: 1000 with a timer due in 250 becomes 250. Waits below 1
        // are left as they are.
        if (t >= 0 && t < wait) wait = t;
    }
    if (!dispatch && wait < 1 && !forcePoll_) return;

    // The outermost step reuses the notifier's arrays; a step nested inside
    // a listener's answer (which nothing should do) gets its own.
    std::vector<os_pollfd> ownFds;
    std::vector<PollSlot> ownSlots;
    const bool reuse = !pollBusy_;
    PollBuffers b{reuse ? pollFds_ : ownFds, reuse ? pollSlots_ : ownSlots};
    pollBusy_ = true;
    b.fds.clear();
    b.slots.clear();

    // Both walks stay open from collecting to recording, since the slots refer to entries by
    // index.
    sockets_.beginWalk();
    objects_.beginWalk();
    collectSockets(b, &wait);
    collectObjects(b);
    const int r = os_poll(b.fds.data(), static_cast<uint32_t>(b.fds.size()), wait < 0 ? -1 : wait);
    // A failed poll does not lose what collectSockets() flagged; that is still dispatched below.
    if (r < 0) {
        gen_fprintf(stderr, "Wait failed: %s\n", strerror(errno));
    } else if (r > 0) {
        recordReadiness(b);
    }
    objects_.endWalk();
    // Released before dispatching, when the results are already flags on the entries, so a handler
    // that runs a nested step can use the arrays again.
    if (reuse) pollBusy_ = false;
    // Opens a second walk inside the one on sockets_ that is still open here; the outer one ends
    // only after it.
    if (dispatch && b.anyPending) dispatchSocketActivity();
    sockets_.endWalk();
}
