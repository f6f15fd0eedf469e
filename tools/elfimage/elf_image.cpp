/*
 * Turns an ELF file on disk into loadable segments and a map from names to values. elf_load_file
 * screens the path, reads the bytes under a size limit and hands them to elf_parse, which also
 * works on a buffer already in memory. Parsing walks the program headers, then the section
 * headers, through one Reader whose ok flag stays false after a failed read, so many fields can be
 * read before a single check.
 */
#include "elfimage/elf_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

enum : uint32_t { kPtLoad = 1, kShtSymtab = 2 };
// The largest file taken for a program: far more than a target's memory.
constexpr uintmax_t kMostFileBytes = uintmax_t{1} << 30;

struct Reader {
    const std::vector<uint8_t>& file;
    bool ok = true;

    // Builds a little-endian number from its highest byte down: bytes 34 12 give 0x12, then
    // 0x1234. The check subtracts rather than adding offset and bytes, because a huge offset from
    // a damaged file would wrap the sum. A failed read yields 0 and clears ok.
    uint64_t get(uint64_t offset, int bytes) {
        if (offset > file.size() || file.size() - offset < static_cast<uint64_t>(bytes)) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | file[offset + i];
        return v;
    }
    bool range(uint64_t offset, uint64_t size) const { return offset <= file.size() && file.size() - offset >= size; }
};

}  // namespace

uint64_t ElfImage::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? ~uint64_t{0} : it->second;
}

// On false, image may still hold segments and symbols gathered before the error, so use it only
// after true.
bool elf_parse(const std::vector<uint8_t>& file, ElfImage* image, std::string* error) {
    *image = ElfImage();
    // 52 bytes is the size of the 32-bit header, which makes the direct reads of bytes 4 and 5
    // valid. The literal is split because E would otherwise be taken as another hex digit of \x7f.
    if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0) {
        *error = "not an ELF file";
        return false;
    }
    if (file[5] != 1) {
        *error = "not a little-endian ELF file";
        return false;
    }
    Reader r{file};
    bool is64 = file[4] == 2;
    image->is64 = is64;
    int word = is64 ? 8 : 4;
    image->machine = static_cast<uint16_t>(r.get(18, 2));
    image->entry = r.get(24, word);
    uint64_t phoff = r.get(is64 ? 32 : 28, word);
    uint64_t shoff = r.get(is64 ? 40 : 32, word);
    uint64_t phentsize = r.get(is64 ? 54 : 42, 2), phnum = r.get(is64 ? 56 : 44, 2);
    uint64_t shentsize = r.get(is64 ? 58 : 46, 2), shnum = r.get(is64 ? 60 : 48, 2);
    for (uint64_t i = 0; i < phnum && r.ok; ++i) {
        uint64_t ph = phoff + i * phentsize;
        if (r.get(ph, 4) != kPtLoad) continue;
        // The 64-bit header keeps its flags ahead of the offset, so its positions are not simply
        // the 32-bit ones doubled.
        uint64_t offset = is64 ? r.get(ph + 8, 8) : r.get(ph + 4, 4);
        uint64_t paddr = is64 ? r.get(ph + 24, 8) : r.get(ph + 12, 4);
        uint64_t filesz = is64 ? r.get(ph + 32, 8) : r.get(ph + 16, 4);
        uint64_t memsz = is64 ? r.get(ph + 40, 8) : r.get(ph + 20, 4);
        // A segment of zeroed memory only (.bss alone) holds no bytes of
        // the file, and linkers give it an offset past the file's end.
        if ((filesz != 0 && !r.range(offset, filesz)) || memsz < filesz) {
            *error = "segment outside the file";
            return false;
        }
        ElfSegment seg;
        seg.address = paddr;
        // With filesz 0 the offset may lie past the end, where an iterator must not even be
        // formed.
        if (filesz != 0) seg.bytes.assign(file.begin() + offset, file.begin() + offset + filesz);
        seg.memory_size = memsz;
        image->segments.push_back(std::move(seg));
    }
    for (uint64_t i = 0; i < shnum && r.ok; ++i) {
        uint64_t sh = shoff + i * shentsize;
        // Only the full symbol table counts; a stripped file still parses, with no symbols.
        if (r.get(sh + 4, 4) != kShtSymtab) continue;
        uint64_t offset = r.get(sh + (is64 ? 24 : 16), word);
        uint64_t size = r.get(sh + (is64 ? 32 : 20), word);
        uint64_t link = r.get(sh + (is64 ? 40 : 24), 4);
        uint64_t entsize = r.get(sh + (is64 ? 56 : 36), word);
        // The symbol table's link field is the section index of the string table that holds its
        // names.
        uint64_t strsh = shoff + link * shentsize;
        uint64_t stroff = r.get(strsh + (is64 ? 24 : 16), word);
        uint64_t strsize = r.get(strsh + (is64 ? 32 : 20), word);
        // A zero entsize would keep the loop below from advancing.
        if (!r.ok || entsize == 0 || !r.range(offset, size) || !r.range(stroff, strsize)) {
            *error = "symbol table outside the file";
            return false;
        }
        // A trailing partial entry is left out: size 40 with entsize 16 reads the entries at 0 and
        // 16.
        for (uint64_t at = offset; at + entsize <= offset + size; at += entsize) {
            uint64_t name = r.get(at, 4);
            uint64_t value = is64 ? r.get(at + 8, 8) : r.get(at + 4, 4);
            if (name == 0 || name >= strsize) continue;
            const char* text = reinterpret_cast<const char*>(file.data() + stroff + name);
            size_t len = strnlen(text, strsize - name);
            if (len == strsize - name) continue;  // not terminated inside the table
            // emplace keeps the first value when a name occurs twice.
            image->symbols.emplace(std::string(text, len), value);
        }
    }
    if (!r.ok) {
        *error = "header outside the file";
        return false;
    }
    return true;
}

bool elf_load_file(const std::string& path, ElfImage* image, std::string* error) {
    // Only a regular file is read: a directory or a device is no program,
    // and a pipe or a device may never end.
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code) {
        *error = "cannot read it: " + code.message();
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        *error = "a directory, not a program";
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        *error = "not a regular file, not a program";
        return false;
    }
    const std::string too_large = "larger than " + std::to_string(kMostFileBytes >> 20) + " MiB, not a program";
    const uintmax_t size = std::filesystem::file_size(path, code);
    if (!code && size > kMostFileBytes) {
        *error = too_large;
        return false;
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        *error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> file;
    uint8_t buffer[1 << 16];
    size_t got = 0;
    // The limit is tested again here, since the file may grow after file_size or that call may
    // have failed. At most one buffer is read beyond it.
    while (file.size() <= kMostFileBytes && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        file.insert(file.end(), buffer, buffer + got);
    }
    const bool failed = std::ferror(in) != 0;
    // Saved before fclose, which may change errno.
    const int reason = errno;
    std::fclose(in);
    if (failed) {
        *error = std::string("cannot read it: ") + std::strerror(reason);
        return false;
    }
    if (file.size() > kMostFileBytes) {
        *error = too_large;
        return false;
    }
    return elf_parse(file, image, error);
}
