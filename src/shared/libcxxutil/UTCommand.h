// UTCommand: one child process started from an argument vector, with
// optional pipes to its standard input, output and error, collection of
// its output into byte buffers, extra environment variables, a working
// directory, waits with a time limit that keep draining the pipes, and its
// exit status.
//
// The caller owns the command and everything the accessors return in
// place; copies (copyStdout, read*Line) are new strings released with
// gen_free_hook. One thread uses a command at a time. Output is collected
// byte for byte and input is written as given: no line-end conversion in
// either direction.
#pragma once

#include <cstdint>

class ByteBuffer;
class SharedString;
class StringList;
class UTPipeEnd;

class UTCommand {
public:
    // Copies the vector; count -1 takes it up to its NULL entry.
    UTCommand(const char* const* argv, int count);
    // Splits the command string into words (no escapes); NULL: none.
    explicit UTCommand(const char* cmdline);
    virtual ~UTCommand();
    UTCommand(const UTCommand&) = delete;
    UTCommand& operator=(const UTCommand&) = delete;

    void setCommandLine(const char* cmdline);
    void setArgv(const char* const* argv, int count);
    void appendArg(const char* s);
    void insertArg(const char* s, int position);
    void replaceArg(const char* s, int position);
    char** getArgv(int* count) const;
    const char* getProgram() const;

    void setWorkingDirectory(const char* dir);
    // Extra variables, placed ahead of the inherited ones.
    void addEnvironment(const char* name, const char* value);
    void setKillOnDestroy(bool on) { _kill_on_destroy = on; }
    void setWaitOnDestroy(bool on) { _wait_on_destroy = on; }
    void setSkipArgv0Char(bool on) { _skip_argv0_char = on; }
    void setStdinPipe(bool on) { _stdin_pipe = on; }
    void setCollectStdout(bool on);
    // On also turns merging off.
    void setCollectStderr(bool on);
    // On also turns stderr collection off.
    void setMergeStderr(bool on);
    // Adds the program's directory to the child's LD_LIBRARY_PATH.
    void setExtendLibraryPath() { _extend_library_path = true; }
    // Arguments reach the child as words, so this has nothing to change;
    // kept for callers.
    void setNoQuoteAmpersand() { _no_quote_ampersand = true; }

    bool start();
    bool isExecuting() const { return _is_executing; }
    int getPid(bool map_to_process_id) const;
    // Kills a running child (SIGKILL); false when none runs.
    bool kill();
    // One wait cycle of at most ms (negative: no limit) while the child
    // runs (true); otherwise reads what is left in the pipes (false).
    bool poll(int ms);
    // True when the child has ended and its pipes are drained.
    bool wait(int ms);
    bool writeStdin(const void* data, int length);
    bool writeStdinString(const char* s);
    // Closes the child's stdin, so that it reads end of data.
    void closeStdin();
    char* readStdoutLine(int ms);
    char* readStderrLine(int ms);
    char* readStdoutLineFlush(int ms);
    char* readStderrLineFlush(int ms);
    void stopWatchingPipes();
    void compactOutput();

    int getExitStatus() const;
    int getRawStatus() const;
    bool wasSignalled() const { return _signalled; }
    const uint8_t* getStdoutData(int* length) const;
    const uint8_t* getStderrData(int* length) const;
    char* copyStdout(int* length) const;
    char* copyStderr(int* length) const;
    UTPipeEnd* getStdinPipe() const { return _stdin_handle; }
    UTPipeEnd* getStdoutPipe() const { return _stdout_handle; }
    UTPipeEnd* getStderrPipe() const { return _stderr_handle; }

    enum : unsigned { WAIT_STDIN = 1, WAIT_STDOUT = 2, WAIT_STDERR = 4, WAIT_PROCESS = 8 };

private:
    void waitCycle(int ms);
    void readPipe(unsigned bit);
    void checkProcess();
    void finishIfDone();
    void drain();
    char* readLine(unsigned bit, int ms, bool flush);
    // value, once the child has been reaped with a known status.
    int reapedStatus(int value) const;

    char** _argv = nullptr;
    int _argc = -1;
    bool _merge_stderr = false;
    char* _working_dir = nullptr;
    bool _kill_on_destroy = true;
    bool _wait_on_destroy = false;
    bool _skip_argv0_char = false;
    bool _stdin_pipe = false;
    bool _collect_stdout = false;
    bool _collect_stderr = false;
    bool _extend_library_path = false;
    int _child_pid = -1;
    bool _is_executing = false;
    ByteBuffer* _stdout_data = nullptr;
    ByteBuffer* _stderr_data = nullptr;
    UTPipeEnd* _stdin_handle = nullptr;
    UTPipeEnd* _stdout_handle = nullptr;
    UTPipeEnd* _stderr_handle = nullptr;
    StringList* _env_names = nullptr;
    StringList* _env_values = nullptr;
    unsigned _wait_mask = 0;
    bool _exit_status_known = false;
    int _exit_status = -1;
    bool _signalled = false;
    int _raw_status = -1;
    int _wait_cycle = 0;
    // Readable when the child ends; -1 where the system has none (the
    // cycle then looks at the child every few milliseconds).
    int _process_fd = -1;
    // 8,193-byte read area, made on first use.
    char* _read_area = nullptr;
    bool _no_quote_ampersand = false;
};

// Runs the command line, collecting the streams whose out-parameters are
// given, and waits without limit. On success the exit status and new
// copies of the output are stored; true on success.
bool ut_run_capture(const char* cmdline, char** stdout_text, char** stderr_text, int* stdout_length,
                    int* stderr_length, int* exit_status);
// ut_run_capture into out: the stderr text (when wanted and not empty;
// *had_stderr tells) followed by the stdout text (when wanted).
bool ut_run_capture_string(SharedString* out, const char* cmdline, bool want_stdout, bool want_stderr,
                           bool* had_stderr, int* exit_status);
