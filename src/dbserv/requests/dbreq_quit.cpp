/*
 * Ends the session by raising a flag only; nothing is torn down here.
 */
#include "dbserv/requests/dbreq_quit.h"

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"

int32_t QuitServer() {
    if (g_dbserv) g_dbserv->quitting = true;
    return 1;
}
