// Entities with their five item lists, and entity arrays.
#include "tcserv/tcs_entity.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity_items.h"

// Implements an entity that deep-copies its five typed item lists, and a growable array that owns
// such entities. Item work goes through the list views of tcs_items, which are passed by value yet
// act on the entity's own storage. Setting, getting, merging and the loose comparison match items
// by name, while the strict comparison goes by position. The array writes a new entity into the
// slot that nextSlot provides and raises count afterwards. Growth moves the entities to new
// storage, so pointers into the array do not survive it.
uint32_t TCS_ENTITY::getItemCount() const {
    return num_bool_items + num_uint32_items + num_string_items + num_tcs_id_items + num_uint64_items;
}

TCS_ENTITY::TCS_ENTITY(const TCS_ID& id, const TCS_ID& parent, bool is_update, bool is_death)
    : tcs_id(id), parent_tcs_id(parent), update(is_update ? 1 : 0), death(is_death ? 1 : 0) {}

TCS_ENTITY::TCS_ENTITY(const TCS_ENTITY& other)
    : tcs_id(other.tcs_id), parent_tcs_id(other.parent_tcs_id), update(other.update), death(other.death) {
    copyItems(other, false);
}

// The old items are freed before the copy, so without the self check an entity assigned to itself
// would lose the very items it is about to copy.
TCS_ENTITY& TCS_ENTITY::operator=(const TCS_ENTITY& other) {
    if (this == &other) return *this;
    freeItems();
    tcs_id = other.tcs_id;
    parent_tcs_id = other.parent_tcs_id;
    update = other.update;
    death = other.death;
    copyItems(other, true);
    return *this;
}

TCS_ENTITY::TCS_ENTITY(TCS_ENTITY&& other) noexcept { takeFrom(other); }

TCS_ENTITY& TCS_ENTITY::operator=(TCS_ENTITY&& other) noexcept {
    if (this == &other) return *this;
    freeItems();
    takeFrom(other);
    return *this;
}

TCS_ENTITY::~TCS_ENTITY() { freeItems(); }

// Expects this entity to hold no items: the move constructor starts from the empty defaults, and
// the move assignment calls freeItems first. Ids and flags of the source are reset so that it
// reads as a default entity afterwards.
void TCS_ENTITY::takeFrom(TCS_ENTITY& other) noexcept {
    tcs_id = other.tcs_id;
    parent_tcs_id = other.parent_tcs_id;
    update = other.update;
    death = other.death;
    other.tcs_id = TCS_ID();
    other.parent_tcs_id = TCS_ID();
    other.update = 0;
    other.death = 0;
    tcs_items::for_each_list_pair(*this, other, [](auto to, auto from) { to.takeFrom(from); });
}

void TCS_ENTITY::freeItems() {
    tcs_items::for_each_list(*this, [](auto list) { list.free(); });
}

// keep_slots decides about spare room. From a source with 3 items in 8 slots, the copy constructor
// (false) makes 3 slots and assignment (true) makes 8. As with takeFrom, the lists must be empty
// beforehand.
void TCS_ENTITY::copyItems(const TCS_ENTITY& other, bool keep_slots) {
    tcs_items::for_each_list_pair(*this, other, [keep_slots](auto to, auto from) { to.copyFrom(from, keep_slots); });
}

bool TCS_ENTITY::setBoolItem(const char* name, bool value) {
    return tcs_items::bool_list(*this).set(name, static_cast<uint8_t>(value ? 1 : 0));
}
bool TCS_ENTITY::setUint32Item(const char* name, uint32_t value) { return tcs_items::uint32_list(*this).set(name, value); }
bool TCS_ENTITY::setUint64Item(const char* name, uint64_t value) { return tcs_items::uint64_list(*this).set(name, value); }
bool TCS_ENTITY::setStringItem(const char* name, const char* value) {
    return tcs_items::string_list(*this).set(name, value);
}
bool TCS_ENTITY::setTcsIdItem(const char* name, const TCS_ID& value) {
    return tcs_items::tcs_id_list(*this).set(name, value);
}

namespace {

// The get operations: found, or the default that suits the entity's kind.
template <class List, class Value>
bool get_item(const TCS_ENTITY& entity, List list, const char* name, Value* out, const Value& update_default,
              const Value& full_default) {
    if (const auto* item = list.find(name)) {
        if (out) *out = item->value;
        return true;
    }
    // An item absent from an update means it did not change, while in a full entity it means there
    // is none, so the caller gives a default for each case. A null out merely tests whether the
    // item exists.
    if (out) *out = entity.isUpdate() ? update_default : full_default;
    return false;
}

}  // namespace

bool TCS_ENTITY::getBoolItem(const char* name, bool* out, bool update_default, bool full_default) const {
    // The list stores flags as bytes, so the lookup runs on a byte that is turned back into a
    // bool. get_item fills it on both paths, so a missing item yields the right default.
    uint8_t value = 0;
    bool found = get_item(*this, tcs_items::bool_list(*this), name, &value, static_cast<uint8_t>(update_default),
                          static_cast<uint8_t>(full_default));
    if (out) *out = value != 0;
    return found;
}
bool TCS_ENTITY::getUint32Item(const char* name, uint32_t* out, uint32_t update_default,
                               uint32_t full_default) const {
    return get_item(*this, tcs_items::uint32_list(*this), name, out, update_default, full_default);
}
bool TCS_ENTITY::getUint64Item(const char* name, uint64_t* out, uint64_t update_default,
                               uint64_t full_default) const {
    return get_item(*this, tcs_items::uint64_list(*this), name, out, update_default, full_default);
}
bool TCS_ENTITY::getStringItem(const char* name, const char** out, const char* update_default,
                               const char* full_default) const {
    const char* value = nullptr;
    bool found = get_item(*this, tcs_items::string_list(*this), name, &value, update_default, full_default);
    if (out) *out = value;
    return found;
}
bool TCS_ENTITY::getTcsIdItem(const char* name, TCS_ID* out, const TCS_ID& update_default,
                              const TCS_ID& full_default) const {
    return get_item(*this, tcs_items::tcs_id_list(*this), name, out, update_default, full_default);
}

bool TCS_ENTITY::merge(const TCS_ENTITY& update_entity) {
    // Type 0 ids compare equal whatever their numbers, so two entities with invalid ids pass this
    // check.
    if (update_entity.tcs_id != tcs_id) {
        gen_warning("Entity id mismatch when merging from one entity into another.");
        return false;
    }
    parent_tcs_id = update_entity.parent_tcs_id;
    // Items that the update lacks keep their value: A=1, B=2 merged with B=3, C=4 gives A=1, B=3,
    // C=4. A merge therefore never removes an item.
    tcs_items::for_each_list_pair(*this, update_entity, [](auto to, auto from) {
        for (uint32_t i = 0; i < from.count(); ++i) to.set(from.items()[i].name, from.items()[i].value);
    });
    return true;
}

bool TCS_ENTITY::operator==(const TCS_ENTITY& other) const {
    if (tcs_id != other.tcs_id || parent_tcs_id != other.parent_tcs_id || death != other.death) return false;
    bool same = true;
    // Counts are compared first because the search below only looks for this entity's items in the
    // other. Equal counts rule out extra items there, provided names are unique within a list, as
    // the set operations keep them.
    tcs_items::for_each_list_pair(*this, other, [&same](auto mine, auto theirs) {
        if (mine.count() != theirs.count()) same = false;
    });
    if (!same) return false;
    tcs_items::for_each_list_pair(*this, other, [&same](auto mine, auto theirs) {
        for (uint32_t i = 0; same && i < mine.count(); ++i) {
            const auto* match = theirs.find(mine.items()[i].name);
            same = match && tcs_items::values_equal(match->value, mine.items()[i].value);
        }
    });
    return same;
}

bool tcs_entity_identical(const TCS_ENTITY& a, const TCS_ENTITY& b) {
    using tcs_items::same_value;
    if (!same_value(a.tcs_id, b.tcs_id) || !same_value(a.parent_tcs_id, b.parent_tcs_id) || a.update != b.update ||
        a.death != b.death) {
        return false;
    }
    bool same = true;
    // Walks both lists in step, so the same items in another order count as different. Once one
    // list differs, the remaining ones are skipped.
    tcs_items::for_each_list_pair(a, b, [&same](auto mine, auto theirs) {
        if (!same || mine.count() != theirs.count()) {
            same = false;
            return;
        }
        for (uint32_t i = 0; same && i < mine.count(); ++i) {
            const auto& x = mine.items()[i];
            const auto& y = theirs.items()[i];
            same = tcs_items::same_text(x.name, y.name) && same_value(x.value, y.value);
        }
    });
    return same;
}

// ---------------------------------------------------------------------------
// TCS_ENTITY_ARRAY

TCS_ENTITY_ARRAY::TCS_ENTITY_ARRAY(const TCS_ENTITY_ARRAY& other) { copyFrom(other); }

TCS_ENTITY_ARRAY& TCS_ENTITY_ARRAY::operator=(const TCS_ENTITY_ARRAY& other) {
    if (this != &other) {
        clear();
        copyFrom(other);
    }
    return *this;
}

TCS_ENTITY_ARRAY::~TCS_ENTITY_ARRAY() { clear(); }

// Overwrites the storage pointer without releasing it, so the array must be empty, as after clear.
// With count 3 and 16 slots it allocates 16 and copies 3; with slots 0 it allocates exactly 3.
void TCS_ENTITY_ARRAY::copyFrom(const TCS_ENTITY_ARRAY& other) {
    count = other.count;
    entity_slots = other.entity_slots != 0 ? other.entity_slots : other.count;
    entities = entity_slots != 0 ? new TCS_ENTITY[entity_slots] : nullptr;
    for (uint32_t i = 0; i < count; ++i) entities[i] = other.entities[i];
}

void TCS_ENTITY_ARRAY::clear() {
    delete[] entities;
    entities = nullptr;
    count = 0;
    entity_slots = 0;
}

namespace {

// Whether entity lies in the storage of array, whose slots move when it grows.
bool inside(const TCS_ENTITY_ARRAY& array, const TCS_ENTITY& entity) {
    // std::less gives a total order even for pointers into unrelated storage, which the built-in
    // operator does not promise.
    std::less<const TCS_ENTITY*> before;
    // An array filled elsewhere may have slots 0 while it holds entities; the larger figure then
    // still covers them.
    const uint32_t slots = std::max(array.entity_slots, array.count);
    return array.entities && !before(&entity, array.entities) && before(&entity, array.entities + slots);
}

}  // namespace

// Does not raise count, so the caller must do that once the slot is filled; until then a second
// call returns the same slot.
TCS_ENTITY& TCS_ENTITY_ARRAY::nextSlot() {
    // Treats slots 0 as exactly full. With 3 entities, slots becomes 3, the test below sees a full
    // array, and it grows to 6.
    if (entity_slots == 0 && entities && count != 0) entity_slots = count;
    if (!entities) {
        entity_slots = 16;
        entities = new TCS_ENTITY[entity_slots];
    } else if (count == entity_slots) {
        TCS_ENTITY* grown = new TCS_ENTITY[static_cast<size_t>(entity_slots) * 2];
        // Moving hands over the item storage instead of copying it, and leaves default entities
        // for delete[] to destroy.
        for (uint32_t i = 0; i < entity_slots; ++i) grown[i] = std::move(entities[i]);
        delete[] entities;
        entities = grown;
        entity_slots *= 2;
    }
    gen_assert_failed(!(count > entity_slots), "(count > entity_slots) == false", __FILE__, __LINE__, 0);
    return entities[count];
}

void TCS_ENTITY_ARRAY::append(const TCS_ENTITY& entity) {
    // Growing would delete the storage that entity refers to before it is read, so it is copied
    // out first. The local copy lies outside the array, so the nested call goes straight to the
    // slot.
    if (inside(*this, entity)) {
        TCS_ENTITY copy(entity);
        append(std::move(copy));
        return;
    }
    nextSlot() = entity;
    ++count;
}

void TCS_ENTITY_ARRAY::append(TCS_ENTITY&& entity) {
    if (inside(*this, entity)) {
        // The element taken from stays in the array as a default entity and is still counted.
        TCS_ENTITY taken(std::move(entity));
        append(std::move(taken));
        return;
    }
    nextSlot() = std::move(entity);
    ++count;
}

uint32_t TCS_ENTITY_ARRAY::countByType(int32_t type_code) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) n += entities[i].getType() == type_code ? 1 : 0;
    return n;
}

// Because type 0 ids are all equal, searching for an invalid id returns the first entity with a
// type 0 id, whatever its number.
TCS_ENTITY* TCS_ENTITY_ARRAY::find(const TCS_ID& id) const {
    for (uint32_t i = 0; i < count; ++i) {
        if (entities[i].tcs_id == id) return &entities[i];
    }
    return nullptr;
}

TCS_ENTITY** TCS_ENTITY_ARRAY::selectByType(int32_t type_code, uint32_t* count_out) const {
    // Set before the early returns, so a null result always comes with a count of 0.
    if (count_out) *count_out = 0;
    if (!entities || count == 0) return nullptr;
    TCS_ENTITY** list = new TCS_ENTITY*[count];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (entities[i].getType() == type_code) list[n++] = &entities[i];
    }
    // Frees the unused list, so the caller has nothing to release when the result is null.
    if (n == 0) {
        delete[] list;
        return nullptr;
    }
    if (count_out) *count_out = n;
    return list;
}

bool TCS_ENTITY_ARRAY::isInUse(const TCS_ENTITY* position) const {
    // Compared as addresses so that a foreign pointer is never subtracted.
    for (uint32_t i = 0; i < count; ++i) {
        if (position == &entities[i]) return true;
    }
    return false;
}

bool TCS_ENTITY_ARRAY::replace(TCS_ENTITY* position, const TCS_ENTITY* entity) {
    if (!entity || !isInUse(position)) return false;
    *position = *entity;
    return true;
}

bool TCS_ENTITY_ARRAY::replace(TCS_ENTITY* position, TCS_ENTITY&& entity) {
    // On refusal nothing has been moved, so the caller's entity is still intact.
    if (!isInUse(position)) return false;
    *position = std::move(entity);
    return true;
}

bool TCS_ENTITY_ARRAY::remove(TCS_ENTITY* position) {
    if (!isInUse(position)) return false;
    // Must happen before count drops. Otherwise nextSlot would later take the lowered count for
    // the capacity: 3 entities with slots 0 become slots 3 and count 2, and the next append reuses
    // the third slot.
    if (entity_slots == 0) entity_slots = count;
    if (count == 1) {
        *position = TCS_ENTITY();
        count = 0;
        return true;
    }
    --count;
    // Removing B from A, B, C, D gives A, D, C, so a loop that removes must look at the same
    // position again. If position is the last entity, it is not cleared; its items stay in the
    // spare slot until that is overwritten or the array is cleared.
    if (position != &entities[count]) *position = std::move(entities[count]);
    return true;
}
