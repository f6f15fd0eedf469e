// The next-instruction predictor against a real core: the model-daemon
// stand-in steps a program of branches, loads into the pc, pops, table
// branches, IT blocks and interworking branches one instruction at a time,
// and before every step the predictor must name the address the core then
// stands at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/arm/arm_next_pc.h"
#include "dbserv/arm/arm_regs.h"
#include "support/elf_image.h"
#include "tools/modeld/modeld_client.h"

namespace {

using modeld_test::Client;
using modeld_test::StandIn;

constexpr uint32_t kCore = 0;
constexpr uint32_t kCodeSpace = 1;

std::string register_name(uint32_t number) {
    if (number < 16) return "R" + std::to_string(number);
    if (number == arm_regnum_cpsr) return "CPSR";
    if (number == 41) return "SPSR";
    return "";
}

int read_memory(void* context, uint32_t address, uint8_t* bytes, uint32_t count) {
    std::vector<uint8_t> data;
    if (static_cast<Client*>(context)->mem_read(kCore, kCodeSpace, address, count, 1, &data) != 0) return 1;
    if (data.size() < count) return 1;
    for (uint32_t i = 0; i < count; ++i) bytes[i] = data[i];
    return 0;
}

int read_register(void* context, uint32_t number, uint32_t* value) {
    std::string name = register_name(number);
    uint64_t read = 0;
    if (name.empty() || !static_cast<Client*>(context)->read_named(kCore, name, &read)) return 1;
    *value = static_cast<uint32_t>(read);
    return 0;
}

// The CPSR as the predictor sees it: the core's, or with the IT state of an
// instruction inside an IT block (the stand-in runs a whole IT block as one
// step, so the test walks the block with the predictor itself).
struct core_view {
    Client* client;
    bool it_override = false;
    uint32_t cpsr = 0;
};

int read_view_memory(void* context, uint32_t address, uint8_t* bytes, uint32_t count) {
    return read_memory(static_cast<core_view*>(context)->client, address, bytes, count);
}

int read_view_register(void* context, uint32_t number, uint32_t* value) {
    auto* view = static_cast<core_view*>(context);
    if (number == arm_regnum_cpsr && view->it_override) {
        *value = view->cpsr;
        return 0;
    }
    return read_register(view->client, number, value);
}

uint32_t with_it_state(uint32_t cpsr, uint32_t it) {
    return (cpsr & ~0x0600fc00u) | ((it & 3u) << 25) | ((it >> 2) << 10);
}

// Where the core goes from the IT instruction at pc to the end of its
// block, instruction by instruction.
uint64_t predict_it_block(core_view& view, uint32_t it_instruction, uint64_t pc, uint32_t cpsr) {
    const arm_target_access access{&view, read_view_memory, read_view_register};
    uint32_t it = it_instruction & 0xffu;
    uint64_t at = 0;
    EXPECT_EQ(arm_next_pc(&access, pc, &at), 0);
    view.it_override = true;
    while (it != 0) {
        view.cpsr = with_it_state(cpsr, it);
        uint64_t next = 0;
        EXPECT_EQ(arm_next_pc(&access, at, &next), 0) << std::hex << "at 0x" << at;
        at = next;
        it = (it & 7u) == 0 ? 0 : (it & 0xe0u) | ((it << 1) & 0x1fu);
    }
    view.it_override = false;
    return at;
}

TEST(ArmNextPcOnModeld, EveryPredictionIsWhereTheCoreGoes) {
    StandIn stand_in;
    std::string error;
    ASSERT_TRUE(stand_in.start({"--cores", "ARM_Cortex-R5"}, &error)) << error;
    Client client;
    ASSERT_TRUE(client.connect(stand_in.port()));
    ElfImage image;
    ASSERT_TRUE(elf_load_file(modeld_test::target_program_dir() + "/arm_next_pc_program.elf", &image, &error))
        << error;
    ASSERT_TRUE(client.load_elf(kCore, image));
    const uint64_t done = image.symbol("done");
    ASSERT_TRUE(client.write_named(kCore, "R15", image.symbol("_start")));
    uint64_t cpsr = 0;
    ASSERT_TRUE(client.read_named(kCore, "CPSR", &cpsr));
    ASSERT_TRUE(client.write_named(kCore, "CPSR", cpsr & ~uint64_t{0x20}));

    core_view view{&client};
    const arm_target_access access{&view, read_view_memory, read_view_register};
    int it_blocks = 0;
    uint64_t pc = 0;
    int steps = 0;
    bool thumb_seen = false;
    for (; steps < 200; ++steps) {
        ASSERT_TRUE(client.read_named(kCore, "R15", &pc));
        if (pc == done) break;
        ASSERT_TRUE(client.read_named(kCore, "CPSR", &cpsr));
        thumb_seen = thumb_seen || (cpsr & 0x20) != 0;
        uint64_t predicted = 0;
        ASSERT_EQ(arm_next_pc(&access, pc, &predicted), 0) << std::hex << "at 0x" << pc;
        uint8_t half[2] = {};
        if ((cpsr & 0x20) && read_memory(&client, static_cast<uint32_t>(pc), half, 2) == 0) {
            const uint32_t h = half[0] | (half[1] << 8);
            if ((h & 0xff00) == 0xbf00 && (h & 0xf) != 0) {
                predicted = predict_it_block(view, h, pc, static_cast<uint32_t>(cpsr));
                ++it_blocks;
            }
        }
        ASSERT_EQ(client.step(kCore), 0);
        uint64_t reached = 0;
        ASSERT_TRUE(client.read_named(kCore, "R15", &reached));
        ASSERT_EQ(reached, predicted) << std::hex << "stepping the instruction at 0x" << pc;
    }
    EXPECT_EQ(pc, done);
    EXPECT_TRUE(thumb_seen);
    EXPECT_EQ(it_blocks, 1);
    EXPECT_GT(steps, 30);
}

}  // namespace
