// Per-process profiles: ranges, sampling, counter sets, hooks, the file
// and the WriteProfileBuffers request.
#include "dbserv/profile/dbp_profile.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "dbserv/profile/dbp_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"

namespace {

// 67108864 counts, which at 4 bytes each is 256 MiB for one table of ranges.
constexpr uint64_t kDefaultMaxCounts = uint64_t{1} << 26;

// Affects only the width of range counts in the file; in memory they are 32 bits wide either way.
int g_32bit_counts = 1;
uint64_t g_max_counts = kDefaultMaxCounts;
DBP_ProfileHooks g_hooks{};
// Installed by the first DBP_NewProfile for the rest of the run.
int (*g_request_handler)(uint32_t pid, uint32_t flags) = nullptr;
// The live profile made for each pid, so that a request naming a pid finds
// it; the process record owns the profile.
std::map<uint32_t, DBP_Profile*>& live_profiles() {
    static std::map<uint32_t, DBP_Profile*> table;
    return table;
}

// Adds weight to a count; false when the sum, as a signed 32-bit number,
// would overflow.
bool add_weight(uint32_t* count, int32_t weight) {
    // The sum is formed unsigned, where wrapping is defined, and then read as signed. With a count
    // of 0x7fffffff and weight 1 it turns negative, is less than the weight, and the count stays
    // as it was. The test relies on a weight that is not negative, which the sampling functions
    // check first.
    const auto sum = static_cast<int32_t>(*count + static_cast<uint32_t>(weight));
    if (sum < weight) return false;
    *count = static_cast<uint32_t>(sum);
    return true;
}

// A weight that its bucket can't take without overflow goes to out_total, just like a pc outside
// the ranges, so each sample is added to exactly one of the two totals.
void sample(DBP_Profile* p, uint64_t pc, int32_t weight) {
    uint64_t bucket = 0;
    DBP_Range* r = dbp_find_bucket(p->ranges, p->buckets, pc, &bucket);
    if (r && add_weight(&r->counts[bucket], weight)) {
        p->in_total += static_cast<uint32_t>(weight);
    } else {
        p->out_total += static_cast<uint32_t>(weight);
    }
}

// The range goes into the set's own table with the set's own bucket size, so the limit on counts
// applies to each set separately.
void add_counter_range(DBP_Profile* p, DBP_CounterSet* set, uint64_t start, uint32_t length) {
    if (!p || !set || length == 0) return;
    dbp_add_range(set->ranges, set->buckets, start, length);
}

void add_address_count(DBP_CounterSet* set, uint64_t address, uint32_t weight) {
    if (!set) return;
    uint64_t bucket = 0;
    DBP_Range* r = dbp_find_bucket(set->ranges, set->buckets, address, &bucket);
    if (!r) return;
    uint32_t& count = r->counts[bucket];
    // Unsigned wrap test: 0xfffffff0 plus 0x20 would give 0x10, so the count keeps 0xfffffff0 and
    // the weight is dropped. Unlike samples, these counts may use all 32 bits.
    if (count + weight >= count) count += weight;
}

}  // namespace

// Size 0 becomes 1, which keeps the divisions in index() and count() valid. Only 1, 2 and 4 get a
// shift; any other size, 8 included, is divided.
void DBP_Buckets::set(uint32_t bytes) {
    size = bytes == 0 ? 1 : bytes;
    shift = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : -1;
}

bool dbp_add_range(std::vector<DBP_Range>& table, const DBP_Buckets& buckets, uint64_t start, uint32_t length) {
    // Rounded up, so 10 bytes in 4-byte buckets need 3 counts, the last one covering 2 bytes.
    const uint64_t n = buckets.count(length);
    uint64_t held = 0;
    for (const DBP_Range& r : table) held += r.counts.size();
    // DBP_SetMaxCounts may have lowered the limit below what the table already holds; a plain
    // subtraction would then wrap to a huge allowance.
    const uint64_t left = held < g_max_counts ? g_max_counts - held : 0;
    if (n > left) {
        std::fprintf(stderr,
                     "Profile range at 0x%08" PRIx64 " of 0x%x bytes needs %" PRIu64 " counts, more than the %" PRIu64
                     " a profile has left; range skipped\n",
                     start, length, n, left);
        return false;
    }
    DBP_Range r;
    r.start = start;
    r.length = length;
    r.counts.assign(static_cast<size_t>(n), 0);
    table.push_back(std::move(r));
    return true;
}

// Ranges are searched in the order they were added, so where two overlap the earlier one gets the
// count. A hit yields an index inside counts, because dbp_add_range rounded their number up.
DBP_Range* dbp_find_bucket(std::vector<DBP_Range>& ranges, const DBP_Buckets& buckets, uint64_t address,
                           uint64_t* bucket) {
    for (DBP_Range& r : ranges) {
        // Wraps when the address lies below the start, which is why the start is tested as well.
        // Comparing the offset with the length avoids computing start + length, which could
        // overflow at the top of the address space.
        const uint64_t offset = address - r.start;
        if (address >= r.start && offset < r.length) {
            *bucket = buckets.index(offset);
            return &r;
        }
    }
    return nullptr;
}

void DBP_SetMaxCounts(uint64_t counts) { g_max_counts = counts; }
uint64_t DBP_MaxCounts() { return g_max_counts; }

void DBPSet32BitCounts(int on) { g_32bit_counts = on ? 1 : 0; }
int DBPGet32BitCounts() { return g_32bit_counts; }

// The old profile is freed first, so its pointer is dead after this call. The new one has rate 0
// and takes no samples until DBP_SetSampleRate gives it a rate.
DBP_Profile* DBP_NewProfile(uint32_t pid, DBP_Profile* old, const char* program_file, uint32_t bucket_size,
                            uint32_t flag) {
    DBP_FreeProfile(pid, old);
    auto* p = new DBP_Profile;
    p->program = program_file ? program_file : "";
    p->buckets.set(bucket_size);
    p->header_flag = flag;
    live_profiles()[pid] = p;
    // From here on DBPWriteProfileBuffers looks profiles up by pid and no longer reaches the
    // process-independent tables, even after the last profile is freed; only DBP_Reset undoes
    // this.
    g_request_handler = DBP_RequestForPid;
    return p;
}

// Returns null in every case, so a caller can assign the result to its own pointer.
DBP_Profile* DBP_FreeProfile(uint32_t pid, DBP_Profile* profile) {
    if (!profile) return nullptr;
    auto& live = live_profiles();
    for (auto it = live.begin(); it != live.end(); ++it) {
        // Matched by pointer rather than pid: if a newer profile has taken over the pid, its entry
        // stays.
        if (it->second == profile) {
            live.erase(it);
            break;
        }
    }
    delete profile;
    // Called after the deletion, so the hook gets the pid alone.
    if (g_hooks.profile_freed) g_hooks.profile_freed(pid);
    return nullptr;
}

void DBP_SetSampleRate(DBP_Profile* profile, uint32_t rate) {
    if (profile) profile->rate = rate;
}

uint32_t DBP_GetSampleRate(const DBP_Profile* profile) { return profile ? profile->rate : 0; }

// A live profile always has the table of its width: a 32-bit one the
// 32-bit table, a 64-bit one the 64-bit table.
bool DBP_HasRanges(const DBP_Profile* profile) { return profile != nullptr; }

// Rate 0 means switched off: samples are ignored and DBP_Request answers 0.
bool DBP_IsActive(const DBP_Profile* profile) { return DBP_HasRanges(profile) && profile->rate != 0; }

uint32_t DBP_AddressWidth(const DBP_Profile* profile) { return profile ? profile->width : 32; }

const char* DBP_ProgramFile(const DBP_Profile* profile) { return profile ? profile->program.c_str() : nullptr; }

// Ignored once the profile has turned 64-bit. The hook hears only of ranges that were really
// added, not of those refused for the count limit.
void DBP_AddRange(uint32_t pid, DBP_Profile* profile, uint32_t start, uint32_t length) {
    if (!profile || length == 0 || profile->width != 32) return;
    if (!dbp_add_range(profile->ranges, profile->buckets, start, length)) return;
    if (g_hooks.range_added32) g_hooks.range_added32(pid, start, length);
}

void DBP_AddRange64(uint32_t pid, DBP_Profile* profile, uint64_t start, uint32_t length) {
    if (!profile) return;
    // The first call turns a 32-bit profile into a 64-bit one and drops its ranges with their
    // counts. This comes before the length test, so a call with length 0 makes the switch without
    // adding a range. The totals and counter sets stay.
    if (profile->width != 64) {
        profile->ranges.clear();
        profile->width = 64;
    }
    if (length == 0) return;
    if (!dbp_add_range(profile->ranges, profile->buckets, start, length)) return;
    if (g_hooks.range_added64) g_hooks.range_added64(pid, start, length);
}

void DBP_AddCodeRange(uint32_t pid, DBP_Profile* profile, uint64_t start, uint64_t size, bool is64) {
    if (!profile || size == 0) return;
    // Lengths are stored in 32 bits; without this test a size of 0x100000010 would be cut to 0x10
    // by the casts below.
    if (size > UINT32_MAX) {
        std::fprintf(stderr,
                     "Profile code range at 0x%08" PRIx64 " of 0x%" PRIx64
                     " bytes is too large for a profile; range skipped\n",
                     start, size);
        return;
    }
    if (is64) {
        DBP_AddRange64(pid, profile, start, static_cast<uint32_t>(size));
    } else {
        DBP_AddRange(pid, profile, static_cast<uint32_t>(start), static_cast<uint32_t>(size));
    }
}

void DBP_SampleOnePC(DBP_Profile* profile, uint32_t pc, int32_t weight) {
    if (!DBP_IsActive(profile)) return;
    // add_weight's overflow test holds only for weights from 0 up.
    if (weight < 0) {
        std::fprintf(stderr, "DBP_SampleOnePC(0x%08lx, %d): negative weight\n", static_cast<unsigned long>(pc),
                     weight);
        return;
    }
    sample(profile, pc, weight);
}

void DBP_SampleOnePC64(DBP_Profile* profile, uint64_t pc, int32_t weight) {
    if (!DBP_IsActive(profile)) return;
    // A 32-bit profile is sampled with the low 32 bits of the pc.
    if (profile->width != 64) {
        DBP_SampleOnePC(profile, static_cast<uint32_t>(pc), weight);
        return;
    }
    if (weight < 0) {
        std::fprintf(stderr, "DBP_SampleOnePC(0x%08" PRIx64 ", %d): negative weight\n", pc, weight);
        return;
    }
    sample(profile, pc, weight);
}

void DBP_SamplePCs(DBP_Profile* profile, const uint32_t* pcs, uint32_t n) {
    if (!pcs) return;
    for (uint32_t i = 0; i < n; ++i) DBP_SampleOnePC(profile, pcs[i], 1);
}

void DBP_SamplePCs64(DBP_Profile* profile, const uint64_t* pcs, uint32_t n) {
    if (!pcs) return;
    for (uint32_t i = 0; i < n; ++i) DBP_SampleOnePC64(profile, pcs[i], 1);
}

// Zeroes counts and totals but keeps the ranges, counter sets and rate, so sampling can go on at
// once.
void DBP_ClearBuffers(DBP_Profile* profile) {
    if (!profile) return;
    for (DBP_Range& r : profile->ranges) r.counts.assign(r.counts.size(), 0);
    for (auto& set : profile->sets) {
        for (DBP_Range& r : set->ranges) r.counts.assign(r.counts.size(), 0);
    }
    profile->in_total = 0;
    profile->out_total = 0;
}

int DBP_WriteFile(uint32_t pid, DBP_Profile* profile, const char* name) {
    if (!DBP_HasRanges(profile)) return 0;
    GenOwned path;
    if (name && *name) {
        path.reset(dbp_file_path(name));
    } else {
        // Without a name the file is called after the program, with the extension dbp. The inner
        // owner lives until the end of the whole statement, so its string is still valid while
        // dbp_file_path reads it.
        path.reset(dbp_file_path(GenOwned(gen_basename_change_extension(profile->program.c_str(), "dbp")).get()));
    }
    // Runs before the path is tested, so the hook must accept a null path. Changes it makes to the
    // profile go into the file.
    if (g_hooks.before_write) g_hooks.before_write(pid, profile, path.get());
    if (!path) {
        std::fprintf(stderr, "Unable to open %s for writing\n", "(no file name)");
        return 0;
    }
    return dbp_write_profile(*profile, path.get());
}

// Bit 2 writes and bit 1 clears. Writing has to come first, or a request with both bits (3) would
// save zeroed counts. The answer is 1 for an active profile even when the file could not be
// written.
int DBP_Request(uint32_t pid, DBP_Profile* profile, uint32_t flags) {
    if (!DBP_IsActive(profile)) return 0;
    if (flags & 2) DBP_WriteFile(pid, profile, nullptr);
    if (flags & 1) DBP_ClearBuffers(profile);
    return 1;
}

int DBP_RequestForPid(uint32_t pid, uint32_t flags) {
    auto& live = live_profiles();
    auto it = live.find(pid);
    return it == live.end() ? 0 : DBP_Request(pid, it->second, flags);
}

// Only the low byte of flags counts. Without an installed handler the process-independent tables
// serve the request and the pid is not used.
int DBPWriteProfileBuffers(uint32_t pid, uint32_t flags) {
    flags &= 0xff;
    if (g_request_handler) return g_request_handler(pid, flags);
    const DBP_Profile* tables = DBPTables();
    if (!tables || tables->rate == 0) return 0;
    if (flags & 2) DBPWriteFile();
    if (flags & 1) DBPClearBuffers();
    return 1;
}

uint32_t DBP_InRangeTotal(const DBP_Profile* profile) { return profile ? profile->in_total : 0; }
uint32_t DBP_OutOfRangeTotal(const DBP_Profile* profile) { return profile ? profile->out_total : 0; }
uint32_t DBP_RangeCount(const DBP_Profile* profile) {
    return profile ? static_cast<uint32_t>(profile->ranges.size()) : 0;
}

// The result points into the profile's own counts and dies with the range, when the profile is
// freed or turned 64-bit. The outputs are optional and stay untouched when the index is out of
// range.
const uint32_t* DBP_RangeCounts(const DBP_Profile* profile, uint32_t index, uint32_t* count, uint64_t* start,
                                uint32_t* length) {
    if (!profile || index >= profile->ranges.size()) return nullptr;
    const DBP_Range& r = profile->ranges[index];
    if (count) *count = static_cast<uint32_t>(r.counts.size());
    if (start) *start = r.start;
    if (length) *length = r.length;
    return r.counts.data();
}

// count / rate as whole part and 32-bit fraction: 250 at a rate of 100 gives 2 and 0x80000000,
// that is 2.5. The remainder is below the rate, so the fraction fits 32 bits. With rate 0 the
// count itself is the whole part.
void DBP_TimeToFixed(const DBP_Profile* profile, uint32_t count, uint32_t* whole, uint32_t* fraction) {
    const uint32_t rate = profile ? profile->rate : 0;
    if (rate == 0) {
        *whole = count;
        *fraction = 0;
        return;
    }
    *whole = count / rate;
    *fraction = static_cast<uint32_t>((uint64_t{count % rate} << 32) / rate);
}

DBP_CounterSet* DBP_AddCounterSet(DBP_Profile* profile, uint32_t key, const char* display_name,
                                  uint32_t bucket_size) {
    if (!profile) return nullptr;
    auto set = std::make_unique<DBP_CounterSet>();
    set->key = key;
    set->name = display_name ? display_name : "";
    set->buckets.set(bucket_size);
    set->width = profile->width;
    profile->sets.push_back(std::move(set));
    // The profile owns the set through a pointer, so the address returned stays valid while
    // further sets are added.
    return profile->sets.back().get();
}

// DBP_AddCounterSet accepts a key twice; the set added first is the one found.
DBP_CounterSet* DBP_FindCounterSet(DBP_Profile* profile, uint32_t key) {
    if (!profile) return nullptr;
    for (auto& set : profile->sets) {
        if (set->key == key) return set.get();
    }
    return nullptr;
}

void DBP_AddCounterRange(DBP_Profile* profile, DBP_CounterSet* set, uint32_t start, uint32_t length) {
    add_counter_range(profile, set, start, length);
}

void DBP_AddCounterRange64(DBP_Profile* profile, DBP_CounterSet* set, uint64_t start, uint32_t length) {
    add_counter_range(profile, set, start, length);
}

// Counts outside the set's ranges are dropped without a trace; counter sets have no out-of-range
// total.
void DBP_AddAddressCount(DBP_Profile* profile, DBP_CounterSet* set, uint32_t address, uint32_t weight) {
    if (profile) add_address_count(set, address, weight);
}

void DBP_AddAddressCount64(DBP_Profile* profile, DBP_CounterSet* set, uint64_t address, uint32_t weight) {
    if (profile) add_address_count(set, address, weight);
}

// Shares before_write and profile_freed with DBP_SetProfileHooks64: the later of the two calls
// decides both, while each keeps its own range_added. Null switches a hook off.
void DBP_SetProfileHooks32(void (*range_added)(uint32_t, uint32_t, uint32_t),
                           void (*before_write)(uint32_t, DBP_Profile*, const char*),
                           void (*profile_freed)(uint32_t)) {
    g_hooks.range_added32 = range_added;
    g_hooks.before_write = before_write;
    g_hooks.profile_freed = profile_freed;
}

void DBP_SetProfileHooks64(void (*range_added)(uint32_t, uint64_t, uint32_t),
                           void (*before_write)(uint32_t, DBP_Profile*, const char*),
                           void (*profile_freed)(uint32_t)) {
    g_hooks.range_added64 = range_added;
    g_hooks.before_write = before_write;
    g_hooks.profile_freed = profile_freed;
}

void DBP_Reset() {
    // Forgets the profiles without deleting them, since their process records own them. A later
    // DBP_FreeProfile still deletes its profile though it finds no entry here.
    live_profiles().clear();
    DBPFreeTables();
    g_hooks = DBP_ProfileHooks{};
    g_request_handler = nullptr;
    g_32bit_counts = 1;
    g_max_counts = kDefaultMaxCounts;
}
