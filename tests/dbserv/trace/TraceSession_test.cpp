// Sessions and groups driven without a trace service: a recording fake of
// the events shows what the service would be told, and when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/trace/TraceSession.h"
#include "dbserv/trace/utdl.h"

namespace {

// Every event as one line: "name id[ detail]".
class RecordingEvents : public TraceSessionEvents {
public:
    void started(TraceSession* s) override { add("started", s); }
    void stopped(TraceSession* s) override { add("stopped", s); }
    void watchBuffer(TraceSession* s) override { add("watchBuffer", s); }
    // The three flags run together, followed by the byte count and the retrieve-all flag: halt 1,
    // exit 0, more 1, 4096 bytes and all 0 read "101 4096 0".
    void readyAgain(TraceSession* m, const TraceDeferredReady& d) override {
        add("readyAgain", m,
            std::to_string(d.now_due_to_halt) + std::to_string(d.now_due_to_exit) + std::to_string(d.retrieve_more) +
                " " + std::to_string(d.retrieve_more_bytes) + " " + std::to_string(d.retrieve_all));
    }
    int32_t joinedGroup(TraceSession* s) override {
        add("joinedGroup", s);
        // What is returned here becomes the result of TraceSession_JoinGroup for a registered
        // session that is new to the group.
        return synchronizer_answer;
    }
    void groupEmptied() override { log.push_back("groupEmptied"); }
    void ending(TraceSession* s, bool others_remain) override {
        add("ending", s, others_remain ? "others" : "last");
        // The session is off the lists already.
        if (TraceSession_FindById(s->id) == s) log.push_back("still listed");
    }
    void lastSessionEnded() override { log.push_back("lastSessionEnded"); }

    // In the order told. Tests compare the whole vector, so an extra, missing or misplaced event
    // fails them.
    std::vector<std::string> log;
    int32_t synchronizer_answer = 1;

private:
    void add(const char* what, TraceSession* s, const std::string& detail = "") {
        log.push_back(std::string(what) + " " + std::to_string(s->id) + (detail.empty() ? "" : " " + detail));
    }
};

// The hooks a test installs answer from here.
struct HookAnswers {
    // The hooks receive nothing that leads back to the fixture, so their answers and the record of
    // their calls live in this global, which SetUp resets before each test.
    int32_t enable = 1;
    int32_t disable = 1;
    std::vector<std::string> calls;
    std::vector<std::string> applied;  // global conditions handed to UTDL apply
} g_hooks;

int32_t enable_hook(TraceSession*) {
    g_hooks.calls.push_back("enable");
    return g_hooks.enable;
}
int32_t disable_hook(TraceSession*, bool, bool, bool) {
    g_hooks.calls.push_back("disable");
    return g_hooks.disable;
}
void stop_notify_hook(TraceSession*) { g_hooks.calls.push_back("stop notify"); }
int32_t apply_hook(UtdlSession*, UtdlGlobalCondition* conditions, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // One entry per condition, as name=text; turning the trigger off is recorded as
        // "trigger=off".
        g_hooks.applied.push_back(std::string(conditions[i].name) + "=" + utdl_condition_text(conditions[i].condition));
    }
    return 1;
}

class TraceSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_hooks = HookAnswers{};
        // Returns the receiver installed until now, which TearDown puts back.
        before = TraceSession_SetEvents(&events);
    }
    void TearDown() override {
        // Sessions end while the recorder is still installed. It is a member of the fixture, so it
        // has to be taken out before the fixture is destroyed, or later events would go to a dead
        // object.
        TraceSession_EndAll();
        TraceSession_SetEvents(before);
    }
    // A session of a core with the enable and disable hooks.
    TraceSession* make(uint32_t pid, int32_t id) {
        // Tests never delete a session themselves: it goes through TraceSession_End, or through
        // TraceSession_EndAll in TearDown.
        auto* s = new TraceSession(pid);
        s->id = id;
        s->hooks.enable = enable_hook;
        s->hooks.disable = disable_hook;
        s->utdl_hooks.apply = apply_hook;
        return s;
    }

    RecordingEvents events;
    TraceSessionEvents* before = nullptr;
};

using Log = std::vector<std::string>;

TEST_F(TraceSessionTest, EnablingTellsTheStartOnlyOnTheTransition) {
    TraceSession* s = make(1, 7);
    ASSERT_EQ(TraceSession_Enable(s, true), 1);
    ASSERT_EQ(TraceSession_Enable(s, true), 1);
    EXPECT_EQ(TraceSession_EnableIfNeeded(s, true), 1);
    EXPECT_EQ(events.log, Log{"started 7"});
    // Three calls but two hook entries: TraceSession_Enable runs the hook even on a session that
    // is already on, while TraceSession_EnableIfNeeded leaves a running one alone. The start is
    // told once in either case.
    EXPECT_EQ(g_hooks.calls, (Log{"enable", "enable"}));

    // A failing enable hook leaves the session off and says nothing.
    TraceSession* t = make(2, 8);
    g_hooks.enable = 0;
    EXPECT_EQ(TraceSession_Enable(t, true), 0);
    EXPECT_EQ(t->enabled, 0);
    EXPECT_EQ(events.log, Log{"started 7"});
}

TEST_F(TraceSessionTest, CollectingWhenTheBufferFillsAsksForOneBufferWatch) {
    struct Row {
        int line;
        uint8_t fills;
        uint8_t custom_ready;
        Log expected;
    };
    // The watch is asked for only if the target collects when the buffer fills and the session has
    // no custom readiness of its own. It comes before the start is told.
    for (const Row& row : {Row{__LINE__, 1, 0, {"watchBuffer 7", "started 7"}}, Row{__LINE__, 0, 0, {"started 7"}},
                           Row{__LINE__, 1, 1, {"started 7"}}}) {
        SCOPED_TRACE(row.line);
        events.log.clear();
        TraceSession* s = make(1, 7);
        s->target_data.collect_when_buffer_fills = row.fills;
        s->custom_ready_for_data = row.custom_ready;
        ASSERT_EQ(TraceSession_Enable(s, true), 1);
        // The target's setting is copied to the session even in the row where
        // custom_ready_for_data keeps the watch from being requested.
        EXPECT_EQ(s->collect_when_buffer_fills, row.fills);
        EXPECT_EQ(events.log, row.expected);
        // Ends the session so that the next row can use id 7 again; the events this adds are
        // cleared at the top of the loop.
        TraceSession_End(s);
    }
}

TEST_F(TraceSessionTest, DisablingTurnsTheTriggerOffAndTellsTheStopUnlessSuppressed) {
    struct Row {
        int line;
        bool use_stop_notify;
        bool suppress;
        bool has_stop_notify_hook;
        Log events;
        Log calls;
    };
    for (const Row& row : {
             Row{__LINE__, false, false, false, {"stopped 7"}, {"disable"}},
             Row{__LINE__, false, true, false, {}, {"disable"}},
             Row{__LINE__, true, false, true, {}, {"disable", "stop notify"}},
             // Asked for the stop-notify hook, but the session has none.
             Row{__LINE__, true, false, false, {"stopped 7"}, {"disable"}},
         }) {
        SCOPED_TRACE(row.line);
        TraceSession* s = make(1, 7);
        if (row.has_stop_notify_hook) s->hooks.stop_notify = stop_notify_hook;
        // Set directly, so that no enable hook runs and no start is told before the part under
        // test.
        s->enabled = 1;
        events.log.clear();
        g_hooks.calls.clear();
        g_hooks.applied.clear();
        // Suppressing silences the stopped event but not the disable hook. The stop-notify hook
        // takes the place of the event only when it is both asked for and installed; otherwise the
        // event is told.
        EXPECT_EQ(TraceSession_Disable(s, row.use_stop_notify, row.suppress, true), 1);
        EXPECT_EQ(s->enabled, 0);
        EXPECT_EQ(events.log, row.events);
        EXPECT_EQ(g_hooks.calls, row.calls);
        // The trigger is turned off in every row, including the one where nobody hears of the
        // stop.
        EXPECT_EQ(g_hooks.applied, Log{"trigger=off"});
        TraceSession_End(s);
    }
    // A session that is off already is left alone.
    TraceSession* s = make(1, 7);
    events.log.clear();
    EXPECT_EQ(TraceSession_Disable(s, false, false, true), 1);
    EXPECT_TRUE(events.log.empty());
}

TEST_F(TraceSessionTest, OnlyTheLastSessionEndsTheServiceAndIsNotAnnouncedAsEnded) {
    TraceSession* a = make(1, 7);
    TraceSession* b = make(2, 8);
    TraceSession_End(a);
    EXPECT_EQ(events.log, Log{"ending 7 others"});
    TraceSession_End(b);
    // Each session tells its own ending, marked by whether others remain, and lastSessionEnded
    // follows only once the list is empty.
    EXPECT_EQ(events.log, (Log{"ending 7 others", "ending 8 last", "lastSessionEnded"}));
    EXPECT_EQ(TraceSession_Count(), 0u);
}

TEST_F(TraceSessionTest, ARegisteredSessionJoiningAGroupAsksForItsSynchronizer) {
    TraceSession* a = make(1, 7);
    TraceSession* b = make(2, 8);
    EXPECT_EQ(TraceSession_JoinGroup(a), 1);  // not registered: nothing to set up
    b->registered = 1;
    events.synchronizer_answer = 0;
    // The failed synchronizer is reported to the caller, but b stays in the group: the next join
    // answers 1 without asking again, and both sessions share one syncer.
    EXPECT_EQ(TraceSession_JoinGroup(b), 0);
    EXPECT_EQ(TraceSession_JoinGroup(b), 1);  // a member already
    EXPECT_EQ(events.log, Log{"joinedGroup 8"});
    EXPECT_EQ(a->syncer, b->syncer);

    // The group is told when its last member goes, not before.
    events.log.clear();
    // Belongs to no group. It keeps a from being the last session, so the log shows the group
    // emptying apart from the end of the service.
    TraceSession* c = make(3, 9);
    TraceSession_End(b);
    TraceSession_End(a);
    // The emptied group is told before the ending of its last member, not after it.
    EXPECT_EQ(events.log, (Log{"ending 8 others", "groupEmptied", "ending 7 others"}));
    TraceSession_End(c);
}

TEST_F(TraceSessionTest, AGroupStopTellsEachMembersStopAndMarkingAllOffTellsOne) {
    TraceSession* a = make(1, 7);
    TraceSession* b = make(2, 8);
    ASSERT_EQ(TraceSession_JoinGroup(a), 1);
    ASSERT_EQ(TraceSession_JoinGroup(b), 1);
    ASSERT_EQ(TraceSession_GroupStart(b), 1);
    // Members in list order (newest first); only the first calls the hook.
    EXPECT_EQ(events.log, (Log{"started 8", "started 7"}));
    // One hook call starts the whole group, yet both members get a started event.
    EXPECT_EQ(g_hooks.calls, Log{"enable"});

    events.log.clear();
    ASSERT_EQ(TraceSession_GroupStop(b, false), 1);
    EXPECT_EQ(events.log, (Log{"stopped 8", "stopped 7"}));

    events.log.clear();
    // Set by hand, so no start is told and the log holds only what TraceSession_MarkAllDisabled
    // causes.
    a->enabled = b->enabled = 1;
    TraceSession_MarkAllDisabled(b);
    EXPECT_EQ(a->enabled + b->enabled, 0);
    // Both members are off, but the stop is told only for the session passed in.
    EXPECT_EQ(events.log, Log{"stopped 8"});
}

TEST_F(TraceSessionTest, TheFirstDeferredRequestOfTheGroupIsHandedBackOnce) {
    TraceSession* a = make(1, 7);
    TraceSession* b = make(2, 8);
    ASSERT_EQ(TraceSession_JoinGroup(a), 1);
    ASSERT_EQ(TraceSession_JoinGroup(b), 1);
    EXPECT_FALSE(TraceSession_ReplayDeferred(b));
    // The leading 1 marks the request as pending; the remaining values are what readyAgain
    // receives.
    a->deferred = TraceDeferredReady{1, 1, 0, 1, 4096, 0};
    // Asked through b, yet the request found is a's and the event names a. Clearing pending before
    // returning is what makes the second call answer false.
    EXPECT_TRUE(TraceSession_ReplayDeferred(b));
    EXPECT_EQ(a->deferred.pending, 0);
    EXPECT_FALSE(TraceSession_ReplayDeferred(b));
    EXPECT_EQ(events.log, Log{"readyAgain 7 101 4096 0"});
}

TEST_F(TraceSessionTest, AFailedReEnableAfterALoadMarksTheSessionOffAndTellsTheStop) {
    TraceSession* s = make(1, 7);
    ASSERT_EQ(TraceSession_Enable(s, true), 1);
    events.log.clear();
    // Paused for reading: the restart waits for the resume.
    s->syncer->paused_for_reading = 1;
    TraceSession_OnLoadOrReset(1);
    // While paused, the load only notes that a restart is due; the session is not marked off and
    // no stop is told.
    EXPECT_EQ(s->re_enable_pending, 1);
    EXPECT_TRUE(events.log.empty());

    s->syncer->paused_for_reading = 0;
    // Cleared by hand, so the second load does not start with the restart noted by the first.
    s->re_enable_pending = 0;
    s->re_enable_failure = 1;
    g_hooks.enable = 0;
    ::testing::internal::CaptureStdout();  // the user message, without a host link
    TraceSession_OnLoadOrReset(1);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s->enabled, 0);
    // This session was running, so a failed restart is a change to off that has to be told, unlike
    // a failed first enable, which stays silent.
    EXPECT_EQ(events.log, Log{"stopped 7"});
    EXPECT_NE(printed.find("Failed to re-enable trace"), std::string::npos);
}

int32_t data_info_hook(TraceSession*, uint32_t* num_packets, uint32_t* trigger, bool* wrapped, float*) {
    *num_packets = 12;
    *trigger = 3;
    *wrapped = true;
    // Ends up in the caller's result, separate from the values written through the pointers.
    return 1;
}

// The checker and the trace server ask the same way: the trigger counts as
// announced whether or not a hook answers.
TEST_F(TraceSessionTest, AskingForTheDataInfoAnnouncesTheTrigger) {
    for (const bool with_hook : {true, false}) {
        SCOPED_TRACE(with_hook);
        TraceSession* s = make(1, 7);
        if (with_hook) s->hooks.get_data_info = data_info_hook;
        s->pending_trigger = 5;
        // The 9 is a marker that the hook never returns: finding it again shows that without a
        // hook the result is left untouched.
        uint32_t packets = 0, trigger = 0, result = 9;
        bool wrapped = false;
        float frequency = 0;
        TraceSession_GetDataInfo(s, &packets, &trigger, &result, &wrapped, &frequency);
        EXPECT_EQ(s->trigger_for_data_ready, TRACE_TRIGGER_ANNOUNCED);
        // Asking uses up the pending trigger, so the 5 is gone whether or not a hook was there.
        EXPECT_EQ(s->pending_trigger, TRACE_NO_TRIGGER);
        EXPECT_EQ(result, with_hook ? 1u : 9u);
        EXPECT_EQ(packets, with_hook ? 12u : 0u);
        EXPECT_EQ(wrapped, with_hook);
        TraceSession_End(s);
    }
    EXPECT_EQ(events.log, (Log{"ending 7 last", "lastSessionEnded", "ending 7 last", "lastSessionEnded"}));
}

TEST_F(TraceSessionTest, WithoutEventsNobodyIsToldAndARegisteredSessionGetsNoSynchronizer) {
    TraceSession_SetEvents(nullptr);
    TraceSession* s = make(1, 7);
    ASSERT_EQ(TraceSession_Enable(s, true), 1);
    s->registered = 1;
    // With nobody to provide a synchronizer, a registered session gets 0, whereas an unregistered
    // one needs none and gets 1.
    EXPECT_EQ(TraceSession_JoinGroup(s), 0);
    TraceSession_End(s);
    EXPECT_TRUE(events.log.empty());
    // The null returned confirms that no receiver was installed, and the call puts the recorder
    // back before TearDown.
    EXPECT_EQ(TraceSession_SetEvents(&events), nullptr);
}

}  // namespace
