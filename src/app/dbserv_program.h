// The program: start-up, the main loop of the link to the front end and
// shutdown, wiring every part explicitly.
//
// dbserv_main builds the single server object with the back end's factory,
// registers what the command line, the script language and the host link
// will call, creates the link to the front end (through the service
// router in service mode, to "host port" in direct mode), runs the link's
// main loop and shuts down in order. Main thread only.
//
// In service mode the debug-server service is offered through the router
// (made before the router client starts, so that it is announced with the
// router link, and deleted at shutdown). In both modes the trace service
// reaches the trace server as a service of the router.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbserv_startup.h"

// The exit code of the program: 0 after an orderly end of the main loop,
// 1 when start-up failed or the link to the front end failed. Ends the
// process through gen_fatal when the front end cannot be reached
// ("Could not connect to KORVA", "Invalid hostname") and for the old server
// protocol.
int dbserv_main(int argc, char** argv, dbserv_factory create_server);
