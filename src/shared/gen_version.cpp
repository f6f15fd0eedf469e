/*
 * Turns the embedded release text into version numbers and a printable version, and maps platform
 * names to codes and back. The numbers are parsed on first use and kept in file-level variables,
 * where a major number above 0 marks the parse as done. gen_set_release_text puts them back to 0,
 * so the next query parses the new text.
 */
#include "shared/gen_version.h"

#include <cstdio>
#include <cstring>

#include "shared/gen_number.h"
#include "shared/gen_string.h"

#ifndef DBS_RELEASE_TEXT
#define DBS_RELEASE_TEXT nullptr
#endif

namespace {

const char* release_text = DBS_RELEASE_TEXT;

int32_t version_major = 0;
int32_t version_minor = 0;
int32_t version_patch = 0;

// "V" + at most 120 characters, or the "%s%d.%d.%d" form.
char version_text[160];

struct PlatformRow {
    const char* name;
    int32_t code;
};

const PlatformRow platform_table[] = {
    {"", 0}, {"hppa", 24}, {"linux", 56}, {"solaris", 12}, {"windows", 55},
};

// Kept apart from platform_table so that the way back gives the main name: "win32" is 55, and 55
// is "windows".
const PlatformRow platform_aliases[] = {
    {"win32", 55}, {"linux86", 56}, {"solaris2", 12},
};

}  // namespace

const char* gen_release_text() { return release_text; }

void gen_set_release_text(const char* text) {
    release_text = text;
    version_major = 0;
    version_minor = 0;
    version_patch = 0;
}

bool gen_version_parse() {
    if (version_major > 0) return true;
    const char* digit = release_text;
    while (digit && *digit && (*digit < '0' || *digit > '9')) ++digit;
    if (!digit || !*digit) {
        // The fallback also marks the parse as done. With no release text at all, the long version
        // string becomes "Version 7.0".
        version_major = 7;
        return false;
    }
    char* end = nullptr;
    int32_t major = gen_strtoul_int(digit, &end, 0);
    if (major == 0) {
        version_major = 7;
        return false;
    }
    version_major = major;
    // Parsing stops at the first number without a dot behind it; the parts not reached keep the 0
    // they were reset to.
    if (*end != '.') return true;
    version_minor = gen_strtoul_int(end + 1, &end, 0);
    if (*end != '.') return true;
    version_patch = gen_strtoul_int(end + 1, &end, 0);
    if (version_patch < 0) {
        version_patch = 0;
        return false;
    }
    return true;
}

int32_t gen_version_numbers(int32_t* minor, int32_t* patch) {
    gen_version_parse();
    if (minor) *minor = version_minor;
    if (patch) *patch = version_patch;
    return version_major;
}

int32_t gen_version_major() { return gen_version_numbers(nullptr, nullptr); }

const char* gen_version_string(int short_form) {
    if (release_text && !gen_is_blank_string(release_text)) {
        if (!short_form) return release_text;
        // The short form replaces the 8 characters of "Version " by "V" and trims trailing blanks
        // and tabs: "Version 7.2.1 " gives "V7.2.1". Text with another beginning goes on to the
        // parsed numbers.
        if (gen_strprefix_nocase(release_text, "Version ")) {
            snprintf(version_text, sizeof version_text, "V%.120s", release_text + 8);
            size_t n = strlen(version_text);
            while (n > 0 && (version_text[n - 1] == ' ' || version_text[n - 1] == '\t')) --n;
            version_text[n] = '\0';
            return version_text;
        }
    }
    gen_version_parse();
    const char* prefix = short_form ? "V" : "Version ";
    if (version_patch == 0) {
        snprintf(version_text, sizeof version_text, "%s%d.%d", prefix, version_major, version_minor);
    } else {
        snprintf(version_text, sizeof version_text, "%s%d.%d.%d", prefix, version_major, version_minor,
                 version_patch);
    }
    return version_text;
}

const char* gen_platform_name(int32_t code) {
    // The aliases must be mapped before the search, since the table has no rows for 67 and 68.
    if (code == 67) code = 56;
    if (code == 68) code = 55;
    for (const PlatformRow& row : platform_table) {
        if (row.code == code) return row.name;
    }
    return "Unknown";
}

int32_t gen_platform_code(const char* name) {
    if (!name) return -1;
    for (const PlatformRow& row : platform_table) {
        // Names are compared with case, so "Linux" answers -1.
        if (strcmp(row.name, name) == 0) return row.code;
    }
    for (const PlatformRow& row : platform_aliases) {
        if (strcmp(row.name, name) == 0) return row.code;
    }
    return -1;
}
