// The table of simple commands and the trampoline that the interpreter
// calls for every one of them.
#include <cstring>
#include <string>

#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

namespace {

// Each bucket heads a singly linked chain chosen by dbs_hash_name of the lower-case name. The
// table owns its entries and their names, both released with gen_free_hook.
SimpleCommand* g_simple[DBS_COMMAND_BUCKETS] = {};

void lower_in_place(char* name) {
    for (char* p = name; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
}

// The caller must lower the name first: the hash and the exact strcmp both work on the spelling
// stored at registration.
SimpleCommand* find_simple(const char* lowered) {
    for (SimpleCommand* c = g_simple[dbs_hash_name(lowered)]; c; c = c->next) {
        if (std::strcmp(c->name, lowered) == 0) return c;
    }
    return nullptr;
}

bool is_word_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void RegisterSimpleCommand(const char* name, const char* description, const char* details, const char* help_group,
                           SimpleCommandHandler handler) {
    GenOwned owned_name(gen_strdup(name));
    lower_in_place(owned_name.get());
    // A name already in the table keeps its first handler; owned_name frees the new copy.
    if (find_simple(owned_name.get())) return;
    auto* command = static_cast<SimpleCommand*>(gen_calloc_hook(1, sizeof(SimpleCommand)));
    char* lowered = owned_name.release();  // the command keeps it
    command->name = lowered;
    command->handler = handler;
    SimpleCommand*& head = g_simple[dbs_hash_name(lowered)];
    command->next = head;
    head = command;
    dbs_add_script_command(lowered, description, details, help_group, SimpleCommandTrampoline);
}

// Lowers the caller's buffer in place, so name must be writable. The interpreter is told even when
// the table has no such entry.
void UnregisterSimpleCommand(char* name) {
    lower_in_place(name);
    // Walking the links instead of the entries lets a head and a middle entry be unlinked the same
    // way.
    for (SimpleCommand** at = &g_simple[dbs_hash_name(name)]; *at; at = &(*at)->next) {
        if (std::strcmp((*at)->name, name) != 0) continue;
        SimpleCommand* gone = *at;
        *at = gone->next;
        gen_free_hook(gone->name);
        gen_free_hook(gone);
        break;
    }
    dbs_remove_script_command(name);
}

int32_t SimpleCommandTrampoline(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    const char* line = args->line ? args->line : "";
    size_t name_length = std::strcspn(line, " \t");
    std::string name(line, name_length);
    lower_in_place(name.data());
    SimpleCommand* command = find_simple(name.c_str());
    if (!command) {
        dbs_write(context->output_arg, "Internal Error!  Command does not exist!\n");
        return DBS_ERR_GENERAL;
    }
    const char* rest = nullptr;
    // "halt  " leaves rest null and "break  1000" leaves "1000", so handlers test for null, not
    // for an empty string.
    if (line[name_length]) {
        rest = line + name_length + 1;
        while (is_word_blank(*rest)) ++rest;
        if (!*rest) rest = nullptr;
    }
    // Exactly 1 counts as success. The script's result is inverted: 0 for success, 1 for failure.
    bool ok = command->handler(rest) == 1;
    if (dbs_result_set_int(result, ok ? 0 : 1) != DBS_OK) return DBS_ERR_GENERAL;
    return ok ? DBS_OK : DBS_ERR_GENERAL;
}

// Skips words[0], the command's own name. The caller owns the copy, an empty string when there are
// no arguments.
char* JoinArgs(const dbs_arg_list* args) {
    std::string joined;
    for (int32_t i = 1; i < args->count; ++i) {
        if (i > 1) joined += ' ';
        joined += args->words[i].text;
    }
    return gen_strdup(joined.c_str());
}

void ResetSimpleCommands() {
    for (SimpleCommand*& head : g_simple) {
        while (SimpleCommand* c = head) {
            head = c->next;
            gen_free_hook(c->name);
            gen_free_hook(c);
        }
    }
}
