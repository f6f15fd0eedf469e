// The switch registry, reading and setting values, and the command-line
// pass.
#include "shared/gen_owned.h"
#include "shared/gen_switch.h"

#include <cctype>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_process.h"
#include "shared/gen_shlib.h"
#include "shared/gen_string.h"
#include "shared/gen_switch_state.h"
#include "shared/genout.h"

using namespace gen_switch_detail;

namespace {

// A switch the library defines for trying the mechanism out; nothing
// reads it.
GEN_SWITCH(g_sample_switch, "SampleGSwitch", 0);

constexpr uint64_t kBuckets = 8419;

// One link of a bucket chain. The full 64-bit hash is kept so that most mismatches are settled
// without comparing names. The entry is owned by the table, the switch it points to is not.
struct Entry {
    uint64_t key;
    GSwitch* gsw;
    Entry* next;
};

// One list linked through the records' own next_definition field, so adding a definition allocates
// nothing. unregistered points into that same list and is NULL once all of it has been handled.
struct Definitions {
    GSwitch* head;
    GSwitch* tail;
    // The first definition not yet registered by gen_switch_register_section.
    GSwitch* unregistered;
};

// Filled by the definitions' constructors before main, in whatever order
// the static initialisers run, so it lives in a function: it is
// zero-initialised before any of them can reach it.
Definitions& definitions() {
    static Definitions list{};
    return list;
}

// The first flag is set when the command-line pass starts and makes a second pass do nothing. The
// other is set when the pass ends, so registration is still allowed while it runs.
struct Flags {
    bool args_processed;
    bool init_complete;
};

Entry* g_db[kBuckets];
Flags g_flags;

// Polynomial hash over the lower-cased name, wrapping modulo 2^64. Lower-casing lets names that
// differ only in ASCII case meet in one bucket, as the case-blind comparison in find_entry needs.
// "ab" gives 97 * 37 + 98 = 3687.
uint64_t name_hash(const char* name) {
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h = h * 37 + static_cast<uint64_t>(std::tolower(*p));
    }
    return h;
}

Entry* find_entry(const char* name) {
    const uint64_t key = name_hash(name);
    for (Entry* e = g_db[key % kBuckets]; e; e = e->next) {
        if (e->key == key && gen_strequal(e->gsw->name, name)) return e;
    }
    return nullptr;
}

// Adds at the end of the chain and does not look for duplicates; gen_switch_register has checked
// for the name before calling.
void insert_entry(GSwitch* record) {
    auto* entry = static_cast<Entry*>(gen_calloc_hook(1, sizeof(Entry)));
    entry->key = name_hash(record->name);
    entry->gsw = record;
    Entry** slot = &g_db[entry->key % kBuckets];
    while (*slot) slot = &(*slot)->next;
    *slot = entry;
}

// Source file names compare without letter case, with '/' and '\\' equal.
bool gen_switch_same_file(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(*a)));
        char cb = *b == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(*b)));
        // A text that ends first differs here, so reaching the next test with a zero means that
        // both have ended.
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

// The source is updated only together with a real change. A switch compiled in as 0 and then set
// to 0 by the environment still reports its earlier source.
void apply(GSwitch* record, bool value, uint32_t source) {
    const uint8_t v = value ? 1 : 0;
    if (record->value != v) {
        record->value = v;
        record->source = source;
    }
}

void apply_environment(GSwitch* record) {
    static const char kPrefix[] = "QMK_GSW_";
    const size_t n = std::strlen(record->name);
    // sizeof kPrefix already counts a NUL, so this is exact: for "SampleGSwitch" it is 9 + 13 = 22
    // bytes, 21 characters and the terminator. The second copy below brings that terminator along
    // from the name.
    GenOwnedPtr<char[]> variable(static_cast<char*>(gen_calloc_hook(1, sizeof kPrefix + n)));
    std::memcpy(variable.get(), kPrefix, sizeof kPrefix - 1);
    std::memcpy(variable.get() + sizeof kPrefix - 1, record->name, n + 1);
    const char* text = gen_getenv_default(variable.get(), nullptr);
    variable.reset();
    // Just the texts "0" and "1" count; "10", "true" and an empty value leave the switch as it
    // was.
    if (text && (text[0] == '0' || text[0] == '1') && text[1] == '\0') {
        apply(record, text[0] == '1', GEN_SWITCH_ENVIRONMENT);
    }
}

// Takes every pending ".gsw" setting of this switch; the last one wins.
void apply_pending(GSwitch* record) {
    PendingList& list = pending_list();
    // link addresses the pointer that leads to the current node, so removing the head needs no
    // special case. The tail is cleared and rebuilt from the nodes that stay, since the old one
    // may be among those released.
    PendingSetting** link = &list.head;
    list.tail = nullptr;
    while (PendingSetting* p = *link) {
        if (gen_strequal(p->name, record->name)) {
            apply(record, p->value != 0, GEN_SWITCH_GSW_FILE);
            *link = p->next;
            // The name is a separate block and must go before the node that holds its pointer.
            gen_free_hook(p->name);
            gen_free_hook(p);
        } else {
            list.tail = p;
            link = &p->next;
        }
    }
}

// Answers false (after the message) for a record that can no longer be
// used because it was never registered.
bool prepare(GSwitch* record, const char* what) {
    // Handles waiting definitions first. After initialization a definition still waiting here ends
    // in gen_fatal, so the message below concerns records that were not in that list.
    gen_switch_register_section();
    if (!g_flags.init_complete) {
        // Before initialization ends, a switch may be used at once: it is registered on demand,
        // which does nothing if that has already happened.
        gen_switch_register(record);
        return true;
    }
    if (!record->registered) {
        gen_error("Unregistered switch %s is being %s after switch initialization is complete.\n", record->name,
                  what);
        return false;
    }
    return true;
}

void warn_if_used(const GSwitch* real) {
    if (real->used) gen_warning("Changing switch %s which has been used in the past.\n", real->name);
}

struct ArgPrefix {
    const char* text;
    bool value;
    uint32_t source;
};

// Tested in this order; the longer "-QMKArg" forms do not start with the
// shorter ones, so the order only matters for reading.
constexpr ArgPrefix kArgPrefixes[] = {
    {"-QMKX", true, GEN_SWITCH_COMMAND_LINE},
    {"-QMKZ", false, GEN_SWITCH_COMMAND_LINE},
    {"-QMKArgX", true, GEN_SWITCH_COMMAND_LINE_ARG},
    {"-QMKArgZ", false, GEN_SWITCH_COMMAND_LINE_ARG},
};

const ArgPrefix* switch_prefix(const char* arg) {
    for (const ArgPrefix& p : kArgPrefixes) {
        // The match is case-sensitive, unlike the switch name that follows the prefix.
        if (std::strncmp(arg, p.text, std::strlen(p.text)) == 0) return &p;
    }
    return nullptr;
}

void apply_argument(const ArgPrefix& prefix, const char* name) {
    if (!*name) {
        gen_warning("No QMK XSwitch name specified, ignoring argument.\n");
        return;
    }
    GSwitch* found = gen_switch_lookup(name);
    if (found) apply(found, prefix.value, prefix.source);
    // The setting is recorded whether or not a switch has that name. Only the plain -QMKX and
    // -QMKZ forms then warn about an unknown one; the -QMKArg forms stay quiet.
    gen_switch_record_arg(name, prefix.value);
    if (!found && prefix.source == GEN_SWITCH_COMMAND_LINE) gen_warning("No QMK switch found for %s, ignoring\n", name);
}

}  // namespace

void gen_switch_add_definition(GSwitch* record) {
    Definitions& list = definitions();
    append_node(list.head, list.tail, record, &GSwitch::next_definition);
    // When something is already waiting, the new record is reachable from it through the list, so
    // the pointer must stay on the earlier one.
    if (!list.unregistered) list.unregistered = record;
}

void gen_switch_register_section() {
    Definitions& list = definitions();
    while (GSwitch* record = list.unregistered) {
        list.unregistered = record->next_definition;
        gen_switch_register(record);
    }
}

// Gives the record its starting value, later sources overriding earlier ones: compiled-in, then
// environment, then .gsw file. The command line comes later, in gen_switch_process_args. A second
// record with the same name, file and line, as from a definition in a header, becomes an alias of
// the first; any other clash of names is fatal.
void gen_switch_register(GSwitch* record) {
    if (record->registered) return;
    if (g_flags.init_complete) {
        gen_fatal(1, "Switch %s being registered after initialization is complete.\n", record->name);
    }
    record->registered = 1;
    if (Entry* found = find_entry(record->name)) {
        GSwitch* first = found->gsw;
        if (!gen_switch_same_file(record->file, first->file)) {
            gen_fatal(1, "Error: GSwitch %s is defined in multiple files (%s, %s)\n", record->name, record->file,
                      first->file);
        }
        if (record->line != first->line) {
            gen_fatal(1, "Error: GSwitch %s is defined on multiple lines of the same file: %s#(%d,%d)\n",
                      record->name, record->file, record->line, first->line);
        }
        // The alias gets no table entry and no settings of its own. Readers and writers go through
        // real_switch_ptr, so its own value field is not consulted.
        record->real_switch_ptr = first;
        return;
    }
    insert_entry(record);
    record->real_switch_ptr = record;
    // The order sets the precedence: with "0" in the environment and 1 in the file, the switch
    // ends as 1. The file must be read before the pending settings can be taken.
    apply_environment(record);
    read_gsw_file_once();
    apply_pending(record);
}

GSwitch* gen_switch_lookup(const char* name) {
    if (!name) return nullptr;
    Entry* found = find_entry(name);
    return found ? found->gsw : nullptr;
}

bool gen_switch_value(GSwitch* record) {
    // A refused record reads as true, whatever value it was compiled with.
    if (!prepare(record, "used")) return true;
    GSwitch* real = record->real_switch_ptr;
    // The marks go on the shared record, so use through one alias is noticed when the switch is
    // changed through another.
    if (!g_flags.init_complete) real->used_before_init = 1;
    real->used = 1;
    return real->value != 0;
}

void gen_switch_set(GSwitch* record, bool value) {
    if (!prepare(record, "modified")) return;
    GSwitch* real = record->real_switch_ptr;
    // Both warnings only report; the new value is applied regardless.
    if (real->used_before_init) {
        gen_warning("Attempting to modify switch %s that was used before being initialized.\n", real->name);
    }
    warn_if_used(real);
    apply(real, value, GEN_SWITCH_RUNTIME);
}

int gen_switch_set_by_name(const char* name, bool value, int create) {
    if (!g_flags.init_complete) {
        gen_error("Attempted to modify switch by name before initialization is done.\n");
        return 0;
    }
    if (!name || !*name) return 0;
    if (GSwitch* found = gen_switch_lookup(name)) {
        warn_if_used(found);
        // The table holds only first records, not aliases, so the record found can be changed
        // directly.
        apply(found, value, GEN_SWITCH_RUNTIME);
    } else if (!create) {
        gen_warning("Unknown switch name %s, ignoring.\n", name);
        return 0;
    }
    gen_switch_record_arg(name, value);
    return 1;
}

void gen_switch_process_args(int* argc, char** argv) {
    if (g_flags.args_processed) return;
    g_flags.args_processed = true;
    // Registration takes the pending settings that belong to known switches, so what is left in
    // the list afterwards matches no registered switch and is reported as unknown.
    gen_switch_register_section();
    read_gsw_file_once();
    for (const PendingSetting* p = pending_list().head; p; p = p->next) {
        gen_warning("Unknown switch specified in .gsw file: %s\n", p->name);
    }
    free_pending();
    int i = 0;
    while (argv && i < *argc && argv[i]) {
        // "--" ends the pass and stays in argv, as does everything after it.
        if (std::strcmp(argv[i], "--") == 0) break;
        const ArgPrefix* prefix = switch_prefix(argv[i]);
        if (!prefix) {
            ++i;
            continue;
        }
        apply_argument(*prefix, argv[i] + std::strlen(prefix->text));
        // Closes the gap, and i stays put because the next argument has moved into this slot. With
        // four arguments and i = 1, two pointers move, *argc becomes 3 and argv[3] is set to NULL.
        std::memmove(&argv[i], &argv[i + 1], sizeof(char*) * static_cast<size_t>(*argc - i - 1));
        --*argc;
        argv[*argc] = nullptr;
    }
    // Set only after the whole pass; from here on, registering a new switch is fatal and
    // gen_switch_set_by_name is allowed.
    g_flags.init_complete = true;
    qmk_shlib_switch_register_hook = GSwitch_RegisterSharedLibrary;
}

// Runs the pass on a private copy, so the caller's argc and argv stay unchanged. argv[0] is
// ignored in favour of program_name.
void gen_switch_init_from_args(const char* program_name, int argc, char** argv) {
    if (g_flags.args_processed) return;
    if (argc < 1) argc = 1;
    // The additional zero-filled slot ends the copy with NULL, as the pass expects of an argv.
    auto** copy = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(argc) + 1, sizeof(char*)));
    copy[0] = gen_strdup(program_name ? program_name : "");
    for (int i = 1; i < argc; ++i) copy[i] = gen_strdup(argv && argv[i] ? argv[i] : "");
    // The pass drops entries from the copy; remember them all for the release.
    auto** owned = static_cast<char**>(gen_memdup(copy, sizeof(char*) * static_cast<uint64_t>(argc)));
    // The pass lowers argc for each switch it removes, so the count needed for the release is
    // saved first.
    const int total = argc;
    gen_switch_process_args(&argc, copy);
    for (int i = 0; i < total; ++i) gen_free_hook(owned[i]);
    gen_free_hook(owned);
    gen_free_hook(copy);
}

// Counts in one walk and fills in a second. The caller owns the array but not the switches in it,
// and the returned pointer and *array are the same block, to be released once. The order follows
// the buckets, not the definitions.
GSwitch** gen_switch_list_all(int* count, GSwitch*** array) {
    int n = 0;
    for (Entry* bucket : g_db) {
        for (Entry* e = bucket; e; e = e->next) ++n;
    }
    // The spare slot leaves a NULL after the last switch, so the list can also be walked without
    // the count.
    auto** list = static_cast<GSwitch**>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, sizeof(GSwitch*)));
    int i = 0;
    for (Entry* bucket : g_db) {
        for (Entry* e = bucket; e; e = e->next) list[i++] = e->gsw->real_switch_ptr;
    }
    if (count) *count = n;
    if (array) *array = list;
    return list;
}

// Returns the registry to its state before any registration. The definition list itself is kept,
// since its records were added by constructors that will not run again.
void gen_switch_reset(const char* module_filename) {
    for (Entry*& bucket : g_db) {
        while (Entry* e = bucket) {
            bucket = e->next;
            gen_free_hook(e);
        }
    }
    Definitions& list = definitions();
    for (GSwitch* record = list.head; record; record = record->next_definition) {
        record->value = record->compiled_value;
        record->real_switch_ptr = nullptr;
        record->used = 0;
        record->registered = 0;
        record->used_before_init = 0;
        record->source = GEN_SWITCH_COMPILED_IN;
    }
    // All definitions wait again, so the next use registers them anew and reads their environment
    // variables again.
    list.unregistered = list.head;
    g_flags = Flags{};
    reset_files(module_filename);
    // The hook is cleared only while it is still the one installed here, so one set by other code
    // survives.
    if (qmk_shlib_switch_register_hook == GSwitch_RegisterSharedLibrary) qmk_shlib_switch_register_hook = nullptr;
}
