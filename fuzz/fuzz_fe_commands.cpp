// Feeds a script text to the front-end stand-in's command parser, then
// every word to its number and byte readers. Nothing may crash or read
// outside the text; every command must have words and a line within the
// text's line count.
#include <cstdint>
#include <string>
#include <vector>

#include "fe_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<FeCommand> commands;
    std::string error;
    if (!fe_parse_commands(text, &commands, &error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    int lines = 1;
    for (char c : text) lines += c == '\n';
    for (const FeCommand& c : commands) {
        if (c.words.empty() || c.line < 1 || c.line > lines) __builtin_trap();
        for (const std::string& w : c.words) {
            uint64_t number = 0;
            fe_parse_number(w, &number);
            std::vector<uint8_t> bytes;
            if (fe_parse_hex_bytes(w, &bytes) && bytes.size() > w.size() / 2) __builtin_trap();
        }
    }
    return 0;
}
