// The next-instruction predictor on arbitrary target state. Layout of the
// input: a flags byte (bit 0: memory outside the image fails to read, else
// it repeats the image; bits 1-7 with the next byte: registers 0-14 whose
// read fails when the bit is set), the CPSR, r0-r15 (little-endian words),
// then the memory image, which starts at the pc. A prediction must answer 0
// or 1, leave its out value alone when it answers 1, and answer the same
// twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbserv/arm/arm_next_pc.h"
#include "dbserv/arm/arm_regs.h"
#include "shared/gen_number.h"

namespace {

struct target {
    const uint8_t* image;
    size_t image_size;
    bool strict;
    uint32_t pc;
    uint32_t failing;
    uint32_t cpsr;
    uint32_t regs[16];
};

int read_memory(void* context, uint32_t address, uint8_t* bytes, uint32_t count) {
    auto* t = static_cast<target*>(context);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t offset = address + k - t->pc;
        if (offset >= t->image_size && t->strict) return 1;
        bytes[k] = t->image[offset % t->image_size];
    }
    return 0;
}

int read_register(void* context, uint32_t number, uint32_t* value) {
    auto* t = static_cast<target*>(context);
    if (number == arm_regnum_cpsr) {
        *value = t->cpsr;
        return 0;
    }
    if (number >= 16 || (t->failing >> number) & 1) return 1;
    *value = t->regs[number];
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t header = 2 + 4 + 16 * 4;
    if (size <= header || size > header + 64) return 0;
    target t = {};
    t.strict = data[0] & 1;
    t.failing = (data[0] >> 1 | static_cast<uint32_t>(data[1]) << 7) & 0x7fff;
    t.cpsr = gen_load_le32(data + 2);
    for (int n = 0; n < 16; ++n) t.regs[n] = gen_load_le32(data + 6 + 4 * n);
    t.pc = t.regs[15];
    t.image = data + header;
    t.image_size = size - header;

    arm_target_access access = {&t, read_memory, read_register};
    uint64_t first = 0x123456789ull;
    uint64_t second = 0x123456789ull;
    int a = arm_next_pc(&access, t.pc, &first);
    int b = arm_next_pc(&access, t.pc, &second);
    if (a != b || (a != 0 && a != 1)) std::abort();
    if (a == 1 && first != 0x123456789ull) std::abort();
    if (a == 0 && (first != second || first > 0xffffffffull)) std::abort();
    return 0;
}
