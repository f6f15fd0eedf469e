// The vector registers of a Cortex-A53 as a front end reads and writes
// them through the real dbserv and modeld-sim: all 128 bits of v0-v31, by
// name and by 32-bit word number, inside and outside an atomic
// register-write bracket, checked against what the program holds (it
// stores every vector register to memory); the bracket of one core leaves
// every other core's registers alone; a bracket that the front end leaves
// open holds back no later write. The front end runs in this process
// (fe-sim's session), so that it can send single requests in any order.
// Every wait has a deadline.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "fe_in_process.h"
#include "fe_session.h"
#include "stppeer/stp_peer_signature.h"

namespace {

constexpr int32_t kRegStartMs = 10000;
// The program's addresses (tests/target/aarch64_vector_program.S).
constexpr uint64_t kTable = 0x2c8000;  // what v0-v31 are loaded from
constexpr uint64_t kSeen = 0x2c8200;   // where they are stored
constexpr uint16_t kV0 = 64;           // v<n> is named by 64 + 4n to 67 + 4n

// A 128-bit value as its four 32-bit words, the least significant first.
using Words = std::array<uint32_t, 4>;

uint16_t number_of(int reg) { return static_cast<uint16_t>(kV0 + 4 * reg); }

Words words_of(const std::vector<uint8_t>& b, size_t at = 0) {
    Words w{};
    for (size_t i = 0; i < 16 && at + i < b.size(); ++i) w[i / 4] |= static_cast<uint32_t>(b[at + i]) << (8 * (i % 4));
    return w;
}

// "0x" and 32 hex digits, as fe-sim shows a 16-byte register.
std::string hex128(const Words& w) {
    char text[40];
    std::snprintf(text, sizeof text, "0x%08x%08x%08x%08x", w[3], w[2], w[1], w[0]);
    return text;
}

SigValue fields(std::vector<SigValue> members) { return sig_record("", std::move(members)); }
SigValue no_id() { return sig_tcs_id("tcs_id", 0, 0, 0); }

// modeld-sim with the cores given, dbserv, and the front end in this
// process; the vector program loaded on every core, each stopped at
// "loaded" (v0-v31 hold the table) with breakpoints there and at "stored".
class VectorTarget : public InProcessTarget {
public:
    // Without load, the cores stay as the daemon started them.
    void start(int cores, bool load = true) {
        std::string names = "ARM_Cortex-A53";
        for (int i = 1; i < cores; ++i) names += ",ARM_Cortex-A53";
        std::string why;
        ASSERT_TRUE(startTarget(names, {}, 8000, &why, true)) << why << "\n" << all();
        ASSERT_NO_FATAL_FAILURE(run("connect"));
        for (int pid = 1; load && pid <= cores; ++pid) {
            ASSERT_NO_FATAL_FAILURE(run("pid " + std::to_string(pid) + "; load " +
                                        e2e_target_file("aarch64_vector_program.elf") +
                                        "; break loaded; break stored; run; wait 8000"));
        }
    }
    ~VectorTarget() {
        std::string why;
        if (fe) static_cast<void>(InProcessFrontEnd::run("quit", &why));
        if (server.running()) static_cast<void>(server.wait(kRegStartMs));
    }

    // fe-sim commands, each to its answer; the text they printed.
    std::string run(const std::string& commands) {
        const size_t before = transcript.text().size();
        std::string why;
        EXPECT_TRUE(InProcessFrontEnd::run(commands, &why)) << why << "\n" << all();
        return transcript.text().substr(before);
    }
    // The core runs on to its next breakpoint: from "loaded" to "stored"
    // (v0-v31 in memory) or back.
    void next_stop(int pid) { run("pid " + std::to_string(pid) + "; run; wait 8000"); }

    uint64_t ask(const std::string& message, std::vector<SigValue> members) {
        SigValue reply;
        EXPECT_EQ(fe->request(message, fields(std::move(members)), &reply), FeResult::Ok) << message << "\n" << all();
        return reply.numberAt("result");
    }
    uint64_t write_word(int pid, uint16_t number, uint32_t value) {
        return ask("WriteRegister", {sig_int("pid", static_cast<uint64_t>(pid)), no_id(), sig_int("regNum", number),
                                     sig_int("val", value)});
    }
    uint64_t bracket(const std::string& which, int pid, int reg) {
        return ask(which + "AtomicRegisterWrite", {sig_int("pid", static_cast<uint64_t>(pid)), no_id(),
                                                   sig_int("regNum", number_of(reg)), sig_int("size", 16)});
    }
    // Every word of v<reg>, by number, without a bracket.
    void write_words(int pid, int reg, const Words& w) {
        for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(write_word(pid, number_of(reg) + i, w[i]), 1u) << i;
    }
    // v<reg> as the server reads it, word by word.
    Words read_register(int pid, int reg) {
        Words w{};
        for (uint16_t i = 0; i < 4; ++i) {
            SigValue reply;
            EXPECT_EQ(fe->request("ReadRegister",
                                  fields({sig_int("pid", static_cast<uint64_t>(pid)), no_id(),
                                          sig_int("regNum", number_of(reg) + i)}),
                                  &reply),
                      FeResult::Ok);
            EXPECT_EQ(reply.numberAt("result"), 1u) << all();
            w[i] = static_cast<uint32_t>(reply.numberAt("value"));
        }
        return w;
    }
    std::vector<uint8_t> memory(int pid, uint64_t address, uint32_t length) {
        SigValue reply;
        EXPECT_EQ(fe->request("ReadBlock",
                              fields({sig_int("pid", static_cast<uint64_t>(pid)), no_id(), sig_int("space", 0),
                                      sig_words64("start", address), sig_int("count", length), sig_int("size", 1)}),
                              &reply),
                  FeResult::Ok);
        std::vector<uint8_t> out;
        const SigValue* data = reply.find("data");
        const SigValue* b = data ? data->find("data") : nullptr;
        for (size_t i = 0; b && i < b->ints.size(); ++i) out.push_back(static_cast<uint8_t>(b->ints[i]));
        EXPECT_EQ(out.size(), length) << all();
        return out;
    }
    // v<reg> as the program stored it at "stored".
    Words seen(int pid, int reg) { return words_of(memory(pid, kSeen + 16 * static_cast<uint64_t>(reg), 16)); }
    Words table(int reg) { return words_of(memory(1, kTable + 16 * static_cast<uint64_t>(reg), 16)); }
};

const Words kValue{0xccddeeff, 0x8899aabb, 0x44556677, 0x00112233};  // 0x00112233445566778899aabbccddeeff

TEST(VectorRegisters, TheServerReadsAllOfEachRegisterTheProgramLoaded) {
    VectorTarget t;
    ASSERT_NO_FATAL_FAILURE(t.start(1));
    // At "loaded" the program holds the table in v0-v31; v2 is sixteen
    // 0xee bytes.
    EXPECT_EQ(t.table(2), (Words{0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee}));
    for (int reg = 0; reg < 32; ++reg) {
        SCOPED_TRACE(reg);
        EXPECT_EQ(t.read_register(1, reg), t.table(reg));
    }
    // By name as fe-sim shows it, and through the alias q.
    const std::string v2 = t.run("reg v2; reg q31");
    EXPECT_NE(v2.find("v2 = 0xeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n"), std::string::npos) << v2;
    EXPECT_NE(v2.find(" = " + hex128(t.table(31)) + "\n"), std::string::npos) << v2;
}

TEST(VectorRegisters, EveryWayOfWritingAWholeRegisterReachesTheProgram) {
    // Each row writes words of one register at "loaded" (mask: the words
    // written, the others keep their value); at "stored" the program has
    // the register in memory, and the server reads back the same.
    struct Row {
        int line;
        const char* how;
        int reg;
        std::function<void(VectorTarget&, int)> write;
        unsigned mask;
    };
    const Row rows[] = {
        {__LINE__, "fe-sim by name", 0, [](VectorTarget& t, int) { t.run("reg v0=0x00112233445566778899aabbccddeeff"); },
         0xf},
        {__LINE__, "fe-sim by the alias q", 5,
         [](VectorTarget& t, int) { t.run("reg q5=0x00112233445566778899aabbccddeeff"); }, 0xf},
        {__LINE__, "words in a bracket", 31,
         [](VectorTarget& t, int reg) {
             EXPECT_EQ(t.bracket("Begin", 1, reg), 1u);
             t.write_words(1, reg, kValue);
             EXPECT_EQ(t.bracket("End", 1, reg), 1u);
         },
         0xf},
        {__LINE__, "words without a bracket", 7, [](VectorTarget& t, int reg) { t.write_words(1, reg, kValue); }, 0xf},
        {__LINE__, "the high words alone, highest first", 9,
         [](VectorTarget& t, int reg) {
             EXPECT_EQ(t.write_word(1, number_of(reg) + 3, kValue[3]), 1u);
             EXPECT_EQ(t.write_word(1, number_of(reg) + 2, kValue[2]), 1u);
         },
         0xc},
        {__LINE__, "a script's regnum (one word)", 31, [](VectorTarget& t, int) { t.run("cmd regnum 188=ccddeeff"); },
         0x1},
    };
    VectorTarget t;
    ASSERT_NO_FATAL_FAILURE(t.start(1));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.how);
        Words expect = t.read_register(1, row.reg);
        EXPECT_EQ(expect, t.table(row.reg));
        for (int i = 0; i < 4; ++i) {
            if (row.mask & (1u << i)) expect[i] = kValue[i];
        }
        row.write(t, row.reg);
        EXPECT_EQ(t.read_register(1, row.reg), expect);
        t.next_stop(1);
        EXPECT_EQ(t.seen(1, row.reg), expect) << t.all();
        EXPECT_EQ(t.read_register(1, row.reg), expect);
        // Back at "loaded" with the table's value for the next row.
        t.next_stop(1);
        t.write_words(1, row.reg, t.table(row.reg));
    }
}

TEST(VectorRegisters, ABracketHoldsBackTheWordsOfItsOwnCoreOnly) {
    // v0 of pid 1 gets kValue, v0 of pid 2 kOther, whatever the order of
    // the requests.
    const Words kOther{0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};
    struct Row {
        int line;
        const char* how;
        std::function<void(VectorTarget&)> send;
    };
    const Row rows[] = {
        {__LINE__, "the words of both cores interleaved in pid 1's bracket",
         [&](VectorTarget& t) {
             EXPECT_EQ(t.bracket("Begin", 1, 0), 1u);
             for (uint16_t i = 0; i < 4; ++i) {
                 EXPECT_EQ(t.write_word(1, kV0 + i, kValue[i]), 1u);
                 EXPECT_EQ(t.write_word(2, kV0 + i, kOther[i]), 1u);
             }
             EXPECT_EQ(t.bracket("End", 1, 0), 1u);
         }},
        {__LINE__, "a whole bracket of pid 2 inside pid 1's",
         [&](VectorTarget& t) {
             EXPECT_EQ(t.bracket("Begin", 1, 0), 1u);
             t.write_words(1, 0, kValue);
             EXPECT_EQ(t.bracket("Begin", 2, 0), 1u);
             t.write_words(2, 0, kOther);
             EXPECT_EQ(t.bracket("End", 2, 0), 1u);
             EXPECT_EQ(t.bracket("End", 1, 0), 1u);
         }},
        {__LINE__, "two brackets open at once, interleaved, pid 2's closed first",
         [&](VectorTarget& t) {
             EXPECT_EQ(t.bracket("Begin", 1, 0), 1u);
             EXPECT_EQ(t.bracket("Begin", 2, 0), 1u);
             for (uint16_t i = 0; i < 4; ++i) {
                 EXPECT_EQ(t.write_word(2, kV0 + i, kOther[i]), 1u);
                 EXPECT_EQ(t.write_word(1, kV0 + i, kValue[i]), 1u);
             }
             EXPECT_EQ(t.bracket("End", 2, 0), 1u);
             EXPECT_EQ(t.bracket("End", 1, 0), 1u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.how);
        VectorTarget t;
        ASSERT_NO_FATAL_FAILURE(t.start(2, false));
        row.send(t);
        EXPECT_EQ(t.read_register(1, 0), kValue) << t.all();
        EXPECT_EQ(t.read_register(2, 0), kOther) << t.all();
    }
}

TEST(VectorRegisters, ABracketLeftOpenHoldsBackNoLaterWrite) {
    // What the front end sends at "loaded"; then the program runs on to
    // "stored" and holds kValue in the register.
    struct Row {
        int line;
        const char* how;
        int reg;
        std::function<void(VectorTarget&, int)> send;
    };
    const Row rows[] = {
        {__LINE__, "Begin while the core runs, its word refused, no End; plain writes after the halt", 0,
         [](VectorTarget& t, int reg) {
             t.run("delete loaded; delete stored; run");
             t.bracket("Begin", 1, reg);  // no bracket of a running core
             EXPECT_EQ(t.write_word(1, number_of(reg), kValue[0]), 0u);
             t.run("halt");
             for (int round = 0; round < 4; ++round) t.write_words(1, reg, kValue);
             // Back to "loaded": the pass from there stores every register.
             t.run("break stored; run; wait 8000; break loaded; run; wait 8000");
         }},
        {__LINE__, "Begin and the words, no End: the run writes them", 3,
         [](VectorTarget& t, int reg) {
             EXPECT_EQ(t.bracket("Begin", 1, reg), 1u);
             t.write_words(1, reg, kValue);
         }},
        {__LINE__, "Begin and End naming a pid without a core, plain writes", 4,
         [](VectorTarget& t, int reg) {
             EXPECT_EQ(t.bracket("Begin", 7, reg), 0u);
             EXPECT_EQ(t.bracket("End", 7, reg), 0u);
             t.write_words(1, reg, kValue);
         }},
        {__LINE__, "a read of the held-back register in the bracket", 6,
         [](VectorTarget& t, int reg) {
             EXPECT_EQ(t.bracket("Begin", 1, reg), 1u);
             t.write_words(1, reg, kValue);
             EXPECT_EQ(t.read_register(1, reg), kValue);
             EXPECT_EQ(t.bracket("End", 1, reg), 1u);
         }},
        {__LINE__, "Begin again with words held back, then a bracket of another register", 8,
         [](VectorTarget& t, int reg) {
             EXPECT_EQ(t.bracket("Begin", 1, reg), 1u);
             t.write_words(1, reg, kValue);
             EXPECT_EQ(t.bracket("Begin", 1, reg + 2), 1u);
             t.write_words(1, reg + 2, kValue);
             EXPECT_EQ(t.bracket("End", 1, reg + 2), 1u);
         }},
    };
    VectorTarget t;
    ASSERT_NO_FATAL_FAILURE(t.start(1));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        SCOPED_TRACE(row.how);
        row.send(t, row.reg);
        t.next_stop(1);
        EXPECT_EQ(t.seen(1, row.reg), kValue) << t.all();
        EXPECT_EQ(t.read_register(1, row.reg), kValue);
        t.next_stop(1);
    }
    // Each register the rows wrote, and only those, holds kValue.
    for (int reg = 0; reg < 32; ++reg) {
        SCOPED_TRACE(reg);
        const bool written = reg == 0 || reg == 3 || reg == 4 || reg == 6 || reg == 8 || reg == 10;
        EXPECT_EQ(t.seen(1, reg), written ? kValue : t.table(reg));
    }
}

}  // namespace
