// The front end's entities merged into the link: every entity the front
// end sends is kept in full, and the Debugger entity's capability items
// become the link's capability members.
#include "shared/genout.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/hostlink/tcs_server_shared.h"

// Turns entities from the front end into link state. tcs_merge_frontend_entities inserts them one
// by one into the map, swaps each array element for the map's merged form, keeps a copy of the
// finished array in tcs_last_frontend_entities, then has readCapabilities set the link's flags
// from a leading Debugger entity. readCapabilities hands in each flag's present value as start
// value and fallback, and *last ends as the value of the final table row. refreshEntities runs
// this merge on the link's own map.
void TCS_HostLink::readCapabilities(const TCS_ENTITY& debugger, bool* last) {
    const struct {
        const char* item;
        bool* member;
    } items[] = {
        {"DBG_SupportsRunControlGroups", &dbgSupportsRunControlGroups},
        {"DBG_SupportsRMPInfo", &dbgSupportsRMPInfo},
        {"DBG_AsyncStatusSupport", &dbgAsyncStatusSupport},
        {"DBG_DebuggerExplicitDownload", &dbgDebuggerExplicitDownload},
        {"DBG_Supports64BitHostIOReturn", &dbgSupports64BitHostIOReturn},
    };
    for (const auto& entry : items) {
        bool value = *entry.member;
        debugger.getBoolItem(entry.item, &value, *entry.member, *entry.member);
        *entry.member = value;
        *last = value;
    }
}

namespace {

bool same_entities(const TCS_ENTITY_ARRAY& a, const TCS_ENTITY_ARRAY& b) {
    if (a.getCount() != b.getCount()) return false;
    for (uint32_t i = 0; i < a.getCount(); ++i) {
        if (!tcs_entity_identical(a.entities[i], b.entities[i])) return false;
    }
    return true;
}

}  // namespace

// Returns 1 only when the first entity is the Debugger and DBG_Supports64BitHostIOReturn, the last
// row read, comes out true. An empty array returns 0 and changes nothing.
int32_t tcs_merge_frontend_entities(TCS_ENTITY_ARRAY& array, TCS_ENTITY_MAP& map, TCS_HostLink* link) {
    if (array.getCount() == 0) return 0;
    if (!tcs_last_frontend_entities) tcs_last_frontend_entities = new TCS_ENTITY_ARRAY();
    for (uint32_t i = 0; i < array.getCount(); ++i) {
        TCS_ENTITY& entity = array.entities[i];
        const TCS_ID id = entity.getTcsId();
        if (entity.isUpdate() && !tcs_entity_map_find(map, id)) {
            const int32_t type = entity.getType();
            const char* name = type >= 0 && type <= TCS_ENTITY_TYPE_MAX ? tcs_entity_type_names[type] : "?";
            gen_error("Update with no previous entity for %s 0x%llx\n", name ? name : "?",
                      static_cast<unsigned long long>(id.getNumber()));
        }
        bool modified = false;
        tcs_entity_map_insert(map, &entity, &modified);
        // Must follow the insert: the caller's element is overwritten with what the map now holds,
        // so code that uses the array afterwards sees the merged entity instead of the one that
        // was sent.
        const TCS_ENTITY* merged = tcs_entity_map_find(map, id);
        if (merged && !tcs_entity_identical(entity, *merged)) entity = *merged;
    }
    // Each status push hands the last array in again: it then stays as it is.
    if (!same_entities(*tcs_last_frontend_entities, array)) *tcs_last_frontend_entities = array;
    bool last = false;
    if (link && array.entities[0].getType() == TCS_ENTITY_TYPE_DEBUGGER) link->readCapabilities(array.entities[0], &last);
    return last ? 1 : 0;
}

void TCS_HostLink::refreshEntities(TCS_ENTITY_ARRAY* array) {
    if (array && array->getCount() != 0) tcs_merge_frontend_entities(*array, *frontEndEntities, this);
}
