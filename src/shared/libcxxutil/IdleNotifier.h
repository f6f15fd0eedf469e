// The single-threaded event loop and its listener interfaces.
//
// IdleNotifier is the loop the whole server runs on. Its owner drives it
// in steps of three calls, in an order of the owner's choice:
// notifySocketActivity waits (at most a given time, and never past the
// next timer) until a socket or a waited descriptor needs attention and
// calls the socket listeners; notifyIdle calls every idler once;
// notifyTimers fires every due timer and re-arms it.
//
// Listeners, idlers and timers are registered by pointer; the loop never
// owns or deletes them. Everything belongs to the thread that steps the
// loop. The loop is re-entrant on that thread: any callback may register
// or remove anything (itself included) and may run further steps (a
// nested wait); in a nested step only the timers and idlers that allow it
// run. Removal only clears table slots; the tables are compacted when the
// outermost walk over them ends.
//
// Ticks are ut_tick_ms milliseconds; timer order is kept on a 64-bit
// extension of that 32-bit count, so the loop is correct across its wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "shared/libcxxutil/ut_timerqueue.h"
#include "shared/os/os_poll.h"

class IdleNotifier;

// A descriptor the loop can wait on; -1 means none.
using ut_socket_t = int;
using ut_handle_t = int;
inline constexpr ut_handle_t UT_NO_HANDLE = -1;

// Root class of objects that may be deleted at exit in priority order.
class DeleteAble {
public:
    virtual ~DeleteAble() = default;
    // Deletes object at exit: ascending priority, equal priorities in
    // order of registration.
    static void deleteAtExit(DeleteAble* object, float priority);
};
// Deletes the objects registered with deleteAtExit; registered to run at
// exit by the first registration.
void zap_them();

class SocketListener {
public:
    virtual ~SocketListener() = default;
    // False: the listener has no descriptor and is ready at once for
    // whatever it wants.
    virtual bool hasSocket() = 0;
    virtual ut_socket_t getSocket() = 0;
    virtual bool wantsRead() = 0;  // readable, incoming connections, peer close
    virtual bool wantsWrite() = 0;
    virtual bool wantsExcept() { return false; }  // urgent data
    // The peer's close alone, while the listener reads nothing else (it
    // comes to handleRead).
    virtual bool wantsHangUp() { return false; }
    // Work is ready without waiting (for example buffered input).
    virtual bool hasPendingWork() = 0;
    virtual bool isClosed() = 0;
    // Waiting never changes a descriptor's blocking mode here, so this only
    // documents the listener's need.
    virtual bool needsSelectPoll() { return false; }
    // Readable; also called for an error or hang-up on the descriptor.
    virtual void handleRead() = 0;
    virtual void handleWrite() = 0;
    virtual void handleExcept() {}
    virtual void doPendingWork() = 0;
    virtual void handleClosed() = 0;
};

class Idler {
public:
    virtual void idle(IdleNotifier* notifier) = 0;
    // May it also run when the loop is stepped from inside a nested wait?
    virtual bool runDuringNestedWait() = 0;

protected:
    ~Idler() = default;
};

// A periodic timer: it fires every period until it is removed.
class TimerListener {
public:
    virtual ~TimerListener() = default;
    // now is the tick of the notifyTimers call that fires the timer.
    virtual void handleTimeElapsed(int now) = 0;
    virtual bool fireDuringNestedWait() { return true; }

    IdleNotifier* getNotifier() const { return notifier; }
    void setNotifier(IdleNotifier* n) { notifier = n; }

protected:
    IdleNotifier* notifier = nullptr;  // the loop it was last added to
};

// A one-shot timer on the global loop: armed by the constructor, it fires
// once (never in a nested wait), calls alarm and deletes itself. Deleting
// it earlier disarms it. Allocate with new.
class AlarmHandler : public TimerListener {
public:
    explicit AlarmHandler(int ms);
    ~AlarmHandler() override;
    void handleTimeElapsed(int now) override;
    bool fireDuringNestedWait() override { return false; }
    virtual void alarm() = 0;
    // Re-arms with the current period, counted from now.
    void restart();

protected:
    bool fired = false;
};

// Waits for a descriptor to become readable (a pipe, an eventfd, a
// timerfd): the descriptor takes the place of a waitable kernel object.
// signaled must consume the readiness, or the next step signals again.
class ObjectListener : public DeleteAble {
public:
    ObjectListener() = default;
    explicit ObjectListener(ut_handle_t h) : handle(h) {}
    virtual bool wantsWait() = 0;
    virtual ut_handle_t getHandle() = 0;
    virtual void signaled() = 0;

protected:
    ut_handle_t handle = UT_NO_HANDLE;
};

// A table of listener slots that tolerates changes during walks over it:
// removal writes NULL, and holes are filled (by moving the last entry in)
// only when the outermost walk ends. Entry needs a `listener` member.
template <typename Entry>
class UTListenerTable {
public:
    void beginWalk() { ++depth; }
    void endWalk() {
        if (--depth > 0) return;
        for (size_t i = 0; i < entries.size(); ++i) {
            while (i < entries.size() && !entries[i].listener) {
                entries[i] = entries.back();
                entries.pop_back();
            }
        }
    }
    // Clears every slot of the listener; true when there was one.
    template <typename L>
    bool clear(L* listener) {
        bool found = false;
        for (Entry& e : entries) {
            if (e.listener == listener) {
                e.listener = nullptr;
                found = true;
            }
        }
        return found;
    }
    size_t size() const { return entries.size(); }
    Entry& operator[](size_t i) { return entries[i]; }

    std::vector<Entry> entries;
    int32_t depth = 0;
};

class IdleNotifier : public DeleteAble {
public:
    // global: this is the process-wide notifier (only one may exist).
    explicit IdleNotifier(bool global = false);
    ~IdleNotifier() override;
    IdleNotifier(const IdleNotifier&) = delete;
    IdleNotifier& operator=(const IdleNotifier&) = delete;

    // The process-wide notifier, created on first use; NULL once destroyed.
    static IdleNotifier* getGlobal();

    void addIdler(Idler* idler);
    void removeIdler(Idler* idler);
    // Adding a listener again moves it to the end with clear flags.
    void addSocketListener(SocketListener* listener);
    void removeSocketListener(SocketListener* listener);
    // Queues the listener to fire every periodMs (periods below 2^31 ms).
    // The same listener added twice is queued twice.
    void addTimer(TimerListener* listener, int periodMs);
    // Removes every entry of the listener; true when there was one.
    bool removeTimer(TimerListener* listener);
    // When queued: re-queues it with the new period from now, true.
    bool restartTimer(TimerListener* listener, int periodMs);
    // Period of the listener's first entry in queue order; -1 when none.
    int timerPeriod(TimerListener* listener) const;
    void addObjectListener(ObjectListener* listener);
    bool removeObjectListener(ObjectListener* listener);
    // Poll even when a step without dispatch has no time to wait.
    void setForcePoll(bool on) { forcePoll_ = on; }
    bool forcePoll() const { return forcePoll_; }
    // Idlers + socket slots (holes included) + queued timer entries.
    int listenerCount() const;

    void notifyIdle(bool nested);
    void notifyTimers(bool nested);
    // Waits at most timeoutMs (negative: no limit), then dispatches ready
    // sockets when dispatch is set.
    void notifySocketActivity(int timeoutMs, bool dispatch, bool nested);

    // -1 when no timer is queued (nested: none that may fire nested),
    // otherwise ms until the first due one, 0 when already due.
    int msUntilNextTimer(bool nested);
    bool hasSocketActivity();
    // Calls the handlers of flagged and pending sockets; true when any ran.
    bool dispatchSocketActivity();
    bool dispatchObjectSignals();

private:
    struct SocketEntry {
        SocketListener* listener;
        uint8_t read, write, except;
    };
    struct ObjectEntry {
        ObjectListener* listener;
        uint8_t signaled;
    };
    // Where one polled descriptor's readiness goes.
    struct PollSlot {
        uint32_t index;  // socket or object table index
        bool object;
    };
    struct PollBuffers;

    bool collectSockets(PollBuffers& buffers, int32_t* wait);
    bool collectObjects(PollBuffers& buffers);
    bool recordReadiness(PollBuffers& buffers);

    std::set<Idler*> idlers_;
    UTListenerTable<SocketEntry> sockets_;
    TimerQueue timers_;
    bool forcePoll_ = false;
    UTListenerTable<ObjectEntry> objects_;
    // Poll arrays reused by the outermost step; a nested step uses its own.
    std::vector<os_pollfd> pollFds_;
    std::vector<PollSlot> pollSlots_;
    bool pollBusy_ = false;
};
