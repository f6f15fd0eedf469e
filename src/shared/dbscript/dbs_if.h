// The script interpreter: values, interpreter contexts with their
// variables and aliases, the global table of script commands with its help
// tree, the argument list a command receives, the line interpreter with
// its loop and conditional blocks, and the expression language.
//
// Main thread only: the command table, help groups, help tree and help
// intro are process-wide and unlocked. Errors are script error codes
// (DBS_OK is 0; dbs_error_text gives the text). Every block comes from
// gen_calloc_hook, zero-filled, and goes back through gen_free_hook. A
// value's data belongs to whoever holds the value: a variable for a held
// value, the caller for a temporary (release it with dbs_value_free).
#pragma once

#include <cstdint>

// Script error codes and their texts, in code order.
#define DBS_ERROR_LIST(X)                                                                          \
    X(DBS_OK, "No Error")                                                                          \
    X(DBS_ERR_GENERAL, "General Error")                                                            \
    X(DBS_ERR_BAD_PARAMETER, "Bad parameter")                                                      \
    X(DBS_ERR_PARSE, "Parse error")                                                                \
    X(DBS_ERR_NO_MEMORY, "Out of memory")                                                          \
    X(DBS_ERR_NOT_IMPLEMENTED, "Not implemented")                                                  \
    X(DBS_ERR_NO_MATCH, "No Match")                                                                \
    X(DBS_ERR_UNDEFINED_VARIABLE, "Undefined variable")                                            \
    X(DBS_ERR_UNRECOGNIZED_COMMAND, "Unrecognized command")                                        \
    X(DBS_ERR_MISSING_OPERATOR, "Missing Operator")                                                \
    X(DBS_ERR_INVALID_OPERATOR, "Invalid Operator")                                                \
    X(DBS_ERR_EMPTY_PARENTHESES, "Empty Parentheses")                                              \
    X(DBS_ERR_INCOMPLETE_EXPRESSION, "Incomplete Expression")                                      \
    X(DBS_ERR_UNTERMINATED_STRING, "Unterminated String")                                          \
    X(DBS_ERR_LENGTH_OF_UNSET, "Attempt to obtain length of uninitialized variable")               \
    X(DBS_ERR_LENGTH_OF_NON_LIST, "Attempt to obtain length of something other than a list")       \
    X(DBS_ERR_INVALID_TERM, "Invalid term in expression")                                          \
    X(DBS_ERR_NO_CONTROL_EXPRESSION, "No expression for control statement")                        \
    X(DBS_ERR_INVALID_TEST, "Invalid Conditional or Loop test")                                    \
    X(DBS_ERR_INVALID_EXPRESSION, "Invalid expression")                                            \
    X(DBS_ERR_LISTVARS_ARGS, "listvars takes no arguments")                                        \
    X(DBS_ERR_UNDEF_NO_NAME, "no variable names given to undef var")                               \
    X(DBS_ERR_NO_SUCH_VARIABLE, "variable does not exist")                                         \
    X(DBS_ERR_MINUS, "'-' only valid on integers")                                                 \
    X(DBS_ERR_DIVIDE, "'/' only valid on integers with non-zero divisor")                          \
    X(DBS_ERR_MULTIPLY, "'*' only valid on integers")                                              \
    X(DBS_ERR_REMAINDER, "'%' only valid on integers with non-zero divisor")                       \
    X(DBS_ERR_LOGICAL_AND, "'&&' only valid on integers")                                          \
    X(DBS_ERR_AND, "'&' only valid on integers")                                                   \
    X(DBS_ERR_LOGICAL_OR, "'||' only valid on integers")                                           \
    X(DBS_ERR_OR, "'|' only valid on integers")                                                    \
    X(DBS_ERR_XOR, "'^' only valid on integers")                                                   \
    X(DBS_ERR_SHIFT_LEFT, "'<<' only valid on integers")                                           \
    X(DBS_ERR_SHIFT_RIGHT, "'>>' only valid on integers")                                          \
    X(DBS_ERR_NO_WHILE, "no matching while for endwhile")                                          \
    X(DBS_ERR_NO_IF_FOR_ELSE, "no matching if for else")                                           \
    X(DBS_ERR_NO_IF_FOR_ELIF, "no matching if for elif")                                           \
    X(DBS_ERR_NO_IF_FOR_ENDIF, "no matching if for endif")                                         \
    X(DBS_ERR_NO_DO, "no matching do for dowhile")                                                 \
    X(DBS_ERR_NOT_FOUND, "command or group not found")                                             \
    X(DBS_ERR_UNMATCHED_BRACKET, "unmatched [")                                                    \
    X(DBS_ERR_INDEX_TYPE, "illegal type in list index")                                            \
    X(DBS_ERR_INVALID_TREE, "invalid expression tree")                                             \
    X(DBS_ERR_TWO_UNSET, "can't operate on two uninitialized variables")                           \
    X(DBS_ERR_PRINT_USE, "illegal use of print command")                                           \
    X(DBS_ERR_COMMAND_FAILED, "error executing this command")                                      \
    X(DBS_ERR_TILDE, "Invalid term in expression (hint: the ~ operator is not supported)")

#define DBS_ERROR_ENUM_ENTRY(code, text) code,
enum : int32_t { DBS_ERROR_LIST(DBS_ERROR_ENUM_ENTRY) DBS_ERROR_COUNT };
#undef DBS_ERROR_ENUM_ENTRY

// The text of a code; "General Error" for a code outside the table
// (negative codes included).
const char* dbs_error_text(int32_t code);

// ---- Values --------------------------------------------------------------

enum : int32_t {
    DBS_KIND_UNSET = 0,
    DBS_KIND_INT = 1,
    DBS_KIND_STRING = 2,
    DBS_KIND_LIST = 3,
    DBS_KIND_SEQUENCE = 4,  // a temporary of the expression evaluator
    DBS_KIND_ERROR = 5,
};

// data: an int: an allocated int32_t; a string: an allocated text; a list:
// the first dbs_list_segment; a sequence: the first dbs_seq_cell; an
// error: the error code itself (no allocation). held is 1 when a variable
// (or an element of a variable's list) owns the data.
struct dbs_value {
    int32_t kind;
    void* data;
    uint8_t held;
};

// A run of count elements at indices start..start+count-1. A list is a
// chain of segments in rising start order that never overlap; indices no
// segment covers read as unset. Segments are never merged.
struct dbs_list_segment {
    int32_t start;
    uint32_t count;
    dbs_value* elements;
    dbs_list_segment* next;
};

// One element of a sequence (the value of a ',' expression); owns *value.
struct dbs_seq_cell {
    dbs_value* value;
    dbs_seq_cell* next;
};

inline int32_t dbs_value_int(const dbs_value* v) { return *static_cast<const int32_t*>(v->data); }
inline const char* dbs_value_str(const dbs_value* v) { return static_cast<const char*>(v->data); }
inline int32_t dbs_value_error_code(const dbs_value* v) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(v->data));
}
inline dbs_value dbs_error_value(int32_t code) {
    return dbs_value{DBS_KIND_ERROR, reinterpret_cast<void*>(static_cast<intptr_t>(code)), 0};
}
inline bool dbs_is_error(const dbs_value* v) { return v->kind == DBS_KIND_ERROR; }

// Releases the value's data (lists and sequences with every element) and
// makes it {unset, null}; the held flag is kept.
void dbs_value_free(dbs_value* value);
// Deep copy of source into *destination (whose old data is not released);
// the held flag is copied unchanged.
void dbs_value_copy(dbs_value* destination, const dbs_value* source);
// Sets the held flag of every element of a list, nested lists included.
void dbs_mark_held(dbs_value* value);
// New temporary integer / string values (the string is copied).
dbs_value dbs_make_int(int32_t v);
dbs_value dbs_make_str(const char* text);
// Store a new integer / copied string in a command's result slot (nothing
// for a null slot; the slot's old data is not released). 0, or 1 when the
// storage could not be allocated.
int32_t dbs_result_set_int(dbs_value* result, int32_t v);
int32_t dbs_result_set_str(dbs_value* result, const char* text);

// Limits on one value, so that a runaway script gets an error instead of
// exhausting memory or the stack: the bytes of its texts plus
// sizeof(dbs_value) per element or cell (64 MiB unless changed; a
// longer concatenation, list or assignment fails with 4), and lists or
// sequences nested in one another (deeper fails with 19).
extern uint64_t dbs_max_value_bytes;
constexpr int32_t DBS_MAX_VALUE_DEPTH = 100;

// start + count of the last segment; 0 for none.
int32_t dbs_list_length(const dbs_list_segment* first);
// The element of a list at an integer index, shared with the list (a
// value of kind unset when no segment covers it); error 41 for an index
// that is not an integer.
dbs_value dbs_list_element(const dbs_value* list, const dbs_value* index);

// ---- Contexts, variables, aliases, output --------------------------------

constexpr int32_t DBS_VARIABLE_BUCKETS = 31;
constexpr int32_t DBS_COMMAND_BUCKETS = 30;

struct dbs_block;

struct dbs_variable {
    dbs_value value;
    char* name;
    dbs_variable* next;
};

struct dbs_alias {
    char* name;
    char* text;
    dbs_alias* next;
};

// One interpreter instance.
struct dbs_context {
    dbs_block* current_block;  // innermost block being recorded, or null
    dbs_variable* variables[DBS_VARIABLE_BUCKETS];
    dbs_alias* aliases[DBS_VARIABLE_BUCKETS];
    void* output_arg;       // handed to dbs_output_hook
    int32_t regs_changed;   // 0 idle, 1 a line runs, 2 registers changed meanwhile
    int32_t nesting_depth;  // command executions now on the stack
};

dbs_context* dbs_context_create(void* output_arg);
// Frees every alias, variable and recorded block, then the context.
void dbs_context_destroy(dbs_context* context);

// Bucket of a name: the sum of its bytes as signed 8-bit numbers, modulo
// 30 (commands, aliases) or 31 (variables); always inside the table, also
// for bytes 0x80 and above.
int32_t dbs_hash_name(const char* name);
int32_t dbs_hash_variable_name(const char* name);

// Lower-cases name in place unless names are case-sensitive; the record
// or null. *bucket (when not null) receives the name's bucket.
dbs_variable* dbs_find_variable(dbs_context* context, char* name, int32_t* bucket);
// The variable's value record (data shared with the variable); a name
// not yet defined is created holding an unset value.
dbs_value dbs_get_variable(dbs_context* context, const char* name);
// Stores value (kind, data and held flag as given; the variable takes the
// data), creating the variable when needed. A held old value is freed.
void dbs_set_variable(dbs_context* context, const char* name, dbs_value value);
// Adds an alias or replaces its text (both copied).
void dbs_define_alias(dbs_context* context, const char* name, const char* text);
// Exact name comparison; the record or null.
dbs_alias* dbs_find_alias(dbs_context* context, const char* name);

// Where every context's output goes: (output argument, text). Null writes
// to the standard output stream.
using dbs_output_fn = void (*)(void* output_arg, const char* text);
extern dbs_output_fn dbs_output_hook;
// Sets the server's output suppression and answers the previous state;
// the print command lifts it for its own text. Null: no suppression.
using dbs_output_suppress_fn = int32_t (*)(int32_t suppressed);
extern dbs_output_suppress_fn dbs_output_suppress_hook;

void dbs_write(void* output_arg, const char* text);
// Formats with the library's printf engine; any length is written whole
// (the first 243 characters and "<truncated>\n" only when memory runs
// out).
void dbs_printf(void* output_arg, const char* format, ...);

// ---- Commands and help ---------------------------------------------------

struct dbs_arg_list;

// (context, result slot or null, arguments) -> script error code.
using dbs_command_fn = int32_t (*)(dbs_context* context, dbs_value* result, dbs_arg_list* args);

struct dbs_command {
    char* name;
    dbs_command_fn callback;
    dbs_command* next;
};

struct dbs_help_group {
    char* name;
    char* description;
    dbs_help_group* next;
};

struct dbs_help_topic {
    char* name;
    char* details;      // shown for the topic itself
    char* description;  // the one-line usage shown in listings
    char* group;        // null for a topic outside every group
    dbs_help_topic* next;
    dbs_help_topic* child;
};

// Off; when on, descriptions and details must be null or non-empty and
// end in a newline (an assertion otherwise).
extern bool dbs_strict_add_script_command;

// Names are compared unchanged while on (the start-up state); once off,
// command, group and variable names are lower-cased (ASCII).
void dbs_set_case_sensitive_names(bool on);
bool dbs_case_sensitive_names();

// The first registration of a name wins, its help included. A non-null
// description adds a top-level help topic.
void dbs_add_script_command(const char* name, const char* description, const char* details,
                            const char* help_group, dbs_command_fn callback);
void dbs_remove_script_command(char* name);
dbs_command* dbs_find_command(char* name);
// Every command name and a newline, bucket by bucket.
void dbs_list_commands(dbs_context* context);

int32_t dbs_add_help_group(const char* name, const char* description);
int32_t dbs_remove_help_group(const char* name);
dbs_help_group* dbs_help_groups();
// Inserted after every sibling whose name is lower or equal (byte order).
int32_t dbs_add_help_topic(dbs_help_topic* parent, const char* group, const char* name,
                           const char* description, const char* details);
void dbs_remove_help_topic(dbs_help_topic* parent, const char* name);
dbs_help_topic* dbs_find_help_topic(dbs_help_topic* parent, const char* name);
void dbs_set_help_intro(const char* text);

// Forgets every command, group, topic and the intro and makes names
// case-sensitive again. For tests and fuzzing.
void dbs_registry_reset();

// The interpreter's own commands, for registration by the server.
int32_t dbs_cmd_help(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t dbs_cmd_print(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t dbs_cmd_listvars(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t dbs_cmd_undef(dbs_context* context, dbs_value* result, dbs_arg_list* args);
int32_t dbs_cmd_printcmds(dbs_context* context, dbs_value* result, dbs_arg_list* args);
// Whether print ends its text with a newline (on at start).
void dbs_set_print_newline(bool on);
// Writes the variable's value: "variable has no value\n", "%d\n" or
// "%s\n" (nothing for a list); 44 for a name with characters other than
// letters, digits and '_'.
int32_t dbs_print_variable(dbs_context* context, const char* name);

// ---- Arguments -----------------------------------------------------------

constexpr int32_t DBS_MAX_ARGS = 300;

struct dbs_arg {
    int32_t marker;  // always 1
    int64_t offset;  // of the word in the line
    char* text;      // inside the line handed to dbs_split_args
};

struct dbs_arg_list {
    char* line;  // owned copy of the whole command line
    int32_t count;
    dbs_arg words[DBS_MAX_ARGS];
};

// Splits line (cut in place) into words at white space; the 300th word
// runs to the end of the line. 3 for a line of white space only.
int32_t dbs_split_args(char* line, dbs_arg_list* args);
void dbs_free_args(dbs_arg_list* args);
// Ends the word at the start of text and answers the text after the
// blanks that follow it, or null (also for null, empty or blank-led text).
char* dbs_next_token(char* text);

// Accessors: 0 success, 2 bad parameter, 3 parse error.
int32_t dbs_arg_string(const dbs_arg* arg, const char** out);
int32_t dbs_parse_uint(const char* text, uint32_t* out);
int32_t dbs_arg_uint(const dbs_arg* arg, uint32_t* out);
int32_t dbs_arg_int(const dbs_arg* arg, int32_t* out);
int32_t dbs_arg_on(const dbs_arg* arg, int32_t* out);
int32_t dbs_arg_float(const dbs_arg* arg, float* out);
int32_t dbs_arg_ipv4(const dbs_arg* arg, uint32_t* out);
int32_t dbs_arg_mac(const dbs_arg* arg, uint8_t out[6]);
// count 0xFFFFFFFF means "to the end".
int32_t dbs_arg_range(const dbs_arg* arg, uint32_t* start, uint32_t* count);

// Scaled units. A unit text is an optional one-letter prefix of "num kMG"
// (powers of 1000 from n = -3 to G = 3; k and K alike; ' ' for none)
// followed by the unit, compared without regard to case; the unit "b"
// counts in powers of 1024, a lower-case 'm' before "b" or "hz" means
// mega and an upper-case 'M' before "s" milli.
//
// dbs_parse_scaled: number (decimal or "0x" hexadecimal, optional
// fraction) in from_unit converted to to_unit, truncated. 3 on bad
// digits, a value beyond 32 bits, or units of different kinds.
int32_t dbs_parse_scaled(const char* number, const char* from_unit, const char* to_unit, uint32_t* out);
// Writes value (in unit) with the largest prefix, at most three steps
// up, that keeps the integer part non-zero: the number, a fraction
// without trailing zeros, a blank, the prefix letter ('_' beyond G) and
// the unit. Answers buffer (128 bytes).
char* dbs_format_scaled(char buffer[128], uint32_t value, const char* unit);

// ---- Lines ---------------------------------------------------------------

// Name characters; the extended set adds '?'.
extern const char dbs_name_chars[];
extern const char dbs_name_chars_ext[];

// One line with loop and conditional blocks (what a user or a script
// file feeds in).
int32_t dbs_execute_line(dbs_context* context, const char* line, dbs_value* result);
// One line without block handling, under the nesting limit; 2 for a null
// context.
int32_t dbs_execute_command(dbs_context* context, const char* line, dbs_value* result);
// The body of both: cuts the line at its first ';' in place.
int32_t dbs_run_line(dbs_context* context, char* line, dbs_value* result);
// A new copy of the leading run of characters of the set; *end is just
// after the character that stopped it (at the NUL when the end did).
char* dbs_take_name(const char* text, const char* set, const char** end);

// ---- Expressions ---------------------------------------------------------

// An expression tree (see dbs_expr_tree.h); its leaves own their values.
struct dbs_expr_node;

// The value of an expression text, or an error value; the caller owns it.
dbs_value dbs_evaluate(dbs_context* context, const char* text);
// Parses from *text (which is advanced) into a new tree, null for an empty
// expression; on failure the code and no tree. Commands used as terms run
// while parsing.
int32_t dbs_parse_expression(dbs_context* context, const char** text, dbs_expr_node** tree);
// Evaluates a tree once (its leaf values move into the result); the
// caller owns the value and still frees the tree.
dbs_value dbs_eval_tree(dbs_context* context, dbs_expr_node* tree);
void dbs_free_tree(dbs_expr_node* tree);
// While value is a list and *text continues with '[', takes the element at
// the index up to the next ']' (none: 40) and moves *text after the ']'.
// Takes ownership of value (a temporary: copy a variable's value first, as
// an index may assign to that variable) and answers an owned value: the
// element, value itself when no bracket follows, or an error value.
dbs_value dbs_apply_indices(dbs_context* context, dbs_value value, const char** text);
// The element of *slot (or, when *slot is null, of the variable name) at
// an integer index, created as needed and made unset; the variable, or
// the value under *slot, becomes a list when it is not one. 41 for an
// index that is not an integer, else 0.
int32_t dbs_element_slot(dbs_context* context, dbs_value** slot, const char* name, const dbs_value* index);
