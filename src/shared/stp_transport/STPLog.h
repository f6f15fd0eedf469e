// STPLog: the builder of protocol log lines ("SEND: ", "RECV: " or
// "REPLY: ", the message name, then its fields as "name:value" joined by
// ", "), one line at a time, with the places such lines go.
//
// A line runs from logStart to logEnd. logEnd records the line (without
// its newline) in the per-thread log under the originator's log name, then
// hands it to write, which subclasses send to a file or to standard error.
// A fixed log (the default) cuts a line at 16383 characters; a growable one
// grows for a long line and shrinks back afterwards. Once a line is full
// (isFull) every append returns at once, so a caller that logs a long
// array element by element stops paying for it there, and should end its
// loop on isFull.
//
// Protocol logging runs on the main thread; a log and its text belong to
// it. The text storage comes from the allocation hooks and is owned by the
// log.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// What a log line is written for: an endpoint, whose log name is the
// per-thread log channel of its lines.
class STPLogOriginator {
public:
    virtual const char* getLogName() const = 0;

protected:
    ~STPLogOriginator() = default;
};

class STPLog {
public:
    static constexpr uint32_t kInitialCapacity = 16384;
    // A growable log above this capacity returns to kInitialCapacity after
    // each line.
    static constexpr uint32_t kShrinkAbove = 65536;
    // A growable log never grows past this; a longer line is cut as in a
    // fixed log.
    static constexpr uint32_t kMostCapacity = 1u << 30;

    STPLog();
    virtual ~STPLog();
    STPLog(const STPLog&) = delete;
    STPLog& operator=(const STPLog&) = delete;

    void setGrowable(bool on) { growable = on; }
    // A null text is ignored.
    void append(const char* s);
    void append(const char* s, uint32_t n);
    // Formatted append through the library's formatter.
    void printf(const char* format, ...);
    void vprintf(const char* format, va_list args);
    // "0x" and lowercase hexadecimal digits ("0x0" for 0), then ", " when
    // separator is set.
    void appendHex(uint32_t value, bool separator);
    void appendHex64(uint64_t value, bool separator);
    // Each element as appendHex(element, true) would append it, up to the
    // point where the line is full. A null array appends nothing.
    void appendHexEach(const uint8_t* data, uint32_t count);
    void appendHexEach(const uint16_t* data, uint32_t count);
    void appendHexEach(const uint32_t* data, uint32_t count);
    void appendHexEach(const uint64_t* data, uint32_t count);
    // The line keeps nothing more: a fixed log has reached its last
    // character, a growable one its largest size.
    bool isFull() const { return length_ + 1 >= capacity_ && (!growable || capacity_ >= kMostCapacity); }

    // Begins a line; text left from a line never ended is reported and
    // dropped. Either may be called without an originator.
    void logStart(const STPLogOriginator* originator);
    void logEnd(const STPLogOriginator* originator);

    // A new 16-byte text with the current local time stamp; the caller
    // frees it (gen_free_hook).
    static char* newTimestamp();

    const char* text() const { return text_; }
    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    bool isGrowable() const { return growable; }

protected:
    // Called by logStart after the pending text is dealt with.
    virtual void startHook(const STPLogOriginator* originator);
    // Receives every finished line, with its newline.
    virtual void write(const char* line);
    // Appends the local time stamp and ": ".
    void appendTimestamp();

private:
    // Room for n more characters: all of them (growable), or what is left
    // before the last byte (fixed). Answers how many fit.
    uint32_t reserve(uint64_t n);
    template <class T>
    void hexEach(const T* data, uint32_t count);
    void resize(uint32_t capacity);

    bool growable = false;
    char* text_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
};

// Writes each line to a stdio stream (nothing when there is none).
class STPFileLog : public STPLog {
public:
    STPFileLog(FILE* stream, bool closeOnDelete);
    ~STPFileLog() override;

protected:
    void write(const char* line) override;

private:
    FILE* stream_;
    bool closeOnDelete_;
};

// A file log whose lines begin with the local time stamp.
class TimestampedSTPFileLog : public STPFileLog {
public:
    using STPFileLog::STPFileLog;

protected:
    void startHook(const STPLogOriginator* originator) override;
};

// Lines begin with the local time stamp and go to standard error, flushed
// line by line.
class TimestampedSTPStdErrLog : public STPLog {
protected:
    void startHook(const STPLogOriginator* originator) override;
    void write(const char* line) override;
};

// Writes the local time of day as "hh:mm:ss.uuuuuu" and the suffix into
// buffer (at most size bytes with the NUL, always terminated when size > 0);
// answers the length of the whole text, also when it was cut.
int format_timestamp(char* buffer, size_t size, const char* suffix);
// The same for a given time of day.
int format_timestamp_of(char* buffer, size_t size, int hour, int minute, int second, int microsecond,
                        const char* suffix);
