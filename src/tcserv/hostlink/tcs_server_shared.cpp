/*
 * Gathers the ids of changed entities and tells the front end about them in batches over the
 * current link. The first change creates one self-registering listener on the idle loop; later
 * changes join its list and may shorten its delay. When it fires, or a flush calls it directly,
 * the listener deletes itself and either sends the entities' data (push mode) or only their ids.
 * Ids told without data are remembered until a later request or push takes them up. All of this
 * state is global and has no locking.
 */
#include "tcserv/hostlink/tcs_server_shared.h"

#include <algorithm>

#include "shared/genout.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/stp_transport/STPTransport.h"
#include "tcserv/hostlink/tcs_hostlink.h"

// At most one exists, and null means that no changes are pending; the constructor and destructor
// keep this pointer in step.
EntityChanges_TimerListener* entitychanges_timerlistener = nullptr;
TCS_HostLink* target_connection = nullptr;
bool tcs_push_mode = false;
// Ids sent in an InfoChanged and not yet picked up, held without duplicates.
std::vector<TCS_ID> tcs_announced_ids;
TCS_ENTITY_ARRAY* tcs_last_frontend_entities = nullptr;

namespace {
const int32_t kChangeDelayMs = 25;
const int32_t kSlowChangeDelayMs = 1000;
}  // namespace

// Level 0 fires without delay, 1 after 25 ms, and any other value after 1000 ms.
int32_t tcs_entity_change_delay(int32_t level) {
    if (level == 0) return 0;
    return level == 1 ? kChangeDelayMs : kSlowChangeDelayMs;
}

void tcs_id_request_set_add(TCS_ID_REQUEST_SET* set, const TCS_ID& id) {
    if (set->set.insert(id).second) set->list.push_back(id);
}

void tcs_id_request_set_take_announced(TCS_ID_REQUEST_SET* set) {
    for (const TCS_ID& id : tcs_announced_ids) tcs_id_request_set_add(set, id);
    tcs_announced_ids.clear();
}

// Unlike tcs_id_request_set_add, this keeps repeats in the list: the array {A, A} gives two list
// entries but one set member. An invalid id is warned about, yet stays in.
void tcs_id_request_set_init(TCS_ID_REQUEST_SET* set, const TCS_ID_ARRAY& array, bool warn) {
    set->set.clear();
    set->list.clear();
    for (uint32_t i = 0; i < array.count; ++i) {
        const TCS_ID& id = array.data[i];
        set->list.push_back(id);
        set->set.insert(id);
        if (warn && id == TCS_ID_INVALID) {
            gen_warning("Debug server has been asked to provide information for an invalid TCS_ID.\n");
        }
    }
}

EntityChanges_TimerListener::EntityChanges_TimerListener() {
    GEN_CHECK(entitychanges_timerlistener == nullptr);
    entitychanges_timerlistener = this;
}

EntityChanges_TimerListener::~EntityChanges_TimerListener() {
    GEN_CHECK(entitychanges_timerlistener != nullptr);
    entitychanges_timerlistener = nullptr;
    if (notifier) notifier->removeTimer(this);
}

// An early return leaves the listener and its ids in place, so nothing is lost; past the delete,
// neither this method nor its caller may touch the listener.
void EntityChanges_TimerListener::handleTimeElapsed(int) {
    GEN_CHECK(target_connection != nullptr);
    GEN_CHECK(!_tcs_id_list.empty());
    TCS_HostLink* link = target_connection;
    const bool push = tcs_push_mode;
    // Past what a front end that does not read may be owed, the changes
    // wait and are told together once it reads: fires again after the
    // same delay.
    const STPTransport* transport = link->getTransport();
    if (transport && transport->unsentFull()) {
        // Not at every pass of the loop meanwhile.
        if (notifier && notifier->timerPeriod(this) < kChangeDelayMs) notifier->restartTimer(this, kChangeDelayMs);
        return;
    }
    if (push) {
        if (tcs_push_gate && !tcs_push_gate()) return;  // fires again after the same delay
        tcs_id_request_set_take_announced(&_tcs_id_list);
    }
    // Copied because the list dies with the listener, while array below points into this storage
    // until the send.
    std::vector<TCS_ID> ids = _tcs_id_list.list;
    if (!push) {
        for (const TCS_ID& id : ids) {
            if (std::find(tcs_announced_ids.begin(), tcs_announced_ids.end(), id) == tcs_announced_ids.end()) {
                tcs_announced_ids.push_back(id);
            }
        }
    }
    delete this;  // a change from here on starts a new listener
    TCS_ID_ARRAY array{static_cast<uint32_t>(ids.size()), ids.data()};
    if (push) {
        TCS_ENTITY_ARRAY korva;
        if (tcs_last_frontend_entities) korva = *tcs_last_frontend_entities;
        uint32_t result = 0;
        uint8_t supported = 0;
        TCS_ENTITY_ARRAY entities;
        link->msg_GetTargetInformation(korva, array, &result, &supported, &entities);
        if (entities.getCount() != 0) link->send_Push(entities, true, nullptr, nullptr);
    } else {
        link->send_InfoChanged(array, true, nullptr, nullptr);
    }
}

// The delay only ever shrinks: a level 1 change after a level 2 one replaces the 1000 ms timer
// with a 25 ms one, and a further level 2 change leaves that alone. Repeats at the same level
// don't postpone the timer. With no link the change is dropped, still answering true.
bool tcs_notify_entity_changed_level(const TCS_ID& id, int32_t level) {
    if (!target_connection) return true;
    GEN_CHECK((id.getType() != TCS_ENTITY_TYPE_THREAD) || (id.getUniquifier() == 0));
    GEN_CHECK(id != TCS_ID_INVALID);
    IdleNotifier* loop = IdleNotifier::getGlobal();
    EntityChanges_TimerListener* listener = entitychanges_timerlistener;
    if (!listener) {
        listener = new EntityChanges_TimerListener();
        if (loop) loop->addTimer(listener, tcs_entity_change_delay(2));
    }
    tcs_id_request_set_add(&listener->_tcs_id_list, id);
    if (level < listener->level) {
        listener->level = level;
        if (loop) {
            loop->removeTimer(listener);
            loop->addTimer(listener, tcs_entity_change_delay(level));
        }
    }
    return true;
}

bool tcs_notify_entity_changed_now(const TCS_ID& id) { return tcs_notify_entity_changed_level(id, 0); }
bool tcs_notify_entity_changed(const TCS_ID& id) { return tcs_notify_entity_changed_level(id, 1); }
bool tcs_notify_entity_changed_slow(const TCS_ID& id) { return tcs_notify_entity_changed_level(id, 2); }

bool tcs_notify_entity_changed_flush(const TCS_ID& id) {
    tcs_notify_entity_changed_level(id, 0);
    tcs_flush_entity_changes();
    return true;
}

// Doesn't guarantee delivery: with full output or a closed push gate, the changes stay pending for
// the timer.
void tcs_flush_entity_changes() {
    if (entitychanges_timerlistener && target_connection) {
        entitychanges_timerlistener->handleTimeElapsed(ut_tick_ms());
    }
}

void tcs_enable_push_mode() { tcs_push_mode = true; }

void tcs_set_target_connection(TCS_HostLink* link) {
    target_connection = link;
    EntityChanges_TimerListener* listener = entitychanges_timerlistener;
    IdleNotifier* loop = IdleNotifier::getGlobal();
    if (listener && loop) {
        // Pending ids go to the new link at the next timer pass instead of waiting out their old
        // delay.
        loop->removeTimer(listener);
        loop->addTimer(listener, 0);
    }
}

// Folds pending and announced ids into a request that names ids, so its answer covers them and no
// separate notice follows. An empty request stays empty, and both groups are discarded.
void tcs_take_pending_entity_changes(TCS_ID_REQUEST_SET* requested_id_list) {
    GEN_CHECK(requested_id_list != nullptr);
    EntityChanges_TimerListener* listener = entitychanges_timerlistener;
    if (!listener) return;
    if (!requested_id_list->empty()) {
        for (const TCS_ID& id : listener->_tcs_id_list.list) tcs_id_request_set_add(requested_id_list, id);
        tcs_id_request_set_take_announced(requested_id_list);
    } else {
        tcs_announced_ids.clear();
    }
    delete listener;
    GEN_CHECK(entitychanges_timerlistener == nullptr);
}
