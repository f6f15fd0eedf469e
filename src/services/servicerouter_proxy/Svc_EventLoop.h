// Svc_EventLoop: a main loop for a program that lives as a service-router
// plug-in. It runs the process-wide event loop step by step while the
// router link is alive, runs the per-iteration actions, and asks the
// global proxy to shut down once its exit conditions agree (again every
// 30 s while the router keeps the link). It ends when the router link is
// gone.
//
// ExitCondition, LoopAction and SleepTime plug into it; each may register
// itself process-wide at construction (a loop sees the exit conditions
// registered before it was made, and every process-wide loop action and
// the default sleep time at each iteration). The loop does not own what
// is added to it. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class ExitCondition {
public:
    ExitCondition() = default;
    explicit ExitCondition(bool registerGlobally);
    virtual ~ExitCondition();
    ExitCondition(const ExitCondition&) = delete;
    ExitCondition& operator=(const ExitCondition&) = delete;
    // A vote for ending the loop.
    virtual bool readyToExit() = 0;
    // Ends the loop whatever the other votes.
    virtual bool mustExitNow() = 0;
};

class LoopAction {
public:
    LoopAction() = default;
    explicit LoopAction(bool registerGlobally);
    virtual ~LoopAction();
    LoopAction(const LoopAction&) = delete;
    LoopAction& operator=(const LoopAction&) = delete;
    virtual void act() = 0;

private:
    bool registered_ = false;
};

class SleepTime {
public:
    SleepTime() = default;
    // With isDefault the object becomes the process-wide default.
    explicit SleepTime(bool isDefault);
    virtual ~SleepTime();
    SleepTime(const SleepTime&) = delete;
    SleepTime& operator=(const SleepTime&) = delete;
    virtual int32_t milliseconds() = 0;

private:
    bool isDefault_ = false;
};

// Told when the loop is destroyed.
class Svc_DestroyListener {
public:
    virtual ~Svc_DestroyListener() = default;
    virtual void loopDestroyed() = 0;
};

class Svc_EventLoop {
public:
    using BoolFn = bool (*)();
    using VoidFn = void (*)();
    using SleepFn = int32_t (*)();

    Svc_EventLoop();
    virtual ~Svc_EventLoop();
    Svc_EventLoop(const Svc_EventLoop&) = delete;
    Svc_EventLoop& operator=(const Svc_EventLoop&) = delete;

    // Until the router link is gone; answers true.
    virtual bool run();
    // True when a condition forces the end, or when every condition and
    // every exit function agrees (so also with none at all).
    virtual bool shouldExit();
    // The actions, then one step of the event loop; answers true.
    virtual bool iterate();
    // The loop's sleep time, its sleep function, the default sleep time,
    // else 1000 ms.
    virtual int32_t getSleepTime();

    // Adding appends and answers true; removing takes the first entry of
    // that value off and answers whether there was one.
    bool addExitCondition(ExitCondition* c) { return add(exitConditions_, c); }
    bool removeExitCondition(ExitCondition* c) { return remove(exitConditions_, c); }
    bool addExitFunction(BoolFn f) { return add(exitFunctions_, f); }
    bool removeExitFunction(BoolFn f) { return remove(exitFunctions_, f); }
    bool addLoopAction(LoopAction* a) { return add(loopActions_, a); }
    bool removeLoopAction(LoopAction* a) { return remove(loopActions_, a); }
    bool addLoopFunction(VoidFn f) { return add(loopFunctions_, f); }
    bool removeLoopFunction(VoidFn f) { return remove(loopFunctions_, f); }
    bool addDestroyListener(Svc_DestroyListener* l) { return add(destroyListeners_, l); }
    bool addDestroyFunction(VoidFn f) { return add(destroyFunctions_, f); }
    bool setSleepTime(SleepTime* s) {
        sleepTime_ = s;
        return true;
    }
    bool setSleepFunction(SleepFn f) {
        sleepFunction_ = f;
        return true;
    }

private:
    template <class T>
    static bool add(std::vector<T>& list, T value) {
        list.push_back(value);
        return true;
    }
    template <class T>
    static bool remove(std::vector<T>& list, T value) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == value) {
                list.erase(it);
                return true;
            }
        }
        return false;
    }

    std::vector<ExitCondition*> exitConditions_;
    std::vector<BoolFn> exitFunctions_;
    std::vector<Svc_DestroyListener*> destroyListeners_;
    std::vector<VoidFn> destroyFunctions_;
    std::vector<LoopAction*> loopActions_;
    std::vector<VoidFn> loopFunctions_;
    SleepTime* sleepTime_ = nullptr;
    SleepFn sleepFunction_ = nullptr;
};
