// fe-sim against a small DBServ1 target built on the generated protocol
// class, over a real loopback connection: negotiation with the front end's
// own vocabulary, requests and their printed replies, a callback the target
// sends while it handles a request, events, a host system call served with
// HostDidSysCall, errors that let the session go on, and a silent or closed
// server that ends it. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fe_session.h"
#include "protocols/DBServ1_target_Impl.h"
#include "protocols/dbserv1_link.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/os/os_io.h"
#include "shared/os/os_process.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"
#include "shared/stp_transport/STPRetryHandler.h"
#include "shared/stp_transport/STPTransport.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kWaitMs = 5000;
constexpr uint64_t kMemoryBase = 0x1000;

// A target with a little memory, two registers and a program that makes
// one console write and then exits.
class FakeTarget : public RecordingTarget {
public:
    FakeTarget() : memory(64, 0) { std::memcpy(memory.data(), "hi\n", 3); }

    // Notes the capabilities of the front end's Debugger entity.
    void msg_GetConnectionErrors(TCS_ENTITY_ARRAY& entities, uint32_t* result, char** errors) override {
        calls.push_back("GetConnectionErrors");
        if (entities.count > 0 && entities.entities[0].tcs_id.getType() == TCS_ENTITY_TYPE_DEBUGGER) {
            for (const char* name : {"DBG_AsyncStatusSupport", "DBG_SupportsRunControlGroups",
                                     "DBG_SupportsMemoryOperationErrorMessage"}) {
                bool on = false;
                entities.entities[0].getBoolItem(name, &on, false, false);
                if (on) capabilities += std::string(capabilities.empty() ? "" : " ") + name;
            }
        }
        *result = connectResult;
        if (!connectError.empty()) *errors = gen_strdup(connectError.c_str());
    }

    void msg_ActOnGroup(STRING_LIST names, U32_ARRAY codes, uint32_t type, STRING_LIST, U32_ARRAY, uint32_t, gadr_t,
                        uint32_t* result) override {
        calls.push_back("ActOnGroup " + std::to_string(type) + " " + (codes.count ? std::to_string(codes.data[0]) : "-") +
                        " " + (names.count && names.data[0] ? names.data[0] : "-"));
        if (type == 1 && pushHalt) {
            // As a server with asynchronous status does: the halt is pushed
            // ahead of the reply.
            // pushHaltTimes > 1: the same status pushed again, as an
            // entity pushed anew for another of its items is.
            for (int i = 0; i < pushHaltTimes; ++i) {
                TCS_ENTITY_ARRAY entities;
                TCS_ENTITY thread(TCS_ID::threadId(1), TCS_ID_INVALID, true, false);
                thread.setStringItem("THR_StatusStr", "Halted(serial=7)");
                entities.append(std::move(thread));
                send_Push(entities, true, nullptr, nullptr);
            }
        }
        *result = 1;
    }
    bool pushHalt = false;
    int pushHaltTimes = 1;

    void msg_ReadBlock(uint32_t, TCS_ID, uint32_t, gadr_t start, uint32_t count, uint8_t, uint32_t* result,
                       char** error, U8_ARRAY* data, READ_BLOCK_INFO) override {
        calls.push_back("ReadBlock");
        const uint64_t at = start.low;
        if (at < kMemoryBase || at + count > kMemoryBase + memory.size()) {
            *error = gen_strdup("no memory there");
            return;
        }
        data->count = count;
        data->data = static_cast<uint8_t*>(gen_calloc(count, 1));
        std::memcpy(data->data, memory.data() + (at - kMemoryBase), count);
        *result = 1;
    }

    void msg_WriteBlock(uint32_t, TCS_ID, uint32_t, gadr_t start, uint32_t count, uint8_t, U8_ARRAY buf,
                        uint32_t* result, char**) override {
        calls.push_back("WriteBlock");
        if (start.low < kMemoryBase || start.low + buf.count > kMemoryBase + memory.size() || count != buf.count) return;
        std::memcpy(memory.data() + (start.low - kMemoryBase), buf.data, buf.count);
        *result = 1;
    }

    // Two 32-bit registers without sizes, or with wide set the registers
    // of a 64-bit core as a server lists them: its general registers as r0
    // to r30 (8 bytes each, two numbers apart), x0 to x30 and lr among
    // the aliases, a 16-byte register and one whose high word has a number
    // of its own.
    void msg_GetRegisterList(uint32_t, TCS_ID, REGISTER_LIST* regs, REGISTER_ALIAS_LIST* aliases,
                             uint32_t* result) override {
        calls.push_back("GetRegisterList");
        struct Listed {
            const char* name;
            uint32_t number, number2, size;
        };
        const std::vector<Listed> narrow = {{"r0", 0, 0, 0}, {"pc", 15, 0, 0}};
        if (noRegisters) return;
        const std::vector<Listed> listed =
            wide ? std::vector<Listed>{{"r0", 0, ~0u, 8},   {"r29", 58, ~0u, 8}, {"r30", 60, ~0u, 8},
                                       {"sp", 62, ~0u, 8},  {"pc", 192, ~0u, 8}, {"w0", 256, ~0u, 4},
                                       {"v0", 64, ~0u, 16}, {"d16", 481, 900, 8}, {"h0", 320, ~0u, 2}}
                 : narrow;
        const std::vector<std::pair<const char*, const char*>> named = {
            {"x0", "r0"}, {"x29", "r29"}, {"x30", "r30"}, {"lr", "r30"}, {"fp", "r29"}, {"r31", "x31"}, {"x31", "r31"}};
        regs->count = static_cast<uint32_t>(listed.size());
        regs->data = static_cast<REGISTER_INFO*>(gen_calloc(listed.size(), sizeof(REGISTER_INFO)));
        for (size_t i = 0; i < listed.size(); ++i) {
            regs->data[i].name = gen_strdup(listed[i].name);
            regs->data[i].korva_num = listed[i].number;
            regs->data[i].korva_num_2 = listed[i].number2;
            regs->data[i].size = listed[i].size;
        }
        if (wide) {
            aliases->count = static_cast<uint32_t>(named.size());
            aliases->data = static_cast<REGISTER_ALIAS*>(gen_calloc(named.size(), sizeof(REGISTER_ALIAS)));
            for (size_t i = 0; i < named.size(); ++i) {
                aliases->data[i].name = gen_strdup(named[i].first);
                aliases->data[i].real_name = gen_strdup(named[i].second);
            }
        }
        *result = 1;
    }
    bool wide = false;
    bool noRegisters = false;

    // Two cores: pid 1 of the byte order asked for, pid 2 of the other.
    void msg_GetCpuList(uint32_t* result, CPU_LIST* list) override {
        list->count = 2;
        list->list = static_cast<CPU_ENTRY*>(gen_calloc(2, sizeof(CPU_ENTRY)));
        for (uint32_t i = 0; i < 2; ++i) {
            list->list[i].name = gen_strdup("core");
            list->list[i].imageName = gen_strdup("");
            list->list[i].desc = gen_strdup("");
            list->list[i].processId = i + 1;
            list->list[i].bigEndian = bigEndian == (i == 0) ? 1 : 0;
        }
        *result = 1;
    }
    bool bigEndian = false;

    void msg_ReadRegister(uint32_t, TCS_ID, uint16_t regNum, uint32_t* result, uint32_t* value) override {
        calls.push_back("ReadRegister");
        *value = registers[regNum];
        *result = regNum == 15 && pcUnreadable ? 0 : 1;
    }
    bool pcUnreadable = false;

    void msg_WriteRegister(uint32_t, TCS_ID, uint16_t regNum, uint32_t val, uint32_t* result) override {
        calls.push_back("WriteRegister");
        char text[40];
        std::snprintf(text, sizeof text, "write %u 0x%x", static_cast<unsigned>(regNum), static_cast<unsigned>(val));
        registerWrites.push_back(text);
        if (regNum == refusedNumber) return;
        registers[regNum] = val;
        *result = 1;
    }
    uint32_t refusedNumber = ~0u;

    void msg_BeginAtomicRegisterWrite(uint32_t, TCS_ID, uint16_t regNum, uint32_t size, uint32_t* result) override {
        registerWrites.push_back("begin " + std::to_string(regNum) + " " + std::to_string(size));
        *result = 1;
    }

    void msg_EndAtomicRegisterWrite(uint32_t, TCS_ID, uint16_t, uint32_t, uint32_t* result) override {
        registerWrites.push_back("end");
        *result = 1;
    }
    std::vector<std::string> registerWrites;

    void msg_SetBreakpoint(uint32_t, TCS_ID, uint32_t, gadr_t addr, uint8_t, uint8_t, uint32_t, DBSERV_BP_INFO,
                           uint32_t* result, char**) override {
        calls.push_back("SetBreakpoint " + std::to_string(addr.low));
        *result = 1;
    }

    // Running tells the front end with an event and a message of its own;
    // with frozenBy set the core stays frozen, as the push says.
    void msg_Resume(uint32_t, uint32_t, gadr_t addr, uint8_t, uint8_t, RESUME_ITEM_LIST, uint32_t* result) override {
        calls.push_back("Resume " + std::to_string(addr.low));
        // With stopsAtOnce the core is halted again before any status check.
        running = !stopsAtOnce;
        if (!frozenBy.empty()) {
            TCS_ENTITY_ARRAY entities;
            TCS_ENTITY thread(TCS_ID::threadId(1), TCS_ID_INVALID, true, false);
            thread.setStringItem("THR_FrozenCausedBy", frozenBy.c_str());
            entities.append(std::move(thread));
            send_Push(entities, true, nullptr, nullptr);
        }
        TCS_XTRA x;
        tcs_xtra_init(&x);
        send_StatusChangedEvent(0, 0, x, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr}, true, nullptr,
                                nullptr);
        send_UserMessage("target running", true, nullptr, nullptr);
        *result = 1;
    }

    // Stopped in a console write until the front end served it, then exited.
    void msg_CheckStatus(uint32_t, TCS_ID, uint32_t* result, TCS_XTRA* xtra, U32_ARRAY*) override {
        calls.push_back("CheckStatus");
        if (!running) {
            xtra->which = StatHalted;
        } else if (!frozenBy.empty()) {
            xtra->which = StatRunning;
        } else if (!syscallServed) {
            xtra->which = StatSysCall;
            xtra->data.syscall.count = 4;
            xtra->data.syscall.args = static_cast<uint64_t*>(gen_calloc(4, sizeof(uint64_t)));
            const uint64_t words[4] = {0x40001, 1, kMemoryBase, 3};
            std::memcpy(xtra->data.syscall.args, words, sizeof words);
        } else {
            xtra->which = StatExited;
            xtra->data.exit_status = 7;
        }
        *result = static_cast<uint32_t>(xtra->which);
    }

    void msg_HostDidSysCall(uint32_t, TCS_ID, uint32_t ret, uint64_t, uint8_t err) override {
        calls.push_back("HostDidSysCall " + std::to_string(ret) + " " + std::to_string(err));
        syscallServed = true;
    }

    // Asks the front end for a symbol while it handles the command.
    void msg_DirectCommand(uint32_t, TCS_ID, const char* command, uint32_t* result, char** response) override {
        calls.push_back(std::string("DirectCommand ") + (command ? command : "(null)"));
        gadr_t address{0, 0};
        STPStatus status;
        send_GetSymAdr(command, gadr_t{0, 0}, &address, nullptr, &status);
        uint32_t val = 0, found = 0;
        send_GetExpVal("0x40", &val, &found, nullptr, &status);
        *response = gen_strdup((std::string(command ? command : "") + " is at " + std::to_string(address.low) +
                                ", 0x40 is " + std::to_string(val) + " (" + std::to_string(found) + ")")
                                   .c_str());
        *result = 1;
    }

    // Halting makes the target ask the front end everything it can ask, and
    // hand it a console write as a host system call.
    void msg_HaltProcess(uint32_t, TCS_ID, uint8_t, uint32_t* result) override {
        calls.push_back("HaltProcess");
        STPStatus status;
        uint8_t supported = 0;
        send_IsTargetSupported(2, "arm", 7, &supported, nullptr, &status);
        QUERY_VALUE req{3, 4, 0, nullptr, 0, nullptr};
        QUERY_VALUE val{0, 0, 0, nullptr, 0, nullptr};
        send_Query(0, TCS_ID::threadId(1), req, &val, nullptr, &status);
        send_RegsChanged(nullptr, &status);
        send_ConsoleOutput(0, 5, "out!\n", nullptr, &status);
        send_UserOutput("user text", nullptr, &status);
        // A download's progress: each part's line sent again at its end,
        // each overwriting the one before it on a console.
        for (const char* text : {"\r1/2/.text", "\r1/2/.text", "\r2/2/.data", "\r2/2/.data", "\r", "\rdone.   "}) {
            send_UserMessage(text, true, nullptr, &status);
        }
        uint64_t words[4] = {0x40001, 2, kMemoryBase + 16, 4};
        std::memcpy(memory.data() + 16, "yo!\n", 4);
        uint32_t accepted = 0;
        send_HostSysCall(1, TCS_ID::threadId(1), SYSCALL_ARGS{words, 4}, &accepted, nullptr, &status);
        answers = std::to_string(supported) + " " + std::to_string(val.type) + "/" + std::to_string(val.opt) + " " +
                  std::to_string(accepted);
        *result = 1;
    }

    void msg_Quit(uint8_t, uint32_t* result) override {
        calls.push_back("Quit");
        *result = 1;
    }

    std::vector<uint8_t> memory;
    std::map<uint32_t, uint32_t> registers = {{0, 0x11}, {15, 0x8000}};
    std::string connectError;
    uint32_t connectResult = 1;
    std::string capabilities;
    std::string answers;
    bool running = false;
    bool syscallServed = false;
    std::string frozenBy;
    bool stopsAtOnce = false;
};

class FeSimLink : public ::testing::Test {
public:
    // Starts fe-sim on its own thread with the commands, and connects and
    // negotiates the target with it.
    void start(const std::string& text, FeOptions options = FeOptions{},
               const std::function<void(FakeTarget*)>& prepare = nullptr) {
        std::vector<FeCommand> commands;
        std::string error;
        ASSERT_TRUE(fe_parse_commands(text, &commands, &error)) << error;
        fe = std::make_unique<FeSession>(
            options,
            [this](const std::string& t) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_ += t;
            },
            [this](const std::string& t) {
                std::lock_guard<std::mutex> lock(mutex_);
                errors_ += t;
            });
        const int32_t port = fe->listen();
        ASSERT_GT(port, 0);
        thread = std::thread([this, commands] {
            exitCode = fe->accept() ? fe->runAll(commands) : 2;
            done = true;
        });
        connectTarget(port, prepare);
    }

    // Connects a new target to fe-sim's port and negotiates.
    void connectTarget(int32_t port, const std::function<void(FakeTarget*)>& prepare = nullptr) {
        const int fd = os_tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
        ASSERT_GE(fd, 0);
        os_set_nonblocking(fd, true);
        transport = new STPTransport();
        transport->bindFD(fd, nullptr);
        target = new FakeTarget();
        if (prepare) prepare(target);
        target->setTransport(transport, 0, 0, 1);
        target->setRetryHandler(new TimeoutSTPRetryHandler(transport, kWaitMs));
        STPStatus status;
        target->negotiate(target->getRetryHandler(), &status);
        ASSERT_TRUE(status.ok()) << status.message;
    }

    // Serves the target until fe-sim has run its commands (at most ~20 s).
    bool serveUntilDone() {
        for (int i = 0; i < 2000 && !done; ++i) {
            if (transport) {
                transport->serviceOnce(10, nullptr);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return done;
    }

    void TearDown() override {
        if (thread.joinable()) {
            serveUntilDone();
            thread.join();
        }
        fe.reset();
        if (target) {
            target->setTransport(nullptr, 0, 0, 0);
            target->release();
        }
        if (transport) transport->release();
    }

    // Ends the session, so that the next row of a table starts its own.
    void endSession() {
        TearDown();
        target = nullptr;
        transport = nullptr;
        done = false;
        clearOutput();
    }

    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

    void clearOutput() {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.clear();
    }

    // The link's failures, apart from the session's output.
    std::string errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }


    bool called(const std::string& call) const {
        return std::find(target->calls.begin(), target->calls.end(), call) != target->calls.end();
    }

    std::unique_ptr<FeSession> fe;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> exitCode{-1};
    STPTransport* transport = nullptr;
    FakeTarget* target = nullptr;

private:
    std::mutex mutex_;
    std::string output_;
    std::string errors_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FeSimVocabulary, IsSortedListsEveryServerMessageAndNumbersFieldsItsOwnWay) {
    const StpPeerVocabulary v = FeSession::vocabulary();
    EXPECT_TRUE(std::is_sorted(v.fields.begin(), v.fields.end()));
    EXPECT_EQ(std::adjacent_find(v.fields.begin(), v.fields.end()), v.fields.end());
    EXPECT_EQ(std::count(v.fields.begin(), v.fields.end(), ""), 0);
    ASSERT_EQ(v.messages.size(), static_cast<size_t>(DBServ1_SEND_COUNT));
    for (int i = 0; i < DBServ1_SEND_COUNT; ++i) EXPECT_EQ(v.messages[i].name, DBServ1_send_table[i].name);
    int differing = 0;
    for (int i = 0; i < DBServ1_FIELD_COUNT; ++i) {
        auto it = std::find(v.fields.begin(), v.fields.end(), DBServ1_fields[i]);
        if (it != v.fields.end() && it - v.fields.begin() != i) ++differing;
    }
    EXPECT_GT(differing, 0);
    for (const char* needed : {"exit_status", "syscall", "error_strings", "korva_num", "response", "val"}) {
        EXPECT_NE(std::find(v.fields.begin(), v.fields.end(), needed), v.fields.end()) << needed;
    }
}

TEST_F(FeSimLink, RequestsPrintTheirRepliesAndCallbacksAreAnswered) {
    start("connect; read 0x1000 4; write 0x1000 \"41 42\"; read 0x1000 2; regs; reg PC=0x8004; reg r15; "
          "break 0x2000; cmd main; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    for (const char* line : {"connect: result 1\n", "00001000: 68 69 0a 00  hi..\n", "wrote 2 bytes at 0x1000\n",
                             "00001000: 41 42  AB\n", "r0 = 0x00000011\n", "pc = 0x00008000\n", "pc = 0x00008004\n> reg r15\npc = 0x00008004\n",
                             "breakpoint at 0x2000\n", "<- GetSymAdr name:\"main\" pcCntx:0x0 -> unknown\n",
                             "<- GetExpVal exp:\"0x40\" -> 0x40\n", "main is at 0, 0x40 is 64 (1)\n", "cmd: result 1\n",
                             "quit\n"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
    EXPECT_EQ(target->registers[15], 0x8004u);
    EXPECT_TRUE(called("SetBreakpoint 8192"));
    EXPECT_TRUE(called("DirectCommand main"));
    EXPECT_TRUE(called("Quit"));
}

// A register of a 64-bit core shows at its full width under the name
// users give it; a write sends each 32-bit word by the number the
// register list gives it (its own number and the next ones, counted from
// the low end on a little-endian core; the second number for the word at
// byte offset 4), all of them inside one atomic register write; a value
// wider than the register is refused before anything is written.
TEST_F(FeSimLink, AWideRegisterIsShownAndWrittenWholeAndAValueTooWideIsRefused) {
    using Writes = std::vector<std::string>;
    const struct {
        int line;
        std::string command;
        bool bigEndian;  // pid 1's byte order; pid 2 has the other
        std::string said;
        Writes writes;
        int pid = 1;
        uint32_t refused = 193;  // the word number whose write the server refuses
    } cases[] = {
        {__LINE__, "reg x0=0x123456789abcdef0", false, "x0 = 0x123456789abcdef0\n",
         {"begin 0 8", "write 0 0x9abcdef0", "write 1 0x12345678", "end"}},
        {__LINE__, "reg x0=0x123456789abcdef0", true, "x0 = 0x123456789abcdef0\n",
         {"begin 0 8", "write 1 0x9abcdef0", "write 0 0x12345678", "end"}},
        {__LINE__, "reg X0=12345678901234567890", false, "x0 = 0xab54a98ceb1f0ad2\n",
         {"begin 0 8", "write 0 0xeb1f0ad2", "write 1 0xab54a98c", "end"}},
        {__LINE__, "reg r0", false, "x0 = 0x0000002200000011\n", {}},
        {__LINE__, "reg r0", true, "x0 = 0x0000001100000022\n", {}},
        // The server's choice of core is the first it lists.
        {__LINE__, "reg r0", true, "x0 = 0x0000001100000022\n", {}, 0},
        {__LINE__, "reg r0", true, "x0 = 0x0000002200000011\n", {}, 2},
        {__LINE__, "reg lr", false, "x30 = 0x0000000000001000\n", {}},
        {__LINE__, "reg fp=5", false, "x29 = 0x0000000000000005\n", {"begin 58 8", "write 58 0x5", "write 59 0x0", "end"}},
        {__LINE__, "reg sp", false, "sp = 0x0000000000000000\n", {}},
        {__LINE__, "reg w0=0xffffffff", false, "w0 = 0xffffffff\n", {"write 256 0xffffffff"}},
        {__LINE__, "reg w0=0x123456789", false, "error: 0x123456789 does not fit in w0 (32 bits); nothing written\n", {}},
        {__LINE__, "reg x0=0x10000000000000000", false,
         "error: 0x10000000000000000 does not fit in x0 (64 bits); nothing written\n", {}},
        {__LINE__, "reg x0=0x0000000000000000000000001", false, "x0 = 0x0000000000000001\n",
         {"begin 0 8", "write 0 0x1", "write 1 0x0", "end"}},
        {__LINE__, "reg v0=0x00112233445566778899aabbccddeeff", false, "v0 = 0x00112233445566778899aabbccddeeff\n",
         {"begin 64 16", "write 64 0xccddeeff", "write 65 0x8899aabb", "write 66 0x44556677", "write 67 0x112233",
          "end"}},
        {__LINE__, "reg d16=0x1122334455667788", true, "d16 = 0x1122334455667788\n",
         {"begin 481 8", "write 481 0x55667788", "write 900 0x11223344", "end"}},
        // The bracket is closed although a word was refused.
        {__LINE__, "reg pc=0x8000", false, "error: writing pc failed (result 0)\n",
         {"begin 192 8", "write 192 0x8000", "write 193 0x0", "end"}},
        {__LINE__, "reg w0=1", false, "error: writing w0 failed (result 0)\n", {"write 256 0x1"}, 1, 256},
        {__LINE__, "reg h0=0xffff", false, "h0 = 0xffff\n", {"write 320 0xffff"}},
        {__LINE__, "reg h0=0x10000", false, "error: 0x10000 does not fit in h0 (16 bits); nothing written\n", {}},
        {__LINE__, "reg x31", false, "error: no register \"x31\"\n", {}},
        {__LINE__, "reg x0=0x12g", false, "error: bad value \"0x12g\"\n", {}},
        {__LINE__, "regs", false,
         "x0 = 0x0000002200000011\nx29 = 0x0000000000000000\nx30 = 0x0000000000001000\nsp = 0x0000000000000000\n"
         "pc = 0x0000000000000000\nw0 = 0x00000000\nv0 = 0x00000000000000000000002200000011\n"
         "d16 = 0x0000000000000000\nh0 = 0x0000\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("pid " + std::to_string(c.pid) + "; " + c.command + "; quit", FeOptions{}, [&c](FakeTarget* t) {
            t->wide = true;
            t->bigEndian = c.bigEndian;
            t->refusedNumber = c.refused;
            t->registers = {{0, 0x11}, {1, 0x22}, {60, 0x1000}, {64, 0x11}, {65, 0x22}};
        });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_TRUE(contains(output(), "> " + c.command + "\n" + c.said)) << output();
        EXPECT_EQ(target->registerWrites, c.writes) << output();
        endSession();
    }
}

TEST_F(FeSimLink, AnswersSymbolLookUpsFromTheElfItWasGiven) {
#ifndef TARGET_PROGRAM_DIR
    GTEST_SKIP() << "no target programs in this build";
#else
    const std::string elf = std::string(TARGET_PROGRAM_DIR) + "/arm_program.elf";
    ElfImage image;
    std::string error;
    ASSERT_TRUE(elf_load_file(elf, &image, &error)) << error;
    const uint64_t entry = image.symbol("_start"), thumb = image.symbol("thumb_add");
    ASSERT_EQ(thumb & 1, 1u);
    FeOptions options;
    options.elf = elf;
    start("cmd _start; break thumb_add; quit", options);
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(contains(out, "_start is at " + std::to_string(entry) + ", 0x40 is 64 (1)\n")) << out;
    // A breakpoint goes on the instruction, without the Thumb bit.
    EXPECT_TRUE(called("SetBreakpoint " + std::to_string(thumb & ~1ull))) << out;
#endif
}

TEST_F(FeSimLink, ServesTheConsoleWriteOfTheProgramAndSeesItExit) {
    start("status; run; wait; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(contains(out, "halted at 0x8000\n")) << out;
    // The event and the message the target sent while it handled Resume.
    EXPECT_TRUE(contains(out, "<- StatusChangedEvent pid:0 cacheValue:0 xtra:{which:0 data:{}")) << out;
    EXPECT_TRUE(contains(out, "server: target running\n")) << out;
    EXPECT_TRUE(contains(out, "hi\n")) << out;
    EXPECT_TRUE(contains(out, "exited with status 7\n")) << out;
    EXPECT_TRUE(called("Resume 1"));
    EXPECT_TRUE(called("HostDidSysCall 3 0"));
    EXPECT_EQ(std::count(target->calls.begin(), target->calls.end(), "HostDidSysCall 3 0"), 1);
}

// A core that waits in a system call says which, in words; the call is
// served afterwards.
TEST_F(FeSimLink, AStatusInASystemCallSaysWhichCall) {
    start("run; status; wait; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(contains(out, "> status\nin a system call: write 3 bytes at 0x1000 to the console\n")) << out;
    EXPECT_TRUE(contains(out, "hi\n")) << out;
    EXPECT_TRUE(contains(out, "exited with status 7\n")) << out;
}

TEST_F(FeSimLink, AnswersEveryRequestTheTargetSendsAndServesAHostSystemCall) {
    start("halt; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_EQ(target->answers, "1 3/4 1");
    for (const char* line : {"<- IsTargetSupported type:2 whichName:\"arm\" whichId:7\n",
                             "<- Query pid:0 tcs_id:(1, Thread) req:{type:3 opt:4 numInt:0 iArgs:[] numStr:0 sArgs:[]}\n",
                             "<- RegsChanged\n", "out!\n", "server: user text\n",
                             "<- HostSysCall pid:1 tcs_id:(1, Thread) syscall:{0x40001 2 0x1010 4}\n", "yo!\n",
                             "halt: result 1\n", "server: 1/2/.text\nserver: 2/2/.data\nserver: done.\n"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
    EXPECT_EQ(out.find("server: 1/2/.text"), out.rfind("server: 1/2/.text")) << out;
    EXPECT_TRUE(called("HostDidSysCall 4 0"));
}

TEST_F(FeSimLink, AnErrorPrintsItsReasonAndTheSessionGoesOn) {
    start("read 0x9000 4; bogus 1; reg nosuch; write 0x1000 abc; break nosymbol; read nosymbol 4; "
          "write nosymbol 00; delete; wait any soon; reset 3; reset 1 2; status; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 1) << out;
    for (const char* line : {"error: read at 0x9000 failed: no memory there (result 0)\n",
                             "error: unknown command \"bogus\" (help lists them)\n", "error: no register \"nosuch\"\n",
                             "usage: write ADDR HEXBYTES\n",
                             "> read nosymbol 4\nerror: no symbol or address \"nosymbol\"\n",
                             "> write nosymbol 00\nerror: no symbol or address \"nosymbol\"\n",
                             "> delete\nno breakpoints to delete\n", "usage: wait [any] [MS]\n",
                             "> reset 3\nusage: reset [0|1|2]\n", "> reset 1 2\nusage: reset [0|1|2]\n",
                             "halted at 0x8000\n", "quit\n"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
}

TEST_F(FeSimLink, ConnectionErrorsFailTheConnectCommand) {
    start("connect; quit", FeOptions{}, [](FakeTarget* t) { t->connectError = "model daemon unreachable"; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(contains(output(), "connect: result 1, errors: model daemon unreachable\n")) << output();
}

TEST_F(FeSimLink, AConnectAnsweredWithFailureFailsTheSession) {
    start("connect; quit", FeOptions{}, [](FakeTarget* t) { t->connectResult = 0; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(contains(output(), "connect: result 0\n")) << output();
}

TEST_F(FeSimLink, ConnectAnnouncesTheFrontEndsCapabilities) {
    struct Case {
        int line;
        bool async, groups;
        const char* announced;
    };
    const Case cases[] = {
        {__LINE__, true, true,
         "DBG_AsyncStatusSupport DBG_SupportsRunControlGroups DBG_SupportsMemoryOperationErrorMessage"},
        {__LINE__, false, true, "DBG_SupportsRunControlGroups DBG_SupportsMemoryOperationErrorMessage"},
        {__LINE__, true, false, "DBG_AsyncStatusSupport DBG_SupportsMemoryOperationErrorMessage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FeOptions options;
        options.asyncStatus = c.async;
        options.runControlGroups = c.groups;
        start("connect; quit", options);
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_EQ(exitCode, 0) << output();
        EXPECT_EQ(target->capabilities, c.announced);
        TearDown();
        target = nullptr;
        transport = nullptr;
        done = false;
    }
}

TEST_F(FeSimLink, GroupCommandsActOnTheGroupAll) {
    start("run all; step all; halt all; pid; help; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(called("ActOnGroup 0 3 All")) << out;
    EXPECT_TRUE(called("ActOnGroup 2 3 All")) << out;
    EXPECT_TRUE(called("ActOnGroup 1 3 All")) << out;
    for (const char* line : {"run all: result 1\n", "step all: result 1\n", "halt all: result 1\n", "pid 0\n",
                             "The commands of one core name the session's pid"}) {
        EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
    }
}

// wait any shows a stop that no command has shown since the cores last
// moved on: a run or step of every core makes each core's next stop new,
// even one that came before any poll saw the core run (the cores of this
// target stop again at once); without a move a stop shows once, and so
// does a program's end.
TEST_F(FeSimLink, WaitAnyShowsEachStopThatCameAfterTheCoresMovedOn) {
    const struct {
        int line;
        std::string commands;
        std::vector<std::string> said;  // in this order
        bool stopsAtOnce = false;  // a run of one core stops before any status check
    } cases[] = {
        {__LINE__, "cores; run all; wait any 2000", {"run all: result 1\n", "> wait any 2000\npid 1: halted"}},
        {__LINE__, "step all; cores; run all; wait any 2000; wait any 2000",
         {"run all: result 1\n", "> wait any 2000\npid 1: halted", "> wait any 2000\npid 2: halted"}},
        {__LINE__, "cores; step all; wait any 2000", {"step all: result 1\n", "> wait any 2000\npid 1: halted"}},
        {__LINE__, "cores; run all; wait any 2000; wait any 2000; wait any 300",
         {"> wait any 2000\npid 1: halted", "> wait any 2000\npid 2: halted",
          "> wait any 300\nerror: no core stopped within 300 ms\n"}},
        {__LINE__, "cores; wait any 300", {"> wait any 300\nerror: no core stopped within 300 ms\n"}},
        // A program's end stays where it is: a run of every core does not
        // show it again.
        {__LINE__, "pid 1; run; wait; run all; wait any 2000; wait any 300",
         {"> wait\nhi\nexited with status 7\n", "> wait any 2000\npid 2: exited with status 7\n",
          "> wait any 300\nerror: no core stopped within 300 ms\n"}},
        // A run of one core: its next stop is new, the other's shown one not.
        {__LINE__, "cores; pid 2; run; wait any 2000; wait any 300",
         {"run: result 1\n", "> wait any 2000\npid 2: halted", "> wait any 300\nerror: no core stopped"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("connect; " + c.commands + "; quit", FeOptions{}, [&c](FakeTarget* t) { t->stopsAtOnce = c.stopsAtOnce; });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        const std::string out = output();
        size_t at = 0;
        for (const std::string& line : c.said) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n---\n" << out;
        }
        endSession();
    }
}

// A pushed status is kept for the core it names, whether or not the
// session prints each message as it arrives (the parameter).
class FeSimPushes : public FeSimLink, public ::testing::WithParamInterface<bool> {};

TEST_P(FeSimPushes, PushedStatusesAreKeptAndPrintedOnlyWhenAsked) {
    const bool echo = GetParam();
    FeOptions options;
    options.echoMessages = echo;
    start("halt all; quit", options, [](FakeTarget* t) { t->pushHalt = true; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_EQ(fe->pushedStatus(1).name, "Halted") << out;
    EXPECT_EQ(fe->pushedStatus(1).serial, 7u) << out;
    EXPECT_EQ(contains(out, "<- Push"), echo) << out;
    EXPECT_TRUE(contains(out, "halt all: result 1\n")) << out;
}

INSTANTIATE_TEST_SUITE_P(EchoOnAndOff, FeSimPushes, ::testing::Bool());

// A caller that watches the statuses the server tells hears each pushed
// status once, however often its entity is pushed, and each status event.
TEST_F(FeSimLink, EachStatusToldReachesTheObserverOnce) {
    std::mutex mu;
    std::vector<std::string> heard;
    FeOptions options;
    options.echoMessages = false;
    options.onStatusTold = [&](uint32_t pid, const std::string& status, int64_t exit, uint64_t serial) {
        std::lock_guard<std::mutex> lock(mu);
        heard.push_back(std::to_string(pid) + " " + status + " " + std::to_string(exit) + " " + std::to_string(serial));
    };
    start("halt all; pid 1; run; quit", options, [](FakeTarget* t) {
        t->pushHalt = true;
        t->pushHaltTimes = 2;
    });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"1 Halted 0 7", "0 Running 0 0"})) << out;
}

TEST_F(FeSimLink, ACoreThatOtherCoresHoldFrozenSaysWhichAndHowTheTargetRuns) {
    const struct {
        int line;
        std::string frozenBy;
        std::string said;
    } cases[] = {
        // The server counts its cores from 0 here; the session names them
        // by their pids, as everywhere else.
        {__LINE__, "Core 1", "running, frozen by pid 2 (run all runs the target)\n"},
        {__LINE__, "Core 2...", "running, frozen by pid 3 and others (run all runs the target)\n"},
        {__LINE__, "debugger", "running, frozen by debugger\n"},
        {__LINE__, "Core", "running, frozen by Core\n"},
        {__LINE__, "Core x...", "running, frozen by Core x...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("pid 1; run; status; quit", FeOptions{}, [&c](FakeTarget* t) { t->frozenBy = c.frozenBy; });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_EQ(exitCode, 0) << output();
        EXPECT_TRUE(contains(output(), "run: result 1\n> status\n" + c.said)) << output();
        endSession();
    }
}

TEST_F(FeSimLink, AStatusWhosePcCannotBeReadNamesNoAddress) {
    const struct {
        int line;
        bool pcUnreadable;
        bool noRegisters;
        std::string said;
    } cases[] = {
        {__LINE__, true, false, "> status\nhalted\n"},
        {__LINE__, false, true, "> status\nerror: the server lists no registers\nhalted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start("status; quit", FeOptions{}, [&c](FakeTarget* t) {
            t->pcUnreadable = c.pcUnreadable;
            t->noRegisters = c.noRegisters;
        });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_EQ(exitCode, 0) << output();
        EXPECT_TRUE(contains(output(), c.said)) << output();
        endSession();
    }
}

TEST_F(FeSimLink, ASilentServerEndsTheSessionWithAClearMessage) {
    FeOptions options;
    options.timeoutMs = 300;
    start("status; quit", options);
    // The target never services its connection again.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(exitCode, 2);
    // The target may still answer the first request while it finishes negotiating.
    EXPECT_TRUE(contains(errors(), " within 300 ms: the server is silent\n")) << errors();
    EXPECT_FALSE(contains(output(), "\nquit\n")) << output();
}

// A load sent with "&" lets the session go on; its answer is told as soon
// as it has come, before the answer of the next request, and await then
// has nothing left to wait for. Without an answer, await ends the session.
TEST_F(FeSimLink, ABackgroundLoadIsToldWhenItsAnswerComesOrEndsTheSessionAtAwait) {
    start("load none.elf &; status; await; quit");
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    const size_t sent = out.find("load: sent, going on\n");
    const size_t told = out.find("load: result 0, pid 0", sent);
    const size_t status = out.find("halted at 0x8000\n", sent);
    ASSERT_NE(sent, std::string::npos) << out;
    ASSERT_NE(told, std::string::npos) << out;
    EXPECT_LT(told, status) << out;
    EXPECT_TRUE(contains(out, "> await\nawait: no load in the background\n")) << out;
    const size_t first = out.size();
    TearDown();
    target = nullptr;
    transport = nullptr;
    done = false;
    exitCode = -1;

    FeOptions options;
    options.timeoutMs = 300;
    // The load goes out once the target has negotiated: the target serves
    // its connection while it negotiates, and never again after.
    start("sleep 500; load none.elf &; await; quit", options);
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    out = output().substr(first);
    EXPECT_EQ(exitCode, 2) << out;
    EXPECT_TRUE(contains(out, "no answer to the background load within 300 ms\n")) << out;
    EXPECT_FALSE(contains(out, "\nquit\n")) << out;
}

TEST_F(FeSimLink, AClosedConnectionEndsTheSession) {
    FeOptions options;
    options.timeoutMs = 3000;
    start("status; quit", options);
    target->setTransport(nullptr, 0, 0, 0);
    transport->release();
    transport = nullptr;
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(exitCode, 2);
    EXPECT_EQ(errors().rfind("fe-sim: the server closed the connection", 0), 0u) << errors();
}

#ifdef FE_SIM_PATH
// The fe-sim program itself: its standard output and error on pipes of
// their own, its exit code.
class FeSimProgram : public FeSimLink {
public:
    // Starts fe-sim with the arguments; answers the port it printed, or -1.
    int32_t spawn(std::vector<std::string> args, const std::string& typed = "") {
        std::vector<const char*> argv{FE_SIM_PATH, "--port", "0"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int fds[2];
        int errorFds[2];
        if (os_pipe(fds) != 0) return -1;
        if (os_pipe(errorFds) != 0) return -1;
        os_spawn_request request;
        request.program = FE_SIM_PATH;
        request.argv = argv.data();
        request.stdout_fd = fds[1];
        request.stderr_fd = errorFds[1];
        // Typed commands come on a pipe that holds them all and then ends.
        int typedFds[2] = {-1, -1};
        if (!typed.empty()) {
            if (os_pipe(typedFds) != 0 || os_pipe_write(typedFds[1], typed.data(), typed.size()) !=
                                              static_cast<int64_t>(typed.size())) {
                return -1;
            }
            os_close(typedFds[1]);
            request.stdin_fd = typedFds[0];
        }
        const int started = os_proc_spawn(&request, &pid);
        os_close(fds[1]);
        os_close(errorFds[1]);
        if (typedFds[0] >= 0) os_close(typedFds[0]);
        out = fds[0];
        err = errorFds[0];
        if (started != 0) return -1;
        const std::string prefix = "listening on 127.0.0.1:";
        while (text.find('\n') == std::string::npos && readSome(5000)) {
        }
        if (text.compare(0, prefix.size(), prefix) != 0) return -1;
        return std::stoi(text.substr(prefix.size()));
    }

    bool readSome(int32_t ms) {
        char buffer[4096];
        while (err >= 0 && os_wait_readable(err, 0) == 1) {
            const int64_t n = os_read(err, buffer, sizeof buffer);
            if (n <= 0) break;
            errors.append(buffer, static_cast<size_t>(n));
        }
        if (os_wait_readable(out, ms) != 1) return false;
        const int64_t n = os_read(out, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<size_t>(n));
        return true;
    }

    // Serves the target (when there is one) until fe-sim ends; its exit code.
    int finish() {
        const int64_t deadline = os_monotonic_ms() + 20000;
        while (os_monotonic_ms() < deadline) {
            // A closed connection makes the service return at once.
            if (transport) transport->serviceOnce(5, nullptr);
            while (readSome(0)) {
            }
            int raw = 0;
            if (os_proc_wait(pid, 5, &raw, true) == 1) {
                pid = 0;
                while (readSome(0)) {
                }
                bool signalled = false;
                return os_proc_exit_code(raw, &signalled);
            }
        }
        return -1;
    }

    void TearDown() override {
        if (pid > 0) {
            os_proc_kill(pid);
            os_proc_wait(pid, 5000, nullptr, true);
        }
        if (out >= 0) os_close(out);
        if (err >= 0) os_close(err);
        FeSimLink::TearDown();
    }

    // Ends fe-sim and the session, so that the next row starts afresh.
    void endProgram() {
        TearDown();
        target = nullptr;
        transport = nullptr;
        pid = 0;
        out = err = -1;
        text.clear();
        errors.clear();
    }

    int32_t pid = 0;
    int out = -1;
    int err = -1;
    std::string text;
    std::string errors;
};

TEST_F(FeSimProgram, PrintsItsPortRunsTheCommandsAndExitsWithTheirOutcome) {
    const int32_t port = spawn({"-c", "status; read 0x9000 1; quit"});
    ASSERT_GT(port, 0) << text;
    connectTarget(port);
    EXPECT_EQ(finish(), 1) << text;
    EXPECT_TRUE(contains(text, "halted at 0x8000\n")) << text;
    EXPECT_TRUE(contains(text, "error: read at 0x9000 failed")) << text;
    EXPECT_TRUE(called("Quit"));
}

TEST_F(FeSimProgram, PrintsTheServersOwnMessagesOnlyWhenVerbose) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        std::vector<std::string> args{"-c", "halt; quit"};
        if (verbose) args.push_back("--verbose");
        const int32_t port = spawn(args);
        ASSERT_GT(port, 0) << text;
        connectTarget(port);
        EXPECT_EQ(finish(), 0) << text;
        EXPECT_TRUE(contains(text, "server: user text\n")) << text;
        EXPECT_TRUE(contains(text, "halt: result 1\n")) << text;
        EXPECT_EQ(contains(text, "<- IsTargetSupported"), verbose) << text;
        EXPECT_EQ(contains(text, "<- "), verbose) << text;
        endProgram();
    }
}

// A program file that fe-sim cannot read its symbols from is a message,
// and the session goes on without them.
TEST_F(FeSimProgram, AnElfItCannotReadIsAMessageAndTheSessionGoesOn) {
    TempDir dir;
    const struct {
        int line;
        std::string elf;
        std::string said;
    } cases[] = {
        {__LINE__, dir.path(), "error: " + dir.path() + ": a directory, not a program\n"},
        {__LINE__, dir.at("nosuch.elf"), "error: " + dir.at("nosuch.elf") + ": cannot read it: No such file or directory\n"},
        {__LINE__, "/dev/null", "error: /dev/null: not a regular file, not a program\n"},
        {__LINE__, dir.write("notes.txt", "not a program\n"), "error: " + dir.at("notes.txt") + ": not an ELF file\n"},
        {__LINE__, dir.write("huge.elf", ""), "error: " + dir.at("huge.elf") + ": larger than 1024 MiB, not a program\n"},
    };
    // A file of holes: no disk space taken.
    std::filesystem::resize_file(dir.at("huge.elf"), (uintmax_t{1} << 30) + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const int32_t port = spawn({"--elf", c.elf, "-c", "status; quit"});
        ASSERT_GT(port, 0) << text;
        connectTarget(port);
        EXPECT_EQ(finish(), 0) << text << errors;
        EXPECT_TRUE(contains(text, c.said + "> status\nhalted at 0x8000\n")) << text;
        EXPECT_TRUE(called("Quit"));
        endProgram();
    }
}

TEST_F(FeSimProgram, RunsTypedCommandsWithAPrompt) {
    const int32_t port = spawn({}, "status\nreg nosuch\nquit\n");
    ASSERT_GT(port, 0) << text;
    connectTarget(port);
    EXPECT_EQ(finish(), 1) << text;
    EXPECT_TRUE(contains(text, "fe> halted at 0x8000\nfe> error: no register \"nosuch\"\nfe> quit\n")) << text;
}

TEST_F(FeSimProgram, NoServerMeansAMessageAndANonZeroExit) {
    ASSERT_GT(spawn({"--accept-timeout", "200", "-c", "status"}), 0) << text;
    EXPECT_EQ(finish(), 2) << text;
    EXPECT_EQ(errors, "fe-sim: no server connected within 200 ms\n") << text;
}
#endif

#ifdef FE_SIM_PATH
TEST_F(FeSimProgram, ListensOnTheGivenPortOrSaysWhyItCannot) {
    // A port that is free: fe-sim listens there.
    const int probe = os_tcp_listen("127.0.0.1", 0, 1);
    ASSERT_GE(probe, 0);
    const int32_t freePort = os_socket_port(probe);
    os_close(probe);
    EXPECT_EQ(spawn({"--port", std::to_string(freePort), "--accept-timeout", "100"}), freePort) << text;
    EXPECT_EQ(finish(), 2) << text;
    // A port that another socket holds: a message and exit code 2.
    const int taken = os_tcp_listen("127.0.0.1", 0, 1);
    ASSERT_GE(taken, 0);
    const std::string takenPort = std::to_string(os_socket_port(taken));
    text.clear();
    errors.clear();
    EXPECT_EQ(spawn({"--port", takenPort}), -1) << text;
    EXPECT_EQ(finish(), 2) << text;
    EXPECT_EQ(errors.rfind("fe-sim: cannot listen on 127.0.0.1:" + takenPort + ": ", 0), 0u) << errors;
    os_close(taken);
}
#endif

TEST(FeSimAccept, NoServerInTimeGivesAMessage) {
    std::string out;
    FeOptions options;
    options.acceptMs = 100;
    FeSession fe(options, [&out](const std::string& t) { out += t; });
    ASSERT_GT(fe.listen(), 0);
    EXPECT_FALSE(fe.accept());
    EXPECT_EQ(out, "fe-sim: no server connected within 100 ms\n");
}

}  // namespace
