// The name under which the server offers itself to the service router:
// the "-db_servicename" option, or a name made from the program's file
// name.
#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "tcserv/hostlink/tcs_hostlink.h"

char db_service_name[200] = "";

void parse_db_servicename(int* argc, char** argv) {
    if (!argc || !argv) return;
    for (int i = 0; i < *argc - 1; ++i) {
        if (!argv[i] || gen_strcasecmp(argv[i], "-db_servicename") != 0) continue;
        std::strncpy(db_service_name, argv[i + 1] ? argv[i + 1] : "", sizeof db_service_name);
        db_service_name[sizeof db_service_name - 1] = '\0';
        for (int j = i; j + 2 < *argc; ++j) argv[j] = argv[j + 2];
        argv[*argc - 2] = nullptr;
        argv[*argc - 1] = nullptr;
        *argc -= 2;
        return;
    }
}

void tcs_service_name(const char* programPath, char* name, size_t size) {
    if (db_service_name[0]) {
        gen_snprintf(name, size, "%s", db_service_name);
        return;
    }
    gen_snprintf(name, size, "dbserv.%.190s", gen_basename_colon2(programPath ? programPath : ""));
    const size_t length = std::strlen(name);
    if (length >= 4 && std::strcmp(name + length - 4, ".exe") == 0) name[length - 4] = '\0';
}
