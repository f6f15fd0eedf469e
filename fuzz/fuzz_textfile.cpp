// The text-file readers on arbitrary bytes: line, content-line and word
// readers, word splitting, the archive and ELF tests and the argument-file
// reader. Every reader must end, stay inside its buffer and keep the
// stream position where it says it does.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_process.h"
#include "shared/gen_tempname.h"
#include "shared/gen_textfile.h"
#include "shared/genout.h"

namespace {

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

// A read stream over a copy of the bytes, in memory.
FILE* stream_of(std::string& copy) {
    FILE* stream = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (!stream) stream = std::tmpfile();
    if (!stream) std::abort();
    return stream;
}

void read_lines(const uint8_t* data, size_t size) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* stream = stream_of(copy);
    char* buffer = nullptr;
    int32_t capacity = 0;
    size_t lines = 0;
    while (char* line = gen_read_line(stream, &buffer, &capacity)) {
        if (std::strlen(line) >= static_cast<size_t>(capacity)) std::abort();
        if (++lines > size + 1) std::abort();
    }
    std::rewind(stream);
    while (gen_read_content_line(stream, &buffer, &capacity, 1, 1)) {
    }
    std::rewind(stream);
    while (gen_read_word(stream, &buffer, &capacity)) {
    }
    gen_free_hook(buffer);
    std::rewind(stream);
    if (gen_archive_kind(stream, "fuzz") < 0 || std::ftell(stream) != 0) std::abort();
    gen_is_elf_stream(stream);
    std::fclose(stream);
}

void split(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    int count = 0;
    char** words = gen_split_words(text.c_str(), &count);
    if (words && words[count] != nullptr) std::abort();
    gen_free_strings(words, count);
}

void argument_file(const uint8_t* data, size_t size) {
    static std::string path;
    if (path.empty()) {
        std::string pattern = "/tmp/fuzz_atatXXXXXX";
        int fd = gen_create_temp_file(pattern.data());
        if (fd < 0) std::abort();
        path = pattern;
    }
    // The texts of argument files stay allocated for the process's life,
    // so only a short prefix is used.
    size = size > 256 ? 256 : size;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    char* vector[] = {const_cast<char*>("prog"), const_cast<char*>("@@x"), const_cast<char*>("tail"), nullptr};
    int index = 1;
    int count = 3;
    char** result = gen_read_atatfile(path.c_str(), vector, &index, &count);
    if (result) {
        if (result[count] != nullptr || index >= count || index < 0) std::abort();
        gen_free_hook(result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gen_message_hook = quiet;
    read_lines(data, size);
    split(data, size);
    // Argument files keep their text to the end of the process, which makes
    // every such input look like a leak to the fuzzer's leak check (a slow
    // full scan); inputs that start with '@' take that path.
    if (size > 0 && data[0] == '@') argument_file(data + 1, size - 1);
    return 0;
}
