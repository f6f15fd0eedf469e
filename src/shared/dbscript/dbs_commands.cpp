// The interpreter's own commands: help, print, listvars, undef, printcmds.
#include <cstring>

#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"

namespace {

// Carries out the interpreter's own commands. Each handler gets the context, which holds the
// variables and the output argument, a result value, and the split words, where word 1 is the
// first argument; it returns a status code. Help reads the topic tree and the group list, listvars
// and undef work on the context's variable buckets, and print takes the unsplit line. The newline
// flag below is shared by all contexts.
bool g_print_newline = true;

bool group_declared(const char* name) {
    for (dbs_help_group* g = dbs_help_groups(); g; g = g->next) {
        if (std::strcmp(g->name, name) == 0) return true;
    }
    return false;
}

// Descriptions of the topics with a help group (of the given group when
// one is named), in sibling order, each followed by its children.
void list_topics(void* out, const dbs_help_topic* topic, const char* only_group) {
    for (; topic; topic = topic->next) {
        // A skipped topic takes its children with it, since the recursion below is not reached for
        // them.
        if (!topic->group || (only_group && std::strcmp(topic->group, only_group) != 0)) continue;
        if (topic->description) dbs_write(out, topic->description);
        list_topics(out, topic->child, only_group);
    }
}

// Goes one level down only: the direct children are named by their descriptions, and their own
// details need a further help request.
void show_topic(void* out, const dbs_help_topic* topic) {
    if (topic->details) dbs_write(out, topic->details);
    if (!topic->child) return;
    dbs_write(out, "More detail is available on:\n");
    for (const dbs_help_topic* c = topic->child; c; c = c->next) {
        if (c->description) dbs_write(out, c->description);
    }
}

// The text after the first blank or tab, leading blanks skipped ("" when
// there is none).
const char* rest_of_line(const char* line) {
    const char* p = line ? line + std::strcspn(line, " \t") : "";
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace

void dbs_set_print_newline(bool on) { g_print_newline = on; }

// The cases are tried in a fixed order: no argument, "all", a group name, then a path of topic
// words. A group therefore hides a topic of the same name when it is the sole argument. An unknown
// subject prints a message and still returns DBS_OK.
int32_t dbs_cmd_help(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    dbs_result_set_int(result, 0);
    void* out = context->output_arg;
    if (args->count <= 1) {
        if (dbs_help_intro()) dbs_write(out, dbs_help_intro());
        for (dbs_help_group* g = dbs_help_groups(); g; g = g->next) {
            // The precisions cap the line at 15 + 2 + 180 + 1 = 198 bytes, which fits the fixed
            // buffer of dbs_printf.
            dbs_printf(out, "%.15s: %.180s\n", g->name, g->description ? g->description : "");
        }
        return DBS_OK;
    }
    const char* first = args->words[1].text;
    if (args->count == 2 && std::strcmp(first, "all") == 0) {
        list_topics(out, dbs_help_topic_root(), nullptr);
        return DBS_OK;
    }
    if (args->count == 2 && group_declared(first)) {
        list_topics(out, dbs_help_topic_root(), first);
        return DBS_OK;
    }
    dbs_help_topic* found = nullptr;
    // Each word is looked up below the topic found so far. The first word without a match ends the
    // descent and the deepest topic reached is shown, so extra words after a known topic do no
    // harm.
    for (int32_t i = 1; i < args->count; ++i) {
        dbs_help_topic* next = dbs_find_help_topic(found, args->words[i].text);
        if (!next) break;
        found = next;
    }
    if (!found && args->count == 2) {
        // A single word that is no topic by itself gets a second chance as a child of "set", so
        // such a topic can be asked for without the leading word.
        if (dbs_help_topic* set = dbs_find_help_topic(nullptr, "set")) found = dbs_find_help_topic(set, first);
    }
    if (found) {
        show_topic(out, found);
    } else {
        dbs_write(out, "No help on that subject.\n");
    }
    return DBS_OK;
}

int32_t dbs_cmd_print(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    // Calls the suppress hook with 0 for the time of this output; the value it returns is handed
    // back afterwards to restore the earlier setting.
    int32_t previous = dbs_output_suppress_hook ? dbs_output_suppress_hook(0) : 0;
    // Works from the unsplit line, not the words, so the spacing inside the text survives: "print
    // a   b" writes "a   b".
    dbs_write(context->output_arg, rest_of_line(args->line));
    if (g_print_newline) dbs_write(context->output_arg, "\n");
    if (dbs_output_suppress_hook) dbs_output_suppress_hook(previous);
    dbs_result_set_int(result, 0);
    return DBS_OK;
}

int32_t dbs_cmd_listvars(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    (void)result;
    if (args->count > 1) return DBS_ERR_LISTVARS_ARGS;
    // The order follows the buckets, with the newest variable first within each, and is not
    // alphabetical.
    for (dbs_variable* head : context->variables) {
        for (dbs_variable* v = head; v; v = v->next) dbs_printf(context->output_arg, "%s\n", v->name);
    }
    return DBS_OK;
}

int32_t dbs_cmd_undef(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    (void)result;
    if (args->count < 2) return DBS_ERR_UNDEF_NO_NAME;
    int32_t bucket = 0;
    // Looks up a folded copy because dbs_find_variable changes the name it is given, and the
    // command's word should stay as typed. The bucket it reports is where the unlinking below
    // starts.
    dbs_variable* gone = dbs_find_variable(context, GenOwned(dbs_folded_copy(args->words[1].text)).get(), &bucket);
    if (!gone) return DBS_ERR_NO_SUCH_VARIABLE;
    // Walking the links and not the nodes lets the first entry of a bucket be removed in the same
    // way as a later one. The entry must be out of the list before its memory is released.
    for (dbs_variable** link = &context->variables[bucket]; *link; link = &(*link)->next) {
        if (*link == gone) {
            *link = gone->next;
            break;
        }
    }
    dbs_value_free(&gone->value);
    gen_free_hook(gone->name);
    gen_free_hook(gone);
    return DBS_OK;
}

int32_t dbs_cmd_printcmds(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    (void)result;
    (void)args;
    dbs_list_commands(context);
    return DBS_OK;
}

// Characters outside dbs_name_chars make the name a usage error, while a well-formed name without
// a value only prints a message and returns DBS_OK.
int32_t dbs_print_variable(dbs_context* context, const char* name) {
    for (const char* p = name; *p; ++p) {
        if (!std::strchr(dbs_name_chars, *p)) return DBS_ERR_PRINT_USE;
    }
    // Uses the plain lookup because dbs_get_variable would create the variable that is merely
    // being asked about.
    dbs_variable* variable = dbs_find_variable(context, GenOwned(dbs_folded_copy(name)).get(), nullptr);
    void* out = context->output_arg;
    if (!variable || variable->value.kind == DBS_KIND_UNSET) {
        dbs_write(out, "variable has no value\n");
    } else if (variable->value.kind == DBS_KIND_INT) {
        dbs_printf(out, "%d\n", dbs_value_int(&variable->value));
    } else if (variable->value.kind == DBS_KIND_STRING) {
        dbs_printf(out, "%s\n", dbs_value_str(&variable->value));
    }
    return DBS_OK;
}
