// Per-user session data below the temporary directory: numbered working
// directories of a process, and deletable data, small records filed under
// a process id and a key that another process collects or processes once
// the owner has died (after which they are deleted).
//
// The user data directory is "QMKSD_<user>/" in the temporary directory
// (gen_tempdir_hook); the session data directory is
// "QMKSessionData_<host>_<user>/" there. Both live in a directory that
// every user may write to, so they are used only when they are real
// directories (not links) owned by this user and closed to others; this
// code makes them with mode 0700 and takes the group and other bits off
// one of its own that has them. Every access holds the lock file
// (gen_lockfile) of the directory concerned.
//
// A deletable-data file "DATA_PID_<pid>_<key>_" holds records in order,
// each a 32-bit length in the machine's byte order (little-endian here)
// and that many bytes. A data block handed out here is such a record,
// length first, in one allocation from gen_calloc_hook.
//
// New strings and arrays come from gen_calloc_hook and belong to the
// caller (release with gen_free_hook). Both directory names and the
// working-directory counter are process-wide: main thread only.
#pragma once

#include <cstdint>

// "QMKSD_".
const char* qmk_sd_prefix();
// The directories, with a trailing separator; NULL when the temporary
// directory or the user name is not known. Kept for the process.
const char* gen_user_data_dir();
const char* gen_session_data_dir();
// Forgets both directories and restarts the counter (after the temporary
// directory changed).
void gen_reset_data_dirs();
// 1 when path lies below the user data directory.
int gen_in_user_data_dir(const char* path);

// A new working directory "<pid>_[<key>_]<n>" with the mode in the user
// data directory, holding an empty "dont_delete" file; n is the next free
// number of a process-wide counter starting at 1. pid -1 is this process.
char* gen_make_data_dir(const char* key, uint32_t mode);
char* gen_make_data_dir_for_pid(const char* key, uint32_t mode, int pid);
// An empty "ALTERNATE_PID_<pid>" file in dir, which keeps dir from being
// cleaned while that process runs; 1 on success.
int gen_add_alternate_pid(const char* dir, int pid);
// "DATA_PID_<pid>_<key>_".
char* gen_data_pid_name(const char* key, int pid);

// Appends one record to the deletable data of (key, pid); pid -1 is this
// process. 0 or -1.
int gen_set_deletable_data(const char* key, uint32_t length, const void* data);
int gen_set_deletable_data_pid(const char* key, uint32_t length, const void* data, int pid);
// Removes the first of this process's records for key equal to the data;
// the file goes with its last record. -1 when there is no such record.
int gen_remove_deletable_data(const char* key, uint32_t length, const void* data);
// Removes this process's file for key: 0, or -1 (also when the user data
// directory is unknown, cannot be locked or is not a directory).
int gen_clear_deletable_data(const char* key);

// The length of a data block (its first four bytes) and its bytes.
uint32_t gen_data_block_length(const void* block);
const uint8_t* gen_data_block_bytes(const void* block);
// Every whole record of the file as a NULL-terminated array of blocks;
// the file is removed when remove is set. A record cut short at the end
// of the file is dropped. NULL, *count 0, when it cannot be opened.
void** gen_read_data_records(const char* path, int* count, int remove);
// The records of every deletable-data file of a process that has ended
// (or is this one) for key, and of files without a process id, collected
// and removed from the user data directory; the directory goes too when
// that leaves it empty. NULL, *count 0, when there is nothing or the
// directory is unknown, not usable or locked elsewhere for 30 seconds.
void** gen_collect_deletable_data(const char* key, int* count);

// Called with each block and the array it came in; the block is freed
// after the call.
using GenDataCallback = void (*)(void* block, void** blocks);
// The same selection as collecting, in the user and the session data
// directory (or in dir): each block goes to the callback, then the file is
// removed. Answers the number of blocks.
int gen_process_deletable_data(const char* key, GenDataCallback callback);
int gen_process_deletable_data_in(const char* dir, const char* key, GenDataCallback callback);

// Removes the working directories and files of processes that have ended
// (or are this one) from the user and the session data directory (or from
// dir), except deletable data and directories whose "ALTERNATE_PID_"
// marker names a running process; an emptied directory goes too. 1 on
// success or when there is nothing to clean; 0 for "/", a directory that
// is not usable or locked elsewhere for 30 seconds, or a failed removal.
int gen_clean_data_dirs();
int gen_clean_data_dir(const char* dir);
