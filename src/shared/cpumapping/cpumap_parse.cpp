// Definition lines of the processor files:
//   CPUENUM ( proc_num , shortname , "long name" , next )
//   CPUCORE ( proc_num , shortname , "long name" , core_num , next )
// Blanks and tabs separate tokens; '(', ')' and ',' are tokens of their
// own; a double-quoted text with backslash escapes is one token. Anything
// after ")" is ignored. These files come from outside the program: every
// token is checked, and a line that does not match is no definition.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared/cpumapping/cpumap.h"
#include "shared/gen_escape.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_split.h"
#include "shared/gen_string.h"

namespace {

constexpr const char* kSeparators = " \t(),";
constexpr int kSeparatorCount = 5;
enum class Slot { Literal, Proc, Short, Long, Core, Next };
struct Item {
    Slot slot;
    const char* literal;
};
using Pattern = std::vector<Item>;

const Pattern kEnumPattern = {
    {Slot::Literal, "CPUENUM"}, {Slot::Literal, "("}, {Slot::Proc, nullptr},  {Slot::Literal, ","},
    {Slot::Short, nullptr},     {Slot::Literal, ","}, {Slot::Long, nullptr},  {Slot::Literal, ","},
    {Slot::Next, nullptr},      {Slot::Literal, ")"},
};
const Pattern kCorePattern = {
    {Slot::Literal, "CPUCORE"}, {Slot::Literal, "("}, {Slot::Proc, nullptr}, {Slot::Literal, ","},
    {Slot::Short, nullptr},     {Slot::Literal, ","}, {Slot::Long, nullptr}, {Slot::Literal, ","},
    {Slot::Core, nullptr},      {Slot::Literal, ","}, {Slot::Next, nullptr}, {Slot::Literal, ")"},
};
// CPUCORE has the most tokens up to and including ")".
const size_t kMostTokens = kCorePattern.size();

// The line's first tokens, as many as a definition can use.
std::vector<std::string> tokens_of(const char* line) {
    std::vector<std::string> tokens;
    const char* at = line;
    while (tokens.size() < kMostTokens) {
        char* next = nullptr;
        GenOwned token(gen_next_field(at, kSeparators, kSeparatorCount, &next, 0));
        if (!token) break;
        tokens.emplace_back(token.get());
        if (!next || next == at) break;
        at = next;
    }
    return tokens;
}

// A whole token that is a number from 0 to INT32_MAX (base prefixes
// allowed).
bool read_number(const std::string& token, int32_t* value) {
    if (token.empty() || token[0] == '-' || token[0] == '+') return false;
    char* end = nullptr;
    const int64_t n = gen_strtoll(token.c_str(), &end, 0);
    if (end != token.c_str() + token.size() || n < 0 || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

bool read_next(const std::string& token, int32_t* value) {
    if (token == "BASE") {
        *value = 0;
        return true;
    }
    return read_number(token, value);
}

bool valid_shortname(const std::string& token) {
    if (token.empty()) return false;
    for (unsigned char c : token) {
        if (c > 0x7f || !(std::isalnum(c) || c == '_')) return false;
    }
    return true;
}

// A token in double quotes whose closing quote is its last character.
bool quoted(const std::string& token) {
    if (token.size() < 2 || token[0] != '"') return false;
    size_t i = 1;
    while (i < token.size() && token[i] != '"') i += token[i] == '\\' ? 2 : 1;
    return i == token.size() - 1;
}

}  // namespace

int cpumap_parse_line(const char* line, CpuDefinition* out) {
    *out = CpuDefinition{};
    if (!line) return 0;
    const std::vector<std::string> tokens = tokens_of(line);
    if (tokens.empty()) return 0;
    const bool core = tokens[0] == "CPUCORE";
    const Pattern& pattern = core ? kCorePattern : kEnumPattern;
    if (tokens[0] != pattern[0].literal || tokens.size() < pattern.size()) return 0;
    CpuDefinition d{};
    d.is_core = core ? 1 : 0;
    std::string shortname, longname;
    for (size_t i = 1; i < pattern.size(); ++i) {
        const std::string& token = tokens[i];
        bool ok = false;
        switch (pattern[i].slot) {
            case Slot::Literal: ok = token == pattern[i].literal; break;
            case Slot::Proc: ok = read_number(token, &d.proc_num); break;
            case Slot::Core: ok = read_number(token, &d.core_num); break;
            case Slot::Next: ok = read_next(token, &d.next_core); break;
            case Slot::Short:
                ok = valid_shortname(token);
                shortname = token;
                break;
            case Slot::Long:
                ok = quoted(token);
                longname = token;
                break;
        }
        if (!ok) return 0;
    }
    d.shortname = gen_strdup(shortname.c_str());
    d.longname = gen_unquote(longname.c_str());
    *out = d;
    return 1;
}

void cpumap_definition_free(CpuDefinition* definition) {
    if (!definition) return;
    if (definition->shortname) gen_free_hook(definition->shortname);
    if (definition->longname) gen_free_hook(definition->longname);
    *definition = CpuDefinition{};
}
