// The switch settings a user controls: lines of the ".gsw" file and the
// switch arguments of the command line. The input is the file's text, a
// NUL byte, then one argument per line. Every good line must name a
// switch and give 0 or 1; the argument pass must leave a NULL-ended
// vector with no switch argument before "--".
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"

namespace {

GEN_SWITCH(g_fuzz_switch, "FuzzSwitch", 1);

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void parse_file_lines(const std::string& text) {
    int number = 0;
    for (const std::string& line : split_lines(text)) {
        char* name = nullptr;
        int value = -1;
        const int result = gen_switch_parse_gsw_line(line.c_str(), ++number, &name, &value);
        if (result == 1) {
            if (!name || !*name || (value != 0 && value != 1) || !std::strstr(line.c_str(), name)) std::abort();
            for (const char* p = name; *p; ++p) {
                if (*p <= ' ' || *p >= 0x7f) std::abort();
            }
        } else if (name || (result != 0 && result != -1)) {
            std::abort();
        }
        gen_free_hook(name);
    }
}

bool is_switch_argument(const char* arg) {
    if (std::strncmp(arg, "-QMK", 4) != 0) return false;
    return arg[4] == 'X' || arg[4] == 'Z' || std::strncmp(arg + 4, "ArgX", 4) == 0 ||
           std::strncmp(arg + 4, "ArgZ", 4) == 0;
}

void run_pass(const std::string& text) {
    // Each argument is kept short: every switch name the pass records
    // becomes an environment variable for the rest of the process.
    std::vector<std::string> args;
    for (const std::string& line : split_lines(text)) args.push_back(line.substr(0, 10));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    gen_switch_reset("/nonexistent/fuzz");
    gen_switch_process_args(&argc, argv.data());
    if (argc < 0 || argc > static_cast<int>(args.size()) || argv[static_cast<size_t>(argc)] != nullptr) std::abort();
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[static_cast<size_t>(i)], "--") == 0) break;
        if (is_switch_argument(argv[static_cast<size_t>(i)])) std::abort();
    }
    if (gen_switch_value(&g_fuzz_switch) != (g_fuzz_switch.real_switch_ptr->value != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gen_message_hook = quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    parse_file_lines(input.substr(0, split));
    if (split != std::string::npos) run_pass(input.substr(split + 1));
    return 0;
}
