// Trace configuration items: lists, items, getters and setters.
#include "dbserv/trace/TraceConfigItems.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// These exact spellings are the stored form of a bool. getBool compares with "On", so any other
// text reads as false.
const char* bool_text(bool flag) {
    return flag ? "On" : "Off";
}

// The stored form of a number: 255 becomes "0xff". The 0x prefix lets getNum read it back with
// base 0. The caller owns the text.
char* num_text(uint64_t value) {
    return gen_strprintf("0x%llx", static_cast<unsigned long long>(value));
}

// The copy is made before the old text is freed, so text may point at the very string that the
// slot holds.
void replace_text(char** slot, const char* text) {
    char* copy = gen_strdup(text);
    gen_free_hook(*slot);
    *slot = copy;
}

// Unlike replace_text this makes no copy: the slot becomes the owner of text, which must come from
// the gen_ allocator.
void take_text(char** slot, char* text) {
    gen_free_hook(*slot);
    *slot = text;
}

// Owned copies of count texts; null for none.
char** copy_texts(const char* const* texts, uint32_t count) {
    if (!texts || count == 0) return nullptr;
    char** out = static_cast<char**>(gen_calloc_hook(count, sizeof *out));
    for (uint32_t i = 0; i < count; ++i) out[i] = gen_strdup(texts[i]);
    return out;
}

// The size is worked out in 64 bits: 0x40000000 integers of 4 bytes would wrap to 0 in 32 bits.
uint32_t* copy_ints(const uint32_t* ints, uint32_t count) {
    if (!ints || count == 0) return nullptr;
    return static_cast<uint32_t*>(gen_memdup(ints, static_cast<uint64_t>(count) * sizeof *ints));
}

// Pointers and counts are reset together, so the item is left as a valid one without choices and
// can be filled or freed again.
void free_choices(TraceConfigItem* item) {
    for (uint32_t i = 0; item->choices && i < item->num_choices; ++i) gen_free_hook(item->choices[i]);
    gen_free_hook(item->choices);
    gen_free_hook(item->choice_ints);
    item->choices = nullptr;
    item->choice_ints = nullptr;
    item->num_choices = 0;
    item->num_choice_ints = 0;
}

// Choice texts and integers as an item holds them; a count without its
// array (never made here) counts as none.
uint32_t choice_count(const TraceConfigItem* item) {
    return item->choices ? item->num_choices : 0;
}

uint32_t choice_int_count(const TraceConfigItem* item) {
    return item->choice_ints ? item->num_choice_ints : 0;
}

// The old arrays are freed before the new ones are copied, so choices and choice_ints must not be
// the item's own. Integers are kept only along with texts, and choice_ints must then hold count
// entries.
void set_choices(TraceConfigItem* item, uint32_t count, const char* const* choices, const uint32_t* choice_ints) {
    free_choices(item);
    item->choices = copy_texts(choices, count);
    item->num_choices = item->choices ? count : 0;
    item->choice_ints = copy_ints(choice_ints, item->num_choices);
    item->num_choice_ints = item->choice_ints ? item->num_choices : 0;
}

// Position of value among the item's choices, or -1.
int64_t choice_position(const TraceConfigItem* item, const char* value) {
    // The first match wins when a text occurs twice. The 64-bit result keeps -1 apart from every
    // possible 32-bit position.
    for (uint32_t i = 0; i < choice_count(item); ++i) {
        if (gen_strequal(item->choices[i], value)) return i;
    }
    return -1;
}

// A fresh cleared slot at the end of the list, after addItem's warnings.
TraceConfigItem* append_slot(TraceConfigItems* list, const char* name) {
    // Neither warning stops the call: the item is appended all the same. With a duplicate name,
    // lookups go on finding the earlier item.
    if (!list->state.allow_new_items) {
        gen_warning("TraceConfigItems::addItem: \"%s\" added when new items are not allowed.", name);
    }
    if (TraceConfigItems_findItem(list, name)) {
        gen_warning("TraceConfigItems::addItem: there is already an item named \"%s\".", name);
    }
    uint32_t count = TraceConfigItems_count(list);
    // A list read from the wire or copied holds exactly its items.
    if (list->state.capacity < count) list->state.capacity = count;
    // Capacity runs 20, 40, 80 for a list that starts empty. Growing may move the array, so item
    // pointers obtained earlier must not be used after an add.
    if (count == list->state.capacity) {
        uint32_t capacity = count ? count * 2 : 20;
        // Catches the doubling wrapping around: a count of 0x80000000 would give a capacity of 0.
        GEN_CHECK(capacity > count);
        list->items = static_cast<TraceConfigItem*>(gen_realloc_array(list->items, capacity, sizeof *list->items));
        list->state.capacity = capacity;
    }
    list->num = count + 1;
    TraceConfigItem* item = &list->items[count];
    // The slot may hold old bytes, from the reallocation or from an item that removeItem moved
    // down. Its pointers must not be taken for texts this item owns.
    std::memset(static_cast<void*>(item), 0, sizeof *item);
    return item;
}

// A missing item gives null without a word; a type mismatch also warns, unless warning is null.
// The warning is a format string with one %s for the name.
TraceConfigItem* find_typed(const TraceConfigItems* list, const char* name, uint32_t type, const char* warning) {
    TraceConfigItem* item = TraceConfigItems_findItem(list, name);
    if (!item) return nullptr;
    if (item->type != type) {
        if (warning) gen_warning(warning, name);
        return nullptr;
    }
    return item;
}

// Takes ownership of value. A true hidden marks the item hidden and temporary, while false leaves
// both flags as they are and does not show a hidden item again.
void set_value(TraceConfigItem* item, char* value, bool hidden) {
    take_text(&item->value, value);
    if (hidden) {
        item->hidden = true;
        item->temporary = true;
    }
}

}  // namespace

// A list without an array counts as empty whatever num says, so loops bounded by this count never
// index a null array.
uint32_t TraceConfigItems_count(const TraceConfigItems* list) {
    return list->items ? list->num : 0;
}

// -- single items ------------------------------------------------------------

void TraceConfigItem_initCopy(TraceConfigItem* dst, const TraceConfigItem* src) {
    *dst = *src;
    // The struct assignment copied the plain fields but also the pointers. Each owned text and
    // array must now get its own copy, or both items would free the same memory. Whatever dst held
    // before is overwritten without being freed.
    dst->name = gen_strdup(src->name);
    dst->config_name = gen_strdup(src->config_name);
    dst->help_key = gen_strdup(src->help_key);
    dst->parent = gen_strdup(src->parent);
    dst->requires_name = gen_strdup(src->requires_name);
    dst->requires_value = gen_strdup(src->requires_value);
    dst->default_value = gen_strdup(src->default_value);
    dst->value = gen_strdup(src->value);
    dst->num_choices = choice_count(src);
    dst->choices = copy_texts(src->choices, dst->num_choices);
    dst->num_choice_ints = choice_int_count(src);
    dst->choice_ints = copy_ints(src->choice_ints, dst->num_choice_ints);
}

// Compares the current value, the choices and their integers, plus the hidden and disabled flags
// unless ignore_flags is set. Name, type and default value are not looked at, so the caller has to
// pair up the right items.
int TraceConfigItem_differs(const TraceConfigItem* a, const TraceConfigItem* b, bool ignore_flags) {
    if (!ignore_flags && (a->hidden != b->hidden || a->disabled != b->disabled)) return 1;
    if (!gen_strequal(a->value, b->value)) return 1;
    if (choice_count(a) != choice_count(b) || choice_int_count(a) != choice_int_count(b)) return 1;
    for (uint32_t i = 0; i < choice_count(a); ++i) {
        if (!gen_strequal(a->choices[i], b->choices[i])) return 1;
    }
    for (uint32_t i = 0; i < choice_int_count(a); ++i) {
        if (a->choice_ints[i] != b->choice_ints[i]) return 1;
    }
    return 0;
}

// -- whole lists -------------------------------------------------------------

void TraceConfigItems_initCopy(TraceConfigItems* dst, const TraceConfigItems* src) {
    // dst is treated as raw storage; a list already in use goes through TraceConfigItems_assign
    // instead, which frees the old contents.
    traceconfigitems_init(dst);
    uint32_t count = TraceConfigItems_count(src);
    if (count) {
        dst->items = static_cast<TraceConfigItem*>(gen_calloc_hook(count, sizeof *dst->items));
        for (uint32_t i = 0; i < count; ++i) TraceConfigItem_initCopy(&dst->items[i], &src->items[i]);
    }
    dst->num = count;
    // The array has no spare room, so the next add reallocates: a copy of 5 items grows to a
    // capacity of 10.
    dst->state.capacity = count;
    dst->gui_label = gen_strdup(src->gui_label);
    dst->config_file_child_tree_name = gen_strdup(src->config_file_child_tree_name);
    dst->help_key = gen_strdup(src->help_key);
}

// The copy is complete before dst is destroyed. The final struct assignment hands its memory to
// dst, so copy itself must not be destroyed.
void TraceConfigItems_assign(TraceConfigItems* dst, const TraceConfigItems* src) {
    if (dst == src) return;
    TraceConfigItems copy;
    TraceConfigItems_initCopy(&copy, src);
    // Once cleared, the allow-new-items flag stays cleared: it belongs to
    // the list, not to the items it is given.
    copy.state.allow_new_items = dst->state.allow_new_items;
    traceconfigitems_destroy(dst);
    *dst = copy;
}

// Frees the list structure too, so it is for lists allocated on their own, such as the result of
// TraceConfigItems_diff, and not for one embedded in another object.
void TraceConfigItems_free(TraceConfigItems* list) {
    if (!list) return;
    traceconfigitems_destroy(list);
    gen_free_hook(list);
}

// Order does not matter: each item of a is looked up in b by type and name, then compared with its
// flags. This relies on names being unique within a list. The lists' own labels and help keys are
// not compared.
int TraceConfigItems_equal(const TraceConfigItems* a, const TraceConfigItems* b) {
    uint32_t count = TraceConfigItems_count(a);
    if (count != TraceConfigItems_count(b)) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const TraceConfigItem* item = &a->items[i];
        const TraceConfigItem* match = nullptr;
        for (uint32_t j = 0; j < count && !match; ++j) {
            const TraceConfigItem* other = &b->items[j];
            if (other->type == item->type && gen_strequal(other->name, item->name)) match = other;
        }
        if (!match || TraceConfigItem_differs(item, match, false)) return 0;
    }
    return 1;
}

// Where both lists have a name, b's item replaces a's completely, flags and default included, and
// keeps a's position. Items found only in a stay; those found only in b are appended, with
// append_slot's warnings.
void TraceConfigItems_merge(TraceConfigItems* a, const TraceConfigItems* b) {
    if (a == b) return;
    for (uint32_t i = 0; i < TraceConfigItems_count(b); ++i) {
        const TraceConfigItem* from = &b->items[i];
        TraceConfigItem* item = TraceConfigItems_findItem(a, from->name);
        if (!item) {
            TraceConfigItems_addItemCopy(a, from);
            continue;
        }
        TraceConfigItem copy;
        TraceConfigItem_initCopy(&copy, from);
        // The copy already holds its own texts, so the old item can be destroyed and its slot
        // filled by plain assignment.
        traceconfigitem_destroy(item);
        *item = copy;
    }
}

// Compares by position, not by name, so both lists need the same order. If a has 3 items, b has 5
// and only position 1 changed, the result holds b's items 1, 3 and 4. Items past the end of b are
// not reported. Returns null when nothing differs; otherwise the caller owns the list.
TraceConfigItems* TraceConfigItems_diff(const TraceConfigItems* a, const TraceConfigItems* b, bool ignore_flags) {
    TraceConfigItems* out = nullptr;
    uint32_t old_count = TraceConfigItems_count(a);
    for (uint32_t i = 0; i < TraceConfigItems_count(b); ++i) {
        const TraceConfigItem* item = &b->items[i];
        if (i < old_count && !TraceConfigItem_differs(&a->items[i], item, ignore_flags)) continue;
        if (!out) {
            out = static_cast<TraceConfigItems*>(gen_calloc_hook(1, sizeof *out));
            traceconfigitems_init(out);
        }
        TraceConfigItems_addItemCopy(out, item);
    }
    return out;
}

// -- adding, finding, removing -------------------------------------------------

TraceConfigItem* TraceConfigItems_addItem(TraceConfigItems* list, uint32_t type, const char* name,
                                          const char* value, bool hidden) {
    // The given value becomes both the default and the current value, as two separate copies, so a
    // later setter can change one without the other.
    TraceConfigItem* item = append_slot(list, name);
    item->type = type;
    item->name = gen_strdup(name);
    item->default_value = gen_strdup(value);
    item->value = gen_strdup(value);
    if (hidden) {
        item->hidden = true;
        item->temporary = true;
    }
    return item;
}

TraceConfigItem* TraceConfigItems_addBool(TraceConfigItems* list, const char* name, bool flag, bool hidden) {
    return TraceConfigItems_addItem(list, TRACE_CONFIG_BOOL, name, bool_text(flag), hidden);
}

TraceConfigItem* TraceConfigItems_addString(TraceConfigItems* list, const char* name, const char* text,
                                            bool hidden) {
    return TraceConfigItems_addItem(list, TRACE_CONFIG_STRING, name, text, hidden);
}

TraceConfigItem* TraceConfigItems_addNum(TraceConfigItems* list, const char* name, uint64_t value, bool hidden) {
    char* text = num_text(value);
    TraceConfigItem* item = TraceConfigItems_addItem(list, TRACE_CONFIG_NUM, name, text, hidden);
    // addItem made its own copies, so the temporary text is released here.
    gen_free_hook(text);
    return item;
}

// value is stored without checking that it is among the choices; if it is not, getChoiceInt warns
// and answers 0.
TraceConfigItem* TraceConfigItems_addChoice(TraceConfigItems* list, const char* name, uint32_t count,
                                            const char* const* choices, const char* value,
                                            const uint32_t* choice_ints) {
    TraceConfigItem* item = TraceConfigItems_addItem(list, TRACE_CONFIG_CHOICE, name, value, false);
    set_choices(item, count, choices, choice_ints);
    return item;
}

TraceConfigItem* TraceConfigItems_addItemCopy(TraceConfigItems* list, const TraceConfigItem* item) {
    // Copy before growing: item may lie in list's own array.
    TraceConfigItem copy;
    TraceConfigItem_initCopy(&copy, item);
    // The name comes from the copy, because growing the array may free the memory that item points
    // into. The slot then takes over the copy's texts.
    TraceConfigItem* slot = append_slot(list, copy.name);
    *slot = copy;
    return slot;
}

// Removes the first item with this name and keeps the order of the rest. Pointers to later items
// are off by one afterwards.
int TraceConfigItems_removeItem(TraceConfigItems* list, const char* name) {
    TraceConfigItem* item = TraceConfigItems_findItem(list, name);
    if (!item) return 0;
    uint32_t count = TraceConfigItems_count(list);
    auto at = static_cast<uint32_t>(item - list->items);
    traceconfigitem_destroy(item);
    // Items move as raw bytes and their texts move with them. With 5 items and position 1 removed,
    // the 3 behind it shift down.
    std::memmove(static_cast<void*>(item), item + 1, (count - at - 1) * sizeof *item);
    list->num = count - 1;
    return 1;
}

// A linear search that returns the first match. The pointer goes into the list's array and lasts
// until an item is added or removed.
TraceConfigItem* TraceConfigItems_findItem(const TraceConfigItems* list, const char* name) {
    for (uint32_t i = 0; i < TraceConfigItems_count(list); ++i) {
        if (gen_strequal(list->items[i].name, name)) return &list->items[i];
    }
    return nullptr;
}

// -- getters -----------------------------------------------------------------

int TraceConfigItems_getBool(const TraceConfigItems* list, const char* name) {
    const TraceConfigItem* item =
        find_typed(list, name, TRACE_CONFIG_BOOL, "TraceConfigItems::getBool called on non-Bool item \"%s\".");
    // A missing item, one of another type and one set to "Off" all give 0.
    return item && gen_strequal(item->value, "On") ? 1 : 0;
}

uint64_t TraceConfigItems_getNum(const TraceConfigItems* list, const char* name) {
    const TraceConfigItem* item =
        find_typed(list, name, TRACE_CONFIG_NUM, "TraceConfigItems::getNum called on non-Num item \"%s\".");
    // 0 also stands for a missing item or value, so a caller that must tell it from a stored zero
    // has to look the item up.
    if (!item || !item->value) return 0;
    return gen_strtoull(item->value, nullptr, 0);
}

// The text still belongs to the item and is valid only until the value is replaced or the item
// goes. Choice items answer with the text of the current choice.
const char* TraceConfigItems_getString(const TraceConfigItems* list, const char* name) {
    const TraceConfigItem* item = TraceConfigItems_findItem(list, name);
    if (!item) return nullptr;
    if (item->type != TRACE_CONFIG_STRING && item->type != TRACE_CONFIG_CHOICE) {
        gen_warning("TraceConfigItems::getString called on non-String non-Choice item \"%s\".", name);
        return nullptr;
    }
    return item->value;
}

// Maps the current choice to its integer, or to its position when the item has no integers. With
// choices A, B, C and integers 4, 8, 16, the value B gives 8; without integers it gives 1.
uint32_t TraceConfigItems_getChoiceInt(const TraceConfigItems* list, const char* name) {
    const TraceConfigItem* item = find_typed(list, name, TRACE_CONFIG_CHOICE,
                                             "TraceConfigItems::getChoiceInt called on non-Choice item \"%s\".");
    if (!item) return 0;
    int64_t at = choice_position(item, item->value);
    // A list from the trace server may carry fewer integers than choices:
    // a choice without its integer has no number to answer.
    bool has_ints = choice_int_count(item) != 0;
    if (at < 0 || (has_ints && at >= choice_int_count(item))) {
        gen_warning("TraceConfigItems::getChoiceInt '%s' has invalid value '%s'.", name, item->value);
        return 0;
    }
    return has_ints ? item->choice_ints[at] : static_cast<uint32_t>(at);
}

// -- setters -----------------------------------------------------------------

TraceConfigItem* TraceConfigItems_setBool(TraceConfigItems* list, const char* name, bool flag, bool hidden) {
    // A missing item is created, and an existing one of another type is left alone and answered
    // with null. The default value of an existing item does not change.
    TraceConfigItem* item = TraceConfigItems_findItem(list, name);
    if (!item) return TraceConfigItems_addBool(list, name, flag, hidden);
    if (item->type != TRACE_CONFIG_BOOL) return nullptr;
    set_value(item, gen_strdup(bool_text(flag)), hidden);
    return item;
}

TraceConfigItem* TraceConfigItems_setNum(TraceConfigItems* list, const char* name, uint64_t value, bool hidden) {
    TraceConfigItem* item = TraceConfigItems_findItem(list, name);
    if (!item) return TraceConfigItems_addNum(list, name, value, hidden);
    if (item->type != TRACE_CONFIG_NUM) return nullptr;
    // num_text returns fresh memory and set_value takes it over, so there is nothing to free here.
    set_value(item, num_text(value), hidden);
    return item;
}

// Also accepts choice items, and does so without looking the text up among their choices;
// setChoice makes that check.
TraceConfigItem* TraceConfigItems_setString(TraceConfigItems* list, const char* name, const char* text,
                                            bool hidden) {
    TraceConfigItem* item = TraceConfigItems_findItem(list, name);
    if (!item) return TraceConfigItems_addString(list, name, text, hidden);
    if (item->type != TRACE_CONFIG_STRING && item->type != TRACE_CONFIG_CHOICE) return nullptr;
    replace_text(&item->value, text);
    return item;
}

// count, choices and choice_ints matter only when the item has to be created. An existing item
// keeps its choices, and value must be one of them.
TraceConfigItem* TraceConfigItems_setChoice(TraceConfigItems* list, const char* name, const char* value,
                                            uint32_t count, const char* const* choices,
                                            const uint32_t* choice_ints) {
    TraceConfigItem* item = TraceConfigItems_findItem(list, name);
    if (!item) {
        // An item cannot be created without choices, so a call that passes none only updates an
        // existing item.
        if (count == 0) return nullptr;
        return TraceConfigItems_addChoice(list, name, count, choices, value, choice_ints);
    }
    if (item->type != TRACE_CONFIG_CHOICE) return nullptr;
    int64_t at = choice_position(item, value);
    if (at < 0) {
        gen_warning("TraceConfigItems::setChoice '%s' is not a vaild value for '%s'.", value, name);
        return nullptr;
    }
    replace_text(&item->value, value);
    return item;
}

// The reverse of getChoiceInt: finds the choice for an integer and stores its text. Returns 0 and
// keeps the old value when nothing fits.
int TraceConfigItems_setChoiceInt(TraceConfigItems* list, const char* name, uint32_t integer) {
    TraceConfigItem* item = find_typed(list, name, TRACE_CONFIG_CHOICE, nullptr);
    if (!item) return 0;
    int64_t at = -1;
    if (choice_int_count(item) == 0) {
        // Without integers the number is itself a position: with 3 choices, 0 to 2 are accepted.
        if (integer < choice_count(item)) at = integer;
    } else {
        // The two arrays may differ in length, and a match is used to index the texts. With 5
        // integers and 3 choices, only the first 3 integers are searched.
        uint32_t n = choice_int_count(item) < choice_count(item) ? choice_int_count(item) : choice_count(item);
        for (uint32_t i = 0; i < n && at < 0; ++i) {
            if (item->choice_ints[i] == integer) at = i;
        }
    }
    if (at < 0) return 0;
    replace_text(&item->value, item->choices[at]);
    return 1;
}

// Sets both the current and the default value, then swaps the choices. The arguments must come
// from outside the item, whose old texts are freed on the way.
TraceConfigItem* TraceConfigItems_replaceChoices(TraceConfigItems* list, const char* name, uint32_t count,
                                                 const char* const* choices, const char* value,
                                                 const uint32_t* choice_ints) {
    TraceConfigItem* item = find_typed(list, name, TRACE_CONFIG_CHOICE, nullptr);
    if (!item) return nullptr;
    replace_text(&item->value, value);
    replace_text(&item->default_value, value);
    if (choice_ints) {
        set_choices(item, count, choices, choice_ints);
    } else {
        // The integers stay as they were; only the texts change.
        for (uint32_t i = 0; item->choices && i < item->num_choices; ++i) gen_free_hook(item->choices[i]);
        gen_free_hook(item->choices);
        item->choices = copy_texts(choices, count);
        // num_choice_ints is left alone and may now differ from num_choices, which is why the
        // choice integer functions check both counts.
        item->num_choices = item->choices ? count : 0;
    }
    // Called only for its warning, which appears when the new value is not among the new choices
    // or has no integer.
    TraceConfigItems_getChoiceInt(list, name);
    return item;
}

// Bit i of mask keeps choice i: with 3 choices, mask 5 keeps positions 0 and 2. Choices from
// position 64 on have no bit and are dropped.
TraceConfigItem* TraceConfigItems_replaceChoicesMasked(TraceConfigItems* list, const char* name, uint32_t count,
                                                       const char* const* choices, const char* value,
                                                       const uint32_t* choice_ints, uint64_t mask) {
    if (!choices) count = 0;
    const char** kept = count ? static_cast<const char**>(gen_calloc_hook(count, sizeof *kept)) : nullptr;
    uint32_t* kept_ints =
        count && choice_ints ? static_cast<uint32_t*>(gen_calloc_hook(count, sizeof *kept_ints)) : nullptr;
    uint32_t n = 0;
    // The limit of 64 also keeps the shift below the width of mask, where a larger shift would be
    // undefined.
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        if (!(mask >> i & 1)) continue;
        // Texts and integers are packed with the same index n, so each kept choice stays beside
        // its own integer.
        if (kept_ints) kept_ints[n] = choice_ints[i];
        kept[n++] = choices[i];
    }
    TraceConfigItem* item = TraceConfigItems_replaceChoices(list, name, n, kept, value, kept_ints);
    // kept only borrows the caller's texts and replaceChoices has copied them, so just the two
    // arrays are freed.
    gen_free_hook(kept);
    gen_free_hook(kept_ints);
    return item;
}

// -- attributes --------------------------------------------------------------

void TraceConfigItems_setHelpKey(TraceConfigItems* list, const char* name, const char* help_key) {
    // Like the other attribute setters below, this does nothing when the name is not in the list
    // and gives no warning.
    if (TraceConfigItem* item = TraceConfigItems_findItem(list, name)) replace_text(&item->help_key, help_key);
}

void TraceConfigItems_setConfigName(TraceConfigItems* list, const char* name, const char* config_name) {
    if (TraceConfigItem* item = TraceConfigItems_findItem(list, name)) replace_text(&item->config_name, config_name);
}

void TraceConfigItems_setParent(TraceConfigItems* list, const char* name, const char* parent) {
    if (TraceConfigItem* item = TraceConfigItems_findItem(list, name)) replace_text(&item->parent, parent);
}

void TraceConfigItems_setScope(TraceConfigItems* list, const char* name, uint32_t scope) {
    if (TraceConfigItem* item = TraceConfigItems_findItem(list, name)) item->scope = scope;
}

// Changes the hidden flag alone, unlike the hidden argument of the add functions, which also marks
// the item temporary.
void TraceConfigItems_setHidden(TraceConfigItems* list, const char* name, bool hidden) {
    if (TraceConfigItem* item = TraceConfigItems_findItem(list, name)) item->hidden = hidden;
}

void TraceConfigItems_setDisabled(TraceConfigItems* list, const char* name, bool disabled) {
    if (TraceConfigItem* item = TraceConfigItems_findItem(list, name)) item->disabled = disabled;
}

void TraceConfigItems_setTemporary(TraceConfigItems* list, const char* name, bool temporary) {
    if (TraceConfigItem* item = TraceConfigItems_findItem(list, name)) item->temporary = temporary;
}

// Table rows whose name is not in the list are skipped, so one table can serve lists that hold
// only some of its items.
void TraceConfigItems_setHelpKeys(TraceConfigItems* list, const TraceConfigHelpKey* table, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) TraceConfigItems_setHelpKey(list, table[i].name, table[i].help_key);
}

void TraceConfigItems_setDisabledVisibility(TraceConfigItems* list, const char* name, bool disabled) {
    TraceConfigItems_setDisabled(list, name, disabled);
    // The hidden flag follows disabled in both directions, but only while the list's own "DVis"
    // item is "On". If that item is missing, getBool gives 0 and visibility stays as it was.
    if (TraceConfigItems_getBool(list, "DVis")) TraceConfigItems_setHidden(list, name, disabled);
}

// -- queries -----------------------------------------------------------------

int TraceConfigItems_requirementMet(const TraceConfigItems* list, const TraceConfigItem* item) {
    // A disabled item fails whatever it requires; an enabled one without a requirement passes.
    if (item->disabled) return 0;
    if (!item->requires_name) return 1;
    const TraceConfigItem* required = TraceConfigItems_findItem(list, item->requires_name);
    // The comparison is by text, so requires_value must use the stored form: "On" for a bool, or
    // "0x10" for a number stored as 16. A required item that is missing counts as not met.
    return required && gen_strequal(required->value, item->requires_value) ? 1 : 0;
}

// Looks only at the hidden flag, so a disabled item still counts as visible. An empty list gives
// 0.
int TraceConfigItems_hasVisibleItem(const TraceConfigItems* list) {
    for (uint32_t i = 0; i < TraceConfigItems_count(list); ++i) {
        if (!list->items[i].hidden) return 1;
    }
    return 0;
}

// Checks that text is one number with optional white space around it and returns a copy of just
// the number, which the caller frees: " 0x10 " gives "0x10", while "12ab" gives null.
char* TraceConfigItems_parseNumber(const char* text) {
    if (!text) return nullptr;
    const char* start = text;
    while (gen_isspace(static_cast<unsigned char>(*start))) ++start;
    char* end = nullptr;
    // Only the end position matters here; the parsed value is dropped.
    gen_parse_uint64(start, &end, 0);
    // Nothing was consumed, as with an empty or blank text, so there is no number to return.
    if (end == start) return nullptr;
    for (const char* rest = end; *rest; ++rest) {
        if (!gen_isspace(static_cast<unsigned char>(*rest))) return nullptr;
    }
    return gen_strndup(start, static_cast<uint64_t>(end - start));
}
