/*
 * Runs the timer callbacks that announce waiting trace data and send queued start and stop
 * notifications. A checker run pauses the session and reads its data counts, then either announces
 * them and deletes itself, or resumes collection and arms the next run. A queued command goes to
 * the session's commander, found through g_commanders, waits in its pointer queue and leaves on a
 * later timer run, one command per run. Both listeners can delete themselves, so they must be
 * created with new, and no member may be touched after a call that could have destroyed them.
 */
#include "dbserv/trace/TraceChecker.h"

#include <algorithm>
#include <map>

#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"

namespace {

// Owns nothing: a commander enters itself in its constructor and takes itself out in its
// destructor, so a lookup does not return a deleted one.
std::map<TraceSession*, TraceServerDelayedCommander*> g_commanders;

IdleNotifier* loop() { return IdleNotifier::getGlobal(); }

}  // namespace

// --- TraceChecker

TraceChecker::TraceChecker(TraceSession* session, bool run_now, bool send_always, bool due_to_halt,
                           bool due_to_exit)
    : due_to_halt_(due_to_halt), due_to_exit_(due_to_exit), send_always_(send_always), session_(session) {
    // The session must know the checker before the immediate check, which may delete it; the
    // destructor then finds its own record and clears it.
    session_->checker = this;
    if (IdleNotifier* l = loop()) l->addTimer(this, TRACE_CHECK_PERIOD_MS);
    if (run_now) handleTimeElapsed(0);
}

TraceChecker::~TraceChecker() {
    if (alive_) *alive_ = false;
    if (IdleNotifier* l = loop()) l->removeTimer(this);
    // A newer checker may already have taken the session's record, and that one must stay.
    if (session_->checker == this) session_->checker = nullptr;
}

// The flags go into the announcement. Nothing may follow the check, since it can delete this
// checker.
void TraceChecker::rearm(bool due_to_halt, bool due_to_exit) {
    due_to_halt_ = due_to_halt;
    due_to_exit_ = due_to_exit;
    send_always_ = true;
    handleTimeElapsed(0);
}

void TraceChecker::handleTimeElapsed(int) {
    if (reentered_) gen_warning("Reentered TraceChecker::handleTimeElapsed!!!");
    reentered_ = true;
    // Each run is one-shot: only the resume branch below adds the timer again.
    if (IdleNotifier* l = loop()) l->removeTimer(this);
    // Sending runs the event loop, where the session (and with it this
    // checker) may end: alive tells whether this object is still there.
    bool alive = true;
    bool* outer = alive_;
    alive_ = &alive;
    TraceSession* s = session_;
    TraceServ_DBServ* service = TraceServ_Service();
    if (!s->syncer->paused_for_reading && service) {
        const bool paused = TraceSession_PauseForReading(s) == 1;
        uint32_t num_packets = 0, trigger = 0, result = 0;
        bool wrapped = false;
        float frequency = 0;
        TraceSession_GetDataInfo(s, &num_packets, &trigger, &result, &wrapped, &frequency);
        if (!paused || result == 0) {
            if (send_always_) {
                TraceServ_SendPutDataInfo(service, s, 0, 0, false, due_to_halt_, due_to_exit_, false, false, 0, false,
                                          true);
            }
        } else if ((num_packets != 0 && wrapped) || send_always_) {
            // With send_always_ false, 500 packets are announced only if the buffer has wrapped;
            // otherwise collection resumes.
            TraceServ_SendPutDataInfo(service, s, num_packets, trigger, wrapped, due_to_halt_, due_to_exit_, false,
                                      false, 0, false, true);
        } else {
            TraceSession_ResumeAfterReading(s);
            // alive comes first in the test, because s may have gone together with the checker.
            if (alive && s->enabled && s->collect_when_buffer_fills) {
                if (IdleNotifier* l = loop()) l->addTimer(this, TRACE_CHECK_PERIOD_MS);
                alive_ = outer;
                reentered_ = false;
                due_to_halt_ = false;
                due_to_exit_ = false;
                return;
            }
        }
    }
    if (!alive) {
        // The destructor clears only the innermost run's flag, so the news is passed on here to
        // the run that this one interrupted.
        if (outer) *outer = false;
        return;
    }
    alive_ = outer;
    reentered_ = false;
    if (outer) *outer = false;  // an outer run of this callback must not touch it either
    delete this;
}

// --- TraceCommandQueue

TraceCommandQueue::TraceCommandQueue()
    : items_(static_cast<uint32_t**>(gen_calloc_hook(capacity_, sizeof(uint32_t*)))) {}

TraceCommandQueue::~TraceCommandQueue() {
    clear();
    gen_free_hook(items_);
}

void TraceCommandQueue::relocate(uint32_t capacity) {
    auto** moved = static_cast<uint32_t**>(gen_calloc_hook(capacity, sizeof(uint32_t*)));
    // Once pushFront has set front_placement_, the contents start at slot 1 and leave slot 0 free;
    // before that they are centred.
    const uint32_t first = front_placement_ ? 1 : (capacity - count_) / 2;
    std::copy(items_ + first_, items_ + first_ + count_, moved + first);
    gen_free_hook(items_);
    items_ = moved;
    capacity_ = capacity;
    first_ = first;
}

void TraceCommandQueue::pushFront(uint32_t code) {
    // At capacity 3 the first push lands in slot 0; the second grows the array to 8, moves the old
    // element to slot 1 and takes slot 0.
    if (first_ == 0) {
        front_placement_ = true;
        relocate(2 * capacity_ + 2);
    }
    auto* element = static_cast<uint32_t*>(gen_calloc_hook(1, sizeof(uint32_t)));
    *element = code;
    items_[--first_] = element;
    ++count_;
}

bool TraceCommandQueue::takeBack(uint32_t* code) {
    if (count_ == 0) return false;
    uint32_t* element = items_[first_ + count_ - 1];
    items_[first_ + count_ - 1] = nullptr;
    --count_;
    *code = *element;
    gen_free_hook(element);
    return true;
}

void TraceCommandQueue::clear() {
    for (uint32_t i = 0; i < count_; ++i) gen_free_hook(items_[first_ + i]);
    count_ = 0;
    relocate(std::max({capacity_ / 2, count_, 3u}));
}

// --- TraceServerDelayedCommander

TraceServerDelayedCommander::TraceServerDelayedCommander(TraceSession* session) : session_(session) {
    g_commanders[session] = this;
}

TraceServerDelayedCommander::~TraceServerDelayedCommander() {
    if (IdleNotifier* l = loop()) l->removeTimer(this);
    auto found = g_commanders.find(session_);
    if (found != g_commanders.end() && found->second == this) g_commanders.erase(found);
}

void TraceServerDelayedCommander::queue(uint32_t code) {
    commands_.pushFront(code);
    if (IdleNotifier* l = loop()) {
        // Removing the timer first leaves one pending wakeup, however many commands arrive before
        // it fires.
        l->removeTimer(this);
        l->addTimer(this, 0);
    }
}

void TraceServerDelayedCommander::handleTimeElapsed(int) {
    uint32_t code = 0;
    if (!commands_.takeBack(&code)) {
        delete this;
        return;
    }
    if (IdleNotifier* l = loop()) l->removeTimer(this);
    TraceServ_DBServ* service = TraceServ_Service();
    // The id and the count are read now, because the delete below ends access to session_ and
    // commands_.
    const uint32_t id = static_cast<uint32_t>(session_->id);
    const bool more = commands_.count() != 0;
    if (!more) {
        // Sending may run the loop; the commander is done before that.
        delete this;
    } else if (IdleNotifier* l = loop()) {
        // Armed before sending, because the commander may be gone when the send returns.
        l->addTimer(this, 0);
    }
    if (code == TRACE_COMMAND_START) {
        if (service) service->send_TraceStartNotification(id, false, true, nullptr, nullptr);
    } else if (code == TRACE_COMMAND_STOP) {
        if (service) service->send_TraceStopNotification(id, true, nullptr, nullptr);
    } else {
        gen_warning("Unkown command!");
    }
}

// --- Notifications

void TraceServ_SendStartNotification(TraceSession* session, bool buffer_not_cleared) {
    if (TraceServ_DBServ* service = TraceServ_Service()) {
        service->send_TraceStartNotification(static_cast<uint32_t>(session->id), buffer_not_cleared, true, nullptr,
                                             nullptr);
    }
}

TraceServerDelayedCommander* TraceServ_CommanderFor(TraceSession* session) {
    auto found = g_commanders.find(session);
    return found != g_commanders.end() ? found->second : new TraceServerDelayedCommander(session);
}

void TraceServ_QueueStopNotification(TraceSession* session) {
    if (!TraceServ_Service()) return;
    TraceServ_CommanderFor(session)->queue(TRACE_COMMAND_STOP);
}

void TraceServ_DropCommander(TraceSession* session) {
    auto found = g_commanders.find(session);
    // The destructor erases the map entry, so found is invalid afterwards.
    if (found != g_commanders.end()) delete found->second;
}
