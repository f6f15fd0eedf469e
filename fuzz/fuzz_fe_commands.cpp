// Feeds a script text to the front-end stand-in's command parser, then
// every word to its number, byte and register-value readers and to its
// register names (of a list whose aliases name each other in a loop).
// Nothing may crash, hang or read outside the text; every command must
// have words and a line within the text's line count; a register value
// read back from its printed form is the same value.
#include <cstdint>
#include <string>
#include <vector>

#include "fe_commands.h"
#include "fe_registers.h"

namespace {

const FeCoreRegisters& registers() {
    static const FeCoreRegisters list = [] {
        FeCoreRegisters r;
        r.add({"r0", "", 0, kFeNoSecondNumber, 8});
        r.add({"pc", "", 192, kFeNoSecondNumber, 8});
        r.add({"d16", "", 481, 900, 8});
        r.addAlias("x0", "r0");
        r.addAlias("a", "b");
        r.addAlias("b", "a");
        r.nameAsUsersDo();
        return r;
    }();
    return list;
}

// The value without its leading zero words, for comparing.
FeRegisterValue trimmed(FeRegisterValue v) {
    while (!v.empty() && v.back() == 0) v.pop_back();
    return v;
}

}  // namespace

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
            FeRegisterValue value;
            if (fe_parse_register_value(w, &value)) {
                if (fe_register_value_bits(value) > 1024) __builtin_trap();
                FeRegisterValue again;
                const std::string shown = fe_format_register_value(value, 8);
                if (!fe_parse_register_value(shown, &again) || trimmed(again) != trimmed(value)) __builtin_trap();
            }
            if (const FeRegister* reg = registers().find(w)) {
                if (registers().wordNumbers(*reg).size() != 2) __builtin_trap();
            }
        }
    }
    return 0;
}
