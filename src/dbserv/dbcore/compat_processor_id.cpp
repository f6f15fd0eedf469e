/*
 * Maps a packed processor id to one that a particular front end can handle, by walking one ordered
 * table of family steps. compat_processor_id takes the family once from the given id and feeds the
 * result of each step into the next, so a new variant can fall through several relatives in one
 * pass. Level conditions read the compat_flags record, which front_end_compat_flags has to fill
 * first; name conditions ask the front end. An ARM coprocessor pass runs last, and its repacking
 * clears bits 20 to 31.
 */
#include "dbserv/dbcore/compat_processor_id.h"

#include <cstring>
#include <iterator>

#include "dbserv/dbcore/dbserv_messages.h"

namespace {

constexpr uint32_t FAMILY_COLDFIRE = 3;
constexpr uint32_t FAMILY_X86 = 4;
constexpr uint32_t FAMILY_MIPS = 10;
constexpr uint32_t FAMILY_PPC = 16;
constexpr uint32_t FAMILY_ARM = 24;

// Minor types lo to hi become to. A rule with a name applies only when the
// front end lacks that name; the question is asked only for a minor type
// that the rule covers.
struct compat_rule {
    uint8_t lo;
    uint8_t hi;
    uint8_t to;
    // Null makes the rule unconditional once its step applies.
    const char* lacks;
};

// One mapping step of a family. It applies when the level conditions hold
// and the front end lacks the step's name (asked whatever the minor type
// is); then the first rule that covers the minor type (of the given id or
// of the current one) maps it. A step that replaces the whole id clears
// the coprocessor too.
struct compat_step {
    uint32_t family;
    int32_t at_least;  // 0: no lower level bound
    int32_t below;     // 0: no upper level bound
    const char* lacks;
    // False is what lets steps chain: the rules then see what earlier steps of the family made of
    // the id, not what the caller passed.
    bool given_minor;
    bool whole_id;
    const compat_rule* rules;
    size_t rule_count;
};

// Variadic because the preprocessor splits the rule rows at the commas inside their braces.
#define RULES(name, ...) const compat_rule name[] = {__VA_ARGS__}
#define STEP(family, at_least, below, lacks, given, whole, rules) \
    { family, at_least, below, lacks, given, whole, rules, std::size(rules) }

// ColdFire.
RULES(cf_1, {82, 82, 56, nullptr}, {83, 84, 57, nullptr}, {93, 93, 57, nullptr}, {92, 92, 55, nullptr},
      {94, 94, 54, nullptr}, {95, 95, 60, nullptr});
RULES(cf_2, {60, 60, 18, "M68_CF5445x"});
RULES(cf_3, {58, 58, 12, "M68_CF5251"}, {59, 59, 12, "M68_CF5253"});
// 57 is also what cf_1 makes of 83, 84 and 93. At level 0, with a front end that knows none of the
// names, 83 becomes 57 in cf_1, 19 here and 12 in cf_8.
RULES(cf_4, {57, 57, 19, "M68_CF5223"});
RULES(cf_5, {46, 47, 19, "M68_CF5208"}, {48, 50, 19, "M68_CF5329"}, {51, 54, 19, "M68_CF5373"});
RULES(cf_6, {45, 45, 14, "M68_CF5213"});
RULES(cf_7, {21, 30, 19, nullptr}, {31, 42, 18, nullptr});
RULES(cf_8, {19, 19, 12, nullptr});
// x86 and MIPS.
RULES(x86_1, {17, 17, 3, nullptr}, {19, 19, 3, nullptr});
RULES(x86_2, {14, 16, 3, nullptr});
RULES(mips_1, {71, 71, 41, nullptr});
// PowerPC.
RULES(ppc_1, {247, 250, 106, nullptr}, {251, 252, 239, nullptr}, {255, 255, 239, nullptr}, {253, 253, 240, nullptr},
      {254, 254, 224, nullptr});
RULES(ppc_2, {244, 245, 162, nullptr}, {246, 246, 173, nullptr});
RULES(ppc_3, {242, 243, 162, nullptr});
// Many sources here are results of earlier steps, so the order matters. With a front end of level
// 0 that knows none of the names, 251 goes to 239 (ppc_1), 192 (here), 152 (ppc_5), 104 (ppc_7),
// 66 (ppc_12) and 39 (ppc_15).
RULES(ppc_4, {224, 224, 173, nullptr}, {226, 226, 200, nullptr}, {227, 228, 192, nullptr}, {230, 232, 192, nullptr},
      {234, 234, 192, nullptr}, {236, 240, 192, nullptr}, {229, 229, 191, nullptr}, {235, 235, 191, nullptr},
      {233, 233, 193, nullptr}, {241, 241, 193, nullptr});
RULES(ppc_5, {175, 175, 117, nullptr}, {191, 191, 150, nullptr}, {207, 207, 150, nullptr}, {192, 192, 152, nullptr},
      {205, 206, 152, nullptr}, {193, 193, 155, nullptr}, {208, 208, 155, nullptr}, {204, 204, 129, nullptr},
      {209, 210, 128, nullptr}, {211, 211, 149, nullptr});
RULES(ppc_6, {159, 159, 133, nullptr}, {160, 161, 15, nullptr}, {162, 162, 136, nullptr}, {169, 169, 149, nullptr},
      {170, 173, 127, nullptr}, {199, 200, 127, nullptr}, {174, 174, 152, nullptr});
RULES(ppc_7, {151, 153, 104, nullptr}, {155, 157, 104, nullptr}, {154, 154, 137, nullptr});
RULES(ppc_8, {127, 127, 94, nullptr}, {144, 149, 94, nullptr}, {132, 132, 73, nullptr}, {136, 137, 73, nullptr},
      {133, 135, 20, nullptr}, {138, 139, 20, nullptr}, {140, 140, 103, nullptr}, {141, 141, 109, nullptr},
      {142, 142, 110, nullptr}, {143, 143, 100, nullptr}, {150, 150, 106, nullptr});
RULES(ppc_9, {128, 130, 106, nullptr}, {131, 131, 84, nullptr});
RULES(ppc_10, {111, 115, 107, nullptr}, {117, 117, 107, nullptr}, {122, 122, 107, nullptr}, {118, 118, 109, nullptr},
      {119, 120, 94, nullptr}, {123, 123, 100, nullptr}, {124, 125, 106, nullptr});
RULES(ppc_11, {121, 121, 74, nullptr});
// 117 and 122 appear in ppc_10 too. They arrive here unchanged when the front end knows "PPC8377";
// otherwise they arrive as 107, and both ways lead to 63.
RULES(ppc_12, {79, 82, 63, nullptr}, {87, 89, 63, nullptr}, {96, 99, 63, nullptr}, {107, 107, 63, nullptr},
      {117, 117, 63, nullptr}, {122, 122, 63, nullptr}, {86, 86, 64, nullptr}, {100, 100, 64, nullptr},
      {101, 101, 84, nullptr}, {105, 106, 84, nullptr}, {102, 104, 66, nullptr}, {108, 108, 66, nullptr},
      {109, 110, 94, nullptr});
RULES(ppc_13, {90, 95, 39, nullptr});
RULES(ppc_14, {83, 85, 66, nullptr});
RULES(ppc_15, {61, 63, 13, nullptr}, {64, 64, 41, nullptr}, {65, 65, 43, nullptr}, {66, 66, 39, nullptr},
      {72, 72, 4, nullptr});
// ARM for a front end of level 0: every minor type maps.
RULES(arm_0, {11, 11, 6, nullptr}, {13, 18, 6, nullptr}, {30, 30, 6, nullptr}, {12, 12, 2, nullptr},
      {25, 29, 2, nullptr}, {42, 42, 2, nullptr}, {19, 19, 7, nullptr}, {20, 24, 9, nullptr}, {33, 36, 9, nullptr},
      {38, 38, 9, nullptr}, {40, 40, 9, nullptr}, {43, 43, 9, nullptr}, {0, 255, 10, nullptr});
// ARM from level 1 on.
RULES(arm_1, {64, 65, 45, nullptr}, {69, 69, 45, nullptr}, {75, 75, 45, nullptr}, {66, 66, 56, nullptr},
      {70, 74, 56, nullptr}, {67, 67, 49, nullptr}, {68, 68, 54, nullptr}, {76, 76, 54, nullptr});
RULES(arm_2, {49, 50, 37, nullptr}, {54, 54, 37, nullptr}, {51, 51, 44, nullptr}, {58, 58, 44, nullptr},
      {52, 53, 10, nullptr}, {55, 55, 48, nullptr});
RULES(arm_3, {48, 48, 44, nullptr}, {56, 56, 44, nullptr});
// Has to follow arm_1 and arm_2, which produce 45 and 37: 64 becomes 45 and then 10, while 67
// becomes 49, 37 and then 10, if the front end lacks the names.
RULES(arm_4, {37, 37, 10, nullptr}, {45, 45, 10, nullptr});
RULES(arm_5, {25, 29, 2, nullptr}, {42, 42, 2, nullptr}, {32, 32, 10, nullptr}, {44, 44, 10, nullptr},
      {46, 48, 10, nullptr}, {51, 51, 10, nullptr}, {56, 56, 10, nullptr}, {40, 40, 9, nullptr}, {43, 43, 23, nullptr});
RULES(arm_6, {46, 47, 10, nullptr});
RULES(arm_7, {38, 38, 21, nullptr});

// In the order in which they are tried.
const compat_step k_steps[] = {
    STEP(FAMILY_COLDFIRE, 0, 0, "M68_CF5441x", true, true, cf_1),
    STEP(FAMILY_COLDFIRE, 0, 13, nullptr, false, true, cf_2),
    STEP(FAMILY_COLDFIRE, 0, 12, nullptr, false, true, cf_3),
    STEP(FAMILY_COLDFIRE, 0, 11, nullptr, false, true, cf_4),
    STEP(FAMILY_COLDFIRE, 0, 10, nullptr, false, false, cf_5),
    STEP(FAMILY_COLDFIRE, 0, 8, nullptr, false, true, cf_6),
    STEP(FAMILY_COLDFIRE, 0, 3, nullptr, false, false, cf_7),
    STEP(FAMILY_COLDFIRE, 0, 1, nullptr, false, true, cf_8),
    STEP(FAMILY_X86, 0, 0, "X86_SISKIYOU_PEAK", true, false, x86_1),
    STEP(FAMILY_X86, 0, 0, "X86_ATOM", false, false, x86_2),
    STEP(FAMILY_MIPS, 0, 0, "E9000", true, false, mips_1),
    STEP(FAMILY_PPC, 0, 0, "PPCE200Z7260_GENERIC", true, false, ppc_1),
    STEP(FAMILY_PPC, 0, 0, "PPCP5040", false, false, ppc_2),
    STEP(FAMILY_PPC, 0, 0, "APM86791", false, false, ppc_3),
    STEP(FAMILY_PPC, 0, 0, "PPCT4240", false, false, ppc_4),
    STEP(FAMILY_PPC, 0, 0, "PPC5125", false, false, ppc_5),
    STEP(FAMILY_PPC, 0, 0, "APM82181", false, false, ppc_6),
    STEP(FAMILY_PPC, 0, 0, "PPC5646", false, false, ppc_7),
    STEP(FAMILY_PPC, 0, 0, "PPCP2020", false, false, ppc_8),
    STEP(FAMILY_PPC, 0, 0, "PPC560xP", false, false, ppc_9),
    STEP(FAMILY_PPC, 0, 0, "PPC8377", false, false, ppc_10),
    STEP(FAMILY_PPC, 0, 0, "PPCPA6T", false, false, ppc_11),
    STEP(FAMILY_PPC, 0, 0, "PPC8321", false, false, ppc_12),
    STEP(FAMILY_PPC, 0, 0, "PPC8548", false, false, ppc_13),
    STEP(FAMILY_PPC, 0, 0, "PPC5534", false, false, ppc_14),
    STEP(FAMILY_PPC, 0, 1, nullptr, false, false, ppc_15),
    STEP(FAMILY_ARM, 0, 1, nullptr, true, false, arm_0),
    STEP(FAMILY_ARM, 1, 0, "ARM_CORTEXR5", true, false, arm_1),
    STEP(FAMILY_ARM, 1, 0, "ARM_PJ4", false, false, arm_2),
    STEP(FAMILY_ARM, 1, 0, "ARM_CORTEXA9", false, false, arm_3),
    STEP(FAMILY_ARM, 1, 0, "ARM_CORTEXM3", false, false, arm_4),
    STEP(FAMILY_ARM, 1, 4, nullptr, false, false, arm_5),
    STEP(FAMILY_ARM, 1, 0, "ARM_1176JZS", false, false, arm_6),
    STEP(FAMILY_ARM, 1, 7, nullptr, true, false, arm_7),
};

#undef STEP
#undef RULES

uint32_t family_of(uint32_t id) { return (id >> 8) & 0xffu; }
// Joins the two halves of the minor type. For id 0x4183b the low half is 0xb and the high half 4,
// giving 0x4b = 75, with family 0x18 = 24 and coprocessor 3.
uint32_t minor_of(uint32_t id) { return (id & 0xfu) | (((id >> 16) & 0xfu) << 4); }
uint32_t coproc_of(uint32_t id) { return (id >> 4) & 0xfu; }

bool lacks(const char* name) { return !dbserv_host_is_target_supported(name); }

// Both ends of a range are included and the first match wins, so a catch-all row such as 0 to 255
// in arm_0 must stay last. Null means that the step does not cover the minor type.
const compat_rule* find_rule(const compat_step& step, uint32_t minor) {
    for (size_t i = 0; i < step.rule_count; ++i) {
        if (minor >= step.rules[i].lo && minor <= step.rules[i].hi) return &step.rules[i];
    }
    return nullptr;
}

// Answers current unchanged whenever a condition fails. The level checks come first, so a step
// ruled out by level asks the front end nothing. If the covering rule names a processor that the
// front end knows, the step ends there and later rows are not tried.
uint32_t apply_step(const compat_step& step, uint32_t given, uint32_t current, const compat_flags& record) {
    if (step.at_least != 0 && !compat_at_least(record, step.at_least)) return current;
    if (step.below != 0 && compat_at_least(record, step.below)) return current;
    if (step.lacks && !lacks(step.lacks)) return current;
    const compat_rule* rule = find_rule(step, minor_of(step.given_minor ? given : current));
    if (!rule || (rule->lacks && !lacks(rule->lacks))) return current;
    return compat_pack(step.family, rule->to, step.whole_id ? 0 : coproc_of(current));
}

}  // namespace

void front_end_compat_flags(int32_t level, compat_flags* record) {
    std::memset(record, 0, sizeof *record);
    record->level = level;
    // Level 6 has no entry of its own, so it sets the same five flags as level 5.
    for (size_t i = 0; i < std::size(compat_flag_levels); ++i) record->flags[i] = level >= compat_flag_levels[i];
}

// Compares for equality with the table, not by size, so the bounds in k_steps must be levels
// listed there. A bound of 6 would make an at_least step never apply and a below step ignore its
// limit.
bool compat_at_least(const compat_flags& record, int32_t level) {
    for (size_t i = 0; i < std::size(compat_flag_levels); ++i) {
        if (compat_flag_levels[i] == level) return record.flags[i] != 0;
    }
    return false;
}

void downgrade_arm_coprocessor(compat_cpu_type* type, const compat_flags& record) {
    if (type->major != FAMILY_ARM) return;
    // Below level 1 the name is not asked for at all and the downgrade goes ahead.
    if (compat_at_least(record, 1) && !lacks("ARM_CORTEXR5F")) return;
    if (type->coproc >= 3 && type->coproc <= 7) type->coproc = 2;
}

uint32_t compat_processor_id_arm(uint32_t id, const compat_flags& record) {
    compat_cpu_type type{family_of(id), minor_of(id), coproc_of(id)};
    downgrade_arm_coprocessor(&type, record);
    return compat_pack(type.major, type.minor, type.coproc);
}

// Steps keep the family, so filtering by the family of the original id stays right throughout. An
// id of a family without steps keeps its low 20 bits.
uint32_t compat_processor_id(uint32_t id, const compat_flags& record) {
    const uint32_t family = family_of(id);
    uint32_t current = id;
    for (const compat_step& step : k_steps) {
        if (step.family == family) current = apply_step(step, id, current, record);
    }
    return compat_processor_id_arm(current, record);
}
