// Arbitrary text parsed as a configuration file (directives, macros,
// strings, lists, nested blocks), then the tree written in both forms and
// the nested form parsed again. The top file comes from memory; any other
// file the text names is refused, so the input alone decides what is read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/genout.h"
#include "shared/libcxxutil/ConfigFile.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

FILE* open_input(void* user, const char* path, const char* mode) {
    Input* input = static_cast<Input*>(user);
    if (strcmp(mode, "rt") != 0 || strcmp(path, "fuzz.cfg") != 0) return nullptr;
    if (input->size == 0) return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t*>(input->data), input->size, "r");
}

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

std::string write_tree(ConfigFile& file, bool flat) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (!stream) return std::string();
    file.setFlatForm(flat);
    file.write(stream);
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

void parse(const uint8_t* data, size_t size, std::string* nested) {
    Input input{data, size};
    ConfigHostHooks hooks;
    hooks.init(&input, nullptr, nullptr, nullptr, nullptr, nullptr, open_input, nullptr);
    ConfigFile file("fuzz", &hooks, false);
    file.setContinueAfterErrors((size & 1) != 0);
    file.setIntegerLists((size & 2) != 0);
    file.setSizeSuffixes((size & 4) != 0);
    file.parseFile("fuzz.cfg");
    write_tree(file, true);
    if (nested) *nested = write_tree(file, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    gen_message_hook = quiet;
    std::string nested;
    parse(data, size, &nested);
    parse(reinterpret_cast<const uint8_t*>(nested.data()), nested.size(), nullptr);
    return 0;
}
