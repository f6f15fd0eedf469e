// Argument files: an argument vector written to a file, one argument per
// line, and read back in place of an "@@file" argument.
#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_tempname.h"
#include "shared/gen_textfile.h"
#include "shared/genout.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"

namespace {

constexpr const char* kRemoveMarker = "-remove_atatfile";

// The texts of argument files stay allocated for the life of the process,
// since the vectors built from them point into them. They are chained
// here, never released, so that they stay reachable to the end.
struct LoadedText {
    LoadedText* next;
    char* text;
};
LoadedText* g_loaded = nullptr;

void keep_loaded(char* text) {
    auto* node = static_cast<LoadedText*>(gen_calloc_hook(1, sizeof(LoadedText)));
    node->next = g_loaded;
    node->text = text;
    g_loaded = node;
}

}  // namespace

intptr_t gen_write_atatfile(char** argv, intptr_t limit) {
    intptr_t length = 0;
    for (char** p = argv; p && *p; ++p) length += static_cast<intptr_t>(std::strlen(*p)) + 1;
    if (length < limit) return limit;
    char name[256];
    if (!gen_tempname_simple(nullptr, name, "tmp")) gen_fatal(1, "Can't even make a name for @@file\n");
    // Created new and private: a name in a shared directory must not let
    // another user plant or read the file.
    int fd = os_open(name, OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL | OS_O_NOFOLLOW, 0600);
    FILE* stream = fd >= 0 ? os_fdopen(fd, "w") : nullptr;
    if (!stream) {
        if (fd >= 0) os_close(fd);
        gen_fatal(1, "Can't open %s for writing\n", name);
    }
    std::fprintf(stream, "%s\n", kRemoveMarker);
    for (char** p = argv; *p; ++p) std::fprintf(stream, "%s\n", *p);
    std::fclose(stream);
    char* entry = gen_strcat2("@@", name);
    argv[0] = entry;
    argv[1] = nullptr;
    return reinterpret_cast<intptr_t>(entry);
}

char** gen_read_atatfile(const char* path, char** vector, int* index, int* count) {
    char* text = nullptr;
    int64_t length = 0;
    if (!path || !vector || !index || !count || gen_load_file(path, &text, &length) != 0) return nullptr;
    keep_loaded(text);
    // Lines end at runs of CR and LF; the last line counts also without a
    // line end.
    std::vector<char*> lines;
    bool marker = false;
    char* p = text;
    char* end = text + length;
    while (p < end) {
        char* line = p;
        while (p < end && *p != '\r' && *p != '\n') ++p;
        while (p < end && (*p == '\r' || *p == '\n')) *p++ = '\0';
        while (*line && gen_isspace(static_cast<unsigned char>(*line))) ++line;
        if (!*line) continue;
        if (std::strcmp(line, kRemoveMarker) == 0) {
            marker = true;
            continue;
        }
        lines.push_back(line);
    }
    std::vector<char*> out;
    auto keep = [&](char* entry) {
        if (std::strcmp(entry, kRemoveMarker) == 0) {
            marker = true;
        } else {
            out.push_back(entry);
        }
    };
    for (int i = 0; i < *index && i < *count; ++i) keep(vector[i]);
    out.insert(out.end(), lines.begin(), lines.end());
    int last_inserted = static_cast<int>(out.size()) - 1;
    for (int i = *index + 1; i < *count; ++i) keep(vector[i]);
    auto** result = static_cast<char**>(gen_calloc_hook(out.size() + 2, sizeof(char*)));
    for (size_t i = 0; i < out.size(); ++i) result[i] = out[i];
    if (marker) gen_remove_file(path);
    *index = last_inserted;
    *count = static_cast<int>(out.size());
    return result;
}

char** gen_expand_atatfiles(char** argv, int argc, int* new_argc) {
    char** current = argv;
    int count = argc;
    for (int i = 1; current && i < count; ++i) {
        if (std::strncmp(current[i], "@@", 2) != 0) continue;
        int index = i;
        int new_count = count;
        char** next = gen_read_atatfile(current[i] + 2, current, &index, &new_count);
        if (!next) continue;
        if (current != argv) gen_free_hook(current);
        current = next;
        count = new_count;
        i = index;
    }
    if (new_argc) *new_argc = count;
    return current;
}
