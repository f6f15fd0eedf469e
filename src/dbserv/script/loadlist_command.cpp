// The "loadlist" command: reports and edits the program loader's load list.
#include "dbserv/script/loadlist_command.h"

#include <string>

#include "dbserv/download/loadlist.h"
#include "dbserv/script/script_glue.h"
#include "shared/gen_string.h"

namespace {

// Null and "" both count as "no name given", so the handlers below accept either; LoadListCommand
// passes null when nothing follows the option.
bool empty_name(const char* name) {
    return name == nullptr || name[0] == '\0';
}

const char* const kUsage =
    "Usage: loadlist [-report|-on|-off|-remove|-verbose[on|off]] [section name]\n";

void report_entry(const LoadListEntry* entry) {
    ScriptOutputf("loadlist: %s : %-40s\n", entry->on ? "ON " : "OFF", entry->name);
}

void print_not_found(const char* name) {
    ScriptOutputf("Section name '%.40s' not found on load list\n", name);
}

// A named section that is missing answers 0, but a report on a list that does not exist answers 1,
// since having nothing to show is no failure.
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
    if (GetLoadList() == nullptr) {
        ScriptOutputf("No load list exists\n");
        return 1;
    }
    for (LoadListEntry* entry = GetLoadList(); entry != nullptr; entry = entry->next) report_entry(entry);
    return 1;
}

int remove_entry(const char* name) {
    // With no name the whole list is freed, so "-remove" alone is a valid request and not a usage
    // error.
    if (empty_name(name)) {
        FreeLoadList();
        ScriptOutputf("Load list erased\n");
        return 1;
    }
    if (RemoveLoadListEntry(name) == 0) {
        print_not_found(name);
        return 0;
    }
    ScriptOutputf("Section name '%.40s' removed from load list\n", name);
    return 1;
}

int verbose(const char* word) {
    if (!empty_name(word)) {
        if (gen_strequal(word, "on")) {
            SetLoadListVerbose(true);
        } else if (gen_strequal(word, "off")) {
            SetLoadListVerbose(false);
        } else {
            ScriptOutputf("%s", kUsage);
            return 0;
        }
    }
    // Reached after a change and also when no word was given, so the printed state is read back
    // from the list code rather than taken from the word.
    ScriptOutputf(LoadListVerbose() ? "loadlist verbose: on\n" : "loadlist verbose: off\n");
    return 1;
}

}  // namespace

int32_t LoadListCommand(const char* rest) {
    // The first word is the option, everything after the blanks that
    // follow it is the section name (which may itself hold blanks).
    std::string option;
    const char* name = nullptr;
    if (rest != nullptr) {
        const char* p = rest;
        while (gen_isspace(*p)) ++p;
        const char* word = p;
        while (*p != '\0' && !gen_isspace(*p)) ++p;
        // For "-off  my sect " the option becomes "-off" and name then points at "my sect ", inner
        // blank kept.
        option.assign(word, static_cast<size_t>(p - word));
        while (gen_isspace(*p)) ++p;
        if (*p != '\0') name = p;
    }
    // Trailing blanks are not part of the name.
    std::string name_text;
    if (name != nullptr) {
        name_text = name;
        // The trimming works on a copy because rest is const. From here on name points into
        // name_text, which must therefore outlive the handler calls below.
        while (!name_text.empty() && gen_isspace(static_cast<unsigned char>(name_text.back()))) {
            name_text.pop_back();
        }
        name = name_text.c_str();
    }

    const char* opt = option.c_str();
    // A bare "loadlist" reports everything. A section name without an option is itself taken as
    // the option and ends at the usage text.
    if (option.empty() || gen_strequal(opt, "-report")) return report(name);
    if (gen_strequal(opt, "-remove")) return remove_entry(name);
    if (gen_strequal(opt, "-verbose") || gen_strequal(opt, "-v")) return verbose(name);
    // Both switches need a name; without one they fall through to the usage text and 0.
    if ((gen_strequal(opt, "-on") || gen_strequal(opt, "-off")) && !empty_name(name)) {
        SetLoadListEntry(name, gen_strequal(opt, "-on") ? 1 : 0, nullptr);
        // The entry is looked up again, so the answer shows whether the name is now on the list.
        return report(name);
    }
    ScriptOutputf("%s", kUsage);
    return 0;
}

void RegisterLoadListCommand() {
    RegisterSimpleCommand("loadlist", "loadlist [-report|-on|-off|-remove] [section name]\n",
                          "Turn on or off load for a specific section\n", "server", LoadListCommand);
}
