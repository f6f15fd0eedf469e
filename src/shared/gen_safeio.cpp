// Checked stream and descriptor I/O: fixed messages on failure, and the
// end of the program where the caller cannot go on.
#include <cerrno>
#include <cstring>

#include "shared/gen_file.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"

FILE* gen_fopen_or_die(const char* path, const char* what, const char* mode) {
    const char* direction = "input";
    bool append = false;
    // The first r, w or a in mode settles the wording of the message; an a also asks for the seek
    // to the end.
    for (const char* p = mode ? mode : ""; *p; ++p) {
        if (*p == 'r') break;
        if (*p == 'w' || *p == 'a') {
            direction = "output";
            append = *p == 'a';
            break;
        }
    }
    FILE* stream = nullptr;
    // A directory can be opened for reading on POSIX systems, so it is turned away first, with
    // errno set to give the message its reason.
    if (gen_isdir(path) == 1) {
        errno = EISDIR;
    } else {
        stream = gen_fopen_entry(path, mode);
        if (stream && append) gen_fseek64(stream, 0, SEEK_END);
    }
    if (stream) return stream;
    if (what) gen_perror_exit(1, "Unable to open %s '%s' for %s", what, path, direction);
    gen_perror_exit(1, "Unable to open %s for %s", path, direction);
}

// Answers the number of whole items read. A short count above 0 is returned without a message,
// while 0, which includes plain end of file, is reported. size and count must each fit in 32 bits,
// since the casts keep the low 32.
int gen_safe_fread(const char* name, void* buffer, uint64_t size, uint64_t count, FILE* stream) {
    if (!buffer) {
        gen_error("internal: null buffer passed to gen_safe_fread");
        return -1;
    }
    int n = stream ? static_cast<int>(std::fread(buffer, static_cast<uint32_t>(static_cast<int>(size)),
                                                 static_cast<uint32_t>(static_cast<int>(count)), stream))
                   : 0;
    if (n > 0) return n;
    if (name) {
        gen_perror("Error reading from '%s'", name);
    } else {
        gen_perror("Error reading from file");
    }
    return n;
}

// Reads size bytes as one item, into a new buffer if none is given. The buffer comes back after a
// failed or short read too, so the result does not show the failure.
void* gen_safe_fread_new(const char* name, FILE* stream, void* buffer, uint64_t size) {
    if (!buffer) buffer = gen_calloc_hook(1, size);
    if (!stream || std::fread(buffer, size, 1, stream) != 1) {
        if (name) {
            gen_perror("Error reading from '%s'", name);
        } else {
            gen_perror("Error reading from file");
        }
    }
    return buffer;
}

int gen_safe_fwrite(const char* name, const void* data, uint64_t size, uint64_t count, FILE* stream) {
    return static_cast<int>(gen_safe_fwrite64(name, data, size, count, stream));
}

int gen_safe_fclose(const char* name, const char* what, FILE* stream) {
    if (stream && std::fclose(stream) == 0) return 0;
    GenOwned owned_label;
    if (what) {
        // Builds a label such as log 'a.txt' from what and name; without what the label is the
        // bare name.
        GenOwned a(gen_strcat2(what, " '"));
        GenOwned b(gen_strcat2(a.get(), name));
        owned_label.reset(gen_strcat2(b.get(), "'"));
    } else {
        owned_label.reset(gen_strdup(name));
    }
    const char* label = owned_label.get();
    if (stream) {
        gen_perror("Error closing %s", label ? label : "");
    } else {
        gen_error("Attempt to close NULL file %s", label ? label : "");
    }
    return -1;
}

int gen_safe_fseek(const char* name, FILE* stream, int offset, int origin) {
    int rc = stream ? std::fseek(stream, offset, origin) : -1;
    if (rc == 0) return 0;
    if (name) gen_perror_exit(1, "seek failed to %d in '%s'", offset, name);
    // No return follows, so this function depends on gen_perror_exit not coming back.
    gen_perror_exit(1, "seek failed to %d in file", offset);
}

int gen_safe_fseek64(const char* name, FILE* stream, uint64_t offset, int origin) {
    // The cast turns a wrapped value back into a negative offset, so 0xFFFFFFFFFFFFFFF0 moves 16
    // bytes back with SEEK_CUR.
    int rc = gen_fseek64(stream, static_cast<int64_t>(offset), origin);
    if (rc == 0) return 0;
    if (name) gen_perror_exit(1, "seek failed to 0x%I64x in '%s'", offset, name);
    gen_perror_exit(1, "seek failed to 0x%I64x in file", offset);
}

int64_t gen_read(int fd, void* buffer, uint64_t count) {
    if (count > 0xFFFFFFFFull) {
        gen_error("gen_read(): count exceeds unsigned 32-bit range");
        // After the message the request goes on with its low 32 bits: 0x100000010 becomes 16
        // bytes.
        count &= 0xFFFFFFFFull;
    }
    return os_read(fd, buffer, static_cast<size_t>(count));
}

int64_t gen_write(int fd, const void* data, uint64_t count) {
    if (count > 0xFFFFFFFFull) {
        gen_error("gen_write(): count exceeds unsigned 32-bit range");
        count &= 0xFFFFFFFFull;
    }
    return os_write(fd, data, static_cast<size_t>(count));
}
