/*
 * Keeps one unowned pointer, null until registration; callers must test it before use.
 */
#include "dbserv/dbcore/run_control_observer.h"

namespace {

run_control_observer* g_run_control = nullptr;

}  // namespace

run_control_observer* dbserv_run_control() { return g_run_control; }

void dbserv_set_run_control(run_control_observer* observer) { g_run_control = observer; }
