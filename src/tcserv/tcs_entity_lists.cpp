// Id lists and entity-pointer lists on the library's linked list.
#include "tcserv/tcs_entity.h"

// Fills, searches and trims linked lists of ids and entity pointers by walking their nodes from
// the head.
void tcs_id_list_from_set(TCS_ID_LIST& list, const TCS_ID_SET& set) {
    list.clear();
    for (const TCS_ID& id : set) list.appendValue(id);
}

bool tcs_id_list_contains(const TCS_ID_LIST& list, const TCS_ID& id, bool if_empty) {
    // The caller chooses what an empty list means, for example no restriction or no match.
    if (list.count == 0) return if_empty;
    for (PtrList::Node* n = list.head; n; n = n->next) {
        if (PtrList::value<TCS_ID>(n) == id) return true;
    }
    return false;
}

bool tcs_id_list_erase(TCS_ID_LIST& list, const TCS_ID& id) {
    for (PtrList::Node* n = list.head; n; n = n->next) {
        if (PtrList::value<TCS_ID>(n) == id) {
            // Only the first match goes, and returning at once avoids following an erased node.
            list.erase(n);
            return true;
        }
    }
    return false;
}

TCS_ENTITY* tcs_entity_list_find(const PtrList& list, const TCS_ID& id) {
    for (PtrList::Node* n = list.head; n; n = n->next) {
        TCS_ENTITY* entity = PtrList::value<TCS_ENTITY*>(n);
        if (entity && entity->tcs_id == id) return entity;
    }
    return nullptr;
}

void tcs_entity_map_select_by_type(const TCS_ENTITY_MAP& map, int32_t type_code, PtrList& list) {
    list.clear();
    for (const auto& entry : map) {
        // The list borrows these pointers; the map still owns the entities, so erasing one there
        // leaves its list entry dangling.
        if (entry.second->getType() == type_code) list.appendPointer(entry.second);
    }
}
