/*
 * Words a waiting system call from its identifier and arguments, and a status code from a fixed
 * table. The two lookups are independent and keep no state between calls.
 */
#include "fe_status_text.h"

#include <cstdio>

#include "protocols/DBServ1_custom.h"
#include "tcserv/tcs_entity.h"

namespace {

constexpr uint64_t kCallWrite = 0x40001;
constexpr uint64_t kCallExit = 2;  // call number, any word count

std::string hex(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

struct StatusWords {
    int32_t code;
    const char* words;
};
constexpr StatusWords kStatusWords[] = {
    {StatTerminated, "terminated"},
    {StatNoProcess, "no program loaded"},
    {StatFailure, "status unknown: the server could not tell it"},
    {StatStepping, "stepping"},
    {StatReset, "reset"},
    {StatNoAccess, "the server has no access to the core"},
    {StatPowerOff, "powered off"},
};

}  // namespace

std::string fe_syscall_text(const std::vector<uint64_t>& words) {
    if (words.empty()) return "in a system call";
    // Arguments that weren't delivered read as 0, so a write with only its identifier becomes 0
    // bytes at 0x0 to file 0.
    const auto word = [&words](size_t i) { return i < words.size() ? words[i] : 0; };
    const uint64_t id = words[0] & 0xffffffffu;
    if (id == kCallWrite) {
        const uint64_t fd = word(1);
        const std::string to = fd == 1 ? "the console" : fd == 2 ? "standard error" : "file " + std::to_string(fd);
        return "in a system call: write " + std::to_string(word(3)) + " bytes at " + hex(word(2)) + " to " + to;
    }
    // Exit is matched on the low 16 bits alone, so 0x10002 and 0x20002 both count, while write
    // above needs all 32 bits to match.
    if ((id & 0xffff) == kCallExit) {
        // The cast makes the status signed: 0xffffffff shows as -1.
        return "in a system call: exit with status " + std::to_string(static_cast<int32_t>(word(1)));
    }
    // An identifier without a name is shown in hex.
    const char* named = syscall_identifier_name(id);
    std::string text = "in system call " + (named ? std::string(named) : hex(id));
    // The first argument opens the parenthesis and later ones add a comma, as in " (0x1, 0x2"; the
    // return closes it only if there were arguments.
    for (size_t i = 1; i < words.size(); ++i) text += (i == 1 ? " (" : ", ") + hex(words[i]);
    return words.size() > 1 ? text + ")" : text;
}

std::string fe_status_words(int32_t code) {
    for (const StatusWords& row : kStatusWords) {
        if (row.code == code) return row.words;
    }
    return "";
}
