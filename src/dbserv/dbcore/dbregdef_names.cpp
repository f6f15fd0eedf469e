/*
 * Turns a packed processor id into the path of a register definition file with a text of
 * predefines, and a family and minor type into a comma-separated list of core names. Both answers
 * come from constant tables searched from the top. The path needs a family row and then a named
 * processor in that family's list; the core list starts at a (family, minor) row and follows
 * parent numbers until 0. The two lookups do not depend on each other, and nothing is remembered
 * between calls. The texts they return belong to the caller.
 */
#include "dbserv/dbcore/dbregdef_names.h"

#include <cstdio>
#include <iterator>

#include "shared/gen_escape.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/gen_asprintf.h"

namespace {

// One processor of a family: its minor type and the name its register
// definition file carries (none: no file).
struct regdef_processor {
    // Compared with the wanted minor type and not used as an index, so a list may have gaps.
    int32_t minor;
    // Goes into the file name unchanged, with its case and underscores: "CF5445x" in the 68k list
    // gives 68k-CF5445x.grd.
    const char* name;
};

// One row ties the family number of a processor id to the first part of the file name and to the
// list to search. processor_count must be the length of the array behind processors, because the
// pointer carries no size and find_processor reads exactly that many entries.
struct regdef_family {
    uint32_t family;
    const char* family_name;
    const regdef_processor* processors;
    size_t processor_count;
};

// The register-definition file of family F, minor M is
// "<family name>-<processor name>.grd". A minor type that a list leaves
// out has no file.
const regdef_processor k_68k_processors[] = {
    {0, "68000"},    {1, "68302"},    {2, "68010"},    {3, "CPU32"},   {4, "68020"},    {5, "68030"},   {6, "68040"},
    {7, "68060"},    {8, "CF5202"},   {9, "CF5204"},   {10, "CF5300"}, {11, "CF5407"},  {12, "CF5249"}, {13, "CFV2"},
    {14, "CF5206e"}, {15, "CF5272"},  {16, "CFV3"},    {17, "CFV4"},   {18, "CFV4e"},   {19, "CF5282"}, {20, "CFV5"},
    {21, "CF5232"},  {22, "CF5233"},  {23, "CF5234"},  {24, "CF5235"}, {25, "CF5270"},  {26, "CF5271"}, {27, "CF5274L"},
    {28, "CF5274"},  {29, "CF5275L"}, {30, "CF5275"},  {31, "CF5470"}, {32, "CF5471"},  {33, "CF5472"}, {34, "CF5473"},
    {35, "CF5474"},  {36, "CF5475"},  {37, "CF5480"},  {38, "CF5481"}, {39, "CF5482"},  {40, "CF5483"}, {41, "CF5484"},
    {42, "CF5485"},  {43, "CF5211"},  {44, "CF5212"},  {45, "CF5213"}, {46, "CF5207"},  {47, "CF5208"}, {48, "CF5327"},
    {49, "CF5328"},  {50, "CF5329"},  {51, "CF5372L"}, {52, "CF5372"}, {53, "CF5373L"}, {54, "CF5373"}, {55, "CF5221"},
    {56, "CF5222"},  {57, "CF5223"},  {58, "CF5251"},  {59, "CF5253"}, {60, "CF5445x"},
};
// No gaps here: minors 0 to 4 all have a file. The id 0x404 holds family 4 and minor 4 and so
// leads to x86-X8664.grd.
const regdef_processor k_x86_processors[] = {
    {0, "386"}, {1, "486"}, {2, "PENTIUM"}, {3, "PENTIUMPRO"}, {4, "X8664"},
};
// Starts at 1, so a family 6 id with minor 0 finds no processor and yields no path.
const regdef_processor k_sparc_processors[] = {
    {1, "86930"}, {2, "86931"}, {3, "86932"},          {4, "86933"},  {5, "86934"},  {6, "86935"},
    {7, "86936"}, {8, "8693x"}, {9, "SPARC_DANLITE1"}, {10, "sun4c"}, {11, "sun4m"}, {12, "sun4u"},
};
// The numbers jump in several places, for instance from 1 to 3 and from 34 to 38, so an entry's
// position is not its minor type. Keep the explicit number when adding one. These minors are also
// unrelated to the core numbers of family 10 in k_core_names: CNMIPS is minor 78 here, while
// cnmips is core 28 there.
const regdef_processor k_mips_processors[] = {
    {0, "R3000"},    {1, "R4000"},     {3, "R3900"},    {4, "R4650"},     {5, "R4200"},    {6, "R4300"},
    {7, "R4100"},    {8, "R3750"},     {9, "R3900e"},   {10, "R5000"},    {11, "MIPX"},    {12, "TRW"},
    {13, "MMA"},     {14, "R4600"},    {15, "R4700"},   {16, "Cronus"},   {17, "R4400"},   {18, "MIPS16"},
    {19, "R4500"},   {20, "CW400x"},   {21, "CW401x"},  {22, "R1900"},    {23, "R5400"},   {24, "MP3"},
    {25, "R4320"},   {26, "R4121"},    {27, "LX4180"},  {28, "LX4180m"},  {29, "LX4189"},  {30, "LX4189m"},
    {31, "LX4280"},  {32, "LX4280m"},  {33, "LX5180"},  {34, "LX5280"},   {38, "R4900"},   {39, "SR1GX"},
    {40, "MIPS32"},  {41, "MIPS64"},   {43, "LX8000"},  {44, "LX8000m"},  {45, "LX4180i"}, {46, "LX4180mi"},
    {47, "XXXX"},    {48, "Xcaliber"}, {50, "R3927"},   {51, "R3904"},    {52, "R5500"},   {54, "LX4380"},
    {55, "LX4380m"}, {61, "LSI4021"},  {62, "BCM1250"}, {63, "FASTMATH"}, {69, "R1900a"},  {70, "R9721"},
    {71, "E9000"},   {78, "CNMIPS"},   {79, "R7965"},   {82, "CNMIPS2"},
};
const regdef_processor k_v850_processors[] = {
    {0, "V810"},  {1, "V830"},   {2, "V850"},    {3, "V850E"},      {4, "V830R"},    {5, "V810U"},      {6, "V820"},
    {7, "V850F"}, {8, "V850E2"}, {9, "V850E2R"}, {10, "V850E2RV3"}, {11, "V850E2N"}, {12, "V850E2A22"},
};
// The list with the highest minor types, which need both nibbles of the split minor field.
// PPC560xD is minor 210, or 0xD2: the id 0xD1002 carries D in bits 16 to 19, family 0x10 in bits 8
// to 15 and 2 in the lowest four bits. Minors 126, 158 and 175 to 203 have no entry.
const regdef_processor k_ppc_processors[] = {
    {0, "POWER"},      {1, "PPC601"},       {2, "RMCU500"},     {3, "PPC403"},     {4, "PPC603"},
    {5, "PPC604"},     {6, "PPC602"},       {7, "PPC821"},      {8, "PPC860"},     {9, "PPC740"},
    {10, "PPC750"},    {11, "PPC603e"},     {12, "PPC604e"},    {13, "PPC8260"},   {14, "PPC8240"},
    {15, "PPC405"},    {16, "PPC555"},      {17, "PPC755"},     {18, "PPC7400"},   {19, "PPCec603e"},
    {20, "PPC440"},    {21, "PPC850"},      {22, "PPC855T"},    {23, "PPC505"},    {24, "PPC509"},
    {25, "PPC401"},    {26, "PPC823"},      {27, "PPC7410"},    {28, "PPC7450"},   {29, "PPC8245"},
    {30, "PPC823e"},   {31, "PPC857T"},     {32, "PPC862"},     {33, "PPC745"},    {34, "PPC7440"},
    {35, "PPC8255"},   {36, "PPC8264"},     {37, "PPC8265"},    {38, "PPC8266"},   {39, "PPC8540"},
    {40, "PPC7441"},   {41, "PPC7445"},     {42, "PPC7451"},    {43, "PPC7455"},   {44, "PPC8560"},
    {45, "PPC556"},    {46, "PPC561"},      {47, "PPC562"},     {48, "PPC563"},    {49, "PPC564"},
    {50, "PPC565"},    {51, "PPC566"},      {52, "PPC8241"},    {53, "PPC8250"},   {54, "PPC857DSL"},
    {55, "MGT560"},    {56, "PPC852T"},     {57, "PPC859T"},    {58, "PPC859DSL"}, {59, "PPC866P"},
    {60, "PPC866T"},   {61, "PPC8270"},     {62, "PPC8275"},    {63, "PPC8280"},   {64, "PPC7447"},
    {65, "PPC7457"},   {66, "PPC5554"},     {67, "PPC533"},     {68, "PPC534"},    {69, "PPC535"},
    {70, "PPC536"},    {71, "PPC440GX"},    {72, "PPC5200"},    {73, "PPC440EP"},  {74, "PPC970"},
    {75, "PPC885"},    {76, "PPC880"},      {77, "PPC875"},     {78, "PPC870"},    {79, "PPC8247"},
    {80, "PPC8248"},   {81, "PPC8271"},     {82, "PPC8272"},    {83, "PPC5532"},   {84, "PPC5534"},
    {85, "PPC5553"},   {86, "PPC7448"},     {87, "PPC8343"},    {88, "PPC8347"},   {89, "PPC8349"},
    {90, "PPC8541"},   {91, "PPC8543"},     {92, "PPC8545"},    {93, "PPC8547"},   {94, "PPC8548"},
    {95, "PPC8555"},   {96, "PPC8321"},     {97, "PPC8323"},    {98, "PPC8358"},   {99, "PPC8360"},
    {100, "PPC8641"},  {101, "PPC5533"},    {102, "PPC5565"},   {103, "PPC5566"},  {104, "PPC5567"},
    {105, "PPC5514"},  {106, "PPC5516"},    {107, "PPC8313"},   {108, "PPC5561"},  {109, "PPC8533"},
    {110, "PPC8568"},  {111, "PPC8314"},    {112, "PPC8315"},   {113, "PPC8377"},  {114, "PPC8378"},
    {115, "PPC8379"},  {116, "PPC440X5"},   {117, "PPC5121"},   {118, "PPC8544"},  {119, "PPC8567"},
    {120, "PPC8572"},  {121, "PPCPA6T"},    {122, "PPC5123"},   {123, "PPC8610"},  {124, "PPC5515"},
    {125, "PPC5517"},  {127, "PPCP4080"},   {128, "PPC560xB"},  {129, "PPC560xP"}, {130, "PPC560xS"},
    {131, "PPC563xM"}, {132, "PPC440EPx"},  {133, "PPC440GRx"}, {134, "PPC440SP"}, {135, "PPC440SPe"},
    {136, "PPC460EX"}, {137, "PPC460GT"},   {138, "PPC460GTx"}, {139, "PPC460SX"}, {140, "PPC5668"},
    {141, "PPC8536"},  {142, "PPC8569"},    {143, "PPC8640"},   {144, "PPCP1010"}, {145, "PPCP1011"},
    {146, "PPCP1020"}, {147, "PPCP1021"},   {148, "PPCP2010"},  {149, "PPCP2020"}, {150, "PPC5668z0"},
    {151, "PPC5646"},  {152, "PPC564xA"},   {153, "PPC5674M"},  {154, "PPC476FP"}, {155, "PPC567xF"},
    {156, "PPC567xK"}, {157, "PPC564xL"},   {159, "PPC440GR"},  {160, "APM80186"}, {161, "APM80187"},
    {162, "APM82181"}, {163, "PPCP1012"},   {164, "PPCP1013"},  {165, "PPCP1014"}, {166, "PPCP1017"},
    {167, "PPCP1022"}, {168, "PPCP1023"},   {169, "PPCP2040"},  {170, "PPCP3041"}, {171, "PPCP4040"},
    {172, "PPCP5010"}, {173, "PPCP5020"},   {174, "PPC564xS"},  {204, "PPC560xE"}, {205, "PPC564xB"},
    {206, "PPC564xC"}, {207, "PPC564xCz0"}, {208, "PPC567xR"},  {209, "PPC560xC"}, {210, "PPC560xD"},
};
// Minor 3 is left out, so asking for it gives null and not the entry of a neighbour.
const regdef_processor k_sh_processors[] = {
    {0, "SH1"},  {1, "SH2"},  {2, "SH3"},         {4, "SH3E"},      {5, "SH4"},     {6, "SH3DSP"},
    {7, "SH2A"}, {8, "SH4A"}, {9, "SH3A_MOBILE"}, {10, "SH4_7750"}, {11, "SH_MAX"},
};
// The minor type is listed, but its name is null. find_processor then returns null just as for an
// unlisted minor, so this family yields no path for any id.
const regdef_processor k_fr_processors[] = {
    {0, nullptr},
};
// These minor types are also the keys for family 24 in k_core_starts, but the two tables do not
// cover the same set. Minor 0 has a file name here and no core list there, while 122 and 123 have
// a core list and no file name. A processor added here gets core names only when a row is added
// there too.
const regdef_processor k_arm_processors[] = {
    {0, "ARM_7"},
    {1, "ARM_7M"},
    {2, "ARM_7TM"},
    {3, "ARM_8"},
    {4, "ARM_SA1"},
    {5, "ARM_6"},
    {6, "ARM_9"},
    {7, "ARM_10"},
    {8, "ARM_VE"},
    {9, "ARM_XSCALE"},
    {10, "ARM_11"},
    {11, "ARM_9E"},
    {12, "ARM_720"},
    {13, "ARM_920"},
    {14, "ARM_925"},
    {15, "ARM_926"},
    {16, "ARM_940"},
    {17, "ARM_946"},
    {18, "ARM_966"},
    {19, "ARM_1020"},
    {20, "ARM_XS80200"},
    {21, "ARM_IOP321"},
    {22, "ARM_PXA210"},
    {23, "ARM_PXA250"},
    {24, "ARM_IXP425"},
    {25, "ARM_MAC7101"},
    {26, "ARM_MAC7111"},
    {27, "ARM_MAC7121"},
    {28, "ARM_MAC7131"},
    {29, "ARM_MAC7141"},
    {30, "ARM_STMP"},
    {31, "ARM_11T2"},
    {32, "ARM_1136"},
    {33, "ARM_IXP2350"},
    {34, "ARM_IXP2400"},
    {35, "ARM_IXP2800"},
    {36, "ARM_PXA270"},
    {37, "ARM_CORTEXM3"},
    {38, "ARM_I80219"},
    {39, "ARM_I80321"},
    {40, "ARM_I80331"},
    {41, "ARM_FEROCEON"},
    {42, "ARM_7TDMI_S"},
    {43, "ARM_PXA255"},
    {44, "ARM_CORTEXA8"},
    {45, "ARM_CORTEXR4"},
    {46, "ARM_1176JZFS"},
    {47, "ARM_1176JZS"},
    {48, "ARM_CORTEXA9"},
    {49, "ARM_CORTEXM0"},
    {50, "ARM_CORTEXM1"},
    {51, "ARM_PJ4"},
    {52, "ARM_PJ4V6"},
    {53, "ARM_11MP"},
    {54, "ARM_CORTEXM4"},
    {55, "ARM_CORTEXA5"},
    {56, "ARM_CORTEXA15"},
    {57, "ARM_V6M"},
    {58, "ARM_CORTEXA"},
    {59, "ARM_V4"},
    {60, "ARM_V4T"},
    {61, "ARM_V5"},
    {62, "ARMEXAMPLE"},
    {63, "ARM_CORTEXR"},
    {64, "ARM_CORTEXR5"},
    {65, "ARM_CORTEXR7"},
    {66, "ARM_CORTEXA7"},
    {67, "ARM_CORTEXM0PLUS"},
    {68, "ARM_CORTEXM4F"},
    {69, "ARM_CORTEXR4F"},
    {70, "ARM_CORTEXA12"},
    {71, "ARM_CORTEXA17"},
    {72, "ARM_CORTEXAV8"},
    {73, "ARM_CORTEXA53"},
    {74, "ARM_CORTEXA57"},
    {75, "ARM_CORTEXR5F"},
    {76, "ARM_CORTEXM7"},
    {81, "ARM_CORTEXA72"},
    {82, "ARM_CORTEXA73"},
    {89, "ARM_CORTEXM23"},
    {90, "ARM_CORTEXM33"},
    {91, "ARM_CORTEXA55"},
    {92, "ARM_CORTEXA75"},
    {93, "ARM_KRYO"},
    {94, "ARM_CORTEXM35P"},
    {95, "ARM_CORTEXA76"},
    {96, "ARM_CORTEXA76AE"},
    {97, "ARM_KRYO280G"},
    {98, "ARM_KRYO250G"},
    {99, "ARM_KRYO250S"},
    {100, "ARM_KRYO260G"},
    {101, "ARM_KRYO260S"},
    {102, "ARM_KRYO360G"},
    {103, "ARM_KRYO360S"},
    {104, "ARM_KRYO385G"},
    {105, "ARM_KRYO385S"},
    {106, "ARM_KRYO460G"},
    {107, "ARM_KRYO460S"},
    {108, "ARM_KRYO280S"},
    {109, "ARM_CORTEXA77"},
    {110, "ARM_CORTEXA78"},
    {111, "ARM_CORTEXX1"},
    {112, "ARM_KRYO465G"},
    {113, "ARM_KRYO465S"},
    {114, "ARM_KRYO468G"},
    {115, "ARM_KRYO468S"},
    {116, "ARM_KRYO470G"},
    {117, "ARM_KRYO470S"},
    {118, "ARM_KRYO475G"},
    {119, "ARM_KRYO475S"},
    {120, "ARM_KRYO485G"},
    {121, "ARM_KRYO485S"},
    {124, "ARM_KRYO495G"},
    {125, "ARM_KRYO495S"},
    {126, "ARM_KRYO585G"},
    {127, "ARM_KRYO585S"},
    {128, "ARM_CORTEXR8"},
    {129, "ARM_CORTEXRV8"},
    {130, "ARM_CORTEXR52"},
    {131, "ARM_CORTEXA32"},
    {132, "ARM_CORTEXA35"},
};
const regdef_processor k_tri_processors[] = {
    {0, "TRICORE_A"},      {1, "TRICORE_TC1V12"}, {2, "TRICORE_TC1775"},
    {3, "TRICORE_TC1V13"}, {4, "TRICORE_TC1766"}, {5, "TRICORE_TC1796"},
};
const regdef_processor k_firepath_processors[] = {
    {0, "FP2000"},
    {1, "FP2001"},
    {2, "FP2002"},
    {3, "FP2003"},
};
// Minors from 16 up no longer fit in the low nibble of an id. BF_QMK_549 is minor 16, or 0x10, so
// its id is 0x12400: 1 in bits 16 to 19, family 0x24, and 0 in the lowest four bits.
const regdef_processor k_bf_processors[] = {
    {0, "BF_ADI_532"},  {1, "BF_QMK_533"},  {2, "BF_ADI_535"},  {3, "BF_QMK_531"},  {4, "BF_QMK_532"},
    {5, "BF_QMK_535"},  {6, "BF_QMK_561"},  {7, "BF_QMK_534"},  {8, "BF_QMK_536"},  {9, "BF_QMK_537"},
    {10, "BF_QMK_539"}, {11, "BF_QMK_566"}, {12, "BF_QMK_538"}, {13, "BF_QMK_542"}, {14, "BF_QMK_544"},
    {15, "BF_QMK_548"}, {16, "BF_QMK_549"}, {17, "BF_QMK_522"}, {18, "BF_QMK_525"}, {19, "BF_QMK_527"},
    {20, "BF_QMK_512"}, {21, "BF_QMK_514"}, {22, "BF_QMK_516"}, {23, "BF_QMK_518"},
};
const regdef_processor k_mep_processors[] = {
    {0, "MEP_C2"},
};
// Another family whose only entry has a null name; it takes the same path to a null result as the
// fr list.
const regdef_processor k_m32r_processors[] = {
    {0, nullptr},
};
const regdef_processor k_arc_processors[] = {
    {0, "ARC_A4"},
    {1, "ARC_A5"},
    {2, "ARC_A600"},
    {3, "ARC_A700"},
};
// The first name has no leading C, unlike the other three. It is used as written, which gives
// c6000-6200.grd.
const regdef_processor k_c6000_processors[] = {
    {0, "6200"},
    {1, "C6400"},
    {2, "C6400PLUS"},
    {3, "C6700"},
};
const regdef_processor k_spu_processors[] = {
    {0, "SPU"},
};
const regdef_processor k_fly_processors[] = {
    {0, "FIREFLY32"},
    {1, "FIREFLY64"},
    {2, "FIREFLY16"},
    {3, "FIREFLY_LUZ32"},
};
const regdef_processor k_etpu_processors[] = {
    {0, "ETPU"},
};
const regdef_processor k_pic30_processors[] = {
    {0, "PIC30_PIC24"},
    {1, "PIC30_DSPIC30"},
};
const regdef_processor k_nano_processors[] = {
    {0, "NANO_32"},
    {1, "NANO_16"},
};
// Numbered and spelled apart from the family 24 list: ARM64_CORTEX_A53 is minor 64 here, while
// ARM_CORTEXA53 is minor 73 there. Minors 0, 2 to 63, 96 and 97 have no entry and so no file name,
// although k_core_starts does have rows for 96 and 97.
const regdef_processor k_arm64_processors[] = {
    {1, "ARM64_V8"},           {64, "ARM64_CORTEX_A53"},  {65, "ARM64_CORTEX_A57"},   {66, "ARM64_CORTEX_A55"},
    {67, "ARM64_CORTEX_A35"},  {68, "ARM64_CORTEX_A72"},  {69, "ARM64_CORTEX_A73"},   {70, "ARM64_CORTEX_A75"},
    {71, "ARM64_KRYO"},        {72, "ARM64_CORTEX_A76"},  {73, "ARM64_CORTEX_A76AE"}, {74, "ARM64_KRYO280G"},
    {75, "ARM64_KRYO250G"},    {76, "ARM64_KRYO250S"},    {77, "ARM64_KRYO260G"},     {78, "ARM64_KRYO260S"},
    {79, "ARM64_KRYO360G"},    {80, "ARM64_KRYO360S"},    {81, "ARM64_KRYO385G"},     {82, "ARM64_KRYO385S"},
    {83, "ARM64_KRYO460G"},    {84, "ARM64_KRYO460S"},    {85, "ARM64_KRYO280S"},     {86, "ARM64_KRYO465G"},
    {87, "ARM64_KRYO465S"},    {88, "ARM64_KRYO468G"},    {89, "ARM64_KRYO468S"},     {90, "ARM64_KRYO470G"},
    {91, "ARM64_KRYO470S"},    {92, "ARM64_KRYO475G"},    {93, "ARM64_KRYO475S"},     {94, "ARM64_KRYO485G"},
    {95, "ARM64_KRYO485S"},    {98, "ARM64_KRYO495G"},    {99, "ARM64_KRYO495S"},     {100, "ARM64_KRYO585G"},
    {101, "ARM64_KRYO585S"},   {102, "ARM64_CORTEX_A77"}, {103, "ARM64_CORTEX_A78"},  {104, "ARM64_CORTEX_X1"},
    {105, "ARM64_CORTEX_R82"},
};

// A new processor list takes effect only through a row here. std::size measures each array, so
// adding processors to a list needs no change in this table, but the list and the size in a row
// must name the same array. Each family number fits in eight bits, the width of the field taken
// from the processor id.
const regdef_family k_families[] = {
    {3, "68k", k_68k_processors, std::size(k_68k_processors)},
    {4, "x86", k_x86_processors, std::size(k_x86_processors)},
    {6, "sparc", k_sparc_processors, std::size(k_sparc_processors)},
    {10, "mips", k_mips_processors, std::size(k_mips_processors)},
    {14, "v850", k_v850_processors, std::size(k_v850_processors)},
    {16, "ppc", k_ppc_processors, std::size(k_ppc_processors)},
    {17, "sh", k_sh_processors, std::size(k_sh_processors)},
    {21, "fr", k_fr_processors, std::size(k_fr_processors)},
    {24, "arm", k_arm_processors, std::size(k_arm_processors)},
    {25, "tri", k_tri_processors, std::size(k_tri_processors)},
    {33, "firepath", k_firepath_processors, std::size(k_firepath_processors)},
    {36, "bf", k_bf_processors, std::size(k_bf_processors)},
    {37, "mep", k_mep_processors, std::size(k_mep_processors)},
    {38, "m32r", k_m32r_processors, std::size(k_m32r_processors)},
    {39, "arc", k_arc_processors, std::size(k_arc_processors)},
    {41, "c6000", k_c6000_processors, std::size(k_c6000_processors)},
    {44, "spu", k_spu_processors, std::size(k_spu_processors)},
    {46, "fly", k_fly_processors, std::size(k_fly_processors)},
    {47, "etpu", k_etpu_processors, std::size(k_etpu_processors)},
    {48, "pic30", k_pic30_processors, std::size(k_pic30_processors)},
    {49, "nano", k_nano_processors, std::size(k_nano_processors)},
    {50, "arm64", k_arm64_processors, std::size(k_arm64_processors)},
};

// Where a core-name chain starts for a family and minor type. The back end
// runs ARM cores only, so the rows of the other families are not carried:
// their cores have no core-name list.
struct core_start {
    uint32_t family;
    // The whole minor type as cpu_core_name_list receives it, already joined from its two nibbles
    // if it came from a processor id.
    uint32_t minor;
    // A core number of the same family in k_core_names, not another minor type.
    uint32_t first_core;  // 0: no list
};

// For family 24 the core number differs from the minor type in nearly every row, as in minor 37 to
// core 12, so the rows have to be spelled out. For family 50 the two are equal in each row. The
// first matching row is used, which means that a second row for the same pair would have no
// effect.
const core_start k_core_starts[] = {
    {24, 2, 1},     {24, 3, 2},     {24, 6, 3},     {24, 11, 4},   {24, 7, 5},     {24, 4, 6},     {24, 9, 7},
    {24, 10, 8},    {24, 31, 9},    {24, 49, 10},   {24, 67, 31},  {24, 50, 11},   {24, 37, 12},   {24, 54, 13},
    {24, 68, 32},   {24, 76, 40},   {24, 89, 49},   {24, 90, 50},  {24, 94, 54},   {24, 45, 14},   {24, 69, 33},
    {24, 64, 28},   {24, 75, 39},   {24, 65, 29},   {24, 128, 41}, {24, 130, 45},  {24, 55, 15},   {24, 66, 30},
    {24, 44, 16},   {24, 48, 17},   {24, 70, 34},   {24, 56, 18},  {24, 71, 35},   {24, 131, 42},  {24, 132, 43},
    {24, 73, 37},   {24, 91, 51},   {24, 74, 38},   {24, 81, 46},  {24, 82, 47},   {24, 92, 52},   {24, 93, 53},
    {24, 41, 19},   {24, 51, 20},   {24, 52, 21},   {24, 59, 24},  {24, 60, 25},   {24, 61, 26},   {24, 57, 22},
    {24, 58, 23},   {24, 72, 36},   {24, 63, 27},   {24, 129, 44}, {24, 95, 55},   {24, 96, 56},   {24, 109, 69},
    {24, 110, 70},  {24, 111, 71},  {24, 98, 58},   {24, 99, 59},  {24, 100, 60},  {24, 101, 61},  {24, 97, 57},
    {24, 108, 68},  {24, 102, 62},  {24, 103, 63},  {24, 104, 64}, {24, 105, 65},  {24, 106, 66},  {24, 107, 67},
    {24, 112, 72},  {24, 113, 73},  {24, 114, 74},  {24, 115, 75}, {24, 116, 76},  {24, 117, 77},  {24, 118, 78},
    {24, 119, 79},  {24, 120, 80},  {24, 121, 81},  {24, 122, 82}, {24, 123, 83},  {24, 124, 84},  {24, 125, 85},
    {24, 126, 86},  {24, 127, 87},  {50, 1, 1},     {50, 64, 64},  {50, 65, 65},   {50, 66, 66},   {50, 67, 67},
    {50, 68, 68},   {50, 69, 69},   {50, 70, 70},   {50, 71, 71},  {50, 72, 72},   {50, 73, 73},   {50, 74, 74},
    {50, 75, 75},   {50, 76, 76},   {50, 77, 77},   {50, 78, 78},  {50, 79, 79},   {50, 80, 80},   {50, 81, 81},
    {50, 82, 82},   {50, 83, 83},   {50, 84, 84},   {50, 85, 85},  {50, 86, 86},   {50, 87, 87},   {50, 88, 88},
    {50, 89, 89},   {50, 90, 90},   {50, 91, 91},   {50, 92, 92},  {50, 93, 93},   {50, 94, 94},   {50, 95, 95},
    {50, 96, 96},   {50, 97, 97},   {50, 98, 98},   {50, 99, 99},  {50, 100, 100}, {50, 101, 101}, {50, 102, 102},
    {50, 103, 103}, {50, 104, 104}, {50, 105, 105},
};

// A core name and the more general core that follows it in a chain (0:
// the chain ends).
struct core_name {
    // Core numbers are counted separately in each family: core 1 is mips32 in family 10, arm7tm in
    // family 24 and armv8 in family 50. A number means something only together with its family.
    uint32_t family;
    uint32_t core;
    // Looked up in the same family as the row itself, so a chain cannot cross from one family to
    // another.
    uint32_t parent;
    // Appears unchanged as one element of the comma-separated list, so it must not contain a
    // comma.
    const char* name;
};

// Each (family, core) pair occurs once, so the order of the rows does not matter and a parent may
// stand after its children. Cores 10 and 49 of family 24 show a chain: cortexm23 (49) leads to
// cortexm0 (10), then to cortexm6-class core 22, armv6m, whose parent 0 ends it. When a row is
// removed or renumbered, the parent fields that name it and the first_core values in k_core_starts
// must change with it.
const core_name k_core_names[] = {
    {3, 1, 0, "core_CFV2"},
    {3, 2, 0, "core_CFV3"},
    {3, 3, 0, "core_CFV3_PLUS"},
    {3, 4, 0, "core_CFV3_EMAC"},
    {3, 5, 0, "core_CFV3_EMAC_PLUS"},
    {3, 6, 0, "core_CFV4"},
    {3, 7, 0, "core_CFV4_EMAC_MMU"},
    {3, 8, 0, "core_CFV4_EMAC_FPU"},
    {3, 9, 0, "core_CFV4_EMAC_FPU_MMU"},
    {3, 10, 0, "core_CFV5"},
    {4, 1, 0, "core_80386"},
    {4, 2, 0, "core_80486"},
    {4, 3, 0, "core_Pentium"},
    {4, 4, 0, "core_PentiumPro"},
    {4, 5, 0, "core_Nanocore"},
    {4, 6, 0, "core_Siskiyou_Peak"},
    {10, 28, 0, "cnmips"},
    {10, 29, 28, "cnmips2"},
    {10, 38, 29, "cnmips3"},
    {10, 33, 1, "mips32r2"},
    {10, 34, 33, "mips32r3"},
    {10, 35, 34, "mips32r5"},
    {10, 39, 0, "mips32r6"},
    {10, 40, 0, "mips64r6"},
    {10, 31, 0, "mips32_interaptiv"},
    {10, 32, 0, "mips32_microaptiv"},
    {10, 36, 1, "mips32_m5100"},
    {10, 37, 1, "mips32_m5150"},
    {10, 19, 0, "mips32_1004kc"},
    {10, 20, 0, "mips32_1004kf"},
    {10, 11, 0, "mips32_24kc"},
    {10, 13, 0, "mips32_24kec"},
    {10, 14, 0, "mips32_24kef"},
    {10, 12, 0, "mips32_24kf"},
    {10, 15, 0, "mips32_34kc"},
    {10, 16, 0, "mips32_34kf"},
    {10, 8, 0, "mips32_4kc"},
    {10, 2, 0, "mips32_4kec"},
    {10, 3, 0, "mips32_4kem"},
    {10, 4, 0, "mips32_4kep"},
    {10, 9, 0, "mips32_4km"},
    {10, 10, 0, "mips32_4kp"},
    {10, 6, 0, "mips32_4ksc"},
    {10, 7, 0, "mips32_4ksd"},
    {10, 17, 0, "mips32_74kc"},
    {10, 18, 0, "mips32_74kf"},
    {10, 1, 0, "mips32"},
    {10, 5, 0, "mips32_m4k"},
    {10, 26, 0, "mips64_20kc"},
    {10, 27, 0, "mips64_25kf"},
    {10, 22, 0, "mips64_5kc"},
    {10, 24, 0, "mips64_5kec"},
    {10, 25, 0, "mips64_5kef"},
    {10, 23, 0, "mips64_5kf"},
    {10, 21, 0, "mips64"},
    {16, 4, 0, "core_ppc405"},
    {16, 5, 0, "core_ppc440x4"},
    {16, 6, 0, "core_ppc440x5"},
    {16, 7, 0, "core_ppc440x5_fpu"},
    {16, 25, 0, "core_ppc440x6_fpu"},
    {16, 8, 0, "core_ppc464"},
    {16, 9, 0, "core_ppc464_fpu"},
    {16, 10, 0, "core_ppc476fp"},
    {16, 22, 0, "core_ppc750"},
    {16, 21, 0, "core_ppc970"},
    {16, 15, 0, "core_ppce200z0"},
    {16, 11, 0, "core_ppce200z1"},
    {16, 12, 0, "core_ppce200z3"},
    {16, 16, 0, "core_ppce200z4D"},
    {16, 13, 0, "core_ppce200z6"},
    {16, 17, 0, "core_ppce200z7"},
    {16, 19, 0, "core_ppce300c1"},
    {16, 20, 0, "core_ppce300c2"},
    {16, 18, 0, "core_ppce300c3"},
    {16, 27, 0, "core_ppce300c4"},
    {16, 24, 0, "core_ppce500mc_64"},
    {16, 23, 0, "core_ppce500mc"},
    {16, 1, 0, "core_ppce500v1"},
    {16, 2, 0, "core_ppce500v2"},
    {16, 3, 0, "core_ppce600"},
    {16, 26, 0, "core_ppce200z335"},
    {16, 28, 0, "core_ppc465"},
    {16, 29, 0, "core_ppce6500"},
    {16, 41, 0, "core_ppce200z210"},
    {16, 30, 0, "core_ppce200z215"},
    {16, 31, 0, "core_ppce200z225"},
    {16, 32, 0, "core_ppce200z420"},
    {16, 35, 32, "core_ppce200z420s"},
    {16, 38, 32, "core_ppce200z420d"},
    {16, 42, 32, "core_ppce200z4201"},
    {16, 43, 32, "core_ppce200z4204"},
    {16, 33, 0, "core_ppce200z425"},
    {16, 36, 33, "core_ppce200z425s"},
    {16, 39, 33, "core_ppce200z425d"},
    {16, 34, 0, "core_ppce200z720"},
    {16, 37, 34, "core_ppce200z720s"},
    {16, 40, 34, "core_ppce200z720d"},
    {16, 44, 0, "core_ppce200z7260"},
    {24, 1, 25, "arm7tm"},
    {24, 2, 24, "arm8"},
    {24, 3, 25, "arm9"},
    {24, 4, 26, "arm9e"},
    {24, 5, 26, "arm10"},
    {24, 6, 24, "strongarm"},
    {24, 7, 0, "xscale"},
    {24, 8, 0, "arm11"},
    {24, 9, 0, "arm11t2"},
    {24, 10, 22, "cortexm0"},
    {24, 31, 22, "cortexm0plus"},
    {24, 11, 22, "cortexm1"},
    {24, 12, 0, "cortexm3"},
    {24, 13, 0, "cortexm4"},
    {24, 32, 13, "cortexm4f"},
    {24, 40, 13, "cortexm7"},
    {24, 49, 10, "cortexm23"},
    {24, 50, 13, "cortexm33"},
    {24, 54, 13, "cortexm35p"},
    {24, 14, 27, "cortexr4"},
    {24, 33, 27, "cortexr4f"},
    {24, 28, 27, "cortexr5"},
    {24, 39, 27, "cortexr5f"},
    {24, 29, 27, "cortexr7"},
    {24, 41, 27, "cortexr8"},
    {24, 45, 44, "cortexr52"},
    {24, 15, 23, "cortexa5"},
    {24, 30, 23, "cortexa7"},
    {24, 16, 23, "cortexa8"},
    {24, 17, 23, "cortexa9"},
    {24, 34, 23, "cortexa12"},
    {24, 18, 23, "cortexa15"},
    {24, 35, 23, "cortexa17"},
    {24, 42, 36, "cortexa32"},
    {24, 43, 36, "cortexa35"},
    {24, 37, 36, "cortexa53"},
    {24, 51, 36, "cortexa55"},
    {24, 38, 36, "cortexa57"},
    {24, 46, 36, "cortexa72"},
    {24, 47, 36, "cortexa73"},
    {24, 52, 36, "cortexa75"},
    {24, 53, 36, "kryo"},
    {24, 19, 26, "feroceon"},
    {24, 20, 0, "pj4"},
    {24, 21, 0, "pj4v6"},
    {24, 24, 0, "armv4"},
    {24, 25, 0, "armv4t"},
    {24, 26, 0, "armv5"},
    {24, 22, 0, "armv6m"},
    {24, 23, 0, "cortexa"},
    {24, 36, 23, "cortexav8"},
    {24, 27, 0, "cortexr"},
    {24, 44, 27, "cortexrv8"},
    {24, 55, 36, "cortexa76"},
    {24, 56, 36, "cortexa76ae"},
    {24, 69, 36, "cortexa77"},
    {24, 70, 36, "cortexa78"},
    {24, 71, 36, "cortexx1"},
    {24, 58, 36, "kryo250g"},
    {24, 59, 36, "kryo250s"},
    {24, 60, 36, "kryo260g"},
    {24, 61, 36, "kryo260s"},
    {24, 57, 36, "kryo280g"},
    {24, 68, 36, "kryo280s"},
    {24, 62, 36, "kryo360g"},
    {24, 63, 36, "kryo360s"},
    {24, 64, 36, "kryo385g"},
    {24, 65, 36, "kryo385s"},
    {24, 66, 36, "kryo460g"},
    {24, 67, 36, "kryo460s"},
    {24, 72, 36, "kryo465g"},
    {24, 73, 36, "kryo465s"},
    {24, 74, 36, "kryo468g"},
    {24, 75, 36, "kryo468s"},
    {24, 76, 36, "kryo470g"},
    {24, 77, 36, "kryo470s"},
    {24, 78, 36, "kryo475g"},
    {24, 79, 36, "kryo475s"},
    {24, 80, 36, "kryo485g"},
    {24, 81, 36, "kryo485s"},
    {24, 82, 36, "kryo490g"},
    {24, 83, 36, "kryo490s"},
    {24, 84, 36, "kryo495g"},
    {24, 85, 36, "kryo495s"},
    {24, 86, 36, "kryo585g"},
    {24, 87, 36, "kryo585s"},
    {50, 1, 0, "armv8"},
    {50, 67, 1, "cortexa35"},
    {50, 64, 1, "cortexa53"},
    {50, 66, 1, "cortexa55"},
    {50, 65, 1, "cortexa57"},
    {50, 68, 1, "cortexa72"},
    {50, 69, 1, "cortexa73"},
    {50, 70, 1, "cortexa75"},
    {50, 72, 1, "cortexa76"},
    {50, 73, 1, "cortexa76ae"},
    {50, 71, 1, "kryo"},
    {50, 75, 1, "kryo250g"},
    {50, 76, 1, "kryo250s"},
    {50, 77, 1, "kryo260g"},
    {50, 78, 1, "kryo260s"},
    {50, 74, 1, "kryo280g"},
    {50, 85, 1, "kryo280s"},
    {50, 79, 1, "kryo360g"},
    {50, 80, 1, "kryo360s"},
    {50, 81, 1, "kryo385g"},
    {50, 82, 1, "kryo385s"},
    {50, 83, 1, "kryo460g"},
    {50, 84, 1, "kryo460s"},
    {50, 86, 1, "kryo465g"},
    {50, 87, 1, "kryo465s"},
    {50, 88, 1, "kryo468g"},
    {50, 89, 1, "kryo468s"},
    {50, 90, 1, "kryo470g"},
    {50, 91, 1, "kryo470s"},
    {50, 92, 1, "kryo475g"},
    {50, 93, 1, "kryo475s"},
    {50, 94, 1, "kryo485g"},
    {50, 95, 1, "kryo485s"},
    {50, 96, 1, "kryo490g"},
    {50, 97, 1, "kryo490s"},
    {50, 98, 1, "kryo495g"},
    {50, 99, 1, "kryo495s"},
    {50, 100, 1, "kryo585g"},
    {50, 101, 1, "kryo585s"},
    {50, 102, 1, "cortexa77"},
    {50, 103, 1, "cortexa78"},
    {50, 104, 1, "cortexx1"},
    {50, 105, 1, "cortexr82"},
};

// Returns a pointer into the constant table, so there is nothing to free. Null means that the
// family has no register definition files at all.
const regdef_family* find_family(uint32_t family) {
    for (const regdef_family& row : k_families) {
        if (row.family == family) return &row;
    }
    return nullptr;
}

// Null has two sources that the caller cannot tell apart: the minor type is not listed, or it is
// listed with a null name. Both mean that there is no file.
const char* find_processor(const regdef_family& row, uint32_t minor) {
    for (size_t i = 0; i < row.processor_count; ++i) {
        // The table holds signed numbers and the argument is unsigned, so the cast keeps the
        // comparison between like types. The caller passes at most 255, which the cast leaves
        // unchanged.
        if (row.processors[i].minor == static_cast<int32_t>(minor)) return row.processors[i].name;
    }
    return nullptr;
}

// Returns the row and not just the name, because the caller also needs the parent number to take
// the next step. Both keys have to match, since the same core number is used in several families.
const core_name* find_core_name(uint32_t family, uint32_t core) {
    for (const core_name& row : k_core_names) {
        if (row.family == family && row.core == core) return &row;
    }
    return nullptr;
}

// One predefine value: the number in decimal, in double quotes.
char* quoted_number(uint32_t value) {
    char number[10];
    // The value is printed as signed, so 0xffffffff becomes -1 and not 4294967295.
    std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(value));
    return gen_quote_string(number);
}

// Joins the three values into one text in the fixed order of items. With coprocessor 0, os 1 and
// minor_os 2 the result is _TARGET_COPROCESSOR="0",_TARGET_OS="1",_TARGET_MINOR_OS="2". If any
// allocation gives null the result is null, never a text with some of the values missing.
char* build_predefines(uint32_t coprocessor, uint32_t os, uint32_t minor_os) {
    const struct {
        const char* name;
        uint32_t value;
    } items[] = {{"_TARGET_COPROCESSOR", coprocessor}, {"_TARGET_OS", os}, {"_TARGET_MINOR_OS", minor_os}};
    GenOwned text;
    for (const auto& item : items) {
        // Owns the quoted number for one round only; its text is copied into the joined string
        // before the round ends.
        GenOwned value(quoted_number(item.value));
        if (!value) return nullptr;
        // The new string is formatted completely before reset replaces the old one, so text.get()
        // is still valid while it is being read. The first round has no text yet and therefore
        // writes no leading comma.
        text.reset(text ? gen_asprintf("%s,%s=%s", text.get(), item.name, value.get())
                        : gen_asprintf("%s=%s", item.name, value.get()));
        if (!text) return nullptr;
    }
    // Gives up ownership, so that leaving the function does not free the string being returned.
    return text.release();
}

}  // namespace

// Splits the id into family, minor type and coprocessor, finds the names for the first two, and
// joins them into a path under registers2. For example 0x2180C gives family 24, minor 0x2C (44)
// and coprocessor 0, hence the file name arm-ARM_CORTEXA8.grd. The coprocessor does not affect the
// path; it goes only into the predefines, together with os and minor_os.
char* register_definition_file_name(uint32_t processor_id, uint32_t os, uint32_t minor_os, char** predefines) {
    // Done before the first return, so a caller that passes a pointer finds null there on every
    // failure and never an old value. The pointer itself may be null when the predefines are not
    // wanted.
    if (predefines) *predefines = nullptr;
    // Bits 8 to 15 of the id.
    const uint32_t family = (processor_id >> 8) & 0xffu;
    // The minor type is stored in two pieces, with the coprocessor and family fields between them:
    // bits 0 to 3 are its low nibble and bits 16 to 19 its high one. Masking each piece keeps the
    // neighbouring fields out and limits the result to 0 to 255.
    const uint32_t minor = (processor_id & 0xfu) | (((processor_id >> 16) & 0xfu) << 4);
    // Bits 4 to 7, the nibble between the low part of the minor type and the family.
    const uint32_t coprocessor = (processor_id >> 4) & 0xfu;
    const regdef_family* row = find_family(family);
    // The row itself must be tested first, as the other tests read through it. They reject a row
    // that has no list or no family name to build from.
    if (!row || !row->processors || row->processor_count == 0 || !row->family_name) return nullptr;
    const char* processor = find_processor(*row, minor);
    // Needed before the formatting below, which must not receive a null string; the fr and m32r
    // lists do lead here.
    if (!processor) return nullptr;
    char file_name[256];
    // The buffer leaves ample room: the longest name these tables can form,
    // arm64-ARM64_CORTEX_A76AE.grd, has 28 characters.
    std::snprintf(file_name, sizeof file_name, "%s-%s.grd", row->family_name, processor);
    char* path = gen_path_join("registers2", file_name);
    if (!path) return nullptr;
    // Built last, once the path exists, so no earlier return has a predefine text to free. A null
    // from build_predefines does not cancel the path, so a caller can receive a path together with
    // null predefines.
    if (predefines) *predefines = build_predefines(coprocessor, os, minor_os);
    return path;
}

// Lists a processor's own core first and the more general ones after it. Family 24 with minor 76
// starts at core 40, cortexm7, whose parent 13 is cortexm4 with parent 0, so the result is
// "cortexm7,cortexm4". Unlike register_definition_file_name, this takes the family and the minor
// type already separated.
char* cpu_core_name_list(uint32_t family, uint32_t minor) {
    // 0 is free to mean "none", as no row of k_core_names has that core number.
    uint32_t core = 0;
    for (const core_start& row : k_core_starts) {
        if (row.family == family && row.minor == minor) {
            core = row.first_core;
            break;
        }
    }
    // Covers both a pair without a row and a row whose first_core is 0. Family 24 with minor 0
    // ends here.
    if (core == 0) return nullptr;
    // Stays null until the first name is found, which is also how the loop knows whether to write
    // a comma.
    GenOwned list;
    // The table's chains end; the bound only guards against a broken row.
    for (size_t steps = 0; core != 0 && steps < std::size(k_core_names); ++steps) {
        const core_name* row = find_core_name(family, core);
        // A number without a row ends the chain quietly: the names gathered so far are still
        // returned, or null if the very first number has no row.
        if (!row) break;
        // Copies the first name, as the table's own string must not be handed out for freeing;
        // later names are appended after a comma. The old list is read before reset lets go of it.
        list.reset(list ? gen_asprintf("%s,%s", list.get(), row->name) : gen_strdup(row->name));
        // A failed allocation gives null and not a shortened list, which a caller could mistake
        // for a complete one.
        if (!list) return nullptr;
        // Moves on to the more general core; 0 stops the loop at its next test.
        core = row->parent;
    }
    return list.release();
}
