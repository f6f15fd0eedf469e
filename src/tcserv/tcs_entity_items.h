// One view type for the five item lists of an entity, so that lookup,
// growth, copying and freeing are written once. Internal to src/tcserv.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"

namespace tcs_items {

// Values compare as the entity equality wants: absent text equals "".
template <class T>
bool values_equal(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, char*>) {
        return std::strcmp(a ? a : "", b ? b : "") == 0;
    } else {
        return a == b;
    }
}

// Texts the same, an absent text matching only an absent one.
inline bool same_text(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

// Values exactly the same, for a copy that would change nothing.
template <class T>
bool same_value(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, char*>) {
        return same_text(a, b);
    } else if constexpr (std::is_same_v<T, TCS_ID>) {
        return a.number == b.number && a.type == b.type && a.uniquifier == b.uniquifier && a.hostOnly == b.hostOnly;
    } else {
        return a == b;
    }
}

// A view of one list: its count, slots and storage fields inside an entity.
template <class Item>
class ListRef {
public:
    using Value = decltype(Item::value);

    ListRef(uint32_t& num, uint32_t& slots, Item*& items, const char* overflow_text)
        : num_(num), slots_(slots), items_(items), overflow_text_(overflow_text) {}

    uint32_t count() const { return num_; }
    Item* items() const { return items_; }

    // First item of that name (names compare byte for byte).
    Item* find(const char* name) const {
        for (uint32_t i = 0; i < num_; ++i) {
            if (std::strcmp(items_[i].name ? items_[i].name : "", name ? name : "") == 0) return &items_[i];
        }
        return nullptr;
    }

    // Replaces the value of the first item of that name, or appends one.
    template <class V>
    bool set(const char* name, const V& value) {
        if (slots_ == 0 && items_ && num_ != 0) slots_ = num_;
        if (Item* item = find(name)) {
            store(*item, value);
            return true;
        }
        if (!items_) {
            items_ = allocate(1);
            slots_ = 1;
        } else if (num_ == slots_) {
            Item* grown = allocate(static_cast<uint64_t>(slots_) * 2);
            // Items move: their names and texts now belong to the new storage.
            std::memcpy(static_cast<void*>(grown), items_, sizeof(Item) * slots_);
            gen_replace_owned(&items_, grown);
            slots_ *= 2;
        }
        gen_assert_failed(!(num_ > slots_), overflow_text_, __FILE__, __LINE__, 0);
        Item& item = items_[num_];
        item.name = gen_strdup(name);
        store(item, value);
        ++num_;
        return true;
    }

    // Deep copy of another list into this empty one. keep_slots: as many
    // slots as the source has (its count when 0); otherwise its count.
    void copyFrom(const ListRef& from, bool keep_slots) {
        uint32_t slots = keep_slots ? std::max(from.slots_, from.num_) : from.num_;
        num_ = from.num_;
        slots_ = slots;
        items_ = slots != 0 ? allocate(slots) : nullptr;
        for (uint32_t i = 0; i < num_; ++i) {
            items_[i].name = gen_strdup(from.items_[i].name);
            store(items_[i], from.items_[i].value);
        }
    }

    // Takes over another list's storage as it is; the other list is left
    // empty. This list must own nothing.
    void takeFrom(const ListRef& from) {
        num_ = from.num_;
        slots_ = from.slots_;
        items_ = from.items_;
        from.num_ = 0;
        from.slots_ = 0;
        from.items_ = nullptr;
    }

    // Frees every slot's texts (stale slots hold none) and the storage.
    void free() {
        for (uint32_t i = 0; items_ && i < std::max(num_, slots_); ++i) {
            gen_free_hook(items_[i].name);
            if constexpr (std::is_same_v<Value, char*>) gen_free_hook(items_[i].value);
        }
        gen_free_and_clear(&items_);
        num_ = 0;
        slots_ = 0;
    }

private:
    static Item* allocate(uint64_t slots) { return static_cast<Item*>(gen_calloc_hook(slots, sizeof(Item))); }

    template <class V>
    static void store(Item& item, const V& value) {
        if constexpr (std::is_same_v<Value, char*>) {
            char* copy = gen_strdup(value);
            gen_replace_owned(&item.value, copy);
        } else {
            item.value = value;
        }
    }

    uint32_t& num_;
    uint32_t& slots_;
    Item*& items_;
    const char* overflow_text_;
};

// The views are built on a const entity too; the caller decides whether it
// may change the list.
inline ListRef<TCS_BOOL_ITEM> bool_list(const TCS_ENTITY& e) {
    auto& m = const_cast<TCS_ENTITY&>(e);
    return {m.num_bool_items, m.bool_item_slots, m.bool_items, "(num_bool_items > bool_item_slots) == false"};
}
inline ListRef<TCS_UINT32_ITEM> uint32_list(const TCS_ENTITY& e) {
    auto& m = const_cast<TCS_ENTITY&>(e);
    return {m.num_uint32_items, m.uint32_item_slots, m.uint32_items,
            "(num_uint32_items > uint32_item_slots) == false"};
}
inline ListRef<TCS_UINT64_ITEM> uint64_list(const TCS_ENTITY& e) {
    auto& m = const_cast<TCS_ENTITY&>(e);
    return {m.num_uint64_items, m.uint64_item_slots, m.uint64_items,
            "(num_uint64_items > uint64_item_slots) == false"};
}
inline ListRef<TCS_STRING_ITEM> string_list(const TCS_ENTITY& e) {
    auto& m = const_cast<TCS_ENTITY&>(e);
    return {m.num_string_items, m.string_item_slots, m.string_items,
            "(num_string_items > string_item_slots) == false"};
}
inline ListRef<TCS_TCS_ID_ITEM> tcs_id_list(const TCS_ENTITY& e) {
    auto& m = const_cast<TCS_ENTITY&>(e);
    return {m.num_tcs_id_items, m.tcs_id_item_slots, m.tcs_id_items,
            "(num_tcs_id_items > tcs_id_item_slots) == false"};
}

// Calls f on each list, in the order bool, uint32, uint64, string, TCS_ID.
template <class F>
void for_each_list(const TCS_ENTITY& e, F&& f) {
    f(bool_list(e));
    f(uint32_list(e));
    f(uint64_list(e));
    f(string_list(e));
    f(tcs_id_list(e));
}

// Calls f on the lists of the same kind of two entities, in that order.
template <class F>
void for_each_list_pair(const TCS_ENTITY& a, const TCS_ENTITY& b, F&& f) {
    f(bool_list(a), bool_list(b));
    f(uint32_list(a), uint32_list(b));
    f(uint64_list(a), uint64_list(b));
    f(string_list(a), string_list(b));
    f(tcs_id_list(a), tcs_id_list(b));
}

}  // namespace tcs_items
