// Register-definition file names with their predefines, and core-name
// lists, from processor ids.
#include "dbserv/dbcore/dbregdef_names.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv/dbcore/compat_processor_id.h"
#include "shared/gen_memory.h"

namespace {

// The text, or "(none)"; frees it.
std::string take(char* text) {
    // A null text turns into an ordinary word, so the tables can expect a missing result in the
    // same column as a name.
    std::string out = text ? text : "(none)";
    // The copy is complete before the text is released. A null text gets here too, so the hook has
    // to accept null.
    gen_free_hook(text);
    return out;
}

TEST(RegisterDefinitionNameTest, FileNamesByProcessorId) {
    // Within one family the minor number decides: 24 with 64 gives the CORTEXR5 file, 24 with 77
    // gives none. A coprocessor of 3 beside minor 73 still leads to the plain CORTEXA53 file.
    struct Case {
        int line;
        uint32_t family, minor, coproc;
        const char* path;
    } cases[] = {
        {__LINE__, 50, 64, 0, "registers2/arm64-ARM64_CORTEX_A53.grd"},
        {__LINE__, 50, 105, 0, "registers2/arm64-ARM64_CORTEX_R82.grd"},
        {__LINE__, 50, 2, 0, "(none)"},
        {__LINE__, 24, 64, 0, "registers2/arm-ARM_CORTEXR5.grd"},
        {__LINE__, 24, 73, 3, "registers2/arm-ARM_CORTEXA53.grd"},
        {__LINE__, 24, 8, 0, "registers2/arm-ARM_VE.grd"},
        {__LINE__, 24, 77, 0, "(none)"},
        {__LINE__, 16, 210, 0, "registers2/ppc-PPC560xD.grd"},
        {__LINE__, 10, 82, 0, "registers2/mips-CNMIPS2.grd"},
        {__LINE__, 10, 36, 0, "(none)"},
        {__LINE__, 3, 60, 0, "registers2/68k-CF5445x.grd"},
        {__LINE__, 21, 0, 0, "(none)"},
        {__LINE__, 38, 0, 0, "(none)"},
        {__LINE__, 99, 0, 0, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The null last argument asks for the name alone, so there is no second text to free.
        EXPECT_EQ(take(register_definition_file_name(compat_pack(c.family, c.minor, c.coproc), 0, 0, nullptr)), c.path);
    }
}

TEST(RegisterDefinitionNameTest, PredefinesComeWithAPathOnly) {
    // A junk pointer to start with: the function has to overwrite it without reading or freeing
    // what it held.
    char* predefines = reinterpret_cast<char*>(1);
    EXPECT_EQ(take(register_definition_file_name(compat_pack(50, 64, 0), 0, 0, &predefines)),
              "registers2/arm64-ARM64_CORTEX_A53.grd");
    EXPECT_EQ(take(predefines), "_TARGET_COPROCESSOR=\"0\",_TARGET_OS=\"0\",_TARGET_MINOR_OS=\"0\"");
    // The values are written in decimal, in argument order: coprocessor 4 from the packed id, then
    // 12 and 3 from the two arguments after it.
    EXPECT_EQ(take(register_definition_file_name(compat_pack(24, 75, 4), 12, 3, &predefines)),
              "registers2/arm-ARM_CORTEXR5F.grd");
    EXPECT_EQ(take(predefines), "_TARGET_COPROCESSOR=\"4\",_TARGET_OS=\"12\",_TARGET_MINOR_OS=\"3\"");
    // take() freed the last text but left the pointer as it was, so the marker is set again.
    // Without a path the function must store null, or the caller would be left with a stale
    // pointer.
    predefines = reinterpret_cast<char*>(1);
    EXPECT_EQ(register_definition_file_name(compat_pack(21, 0, 0), 0, 0, &predefines), nullptr);
    EXPECT_EQ(predefines, nullptr);
}

TEST(CoreNameListTest, ChainsFromTheMostSpecificName) {
    // The same core has a different chain in each family: cortexa53 is followed by cortexav8 and
    // cortexa in family 24, but by armv8 in family 50. In family 50, minor 105 has a list and 106
    // has none.
    struct Case {
        int line;
        uint32_t family, minor;
        const char* list;
    } cases[] = {
        {__LINE__, 24, 64, "cortexr5,cortexr"},
        {__LINE__, 24, 73, "cortexa53,cortexav8,cortexa"},
        {__LINE__, 24, 74, "cortexa57,cortexav8,cortexa"},
        {__LINE__, 24, 2, "arm7tm,armv4t"},
        {__LINE__, 24, 130, "cortexr52,cortexrv8,cortexr"},
        {__LINE__, 24, 127, "kryo585s,cortexav8,cortexa"},
        {__LINE__, 24, 8, "(none)"},
        {__LINE__, 24, 0, "(none)"},
        {__LINE__, 50, 1, "armv8"},
        {__LINE__, 50, 64, "cortexa53,armv8"},
        {__LINE__, 50, 65, "cortexa57,armv8"},
        {__LINE__, 50, 68, "cortexa72,armv8"},
        {__LINE__, 50, 69, "cortexa73,armv8"},
        {__LINE__, 50, 105, "cortexr82,armv8"},
        {__LINE__, 50, 106, "(none)"},
        // No other family has core-name lists in this server.
        {__LINE__, 16, 246, "(none)"},
        {__LINE__, 3, 19, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Family and minor go in as separate numbers here, not packed as for the file names.
        // take() frees the list.
        EXPECT_EQ(take(cpu_core_name_list(c.family, c.minor)), c.list);
    }
}

}  // namespace
