// dbserv: the target debug server.
//
//   dbserv HOST PORT [options] [connection]     direct mode: connects to a
//                                               front end waiting at HOST:PORT
//   dbserv -connect_servicerouter ...           service mode
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv_program.h"

int main(int argc, char** argv) { return dbserv_main(argc, argv, create_simbridge_server); }
