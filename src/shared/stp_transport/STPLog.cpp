// Protocol log lines: building, recording in the per-thread log, and the
// file and standard-error destinations.
#include "shared/stp_transport/STPLog.h"

#include <algorithm>
#include <array>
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

// "0x", the byte's digits and ", " for every byte value, padded to 8
// characters so that one fixed-size copy moves an entry.
struct ByteHex {
    char text[8];
    uint32_t length;
};

constexpr std::array<ByteHex, 256> make_byte_hex() {
    std::array<ByteHex, 256> table{};
    const char* digits = "0123456789abcdef";
    for (uint32_t v = 0; v < 256; ++v) {
        ByteHex& e = table[v];
        uint32_t n = 0;
        e.text[n++] = '0';
        e.text[n++] = 'x';
        if (v >= 16) e.text[n++] = digits[v >> 4];
        e.text[n++] = digits[v & 0xF];
        e.text[n++] = ',';
        e.text[n++] = ' ';
        e.length = n;
    }
    return table;
}

constexpr std::array<ByteHex, 256> kByteHex = make_byte_hex();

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
    if (!s || isFull()) return;
    uint32_t k = reserve(n);
    std::memcpy(text_ + length_, s, k);
    length_ += k;
    text_[length_] = '\0';
}

void STPLog::append(const char* s) {
    if (!s || isFull()) return;
    // A fixed log measures no more of the text than it can keep.
    size_t n = 0;
    if (growable) {
        n = std::strlen(s);
    } else {
        const size_t room = capacity_ - 1 - length_;
        const void* end = std::memchr(s, '\0', room);
        n = end ? static_cast<size_t>(static_cast<const char*>(end) - s) : room;
    }
    append(s, static_cast<uint32_t>(n));
}

void STPLog::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void STPLog::vprintf(const char* format, va_list args) {
    if (isFull()) return;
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
    if (isFull()) return;
    uint32_t digits = 1;
    for (uint64_t rest = value >> 4; rest; rest >>= 4) ++digits;
    const uint32_t n = 2 + digits + (separator ? 2 : 0);
    // Long arrays are logged element by element: write straight into the
    // line when it fits, and go through append (which cuts) only at the end.
    char part[24];
    const bool direct = reserve(n) == n;
    char* out = direct ? text_ + length_ : part;
    out[0] = '0';
    out[1] = 'x';
    for (uint32_t k = digits + 1; k >= 2; --k) {
        out[k] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    if (separator) {
        out[n - 2] = ',';
        out[n - 1] = ' ';
    }
    if (!direct) {
        append(part, n);
        return;
    }
    length_ += n;
    text_[length_] = '\0';
}

template <class T>
void STPLog::hexEach(const T* data, uint32_t count) {
    if (!data) return;
    uint32_t i = 0;
    if constexpr (sizeof(T) == 1) {
        // Batches of whole padded entries: an entry keeps at most 6 of the
        // 8 characters it copies, so room / 8 entries fit without a check
        // each. The text and length stay in locals: the character stores
        // could otherwise alias the members and reload them every entry.
        while (i < count) {
            uint32_t room = capacity_ - 1 - length_;
            if (room < sizeof(ByteHex::text)) room = reserve(sizeof(ByteHex::text));
            if (room < sizeof(ByteHex::text)) break;
            const uint32_t batch = std::min<uint32_t>(count - i, room / sizeof(ByteHex::text));
            char* const text = text_;
            uint32_t length = length_;
            for (const uint8_t *at = data + i, *stop = at + batch; at != stop; ++at) {
                const ByteHex& e = kByteHex[*at];
                std::memcpy(text + length, e.text, sizeof e.text);
                length += e.length;
            }
            length_ = length;
            i += batch;
        }
    }
    // The last entries, each cut by appendHex64 as the line fills.
    for (; i < count && !isFull(); ++i) {
        text_[length_] = '\0';
        appendHex64(data[i], true);
    }
    text_[length_] = '\0';
}

void STPLog::appendHexEach(const uint8_t* data, uint32_t count) { hexEach(data, count); }
void STPLog::appendHexEach(const uint16_t* data, uint32_t count) { hexEach(data, count); }
void STPLog::appendHexEach(const uint32_t* data, uint32_t count) { hexEach(data, count); }
void STPLog::appendHexEach(const uint64_t* data, uint32_t count) { hexEach(data, count); }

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
