// Script lines as a user or a script file feeds them: one line per input
// line, run in a fresh context with the interpreter's own commands, a
// command that runs a nested line and one that reads its words with every
// argument accessor. Lines that open loops are dropped (a
// script may loop for ever on purpose); everything else, blocks of if,
// elif and else included, must end with a result code and leave no leak.
#include <cstdint>
#include <string>

#include "shared/dbscript/dbs_if.h"

namespace {

int32_t cmd_nest(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    std::string line = args->line;
    size_t blank = line.find(' ');
    return dbs_execute_command(context, blank == std::string::npos ? "" : line.c_str() + blank + 1, result);
}

// Reads every word with every accessor and the words in threes as a
// scaled number, its unit and the wanted unit; the result is the number
// of accessors that accepted a word.
int32_t cmd_words(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    int32_t accepted = 0;
    for (int32_t i = 1; i < args->count; ++i) {
        const dbs_arg* w = &args->words[i];
        int32_t n = 0;
        uint32_t u = 0;
        uint32_t count = 0;
        float f = 0;
        uint8_t mac[6];
        accepted += dbs_arg_int(w, &n) == 0;
        accepted += dbs_arg_uint(w, &u) == 0;
        accepted += dbs_arg_on(w, &n) == 0;
        accepted += dbs_arg_float(w, &f) == 0;
        accepted += dbs_arg_ipv4(w, &u) == 0;
        accepted += dbs_arg_mac(w, mac) == 0;
        accepted += dbs_arg_range(w, &u, &count) == 0;
        if (i + 2 < args->count) {
            accepted += dbs_parse_scaled(w->text, args->words[i + 1].text, args->words[i + 2].text, &u) == 0;
            char buffer[128];
            dbs_format_scaled(buffer, u, args->words[i + 1].text);
        }
    }
    return dbs_result_set_int(result, accepted);
}

void register_commands() {
    dbs_registry_reset();
    dbs_add_help_group("scripting", "Commands that are useful for scripting");
    dbs_add_script_command("help", "help [<command> | <group>]\n", "Prints help information\n", "server", dbs_cmd_help);
    dbs_add_script_command("listvars", "listvars\n", "Prints all variables\n", "scripting", dbs_cmd_listvars);
    dbs_add_script_command("print", "print <string>\n", "Prints the string\n", "scripting", dbs_cmd_print);
    dbs_add_script_command("undef", "undef <variable>\n", "Removes the variable\n", "scripting", dbs_cmd_undef);
    dbs_add_script_command("printcmds", nullptr, nullptr, nullptr, dbs_cmd_printcmds);
    dbs_add_script_command("nest", "nest <command>\n", "Runs a command\n", "scripting", cmd_nest);
    dbs_add_script_command("words", "words <word>...\n", "Reads words\n", "scripting", cmd_words);
    dbs_set_case_sensitive_names(false);
}

bool opens_loop(const std::string& line) {
    size_t at = line.find_first_not_of(" \t\n\r");
    if (at == std::string::npos) return false;
    return line.compare(at, 5, "while") == 0 || line.compare(at, 2, "do") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        register_commands();
        dbs_output_hook = [](void*, const char*) {};
        dbs_max_value_bytes = 1u << 16;
        return true;
    }();
    (void)once;
    std::string text(reinterpret_cast<const char*>(data), size);
    dbs_context* context = dbs_context_create(nullptr);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (opens_loop(line)) continue;
        dbs_value result{};
        dbs_execute_line(context, line.c_str(), &result);
        if (!result.held) dbs_value_free(&result);
    }
    dbs_context_destroy(context);
    return 0;
}
