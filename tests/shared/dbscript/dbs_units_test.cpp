/*
 * Checks the conversion of numbers between prefixed units, in both directions. Parsing turns
 * number text plus a source and a target unit into a 32-bit integer or an error code, and
 * formatting turns an integer plus its unit into text with a fitting prefix. Both tests walk a
 * table, and the source line stored in a row names that row when it fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/dbscript/dbs_if.h"

namespace {

TEST(DbsUnits, ParseConvertsBetweenPrefixes) {
    struct Case {
        int line;
        const char* number;
        const char* from;
        const char* to;
        // Zero means success. Code 3 marks rejected rows: different base units, malformed number
        // text, or a result beyond 32 bits, as 5 GHz in Hz would be 5000000000.
        int32_t code;
        // Fractions are cut off, so 1500 Hz gives 1 kHz and 20 ms gives 0 s. Byte units step by
        // 1024 and the others by 1000. Before seconds either case of m divides: 250 Ms is 250000
        // us.
        uint32_t value;
    } cases[] = {
        {__LINE__, "1.5", "kHz", "Hz", 0, 1500},
        {__LINE__, "1.1", "kHz", "Hz", 0, 1100},
        {__LINE__, "2", "MHz", "kHz", 0, 2000},
        {__LINE__, "2", "mhz", "Hz", 0, 2000000},
        {__LINE__, "1500", "Hz", "kHz", 0, 1},
        {__LINE__, "4", "kB", "B", 0, 4096},
        {__LINE__, "1", "mb", "kb", 0, 1024},
        {__LINE__, "0x10", "KB", "b", 0, 16384},
        {__LINE__, "0x1.8", "k", "", 3, 0},  // "k" alone is a unit, not a prefix
        {__LINE__, "0x1.8", "ks", "s", 0, 1500},
        {__LINE__, "250", "Ms", "us", 0, 250000},
        {__LINE__, "20", "ms", "s", 0, 0},
        {__LINE__, "3", "Gs", "ns", 3, 0},
        {__LINE__, "4", "GHz", "Hz", 0, 4000000000u},
        {__LINE__, "5", "GHz", "Hz", 3, 0},
        {__LINE__, "1", "kHz", "kB", 3, 0},
        {__LINE__, "1x", "Hz", "Hz", 3, 0},
        {__LINE__, ".", "Hz", "Hz", 3, 0},
        {__LINE__, "1.2.3", "Hz", "Hz", 3, 0},
        {__LINE__, "1.00000000000000000000000000000000001", "Hz", "Hz", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line << ": " << c.number << " " << c.from);
        uint32_t value = 7;
        EXPECT_EQ(dbs_parse_scaled(c.number, c.from, c.to, &value), c.code);
        // The output is compared on success alone, so rejected rows carry a dummy 0.
        if (c.code == 0) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(DbsUnits, FormatPicksTheLargestPrefixThatKeepsAnIntegerPart) {
    struct Case {
        int line;
        uint32_t value;
        const char* unit;
        // Without a prefix its place stays blank, which leaves two spaces in "999  Hz". Past G the
        // place holds an underscore, as in 5000 GHz.
        const char* text;
    } cases[] = {
        {__LINE__, 1500, "Hz", "1.5 kHz"},
        {__LINE__, 1234567, "Hz", "1.234567 MHz"},
        {__LINE__, 999, "Hz", "999  Hz"},
        {__LINE__, 0, "Hz", "0  Hz"},
        {__LINE__, 1536, "B", "1.5 kB"},
        {__LINE__, 1000, "B", "1000  B"},
        {__LINE__, 1, "kB", "1 kB"},
        {__LINE__, 4000000000u, "Hz", "4 GHz"},
        {__LINE__, 5000, "GHz", "5 _Hz"},
        {__LINE__, 1500, "us", "1.5 ms"},
        {__LINE__, 3, "b", "3  b"},
        {__LINE__, 0xFFFFFFFFu, "B", "3.999999999068677425384521484375 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.line);
        char buffer[128];
        EXPECT_STREQ(dbs_format_scaled(buffer, c.value, c.unit), c.text);
    }
    char buffer[128];
    std::string long_unit(300, 'z');
    // The unit alone is longer than the buffer, so the result has to be cut to leave room for the
    // terminator.
    EXPECT_LT(std::string(dbs_format_scaled(buffer, 0xFFFFFFFFu, long_unit.c_str())).size(), 128u);
}

}  // namespace
