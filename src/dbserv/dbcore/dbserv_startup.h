// The program's start-up and shutdown, and the server's initialisation
// when the front end connects.
//
// dbserv_main builds the single server object, registers what the command
// line, the script language and the host link will call, sets up the link
// to the front end (through the router in service mode, to "host port" in
// direct mode), runs the host link's main loop and shuts down in order.
// InitServerOnConnect runs when the front end's first request arrives: it
// parses the rest of the command line, connects the target, initialises
// the cores and builds the server entity. Everything here runs on the main
// thread; it calls the script and download libraries below it directly
// and the parts of the program above it through dbserv_env().
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_neighbours.h"

// The single server object (null before start-up creates it and after
// shutdown deletes it) and the single link to the front end.
extern dbserv* g_dbserv;
extern TCS_HostLink* g_host_link;
// The command-line words that InitServerOnConnect parses; they stay owned
// by the process's argument vector.
extern int g_kept_argc;
extern char** g_kept_argv;

// The back end's factory of the server object.
using dbserv_factory = dbserv* (*)();

// The program: the exit code of main. Ends the process through gen_fatal
// when the front end cannot be reached ("Could not connect to KORVA",
// "Invalid hostname") and for the old server protocol.
int dbserv_main(int argc, char** argv, dbserv_factory create_server);

// 0, or the dberr_ code of the first step that failed; 1 for a
// command-line error, whose text becomes the connection-error text.
int32_t InitServerOnConnect(TCS_ENTITY_ARRAY& connection);
// The end of the program's server: every checked address range freed, the
// target disconnected, the server object deleted and forgotten. Answers 1.
int32_t ShutdownServer();

uint32_t CountUsableCoresOfServer();
// The first core of the list that is not disabled, or null.
dbcpu* FirstUsableCore();
