// Program loads behind the live host link, as a front end sees them: the
// requests it makes while it waits for a load's answer (its transport puts
// them in the load's own conversation, one level deeper, so the server
// serves them inside the download), a load onto a core that runs, and the
// status of a process the front end ended. The real request layer and back
// end stand in front of modeld-sim with the ARM program on an R5 (pid 1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_program.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "server_link_fixture.h"
#include "shared/stp_transport/STPTransport.h"
#include "simbridge_test_support.h"
#include "support/temp_dir.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"
#include "tcserv/tcs_entity.h"
#include "tools/modeld/modeld_client.h"

namespace {

constexpr int32_t kLoadWaitMs = 15000;
constexpr uint32_t kReplyWanted = 0x1;
constexpr uint32_t kPid = 1;

std::string target_file(const char* name) { return modeld_test::target_program_dir() + "/" + name; }

SigValue load_request(const std::string& file) {
    return fe_fields({sig_text("filename", file), sig_text("args", ""), sig_words64("stack_ptr", ~uint64_t{0}),
                      sig_int("pid", kPid), fe_no_id(), sig_words64("textbase", 0), sig_words64("database", 0),
                      sig_int("flags", 0)});
}

SigValue pid_request(std::vector<SigValue> more = {}) {
    std::vector<SigValue> members = {sig_int("pid", kPid), fe_no_id()};
    for (SigValue& m : more) members.push_back(std::move(m));
    return fe_fields(std::move(members));
}

class HostLinkLoad : public ServerLinkFixture {
public:
    void SetUp() override {
        ASSERT_TRUE(startServer());
        // The program's own reset hook.
        ASSERT_TRUE(onServer([] {
            dbhook_HardwareReset = [](uint32_t pid, uint32_t action, uint32_t, uint32_t* status) {
                const dbreq_result answer = DB_HardwareReset(pid, static_cast<int32_t>(action));
                *status = answer == dbreq_result::success ? StatHalted : StatFailure;
                return answer;
            };
        }));
    }
    void TearDown() override {
        onServer([] { dbhook_HardwareReset = nullptr; });
        ServerLinkFixture::TearDown();
    }

    // CheckStatus of the pid: its status code, and the status extra.
    int32_t status(SigValue* xtra = nullptr) {
        const SigValue reply = call("CheckStatus", pid_request());
        if (xtra) {
            const SigValue* found = reply.find("xtra");
            *xtra = found ? *found : SigValue{};
        }
        return static_cast<int32_t>(reply.numberAt("result"));
    }
    // The server's poll (which processes the core's stops, as the
    // program's main loop asks it to) and the front end's status check,
    // until the core reports the status (bounded). The program's console
    // writes are served as a front end serves them.
    bool awaitStatus(int32_t which, SigValue* xtra = nullptr) {
        SigValue seen;
        for (int i = 0; i < kLoadWaitMs / 20; ++i) {
            if (!onServer([] { g_dbserv->poll(); })) return false;
            const int32_t now = status(&seen);
            if (xtra) *xtra = seen;
            if (now == which) return true;
            const SigValue* data = seen.find("data");
            const SigValue* words = data ? data->find("syscall") : nullptr;
            if (now == StatSysCall && words && words->ints.size() > 3) {
                const uint64_t written = words->ints[3];
                call("HostDidSysCall", pid_request({sig_int("ret", written), sig_int("ret64", written), sig_int("err", 0)}));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The demo program loaded afresh runs to its exit.
    void loadAndRunToExit() {
        ASSERT_EQ(call("LoadUserProgram", load_request(target_file("demo_r5.elf"))).numberAt("result"), 1u);
        ASSERT_EQ(call("Resume", pid_request({sig_words64("addr", 1)})).numberAt("result"), 1u);
        SigValue xtra;
        ASSERT_TRUE(awaitStatus(StatExited, &xtra)) << sig_format(xtra);
        EXPECT_EQ(xtra.numberAt("data.exit_status"), 3u);
    }
    // The user messages the server sent from the index on.
    std::string messagesFrom(size_t index) {
        std::string text;
        const std::vector<FrontEndPeer::Seen> seen = fe.serverMessages();
        for (size_t i = index; i < seen.size(); ++i) {
            if (seen[i].name == "UserMessage" || seen[i].name == "UserMessageToPid") text += seen[i].fields.textAt("str") + "\n";
        }
        return text;
    }
    // The request a front end's transport makes while it waits for the
    // load's answer: the load's context word, one level deeper. The
    // transport's own factory makes it, on the server's thread between two
    // passes of its loop (the context stack is process-wide).
    std::unique_ptr<STPMessage> nestedIn(const STPMessage& load, const std::string& name, const SigValue& fields) {
        const std::unique_ptr<STPMessage> shape = fe.peer().compose(name, kReplyWanted, nullptr);
        if (!shape) return nullptr;
        std::unique_ptr<STPMessage> made;
        EXPECT_TRUE(onServer([&] {
            STPTransport::pushContext(static_cast<uint32_t>(load.context), load.depth, 0);
            made.reset(STPTransport::newMessage(shape->sourceId, shape->destinationId, shape->type, shape->messageId,
                                                shape->flags));
            STPTransport::popContext();
        }));
        if (made) fe.writeRequest(name, fields, made.get());
        return made;
    }
};

// Whatever a request served inside the download does to the process, the
// load finds out when the download returns and fails with a message that
// says so (or, when the process was left alone, succeeds); a second load is
// refused at once. Each request's own answer is what it is outside a load,
// and the next load runs the program to its exit.
TEST_F(HostLinkLoad, ARequestInsideTheLoadsConversationDuringTheDownloadNeverCrashesIt) {
    const std::string program = target_file("demo_r5.elf");
    const std::string stopped = "The load failed: the program was terminated, detached or reset during its download.";
    const struct {
        int line;
        std::string message;
        SigValue fields;
        uint64_t answer;
        uint64_t loadResult;
        std::string said;  // a user message it leads to
    } rows[] = {
        {__LINE__, "Process_Terminate", pid_request(), 1, 0, stopped},
        {__LINE__, "DetachProcess", pid_request({sig_int("fCont", 1)}), 1, 0, stopped},
        {__LINE__, "HardwareReset", pid_request({sig_int("action", 0), sig_int("flags", 0)}), 1, 0, stopped},
        {__LINE__, "LoadUserProgram", load_request(program), 0, 1,
         "Cannot load a program while another load is under way."},
        {__LINE__, "GetConnectionErrors", fe_fields({}), 1, 1, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const size_t before = fe.serverMessages().size();
        std::unique_ptr<STPMessage> load = fe.peer().compose("LoadUserProgram", kReplyWanted, nullptr);
        ASSERT_NE(load, nullptr);
        fe.writeRequest("LoadUserProgram", load_request(program), load.get());
        std::unique_ptr<STPMessage> nested = nestedIn(*load, row.message, row.fields);
        ASSERT_NE(nested, nullptr);
        ASSERT_EQ(nested->context, load->context);
        ASSERT_EQ(nested->depth, load->depth + 1);
        // Both are written while the server's thread stands between two
        // passes of its loop, so the second waits on the socket before the
        // server reads the first: the download's first abort poll finds it,
        // however short the download and however slow the machine.
        int32_t loadSerial = 0;
        int32_t nestedSerial = 0;
        ASSERT_TRUE(onServer([&] {
            loadSerial = fe.peer().sendMessage(load.get());
            nestedSerial = fe.peer().sendMessage(nested.get());
        }));
        ASSERT_NE(loadSerial, 0);
        ASSERT_NE(nestedSerial, 0);
        SigValue nestedReply;
        SigValue loadReply;
        ASSERT_TRUE(fe.awaitReply(row.message, nestedSerial, &nestedReply, kLoadWaitMs));
        ASSERT_TRUE(fe.awaitReply("LoadUserProgram", loadSerial, &loadReply, kLoadWaitMs));
        const std::string messages = messagesFrom(before);
        EXPECT_EQ(nestedReply.numberAt("result"), row.answer) << messages;
        EXPECT_EQ(loadReply.numberAt("result"), row.loadResult) << messages;
        if (!row.said.empty()) {
            EXPECT_NE(messages.find(row.said), std::string::npos) << messages;
        }
        if (row.loadResult == 1) {
            EXPECT_EQ(messages.find(stopped), std::string::npos) << messages;
        }
        // A detached core runs on: the front end halts it before it loads.
        if (status() == StatRunning) {
            EXPECT_EQ(call("HaltProcess", pid_request({sig_int("type", 0)})).numberAt("result"), 1u);
        }
        ASSERT_NO_FATAL_FAILURE(loadAndRunToExit());
    }
}

// A load onto a core that runs is refused before anything is written: the
// running program stays in memory and runs on, its profile's run directory
// stays, and the message says why.
// Halted, the core takes the load.
TEST_F(HostLinkLoad, ALoadOntoARunningCoreIsRefusedUntilItIsHalted) {
    const ElfImage& running = simbridge_test::arm_program();
    const uint64_t at = running.symbol("_start");
    auto word_at_start = [&] {
        uint32_t word = 0;
        uint8_t bytes[4] = {};
        EXPECT_TRUE(onServer([&] {
            EXPECT_EQ(target().core(kPid)->target_memory_read(0, static_cast<uint32_t>(at), 1, 4, bytes), dberr_none);
        }));
        std::memcpy(&word, bytes, sizeof word);
        return word;
    };
    const uint32_t before = word_at_start();
    ASSERT_EQ(call("Resume", pid_request({sig_words64("addr", at)})).numberAt("result"), 1u);
    ASSERT_EQ(status(), StatRunning);
    const size_t seen = fe.serverMessages().size();
    // The running program's profile keeps going where its own load said.
    ASSERT_TRUE(onServer([] { gen_strreplace(&tcs_kept_run_directory, "/tmp/running-program"); }));
    SigValue refused = load_request(target_file("demo_r5.elf"));
    refused.members.push_back(sig_text("runDirectory", "/tmp/refused-load"));
    EXPECT_EQ(call("LoadUserProgram", refused).numberAt("result"), 0u);
    EXPECT_NE(messagesFrom(seen).find("Cannot load a program for pid 1 while its core runs: halt it first."),
              std::string::npos)
        << messagesFrom(seen);
    std::string kept;
    ASSERT_TRUE(onServer([&kept] { kept = tcs_kept_run_directory ? tcs_kept_run_directory : "(none)"; }));
    EXPECT_EQ(kept, "/tmp/running-program");
    EXPECT_EQ(status(), StatRunning);
    EXPECT_EQ(call("HaltProcess", pid_request({sig_int("type", 0)})).numberAt("result"), 1u);
    EXPECT_EQ(word_at_start(), before) << "the running program was overwritten";
    ASSERT_NO_FATAL_FAILURE(loadAndRunToExit());
}

// Only a load the server takes makes its core the one that pid 0 names
// and its run directory the one the program's profile is written to. A
// load refused (a program for another kind of core, either way round; a
// core that runs) changes neither: pid 0 still reads the registers of the
// core loaded before, and the profile of the program there is written
// where its own load said, not where the refused one did.
TEST_F(HostLinkLoad, OnlyALoadTakenChangesTheCurrentCoreAndTheRunDirectory) {
    const TempDir taken, refusedDir, later;
    auto load = [](uint32_t pid, const std::string& file, uint32_t flags, const std::string& runDirectory) {
        return fe_fields({sig_text("filename", file), sig_text("args", ""), sig_words64("stack_ptr", ~uint64_t{0}),
                          sig_int("pid", pid), fe_no_id(), sig_words64("textbase", 0), sig_words64("database", 0),
                          sig_int("flags", flags), sig_text("runDirectory", runDirectory)});
    };
    // Marks pid 1's r1 and whatever pid 2 numbers alike, each with its own
    // value; what pid 0 reads then names the current core.
    uint32_t number = 0;
    ASSERT_TRUE(onServer([&] {
        number = target().core(1)->find_register("r1")->number;
        gen_free_and_clear(&tcs_kept_run_directory);
    }));
    const uint32_t mark[] = {0, 0x1111, 0x2222};
    auto current_core = [&]() -> uint32_t {
        for (const uint32_t pid : {1u, 2u}) {
            EXPECT_EQ(call("WriteRegister", fe_fields({sig_int("pid", pid), fe_no_id(), sig_int("regNum", number),
                                                       sig_int("val", mark[pid])}))
                          .numberAt("result"),
                      1u);
        }
        const SigValue read = call("ReadRegister", fe_fields({sig_int("pid", 0), fe_no_id(), sig_int("regNum", number)}));
        EXPECT_EQ(read.numberAt("result"), 1u);
        const uint64_t value = read.numberAt("value");
        return value == mark[1] ? 1 : value == mark[2] ? 2 : 0;
    };

    const std::string profiled = target_file("arm_profile_program.elf");
    ASSERT_EQ(call("LoadUserProgram", load(1, profiled, DBLOAD_PROFILE, taken.path())).numberAt("result"), 1u);
    ASSERT_EQ(current_core(), 1u);

    const std::string arm = target_file("arm_program.elf");
    const std::string a64 = target_file("aarch64_program.elf");
    const struct {
        int line;
        uint32_t pid;
        std::string file;
        bool running;
        std::string why;
    } rows[] = {
        {__LINE__, 1, a64, false, "an AArch64 program cannot run on core 1 ("},
        {__LINE__, 2, arm, false, "a 32-bit ARM program cannot run on core 2 ("},
        {__LINE__, 2, a64, true, "Cannot load a program for pid 2 while its core runs: halt it first."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.running) {
            const uint64_t loop = simbridge_test::aarch64_program().symbol("tight_loop");
            ASSERT_EQ(call("Resume", fe_fields({sig_int("pid", row.pid), fe_no_id(), sig_words64("addr", loop)}))
                          .numberAt("result"),
                      1u);
        }
        const size_t seen = fe.serverMessages().size();
        EXPECT_EQ(call("LoadUserProgram", load(row.pid, row.file, 0, refusedDir.path())).numberAt("result"), 0u);
        EXPECT_NE(messagesFrom(seen).find(row.why), std::string::npos) << messagesFrom(seen);
        if (row.running) {
            EXPECT_EQ(call("HaltProcess", fe_fields({sig_int("pid", row.pid), fe_no_id(), sig_int("type", 0)}))
                          .numberAt("result"),
                      1u);
        }
        EXPECT_EQ(current_core(), 1u);
    }

    // The profiled program runs to its end; its profile goes where its
    // load said.
    ASSERT_EQ(call("Resume", pid_request({sig_words64("addr", 1)})).numberAt("result"), 1u);
    ASSERT_TRUE(awaitStatus(StatExited));
    EXPECT_TRUE(std::filesystem::exists(taken.at("arm_profile_program.dbp")));
    EXPECT_FALSE(std::filesystem::exists(refusedDir.at("arm_profile_program.dbp")));

    // A load taken on the other core makes it the current one; without a
    // profile asked for, no profile is said to have failed.
    const size_t seen = fe.serverMessages().size();
    ASSERT_EQ(call("LoadUserProgram", load(2, a64, 0, later.path())).numberAt("result"), 1u);
    EXPECT_EQ(messagesFrom(seen).find("Performance Analysis"), std::string::npos) << messagesFrom(seen);
    EXPECT_EQ(current_core(), 2u);
    std::string kept;
    ASSERT_TRUE(onServer([&kept] {
        kept = tcs_kept_run_directory ? tcs_kept_run_directory : "(none)";
        gen_free_and_clear(&tcs_kept_run_directory);
    }));
    EXPECT_EQ(kept, later.path());
}

// A process the front end terminated or detached reports StatTerminated
// with exception code 0.
TEST_F(HostLinkLoad, AnEndedProcessReportsNoExceptionCode) {
    const struct {
        int line;
        std::string message;
        SigValue fields;
    } rows[] = {
        {__LINE__, "Process_Terminate", pid_request()},
        {__LINE__, "DetachProcess", pid_request({sig_int("fCont", 0)})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_EQ(call("LoadUserProgram", load_request(target_file("demo_r5.elf"))).numberAt("result"), 1u);
        EXPECT_EQ(call(row.message, row.fields).numberAt("result"), 1u);
        SigValue xtra;
        EXPECT_EQ(status(&xtra), StatTerminated);
        EXPECT_EQ(xtra.numberAt("data.exception"), 0u) << sig_format(xtra);
    }
}

}  // namespace
