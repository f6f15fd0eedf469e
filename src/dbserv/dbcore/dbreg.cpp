/*
 * Builds the named items that describe a core's registers and aliases, and keeps copies of
 * register values in a hash table. The list builders make one new item per table entry and link
 * them through next. The cache goes through dbhash_find by register name: a store updates the item
 * found or inserts a new one, a lookup returns a pointer into the item, and a clear frees value
 * bytes and items together, so looked-up pointers end there.
 */
#include "dbserv/dbcore/dbreg.h"

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

dbreg::dbreg(const char* reg_name, uint32_t reg_number, uint32_t reg_size, uint32_t reg_flags)
    : dbhash_item(reg_name), number(reg_number), size(reg_size), flags(reg_flags) {}

dbreg_alias::dbreg_alias(const char* alias_name, const char* target)
    : dbhash_item(alias_name), target_name(gen_strdup(target)) {}

// Pairs with the gen_strdup in the constructor, since the alias owns its copy of the name.
dbreg_alias::~dbreg_alias() { gen_free_hook(target_name); }

dbreg_cache_item::dbreg_cache_item(const char* reg_name, const regbuf* source) : dbhash_item(reg_name) {
    regbuf_dup(&value, source);
}

void dbreg_cache_store(dbhash_table* cache, const char* reg_name, const regbuf* value) {
    auto* item = static_cast<dbreg_cache_item*>(dbhash_find(cache, reg_name));
    if (!item) {
        dbhash_insert(cache, new dbreg_cache_item(reg_name, value));
        return;
    }
    // A copy into bytes of another length would keep stale bytes or fail.
    if (item->value.length != value->length) {
        // Releases the old bytes before regbuf_dup sets value up anew, as it does in the
        // constructor.
        regbuf_free(&item->value);
        regbuf_dup(&item->value, value);
        return;
    }
    regbuf_copy(&item->value, value);
}

regbuf* dbreg_cache_lookup(const dbhash_table* cache, const char* reg_name) {
    auto* item = static_cast<dbreg_cache_item*>(dbhash_find(cache, reg_name));
    return item ? &item->value : nullptr;
}

void dbreg_cache_clear(dbhash_table* cache) {
    for (uint32_t bucket = 0; bucket < DBHASH_BUCKETS; ++bucket) {
        dbhash_item* item = cache->heads[bucket];
        cache->heads[bucket] = nullptr;
        while (item) {
            // Read before the delete, because the link lives inside the item.
            dbhash_item* following = item->bucket_link;
            regbuf_free(&static_cast<dbreg_cache_item*>(item)->value);
            delete item;
            item = following;
        }
    }
}

namespace {

// Builds a list of count items made by make(i), linked in index order.
template <class Item, class Make>
Item* build_list(uint32_t count, Make make) {
    Item* head = nullptr;
    Item* last = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        Item* item = make(i);
        // Appending at last keeps index order without walking the list; for count 0 head stays
        // null.
        if (last) {
            last->next = item;
        } else {
            head = item;
        }
        last = item;
    }
    return head;
}

}  // namespace

dbreg* dbreg_list_from_table(const dbreg_record* records, uint32_t count) {
    return build_list<dbreg>(count, [&](uint32_t i) {
        return new dbreg(records[i].name, records[i].number, records[i].size, 0);
    });
}

dbreg* dbreg_list_from_table2(const dbreg_record* records, uint32_t count) {
    return build_list<dbreg>(count, [&](uint32_t i) {
        return new dbreg(records[i].name, records[i].number, records[i].size, records[i].flags);
    });
}

dbreg_alias* dbreg_alias_list_from_pairs(const dbreg_alias_pair* pairs, uint32_t count) {
    return build_list<dbreg_alias>(count, [&](uint32_t i) {
        return new dbreg_alias(pairs[i].alias_name, pairs[i].target_name);
    });
}
