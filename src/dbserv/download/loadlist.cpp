// The load list.
#include "dbserv/download/loadlist.h"

#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// Keeps a singly linked list of section names that decides, section by section, what a download
// loads and through which write callback. Loaders ask LoadListAllows about each section, which
// also marks the entry as met; ReportLoadListNotFound later warns about entries still unmarked.
// Marks stay set until ClearLoadListFoundMarks, so they must be cleared between downloads or an
// old mark hides a missing section.
LoadListEntry* g_head = nullptr;
bool g_verbose = false;

bool empty_name(const char* name) {
    return name == nullptr || name[0] == '\0';
}

}  // namespace

int SetLoadListEntry(const char* name, int on, DownloadWriteFn write) {
    if (empty_name(name)) return 0;
    LoadListEntry* entry = FindLoadListEntry(name);
    if (entry == nullptr) {
        entry = static_cast<LoadListEntry*>(gen_calloc(1, sizeof(LoadListEntry)));
        entry->name = gen_strdup(name);
        // Walks to the last link so that entries keep the order in which they were added; an empty
        // list needs no special case.
        LoadListEntry** tail = &g_head;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = entry;
    }
    entry->on = on;
    entry->write = write;
    return 1;
}

int RemoveLoadListEntry(const char* name) {
    if (empty_name(name)) return 0;
    // Holds the address of the pointer that leads to the entry, so removing the head works like
    // removing one further on.
    for (LoadListEntry** link = &g_head; *link != nullptr; link = &(*link)->next) {
        LoadListEntry* entry = *link;
        if (gen_strequal(entry->name, name)) {
            *link = entry->next;
            gen_free_hook(entry->name);
            gen_free_hook(entry);
            return 1;
        }
    }
    return 0;
}

LoadListEntry* FindLoadListEntry(const char* name) {
    if (name == nullptr) return nullptr;
    for (LoadListEntry* entry = g_head; entry != nullptr; entry = entry->next) {
        if (gen_strequal(entry->name, name)) return entry;
    }
    return nullptr;
}

LoadListEntry* GetLoadList() {
    return g_head;
}

void FreeLoadList() {
    while (g_head != nullptr) {
        // Saved first, because the entry cannot be read once it is freed.
        LoadListEntry* next = g_head->next;
        gen_free_hook(g_head->name);
        gen_free_hook(g_head);
        g_head = next;
    }
}

void ClearLoadListFoundMarks() {
    for (LoadListEntry* entry = g_head; entry != nullptr; entry = entry->next) entry->found = 0;
}

bool LoadListVerbose() {
    return g_verbose;
}

void SetLoadListVerbose(bool on) {
    g_verbose = on;
}

bool LoadListAllows(const char* name, DownloadWriteFn* writer) {
    *writer = nullptr;
    if (name == nullptr) return true;
    LoadListEntry* entry = FindLoadListEntry(name);
    if (entry != nullptr) {
        // Marked before the switch is tested, so a section that is skipped on purpose is not
        // reported as missing.
        entry->found = 1;
        if (entry->on == 0) {
            download_message("  skipping '%s' section", name);
            return false;
        }
        *writer = entry->write;
    }
    // Reached by unlisted names too: a section without an entry is loaded with the current
    // callback.
    if (g_verbose) download_message("  loading '%s' section", name);
    return true;
}

void ReportLoadListNotFound(const char* program_file) {
    for (LoadListEntry* entry = g_head; entry != nullptr; entry = entry->next) {
        if (entry->found == 0) {
            download_message(
                "The section '%s' which you specified in your load list was not found in the "
                "section map for the file '%s'",
                entry->name, program_file);
        }
    }
}
