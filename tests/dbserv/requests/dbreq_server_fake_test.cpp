// Program load, server information, DirectCommand and the hooks on
// in-memory cores: a load at the debug level that skips the download, the
// legacy server description of one and of two cores, a failing script
// line, process information and the CPU list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/dbcore/compat_processor_id.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_commands.h"
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/requests/dbreq_script.h"
#include "dbserv/requests/dbreq_server.h"
#include "dbserv/script/script_glue.h"
#include "elf_builder.h"
#include "fake_ports.h"
#include "request_ports.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

// The hook is a plain function with nowhere to keep a count of its own, so the count lives at file
// scope. It carries over between tests, and a test that checks it must zero it before the load.
int g_loaded_hooks = 0;
void count_load(int32_t) { ++g_loaded_hooks; }

// The cores whose running status the host link's poller was told is stale.
class ForgetfulHost : public RefusingHostPort {
public:
    // Notices are kept in call order with duplicates, so comparing against a vector holding just 1
    // proves that core 1 was reported exactly once and that no other core was.
    std::vector<uint32_t> forgotten;
    void forget_kept_core_status(uint32_t pid) override { forgotten.push_back(pid); }
};

// Each test calls start first, since the fixture has no server until then; a test with rows may
// call it again for a fresh one. Much of what the requests use is global (the current server,
// settings, hooks, process table, script state), so start resets part of it before building and
// the destructor clears it again for the next test. Tests drive the real request functions and
// then look at the fake cores through core and reg.
class ServerFakeTest : public ::testing::Test {
protected:
    // A new server of fake cores (the previous one deleted).
    void start(std::vector<std::string> cores) {
        // The core stack and g_dbserv are let go before the old server is deleted, so neither
        // global outlives the cores it refers to.
        FreeCoreStack();
        g_dbserv = nullptr;
        // An explicit reset deletes the old server before the new one is constructed; assigning
        // the make_unique result alone would have both alive for a moment.
        owned.reset();
        owned = std::make_unique<FakeServer>();
        ResetScriptGlue();
        ClearProcessTable();
        dbserv_messages_reset();
        ResetServerSettings();
        owned->name = "sim";
        owned->cpu_names = std::move(cores);
        // A failed ASSERT returns from start only, and the calling test carries on, so the first
        // failure reported is the one to look at.
        ASSERT_EQ(owned->connect_target(), dberr_none);
        g_dbserv = owned.get();
        owned->current_core = owned->core_list;
        requests.install();
        // Every core gets the same short chain, pc to r9 to r10. The numbers 9 and 10 are what the
        // tests put in pic_reg and pid_reg, or name in regnum, so they must stay in step with
        // those tests.
        for (dbcpu* c = owned->core_list; c; c = c->next) {
            auto* pc = new dbreg("pc", 15, 4, 0);
            auto* r9 = new dbreg("r9", 9, 4, 0);
            auto* r10 = new dbreg("r10", 10, 4, 0);
            pc->next = r9;
            r9->next = r10;
            c->set_register_lists(pc, nullptr);
            c->byte_order = DB_LITTLE_ENDIAN;
            // Tests begin with a stopped core; one that needs a running core sets both the status
            // and the fake's halted flag itself.
            SetProcessStatus(c->process, StatHalted);
        }
        ASSERT_TRUE(CreateCoreStack(10));
    }
    ~ServerFakeTest() override {
        FreeCoreStack();
        owned.reset();
        // Hooks are global, so a count_load left registered would go on being called by loads in
        // later tests.
        dbserv_remove_all_hooks();
        // The server information made the run-control groups, which put
        // their hooks in place.
        dbhook_ActOnGroup = nullptr;
        dbhook_ManipulateGroup = nullptr;
        ResetServerSettings();
        ResetScriptGlue();
        env.fake.install();
        g_dbserv = nullptr;
        g_keep_core = false;
    }
    FakeCpu& core(uint32_t pid) { return *static_cast<FakeCpu*>(FindCoreByPid(pid)); }
    // Reads the fake core's own register map rather than going through a request, so it shows what
    // reached the core and not what a cache holds. The bytes are put together lowest first: 34 12
    // 00 00 gives 0x1234. A name missing from the map gives 0xdeadbeef, which the tests take to
    // mean that nothing was written.
    uint32_t reg(uint32_t pid, const char* name) {
        auto it = core(pid).registers.find(name);
        if (it == core(pid).registers.end()) return 0xdeadbeef;
        uint32_t value = 0;
        for (size_t i = 0; i < it->second.size() && i < 4; ++i) value |= uint32_t{it->second[i]} << (8 * i);
        return value;
    }

    ScopedPorts env;
    RequestPorts requests;
    std::unique_ptr<FakeServer> owned;
};

// Two opposite things are checked: the effects that must still happen at this level (name, status,
// hook, base registers) and the ones that must not (setup script, pc, boot arguments, memory
// writes).
TEST_F(ServerFakeTest, LoadAtTheSkipLevelSetsTheBaseRegistersAndNothingElse) {
    start({"a"});
    TempDir dir;
    ElfBuilder elf;
    elf.entry = 0x100;
    elf.sections.push_back({".text", T_PROGBITS, F_A | F_X, 0x100, {1, 2, 3, 4}});
    // The file offers a real 64-byte .bootargs section and the load passes arguments, so a
    // bootargs_size still at 0 cannot be put down to the file having nowhere to place them.
    elf.sections.push_back({".bootargs", T_PROGBITS, F_A | F_W, 0x800, std::vector<uint8_t>(64, 0xaa)});
    const std::string file = dir.write("boot.elf", elf.build());
    // A setup script that does not exist would fail the load if it ran.
    SetSetupScript(dir.at("missing.script").c_str());
    g_server_settings.debug_level = DEBUG_LEVEL_SKIP_SETUP_AND_DOWNLOAD;
    dbprocess* process = core(1).process;
    // With these numbers the load's 0x1000 must arrive in r9 and its 0x2000 in r10; swapping the
    // two bases would fail both register checks below.
    process->pic_reg = 9;
    process->pid_reg = 10;
    dbserv_add_hook(0, DBHOOK_PROGRAM_LOADED, count_load);
    g_loaded_hooks = 0;

    ForgetfulHost host;
    // This has to follow start, which installs the request ports without a host and would replace
    // this one.
    requests.install(&host);

    uint32_t pid = 0;
    ASSERT_EQ(LoadUserProgram(file.c_str(), "one two", 0x4000, &pid, 0x1000, 0x2000, 0, nullptr),
              dbreq_result::success);
    EXPECT_EQ(pid, 1u);
    EXPECT_STREQ(process->program_name, file.c_str());
    EXPECT_EQ(process->status->status, StatExecDone);
    // A status check answers the new program's ExecDone, never a running
    // status the host link's poller kept of the core before.
    EXPECT_EQ(host.forgotten, std::vector<uint32_t>{1});
    EXPECT_EQ(g_loaded_hooks, 1);
    EXPECT_EQ(reg(1, "r9"), 0x1000u);
    EXPECT_EQ(reg(1, "r10"), 0x2000u);
    EXPECT_EQ(reg(1, "pc"), 0xdeadbeefu) << "the pc is not written";
    EXPECT_EQ(process->bootargs_size, 0u) << "the file is not read";
    // rfind with position 0 can match only at the very beginning, so this asks that no recorded
    // call starts with mem_write.
    for (const std::string& call : core(1).target_calls) EXPECT_EQ(call.rfind("mem_write", 0), std::string::npos) << call;
}

// A load refused because its core runs changes nothing: the core that was
// current stays current, and the process keeps its program, its status and
// the call it waits in.
TEST_F(ServerFakeTest, ALoadRefusedBecauseItsCoreRunsChangesNothing) {
    struct Row {
        int line;
        int32_t status;
        uint32_t stage;
    };
    const Row rows[] = {
        {__LINE__, StatRunning, 0},
        {__LINE__, StatSysCall, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        start({"a", "b"});
        dbprocess* process = core(2).process;
        // The name is allocated with gen_strdup because the process owns it and a load may free
        // it; a string literal here would not do.
        process->program_name = gen_strdup("running.elf");
        process->in_syscall = row.stage != 0;
        process->syscall_stage = row.stage;
        SetProcessStatus(process, row.status);
        core(2).halted = 0;
        // Core 1 is current while the load is aimed at core 2, so a load that switched cores
        // before refusing would be caught here.
        const dbcpu* current = owned->current_core;
        ASSERT_EQ(current->process->pid, 1u);
        EXPECT_FALSE(LoadAccepted("new.elf", 2));
        uint32_t pid = 2;
        EXPECT_EQ(LoadUserProgram("new.elf", nullptr, ~uint64_t{0}, &pid, 0, 0, 0, nullptr), dbreq_result::failure);
        EXPECT_EQ(owned->current_core, current);
        EXPECT_STREQ(process->program_name, "running.elf");
        EXPECT_EQ(process->status->status, row.status);
        EXPECT_EQ(process->syscall_stage, row.stage);
        // Only the fake's halted flag changes; the recorded status still says running or in a
        // system call. The load is now accepted, so the decision rests on the core itself and not
        // on the status word.
        core(2).halted = 1;
        EXPECT_TRUE(LoadAccepted("new.elf", 2)) << "halted, the core takes a load";
    }
}

TEST_F(ServerFakeTest, AFailedPidRegisterWriteFailsTheLoad) {
    start({"a"});
    // At this level the program file is not read, so prog.elf need not exist and the refused write
    // of r10 is what fails the load.
    g_server_settings.debug_level = DEBUG_LEVEL_SKIP_SETUP_AND_DOWNLOAD;
    core(1).process->pid_reg = 10;
    core(1).failing_registers.insert("r10");
    uint32_t pid = 0;
    EXPECT_EQ(LoadUserProgram("prog.elf", nullptr, ~uint64_t{0}, &pid, 0, 0x2000, 0, nullptr), dbreq_result::failure);
    // The failure must not leave a half-loaded process behind: the name is gone again and the
    // status does not claim a program ready to run.
    EXPECT_EQ(core(1).process->program_name, nullptr);
    EXPECT_NE(core(1).process->status->status, StatExecDone);
}

// A failed load frees the program's name, yet the script command still
// looks for a relative script beside that program.
TEST_F(ServerFakeTest, AScriptBesideAProgramWhoseLoadFailedStillRuns) {
    start({"a"});
    RegisterBuiltinScriptCommands();
    TempDir dir;
    dir.write("x.scr", std::string("pid\n"));
    // Set after start, which resets the server settings. Neither this script nor prog.elf exists
    // in the directory, so the load cannot succeed.
    SetSetupScript(dir.at("missing.script").c_str());
    const std::string program = dir.at("prog.elf");
    uint32_t pid = 1;
    ASSERT_EQ(LoadUserProgram(program.c_str(), nullptr, ~uint64_t{0}, &pid, 0, 0, 0, nullptr), dbreq_result::failure);
    // With the name already gone, finding x.scr below must rely on something other than
    // program_name.
    ASSERT_EQ(core(1).process->program_name, nullptr);

    CaptureStderr capture;
    EXPECT_EQ(DirectCommand(1, "script x.scr"), dbreq_result::success);
    EXPECT_NE(capture.text().find("Current PID: 1"), std::string::npos) << capture.text();
}

TEST_F(ServerFakeTest, ServerInfoDescribesOneCoreOrSeveral) {
    struct Row {
        int line;
        std::vector<std::string> cores;
        bool hw_first, hw_second;
        uint32_t attach;
        int8_t multi, hwbp, poll, proc_info, os_type, running;
    };
    // The third row has hardware breakpoints on the second core only and still expects hwbp 1, so
    // one capable core is enough. The second row is the only one with attach_mode set, and the
    // only one that reports a process already running.
    const Row rows[] = {
        {__LINE__, {"a"}, true, false, 0, 0, 1, 0, 0, 0, 0},
        {__LINE__, {"a"}, false, false, 1, 0, 0, 0, 0, 0, 1},
        {__LINE__, {"a", "b"}, false, true, 0, 1, 1, 1, 1, 10, 0},
        {__LINE__, {"a", "b"}, false, false, 0, 1, 0, 1, 1, 10, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        start(row.cores);
        owned->core_list->has_hw_breakpoints = row.hw_first;
        if (owned->core_list->next) owned->core_list->next->has_hw_breakpoints = row.hw_second;
        owned->core_list->byte_order = DB_BIG_ENDIAN;
        owned->attach_mode = row.attach;
        SERVER_INFO info{};
        ASSERT_EQ(GetServerInfo(&info), dbreq_result::success);
        EXPECT_EQ(info.multi_proc, row.multi);
        EXPECT_EQ(info.different_execs, row.multi);
        EXPECT_EQ(info.does_hwbp, row.hwbp);
        EXPECT_EQ(info.poll_me, row.poll);
        EXPECT_EQ(info.does_proc_info, row.proc_info);
        EXPECT_EQ(info.os_type, row.os_type);
        EXPECT_EQ(info.process_is_already_running, row.running);
        // With two cores the first is big-endian and the second keeps the little-endian order from
        // start, so the byte order is checked only where a single core settles it.
        if (row.cores.size() == 1) {
            EXPECT_EQ(info.bigendian_target, 1);
        }
        EXPECT_EQ(info.target_id, compat_processor_id(owned->core_list->process->cpu_type, owned->compat));
        EXPECT_EQ(info.version, 1u);
        EXPECT_EQ(info.does_task_group, 14);
        EXPECT_EQ(info.does_hw_reset, 7);
        // The cast lets the comparison hold even if the field is signed, where the same bits would
        // read as -1.
        EXPECT_EQ(static_cast<uint8_t>(info.trace_arch), 255u);
        EXPECT_EQ(info.supports_trace, 0);
        EXPECT_EQ(info.accessing_invalid_memory_is_unsafe, 1);
        EXPECT_EQ(info.does_read_write_block_access_sizes, 1);
        EXPECT_EQ(info.does_interruptable_download, 1);
        EXPECT_NE(owned->rc_groups, nullptr);
        // Gathering the information involves more than one core, but it must leave the current
        // core as it found it.
        EXPECT_EQ(owned->current_core, owned->core_list);
    }
}

TEST_F(ServerFakeTest, DirectCommandRunsTheLineForThePidAndReportsAFailure) {
    start({"a", "b"});
    RegisterServerCommands();
    SetScriptPid(1);
    struct Row {
        int line;
        uint32_t pid;
        const char* command;
        dbreq_result answer;
        const char* output;
        uint32_t current_after;
    };
    // The rows share one server, so their order matters. A pid selects a core for that command
    // only: the first row prints 2, yet core 1 is current afterwards. The core command is the
    // exception, as its switch stays, which is why the last row starts and ends on core 2. Pid 0
    // leaves the choice as it stands.
    const Row rows[] = {
        {__LINE__, 2, "pid", dbreq_result::success, "Current PID: 2\n", 1},
        {__LINE__, 0, "pid", dbreq_result::success, "Current PID: 1\n", 1},
        {__LINE__, 2, "no_such_command 1 2", dbreq_result::failure, "Command 'no_such_command 1 2' failed.\n", 1},
        {__LINE__, 1, "core 2", dbreq_result::success, "New active core id 0x00000002", 2},
        {__LINE__, 0, "", dbreq_result::success, "", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        CaptureStderr capture;
        EXPECT_EQ(DirectCommand(row.pid, row.command), row.answer);
        const std::string text = capture.text();
        // An empty expected output is found in any text, so the last row checks only the answer
        // and the current core.
        EXPECT_NE(text.find(row.output), std::string::npos) << text;
        EXPECT_EQ(owned->current_core->process->pid, row.current_after);
        EXPECT_FALSE(g_keep_core);
    }
}

TEST_F(ServerFakeTest, ScriptCommandsReachTheRequests) {
    start({"a"});
    RegisterBuiltinScriptCommands();
    SetScriptPid(1);
    struct Row {
        int line;
        const char* command;
        const char* output;        // part of the command output
        const char* target_call;   // a call the core saw, or ""
    };
    // Later rows build on earlier ones. The write of 0x55667788 at 0x100 is stored little-endian
    // as 88 77 66 55, so the two bytes at 0x102 are 66 55 and print as 5566. Likewise regnum 9
    // shows the 0x1234 written by the row before it.
    const Row rows[] = {
        {__LINE__, "status", "Halted\n", ""},
        {__LINE__, "regnum 9=0x1234", "", "write r9"},
        {__LINE__, "regnum 9", "Register 9 = 1234", ""},  // from the register cache
        {__LINE__, "m 0x100=0x55667788", "", "mem_write"},
        {__LINE__, "m -d2 0x102", "5566\n", "mem_read"},
        {__LINE__, "step", "", "step"},
        {__LINE__, "run 0x200", "", "run"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The call log, halted flag and status are renewed for each row, because a step or run
        // would otherwise affect the next command. Registers and memory are left alone on purpose,
        // since later rows read them back.
        core(1).target_calls.clear();
        core(1).halted = 1;
        SetProcessStatus(core(1).process, StatHalted);
        CaptureStderr capture;
        EXPECT_EQ(DirectCommand(1, row.command), dbreq_result::success);
        const std::string text = capture.text();
        EXPECT_NE(text.find(row.output), std::string::npos) << text;
        // A row without an expected call counts as seen from the outset; it does not demand that
        // the core was left untouched.
        bool seen = *row.target_call == 0;
        for (const std::string& call : core(1).target_calls) seen = seen || call.rfind(row.target_call, 0) == 0;
        EXPECT_TRUE(seen) << row.target_call;
    }
    EXPECT_EQ(reg(1, "r9"), 0x1234u);
}

// The run command's resume is a front-end run request: the flag that the
// freeze-mode system-call handling reads is set for its duration.
TEST(RequestScriptServices, TheRunCommandIsAFrontEndRunRequest) {
    dbreq_script_services services;
    ASSERT_FALSE(tcs_resume_in_progress);
    // The return value is the flag's previous state, so a caller can put back what it found
    // instead of simply clearing it. Here setting returns false and clearing then returns true.
    EXPECT_FALSE(services.set_resume_request(true));
    EXPECT_TRUE(tcs_resume_in_progress);
    EXPECT_TRUE(services.set_resume_request(false));
    EXPECT_FALSE(tcs_resume_in_progress);
}

TEST_F(ServerFakeTest, ProcessInformationAndTheCpuListNameTheLiveProgram) {
    start({"a", "b"});
    core(1).process->program_name = gen_strdup("one.elf");
    core(2).process->program_name = gen_strdup("two.elf");
    // Core 2 keeps its program_name, so the empty names expected for it below come from its exited
    // status and not from a missing string.
    SetProcessStatus(core(2).process, StatExited);
    struct Row {
        int line;
        uint32_t pid;
        const char* name;
        uint32_t desc_flags;
    };
    const Row rows[] = {{__LINE__, 1, "one.elf", 0}, {__LINE__, 2, "", 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        PROCESS_INFO info{};
        ASSERT_EQ(GetProcessInfoHook(row.pid, &info), dbreq_result::success);
        EXPECT_STREQ(info.execName, row.name);
        EXPECT_EQ(info.descFlags, row.desc_flags);
        EXPECT_EQ(info.groupId, 0xfffffffdu);
        // The name is allocated for the caller, who must release it, even when it is the empty
        // string of an ended program.
        gen_free_hook(info.execName);
    }
    PROCESS_INFO none{};
    // There are only cores 1 and 2, so pid 9 must be refused rather than answered with some other
    // core's data.
    EXPECT_EQ(GetProcessInfoHook(9, &none), dbreq_result::failure);

    CPU_LIST list{};
    ASSERT_EQ(GetCpuListHook(&list), dbreq_result::success);
    ASSERT_EQ(list.count, 2u);
    EXPECT_STREQ(list.list[0].name, "a (core 1)");
    EXPECT_STREQ(list.list[1].desc, "b (core 2)");
    EXPECT_STREQ(list.list[0].imageName, "one.elf");
    EXPECT_STREQ(list.list[1].imageName, "");
    EXPECT_EQ(list.list[1].processId, 2u);
    // Each entry owns three separate strings. They are freed before the array, because they can be
    // reached only through it.
    for (uint32_t i = 0; i < list.count; ++i) {
        gen_free_hook(list.list[i].name);
        gen_free_hook(list.list[i].desc);
        gen_free_hook(list.list[i].imageName);
    }
    gen_free_hook(list.list);
}

TEST_F(ServerFakeTest, CacheHooksAnswerNoWithoutTheCoreOperation) {
    start({"a"});
    CACHE_INFO info{};
    // Pid 1 is a real core that lacks the operation, while pid 7 is no core at all; both must give
    // a plain failure.
    EXPECT_EQ(GetCacheInfoHook(1, 0, &info), dbreq_result::failure);
    EXPECT_EQ(GetCacheInfoHook(7, 0, &info), dbreq_result::failure);
    uint32_t count = 0;
    ANNOTATION* entries = nullptr;
    EXPECT_EQ(GetPipelineAnnotationHook(1, &count, &entries), dbreq_result::failure);
    EXPECT_EQ(entries, nullptr);
    // Installing sets global function pointers, two of which are sampled here. The removal below
    // is part of the test and also keeps them from leaking into later tests.
    InstallServerRequestHooks();
    EXPECT_EQ(dbhook_GetProcessInfo, &GetProcessInfoHook);
    EXPECT_EQ(DB_GetDCacheAnnotation, &GetDCacheAnnotationHook);
    RemoveServerRequestHooks();
    EXPECT_EQ(dbhook_GetProcessInfo, nullptr);
}

}  // namespace
