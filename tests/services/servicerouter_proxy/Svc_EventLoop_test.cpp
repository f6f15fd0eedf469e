/*
 * Drives an event loop through its exit votes, sleep time sources, actions and destruction, using
 * small subclasses whose answers are plain fields set by each test. Callbacks passed as free
 * functions have no object to hold state, so they work through the globals g_function_answer and
 * g_calls. A test must set or clear these before use, since they outlive it.
 */
#include "services/servicerouter_proxy/Svc_EventLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Vote : ExitCondition {
    Vote(bool ready_, bool now_, bool global = false) : ExitCondition(global), ready(ready_), now(now_) {}
    bool readyToExit() override { return ready; }
    bool mustExitNow() override { return now; }
    bool ready;
    bool now;
};

bool g_function_answer = true;
bool answer() { return g_function_answer; }

TEST(SvcEventLoop, ExitVotes) {
    // The loop exits when all votes are ready, or at once when one must exit now: {false,false}
    // with {false,true} exits though neither is ready. An exit function counts as one more ready
    // vote, so its true cannot outweigh an unready condition. No votes at all means exit.
    const struct {
        int line;
        std::vector<std::pair<bool, bool>> votes;  // ready, must exit now
        bool withFunction;
        bool functionAnswer;
        bool exits;
    } cases[] = {
        {__LINE__, {}, false, false, true},
        {__LINE__, {{true, false}, {true, false}}, false, false, true},
        {__LINE__, {{false, false}, {true, false}}, false, false, false},
        {__LINE__, {{false, false}, {false, true}}, false, false, true},
        {__LINE__, {{true, false}}, true, false, false},
        {__LINE__, {{true, false}}, true, true, true},
        {__LINE__, {{false, false}}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Svc_EventLoop loop;
        // The loop is given raw addresses, so each Vote sits on the heap: growing the vector moves
        // the pointers, not the votes.
        std::vector<std::unique_ptr<Vote>> votes;
        for (auto [ready, now] : c.votes) {
            votes.push_back(std::make_unique<Vote>(ready, now));
            loop.addExitCondition(votes.back().get());
        }
        g_function_answer = c.functionAnswer;
        if (c.withFunction) loop.addExitFunction(answer);
        EXPECT_EQ(loop.shouldExit(), c.exits);
    }
}

TEST(SvcEventLoop, SeesTheConditionsRegisteredBeforeIt) {
    Vote before(false, false, true);
    Svc_EventLoop loop;
    // Demands an immediate exit, so the false below proves that the loop did not pick it up.
    Vote after(true, true, true);
    EXPECT_FALSE(loop.shouldExit());
    EXPECT_TRUE(loop.removeExitCondition(&before));
    EXPECT_TRUE(loop.shouldExit());
}

struct Sleep : SleepTime {
    Sleep(int32_t ms_, bool isDefault) : SleepTime(isDefault), ms(ms_) {}
    int32_t milliseconds() override { return ms; }
    int32_t ms;
};

int32_t seven() { return 7; }

TEST(SvcEventLoop, SleepTimeSources) {
    Svc_EventLoop loop;
    EXPECT_EQ(loop.getSleepTime(), 1000);
    {
        // Precedence shows as each source is added: the loop's own object (5) beats the function
        // (7), which beats the default (30), which beats the built-in 1000.
        Sleep byDefault(30, true);
        EXPECT_EQ(loop.getSleepTime(), 30);
        loop.setSleepFunction(seven);
        EXPECT_EQ(loop.getSleepTime(), 7);
        Sleep own(5, false);
        loop.setSleepTime(&own);
        EXPECT_EQ(loop.getSleepTime(), 5);
        // Cleared while own is still alive, as the loop outlives this block.
        loop.setSleepTime(nullptr);
        loop.setSleepFunction(nullptr);
    }
    // The default went with its object.
    EXPECT_EQ(loop.getSleepTime(), 1000);
}

std::vector<std::string> g_calls;

struct Action : LoopAction {
    Action(std::string name_, bool global = false) : LoopAction(global), name(std::move(name_)) {}
    void act() override {
        g_calls.push_back(name);
        if (onAct) onAct();
    }
    std::string name;
    std::function<void()> onAct;
};

void function_action() { g_calls.push_back("function"); }
void destroyed() { g_calls.push_back("destroyed"); }

TEST(SvcEventLoop, ActionsRunOnACopyOfTheirLists) {
    g_calls.clear();
    Svc_EventLoop loop;
    loop.setSleepFunction([] { return int32_t{0}; });
    Action first("first");
    Action later("later");
    // Runs without addLoopAction, after the loop's own actions, even though it is built later than
    // the loop.
    Action global("global", true);
    // Adds to the list during the pass, so later first runs in the second iterate.
    first.onAct = [&] { loop.addLoopAction(&later); };
    loop.addLoopAction(&first);
    loop.addLoopFunction(function_action);
    EXPECT_TRUE(loop.iterate());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "function", "global"}));
    g_calls.clear();
    // Otherwise the second pass would add later again.
    first.onAct = nullptr;
    EXPECT_TRUE(loop.removeLoopFunction(function_action));
    EXPECT_FALSE(loop.removeLoopFunction(function_action));
    loop.iterate();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "later", "global"}));
    Action stranger("stranger");
    EXPECT_FALSE(loop.removeLoopAction(&stranger));
}

TEST(SvcEventLoop, DestructionTellsItsListeners) {
    g_calls.clear();
    // Declared outside the loop's block because it is called while the loop is being destroyed.
    struct Listener : Svc_DestroyListener {
        void loopDestroyed() override { g_calls.push_back("listener"); }
    } listener;
    {
        Svc_EventLoop loop;
        loop.addDestroyListener(&listener);
        loop.addDestroyFunction(destroyed);
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"listener", "destroyed"}));
}

}  // namespace
