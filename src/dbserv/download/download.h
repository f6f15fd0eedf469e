// The program download driver: copies a program file from the host into
// target memory for one process.
//
// DownloadProgram opens the program file, chooses the ELF, a.out or COFF
// loader from its first four bytes and runs the registered pre- and
// post-download hooks around it. The format loaders share the driver's
// chunked writes (DownloadWrite), chunked zero fills (DownloadFill), the
// abort poll and the progress lines. All of it runs on the main thread;
// the hook lists, callbacks, notes and address mask are process-wide and
// live until exit.
#pragma once

#include <cstdint>

#include "dbserv/download/download_services.h"

// Download flag word bits.
inline constexpr uint32_t DLF_TEXT = 0x20;
inline constexpr uint32_t DLF_DATA = 0x40;
inline constexpr uint32_t DLF_BSS = 0x80;
inline constexpr uint32_t DLF_ALL = 0xe0;
inline constexpr uint32_t DLF_NO_BOOTARGS = 0x8000;
inline constexpr uint32_t DLF_CHECK_PHDRS = 0x10000;
inline constexpr uint32_t DLF_PHDR_PHYS_ADDRS = 0x20000;
inline constexpr uint32_t DLF_LOAD_PHYSICAL = 0x40000;
inline constexpr uint32_t DLF_ONLY_PHDRS = 0x80000;
inline constexpr uint32_t DLF_PHDR_TRANSLATE = 0x100000;

// Format numbers, as recorded in the section map.
inline constexpr int DOWNLOAD_FORMAT_AOUT = 0;
inline constexpr int DOWNLOAD_FORMAT_COFF = 1;
inline constexpr int DOWNLOAD_FORMAT_ELF = 2;

// Write callback: count bytes at a target address (in units); 1 on success.
using DownloadWriteFn = int (*)(uint32_t pid, char space, uint64_t address, uint64_t count,
                                uint32_t width, const void* data);
// Fill callback: start through end (inclusive, in units) with one byte.
using DownloadFillFn = int (*)(uint32_t pid, char space, uint64_t start, uint64_t end, uint8_t byte);
// Program-header callback: bits is 32 or 64. 1 on success.
using DownloadProgramHeaderFn = int (*)(dbprocess* process, int bits, uint64_t vaddr,
                                        uint64_t paddr);
// Pre-download hook: true to go on.
using DownloadPreHookFn = bool (*)(dbprocess* process, const char* program_file);
// Post-download hook: true for success.
using DownloadPostHookFn = bool (*)(dbprocess* process);

// 1 on success, 0 on failure (after printing why).
int DownloadProgram(dbprocess* process, uint32_t flags, uint32_t block_size);
// Kind 0: text only (0x20); 1: data and bss (0xc0); 2: everything (0xe0).
int DownloadProgramKind(dbprocess* process, int kind, uint32_t block_size);

// Copies length bytes from the file's current position to the target.
// done and total are for the progress lines; name may be null. 1 when
// every byte was written.
int DownloadWrite(int fd, uint32_t pid, uint64_t done, uint64_t total, char space, uint64_t address,
                  uint64_t length, uint32_t block_size, bool quiet, const char* name);
// Fills start through end (inclusive, in units) in chunks of 0x8000 units.
int DownloadFill(uint32_t pid, uint64_t done, uint64_t total, char space, uint64_t start,
                 uint64_t end, uint8_t byte, bool quiet, const char* name);
// 1 when the download is to stop (the user's abort request, printed once).
int DownloadAborted();
// Whether an abort was seen during this download (no polling).
bool DownloadAbortLatched();
// Prints "Download failed, block fill error 0x<first> - 0x<last>" unless the
// fill failed because of an abort.
void DownloadFillFailed(uint64_t first, uint64_t last);

// The default callbacks: through the address mask to the core's requests.
int DownloadWriteBlock(uint32_t pid, char space, uint64_t address, uint64_t count, uint32_t width,
                       const void* data);
int DownloadFillBlock(uint32_t pid, char space, uint64_t start, uint64_t end, uint8_t byte);

// The current write callback (the default, a replacement, or a load-list
// entry's own callback while its section loads).
DownloadWriteFn CurrentDownloadWriter();
// Swaps the write callback in for one section; the destructor restores it.
class ScopedDownloadWriter {
public:
    explicit ScopedDownloadWriter(DownloadWriteFn writer);
    ~ScopedDownloadWriter();
    ScopedDownloadWriter(const ScopedDownloadWriter&) = delete;
    ScopedDownloadWriter& operator=(const ScopedDownloadWriter&) = delete;

private:
    DownloadWriteFn saved_;
};
DownloadProgramHeaderFn CurrentProgramHeaderCallback();

// Appends the hooks to their lists and replaces the callbacks given
// non-null; 0 when a list node cannot be made.
int SetDownloadHooks(DownloadPreHookFn pre, DownloadPostHookFn post, DownloadWriteFn write,
                     DownloadFillFn fill, DownloadProgramHeaderFn program_header);
int AppendDownloadHook(DownloadPreHookFn pre, DownloadPostHookFn post);
// Frees both hook lists and puts the default callbacks back.
void FreeDownloadHooks();

// Download notes: an alternate file to open for a process.
int SetDownloadNote(dbprocess* process, const char* file);
const char* FindDownloadNote(dbprocess* process);
void ClearDownloadNotes();

// 1, or 0 for zero or a value that is not a power of two.
int SetDownloadAlignment(dbprocess* process, uint64_t alignment);

// Every address the default callbacks send becomes (address AND mask) OR
// value.
void SetDownloadAddressMask(uint64_t mask, uint64_t value);
void GetDownloadAddressMask(uint64_t* mask, uint64_t* value);

// The ".ROM.syscall" address: all ones until an ELF file sets it.
void ResetRomSyscallAddress();
void SetRomSyscallAddress(uint64_t address);
uint64_t GetRomSyscallAddress();

// Prints "\r<done>/<total>/<name>" or, without a name, "\r<done>/<total>".
void DownloadProgress(uint64_t done, uint64_t total, const char* name);
// Reads up to n bytes, retrying short reads; the bytes read, or -1.
int64_t DownloadReadFile(int fd, void* buffer, uint64_t n);
// Seeks to an absolute position; true on success.
bool DownloadSeek(int fd, uint64_t position);
// The file's size (position unchanged), or -1.
int64_t DownloadFileSize(int fd);
