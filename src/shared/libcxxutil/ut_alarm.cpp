// AlarmHandler (one-shot timers on the global loop) and the deletion of
// DeleteAble objects at exit.
#include <cstdlib>
#include <map>

#include "shared/genout.h"
#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/libcxxutil/ut_qmklog.h"

namespace {

// The global notifier has to exist when an alarm is made and for as long as it has not fired.
IdleNotifier* require_global() {
    IdleNotifier* n = IdleNotifier::getGlobal();
    if (!n) gen_fatal(1, "Unable to get IdleNotifier in AlarmHandler.\n");
    return n;
}

// Priority to objects; equal priorities keep their order of registration.
std::multimap<float, DeleteAble*>* g_registry = nullptr;
bool g_zapRegistered = false;

}  // namespace

AlarmHandler::AlarmHandler(int ms) { require_global()->addTimer(this, ms); }

AlarmHandler::~AlarmHandler() {
    if (!fired) require_global()->removeTimer(this);
}

// Frees the object, so it has to live on the heap and must not be used once its alarm has run.
// fired is set first, so a restart() from inside alarm() does nothing and the destructor does not
// remove the timer again.
void AlarmHandler::handleTimeElapsed(int /*now*/) {
    fired = true;
    require_global()->removeTimer(this);
    alarm();
    delete this;
}

void AlarmHandler::restart() {
    if (fired) return;
    IdleNotifier* n = require_global();
    // Read before the removal, because the period is kept by the notifier and not here.
    const int period = n->timerPeriod(this);
    if (period < 0) return;  // removed by someone else: stays disarmed
    n->removeTimer(this);
    n->addTimer(this, period);
}

void DeleteAble::deleteAtExit(DeleteAble* object, float priority) {
    if (!g_zapRegistered) {
        g_zapRegistered = true;
        std::atexit(zap_them);
    }
    if (!g_registry) g_registry = new std::multimap<float, DeleteAble*>();
    g_registry->emplace(priority, object);
}

void zap_them() {
    ut_log_string("deleteable", "zap_them: called");
    if (!g_registry) {
        ut_log_string("deleteable", "zap_them: returning early");
        return;
    }
    std::multimap<float, DeleteAble*>* registry = g_registry;
    // Detached before the walk, so a destructor that calls deleteAtExit starts a new map instead
    // of changing this one. Lower priorities are deleted first.
    g_registry = nullptr;
    for (auto& [priority, object] : *registry) delete object;
    delete registry;
    ut_log_string("deleteable", "zap_them: returning");
}
