/*
 * Keeps timers sorted by due time and hands out the due ones. The sets compare entries by due and
 * order, so these fields may change only while an entry is unlinked. all_ holds every live entry;
 * nested_ and byListener_ point to the same ones, and a listener may have several.
 */
#include "shared/libcxxutil/ut_timerqueue.h"

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_system.h"

TimerQueue::~TimerQueue() {
    for (Entry* e : all_) delete e;
    for (Entry* e : graveyard_) delete e;
}

int64_t TimerQueue::now() {
    const int32_t tick = ut_tick_ms();
    if (!started_) {
        started_ = true;
        extended_ = tick;
    } else {
        // A tick going from 2147483647 to -2147483648 has a difference of 1, so the extended tick
        // keeps rising across the wrap.
        extended_ += ut_tick_diff(tick, lastTick_);
    }
    lastTick_ = tick;
    return extended_;
}

void TimerQueue::insert(Entry* e) {
    e->order = nextOrder_++;
    // The answer is stored because unlink must use the one given at insertion, even if the
    // listener would answer differently by then.
    e->nested = e->listener->fireDuringNestedWait();
    all_.insert(e);
    if (e->nested) nested_.insert(e);
}

void TimerQueue::unlink(Entry* e) {
    all_.erase(e);
    if (e->nested) nested_.erase(e);
}

void TimerQueue::add(TimerListener* listener, int32_t period, int64_t now) {
    Entry* e = new Entry{listener, period, now + period, 0, false, false};
    insert(e);
    byListener_.emplace(listener, e);
}

bool TimerQueue::remove(TimerListener* listener) {
    auto range = byListener_.equal_range(listener);
    if (range.first == range.second) return false;
    for (auto it = range.first; it != range.second; ++it) {
        Entry* e = it->second;
        unlink(e);
        e->removed = true;
        // The list being walked may still point to this entry. Outside a walk it is freed at once,
        // so nothing may be removed between popDue and beginWalk.
        if (walkDepth_ > 0) {
            graveyard_.push_back(e);
        } else {
            delete e;
        }
    }
    byListener_.erase(range.first, range.second);
    return true;
}

int32_t TimerQueue::period(TimerListener* listener) const {
    auto range = byListener_.equal_range(listener);
    const Entry* best = nullptr;
    for (auto it = range.first; it != range.second; ++it) {
        if (!best || ByDue{}(it->second, best)) best = it->second;
    }
    return best ? best->period : -1;
}

const TimerQueue::Entry* TimerQueue::first(bool nested) const {
    const auto& set = nested ? nested_ : all_;
    return set.empty() ? nullptr : *set.begin();
}

void TimerQueue::popDue(int64_t now, bool nested, std::vector<Entry*>* fired) {
    const size_t start = fired->size();
    auto& set = nested ? nested_ : all_;
    for (auto it = set.begin(); it != set.end() && (*it)->due <= now; ++it) fired->push_back(*it);
    // Re-arm before any callback runs, so that a nested step does not
    // fire these again before their period.
    for (size_t i = start; i < fired->size(); ++i) {
        Entry* e = (*fired)[i];
        unlink(e);
        // Counted from now, not from the old due time: due 1000, period 100 and now 1250 give
        // 1350, and the missed periods are not made up.
        e->due = now + e->period;
        insert(e);
    }
}

void TimerQueue::endWalk() {
    if (--walkDepth_ > 0) return;
    for (Entry* e : graveyard_) delete e;
    graveyard_.clear();
}
