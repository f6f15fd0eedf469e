// Register lists of the ARM core kinds and name lookups over them.
#include <cstddef>

#include "dbserv/arm/arm_regs.h"
#include "shared/gen_string.h"

namespace {

// List order matters: lookups walk the tables from the last to the first, so a name in a later
// table, such as arm_regs_dscr, hides the same name in arm_regs_base.
constexpr std::span<const arm_reg_row> r5_tables[] = {
    arm_regs_base, arm_regs_etm, arm_regs_cp15_r5, arm_regs_r5_impl, arm_regs_dscr,
};

constexpr std::span<const arm_reg_row> v8_tables[] = {
    arm_regs_v8, arm_regs_etm, arm_regs_cp15_v8, arm_regs_mon, arm_regs_hyp,
};

constexpr std::span<const arm_reg_row> arm64_tables[] = {
    arm64_regs,
};

// The last row of that name: a core's name table finds the row inserted
// last.
template <typename Row, typename Name>
const Row* find_last(std::span<const Row> rows, const char* name, Name row_name) {
    // The test runs before the decrement, so an empty span skips the loop and k never indexes
    // below zero; three rows are tried as 2, 1, 0.
    for (size_t k = rows.size(); k-- > 0;) {
        if (gen_strequal(row_name(rows[k]), name)) return &rows[k];
    }
    return nullptr;
}

}  // namespace

const arm_reg_set arm_reg_set_r5 = {r5_tables, arm_reg_aliases};
const arm_reg_set arm_reg_set_v8 = {v8_tables, arm_reg_aliases};
const arm_reg_set arm_reg_set_arm64 = {arm64_tables, arm64_reg_aliases};

const arm_reg_row* arm_reg_find_register(const arm_reg_set& set, const char* name) {
    if (!name) return nullptr;
    for (size_t t = set.tables.size(); t-- > 0;) {
        const arm_reg_row* row = find_last(set.tables[t], name, [](const arm_reg_row& r) { return r.name; });
        if (row) return row;
    }
    return nullptr;
}

const arm_reg_row* arm_reg_find(const arm_reg_set& set, const char* name) {
    const arm_reg_row* row = arm_reg_find_register(set, name);
    // A register name wins over an alias of the same spelling. The name test is still needed here,
    // because a null name also gives a null row and must not reach the alias search.
    if (row || !name) return row;
    const arm_reg_alias_row* alias = find_last(set.aliases, name, [](const arm_reg_alias_row& a) { return a.alias; });
    return alias ? arm_reg_find_register(set, alias->target) : nullptr;
}
