/*
 * Reads text files by line, by word or whole, copies files to a stream, and recognises archives
 * and ELF files by their first bytes. The line and word readers work on a buffer and size pair
 * owned by the caller, which grows as needed and is reused from call to call; start with NULL and
 * 0, keep the two together, and release the buffer at the end. The whole-file readers ask for the
 * size first and return a new terminated buffer. The simpler helpers are built on these, and the
 * two format probes put the stream position back.
 */
#include "shared/gen_textfile.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>

#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"

namespace {

// Makes room for one more character and the terminator.
void grow_line(char** buffer, int32_t* size, int32_t stored) {
    // Two free bytes are needed, one for the character and one for the terminator. The size goes
    // from 0 to 248, 504 and 1016, so long lines need few reallocations.
    int32_t room = *size - stored;
    if (room > 1) return;
    int32_t grown = *size == 0 ? 248 : *size * 2 + 8;
    *buffer = static_cast<char*>(gen_realloc_hook(*buffer, grown));
    std::memset(*buffer + stored, 0, static_cast<size_t>(grown - stored));
    *size = grown;
}

}  // namespace

// Accepts LF, CR LF and a lone CR as line ends and leaves them out. An empty line is returned as
// "", and a last line without a line end still counts; NULL means the end of the stream, bad
// arguments or a failed push-back.
char* gen_read_line(FILE* stream, char** buffer, int32_t* size) {
    if (!stream || !buffer || !size) return nullptr;
    int32_t stored = 0;
    int c;
    for (;;) {
        c = std::fgetc(stream);
        if (c == EOF || c == '\n') break;
        if (c == '\r') {
            int next = std::fgetc(stream);
            // One character of lookahead tells CR LF from a lone CR: an LF is swallowed, anything
            // else goes back as the start of the next line.
            if (next != '\n' && next != EOF && std::ungetc(next, stream) == EOF) return nullptr;
            break;
        }
        grow_line(buffer, size, stored);
        (*buffer)[stored++] = static_cast<char>(c);
    }
    // After a CR, c is still '\r' even if the stream ended behind it, so a final empty line closed
    // by CR is not taken for the end.
    if (stored == 0 && c == EOF) return nullptr;
    // An empty first line never reached grow_line, so there may be no buffer to hold the
    // terminator yet.
    if (!*buffer) {
        *size += 248;
        *buffer = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(*size)));
    }
    (*buffer)[stored] = '\0';
    return *buffer;
}

// The result may point past leading blanks into *buffer, so release *buffer and not the result.
// With strip_comments, "  a b # note" becomes "a b": trailing blanks are removed after the
// comment, so those before the '#' go as well.
char* gen_read_content_line(FILE* stream, char** buffer, int32_t* size, int skip_empty, int strip_comments) {
    for (;;) {
        char* line = gen_read_line(stream, buffer, size);
        if (!line) return nullptr;
        while (*line == ' ' || *line == '\t') ++line;
        if (strip_comments) {
            char* hash = std::strchr(line, '#');
            if (hash) *hash = '\0';
        }
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) line[--n] = '\0';
        if (!skip_empty || n > 0) return line;
    }
}

char* gen_read_word(FILE* stream, char** buffer, int32_t* size) {
    if (!stream || !buffer || !size) return nullptr;
    int c;
    do {
        c = std::fgetc(stream);
    } while (c != EOF && gen_isspace(c));
    if (c == EOF) return nullptr;
    int32_t stored = 0;
    while (c != EOF && !gen_isspace(c)) {
        // Keeps room for this character and the terminator. At least one character is stored
        // before the loop ends, so the buffer exists when the terminator is written.
        if (stored + 2 > *size) {
            *buffer = static_cast<char*>(gen_realloc_hook(*buffer, *size + 250));
            *size += 250;
        }
        (*buffer)[stored++] = static_cast<char>(c);
        // The white space that ends the word is consumed, so a caller cannot tell afterwards
        // whether it was a blank or a newline.
        c = std::fgetc(stream);
    }
    (*buffer)[stored] = '\0';
    return *buffer;
}

// Keeps the newline in the result. At the end of the stream it returns an empty string, not NULL,
// so a missing newline is what tells the end from an empty line.
char* gen_read_long_line(FILE* stream) {
    if (!stream) return nullptr;
    int64_t size = 2048;
    auto* buffer = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(size)));
    int64_t used = 0;
    for (;;) {
        // This byte shows whether fgets filled the buffer. With size 2048 a full read puts a
        // character at index 2046 and the terminator at 2047; if 2046 is still zero or holds the
        // newline, the line is complete. Otherwise the next read starts at 2047, over the old
        // terminator.
        buffer[size - 2] = '\0';
        if (!std::fgets(buffer + used, static_cast<int>(size - used), stream)) break;
        if (buffer[size - 2] == '\0' || buffer[size - 2] == '\n') break;
        used = size - 1;
        char* grown = static_cast<char*>(gen_realloc_hook(buffer, size * 2));
        if (!grown) {
            gen_free_hook(buffer);
            return nullptr;
        }
        buffer = grown;
        size *= 2;
    }
    return buffer;
}

int64_t gen_read_file_bytes(const char* path, void* buffer, uint64_t n) {
    int fd = gen_open(path, OS_O_RDONLY | OS_O_BINARY, 0);
    if (fd < 0) return fd;
    // Reads until n bytes or the end, so that a short read of a pipe or a
    // slow device does not pass for the whole file.
    uint64_t done = 0;
    while (done < n) {
        int64_t got = gen_read(fd, static_cast<char*>(buffer) + done, n - done);
        if (got < 0) {
            // An error before the first byte comes back as -1 through the final cast; after some
            // bytes the number read so far is returned instead.
            if (done == 0) done = static_cast<uint64_t>(-1);
            break;
        }
        if (got == 0) break;
        done += static_cast<uint64_t>(got);
    }
    os_close(fd);
    return static_cast<int64_t>(done);
}

// The outputs are cleared first, so a failure leaves a NULL buffer and length 0. The buffer has
// one byte more than the file for a terminator that *length does not count.
int gen_load_file(const char* path, char** buffer, int64_t* length) {
    if (!buffer) return -1;
    *buffer = nullptr;
    if (length) *length = 0;
    int size = gen_file_size(path);
    if (size < 0) return -1;
    GenOwned data(static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(size) + 1)));
    if (gen_read_file_bytes(path, data.get(), static_cast<uint64_t>(size)) < 0) return -1;
    data.get()[size] = '\0';
    *buffer = data.release();
    if (length) *length = size;
    return 0;
}

// Has no failure result: a missing, unreadable or empty file ends in gen_fatal, which must not
// return because no value follows it.
char* gen_read_text_file(const char* path) {
    int size = gen_file_size(path);
    int fd = size >= 0 ? gen_open(path, OS_O_RDONLY | OS_O_BINARY, 0) : -1;
    if (fd >= 0) {
        GenOwned text(static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(size) + 1)));
        int64_t got = os_read(fd, text.get(), static_cast<size_t>(size));
        os_close(fd);
        if (got > 0) {
            text.get()[got] = '\0';
            return text.release();
        }
    }
    gen_fatal(1, "Cannot open file '%s'\n", path ? path : "(null)");
}

// gen_read_line returns the start of its buffer, so the caller can release the line itself with
// gen_free_hook.
char* gen_first_line(const char* path) {
    FILE* stream = gen_fopen(path, "rt");
    if (!stream) return nullptr;
    char* buffer = nullptr;
    int32_t size = 0;
    char* line = gen_read_line(stream, &buffer, &size);
    gen_fclose(stream);
    if (!line) gen_free_hook(buffer);
    return line;
}

// With both names NULL, dir is taken as the path of the file itself. An empty first line is
// returned as "" and does not bring in the default.
char* gen_first_line_of(const char* dir, const char* name1, const char* name2, const char* default_value) {
    GenOwned path;
    if (name1 && name2) {
        path.reset(gen_path_join3(dir, name1, name2));
    } else if (name1 || name2) {
        path.reset(gen_path_join(dir, name1 ? name1 : name2));
    } else {
        path.reset(gen_strdup(dir));
    }
    char* line = gen_first_line(path.get());
    path.reset();
    // The default is copied so that the caller releases the result the same way in both cases.
    return line ? line : gen_strdup(default_value);
}

int gen_count_lines(const char* path) {
    FILE* stream = gen_fopen(path, "rt");
    if (!stream) return 0;
    int lines = 0;
    // Starting with a newline makes an empty file count 0. "a\nb" has one newline and ends in 'b',
    // so it counts 2, the same as "a\nb\n". A file that cannot be opened also counts 0.
    int last = '\n';
    int c;
    while ((c = std::fgetc(stream)) != EOF) {
        if (c == '\n') ++lines;
        last = c;
    }
    gen_fclose(stream);
    return last == '\n' ? lines : lines + 1;
}

// Counts the words, then copies them; both passes must split alike or the array would be too
// small. The zeroed spare slots end the array with NULL. Empty text gives NULL, but text of white
// space alone gives an array with no words. Quotes have no special meaning.
char** gen_split_words(const char* text, int* count) {
    if (count) *count = 0;
    if (!text || !*text) return nullptr;
    int words = 0;
    for (const char* p = text; *p;) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        ++words;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    }
    auto** array = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(words) + 2, sizeof(char*)));
    int n = 0;
    for (const char* p = text; *p;) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        array[n++] = gen_strndup(start, static_cast<uint64_t>(p - start));
    }
    if (count) *count = n;
    return array;
}

char** gen_file_words(const char* path, int* count) {
    if (count) *count = 0;
    if (!path) return nullptr;
    int size = gen_file_size(path);
    if (size < 0) return nullptr;
    GenOwnedPtr<char[]> text(static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(size) + 3)));
    int64_t got = gen_read_file_bytes(path, text.get(), static_cast<uint64_t>(size));
    // After a failed read the text is empty, so the result is NULL with a count of 0. A zero byte
    // inside the file ends the text early.
    text[got > 0 ? got : 0] = '\0';
    return gen_split_words(text.get(), count);
}

void gen_free_strings(char** array, int n) {
    if (!array) return;
    for (int i = 0; i < n; ++i) gen_free_hook(array[i]);
    gen_free_hook(array);
}

int gen_file_appendf(const char* path, const char* format, ...) {
    FILE* stream = gen_fopen(path, "at");
    if (!stream) return -1;
    va_list args;
    va_start(args, format);
    gen_vfprintf(stream, format, args);
    va_end(args);
    gen_fclose(stream);
    return 0;
}

namespace {

int copy_to_stream(const char* path, FILE* stream, bool text) {
    int fd = gen_open(path, OS_O_RDONLY | OS_O_BINARY, 0);
    if (fd < 0) return -1;
    char block[8192];
    bool pending_cr = false;
    for (;;) {
        int64_t n = os_read(fd, block, sizeof block);
        if (n <= 0) break;
        size_t out = 0;
        if (text) {
            // CR LF becomes LF, also across block boundaries.
            std::string converted;
            for (int64_t i = 0; i < n; ++i) {
                // A CR is held back until the next character is known. With blocks "a\r" and "\nb"
                // the first writes "a" and the second "\nb"; in "\r\r\n" the first CR is written
                // and the second dropped.
                if (pending_cr && block[i] != '\n') converted += '\r';
                pending_cr = block[i] == '\r';
                if (!pending_cr) converted += block[i];
            }
            out = std::fwrite(converted.data(), 1, converted.size(), stream);
            if (out != converted.size()) {
                os_close(fd);
                return -1;
            }
            continue;
        }
        out = std::fwrite(block, 1, static_cast<size_t>(n), stream);
        if (out != static_cast<size_t>(n)) {
            os_close(fd);
            return -1;
        }
    }
    // A CR as the very last byte has no LF to join, so it is written now. The flag stays false for
    // a binary copy.
    if (pending_cr) std::fputc('\r', stream);
    std::fflush(stream);
    os_close(fd);
    return 0;
}

struct ArchiveMagic {
    const char* text;
    int kind;
};

const ArchiveMagic kMagics[] = {{"!<arch>\n", 2}, {"<aiaff>\n", 3}, {"!<elfa>\n", 4}, {"!<arch64>\n", 5}};
const char* const kDamaged[] = {"!<arch>\r\n", "!<elfa>\r\n", "<aiaff>\r\n", "!<arch64>\r\n"};

bool starts_with(const char* head, size_t got, const char* magic, size_t n) {
    return got >= n && std::memcmp(head, magic, n) == 0;
}

}  // namespace

int gen_copy_to_stream(const char* path, FILE* stream) { return copy_to_stream(path, stream, false); }
int gen_copy_text_to_stream(const char* path, FILE* stream) { return copy_to_stream(path, stream, true); }

// Answers 1 for something that is no archive (also for a NULL stream), 0 for a start that
// resembles an archive but matches no known header, 2 to 5 from kMagics, and 6 for a header
// damaged by CR LF conversion.
int gen_archive_kind(FILE* stream, const char* name) {
    if (!stream) return 1;
    int64_t position = gen_ftell64(stream);
    char head[12] = {};
    // Eleven bytes hold the longest header compared, "!<arch64>\r\n". Shorter files work too,
    // since starts_with checks how much was read.
    size_t got = std::fread(head, 1, 11, stream);
    int kind = 1;
    bool near = false;
    for (const ArchiveMagic& m : kMagics) near = near || starts_with(head, got, m.text, 4);
    if (near) {
        kind = 0;
        for (const ArchiveMagic& m : kMagics) {
            if (starts_with(head, got, m.text, std::strlen(m.text))) {
                kind = m.kind;
                break;
            }
        }
        for (const char* damaged : kDamaged) {
            // "!<arch>\r\n" differs from "!<arch>\n" at its eighth byte, so it arrives here with
            // kind 0. Setting 6 keeps the message from being repeated.
            if (kind == 0 && starts_with(head, got, damaged, std::strlen(damaged))) {
                gen_error("archive file '%s' has had carriage-returns (\\r)\n\tinserted before new-lines (\\n) and is "
                          "unusable.\n\tNOTE: This can be caused by some Windows archive managers, which\n\tcan corrupt "
                          "binary files unless automatic CR/LF conversion is\n\texplicitly disabled.\n",
                          name ? name : "<unknown>");
                kind = 6;
            }
        }
    }
    // Back to where the caller was, so the header can be read again as part of the contents; this
    // needs a seekable stream.
    gen_fseek64(stream, position, SEEK_SET);
    return kind;
}

int gen_is_elf_stream(FILE* stream) {
    if (!stream) return 0;
    int64_t position = gen_ftell64(stream);
    unsigned char head[4] = {};
    size_t got = std::fread(head, 1, 4, stream);
    // The position is restored before the result is known, so the stream is left as it was whether
    // or not the header matches.
    gen_fseek64(stream, position, SEEK_SET);
    return got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}
