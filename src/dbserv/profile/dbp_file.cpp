// The .dbp file: every number big-endian. A header of 14 words (a 15th,
// the address width, in version 4), one record per range, three 255-byte
// strings (program file, current directory, host name), the address/count
// records of the process-independent tables, the counter-set block
// (versions 3 and 4), the counts of every range, then the counts of every
// counter range.
//
// The file is built under a temporary name in the folder it goes to and
// renamed over the final name only when every byte was written, so a
// reader never sees a partial file and a failure leaves the old one.
#include <cstdio>
#include <cstring>

#include "dbserv/profile/dbp_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"
#include "tcserv/hooks/tcs_hostlink_shared.h"

namespace {

// The 14 header words of 4 bytes; the extra width word of version 4 is added in write_body.
constexpr uint32_t kHeaderBytes = 56;
constexpr uint32_t kStringField = 255;
constexpr uint32_t kSetHeaderBytes = 72;  // range count, 0, 64-byte name
constexpr uint32_t kSetNameBytes = 64;
// Names tried for the temporary file before giving up.
constexpr int kTempAttempts = 16;

// Writes through a buffer; remembers the first failure and writes nothing
// after it.
class DbpSink {
public:
    explicit DbpSink(int fd) : fd_(fd) {}

    void u32(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
        bytes(b, 4);
    }
    void u16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        bytes(b, 2);
    }
    // Less significant word first, each word big-endian.
    void u64_low_first(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    // Fixed-width text: longer text is cut at size without a terminating zero, shorter text is
    // padded with zeros, and null gives a field of zeros.
    void field(const char* text, size_t size) {
        size_t n = text ? std::strlen(text) : 0;
        if (n > size) n = size;
        bytes(text, n);
        for (size_t i = n; i < size; ++i) byte(0);
    }
    void bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) byte(p[i]);
    }
    // Must be called once more after the last write, since byte() passes data on only when the
    // buffer is full. The buffer counts as empty afterwards even when the write failed, so byte()
    // has room again in either case.
    bool flush() {
        if (failed_ || used_ == 0) return !failed_;
        // A short write counts as a failure too.
        if (os_write_all(fd_, buffer_, used_) != static_cast<int64_t>(used_)) failed_ = true;
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    void byte(uint8_t b) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = b;
    }

    int fd_;
    bool failed_ = false;
    size_t used_ = 0;
    uint8_t buffer_[65536];
};

// Falls back to the current time when the program file has no name or can't be examined.
uint32_t file_mtime(const char* path) {
    os_file_status status{};
    if (path && *path && os_stat(path, &status) == 0) return static_cast<uint32_t>(status.mtime);
    return static_cast<uint32_t>(gen_time(nullptr));
}

// A 64-bit profile is version 4 with or without counter sets, so its counter-set block may hold
// just two zero words.
uint32_t version_of(const DBP_Profile& p) {
    if (p.width == 64) return 4;
    return p.sets.empty() ? 2 : 3;
}

uint32_t counter_range_total(const DBP_Profile& p) {
    uint32_t n = 0;
    for (const auto& set : p.sets) n += static_cast<uint32_t>(set->ranges.size());
    return n;
}

uint64_t bucket_record_total(const DBP_Profile& p) {
    if (!p.per_bucket_records) return 0;
    uint64_t n = 0;
    for (const DBP_Range& r : p.ranges) n += r.counts.size();
    return n;
}

// Time per sample: 1 / rate as 32.32.
void range_record(DbpSink& out, const DBP_Profile& p, const DBP_Range& r, uint32_t width, uint32_t bucket,
                  uint32_t offset) {
    // The end written is one past the last byte of the range.
    uint64_t end = r.start + r.length;
    if (p.width == 64) {
        out.u64_low_first(r.start);
        out.u64_low_first(end);
    } else {
        out.u32(static_cast<uint32_t>(r.start));
        out.u32(static_cast<uint32_t>(end));
    }
    out.u32(width);
    out.u32(bucket);
    out.u32(offset);
    uint32_t whole = 0;
    uint32_t fraction = 0;
    // At a rate of 100, one sample gives whole 0 and fraction 42949672, which is 2^32 / 100
    // rounded down.
    DBP_TimeToFixed(&p, 1, &whole, &fraction);
    out.u32(whole);
    out.u32(fraction);
}

// The sink only moves forward, so each offset is worked out before the data it points to is
// written. The sizes added up here must match what the loops below emit: a changed record layout
// needs both changed together.
void write_body(DbpSink& out, DBP_Profile& p, const char* program) {
    const bool wide_counts = DBPGet32BitCounts() != 0;
    const uint32_t count_width = wide_counts ? 4 : 2;
    const uint32_t version = version_of(p);
    // Two addresses and five words: 2 * 4 + 20 = 28 bytes, or 2 * 8 + 20 = 36 with 64-bit
    // addresses.
    const uint32_t record = p.width == 64 ? 36 : 28;
    // One address and a 4-byte count.
    const uint32_t bucket_record = p.width == 64 ? 12 : 8;
    const uint32_t sets = version >= 3 ? static_cast<uint32_t>(p.sets.size()) : 0;
    const uint32_t counter_ranges = version >= 3 ? counter_range_total(p) : 0;
    const uint64_t records = bucket_record_total(p);

    // File offset of the first count. A version 2 file with one range and no address/count records
    // has 56 + 28 + 3 * 255 = 849 bytes before its counts.
    uint64_t first = kHeaderBytes + (version == 4 ? 4 : 0) + uint64_t{record} * p.ranges.size() + 3 * kStringField;
    // The 8 bytes are the two words that open the counter-set block: the number of sets and the
    // number of their ranges.
    if (version >= 3) first += 8 + uint64_t{kSetHeaderBytes} * sets + uint64_t{record} * counter_ranges;
    first += records * bucket_record;

    uint32_t whole = 0;
    uint32_t fraction = 0;
    // The samples that fell in a range, divided by the rate, as whole part and 32-bit fraction.
    DBP_TimeToFixed(&p, p.in_total, &whole, &fraction);
    const uint32_t mtime = file_mtime(program);
    const uint32_t header[14] = {0, 0, 0, static_cast<uint32_t>(p.ranges.size()), 0, static_cast<uint32_t>(records),
                                 0, version, static_cast<uint32_t>(first), mtime, mtime, p.header_flag, whole,
                                 fraction};
    for (uint32_t word : header) out.u32(word);
    if (version == 4) out.u32(64);

    // Runs on through the range records and then the counter range records, in the order in which
    // the count loops at the end write their data. Reordering any of these loops alone would make
    // records point at the wrong counts.
    uint64_t offset = first;
    for (const DBP_Range& r : p.ranges) {
        range_record(out, p, r, count_width, p.buckets.size, static_cast<uint32_t>(offset));
        offset += uint64_t{count_width} * r.counts.size();
    }

    char cwd[4096];
    if (!os_getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    char host[256];
    if (!os_host_name(host, sizeof host)) host[0] = '\0';
    out.field(p.program.c_str(), kStringField);
    out.field(cwd, kStringField);
    out.field(host, kStringField);

    for (const DBP_Range& r : p.ranges) {
        if (!p.per_bucket_records) break;
        const uint64_t step = r.counts.empty() ? 0 : r.length / r.counts.size();
        for (size_t i = 0; i < r.counts.size(); ++i) {
            const uint64_t address = r.start + i * step;
            if (p.width == 64) {
                out.u64_low_first(address);
            } else {
                out.u32(static_cast<uint32_t>(address));
            }
            // A full word whatever the count width, and written before the clipping below, so a
            // count of 70000 appears here as 70000 even with 16-bit counts.
            out.u32(r.counts[i]);
        }
    }

    if (version >= 3) {
        out.u32(sets);
        out.u32(counter_ranges);
        for (const auto& set : p.sets) {
            out.u32(static_cast<uint32_t>(set->ranges.size()));
            out.u32(0);
            out.field(set->name.c_str(), kSetNameBytes);
            for (const DBP_Range& r : set->ranges) {
                // Counter ranges use 4-byte counts regardless of the 16-bit setting, and have the
                // bucket size of their own set.
                range_record(out, p, r, 4, set->buckets.size, static_cast<uint32_t>(offset));
                offset += 4 * uint64_t{r.counts.size()};
            }
        }
    }

    for (DBP_Range& r : p.ranges) {
        for (uint32_t& count : r.counts) {
            if (wide_counts) {
                out.u32(count);
            } else {
                // The count is a reference into the profile, so 70000 becomes 65535 there as well,
                // and a later file with 32-bit counts would still show 65535.
                if (count > 0xffff) count = 0xffff;
                out.u16(static_cast<uint16_t>(count));
            }
        }
    }
    if (version >= 3) {
        for (const auto& set : p.sets) {
            for (const DBP_Range& r : set->ranges) {
                for (uint32_t count : r.counts) out.u32(count);
            }
        }
    }
}

// A new file beside path ("<path>.<pid>-<n>.tmp"), created exclusively;
// its descriptor, or -1. The name is written to temp.
int create_beside(const char* path, std::string* temp) {
    // Kept across calls, so two files written by one process never try the same number until the
    // counter wraps.
    static uint32_t serial = 0;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        *temp = std::string(path) + "." + std::to_string(os_getpid()) + "-" + std::to_string(++serial) + ".tmp";
        // Exclusive creation fails on an existing name instead of opening it, so a leftover
        // temporary file is left alone and the next attempt takes a new number. Other failures,
        // such as a missing folder, use up the attempts in the same way.
        int fd = os_open(temp->c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL | OS_O_BINARY, 0666);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace

// Any folder in name is dropped: the file goes to the kept run directory when one is set,
// otherwise the bare name is relative to the current directory. The caller frees the result.
char* dbp_file_path(const char* name) {
    if (!name || !*name) return nullptr;
    const char* base = gen_basename(name);
    if (!base || !*base) return nullptr;
    if (tcs_kept_run_directory && *tcs_kept_run_directory) return gen_path_join(tcs_kept_run_directory, base);
    return gen_strdup(base);
}

// The temporary file lies in the target's folder, so the final rename stays within one directory.
int dbp_write_profile(DBP_Profile& profile, const char* path) {
    std::string temp;
    int fd = create_beside(path, &temp);
    if (fd < 0) {
        std::fprintf(stderr, "Unable to open %s for writing\n", path);
        return 0;
    }
    // The sink contains its 64 KiB buffer, so it is made on the heap rather than on the stack.
    auto sink = std::make_unique<DbpSink>(fd);
    write_body(*sink, profile, profile.program.c_str());
    bool ok = sink->flush();
    // The close stands first in the expression so that the descriptor is closed even after a
    // failed write; a failing close also counts, as it can report a delayed write error.
    ok = os_close(fd) == 0 && ok;
    ok = ok && os_rename(temp.c_str(), path) == 0;
    if (!ok) {
        // Reached after a failed write, close or rename; in each case the temporary file is still
        // there under its own name.
        os_unlink(temp.c_str());
        std::fprintf(stderr, "Unable to write .dbp file\n");
    }
    return ok ? 1 : 0;
}
