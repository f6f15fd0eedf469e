// The server's initialisation when the front end connects: what the live
// link runs for the front end's first request (GetConnectionErrors). It
// parses the command-line words that start-up kept, connects the target,
// initialises the cores and builds the server entity, wiring the request
// layer's status sender and the server's target information into the
// link. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dberr.h"
#include "tcserv/tcs_entity.h"

// The command-line words that InitServerOnConnect parses, kept by start-up;
// they stay owned by the process's argument vector.
extern int g_kept_argc;
extern char** g_kept_argv;

// dberr_none, or the code of the first step that failed; dberr_failure
// for a command-line error, whose text becomes the connection-error text.
// A repeated call after one that succeeded keeps the target and its cores
// and answers dberr_none again; after one that failed it starts afresh.
dberr InitServerOnConnect(TCS_ENTITY_ARRAY& connection);
