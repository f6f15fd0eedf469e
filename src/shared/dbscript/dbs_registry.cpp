// The process-wide table of script commands, help groups and the help
// tree.
#include <cstring>

#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

// When set, help texts given to dbs_add_script_command are expected to be non-empty and to end
// with a newline. dbs_registry_reset clears it.
bool dbs_strict_add_script_command = false;

namespace {

bool g_case_sensitive = true;
// Hash chains keyed by folded name. Each name occurs at most once, since adding a command looks
// for it first.
dbs_command* g_commands[DBS_COMMAND_BUCKETS];
dbs_help_group* g_groups;
dbs_help_topic* g_topics;
char* g_help_intro;

// Gives the address of a level's head pointer, with null standing for the top level. Callers can
// then insert or unlink the first topic like any other.
dbs_help_topic** level_of(dbs_help_topic* parent) { return parent ? &parent->child : &g_topics; }

// Frees a topic with everything below it, but not its siblings. It must be unlinked first, or not
// linked yet, as when dbs_add_help_topic gives up halfway.
void free_topic(dbs_help_topic* topic) {
    while (dbs_help_topic* child = topic->child) {
        topic->child = child->next;
        free_topic(child);
    }
    gen_free_hook(topic->name);
    gen_free_hook(topic->details);
    gen_free_hook(topic->description);
    gen_free_hook(topic->group);
    gen_free_hook(topic);
}

// A copy that reports failure: null for a non-null text that could not be
// copied.
bool copy_text(const char* text, char** out) {
    *out = gen_strdup(text);
    return !text || *out;
}

bool well_formed_help(const char* text) {
    // A null text passes, an empty one does not. Testing text[0] first also keeps the index from
    // going below zero.
    return !dbs_strict_add_script_command || !text || (text[0] && text[std::strlen(text) - 1] == '\n');
}

}  // namespace

// Set this before names are registered, because stored names are not folded again. A command added
// as "Foo" while names are case-sensitive is not found after switching, since lookups then search
// for "foo".
void dbs_set_case_sensitive_names(bool on) { g_case_sensitive = on; }
bool dbs_case_sensitive_names() { return g_case_sensitive; }

void dbs_add_script_command(const char* name, const char* description, const char* details,
                            const char* help_group, dbs_command_fn callback) {
    gen_assert_failed(well_formed_help(description),
                      "!dbs_strict_add_script_command || !description || description[0] && "
                      "description[strlen(description)-1] == '\\n'",
                      "dbs_if", __LINE__, 0);
    gen_assert_failed(well_formed_help(details),
                      "!dbs_strict_add_script_command || !details || details[0] && "
                      "details[strlen(details)-1] == '\\n'",
                      "dbs_if", __LINE__, 0);
    GenOwned owned_name(dbs_folded_copy(name));
    // The first registration wins: a second one with the same name changes neither the callback
    // nor the help.
    if (dbs_find_command(owned_name.get())) return;
    auto* command = static_cast<dbs_command*>(gen_calloc_hook(1, sizeof(dbs_command)));
    char* folded = owned_name.release();  // the command keeps it
    command->name = folded;
    command->callback = callback;
    int32_t bucket = dbs_hash_name(folded);
    command->next = g_commands[bucket];
    g_commands[bucket] = command;
    // Without a description no topic is made, and details and help_group are ignored. The topic
    // gets the folded name, under which dbs_remove_script_command looks for it.
    if (description) {
        GenOwned group(help_group ? dbs_folded_copy(help_group) : nullptr);
        dbs_add_help_topic(nullptr, group.get(), folded, description, details);
    }
}

// Folds the caller's buffer in place. name must not be the command's own name string, which is
// freed before name is used again for the help topic. The topic is removed even if no such command
// exists.
void dbs_remove_script_command(char* name) {
    dbs_fold_name(name);
    for (dbs_command** link = &g_commands[dbs_hash_name(name)]; *link; link = &(*link)->next) {
        if (std::strcmp((*link)->name, name) == 0) {
            dbs_command* gone = *link;
            *link = gone->next;
            gen_free_hook(gone->name);
            gen_free_hook(gone);
            break;
        }
    }
    dbs_remove_help_topic(nullptr, name);
}

// Folds name in place, so the buffer must be writable and the caller sees the folded spelling
// afterwards.
dbs_command* dbs_find_command(char* name) {
    dbs_fold_name(name);
    for (dbs_command* c = g_commands[dbs_hash_name(name)]; c; c = c->next) {
        if (std::strcmp(c->name, name) == 0) return c;
    }
    return nullptr;
}

// Names come out in bucket order, the latest added first within a bucket, not alphabetically.
void dbs_list_commands(dbs_context* context) {
    for (dbs_command* head : g_commands) {
        for (dbs_command* c = head; c; c = c->next) dbs_printf(context->output_arg, "%s\n", c->name);
    }
}

// Does not look for an existing group of that name. The newest group goes to the front, so it is
// the first one dbs_remove_help_group finds.
int32_t dbs_add_help_group(const char* name, const char* description) {
    auto* group = static_cast<dbs_help_group*>(gen_calloc_hook(1, sizeof(dbs_help_group)));
    if (!group) return DBS_ERR_NO_MEMORY;
    group->name = dbs_folded_copy(name);
    if (!group->name || !copy_text(description, &group->description)) {
        gen_free_hook(group->name);
        gen_free_hook(group);
        return DBS_ERR_NO_MEMORY;
    }
    group->next = g_groups;
    g_groups = group;
    return DBS_OK;
}

// Compares name as given, while stored names were folded when added, so the caller passes the
// folded spelling.
int32_t dbs_remove_help_group(const char* name) {
    for (dbs_help_group** link = &g_groups; *link; link = &(*link)->next) {
        if (std::strcmp((*link)->name, name) == 0) {
            dbs_help_group* gone = *link;
            *link = gone->next;
            gen_free_hook(gone->name);
            gen_free_hook(gone->description);
            gen_free_hook(gone);
            return DBS_OK;
        }
    }
    return DBS_ERR_NO_MATCH;
}

dbs_help_group* dbs_help_groups() { return g_groups; }

int32_t dbs_add_help_topic(dbs_help_topic* parent, const char* group, const char* name,
                           const char* description, const char* details) {
    auto* topic = static_cast<dbs_help_topic*>(gen_calloc_hook(1, sizeof(dbs_help_topic)));
    if (!topic) return DBS_ERR_NO_MEMORY;
    // Fields not copied yet are null from the zeroed allocation, so free_topic can clean up at
    // whichever copy failed. A missing name becomes "", because the sorted insert and the lookups
    // compare names with strcmp.
    if (!copy_text(name ? name : "", &topic->name) || !copy_text(group, &topic->group) ||
        !copy_text(description, &topic->description) || !copy_text(details, &topic->details)) {
        free_topic(topic);
        return DBS_ERR_NO_MEMORY;
    }
    // Keeps the level sorted by byte value. A topic with an equal name goes behind those already
    // there, so lookup and removal meet the oldest first.
    dbs_help_topic** link = level_of(parent);
    while (*link && std::strcmp((*link)->name, topic->name) <= 0) link = &(*link)->next;
    topic->next = *link;
    *link = topic;
    return DBS_OK;
}

// Takes out the first match on this level only, together with its subtopics. An unknown name
// changes nothing.
void dbs_remove_help_topic(dbs_help_topic* parent, const char* name) {
    for (dbs_help_topic** link = level_of(parent); *link; link = &(*link)->next) {
        if (std::strcmp((*link)->name, name) == 0) {
            dbs_help_topic* gone = *link;
            *link = gone->next;
            free_topic(gone);
            return;
        }
    }
}

dbs_help_topic* dbs_find_help_topic(dbs_help_topic* parent, const char* name) {
    for (dbs_help_topic* t = *level_of(parent); t; t = t->next) {
        if (std::strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

void dbs_set_help_intro(const char* text) { gen_strreplace(&g_help_intro, text); }

const char* dbs_help_intro() { return g_help_intro; }
dbs_help_topic* dbs_help_topic_root() { return g_topics; }

// Returns the registry to its starting state, including both flags. Command, group and topic
// pointers handed out earlier are invalid afterwards.
void dbs_registry_reset() {
    for (auto& head : g_commands) {
        while (dbs_command* c = head) {
            // The head moves on before its entry is freed, so each bucket ends up null and ready
            // for new commands.
            head = c->next;
            gen_free_hook(c->name);
            gen_free_hook(c);
        }
    }
    while (dbs_help_group* g = g_groups) {
        g_groups = g->next;
        gen_free_hook(g->name);
        gen_free_hook(g->description);
        gen_free_hook(g);
    }
    while (dbs_help_topic* t = g_topics) {
        g_topics = t->next;
        free_topic(t);
    }
    gen_free_and_clear(&g_help_intro);
    g_case_sensitive = true;
    dbs_strict_add_script_command = false;
}
