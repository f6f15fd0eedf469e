// The host link's run-control, breakpoint and status handlers through a
// real link, the server core and the model-daemon back end against
// modeld-sim running the ARM program on an R5 (pid 1) and the AArch64
// program on an A53 (pid 2).
#include <gtest/gtest.h>

#include <cstring>

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/dbcore/rc_group.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "hostlink_target_fixture.h"
#include "tcserv/tcs_cspoller.h"
#include "tcserv/tcs_hostlink.h"
#include "tcserv/tcs_hostlink_shared.h"

namespace {

SigValue address(const std::string& name, uint64_t value) { return sig_words64(name, value); }

// The fields of a breakpoint request on the core that pid and id name.
std::vector<SigValue> breakpoint_fields(uint32_t pid, const SigValue& id, uint64_t at) {
    return {sig_int("pid", pid), id, sig_int("space", 0), address("addr", at), sig_int("type", 0)};
}

int32_t status_of(const SigValue& reply) { return static_cast<int32_t>(reply.numberAt("result")); }

// A step or resume item list of the given records.
SigValue items(std::vector<SigValue> elements) {
    const uint64_t count = elements.size();
    return sig_record("items", {sig_int("count", count), sig_list("data", std::move(elements))});
}

// doing_source_step is written only for a resume item.
SigValue item(uint32_t pid, uint64_t at) {
    return sig_record("", {thread_id("tcs_id", pid), sig_int("space", 0), address("addr", at),
                           sig_int("doing_source_step", 0)});
}

SigValue words(const std::string& name, std::vector<uint64_t> values) {
    const uint64_t count = values.size();
    return sig_record(name, {sig_int("count", count), sig_ints("data", std::move(values), 4)});
}

std::vector<uint64_t> words_of(const SigValue& reply, const std::string& name) {
    const SigValue* list = reply.find(name);
    const SigValue* data = list ? list->find("data") : nullptr;
    return data ? data->ints : std::vector<uint64_t>{};
}

SigValue texts(const std::string& name, std::vector<std::string> values) {
    std::vector<SigValue> elements;
    for (const std::string& v : values) elements.push_back(sig_text("", v));
    return sig_record(name, {sig_int("count", values.size()), sig_list("data", std::move(elements))});
}

// What the group-action hook saw, read after the session.
struct SeenAction {
    uint32_t type = 0;
    uint32_t groups = 0;
    std::vector<uint32_t> codes;
    uint32_t triggers = 0;
    uint64_t address = 0;
    bool resuming = false;
};
SeenAction g_seen_action;

int32_t record_action(const rc_group_action* action) {
    g_seen_action.type = action->type;
    g_seen_action.groups = action->group_count;
    g_seen_action.codes.assign(action->group_codes, action->group_codes + action->group_count);
    g_seen_action.triggers = action->trigger_count;
    g_seen_action.address = action->address;
    g_seen_action.resuming = tcs_resume_in_progress;
    return 1;
}

class HostLinkRunControl : public HostLinkTargetTest {
protected:
    void TearDown() override {
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        HostLinkTargetTest::TearDown();
    }
};

// Run the tight loop (the status query finds it running and starts the
// poller's watch), set a breakpoint on it while it runs, and see the
// poller's StatusChangedEvent when the core stops there; remove it, step
// from another address, run and halt, and quit.
TEST_F(HostLinkRunControl, BreakpointStepHaltAndQuitOnEachCore) {
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid == 1 ? "R5" : "A53");
        const uint64_t loop = symbol(pid, "tight_loop");
        const uint64_t straight = symbol(pid, "loop_done");
        SigValue quit;
        const int32_t ended = session(
            [&](SessionFrontEnd& fe) {
                const SigValue self = thread_id("tcs_id", pid);
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 0), self})), StatHalted);
                ASSERT_EQ(fe.request("Resume", {sig_int("pid", pid), address("addr", loop)}).numberAt("result"), 1u);
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 0), self})), StatRunning);

                std::vector<SigValue> set = breakpoint_fields(pid, self, loop);
                set.push_back(sig_int("action", 0));
                set.push_back(sig_int("count", 0));
                ASSERT_EQ(fe.request("SetBreakpoint", set).numberAt("result"), 1u);
                EXPECT_TRUE(fe.awaitStatus(pid, StatExecBreak)) << "the poller reports the breakpoint";
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", pid), no_tcs_id("tcs_id")})),
                          StatExecBreak);
                const SigValue removed = fe.request("RemoveBreakpoint", breakpoint_fields(pid, self, loop));
                EXPECT_EQ(removed.numberAt("result"), 1u);
                EXPECT_EQ(removed.numberAt("count_remaining"), 0u);

                ASSERT_EQ(fe.request("Resume", {sig_int("pid", pid), address("addr", 1)}).numberAt("result"), 1u);
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", pid), no_tcs_id("tcs_id")})),
                          StatRunning);
                EXPECT_EQ(fe.request("HaltProcess", {sig_int("pid", 0), self, sig_int("type", 0)}).numberAt("result"),
                          1u);
                EXPECT_TRUE(fe.awaitStatus(pid, StatHalted)) << "the poller reports the halt";
                EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", pid), no_tcs_id("tcs_id")})),
                          StatHalted);

                const SigValue step = fe.request("DoSingleStep", {sig_int("pid", pid), address("addr", straight)});
                EXPECT_EQ(status_of(step), StatStepped);
                EXPECT_EQ(step.numberAt("xtra.which"), static_cast<uint64_t>(StatStepped));
            },
            &quit);
        EXPECT_EQ(ended, 0);
        EXPECT_EQ(quit.numberAt("result"), 1u);
        EXPECT_FALSE(link_->isSynchronized());
        ASSERT_NE(g_dbserv, nullptr);
        EXPECT_TRUE(g_dbserv->quitting);
        g_dbserv->quitting = false;
        EXPECT_EQ(simbridge_test::read_reg(target_.core(pid), "pc"), straight + 4);
    }
}

// Whether the core's breakpoint table holds a live breakpoint at the
// address (space 0: the core's code space).
bool has_breakpoint(dbcpu* core, uint64_t at) {
    int32_t space = 0;
    uint64_t address = 0;
    core->translate_address(core->default_code_space(), at, &space, &address);
    dbswbp_entry* entry = nullptr;
    return core->swbp_find(space, address, &entry) == 0 && entry && entry->refcount > 0;
}

// A request names its core by its tcs_id when that is valid, else by its
// pid, for setting and removing alike: the breakpoint is set on and
// removed from the core the request names, never the current core (pid 1)
// when the request names another.
TEST_F(HostLinkRunControl, BreakpointIsRemovedFromTheCoreItWasSetOn) {
    const uint64_t at = symbol(2, "add_three");
    struct Row {
        int line;
        uint32_t setPid;
        uint32_t setId;  // Thread id of that pid, 0: invalid id
        uint32_t removePid;
        uint32_t removeId;
    };
    const Row rows[] = {
        {__LINE__, 2, 0, 2, 0},
        {__LINE__, 0, 2, 1, 2},
        {__LINE__, 1, 2, 0, 2},
    };
    auto id = [](uint32_t pid) { return pid ? thread_id("tcs_id", pid) : no_tcs_id("tcs_id"); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        session([&](SessionFrontEnd& fe) {
            std::vector<SigValue> set = breakpoint_fields(row.setPid, id(row.setId), at);
            set.push_back(sig_int("action", 0));
            set.push_back(sig_int("count", 0));
            EXPECT_EQ(fe.request("SetBreakpoint", set).numberAt("result"), 1u);
        });
        EXPECT_TRUE(has_breakpoint(target_.core(2), at));
        EXPECT_FALSE(has_breakpoint(target_.core(1), at));
        session([&](SessionFrontEnd& fe) {
            EXPECT_EQ(
                fe.request("RemoveBreakpoint", breakpoint_fields(row.removePid, id(row.removeId), at)).numberAt("result"),
                1u);
        });
        EXPECT_FALSE(has_breakpoint(target_.core(2), at));
    }
}

// Items name the core of a step or resume whatever the request's pid;
// more than one item without the items hook is refused untouched.
TEST_F(HostLinkRunControl, StepAndResumeItems) {
    const uint64_t straight = symbol(2, "loop_done");
    const uint64_t loop = symbol(2, "tight_loop");
    session([&](SessionFrontEnd& fe) {
        const SigValue two = items({item(1, symbol(1, "loop_done")), item(2, straight)});
        EXPECT_EQ(fe.request("Resume", {sig_int("pid", 1), address("addr", 1), two}).numberAt("result"), 0u);
        const SigValue refused = fe.request("DoSingleStep", {sig_int("pid", 1), address("addr", 1), two});
        EXPECT_EQ(status_of(refused), StatFailure);
        EXPECT_EQ(refused.numberAt("xtra.which"), static_cast<uint64_t>(StatFailure));
        EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 1), no_tcs_id("tcs_id")})), StatHalted);

        const SigValue stepped = fe.request("DoSingleStep", {sig_int("pid", 1), address("addr", 1), items({item(2, straight)})});
        EXPECT_EQ(status_of(stepped), StatStepped);
        EXPECT_EQ(stepped.numberAt("xtra.which"), static_cast<uint64_t>(StatStepped));

        EXPECT_EQ(fe.request("Resume", {sig_int("pid", 1), address("addr", 1), items({item(2, loop)})})
                      .numberAt("result"),
                  1u);
        EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 2), no_tcs_id("tcs_id")})), StatRunning);
        EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 1), no_tcs_id("tcs_id")})), StatHalted);
        EXPECT_EQ(fe.request("HaltProcess", {sig_int("pid", 2), no_tcs_id("tcs_id")}).numberAt("result"), 1u);
    });
    EXPECT_EQ(simbridge_test::read_reg(target_.core(2), "pc"), loop);
}

// The trace server's step runs one instruction twice on the core: outputs
// that depend only on known inputs come back known. Afterwards the core
// has its instruction word, registers and pc back. A request whose value
// lists are shorter than its register list learns nothing and touches
// nothing. Register numbers are the front end's: on the A53 the low word
// of xN is number 2N.
TEST_F(HostLinkRunControl, TraceServerStepFindsTheKnownOutputs) {
    struct Row {
        int line;
        uint32_t pid;
        uint32_t opcode;                 // dest = src1 + src2
        std::vector<uint64_t> registers; // dest, src1, src2
        std::vector<uint64_t> values;    // of src1 and src2
        std::vector<uint64_t> known;
        std::vector<uint64_t> rdVal;     // of dest and src1
        std::vector<uint64_t> rdKnown;
    };
    const Row rows[] = {
        {__LINE__, 1, 0xE0810002u, {0, 1, 2}, {5, 7}, {1, 1}, {12, 5}, {1, 1}},
        {__LINE__, 1, 0xE0810002u, {0, 1, 2}, {5, 7}, {1, 0}, {0, 5}, {0, 1}},
        {__LINE__, 2, 0x8B020020u, {0, 2, 4}, {5, 7}, {1, 1}, {12, 5}, {1, 1}},
        {__LINE__, 2, 0x8B020020u, {0, 2, 4}, {5, 7}, {0, 1}, {0, 0}, {0, 0}},
        {__LINE__, 1, 0xE0810002u, {0, 1, 2}, {5}, {1, 1}, {0, 0}, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        dbcpu_simbridge* core = target_.core(row.pid);
        const uint64_t at = symbol(row.pid, "result") + 64;
        const uint64_t pcBefore = simbridge_test::read_reg(core, "pc");
        std::vector<uint32_t> before(row.registers.size());
        for (size_t r = 0; r < before.size(); ++r) {
            ASSERT_EQ(ReadRegister(row.pid, static_cast<uint16_t>(row.registers[r]), &before[r]), 1);
        }
        MVALUE word{};
        word.size = 4;
        ASSERT_EQ(ReadMemoryDefault(row.pid, 0, at, &word), 1);

        SigValue reply;
        session([&](SessionFrontEnd& fe) {
            reply = fe.request("DoTraceservSingleStep",
                               {sig_int("pid", 0), thread_id("tcs_id", row.pid), sig_int("pc", 0), sig_int("pc64", at),
                                sig_int("opcode", row.opcode),
                                words("wr_reg", {row.registers[1], row.registers[2]}), words("wr_val", row.values),
                                words("wr_known", row.known), words("rd_reg", {row.registers[0], row.registers[1]})});
        });
        EXPECT_EQ(words_of(reply, "rd_val"), row.rdVal);
        EXPECT_EQ(words_of(reply, "rd_known"), row.rdKnown);

        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), pcBefore);
        for (size_t r = 0; r < before.size(); ++r) {
            uint32_t now = 0;
            ASSERT_EQ(ReadRegister(row.pid, static_cast<uint16_t>(row.registers[r]), &now), 1);
            EXPECT_EQ(now, before[r]) << "register " << row.registers[r];
        }
        MVALUE after{};
        after.size = 4;
        ASSERT_EQ(ReadMemoryDefault(row.pid, 0, at, &after), 1);
        EXPECT_EQ(std::memcmp(after.bytes, word.bytes, 4), 0);
    }
}

// Group actions reach the core's hook with as many groups as the request
// has both a name and a code for, under the resume flag for a run; a
// group request reaches the server's group list once the list exists.
TEST_F(HostLinkRunControl, GroupRequestsGoThroughTheirHooks) {
    session([&](SessionFrontEnd& fe) {
        const std::vector<SigValue> act = {texts("groupNames", {"a", "b", "c"}), words("groupCodes", {4, 5}),
                                           sig_int("type", RC_ACTION_RESUME), texts("triggerNames", {}),
                                           words("triggerCodes", {7}), address("addr", 0x8000)};
        EXPECT_EQ(fe.request("ActOnGroup", act).numberAt("result"), 0u) << "no hook";
        EXPECT_EQ(fe.request("Halt", {}).numberAt("result"), 0u);
        const std::vector<SigValue> pair = {sig_text("name", "pair"), sig_int("code", 9), words("ids", {1, 2}),
                                            sig_int("type", RC_GROUP_CREATE)};
        EXPECT_EQ(fe.request("ManipulateGroup", pair).numberAt("result"), 0u) << "no group list yet";
    });
    ASSERT_NE(EnsureRunControlGroups(), nullptr);
    dbhook_ActOnGroup = record_action;
    g_seen_action = SeenAction{};
    session([&](SessionFrontEnd& fe) {
        const std::vector<SigValue> act = {texts("groupNames", {"a", "b", "c"}), words("groupCodes", {4, 5}),
                                           sig_int("type", RC_ACTION_RESUME), texts("triggerNames", {}),
                                           words("triggerCodes", {7}), address("addr", 0x8000)};
        EXPECT_EQ(fe.request("ActOnGroup", act).numberAt("result"), 1u);
        const std::vector<SigValue> pair = {sig_text("name", "pair"), sig_int("code", 9), words("ids", {1, 2}),
                                            sig_int("type", RC_GROUP_CREATE)};
        EXPECT_EQ(fe.request("ManipulateGroup", pair).numberAt("result"), 1u);
    });
    EXPECT_EQ(g_seen_action.type, RC_ACTION_RESUME);
    EXPECT_EQ(g_seen_action.groups, 2u);
    EXPECT_EQ(g_seen_action.codes, (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(g_seen_action.triggers, 0u);
    EXPECT_EQ(g_seen_action.address, 0x8000u);
    EXPECT_TRUE(g_seen_action.resuming);
    EXPECT_FALSE(tcs_resume_in_progress);
    ASSERT_NE(FindRunControlGroup(9), nullptr);
    EXPECT_EQ(FindRunControlGroup(9)->member_count, 2);
}

// Abort, hardware reset without its hook, and a detach that takes the
// core out of the poller's watch.
TEST_F(HostLinkRunControl, AbortResetAndDetach) {
    const uint64_t loop = symbol(2, "tight_loop");
    session([&](SessionFrontEnd& fe) {
        EXPECT_NE(fe.send("AbortCommand", {}), 0);
        const SigValue reset =
            fe.request("HardwareReset", {sig_int("pid", 2), no_tcs_id("tcs_id"), sig_int("action", 1)});
        EXPECT_EQ(reset.numberAt("result"), 0u);
        EXPECT_EQ(reset.numberAt("status"), 0u);
        ASSERT_EQ(fe.request("Resume", {sig_int("pid", 2), address("addr", loop)}).numberAt("result"), 1u);
        EXPECT_EQ(status_of(fe.request("CheckStatus", {sig_int("pid", 2), no_tcs_id("tcs_id")})), StatRunning);
        EXPECT_EQ(fe.request("DetachProcess", {sig_int("pid", 0), thread_id("tcs_id", 2), sig_int("fCont", 0)})
                      .numberAt("result"),
                  1u);
    });
    EXPECT_TRUE(link_->abortRequested());
    ASSERT_NE(link_->getPoller(), nullptr);
    EXPECT_EQ(link_->getPoller()->pollSet().count(TCS_ID::fromPid(2)), 0u);
    EXPECT_FALSE(link_->getPoller()->isCached(2));
}

}  // namespace
