// Script commands on host files: open, close, fprint, fprintb, fread and
// freadb. A script names a file by a variable that holds the descriptor
// open answered.
//
// Only descriptors that open handed out (and that are not closed yet) are
// acted on; any other number answers -1 as a bad descriptor would, so a
// script cannot write into, read from or close the server's own sockets
// and files.
#include <cstring>
#include <set>
#include <string>

#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_internal.h"
#include "dbserv/script/script_services.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"

namespace {

std::set<int> g_script_files;

// The descriptor held by the variable named by the first argument; false
// when that variable is missing or not an integer.
bool descriptor_of(dbs_context* context, const dbs_arg_list* args, int32_t* fd) {
    GenOwned name(gen_strdup(args->count > 1 ? args->words[1].text : ""));
    dbs_variable* variable = dbs_find_variable(context, name.get(), nullptr);
    if (!variable || variable->value.kind != DBS_KIND_INT) return false;
    *fd = dbs_value_int(&variable->value);
    return true;
}

bool is_script_file(int32_t fd) { return g_script_files.count(fd) != 0; }

int32_t store_result(dbs_value* result, int64_t value) {
    return dbs_result_set_int(result, static_cast<int32_t>(value)) == DBS_OK ? DBS_OK : DBS_ERR_NO_MEMORY;
}

}  // namespace

int32_t cmd_open(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (args->count < 2) {
        GetScriptServices().print_output("Usage: open <file>\n");
        return DBS_ERR_GENERAL;
    }
    int fd = os_open(args->words[1].text, OS_O_RDWR | OS_O_CREAT, 0664);
    if (fd >= 0) g_script_files.insert(fd);
    return store_result(result, fd);
}

int32_t cmd_close(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    int32_t fd = -1;
    if (!descriptor_of(context, args, &fd)) return DBS_ERR_GENERAL;
    int rc = -1;
    if (is_script_file(fd)) {
        g_script_files.erase(fd);
        rc = os_close(fd);
    }
    return store_result(result, rc);
}

int32_t cmd_fprint(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    int32_t fd = -1;
    if (!descriptor_of(context, args, &fd)) return DBS_ERR_GENERAL;
    GenOwned joined(JoinArgs(args));
    const char* text = RestAfterWord(joined.get());
    if (!text) text = "";
    int64_t written = is_script_file(fd) ? os_write(fd, text, std::strlen(text)) : -1;
    return store_result(result, written);
}

int32_t cmd_fprintb(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    int32_t fd = -1;
    if (!descriptor_of(context, args, &fd)) return DBS_ERR_GENERAL;
    uint64_t value = 0;
    if (args->count < 3 || !ParsePrefixedNumber(args->words[2].text, &value, nullptr)) return DBS_ERR_GENERAL;
    uint32_t word = static_cast<uint32_t>(value);
    int64_t written = is_script_file(fd) ? os_write(fd, &word, sizeof word) : -1;
    return store_result(result, written);
}

int32_t cmd_fread(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    int32_t fd = -1;
    if (!descriptor_of(context, args, &fd)) return DBS_ERR_GENERAL;
    if (args->count < 3) return DBS_ERR_GENERAL;
    if (!is_script_file(fd)) return store_result(result, -1);
    // One byte at a time, so that the file stays positioned just after the
    // line for the next read.
    std::string line;
    for (;;) {
        char c = 0;
        int64_t n = os_read(fd, &c, 1);
        if (n < 0) return store_result(result, -1);
        if (n == 0) break;
        line += c;
        if (c == '\n') break;
        if (line.size() >= dbs_max_value_bytes) return DBS_ERR_NO_MEMORY;
    }
    auto* text = static_cast<char*>(gen_calloc_hook(1, line.size() + 1));
    if (!text) return DBS_ERR_NO_MEMORY;
    std::memcpy(text, line.data(), line.size());
    dbs_set_variable(context, args->words[2].text, dbs_value{DBS_KIND_STRING, text, 1});
    return store_result(result, static_cast<int64_t>(line.size()));
}

int32_t cmd_freadb(dbs_context* context, dbs_value* result, dbs_arg_list* args) {
    int32_t fd = -1;
    if (!descriptor_of(context, args, &fd)) return DBS_ERR_GENERAL;
    if (args->count < 3) return DBS_ERR_GENERAL;
    if (!is_script_file(fd)) return store_result(result, -1);
    // Bytes missing at the end of the file stay zero.
    auto* word = static_cast<int32_t*>(gen_calloc_hook(1, sizeof(int32_t)));
    if (!word) return DBS_ERR_NO_MEMORY;
    int64_t n = os_read(fd, word, sizeof *word);
    dbs_set_variable(context, args->words[2].text, dbs_value{DBS_KIND_INT, word, 1});
    return store_result(result, n);
}

void ResetFileCommands() {
    for (int fd : g_script_files) os_close(fd);
    g_script_files.clear();
}
