// What the tests of fe-sim against a small DBServ1 target share: the
// target, built on the generated protocol class, with a little memory, two
// registers and a program that makes one console write and then exits;
// and a fixture that connects fe-sim's session to it over loopback and
// runs commands. Every wait is bounded.
#pragma once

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

namespace fe_sim_test {

inline constexpr int32_t kWaitMs = 5000;
inline constexpr uint64_t kMemoryBase = 0x1000;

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
        for (std::vector<TCS_ID>& ids : changes) {
            send_InfoChanged(TCS_ID_ARRAY{static_cast<uint32_t>(ids.size()), ids.data()}, true, nullptr, &status);
        }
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

    // Records the ids asked for ("GetTargetInformation 9:2 3:1": type and
    // number of each) and answers an entity for each.
    void msg_GetTargetInformation(TCS_ENTITY_ARRAY&, TCS_ID_ARRAY ids, uint32_t* result, uint8_t* supported,
                                  TCS_ENTITY_ARRAY* entities) override {
        std::string asked = "GetTargetInformation";
        for (uint32_t i = 0; i < ids.count; ++i) {
            asked += " " + std::to_string(ids.data[i].type) + ":" + std::to_string(ids.data[i].number);
            entities->append(TCS_ENTITY(ids.data[i], TCS_ID_INVALID, false, false));
        }
        calls.push_back(asked);
        *result = 1;
        *supported = 1;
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
    // The entities named changed, one InfoChanged each, while a halt is
    // handled.
    std::vector<std::vector<TCS_ID>> changes;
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
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    output_ += t;
                }
                if (onSay) onSay(t);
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
        target = makeTarget ? makeTarget() : new FakeTarget();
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

    // Called on fe-sim's thread with each text it says (a command's echo
    // is said between two commands), after the text is kept.
    std::function<void(const std::string&)> onSay;
    // Makes the target of the next connection (a FakeTarget unless set).
    std::function<FakeTarget*()> makeTarget;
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

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace fe_sim_test
