// The debug log ("db.log" by default): one line per event with the
// millisecond tick count and the names of the categories it was written
// under.
#include <cstdarg>
#include <iterator>

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_entities.h"
#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_viewpath.h"

namespace {

const char* const kCategoryNames[] = {"KORVA", "DBMAIN", "CPU", "STUBCALLS", "STUB", "PROBE"};

}  // namespace

dberr DbLogOpen(dbserv* server, const char* path) {
    if (server->log_file) return dberr_none;
    FILE* file = gen_fopen(path, "w");
    if (!file) return dberr_could_not_open_file;
    server->log_file = file;
    server->log_categories |= DBLOG_ALL;
    return dberr_none;
}

void DbLogClose(dbserv* server) {
    if (!server->log_file) return;
    gen_fclose(server->log_file);
    server->log_file = nullptr;
    server->log_categories = 0;
}

void DbLog(dbserv* server, uint32_t categories, const char* format, ...) {
    if (!server || (categories & server->log_categories) == 0 || !server->log_file) return;
    FILE* file = server->log_file;
    // The tick count of a 32-bit millisecond counter since an arbitrary
    // start, as a signed number.
    gen_fprintf(file, "[%d] (", static_cast<int32_t>(HostTickCount(nullptr)));
    bool first = true;
    for (uint32_t bit = 0; bit < std::size(kCategoryNames); ++bit) {
        if (!(categories & (1u << bit))) continue;
        gen_fprintf(file, first ? "%s" : "|%s", kCategoryNames[bit]);
        first = false;
    }
    gen_fprintf(file, ") ");
    va_list args;
    va_start(args, format);
    gen_vfprintf(file, format, args);
    va_end(args);
    std::fflush(file);
}
