/*
 * Decides whether an operation may be tried again and provides the wait between attempts. retryOp
 * asks the installed conditions first, then checks the process-wide deadline kept in two globals
 * here, and last the handler's own limit, measured from the latest start or restart. In the
 * notifier variant, waitStep steps event loops so that their callbacks keep running while the
 * caller waits. Conditions and notifiers are walked through a stack or heap copy, because
 * callbacks may change the containers.
 */
#include "shared/libcxxutil/RetryHandler.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "shared/genout.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/os/os_poll.h"

namespace {

// Shared by every handler in the process; -1 means no deadline.
int32_t g_timeToDie = -1;  // seconds
int32_t g_timeToDieSet = 0;  // tick when it was set

// Maps the constructor argument to milliseconds: 3 gives three default limits, 1000250 gives 250
// ms. Note the two meanings of -1: as argument it selects the default limit, as result it means no
// limit, which is what 0 and values below -1 give.
int32_t limit_from_argument(int argument) {
    if (argument == -1) return RetryHandler::kDefaultLimitMs;
    if (argument >= 1 && argument <= 1000000) {
        // Beyond 143165 the product leaves the 32-bit range: cap it.
        const int64_t ms = static_cast<int64_t>(argument) * RetryHandler::kDefaultLimitMs;
        return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
    }
    if (argument > 1000000) return argument - 1000000;
    return -1;
}

// A copy of a handler's list for a walk whose callbacks may change the
// list. A handler has a few entries and waits run a step every few
// microseconds, so the copy lives on the stack unless the list is long.
template <typename T>
class Snapshot {
public:
    template <typename Container>
    explicit Snapshot(const Container& from) : size_(from.size()) {
        if (size_ > kLocal) {
            heap_.assign(from.begin(), from.end());
        } else {
            std::copy(from.begin(), from.end(), local_);
        }
    }
    // Must use the same test as the constructor, since only one of the two stores was filled.
    const T* begin() const { return size_ > kLocal ? heap_.data() : local_; }
    const T* end() const { return begin() + size_; }

private:
    static constexpr size_t kLocal = 8;
    T local_[kLocal];
    std::vector<T> heap_;
    size_t size_;
};

// The deadline passes only when more than the given time has gone by: with 5 seconds, 5000 ms is
// still in time and 5001 is not. The product is 64-bit because seconds times 1000 can exceed 32
// bits.
bool time_to_die_passed(int32_t now) {
    return g_timeToDie != -1 &&
           static_cast<int64_t>(ut_tick_diff(now, g_timeToDieSet)) > static_cast<int64_t>(g_timeToDie) * 1000;
}

}  // namespace

RetryHandler::RetryHandler() = default;

RetryHandler::RetryHandler(int argument) : limit(limit_from_argument(argument)) {}

RetryHandler::~RetryHandler() {
    for (RetryCondition* c : owned) {
        // Taken out before the delete, so that conditions never holds a freed pointer. What is
        // left afterwards belongs to others and is only reported.
        removeCondition(c);
        delete c;
    }
    owned.clear();
    if (!conditions.empty()) {
        gen_warning("Deleting RetryHandler, but it still has %d RetryConditions installed on it.\n",
                    static_cast<int>(conditions.size()));
    }
}

void RetryHandler::start() {
    // Without a limit retryOp never reads start_, so the clock call is skipped.
    if (limit != -1) start_ = ut_tick_ms();
}

void RetryHandler::restart() {
    if (limit != -1) start_ = ut_tick_ms();
}

bool RetryHandler::retryOp() {
    // Copied, because a condition may install or remove conditions.
    const Snapshot<RetryCondition*> asked(conditions);
    // A condition removed by an earlier one is still asked in this walk, so it must stay alive
    // until the walk ends.
    for (RetryCondition* c : asked) {
        if (!c->mayRetry()) {
            ut_log_string("retryOp", "bool RetryHandler::retryOp(): Retry condition blocked further attempts");
            return false;
        }
    }
    // A handler without a limit skips the process-wide deadline too; isTimeToDie tests that
    // deadline separately.
    if (limit == -1) return true;
    const int32_t now = ut_tick_ms();
    if (time_to_die_passed(now)) {
        ut_log_string("retryOp", "bool RetryHandler::retryOp(): Time to die limit exceeded");
        return false;
    }
    // With a limit of 250, a retry is allowed at 249 ms and refused at 250.
    if (ut_tick_diff(now, start_) < limit) return true;
    ut_log_string("retryOp", "bool RetryHandler::retryOp(): Time limit exceeded");
    return false;
}

bool RetryHandler::installCondition(RetryCondition* condition) {
    if (std::find(conditions.begin(), conditions.end(), condition) != conditions.end()) {
        gen_warning("Attempting to install a RetryCondition that is already installed.\n");
        return false;
    }
    // Inserted at the front, so the newest condition is asked first and can refuse before older
    // ones run.
    conditions.insert(conditions.begin(), condition);
    return true;
}

// Leaves the owned list alone: an owned condition removed here is no longer asked, but the
// destructor still deletes it.
bool RetryHandler::removeCondition(RetryCondition* condition) {
    const auto n = std::count(conditions.begin(), conditions.end(), condition);
    for (auto i = n; i > 1; --i) {
        gen_warning("The same RetryCondition is installed multiple times in a RetryHandler.\n");
    }
    std::erase(conditions, condition);
    return n > 0;
}

bool RetryHandler::installOwnedCondition(RetryCondition* condition) {
    // On this failure the handler has not taken ownership through this call.
    if (!installCondition(condition)) return false;
    if (std::find(owned.begin(), owned.end(), condition) != owned.end()) {
        gen_warning("Attempting to install a RetryCondition that is already installed into the owned list.\n");
        return false;
    }
    owned.push_back(condition);
    return true;
}

bool RetryHandler::isTimeToDie() {
    if (!time_to_die_passed(ut_tick_ms())) return false;
    ut_log_string("retryOp", "static bool RetryHandler::isTimeToDie(): Time limit expired");
    return true;
}

void RetryHandler::setTimeToDie(int seconds) {
    // Each call restarts the count from now; -1 turns the deadline off.
    g_timeToDie = seconds;
    g_timeToDieSet = ut_tick_ms();
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int stepMs, IdleNotifier* notifier) : step(stepMs) {
    if (notifier) notifiers.insert(notifier);
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int limit_, int stepMs, IdleNotifier* notifier)
    : RetryHandler(limit_), step(stepMs) {
    if (notifier) notifiers.insert(notifier);
}

void IdleNotifierRetryHandler::waitStep() {
    // With no loop to step, the wait is a plain sleep.
    if (notifiers.empty()) {
        os_sleep_ms(step);
        return;
    }
    // Copied: a step may add or remove notifiers of this handler.
    const Snapshot<IdleNotifier*> each(notifiers);
    for (IdleNotifier* n : each) {
        n->notifyIdle(false);
        n->notifyTimers(true);
        // The wait comes after idlers and due timers have run. Each notifier may wait up to step,
        // so three notifiers with a step of 20 can take 60 ms plus callback time. Timers are
        // stepped as nested, so an AlarmHandler does not fire from here.
        n->notifySocketActivity(step, true, true);
    }
}

void IdleNotifierRetryHandler::addNotifier(IdleNotifier* notifier) { notifiers.insert(notifier); }

bool IdleNotifierRetryHandler::removeNotifier(IdleNotifier* notifier) { return notifiers.erase(notifier) != 0; }
