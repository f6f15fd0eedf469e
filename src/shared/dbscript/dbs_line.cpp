// The line interpreter: loop and conditional blocks, the nesting limit,
// command calls with $ substitution, and assignments.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"

// Chooses how dbs_run_line resolves the first word of a line. When on, a command wins over an
// alias of the same name, and an alias's text has to start with a command. When off, an alias is
// expanded before commands are looked up, and its text may also be an assignment.
GEN_SWITCH(g_new_dbs_alias_parsing, "NewDBSAliasParsing", 1);

const char dbs_name_chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
// The extra '?' matters only for the first name taken from a line in dbs_run_line. A name taken
// again after that, and a name after '$', stops at a '?'.
const char dbs_name_chars_ext[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789?";

// One line of a block, or a block nested at that point.
struct dbs_block_item {
    // For a nested block this is a copy of its opening line. The runner ignores it then and reads
    // the block's own text instead.
    char* line;
    // Owned by the item: free_block on the enclosing block frees it too. Null for a plain line.
    dbs_block* block;
    dbs_block_item* next;
};

// A loop or conditional being recorded. text is the line that opened it
// (for a do block the dowhile line once it arrived).
struct dbs_block {
    // Not owned. Ownership runs downwards through the items, and null marks the outermost block.
    dbs_block* parent;
    char* text;
    dbs_block_item* then_head;
    // After an elif this list holds one item, the elif's own block, because the lines that follow
    // are recorded into that block.
    dbs_block_item* else_head;
    // Last item of the list being filled, or null when that list has just been started.
    dbs_block_item* tail;
    int32_t in_else;
};

namespace {

// Command executions stacked at once: the outermost and five nested ones.
constexpr int32_t kMaxNesting = 5;
// Blocks recorded inside one another; deeper nesting would only grow the
// recursion of the block runner.
constexpr int32_t kMaxBlockDepth = 100;

// Indexed directly by error code, so DBS_ERROR_LIST has to list its entries in code order from 0
// without gaps. The macro drops the code itself.
const char* const kErrorTexts[] = {
#define DBS_ERROR_TEXT_ENTRY(code, text) text,
    DBS_ERROR_LIST(DBS_ERROR_TEXT_ENTRY)
#undef DBS_ERROR_TEXT_ENTRY
};

enum Keyword { kNone, kWhile, kEndwhile, kIf, kElse, kElif, kEndif, kDowhile, kDo };

struct KeywordRow {
    const char* text;
    Keyword keyword;
};

// Tested in this order, so that "dowhile" is not taken for "do".
const KeywordRow kKeywords[] = {
    {"while", kWhile}, {"endwhile", kEndwhile}, {"if", kIf},           {"else", kElse},
    {"elif", kElif},   {"endif", kEndif},       {"dowhile", kDowhile}, {"do", kDo},
};

// Takes a word as a keyword only when the line's end, '(' or a blank follows it. "while(x)" gives
// kWhile, whereas "iffy = 1" matches "if" but is followed by 'f' and ends as kNone. line must have
// its leading blanks skipped already.
Keyword keyword_of(const char* line) {
    for (const KeywordRow& row : kKeywords) {
        size_t n = std::strlen(row.text);
        if (std::strncmp(line, row.text, n) != 0) continue;
        char after = line[n];
        if (after == '\0' || after == '(' || dbs_is_blank(after)) return row.keyword;
    }
    return kNone;
}

// A bare prefix test is enough, because text was stored only after keyword_of had recognized its
// first word. Note that "do" also matches a text starting with "dowhile".
bool begins(const dbs_block* block, const char* word) { return gen_strprefix(block->text, word) != 0; }
bool is_if_or_elif(const dbs_block* block) { return begins(block, "if") || begins(block, "elif"); }

// Frees the whole tree below the block, with a recursion as deep as the nesting, which open_block
// limits. The block must already be out of its parent's list and no longer be the current block.
void free_block(dbs_block* block) {
    for (dbs_block_item* list : {block->then_head, block->else_head}) {
        while (dbs_block_item* item = list) {
            list = item->next;
            if (item->block) free_block(item->block);
            gen_free_hook(item->line);
            gen_free_hook(item);
        }
    }
    gen_free_hook(block->text);
    gen_free_hook(block);
}

// Copies line and takes over nested. Without a tail the item starts the list that in_else selects,
// which is why else and elif clear tail when they switch lists.
void append_item(dbs_block* block, const char* line, dbs_block* nested) {
    auto* item = static_cast<dbs_block_item*>(gen_calloc_hook(1, sizeof(dbs_block_item)));
    item->line = gen_strdup(line);
    item->block = nested;
    if (block->tail) {
        block->tail->next = item;
    } else {
        dbs_block_item** head = block->in_else ? &block->else_head : &block->then_head;
        while (*head) head = &(*head)->next;
        *head = item;
    }
    block->tail = item;
}

// Starts recording a block inside the current one. The new block is linked into its parent at
// once, not when it closes, so that discarding the outermost block also reaches unfinished ones.
int32_t open_block(dbs_context* context, const char* line) {
    // Counts the new block as well: with 100 blocks open depth reaches 101 and the line is
    // refused. Each elif of a chain counts as a level, since it is nested in the block before it.
    int32_t depth = 1;
    for (dbs_block* b = context->current_block; b; b = b->parent) ++depth;
    if (depth > kMaxBlockDepth) {
        dbs_printf(context->output_arg, "Only %d levels of nested while/if/do blocks allowed.\n", kMaxBlockDepth);
        return DBS_ERR_BAD_PARAMETER;
    }
    auto* block = static_cast<dbs_block*>(gen_calloc_hook(1, sizeof(dbs_block)));
    block->parent = context->current_block;
    block->text = gen_strdup(line);
    if (block->parent) append_item(block->parent, line, block);
    context->current_block = block;
    return DBS_OK;
}

int32_t run_block(dbs_context* context, const dbs_block* block);

// Stops at the first item that fails and passes its code up through all enclosing blocks, which
// ends their loops as well. Results of recorded lines are not kept.
int32_t run_items(dbs_context* context, const dbs_block_item* item) {
    for (; item; item = item->next) {
        int32_t rc = item->block ? run_block(context, item->block) : dbs_execute_command(context, item->line, nullptr);
        if (rc != DBS_OK) return rc;
    }
    return DBS_OK;
}

// Evaluates a block's condition: DBS_OK with *truth set, 0 in *is_int for
// a value that is not an integer, or the evaluation's error code.
int32_t test_condition(dbs_context* context, const char* condition, bool* is_int, bool* truth) {
    dbs_value v = dbs_evaluate(context, condition);
    if (dbs_is_error(&v)) return dbs_value_error_code(&v);
    *is_int = v.kind == DBS_KIND_INT;
    *truth = *is_int && dbs_value_int(&v) != 0;
    dbs_value_free(&v);
    return DBS_OK;
}

int32_t run_block(dbs_context* context, const dbs_block* block) {
    // The condition starts at the first blank or '(' after the keyword and includes that
    // character: "while(x)" gives "(x)" and "if x" gives " x". A keyword standing alone has no
    // condition.
    const char* condition = std::strpbrk(block->text, " \t\n\r(");
    if (!condition) return DBS_ERR_NO_CONTROL_EXPRESSION;
    bool is_int = false;
    bool truth = false;
    // This first evaluation also happens for dowhile, before its body has run, so the condition
    // must already be valid then. Only this value has to be an integer; inside the loops a later
    // value of another kind just makes truth false and ends the loop.
    int32_t rc = test_condition(context, condition, &is_int, &truth);
    if (rc != DBS_OK) return rc;
    if (!is_int) return DBS_ERR_INVALID_TEST;
    if (begins(block, "while")) {
        while (truth) {
            if ((rc = run_items(context, block->then_head)) != DBS_OK) return rc;
            if ((rc = test_condition(context, condition, &is_int, &truth)) != DBS_OK) return rc;
        }
        return DBS_OK;
    }
    if (begins(block, "dowhile")) {
        do {
            if ((rc = run_items(context, block->then_head)) != DBS_OK) return rc;
            if ((rc = test_condition(context, condition, &is_int, &truth)) != DBS_OK) return rc;
        } while (truth);
        return DBS_OK;
    }
    // An elif needs no case of its own: it is the item in else_head, and run_items runs it as a
    // nested block.
    if (is_if_or_elif(block)) return run_items(context, truth ? block->then_head : block->else_head);
    return DBS_OK;
}

// A finished nested block hands recording back to its parent; a finished
// outermost block runs now. It is detached first, so that lines it runs
// record blocks of their own instead of changing it.
int32_t close_block(dbs_context* context, dbs_block* block) {
    // The parent's item already owns the block, so nothing is freed or run here. For an if closed
    // by endif this step also leaves all elif blocks nested in it.
    if (block->parent) {
        context->current_block = block->parent;
        return DBS_OK;
    }
    context->current_block = nullptr;
    int32_t rc = run_block(context, block);
    // Freed whether or not the run failed; the run's code is returned either way.
    free_block(block);
    return rc;
}

// The text of a substituted value; lists (and sequences) give their
// elements separated by blanks.
void append_value_text(std::string& out, const dbs_value* v, bool hex) {
    // Large enough for the longest number, "-2147483648", which takes 11 characters and the
    // terminator.
    char number[16];
    switch (v->kind) {
    case DBS_KIND_INT:
        gen_snprintf(number, sizeof number, hex ? "%x" : "%d", dbs_value_int(v));
        out += number;
        break;
    case DBS_KIND_STRING:
        out += dbs_value_str(v);
        break;
    case DBS_KIND_LIST:
        for (auto* seg = static_cast<const dbs_list_segment*>(v->data); seg; seg = seg->next) {
            for (uint32_t i = 0; i < seg->count; ++i) {
                // Gaps in a list give no text and no extra blank.
                if (seg->elements[i].kind == DBS_KIND_UNSET) continue;
                // The blank is added only between texts: nothing precedes the first element, and
                // no second blank follows one already there. Nested lists therefore come out flat,
                // {1, {2, 3}} as "1 2 3".
                if (!out.empty() && out.back() != ' ') out += ' ';
                append_value_text(out, &seg->elements[i], hex);
            }
        }
        break;
    case DBS_KIND_SEQUENCE:
        for (auto* cell = static_cast<const dbs_seq_cell*>(v->data); cell; cell = cell->next) {
            if (!out.empty() && out.back() != ' ') out += ' ';
            append_value_text(out, cell->value, hex);
        }
        break;
    default:
        break;
    }
}

// Replaces every $name[index]... by its value's text ($$ for hex).
int32_t substitute(dbs_context* context, const char* text, std::string& out) {
    while (*text) {
        if (*text != '$') {
            out += *text++;
            continue;
        }
        ++text;
        // A second '$' selects hexadecimal, so with x = 255 "$x" gives "255" and "$$x" gives "ff".
        bool hex = *text == '$';
        if (hex) ++text;
        size_t n = std::strspn(text, dbs_name_chars);
        std::string name(text, n);
        text += n;
        dbs_value shared = dbs_get_variable(context, name.c_str());
        dbs_value v;
        // Works on a copy with held cleared, because v is freed below while the variable has to
        // keep its value.
        dbs_value_copy(&v, &shared);
        v.held = 0;
        // text is passed by address so that it moves past the indices; copying then continues with
        // the character after them.
        v = dbs_apply_indices(context, v, &text);
        if (dbs_is_error(&v)) return dbs_value_error_code(&v);
        if (v.kind == DBS_KIND_UNSET) return DBS_ERR_UNDEFINED_VARIABLE;
        // The value is built in a string of its own, since append_value_text puts a blank before a
        // list element when its output is not empty. With a = {1, 2}, "x$a" gives "x1 2" and not
        // "x 1 2".
        std::string piece;
        append_value_text(piece, &v, hex);
        out += piece;
        dbs_value_free(&v);
    }
    return DBS_OK;
}

// Builds the argument line from the name and the substituted rest, splits it and runs the
// callback. end_char is the character that ended the name and after points behind it; if either
// shows the end of the line, the command gets its name alone. A failed substitution returns before
// the callback runs.
int32_t call_command(dbs_context* context, const dbs_command* command, const char* name, char end_char,
                     const char* after, dbs_value* result) {
    std::string line = name;
    if (end_char != '\0' && *after != '\0') {
        std::string substituted;
        int32_t rc = substitute(context, dbs_skip_blanks(after), substituted);
        if (rc != DBS_OK) return rc;
        line += ' ';
        line += substituted;
    }
    GenOwned words(gen_strdup(line.c_str()));
    GenOwnedPtr<dbs_arg_list> args(static_cast<dbs_arg_list*>(gen_calloc_hook(1, sizeof(dbs_arg_list))));
    dbs_split_args(words.get(), args.get());
    int32_t rc = command->callback(context, result, args.get());
    dbs_free_args(args.get());
    return rc;
}

// name[index]... = expression. Every index and the value are evaluated
// before any element is looked up, so that an assignment inside them
// cannot release an element still being written to.
int32_t assign(dbs_context* context, const char* name, const char* at, dbs_value* result) {
    // An empty name means that the line starts with a character no name can contain.
    if (!*name) return DBS_ERR_UNRECOGNIZED_COMMAND;
    std::vector<dbs_value> indices;
    auto drop_indices = [&indices] {
        for (dbs_value& v : indices) dbs_value_free(&v);
    };
    // The bracket has to follow the name, or the previous ']', without a blank. The index text
    // ends at the first ']'.
    while (*at == '[') {
        const char* close = std::strchr(at + 1, ']');
        if (!close) {
            drop_indices();
            return DBS_ERR_UNMATCHED_BRACKET;
        }
        dbs_value index = dbs_evaluate(context, std::string(at + 1, close).c_str());
        if (dbs_is_error(&index)) {
            drop_indices();
            return dbs_value_error_code(&index);
        }
        // Stored before its kind is checked, so that drop_indices also frees an index of the wrong
        // kind.
        indices.push_back(index);
        if (index.kind != DBS_KIND_INT) {
            drop_indices();
            return DBS_ERR_INDEX_TYPE;
        }
        at = close + 1;
    }
    at = dbs_skip_blanks(at);
    // Blanks may stand before the '='. A "==" is a comparison, not an assignment, and is refused
    // like any other text here.
    if (*at != '=' || at[1] == '=') {
        drop_indices();
        return DBS_ERR_UNRECOGNIZED_COMMAND;
    }
    dbs_value v = dbs_evaluate(context, at + 1);
    if (dbs_is_error(&v)) {
        drop_indices();
        return dbs_value_error_code(&v);
    }
    if (!indices.empty()) {
        // The variable grows by the value under as many lists as indices.
        dbs_value_extent extent = dbs_value_extent_of(&v);
        // A copy, because the lookup takes a writable name.
        std::string folded = name;
        const dbs_variable* current = dbs_find_variable(context, folded.data(), nullptr);
        dbs_value_extent before = current ? dbs_value_extent_of(&current->value) : dbs_value_extent{0, 0};
        extent.bytes += before.bytes + sizeof(dbs_value) * indices.size();
        // An assignment a[2][3] = 5 puts a plain value of depth 0 under two indices, which gives
        // depth 2. If a is already 4 deep, the result stays 4.
        extent.depth = std::max(before.depth, extent.depth + static_cast<int32_t>(indices.size()));
        // Checked before anything is stored, so a refused assignment leaves the variable as it
        // was.
        if (int32_t rc = dbs_check_extent(extent)) {
            dbs_value_free(&v);
            drop_indices();
            return rc;
        }
    }
    v.held = 1;
    dbs_mark_held(&v);
    if (indices.empty()) {
        dbs_set_variable(context, name, v);
    } else {
        dbs_value* slot = nullptr;
        // Each call goes one index deeper from the slot of the call before; the first starts at
        // the variable, with slot null. The last slot is the element to write, and its old value
        // is freed before it is overwritten.
        for (const dbs_value& index : indices) dbs_element_slot(context, &slot, name, &index);
        dbs_value_free(slot);
        *slot = v;
    }
    drop_indices();
    // The caller gets a struct copy marked as held. It shares its data with v and is not a value
    // of its own.
    if (result) *result = v;
    return DBS_OK;
}

}  // namespace

const char* dbs_error_text(int32_t code) {
    // The cast turns a negative code into a large number, so this one comparison sends codes on
    // both sides of the range to the general text.
    uint32_t at = static_cast<uint32_t>(code);
    return at < DBS_ERROR_COUNT ? kErrorTexts[at] : kErrorTexts[DBS_ERR_GENERAL];
}

// Returns a new string that the caller frees. *end skips the character that ended the name, except
// at the end of the text: "x=5" gives "x" with *end at "5", and "x" gives *end at the terminator.
// The null test comes before strchr because strchr would also find the terminator of set.
char* dbs_take_name(const char* text, const char* set, const char** end) {
    size_t n = 0;
    while (text[n] && text[n] != '=' && !dbs_is_blank(text[n]) && std::strchr(set, text[n])) ++n;
    if (end) *end = text[n] ? text + n + 1 : text + n;
    return gen_strndup(text, n);
}

void dbs_discard_blocks(dbs_context* context) {
    // Starting from the outermost block is enough, as every open block is linked into its parent.
    dbs_block* outermost = context->current_block;
    while (outermost && outermost->parent) outermost = outermost->parent;
    if (outermost) free_block(outermost);
    context->current_block = nullptr;
}

// Entry point for lines as they arrive. Keywords open, switch or close blocks; other lines are
// recorded while a block is open and run at once otherwise. DBS_OK for a recorded line only means
// that it was stored, and result is left untouched. Errors in a recorded line show up when the
// outermost block closes and runs.
int32_t dbs_execute_line(dbs_context* context, const char* line, dbs_value* result) {
    if (!context || !line) return DBS_ERR_BAD_PARAMETER;
    const char* p = dbs_skip_blanks(line);
    if (*p == '#') return DBS_OK;
    dbs_block* current = context->current_block;
    switch (keyword_of(p)) {
    case kWhile:
    case kIf:
    case kDo:
        return open_block(context, p);
    case kEndwhile:
        if (!current || !begins(current, "while")) return DBS_ERR_NO_WHILE;
        return close_block(context, current);
    case kElse:
        if (!current || current->in_else || !is_if_or_elif(current)) return DBS_ERR_NO_IF_FOR_ELSE;
        // From here on lines go to else_head. The flag also refuses a second else or elif for the
        // same block.
        current->in_else = 1;
        current->tail = nullptr;
        return DBS_OK;
    case kElif:
        if (!current || current->in_else || !is_if_or_elif(current)) return DBS_ERR_NO_IF_FOR_ELIF;
        current->in_else = 1;
        current->tail = nullptr;
        return open_block(context, p);
    case kEndif: {
        if (!current) return DBS_ERR_NO_IF_FOR_ENDIF;
        // One endif closes a whole chain. For if, elif, elif the current block is the second elif,
        // and the walk goes up two parents to the if.
        dbs_block* block = current;
        while (block && begins(block, "elif")) block = block->parent;
        if (!block || !begins(block, "if")) return DBS_ERR_NO_IF_FOR_ENDIF;
        return close_block(context, block);
    }
    case kDowhile:
        if (!current || !begins(current, "do")) return DBS_ERR_NO_DO;
        // The dowhile line replaces "do" because it holds the condition, which run_block reads
        // from text.
        gen_strreplace(&current->text, p);
        return close_block(context, current);
    case kNone:
        break;
    }
    if (current) {
        append_item(current, line, nullptr);
        return DBS_OK;
    }
    return dbs_execute_command(context, line, result);
}

int32_t dbs_execute_command(dbs_context* context, const char* line, dbs_value* result) {
    if (!context || !line) return DBS_ERR_BAD_PARAMETER;
    // The depth is tested before it is raised, so values 0 to 5 pass.
    if (context->nesting_depth > kMaxNesting) {
        dbs_printf(context->output_arg, "Only %d levels of nested target/t/time/quiet/nofail commands allowed.\n",
                   kMaxNesting);
        return DBS_ERR_BAD_PARAMETER;
    }
    ++context->nesting_depth;
    // dbs_run_line writes into its line, so it gets a copy; a recorded line must stay intact for
    // the next pass of a loop. The temporary copy lives until the call has returned.
    int32_t rc = dbs_run_line(context, GenOwned(gen_strdup(line)).get(), result);
    --context->nesting_depth;
    return rc;
}

int32_t dbs_run_line(dbs_context* context, char* line, dbs_value* result) {
    char* p = const_cast<char*>(dbs_skip_blanks(line));
    if (*p == '#') return DBS_OK;
    // Cuts the line at the first ';', wherever it stands, even within quotes.
    if (char* semicolon = std::strchr(p, ';')) *semicolon = '\0';
    if (!*p) return DBS_OK;

    // working is the line the name was taken from: the line itself, or an
    // alias's text followed by the rest of the line.
    std::string working = p;
    const char* after = nullptr;
    char* name = nullptr;
    dbs_command* command = nullptr;
    // Takes the name at the start of working and sets after to point into working. It has to run
    // again whenever working changes, as after is no longer valid then.
    auto take = [&](const char* set) {
        gen_replace_owned(&name, dbs_take_name(working.c_str(), set, &after));
    };
    auto expand_alias = [&](const dbs_alias* alias, bool rest_always) {
        // Copied first, because after points into working, which the next assignment replaces.
        // With the alias text "list all", the line "ll 5" becomes "list all 5".
        std::string rest = after;
        bool has_rest = working[std::strlen(name)] != '\0' && !rest.empty();
        working = alias->text;
        if (rest_always || has_rest) working += " " + rest;
    };
    take(dbs_name_chars_ext);
    if (gen_switch_value(&g_new_dbs_alias_parsing)) {
        command = dbs_find_command(name);
        if (!command) {
            if (const dbs_alias* alias = dbs_find_alias(context, name)) {
                // Expanded once only: if the alias's text starts with another alias, that one is
                // not looked up and the line fails as not found.
                expand_alias(alias, true);
                take(dbs_name_chars);
                command = dbs_find_command(name);
                if (!command) {
                    gen_free_hook(name);
                    return DBS_ERR_NOT_FOUND;
                }
            }
        }
    } else {
        if (const dbs_alias* alias = dbs_find_alias(context, name)) expand_alias(alias, false);
        // Needed even without an alias: the first name may contain a '?', which is not part of a
        // name here.
        take(dbs_name_chars);
        command = dbs_find_command(name);
    }
    // The name was folded in place, so the text at its end is unchanged.
    const char* name_end = working.c_str() + std::strlen(name);
    int32_t rc = command ? call_command(context, command, name, *name_end, after, result)
                         : assign(context, name, name_end, result);
    gen_free_hook(name);
    return rc;
}
