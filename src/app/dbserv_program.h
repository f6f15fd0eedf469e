// The program: start-up, the main loop of the link to the front end and
// shutdown, wiring every part explicitly.
//
// dbserv_main builds the single server object with the back end's factory,
// registers what the command line, the script language and the host link
// will call, creates the link to the front end (through the service
// router in service mode, to "host port" in direct mode), runs the link's
// main loop and shuts down in order. Main thread only.
//
// The debug-server service that service mode offers through the router
// is not part of the program yet: start-up and shutdown reach it through
// the small seam below, which answers as if it were absent until it
// arrives (so the trace service reaches no trace server either: its
// connector stays empty).
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbserv_startup.h"

class DBServ_ServiceFactory;
class TCS_HostLink;

// The service of service mode: made before the router client starts (so
// that it is announced with the router link) and released at shutdown.
class dbserv_router_client {
public:
    virtual ~dbserv_router_client();
    virtual DBServ_ServiceFactory* make_service_factory(const char* program_path, TCS_HostLink* link);
    virtual void release_service_factory(DBServ_ServiceFactory* factory);
};

// Installs the service's maker (not owned); null puts the absent one back.
void dbserv_set_router_client(dbserv_router_client* client);

// The exit code of the program: 0 after an orderly end of the main loop,
// 1 when start-up failed or the link to the front end failed. Ends the
// process through gen_fatal when the front end cannot be reached
// ("Could not connect to KORVA", "Invalid hostname") and for the old server
// protocol.
int dbserv_main(int argc, char** argv, dbserv_factory create_server);
