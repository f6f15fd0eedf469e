// The server framework's side of the run control: what it reports to the
// run control that is registered, what it takes from its answers, and that
// it goes on without one.
#include "dbserv/dbcore/run_control_observer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "fake_ports.h"

namespace {

// Journals every call as one line and answers as told.
class RecordingRunControl : public run_control_observer {
public:
    // One entry per call in the order the calls came, so a test compares the whole vector and
    // catches extra, missing and reordered calls alike.
    std::vector<std::string> calls;
    // Shared by the server, cpu and thread item methods, so one assignment makes all three refuse.
    dberr items_answer = dberr_none;
    dberr action_answer = dberr_none;
    // What new_groups hands out: the framework only keeps and returns it.
    int group_token = 0;

    void core_status_changed(dbcpu* core, bool initialising) override {
        calls.push_back("status " + std::to_string(core->core_number) + (initialising ? " initialising" : ""));
    }
    void core_statuses_settled() override { calls.push_back("settled"); }
    // Journals the thread's number, not the core's: the core with number 1 shows up as "exec_break
    // 2".
    void exec_break_stored(const TCS_ID& thread) override {
        calls.push_back("exec_break " + std::to_string(thread.getNumber()));
    }
    // The question is journalled whatever the answer, so a test can tell a core that was asked
    // about and refreshed from one that was never asked about.
    bool stands_apart_from_reset(dbcpu& core) override {
        calls.push_back("stands apart " + std::to_string(core.core_number));
        return apart.count(core.core_number) != 0;
    }
    std::set<int32_t> apart;  // core numbers a reset of another leaves alone
    dberr add_server_items(dbserv&, TCS_ENTITY*) override {
        calls.push_back("server items");
        return items_answer;
    }
    dberr add_cpu_items(dbserv&, dbcpu* core, TCS_ENTITY*) override {
        calls.push_back("cpu items " + std::to_string(core->core_number));
        return items_answer;
    }
    dberr add_thread_items(dbcpu& core, TCS_ENTITY*) override {
        calls.push_back("thread items " + std::to_string(core.core_number));
        return items_answer;
    }
    rc_group_list* new_groups() override {
        calls.push_back("new_groups");
        return token();
    }
    // The registry is checked by address alone. A foreign pointer gives a different line, which
    // then fails the test's comparison of the journal.
    void free_groups(rc_group_list* groups) override {
        calls.push_back(groups == token() ? "free_groups" : "free_groups of another registry");
    }
    // The action is ignored, which is why tests may pass a null one.
    dberr apply_trigger_action(dbserv&, rc_group_list* groups, const rc_group_action*) override {
        calls.push_back(groups == token() ? "apply" : "apply to another registry");
        return action_answer;
    }
    dberr apply_trigger_action_to_group(dbserv&, rc_group_list* groups, const rc_group_action*,
                                        uint32_t index) override {
        calls.push_back(std::string(groups == token() ? "apply to group " : "apply to another registry's group ") +
                        std::to_string(index));
        return action_answer;
    }

    // The address of group_token serves as an identity only. No rc_group_list lives there, so
    // nothing may read or write through the pointer.
    rc_group_list* token() { return reinterpret_cast<rc_group_list*>(&group_token); }
};

// Puts a recording run control in place of the registered one for the length of a test. The
// previous one is saved in the initialiser list, before the constructor body replaces it.
class RunControlObserverTest : public ::testing::Test {
protected:
    RunControlObserverTest() : registered_(dbserv_run_control()) { dbserv_set_run_control(&run_control); }
    // The order matters. The global must not outlive the server it points to, and the server has
    // to go while the recorder is still registered, because deleting a server with a group
    // registry calls free_groups. Only then does the earlier run control return.
    ~RunControlObserverTest() override {
        if (g_dbserv == server) g_dbserv = nullptr;
        delete server;
        dbserv_set_run_control(registered_);
    }

    // A failed ASSERT leaves only this helper: the remaining cores are not added and the test
    // counts as failed, but its body goes on.
    void addCores(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            uint32_t pid = 0;
            ASSERT_EQ(AddCore(server, name, &pid), dberr_none);
        }
    }
    // Walks the list from its head, so index 0 is the first core. Past the end it returns null,
    // which the tests do not check, so they must ask only for cores they added.
    dbcpu* core(uint32_t index) {
        dbcpu* c = server->core_list;
        for (uint32_t i = 0; c && i < index; ++i) c = c->next;
        return c;
    }

    // Members are built in this order and destroyed in reverse: env exists before the server is
    // made and is still there when the destructor body deletes it.
    ScopedPorts env;
    RecordingRunControl run_control;
    // A plain pointer, since one test deletes the server itself to watch the registry being freed.
    // It must then be set to null, or the destructor would delete it twice.
    FakeServer* server = new FakeServer;

private:
    run_control_observer* registered_;
};

TEST_F(RunControlObserverTest, InitialisingTheCoresReportsEachStatusAsOneBatch) {
    addCores({"a", "b", "c"});
    // The middle core is disabled to show that it is still reported: "status 1 initialising" stays
    // in the expected journal, and "settled" comes once, after the last core.
    server->core_list->next->disabled = true;
    ASSERT_EQ(server->init_cores(), dberr_none);
    EXPECT_EQ(run_control.calls, (std::vector<std::string>{"status 0 initialising", "status 1 initialising",
                                                           "status 2 initialising", "settled"}));
}

// A reset of one core refreshes the others, except those the run control
// says it leaves where they stand (an ended program, one loaded and not
// run since); the reset core itself is always refreshed.
TEST_F(RunControlObserverTest, AResetLeavesTheCoresTheRunControlSaysStandApart) {
    addCores({"a", "b", "c"});
    g_dbserv = server;
    // All three start from the same status, so one that no longer reads StatExecDone afterwards
    // must have been refreshed.
    for (uint32_t i = 0; i < 3; ++i) StoreProcessStatus(core(i)->process, StatExecDone);
    // Core 0 is listed although it is the one being reset. The journal has no "stands apart 0", so
    // its entry is never consulted and it is refreshed all the same, while core 2 keeps its
    // status.
    run_control.apart = {0, 2};
    run_control.calls.clear();
    EXPECT_EQ(core(0)->reset(0), dberr_none);
    EXPECT_EQ(run_control.calls, (std::vector<std::string>{"stands apart 1", "stands apart 2"}));
    EXPECT_NE(core(0)->process->status->status, StatExecDone);
    EXPECT_NE(core(1)->process->status->status, StatExecDone);
    EXPECT_EQ(core(2)->process->status->status, StatExecDone);
}

TEST_F(RunControlObserverTest, OnlyAnExecBreakIsHandedOnToBeClassified) {
    addCores({"a", "b"});
    dbprocess* process = core(1)->process;
    StoreProcessStatus(process, StatHalted);
    StoreProcessStatus(process, StatStepped);
    // Also shows that adding cores reports nothing by itself, as the journal has not been cleared
    // since.
    EXPECT_TRUE(run_control.calls.empty());
    StoreProcessStatus(process, StatExecBreak);
    EXPECT_EQ(run_control.calls, std::vector<std::string>{"exec_break 2"});
}

TEST_F(RunControlObserverTest, TheEntitiesRunControlItemsAndTheirRefusal) {
    addCores({"a", "b"});
    TCS_ENTITY entity(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
    // Both answers must come back unchanged from each of the three entry points. Using core 1 for
    // the cpu items and core 0 for the thread items shows that the right core is handed on.
    for (dberr answer : {dberr_none, dberr_failure}) {
        SCOPED_TRACE(dberr_name(answer));
        run_control.calls.clear();
        run_control.items_answer = answer;
        EXPECT_EQ(server->add_run_control_properties(&entity), answer);
        EXPECT_EQ(server->add_cpu_run_control_properties(core(1), &entity), answer);
        EXPECT_EQ(core(0)->frc_thread_entity_init(&entity), answer);
        EXPECT_EQ(run_control.calls, (std::vector<std::string>{"server items", "cpu items 1", "thread items 0"}));
    }
    // A refusal of the thread's items drops the Thread entity.
    g_dbserv = server;
    // items_answer still holds dberr_failure from the last round of the loop, so this build is
    // refused.
    EXPECT_EQ(BuildThreadEntity(core(0), core(0)->thread_entity_id(), TCS_ID_INVALID), nullptr);
    run_control.items_answer = dberr_none;
    TCS_ENTITY* thread = BuildThreadEntity(core(0), core(0)->thread_entity_id(), TCS_ID_INVALID);
    EXPECT_NE(thread, nullptr);
    delete thread;
}

TEST_F(RunControlObserverTest, TheGroupRegistryIsMadeOnceActedOnAndFreedThroughTheRunControl) {
    g_dbserv = server;
    EXPECT_EQ(EnsureRunControlGroups(), run_control.token());
    // The second call must return the kept registry: the journal ends up with a single
    // "new_groups", and the hooks are installed once.
    EXPECT_EQ(EnsureRunControlGroups(), run_control.token());
    EXPECT_EQ(env.fake.calls, std::vector<std::string>{"install_group_hooks"});
    run_control.action_answer = dberr_failure;
    EXPECT_EQ(server->apply_trigger_action(server->rc_groups, nullptr), dberr_failure);
    EXPECT_EQ(server->apply_trigger_action_to_group(server->rc_groups, nullptr, 2), dberr_failure);
    // Cleared before the delete so that the global never points at a destroyed server. The delete
    // itself produces the final "free_groups" line.
    g_dbserv = nullptr;
    delete server;
    server = nullptr;
    EXPECT_EQ(run_control.calls,
              (std::vector<std::string>{"new_groups", "apply", "apply to group 2", "free_groups"}));
}

TEST_F(RunControlObserverTest, WithoutRunControlTheFrameworkGoesOnWithoutItsItemsAndGroups) {
    // The recorder stays alive but unregistered, so its empty journal at the end proves that
    // nothing reached it.
    dbserv_set_run_control(nullptr);
    addCores({"a", "b"});
    ASSERT_EQ(server->init_cores(), dberr_none);
    StoreProcessStatus(core(0)->process, StatExecBreak);
    TCS_ENTITY entity(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
    // Having no run control counts as success with nothing added, unlike the group actions below,
    // which fail.
    EXPECT_EQ(server->add_run_control_properties(&entity), dberr_none);
    EXPECT_EQ(server->add_cpu_run_control_properties(core(0), &entity), dberr_none);
    EXPECT_EQ(core(0)->frc_thread_entity_init(&entity), dberr_none);
    EXPECT_EQ(entity.getItemCount(), 0u);
    g_dbserv = server;
    env.fake.calls.clear();
    EXPECT_EQ(EnsureRunControlGroups(), nullptr);
    EXPECT_TRUE(env.fake.calls.empty()) << "no group hooks without a registry";
    // Group actions are the run control's: without it they fail.
    EXPECT_EQ(server->apply_trigger_action(nullptr, nullptr), dberr_failure);
    EXPECT_EQ(server->apply_trigger_action_to_group(nullptr, nullptr, 0), dberr_failure);
    EXPECT_TRUE(run_control.calls.empty());
}

}  // namespace
