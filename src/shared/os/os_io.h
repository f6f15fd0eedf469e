// Descriptor input and output and process exit.
//
// Every call retries on EINTR. A failure answers -1 with errno as the
// failing call left it, and records the call's name for the calling
// thread (os_last_call), so that a message can say which call failed.
#pragma once

#include <cstddef>
#include <cstdint>

// One write, retried while it is interrupted; answers the bytes written.
int64_t os_write(int fd, const void* data, size_t size);
// Writes all size bytes (short writes continue); answers size or -1.
int64_t os_write_all(int fd, const void* data, size_t size);
// One read, retried while it is interrupted; 0 at end of file.
int64_t os_read(int fd, void* data, size_t size);
int os_close(int fd);
// A pipe (close-on-exec): fds[0] reads, fds[1] writes.
int os_pipe(int fds[2]);
// Moves up to size bytes from fd `from` to fd `to` inside the kernel, one
// of them a pipe (Linux splice, moving pages where it can); answers the
// bytes moved, 0 at end of input.
int64_t os_splice(int from, int to, size_t size);
// A close-on-exec copy of fd under the number target (a descriptor open
// there is closed first); answers target or -1.
int os_dup_at(int fd, int target);
// The process's limit on descriptor numbers (one above the highest that
// may be open), first raised towards want (at most to the hard limit)
// when it is lower; -1 when it cannot be read.
int64_t os_descriptor_limit(int64_t want);
// Lowers the process's limit on descriptor numbers to most, so that opening
// more fails (tests of what a program does without descriptors); 0, or -1.
int os_lower_descriptor_limit(int64_t most);

// The name of the last call that failed on this thread ("" when none).
const char* os_last_call();
// Records a failed call's name; for the rest of the os layer.
void os_note_failure(const char* call);

// Ends the process at once, without exit-time handlers.
[[noreturn]] void os_exit_now(int code);
int32_t os_getpid();
// The effective user id of the process (the owner of the files it creates).
uint32_t os_geteuid();
