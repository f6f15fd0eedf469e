/*
 * Checks the timer queue of IdleNotifier, and the self-deleting AlarmHandler built on it, against
 * a clock that is moved by hand. Timers write their names into a shared vector when they fire, so
 * order and number of firings are compared together. A typical test adds timers, advances the
 * clock, calls notifyTimers and looks at that vector and at msUntilNextTimer. The flag passed to
 * both calls marks a nested step, in which only timers that allow it take part.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "ut_test_helpers.h"

namespace {

// A timer that records its firings in a shared journal and may run an
// action from inside its callback.
class Recorder : public TimerListener {
public:
    Recorder(std::string name, std::vector<std::string>* journal, bool nested = true)
        : name_(std::move(name)), journal_(journal), nested_(nested) {}
    void handleTimeElapsed(int now) override {
        // The name is recorded before the action runs, so firings caused by the action come after
        // it in the journal.
        journal_->push_back(name_);
        lastNow = now;
        if (action) action();
    }
    bool fireDuringNestedWait() override { return nested_; }

    std::function<void()> action;
    int lastNow = 0;

private:
    std::string name_;
    std::vector<std::string>* journal_;
    bool nested_;
};

class TimerTest : public ::testing::Test {
protected:
    // Stands before the loop, so it is constructed first and destroyed last, and the loop lives
    // entirely under the manual clock.
    ManualClock clock;
    IdleNotifier loop;
    std::vector<std::string> fired;
};

TEST_F(TimerTest, FiresInDueOrderWithTiesInOrderOfAdding) {
    Recorder a("a", &fired), b("b", &fired), c("c", &fired), d("d", &fired);
    loop.addTimer(&c, 30);
    loop.addTimer(&a, 10);
    loop.addTimer(&b, 10);
    loop.addTimer(&d, 20);
    clock.advance(9);
    loop.notifyTimers(false);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(loop.msUntilNextTimer(false), 1);
    // Now 30 ms in: a and b were due at 10, d at 20 and c at 30, and one call fires them all. a is
    // three periods along but still fires once.
    clock.advance(21);
    loop.notifyTimers(false);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "d", "c"}));
    // The callback gets the tick of the firing, 30 ms in, and not the time at which a was due.
    EXPECT_EQ(a.lastNow, static_cast<int>(clock.tick()));
}

TEST_F(TimerTest, PeriodicTimerIsReArmedFromTheFiringTick) {
    Recorder a("a", &fired);
    loop.addTimer(&a, 100);
    // Fired at 150, the timer is next due at 250 instead of 200, so 249 is still too early and 250
    // fires it.
    clock.advance(150);  // late: re-armed at now + period, not due + period
    loop.notifyTimers(false);
    EXPECT_EQ(loop.msUntilNextTimer(false), 100);
    clock.advance(99);
    loop.notifyTimers(false);
    EXPECT_EQ(fired.size(), 1u);
    clock.advance(1);
    loop.notifyTimers(false);
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(TimerTest, PeriodZeroFiresOncePerCall) {
    Recorder a("a", &fired);
    // A period of zero makes the timer due again at the very tick it fired. The walk must leave
    // the re-armed entry for the next call, or it would never end.
    loop.addTimer(&a, 0);
    loop.notifyTimers(false);
    loop.notifyTimers(false);
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(TimerTest, TimerRemovedByAnEarlierCallbackDoesNotFire) {
    Recorder a("a", &fired), b("b", &fired), c("c", &fired);
    loop.addTimer(&a, 10);
    loop.addTimer(&b, 10);
    loop.addTimer(&c, 10);
    // b is due in the same walk but has not fired yet; it still counts as queued, so the removal
    // answers true.
    a.action = [&] { EXPECT_TRUE(loop.removeTimer(&b)); };
    clock.advance(10);
    loop.notifyTimers(false);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "c"}));
    // -1 stands for a timer that is not queued.
    EXPECT_EQ(loop.timerPeriod(&b), -1);
}

TEST_F(TimerTest, CallbackMayRemoveRestartAndAddTimers) {
    Recorder a("a", &fired), b("b", &fired), late("late", &fired);
    loop.addTimer(&a, 10);
    loop.addTimer(&b, 10);
    a.action = [&] {
        loop.removeTimer(&a);     // itself
        loop.addTimer(&late, 0);  // added during the walk: not fired by it
        EXPECT_TRUE(loop.restartTimer(&b, 50));
    };
    clock.advance(10);
    loop.notifyTimers(false);
    // b was re-queued as a new entry by the restart, so this walk skips it.
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
    EXPECT_EQ(loop.timerPeriod(&b), 50);
    EXPECT_EQ(loop.timerPeriod(&a), -1);
    // The clock has not moved: late, with period 0, is due now, b has 50 ms to go and a is no
    // longer queued.
    loop.notifyTimers(false);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "late"}));
}

TEST_F(TimerTest, ListenerQueuedTwiceIsRemovedWhole) {
    Recorder a("a", &fired), other("other", &fired);
    loop.addTimer(&a, 30);
    // A second add does not replace the first; the listener now has two entries with separate
    // periods.
    loop.addTimer(&a, 10);
    EXPECT_EQ(loop.listenerCount(), 2);
    EXPECT_EQ(loop.timerPeriod(&a), 10);  // the first entry in queue order
    clock.advance(30);
    loop.notifyTimers(false);
    // Each of the two entries fires once at 30, although the one with period 10 is overdue by two
    // periods.
    EXPECT_EQ(fired.size(), 2u);
    // One call takes out both entries, hence false from the next call and a count of 0.
    EXPECT_TRUE(loop.removeTimer(&a));
    EXPECT_FALSE(loop.removeTimer(&a));
    EXPECT_FALSE(loop.removeTimer(&other));
    EXPECT_FALSE(loop.restartTimer(&other, 5));
    EXPECT_EQ(loop.listenerCount(), 0);
    EXPECT_EQ(loop.msUntilNextTimer(false), -1);
    // Removal does not clear the listener's link to the loop it was last added to.
    EXPECT_EQ(a.getNotifier(), &loop);
}

TEST(TimerWrapTest, DueTimesSurviveTheWrapOfTheTickCount) {
    ManualClock clock(0xFFFFFF00u);  // 256 ms before the wrap
    IdleNotifier loop;
    std::vector<std::string> fired;
    Recorder early("early", &fired), late("late", &fired);
    loop.addTimer(&late, 300);  // due 44 ms after the wrap
    loop.addTimer(&early, 200);
    clock.advance(250);  // 6 ms before the wrap
    loop.notifyTimers(false);
    // The tick is now 0xFFFFFFFA and late is due at 44. Comparing the plain unsigned numbers would
    // take 44 as long past and fire it here.
    EXPECT_EQ(fired, (std::vector<std::string>{"early"}));
    EXPECT_EQ(loop.msUntilNextTimer(false), 50);
    clock.advance(49);  // after the wrap, 1 ms early
    loop.notifyTimers(false);
    EXPECT_EQ(fired.size(), 1u);
    clock.advance(1);
    loop.notifyTimers(false);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(late.lastNow, 44);
    // The re-armed early timer (due at -6 + 200) is next, in 150 ms.
    EXPECT_EQ(loop.msUntilNextTimer(false), 150);
}

TEST_F(TimerTest, NestedStepsFireOnlyTimersThatAllowIt) {
    Recorder quiet("quiet", &fired, false), busy("busy", &fired, true);
    loop.addTimer(&quiet, 10);
    loop.addTimer(&busy, 40);
    EXPECT_EQ(loop.msUntilNextTimer(false), 10);
    // quiet is due sooner but is left out of the nested view, so a nested wait may sleep until
    // busy is due.
    EXPECT_EQ(loop.msUntilNextTimer(true), 40);
    clock.advance(40);
    loop.notifyTimers(true);
    EXPECT_EQ(fired, (std::vector<std::string>{"busy"}));
    // quiet was passed over, not dropped: it has been due since 10 and fires in the first step
    // that is not nested. busy was re-armed for 80 and stays silent.
    loop.notifyTimers(false);
    EXPECT_EQ(fired, (std::vector<std::string>{"busy", "quiet"}));
    loop.removeTimer(&busy);
    // quiet is still queued, but no timer that may fire in a nested step is left.
    EXPECT_EQ(loop.msUntilNextTimer(true), -1);
}

TEST_F(TimerTest, NestedStepInsideACallbackDoesNotRefireTheOuterTimers) {
    Recorder outer("outer", &fired), other("other", &fired);
    loop.addTimer(&outer, 10);
    loop.addTimer(&other, 10);
    // Both timers allow nested firing. Were outer still due at this point, the nested call would
    // fire it again and go on calling itself.
    outer.action = [&] { loop.notifyTimers(true); };
    clock.advance(10);
    loop.notifyTimers(false);
    // Both were popped and re-armed before outer's callback ran its nested
    // step, so each fires once.
    EXPECT_EQ(fired, (std::vector<std::string>{"outer", "other"}));
}

TEST_F(TimerTest, CallbackMayDeleteAnotherTimerAfterRemovingIt) {
    auto* victim = new Recorder("victim", &fired);
    Recorder killer("killer", &fired);
    loop.addTimer(&killer, 10);
    loop.addTimer(victim, 10);
    // The timer is taken out before it is deleted, while the current walk already counts it as
    // due. The walk must skip it without touching the freed object.
    killer.action = [&] {
        loop.removeTimer(victim);
        delete victim;
    };
    clock.advance(10);
    loop.notifyTimers(false);
    EXPECT_EQ(fired, (std::vector<std::string>{"killer"}));
}

// An alarm on the global loop that counts its firings.
class CountingAlarm : public AlarmHandler {
public:
    // Constructing the alarm is enough to arm it on the global loop; the test finds its period
    // there without adding it.
    CountingAlarm(int ms, int* count) : AlarmHandler(ms), count_(count) {}
    void alarm() override { ++*count_; }

private:
    // The counter belongs to the test because the alarm deletes itself after firing and could not
    // be asked afterwards.
    int* count_;
};

TEST(AlarmHandlerTest, FiresOnceOutsideNestedWaitsAndDeletesItself) {
    ManualClock clock;
    IdleNotifier* global = IdleNotifier::getGlobal();
    ASSERT_NE(global, nullptr);
    int count = 0;
    auto* alarm = new CountingAlarm(20, &count);
    EXPECT_EQ(global->timerPeriod(alarm), 20);
    clock.advance(10);
    // Moves the due time from 20 to 30, so the check at 25 finds nothing to fire.
    alarm->restart();  // due 20 ms from now again
    clock.advance(15);
    global->notifyTimers(false);
    EXPECT_EQ(count, 0);
    clock.advance(5);
    // At 30 the alarm is due, but a nested step leaves it queued for the ordinary one below.
    global->notifyTimers(true);
    EXPECT_EQ(count, 0);
    global->notifyTimers(false);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(global->timerPeriod(alarm), -1);  // gone (and deleted)

    auto* early = new CountingAlarm(20, &count);
    delete early;  // disarms it
    clock.advance(20);
    global->notifyTimers(false);
    // The count is unchanged after the full 20 ms, so deleting an armed alarm took it out of the
    // queue.
    EXPECT_EQ(count, 1);
}

}  // namespace
