// The records behind DBP_Profile and the .dbp writer that both kinds of
// profile share. Only the profile module includes this. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/profile/dbp_profile.h"


struct DBP_Range {
    uint64_t start = 0;
    uint32_t length = 0;  // bytes
    std::vector<uint32_t> counts;
};

struct DBP_Buckets {
    uint32_t size = 1;  // bytes per bucket, never 0
    int shift = 0;      // log2 of size, -1: divide

    void set(uint32_t bytes);
    uint64_t index(uint64_t offset) const { return shift >= 0 ? offset >> shift : offset / size; }
    // ceil(length / size)
    uint64_t count(uint32_t length) const { return (uint64_t{length} + size - 1) / size; }
};

struct DBP_CounterSet {
    uint32_t key = 0;
    std::string name;
    DBP_Buckets buckets;
    uint32_t width = 32;  // address width when created
    std::vector<DBP_Range> ranges;
};

struct DBP_Profile {
    uint32_t in_total = 0;
    uint32_t out_total = 0;
    uint32_t rate = 0;
    uint32_t width = 32;
    std::vector<DBP_Range> ranges;
    std::vector<std::unique_ptr<DBP_CounterSet>> sets;
    std::string program;
    DBP_Buckets buckets;
    uint32_t header_flag = 0;
    // Process-independent tables: address/count records per bucket.
    bool per_bucket_records = false;
};

// Appends a range of zeroed counts for the buckets to the table; false
// (with a message on the standard error stream) when the table would then
// hold more than DBP_MaxCounts.
bool dbp_add_range(std::vector<DBP_Range>& table, const DBP_Buckets& buckets, uint64_t start, uint32_t length);
// The first range that holds the address, or null; *bucket its index.
DBP_Range* dbp_find_bucket(std::vector<DBP_Range>& ranges, const DBP_Buckets& buckets, uint64_t address,
                           uint64_t* bucket);

// The path a .dbp file for name goes to (see DBP_WriteFile); gen_ string,
// null when there is no name.
char* dbp_file_path(const char* name);
// Writes the file of the profile (version 2, 3 or 4 by its width and
// counter sets); with 16-bit counts the range counts are first clipped to
// 0xffff in memory. 1 when the file was written and renamed into place.
int dbp_write_profile(DBP_Profile& profile, const char* path);
