/*
 * Stores named settings and reads them back as text or as a number. Items own copies of their
 * texts; the owner reaches them by name through the hash table and holds them through the list.
 * The accessors look at the current values and not at the default text, so an item with only a
 * default reads as having no value.
 */
#include "dbserv/dbcore/dbconfigurable.h"

#include <cstdlib>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// The array can move on every append, so a pointer into it must not be kept across one.
void append_text(char*** array, uint32_t* count, const char* text) {
    *array = static_cast<char**>(gen_realloc_array(*array, *count + 1, sizeof(char*)));
    (*array)[*count] = gen_strdup(text);
    ++*count;
}

void free_texts(char** array, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) gen_free_hook(array[i]);
    gen_free_hook(array);
}

}  // namespace

dbconfig_item::dbconfig_item(const char* item_name, int32_t item_kind, const char* default_value,
                             int32_t first, int32_t second)
    : dbhash_item(item_name),
      default_text(gen_strdup(default_value)),
      kind(item_kind),
      first_attribute(first),
      second_attribute(second) {}

dbconfig_item::~dbconfig_item() {
    free_texts(values, value_count);
    free_texts(choices, choice_count);
    gen_free_hook(default_text);
}

void dbconfig_item_add_choice(dbconfig_item* item, const char* text) {
    append_text(&item->choices, &item->choice_count, text);
}

void dbconfig_item_add_value(dbconfig_item* item, const char* text) {
    append_text(&item->values, &item->value_count, text);
}

dbconfigurable::dbconfigurable() { dbhash_table_init(&config_table); }

dbconfigurable::~dbconfigurable() { delete config_items; }

void dbconfigurable::add_config_item(dbconfig_item* item) {
    dbhash_insert(&config_table, item);
    item->next = config_items;
    config_items = item;
}

dbconfig_item* dbconfigurable::find_config_item(const char* name) const {
    return static_cast<dbconfig_item*>(dbhash_find(&config_table, name));
}

const char* dbconfigurable::get_config_string(const char* name) const {
    dbconfig_item* item = find_config_item(name);
    if (!item || item->value_count == 0) return nullptr;
    return item->values[0];
}

int32_t dbconfigurable::get_config_int(const char* name) const {
    const char* text = get_config_string(name);
    if (!text) return -1;
    char* end = nullptr;
    // Text after the number is ignored, so "12abc" gives 12. Where long has 64 bits, "0xffffffff"
    // is truncated to -1, the same answer as for a missing item.
    long value = std::strtol(text, &end, 0);
    if (end == text) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}
