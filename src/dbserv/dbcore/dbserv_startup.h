// The single server object of the program and what start-up and shutdown
// need of the server framework.
//
// The program's start-up (src/app) creates the server through the back
// end's factory and stores it here; every part reaches the server through
// g_dbserv. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbserv.h"

// The single server object (null before start-up creates it and after
// shutdown deletes it).
extern dbserv* g_dbserv;

// The back end's factory of the server object.
using dbserv_factory = dbserv* (*)();

// The registrations of start-up that follow the command-line options and
// the request hooks: 32-bit profile counts, the options of the server
// itself (dbserv::declare_options), the checked ranges, an empty process
// table, the core stack, the debug switches, the server's script commands
// and the load list. dberr_none, or dberr_failure when declare_options
// refused or the core stack could not be allocated. Needs g_dbserv.
dberr RegisterServerParts(int argc, char** argv);

// The end of the program's server: every checked address range freed, the
// target disconnected, the server object deleted and forgotten. Answers 1.
int32_t ShutdownServer();

uint32_t CountUsableCoresOfServer();
// The first core of the list that is not disabled, or null.
dbcpu* FirstUsableCore();
