// The entities an InfoChanged names, read again: a front end without
// asynchronous status is not sent the changed entities themselves, only
// their ids, and asks for them (in a freeze form whose target reports its
// status coherently, a core's stop reaches it no other way).
#include <mutex>

#include "fe_fields.h"
#include "fe_session.h"
#include "tcserv/tcs_entity.h"

void FeSession::noteChangedIds(const SigValue& infoChanged) {
    const SigValue* array = infoChanged.find("tcs_id_array");
    const SigValue* ids = array ? array->find("data") : nullptr;
    if (!ids) return;
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const SigValue& id : ids->members) {
        bool known = false;
        for (const SigValue& pending : changedIds_) {
            known = known || (pending.idType == id.idType && pending.number == id.number &&
                              pending.uniquifier == id.uniquifier);
        }
        if (known) continue;
        changedIds_.push_back(id);
    }
}

bool FeSession::entitiesChanged() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return !changedIds_.empty();
}

FeResult FeSession::readChangedEntities(std::vector<uint32_t>* threads) {
    std::vector<SigValue> ids;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ids.swap(changedIds_);
    }
    if (ids.empty()) return FeResult::Ok;
    const uint64_t count = ids.size();
    SigValue reply;
    const FeResult r = request(
        "GetTargetInformation",
        fe::args({frontEndEntities(), sig_record("tcs_id_array", {sig_int("count", count), sig_list("data", ids)})}),
        &reply);
    if (r != FeResult::Ok) return r;
    const SigValue* array = reply.find("entity_array");
    const SigValue* entities = array ? array->find("entities") : nullptr;
    for (size_t i = 0; threads && entities && i < entities->members.size(); ++i) {
        const SigValue* id = entities->members[i].find("tcs_id");
        if (id && id->idType == TCS_ENTITY_TYPE_THREAD) threads->push_back(static_cast<uint32_t>(id->number));
    }
    return FeResult::Ok;
}
