// The back end's status processing against a real modeld-sim: the
// status changes of all cores sent once, the run and stop of every core
// under coherent status, a failed status query, and the link's failures
// that end the program.
#include "simbridge_server_fixture.h"

namespace {

using namespace simbridge_server_test;

TEST_F(SimbridgeServerTest, StatusChangesOfAllCoresAreSentOnce) {
    RecordingRunControl rc;
    simbridge_set_run_control(&rc);
    start(kMixed, {"--independent"});  // the A53 runs on while the R5 stops
    NotifiedRequests env;
    RefusingHostPort host;
    RefusingTracePort trace;
    dbserv_install_ports({&host, &env, &trace});
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    ASSERT_NO_FATAL_FAILURE(load_programs("_start", "tight_loop"));
    ASSERT_EQ(r5->swbp_set(' ', simbridge_test::arm_program().symbol("after_call"), nullptr, 0), dberr_none);
    SetProcessStatus(r5->process, StatRunning);
    SetProcessStatus(a53->process, StatRunning);
    ASSERT_EQ(r5->target_run(0), dberr_none);
    ASSERT_EQ(a53->target_run(0), dberr_none);
    ASSERT_TRUE(target_.wait_halted(r5));

    EXPECT_EQ(target_.server()->process_status_changes(true, false, {}), dbreq_result::success);
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatExecBreak}}));
    EXPECT_EQ(env.notified, std::vector<uint32_t>{1});
    EXPECT_EQ(a53->process->status->status, StatRunning);
    EXPECT_EQ(r5->latched_event_word, 0u) << "the stop was taken";
    process_batch(target_.server(), true);
    EXPECT_EQ(rc.sent.size(), 1u) << "a second look without a new stop sends nothing";

    ASSERT_EQ(a53->target_halt(), dberr_none);
    ASSERT_TRUE(target_.wait_halted(a53));
    simbridge_pending_statuses pending{{a53->process, StatHalted}};
    process_batch(target_.server(), true, pending);
    EXPECT_EQ(rc.sent.back(), (std::pair<uint32_t, int32_t>{2, StatHalted}));
    simbridge_set_run_control(nullptr);
    InstallRefusingPorts();
}

// With coherent status, and unless the coordinator reports every core by
// itself, the back end tells the front end of each core's run and stop: a
// group resume taken by one core reports the others running with it, and
// the stops that a request's analysis took without sending them go out
// with the next batch that sends (the poll after the request), once, and
// not at all when the core has run again since.
TEST_F(SimbridgeServerTest, CoherentStatusSendsEveryCoresRunAndStopOnce) {
    RecordingRunControl rc;
    simbridge_set_run_control(&rc);
    start();
    GroupRequests env;
    RefusingHostPort host;
    RefusingTracePort trace;
    dbserv_install_ports({&host, &env, &trace});
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    ASSERT_NO_FATAL_FAILURE(load_programs("tight_loop", "tight_loop"));
    target_.server()->coherent_probe_status = true;
    SetProcessStatus(r5->process, StatHalted);
    SetProcessStatus(a53->process, StatHalted);

    // An action of the group of all cores, as the back end takes it.
    auto act_on_all = [&](uint32_t type) {
        const uint32_t all_cores = 2;
        rc_group_action* action =
            rc_group_action_new(type, rc_group_codes{1, &all_cores, 0, nullptr}, 0, 0, rc_group_codes{});
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(target_.server()->apply_trigger_action(nullptr, action), dberr_none);
        rc_group_action_free(action);
    };
    ASSERT_NO_FATAL_FAILURE(act_on_all(RC_ACTION_RESUME));
    EXPECT_EQ(env.pids, std::vector<uint32_t>{1}) << "the R5 takes the resume";
    EXPECT_EQ(a53->process->status->status, StatRunning);
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{2, StatRunning}}));

    // What the R5's resume does (the request port here only records it).
    SetProcessStatus(r5->process, StatRunning);
    ASSERT_EQ(r5->target_run(0), dberr_none);
    rc.sent.clear();
    // A halt request: the daemon stops both cores; the request's analysis
    // takes both stops and sends none.
    ASSERT_EQ(r5->target_halt(), dberr_none);
    ASSERT_TRUE(target_.wait_halted(r5));
    ASSERT_TRUE(target_.wait_halted(a53));
    process_batch(target_.server(), false, {{r5->process, StatHalted}});
    EXPECT_TRUE(rc.sent.empty());
    target_.server()->poll();
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatHalted}, {2, StatHalted}}));
    target_.server()->poll();
    EXPECT_EQ(rc.sent.size(), 2u) << "each stop is sent once";

    // Both cores run, then a halt request's daemon halt and analysis.
    auto run_then_halt = [&] {
        SetProcessStatus(r5->process, StatRunning);
        SetProcessStatus(a53->process, StatRunning);
        ASSERT_EQ(r5->target_run(0), dberr_none);
        ASSERT_EQ(r5->target_halt(), dberr_none);
        ASSERT_TRUE(target_.wait_halted(r5));
        ASSERT_TRUE(target_.wait_halted(a53));
        process_batch(target_.server(), false, {{r5->process, StatHalted}});
    };

    // A group halt request sends the stops that its analysis took with
    // the request itself, each once; the poll after it has none left.
    rc.sent.clear();
    env.pids.clear();
    ASSERT_NO_FATAL_FAILURE(run_then_halt());
    ASSERT_TRUE(rc.sent.empty());
    ASSERT_NO_FATAL_FAILURE(act_on_all(RC_ACTION_HALT));
    EXPECT_EQ(env.pids, std::vector<uint32_t>{1}) << "the R5 takes the halt";
    EXPECT_EQ(rc.sent, (std::vector<std::pair<uint32_t, int32_t>>{{1, StatHalted}, {2, StatHalted}}));
    target_.server()->poll();
    EXPECT_EQ(rc.sent.size(), 2u) << "each stop is sent once";

    // A stop taken and not sent is past once the core runs again.
    rc.sent.clear();
    ASSERT_NO_FATAL_FAILURE(run_then_halt());
    ASSERT_EQ(r5->target_run(0), dberr_none);
    ASSERT_EQ(a53->target_run(0), dberr_none);
    SetProcessStatus(r5->process, StatRunning);
    SetProcessStatus(a53->process, StatRunning);
    target_.server()->poll();
    EXPECT_TRUE(rc.sent.empty());
    ASSERT_EQ(r5->target_halt(), dberr_none);

    target_.server()->coherent_probe_status = false;
    simbridge_set_run_control(nullptr);
    InstallRefusingPorts();
}

// The daemon's own failure answers: a failed status query is a failure,
// never a halt.
TEST_F(SimbridgeServerTest, AFailedStatusQueryIsNotAHalt) {
    // The connection fails on it (a core taken for running would refuse
    // every later request); the core it made answers on.
    const auto start_failing = [this](const char* fault) {
        std::string error;
        ASSERT_TRUE(target_.start("ARM_Cortex-R5", {"--fault-status", fault}, &error)) << error;
        SetServerMessages(nullptr);
        EXPECT_EQ(target_.connect(), dberr_failure);
        const std::string told = GetServerMessages() ? GetServerMessages() : "";
        EXPECT_NE(told.find("the target could not tell whether it runs"), std::string::npos) << told;
        ASSERT_NE(target_.core(1), nullptr);
    };
    ASSERT_NO_FATAL_FAILURE(start_failing("64:3"));
    dbcpu_simbridge* r5 = target_.core(1);
    EXPECT_FALSE(r5->is_halted() & 0xff);
    EXPECT_TRUE(has_message("simbridge: cadi_status failed with 3"));
    EXPECT_EQ(r5->latched_halted, 0u);

    // The status poll asks again and again: the same failure is not
    // repeated to the user each time.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(r5->is_halted() & 0xff);
    size_t reported = 0;
    for (const std::string& m : messages()) reported += m.find("cadi_status failed with 3") != std::string::npos;
    EXPECT_GE(reported, 1u);
    EXPECT_LE(reported, 5u);

    // A different failure is news: it is reported at once.
    target_.stop();
    ASSERT_NO_FATAL_FAILURE(start_failing("64:4"));
    EXPECT_FALSE(target_.core(1)->is_halted() & 0xff);
    EXPECT_TRUE(has_message("simbridge: cadi_status failed with 4"));
}

// A broken link ends the program with the link's message, never a hang.
// The stand-in is started outside the dying child (a forked one).
TEST_F(SimbridgeServerTest, BrokenRepliesEndTheProgramWithTheirMessage) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        int line;
        const char* fault;
        const char* pattern;
    };
    const Case cases[] = {
        {__LINE__, "--fault-bad-start", "reply header incorrect \\(0x5a\\)!(.*\n)*abort and exit 1"},
        {__LINE__, "--fault-close-mid",
         "reply payload recv\\(\\) returned 0 with error 'the model daemon closed the connection'(.*\n)*"
         "abort and exit 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        ASSERT_TRUE(target_.start("ARM_Cortex-R5", {c.fault, "64"}, &error)) << error;
        EXPECT_EXIT(
            {
                cadi_test::messages_to_stderr();
                cadi_test::install_recorder();  // the forked child's own main thread
                cadi_options.reply_phase_ms = 2000;
                if (target_.connect() == dberr_none) target_.core(1)->is_halted();
                std::fprintf(stderr, "returned\n");
            },
            ::testing::ExitedWithCode(1), c.pattern);
        target_.stop();
    }
}

}  // namespace
