// The processor mapping database: for each of eight target architectures
// a table of processors by processor number, with short and long names,
// a core number for cores, and a fallback core for every processor, so
// that a processor some consumer does not know can be replaced by the
// nearest core it knows.
//
// An architecture's table starts from the built-in rows on its first
// query and is extended, once, by the definitions in the "cpus_*.txt"
// files of <target directory>/<architecture>/cpumapping when a lookup
// misses. Lines that are no definition are skipped; a definition that
// conflicts with another, or a table left inconsistent by the files, ends
// the program (gen_fatal, exit code 1) with the reason.
//
// Records and the names they hold belong to the database and live until
// the process ends (or cpumap_reset). Process-wide tables without a lock:
// main thread only.
#pragma once

#include <cstdint>

enum CpuArch : int {
    CPU_ARCH_PPC = 0,
    CPU_ARCH_ARM = 1,
    CPU_ARCH_ARM64 = 2,
    CPU_ARCH_COLDFIRE = 3,
    CPU_ARCH_MIPS = 4,
    CPU_ARCH_86 = 5,
    CPU_ARCH_V800 = 6,
    CPU_ARCH_RISCV = 7,
    CPU_ARCH_COUNT = 8,
};

struct CpuRecord {
    int32_t proc_num;  // -1: an empty slot
    char* shortname;   // letters, digits and '_'
    char* longname;
    int32_t core_num;   // 0: not a core
    int32_t next_core;  // the fallback core's number; 0: none
    uint8_t is_core;
    uint8_t builtin;  // 1 for built-in rows, 0 for file definitions
};

// One definition line of a processor file, parsed; the names are new
// strings owned by the definition.
struct CpuDefinition {
    int32_t proc_num;
    char* shortname;
    char* longname;
    int32_t core_num;
    int32_t next_core;
    uint8_t is_core;
};

// The architecture's name, also its directory name ("ppc", "arm", ...);
// fatal for a number outside the table.
const char* cpumap_arch_name(int arch);

// The record for exactly one key: proc_num (-1: none), core_num (0:
// none) or name (NULL: none). NULL for no key or a negative one; more than
// one key is an internal error.
const CpuRecord* cpumap_lookup(int arch, int proc_num, int core_num, const char* name);
const CpuRecord* cpumap_by_proc(int arch, int proc_num);
const CpuRecord* cpumap_by_core(int arch, int core_num);
// The first record in processor-number order whose short name equals
// name without regard to ASCII case.
const CpuRecord* cpumap_by_name(int arch, const char* name);
// The next present record after proc_num (-1: from the start).
const CpuRecord* cpumap_next(int arch, int proc_num);
int cpumap_exists(int arch, int proc_num);
const char* cpumap_shortname(int arch, int proc_num);
const char* cpumap_longname(int arch, int proc_num);
// The processor number of the record's fallback core, or -1.
int cpumap_fallback_proc(int arch, int proc_num);
// The first built-in record along record -> fallback core -> its
// fallback core ...: its processor number, or -1.
int cpumap_builtin_proc_of(int arch, int proc_num);
// The first built-in core along the chain starting at the record (a core)
// or at its fallback core: its core number, or 0.
int cpumap_builtin_core_of(int arch, int proc_num);
// The short name of cpumap_builtin_proc_of for the record named name.
const char* cpumap_builtin_name_of(int arch, const char* name);

// names is a comma-separated list of short names, tried in order. For
// each, the chain from its record is followed past records that are not
// built-in (when builtin_only) and past invalid built-in processor
// numbers; the first record that remains is the answer. NULL when no name
// gives one.
const CpuRecord* cpumap_find_in_list(int arch, const char* names, int builtin_only);
int cpumap_builtin_proc_in_list(int arch, const char* names);
int cpumap_proc_in_list(int arch, const char* names);
const char* cpumap_name_in_list(int arch, const char* names, int builtin_only);
// The processor number of the first listed name whose record is a core;
// -1 (also for NULL).
int cpumap_core_proc_in_list(int arch, const char* names);
// The file-defined processors in order: the next one after proc_num (-1:
// from the start) or after the record named name (NULL: from the start).
int cpumap_next_custom_proc(int arch, int proc_num);
const char* cpumap_next_custom_name(int arch, const char* name);

// 1 for processor numbers that consumers must not be given.
int is_invalid_cpu_builtin(int arch, int proc_num);
// The short names of the core that cpumap_find_in_list (built-in only)
// gives for names (for a processor that is no core: its fallback core)
// and of its chain of fallback cores, in order, as a new NULL-terminated
// array (the names stay the database's; free only the array). NULL when
// there is none. *proc_is_final (may be NULL) is 1 for a processor that is
// no core; for a core, 1 only when it is a legacy core and the list's
// first name is its short name (ASCII case ignored).
const char** core_is_legacy_builtin_proc(int arch, const char* names, int* proc_is_final);

struct CpuProcessorId {
    int32_t family;
    int32_t index;
    int32_t coprocessor;
};
// The 32-bit processor id: bits 0-3 the index's low nibble, 4-7 the
// coprocessor's, 8-15 the family, 16-19 the index's high nibble; family
// 16 maps indexes above 254 to 8-bit ones first.
uint32_t compat_processor_id_family16(const CpuProcessorId* id);

// Adds a record; 1 when added, 0 when the slot holds the same definition.
// Ids beyond the table's limit, negative ids, a core without a core
// number and conflicting definitions are fatal.
int cpumap_add(int arch, const CpuDefinition* definition, int builtin);
// Reads the architecture's processor files (once) and checks the table.
void cpumap_load_files(int arch);
// 1 when line is a definition (filled into *out; release with
// cpumap_definition_free), else 0 and *out empty.
int cpumap_parse_line(const char* line, CpuDefinition* out);
void cpumap_definition_free(CpuDefinition* definition);

// The directory holding the architecture directories, in place of the
// target directory (NULL: the target directory again).
void cpumap_set_directory(const char* dir);
// Forgets every table, so that the next query starts again.
void cpumap_reset();
