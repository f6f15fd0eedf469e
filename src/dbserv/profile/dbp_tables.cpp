// The process-independent profile tables: one set for the whole server,
// set up by DBPInit, written by DBPWriteFile in the same format as a
// process's profile (version 2, or 4 with 64-bit ranges), optionally with
// an address/count record per bucket.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "dbserv/profile/dbp_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"

namespace {

// Null until DBPInit accepts a bucket size and again after DBPFreeTables, so it has to be tested
// before use.
std::unique_ptr<DBP_Profile> g_tables;
std::string g_file_name;

}  // namespace

void DBPInit(const char* file_name, int32_t bytes_per_bucket, uint32_t rate, int per_bucket_records) {
    if (!file_name) {
        if (g_tables) g_tables->rate = rate;
        return;
    }
    // The old tables go before the bucket size is checked, so a refused size leaves no tables at
    // all.
    DBPFreeTables();
    uint32_t flag = 0;
    // Widened to 64 bits before the negation, since -2147483648 has no positive counterpart in 32
    // bits. A value of -4 gives 4 bytes per bucket and flag 1.
    int64_t bytes = bytes_per_bucket;
    if (bytes < 0) {
        bytes = -bytes;
        flag = 1;
    }
    if (bytes == 0) bytes = 1;
    if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) {
        std::fprintf(stderr, "DBPInit: unexpected bytes per bucket: %d\n", bytes_per_bucket);
        return;
    }
    g_tables = std::make_unique<DBP_Profile>();
    g_tables->buckets.set(static_cast<uint32_t>(bytes));
    g_tables->header_flag = flag;
    g_tables->rate = rate;
    g_tables->per_bucket_records = per_bucket_records != 0;
    g_tables->program = file_name;
    g_file_name = file_name;
}

void DBPUse64BitRanges() {
    if (!g_tables || g_tables->width == 64) return;
    // Ranges added so far are dropped with their counts, so this call belongs before the first
    // DBPAddRange. A repeated call returns above and keeps them.
    g_tables->ranges.clear();
    g_tables->width = 64;
}

bool DBPHasTables() { return g_tables != nullptr; }

void DBPFreeTables() {
    g_tables.reset();
    g_file_name.clear();
}

void DBPSetHeaderFlag(uint32_t flag) {
    if (g_tables) g_tables->header_flag = flag;
}

void DBPAddRange(uint64_t start, uint32_t length) {
    if (!g_tables || length == 0) return;
    // The end is exclusive: start 0xfffffff0 with length 0x10 sums to 0x100000000 and passes,
    // while length 0x11 is skipped.
    if (g_tables->width == 32 && start + length > 0x100000000ull) {
        std::fprintf(stderr, "Profile range at 0x%08" PRIx64 " of 0x%x bytes does not fit in 32 bits; range skipped\n",
                     start, length);
        return;
    }
    dbp_add_range(g_tables->ranges, g_tables->buckets, start, length);
}

void DBPSampleOnePC(uint64_t pc, int32_t weight) {
    if (!g_tables || g_tables->rate == 0) return;
    if (weight < 0) {
        std::fprintf(stderr, "DBPSampleOnePC(0x%08" PRIx64 ", %d): negative weight\n", pc, weight);
        return;
    }
    uint64_t bucket = 0;
    DBP_Range* r = dbp_find_bucket(g_tables->ranges, g_tables->buckets, pc, &bucket);
    if (!r) return;
    uint32_t& count = r->counts[bucket];
    // Read as signed, the sum caps a count at 0x7fffffff: one more gives the most negative number,
    // which is below the weight, so the sample is dropped before the count or the total changes.
    const auto sum = static_cast<int32_t>(count + static_cast<uint32_t>(weight));
    if (sum < weight) return;
    count = static_cast<uint32_t>(sum);
    g_tables->in_total += static_cast<uint32_t>(weight);
}

void DBPSamplePCs(const uint32_t* pcs, uint32_t n) {
    if (!pcs) return;
    for (uint32_t i = 0; i < n; ++i) DBPSampleOnePC(pcs[i], 1);
}

void DBPSamplePCs64(const uint64_t* pcs, uint32_t n) {
    if (!pcs) return;
    for (uint32_t i = 0; i < n; ++i) DBPSampleOnePC(pcs[i], 1);
}

void DBPClearBuffers() { DBP_ClearBuffers(g_tables.get()); }

int DBPWriteFile() {
    if (!g_tables) return 0;
    // The inner GenOwned lives to the end of this statement, so the changed name is still valid
    // while dbp_file_path reads it.
    GenOwned path(dbp_file_path(GenOwned(gen_basename_change_extension(g_file_name.c_str(), "dbp")).get()));
    if (!path) return 0;
    return dbp_write_profile(*g_tables, path.get());
}

const DBP_Profile* DBPTables() { return g_tables.get(); }
