// The ARM register tables: lookups by name and alias as a core makes them,
// and the numbering rules that every row must keep.
#include "dbserv/arm/arm_regs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Checks the constant register tables of three cores and the two lookups over them. A set joins a
// list of register tables with a list of aliases; arm_reg_find accepts either kind of name, while
// arm_reg_find_register accepts register rows only. The tests first pin lookup results, on the
// real sets and on a tiny one made for the purpose, then the numbering: no overlaps, the
// coprocessor formula, the steps of the 64-bit system registers. The last test pins the ends of
// each listed table, because position decides which of two equal names wins. The tests share no
// changing state and can run in any order.
struct lookup_row {
    int line;
    const arm_reg_set* set;
    const char* name;
    bool found;
    uint32_t number;
    uint32_t size;
    uint32_t flags;
};

TEST(ArmRegs, LookupByNameAndAlias) {
    const arm_reg_set* r5 = &arm_reg_set_r5;
    const arm_reg_set* v8 = &arm_reg_set_v8;
    const arm_reg_set* a64 = &arm_reg_set_arm64;
    // Sizes are in bytes, and 65535 stands for a register without a number. The same name may lead
    // elsewhere in another set: fp is 11 on r5 but 58 on arm64, where each x register takes two
    // numbers and x29 is 2 * 29. Case is ignored but nothing is trimmed, so a trailing space makes
    // a name unknown. In the rows that expect no register the last three values are placeholders
    // and are not compared.
    const lookup_row rows[] = {
        {__LINE__, r5, "pc", true, 15, 4, 0},
        {__LINE__, r5, "PC", true, 15, 4, 0},
        {__LINE__, r5, "Pc", true, 15, 4, 0},
        {__LINE__, r5, "r13", true, 13, 4, 0},
        {__LINE__, r5, "sp", true, 13, 4, 0},
        {__LINE__, r5, "fp", true, 11, 4, 0},
        {__LINE__, r5, "CPSR", true, 40, 4, 0},
        {__LINE__, r5, "spsr_udf", true, 46, 4, 0},
        {__LINE__, r5, "sp_fiq", true, 54, 4, 0},
        {__LINE__, r5, "r13_und", true, 62, 4, 0},
        // The first sp_und row names r13_und, itself an alias; the later
        // row, which names r13_udf, is the one that counts.
        {__LINE__, r5, "sp_und", true, 62, 4, 0},
        {__LINE__, r5, "lr_und", true, 63, 4, 0},
        {__LINE__, r5, "sp_usr", true, 173, 4, 0},
        {__LINE__, r5, "etm_control", true, 65535, 4, 0},
        {__LINE__, r5, "etm_config", true, 65535, 4, arm_reg_read_only},
        {__LINE__, r5, "etm_sqstate", true, 65535, 4, arm_reg_read_only},
        {__LINE__, r5, "etm_addr3", true, 65535, 4, arm_reg_not_readable},
        {__LINE__, r5, "etm_ext3evt", true, 65535, 4, arm_reg_not_readable},
        {__LINE__, r5, "jidr", true, 17126, 4, 0},
        {__LINE__, r5, "mpuir", true, 695, 4, 0},
        {__LINE__, r5, "nval_debug_request_enable_clear", true, 2626, 4, 0},
        {__LINE__, r5, "dscr", true, 409, 4, 0},
        {__LINE__, r5, "d16", false, 0, 0, 0},
        {__LINE__, r5, "ttbr0_64", false, 0, 0, 0},
        {__LINE__, r5, "sp_mon", false, 0, 0, 0},
        {__LINE__, r5, "r1 ", false, 0, 0, 0},
        {__LINE__, r5, "", false, 0, 0, 0},
        {__LINE__, r5, nullptr, false, 0, 0, 0},
        {__LINE__, v8, "sp", true, 13, 4, 0},
        {__LINE__, v8, "pc", true, 15, 4, 0},
        {__LINE__, v8, "sp_und", true, 62, 4, 0},
        {__LINE__, v8, "sp_fiq", true, 54, 4, 0},
        {__LINE__, v8, "sp_udf", false, 0, 0, 0},  // its target r13_udf is no v8 register
        {__LINE__, v8, "lr_usr", true, 174, 4, 0},
        {__LINE__, v8, "elr_hyp", true, 17651, 4, 0},
        {__LINE__, v8, "spsr_mon", true, 17648, 4, 0},
        {__LINE__, v8, "FPSCR", true, 278, 4, 0},
        {__LINE__, v8, "mvfr1", true, 17076, 4, 0},
        {__LINE__, v8, "s31", true, 276, 4, 0},
        {__LINE__, v8, "d16", true, 481, 8, 0},
        {__LINE__, v8, "d31", true, 511, 8, 0},
        {__LINE__, v8, "ttbr1_64", true, 17170, 8, 0},
        {__LINE__, v8, "revidr_el1", true, 697, 4, 0},
        {__LINE__, v8, "teehbr", true, 17131, 4, 0},
        {__LINE__, v8, "etm_fifolev", true, 65535, 4, 0},
        {__LINE__, v8, "mpuir", false, 0, 0, 0},
        {__LINE__, a64, "x0", true, 0, 8, 0},
        {__LINE__, a64, "X30", true, 60, 8, 0},
        {__LINE__, a64, "lr", true, 60, 8, 0},
        {__LINE__, a64, "fp", true, 58, 8, 0},
        {__LINE__, a64, "ip1", true, 34, 8, 0},
        {__LINE__, a64, "r16", true, 32, 8, 0},
        {__LINE__, a64, "x16", true, 32, 8, 0},
        {__LINE__, a64, "sp", true, 62, 8, 0},
        {__LINE__, a64, "xsp", true, 62, 8, 0},
        {__LINE__, a64, "wsp", true, 287, 4, 0},
        {__LINE__, a64, "w30", true, 286, 4, 0},
        {__LINE__, a64, "pc", true, 192, 8, 0},
        {__LINE__, a64, "cpsr", true, 194, 4, 0},
        {__LINE__, a64, "pstate", true, 194, 4, 0},
        {__LINE__, a64, "fpcr", true, 195, 4, 0},
        {__LINE__, a64, "cntpct_el0", true, 196, 8, 0},
        {__LINE__, a64, "sp_el3", true, 204, 8, 0},
        {__LINE__, a64, "v0", true, 64, 16, 0},
        {__LINE__, a64, "q31", true, 188, 16, 0},
        {__LINE__, a64, "d31", true, 446, 8, 0},
        {__LINE__, a64, "s0", true, 352, 4, 0},
        {__LINE__, a64, "h31", true, 351, 2, 0},
        {__LINE__, a64, "b0", true, 288, 1, 0},
        {__LINE__, a64, "__qmk_pfr1", true, 4097, 4, 0},
        {__LINE__, a64, "qmkos_datapage", true, 8244, 8, 0},
        {__LINE__, a64, "dbgbvr0_el1", true, 4098, 8, 0},
        {__LINE__, a64, "osdlr_el1", true, 4230, 4, 0},
        {__LINE__, a64, "dbgclaimset_el1", true, 4234, 4, 0},
        {__LINE__, a64, "dbgvcr32_el2", true, 4246, 4, 0},
        {__LINE__, a64, "actlr_el1", true, 4252, 8, 0},
        {__LINE__, a64, "pmevtyper30_el0", true, 4610, 4, 0},
        {__LINE__, a64, "fpsr", true, 4724, 4, 0},
        {__LINE__, a64, "ich_lr10_el2", true, 4778, 8, 0},
        {__LINE__, a64, "id_aa64mmfr2_el1", true, 4874, 8, 0},
        {__LINE__, a64, "x31", false, 0, 0, 0},
        {__LINE__, a64, "r31", false, 0, 0, 0},  // alias of the missing x31
        {__LINE__, a64, "r13_svc", false, 0, 0, 0},
    };
    for (const lookup_row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row at line " << r.line << ": " << (r.name ? r.name : "(null)"));
        const arm_reg_row* reg = arm_reg_find(*r.set, r.name);
        // A wrong outcome here ends the whole test, so the rows after it are not tried.
        ASSERT_EQ(reg != nullptr, r.found);
        if (!reg) continue;
        EXPECT_EQ(reg->number, r.number);
        EXPECT_EQ(reg->size, r.size);
        // Compared as a whole word, so an additional flag fails the row just as a missing one
        // does.
        EXPECT_EQ(reg->flags, r.flags);
    }
}

// A small set shows the lookup rules on their own.
TEST(ArmRegs, AliasesAreFollowedOnceAndLaterRowsWin) {
    // These arrays are static because the constexpr spans below point at them, and a constant
    // expression may only hold the address of an object with static storage.
    static constexpr arm_reg_row first[] = {{1, "one", 4, 0}, {2, "dup", 4, 0}};
    // Differs from the earlier row in case alone, so it counts as the same name and its number 3
    // replaces 2.
    static constexpr arm_reg_row second[] = {{3, "DUP", 8, 0}};
    static constexpr std::span<const arm_reg_row> tables[] = {first, second};
    // The targets are chosen so that a wrong rule gives a different number. Were the alias named
    // one to win over the register, the answer would be 3 instead of 1; were the first row for d
    // used, it would also be 3. Following a through b would give 1 where nothing is expected.
    static constexpr arm_reg_alias_row aliases[] = {
        {"a", "b"}, {"b", "one"}, {"c", "missing"}, {"one", "dup"}, {"d", "dup"}, {"d", "one"},
    };
    const arm_reg_set set = {tables, aliases};
    struct row {
        int line;
        const char* name;
        int number;  // -1 none
    };
    const row rows[] = {
        {__LINE__, "one", 1},   // a register hides an alias of the same name
        {__LINE__, "b", 1},     // an alias
        {__LINE__, "a", -1},    // an alias of an alias is not followed
        {__LINE__, "c", -1},    // an alias of nothing
        {__LINE__, "dup", 3},   // the later table's row
        {__LINE__, "d", 1},     // the later alias row
        {__LINE__, "D", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row at line " << r.line << ": " << r.name);
        const arm_reg_row* reg = arm_reg_find(set, r.name);
        // The sign of the expected number says whether anything is to be found, so the cast below
        // is reached only with a number that is not negative.
        ASSERT_EQ(reg != nullptr, r.number >= 0);
        if (reg) {
            EXPECT_EQ(reg->number, static_cast<uint32_t>(r.number));
        }
    }
    // The same name gives register 1 through arm_reg_find; this lookup doesn't consult the
    // aliases.
    EXPECT_EQ(arm_reg_find_register(set, "b"), nullptr);
    // Compares addresses: the result points into the table itself and is not a copy.
    EXPECT_EQ(arm_reg_find_register(set, "one"), &first[0]);
}

// A register occupies one number per 32-bit word. Two rows may share a
// word only as two names of one register (same number and size); the trace
// macrocell rows carry no number at all.
TEST(ArmRegs, RegistersOfACoreDoNotOverlap) {
    const std::pair<const char*, const arm_reg_set*> sets[] = {
        {"r5", &arm_reg_set_r5}, {"v8", &arm_reg_set_v8}, {"arm64", &arm_reg_set_arm64}};
    for (const auto& [set_name, set] : sets) {
        SCOPED_TRACE(set_name);
        // Maps each 32-bit word number to the first row that claimed it. It is made anew for each
        // set, since different cores may use the same numbers for different registers.
        std::map<uint32_t, const arm_reg_row*> words;
        for (std::span<const arm_reg_row> table : set->tables) {
            for (const arm_reg_row& reg : table) {
                // Must stop the test, as building a std::string from a null pointer is undefined.
                ASSERT_NE(reg.name, nullptr);
                EXPECT_NE(std::string(reg.name), "");
                EXPECT_GT(reg.size, 0u) << reg.name;
                // These rows claim no word, but their name and size have been checked by now.
                if (reg.number == 65535) continue;
                // The size is rounded up to whole words: a 1-byte register takes one number, an
                // 8-byte one two, and a 16-byte one four, so v0 at 64 fills 64 to 67 and the next
                // may start at 68.
                for (uint32_t w = reg.number; w < reg.number + (reg.size + 3) / 4; ++w) {
                    // emplace keeps the entry that is already there, so later rows are compared
                    // with the first owner of the word.
                    auto [it, inserted] = words.emplace(w, &reg);
                    if (inserted) continue;
                    const arm_reg_row* other = it->second;
                    // Both values must match, which also catches partial overlaps. An 8-byte row
                    // at 10 and a 4-byte row at 11 meet in word 11 and fail; two 4-byte rows at 10
                    // pass as two names of one register.
                    EXPECT_TRUE(other->number == reg.number && other->size == reg.size)
                        << reg.name << " overlaps " << other->name << " at " << w;
                }
            }
        }
        // Only the pointers are checked. A target that is no register of the set is allowed, as
        // with sp_udf on v8, and simply makes the alias find nothing.
        for (const arm_reg_alias_row& alias : set->aliases) {
            ASSERT_NE(alias.alias, nullptr);
            ASSERT_NE(alias.target, nullptr);
        }
    }
}

// The coprocessor-15 registers are numbered from their encodings.
TEST(ArmRegs, Cp15NumbersFollowTheEncoding) {
    struct row {
        int line;
        const arm_reg_set* set;
        const char* name;
        uint32_t opc1, crn, crm, opc2;
        bool wide;  // a 64-bit register: only opc1 and CRm count
    };
    // In the wide rows CRn and opc2 are 0 just to fill the columns; the formula for them doesn't
    // use either.
    const row rows[] = {
        {__LINE__, &arm_reg_set_r5, "midr", 0, 0, 0, 0, false},
        {__LINE__, &arm_reg_set_r5, "id_isar5", 0, 0, 2, 5, false},
        {__LINE__, &arm_reg_set_r5, "ccsidr", 1, 0, 0, 0, false},
        {__LINE__, &arm_reg_set_r5, "csselr", 2, 0, 0, 0, false},
        {__LINE__, &arm_reg_set_r5, "sctlr", 0, 1, 0, 0, false},
        {__LINE__, &arm_reg_set_r5, "drbar", 0, 6, 1, 0, false},
        {__LINE__, &arm_reg_set_r5, "dccimvac", 0, 7, 14, 1, false},
        {__LINE__, &arm_reg_set_r5, "pmintenclr", 0, 9, 14, 2, false},
        {__LINE__, &arm_reg_set_r5, "tpidrprw", 0, 13, 0, 4, false},
        {__LINE__, &arm_reg_set_r5, "cache_size_override", 0, 15, 14, 0, false},
        {__LINE__, &arm_reg_set_v8, "ttbcr", 0, 2, 0, 2, false},
        {__LINE__, &arm_reg_set_v8, "vmpidr", 4, 0, 0, 5, false},
        {__LINE__, &arm_reg_set_v8, "hacr", 4, 1, 1, 7, false},
        {__LINE__, &arm_reg_set_v8, "l2ectlr", 1, 9, 0, 3, false},
        {__LINE__, &arm_reg_set_v8, "tlbiallnsnh", 4, 8, 7, 4, false},
        {__LINE__, &arm_reg_set_v8, "cnthp_ctl", 4, 14, 2, 1, false},
        {__LINE__, &arm_reg_set_v8, "actlr2", 1, 15, 0, 4, false},
        {__LINE__, &arm_reg_set_v8, "nsacr", 0, 1, 1, 2, false},
        {__LINE__, &arm_reg_set_v8, "ttbr0_64", 0, 0, 2, 0, true},
        {__LINE__, &arm_reg_set_v8, "ttbr1_64", 1, 0, 2, 0, true},
        {__LINE__, &arm_reg_set_v8, "par_64", 0, 0, 7, 0, true},
        {__LINE__, &arm_reg_set_v8, "httbr", 4, 0, 2, 0, true},
        {__LINE__, &arm_reg_set_v8, "vttbr", 6, 0, 2, 0, true},
        {__LINE__, &arm_reg_set_v8, "cntvct", 1, 0, 14, 0, true},
        {__LINE__, &arm_reg_set_v8, "cntvoff", 4, 0, 14, 0, true},
        {__LINE__, &arm_reg_set_v8, "cnthp_cval", 6, 0, 14, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row at line " << r.line << ": " << r.name);
        // Looks among the register rows only, so an alias cannot stand in for a row that is
        // absent.
        const arm_reg_row* reg = arm_reg_find_register(*r.set, r.name);
        ASSERT_NE(reg, nullptr);
        // The 32-bit formula packs opc1, CRn, CRm and opc2 into one index, with opc2 in the lowest
        // three bits: sctlr gives 691 + 8 * 16 = 819. Its largest value, 691 + 8 * 2047 + 7 =
        // 17074, stays below 17134, where the 64-bit registers begin. Those take two numbers each
        // and 16 CRm values per opc1, hence the 32: ttbr1_64 gives 17134 + 32 + 2 * 2 = 17170.
        uint32_t expected = r.wide ? 17134 + 32 * r.opc1 + 2 * r.crm
                                   : 691 + 8 * (256 * r.opc1 + 16 * r.crn + r.crm) + r.opc2;
        EXPECT_EQ(reg->number, expected);
        EXPECT_EQ(reg->size, r.wide ? 8u : 4u);
    }
}

// The 64-bit system registers follow each other in steps of 2 from 4098,
// with 4232, 4248 and 4250 left out; the second fpcr row keeps 195.
TEST(ArmRegs, Arm64SystemRegistersAreNumberedInOrder) {
    std::span<const arm_reg_row> rows = arm64_regs;
    // The rows before dbgbvr0_el1 follow other numbering, so the walk starts at that name.
    size_t k = 0;
    while (k < rows.size() && std::string(rows[k].name) != "dbgbvr0_el1") ++k;
    // Without the starting row the loop below would check nothing, and only the final total would
    // show it.
    ASSERT_LT(k, rows.size());
    uint32_t expected = 4098;
    // The expected number moves on by itself and is not taken from the row, so one mistyped number
    // fails once, while a row added or dropped fails everything after it.
    for (; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        // This row doesn't use up a number: expected stays as it is and the following row must
        // carry it.
        if (std::string(rows[k].name) == "fpcr") {
            EXPECT_EQ(rows[k].number, 195u);
            continue;
        }
        while (expected == 4232 || expected == 4248 || expected == 4250) expected += 2;
        // The gaps are skipped before the comparison, and in a loop because two of them adjoin:
        // after 4246 the count passes 4248 and 4250 and arrives at 4252, the number of actlr_el1.
        EXPECT_EQ(rows[k].number, expected);
        expected += 2;
    }
    // One step past the last row, 4874. This is what notices rows missing from the end, which the
    // loop alone would not; a register appended to the table needs this number raised by 2.
    EXPECT_EQ(expected, 4876u);
}

// Each table in its order: its first and last rows.
TEST(ArmRegs, TablesKeepTheirOrder) {
    struct row {
        int line;
        // A view of the table, which stays where it is; the row copies no registers.
        std::span<const arm_reg_row> table;
        const char* first;
        const char* last;
    };
    const row rows[] = {
        {__LINE__, arm_regs_base, "r0", "r14_usr"},
        {__LINE__, arm_regs_v8, "r0", "d31"},
        {__LINE__, arm_regs_etm, "etm_control", "etm_ext3evt"},
        {__LINE__, arm_regs_cp15_r5, "jidr", "tpidrprw"},
        {__LINE__, arm_regs_r5_impl, "secondary_auxiliary_control", "cache_size_override"},
        {__LINE__, arm_regs_cp15_v8, "midr", "teehbr"},
        {__LINE__, arm_regs_mon, "sp_mon", "spsr_mon"},
        {__LINE__, arm_regs_hyp, "sp_hyp", "elr_hyp"},
        {__LINE__, arm64_regs, "r0", "id_aa64mmfr2_el1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row at line " << r.line);
        // Unlike the lookups this comparison heeds case, so the spelling in the table is pinned
        // too.
        EXPECT_STREQ(r.table.front().name, r.first);
        EXPECT_STREQ(r.table.back().name, r.last);
    }
    // The alias tables are pinned by index. An alias inserted ahead of entry 21 or 85 shifts it,
    // and the index here then has to move along with it.
    EXPECT_STREQ(arm_reg_aliases[0].alias, "fp");
    EXPECT_STREQ(arm_reg_aliases[21].target, "r14_udf");
    EXPECT_STREQ(arm64_reg_aliases[0].alias, "lr");
    EXPECT_STREQ(arm64_reg_aliases[85].target, "cpsr");
}

}  // namespace
