// The host link's run-control, breakpoint and status handlers, spoken to
// over DBServ1 by a front end on loopback, with the real request layer and
// back end in front of modeld-sim running the ARM program on an R5 (pid 1)
// and the AArch64 program on an A53 (pid 2).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/requests/dbreq_breakpoints.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "server_link_fixture.h"
#include "simbridge_test_support.h"
#include "tcserv/cspoller/tcs_cspoller.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/hostlink/tcs_dbmain2.h"
#include "tools/modeld/modeld_client.h"

namespace {

// Bounds every wait of these tests, with room for a loaded machine.
constexpr int32_t kRunctlWaitMs = 15000;

const ElfImage& runctl_program(uint32_t pid) {
    return pid == 1 ? simbridge_test::arm_program() : simbridge_test::aarch64_program();
}

uint64_t symbol(uint32_t pid, const char* name) { return runctl_program(pid).symbol(name); }

SigValue address(const std::string& name, uint64_t value) { return sig_words64(name, value); }

SigValue id_of(uint32_t pid) { return pid ? fe_thread(pid) : fe_no_id(); }

// A breakpoint request on the core that pid and id name.
SigValue breakpoint(uint32_t pid, const SigValue& id, uint64_t at, bool set) {
    SigValue fields = fe_fields({sig_int("pid", pid), id, sig_int("space", 0), address("addr", at), sig_int("type", 0)});
    if (set) {
        fields.members.push_back(sig_int("action", 0));
        fields.members.push_back(sig_int("count", 0));
    }
    return fields;
}

SigValue status_request(uint32_t pid, const SigValue& id) { return fe_fields({sig_int("pid", pid), id}); }

SigValue run_request(const std::string& field, uint32_t pid, uint64_t at, std::vector<SigValue> more = {}) {
    std::vector<SigValue> members = {sig_int(field, pid), address("addr", at)};
    for (SigValue& m : more) members.push_back(std::move(m));
    return fe_fields(std::move(members));
}

int32_t status_of(const SigValue& reply) { return static_cast<int32_t>(reply.numberAt("result")); }

// A step or resume item list; doing_source_step is written only for a
// resume item.
SigValue items(std::vector<std::pair<uint32_t, uint64_t>> entries) {
    std::vector<SigValue> elements;
    for (const auto& [pid, at] : entries) {
        elements.push_back(sig_record(
            "", {fe_thread(pid), sig_int("space", 0), address("addr", at), sig_int("doing_source_step", 0)}));
    }
    return sig_record("items", {sig_int("count", entries.size()), sig_list("data", std::move(elements))});
}

SigValue words(const std::string& name, std::vector<uint64_t> values) {
    const uint64_t count = values.size();
    return sig_record(name, {sig_int("count", count), sig_ints("data", std::move(values), 4)});
}

SigValue texts(const std::string& name, const std::vector<std::string>& values) {
    std::vector<SigValue> elements;
    for (const std::string& v : values) elements.push_back(sig_text("", v));
    return sig_record(name, {sig_int("count", values.size()), sig_list("data", std::move(elements))});
}

// Whether the core's breakpoint table holds a live breakpoint at the
// address of its code space.
bool has_breakpoint(dbcpu* core, uint64_t at) {
    int32_t space = 0;
    uint64_t address = 0;
    dbswbp_entry* entry = nullptr;
    return core->translate_address(core->default_code_space(), at, &space, &address) == dberr_none &&
           core->swbp_find(space, address, &entry) == dberr_none && entry && entry->refcount > 0;
}

// What the group hooks saw (server thread).
struct SeenGroups {
    uint32_t type = 0;
    std::vector<uint32_t> codes;
    uint32_t triggers = 0;
    uint64_t address = 0;
    bool resuming = false;
    std::string name;
    uint32_t code = 0;
    std::vector<int32_t> members;
};
SeenGroups g_seen;

dbreq_result record_action(const rc_group_action* action) {
    g_seen.type = action->type;
    g_seen.codes.assign(action->group_codes, action->group_codes + action->group_count);
    g_seen.triggers = action->trigger_count;
    g_seen.address = action->address;
    g_seen.resuming = tcs_resume_in_progress;
    return dbreq_result::success;
}

dbreq_result record_request(const rc_group_request* request) {
    g_seen.name = request->name ? request->name : "";
    g_seen.code = request->code;
    g_seen.members.assign(request->ids, request->ids + request->id_count);
    return dbreq_result::success;
}

// A hardware reset hook that tells what it was asked in its status.
dbreq_result reset_hook(uint32_t pid, uint32_t action, uint32_t flags, uint32_t* status) {
    *status = pid * 100 + action * 10 + flags;
    return dbreq_result::success;
}

class HostLinkRunControl : public ServerLinkFixture {
public:
    void SetUp() override { ASSERT_TRUE(startServer()); }

    // Waits for a StatusChangedEvent that reports the pid with the status,
    // itself or among its per-core reports.
    bool awaitStatus(uint32_t pid, int32_t which) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunctlWaitMs);
        for (;;) {
            for (const FrontEndPeer::Seen& seen : fe.serverMessages()) {
                if (seen.name == "StatusChangedEvent" && reports(seen.fields, pid, which)) return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The StatusChangedEvents among the server's messages from the first-th
    // on that report the pid, with any status.
    std::vector<int32_t> statusesTold(uint32_t pid, size_t first) {
        std::vector<int32_t> told;
        const std::vector<FrontEndPeer::Seen> seen = fe.serverMessages();
        for (size_t i = first; i < seen.size(); ++i) {
            if (seen[i].name != "StatusChangedEvent") continue;
            for (int32_t which = 0; which < 32; ++which) {
                if (reports(seen[i].fields, pid, which)) told.push_back(which);
            }
        }
        return told;
    }

    uint64_t pc(uint32_t pid) {
        uint64_t value = 0;
        EXPECT_TRUE(onServer([&] { value = simbridge_test::read_reg(target().core(pid), "pc"); }));
        return value;
    }

private:
    static bool reports(const SigValue& event, uint32_t pid, int32_t which) {
        if (event.numberAt("pid") == pid && static_cast<int32_t>(event.numberAt("xtra.which")) == which) return true;
        const SigValue* list = event.find("statuses");
        const SigValue* data = list ? list->find("data") : nullptr;
        if (!data) return false;
        for (const SigValue& report : data->members) {
            const SigValue* id = report.find("tcs_id");
            if (id && id->number == pid && static_cast<int32_t>(report.numberAt("xtra.which")) == which) return true;
        }
        return false;
    }
};

// Run the tight loop (the status query finds it running and starts the
// poller's watch), set a breakpoint on it while it runs and see the
// poller's StatusChangedEvent when the core stops there; remove it, run
// and halt, step from another address.
TEST_F(HostLinkRunControl, BreakpointEventStepAndHaltOnEachCore) {
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid == 1 ? "R5" : "A53");
        const uint64_t loop = symbol(pid, "tight_loop");
        const uint64_t straight = symbol(pid, "loop_done");
        EXPECT_EQ(status_of(call("CheckStatus", status_request(0, fe_thread(pid)))), StatHalted);
        ASSERT_EQ(call("Resume", run_request("pid", pid, loop)).numberAt("result"), 1u);
        EXPECT_EQ(status_of(call("CheckStatus", status_request(0, fe_thread(pid)))), StatRunning);

        ASSERT_EQ(call("SetBreakpoint", breakpoint(pid, fe_thread(pid), loop, true)).numberAt("result"), 1u);
        EXPECT_TRUE(awaitStatus(pid, StatExecBreak)) << "the poller reports the breakpoint";
        EXPECT_EQ(status_of(call("CheckStatus", status_request(pid, fe_no_id()))), StatExecBreak);
        const SigValue removed = call("RemoveBreakpoint", breakpoint(pid, fe_thread(pid), loop, false));
        EXPECT_EQ(removed.numberAt("result"), 1u);
        EXPECT_EQ(removed.numberAt("count_remaining"), 0u);

        ASSERT_EQ(call("Resume", run_request("pid", pid, 1)).numberAt("result"), 1u);
        EXPECT_EQ(status_of(call("CheckStatus", status_request(pid, fe_no_id()))), StatRunning);
        EXPECT_EQ(call("HaltProcess", fe_fields({sig_int("pid", 0), fe_thread(pid), sig_int("type", 0)}))
                      .numberAt("result"),
                  1u);
        EXPECT_TRUE(awaitStatus(pid, StatHalted)) << "the poller reports the halt";
        EXPECT_EQ(status_of(call("CheckStatus", status_request(pid, fe_no_id()))), StatHalted);
        EXPECT_EQ(pc(pid), loop);

        const SigValue step = call("DoSingleStep", run_request("pid", pid, straight));
        EXPECT_EQ(status_of(step), StatStepped);
        EXPECT_EQ(step.numberAt("xtra.which"), static_cast<uint64_t>(StatStepped));
        EXPECT_EQ(pc(pid), straight + 4);
    }
}

// Quit answers 1, asks the server to quit and ends the link's main loop:
// the link lets its front end go.
TEST_F(HostLinkRunControl, QuitEndsTheSession) {
    bool quitting = true;
    ASSERT_TRUE(onServer([&] { quitting = g_dbserv && g_dbserv->quitting; }));
    EXPECT_FALSE(quitting);
    EXPECT_EQ(call("Quit", fe_fields({sig_int("target_dead", 1)})).numberAt("result"), 1u);
    bool alive = true;
    for (int i = 0; i < kRunctlWaitMs / 10 && alive; ++i) {
        alive = fe.peer().alive();
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive) << "the main loop ended and the link let go";
    EXPECT_FALSE(onServer([] {}, 200)) << "nothing runs on the server side any more";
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
        uint32_t setId;  // Thread id of that pid; 0: the invalid id
        uint32_t removePid;
        uint32_t removeId;
    };
    const Row rows[] = {
        {__LINE__, 2, 0, 2, 0},
        {__LINE__, 0, 2, 1, 2},
        {__LINE__, 1, 2, 0, 2},
    };
    auto where = [&](bool* onTwo, bool* onOne) {
        EXPECT_TRUE(onServer([&] {
            *onTwo = has_breakpoint(target().core(2), at);
            *onOne = has_breakpoint(target().core(1), at);
        }));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_EQ(call("SetBreakpoint", breakpoint(row.setPid, id_of(row.setId), at, true)).numberAt("result"), 1u);
        bool onTwo = false, onOne = true;
        where(&onTwo, &onOne);
        EXPECT_TRUE(onTwo);
        EXPECT_FALSE(onOne);
        EXPECT_EQ(call("RemoveBreakpoint", breakpoint(row.removePid, id_of(row.removeId), at, false)).numberAt("result"),
                  1u);
        where(&onTwo, &onOne);
        EXPECT_FALSE(onTwo);
    }
}

// Items name the core of a step or resume whatever the request's pid;
// more than one item without the items hook is refused untouched.
TEST_F(HostLinkRunControl, StepAndResumeItems) {
    const uint64_t straight = symbol(2, "loop_done");
    const uint64_t loop = symbol(2, "tight_loop");
    const SigValue two = items({{1, symbol(1, "loop_done")}, {2, straight}});
    EXPECT_EQ(call("Resume", run_request("pid", 1, 1, {two})).numberAt("result"), 0u);
    const SigValue refused = call("DoSingleStep", run_request("pid", 1, 1, {two}));
    EXPECT_EQ(status_of(refused), StatFailure);
    EXPECT_EQ(refused.numberAt("xtra.which"), static_cast<uint64_t>(StatFailure));
    EXPECT_EQ(status_of(call("CheckStatus", status_request(1, fe_no_id()))), StatHalted);
    EXPECT_EQ(status_of(call("CheckStatus", status_request(2, fe_no_id()))), StatHalted);

    const SigValue stepped = call("DoSingleStep", run_request("pid", 1, 1, {items({{2, straight}})}));
    EXPECT_EQ(status_of(stepped), StatStepped);
    EXPECT_EQ(stepped.numberAt("xtra.which"), static_cast<uint64_t>(StatStepped));
    EXPECT_EQ(pc(2), straight + 4);

    EXPECT_EQ(call("Resume", run_request("pid", 1, 1, {items({{2, loop}})})).numberAt("result"), 1u);
    EXPECT_EQ(status_of(call("CheckStatus", status_request(2, fe_no_id()))), StatRunning);
    EXPECT_EQ(status_of(call("CheckStatus", status_request(1, fe_no_id()))), StatHalted);
    EXPECT_EQ(call("HaltProcess", fe_fields({sig_int("pid", 2), fe_no_id()})).numberAt("result"), 1u);
    EXPECT_EQ(pc(2), loop);
}

// The trace server's step runs one instruction twice on the core: outputs
// that depend only on known inputs come back known. Afterwards the core
// has its instruction word, registers and pc back. A request whose value
// lists are shorter than its register list learns nothing and touches
// nothing, and neither does one for a core that does not exist (pid 7).
// Register numbers are the front end's: on the A53 the low word of xN is
// number 2N.
TEST_F(HostLinkRunControl, TraceServerStepFindsTheKnownOutputs) {
    struct Row {
        int line;
        uint32_t pid;
        uint32_t opcode;                  // dest = src1 + src2
        std::vector<uint64_t> registers;  // dest, src1, src2
        std::vector<uint64_t> values;     // of src1 and src2
        std::vector<uint64_t> known;
        std::vector<uint64_t> rdVal;      // of dest and src1
        std::vector<uint64_t> rdKnown;
        bool viaPc = false;  // the address in pc (32 bits), pc64 0
    };
    const Row rows[] = {
        {__LINE__, 1, 0xE0810002u, {0, 1, 2}, {5, 7}, {1, 1}, {12, 5}, {1, 1}},
        {__LINE__, 1, 0xE0810002u, {0, 1, 2}, {5, 7}, {1, 1}, {12, 5}, {1, 1}, true},
        {__LINE__, 1, 0xE0810002u, {0, 1, 2}, {5, 7}, {1, 0}, {0, 5}, {0, 1}},
        {__LINE__, 2, 0x8B020020u, {0, 2, 4}, {5, 7}, {1, 1}, {12, 5}, {1, 1}},
        {__LINE__, 2, 0x8B020020u, {0, 2, 4}, {5, 7}, {0, 1}, {0, 0}, {0, 0}},
        {__LINE__, 1, 0xE0810002u, {0, 1, 2}, {5}, {1, 1}, {0, 0}, {0, 0}},
        {__LINE__, 7, 0xE0810002u, {0, 1, 2}, {5, 7}, {1, 1}, {0, 0}, {0, 0}},
    };
    struct CoreState {
        uint64_t pc = 0;
        std::vector<uint32_t> registers;
        uint32_t word = 0;
    };
    auto state = [&](const Row& row, uint64_t at) {
        CoreState s;
        EXPECT_TRUE(onServer([&] {
            s.pc = simbridge_test::read_reg(target().core(row.pid), "pc");
            for (uint64_t number : row.registers) {
                uint32_t value = 0;
                EXPECT_EQ(ReadRegister(row.pid, static_cast<uint16_t>(number), &value), dbreq_result::success);
                s.registers.push_back(value);
            }
            MVALUE word{};
            word.size = 4;
            EXPECT_EQ(ReadMemoryDefault(row.pid, 0, at, &word), dbreq_result::success);
            std::memcpy(&s.word, word.bytes, 4);
        }));
        return s;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const uint64_t at = symbol(row.pid, "result") + 64;
        const bool real = row.pid <= 2;
        const CoreState before = real ? state(row, at) : CoreState{};
        const SigValue reply = call(
            "DoTraceservSingleStep",
            fe_fields({sig_int("pid", 0), fe_thread(row.pid), sig_int("pc", row.viaPc ? at : 0),
                       sig_int("pc64", row.viaPc ? 0 : at),
                       sig_int("opcode", row.opcode), words("wr_reg", {row.registers[1], row.registers[2]}),
                       words("wr_val", row.values), words("wr_known", row.known),
                       words("rd_reg", {row.registers[0], row.registers[1]})}));
        EXPECT_EQ(fe_words(reply, "rd_val"), row.rdVal);
        EXPECT_EQ(fe_words(reply, "rd_known"), row.rdKnown);
        if (!real) continue;
        const CoreState after = state(row, at);
        EXPECT_EQ(after.pc, before.pc);
        EXPECT_EQ(after.registers, before.registers);
        EXPECT_EQ(after.word, before.word);
    }
}

// Without their hooks the group requests answer 0. With them, an action
// reaches its hook with as many groups as the request has both a name and
// a code for, under the resume flag for a run, and a group request with
// its name, code and members.
TEST_F(HostLinkRunControl, GroupRequestsGoThroughTheirHooks) {
    const SigValue act = fe_fields({texts("groupNames", {"a", "b", "c"}), words("groupCodes", {4, 5}),
                                    sig_int("type", RC_ACTION_RESUME), texts("triggerNames", {}),
                                    words("triggerCodes", {7}), address("addr", 0x8000)});
    const SigValue pair =
        fe_fields({sig_text("name", "pair"), sig_int("code", 9), words("ids", {1, 2}), sig_int("type", RC_GROUP_CREATE)});
    ASSERT_TRUE(onServer([] {
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
    }));
    EXPECT_EQ(call("ActOnGroup", act).numberAt("result"), 0u);
    EXPECT_EQ(call("ManipulateGroup", pair).numberAt("result"), 0u);
    EXPECT_EQ(call("Halt", fe_fields({})).numberAt("result"), 0u);

    ASSERT_TRUE(onServer([] {
        dbhook_ActOnGroup = record_action;
        dbhook_ManipulateGroup = record_request;
        g_seen = SeenGroups{};
    }));
    EXPECT_EQ(call("ActOnGroup", act).numberAt("result"), 1u);
    EXPECT_EQ(call("ManipulateGroup", pair).numberAt("result"), 1u);
    SeenGroups seen;
    bool resuming = true;
    ASSERT_TRUE(onServer([&] {
        seen = g_seen;
        resuming = tcs_resume_in_progress;
    }));
    EXPECT_EQ(seen.type, RC_ACTION_RESUME);
    EXPECT_EQ(seen.codes, (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(seen.triggers, 0u);
    EXPECT_EQ(seen.address, 0x8000u);
    EXPECT_TRUE(seen.resuming);
    EXPECT_FALSE(resuming);
    EXPECT_EQ(seen.name, "pair");
    EXPECT_EQ(seen.code, 9u);
    EXPECT_EQ(seen.members, (std::vector<int32_t>{1, 2}));
}

// The request layer's group hooks, installed when the server's group list
// is made: a group of core 2 is created, and a breakpoint set on and
// removed from its members by group actions.
TEST_F(HostLinkRunControl, GroupActionsReachTheGroupsCores) {
    const uint64_t at = symbol(2, "add_three");
    ASSERT_TRUE(onServer([] { ASSERT_NE(EnsureRunControlGroups(), nullptr); }));
    EXPECT_EQ(call("ManipulateGroup", fe_fields({sig_text("name", "second"), sig_int("code", 9), words("ids", {2}),
                                                  sig_int("type", RC_GROUP_CREATE)}))
                  .numberAt("result"),
              1u);
    auto act = [&](uint32_t type) {
        return call("ActOnGroup", fe_fields({texts("groupNames", {"second"}), words("groupCodes", {9}),
                                             sig_int("type", type), address("addr", at)}))
            .numberAt("result");
    };
    auto where = [&](bool* onTwo, bool* onOne) {
        EXPECT_TRUE(onServer([&] {
            *onTwo = has_breakpoint(target().core(2), at);
            *onOne = has_breakpoint(target().core(1), at);
        }));
    };
    bool onTwo = false, onOne = true;
    EXPECT_EQ(act(RC_ACTION_SET_BREAKPOINT), 1u);
    where(&onTwo, &onOne);
    EXPECT_TRUE(onTwo);
    EXPECT_FALSE(onOne);
    EXPECT_EQ(act(RC_ACTION_REMOVE_BREAKPOINT), 1u);
    where(&onTwo, &onOne);
    EXPECT_FALSE(onTwo);
}

// Abort; hardware reset without its hook and through it (on the core of
// the request's tcs_id); a detach that takes a running core out of the
// poller's watch.
TEST_F(HostLinkRunControl, AbortResetAndDetach) {
    const uint64_t loop = symbol(2, "tight_loop");
    EXPECT_NE(fe.peer().send("AbortCommand", 0, [](StpPeerFields&) {}), 0);
    const SigValue reset = call("HardwareReset", fe_fields({sig_int("pid", 2), fe_no_id(), sig_int("action", 1)}));
    EXPECT_EQ(reset.numberAt("result"), 0u);
    EXPECT_EQ(reset.numberAt("status"), 0u);
    ASSERT_TRUE(onServer([] { dbhook_HardwareReset = reset_hook; }));
    const SigValue hooked =
        call("HardwareReset", fe_fields({sig_int("pid", 1), fe_thread(2), sig_int("action", 1), sig_int("flags", 3)}));
    ASSERT_TRUE(onServer([] { dbhook_HardwareReset = nullptr; }));
    EXPECT_EQ(hooked.numberAt("result"), 1u);
    EXPECT_EQ(hooked.numberAt("status"), 213u);
    ASSERT_EQ(call("Resume", run_request("pid", 2, loop)).numberAt("result"), 1u);
    EXPECT_EQ(status_of(call("CheckStatus", status_request(2, fe_no_id()))), StatRunning);
    bool watched = false;
    ASSERT_TRUE(onServer([&] { watched = link()->getPoller()->pollSet().count(TCS_ID::fromPid(2)) != 0; }));
    EXPECT_TRUE(watched);
    EXPECT_EQ(call("DetachProcess", fe_fields({sig_int("pid", 0), fe_thread(2), sig_int("fCont", 0)})).numberAt("result"),
              1u);
    bool aborting = false, cached = true;
    ASSERT_TRUE(onServer([&] {
        aborting = link()->abortRequested();
        watched = link()->getPoller()->pollSet().count(TCS_ID::fromPid(2)) != 0;
        cached = link()->getPoller()->isCached(2);
    }));
    EXPECT_TRUE(aborting);
    EXPECT_FALSE(watched);
    EXPECT_FALSE(cached);
}

// A core the front end detached from while it ran is no longer its
// business: asked for its status, the server reads the core afresh (no
// "running" kept from before the detach), and no later status event
// tells of it, while the other core's stop is still told.
TEST_F(HostLinkRunControl, ADetachedCoreIsNeitherAnsweredFromBeforeNorToldOfLater) {
    ASSERT_EQ(call("Resume", run_request("pid", 2, symbol(2, "tight_loop"))).numberAt("result"), 1u);
    ASSERT_EQ(status_of(call("CheckStatus", status_request(2, fe_no_id()))), StatRunning);
    ASSERT_EQ(call("DetachProcess", fe_fields({sig_int("pid", 0), fe_thread(2), sig_int("fCont", 0)})).numberAt("result"),
              1u);
    const size_t detached = fe.serverMessages().size();
    const int32_t after = status_of(call("CheckStatus", status_request(2, fe_no_id())));
    EXPECT_NE(after, StatRunning) << "the detach stopped the core";
    int32_t now = -1;
    ASSERT_TRUE(onServer([&] { now = target().core(2)->process->status->status; }));
    EXPECT_EQ(after, now) << "the status told is the core's own";

    // The other core runs to a breakpoint and the poller tells of it; by
    // then the poller has had a look at every core it still watches.
    const uint64_t loop = symbol(1, "tight_loop");
    ASSERT_EQ(call("Resume", run_request("pid", 1, loop)).numberAt("result"), 1u);
    ASSERT_EQ(status_of(call("CheckStatus", status_request(1, fe_no_id()))), StatRunning);
    ASSERT_EQ(call("SetBreakpoint", breakpoint(1, fe_thread(1), loop, true)).numberAt("result"), 1u);
    EXPECT_TRUE(awaitStatus(1, StatExecBreak));
    // One more round trip: whatever the same poll pass sent is in by its reply.
    EXPECT_EQ(status_of(call("CheckStatus", status_request(1, fe_no_id()))), StatExecBreak);
    EXPECT_EQ(statusesTold(2, detached), std::vector<int32_t>{}) << "a status event told of the detached core";
}

// A program that stops in a system call for the front end: HostDidSysCall
// completes it with ret, or with ret64 from a front end that declared
// 64-bit returns, and the completion resumes the core, which the poller
// then watches again without telling the front end. The program is
// patched to loop where the call returns, so that it stays running.
TEST_F(HostLinkRunControl, HostDidSysCallCompletesTheCallAndWatchesTheCore) {
    struct Row {
        int line;
        uint32_t pid;
        bool wideReturns;
        uint64_t returned;
        uint8_t err;  // the call failed: the program sees the carry flag set
    };
    const Row rows[] = {
        {__LINE__, 1, false, 6, 0},
        {__LINE__, 2, false, 6, 0},
        {__LINE__, 1, true, 0x7, 0},
        {__LINE__, 2, true, 0x100000007ull, 0},
        {__LINE__, 1, false, 6, 1},
        {__LINE__, 2, true, 0x100000007ull, 1},
    };
    auto image = [](uint32_t pid) -> const ElfImage& {
        return pid == 1 ? simbridge_test::arm_syscall_program() : simbridge_test::aarch64_syscall_program();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(onServer([&] {
            dbcpu_simbridge* core = target().core(row.pid);
            ASSERT_TRUE(target().load(core, image(row.pid)));
            SetProcessStatus(core->process, StatHalted);
            core->process->syscall_bp_address = image(row.pid).symbol("syscall_entry");
            ASSERT_EQ(SetSyscallBreakpoint(core), dbreq_result::success);
            MVALUE loop{};
            loop.size = 4;
            const uint32_t branch_to_self = row.pid == 1 ? 0xEAFFFFFEu : 0x14000000u;
            std::memcpy(loop.bytes, &branch_to_self, 4);
            ASSERT_EQ(WriteMemoryDefault(row.pid, 0, image(row.pid).symbol("after_console"), &loop),
                      dbreq_result::success);
            TCS_ENTITY debugger(TCS_ID_INVALID, TCS_ID_INVALID, false, false);
            debugger.setBoolItem("DBG_Supports64BitHostIOReturn", row.wideReturns);
            bool last = false;
            link()->readCapabilities(debugger, &last);
        }));
        ASSERT_EQ(call("Resume", run_request("pid", row.pid, image(row.pid).symbol("_start"))).numberAt("result"), 1u);
        int32_t status = StatRunning;
        for (int i = 0; i < kRunctlWaitMs / 20 && status == StatRunning; ++i) {
            status = status_of(call("CheckStatus", status_request(row.pid, fe_no_id())));
            if (status == StatRunning) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(status, StatSysCall);

        call("HostDidSysCall", fe_fields({sig_int("pid", 0), fe_thread(row.pid), sig_int("ret", 6),
                                          sig_int("ret64", 0x100000007ull), sig_int("err", row.err)}));
        bool watched = false, reported = true;
        ASSERT_TRUE(onServer([&] {
            const auto& set = link()->getPoller()->pollSet();
            auto found = set.find(TCS_ID::fromPid(row.pid));
            watched = found != set.end();
            reported = watched && found->second;
        }));
        EXPECT_TRUE(watched);
        EXPECT_FALSE(reported) << "watched silently";
        EXPECT_EQ(call("HaltProcess", fe_fields({sig_int("pid", row.pid), fe_no_id()})).numberAt("result"), 1u);
        uint64_t r0 = 0, flags = 0;
        ASSERT_TRUE(onServer([&] {
            r0 = simbridge_test::read_reg(target().core(row.pid), "r0");
            flags = simbridge_test::read_reg(target().core(row.pid), row.pid == 1 ? "cpsr" : "pstate");
            ResetSyscallService();
        }));
        EXPECT_EQ(r0, row.returned);
        EXPECT_EQ((flags >> 29) & 1, row.err) << "the carry flag tells the program whether its call failed";
    }
}

// HostDidSysCall names no call. One that comes while nothing has gone to
// the front end since the call that waits was handed to it cannot be meant
// for that call (it is a completion sent again, after the one that let the
// program go on to this call): it is ignored with a message, and the call
// waits on with its words. Once the front end has been told of the call
// (its status answered), the next completion completes it. The call returns
// to a loop patched in where the program goes on, so that the result stays
// in the register while the resumed core runs.
TEST_F(HostLinkRunControl, ACompletionBeforeTheFrontEndIsToldOfTheCallLeavesTheCallWaiting) {
    constexpr uint64_t kConsoleWrite = 0x40001;
    auto image = [](uint32_t pid) -> const ElfImage& {
        return pid == 1 ? simbridge_test::arm_syscall_program() : simbridge_test::aarch64_syscall_program();
    };
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        const char* const arg0 = pid == 1 ? "r0" : "x0";
        const char* const arg3 = pid == 1 ? "r3" : "x3";
        const char* const link_reg = pid == 1 ? "r14" : "x30";
        const size_t before = fe.serverMessages().size();
        // The program stops at its call and the server hands the call to the
        // front end, all on the server's side: nothing is sent.
        ASSERT_TRUE(onServer([&] {
            dbcpu_simbridge* core = target().core(pid);
            ASSERT_TRUE(target().load(core, image(pid)));
            MVALUE loop{};
            loop.size = 4;
            const uint32_t branch_to_self = pid == 1 ? 0xEAFFFFFEu : 0x14000000u;
            std::memcpy(loop.bytes, &branch_to_self, 4);
            ASSERT_EQ(WriteMemoryDefault(pid, 0, image(pid).symbol("after_console"), &loop), dbreq_result::success);
            simbridge_test::write_reg(core, link_reg, image(pid).symbol("after_console"));
            core->process->syscall_bp_address = image(pid).symbol("syscall_entry");
            simbridge_test::write_reg(core, "pc", image(pid).symbol("syscall_entry"));
            simbridge_test::write_reg(core, arg0, kConsoleWrite);
            simbridge_test::write_reg(core, arg3, 5);
            SetProcessStatus(core->process, StatSysCall);
            ASSERT_EQ(HandleTargetSyscall(core->process, image(pid).symbol("syscall_entry")), dbreq_result::success);
            ASSERT_EQ(core->process->syscall_stage, 3u);
        }));
        const SigValue done = fe_fields({sig_int("pid", 0), fe_thread(pid), sig_int("ret", 5), sig_int("ret64", 5),
                                         sig_int("err", 0)});
        call("HostDidSysCall", done);
        bool waits = false;
        uint64_t words = 0;
        ASSERT_TRUE(onServer([&] {
            dbprocess* process = target().core(pid)->process;
            waits = process->status->status == StatSysCall && process->syscall_stage == 3;
            words = simbridge_test::read_reg(target().core(pid), arg0);
        }));
        EXPECT_TRUE(waits);
        EXPECT_EQ(words, kConsoleWrite) << "the call was completed";
        bool said = false;
        const std::vector<FrontEndPeer::Seen> seen = fe.serverMessages();
        for (size_t i = before; i < seen.size(); ++i) {
            said = said || seen[i].fields.textAt("str").find("(ignored completion of a system call the front end has "
                                                             "not been told of)") != std::string::npos;
        }
        EXPECT_TRUE(said);

        ASSERT_EQ(status_of(call("CheckStatus", status_request(pid, fe_no_id()))), StatSysCall);
        call("HostDidSysCall", done);
        ASSERT_TRUE(onServer([&] {
            dbprocess* process = target().core(pid)->process;
            waits = process->status->status == StatSysCall;
            words = simbridge_test::read_reg(target().core(pid), arg0);
        }));
        EXPECT_FALSE(waits);
        EXPECT_EQ(words, 5u) << "the call's result";
        EXPECT_EQ(call("HaltProcess", fe_fields({sig_int("pid", pid), fe_no_id()})).numberAt("result"), 1u);
        ASSERT_TRUE(onServer([] { ResetSyscallService(); }));
    }
}

// A program load names its core by the one rule, answers the loaded pid
// with its Thread id, clears a pending abort and keeps the run directory;
// a load with an environment is refused (pid 0: no Thread id) but keeps
// its run directory too.
TEST_F(HostLinkRunControl, ProgramLoadsAnswerTheLoadedCore) {
    const std::string dir = modeld_test::target_program_dir();
    struct Row {
        int line;
        const char* message;
        uint32_t pid;
        uint32_t id;  // Thread id of that pid; 0: the invalid id
        std::string file;
        const char* runDirectory;
        uint64_t result;
        uint32_t newPid;
        bool abortAfter;
    };
    const Row rows[] = {
        {__LINE__, "LoadUserProgram", 1, 2, dir + "/aarch64_program.elf", "/tmp/run-a", 1, 2, false},
        {__LINE__, "LoadUserProgram", 1, 0, dir + "/arm_program.elf", nullptr, 1, 1, false},
        {__LINE__, "LoadUserProgramWithEnv", 0, 0, dir + "/arm_program.elf", "/tmp/run-b", 0, 0, true},
        {__LINE__, "LoadUserProgramWithEnv", 0, 2, dir + "/aarch64_program.elf", "/tmp/run-c", 0, 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_NE(fe.peer().send("AbortCommand", 0, [](StpPeerFields&) {}), 0);
        std::vector<SigValue> fields = {sig_text("filename", row.file), sig_words64("stack_ptr", ~uint64_t{0}),
                                        sig_int("pid", row.pid), id_of(row.id),
                                        sig_int("flags", DBLOAD_NO_SETUP_SCRIPT)};
        SigValue directory = sig_text("runDirectory", row.runDirectory ? row.runDirectory : "");
        directory.null = row.runDirectory == nullptr;
        fields.push_back(directory);
        const SigValue reply = call(row.message, fe_fields(fields));
        EXPECT_EQ(reply.numberAt("result"), row.result);
        EXPECT_EQ(reply.numberAt("new_pid"), row.newPid);
        const SigValue* id = reply.find("new_tcs_id");
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id->number, row.newPid);
        EXPECT_EQ(id->idType, row.newPid ? static_cast<uint32_t>(TCS_ENTITY_TYPE_THREAD) : 0u);
        std::string kept = "(none)";
        bool aborting = false;
        ASSERT_TRUE(onServer([&] {
            kept = tcs_kept_run_directory ? tcs_kept_run_directory : "(none)";
            aborting = link()->abortRequested();
        }));
        EXPECT_EQ(kept, row.runDirectory ? row.runDirectory : "(none)");
        EXPECT_EQ(aborting, row.abortAfter);
    }
}

}  // namespace
