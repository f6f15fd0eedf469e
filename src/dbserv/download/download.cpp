// The program download driver: file opening, format choice, hooks, and the
// chunked writes and fills that every format loader uses.
#include "dbserv/download/download.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "dbserv/download/aout_loader.h"
#include "dbserv/download/coff_loader.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/download/loadlist.h"
#include "dbserv/download/section_map.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/os/os_file.h"

namespace {

// Fills go to the target in pieces of at most this many units, so that an
// abort request is seen between them.
constexpr uint64_t kFillChunk = 0x8000;
// Used wherever a caller passes a block size of 0.
constexpr uint32_t kDefaultBlockSize = 4096;

// A node carries one function only: the pre list leaves post null and the post list leaves pre
// null.
struct HookNode {
    DownloadPreHookFn pre;
    DownloadPostHookFn post;
};

std::vector<HookNode> g_pre_hooks;
std::vector<HookNode> g_post_hooks;
DownloadWriteFn g_write = DownloadWriteBlock;
DownloadFillFn g_fill = DownloadFillBlock;
DownloadProgramHeaderFn g_program_header = nullptr;

// The note owns file, a heap copy, and is found by the process pointer alone.
struct DownloadNote {
    dbprocess* process;
    char* file;
};
std::vector<DownloadNote> g_notes;

// With all mask bits set and a value of 0, masked leaves addresses unchanged.
uint64_t g_address_mask = ~static_cast<uint64_t>(0);
uint64_t g_address_value = 0;
// Once set, DownloadAborted answers 1 without polling again. run_loader clears it before a load,
// and DownloadProgram clears it after a failed one.
bool g_abort_latch = false;
uint64_t g_rom_syscall = DOWNLOAD_NO_ADDRESS;

// The process of the download under way and its program serial at the
// start: a request served in one of the download's abort polls may end,
// replace or reset the program, and the download then stops.
struct DownloadWatch {
    const dbprocess* process = nullptr;
    uint32_t serial = 0;

    // Without a watched process nothing counts as changed, so polls outside a download see only
    // the user's request.
    bool changed() const { return process != nullptr && ProgramChangedSince(process, serial); }
};
DownloadWatch g_watch;

// Watches the process for the time of one download; a download inside
// another (a request served in a poll loads too) puts the outer watch back.
class ScopedDownloadWatch {
public:
    explicit ScopedDownloadWatch(const dbprocess* process) : saved_(g_watch) {
        g_watch = {process, process->program_serial};
    }
    ~ScopedDownloadWatch() { g_watch = saved_; }
    ScopedDownloadWatch(const ScopedDownloadWatch&) = delete;
    ScopedDownloadWatch& operator=(const ScopedDownloadWatch&) = delete;

private:
    DownloadWatch saved_;
};

struct FlagText {
    uint32_t bits;
    const char* text;
};

const FlagText kDownloadingTexts[] = {
    {0x20, "Downloading program text.  Please Wait..."},
    {0x40, "Downloading program data.  Please Wait..."},
    {0x60, "Downloading program text and data. Please Wait..."},
    {0x80, "Downloading program bss.  Please Wait..."},
    {0xa0, "Downloading program text and bss. Please Wait..."},
    {0xc0, "Downloading program data and bss. Please Wait..."},
    {0xe0, "Downloading program.  Please Wait..."},
};

// Only an exact combination of bits matches, which is why the table has a row for each; flags with
// no row get the skipping text.
const char* downloading_text(uint32_t flags) {
    for (const FlagText& row : kDownloadingTexts) {
        if (row.bits == (flags & DLF_ALL)) return row.text;
    }
    return "Skipping download.\n";
}

bool is_aout_start(const uint8_t* b) {
    static const uint8_t kStarts[][2] = {{0x00, 0x02}, {0x80, 0x02}, {0x01, 0x02}, {0x01, 0x03},
                                         {0x81, 0x03}, {0x0B, 0x01}, {0x07, 0x01}};
    for (const auto& start : kStarts) {
        if (b[0] == start[0] && b[1] == start[1]) return true;
    }
    return false;
}

// Stops at the first hook that fails, so the hooks after it do not run.
bool run_post_hooks(dbprocess* process) {
    for (const HookNode& node : g_post_hooks) {
        if (!node.post(process)) return false;
    }
    return true;
}

// Keeps the bits in the mask and then sets those of the value. With mask 0x0FFFFFFF and value
// 0xA0000000, 0x80001234 becomes 0xA0001234.
uint64_t masked(uint64_t address) {
    return (address & g_address_mask) | g_address_value;
}

// One load attempt with both handles open: 1 when the loader succeeded.
int run_loader(dbprocess* process, const char* name, int fd1, int fd2, uint32_t flags, uint32_t block_size) {
    // This moves the first handle to offset 4; the COFF and a.out loaders seek back to the start
    // themselves.
    uint8_t magic[4] = {};
    if (DownloadReadFile(fd1, magic, 4) != 4) {
        download_message("debug server: program file \"%s\" is too small", name);
        return 0;
    }
    // The marks must describe this load alone, since DownloadProgram reports the entries not found
    // after it.
    ClearLoadListFoundMarks();
    // A latch left set by an earlier abort would stop this load at its first poll.
    g_abort_latch = false;
    int format = DOWNLOAD_FORMAT_COFF;
    if (magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
        format = DOWNLOAD_FORMAT_ELF;
    } else if (is_aout_start(magic)) {
        format = DOWNLOAD_FORMAT_AOUT;
    }
    // The COFF loader would take any other start for a damaged COFF file;
    // one without a COFF magic is no program of any kind it knows.
    if (format == DOWNLOAD_FORMAT_COFF && !CoffClassifyMagic(static_cast<uint16_t>(magic[0] << 8 | magic[1])).known) {
        download_message("debug server: program file \"%s\" is not an ELF, COFF or a.out file", process->program_name);
        return 0;
    }
    if (SectionListActive()) SetSectionListEntry(format);
    switch (format) {
        case DOWNLOAD_FORMAT_ELF:
            return LoadElfFile(name, fd1, fd2, process, flags, block_size);
        case DOWNLOAD_FORMAT_AOUT:
            return LoadAoutFile(fd1, process, flags, block_size);
        default:
            return LoadCoffFile(fd1, fd2, process, flags, block_size);
    }
}

}  // namespace

// Runs the pre hooks, opens the file, loads it and runs the post hooks. The result is 1 only if
// all of these succeed and the program did not change meanwhile.
int DownloadProgram(dbprocess* process, uint32_t flags, uint32_t block_size) {
    DownloadServices& services = download_services();
    if (block_size == 0) block_size = kDefaultBlockSize;
    if (process->quiet_load == 0) services.print_message(downloading_text(flags));
    // The process's name may go with a request served during the download:
    // the download keeps its own copy.
    const GenOwned copy(process->program_name != nullptr ? gen_strdup(process->program_name) : nullptr);
    const char* name = copy.get();
    // Set up before the hooks, so a program change during a hook makes the download fail as well.
    const ScopedDownloadWatch watch(process);
    ResetRomSyscallAddress();
    for (const HookNode& node : g_pre_hooks) {
        // A pre hook that fails ends the download at once, with no message from here and without
        // the post hooks.
        if (!node.pre(process, name)) return 0;
    }

    // A note redirects only the file that is opened; messages and the loaders still get the
    // program's own name.
    const char* note = FindDownloadNote(process);
    const char* path = note != nullptr ? note : name;
    int fd1 = -1;
    int fd2 = -1;
    int ok = 0;
    if (path != nullptr) {
        // Two handles on one file keep separate positions, so a loader can read contents through
        // one without losing its place in the headers on the other.
        fd1 = services.hostio_open(path, OS_O_RDONLY);
        if (fd1 >= 0) fd2 = services.hostio_open(path, OS_O_RDONLY);
    }
    if (fd1 < 0 || fd2 < 0) {
        download_message("debug server: can't open program file \"%s\"", name);
    } else {
        ok = run_loader(process, name, fd1, fd2, flags, block_size);
    }
    if (fd1 >= 0) services.hostio_close(fd1);
    if (fd2 >= 0) services.hostio_close(fd2);
    // A load that ran to its end still fails if the program was changed during it, because what
    // was written may no longer belong to the process.
    if (ok == 0 || g_watch.changed()) {
        g_abort_latch = false;
        download_message("debug server: download of \"%s\" failed", name);
        // Post hooks run after a failed load too, but their answer cannot change the result.
        run_post_hooks(process);
        return 0;
    }
    ReportLoadListNotFound(name);
    return run_post_hooks(process) ? 1 : 0;
}

// Kind 0 loads text, 1 loads data and bss, and 2 loads all three.
int DownloadProgramKind(dbprocess* process, int kind, uint32_t block_size) {
    static const uint32_t kFlags[] = {0x20, 0xc0, 0xe0};
    if (kind < 0 || kind > 2 || process == nullptr || process->program_name == nullptr) return 0;
    return DownloadProgram(process, kFlags[kind], block_size);
}

// Copies length bytes from where the handle stands, so the caller has to seek first. A length of 0
// succeeds without touching the target. After a failure, the chunks already written stay there.
int DownloadWrite(int fd, uint32_t pid, uint64_t done, uint64_t total, char space, uint64_t address,
                  uint64_t length, uint32_t block_size, bool quiet, const char* name) {
    DownloadServices& services = download_services();
    if (block_size == 0) block_size = kDefaultBlockSize;
    uint64_t alignment = 1;
    uint64_t unit = 1;
    // For an unknown pid the alignment and unit stay 1, which means no alignment step and byte
    // addresses.
    if (dbprocess* process = services.find_process(pid)) {
        if (process->download_alignment != 0) alignment = process->download_alignment;
        unit = ProcessUnitSize(process);
    }
    bool align_4k = services.debug_switch(DownloadSwitch::align_4k) != 0;
    std::vector<uint8_t> buffer(block_size);
    uint64_t remaining = length;
    while (remaining > 0) {
        uint64_t n;
        uint64_t to_4k = 4096 - (address % 4096);
        // A short first chunk brings the address to the boundary, so that the full blocks after it
        // start aligned: with alignment 0x100, address 0x1010 and byte units it is 0xF0 bytes, and
        // the next chunk starts at 0x1100. Data that fits in one block is not split for this.
        if (remaining > block_size && address % alignment != 0 && alignment < block_size) {
            n = alignment - (address % alignment);
        } else if (align_4k && address % 4096 != 0 && remaining > to_4k) {
            n = to_4k;
        } else {
            n = remaining < block_size ? remaining : block_size;
        }
        // A chunk never exceeds the buffer (the 4k rule can ask for more
        // than a small block).
        if (n > block_size) n = block_size;

        const char* failure = nullptr;
        char range[80];
        // A short read counts as an error too: the file ends before the length its header
        // promised.
        if (DownloadReadFile(fd, buffer.data(), n) != static_cast<int64_t>(n)) {
            failure = "Download failed, error occured reading file";
        } else if (g_write(pid, space, address, n, 1, buffer.data()) == 0) {
            std::snprintf(range, sizeof range,
                          "Download failed, error during write 0x%llx - 0x%llx",
                          static_cast<unsigned long long>(address),
                          static_cast<unsigned long long>(address + n - 1));
            failure = range;
        }
        if (failure != nullptr) {
            services.print_message("\r");
            services.print_message(failure);
            return 0;
        }
        // The count is in bytes but the address is in target units: with a unit of 2, a chunk of
        // 4096 bytes moves the address by 2048.
        address += n / unit;
        done += n;
        if (!quiet) DownloadProgress(done, total, name);
        remaining -= n;
        // Polled after the last chunk as well, so a late abort still fails the write.
        if (DownloadAborted()) return 0;
    }
    return 1;
}

int DownloadFill(uint32_t pid, uint64_t done, uint64_t total, char space, uint64_t start,
                 uint64_t end, uint8_t byte, bool quiet, const char* name) {
    // Neighbouring chunks share one unit: each call fills start through
    // start + n. A range of a single unit (start == end) is filled too.
    bool first = true;
    // For 0 to 0x8FFF the calls fill 0 to 0x8000 and then 0x8000 to 0x8FFF. A start beyond the end
    // fills nothing and succeeds.
    while (start < end || (first && start == end)) {
        first = false;
        uint64_t n = end - start < kFillChunk ? end - start : kFillChunk;
        if (g_fill(pid, space, start, start + n, byte) == 0) return 0;
        if (!quiet) DownloadProgress(done, total, name);
        done += n;
        if (DownloadAborted()) return 0;
        if (n == 0) break;
        start += n;
    }
    return 1;
}

// Answers from the latch first, so one abort is reported once and the callers up the chain see it
// without another poll.
int DownloadAborted() {
    if (g_abort_latch) return 1;
    // The poll has to come before the check for a change, because the requests it serves are what
    // may change the program.
    const bool asked = download_services().poll_abort();
    if (g_watch.changed()) {
        // Whoever changed the program has the process now; the caller
        // says what the download was for.
        g_abort_latch = true;
        return 1;
    }
    if (!asked) return 0;
    download_services().print_message("Download failed, aborted by user request");
    g_abort_latch = true;
    return 1;
}

// Does not poll, so an error path can ask why a step failed without serving further requests.
bool DownloadAbortLatched() {
    return g_abort_latch;
}

// Stays silent after an abort, which is not a fill error.
void DownloadFillFailed(uint64_t first, uint64_t last) {
    if (!g_abort_latch) {
        download_message("Download failed, block fill error 0x%I64x - 0x%I64x", first, last);
    }
}

int DownloadWriteBlock(uint32_t pid, char space, uint64_t address, uint64_t count, uint32_t width,
                       const void* data) {
    return download_services().write_block(pid, space, masked(address), count, width, data);
}

int DownloadFillBlock(uint32_t pid, char space, uint64_t start, uint64_t end, uint8_t byte) {
    // Each end is masked on its own, so the range keeps its length only while both ends agree in
    // the bits that the mask drops.
    return download_services().fill_memory_range(pid, space, masked(start), masked(end), byte);
}

DownloadWriteFn CurrentDownloadWriter() {
    return g_write;
}

// Saves the current writer even when the new one is null, so the destructor can restore without a
// test. Nested scopes have to end in reverse order, as local objects do.
ScopedDownloadWriter::ScopedDownloadWriter(DownloadWriteFn writer) : saved_(g_write) {
    if (writer != nullptr) g_write = writer;
}

ScopedDownloadWriter::~ScopedDownloadWriter() {
    g_write = saved_;
}

DownloadProgramHeaderFn CurrentProgramHeaderCallback() {
    return g_program_header;
}

// Either function may be null and is then not added. Hooks run in the order in which they were
// added.
int AppendDownloadHook(DownloadPreHookFn pre, DownloadPostHookFn post) {
    if (pre != nullptr) g_pre_hooks.push_back({pre, nullptr});
    if (post != nullptr) g_post_hooks.push_back({nullptr, post});
    return 1;
}

// The hooks are added to those already present, while the other three replace the current
// function; null leaves the current one in place.
int SetDownloadHooks(DownloadPreHookFn pre, DownloadPostHookFn post, DownloadWriteFn write,
                     DownloadFillFn fill, DownloadProgramHeaderFn program_header) {
    if (AppendDownloadHook(pre, post) == 0) return 0;
    if (write != nullptr) g_write = write;
    if (fill != nullptr) g_fill = fill;
    if (program_header != nullptr) g_program_header = program_header;
    return 1;
}

// Puts the default writer and filler back, as both must always be callable. Notes and the address
// mask are not touched.
void FreeDownloadHooks() {
    g_pre_hooks.clear();
    g_post_hooks.clear();
    g_write = DownloadWriteBlock;
    g_fill = DownloadFillBlock;
    g_program_header = nullptr;
}

int SetDownloadNote(dbprocess* process, const char* file) {
    // A process has at most one note, so a second call replaces its file name.
    for (DownloadNote& note : g_notes) {
        if (note.process == process) {
            gen_replace_owned(&note.file, gen_strdup(file));
            return 1;
        }
    }
    g_notes.push_back({process, gen_strdup(file)});
    return 1;
}

// The returned name belongs to the note and is good only until the note is replaced or cleared.
const char* FindDownloadNote(dbprocess* process) {
    for (const DownloadNote& note : g_notes) {
        if (note.process == process) return note.file;
    }
    return nullptr;
}

void ClearDownloadNotes() {
    // The names are raw pointers, so clearing the list alone would leak them.
    for (DownloadNote& note : g_notes) gen_free_hook(note.file);
    g_notes.clear();
}

int SetDownloadAlignment(dbprocess* process, uint64_t alignment) {
    // The record keeps 32 bits: a larger power of two would be kept as 0.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 0x80000000u) return 0;
    // The test above accepts powers of two only: 0x40 & 0x3F is 0, but 0x30 & 0x2F is 0x20 and is
    // refused. DownloadWrite divides by this value, so 0 must not get in as an alignment.
    process->download_alignment = static_cast<uint32_t>(alignment);
    return 1;
}

void SetDownloadAddressMask(uint64_t mask, uint64_t value) {
    g_address_mask = mask;
    g_address_value = value;
}

void GetDownloadAddressMask(uint64_t* mask, uint64_t* value) {
    *mask = g_address_mask;
    *value = g_address_value;
}

// Called at the start of a download, so that an address from an earlier program does not carry
// over.
void ResetRomSyscallAddress() {
    g_rom_syscall = DOWNLOAD_NO_ADDRESS;
}

void SetRomSyscallAddress(uint64_t address) {
    g_rom_syscall = address;
}

uint64_t GetRomSyscallAddress() {
    return g_rom_syscall;
}

// The leading carriage return makes each count overwrite the one before it on the same line.
void DownloadProgress(uint64_t done, uint64_t total, const char* name) {
    if (name != nullptr) {
        download_message("\r%I64u/%I64u/%s", done, total, name);
    } else {
        download_message("\r%I64u/%I64u", done, total);
    }
}

// Repeats the read until n bytes have come, as one call may return fewer. The end of the file
// gives a short count and an error gives -1, so callers compare the result with n.
int64_t DownloadReadFile(int fd, void* buffer, uint64_t n) {
    DownloadServices& services = download_services();
    uint64_t got = 0;
    while (got < n) {
        int64_t r = services.hostio_read(fd, static_cast<uint8_t*>(buffer) + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

bool DownloadSeek(int fd, uint64_t position) {
    // A larger position would turn negative in the cast.
    if (position > static_cast<uint64_t>(INT64_MAX)) return false;
    int64_t at = static_cast<int64_t>(position);
    return download_services().hostio_lseek(fd, at, SEEK_SET) == at;
}

// Finds the size by seeking to the end, then puts the handle back where it was. If that is not
// possible the answer is -1, since the caller's next read would start at the wrong place.
int64_t DownloadFileSize(int fd) {
    DownloadServices& services = download_services();
    int64_t here = services.hostio_lseek(fd, 0, SEEK_CUR);
    if (here < 0) return -1;
    int64_t end = services.hostio_lseek(fd, 0, SEEK_END);
    if (services.hostio_lseek(fd, here, SEEK_SET) != here) return -1;
    return end;
}
