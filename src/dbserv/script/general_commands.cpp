// The server's general script commands: download address mask, debug
// level and switches, the script pid, echo, environment variables, random
// numbers, download sections, nofail, playdead, sleep, the setup script
// and the server's name.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dbserv/download/download.h"
#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_internal.h"
#include "dbserv/script/script_services.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// Set by the first random command, so that later calls continue one sequence and do not restart it
// from the clock.
bool g_random_seeded = false;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of text, split at blanks.
std::string next_word(const char*& p) {
    while (*p && is_blank(*p)) ++p;
    const char* start = p;
    while (*p && !is_blank(*p)) ++p;
    // Empty when only blanks or nothing were left. Since p is taken by reference, it now stands
    // just behind the word and the next call goes on from there.
    return std::string(start, p);
}

// Compares only the length of prefix, so text may go on after it: "offline" has the prefix "off".
bool has_prefix(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

const struct {
    const char* word;
    // Bits of the download flag word. The entry for all is the union of the other three: 0x20 |
    // 0x40 | 0x80 = 0xe0.
    uint32_t bits;
} kDownloadSections[] = {
    {"text", 0x20},
    {"data", 0x40},
    {"bss", 0x80},
    {"all", 0xe0},
};

// load / noload: each word sets or clears its section bits in the
// download flag word; "load" and "noload" switch the mode for the words
// after them.
int32_t SetDownloadSections(const char* rest, bool setting) {
    ScriptServices& services = GetScriptServices();
    uint32_t before = services.download_flags();
    uint32_t flags = before;
    for (const char* p = rest ? rest : ""; *p;) {
        std::string word = next_word(p);
        // Blanks at the end of the line give an empty word, which is the end of the list and not a
        // bad option.
        if (word.empty()) break;
        if (word == "noload") {
            setting = false;
            continue;
        }
        if (word == "load") {
            setting = true;
            continue;
        }
        bool known = false;
        for (const auto& section : kDownloadSections) {
            if (word != section.word) continue;
            // From flags 0x60, "noload text" gives 0x60 & ~0x20 = 0x40. From 0x80, "load text
            // noload bss" goes through 0xa0 to 0x20.
            flags = setting ? (flags | section.bits) : (flags & ~section.bits);
            known = true;
        }
        // An unknown word is reported with the mode in force at that point and skipped; the words
        // after it still count and the command still succeeds.
        if (!known) ScriptOutputf("Bad %sload option '%.40s'.\n", setting ? "" : "no", word.c_str());
    }
    // Written once after all words are read, and only on a change, so load without arguments just
    // prints the current options.
    if (flags != before) services.set_download_flags(flags);
    if (flags == 0) {
        ScriptOutputf("Download Options: (none)\n");
        return 1;
    }
    std::string text = "Download Options:";
    for (const auto& section : kDownloadSections) {
        // The combined entry is left out by its bits, because it shares a bit with each section
        // and would otherwise show up as soon as one of them is set.
        if (section.bits != 0xe0 && (flags & section.bits)) text += std::string(" ") + section.word;
    }
    text += "\n";
    services.print_output(text.c_str());
    return 1;
}

}  // namespace

// Succeeds as soon as some text was consumed; what follows the number can be seen only through
// end. On failure *value is left untouched, so callers that ignore the answer must set it
// beforehand.
bool ParsePrefixedNumber(const char* text, uint64_t* value, const char** end) {
    char* stop = nullptr;
    uint64_t v = gen_parse_uint64(text, &stop, 0);
    if (end) *end = stop;
    if (stop == text) return false;
    *value = v;
    return true;
}

// Null counts as 0, and the 64-bit result is narrowed to 32 bits.
int32_t ParseDecimal(const char* text) {
    if (!text) return 0;
    return static_cast<int32_t>(gen_parse_int64(text, nullptr, 10));
}

// Skips one word and the blanks around it. The answer points into text, so it lives no longer than
// text does: "trace on" gives "on", while "trace" or "trace " gives null. Null is accepted too, so
// calls can be nested.
const char* RestAfterWord(const char* text) {
    if (!text) return nullptr;
    const char* p = text;
    while (*p && is_blank(*p)) ++p;
    while (*p && !is_blank(*p)) ++p;
    while (*p && is_blank(*p)) ++p;
    return *p ? p : nullptr;
}

// The copy is allocated and belongs to the caller, who holds it in a GenOwned. Null or blank text
// gives an empty string.
char* FirstWord(const char* text) {
    const char* p = text ? text : "";
    return gen_strdup(next_word(p).c_str());
}

int32_t cmd_amask(const char* rest) {
    uint64_t mask = 0;
    uint64_t value = 0;
    GetDownloadAddressMask(&mask, &value);
    if (rest) {
        const char* p = rest;
        std::string first = next_word(p);
        std::string second = next_word(p);
        // A mask is stored as soon as it is read, also when the value
        // that should follow is missing.
        if (!first.empty()) {
            // Cleared first because ParsePrefixedNumber keeps the old number on failure; an
            // unreadable mask is therefore stored as 0. The value gets the same treatment below.
            mask = 0;
            ParsePrefixedNumber(first.c_str(), &mask, nullptr);
            SetDownloadAddressMask(mask, value);
        }
        if (first.empty() || second.empty()) {
            GetScriptServices().print_output("Invalid use of amask command!\n");
            return 0;
        }
        value = 0;
        ParsePrefixedNumber(second.c_str(), &value, nullptr);
        SetDownloadAddressMask(mask, value);
    }
    ScriptOutputf("Download address mask = %I64x, value = %I64x\n", mask, value);
    return 1;
}

int32_t cmd_debug(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    ScriptServices& services = GetScriptServices();
    if (args->count > 2) return ScriptExtraTextFail(args->words[2].text);
    const char* now = "";
    if (args->count == 2) {
        services.set_debug_level(static_cast<uint32_t>(ParseDecimal(args->words[1].text)));
        now = "now ";
    }
    // Read back from the services, so the printed and returned level is the one now in force, with
    // or without an argument.
    int32_t level = static_cast<int32_t>(services.debug_level());
    ScriptOutputf("dblevel is %s%d.\n", now, level);
    dbs_result_set_int(result, level);
    return DBS_OK;
}

int32_t cmd_switch(const char* rest) {
    ScriptServices& services = GetScriptServices();
    if (!rest) {
        services.print_output("Illegal use of switch command!\n");
        return 0;
    }
    // Must live to the end of the function, because name points into it and is still printed
    // below.
    GenOwned owned_name(FirstWord(rest));
    const char* name = owned_name.get();
    int32_t number = services.lookup_switch(name);
    int32_t ok = 0;
    // Everything after the name, not just one word, so "on now" matches neither setting.
    const char* setting = RestAfterWord(rest);
    if (number < 0) {
        services.print_output("Unrecognized switch!\n");
    } else if (!setting) {
        ScriptOutputf(services.switch_on(number) ? "Switch %s is on.\n" : "Switch %s is off.\n", name);
        ok = 1;
    } else if (gen_strcasecmp(setting, "on") == 0 || gen_strcasecmp(setting, "off") == 0) {
        services.set_switch(number, gen_strcasecmp(setting, "on") == 0);
        ok = 1;
    } else {
        services.print_output("2nd argument to switch command must be \"on\" or \"off\"!\n");
    }
    return ok;
}

int32_t cmd_pid(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (args->count < 2) {
        uint32_t pid = GetScriptPid();
        ScriptOutputf("Current PID: %d\n", static_cast<int32_t>(pid));
        dbs_result_set_int(result, static_cast<int32_t>(pid));
        return DBS_OK;
    }
    uint64_t pid = 0;
    // The text is checked before SetScriptPid, so an unreadable number leaves the current pid as
    // it was.
    if (!ParsePrefixedNumber(args->words[1].text, &pid, nullptr)) {
        GetScriptServices().print_output("Illegal use of pid command!\n");
        return DBS_ERR_GENERAL;
    }
    SetScriptPid(static_cast<uint32_t>(pid));
    dbs_result_set_int(result, static_cast<int32_t>(pid));
    return DBS_OK;
}

int32_t cmd_echo(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (args->count < 2) {
        GetScriptServices().print_output(GetScriptEcho() ? "Echo on\n" : "Echo off\n");
        dbs_result_set_int(result, GetScriptEcho() ? 1 : 0);
        return DBS_OK;
    }
    const char* word = args->words[1].text;
    // Only the beginning of the word is compared, and case matters. The order of the two tests is
    // free, as no word begins with both.
    if (has_prefix(word, "on")) {
        SetScriptEcho(true);
    } else if (has_prefix(word, "off")) {
        SetScriptEcho(false);
    } else {
        GetScriptServices().print_output("Invalid use of echo command!\n");
        return DBS_ERR_GENERAL;
    }
    return DBS_OK;
}

int32_t cmd_getenv(const char* rest) {
    ScriptServices& services = GetScriptServices();
    // Null both for no arguments and for a variable name without an identifier, so one test covers
    // the two.
    const char* identifier = RestAfterWord(rest);
    if (!identifier) {
        services.print_output("usage: getenv <env_var> <local_var>\n");
        return 0;
    }
    const char* value = gen_getenv_nonempty(GenOwned(FirstWord(rest)).get());
    if (!value) {
        services.print_output("Environment variable not found!\n");
        return 0;
    }
    // The variable gets its own copy of the text, as the string found belongs to the environment.
    dbs_set_variable(NewServerScriptContext(), GenOwned(FirstWord(identifier)).get(),
                     dbs_value{DBS_KIND_STRING, gen_strdup(value), 1});
    return 1;
}

int32_t cmd_random(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (!g_random_seeded) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        g_random_seeded = true;
    }
    // The generator's values are kept to 0..32767 on every host.
    int32_t r = std::rand() & 0x7fff;
    // Without a maximum the number from 0 to 32767 is returned unscaled.
    if (args->count < 2) return dbs_result_set_int(result, r) == DBS_OK ? DBS_OK : DBS_ERR_NO_MEMORY;
    float max = static_cast<float>(ParseDecimal(args->words[1].text));
    int32_t scaled = static_cast<int32_t>(max * static_cast<float>(r) / 32767.0f);
    return dbs_result_set_int(result, scaled) == DBS_OK ? DBS_OK : DBS_ERR_NO_MEMORY;
}

int32_t cmd_load(const char* rest) { return SetDownloadSections(rest, true); }
int32_t cmd_noload(const char* rest) { return SetDownloadSections(rest, false); }

int32_t cmd_nofail(const char* rest) {
    // The status of the command is dropped, which is what makes nofail succeed whatever happens.
    // Without a command it does nothing.
    if (rest) dbs_execute_command(NewServerScriptContext(), rest, nullptr);
    return 1;
}

int32_t cmd_playdead(const char*) { return GetScriptServices().play_dead(); }

// Waits 1 ms without an argument, whole seconds for a plain number and milliseconds after "-ms". A
// count of 0 or less does not wait at all.
int32_t cmd_sleep(const char* rest) {
    int64_t milliseconds = 1;
    if (rest) {
        const char* p = rest;
        std::string first = next_word(p);
        const char* extra = nullptr;
        if (first == "-ms") {
            std::string count = next_word(p);
            milliseconds = count.empty() ? 1 : ParseDecimal(count.c_str());
            // The inner call steps over "-ms" and the outer one over the count: "-ms 50 x" becomes
            // "50 x" and then "x". With nothing after the count this is null.
            extra = RestAfterWord(RestAfterWord(rest));
        } else {
            // Widened before multiplying, since 3000000 seconds are 3000000000 ms, more than 32
            // bits signed can hold.
            milliseconds = static_cast<int64_t>(ParseDecimal(first.c_str())) * 1000;
            extra = RestAfterWord(rest);
        }
        // Checked ahead of the wait, so a line with extra text fails at once.
        if (extra) {
            ScriptExtraText(extra);
            return 0;
        }
    }
    // gen_sleep_ms takes an int: longer waits go in pieces.
    while (milliseconds > 0) {
        // 3000000000 ms are slept as 2147483647 and then 852516353.
        int64_t piece = milliseconds > 0x7fffffff ? 0x7fffffff : milliseconds;
        gen_sleep_ms(static_cast<int>(piece));
        milliseconds -= piece;
    }
    return 1;
}

int32_t cmd_setup(const char* rest) {
    GetScriptServices().set_setup_script(rest);
    return 1;
}

int32_t cmd_servername(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (args->count > 1) return ScriptExtraTextFail(args->words[1].text);
    const char* name = gen_progname();
    // A null program name is returned as an empty string, so scripts can compare the result in
    // either case.
    return dbs_result_set_str(result, name ? name : "") == DBS_OK ? DBS_OK : DBS_ERR_NO_MEMORY;
}

// Makes the next random command seed the generator again.
void ResetGeneralCommands() { g_random_seeded = false; }
