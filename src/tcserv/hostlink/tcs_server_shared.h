// The entity-change notifier: code that sees an entity change queues the
// entity's id with an urgency level, and one timer on the event loop
// collects every id queued until it fires and tells the front end in one
// message: InfoChanged (the default) or, in push mode, Push with the
// changed entities built by the link's own GetTargetInformation handler.
//
// Levels: 0 sends at the next main-loop step, 1 after 25 ms, anything else
// after 1000 ms; the most urgent level queued wins, counted from the
// moment it arrived. The timer never fires inside a blocking wait.
// Nothing is queued before the first GetTargetInformation request names
// the target connection. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "tcserv/tcs_entity.h"

class TCS_HostLink;

// Ids in the order they came, each at most once.
struct TCS_ID_REQUEST_SET {
    TCS_ID_SET set;
    std::vector<TCS_ID> list;
    bool empty() const { return list.empty(); }
};

class EntityChanges_TimerListener : public TimerListener {
public:
    EntityChanges_TimerListener();
    ~EntityChanges_TimerListener() override;
    void handleTimeElapsed(int now) override;
    bool fireDuringNestedWait() override { return false; }

    int32_t level = 2;
    TCS_ID_REQUEST_SET _tcs_id_list;
};

extern EntityChanges_TimerListener* entitychanges_timerlistener;
extern TCS_HostLink* target_connection;
extern bool tcs_push_mode;
// Ids that went out in InfoChanged and no GetTargetInformation request
// has been handed since.
extern std::vector<TCS_ID> tcs_announced_ids;
// The last entity array received from the front end, every entity in full.
extern TCS_ENTITY_ARRAY* tcs_last_frontend_entities;

int32_t tcs_entity_change_delay(int32_t level);
bool tcs_notify_entity_changed_level(const TCS_ID& id, int32_t level);
bool tcs_notify_entity_changed_now(const TCS_ID& id);
bool tcs_notify_entity_changed(const TCS_ID& id);
bool tcs_notify_entity_changed_slow(const TCS_ID& id);
bool tcs_notify_entity_changed_flush(const TCS_ID& id);
void tcs_flush_entity_changes();
void tcs_enable_push_mode();
void tcs_set_target_connection(TCS_HostLink* link);
// Hands the pending ids to a GetTargetInformation request and drops the
// pending notification.
void tcs_take_pending_entity_changes(TCS_ID_REQUEST_SET* requested_id_list);
void tcs_id_request_set_init(TCS_ID_REQUEST_SET* set, const TCS_ID_ARRAY& array, bool warn);
void tcs_id_request_set_add(TCS_ID_REQUEST_SET* set, const TCS_ID& id);
void tcs_id_request_set_take_announced(TCS_ID_REQUEST_SET* set);
