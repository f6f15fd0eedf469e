// Library start-up and shutdown.
//
// main calls gen_init before anything else of the library (the memory
// hooks and messages work without it; until then messages carry no
// program prefix). It records the program's path and name, applies and
// removes the gen-switch arguments of argv, creates the main thread's
// log, sets up view paths, registers gen_destruct to run at exit and sets
// up crash dumps. Start-up and shutdown run on the main thread only.
//
// The per-thread logs and crash dumps live in a library above this one;
// they plug in through the two hooks below before gen_init runs (NULL:
// the step is skipped).
#pragma once

// Creates the calling thread's log when it has none.
extern void (*gen_init_thread_log_hook)(void);
// Sets up crash dumps; called on every gen_init and expected to act once.
extern void (*gen_init_dump_hook)(void);

// option selects view paths: 0 off, 1 on (SLOW), 2 on (FAST). The third
// argument is kept for callers written for other hosts and is not used.
// A second call refreshes the program's name and path, the view paths
// and the crash-dump set-up; the switch pass, the main thread's log and
// the exit registration happen once per process.
void gen_init(int* argc, char** argv, int unused, int option);
void gen_init_core(int* argc, char** argv, int unused, int option);
// gen_init for a program known only by its path (argc 1).
void gen_init_from_path(const char* program_path, int unused, int option);
// The shutdown, run once at exit; logs its steps on the "indgeninit"
// channel: releases the directory list and switches view paths off.
void gen_destruct();
// Makes sure the calling thread has its log.
void gen_init_thread_log();
// Lowers the process's memory priority where the system has one; nothing
// to do on this platform.
void gen_set_memory_priority();
