/*
 * Wraps the os_dl calls and keeps the latest recorded outcome in g_error and g_error_text. Open,
 * lookup and close pass their result to record, so a success wipes an earlier failure, and
 * qmk_get_shared_library_error hands the text out once and clears it. Read the error before the
 * next library call.
 */
#include "shared/gen_shlib.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/os/os_lock.h"

qmk_shlib_switch_register_fn qmk_shlib_switch_register_hook = nullptr;
qmk_shlib_log_register_fn qmk_shlib_log_register_hook = nullptr;
qmk_shlib_scope_fn qmk_shlib_scope_hook = nullptr;

namespace {

// The loader's failures carry text, not numbers: the recorded error is
// 0 for success or 1 with its text kept here.
int g_error = 0;
char g_error_text[512];
char g_buffer[512];

void record(bool ok) {
    g_error = ok ? 0 : 1;
    g_error_text[0] = 0;
    if (ok) return;
    if (const char* text = os_dl_error()) gen_snprintf(g_error_text, sizeof g_error_text, "%s", text);
}

// Ties leaving the logging scope to the end of the block, early returns included. Copying is
// barred because a copy would leave the scope a second time.
class Scope {
public:
    explicit Scope(const char* text) {
        if (qmk_shlib_scope_hook) qmk_shlib_scope_hook(text);
    }
    ~Scope() {
        if (qmk_shlib_scope_hook) qmk_shlib_scope_hook(nullptr);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// The file to load: "x.dll" becomes "x.so".
char* file_to_load(const char* file_name) {
    const size_t n = std::strlen(file_name);
    // The length test keeps the pointer inside short names. "libfoo.dll" has 10 characters, so 6
    // are kept and the result is "libfoo.so".
    if (n >= 4 && gen_strequal(file_name + n - 4, ".dll")) {
        return gen_strcat2(GenOwned(gen_strndup(file_name, n - 4)).get(), ".so");
    }
    return gen_strdup(file_name);
}

}  // namespace

void* qmk_open_shared_library(const char* file_name, const char* /*unused*/) {
    if (!file_name) {
        g_error = 1;
        gen_snprintf(g_error_text, sizeof g_error_text, "no library name");
        return nullptr;
    }
    char scope_text[600];
    gen_snprintf(scope_text, sizeof scope_text, "qmk_open_shared_library: %s", file_name);
    Scope outer(scope_text);
    GenOwned path(file_to_load(file_name));
    void* handle = os_dl_open(path.get());
    // Recorded before the hooks run, since loader calls made in them could replace the text.
    record(handle != nullptr);
    path.reset();
    if (handle) {
        {
            Scope inner("qmk_open_shared_library: GSwitch_RegisterSharedLibrary");
            if (qmk_shlib_switch_register_hook) qmk_shlib_switch_register_hook(file_name, handle);
        }
        {
            Scope inner("qmk_open_shared_library: QMKLog_RegisterSharedLibrary");
            if (qmk_shlib_log_register_hook) qmk_shlib_log_register_hook(handle);
        }
    }
    return handle;
}

void* qmk_get_shared_library_func_ptr(void* handle, const char* name) {
    Scope scope("qmk_get_shared_library_func_ptr");
    if (!handle || !name) {
        g_error = 1;
        gen_snprintf(g_error_text, sizeof g_error_text, "no library handle or function name");
        return nullptr;
    }
    void* address = os_dl_sym(handle, name);
    // A symbol whose address is null counts as a failure here.
    record(address != nullptr);
    return address;
}

void* qmk_resolve_shared_library_func(void* handle, const char* name) {
    void* address = qmk_get_shared_library_func_ptr(handle, name);
    if (!address) gen_error("Could not resolve \"%s\"", name ? name : "");
    return address;
}

int qmk_close_shared_library(void* handle) {
    // NULL leaves the recorded error as it was.
    if (!handle) return 0;
    bool ok = os_dl_close(handle) == 0;
    record(ok);
    return ok ? 1 : 0;
}

const char* qmk_get_shared_library_error() {
    // The text is copied to a buffer of its own because g_error_text is emptied below. A failure
    // for which the loader gave no text reads "Unknown dynamic library error: 1".
    if (g_error == 0) {
        gen_snprintf(g_buffer, sizeof g_buffer, "Success");
    } else if (g_error_text[0]) {
        gen_snprintf(g_buffer, sizeof g_buffer, "%s", g_error_text);
    } else {
        gen_snprintf(g_buffer, sizeof g_buffer, "Unknown dynamic library error: %d", g_error);
    }
    g_error = 0;
    g_error_text[0] = 0;
    return g_buffer;
}
