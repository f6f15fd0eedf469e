// PC-sampling profiles: per process, how often the program counter was
// seen in each small bucket of the program's code ranges, and the ".dbp"
// file of those counts that the front end reads.
//
// A process's profile (DBP_Profile) is owned by its process record's
// profile pointer: DBP_NewProfile makes one, DBP_FreeProfile releases it.
// Samples come from the target's profiling system call (arrays of pcs) and
// from stops at a hardware break (one pc). The file is written when the
// program ends or on the front end's WriteProfileBuffers request.
//
// A second, process-independent set of tables (DBPInit and the other
// DBP-prefixed functions without the underscore) writes the same file
// format; nothing in the server sets it up, but WriteProfileBuffers acts on
// it while no per-process profile was ever made.
//
// Profile operations on a null or inactive profile do nothing and answer
// 0. Problems with code ranges and with the file are reported on the
// standard error stream; the profile stays as it was. Main thread only.
#pragma once

#include <cstdint>

struct DBP_Profile;
struct DBP_CounterSet;

// ---- Count width of every .dbp file: 1 32-bit counts, 0 16-bit counts
// saturated at 0xffff. 32-bit at start.
void DBPSet32BitCounts(int on);
int DBPGet32BitCounts();

// ---- The most counts the ranges of one profile may hold together; a
// range that would need more is skipped with a message. 1 << 26 (256 MiB
// of counts) at start: more is no code of a real program, and allocating
// it could exhaust the host's memory. DBP_Reset restores it.
void DBP_SetMaxCounts(uint64_t counts);
uint64_t DBP_MaxCounts();

// ---- Per-process profiles.

// Frees old (DBP_FreeProfile) and answers a new empty 32-bit profile with
// rate 0 for the program file (copied); bucket_size is the CPU family's
// bytes per bucket; flag goes into the file header (1 little-endian
// target, 0 big-endian). Makes DBP_RequestForPid the WriteProfileBuffers
// handler.
DBP_Profile* DBP_NewProfile(uint32_t pid, DBP_Profile* old, const char* program_file, uint32_t bucket_size,
                            uint32_t flag);
// Frees the profile (null is accepted), tells the profile-freed hook the
// pid; answers null.
DBP_Profile* DBP_FreeProfile(uint32_t pid, DBP_Profile* profile);

// Samples per second; 0 stops sampling.
void DBP_SetSampleRate(DBP_Profile* profile, uint32_t rate);
uint32_t DBP_GetSampleRate(const DBP_Profile* profile);
// The profile exists and has a range table for its address width (a new
// profile has an empty one).
bool DBP_HasRanges(const DBP_Profile* profile);
// DBP_HasRanges and a nonzero rate.
bool DBP_IsActive(const DBP_Profile* profile);
// 32 or 64: the size of the pcs the target hands over.
uint32_t DBP_AddressWidth(const DBP_Profile* profile);
// The program file the profile was made for; null without a profile.
const char* DBP_ProgramFile(const DBP_Profile* profile);

// Adds [start, start + length) with zeroed counts, then tells the
// range-added hook. Length 0 adds nothing; a range whose count array would
// be unreasonably large is skipped with a message. DBP_AddRange64 first
// switches a 32-bit profile to 64 bits, dropping its 32-bit ranges; after
// that the profile has no 32-bit table and DBP_AddRange adds nothing.
void DBP_AddRange(uint32_t pid, DBP_Profile* profile, uint32_t start, uint32_t length);
void DBP_AddRange64(uint32_t pid, DBP_Profile* profile, uint64_t start, uint32_t length);
// A code range of a program file: DBP_AddRange64 (is64) or DBP_AddRange; a
// size beyond 32 bits is skipped with a message.
void DBP_AddCodeRange(uint32_t pid, DBP_Profile* profile, uint64_t start, uint64_t size, bool is64);

// Counts pc with the weight in the first range that holds it (a count that
// would overflow stays and the weight goes to the out-of-range total); a
// pc outside every range goes to the out-of-range total. Nothing unless
// the profile is active. The array forms count every pc with weight 1.
void DBP_SampleOnePC(DBP_Profile* profile, uint32_t pc, int32_t weight);
void DBP_SampleOnePC64(DBP_Profile* profile, uint64_t pc, int32_t weight);
void DBP_SamplePCs(DBP_Profile* profile, const uint32_t* pcs, uint32_t n);
void DBP_SamplePCs64(DBP_Profile* profile, const uint64_t* pcs, uint32_t n);

// Zeroes every count, the counter sets' counts and both totals.
void DBP_ClearBuffers(DBP_Profile* profile);

// Writes the .dbp file: name, or null for the program file's name with the
// extension "dbp"; either way its base name, placed in the run directory of
// the last program load when it named one (else the current directory).
// The file is written whole under a temporary name beside it and then
// renamed, so a failed write leaves no partial file. 1 when written.
int DBP_WriteFile(uint32_t pid, DBP_Profile* profile, const char* name);

// 0 unless the profile is active; flag 2 writes the file (default name),
// then flag 1 clears the counts; answers 1.
int DBP_Request(uint32_t pid, DBP_Profile* profile, uint32_t flags);
// DBP_Request on the live profile made for that pid; 0 when there is none.
int DBP_RequestForPid(uint32_t pid, uint32_t flags);

// The front end's WriteProfileBuffers request (flags: 2 write, 1 clear):
// to the per-process handler once a profile was made, else to the
// process-independent tables while they exist with a nonzero rate;
// 0 when neither acts.
int DBPWriteProfileBuffers(uint32_t pid, uint32_t flags);

// In-range and out-of-range sample totals.
uint32_t DBP_InRangeTotal(const DBP_Profile* profile);
uint32_t DBP_OutOfRangeTotal(const DBP_Profile* profile);
// The range count and one range's counts (null past the end), for callers
// that show or check a profile.
uint32_t DBP_RangeCount(const DBP_Profile* profile);
const uint32_t* DBP_RangeCounts(const DBP_Profile* profile, uint32_t index, uint32_t* count,
                                uint64_t* start, uint32_t* length);

// Seconds for count samples at the profile's rate (the count itself at
// rate 0) as a 32.32 fixed-point pair, both parts truncated.
void DBP_TimeToFixed(const DBP_Profile* profile, uint32_t count, uint32_t* whole, uint32_t* fraction);

// ---- Counter sets: per-address counts with their own buckets.
DBP_CounterSet* DBP_AddCounterSet(DBP_Profile* profile, uint32_t key, const char* display_name,
                                  uint32_t bucket_size);
DBP_CounterSet* DBP_FindCounterSet(DBP_Profile* profile, uint32_t key);
void DBP_AddCounterRange(DBP_Profile* profile, DBP_CounterSet* set, uint32_t start, uint32_t length);
void DBP_AddCounterRange64(DBP_Profile* profile, DBP_CounterSet* set, uint64_t start, uint32_t length);
// Adds the weight to the set's count that holds the address (first
// containing range); no change when the sum would overflow.
void DBP_AddAddressCount(DBP_Profile* profile, DBP_CounterSet* set, uint32_t address, uint32_t weight);
void DBP_AddAddressCount64(DBP_Profile* profile, DBP_CounterSet* set, uint64_t address, uint32_t weight);

// ---- Hooks; none is installed by the server itself.
struct DBP_ProfileHooks {
    void (*range_added32)(uint32_t pid, uint32_t start, uint32_t length);
    void (*range_added64)(uint32_t pid, uint64_t start, uint32_t length);
    void (*before_write)(uint32_t pid, DBP_Profile* profile, const char* file_name);
    void (*profile_freed)(uint32_t pid);
};
// Both set every hook (null removes one); the 32-bit form takes the 32-bit
// range hook, the 64-bit form the 64-bit one.
void DBP_SetProfileHooks32(void (*range_added)(uint32_t, uint32_t, uint32_t),
                           void (*before_write)(uint32_t, DBP_Profile*, const char*),
                           void (*profile_freed)(uint32_t));
void DBP_SetProfileHooks64(void (*range_added)(uint32_t, uint64_t, uint32_t),
                           void (*before_write)(uint32_t, DBP_Profile*, const char*),
                           void (*profile_freed)(uint32_t));

// ---- Process-independent tables.

// Frees the tables and starts new ones for the file: a negative
// bytes_per_bucket is taken as its absolute value with header flag 1; 0
// counts as 1; 1, 2, 4 and 8 are accepted, anything else is refused with a
// message. A null file name only sets the rate. per_bucket_records adds an
// address/count record per bucket to the file.
void DBPInit(const char* file_name, int32_t bytes_per_bucket, uint32_t rate, int per_bucket_records);
void DBPUse64BitRanges();
bool DBPHasTables();
void DBPFreeTables();
void DBPSetHeaderFlag(uint32_t flag);
void DBPAddRange(uint64_t start, uint32_t length);
// A sample that would overflow its count is dropped; no out-of-range total
// is kept.
void DBPSampleOnePC(uint64_t pc, int32_t weight);
void DBPSamplePCs(const uint32_t* pcs, uint32_t n);
void DBPSamplePCs64(const uint64_t* pcs, uint32_t n);
void DBPClearBuffers();
// 1 when written.
int DBPWriteFile();
// The tables as a profile, for callers that check them; null without.
const DBP_Profile* DBPTables();

// Puts every state of this module back to its start (for tests): frees the
// live profiles' index, the tables and the hooks, 32-bit counts, no
// handler installed. Profiles owned by process records are not freed.
void DBP_Reset();
