// The text splitters on arbitrary bytes: in-place argument splitting under
// both quoting rules, the field reader, line wrapping and command
// splitting. Every loop must make progress and every piece must come from
// the input.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_split.h"
#include "shared/genout.h"
#include "shared/indarg.h"

namespace {

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

void free_array(char** array, int n) {
    for (int i = 0; i < n; ++i) gen_free_hook(array[i]);
    gen_free_hook(array);
}

void split_arguments(const std::string& text, bool windows) {
    indarg_windows_rules = windows ? 1 : 0;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    char* cursor = buffer.data();
    char* const end = buffer.data() + text.size();
    for (size_t n = 0;; ++n) {
        // Quotes are removed in place, so progress shows as a shorter rest.
        size_t rest = std::strlen(cursor);
        char* arg = indarg_next_argument(&cursor);
        if (!arg) break;
        if (n > text.size() || std::strlen(cursor) >= rest || cursor > end || arg < buffer.data() ||
            arg + std::strlen(arg) > end) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gen_message_hook = quiet;
    if (size < 2) return 0;
    int width = data[0] % 40;
    int first = data[1] % 40;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    text = text.c_str();  // the splitters read C strings

    split_arguments(text, true);
    split_arguments(text, false);

    const char* p = text.c_str();
    for (size_t n = 0; p && *p; ++n) {
        char* next = nullptr;
        char* field = gen_next_field(p, ",; \t", width % 5, &next, data[0] & 1);
        if (!field && *next) std::abort();
        gen_free_hook(field);
        if (next <= p || n > text.size()) std::abort();
        p = next;
    }

    int count = 0;
    free_array(gen_wrap_text(text.c_str(), first, width, nullptr, 2, data[1] & 1, &count), count);
    char** args = nullptr;
    gen_free_hook(gen_split_command(text.c_str(), &count, &args, nullptr, ",", data[0] & 2));
    free_array(args, count);
    free_array(gen_split_chars(text.c_str(), ",;", &count), count);
    return 0;
}
