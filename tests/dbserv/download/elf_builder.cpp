/*
 * Lays out an ELF image front to back in one string, then goes back to fill in the headers. The
 * file header and program headers are first reserved as zeros, because they hold offsets that are
 * known only after the section contents, the name table and the section headers have been placed.
 * Numbers pass through put_le_be, which applies the chosen byte order. The offsets found on the
 * way stay in the builder, so a test can patch the finished image; they are valid only after build
 * has run.
 */
#include "elf_builder.h"

// Copies by iterator, so NUL bytes inside the text are kept.
std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Grows the buffer with zeros when the value reaches past its end. Only the low width bytes are
// stored: 0x1234 in two bytes becomes 34 12, or 12 34 when big-endian. The width may be at most 8,
// or the shift would exceed the value.
void put_le_be(std::string& image, uint64_t at, uint64_t value, int width, bool big_endian) {
    if (image.size() < at + width) image.resize(at + width, '\0');
    for (int i = 0; i < width; ++i) {
        int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
        image[at + i] = static_cast<char>(value >> shift);
    }
}

std::string ElfBuilder::build() {
    const bool b = big_endian;
    const uint64_t ehsize = is64 ? 64 : 52;
    const uint64_t phentsize = is64 ? 56 : 32;
    const uint64_t shentsize = is64 ? 64 : 40;
    std::string image(ehsize, '\0');
    image[0] = 0x7f;
    image[1] = 'E';
    image[2] = 'L';
    image[3] = 'F';
    image[4] = is64 ? 2 : 1;
    image[5] = b ? 2 : 1;
    image[6] = 1;

    phoff = segments.empty() ? 0 : ehsize;
    image.resize(ehsize + phentsize * segments.size(), '\0');

    // Section contents, 4-byte aligned.
    section_offsets.clear();
    for (const TestSection& s : sections) {
        while (image.size() % 4 != 0) image += '\0';
        // Taken after the padding, so it is the true start of the contents. A section without data
        // gets an offset too.
        section_offsets.push_back(image.size());
        image.append(s.data.begin(), s.data.end());
    }
    // The section-name table: "" then every name, then ".shstrtab".
    std::string names(1, '\0');
    std::vector<uint32_t> name_at;
    for (const TestSection& s : sections) {
        // An offset into the name table. With .text first it is 1, and the next name starts at 7.
        name_at.push_back(static_cast<uint32_t>(names.size()));
        names += s.name;
        names += '\0';
    }
    uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
    names += ".shstrtab";
    names += '\0';
    while (image.size() % 4 != 0) image += '\0';
    uint64_t names_offset = image.size();
    image += names;
    while (image.size() % 8 != 0) image += '\0';
    shoff = image.size();

    uint64_t count = sections.size() + 2;  // null section, sections, names
    image.resize(shoff + shentsize * count, '\0');
    auto put = [&](uint64_t at, uint64_t value, int width) {
        put_le_be(image, at, value, width, b);
    };
    auto section_header = [&](uint64_t index, uint32_t name, uint32_t type, uint64_t flags,
                              uint64_t addr, uint64_t offset, uint64_t size, uint32_t link,
                              uint64_t entsize) {
        // Header 0 is never passed in, so it keeps the zeros from the resize and serves as the
        // null section.
        uint64_t at = shoff + index * shentsize;
        put(at, name, 4);
        put(at + 4, type, 4);
        if (is64) {
            put(at + 8, flags, 8);
            put(at + 16, addr, 8);
            put(at + 24, offset, 8);
            put(at + 32, size, 8);
            put(at + 40, link, 4);
            put(at + 56, entsize, 8);
        } else {
            put(at + 8, flags, 4);
            put(at + 12, addr, 4);
            put(at + 16, offset, 4);
            put(at + 20, size, 4);
            put(at + 24, link, 4);
            put(at + 36, entsize, 4);
        }
    };
    for (size_t i = 0; i < sections.size(); ++i) {
        const TestSection& s = sections[i];
        // A nonzero size wins over the data, which lets a NOBITS section claim memory without file
        // bytes.
        uint64_t size = s.size != 0 ? s.size : s.data.size();
        section_header(i + 1, name_at[i], s.type, s.flags, s.addr, section_offsets[i], size, s.link,
                       s.entsize);
    }
    section_header(count - 1, shstrtab_name, T_STRTAB, 0, 0, names_offset, names.size(), 0, 0);

    for (size_t i = 0; i < segments.size(); ++i) {
        // Works on a copy, so the caller's segments stay as they were and build can be called
        // again after a change.
        TestSegment seg = segments[i];
        if (seg.section >= 0) {
            seg.offset = section_offsets[seg.section];
            // memsz gets no such default; the caller has to set it.
            if (seg.filesz == 0) seg.filesz = sections[seg.section].data.size();
        }
        uint64_t at = phoff + i * phentsize;
        put(at, seg.type, 4);
        if (is64) {
            put(at + 4, seg.flags, 4);
            put(at + 8, seg.offset, 8);
            put(at + 16, seg.vaddr, 8);
            put(at + 24, seg.paddr, 8);
            put(at + 32, seg.filesz, 8);
            put(at + 40, seg.memsz, 8);
        } else {
            put(at + 4, seg.offset, 4);
            put(at + 8, seg.vaddr, 4);
            put(at + 12, seg.paddr, 4);
            put(at + 16, seg.filesz, 4);
            put(at + 20, seg.memsz, 4);
            put(at + 24, seg.flags, 4);
        }
    }

    put(16, 2, 2);  // e_type: executable
    put(18, machine, 2);
    put(20, 1, 4);
    if (is64) {
        put(24, entry, 8);
        put(32, phoff, 8);
        put(40, shoff, 8);
        put(48, eflags, 4);
        put(52, ehsize, 2);
        put(54, segments.empty() ? 0 : phentsize, 2);
        put(56, segments.size(), 2);
        put(58, shentsize, 2);
        put(60, count, 2);
        // Index 0 means no name table. The table is still in the file, but the header no longer
        // points to it.
        put(62, with_names ? count - 1 : 0, 2);
    } else {
        put(24, entry, 4);
        put(28, phoff, 4);
        put(32, shoff, 4);
        put(36, eflags, 4);
        put(40, ehsize, 2);
        put(42, segments.empty() ? 0 : phentsize, 2);
        put(44, segments.size(), 2);
        put(46, shentsize, 2);
        put(48, count, 2);
        put(50, with_names ? count - 1 : 0, 2);
    }
    return image;
}
