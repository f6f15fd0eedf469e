// Starting child processes with redirected standard streams, and waiting
// for them with a time limit.
//
// A child is always started from an argument vector, never through a
// shell; a command string is split into words first (ut_argv_split), and
// "cd DIR ; ..." in a shell-style command becomes the child's working
// directory, set in the child only. A process is named by its process id
// (the "pid" of these interfaces); -1 means none. Pipes are made
// close-on-exec, so a child inherits only the ends it is given.
//
// Ownership: pids and pipe ends returned to a caller belong to it. A child
// that has ended stays waitable (a zombie, keeping its pid from reuse)
// until its owner collects it: UTCommand does so itself, a caller of the
// plain launch functions through ut_wait_any_process or ut_run_to_file.
// Called on one thread at a time; the settings are process-wide and not
// locked.
#pragma once

#include <cstdio>

class StringList;

// One end of a pipe owned by the parent.
class UTPipeEnd {
public:
    // Takes the descriptor; a borrowed one is never closed here.
    UTPipeEnd(int fd, bool borrowed);
    ~UTPipeEnd();
    UTPipeEnd(const UTPipeEnd&) = delete;
    UTPipeEnd& operator=(const UTPipeEnd&) = delete;

    bool isOpen() const { return _open; }
    int getFd() const { return _fd; }
    int getHandle() const { return _fd; }
    void markClosed() { _open = false; }
    void detach() { _borrowed = true; }
    // Closes the descriptor now (unless borrowed) and marks the end closed;
    // for a stdin end this is the child's end of input.
    void close();

    // True when a read would not wait: data is there, the writer has gone,
    // or the descriptor cannot be polled (so that the next read sees it).
    bool hasData();
    // One read of at most size - 1 bytes, NUL-terminated, count in *count.
    // False, and the end marked closed, at end of data or on failure;
    // false without marking when a non-blocking end has nothing yet.
    bool read(int* count, char* buffer, int size);
    // One write; *count gets the bytes taken (0 when a non-blocking end is
    // full). False, and the end marked closed, when the reader has gone
    // or the write fails. Never raises SIGPIPE.
    bool write(int* count, const void* data, int size);

private:
    int _fd;
    bool _borrowed;
    bool _open = true;
};

// An element of the array given to ut_wait_for_children.
struct UTWaitChild {
    int pid;
    char* name;
    bool exited;
};

// Called with the pid and the name just before a child is killed.
using UTKillCallback = void (*)(int pid, const char* name);

// A new pipe (both ends close-on-exec); both -1 on failure.
bool ut_create_pipe(int* write_fd, int* read_fd);

// The launch used by UTCommand. Each out pipe end may be NULL (the child
// then shares the parent's stream). With merge_stderr the child's stderr
// goes to its stdout pipe and *stderr_reader becomes NULL. The program is
// argv[0], without its first character when skip_first_char is set
// (argv[0] itself is passed unchanged). env_names/env_values (may be NULL)
// are placed ahead of the inherited environment, in list order, so that
// they win over inherited variables of the same name. The parent's stdin
// end is non-blocking. True when the child was started.
bool ut_spawn_redirected(const char* const* argv, int argc, const char* working_dir, int* pid,
                         UTPipeEnd** stdin_writer, UTPipeEnd** stdout_reader, UTPipeEnd** stderr_reader,
                         bool merge_stderr, bool skip_first_char, const StringList* env_names,
                         const StringList* env_values);
// The same for a command string split into words (no escapes decoded).
bool ut_spawn_cmdline(const char* cmdline, const char* working_dir, int* pid, UTPipeEnd** stdin_writer,
                      UTPipeEnd** stdout_reader, UTPipeEnd** stderr_reader, bool merge_stderr,
                      bool skip_first_char, const StringList* env_names, const StringList* env_values);
// Starts program with argv; descriptors -1 share the parent's streams;
// env is a NULL-terminated "NAME=value" vector or NULL to inherit.
bool ut_spawn_argv(const char* program, const char* const* argv, const char* working_dir, int* pid, int stdin_fd,
                   int stdout_fd, int stderr_fd, const char* const* env);
bool ut_spawn_argv_noenv(const char* program, const char* const* argv, const char* working_dir, int* pid,
                         int stdin_fd, int stdout_fd, int stderr_fd);
bool ut_spawn_argv_nodir(const char* program, const char* const* argv, int* pid, int stdin_fd, int stdout_fd,
                         int stderr_fd);
bool ut_spawn_program(const char* program, int* pid, int stdin_fd, int stdout_fd, int stderr_fd);
// Splits the command line into words and starts application (NULL: the
// first word) with them.
bool ut_create_process(const char* application, const char* cmdline, const char* working_dir, int* pid,
                       int stdin_fd, int stdout_fd, int stderr_fd, const char* const* env);
// A shell-style command: optional "cd DIR ;" prefix (the child's working
// directory), then a program (possibly quoted) and its arguments in shell
// quoting. False for an empty command, "cd" without ";" or without a
// command after it, an unterminated quote, or a failed start.
bool ut_run_shell_command(const char* command, int* pid, int stdin_fd, int stdout_fd, int stderr_fd);
// Runs the command with stdout to the file (NULL: the parent's stdout)
// and waits for it: its exit code (128 + signal when killed), -1 when the
// file cannot be opened or the wait fails, 0 when nothing was started.
int ut_run_to_file(const char* command, const char* output_file);
// Starts the command with its stdout and/or stderr appended to the stream
// (NULL: the program's stdout). With lifetime_pipe, the child's stdin is
// the write end of a new pipe whose read end the caller gets: it reads end
// of data once the child (and whatever inherited that end) has gone.
bool ut_run_detached_to_stream(const char* command, int* pid, UTPipeEnd** lifetime_pipe, bool stdout_to_stream,
                               bool stderr_to_stream, FILE* stream, bool unbuffered, const char* working_dir);
// The same with output appended to the named file (NULL: the stdout).
bool ut_run_detached_to_file(const char* command, int* pid, UTPipeEnd** lifetime_pipe, bool stdout_to_file,
                             bool stderr_to_file, const char* file_name, bool unbuffered,
                             const char* working_dir);
// Sets the hide-detached setting and answers the old value. Children have
// no console window here; the setting is kept for its callers only.
int ut_set_hide_detached(int value);

// Waits up to timeout_ms for the child. True when it has ended (it stays
// waitable for its owner), was killed, or the wait failed; false when it
// still runs after the time limit and may not be killed.
bool ut_wait_for_child(int pid, const char* name, int timeout_ms, bool warn_if_no_exit, bool kill_if_no_exit,
                       UTKillCallback kill_callback);
// Each child in turn, each with the full time limit; sets exited for each
// whose wait answered true; answers the last answer.
bool ut_wait_for_children(int count, UTWaitChild* children, int timeout_ms, bool warn_if_no_exit,
                          bool kill_if_no_exit);
// Waits for any (or, with wait_all, every) of the children and collects
// it: answers its pid with its exit code in *exit_code (may be NULL),
// 0 on time-out, -1 on failure.
int ut_wait_any_process(int* exit_code, bool wait_all, int timeout_ms, const int* pids, int count);
// Kills the process (SIGKILL); false for pid 0 or less or on failure.
bool ut_terminate_process(int pid);
// The process id of a pid: the same number here.
int ut_get_process_id(int pid);
