// The entity-change notifier on a tick clock the test moves: the levels,
// the ids and the push gate that decide what goes out and when, and a
// fresh server that announces changes instead of pushing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_system.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_server_shared.h"

namespace {

// ---- The entity-change notifier, on a tick clock the test moves ----

uint32_t g_tick = 0;
uint32_t manualTick() { return g_tick; }

// Ids A, B, C... are the Group ids 1, 2, 3...
TCS_ID idOf(char name) { return TCS_ID(static_cast<uint32_t>(name - 'A' + 1), TCS_ENTITY_TYPE_GROUP, 0, false); }
std::string namesOf(const std::vector<TCS_ID>& ids) {
    std::string names;
    for (const TCS_ID& id : ids) names += static_cast<char>('A' + id.getNumber() - 1);
    return names;
}

std::vector<std::string> g_notices;  // "<tick>:<ids>" or "<tick>:push <ids>"
int g_gate_refusals = 0;

// In push mode the notifier builds the entities through the link's own
// handler: it records what it was asked for and builds nothing.
class NotifiedLink : public TCS_HostLink {
public:
    NotifiedLink() : TCS_HostLink("localhost", 1) {}
    void msg_GetTargetInformation(TCS_ENTITY_ARRAY&, TCS_ID_ARRAY ids, uint32_t*, uint8_t*,
                                  TCS_ENTITY_ARRAY*) override {
        g_notices.push_back(std::to_string(g_tick) + ":push " +
                            namesOf(std::vector<TCS_ID>(ids.data, ids.data + ids.count)));
    }
};

class Notifier : public ::testing::Test {
public:
    void SetUp() override {
        saved = ut_tick_hook;
        ut_tick_hook = manualTick;
        g_tick = 100000;
        link = new NotifiedLink();
        reset();
    }
    void TearDown() override {
        reset();
        target_connection = nullptr;
        link->release();
        ut_tick_hook = saved;
    }
    static void reset() {
        delete entitychanges_timerlistener;
        tcs_announced_ids.clear();
        tcs_push_mode = false;
        tcs_push_gate = nullptr;
        g_notices.clear();
    }
    ut_tick_fn saved = nullptr;
    NotifiedLink* link = nullptr;
};

// One main-loop step: the due timers fire. An InfoChanged is seen as the
// pending listener going away with its ids.
void step() {
    std::vector<TCS_ID> pending;
    if (entitychanges_timerlistener) pending = entitychanges_timerlistener->_tcs_id_list.list;
    IdleNotifier::getGlobal()->notifyTimers(false);
    if (!tcs_push_mode && !pending.empty() && !entitychanges_timerlistener) {
        g_notices.push_back(std::to_string(g_tick - 100000) + ":" + namesOf(pending));
    }
}

TEST_F(Notifier, LevelsIdsAndTheGateDecideWhatGoesOutAndWhen) {
    struct Event {
        uint32_t at;  // ms from the start
        char what;    // 'n' notify, 'r' a GetTargetInformation request for id, 'p' push mode on
        char id;
        int32_t level;
    };
    struct Row {
        int line;
        bool push;
        int gate_refusals;  // the push gate says no this often first
        std::vector<Event> events;
        std::vector<std::string> notices;
        std::string request;    // the request's ids after it took the pending ones
        std::string announced;  // afterwards
    };
    const Row rows[] = {
        // Changes within the slow delay go out once, at its end.
        {__LINE__, false, 0, {{0, 'n', 'A', 2}, {300, 'n', 'A', 2}, {600, 'n', 'A', 2}}, {"1000:A"}, "", "A"},
        // A more urgent change shortens the wait, counted from itself.
        {__LINE__, false, 0, {{0, 'n', 'A', 2}, {500, 'n', 'B', 0}}, {"500:AB"}, "", "AB"},
        {__LINE__, false, 0, {{0, 'n', 'A', 2}, {500, 'n', 'B', 1}}, {"525:AB"}, "", "AB"},
        // A less urgent one joins without delaying it.
        {__LINE__, false, 0, {{0, 'n', 'A', 0}, {0, 'n', 'B', 2}}, {"0:AB"}, "", "AB"},
        // A request takes over the pending ids and the announced ones.
        {__LINE__, false, 0, {{0, 'n', 'C', 0}, {10, 'n', 'B', 2}, {20, 'r', 'A', 0}}, {"0:C"}, "ABC", ""},
        // A request while nothing is pending leaves the announced ids.
        {__LINE__, false, 0, {{0, 'n', 'C', 0}, {20, 'r', 'A', 0}}, {"0:C"}, "A", "C"},
        // Push mode: refused pushes wait one more delay each.
        {__LINE__, true, 0, {{0, 'n', 'A', 1}}, {"25:push A"}, "", ""},
        {__LINE__, true, 2, {{0, 'n', 'A', 1}}, {"75:push A"}, "", ""},
        // Ids announced before push mode started go out with its first push.
        {__LINE__, false, 0, {{0, 'n', 'A', 0}, {100, 'p', ' ', 0}, {200, 'n', 'B', 1}}, {"0:A", "225:push BA"}, "",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        reset();
        g_tick = 100000;
        tcs_set_target_connection(link);
        tcs_push_mode = row.push;
        g_gate_refusals = row.gate_refusals;
        tcs_push_gate = [] { return g_gate_refusals-- <= 0; };
        std::string request = "";
        for (uint32_t ms = 0; ms <= 2500; ++ms) {
            g_tick = 100000 + ms;
            for (const Event& e : row.events) {
                if (e.at != ms) continue;
                if (e.what == 'n') {
                    tcs_notify_entity_changed_level(idOf(e.id), e.level);
                } else if (e.what == 'p') {
                    tcs_push_mode = true;
                } else {
                    TCS_ID_REQUEST_SET asked;
                    tcs_id_request_set_add(&asked, idOf(e.id));
                    tcs_take_pending_entity_changes(&asked);
                    request = namesOf(asked.list);
                }
            }
            step();
        }
        // A push names the tick it went out at.
        std::vector<std::string> notices;
        for (std::string n : g_notices) {
            if (n.find(":push") != std::string::npos) n = std::to_string(std::stoul(n) - 100000) + n.substr(n.find(':'));
            notices.push_back(n);
        }
        EXPECT_EQ(notices, row.notices);
        EXPECT_EQ(request, row.request);
        EXPECT_EQ(namesOf(tcs_announced_ids), row.announced);
        EXPECT_EQ(entitychanges_timerlistener, nullptr);
    }
}

// A server that has just started tells a front end which entities changed
// and pushes nothing until a front end with asynchronous status asks for
// pushes. Seen in a process of its own, since the tests before this one
// may have switched pushes on.
TEST(NotifierAtStart, AFreshServerAnnouncesChangesInsteadOfPushingThem) {
    const std::string saved = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // runs the program afresh
    EXPECT_EXIT(
        {
            auto* link = new NotifiedLink();
            tcs_set_target_connection(link);
            tcs_notify_entity_changed_now(idOf('A'));
            tcs_flush_entity_changes();
            std::_Exit(g_notices.empty() && namesOf(tcs_announced_ids) == "A" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, saved);
}

}  // namespace
