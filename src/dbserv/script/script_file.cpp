// Script files and the setup script: a file is run line by line, each
// line as a DirectCommand for the script pid, and stops at the first line
// that fails.
#include <cstdio>
#include <string>
#include <vector>

#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_internal.h"
#include "dbserv/script/script_services.h"
#include "shared/gen_format.h"
#include "shared/gen_installdir.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_viewpath.h"

namespace {

bool g_script_file_running = false;

// Directory in which the installation keeps script files.
constexpr int kScriptInstallType = 3;

void message(const std::string& text) { ScriptMessage(text.c_str()); }

std::string format_text(const char* format, const char* text, int32_t number = 0) {
    return gen_take_string(gen_strprintf(format, text, number));
}

// One line of any length without its "\n" and then its "\r"; false at the
// end of the file.
bool read_line(FILE* file, std::string& line) {
    line.clear();
    int c = std::fgetc(file);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = std::fgetc(file)) line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// name joined to dir (dir may be null: no candidate).
std::string joined(const char* dir, const char* name) {
    if (!dir || !*dir) return std::string();
    return gen_take_string(gen_path_join(dir, name));
}

// Opens the script: the name itself, then (for a relative name) next to
// the program being downloaded and in the installation. *opened is the
// path that opened; *tried lists the other paths tried.
FILE* open_script(const char* name, std::string* opened, std::vector<std::string>* tried) {
    *opened = name;
    if (FILE* file = gen_fopen(name, "r")) return file;
    if (gen_is_absolute(name)) return nullptr;
    std::vector<std::string> candidates;
    if (const char* program = GetScriptProgramPath()) {
        candidates.push_back(joined(GenOwned(gen_dirname(program)).get(), name));
    }
    candidates.push_back(joined(gen_getinstalldir(kScriptInstallType), name));
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        tried->push_back(candidate);
        if (FILE* file = gen_fopen(candidate.c_str(), "r")) {
            *opened = candidate;
            return file;
        }
    }
    return nullptr;
}

// Runs one file by name (the name may hold blanks); 1 or 0.
int32_t run_script_file(const char* name) {
    std::string opened;
    std::vector<std::string> tried;
    FILE* file = open_script(name, &opened, &tried);
    if (!file) {
        message(format_text("cmd_script: could not open script '%s'.\n", name));
        for (const std::string& path : tried) {
            message(format_text("cmd_script: could not open script at '%s'.\n", path.c_str()));
        }
        return 0;
    }
    ScriptServices& services = GetScriptServices();
    g_script_file_running = true;
    std::string line;
    for (int32_t number = 1; read_line(file, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        if (GetScriptEcho()) {
            services.print_output(line.c_str());
            services.print_output("\n");
        }
        if (services.direct_command(GetScriptPid(), line.c_str()) != 0) continue;
        g_script_file_running = false;
        gen_fclose(file);
        message(format_text("ABORTED execution of script '%s' on line #%d.\n", opened.c_str(), number));
        return 0;
    }
    g_script_file_running = false;
    message(format_text("execution of script '%s' complete.\n", opened.c_str()));
    gen_fclose(file);
    return 1;
}

}  // namespace

int32_t cmd_script(const char* file_name) {
    if (!file_name) {
        ScriptMessage("no script filename specified.\n");
        return 0;
    }
    if (const char* extra = RestAfterWord(file_name)) return ScriptExtraText(extra);
    return run_script_file(GenOwned(FirstWord(file_name)).get());
}

int32_t RunSetupScript() {
    const char* setup = GetScriptServices().setup_script();
    if (!setup) return 1;
    NewServerScriptContext();
    ScriptOutputf("script %s (setup)\n", setup);
    // The setup script's name is kept as given (it may hold blanks) and
    // copied, as the script may change it.
    std::string name = setup;
    return run_script_file(name.c_str());
}

bool IsScriptFileRunning() { return g_script_file_running; }

void ResetScriptFileState() { g_script_file_running = false; }
