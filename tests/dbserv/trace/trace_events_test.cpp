// The trace event table (fixed entries, JSON-named events, names and
// discontinuities by number) and the memory-access names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dbserv/trace/trace_events.h"
#include "support/capture_stderr.h"
#include "support/gen_owned.h"

namespace {

// Checks the trace event table and the lookups around it. trace_event_table_init fills in the
// built-in entries, gives the remaining numbers a filler named "Invalid event", and then lays
// events from a JSON text over the numbers from 128 up. It may be called again on the same table,
// which drops the earlier JSON names, and trace_event_table_free ends its use. Names and
// discontinuities can also be asked for by number without a table, and memory-access names are
// derived from the bits of a type value.
bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

TEST(TraceEventsTest, FixedEntriesAndTheirFlags) {
    TraceEventTable table;
    trace_event_table_init(&table, nullptr);
    // Every error event is named "Error..." or is one of five others.
    const std::string other_errors[] = {"No Full Address Broadcast found!", "Undefined",
                                        "Context switch to unknown address space.  Resynchronizing.", "Warning",
                                        "Protocol Error"};
    for (uint32_t i = 0; i < TRACE_EVENT_FIXED; ++i) {
        SCOPED_TRACE(i);
        std::string name = table.entries[i].name;
        bool listed = std::find(std::begin(other_errors), std::end(other_errors), name) != std::end(other_errors);
        // The || binds tighter than the ?:, so either condition gives 1. The comparison works both
        // ways: an entry outside the two groups must not be flagged as an error.
        EXPECT_EQ(table.entries[i].error, starts_with(name, "Error") || listed ? 1 : 0);
        // A protocol error must also be an error, but not the reverse: entry 31 is an error
        // without being a protocol error.
        if (table.entries[i].protocol_error) {
            EXPECT_EQ(table.entries[i].error, 1);
        }
    }
    // Numbers 73 and 255 show the filler for numbers that have no event: it counts as both an
    // error and an exception.
    struct Case {
        int line;
        uint32_t number;
        const char* name;
        uint8_t hidden, error, protocol_error, exception;
        uint32_t discontinuity;
    } cases[] = {
        {__LINE__, 0, "Trigger", 0, 0, 0, 0, 0},
        {__LINE__, 1, "Trace Disabled", 0, 0, 0, 0, 2},
        {__LINE__, 2, "FIFO Overflow", 0, 0, 0, 0, 1},
        {__LINE__, 4, "Reset", 0, 0, 0, 1, 0},
        {__LINE__, 12, "Error: Invalid 5 Packet Address Broadcast!", 0, 1, 1, 0, 0},
        {__LINE__, 20, "Error: Invalid trace data!  No Synchronizing Event.", 0, 1, 1, 0, 0},
        {__LINE__, 30, "Trace Disabled by Context Switch", 0, 0, 0, 0, 1},
        {__LINE__, 31, "Error: Trace is no longer synchronized.  Resynchronizing.", 0, 1, 0, 0, 2},
        {__LINE__, 37, "Uncorrelated Data Start", 1, 0, 0, 0, 0},
        {__LINE__, 40, "Hidden", 0, 0, 0, 0, 2},
        {__LINE__, 53, "Register's Invalidated", 1, 0, 0, 0, 0},
        {__LINE__, 62, "System Tick", 0, 0, 0, 1, 0},
        {__LINE__, 69, "Protocol Error", 0, 1, 1, 0, 0},
        {__LINE__, 72, "Marker", 0, 0, 0, 0, 0},
        {__LINE__, 73, "Invalid event", 0, 1, 0, 1, 0},
        {__LINE__, 255, "Invalid event", 0, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const TraceEventInfo& e = table.entries[c.number];
        EXPECT_STREQ(e.name, c.name);
        EXPECT_EQ(e.hidden, c.hidden);
        EXPECT_EQ(e.error, c.error);
        EXPECT_EQ(e.protocol_error, c.protocol_error);
        EXPECT_EQ(e.exception, c.exception);
        EXPECT_EQ(e.discontinuity, c.discontinuity);
    }
    trace_event_table_free(&table);
}

TEST(TraceEventsTest, JsonNamesEventsFrom128UpToTheFirstMissing) {
    TraceEventTable table;
    // Reading starts at 128, so 127 is ignored, and stops at the missing 131, so 132 is never
    // reached. Entry 130 has no name but is present, so it does not end the reading.
    trace_event_table_init(&table, R"({"127": {"string": "Too low"},
        "128": {"string": "Custom", "hidden": true, "error": true, "exception": false, "discontinuity": 1},
        "129": {"string": "Plain"},
        "130": {"hidden": true},
        "132": {"string": "After a gap"}})");
    EXPECT_STREQ(table.entries[127].name, "Invalid event");
    EXPECT_STREQ(table.entries[128].name, "Custom");
    EXPECT_EQ(table.entries[128].hidden, 1);
    EXPECT_EQ(table.entries[128].error, 1);
    EXPECT_EQ(table.entries[128].exception, 0);
    EXPECT_EQ(table.entries[128].discontinuity, 1u);
    // Flags that are not given are 0.
    EXPECT_STREQ(table.entries[129].name, "Plain");
    // The filler has error and exception set to 1, so an entry found in the JSON has to clear the
    // flags it does not give.
    EXPECT_EQ(table.entries[129].error, 0);
    EXPECT_EQ(table.entries[129].exception, 0);
    // An event without a name keeps "Invalid event".
    EXPECT_STREQ(table.entries[130].name, "Invalid event");
    EXPECT_EQ(table.entries[130].hidden, 1);
    EXPECT_STREQ(table.entries[132].name, "Invalid event");

    // Set-up again frees and forgets the names from JSON.
    trace_event_table_init(&table, R"({"128": {"string": "Again"}})");
    EXPECT_STREQ(table.entries[129].name, "Invalid event");
    // The flags return to the filler's values along with the name, so nothing of the earlier
    // "Plain" entry is left.
    EXPECT_EQ(table.entries[129].error, 1);
    // With 128 absent the reading stops at once: "Last" is not taken, and the earlier "Again" is
    // gone as well.
    trace_event_table_init(&table, R"({"255": {"string": "Last"}})");
    EXPECT_STREQ(table.entries[128].name, "Invalid event");
    trace_event_table_free(&table);
}

TEST(TraceEventsTest, JsonThatDoesNotParseIsAWarning) {
    TraceEventTable table;
    CaptureStderr capture;
    // The raw string ends at the parenthesis and quote after Cut, so the JSON breaks off inside a
    // string value.
    trace_event_table_init(&table, R"({"128": {"string": "Cut)");
    std::string err = capture.text();
    EXPECT_NE(err.find("warning: initTSPEInfo JsParse error: Error"), std::string::npos) << err;
    EXPECT_STREQ(table.entries[128].name, "Invalid event");
    // A failed parse costs only the JSON events; the fixed entries are in place and the table is
    // still usable.
    EXPECT_STREQ(table.entries[0].name, "Trigger");
    trace_event_table_free(&table);
}

TEST(TraceEventsTest, NamesAndDiscontinuitiesByNumber) {
    // Numbers above 255 have no entry, so their name is built from the number in decimal and hex,
    // and they count as discontinuity 2. Number 200 is within the table and gets the filler with
    // 0.
    struct Case {
        int line;
        uint32_t number;
        const char* name;
        uint32_t discontinuity;
    } cases[] = {
        {__LINE__, 0, "Trigger", 0},
        {__LINE__, 27, "Entered Java Mode", 2},
        {__LINE__, 200, "Invalid event", 0},
        {__LINE__, 256, "Invalid event number: 256 (0x100)", 2},
        {__LINE__, 0x12345, "Invalid event number: 74565 (0x12345)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(take(trace_event_name(c.number)), c.name);
        EXPECT_EQ(trace_event_discontinuity(c.number), c.discontinuity);
    }
}

TEST(TraceEventsTest, MemoryAccessNames) {
    // The low three bits choose the name: 0xf4 leaves 4, Fetch, and 9 leaves 1, R. Bit 0x80 tells
    // a miss from a hit and shows only when cache_info is set, so 0x81 reads "R" or "R, Miss".
    struct Case {
        int line;
        uint32_t type;
        bool cache_info;
        const char* name;
    } cases[] = {
        {__LINE__, 0, false, "Unknown"},        {__LINE__, 1, false, "R"},
        {__LINE__, 0x81, false, "R"},           {__LINE__, 1, true, "R, Hit"},
        {__LINE__, 0x81, true, "R, Miss"},      {__LINE__, 2, true, "W"},
        {__LINE__, 0xf4, false, "Fetch"},       {__LINE__, 3, false, "Invalid Memory Access Type"},
        {__LINE__, 5, false, "Invalid Memory Access Type"}, {__LINE__, 9, true, "R, Hit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_STREQ(trace_memory_access_name(c.type, c.cache_info), c.name);
    }
}

}  // namespace
