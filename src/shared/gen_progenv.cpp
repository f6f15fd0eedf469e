#include "shared/gen_progenv.h"

#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_path_chars.h"
#include "shared/gen_string.h"
#include "shared/os/os_file.h"

using namespace gen_detail;

char* gen_full_path_name(const char* path) {
    if (!path) return nullptr;
    constexpr size_t kLimit = 1024;
    std::string text;
    if (path[0] != '/') {
        char cwd[kLimit];
        if (!os_getcwd(cwd, sizeof cwd)) return gen_strdup(path);
        text = cwd;
        if (*path) text += '/';
    }
    text += path;
    char* result = gen_strdup(text.c_str());
    // The system's form: '/' is the only separator and "." and ".." are
    // resolved in the text, as the system resolves them for a path
    // without symbolic links.
    gen_path_normalize_plain(result);
    if (std::strlen(result) >= kLimit) {
        gen_free_hook(result);
        return gen_strdup(path);
    }
    if (std::strlen(result) > 2 && has_drive(result)) result[0] = upper(result[0]);
    return result;
}

uint8_t gen_is_root(const char* path, int length) {
    if (!path || length <= 0) return 0;
    if (has_drive(path) && (length == 2 || length == 3)) return 1;
    if (length < 3 || !is_sep(path[0]) || !is_sep(path[1])) return 0;
    const char* rest = path + 2;
    size_t n = static_cast<size_t>(length) - 2;
    size_t first = n;
    for (size_t i = 0; i < n; ++i) {
        if (is_sep(rest[i])) {
            first = i;
            break;
        }
    }
    if (first == n || first == n - 1) return 0;
    for (size_t i = first + 1; i < n; ++i) {
        if (is_sep(rest[i]) && i != n - 1) return 0;
    }
    return 1;
}
