// Id collections, the id-keyed entity store, and the delta step that runs
// before an entity array goes to the front end.
#include <utility>

#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_entity_items.h"

namespace {

// Keeps entities in maps that own them and reduces outgoing arrays to what changed since the last
// send. tcs_apply_entity_array looks each entity up in the last-sent map, has tcs_entity_diff
// build an update against the stored one, then stores the full entity and leaves the update in the
// array. When no update can express the change, the full entity stays in the array and the map
// gets a copy. The switch decides whether dead entities leave the map afterwards.
GEN_SWITCH(g_fix_death_entity_leak, "TCSFixDeathEntityLeak", 1);

}  // namespace

bool tcs_fix_death_entity_leak() { return gen_switch_value(&g_fix_death_entity_leak); }
void tcs_set_fix_death_entity_leak(bool on) { gen_switch_set(&g_fix_death_entity_leak, on); }

bool TCS_ID_ARRAY::contains(const TCS_ID_ARRAY& array, const TCS_ID& id) {
    // An empty array matches every id, so it acts as no restriction.
    if (array.count == 0) return true;
    gen_assert_failed(array.data != nullptr, "data != NULL", __FILE__, __LINE__, 0);
    for (uint32_t i = 0; i < array.count; ++i) {
        if (array.data[i] == id) return true;
    }
    return false;
}

bool tcs_id_set_erase(TCS_ID_SET& set, const TCS_ID& id) { return set.erase(id) != 0; }
bool tcs_id_set_contains(const TCS_ID_SET& set, const TCS_ID& id) { return set.count(id) != 0; }

TCS_ENTITY* tcs_entity_map_find(const TCS_ENTITY_MAP& map, const TCS_ID& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

// A new id gives true with modified false, a merge or replacement gives true with modified true,
// and an equal full entity gives false with modified false.
bool tcs_entity_map_insert(TCS_ENTITY_MAP& map, const TCS_ENTITY* entity, bool* modified) {
    gen_assert_failed(entity != nullptr, "tcs_entity != NULL", __FILE__, __LINE__, 0);
    gen_assert_failed(modified != nullptr, "modified != NULL", __FILE__, __LINE__, 0);
    *modified = false;
    // Indexing creates a null slot for an unknown id, and the reference lets the new copy be put
    // straight into it.
    TCS_ENTITY*& stored = map[entity->tcs_id];
    if (!stored) {
        stored = new TCS_ENTITY(*entity);
        return true;
    }
    *modified = true;
    if (entity->isUpdate()) {
        stored->merge(*entity);
        return true;
    }
    // A death entity skips the comparison and is always stored as a change.
    if (!entity->isDeath() && *entity == *stored) {
        *modified = false;
        return false;
    }
    *stored = *entity;
    return true;
}

bool tcs_entity_map_erase(TCS_ENTITY_MAP& map, const TCS_ID& id) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    // The map holds plain pointers, so the entity must be deleted while the iterator still reaches
    // it.
    delete it->second;
    map.erase(it);
    return true;
}

void tcs_entity_map_remove(TCS_ENTITY_MAP* map, const TCS_ID& id) {
    if (map) tcs_entity_map_erase(*map, id);
}

void tcs_entity_map_clear(TCS_ENTITY_MAP& map) {
    for (auto& entry : map) delete entry.second;
    map.clear();
}

TCS_ENTITY_MAP* tcs_entity_map_from_array(const TCS_ENTITY_ARRAY& array) {
    auto* map = new TCS_ENTITY_MAP;
    bool modified = false;
    // When an id occurs twice, the later entity is merged into the earlier one if it is an update,
    // and otherwise replaces it if different.
    for (uint32_t i = 0; i < array.count; ++i) tcs_entity_map_insert(*map, &array.entities[i], &modified);
    return map;
}

// Returns false when an update cannot carry the change: a new parent, a death on either side or a
// removed item. The delta may then be partly filled and must be dropped.
bool tcs_entity_diff(TCS_ENTITY& delta, const TCS_ENTITY* old_entity, const TCS_ENTITY* new_entity) {
    gen_assert_failed(old_entity && new_entity, "old_entity && new_entity", __FILE__, __LINE__, 0);
    if (old_entity->parent_tcs_id != new_entity->parent_tcs_id || old_entity->isDeath() || new_entity->isDeath()) {
        return false;
    }
    bool ok = true;
    auto diff_lists = [&ok](auto delta_list, auto old_list, auto new_list) {
        if (!ok) return;
        for (uint32_t i = 0; i < old_list.count(); ++i) {
            const auto& item = old_list.items()[i];
            const auto* match = new_list.find(item.name);
            if (!match) {
                ok = false;  // an update cannot remove an item
                return;
            }
            // With old a=1, b=2 and new a=1, b=3, c=4, this pass puts b=3 into the delta and the
            // next adds c=4.
            if (!tcs_items::values_equal(item.value, match->value)) delta_list.set(item.name, match->value);
        }
        for (uint32_t i = 0; i < new_list.count(); ++i) {
            const auto& item = new_list.items()[i];
            if (!old_list.find(item.name)) delta_list.set(item.name, item.value);
        }
    };
    using namespace tcs_items;
    diff_lists(bool_list(delta), bool_list(*old_entity), bool_list(*new_entity));
    diff_lists(uint32_list(delta), uint32_list(*old_entity), uint32_list(*new_entity));
    diff_lists(uint64_list(delta), uint64_list(*old_entity), uint64_list(*new_entity));
    diff_lists(string_list(delta), string_list(*old_entity), string_list(*new_entity));
    diff_lists(tcs_id_list(delta), tcs_id_list(*old_entity), tcs_id_list(*new_entity));
    return ok;
}

void tcs_apply_entity_array(TCS_ENTITY_MAP** last_sent, TCS_ENTITY_ARRAY& array, bool drop_unchanged) {
    // Ids are collected and removed after the main loop, because removing entities during it would
    // disturb the index.
    TCS_ID_SET unchanged;
    if (!*last_sent) *last_sent = new TCS_ENTITY_MAP;
    TCS_ENTITY_MAP& map = **last_sent;
    for (uint32_t i = 0; i < array.count; ++i) {
        TCS_ENTITY* entity = &array.entities[i];
        // The id and death flag are copied first, since the entity may be moved from or replaced
        // before they are used again.
        const TCS_ID id = entity->tcs_id;
        const bool death = entity->isDeath();
        if (TCS_ENTITY* stored = tcs_entity_map_find(map, id)) {
            TCS_ENTITY delta(id, entity->parent_tcs_id, true, false);
            if (tcs_entity_diff(delta, stored, entity)) {
                // The array sends the delta, so the full entity moves to the map.
                *stored = std::move(*entity);
                if (drop_unchanged && delta.getItemCount() == 0) unchanged.insert(id);
                array.replace(entity, std::move(delta));
            } else {
                *stored = *entity;
            }
        } else {
            map[id] = new TCS_ENTITY(*entity);
        }
        // This comes after storing, so a dead entity is dropped whether it was already known or
        // has just been added.
        if (tcs_fix_death_entity_leak() && death) tcs_entity_map_remove(&map, id);
    }
    for (const TCS_ID& id : unchanged) {
        if (TCS_ENTITY* entity = array.find(id)) array.remove(entity);
    }
}
