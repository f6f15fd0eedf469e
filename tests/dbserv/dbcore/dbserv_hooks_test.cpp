// Event hooks: which hooks a firing calls and with which key, removal
// during a firing, and registering a pair twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/dbcore/dbserv_hooks.h"

namespace {

// A hook gets nothing but its key, so the hooks record their calls here, in the order they run.
std::vector<std::string> g_calls;

void first(int32_t key) { g_calls.push_back("first " + std::to_string(key)); }
void second(int32_t key) { g_calls.push_back("second " + std::to_string(key)); }
// The call is recorded before the removal. The key it receives is the pid it was registered under,
// so it can be passed straight back to name the pair to remove.
void removes_itself(int32_t key) {
    g_calls.push_back("self " + std::to_string(key));
    dbserv_remove_hook(key, DBHOOK_HALTED, removes_itself);
}

class HooksTest : public ::testing::Test {
protected:
    // Hooks outlive a test, so they are removed on both sides of it: before, for what other code
    // left, and after, for the test's own.
    HooksTest() {
        dbserv_remove_all_hooks();
        g_calls.clear();
    }
    ~HooksTest() override { dbserv_remove_all_hooks(); }
};

TEST_F(HooksTest, AFiringCallsTheHooksOfItsPidAndOfEveryPidWithTheirOwnKeys) {
    dbserv_add_hook(3, DBHOOK_RUN_OR_STEP, first);
    dbserv_add_hook(0, DBHOOK_RUN_OR_STEP, second);
    dbserv_add_hook(4, DBHOOK_RUN_OR_STEP, first);
    dbserv_add_hook(3, DBHOOK_RESET, first);
    // The newest registration runs first, so the hook of pid 0 precedes the older one of pid 3.
    // Each receives the pid it was registered with, not the pid fired. The hook of pid 4 and the
    // one for another kind stay silent.
    dbserv_fire_hooks(3, DBHOOK_RUN_OR_STEP);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"second 0", "first 3"}));
    g_calls.clear();
    // Firing for pid 0 reaches the hooks of every pid, again newest first: 4, 0, 3.
    dbserv_fire_hooks(0, DBHOOK_RUN_OR_STEP);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first 4", "second 0", "first 3"}));
    g_calls.clear();
    dbserv_fire_hooks(3, 9);  // not a kind
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(HooksTest, AHookMayRemoveItselfWhileItsKindFires) {
    dbserv_add_hook(1, DBHOOK_HALTED, first);
    dbserv_add_hook(1, DBHOOK_HALTED, removes_itself);
    dbserv_add_hook(1, DBHOOK_HALTED, second);
    dbserv_fire_hooks(1, DBHOOK_HALTED);
    // The hook that removes itself sits in the middle, so the older one after it shows that the
    // walk goes on past the removed entry.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"second 1", "self 1", "first 1"}));
    g_calls.clear();
    dbserv_fire_hooks(1, DBHOOK_HALTED);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"second 1", "first 1"}));
}

TEST_F(HooksTest, APairRegisteredTwiceIsRemovedOnce) {
    dbserv_add_hook(3, DBHOOK_HALTED, first);
    dbserv_add_hook(3, DBHOOK_HALTED, first);
    dbserv_remove_hook(3, DBHOOK_HALTED, first);
    dbserv_remove_hook(5, DBHOOK_HALTED, second);  // never added
    // Pid 0 would reach an entry left under any pid, so silence here means that one removal was
    // enough for both registrations.
    dbserv_fire_hooks(0, DBHOOK_HALTED);
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
