// The target entity tree for the front end: the server entity and the
// per-core entities with their properties, what the front end's
// capabilities switch on, refused entities, run groups, core lookup, and
// the request hooks of the same unit.
#include "dbserv/dbcore/dbserv_entities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/dbcore/compat_processor_id.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/profile/dbp_profile.h"
#include "dbserv/runctl/rc_group.h"
#include "dbserv/runctl/run_control.h"
#include "known_names_link.h"
#include "tcserv/message_recorder.h"

namespace {

// A core whose entity hooks the test steers.
class EntityCpu : public FakeCpu {
public:
    // Default values make a core that accepts everything and offers nothing extra. Tests change
    // them after the cores exist and before build().
    bool uses_64bit_addresses = false;
    bool refuse_cpu_entity = false;
    bool refuse_thread_entity = false;
    bool bp_access_while_running = false;

    // Adds its properties before it answers, so a refusing core has still written to the entity.
    // The refusal is what ends the build, not a missing property.
    dberr add_cpu_properties(TCS_ENTITY* entity) override {
        if (uses_64bit_addresses) entity->setBoolItem("CPU_Uses64BitAddresses", true);
        if (bp_access_while_running) {
            entity->setBoolItem("CPU_CanAccessHwbpsWhileRunning", true);
            entity->setBoolItem("CPU_CanAccessSwbpsWhileRunning", true);
        }
        return dberr_of(!refuse_cpu_entity);
    }
    // Leaves the entity untouched and only decides whether the build may keep it.
    dberr add_thread_properties(TCS_ENTITY*) override { return dberr_of(!refuse_thread_entity); }
};

class EntityServer : public FakeServer {
public:
    bool sync_supported = false;
    // Every core of this server is an EntityCpu, and add_cores() depends on that when it casts the
    // list entries without a check.
    dbcpu* create_cpu(const char*) override { return new EntityCpu; }
    // The target's half of asynchronous status; the front end's half is set on the fake ports.
    bool sync_run_control_supported() override { return sync_supported; }
};

// The processor type of a core's process.
void set_type(dbcpu* core, uint32_t family, uint32_t minor, uint32_t coproc) {
    // The process holds the type twice, packed and as separate fields. Both are written together,
    // since a test that set only one would give the build two different processors.
    core->process->cpu_type = compat_pack(family, minor, coproc);
    core->process->cpu_major = family;
    core->process->cpu_minor = minor;
    core->process->cpu_coproc = coproc;
}

// A property as text: "true", "42", "\"text\"", "null", an id's text form,
// or "-" when the entity does not carry it.
std::string property(const TCS_ENTITY& entity, const char* name) {
    bool b = false;
    uint32_t u = 0;
    const char* s = nullptr;
    TCS_ID id;
    // An entity keeps a separate list per value type, so each getter is tried in turn and the
    // first that knows the name wins. The getter's result says whether the item is there, so a
    // flag set to false reads "false" and a missing one "-".
    if (entity.getBoolItem(name, &b, false, false)) return b ? "true" : "false";
    if (entity.getUint32Item(name, &u, 0, 0)) return std::to_string(u);
    // A string item can be present with a null value. That gives "null", which the core-list tests
    // need to tell apart from an item that is not sent.
    if (entity.getStringItem(name, &s, nullptr, nullptr)) return s ? "\"" + std::string(s) + "\"" : "null";
    if (entity.getTcsIdItem(name, &id, TCS_ID_INVALID, TCS_ID_INVALID)) {
        std::string text;
        tcs_id_format(id, text);
        return text;
    }
    return "-";
}

std::string id_text(const TCS_ID& id) {
    std::string text;
    tcs_id_format(id, text);
    return text;
}

// Entity id and parent id of every entity, in array order.
std::vector<std::string> tree(const TCS_ENTITY_ARRAY& out) {
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < out.getCount(); ++i) {
        const TCS_ENTITY& e = out.entities[i];
        // Gives lines such as "CPU:0x1 < Rmt:0x1". The server has no parent and prints "none",
        // which also keeps the invalid id away from the formatter.
        lines.push_back(id_text(e.getTcsId()) + " < " +
                        (e.getParentTcsId() == TCS_ID_INVALID ? std::string("none") : id_text(e.getParentTcsId())));
    }
    return lines;
}

// One expected property. The value is a plain pointer, and some rows take it from a temporary
// std::string: that string lives until the end of the full expression, so such rows have to be
// written inside the expect_rows call and not stored in a variable first.
struct Row {
    int line;
    TCS_ID entity;
    const char* name;
    const char* value;
};

void expect_rows(const TCS_ENTITY_ARRAY& out, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const TCS_ENTITY* entity = out.find(row.entity);
        // Leaves this function and not the calling test: the remaining rows are skipped, but the
        // test goes on after the call.
        ASSERT_NE(entity, nullptr) << id_text(row.entity);
        EXPECT_EQ(property(*entity, row.name), row.value) << row.name;
    }
}

// The root of every tree in these tests, and the parent of CPU and group entities.
const TCS_ID kServer = TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false);
// A core's four entities share its pid as their number and differ only in type, so type and pid
// together name one entity.
TCS_ID of(int32_t type, uint32_t pid) { return TCS_ID(pid, type, 0, false); }

// Two cores: an R5 (32-bit ARM, little-endian) and an A53 in 64-bit mode
// with hardware breakpoints.
class EntityFixture {
protected:
    // Puts a new server in the global g_dbserv and keeps a typed pointer to it. The cores are
    // added later by add_cores(), after a derived class has set up the ports and the switches.
    EntityFixture() {
        server = new EntityServer;
        server->cpu_names = {"ARM_Cortex-R5", "ARM_Cortex-A53"};
        g_dbserv = server;
        g_running_free_check = true;
    }
    virtual ~EntityFixture() {
        // Frees the server through the global, which owns it. The member server points to the same
        // object and must not be deleted too.
        delete g_dbserv;
        g_dbserv = nullptr;
        // Reset for whichever test comes next, since a test may end in the middle of a build's
        // effects.
        g_running_free_check = true;
    }
    void add_cores() {
        // The connection creates the cores from cpu_names in that order, so the R5 is pid 1 at the
        // head of the list and the A53 is pid 2 behind it. The ASSERT is possible because the
        // function returns nothing.
        ASSERT_EQ(server->connect_target(), dberr_none);
        r5 = static_cast<EntityCpu*>(server->core_list);
        a53 = static_cast<EntityCpu*>(r5->next);
        set_type(r5, 24, 64, 0);
        set_type(a53, 50, 64, 0);
        // Only the R5 gets a byte order here. In the expected rows it carries CPU_BigEndian, and
        // the A53 does not.
        r5->byte_order = DB_LITTLE_ENDIAN;
        // The A53 is the only core with hardware breakpoints, so disabling it has to change what
        // the server reports for RMT_SupportsHWBP.
        a53->has_hw_breakpoints = true;
    }
    // Works on the three members below, so a test changes those instead of passing arguments.
    // Tests that build more than once clear out in between, so that each check sees the entities
    // of one build.
    dberr build() { return BuildTargetEntities(front_end, requested, out); }
    // The front end's debugger entity with one capability set.
    void front_end_has(const char* capability) {
        // The first call creates the debugger entity and later calls add to the same one, so
        // several capabilities end up on a single entity.
        if (front_end.getCount() == 0)
            front_end.append(TCS_ENTITY(TCS_ID(1u, TCS_ENTITY_TYPE_DEBUGGER, 0, false), TCS_ID_INVALID, false, false));
        front_end.entities[0].setBoolItem(capability, true);
    }

    EntityServer* server;
    EntityCpu* r5 = nullptr;
    EntityCpu* a53 = nullptr;
    TCS_ENTITY_ARRAY front_end;
    // Empty asks for every entity; otherwise only the ids listed here reach out. The array only
    // points at the ids, so they have to live until the build is done.
    TCS_ID_ARRAY requested;
    TCS_ENTITY_ARRAY out;
};

class EntityTest : public EntityFixture, public ::testing::Test {
protected:
    // The ports' set-up resets the switches, so they get their defaults
    // afterwards.
    EntityTest() {
        // The base class and env are complete before this body runs, so the server exists and the
        // ports' reset is over. The switches get their defaults before the cores connect.
        RegisterDebugSwitches();
        add_cores();
    }
    ScopedPorts env;
};

// The reference case: a front end without capabilities and two plain cores. Most later tests
// change one thing and compare with what is fixed here.
TEST_F(EntityTest, TwoCoresGiveTheServerAndFourEntitiesPerCore) {
    ASSERT_EQ(build(), dberr_none);
    // One server plus four entities for each of two cores gives nine. A parent comes before its
    // children, and one core is finished before the next begins.
    EXPECT_EQ(tree(out), (std::vector<std::string>{"Rmt:0x1 < none", "CPU:0x1 < Rmt:0x1", "App:0x1 < CPU:0x1",
                                                   "Adr:0x1 < App:0x1", "Thr:0x1 < Adr:0x1", "CPU:0x2 < Rmt:0x1",
                                                   "App:0x2 < CPU:0x2", "Adr:0x2 < App:0x2", "Thr:0x2 < Adr:0x2"}));
    const TCS_ID cpu1 = of(TCS_ENTITY_TYPE_CPU, 1), cpu2 = of(TCS_ENTITY_TYPE_CPU, 2);
    // A "-" row is as much a requirement as the others: the property must be absent, which is not
    // the same as being sent as false.
    expect_rows(out, {
                         {__LINE__, kServer, "RMT_Visible", "true"},
                         {__LINE__, kServer, "RMT_ServerVersion", "1"},
                         {__LINE__, kServer, "RMT_CPUVisibleNameOverridesDefault", "-"},
                         {__LINE__, kServer, "RMT_MultiProc", "true"},
                         {__LINE__, kServer, "RMT_SupportsProcInfo", "true"},
                         {__LINE__, kServer, "RMT_SupportsDifferentExecs", "true"},
                         {__LINE__, kServer, "RMT_PollServer", "true"},
                         {__LINE__, kServer, "RMT_OsType", "10"},
                         {__LINE__, kServer, "RMT_SupportsGroupBpOnAllGroup", "-"},
                         {__LINE__, kServer, "RMT_SupportsHWBP", "true"},
                         {__LINE__, kServer, "RMT_TaskGroupBitfield", "14"},
                         {__LINE__, kServer, "RMT_SupportsIO", "true"},
                         {__LINE__, kServer, "RMT_SupportsROMDebug", "true"},
                         {__LINE__, kServer, "RMT_SupportsSpecialMem", "true"},
                         {__LINE__, kServer, "RMT_SupportsPreload", "false"},
                         {__LINE__, kServer, "RMT_SupportsProfiling", "true"},
                         {__LINE__, kServer, "RMT_SupportsProfileEnableAfterLoad", "true"},
                         {__LINE__, kServer, "RMT_SupportsAddressMapping", "false"},
                         {__LINE__, kServer, "RMT_SlowReadRegs", "false"},
                         {__LINE__, kServer, "RMT_SuportsStepOffBpOnGo", "false"},
                         {__LINE__, kServer, "RMT_SupportsStepOffBpOnStep", "false"},
                         {__LINE__, kServer, "RMT_SupportsInterruptableDownload", "true"},
                         {__LINE__, kServer, "RMT_SupportsStepOffHWBPOnGo", "false"},
                         {__LINE__, kServer, "RMT_SupportsReadMemWithoutProcess", "true"},
                         {__LINE__, kServer, "RMT_SupportsReadRegWithoutProcess", "true"},
                         {__LINE__, kServer, "RMT_SupportsReadWriteBlockAccessSizes", "true"},
                         {__LINE__, kServer, "RMT_SupportsHWReset", "true"},
                         {__LINE__, kServer, "RMT_SupportsHWResetAndRun", "true"},
                         {__LINE__, kServer, "RMT_SupportsHWResetAndHalt", "true"},
                         {__LINE__, kServer, "RMT_SupportsHWResetAndHold", "false"},
                         {__LINE__, kServer, "RMT_SupportsROMToRAMCopyNotification", "true"},
                         {__LINE__, kServer, "RMT_IsAlreadyRunning", "-"},
                         {__LINE__, kServer, "RMT_AccessingInvalidMemoryIsUnsafe", "true"},
                         {__LINE__, kServer, "RMT_CanSetBpWhileRunning", "false"},
                         {__LINE__, kServer, "RMT_ZeroBasedCoreIds", "true"},
                         {__LINE__, kServer, "RMT_SupportsMSizeDontCare", "-"},
                         {__LINE__, kServer, "RMT_SupportsUint64Memops", "-"},
                         {__LINE__, kServer, "RMT_SupportsRunModeSysCall", "true"},
                         {__LINE__, kServer, "RMT_AsyncStatusSupport", "false"},
                         {__LINE__, kServer, "RMT_NotifiesClearRunModeInfo", "true"},
                         {__LINE__, kServer, "RMT_FakeServer", "true"},
                         {__LINE__, kServer, "RMT_FakeListenerPort", "4711"},
                         {__LINE__, cpu1, "CPU_Visible", "true"},
                         {__LINE__, cpu1, "CPU_VisibleName", "\"ARM_Cortex-R5\""},
                         // Level 0: the R5 is shown as an ARM11.
                         {__LINE__, cpu1, "CPU_CpuTypeBitfield", std::to_string(compat_pack(24, 10, 0)).c_str()},
                         {__LINE__, cpu1, "CPU_CpuCoreList", "-"},
                         {__LINE__, cpu1, "CPU_BigEndian", "false"},
                         {__LINE__, cpu1, "CPU_CodeCrossEndian", "false"},
                         {__LINE__, cpu1, "CPU_CanReadMemWhileRunning", "false"},
                         {__LINE__, cpu1, "CPU_CanAccessHwbpsWhileRunning", "false"},
                         {__LINE__, cpu1, "CPU_CanAccessSwbpsWhileRunning", "false"},
                         {__LINE__, cpu1, "CPU_CannotBeReset", "false"},
                         {__LINE__, cpu1, "CPU_TargetNameForRegDefs", "-"},
                         {__LINE__, cpu1, "CPU_SupportsTrace", "-"},
                         {__LINE__, cpu1, "CPU_TraceUnavailableStr", "-"},
                         {__LINE__, cpu2, "CPU_VisibleName", "\"ARM_Cortex-A53\""},
                         {__LINE__, cpu2, "CPU_CpuTypeBitfield", std::to_string(compat_pack(50, 64, 0)).c_str()},
                         {__LINE__, cpu2, "CPU_BigEndian", "-"},
                         {__LINE__, of(TCS_ENTITY_TYPE_APPLICATION, 2), "TCSAPP_Visible", "false"},
                         {__LINE__, of(TCS_ENTITY_TYPE_ADDRESS_SPACE, 2), "ADR_Visible", "false"},
                         {__LINE__, of(TCS_ENTITY_TYPE_ADDRESS_SPACE, 2), "ADR_ExplicitDownload", "false"},
                         {__LINE__, of(TCS_ENTITY_TYPE_ADDRESS_SPACE, 2), "ADR_RunModePartnerInfo", "-"},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 1), "THR_Visible", "false"},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 1), "THR_VisibleName", "\"Hardware Thread\""},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 1), "THR_HardwareThread", "true"},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 1), "THR_UnKillable", "true"},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 1), "THR_AutoAttach", "true"},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 2), "THR_RunGroup", "-"},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 2), "THR_StatusStr", "-"},
                     });
    // What the build leaves behind.
    EXPECT_TRUE(server->entity_protocol);
    // The build switches these on in the server itself, so they stay on after the entities have
    // been handed over.
    EXPECT_TRUE(server->strict_register_errors);
    ASSERT_NE(server->rc_groups, nullptr);
    EXPECT_EQ(env.fake.callsStartingWith("install_group_hooks").size(), 1u);
    // Neither core uses 64-bit addresses and the front end has not announced error messages, so
    // there is no reason to replace the memory hooks.
    EXPECT_TRUE(env.fake.callsStartingWith("install_memory_hooks").empty());
    EXPECT_TRUE(g_running_free_check);
    // The registry and its hooks are made once.
    out.clear();
    ASSERT_EQ(build(), dberr_none);
    EXPECT_EQ(env.fake.callsStartingWith("install_group_hooks").size(), 1u);
    // The fake's calls add up over both builds. The listeners are started once per build and so
    // twice, while the group hooks stay at one.
    EXPECT_EQ(env.fake.callsStartingWith("start_target_listeners").size(), 2u);
}

TEST_F(EntityTest, TheServerPropertiesComeInTheirOrder) {
    // The array type wants a non-const pointer, hence the cast. kServer itself is const, so the
    // build may only read through it.
    requested = TCS_ID_ARRAY{1, const_cast<TCS_ID*>(&kServer)};
    ASSERT_EQ(build(), dberr_none);
    ASSERT_EQ(out.getCount(), 1u);
    const TCS_ENTITY& e = out.entities[0];
    std::vector<std::string> first;
    // The second bound keeps the loop inside the list when fewer items were sent. The comparison
    // then fails on the shorter vector.
    for (uint32_t i = 0; i < 8 && i < e.num_bool_items; ++i) first.push_back(e.bool_items[i].name);
    // The order of the flags is part of the result, and expect_rows cannot see it because it looks
    // properties up by name.
    EXPECT_EQ(first, (std::vector<std::string>{"RMT_Visible", "RMT_MultiProc", "RMT_SupportsProcInfo",
                                               "RMT_SupportsDifferentExecs", "RMT_PollServer", "RMT_SupportsHWBP",
                                               "RMT_SupportsIO", "RMT_SupportsROMDebug"}));
}

// A disabled core counts as absent: its entities are left out, and the server describes itself as
// having a single processor.
TEST_F(EntityTest, OneUsableCore) {
    a53->disabled = true;
    server->current_core = r5;
    ASSERT_EQ(build(), dberr_none);
    // The server and the four entities of the R5.
    EXPECT_EQ(out.getCount(), 5u);
    EXPECT_EQ(out.find(of(TCS_ENTITY_TYPE_CPU, 2)), nullptr);
    const TCS_ENTITY& e = out.entities[0];
    std::vector<std::string> first;
    for (uint32_t i = 0; i < 6; ++i) first.push_back(e.bool_items[i].name);
    // RMT_SupportsProcInfo comes after RMT_PollServer here, while with two cores it is third. The
    // single-core case therefore has an order of its own that has to be kept.
    EXPECT_EQ(first, (std::vector<std::string>{"RMT_Visible", "RMT_MultiProc", "RMT_SupportsDifferentExecs",
                                               "RMT_PollServer", "RMT_SupportsProcInfo", "RMT_SupportsHWBP"}));
    expect_rows(out, {
                         {__LINE__, kServer, "RMT_MultiProc", "false"},
                         {__LINE__, kServer, "RMT_SupportsProcInfo", "false"},
                         {__LINE__, kServer, "RMT_SupportsDifferentExecs", "false"},
                         {__LINE__, kServer, "RMT_PollServer", "false"},
                         {__LINE__, kServer, "RMT_OsType", "-"},
                         // The disabled A53 has hardware breakpoints; the R5 does not.
                         {__LINE__, kServer, "RMT_SupportsHWBP", "false"},
                     });
}

TEST_F(EntityTest, ACoreWhoseDisableRequestIsSetIsEnabledAgain) {
    a53->disabled = true;
    // The request flag is what separates this core from the one in the test before. With it set,
    // the build clears disabled and all nine entities are back.
    a53->disable_request = true;
    ASSERT_EQ(build(), dberr_none);
    EXPECT_FALSE(a53->disabled);
    EXPECT_EQ(out.getCount(), 9u);
}

// Status is asynchronous only if both sides support it. The row with both comes last, so neither
// of the others starts with it already switched on.
TEST_F(EntityTest, AsynchronousStatusNeedsTheFrontEndAndTheTarget) {
    struct Case {
        int line;
        bool front_end, target;
        const char* property;
    } cases[] = {
        {__LINE__, false, true, "false"},
        {__LINE__, true, false, "false"},
        {__LINE__, true, true, "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Forgets the calls of the row before, so that called() below speaks about this build
        // alone.
        env.fake.calls.clear();
        env.fake.front_end_async_status = c.front_end;
        server->sync_supported = c.target;
        out.clear();
        ASSERT_EQ(build(), dberr_none);
        expect_rows(out, {{c.line, kServer, "RMT_AsyncStatusSupport", c.property}});
        const bool on = c.front_end && c.target;
        // The property, the call to the ports and the server's own flag have to agree; checking
        // one would miss a build that announces the feature without starting it.
        EXPECT_EQ(env.fake.called("enable_async_status"), on);
        EXPECT_EQ(server->async_status, on);
    }
}

TEST_F(EntityTest, FrontEndCapabilitiesAdaptTheServer) {
    // The three capabilities gather on one debugger entity. The settings on the fake ports below
    // are answers that the build asks for separately.
    front_end_has("DBG_SupportsMemoryOperationErrorMessage");
    front_end_has("DBG_SupportsROMCopyDownload");
    front_end_has("DBG_Supports4To8ByteSignExtension");
    env.fake.front_end_explicit = true;
    env.fake.front_end_rmp_info = true;
    a53->uses_64bit_addresses = true;
    // The label is what goes out as the partner information. The R5 has none, so the property is
    // missing from its address space entity.
    a53->set_label("partner");
    ASSERT_EQ(build(), dberr_none);
    // One installation per core, in core order: the R5 without wide addresses, then the A53 with
    // them. Both get error messages, because the front end supports them and the debug switch is
    // on by default.
    EXPECT_EQ(
        env.fake.callsStartingWith("install_memory_hooks"),
        (std::vector<std::string>{"install_memory_hooks wide=0 errors=1", "install_memory_hooks wide=1 errors=1"}));
    EXPECT_TRUE(r5->front_end_rom_copy_download);
    EXPECT_TRUE(server->front_end_sign_extends_4_to_8);
    expect_rows(out, {
                         {__LINE__, kServer, "RMT_IsAlreadyRunning", "true"},
                         {__LINE__, of(TCS_ENTITY_TYPE_ADDRESS_SPACE, 1), "ADR_ExplicitDownload", "true"},
                         {__LINE__, of(TCS_ENTITY_TYPE_ADDRESS_SPACE, 1), "ADR_RunModePartnerInfo", "-"},
                         {__LINE__, of(TCS_ENTITY_TYPE_ADDRESS_SPACE, 2), "ADR_RunModePartnerInfo", "\"partner\""},
                     });
}

TEST_F(EntityTest, WithoutErrorMessagesOnlyA64BitCoreInstallsHooks) {
    // The switch outranks the front end's capability set on the next line. The R5 then has neither
    // reason for hooks, and the A53 keeps only its wide addresses, so one call with errors=0
    // remains.
    g_debug_switches[SW_MEMOP_ERROR_MSG] = 0;
    front_end_has("DBG_SupportsMemoryOperationErrorMessage");
    a53->uses_64bit_addresses = true;
    ASSERT_EQ(build(), dberr_none);
    EXPECT_EQ(env.fake.callsStartingWith("install_memory_hooks"),
              (std::vector<std::string>{"install_memory_hooks wide=1 errors=0"}));
}

TEST_F(EntityTest, RegisterDefinitionNamesWhenTheServerGivesThem) {
    // Off by default, which is why the reference case above expects no CPU_TargetNameForRegDefs.
    g_debug_switches[SW_DBSERV_GIVES_GRD] = 1;
    ASSERT_EQ(build(), dberr_none);
    // The outer quotes in these values are added by property(). The predefines text carries quotes
    // of its own around each number, so those belong to the value.
    expect_rows(out, {
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 2), "CPU_TargetNameForRegDefs",
                          "\"registers2/arm64-ARM64_CORTEX_A53.grd\""},
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 2), "CPU_RegisterDefinitionPredefines",
                          "\"_TARGET_COPROCESSOR=\"0\",_TARGET_OS=\"0\",_TARGET_MINOR_OS=\"0\"\""},
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 1), "CPU_TargetNameForRegDefs",
                          "\"registers2/arm-ARM_CORTEXR5.grd\""},
                     });
}

TEST_F(EntityTest, BreakpointsWhileRunningNeedEveryUsableCore) {
    // One of two cores is not enough: the server answers for the whole target, so the flag stays
    // false until the A53 can do it too.
    r5->bp_access_while_running = true;
    ASSERT_EQ(build(), dberr_none);
    expect_rows(out, {{__LINE__, kServer, "RMT_CanSetBpWhileRunning", "false"}});
    a53->bp_access_while_running = true;
    out.clear();
    ASSERT_EQ(build(), dberr_none);
    expect_rows(out, {{__LINE__, kServer, "RMT_CanSetBpWhileRunning", "true"}});
}

TEST_F(EntityTest, ARefusedEntityEndsTheBuildAndKeepsWhatCameBefore) {
    // Both cores could set breakpoints while running, so a complete build would report true. The
    // false expected below therefore comes from the build ending early.
    a53->bp_access_while_running = true;
    r5->bp_access_while_running = true;
    a53->refuse_thread_entity = true;
    EXPECT_EQ(build(), dberr_failure);
    // Thr:0x2 is the last of the nine entities, so refusing it leaves the eight before it.
    EXPECT_EQ(out.getCount(), 8u);
    expect_rows(out, {{__LINE__, kServer, "RMT_CanSetBpWhileRunning", "false"}});
    a53->refuse_thread_entity = false;
    // The first CPU entity is refused now, right after the server, so only the server is left.
    r5->refuse_cpu_entity = true;
    out.clear();
    EXPECT_EQ(build(), dberr_failure);
    EXPECT_EQ(out.getCount(), 1u);
    // The server's hook comes first of all, so nothing is kept. Its own code is not passed on: the
    // build turns dberr_not_supported into dberr_failure.
    server->server_properties_answer = dberr_not_supported;
    out.clear();
    EXPECT_EQ(build(), dberr_failure);
    EXPECT_EQ(out.getCount(), 0u);
}

TEST_F(EntityTest, CoresOfOneRunGroupShareOneGroupEntity) {
    const TCS_ID group = TCS_ID(5u, TCS_ENTITY_TYPE_GROUP, 0, false);
    // Both processes name the same group, which is what must lead to one shared entity instead of
    // two.
    r5->process->run_group_id = group;
    a53->process->run_group_id = group;
    ASSERT_EQ(build(), dberr_none);
    // The front end has not said that it knows run groups, so the group stays out although the
    // processes carry its id.
    EXPECT_EQ(out.countByType(TCS_ENTITY_TYPE_GROUP), 0u);
    env.fake.front_end_run_groups = true;
    out.clear();
    ASSERT_EQ(build(), dberr_none);
    // The group hangs below the server and is placed just before the first thread that refers to
    // it. The second core finds it already there, so the total is ten entities.
    EXPECT_EQ(tree(out),
              (std::vector<std::string>{"Rmt:0x1 < none", "CPU:0x1 < Rmt:0x1", "App:0x1 < CPU:0x1", "Adr:0x1 < App:0x1",
                                        "Grp:0x5 < Rmt:0x1", "Thr:0x1 < Adr:0x1", "CPU:0x2 < Rmt:0x1",
                                        "App:0x2 < CPU:0x2", "Adr:0x2 < App:0x2", "Thr:0x2 < Adr:0x2"}));
    expect_rows(out, {
                         {__LINE__, group, "GRP_RunControl", "true"},
                         {__LINE__, group, "GRP_IndividualRunControl", "true"},
                         {__LINE__, of(TCS_ENTITY_TYPE_THREAD, 2), "THR_RunGroup", "Grp:0x5"},
                     });
}

TEST_F(EntityTest, TheStatusTextGoesOutWithAsynchronousStatusSwitchedOn) {
    // The second name is the text that later goes out as THR_StatusStr.
    a53->set_name2("Halted at breakpoint");
    ASSERT_EQ(build(), dberr_none);
    expect_rows(out, {{__LINE__, of(TCS_ENTITY_TYPE_THREAD, 2), "THR_StatusStr", "-"}});
    // The target still does not support synchronous run control here, so the text depends on the
    // switch and not on status being asynchronous in fact.
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    out.clear();
    ASSERT_EQ(build(), dberr_none);
    expect_rows(out, {{__LINE__, of(TCS_ENTITY_TYPE_THREAD, 2), "THR_StatusStr", "\"Halted at breakpoint\""}});
}

TEST_F(EntityTest, IdentitiesGroupsAndRequestHooks) {
    EXPECT_EQ(GetServerEntityId(), kServer);
    dbprocess* process = r5->process;
    // Marks the id as not yet assigned. The lookup then derives it from the pid and stores it in
    // the process, which the second check below confirms.
    process->entity_id = TCS_ID_THREAD_ZERO;
    EXPECT_EQ(GetProcessEntityId(process), TCS_ID::fromPid(1));
    EXPECT_EQ(process->entity_id, TCS_ID::fromPid(1));

    // Asked before any group exists: the answer is null and not an error.
    EXPECT_EQ(FindRunControlGroup(9), nullptr);
    // The request is made from this array of pids, so it lists both cores as members.
    uint32_t ids[] = {1, 2};
    const TCS_ID_ARRAY no_ids{};
    const rc_group_request create = rc_group_request_from_message("pair", 9, U32_ARRAY{2, ids}, RC_GROUP_CREATE, no_ids);
    // No build has run in this test, so the registry has to be created before rc_groups is passed
    // on in the next step.
    ASSERT_NE(EnsureRunControlGroups(), nullptr);
    EXPECT_EQ(rc_group_apply(g_dbserv->rc_groups, &create), 1);
    ASSERT_NE(FindRunControlGroup(9), nullptr);
    EXPECT_EQ(FindRunControlGroup(9)->member_count, 2);

    TLB_INFO info{};
    TLB_DATA data{};
    // Pid 1 is a real core and pid 7 is not; both requests end in failure.
    EXPECT_EQ(GetTLBInfoHook(1, &info), dbreq_result::failure);
    EXPECT_EQ(GetTLBDataHook(7, 0, &data), dbreq_result::failure);
    // There is no core with pid 9, so even a well-formed request fails.
    EXPECT_EQ(SetProfileEnabledHook(TCS_ID::fromPid(9), "p.out", 1, 100), dbreq_result::failure);
    // Switching off a profile that was never made counts as success.
    EXPECT_EQ(SetProfileEnabledHook(TCS_ID::fromPid(2), "p.out", 0, 100), dbreq_result::success);
    // Enabling makes a fresh profile for the file (the program is no ELF
    // file, so it has no code ranges yet); enabling again restarts it.
    EXPECT_EQ(SetProfileEnabledHook(TCS_ID::fromPid(2), "p.out", 1, 100), dbreq_result::success);
    ASSERT_NE(FindProcessByPid(2)->profile, nullptr);
    // Kept so that the second enabling can be shown to reuse the same object instead of replacing
    // it.
    DBP_Profile* made = FindProcessByPid(2)->profile;
    EXPECT_STREQ(DBP_ProgramFile(made), "p.out");
    EXPECT_EQ(SetProfileEnabledHook(TCS_ID::fromPid(2), "p.out", 1, 100), dbreq_result::success);
    EXPECT_EQ(FindProcessByPid(2)->profile, made);
}

// An id's four fields, for any id (the text form warns about some).
std::string id_fields(const TCS_ID& id) {
    // Writes the type as a number, so no id is too odd to print. A trailing h marks an id that is
    // valid only on the host's side.
    return std::to_string(id.type) + ":" + std::to_string(id.number) + ":" + std::to_string(id.uniquifier) +
           (id.hostOnly ? "h" : "");
}

// Every item of an entity, list by list in order, with its ids and flags.
std::string full_text(const TCS_ENTITY& e) {
    // The letter after the ids is u for an update and f for a full entity, and a d follows for a
    // death. Two entities can therefore differ in text although all their items agree.
    std::string text = id_fields(e.getTcsId()) + " < " + id_fields(e.getParentTcsId()) +
                       (e.isUpdate() ? " u" : " f") + (e.isDeath() ? "d:" : ":");
    auto add = [&text](const char* name, const std::string& value) { text += std::string(" ") + name + "=" + value; };
    // Goes through the lists by index and not by name, so the order of the items counts and a
    // repeated name shows up twice. property() would hide both.
    for (uint32_t i = 0; i < e.num_bool_items; ++i) add(e.bool_items[i].name, e.bool_items[i].value ? "1" : "0");
    for (uint32_t i = 0; i < e.num_uint32_items; ++i) {
        add(e.uint32_items[i].name, std::to_string(e.uint32_items[i].value));
    }
    for (uint32_t i = 0; i < e.num_uint64_items; ++i) {
        add(e.uint64_items[i].name, std::to_string(e.uint64_items[i].value));
    }
    for (uint32_t i = 0; i < e.num_string_items; ++i) {
        const char* value = e.string_items[i].value;
        add(e.string_items[i].name, value ? "\"" + std::string(value) + "\"" : "null");
    }
    for (uint32_t i = 0; i < e.num_tcs_id_items; ++i) add(e.tcs_id_items[i].name, id_fields(e.tcs_id_items[i].value));
    return text;
}

// Two cores with every capability that changes the build switched on, for
// one or two builds with one requested-id array.
class BuildScene : public EntityFixture {
public:
    // Holds copies in text form, so that a result can still be compared after its scene, with the
    // server and the cores, is gone.
    struct Result {
        dberr answer = dberr_none;
        std::vector<std::pair<TCS_ID, std::string>> entities;  // id, full_text
        std::vector<std::string> effects;                        // what the build leaves behind
    };

    // Follows the same order as EntityTest: env is complete, then the switches get their defaults,
    // then the cores connect. The switches set below would be lost if the defaults came later.
    explicit BuildScene(bool refuse_a53_thread) {
        RegisterDebugSwitches();
        add_cores();
        g_debug_switches[SW_ASYNC_STATUS] = 1;
        g_debug_switches[SW_DBSERV_GIVES_GRD] = 1;
        for (const char* capability : {"DBG_SupportsMemoryOperationErrorMessage", "DBG_SupportsROMCopyDownload",
                                       "DBG_Supports4To8ByteSignExtension", "DBG_SupportsCoreLookup"}) {
            front_end_has(capability);
        }
        env.fake.front_end_async_status = true;
        env.fake.front_end_explicit = true;
        env.fake.front_end_rmp_info = true;
        env.fake.front_end_run_groups = true;
        server->sync_supported = true;
        set_type(r5, 24, 255, 4);  // a minor type that core lookup changes
        const TCS_ID group = TCS_ID(5u, TCS_ENTITY_TYPE_GROUP, 0, false);
        r5->process->run_group_id = group;
        a53->process->run_group_id = group;
        r5->bp_access_while_running = true;
        a53->bp_access_while_running = true;
        a53->uses_64bit_addresses = true;
        a53->set_label("partner");
        a53->set_name2("Halted at breakpoint");
        // With this set, the build fails at its very last entity, after everything else has taken
        // effect.
        a53->refuse_thread_entity = refuse_a53_thread;
    }

    // Takes the ids by value, so the array handed to the build points at a copy that lives as long
    // as this call. No ids means a full build.
    Result build_for(std::vector<TCS_ID> ids) {
        Result result;
        std::vector<MessageRecorder::Message> printed;
        {
            // The inner scope limits recording to the build. The messages are copied out before
            // the recorder ends and are turned into text afterwards.
            MessageRecorder messages;
            requested = TCS_ID_ARRAY{static_cast<uint32_t>(ids.size()), ids.empty() ? nullptr : ids.data()};
            out.clear();
            result.answer = build();
            // The array pointed into the local ids, so it is emptied before that storage goes
            // away.
            requested = TCS_ID_ARRAY{};
            printed = messages.messages();
        }
        for (uint32_t i = 0; i < out.getCount(); ++i) {
            result.entities.emplace_back(out.entities[i].getTcsId(), full_text(out.entities[i]));
        }
        // The recorded calls are not cleared between builds, so the second result also contains
        // those of the first. That is harmless for the comparison, since the full and the partial
        // scene add up in the same way.
        result.effects = env.fake.calls;
        for (const MessageRecorder::Message& m : printed) {
            result.effects.push_back("message " + std::to_string(m.code) + " " + m.text);
        }
        auto yes = [](bool b) { return std::string(b ? "1" : "0"); };
        // Calls and messages do not show changes to the server's own fields, so these are written
        // out as text and compared with the rest.
        result.effects.push_back("server protocol=" + yes(server->entity_protocol) +
                                 " strict=" + yes(server->strict_register_errors) + " async=" +
                                 yes(server->async_status) + " sign=" + yes(server->front_end_sign_extends_4_to_8) +
                                 " groups=" + yes(server->rc_groups != nullptr) + " free=" + yes(g_running_free_check));
        // The processor type is included because core lookup rewrites it in the process, and a
        // partial build has to do that for cores it does not report as well.
        for (EntityCpu* core : {r5, a53}) {
            const dbprocess* p = core->process;
            result.effects.push_back("core type=" + std::to_string(p->cpu_type) + " " + std::to_string(p->cpu_major) +
                                     "/" + std::to_string(p->cpu_minor) + "/" + std::to_string(p->cpu_coproc) +
                                     " rom=" + yes(core->front_end_rom_copy_download) +
                                     " disabled=" + yes(core->disabled));
        }
        return result;
    }

    ScopedPorts env;
};

// A request for some entities may only filter the output. The return code, the calls, the messages
// and the changed state must be those of a full build, which is checked by running both from the
// same start and comparing.
TEST(PartialBuildTest, RequestedEntitiesAndEveryEffectAreThoseOfAFullBuild) {
    const TCS_ID group = TCS_ID(5u, TCS_ENTITY_TYPE_GROUP, 0, false);
    const TCS_ID unknown = of(TCS_ENTITY_TYPE_THREAD, 9);
    struct Case {
        int line;
        std::vector<TCS_ID> ids;
        bool refuse_a53_thread;
    } cases[] = {
        {__LINE__, {of(TCS_ENTITY_TYPE_THREAD, 2), of(TCS_ENTITY_TYPE_THREAD, 1)}, false},
        {__LINE__, {of(TCS_ENTITY_TYPE_THREAD, 1)}, false},
        {__LINE__, {kServer}, false},
        {__LINE__, {of(TCS_ENTITY_TYPE_CPU, 2), group, of(TCS_ENTITY_TYPE_ADDRESS_SPACE, 1)}, false},
        {__LINE__, {of(TCS_ENTITY_TYPE_APPLICATION, 1), kServer, unknown}, false},
        {__LINE__, {unknown}, false},
        {__LINE__, {of(TCS_ENTITY_TYPE_THREAD, 1), of(TCS_ENTITY_TYPE_THREAD, 2)}, true},
        {__LINE__, {kServer, of(TCS_ENTITY_TYPE_CPU, 1)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Two builds in a row each: the second meets what the first left.
        std::vector<BuildScene::Result> full, partial;
        {
            // The two scenes live in separate blocks because each puts its server in g_dbserv; the
            // first has to be gone before the second is made.
            BuildScene scene(c.refuse_a53_thread);
            full.push_back(scene.build_for({}));
            full.push_back(scene.build_for({}));
        }
        {
            BuildScene scene(c.refuse_a53_thread);
            partial.push_back(scene.build_for(c.ids));
            partial.push_back(scene.build_for(c.ids));
        }
        for (size_t round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // Holds for the refusing rows too. Asking for the server and CPU 1 still fails,
            // although both were finished long before the A53's thread was refused.
            EXPECT_EQ(partial[round].answer, full[round].answer);
            EXPECT_EQ(partial[round].effects, full[round].effects);
            std::vector<std::string> expected, got;
            // The expected list is the full build's with the unwanted ids taken out, so it keeps
            // the build's order. The first case asks for thread 2 and then thread 1 but has to get
            // thread 1 first, and an unknown id adds nothing.
            for (const auto& [id, text] : full[round].entities) {
                const TCS_ID_ARRAY ids{static_cast<uint32_t>(c.ids.size()), const_cast<TCS_ID*>(c.ids.data())};
                if (TCS_ID_ARRAY::contains(ids, id)) expected.push_back(text);
            }
            for (const auto& entry : partial[round].entities) got.push_back(entry.second);
            EXPECT_EQ(got, expected);
        }
    }
}

// A front end that looks cores up by name and knows the processor names
// of the newer PowerPC cores, so that core-name lists go out.
class CoreLookupTest : public EntityFixture, public KnownNamesLink {
protected:
    void SetUp() override {
        // The base's set-up runs first, then the switches get their defaults, and the cores
        // connect last.
        KnownNamesLink::SetUp();
        RegisterDebugSwitches();
        add_cores();
        // Gives the R5 a coprocessor type of 4, so that the tests can see the build change it to
        // 2.
        set_type(r5, 24, 64, 4);
        front_end_has("DBG_SupportsCoreLookup");
    }
};

TEST_F(CoreLookupTest, CoreNameListsAndProcessorIdsOfAnR5AndAnA53) {
    // The names the front end knows. With these two present the build sends core lists; the last
    // test leaves them out.
    know({"PPCT4240", "PPCE200Z7260_GENERIC"});
    ASSERT_EQ(build(), dberr_none);
    const TCS_ID cpu1 = of(TCS_ENTITY_TYPE_CPU, 1), cpu2 = of(TCS_ENTITY_TYPE_CPU, 2);
    // With core lookup the R5 keeps its minor type 64 in the packed type, where the reference case
    // without it reports 10. The separate type fields are also sent, and they match the packed
    // value.
    expect_rows(out, {
                         {__LINE__, cpu1, "CPU_CpuCoreList", "\"cortexr5,cortexr\""},
                         // A level-0 front end gets the R5's floating-point unit as coprocessor 2.
                         {__LINE__, cpu1, "CPU_MajorType", "24"},
                         {__LINE__, cpu1, "CPU_MinorType", "64"},
                         {__LINE__, cpu1, "CPU_CoprocType", "2"},
                         {__LINE__, cpu1, "CPU_CpuTypeBitfield", std::to_string(compat_pack(24, 64, 2)).c_str()},
                         {__LINE__, cpu2, "CPU_CpuCoreList", "\"cortexa53,armv8\""},
                         {__LINE__, cpu2, "CPU_MajorType", "50"},
                         {__LINE__, cpu2, "CPU_MinorType", "64"},
                         {__LINE__, cpu2, "CPU_CoprocType", "0"},
                         {__LINE__, cpu2, "CPU_CpuTypeBitfield", std::to_string(compat_pack(50, 64, 0)).c_str()},
                     });
    // The new coprocessor type is stored in the process and not just written to the entity, so
    // later builds start from 2 and not from 4.
    EXPECT_EQ(r5->process->cpu_coproc, 2u);
}

TEST_F(CoreLookupTest, ACoreWhoseEntityIsNotAskedForStillAdaptsItsProcess) {
    know({"PPCT4240", "PPCE200Z7260_GENERIC"});
    TCS_ID cpu2 = of(TCS_ENTITY_TYPE_CPU, 2);
    // Points at a local variable, which has to outlive the build below. It is not const, so no
    // cast is needed.
    requested = TCS_ID_ARRAY{1, &cpu2};
    ASSERT_EQ(build(), dberr_none);
    ASSERT_EQ(out.getCount(), 1u);
    expect_rows(out, {
                         {__LINE__, cpu2, "CPU_CpuCoreList", "\"cortexa53,armv8\""},
                         {__LINE__, cpu2, "CPU_CoprocType", "0"},
                     });
    // The R5's entity was not asked for; its floating-point unit is still
    // shown as coprocessor 2 from now on, as after a full build.
    EXPECT_EQ(r5->process->cpu_coproc, 2u);
}

TEST_F(CoreLookupTest, A32BitA53AndACoreWithoutAChain) {
    // The same core, now given a 32-bit type. Its list then runs through cortexav8 and cortexa
    // instead of ending in armv8.
    set_type(a53, 24, 73, 0);
    // No list of core names exists for this minor type. The property is still sent but with a null
    // value, which is why the row below expects "null" and not "-".
    set_type(r5, 24, 8, 0);
    know({"PPCT4240", "PPCE200Z7260_GENERIC", "ARM_CORTEXR5", "ARM_CORTEXR5F"});
    front_end_has("DBG_CpuTypeUpdateFix");
    ASSERT_EQ(build(), dberr_none);
    expect_rows(out, {
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 2), "CPU_CpuCoreList", "\"cortexa53,cortexav8,cortexa\""},
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 1), "CPU_CpuCoreList", "null"},
                     });
}

TEST_F(CoreLookupTest, WithoutTheNewerPowerPcNamesNoCoreListGoesOut) {
    // The front end still announces core lookup, but that alone is not enough: without the two
    // names neither the list nor the separate type fields go out.
    know({});
    ASSERT_EQ(build(), dberr_none);
    // The packed type falls back to minor type 10, as in the reference case, while the coprocessor
    // is still changed from 4 to 2.
    expect_rows(out, {
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 1), "CPU_CpuCoreList", "-"},
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 1), "CPU_MajorType", "-"},
                         {__LINE__, of(TCS_ENTITY_TYPE_CPU, 1), "CPU_CpuTypeBitfield",
                          std::to_string(compat_pack(24, 10, 2)).c_str()},
                     });
}

}  // namespace
