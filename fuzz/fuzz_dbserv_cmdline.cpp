// The server's command line on arbitrary bytes: the first byte chooses how
// an argument file is cut, the rest is the file's text. Its words must lie
// in the text and hold no line end; they are then parsed as the kept
// command line (without "@" words, which would read files), with an error
// text asked for, so that no input ends the program.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "shared/gen_memory.h"

namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n' || c == 0x1a; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Messages of failed parses are expected; they go nowhere.
    dbserv_set_output_suppressed(true);
    ArgumentFileSettings settings = {(data[0] & 1) != 0, (data[0] & 2) ? '#' : '\0', (data[0] & 4) ? '"' : '\0',
                                     (data[0] & 8) != 0};
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    const char* begin = text.data();
    const char* end = begin + text.size();

    std::vector<char*> words;
    CutArgumentFileWords(text.data(), settings, words);
    if (words.size() > text.size()) std::abort();
    for (char* word : words) {
        size_t length = std::strlen(word);
        if (word < begin || word + length >= end) std::abort();
        for (size_t i = 0; i < length; ++i) {
            if (is_line_end(word[i])) std::abort();
        }
    }

    std::vector<char*> line;
    for (char* word : words) {
        if (word[0] != '@') line.push_back(word);
    }
    line.push_back(nullptr);
    RegisterServerOptions();
    char* error = nullptr;
    char* connection = ParseServerArguments(static_cast<int>(line.size()) - 1, line.data(), &error);
    if (connection && error) std::abort();
    if (connection && (connection[0] == '-' || connection < begin || connection >= end)) {
        // A connection string is a word of the text, or the value half of
        // a split "-name=value" word.
        bool split_value = false;
        for (char* word : words) split_value |= word[0] == '-' && std::strchr(word, '=') != nullptr;
        if (!split_value) std::abort();
    }
    gen_free_hook(error);
    ResetCommandLine();
    ResetServerSettings();
    SetServerMessages(nullptr);
    return 0;
}
