// Trace configuration items to and from record structures, and a list
// filled from a descriptor table.
#include "dbserv/trace/TraceConfigItems_struct.h"

#include <cstring>

#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// An offset has meaning only within the structure that its selection names, so descriptors of
// other selections must be skipped before any field is touched. Size 0 marks an item without a
// field, such as one that exists only in the list.
bool is_mapped(const TraceConfigItemDescriptor& d, uint32_t selection) {
    return d.selection == selection && d.type != TRACE_CONFIG_NO_VALUE && d.size != 0;
}

// These are the widths that read_field and write_field handle. Their default branch moves 8 bytes,
// so a size such as 3 has to be stopped here before it reaches them.
bool valid_size(uint32_t size) {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// Widens without sign: a one-byte field holding 0xFF reads as 255, not -1. The wider fields go
// through memcpy, so the offset need not be aligned for the integer type.
uint64_t read_field(const void* structure, const TraceConfigItemDescriptor& d) {
    const auto* at = static_cast<const unsigned char*>(structure) + d.offset;
    switch (d.size) {
    case 1: return *at;
    case 2: { uint16_t v; std::memcpy(&v, at, sizeof v); return v; }
    case 4: { uint32_t v; std::memcpy(&v, at, sizeof v); return v; }
    default: { uint64_t v; std::memcpy(&v, at, sizeof v); return v; }
    }
}

// The value's low d.size bytes, as the field's own integer type holds them.
void write_field(void* structure, const TraceConfigItemDescriptor& d, uint64_t value) {
    // Higher bytes are dropped silently: 0x1FF written to a one-byte field stores 0xFF. Only
    // d.size bytes change, so neighbouring fields keep their contents.
    auto* at = static_cast<unsigned char*>(structure) + d.offset;
    switch (d.size) {
    case 1: *at = static_cast<uint8_t>(value); break;
    case 2: { auto v = static_cast<uint16_t>(value); std::memcpy(at, &v, sizeof v); break; }
    case 4: { auto v = static_cast<uint32_t>(value); std::memcpy(at, &v, sizeof v); break; }
    default: std::memcpy(at, &value, sizeof value); break;
    }
}

// Position of the descriptor's choice whose integer is value (its position
// when the descriptor has no integers), or -1.
int64_t descriptor_choice(const TraceConfigItemDescriptor& d, uint64_t value) {
    // The first match wins when integers repeat. With integers {0, 4, 8}, value 4 gives position
    // 1; with three choices and no integers, value 2 gives 2 and value 4 gives -1.
    for (uint32_t i = 0; i < d.num_choices; ++i) {
        uint64_t integer = d.choice_ints ? d.choice_ints[i] : i;
        if (integer == value) return i;
    }
    return -1;
}

bool item_has_choice(const TraceConfigItem* item, const char* text) {
    // An item without a choices array has no choice, whatever its num_choices says.
    for (uint32_t i = 0; item->choices && i < item->num_choices; ++i) {
        if (gen_strequal(item->choices[i], text)) return true;
    }
    return false;
}

// Turns the field's integer into a choice text by way of the descriptor, then sets the item by
// that text, because the item's own choices may be fewer or in another order than the
// descriptor's.
void choice_from_struct(TraceConfigItems* list, const TraceConfigItemDescriptor& d, uint64_t value) {
    int64_t at = descriptor_choice(d, value);
    // An integer the descriptor does not know leaves the list as it was; no default is put in its
    // place.
    if (at < 0) {
        gen_warning("Illegal value for \"%s\"", d.name);
        return;
    }
    const TraceConfigItem* item = TraceConfigItems_findItem(list, d.name);
    // The item may have had its choices narrowed, for instance by a mask. A text it no longer
    // offers is passed over quietly here, where TraceConfigItems_setChoice would warn.
    if (item && !item_has_choice(item, d.choices[at])) return;
    TraceConfigItems_setChoice(list, d.name, d.choices[at], d.num_choices, d.choices, d.choice_ints);
}

TraceConfigItem* add_described(TraceConfigItems* list, const TraceConfigItemDescriptor& d) {
    switch (d.type) {
    case TRACE_CONFIG_BOOL: return TraceConfigItems_addBool(list, d.name, d.default_value != 0, false);
    // A descriptor's default is an integer, which has no text form here, so a String item starts
    // with a null value.
    case TRACE_CONFIG_STRING: return TraceConfigItems_addString(list, d.name, nullptr, false);
    case TRACE_CONFIG_NUM: return TraceConfigItems_addNum(list, d.name, d.default_value, false);
    case TRACE_CONFIG_CHOICE:
        // default_value is a position, not a choice integer: with integers {0, 4, 8}, a default of
        // 1 selects the choice whose integer is 4. The check must precede the indexing on the next
        // line.
        GEN_ASSERT(d.default_value < d.num_choices, "TraceConfigItems_Populate: default_value out of range.");
        return TraceConfigItems_addChoice(list, d.name, d.num_choices, d.choices, d.choices[d.default_value],
                                          d.choice_ints);
    case TRACE_CONFIG_NO_VALUE: return TraceConfigItems_addItem(list, d.type, d.name, nullptr, false);
    default: GEN_ASSERT(false, "TraceConfigItems_Populate: unsupported type."); return nullptr;
    }
}

void take_if_unset(char** slot, const char* text) {
    // A text the list already has takes precedence over the table's. The copy is needed because
    // the list owns its texts and releases them itself.
    if (!*slot) *slot = gen_strdup(text);
}

}  // namespace

// Can be run on a list that already has items: these keep their value and choices, and only absent
// names are added. Flags, config name and parent are applied to both kinds.
int TraceConfigItems_Populate(TraceConfigItems* list, const TraceConfigDescriptorTable* table) {
    if (!table) return 0;
    for (uint32_t i = 0; i < table->count; ++i) {
        const TraceConfigItemDescriptor& d = table->items[i];
        if (!TraceConfigItems_findItem(list, d.name)) {
            GEN_ASSERT(add_described(list, d) != nullptr, "TraceConfigItems_Populate: failed to add item.");
        }
        // Capability items and those marked hidden are also made temporary, and the continue
        // leaves them without the table's config name and parent.
        if (d.selection == TRACE_CONFIG_STRUCT_CAPS || d.hidden != 0) {
            TraceConfigItems_setHidden(list, d.name, true);
            TraceConfigItems_setTemporary(list, d.name, true);
            continue;
        }
        // Hidden only, not temporary, and it still receives its config name and parent below.
        if (gen_strequal(d.name, "Buffer Size")) TraceConfigItems_setHidden(list, d.name, true);
        TraceConfigItems_setConfigName(list, d.name, d.config_name);
        TraceConfigItems_setParent(list, d.name, d.parent);
    }
    take_if_unset(&list->gui_label, table->gui_label);
    take_if_unset(&list->config_file_child_tree_name, table->config_file_child_tree_name);
    take_if_unset(&list->help_key, table->help_key);
    return 1;
}

// Setters create absent items, so this also works on a list that was never populated. Unlike
// TraceConfigItems_Populate, it reads the table without a null check, so one must be given.
int TraceConfigItems_FromStruct(TraceConfigItems* list, uint32_t selection, const void* structure,
                                const TraceConfigDescriptorTable* table) {
    for (uint32_t i = 0; i < table->count; ++i) {
        const TraceConfigItemDescriptor& d = table->items[i];
        if (!is_mapped(d, selection)) continue;
        GEN_ASSERT(valid_size(d.size), "TraceConfigItems_FromStruct: unsupported size.");
        uint64_t value = read_field(structure, d);
        // A String has no integer form, so its descriptor must have size 0, which makes is_mapped
        // pass over it before this check.
        bool known = d.type == TRACE_CONFIG_BOOL || d.type == TRACE_CONFIG_NUM || d.type == TRACE_CONFIG_CHOICE;
        GEN_ASSERT(known, "TraceConfigItems_FromStruct: unsupported type.");
        const TraceConfigItem* item = TraceConfigItems_findItem(list, d.name);
        if (item && item->type != d.type) {
            // The trace server named an item alike with another type: its
            // value has no field to come from, so it stays as it is.
            gen_warning("TraceConfigItems_FromStruct: \"%s\" is not of the described type; left unchanged.",
                        d.name);
            continue;
        }
        switch (d.type) {
        // Any non-zero field counts as On, so a field of 2 comes back as 1 when
        // TraceConfigItems_ToStruct writes it.
        case TRACE_CONFIG_BOOL: TraceConfigItems_setBool(list, d.name, value != 0, false); break;
        case TRACE_CONFIG_NUM: TraceConfigItems_setNum(list, d.name, value, false); break;
        default: choice_from_struct(list, d, value); break;
        }
    }
    return 1;
}

// Writes only the fields mapped for this selection whose items exist; all other bytes of the
// structure keep what the caller put there. The result is 1 even when items were skipped.
int TraceConfigItems_ToStruct(const TraceConfigItems* list, uint32_t selection, void* structure,
                              const TraceConfigDescriptorTable* table) {
    for (uint32_t i = 0; i < table->count; ++i) {
        const TraceConfigItemDescriptor& d = table->items[i];
        if (!is_mapped(d, selection)) continue;
        // Asked first because the getters answer 0 for an absent item, and that 0 would overwrite
        // the caller's field.
        if (!TraceConfigItems_findItem(list, d.name)) {
            gen_warning("TraceConfigItems_ToStruct: No Config item with the name \"%s\"", d.name);
            continue;
        }
        uint64_t value = 0;
        switch (d.type) {
        case TRACE_CONFIG_BOOL: value = static_cast<uint64_t>(TraceConfigItems_getBool(list, d.name)); break;
        case TRACE_CONFIG_NUM: value = TraceConfigItems_getNum(list, d.name); break;
        // The choice integer has 32 bits, so in an 8-byte field the upper half becomes zero.
        case TRACE_CONFIG_CHOICE: value = TraceConfigItems_getChoiceInt(list, d.name); break;
        default: GEN_ASSERT(false, "TraceConfigItems_ToStruct: unsupported type."); break;
        }
        GEN_ASSERT(valid_size(d.size), "TraceConfigItems_ToStruct: unsupported size.");
        write_field(structure, d, value);
    }
    return 1;
}
