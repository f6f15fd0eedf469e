/*
 * Drives an IdleNotifier loop with real loopback sockets, a pipe and probes without any socket,
 * and checks which handlers run, how often and in which order. A test registers listeners or
 * idlers, makes something ready, takes steps and compares what was recorded, for sockets mostly in
 * a journal of name:event strings. A step has two halves, gathering readiness (possibly waiting)
 * and dispatching it, and several tests run the halves apart by passing false as the second
 * argument of notifySocketActivity. Tests about the length of a wait pass a very long timeout and
 * require an early return, so a missed wake-up shows as a failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"
#include "support/loopback.h"
#include "socket_probe.h"
#include "ut_test_helpers.h"

namespace {

// Generous bound for waits that should end at once; a hang fails instead
// of blocking the suite.
constexpr int kStepMs = 2000;

// The loop is a fixture member and outlives the probes, which are locals of the test bodies, so
// socket listeners are taken out again before a body ends.
class SocketLoopTest : public ::testing::Test {
protected:
    // Runs dispatching steps until cond holds, at most tries of them.
    bool stepUntil(const std::function<bool()>& cond, int tries = 20) {
        // The condition is checked before each step and once more after the last one, so a
        // condition that already holds takes no step and one met by the final step still counts.
        // With the defaults a silent socket costs at most 20 * 2000 ms.
        for (int i = 0; i < tries && !cond(); ++i) loop.notifySocketActivity(kStepMs, true, false);
        return cond();
    }

    IdleNotifier loop;
    // One journal shared by the probes of a test, so the order of events across different
    // listeners can be compared as a single vector.
    std::vector<std::string> journal;
};

TEST_F(SocketLoopTest, ReadableSocketReachesHandleRead) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    Probe p("p", pair.server, &journal);
    loop.addSocketListener(&p);
    ASSERT_EQ(os_send(pair.client, "hello", 5), 5);
    ASSERT_TRUE(stepUntil([&] { return !journal.empty(); }));
    EXPECT_EQ(journal, (std::vector<std::string>{"p:read"}));
    EXPECT_EQ(p.lastRead, 5);
    loop.removeSocketListener(&p);
}

TEST_F(SocketLoopTest, PeerCloseReachesHandleRead) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    Probe p("p", pair.server, &journal);
    loop.addSocketListener(&p);
    pair.closeClient();
    ASSERT_TRUE(stepUntil([&] { return !journal.empty(); }));
    // A closed peer is reported as readability with a zero-length read, not as a closed event. An
    // ended stream stays readable, so only the first entry is compared.
    EXPECT_EQ(journal.front(), "p:read");
    EXPECT_EQ(p.lastRead, 0);  // end of stream
    loop.removeSocketListener(&p);
}

TEST_F(SocketLoopTest, WritableAndUrgentDataInHandlerOrder) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    Probe p("p", pair.server, &journal);
    // Reading is switched off so that p:read cannot appear among the events under test.
    p.read = false;
    p.write = true;
    p.except = true;
    loop.addSocketListener(&p);
    // Loopback delivers within the send, so one wait sees both readinesses.
    ASSERT_EQ(os_send_oob(pair.client, "!", 1), 1);
    // Waits and records the readiness but calls no handler, which the empty journal confirms.
    loop.notifySocketActivity(kStepMs, false, false);
    EXPECT_TRUE(journal.empty());
    // Raised only after the gathering step: dispatch has to ask about pending work and closure
    // itself, at the moment it visits the listener.
    p.pending = 1;
    p.closed = true;
    EXPECT_TRUE(loop.dispatchSocketActivity());
    EXPECT_EQ(journal, (std::vector<std::string>{"p:except", "p:write", "p:pending", "p:closed"}));
    loop.removeSocketListener(&p);
}

TEST_F(SocketLoopTest, ListenerWithoutSocketIsReadyAtOnce) {
    // With -1 there is no descriptor to poll, so the kinds of readiness the listener wants count
    // as given.
    Probe p("p", -1, &journal);
    loop.addSocketListener(&p);
    const int64_t t0 = os_monotonic_ms();
    loop.notifySocketActivity(60000, true, false);
    // Far below the 60000 ms asked for, yet with plenty of slack for a slow machine.
    EXPECT_LT(os_monotonic_ms() - t0, 10000);
    EXPECT_EQ(journal, (std::vector<std::string>{"p:read"}));
    loop.removeSocketListener(&p);
}

TEST_F(SocketLoopTest, ListenerRemovingItselfGetsNoFurtherHandlers) {
    Probe a("a", -1, &journal), b("b", -1, &journal), c("c", -1, &journal);
    loop.addSocketListener(&a);
    loop.addSocketListener(&b);
    loop.addSocketListener(&c);
    // A forced step without dispatch flags all three as readable.
    loop.setForcePoll(true);
    loop.notifySocketActivity(0, false, false);
    ASSERT_TRUE(journal.empty());
    // Gives a further work after its read, so the missing a:pending and a:closed prove that the
    // loop stops with a listener once it is removed, even in the middle of its own handlers.
    a.pending = 1;
    a.closed = true;
    // The read flag of b is already set when it is removed, so the walk must skip it. c sits
    // behind both removed entries and must still be reached.
    a.onRead = [&] {
        loop.removeSocketListener(&a);
        loop.removeSocketListener(&b);
    };
    EXPECT_TRUE(loop.dispatchSocketActivity());
    EXPECT_EQ(journal, (std::vector<std::string>{"a:read", "c:read"}));
    // The holes are compacted once the walk has ended.
    EXPECT_EQ(loop.listenerCount(), 1);
    loop.removeSocketListener(&c);
    EXPECT_EQ(loop.listenerCount(), 0);
}

TEST_F(SocketLoopTest, ListenerAddedDuringDispatchIsVisitedLaterInTheSameWalk) {
    Probe a("a", -1, &journal), late("late", -1, &journal);
    // late was not registered when readiness was gathered, so it can only be served through
    // something asked at the visit itself, which is its pending work.
    late.read = false;
    late.pending = 1;
    a.onRead = [&] { loop.addSocketListener(&late); };
    loop.addSocketListener(&a);
    loop.notifySocketActivity(kStepMs, true, false);
    EXPECT_EQ(journal, (std::vector<std::string>{"a:read", "late:pending"}));
    loop.removeSocketListener(&a);
    loop.removeSocketListener(&late);
}

TEST_F(SocketLoopTest, AddingAListenerTwiceKeepsOneEntry) {
    Probe a("a", -1, &journal), b("b", -1, &journal);
    loop.addSocketListener(&a);
    loop.addSocketListener(&b);
    loop.addSocketListener(&a);
    EXPECT_EQ(loop.listenerCount(), 2);
    loop.notifySocketActivity(kStepMs, true, false);
    // Only the number of events is checked, which leaves open the position a listener has after
    // being added again.
    EXPECT_EQ(journal.size(), 2u);
    loop.removeSocketListener(&a);
    loop.removeSocketListener(&b);
}

TEST_F(SocketLoopTest, StepWithoutDispatchPollsOnlyWhenItMayWaitOrIsForced) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    Probe p("p", pair.server, &journal);
    loop.addSocketListener(&p);
    // No wait, no dispatch and no forced poll: the listener is not even asked what it wants.
    loop.notifySocketActivity(0, false, false);
    EXPECT_EQ(p.wishQueries, 0);
    loop.setForcePoll(true);
    EXPECT_TRUE(loop.forcePoll());
    loop.notifySocketActivity(0, false, false);
    EXPECT_EQ(p.wishQueries, 1);
    // Readiness found without dispatch waits for the next dispatching step.
    ASSERT_EQ(os_send(pair.client, "x", 1), 1);
    // The forced poll is still on, so each step looks at the socket. At most 20 * 100 ms pass
    // before the expectation below fails.
    for (int i = 0; i < 20 && !loop.hasSocketActivity(); ++i) loop.notifySocketActivity(100, false, false);
    EXPECT_TRUE(loop.hasSocketActivity());
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(loop.dispatchSocketActivity());
    EXPECT_EQ(journal, (std::vector<std::string>{"p:read"}));
    // The first dispatch used up the recorded readiness, so a second one without a new step finds
    // nothing.
    EXPECT_FALSE(loop.dispatchSocketActivity());
    loop.removeSocketListener(&p);
}

TEST_F(SocketLoopTest, WaitEndsAtTheNextTimerThatMayFire) {
    ManualClock clock;
    // Leaves the question of nested firing to the default of TimerListener. The step below passes
    // true as its last argument, so the wait is shortened only if that default lets the timer fire
    // in nested steps.
    struct Nop : TimerListener {
        void handleTimeElapsed(int) override {}
    } soon;
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    Probe idle("idle", pair.server, &journal);
    loop.addSocketListener(&idle);
    loop.addTimer(&soon, 20);
    const int64_t t0 = os_monotonic_ms();
    // The socket stays silent, so only the timer 20 ms ahead can end this wait early.
    loop.notifySocketActivity(60000, true, true);
    EXPECT_LT(os_monotonic_ms() - t0, 10000);
    EXPECT_TRUE(journal.empty());
    loop.removeTimer(&soon);
    loop.removeSocketListener(&idle);
}

TEST_F(SocketLoopTest, EverySocketIsServedBeyondSixtyFour) {
    constexpr int kCount = 100;
    // Pairs and probes live on the heap because the loop keeps the address of each probe while
    // these vectors grow and move their elements.
    std::vector<std::unique_ptr<LoopbackPair>> pairs;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < kCount; ++i) {
        pairs.push_back(std::make_unique<LoopbackPair>());
        ASSERT_TRUE(pairs.back()->ok());
        probes.push_back(std::make_unique<Probe>(std::to_string(i), pairs.back()->server, &journal));
        loop.addSocketListener(probes.back().get());
        ASSERT_EQ(os_send(pairs.back()->client, "x", 1), 1);
    }
    // The hundred sockets need not all be served by one step, so steps are repeated until the
    // journal is full.
    ASSERT_TRUE(stepUntil([&] { return journal.size() >= kCount; }));
    // The loop above stops at 100 or more entries; exactly 100 shows that no extra event was
    // delivered along the way.
    EXPECT_EQ(journal.size(), static_cast<size_t>(kCount));
    for (auto& p : probes) loop.removeSocketListener(p.get());
}

// A pipe standing in for a waitable object.
class PipeObject : public ObjectListener {
public:
    explicit PipeObject(int fd) : ObjectListener(fd) {}
    bool wantsWait() override { return true; }
    ut_handle_t getHandle() override { return handle; }
    // Takes the one byte out of the pipe, since the handle would otherwise stay readable and be
    // reported again by later waits.
    void signaled() override {
        ++signals;
        char c;
        os_read(handle, &c, 1);
    }
    int signals = 0;
};

TEST_F(SocketLoopTest, SignalledObjectIsDispatchedByTheNextStep) {
    int fds[2];
    ASSERT_EQ(os_pipe(fds), 0);
    PipeObject obj(fds[0]);
    loop.addObjectListener(&obj);
    ASSERT_EQ(os_write(fds[1], "s", 1), 1);
    loop.notifySocketActivity(kStepMs, true, false);
    EXPECT_EQ(obj.signals, 0);  // recorded by the wait
    // Needs no wait of its own: the signal recorded by the previous step is delivered here.
    loop.notifySocketActivity(0, true, false);
    EXPECT_EQ(obj.signals, 1);
    EXPECT_TRUE(loop.removeObjectListener(&obj));
    // The return value tells whether the object was registered, so a second removal answers false.
    EXPECT_FALSE(loop.removeObjectListener(&obj));
    // The pipe is closed only after the loop has stopped watching its read end.
    os_close(fds[0]);
    os_close(fds[1]);
}

// An idler that counts its runs and may act from inside them.
class CountingIdler final : public Idler {
public:
    explicit CountingIdler(bool nested) : nested_(nested) {}
    void idle(IdleNotifier*) override {
        ++runs;
        if (action) action();
    }
    // The fixed answer decides whether the idler takes part in notifyIdle(true).
    bool runDuringNestedWait() override { return nested_; }
    int runs = 0;
    std::function<void()> action;

private:
    bool nested_;
};

TEST_F(SocketLoopTest, IdlersRunOncePerStepAndNestedOnlyWhenAllowed) {
    // The action takes out removed and puts in added, so one step covers both kinds of change to
    // the list it is working through.
    CountingIdler plain(false), nestedOk(true), removed(true), added(true);
    loop.addIdler(&plain);
    loop.addIdler(&nestedOk);
    loop.addIdler(&removed);
    plain.action = [&] {
        loop.removeIdler(&removed);
        loop.addIdler(&added);
    };
    // Both idlers do the same, so the second one to run removes an idler that is gone and adds one
    // that is present. Neither may change the list again.
    nestedOk.action = plain.action;
    loop.notifyIdle(false);
    EXPECT_EQ(plain.runs, 1);
    EXPECT_EQ(nestedOk.runs, 1);
    EXPECT_EQ(added.runs, 0);    // added during the step: runs from the next
    EXPECT_LE(removed.runs, 1);  // runs only if visited before its removal
    const int removedRuns = removed.runs;
    // In the nested step plain stays at 1 because it declines, nestedOk goes from 1 to 2, and
    // added has its first run.
    loop.notifyIdle(true);
    EXPECT_EQ(plain.runs, 1);
    EXPECT_EQ(nestedOk.runs, 2);
    EXPECT_EQ(added.runs, 1);
    EXPECT_EQ(removed.runs, removedRuns);
    // Idlers count as listeners too: plain, nestedOk and added are left.
    EXPECT_EQ(loop.listenerCount(), 3);
}

// A step runs every idler once however many there are, also past the
// step's own small list of them.
TEST_F(SocketLoopTest, EveryIdlerRunsOnceBeyondSixteen) {
    // Just below sixteen, exactly sixteen and well above it.
    for (size_t count : {size_t{15}, size_t{16}, size_t{40}}) {
        SCOPED_TRACE(count);
        std::vector<std::unique_ptr<CountingIdler>> idlers;
        for (size_t i = 0; i < count; ++i) {
            idlers.push_back(std::make_unique<CountingIdler>(false));
            loop.addIdler(idlers.back().get());
        }
        loop.notifyIdle(false);
        for (const auto& idler : idlers) EXPECT_EQ(idler->runs, 1);
        // The idlers die with this round, while the loop goes on to the next one and must not keep
        // their addresses.
        for (const auto& idler : idlers) loop.removeIdler(idler.get());
    }
}

// Two idlers that each remove (and may delete) the other: whichever the
// step visits first runs, and the one it took out does not.
TEST_F(SocketLoopTest, AnIdlerRemovedByAnEarlierOneInTheSameStepDoesNotRun) {
    for (bool deletes : {false, true}) {
        SCOPED_TRACE(deletes);
        int runs = 0;
        auto* first = new CountingIdler(false);
        auto* second = new CountingIdler(false);
        // Takes the pointer variable by reference, so the action reads it when it runs, and a
        // deletion shows as null in first or second below.
        const auto takes_out = [&](CountingIdler*& other) {
            return [&] {
                ++runs;
                loop.removeIdler(other);
                if (deletes) {
                    delete other;
                    other = nullptr;
                }
            };
        };
        first->action = takes_out(second);
        second->action = takes_out(first);
        loop.addIdler(first);
        loop.addIdler(second);
        loop.notifyIdle(false);
        EXPECT_EQ(runs, 1);
        // The idler that ran is still registered; the other was taken out by it.
        EXPECT_EQ(loop.listenerCount(), 1);
        // When deletes is set one pointer is null by now: removeIdler must put up with it, and
        // deleting null does nothing. Otherwise one of the two has already been removed, and the
        // second removal must be harmless.
        for (CountingIdler* left : {first, second}) {
            loop.removeIdler(left);
            delete left;
        }
    }
}

// A listener whose work falls due while the step gathers the sockets (a
// transport holding back delayed packets) ends the wait at once: its work
// is done in this step, not after the whole wait.
TEST_F(SocketLoopTest, WorkThatFallsDueWhileTheStepGathersEndsTheWait) {
    struct DueLater : Probe {
        using Probe::Probe;
        // Not yet when the step first looks, due from then on.
        bool hasPendingWork() override { return ++asks > 1 && pending > 0; }
        int asks = 0;
    };
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    DueLater p("p", pair.server, &journal);
    p.pending = 1;
    loop.addSocketListener(&p);
    const int64_t t0 = os_monotonic_ms();
    // Nothing is sent, so only a second look at pending work after the gathering can end this wait
    // early.
    loop.notifySocketActivity(30000, true, false);
    EXPECT_LT(os_monotonic_ms() - t0, 10000);
    EXPECT_EQ(journal, (std::vector<std::string>{"p:pending"}));
    loop.removeSocketListener(&p);
}

TEST_F(SocketLoopTest, NestedWaitInsideAHandlerDeliversOtherSocketsOnly) {
    LoopbackPair first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    Probe outer("outer", first.server, &journal), inner("inner", second.server, &journal);
    loop.addSocketListener(&outer);
    loop.addSocketListener(&inner);
    // The journal already holds outer:read when this runs, so the nested steps go on until inner
    // adds the second entry.
    outer.onRead = [&] {
        // A blocking wait for the second socket, driven from this callback.
        ASSERT_EQ(os_send(second.client, "y", 1), 1);
        for (int i = 0; i < 20 && journal.size() < 2; ++i) loop.notifySocketActivity(kStepMs, true, true);
    };
    ASSERT_EQ(os_send(first.client, "x", 1), 1);
    ASSERT_TRUE(stepUntil([&] { return journal.size() >= 2; }));
    EXPECT_EQ(journal, (std::vector<std::string>{"outer:read", "inner:read"}));
    // Nothing is delivered twice.
    loop.notifySocketActivity(0, true, false);
    EXPECT_EQ(journal.size(), 2u);
    loop.removeSocketListener(&outer);
    loop.removeSocketListener(&inner);
}

}  // namespace
