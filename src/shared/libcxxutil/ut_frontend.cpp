#include "shared/libcxxutil/ut_frontend.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_fsops.h"
#include "shared/gen_installdir.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/UTCommand.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/libcxxutil/ut_argv.h"
#include "shared/os/os_process.h"

namespace {

constexpr const char* kFrontEndVariable = "QMK_FRONT_END_PATH";
constexpr const char* kDefaultOptions = "-sr_private -nosplash -P";
constexpr const char* kDefaultOpener = "xdg-open";
constexpr const char* kRegistryError = "Error: Could not read Windows registry to find the default HTML browser.";
// How long an opener may take to report whether it found a handler.
constexpr int kOpenerWaitMs = 5000;
constexpr uint32_t kAttachSpins = 0x8FFFFFFFu;
constexpr size_t kLongestCommandLine = 31999;

char* g_opener = nullptr;

// Called through a volatile pointer, so the spin below cannot be removed.
void attach_pause() {}
void (*volatile g_attach_pause)() = attach_pause;

// The front end of the installation: "korva" in the "<platform>-ide"
// directory beside the front-end install directory. New, or NULL.
char* default_front_end() {
    const char* install = gen_getinstalldir(4);
    if (!install || !*install) return nullptr;
    std::string relative = std::string("../") + gen_gethostplatform() + "-ide/korva";
    return gen_path_join(install, relative.c_str());
}

char* front_end_program(const char* program) {
    if (program && *program) return gen_strdup(program);
    const char* configured = gen_getenv_nonempty(kFrontEndVariable);
    if (configured) return gen_strdup(configured);
    return default_front_end();
}

// Starts argv (NULL-terminated) and leaves the child running when it is
// destroyed; the pid, or -1 when nothing was started.
int start_detached(UTCommand& command) {
    command.setKillOnDestroy(false);
    if (!command.start()) return -1;
    return command.getPid(true);
}

// Runs the opener on one argument: true when it ended with status 0, or
// still runs after the wait. *status gets the exit status, -1 when it was
// not started, -2 when it still runs.
bool run_opener(const char* target, int* status) {
    const char* argv[] = {ut_desktop_opener(), target, nullptr};
    UTCommand command(argv, 2);
    if (start_detached(command) < 0) {
        *status = -1;
        return false;
    }
    if (!command.wait(kOpenerWaitMs)) {
        *status = -2;
        return true;
    }
    *status = command.getExitStatus();
    return *status == 0;
}

void set_error(char** error, char* text) {
    if (error) {
        *error = text;
    } else if (text) {
        gen_free_hook(text);
    }
}

}  // namespace

const char* ut_front_end_variable() { return kFrontEndVariable; }

bool ut_launch_front_end_on_pid(int pid, const char* program, const char* options) {
    GenOwned path(front_end_program(program));
    if (!path) return false;
    if (gen_executable_exists(path.get()) == 0) return false;
    int count = 0;
    char** argv = ut_argv_split(options ? options : kDefaultOptions, &count, false, false);
    ut_argv_insert(&argv, &count, 0, path.get());
    const std::string pid_text = std::to_string(pid);
    ut_argv_insert(&argv, &count, count, pid_text.c_str());
    path.reset();

    int front_end_pid;
    {
        UTCommand command(argv, count);
        front_end_pid = start_detached(command);
    }
    ut_argv_free(argv);
    if (front_end_pid < 0) return false;
    if (pid == gen_getpid()) {
        // Where only ancestors may attach, the front end (our child) needs
        // this process's leave to attach to it.
        os_proc_allow_tracer(front_end_pid);
        gen_sleep(1);
        for (uint32_t i = 0; i < kAttachSpins; ++i) g_attach_pause();
    }
    return true;
}

bool ut_launch_front_end_debugger(const char* program, const char* options) {
    return ut_launch_front_end_on_pid(gen_getpid(), program, options);
}

void ut_set_desktop_opener(const char* program) {
    gen_replace_owned(&g_opener, program ? gen_strdup(program) : nullptr);
}

const char* ut_desktop_opener() { return g_opener ? g_opener : kDefaultOpener; }

bool ut_shell_open(const char* target) {
    if (!target || !*target) return false;
    GenOwned safe(target[0] == '-' ? gen_strcat2("./", target) : gen_strdup(target));
    int status;
    return run_opener(safe.get(), &status);
}

char* ut_html_browser_command(const char* /*ignored*/, char** error) {
    set_error(error, gen_strdup(kRegistryError));
    errno = ENOTSUP;
    return nullptr;
}

char* ut_browser_command_for(const char* url, char** error) {
    GenOwned command(ut_html_browser_command(nullptr, error));
    if (!command) return nullptr;
    return ut_put_url_in_command(command.get(), url);
}

char* ut_put_url_in_command(const char* command, const char* url) {
    if (!command) return nullptr;
    if (!url) url = "";
    if (const char* mark = std::strstr(command, "%1")) {
        std::string text(command, static_cast<size_t>(mark - command));
        text += url;
        text += mark + 2;
        return gen_strdup(text.c_str());
    }
    if (!*url) return gen_strdup(command);
    return gen_strcat3(command, " ", url);
}

bool ut_open_url(const char* url, char** error) {
    set_error(error, nullptr);
    if (!url || !*url) {
        set_error(error, gen_strdup("Error: No URL to open."));
        return false;
    }
    if (url[0] == '-') {
        set_error(error, gen_asprintf("Error: '%s' is not a URL.", url));
        return false;
    }
    int status;
    if (run_opener(url, &status)) return true;
    if (status == -1) {
        set_error(error, gen_asprintf("Error: Could not start %s.", ut_desktop_opener()));
    } else {
        set_error(error, gen_asprintf("Error: %s could not open the URL (exit status %d).", ut_desktop_opener(), status));
    }
    return false;
}

char* ut_cmd_shell_command(const char* /*command*/) {
    errno = ENOTSUP;
    return nullptr;
}

char* ut_write_cmd_script(const char* /*script*/, char** shell_command) {
    if (shell_command) *shell_command = nullptr;
    errno = ENOTSUP;
    return nullptr;
}

bool ut_cmdline_too_long(const char* s) { return s && std::strlen(s) > kLongestCommandLine; }
