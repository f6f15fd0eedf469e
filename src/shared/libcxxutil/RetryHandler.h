// Retry handlers: the policy objects that bound a blocking wait.
//
// Code that must wait for something (a reply, a connection) asks its
// handler before every further wait step whether it may go on (retryOp)
// and lets the handler perform one step (waitStep) in between:
//
//     install conditions; start();
//     while (!arrived && !failed && handler.retryOp()) { handler.waitStep(); check; }
//     end(); remove conditions.
//
// The base class supplies the time limit, a process-wide time to die and
// the RetryConditions, each of which can veto further waiting (the one
// installed last is asked first). Subclasses supply the wait step;
// IdleNotifierRetryHandler's runs one nested event-loop step. The reason
// a wait stops goes to the log channel "retryOp"; the caller reports its
// own failure. Main thread only.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

class IdleNotifier;

class RetryCondition {
public:
    virtual ~RetryCondition() = default;
    // False stops the wait.
    virtual bool mayRetry() = 0;
};

class RetryHandler {
public:
    // The limit when a caller asks for the default: 15000 ms.
    static constexpr int32_t kDefaultLimitMs = 15000;

    // No time limit.
    RetryHandler();
    // limit -1: the default; 1..1000000: that many times the default;
    // above 1000000: limit - 1000000 ms. Anything else means no limit.
    explicit RetryHandler(int limit);
    // Deletes the owned conditions; warns about others still installed.
    virtual ~RetryHandler();
    RetryHandler(const RetryHandler&) = delete;
    RetryHandler& operator=(const RetryHandler&) = delete;

    virtual void start();
    virtual bool retryOp();
    virtual void end() {}
    virtual void restart();
    virtual void waitStep() = 0;
    virtual bool extraCheck() { return false; }

    // Not owned; false (with a warning) when already installed.
    bool installCondition(RetryCondition* condition);
    // Removes every occurrence; true when there was one.
    bool removeCondition(RetryCondition* condition);
    // Installed and deleted with the handler.
    bool installOwnedCondition(RetryCondition* condition);

    int getLimit() const { return limit; }
    void setLimit(int ms) { limit = ms; }

    // Process-wide deadline in seconds from the moment it is set; -1 never.
    static bool isTimeToDie();
    static void setTimeToDie(int seconds);

protected:
    int32_t limit = -1;  // ms; -1 no limit
    int32_t start_ = -1; // tick of the last start or restart
    std::vector<RetryCondition*> conditions;  // the latest installed first
    std::vector<RetryCondition*> owned;
};

class IdleNotifierRetryHandler : public RetryHandler {
public:
    IdleNotifierRetryHandler(int stepMs, IdleNotifier* notifier);
    IdleNotifierRetryHandler(int limit, int stepMs, IdleNotifier* notifier);

    // One step on each notifier in address order (idlers, the timers that
    // may fire nested, then a dispatching socket wait of at most step ms);
    // with no notifier it sleeps step ms.
    void waitStep() override;
    bool extraCheck() override { return false; }

    void setStep(int ms) { step = ms; }
    void addNotifier(IdleNotifier* notifier);
    bool removeNotifier(IdleNotifier* notifier);

private:
    int32_t step;
    std::set<IdleNotifier*> notifiers;
};
