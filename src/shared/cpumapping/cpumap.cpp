// The tables of the processor mapping database: adding records, lookups
// by number, core and name, and reading the processor files.
#include "shared/cpumapping/cpumap.h"

#include <cstdio>
#include <cstring>

#include "shared/cpumapping/cpumap_table.h"
#include "shared/gen_dir.h"
#include "shared/gen_installdir.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_textfile.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"

namespace {

// Indexed by CpuArch, so the order must follow the enum: CPU_ARCH_86 is 5 and finds "86". The
// names are also directory names in cpumap_load_files.
constexpr const char* kArchNames[CPU_ARCH_COUNT] = {"ppc", "arm", "arm64", "coldfire", "mips", "86", "v800", "riscv"};
// Processor and core numbers index arrays, so a number from a file is
// bounded well below what doubling could overflow.
constexpr int32_t kLargestId = 1 << 20;

// Both flags go from false to true once and return to false only through cpumap_reset, so each
// source is loaded at most once in between.
struct CpuArchData {
    CpuRecord* procs = nullptr;  // indexed by processor number
    int32_t proc_capacity = 0;
    int32_t* cores = nullptr;  // core number -> processor number, -1 none
    int32_t core_capacity = 0;
    bool did_init_from_precompiled = false;
    bool did_init_dynamic = false;
};

CpuArchData g_arch[CPU_ARCH_COUNT];
char* g_directory = nullptr;

// Grows *array (of *capacity entries) by doubling from 1 until index
// fits; new entries are filled by init.
template <typename T, typename Init>
void grow_to(T** array, int32_t* capacity, int32_t index, Init init) {
    // For index 5 in an empty array the size runs 1, 2, 4, 8, and entries 0 to 7 are initialised.
    // The largest permitted index, 1 << 20, gives 1 << 21 entries.
    if (index < *capacity) return;
    int32_t size = *capacity ? *capacity : 1;
    while (size <= index) size *= 2;
    *array = static_cast<T*>(gen_realloc_array(*array, static_cast<uint64_t>(size), sizeof(T)));
    // Only the new entries are initialised; the old ones keep their contents.
    for (int32_t i = *capacity; i < size; ++i) init((*array)[i]);
    *capacity = size;
}

void load_builtin(int arch, CpuArchData& data) {
    if (data.did_init_from_precompiled) return;
    data.did_init_from_precompiled = true;
    int count = 0;
    const CpuBuiltinRow* rows = cpumap_builtin_rows(&count);
    for (int i = 0; i < count; ++i) {
        if (rows[i].arch != arch) continue;
        // The casts only satisfy the struct's type: cpumap_add copies the names and does not write
        // to them.
        CpuDefinition d{rows[i].proc_num, const_cast<char*>(rows[i].shortname), const_cast<char*>(rows[i].longname),
                        rows[i].core_num, rows[i].next_core, rows[i].is_core};
        cpumap_add(arch, &d, 1);
    }
}

// The builtin flag is left out on purpose of the comparison's result: a file that repeats a
// built-in row exactly is no conflict. Names must match in case too.
bool same_definition(const CpuRecord& r, const CpuDefinition& d) {
    return r.proc_num == d.proc_num && r.core_num == d.core_num && r.next_core == d.next_core &&
           r.is_core == (d.is_core ? 1 : 0) && std::strcmp(r.shortname, d.shortname) == 0 &&
           std::strcmp(r.longname, d.longname) == 0;
}

bool file_wanted(const char* name) {
    const size_t n = std::strlen(name);
    // Nine is the five characters of the prefix plus the four of the suffix, which keeps name + n
    // - 4 inside the string. "cpus_.txt" is just long enough and passes.
    return n >= 9 && std::strncmp(name, "cpus_", 5) == 0 && std::strcmp(name + n - 4, ".txt") == 0;
}

void read_file(int arch, const char* path) {
    // A regular file only: a link to a device could be read without end.
    os_file_status st{};
    if (os_stat(path, &st) != 0 || (st.mode & OS_S_IFMT) != OS_S_IFREG) return;
    FILE* f = gen_fopen(path, "rb");
    if (!f) return;
    char* buffer = nullptr;
    int32_t size = 0;
    // The same buffer serves every line and is freed once after the loop, so line is good only
    // until the next read.
    while (const char* line = gen_read_line(f, &buffer, &size)) {
        CpuDefinition d{};
        if (!cpumap_parse_line(line, &d)) continue;
        cpumap_add(arch, &d, 0);
        // cpumap_add has made its own copies of the names, so the parsed ones can go.
        cpumap_definition_free(&d);
    }
    if (buffer) gen_free_hook(buffer);
    std::fclose(f);
}

// Every fallback names an existing core; every file definition has one.
void check_table(int arch) {
    const CpuArchData& data = g_arch[arch];
    for (int32_t i = 0; i < data.proc_capacity; ++i) {
        const CpuRecord& r = data.procs[i];
        if (r.proc_num < 0) continue;
        // Checked only once all files are in, because a definition may name a core that a later
        // line or file defines.
        if (r.next_core != 0 && !cpumap_core_record(arch, r.next_core)) {
            gen_fatal(1, "Processor \"%s\" maps to core %d, but no such core exists", r.shortname, r.next_core);
        }
        // Built-in rows may go without a fallback; a definition from a file may not, even when it
        // is a core itself.
        if (!r.builtin && r.next_core == 0) gen_fatal(1, "Processor \"%s\" must map to a core", r.shortname);
    }
}

// Expects at most one key, as cpumap_lookup ensures, and reads only what is already loaded. The
// name search walks the slots upwards, so the lowest processor number wins when short names
// repeat.
const CpuRecord* find(int arch, int proc_num, int core_num, const char* name) {
    if (proc_num >= 0) return cpumap_slot(arch, proc_num);
    if (core_num > 0) return cpumap_core_record(arch, core_num);
    const CpuArchData& data = g_arch[arch];
    for (int32_t i = 0; i < data.proc_capacity; ++i) {
        if (data.procs[i].proc_num >= 0 && gen_strcasecmp(data.procs[i].shortname, name) == 0) return &data.procs[i];
    }
    return nullptr;
}

}  // namespace

const char* cpumap_arch_name(int arch) {
    if (arch < 0 || arch >= CPU_ARCH_COUNT) gen_fatal(1, "Could not find CPUs for the requested architecture.");
    return kArchNames[arch];
}

void cpumap_ensure_builtin(int arch) {
    // Called for its range check alone: a bad number ends the program here, before it indexes
    // g_arch.
    cpumap_arch_name(arch);
    load_builtin(arch, g_arch[arch]);
}

// Loads nothing and does not check arch, so the caller must have passed a valid one. Null means
// out of range or an empty slot.
const CpuRecord* cpumap_slot(int arch, int32_t proc_num) {
    const CpuArchData& data = g_arch[arch];
    if (proc_num < 0 || proc_num >= data.proc_capacity || data.procs[proc_num].proc_num < 0) return nullptr;
    return &data.procs[proc_num];
}

const CpuRecord* cpumap_core_record(int arch, int32_t core_num) {
    const CpuArchData& data = g_arch[arch];
    // Core number 0 stands for "not a core", so it is refused although the array has an entry 0.
    if (core_num <= 0 || core_num >= data.core_capacity || data.cores[core_num] < 0) return nullptr;
    return cpumap_slot(arch, data.cores[core_num]);
}

// This is the array's size with empty slots included, an upper bound for a scan and not the number
// of processors.
int32_t cpumap_slot_count(int arch) { return g_arch[arch].proc_capacity; }

int cpumap_add(int arch, const CpuDefinition* d, int builtin) {
    // All checks on numbers come before any growth, so a bad definition never sizes or indexes an
    // array.
    cpumap_arch_name(arch);
    if (d->proc_num < 0) gen_fatal(1, "Negative processor ID number is not allowed");
    if (d->core_num < 0) gen_fatal(1, "Negative core ID number is not allowed");
    if (d->is_core && d->core_num == 0) gen_fatal(1, "Core must have a valid core ID");
    if (d->next_core < 0) gen_fatal(1, "Negative core fallback ID is not allowed");
    if (d->proc_num > kLargestId) gen_fatal(1, "Processor ID too large");
    // Only a core's number indexes the cores array, so the limit is not applied to other records.
    if (d->is_core && d->core_num > kLargestId) gen_fatal(1, "Core ID too large");
    CpuArchData& data = g_arch[arch];
    grow_to(&data.procs, &data.proc_capacity, d->proc_num, [](CpuRecord& r) { r = CpuRecord{-1, nullptr, nullptr, 0, 0, 0, 0}; });
    if (d->is_core) grow_to(&data.cores, &data.core_capacity, d->core_num, [](int32_t& c) { c = -1; });

    // Taken after the growth above, which may move the array and would leave an earlier reference
    // dangling.
    CpuRecord& slot = data.procs[d->proc_num];
    // A repeated definition leaves the slot as it is, so a built-in record stays built-in when a
    // file repeats it.
    if (slot.proc_num >= 0) {
        if (!same_definition(slot, *d)) gen_fatal(1, "CPU definition conflict for CPU %s", slot.shortname);
        return 0;
    }
    // A core number names one processor only.
    if (d->is_core && data.cores[d->core_num] >= 0) {
        gen_fatal(1, "CPU definition conflict for CPU %s", data.procs[data.cores[d->core_num]].shortname);
    }
    // The table owns these copies, and cpumap_reset frees them.
    slot = CpuRecord{d->proc_num,   gen_strdup(d->shortname), gen_strdup(d->longname), d->core_num,
                     d->next_core,  static_cast<uint8_t>(d->is_core ? 1 : 0), static_cast<uint8_t>(builtin ? 1 : 0)};
    // Set after the slot is filled, so a core number always leads to a present record.
    if (d->is_core) data.cores[d->core_num] = d->proc_num;
    return 1;
}

void cpumap_load_files(int arch) {
    cpumap_ensure_builtin(arch);
    CpuArchData& data = g_arch[arch];
    if (data.did_init_dynamic) return;
    // Set before reading, whatever comes of it: a missing directory also counts as loaded, and
    // files that appear later are not seen until cpumap_reset.
    data.did_init_dynamic = true;
    const char* root = g_directory ? g_directory : gen_gettargetdir();
    if (root) {
        GenOwned dir(gen_path_join3(root, kArchNames[arch], "cpumapping"));
        GenDirIter it{};
        if (gen_dir_open(&it, dir.get())) {
            gen_dir_set_dir_filter(&it, 1, 1, 1);
            while (const char* name = gen_dir_next(&it)) {
                if (!it.is_dir && file_wanted(name)) read_file(arch, it.full_path);
            }
        }
        gen_dir_close(&it);
    }
    // Runs even when there was no directory, so the fallbacks of the built-in rows are checked as
    // well.
    check_table(arch);
}

const CpuRecord* cpumap_lookup(int arch, int proc_num, int core_num, const char* name) {
    cpumap_ensure_builtin(arch);
    // Looking up core 7 passes -1, 7 and null, which counts 0 + 1 + 0 = 1.
    const int keys = (proc_num != -1) + (core_num != 0) + (name != nullptr);
    GEN_CHECK(keys <= 1);
    // A negative number such as processor -5 counts as a key above but must stop here: find would
    // take it for absent and go on to compare names with a null pointer.
    if (keys == 0 || proc_num < -1 || core_num < 0) return nullptr;
    const CpuRecord* r = find(arch, proc_num, core_num, name);
    // A hit among the built-in rows costs no file access. The first miss reads the files and
    // searches once more; later misses answer null at once.
    if (!r && !g_arch[arch].did_init_dynamic) {
        cpumap_load_files(arch);
        r = find(arch, proc_num, core_num, name);
    }
    return r;
}

const CpuRecord* cpumap_by_proc(int arch, int proc_num) { return cpumap_lookup(arch, proc_num, 0, nullptr); }

const CpuRecord* cpumap_by_core(int arch, int core_num) { return cpumap_lookup(arch, -1, core_num, nullptr); }

const CpuRecord* cpumap_by_name(int arch, const char* name) { return cpumap_lookup(arch, -1, 0, name); }

const CpuRecord* cpumap_next(int arch, int proc_num) {
    cpumap_ensure_builtin(arch);
    // The counter has 64 bits so that adding 1 to the largest int32_t cannot overflow.
    for (int64_t i = proc_num < 0 ? 0 : static_cast<int64_t>(proc_num) + 1;; ++i) {
        const bool inside = i < g_arch[arch].proc_capacity;
        if (inside && cpumap_slot(arch, static_cast<int32_t>(i))) return cpumap_slot(arch, static_cast<int32_t>(i));
        // Files are read at the first gap and not only at the end, because they may fill it. With
        // built-in 0 and 2, asking for the one after 0 finds 1 empty, loads the files and looks at
        // 1 again, then moves on to 2 if it is still empty.
        if (!g_arch[arch].did_init_dynamic) {
            cpumap_load_files(arch);
            --i;  // look at this number again
            continue;
        }
        // An empty slot inside the array is passed over. The capacity is read again on each turn
        // because loading the files can enlarge it.
        if (!inside) return nullptr;
    }
}

// Takes a copy of dir. Architectures whose files were already read are not affected until
// cpumap_reset.
void cpumap_set_directory(const char* dir) {
    gen_replace_owned(&g_directory, dir ? gen_strdup(dir) : nullptr);
}

// Every record and name handed out before becomes invalid. The directory set by
// cpumap_set_directory is kept.
void cpumap_reset() {
    for (CpuArchData& data : g_arch) {
        for (int32_t i = 0; i < data.proc_capacity; ++i) {
            // Empty slots own no names.
            if (data.procs[i].proc_num < 0) continue;
            gen_free_hook(data.procs[i].shortname);
            gen_free_hook(data.procs[i].longname);
        }
        if (data.procs) gen_free_hook(data.procs);
        if (data.cores) gen_free_hook(data.cores);
        // Clears the pointers, capacities and both load flags together, so the next query loads
        // the built-in rows again.
        data = CpuArchData{};
    }
}
