// Test programs that reach the run control through the server framework
// (statuses, entities, group actions) register it as the program does.
#include "dbserv/runctl/run_control.h"

namespace {

const bool registered = (RunControlInit(), true);

}  // namespace
