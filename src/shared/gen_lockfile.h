// Lock files: advisory locks between processes, one lock file per
// protected file ("zone" and "zone.txt" share "zone.lock").
//
// A lock is held by keeping the lock file open with an exclusive flock on
// it. The kernel drops the flock when the holder closes the file or dies,
// so a lock file whose flock can be taken has no live holder; such a file
// (left by a holder that died) is taken over when it records this
// machine's identity, and otherwise broken once it is older than the
// caller's age limit. A lock whose holder is alive is never broken.
//
// The record on disk (little-endian, written right after creation):
// holder's process id (u32), n (u32), n bytes of identity text with its
// NUL ("Disk" + the system volume's serial in lower-case hex).
//
// Main thread only: the held-lock list and the cached identity take no
// lock. A GenLock belongs to the caller until gen_unlockfile.
#pragma once

struct GenLock;

// Takes the lock for path. wait: 0 one attempt; -1 until locked; > 0
// retry every 100 ms until that many whole seconds have passed; other
// negative values one attempt and one 100 ms pause. stale_seconds: a
// lock file without a live holder that is older than this is broken; -1
// no age limit. *failed (may be NULL) is 1 only for a hard failure (the
// directory is missing, the disk full, a stale file cannot be removed),
// so that a caller can tell it from a lock held elsewhere. Answers 1 with
// *lock set, or 0 with *lock NULL.
int gen_lockfile(const char* path, GenLock** lock, int wait, int stale_seconds, int* failed);
int gen_lockfile_simple(const char* path, GenLock** lock, int wait, int stale_seconds);
// Releases the lock and removes its file; 0 for NULL or a failed close.
int gen_unlockfile(GenLock* lock);
// The exit-time handler, registered with the first lock taken: releases
// every lock still held, newest first. From then on releasing memory does
// nothing (the process is ending).
void gen_unlock_all_file_locks();
// The lock file's name, inside the record.
const char* gen_lock_file_name(const GenLock* lock);
