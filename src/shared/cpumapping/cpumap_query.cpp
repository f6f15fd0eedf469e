// Queries over the processor mapping database: names, fallback chains,
// name lists, the file-defined processors, legacy cores and processor-id
// packing.
#include <string>
#include <vector>

#include "shared/cpumapping/cpumap.h"
#include "shared/cpumapping/cpumap_table.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// Answers questions about processors by finding a record by number, name or core and then
// following its next_core links from one fallback core to the next. Many queries share one path: a
// lookup, walk() with a test for acceptable records, and a conversion of the result to a name or
// number. No result comes back as nullptr or -1, or as 0 for a core number. List queries split
// their text with names_of() and try the names in order, so an earlier name wins over a later one.
// Returned names point into the records and are not copies.
const CpuRecord* fallback_of(int arch, const CpuRecord* r) {
    return r && r->next_core ? cpumap_by_core(arch, r->next_core) : nullptr;
}

// The first record along start -> fallback core -> ... that stop accepts.
// A chain longer than the table has a loop (files can make one) and ends.
template <typename Stop>
const CpuRecord* walk(int arch, const CpuRecord* start, Stop stop) {
    const CpuRecord* r = start;
    // The bound lets the walk visit one record more than there are slots, so a chain without a
    // loop always reaches its own end first.
    for (int32_t steps = 0; r && steps <= cpumap_slot_count(arch); ++steps) {
        if (stop(r)) return r;
        r = fallback_of(arch, r);
    }
    return nullptr;
}

// The names of a comma-separated list, blanks around each removed.
std::vector<std::string> names_of(const char* list) {
    std::vector<std::string> names;
    if (!list) return names;
    std::string current;
    // The loop also runs on the terminating NUL, so the last name is stored by the same branch as
    // one ended by a comma. Empty entries vanish: "a , ,b" gives "a" and "b".
    for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            const size_t first = current.find_first_not_of(" \t");
            if (first != std::string::npos) names.push_back(current.substr(first, current.find_last_not_of(" \t") - first + 1));
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return names;
}

const char* name_or_null(const CpuRecord* r) { return r ? r->shortname : nullptr; }
int proc_or_none(const CpuRecord* r) { return r ? r->proc_num : -1; }

const CpuRecord* next_custom(int arch, int proc_num) {
    const CpuRecord* r = cpumap_next(arch, proc_num);
    while (r && r->builtin) r = cpumap_next(arch, r->proc_num);
    return r;
}

}  // namespace

int cpumap_exists(int arch, int proc_num) { return cpumap_by_proc(arch, proc_num) ? 1 : 0; }

const char* cpumap_shortname(int arch, int proc_num) { return name_or_null(cpumap_by_proc(arch, proc_num)); }

const char* cpumap_longname(int arch, int proc_num) {
    const CpuRecord* r = cpumap_by_proc(arch, proc_num);
    return r ? r->longname : nullptr;
}

// Takes a single step. With the built-in rows, ARM processor 44 has next_core 26, the core of
// processor 41, so the answer is 41. An unknown processor and one with next_core 0 both give -1.
int cpumap_fallback_proc(int arch, int proc_num) {
    return proc_or_none(fallback_of(arch, cpumap_by_proc(arch, proc_num)));
}

// The processor itself is tested first, so a built-in one is its own answer.
int cpumap_builtin_proc_of(int arch, int proc_num) {
    return proc_or_none(walk(arch, cpumap_by_proc(arch, proc_num), [](const CpuRecord* r) { return r->builtin != 0; }));
}

int cpumap_builtin_core_of(int arch, int proc_num) {
    const CpuRecord* r = cpumap_by_proc(arch, proc_num);
    // A processor that is not a core starts at its fallback core, because its own core_num names
    // none. ARM 45 has core_num 0 and next_core 27, so its answer is 27.
    const CpuRecord* start = r && r->is_core ? r : fallback_of(arch, r);
    const CpuRecord* core = walk(arch, start, [](const CpuRecord* c) { return c->builtin && c->is_core; });
    return core ? core->core_num : 0;
}

const char* cpumap_builtin_name_of(int arch, const char* name) {
    if (!name) return nullptr;
    return name_or_null(walk(arch, cpumap_by_name(arch, name), [](const CpuRecord* r) { return r->builtin != 0; }));
}

// The whole fallback chain of one name is tried before the next name is looked at. A record with
// an invalid number is stepped over and does not end the walk, so a core further along can still
// be the answer.
const CpuRecord* cpumap_find_in_list(int arch, const char* names, int builtin_only) {
    for (const std::string& name : names_of(names)) {
        const CpuRecord* found = walk(arch, cpumap_by_name(arch, name.c_str()), [&](const CpuRecord* r) {
            return (!builtin_only || r->builtin) && !is_invalid_cpu_builtin(arch, r->proc_num);
        });
        if (found) return found;
    }
    return nullptr;
}

int cpumap_builtin_proc_in_list(int arch, const char* names) {
    return proc_or_none(cpumap_find_in_list(arch, names, 1));
}

int cpumap_proc_in_list(int arch, const char* names) { return proc_or_none(cpumap_find_in_list(arch, names, 0)); }

const char* cpumap_name_in_list(int arch, const char* names, int builtin_only) {
    return name_or_null(cpumap_find_in_list(arch, names, builtin_only));
}

// Fallbacks do not count here: a listed name must itself be a core. For ARM, "cortexr5f,cortexr5"
// passes over the first and gives 44.
int cpumap_core_proc_in_list(int arch, const char* names) {
    for (const std::string& name : names_of(names)) {
        const CpuRecord* r = cpumap_by_name(arch, name.c_str());
        if (r && r->is_core) return r->proc_num;
    }
    return -1;
}

int cpumap_next_custom_proc(int arch, int proc_num) { return proc_or_none(next_custom(arch, proc_num)); }

const char* cpumap_next_custom_name(int arch, const char* name) {
    // Without a name the search starts from -1, below every processor number; an unknown name ends
    // it at once.
    int from = -1;
    if (name) {
        const CpuRecord* r = cpumap_by_name(arch, name);
        if (!r) return nullptr;
        from = r->proc_num;
    }
    return name_or_null(next_custom(arch, from));
}

int is_invalid_cpu_builtin(int arch, int proc_num) {
    // The architecture indexes a fixed array in cpumap_invalid_number, which does no range check
    // of its own.
    if (arch < 0 || arch >= CPU_ARCH_COUNT) gen_fatal(1, "Invalid argument to is_invalid_cpu_builtin.");
    return cpumap_invalid_number(arch, proc_num) ? 1 : 0;
}

// Returns a null-terminated array with the short names along the fallback chain, starting at the
// built-in core found for the list, or at its fallback core if the processor is not a core. For
// ARM "arm7tm" that is "arm7tm", "armv4t". The array is newly allocated, but the strings belong to
// the records. The result is nullptr when there is no core to start from.
const char** core_is_legacy_builtin_proc(int arch, const char* names, int* proc_is_final) {
    if (arch < 0 || arch >= CPU_ARCH_COUNT) gen_fatal(1, "Invalid argument to core_is_legacy_builtin_proc.");
    if (proc_is_final) *proc_is_final = 1;
    const CpuRecord* p = cpumap_find_in_list(arch, names, 1);
    if (!p) return nullptr;
    if (p->is_core) {
        const bool legacy = cpumap_legacy_core(arch, p->core_num);
        const std::vector<std::string> listed = names_of(names);
        const bool named_first = !listed.empty() && gen_strcasecmp(listed[0].c_str(), p->shortname) == 0;
        // Final only if the core is a legacy one and the list's first name is the one that
        // matched, not a fallback or a later name. ARM "arm7tm" has core 1, inside 1..21, and
        // gives 1; "armv7r" has core 26 and gives 0.
        if (proc_is_final) *proc_is_final = legacy && named_first ? 1 : 0;
    } else {
        p = fallback_of(arch, p);
        if (!p) return nullptr;
    }
    int count = 0;
    int capacity = 4;
    auto** result = static_cast<const char**>(gen_calloc_hook(static_cast<uint64_t>(capacity), sizeof(char*)));
    walk(arch, p, [&](const CpuRecord* r) {
        // Room is kept for the closing nullptr: with capacity 4, the fourth name finds count 3 and
        // doubles the array first.
        if (count + 1 >= capacity) {
            capacity *= 2;
            result = static_cast<const char**>(gen_realloc_array(result, static_cast<uint64_t>(capacity), sizeof(char*)));
        }
        result[count++] = r->shortname;
        result[count] = nullptr;
        // Accepting no record makes walk() visit the whole chain.
        return false;
    });
    return result;
}

uint32_t compat_processor_id_family16(const CpuProcessorId* id) {
    if (!id) return 0;
    const uint32_t index = static_cast<uint32_t>(id->family == 16 ? cpumap_family16_index(id->index) : id->index);
    // The index is split: its low four bits go to bits 0-3 and the next four to bits 16-19, around
    // the coprocessor and family. Family 16 with index 258 maps to 0xF0, so with coprocessor 0 the
    // result is 0xF1000.
    return (index & 0xFu) | ((static_cast<uint32_t>(id->coprocessor) & 0xFu) << 4) |
           ((static_cast<uint32_t>(id->family) & 0xFFu) << 8) | (((index >> 4) & 0xFu) << 16);
}
