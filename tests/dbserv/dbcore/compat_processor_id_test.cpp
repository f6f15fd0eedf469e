// Processor ids for older front ends: the compatibility flags, the ARM
// coprocessor rule and the family mappings, against a front end that
// knows some processor names.
#include "dbserv/dbcore/compat_processor_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbserv_messages.h"
#include "known_names_link.h"

namespace {

// Checks how a packed processor id is rewritten for a front end of a given compatibility level.
// at_level turns the level into flags, and the mapping consults those flags and, when a front end
// is linked, the processor names it knows. One group of tests runs without a front end, so the
// level alone decides; the last links one that records which names it was asked for. Results are
// compared in packed form, which checks family, minor type and coprocessor at once.
compat_flags at_level(int32_t level) {
    compat_flags flags;
    front_end_compat_flags(level, &flags);
    return flags;
}

// Flags 1 to 13 turn on as the level reaches them, except 6, which stays off, so levels 5 and 6
// give the same set.
TEST(CompatFlagsTest, FlagsFollowTheLevel) {
    struct Case {
        int line;
        int32_t level;
        std::vector<int32_t> set;
    } cases[] = {
        {__LINE__, -3, {}},
        {__LINE__, 0, {}},
        {__LINE__, 1, {1}},
        {__LINE__, 5, {1, 2, 3, 4, 5}},
        {__LINE__, 6, {1, 2, 3, 4, 5}},
        {__LINE__, 7, {1, 2, 3, 4, 5, 7}},
        {__LINE__, 13, {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13}},
        {__LINE__, 99, {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        compat_flags flags = at_level(c.level);
        // The level is kept as given, even -3 and 99, and not clamped to the range of the flags.
        EXPECT_EQ(flags.level, c.level);
        std::vector<int32_t> set;
        // Probes one number past each end, so a flag 0 or 14 that turned on would show.
        for (int32_t n = 0; n <= 14; ++n) {
            if (compat_at_least(flags, n)) set.push_back(n);
        }
        EXPECT_EQ(set, c.set);
    }
}

TEST(CompatProcessorIdTest, WithoutAFrontEndEveryNameCountsAsUnknown) {
    ScopedPorts env;
    // Some rows sit on either side of a level: 24/43 becomes 24/23 at level 3 but stays itself at
    // 4, and 24/38 becomes 24/21 at 6 but stays at 7. In family 24 the coprocessor follows its own
    // rule, where 4 and 5 turn into 2 and 8 is kept; in family 3 a mapping can drop it to 0, as
    // 3/82/5 to 3/56/0.
    struct Case {
        int line;
        int32_t level;
        uint32_t id;
        uint32_t mapped;
    } cases[] = {
        // Level 0 ARM: a table of its own, then the coprocessor rule.
        {__LINE__, 0, compat_pack(24, 64, 4), compat_pack(24, 10, 2)},
        {__LINE__, 0, compat_pack(24, 38, 0), compat_pack(24, 9, 0)},
        {__LINE__, 0, compat_pack(24, 13, 8), compat_pack(24, 6, 8)},
        // Level 1: Cortex-A53 falls back step by step to ARM11.
        {__LINE__, 1, compat_pack(24, 73, 0), compat_pack(24, 10, 0)},
        {__LINE__, 1, compat_pack(24, 64, 5), compat_pack(24, 10, 2)},
        {__LINE__, 4, compat_pack(24, 64, 0), compat_pack(24, 10, 0)},
        {__LINE__, 3, compat_pack(24, 43, 0), compat_pack(24, 23, 0)},
        {__LINE__, 4, compat_pack(24, 43, 0), compat_pack(24, 43, 0)},
        {__LINE__, 6, compat_pack(24, 38, 0), compat_pack(24, 21, 0)},
        {__LINE__, 7, compat_pack(24, 38, 0), compat_pack(24, 38, 0)},
        // Bits above bit 19 are cleared even when nothing else changes.
        {__LINE__, 13, compat_pack(50, 64, 0) | 0xfff00000u, compat_pack(50, 64, 0)},
        {__LINE__, 13, compat_pack(50, 64, 5), compat_pack(50, 64, 5)},
        // Other families.
        {__LINE__, 13, compat_pack(3, 82, 5), compat_pack(3, 56, 0)},
        {__LINE__, 12, compat_pack(3, 60, 3), compat_pack(3, 18, 0)},
        {__LINE__, 9, compat_pack(3, 48, 3), compat_pack(3, 19, 3)},
        {__LINE__, 0, compat_pack(3, 25, 1), compat_pack(3, 12, 0)},
        {__LINE__, 13, compat_pack(4, 19, 0), compat_pack(4, 3, 0)},
        {__LINE__, 13, compat_pack(10, 71, 0), compat_pack(10, 41, 0)},
        {__LINE__, 13, compat_pack(16, 247, 2), compat_pack(16, 66, 2)},
        {__LINE__, 0, compat_pack(16, 247, 2), compat_pack(16, 39, 2)},
        {__LINE__, 13, compat_pack(16, 225, 0), compat_pack(16, 225, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(compat_processor_id(c.id, at_level(c.level)), c.mapped);
    }
}

TEST(CompatProcessorIdTest, TheCoprocessorRuleActsOnArmOnly) {
    ScopedPorts env;
    compat_cpu_type arm{24, 64, 7};
    downgrade_arm_coprocessor(&arm, at_level(5));
    EXPECT_EQ(arm.coproc, 2u);
    compat_cpu_type arm_fpu{24, 64, 8};
    downgrade_arm_coprocessor(&arm_fpu, at_level(5));
    EXPECT_EQ(arm_fpu.coproc, 8u);
    compat_cpu_type arm64{50, 64, 4};
    downgrade_arm_coprocessor(&arm64, at_level(5));
    EXPECT_EQ(arm64.coproc, 4u);
    // Called directly, the ARM mapping leaves minor 64 alone even at level 0, where
    // compat_processor_id turns it into 10. It lowers the coprocessor from 3 to 2 and clears bits
    // 20 to 23.
    EXPECT_EQ(compat_processor_id_arm(compat_pack(24, 64, 3) | 0x00f00000u, at_level(0)), compat_pack(24, 64, 2));
}

// Adds nothing to its base; googletest names the suite after the fixture class.
class CompatFrontEndTest : public KnownNamesLink {};

TEST_F(CompatFrontEndTest, TheCortexR5AndA53ForFrontEndsThatKnowSomeNames) {
    // A known name keeps its id: with ARM_CORTEXR5 known, 24/73 survives level 1, but with only
    // ARM_CORTEXA9 known it falls to 24/56 even at level 13. The ARM rows that ask at all go
    // through the same six names in a fixed order, even when the first is already known.
    struct Case {
        int line;
        int32_t level;
        std::set<std::string> known;
        uint32_t id;
        uint32_t mapped;
        std::vector<std::string> asked;
    } cases[] = {
        {__LINE__, 0, {}, compat_pack(24, 64, 4), compat_pack(24, 10, 2), {}},
        {__LINE__,
         1,
         {"ARM_CORTEXR5"},
         compat_pack(24, 73, 0),
         compat_pack(24, 73, 0),
         {"ARM_CORTEXR5", "ARM_PJ4", "ARM_CORTEXA9", "ARM_CORTEXM3", "ARM_1176JZS", "ARM_CORTEXR5F"}},
        {__LINE__,
         1,
         {"ARM_CORTEXR5", "ARM_CORTEXR5F"},
         compat_pack(24, 64, 4),
         compat_pack(24, 64, 4),
         {"ARM_CORTEXR5", "ARM_PJ4", "ARM_CORTEXA9", "ARM_CORTEXM3", "ARM_1176JZS", "ARM_CORTEXR5F"}},
        {__LINE__,
         13,
         {"ARM_CORTEXA9"},
         compat_pack(24, 73, 0),
         compat_pack(24, 56, 0),
         {"ARM_CORTEXR5", "ARM_PJ4", "ARM_CORTEXA9", "ARM_CORTEXM3", "ARM_1176JZS", "ARM_CORTEXR5F"}},
        {__LINE__, 13, {}, compat_pack(50, 64, 0), compat_pack(50, 64, 0), {}},
        {__LINE__, 13, {"M68_CF5441x"}, compat_pack(3, 60, 0), compat_pack(3, 60, 0), {"M68_CF5441x"}},
        {__LINE__,
         12,
         {"M68_CF5441x", "M68_CF5445x"},
         compat_pack(3, 60, 0),
         compat_pack(3, 60, 0),
         {"M68_CF5441x", "M68_CF5445x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbserv_messages_reset();
        know(c.known);
        // asked() accumulates over the rows, so the size beforehand marks where this row's
        // questions begin.
        const size_t before = asked().size();
        EXPECT_EQ(compat_processor_id(c.id, at_level(c.level)), c.mapped);
        std::vector<std::string> now = asked();
        EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<long>(before), now.end()), c.asked);
    }
}

}  // namespace
