// Escapes, quotes, the first-word splitter, URL parts and the tokenizers
// on arbitrary text (configuration values and command lines come from
// outside). Escaping then resolving, and quoting then unquoting, must give
// the text back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_escape.h"
#include "shared/gen_memory.h"
#include "shared/gen_tokenize.h"

namespace {

// Runs a conversion and releases its result; answers it as a string.
std::string run(char* result) {
    std::string text = result ? result : "";
    if (result) gen_free_hook(result);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return 0;
    std::string s(reinterpret_cast<const char*>(data), size);
    s = s.c_str();
    const char* text = s.c_str();

    for (const char* cursor = text; *cursor;) {
        const char* before = cursor;
        gen_parse_escape(&cursor);
        if (cursor <= before || cursor > text + s.size()) std::abort();
    }
    run(gen_unescape_string(text));
    run(gen_unquote(text));
    run(gen_strip_quotes(text));
    run(gen_quote_if_needed(text, 0));
    if (run(gen_unescape_string(run(gen_escape_string(text)).c_str())) != s) std::abort();
    if (run(gen_unquote(run(gen_quote_string(text)).c_str())) != s) std::abort();
    if (run(gen_unquote(run(gen_quote_single(text)).c_str())) != s) std::abort();

    char* word = nullptr;
    const char* rest = nullptr;
    gen_split_first_word(text, &word, &rest);
    if (rest && (rest < text || rest > text + s.size())) std::abort();
    gen_free_hook(word);

    gen_is_url(text);
    run(gen_url_host(text));
    run(gen_url_scheme(text));
    gen_url_path(text);

    std::vector<char> buffer(s.begin(), s.end());
    buffer.push_back('\0');
    char* next = buffer.data();
    for (int guard = 0; next && guard <= static_cast<int>(size); ++guard) {
        if (!gen_strtok(next, " ,;", &next)) break;
    }
    return 0;
}
