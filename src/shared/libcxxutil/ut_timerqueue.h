// The timer queue of the event loop.
//
// Entries are kept in due order (equal due times in order of insertion)
// in an ordered set, so the next due time is read in constant time and an
// insertion, removal or re-arm costs a logarithm of the queue's length. A
// second set holds only the entries whose listener may fire during nested
// waits, so a nested step finds its next timer just as fast.
//
// Due times are kept on a 64-bit extension of the 32-bit tick count: each
// reading adds the signed 32-bit difference from the previous one. That
// is the same arithmetic as comparing 32-bit ticks by signed difference,
// without its limit on how long an entry may stay overdue.
//
// Entries removed while a walk over fired timers is in progress are only
// marked; they are freed when the outermost walk ends, so a walk never
// touches a freed entry. Owned by one IdleNotifier; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

class TimerListener;

class TimerQueue {
public:
    struct Entry {
        TimerListener* listener;
        int32_t period;  // ms
        int64_t due;     // extended tick
        uint64_t order;  // insertion order among equal due times
        bool nested;     // listener's fireDuringNestedWait when queued
        bool removed;
    };

    TimerQueue() = default;
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Reads the tick source and answers the extended tick.
    int64_t now();
    // The 32-bit tick of the last now().
    int32_t lastTick() const { return lastTick_; }

    void add(TimerListener* listener, int32_t period, int64_t now);
    bool remove(TimerListener* listener);
    bool contains(TimerListener* listener) const { return byListener_.count(listener) != 0; }
    int32_t period(TimerListener* listener) const;
    size_t size() const { return all_.size(); }
    bool empty() const { return all_.empty(); }
    // The first entry in due order (nested: the first that may fire
    // nested); NULL when none.
    const Entry* first(bool nested) const;

    // Takes every entry due at now (nested: only those that may fire
    // nested) in queue order, re-arms each to now + period, and appends
    // them to fired. The caller fires them between beginWalk and endWalk,
    // skipping those marked removed by then.
    void popDue(int64_t now, bool nested, std::vector<Entry*>* fired);
    void beginWalk() { ++walkDepth_; }
    void endWalk();

private:
    struct ByDue {
        bool operator()(const Entry* a, const Entry* b) const {
            return a->due != b->due ? a->due < b->due : a->order < b->order;
        }
    };
    void insert(Entry* e);
    void unlink(Entry* e);

    std::set<Entry*, ByDue> all_;
    std::set<Entry*, ByDue> nested_;
    std::unordered_multimap<TimerListener*, Entry*> byListener_;
    std::vector<Entry*> graveyard_;
    int32_t walkDepth_ = 0;
    uint64_t nextOrder_ = 0;
    bool started_ = false;
    int32_t lastTick_ = 0;
    int64_t extended_ = 0;
};
