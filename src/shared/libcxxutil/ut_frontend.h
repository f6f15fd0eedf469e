// Starting programs for the user: the debugger front end, attached to a
// process (this one or another), and the desktop's handler for a document
// or URL.
//
// Every program is started from an argument vector, never through a shell,
// so no text of a path, option or URL can turn into a command. Documents
// and URLs go to the desktop opener ("xdg-open" unless set otherwise),
// with the target as one argument. The command interpreter of another
// platform, its scripts and its registry of browsers do not exist here:
// those operations answer their failure result with errno ENOTSUP.
//
// New strings come from gen_calloc_hook and belong to the caller (release
// with gen_free_hook). The settings are process-wide: main thread only.
#pragma once

// The variable that names the front-end program when a launch is given
// no path: "QMK_FRONT_END_PATH".
const char* ut_front_end_variable();

// Starts the front end so that it attaches to the process pid: argument
// vector {program, the options split into words (shell quoting; NULL: the
// default "-sr_private -nosplash -P"), pid in decimal}. program NULL or
// empty: the variable above, else "korva" in the "<host platform>-ide"
// directory beside the front-end installation. A program that does not
// exist or is a directory is not started (false). The front end is left
// running. For this process's own pid the front end is allowed to attach
// here, and the call then waits about a second and spins a while so that
// it can do so before this process goes on. True when it was started.
bool ut_launch_front_end_on_pid(int pid, const char* program, const char* options);
// The same for the calling process.
bool ut_launch_front_end_debugger(const char* program, const char* options);

// The program that opens documents and URLs: a copy of program, or the
// default "xdg-open" for NULL.
void ut_set_desktop_opener(const char* program);
const char* ut_desktop_opener();

// Opens a file or URL with the desktop's handler. A target that begins
// with '-' is passed as "./" + target, so that the opener cannot take it
// for an option. True when the opener ended with status 0, or still runs
// after five seconds (a handler that stays in the foreground).
bool ut_shell_open(const char* target);
// No registry of browsers here: NULL with errno ENOTSUP, and (when error
// is given) the new text "Error: Could not read Windows registry to find
// the default HTML browser.".
char* ut_html_browser_command(const char* ignored, char** error);
// The browser command with the URL put in; NULL and the error text of
// ut_html_browser_command, as that command cannot be found here.
char* ut_browser_command_for(const char* url, char** error);
// The command with the first "%1" replaced by url; without "%1" a blank
// and the URL appended, unless the URL is empty. NULL for a NULL command.
char* ut_put_url_in_command(const char* command, const char* url);
// Starts the desktop opener on the URL (one argument). False for a NULL
// or empty URL, one that begins with '-', a failed start, or an opener
// that ends with a non-zero status within five seconds; *error (may be
// NULL) then gets a new message, else NULL.
bool ut_open_url(const char* url, char** error);

// No command interpreter here: NULL with errno ENOTSUP.
char* ut_cmd_shell_command(const char* command);
// No command interpreter scripts here: NULL with errno ENOTSUP;
// *shell_command (may be NULL) becomes NULL. No file is made.
char* ut_write_cmd_script(const char* script, char** shell_command);
// True for a non-NULL string longer than 31,999 characters.
bool ut_cmdline_too_long(const char* s);
