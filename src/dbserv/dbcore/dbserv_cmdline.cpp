/*
 * Keeps options and debug switches in two hash tables of linked records and runs the server's
 * argument parse over them. An option has to be registered before the parse that meets it; the
 * parse itself registers only the named switches. ParseServerArguments expands argument files,
 * splits "-name=value" words, publishes the word count and passes each word that begins with "-"
 * to DispatchOption, which tries the option table before the -X and -Z forms. The tables, the
 * switch bytes and the count are plain globals without a lock, so registration, parse and reset
 * must not overlap.
 */
#include "dbserv/dbcore/dbserv_cmdline.h"

#include <cstring>

#include "dbserv/dbcore/dbserv_messages.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

uint8_t g_debug_switches[DEBUG_SWITCH_COUNT];

namespace {

constexpr int kBuckets = 30;

CommandLineOption* g_options[kBuckets];
DebugSwitch* g_switch_names[kBuckets];
int g_arg_count = 0;

// The sum of the name's bytes taken as signed 8-bit numbers, modulo 30;
// -1 for a name whose sum is negative (it holds bytes of 0x80 or more, and
// no registered name does).
int bucket_of(const char* name) {
    int sum = 0;
    // The cast fixes the sign of each byte, so that a name lands in the same bucket whether the
    // platform's plain char is signed or not.
    for (const char* p = name; *p; ++p) sum += static_cast<signed char>(*p);
    // For "brg" the sum is 98 + 114 + 103 = 315, which gives bucket 15.
    int bucket = sum % kBuckets;
    return bucket < 0 ? -1 : bucket;
}

// Folds only A to Z and leaves other bytes alone, so the result does not depend on the locale. The
// caller owns the copy.
GenOwned lowered(const char* name) {
    GenOwned copy(gen_strdup(name));
    for (char* p = copy.get(); p && *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return copy;
}

// The first record of a registry whose name equals name exactly.
template <class Record>
Record* find_in(Record* const (&buckets)[kBuckets], const char* name) {
    int bucket = bucket_of(name);
    // A bucket of -1 would index before the array.
    if (bucket < 0) return nullptr;
    for (Record* record = buckets[bucket]; record; record = record->next) {
        if (std::strcmp(record->name, name) == 0) return record;
    }
    return nullptr;
}

template <class Record>
void free_registry(Record* (&buckets)[kBuckets]) {
    // head is a reference into the table, so each bucket ends as null and the registry can be
    // filled again.
    for (Record*& head : buckets) {
        while (head) {
            Record* record = head;
            // The link is read before the record that holds it is freed.
            head = record->next;
            gen_free_hook(record->name);
            gen_free_hook(record);
        }
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The named switches in the order of their registration: number, name,
// default.
struct NamedSwitch {
    int32_t number;
    const char* name;
    uint8_t default_value;
};

// Each parse applies these defaults before it reads a word, so a named switch set by an earlier
// parse does not carry over into the next.
constexpr NamedSwitch kNamedSwitches[] = {
    {SW_ASYNC_SYSCALL_SERVICING, "async_syscall_servicing", 0},
    {SW_TRACEDEBUG, "tracedebug", 0},
    {SW_SOFTTRACE, "softtrace", 0},
    {SW_HALTPROFILING, "haltprofiling", 0},
    {SW_ARMSEMIHOST, "armsemihost", 0},
    {SW_WINARGPARSING, "winargparsing", 1},
    {SW_MPXSTEPINT, "mpxstepint", 0},
    {SW_DBSERV_GIVES_GRD, "dbserv_gives_grd", 0},
    {SW_MEMOP_ERROR_MSG, "memop_error_msg", 1},
    {SW_RUNMODE_SYSCALL, "runmode_syscall", 1},
    {SW_NO_PPC64_ABI, "no_ppc64_abi", 0},
    {SW_NO_PIC_IS_PC, "no_pic_is_pc", 1},
    {SW_ASYNC_STATUS, "async_status", 0},
    {SW_COHERENT_PROBE_STATUS, "coherent_probe_status", 0},
    {SW_CROSS_TRIGGER_WITHOUT_IRC, "CrossTriggerWithoutIRC", 0},
    {SW_SYSCALL_64_BIT_RET, "syscall_64_bit_ret", 1},
    {SW_SET_ETMSR, "set_etmsr", 1},
    {SW_TREAT_UNKNOWN_HWBP_IN_SETUP_SCRIPT_AS_HALTED, "treat_unknown_hwbp_in_setup_script_as_halted", 1},
    {SW_BRG, "brg", 0},
    {SW_LOAD_GNU, "load_gnu", 0},
    {SW_ALIGN_4K, "align_4k", 0},
    {SW_HISTORY_LOG_PROBE_PROTOCOL, "history_log_probe_protocol", 1},
    {SW_INJECT_POD_EVENTS, "inject_pod_events", 1},
    {SW_ETM3_MULTICORE_TRACE, "etm3_multicore_trace", 1},
    {SW_NEW_REMOTE_CPU, "new_remote_cpu", 1},
    {SW_ETM_ENABLE_REGISTERS_AT_CONFIG, "etm_enable_registers_at_config", 0},
    {SW_ETM_SIMPLE_TRACE_OPTIONS, "etm_simple_trace_options", 0},
    {SW_CORESIGHT_TOPOLOGY, "coresight_topology", 1},
    {SW_FAST_DETACH, "fast_detach", 1},
    {SW_PRECISE_TRACE_ONLY_WHEN_HALTED, "precise_trace_only_when_halted", 1},
    {SW_TRACE_START_CORES_WITH_TRIGGERS_LAST, "trace_start_cores_with_triggers_last", 1},
    {SW_TRACE_DO_TEST_PATTERN_AUTOTUNE, "trace_do_test_pattern_autotune", 1},
    {SW_CORTEXM7_ITM_OUTPUT_TRACE, "cortexm7_itm_output_trace", 1},
    {SW_TPIU_PORT_SIZE_FIX, "tpiu_port_size_fix", 1},
    {SW_PPC_SYSCALL_ARG_TRUNCATE, "ppc_syscall_arg_truncate", 1},
};

// Ends the parse with an error text: the front end and the server's
// terminal see it; the caller gets a copy, or the program ends.
void report_parse_error(const char* text, char** error) {
    dbserv_print_message(text);
    dbserv_print_terminal(text);
    if (error) {
        *error = gen_strdup(text);
        return;
    }
    dbserv_abort_and_exit();
}

}  // namespace

bool DebugSwitchOn(int32_t number) {
    return number >= 0 && number < DEBUG_SWITCH_COUNT && g_debug_switches[number] != 0;
}

// The name goes in without its leading "-", because DispatchOption looks up the text after it. The
// record becomes the head of its bucket, which is what lets a later registration win over an
// earlier one.
void RegisterOption(const char* name, CommandLineHandler handler) {
    GEN_CHECK(name != nullptr);
    char* key = lowered(name).release();  // the option keeps it
    int bucket = bucket_of(key);
    GEN_CHECK(bucket >= 0);
    auto* option = static_cast<CommandLineOption*>(gen_calloc_hook(1, sizeof(CommandLineOption)));
    option->name = key;
    option->handler = handler;
    option->next = g_options[bucket];
    g_options[bucket] = option;
}

const CommandLineOption* FindOption(const char* name) {
    if (!name) return nullptr;
    // The lowered copy is a temporary that lives until the end of this statement, long enough for
    // the search.
    return find_in(g_options, lowered(name).get());
}

void RegisterSwitch(const char* name, int32_t number, int32_t default_value) {
    GEN_CHECK(number >= 0 && number < DEBUG_SWITCH_COUNT);
    // The value is stored before the early returns below, so registering a known name again still
    // resets its switch.
    g_debug_switches[number] = static_cast<uint8_t>(default_value);
    if (!name) return;
    int bucket = bucket_of(name);
    GEN_CHECK(bucket >= 0);
    // Every parse registers the named switches again: a name that already
    // stands first for this number needs no second record.
    DebugSwitch* existing = find_in(g_switch_names, name);
    if (existing && existing->number == number) return;
    auto* entry = static_cast<DebugSwitch*>(gen_calloc_hook(1, sizeof(DebugSwitch)));
    entry->name = gen_strdup(name);
    entry->number = number;
    entry->next = g_switch_names[bucket];
    g_switch_names[bucket] = entry;
}

// Digits alone, or digits followed by blanks, are a number; other text is looked up whole as a
// name. "52" answers 52 and "200" answers -1, while "1792A" has text after its digits and finds
// switch 71 once start-up has registered that name.
int32_t LookupSwitch(const char* text) {
    if (!text || !*text) return -1;
    const char* p = text;
    int64_t value = 0;
    for (; is_digit(*p); ++p) {
        // Anything this long is out of range already; stop growing.
        if (value < DEBUG_SWITCH_COUNT) value = value * 10 + (*p - '0');
    }
    const char* rest = p;
    while (*rest && gen_isspace(static_cast<unsigned char>(*rest))) ++rest;
    // For "1700" the value stops growing at 170, which is still out of range, so the answer is -1
    // without any overflow.
    if (!*rest) return value < DEBUG_SWITCH_COUNT ? static_cast<int32_t>(value) : -1;
    const DebugSwitch* entry = find_in(g_switch_names, text);
    return entry ? entry->number : -1;
}

void RegisterDebugSwitches() {
    for (const NamedSwitch& entry : kNamedSwitches) RegisterSwitch(entry.name, entry.number, entry.default_value);
}

void RegisterStartUpSwitches() {
    RegisterSwitch("SyncResume", SW_SYNC_RESUME, 1);
    RegisterSwitch("1792A", SW_1792A, 0);
}

void SetArgCount(int count) { g_arg_count = count; }
int GetArgCount() { return g_arg_count; }

// Relies on the count from SetArgCount matching words. A negative number such as "-1" does not
// pass as a value, since it begins with "-".
bool OptionHasValue(char** words, int index) {
    return index + 1 < g_arg_count && words[index + 1] && words[index + 1][0] != '-';
}

// Skips the first character without testing it, so the caller must pass a word that begins with
// "-".
int DispatchOption(char** words, int& index) {
    const char* word = words[index];
    if (!word || word[0] == '\0') return 0;
    const CommandLineOption* option = find_in(g_options, lowered(word + 1).get());
    // Options come first: one registered as "x52" would take the word "-X52" away from the switch.
    if (option) return option->handler(words, index) ? 1 : 0;
    // Only the capital letters select a switch. "-Xbrg" turns switch 78 on, and "-Z78" turns the
    // same one off.
    if (word[1] != 'X' && word[1] != 'Z') return 0;
    int32_t number = LookupSwitch(word + 2);
    if (number < 0) return 0;
    g_debug_switches[number] = word[1] == 'X' ? 1 : 0;
    return 1;
}

char* ParseServerArguments(int count, char** words, char** error) {
    // Done before the test for missing words, so the named switches have their defaults even when
    // there is nothing to parse.
    RegisterDebugSwitches();
    if (count <= 0 || !words) return nullptr;
    // Null words are dropped here, which is why the loop below can read word[0] without a test.
    // Both calls update count to the length of their new array.
    GenOwnedPtr<char*[]> expanded(ExpandAtFiles(count, words));
    GenOwnedPtr<char*[]> split(SplitOptionValues(count, expanded.get()));
    // Only the array is released; the words it pointed to are now shared with split.
    expanded.reset();
    // Must come before the loop, because handlers ask OptionHasValue, which compares with this
    // count.
    SetArgCount(count);

    char* connection = nullptr;
    GenOwned failure;
    // A handler that takes a value moves index onto it, so the increment then goes on to the word
    // after the value.
    for (int index = 0; index < count && !failure; ++index) {
        char* word = split[index];
        if (word[0] != '-') {
            if (connection) {
                failure.reset(gen_strdup("Multiple connection types specified! Aborting..."));
            } else {
                connection = word;
            }
            continue;
        }
        if (DispatchOption(split.get(), index)) continue;
        // A handler that wanted a value beyond the last word leaves the
        // index past the end; the text then names the option word.
        if (index >= count) {
            index = count - 1;
            failure.reset(gen_strcat2("Error parsing: Expected additional argument(s) after ", split[index]));
        } else {
            // The message names a word of the array, so an index moved below zero is brought back
            // to the first word.
            if (index < 0) index = 0;
            failure.reset(gen_strcat2("Error parsing argument: ", split[index]));
        }
    }
    // The answer points to the word's text and not into split, so it outlives the array released
    // on return.
    if (!failure) return connection;
    report_parse_error(failure.get(), error);
    return nullptr;
}

// Leaves every switch off, also those whose default is 1. The next parse restores the named
// defaults, but switches 70 and 71 need RegisterStartUpSwitches again, and options have to be
// registered anew.
void ResetCommandLine() {
    free_registry(g_options);
    free_registry(g_switch_names);
    std::memset(g_debug_switches, 0, sizeof(g_debug_switches));
    g_arg_count = 0;
    g_argument_file_settings = {false, 0, 0, false};
    ReleaseArgumentTexts();
}
