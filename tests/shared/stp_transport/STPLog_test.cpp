/*
 * Checks how a log line is built between logStart and logEnd and where it goes. A test appends
 * text, calls logEnd and compares two outputs: the record handed to gen_log_string_hook, which
 * LogFixture collects as channel and text, and the line handed to write, which RecordingLog
 * collects. Other tests look at the buffer itself, cut at a fixed size or growing, and at
 * timestamps and the stderr and stream destinations.
 */
#include "shared/stp_transport/STPLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "shared/gen_owned.h"
#include "shared/genout.h"
#include "support/capture_stderr.h"

namespace {

using Record = std::pair<std::string, std::string>;

// Collects the per-thread log records and the written lines.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the hook goes in, because the hook uses current_ without a null check;
        // TearDown undoes the two in reverse order.
        current_ = this;
        saved_ = gen_log_string_hook;
        // The hook is a plain function pointer, so the lambda can capture nothing and reaches the
        // fixture through the static current_.
        gen_log_string_hook = [](const char* channel, const char* line) {
            current_->records.emplace_back(channel, line);
        };
    }
    void TearDown() override {
        gen_log_string_hook = saved_;
        current_ = nullptr;
    }

    std::vector<Record> records;

private:
    static inline LogFixture* current_ = nullptr;
    gen_log_string_fn saved_ = nullptr;
};

class RecordingLog : public STPLog {
public:
    std::vector<std::string> lines;

protected:
    void write(const char* line) override { lines.emplace_back(line); }
};

struct Endpoint : STPLogOriginator {
    std::string name;
    const char* getLogName() const override { return name.c_str(); }
};

TEST_F(LogFixture, LineIsRecordedWithoutNewlineAndWrittenWithIt) {
    RecordingLog log;
    Endpoint ep;
    ep.name = "STP__DBServ1 [4,5]";
    log.logStart(&ep);
    log.append("SEND: ");
    log.append("GetThing");
    log.printf(" %s:%d, ", "a", 12);
    log.appendHex(0xABC, false);
    log.append("\n");
    log.logEnd(&ep);
    EXPECT_EQ(records, (std::vector<Record>{{"STP__DBServ1 [4,5]", "SEND: GetThing a:12, 0xabc"}}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"SEND: GetThing a:12, 0xabc\n"});
    EXPECT_EQ(log.length(), 0u);
    // The endpoint's name is read for every line.
    ep.name = "STP__DBServ1 [6,7]";
    log.logStart(&ep);
    log.append("RECV: x\n");
    log.logEnd(&ep);
    EXPECT_EQ(records.back().first, "STP__DBServ1 [6,7]");
}

TEST_F(LogFixture, EmptyLinesAndMissingOriginator) {
    struct Case {
        int line;
        const char* text;
        const char* record;
        const char* written;
    };
    // One trailing newline is dropped for the record, no more: "a\n\n" is recorded as "a\n". A
    // lone newline is written as empty text, not as "\n".
    const Case cases[] = {
        {__LINE__, "", "", ""},
        {__LINE__, "\n", "", ""},
        {__LINE__, "a\n", "a", "a\n"},
        // A line without its newline is written as it is.
        {__LINE__, "abc", "abc", "abc"},
        {__LINE__, "a\n\n", "a\n", "a\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        records.clear();
        RecordingLog log;
        log.logStart(nullptr);
        log.append(c.text);
        log.logEnd(nullptr);
        EXPECT_EQ(records, (std::vector<Record>{{"NULL originator", c.record}}));
        EXPECT_EQ(log.lines, std::vector<std::string>{c.written});
    }
}

TEST_F(LogFixture, UnfinishedLineIsReportedAndDropped) {
    RecordingLog log;
    Endpoint ep;
    ep.name = "STP__X [1,2]";
    log.logStart(&ep);
    log.append("SEND: lost");
    // Finds "SEND: lost" still pending: the error text is recorded under the endpoint's name and
    // again under "STPLogError", the old text is dropped without reaching write, and the new line
    // starts empty.
    log.logStart(&ep);
    log.append("RECV: kept\n");
    log.logEnd(&ep);
    const char* text = "logStart called but still have log data";
    EXPECT_EQ(records, (std::vector<Record>{{"STP__X [1,2]", text}, {"STPLogError", text}, {"STP__X [1,2]", "RECV: kept"}}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"RECV: kept\n"});
    records.clear();
    // Text appended outside a logStart and logEnd pair counts as left over too, and is reported
    // under the originator of the call that finds it.
    log.append("pending");
    log.logStart(nullptr);
    EXPECT_EQ(records.front(), (Record{"NULL originator", text}));
}

TEST_F(LogFixture, HexForms) {
    struct Case {
        int line;
        uint64_t value;
        bool wide;
        bool separator;
        const char* text;
    };
    const Case cases[] = {
        {__LINE__, 0, false, true, "0x0, "},
        {__LINE__, 0xABC, false, false, "0xabc"},
        {__LINE__, 0xFFFFFFFF, false, false, "0xffffffff"},
        {__LINE__, 0x123456789ABCDEF0ULL, true, true, "0x123456789abcdef0, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        STPLog log;
        if (c.wide) {
            log.appendHex64(c.value, c.separator);
        } else {
            log.appendHex(static_cast<uint32_t>(c.value), c.separator);
        }
        EXPECT_STREQ(log.text(), c.text);
    }
}

TEST_F(LogFixture, FixedLogCutsLongLines) {
    RecordingLog log;
    std::string big(20000, 'x');
    log.logStart(nullptr);
    log.append(big.c_str());
    // 16383 of the 20000 characters fit; the rest is lost, and the three calls below add nothing
    // to the full line.
    EXPECT_EQ(log.length(), 16383u);
    log.append("more");
    log.printf("%s", "more");
    log.appendHex(1, true);
    EXPECT_EQ(log.length(), 16383u);
    log.logEnd(nullptr);
    EXPECT_EQ(log.lines.at(0), std::string(16383, 'x'));
    // Formatted text is cut to the room left.
    log.append(std::string(16380, 'y').c_str());
    // 16380 characters are in, so 3 of the 16383 remain and "123456" is cut to "123".
    log.printf("%d", 123456);
    EXPECT_EQ(std::string(log.text()).substr(16380), "123");
}

TEST_F(LogFixture, ArraysLogAsTheirElementsWouldUpToAFullLine) {
    // Each byte takes at least the five characters of "0x0, ", so 4000 bytes need 20000 or more
    // and the fixed log fills before it gets to the words. Only the growable case compares those.
    std::vector<uint8_t> bytes(4000);
    std::vector<uint64_t> words(1500);
    // 37 is odd, so the low byte runs through all 256 values, with one and two digits; the shifts
    // below give words from 15 digits down to 0x0.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
    for (size_t i = 0; i < words.size(); ++i) words[i] = 0x0123456789ABCDEFull >> (i % 64);
    const struct {
        int line;
        bool growable;
        const char* prefix;  // moves where the line is cut
    } cases[] = {
        {__LINE__, false, ""},
        {__LINE__, false, "abc"},
        {__LINE__, true, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        STPLog each;
        STPLog one;
        each.setGrowable(c.growable);
        one.setGrowable(c.growable);
        for (STPLog* log : {&each, &one}) log->append(c.prefix);
        each.appendHexEach(bytes.data(), static_cast<uint32_t>(bytes.size()));
        each.appendHexEach(static_cast<const uint8_t*>(nullptr), 5);
        each.appendHexEach(words.data(), static_cast<uint32_t>(words.size()));
        for (uint8_t b : bytes) one.appendHex(b, true);
        for (uint64_t w : words) one.appendHex64(w, true);
        EXPECT_EQ(std::string(each.text()), std::string(one.text()));
        EXPECT_EQ(each.isFull(), !c.growable);
        EXPECT_EQ(each.length(), c.growable ? one.length() : 16383u);
    }
}

TEST_F(LogFixture, GrowableLogGrowsAndShrinksBack) {
    RecordingLog log;
    log.setGrowable(true);
    log.logStart(nullptr);
    std::string big(100000, 'g');
    log.append(big.c_str());
    // 100000 characters and the ending zero do not fit in 65536, so the capacity is the next power
    // of two, 131072. The printf below brings the line to 200001 and the capacity to 262144.
    EXPECT_EQ(log.capacity(), 131072u);
    log.printf("%s\n", big.c_str());
    EXPECT_EQ(log.length(), 200001u);
    EXPECT_EQ(log.capacity(), 262144u);
    log.logEnd(nullptr);
    EXPECT_EQ(log.lines.at(0).size(), 200001u);
    // Storage of 262144 bytes is given back after the line, while the 65536 bytes of the shorter
    // line below are kept.
    EXPECT_EQ(log.capacity(), STPLog::kInitialCapacity);
    // A line that fits keeps the storage.
    log.logStart(nullptr);
    log.printf("%s", std::string(40000, 'h').c_str());
    log.logEnd(nullptr);
    EXPECT_EQ(log.capacity(), 65536u);
}

TEST(STPTimestamp, FormatAndCut) {
    char buffer[64];
    EXPECT_EQ(format_timestamp_of(buffer, sizeof buffer, 9, 5, 3, 42, ""), 15);
    EXPECT_STREQ(buffer, "09:05:03.000042");
    // The result is the full length even when the text is cut: "23:59:59.999999: " has 17
    // characters, of which 7 and the ending zero fit in 8 bytes.
    EXPECT_EQ(format_timestamp_of(buffer, 8, 23, 59, 59, 999999, ": "), 17);
    EXPECT_STREQ(buffer, "23:59:5");
    GenOwned stamp(STPLog::newTimestamp());
    EXPECT_TRUE(std::regex_match(stamp.get(), std::regex(R"(\d\d:\d\d:\d\d\.\d{6})")));
}

TEST_F(LogFixture, TimestampedDestinations) {
    {
        CaptureStderr err;
        TimestampedSTPStdErrLog log;
        log.logStart(nullptr);
        // The percent signs must come out as they are: the line is data and must not serve as a
        // format when it is written.
        log.append("SEND: 100%s %d\n");
        log.logEnd(nullptr);
        std::string text = err.text();
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{6}: SEND: 100%s %d\n)"))) << text;
    }
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        // With false the log leaves the stream open, which the test needs: a second log writes to
        // f, and f is read back after both are gone.
        TimestampedSTPFileLog log(f, false);
        for (const char* line : {"RECV: a\n", "REPLY: b\n"}) {
            log.logStart(nullptr);
            log.append(line);
            log.logEnd(nullptr);
        }
        STPFileLog plain(f, false);
        plain.logStart(nullptr);
        plain.append("plain\n");
        plain.logEnd(nullptr);
    }
    std::rewind(f);
    char content[256] = {};
    size_t n = std::fread(content, 1, sizeof content - 1, f);
    std::fclose(f);
    EXPECT_TRUE(std::regex_match(std::string(content, n),
                                 std::regex(R"(\d\d:\d\d:\d\d\.\d{6}: RECV: a\n\d\d:\d\d:\d\d\.\d{6}: REPLY: b\nplain\n)")))
        << content;
    // No stream: the line goes nowhere.
    STPFileLog none(nullptr, true);
    none.logStart(nullptr);
    none.append("x\n");
    none.logEnd(nullptr);
}

}  // namespace
