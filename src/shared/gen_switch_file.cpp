// The ".gsw" file beside the program, the program's file name, and the
// switch settings passed on to children and shared libraries.
#include <climits>
#include <cstdio>
#include <cstring>

#include "shared/gen_file.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/gen_switch_state.h"
#include "shared/gen_textfile.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_lock.h"
#include "shared/os/os_proc.h"

using namespace gen_switch_detail;

namespace {

constexpr size_t kModuleNameSize = 4096;

// Both flags mean "tried", not "succeeded": a missing ".gsw" file or a failed name lookup is
// remembered and not tried again until reset_files clears them.
struct FileState {
    bool gsw_read;
    bool module_known;
    char module_name[kModuleNameSize];
};

FileState g_files;
PendingList g_pending;
RecordedArgs g_recorded;

// Indexed by the source numbers of the enum, 0 to 5, so the order here must follow it.
const char* const kSourceNames[] = {
    "Compiled In", "Environment Variable", "GSW File", "Command Line", "Command Line Arg", "Runtime",
};

// White space of the file format: blank, tab, newline, form feed and
// carriage return.
bool is_gsw_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

const char* skip_gsw_space(const char* p) {
    while (is_gsw_space(*p)) ++p;
    return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes over name, which free_pending releases later. Entries join at the tail and are not merged,
// so a name given twice in the file is listed twice, in file order.
void append_pending(char* name, int value) {
    auto* entry = static_cast<PendingSetting*>(gen_calloc_hook(1, sizeof(PendingSetting)));
    entry->name = name;
    entry->value = value;
    append_node(g_pending.head, g_pending.tail, entry, &PendingSetting::next);
}

void free_recorded() {
    release_nodes(g_recorded.head, g_recorded.tail, &GSwitchArg::text, &GSwitchArg::next);
}

}  // namespace

namespace gen_switch_detail {

PendingList& pending_list() { return g_pending; }

void free_pending() {
    release_nodes(g_pending.head, g_pending.tail, &PendingSetting::name, &PendingSetting::next);
}

RecordedArgs& recorded_args() { return g_recorded; }

void read_gsw_file_once() {
    if (g_files.gsw_read) return;
    g_files.gsw_read = true;
    FILE* stream = gen_fopen(GenOwned(gen_change_extension(gen_switch_module_filename(), ".gsw")).get(), "r");
    if (!stream) return;
    char* buffer = nullptr;
    int32_t size = 0;
    int line_number = 0;
    // One buffer serves all lines and is released after the loop; this works because the parser
    // hands out its own copy of the name. A bad line does not stop the reading.
    while (const char* line = gen_read_line(stream, &buffer, &size)) {
        ++line_number;
        char* name = nullptr;
        int value = 0;
        if (gen_switch_parse_gsw_line(line, line_number, &name, &value) == 1) append_pending(name, value);
    }
    gen_free_hook(buffer);
    gen_fclose(stream);
}

void reset_files(const char* module_filename) {
    free_pending();
    free_recorded();
    g_files.gsw_read = false;
    g_files.module_known = false;
    if (module_filename) {
        // A longer name is cut to fit. module_filename must not point into module_name itself,
        // because snprintf does not allow source and target to overlap.
        std::snprintf(g_files.module_name, sizeof g_files.module_name, "%s", module_filename);
        g_files.module_known = true;
    }
}

}  // namespace gen_switch_detail

int gen_switch_parse_gsw_line(const char* line, int line_number, char** name, int* value) {
    *name = nullptr;
    *value = 0;
    const char* p = skip_gsw_space(line);
    if (!*p || *p == '#') return 0;
    const char* name_start = p;
    while (*p > ' ' && *p < 0x7f) ++p;
    // The name ends at the first byte outside '!' to '~'. White space must follow, so a name alone
    // on its line, which stops at the terminator, is refused here, as is one with a non-ASCII
    // byte.
    if (!is_gsw_space(*p)) {
        gen_warning("Invalid switch format on line %d: %s\n", line_number, line);
        return -1;
    }
    GenOwned owned_copy(gen_strndup(name_start, p - name_start));
    const char* copy = owned_copy.get();
    p = skip_gsw_space(p);
    // A sign is not part of the number: "+1" and "-0" are refused as
    // text after the switch.
    const bool signed_number = (*p == '+' || *p == '-') && is_digit(p[1]);
    // A signed number gets past this test: p stays on the sign, the digit loop reads nothing, and
    // the check for trailing text refuses the line.
    if (!is_digit(*p) && !signed_number) {
        gen_warning("Invalid switch value format on line %d for switch %s\n", line_number, copy);
        return -1;
    }
    int number = 0;
    while (is_digit(*p)) {
        // Sticks at INT_MAX instead of overflowing. For "4294967297" the first nine digits give
        // 429496729, above the limit of 214748363, so the last digit yields 2147483647 and the
        // value is refused; 32-bit wrapping would have made it 1.
        number = number > (INT_MAX - 9) / 10 ? INT_MAX : number * 10 + (*p - '0');
        ++p;
    }
    if (!signed_number && number != 0 && number != 1) {
        gen_warning("Invalid switch value %d on line %d for switch %s\n", number, line_number, copy);
        return -1;
    }
    p = skip_gsw_space(p);
    if (*p || signed_number) {
        gen_warning("Trailing garbage after switch on line %d for switch %s\n", line_number, copy);
        return -1;
    }
    *name = owned_copy.release();
    *value = number;
    return 1;
}

const char* gen_switch_module_filename() {
    if (!g_files.module_known) {
        g_files.module_known = true;
        // The address of this function tells the system which loaded module to name. A failure
        // stores the fixed text in the same buffer, so callers get a string either way.
        if (!os_module_path(reinterpret_cast<const void*>(&gen_switch_module_filename), g_files.module_name,
                            sizeof g_files.module_name)) {
            gen_error("Unable to determine module filename.\n");
            std::snprintf(g_files.module_name, sizeof g_files.module_name, "UNABLE_TO_LOAD_MODULE_FILENAME");
        }
    }
    return g_files.module_name;
}

const char* gen_switch_source_name(uint32_t source) {
    return source < sizeof kSourceNames / sizeof kSourceNames[0] ? kSourceNames[source] : "Unknown";
}

const GSwitchArg* gen_switch_recorded_args() { return g_recorded.head; }

// Nothing is merged: recording a name twice leaves both arguments in the list, in order. For "foo"
// and true it adds "-QMKArgXfoo" and sets QMK_GSW_foo to "1".
void gen_switch_record_arg(const char* name, bool value) {
    auto* arg = static_cast<GSwitchArg*>(gen_calloc_hook(1, sizeof(GSwitchArg)));
    arg->text = gen_strcat2(value ? "-QMKArgX" : "-QMKArgZ", name);
    append_node(g_recorded.head, g_recorded.tail, arg, &GSwitchArg::next);
    gen_setenv(GenOwned(gen_strcat2("QMK_GSW_", name)).get(), value ? "1" : "0");
}

// With two recorded arguments, {prog, a, b} and *argc 3 become {prog, r1, r2, a, b, NULL} and
// *argc 5, in an array of 3 + 2 + 1 slots. The old strings are shared with the new array, while r1
// and r2 are fresh copies for the caller to release. An *argc below 1 still gets a slot for
// argv[0].
void gen_switch_prepend_args(int* argc, char*** argv, int release) {
    int inserted = 0;
    for (const GSwitchArg* a = g_recorded.head; a; a = a->next) ++inserted;
    const int old_count = *argc < 1 ? 1 : *argc;
    char** old = *argv;
    auto** fresh = static_cast<char**>(
        gen_calloc_hook(static_cast<uint64_t>(old_count) + static_cast<uint64_t>(inserted) + 1, sizeof(char*)));
    int n = 0;
    fresh[n++] = old ? old[0] : nullptr;
    for (const GSwitchArg* a = g_recorded.head; a; a = a->next) fresh[n++] = gen_strdup(a->text);
    for (int i = 1; i < *argc && old; ++i) fresh[n++] = old[i];
    fresh[n] = nullptr;
    if (release) gen_free_hook(old);
    *argv = fresh;
    *argc = n;
}

void GSwitch_RegisterSharedLibrary(const char* file_name, void* handle) {
    if (!handle) {
        gen_error("GSwitch_RegisterSharedLibrary:No shared object handle passed in.\n");
        return;
    }
    using Callback = void (*)(const char* file, int count, char** argv);
    // Looked up directly, so that a library without the export does not
    // leave a loader error behind after a successful load.
    auto callback = reinterpret_cast<Callback>(os_dl_sym(handle, "GSwitch_SORegistrationCallback"));
    if (!callback) return;
    int count = 1;
    auto** vector = static_cast<char**>(gen_calloc_hook(2, sizeof(char*)));
    vector[0] = const_cast<char*>(gen_switch_module_filename());
    gen_switch_prepend_args(&count, &vector, 1);
    // The vector and the copied strings are released right after this call, so the callback must
    // copy whatever it wants to keep.
    callback(file_name, count, vector);
    // The copies of the recorded arguments are ours, the first entry is not.
    for (int i = 1; i < count; ++i) gen_free_hook(vector[i]);
    gen_free_hook(vector);
}
