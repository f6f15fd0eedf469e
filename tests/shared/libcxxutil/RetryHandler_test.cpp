/*
 * Checks when RetryHandler lets a caller go on trying, and how IdleNotifierRetryHandler spends the
 * time between tries. A caller marks the beginning with start, then alternates retryOp, which
 * answers whether to continue, with waitStep. retryOp may refuse because of the handler's time
 * limit, a process-wide time to die or an installed condition. The limit tests use a manual clock,
 * while the waiting tests run real notifier loops. Other tests cover who owns a condition and what
 * happens when conditions or notifiers change in the middle of a call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/RetryHandler.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"
#include "support/capture_stderr.h"
#include "socket_probe.h"
#include "support/loopback.h"
#include "ut_test_helpers.h"

namespace {

class SleepyHandler : public RetryHandler {
public:
    using RetryHandler::RetryHandler;
    // Returns at once, so time passes only where a test moves the clock and retryOp can be
    // examined alone.
    void waitStep() override {}
};

// A condition that answers a scripted value and records being asked.
class Veto : public RetryCondition {
public:
    Veto(std::string name, bool answer, std::vector<std::string>* asked)
        : name_(std::move(name)), answer_(answer), asked_(asked) {}
    bool mayRetry() override {
        // A null list is allowed for tests that do not care who was asked.
        if (asked_) asked_->push_back(name_);
        return answer_;
    }

private:
    std::string name_;
    bool answer_;
    std::vector<std::string>* asked_;
};

TEST(RetryHandlerTest, LimitArgumentsAndTheirTimeLimits) {
    struct Row {
        int line;
        int argument;
        int limitMs;
    } rows[] = {
        {__LINE__, -1, 15000},
        {__LINE__, 1, 15000},
        {__LINE__, 3, 45000},
        {__LINE__, 143165, 2147475000},
        {__LINE__, 1000000, 2147483647},  // capped at the 32-bit range
        {__LINE__, 1000001, 1},
        {__LINE__, 1000500, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ManualClock clock;
        SleepyHandler h(row.argument);
        EXPECT_EQ(h.getLimit(), row.limitMs);
        h.start();
        // One millisecond short of the limit still permits a try; reaching the limit exactly does
        // not.
        clock.advance(row.limitMs - 1);
        EXPECT_TRUE(h.retryOp());
        clock.advance(1);
        EXPECT_FALSE(h.retryOp());
        // Measures from the current tick again, so the expired handler permits tries once more.
        h.restart();
        EXPECT_TRUE(h.retryOp());
    }
}

TEST(RetryHandlerTest, NoLimitRetriesWhateverTheTime) {
    ManualClock clock;
    SleepyHandler h;
    // Without an argument there is no limit, which getLimit reports as -1.
    EXPECT_EQ(h.getLimit(), -1);
    h.start();
    clock.advance(1000000000);
    EXPECT_TRUE(h.retryOp());
}

TEST(RetryHandlerTest, ElapsedTimeIsMeasuredAcrossTheTickWrap) {
    // 296 ms before the 32-bit tick count wraps, so 396 ms later it reads 100.
    ManualClock clock(4294967000u);
    LogRecorder log;
    SleepyHandler h(1000397);  // 397 ms
    h.start();
    clock.advance(396);  // tick 100 after the wrap
    EXPECT_EQ(static_cast<uint32_t>(ut_tick_ms()), 100u);
    EXPECT_TRUE(h.retryOp());
    clock.advance(1);
    EXPECT_FALSE(h.retryOp());
    // Only the refusal is logged; the call that permitted another try left no line.
    EXPECT_EQ(log.on("retryOp"), std::vector<std::string>{"bool RetryHandler::retryOp(): Time limit exceeded"});
}

TEST(RetryHandlerTest, LastInstalledConditionIsAskedFirstAndAVetoEndsTheRound) {
    LogRecorder log;
    std::vector<std::string> asked;
    Veto first("first", true, &asked), second("second", false, &asked);
    SleepyHandler h;
    EXPECT_TRUE(h.installCondition(&first));
    EXPECT_TRUE(h.installCondition(&second));
    EXPECT_FALSE(h.retryOp());
    // second is asked first and refuses, so first is not asked at all.
    EXPECT_EQ(asked, std::vector<std::string>{"second"});
    EXPECT_EQ(log.on("retryOp"),
              std::vector<std::string>{"bool RetryHandler::retryOp(): Retry condition blocked further attempts"});
    EXPECT_TRUE(h.removeCondition(&second));
    EXPECT_FALSE(h.removeCondition(&second));
    asked.clear();
    // With the refusing condition gone, the remaining one is asked and permits the try.
    EXPECT_TRUE(h.retryOp());
    EXPECT_EQ(asked, std::vector<std::string>{"first"});
    h.removeCondition(&first);
}

TEST(RetryHandlerTest, InstallingTwiceWarnsAndKeepsOneOccurrence) {
    // Declared outside the block, so it outlives the handler it is installed on.
    Veto v("v", true, nullptr);
    CaptureStderr err;
    {
        SleepyHandler h;
        EXPECT_TRUE(h.installCondition(&v));
        EXPECT_FALSE(h.installCondition(&v));
        // Installed but not owned: it stays the caller's.
        EXPECT_FALSE(h.installOwnedCondition(&v));
        EXPECT_TRUE(h.removeCondition(&v));
        EXPECT_FALSE(h.removeCondition(&v));
    }
    // Read after the handler is gone, so anything its destructor printed is included. Both
    // installed and removed again, the condition leaves nothing to warn about.
    const std::string text = err.text();
    EXPECT_NE(text.find("Attempting to install a RetryCondition that is already installed.\n"), std::string::npos);
    EXPECT_EQ(text.find("Deleting RetryHandler"), std::string::npos);
}

TEST(RetryHandlerTest, DestructionDeletesOwnedConditionsAndWarnsAboutOthers) {
    Veto kept("kept", true, nullptr);
    CaptureStderr err;
    {
        SleepyHandler h;
        EXPECT_TRUE(h.installOwnedCondition(new Veto("owned", true, nullptr)));
    }
    EXPECT_EQ(err.text(), "");  // the owned condition is deleted quietly (ASan checks the leak)
    // A fresh capture keeps the quiet first case apart from the warning expected of the second.
    CaptureStderr err2;
    {
        SleepyHandler h;
        h.installOwnedCondition(new Veto("owned", true, nullptr));
        h.installCondition(&kept);
    }
    // Two conditions were installed, but the owned one is deleted and not counted, which leaves 1.
    EXPECT_NE(err2.text().find("Deleting RetryHandler, but it still has 1 RetryConditions installed on it.\n"),
              std::string::npos);
}

TEST(RetryHandlerTest, TimeToDieStopsLimitedWaits) {
    ManualClock clock;
    LogRecorder log;
    // Its own limit is 15000 ms, so within this test only the time to die can stop it.
    SleepyHandler h(1);
    EXPECT_FALSE(RetryHandler::isTimeToDie());
    // The value is in seconds and static, so it also binds a handler that never set it. 2000 ms
    // later it has not passed yet; 2001 ms later it has.
    RetryHandler::setTimeToDie(2);
    h.start();
    clock.advance(2000);
    EXPECT_FALSE(RetryHandler::isTimeToDie());
    EXPECT_TRUE(h.retryOp());
    clock.advance(1);
    EXPECT_TRUE(RetryHandler::isTimeToDie());
    EXPECT_FALSE(h.retryOp());
    // Lifts the limit again, because it would otherwise carry over into later tests of the same
    // process.
    RetryHandler::setTimeToDie(-1);
    EXPECT_EQ(log.on("retryOp"), (std::vector<std::string>{"static bool RetryHandler::isTimeToDie(): Time limit expired",
                                                           "bool RetryHandler::retryOp(): Time to die limit exceeded"}));
}

// A condition that, when asked, installs or removes another one.
class Meddler : public RetryCondition {
public:
    Meddler(RetryHandler* handler, RetryCondition* other, bool install, std::vector<std::string>* asked)
        : handler_(handler), other_(other), install_(install), asked_(asked) {}
    bool mayRetry() override {
        asked_->push_back("meddler");
        // Changes the handler's set of conditions while retryOp is going through it.
        if (install_) {
            handler_->installCondition(other_);
        } else {
            handler_->removeCondition(other_);
        }
        // Always permits, so the round continues to the conditions behind this one and shows
        // whether other_ is among them.
        return true;
    }

private:
    RetryHandler* handler_;
    RetryCondition* other_;
    bool install_;
    std::vector<std::string>* asked_;
};

// The conditions asked are those installed when retryOp began, however
// many there are: one installed by a condition is asked from the next
// call, one removed by a condition is still asked in this one.
TEST(RetryHandlerTest, ConditionsChangedWhileAskedCountFromTheNextCall) {
    struct Row {
        int line;
        bool install;
        int bystanders;
    } rows[] = {
        {__LINE__, true, 0},
        {__LINE__, false, 0},
        {__LINE__, true, 12},
        {__LINE__, false, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<std::string> asked;
        SleepyHandler h;
        Veto other("other", true, &asked);
        std::vector<std::unique_ptr<Veto>> bystanders;
        for (int i = 0; i < row.bystanders; ++i) {
            bystanders.push_back(std::make_unique<Veto>("bystander", true, &asked));
            h.installCondition(bystanders.back().get());
        }
        // When other is to be removed it has to be installed beforehand; when it is to be
        // installed, the meddler does so during the first call.
        if (!row.install) h.installCondition(&other);
        Meddler meddler(&h, &other, row.install, &asked);
        h.installCondition(&meddler);  // asked first

        EXPECT_TRUE(h.retryOp());
        const auto count = [&](const char* name) { return std::count(asked.begin(), asked.end(), name); };
        EXPECT_EQ(asked.front(), "meddler");
        // Installed during the call, other is not asked yet; removed during the call, it still is.
        // A condition must therefore stay alive until the retryOp that removed it has returned.
        EXPECT_EQ(count("other"), row.install ? 0 : 1);
        EXPECT_EQ(count("bystander"), row.bystanders);

        asked.clear();
        EXPECT_TRUE(h.retryOp());
        // The change now counts. The meddler repeats its action here, but installing a present
        // condition or removing an absent one alters nothing.
        EXPECT_EQ(count("other"), row.install ? 1 : 0);
        EXPECT_EQ(count("bystander"), row.bystanders);
        // The conditions are taken out while the handler still exists, as they are not owned by it
        // and its destructor would warn about them.
        h.removeCondition(&meddler);
        h.removeCondition(&other);
        for (auto& b : bystanders) h.removeCondition(b.get());
    }
}

// An idler that counts its steps and may add a notifier to the handler.
class StepCounter final : public Idler {
public:
    void idle(IdleNotifier*) override {
        ++steps;
        if (handler && joining) {
            handler->addNotifier(joining);
            // Cleared after use, so a counter adds the notifier only in its first step.
            joining = nullptr;
        }
    }
    // Allowed in nested steps as well, so the count does not depend on which kind of step the
    // handler takes.
    bool runDuringNestedWait() override { return true; }
    int steps = 0;
    IdleNotifierRetryHandler* handler = nullptr;
    IdleNotifier* joining = nullptr;
};

// A step runs once on each notifier the handler had when it began, however
// many; a notifier added during the step is stepped from the next one.
TEST(IdleNotifierRetryHandlerTest, NotifiersAddedDuringAStepJoinTheNextOne) {
    for (const int count : {1, 3, 12}) {
        SCOPED_TRACE(count);
        IdleNotifierRetryHandler h(0, nullptr);
        std::vector<std::unique_ptr<IdleNotifier>> loops;
        std::vector<std::unique_ptr<StepCounter>> counters;
        // Makes one loop more than count; the last one is held back as the late arrival.
        for (int i = 0; i <= count; ++i) {
            loops.push_back(std::make_unique<IdleNotifier>());
            counters.push_back(std::make_unique<StepCounter>());
            loops.back()->addIdler(counters.back().get());
        }
        for (int i = 0; i < count; ++i) h.addNotifier(loops[i].get());
        IdleNotifier* late = loops[count].get();
        for (int i = 0; i < count; ++i) {
            // Every counter adds the same late notifier, up to 12 times in one step. It must still
            // end up as a single entry, as its one run in the second step shows.
            counters[i]->handler = &h;
            counters[i]->joining = late;
        }

        h.waitStep();
        for (int i = 0; i < count; ++i) EXPECT_EQ(counters[i]->steps, 1) << i;
        EXPECT_EQ(counters[count]->steps, 0);
        h.waitStep();
        // The original notifiers have been through both steps, the late one only through the
        // second.
        for (int i = 0; i <= count; ++i) EXPECT_EQ(counters[i]->steps, i < count ? 2 : 1) << i;
        for (int i = 0; i < count; ++i) loops[i]->removeIdler(counters[i].get());
    }
}

TEST(IdleNotifierRetryHandlerTest, WithoutNotifiersAStepSleeps) {
    IdleNotifierRetryHandler h(30, nullptr);
    const int64_t t0 = os_monotonic_ms();
    h.waitStep();
    // Only the lower bound is checked, since a sleep may last longer than asked.
    EXPECT_GE(os_monotonic_ms() - t0, 30);
}

TEST(IdleNotifierRetryHandlerTest, WaitForAReplyUnderALimit) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    IdleNotifier loop;
    std::vector<std::string> journal;
    Probe reader("reader", pair.server, &journal);
    loop.addSocketListener(&reader);
    IdleNotifierRetryHandler h(-1, 2000, &loop);
    // Null was never added, so there is nothing to remove.
    EXPECT_FALSE(h.removeNotifier(nullptr));
    ASSERT_EQ(os_send(pair.client, "reply", 5), 5);
    h.start();
    int steps = 0;
    // The journal is looked at first, so retryOp is not consulted once the reply is in. The cap of
    // 20 steps keeps the test finite if no reply is seen.
    while (journal.empty() && h.retryOp() && steps < 20) {
        // Runs a step of the attached loop, which dispatches the reader and fills the journal.
        h.waitStep();
        ++steps;
    }
    h.end();
    EXPECT_EQ(journal, std::vector<std::string>{"reader:read"});
    EXPECT_EQ(reader.lastRead, 5);
    // The loop handed to the constructor is registered like one added later, so it can be taken
    // out the same way.
    EXPECT_TRUE(h.removeNotifier(&loop));
    loop.removeSocketListener(&reader);
}

}  // namespace
