/*
 * Runs a plug-in's main loop by alternating one pass of work with a vote on whether to end. A pass
 * in iterate() calls the loop's own actions and functions, then the process-wide actions, and then
 * lets the global IdleNotifier wait for at most one sleep time. When shouldExit() agrees, run()
 * only asks the proxy to shut down; the loop itself ends once the proxy or its connection is gone.
 * The process-wide lists hold plain pointers that the plugged-in objects add and remove in their
 * constructors and destructors.
 */
#include "services/servicerouter_proxy/Svc_EventLoop.h"

#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_system.h"

namespace {

const int32_t kDefaultSleepMs = 1000;
const int32_t kShutdownRepeatMs = 30000;

// A static inside the function exists from its first use, so objects with static storage in other
// source files can register before main in whatever order they are built.
std::vector<ExitCondition*>& global_exit_conditions() {
    static std::vector<ExitCondition*> list;
    return list;
}

std::vector<LoopAction*>& global_loop_actions() {
    static std::vector<LoopAction*> list;
    return list;
}

SleepTime* g_default_sleep_time = nullptr;

template <class T>
void take_off(std::vector<T*>& list, T* value) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == value) {
            list.erase(it);
            return;
        }
    }
}

}  // namespace

ExitCondition::ExitCondition(bool registerGlobally) {
    if (registerGlobally) global_exit_conditions().push_back(this);
}

// No flag records the registration, so this searches the list in every case and does nothing when
// the object is not there. Loops that copied the list keep their pointer, so removeExitCondition
// must be called on them first.
ExitCondition::~ExitCondition() { take_off(global_exit_conditions(), this); }

LoopAction::LoopAction(bool registerGlobally) : registered_(registerGlobally) {
    if (registerGlobally) global_loop_actions().push_back(this);
}

LoopAction::~LoopAction() {
    if (registered_) take_off(global_loop_actions(), this);
}

SleepTime::SleepTime(bool isDefault) : isDefault_(isDefault) {
    // The latest default replaces an earlier one, which does not come back when the later one is
    // destroyed.
    if (isDefault) g_default_sleep_time = this;
}

SleepTime::~SleepTime() {
    // With defaults A and then B, destroying A must leave B in place, hence the comparison.
    if (isDefault_ && g_default_sleep_time == this) g_default_sleep_time = nullptr;
}

Svc_EventLoop::Svc_EventLoop() : exitConditions_(global_exit_conditions()) {}

Svc_EventLoop::~Svc_EventLoop() {
    for (Svc_DestroyListener* l : destroyListeners_) l->loopDestroyed();
    for (VoidFn f : destroyFunctions_) f();
}

bool Svc_EventLoop::run() {
    bool shutdownRequested = false;
    int32_t deadline = 0;
    for (;;) {
        // Fetched anew on each pass, because the work done in iterate() can take the global proxy
        // away.
        ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
        if (!proxy || !proxy->isConnectionAlive()) break;
        iterate();
        if (!shouldExit()) {
            // A withdrawn vote forgets the earlier request, so the next agreement asks at once
            // instead of waiting out the old deadline.
            shutdownRequested = false;
            continue;
        }
        // A request at tick 10000 sets the deadline to 40000: at 25000 there are 15000 ms left and
        // the loop just goes on, at 40000 none are left and the proxy is asked again.
        if (shutdownRequested && ut_tick_diff(deadline, ut_tick_ms()) > 0) continue;
        proxy = ServiceRouter_Proxy::global();
        if (!proxy) break;
        proxy->shutdown(nullptr);
        deadline = ut_tick_add(ut_tick_ms(), kShutdownRepeatMs);
        shutdownRequested = true;
    }
    return true;
}

bool Svc_EventLoop::shouldExit() {
    bool allReady = true;
    for (ExitCondition* c : exitConditions_) {
        // An unready condition does not stop the scan, since a later one may still force the end.
        if (c->mustExitNow()) return true;
        if (!c->readyToExit()) allReady = false;
    }
    if (!allReady) return false;
    for (BoolFn f : exitFunctions_) {
        if (!f()) return false;
    }
    return true;
}

bool Svc_EventLoop::iterate() {
    // Each list is copied before it is walked, so an action may add or remove entries without
    // upsetting the iteration. An addition runs from the next pass on, and an entry removed during
    // the walk is still called, so it must stay alive until then.
    const std::vector<LoopAction*> actions = loopActions_;
    for (LoopAction* a : actions) a->act();
    const std::vector<VoidFn> functions = loopFunctions_;
    for (VoidFn f : functions) f();
    const std::vector<LoopAction*> globalActions = global_loop_actions();
    for (LoopAction* a : globalActions) a->act();
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) {
        loop->notifyIdle(false);
        loop->notifyTimers(false);
        loop->notifySocketActivity(getSleepTime(), true, true);
    }
    return true;
}

int32_t Svc_EventLoop::getSleepTime() {
    // A SleepTime object wins over a sleep function, whichever was set last.
    if (sleepTime_) return sleepTime_->milliseconds();
    if (sleepFunction_) return sleepFunction_();
    if (g_default_sleep_time) return g_default_sleep_time->milliseconds();
    return kDefaultSleepMs;
}
