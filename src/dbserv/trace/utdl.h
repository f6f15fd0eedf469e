// UTDL: the trigger language in which the trace server describes trace
// triggers and filters for a session.
//
// A text is a sequence of statements: named address resources ("$read buf
// = @buf@ + 16"), qualifiers of them ("buf:value = ~5"), state machines
// whose transitions fire on conditions ("state m : idle = armed buf"), and
// named global conditions (":trigger = buf & count ~x > 3"). Translating a
// text parses it into the process-wide results below, asks the front end
// for the C symbols it names, reports errors to the user, and hands the
// named global conditions to the session's translate and apply hooks.
//
// Every result (symbols, condition trees, state machines, count records,
// global conditions) is owned by the process-wide result set and lives
// until the next translation starts; callers and hooks only borrow them.
// Main thread only: one translation runs at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/DBServ1_records.h"

// Token numbers of the scanner.
enum : int32_t {
    Y_END = 0,
    Y_RES_TYPE = 258,
    Y_STATE,
    Y_BOP,
    Y_UOP,
    Y_INT_OP,
    Y_INT,
    Y_EQ,
    Y_ID,
    Y_C_ID,
    Y_COUNT,
    Y_DASH,
    Y_PLUS,
    Y_NL,
    Y_LPAREN,
    Y_RPAREN,
    Y_COLON,
    Y_SIZEOF,
    Y_EXIT,
    Y_RANGE,
    Y_ERROR,
};

// Symbol kinds: the resource types 0..7 ("$read" .. "$mmd"), then the two
// predefined symbols.
enum : uint32_t {
    UTDL_KIND_READ = 0,
    UTDL_KIND_WRITE = 1,
    UTDL_KIND_EXECUTE = 2,
    UTDL_KIND_READWRITE = 3,
    UTDL_KIND_EXTERNAL = 4,
    UTDL_KIND_EVENT = 5,
    UTDL_KIND_EXCEPTION = 6,
    UTDL_KIND_MMD = 7,
    UTDL_KIND_ON = 8,
    UTDL_KIND_OFF = 9,
};

enum : int32_t {
    UTDL_RANGE_SINGLE = 0,      // start only
    UTDL_RANGE_START_END = 1,   // start - end
    UTDL_RANGE_START_SIZE = 2,  // start + size; end holds start + size
    UTDL_RANGE_C_SYMBOL = 3,    // the extent of a C symbol
};

// Condition node types.
enum : int32_t {
    UTDL_NODE_BINARY = 0,
    UTDL_NODE_UNARY = 1,
    UTDL_NODE_COUNT = 2,
    UTDL_NODE_SYMBOL = 3,
    UTDL_NODE_STATE = 4,
    UTDL_NODE_PLACEHOLDER = 5,
};

enum : int32_t {
    UTDL_OP_AND = 0,
    UTDL_OP_OR = 1,
};

// Comparison operators of counts (and "==" / "!=" of state comparisons).
enum : int32_t {
    UTDL_CMP_LT = 0,
    UTDL_CMP_LE = 1,
    UTDL_CMP_GT = 2,
    UTDL_CMP_GE = 3,
    UTDL_CMP_NE = 4,
    UTDL_CMP_EQ = 5,
};

// What a placeholder replaced.
enum : int32_t {
    UTDL_REPLACED_NOTHING = 1,
    UTDL_REPLACED_SYMBOL = 2,
    UTDL_REPLACED_COUNT = 3,
};

// Nesting of the parser: its stack of symbols starts with room for 200
// and may grow to this many; deeper nesting is "parser stack overflow".
constexpr int32_t UTDL_MAX_STACK = 10000;

// A number of a range, with the text it was written as: the C symbol's
// name, "sizeof(name)", "exit(name)", or empty for a plain number.
struct UtdlValue {
    uint64_t number = 0;
    std::string text;
};

struct UtdlRange {
    int32_t kind = UTDL_RANGE_SINGLE;
    UtdlValue start;
    UtdlValue end;  // unused for UTDL_RANGE_SINGLE
};

struct UtdlSymbol {
    uint32_t kind = 0;
    UtdlRange* range = nullptr;  // owned by the result set; may be null
    uint8_t borrowed_range = 0;  // set in the copies that conditions hold
    uint8_t value_set = 0;
    uint8_t value_negated = 0;
    uint8_t access_size = 0;  // bytes; 255 = any
    uint64_t value = 0;
    uint64_t value_mask = 0;
    uint64_t bit_mask = 0;
};

struct UtdlCondition;

struct UtdlCount {
    int32_t op = UTDL_CMP_LT;
    uint64_t threshold = 0;
    UtdlCondition* condition = nullptr;
    uint64_t cursor = 0;  // run-time position, cleared by utdl_reset_states
};

struct UtdlState;
struct UtdlStateMachine;

struct UtdlTransition {
    UtdlState* target = nullptr;
    UtdlCondition* condition = nullptr;
};

struct UtdlState {
    std::string name;
    std::vector<UtdlTransition> transitions;
    UtdlStateMachine* machine = nullptr;
};

struct UtdlStateMachine {
    std::string name;
    UtdlState* current = nullptr;
    std::vector<std::unique_ptr<UtdlState>> states;  // in order of first mention
};

// One node of a condition tree. Nodes do not own their children: the
// result set owns every node, so a tree may be rewritten in place.
struct UtdlCondition {
    int32_t type = UTDL_NODE_SYMBOL;
    uint8_t negated = 0;  // 0 as parsed; set by normalisation
    int32_t op = 0;       // binary: UTDL_OP_AND / UTDL_OP_OR; unary: 0
    UtdlCount* count = nullptr;    // UTDL_NODE_COUNT, or what a placeholder replaced
    UtdlSymbol* symbol = nullptr;  // UTDL_NODE_SYMBOL, or what a placeholder replaced
    UtdlState* state = nullptr;    // UTDL_NODE_STATE
    uint8_t state_equal = 0;       // 1 for "==", 0 for "!="
    std::string key;               // UTDL_NODE_PLACEHOLDER: the constraint's key
    int32_t replaced = UTDL_REPLACED_NOTHING;  // UTDL_NODE_PLACEHOLDER
    UtdlCondition* left = nullptr;
    UtdlCondition* right = nullptr;
    // Display text pieces: the name a symbol node was written as (empty
    // for an inline resource) and the parentheses written around the node.
    std::string name;
    uint32_t parens = 0;
};

struct UtdlGlobalCondition {
    const char* name;  // owned by the result set
    UtdlCondition* condition;
};

// The display text of a condition as it was written, with single blanks
// around binary operators ("(a & ~b) | count(c) > 3"). A node without a
// text (an inline resource) contributes nothing.
std::string utdl_condition_text(const UtdlCondition* node);
// "<", "<=", ">", ">=", "!=", "==".
const char* utdl_comparison_text(int32_t op);

// --- Asking the front end for C symbols.

// One operation: the answer to a symbol query. The request's arrays
// belong to the caller; the answer's arrays come from gen_calloc_hook and
// are released by the caller with query_value_destroy.
class SymbolTableAccessor {
public:
    virtual ~SymbolTableAccessor();
    virtual QUERY_VALUE lookupSymbol(const QUERY_VALUE& request) = 0;
};

// Answers through the front end's Query request for one core (nothing is
// found without a front end).
class SymbolTableAccessor_dbserv : public SymbolTableAccessor {
public:
    explicit SymbolTableAccessor_dbserv(uint32_t pid) : pid_(pid) {}
    QUERY_VALUE lookupSymbol(const QUERY_VALUE& request) override;

private:
    uint32_t pid_;
};

enum : int32_t {
    UTDL_LOOKUP_EXTENT = 0,       // the symbol's start and end
    UTDL_LOOKUP_EXIT = 1,         // a function's exit address (second number)
    UTDL_LOOKUP_EXTENT_NOTE = 2,  // as 0, answering -1 for an answer with option 5
};

// 1 found (start and end set; *name_copy, when asked for, a new text from
// gen_calloc_hook or null), 0 not found, -1 (mode 2 only) for an answer
// with option 5. A null accessor finds nothing.
int32_t utdl_lookup_symbol(SymbolTableAccessor* accessor, const char* name, uint64_t* start, uint64_t* end,
                           int32_t mode, char** name_copy);

// --- The session side: what applying a text reads and sets, and the
// hooks through which architecture code turns the global conditions into
// a trigger set-up. A trace session derives from this.
class UtdlSession;

struct UtdlSessionHooks {
    void (*pre_apply)(UtdlSession* session) = nullptr;
    // A new text (gen_calloc_hook) to translate instead; freed after use.
    char* (*rewrite)(UtdlSession* session, const char* text) = nullptr;
    // May replace the list (the hook then owns what it puts there); 1 ok.
    int32_t (*translate)(UtdlSession* session, UtdlGlobalCondition** conditions, int32_t* count) = nullptr;
    int32_t (*apply)(UtdlSession* session, UtdlGlobalCondition* conditions, int32_t count) = nullptr;
};

class UtdlSession {
public:
    explicit UtdlSession(uint32_t pid) : pid(pid) {}
    virtual ~UtdlSession();
    UtdlSession(const UtdlSession&) = delete;
    UtdlSession& operator=(const UtdlSession&) = delete;

    // Answers a symbol query for the session's core: by default the front
    // end's Query request (see SymbolTableAccessor).
    virtual QUERY_VALUE lookupSymbol(const QUERY_VALUE& request);

    // The text is copied; null forgets it.
    void setLastUtdl(const char* text);
    const char* lastUtdl() const { return last_utdl_; }

    uint32_t pid;
    uint8_t utdl_applied = 0;
    uint8_t skip_unchanged_utdl = 0;
    UtdlSessionHooks utdl_hooks;

private:
    char* last_utdl_ = nullptr;  // gen_calloc_hook
};

// --- Translation.

using utdl_printer_fn = void (*)(const char* text);
using utdl_after_parse_fn = void (*)();

// Applies a text to a session: 1 on success, 0 on failure, or the apply
// hook's answer.
int32_t trace_session_apply_utdl(UtdlSession* session, const char* text);
// Frees the previous results, parses text (null reads as empty) and hands
// the global conditions to the session's hooks (session may be null).
// Messages go to printer (null: the UTDL printer below).
int32_t utdl_translate(SymbolTableAccessor* accessor, UtdlSession* session, const char* text,
                       utdl_printer_fn printer, utdl_after_parse_fn after_parse);
// Prints "Trace Configuration Error: '<text>'" as a user message.
void utdl_report_error(const char* text);
// Where UTDL messages go when no translation gave a printer of its own:
// null (the start) sends them to the user as user messages. Answers the
// previous printer.
utdl_printer_fn utdl_set_printer(utdl_printer_fn printer);

// --- Scanner and parser (utdl_translate drives them).

struct UtdlScanner {
    const char* pos = nullptr;
    const char* end = nullptr;
    int32_t line = 1;
};

struct UtdlTokenValue {
    int32_t code = 0;     // Y_RES_TYPE, Y_BOP, Y_UOP, Y_INT_OP
    uint64_t number = 0;  // Y_INT
    std::string text;     // Y_ID, Y_C_ID
};

void utdl_scan_begin(UtdlScanner* scanner, const char* text, size_t length);
// The next token (Y_END at the end of the text). A character that starts
// no token is reported and skipped; a number too large for 64 bits is
// reported and answers Y_ERROR.
int32_t utdl_lex(UtdlScanner* scanner, UtdlTokenValue* value);
// 0 accepted, 1 failed (the message is already reported). Adds to the
// current results.
int32_t utdl_parse(UtdlScanner* scanner, SymbolTableAccessor* accessor);

// --- The process-wide results.

// Frees everything and defines "on" and "off".
void utdl_reset_results();
// The stored name, or null after "Symbol %s already defined".
const char* utdl_define_symbol(const char* name, const UtdlSymbol& symbol);
// The defined symbol, or null.
UtdlSymbol* utdl_find_symbol(const char* name);
// Every machine back to its first state, every count's cursor cleared.
void utdl_reset_states();
// The number of named global conditions; *list borrows them, in text order.
int32_t utdl_get_global_conditions(UtdlGlobalCondition** list);
// Removes the named global condition at position; false when there is none.
bool utdl_remove_global_condition(int32_t position);
const std::vector<std::unique_ptr<UtdlStateMachine>>& utdl_state_machines();
const std::vector<UtdlCount*>& utdl_count_records();
// Every symbol name in name order.
std::vector<const char*> utdl_collect_symbol_names();
// "  name\n" per symbol on the standard output.
void utdl_print_symbol_names();
// Puts the current results aside (dropping results saved before) and
// starts an empty set; restoring frees the current set and brings the
// saved one back (nothing when none is saved).
void utdl_save_results();
void utdl_restore_results();
