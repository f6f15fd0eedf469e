// Protocol log lines: building, recording in the per-thread log, and the
// file and standard-error destinations.
#include "shared/stp_transport/STPLog.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/os/os_localtime.h"

namespace {

// An endpoint's name, fetched for every line: it changes when the endpoint
// is attached to a transport.
const char* channel_for(const STPLogOriginator* originator) {
    if (!originator) return "NULL originator";
    const char* name = originator->getLogName();
    return name ? name : "";
}

// Storage never grows past this; a longer line is cut as in a fixed log.
constexpr uint64_t kMostCapacity = 1u << 30;

}  // namespace

STPLog::STPLog()
    : text_(static_cast<char*>(gen_calloc_hook(1, kInitialCapacity))), capacity_(kInitialCapacity) {}

STPLog::~STPLog() { gen_free_hook(text_); }

void STPLog::resize(uint32_t capacity) {
    text_ = static_cast<char*>(gen_realloc_hook(text_, capacity));
    capacity_ = capacity;
    if (length_ >= capacity_) length_ = capacity_ - 1;
    text_[length_] = '\0';
}

uint32_t STPLog::reserve(uint64_t n) {
    uint64_t need = static_cast<uint64_t>(length_) + n;
    if (growable && capacity_ - 1 < need) {
        uint64_t capacity = capacity_;
        while (capacity - 1 < need && capacity < kMostCapacity) capacity *= 2;
        resize(static_cast<uint32_t>(capacity));
    }
    uint32_t room = capacity_ - 1 - length_;
    return n < room ? static_cast<uint32_t>(n) : room;
}

void STPLog::append(const char* s, uint32_t n) {
    if (!s) return;
    uint32_t k = reserve(n);
    std::memcpy(text_ + length_, s, k);
    length_ += k;
    text_[length_] = '\0';
}

void STPLog::append(const char* s) {
    if (s) append(s, static_cast<uint32_t>(std::strlen(s)));
}

void STPLog::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void STPLog::vprintf(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = gen_vsnprintf(text_ + length_, capacity_ - length_, format, args);
    if (n >= 0 && growable && static_cast<uint64_t>(n) > capacity_ - 1 - length_) {
        reserve(static_cast<uint64_t>(n));
        n = gen_vsnprintf(text_ + length_, capacity_ - length_, format, again);
    }
    va_end(again);
    if (n > 0) {
        uint32_t room = capacity_ - 1 - length_;
        length_ += static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
    }
    text_[length_] = '\0';
}

void STPLog::appendHex(uint32_t value, bool separator) { appendHex64(value, separator); }

void STPLog::appendHex64(uint64_t value, bool separator) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value);
    char text[24] = "0x";
    char* at = text + 2;
    while (n) *at++ = digits[--n];
    if (separator) {
        *at++ = ',';
        *at++ = ' ';
    }
    append(text, static_cast<uint32_t>(at - text));
}

void STPLog::logStart(const STPLogOriginator* originator) {
    if (length_ != 0) {
        static const char kPending[] = "logStart called but still have log data";
        ut_log_string(channel_for(originator), kPending);
        ut_log_string("STPLogError", kPending);
        length_ = 0;
        text_[0] = '\0';
    }
    startHook(originator);
}

void STPLog::logEnd(const STPLogOriginator* originator) {
    text_[length_] = '\0';
    // The per-thread record has no newline; the written line keeps it.
    bool had_newline = length_ > 0 && text_[length_ - 1] == '\n';
    if (had_newline) text_[--length_] = '\0';
    ut_log_string(channel_for(originator), text_);
    if (had_newline && length_ > 0) {
        text_[length_++] = '\n';
        text_[length_] = '\0';
    }
    write(text_);
    if (growable && capacity_ > kShrinkAbove) resize(kInitialCapacity);
    length_ = 0;
    text_[0] = '\0';
}

void STPLog::startHook(const STPLogOriginator*) {}

void STPLog::write(const char*) {}

void STPLog::appendTimestamp() {
    char stamp[1024];
    format_timestamp(stamp, sizeof stamp, ": ");
    append(stamp);
}

char* STPLog::newTimestamp() {
    char* stamp = static_cast<char*>(gen_calloc_hook(1, 16));
    format_timestamp(stamp, 16, "");
    return stamp;
}

STPFileLog::STPFileLog(FILE* stream, bool closeOnDelete) : stream_(stream), closeOnDelete_(closeOnDelete) {}

STPFileLog::~STPFileLog() {
    if (stream_ && closeOnDelete_) std::fclose(stream_);
}

void STPFileLog::write(const char* line) {
    // A failed write loses the line and nothing else.
    if (stream_) std::fwrite(line, 1, std::strlen(line), stream_);
}

void TimestampedSTPFileLog::startHook(const STPLogOriginator*) { appendTimestamp(); }

void TimestampedSTPStdErrLog::startHook(const STPLogOriginator*) { appendTimestamp(); }

void TimestampedSTPStdErrLog::write(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}

int format_timestamp_of(char* buffer, size_t size, int hour, int minute, int second, int microsecond,
                        const char* suffix) {
    return gen_snprintf(buffer, size, "%02d:%02d:%02d.%06d%s", hour, minute, second, microsecond,
                        suffix ? suffix : "");
}

int format_timestamp(char* buffer, size_t size, const char* suffix) {
    os_local_clock now;
    os_local_time_of_day(&now);
    return format_timestamp_of(buffer, size, now.hour, now.minute, now.second, now.microsecond, suffix);
}
