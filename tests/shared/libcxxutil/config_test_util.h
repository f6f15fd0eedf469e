// Helpers for the configuration-language tests: files in a private
// directory and the tokens a reader gives for them. Test thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shared/libcxxutil/ConfigReader.h"
#include "support/temp_dir.h"

class ConfigFiles : public TempDir {
public:
    // Writes a file, creating its directories.
    std::string put(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
        return write(name, content);
    }
};

// Every token of a file read in word mode (or identifier mode), "|"
// between logical lines.
inline std::vector<std::string> read_tokens(const std::string& path, bool word_mode = true,
                                            MacroTable* shared = nullptr, ConfigHostHooks* hooks = nullptr) {
    ConfigReader reader(false, word_mode, shared, hooks);
    std::vector<std::string> tokens;
    if (!reader.openTopFile(path.c_str())) return {"<not opened>"};
    for (;;) {
        if (!tokens.empty() && reader.atLineEnd()) tokens.push_back("|");
        const char* token = reader.nextToken();
        if (!token) break;
        tokens.push_back(token);
    }
    if (!tokens.empty() && tokens.back() == "|") tokens.pop_back();
    return tokens;
}
