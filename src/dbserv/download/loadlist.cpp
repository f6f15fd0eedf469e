// The load list and the "loadlist" command.
#include "dbserv/download/loadlist.h"

#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

LoadListEntry* g_head = nullptr;
bool g_verbose = false;

const char* const kUsage =
    "Usage: loadlist [-report|-on|-off|-remove|-verbose[on|off]] [section name]\n";

bool empty_name(const char* name) {
    return name == nullptr || name[0] == '\0';
}

void report_entry(const LoadListEntry* entry) {
    download_output("loadlist: %s : %-40s\n", entry->on ? "ON " : "OFF", entry->name);
}

void print_not_found(const char* name) {
    download_output("Section name '%.40s' not found on load list\n", name);
}

int report(const char* name) {
    if (!empty_name(name)) {
        LoadListEntry* entry = FindLoadListEntry(name);
        if (entry == nullptr) {
            print_not_found(name);
            return 0;
        }
        report_entry(entry);
        return 1;
    }
    if (g_head == nullptr) {
        download_output("No load list exists\n");
        return 1;
    }
    for (LoadListEntry* entry = g_head; entry != nullptr; entry = entry->next) report_entry(entry);
    return 1;
}

int remove_entry(const char* name) {
    if (empty_name(name)) {
        FreeLoadList();
        download_output("Load list erased\n");
        return 1;
    }
    if (RemoveLoadListEntry(name) == 0) {
        print_not_found(name);
        return 0;
    }
    download_output("Section name '%.40s' removed from load list\n", name);
    return 1;
}

int verbose(const char* word) {
    if (!empty_name(word)) {
        if (gen_strequal(word, "on")) {
            g_verbose = true;
        } else if (gen_strequal(word, "off")) {
            g_verbose = false;
        } else {
            download_output("%s", kUsage);
            return 0;
        }
    }
    download_output(g_verbose ? "loadlist verbose: on\n" : "loadlist verbose: off\n");
    return 1;
}

}  // namespace

int SetLoadListEntry(const char* name, int on, DownloadWriteFn write) {
    if (empty_name(name)) return 0;
    LoadListEntry* entry = FindLoadListEntry(name);
    if (entry == nullptr) {
        entry = static_cast<LoadListEntry*>(gen_calloc(1, sizeof(LoadListEntry)));
        entry->name = gen_strdup(name);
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
        entry->found = 1;
        if (entry->on == 0) {
            download_message("  skipping '%s' section", name);
            return false;
        }
        *writer = entry->write;
    }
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

int LoadListCommand(const char* rest) {
    // The first word is the option, everything after the blanks that
    // follow it is the section name (which may itself hold blanks).
    std::string option;
    const char* name = nullptr;
    if (rest != nullptr) {
        const char* p = rest;
        while (gen_isspace(*p)) ++p;
        const char* word = p;
        while (*p != '\0' && !gen_isspace(*p)) ++p;
        option.assign(word, static_cast<size_t>(p - word));
        while (gen_isspace(*p)) ++p;
        if (*p != '\0') name = p;
    }
    // Trailing blanks are not part of the name.
    std::string name_text;
    if (name != nullptr) {
        name_text = name;
        while (!name_text.empty() && gen_isspace(static_cast<unsigned char>(name_text.back()))) {
            name_text.pop_back();
        }
        name = name_text.c_str();
    }

    const char* opt = option.c_str();
    if (option.empty() || gen_strequal(opt, "-report")) return report(name);
    if (gen_strequal(opt, "-remove")) return remove_entry(name);
    if (gen_strequal(opt, "-verbose") || gen_strequal(opt, "-v")) return verbose(name);
    if ((gen_strequal(opt, "-on") || gen_strequal(opt, "-off")) && !empty_name(name)) {
        SetLoadListEntry(name, gen_strequal(opt, "-on") ? 1 : 0, nullptr);
        return report(name);
    }
    download_output("%s", kUsage);
    return 0;
}

int RegisterLoadListCommand() {
    return download_services().register_simple_command(
        "loadlist", LoadListCommand, "loadlist [-report|-on|-off|-remove] [section name]\n",
        "Turn on or off load for a specific section\n", "server");
}
