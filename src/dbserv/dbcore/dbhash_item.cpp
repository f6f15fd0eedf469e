/*
 * Keeps named items in buckets chained through bucket_link, separate from the next links that hold
 * a list together and own its followers. A table points to its items without owning them, and
 * nothing here takes an item out again, so the items must outlive every search. dbhash_table_init
 * has to run before the first insert.
 */
#include "dbserv/dbcore/dbhash_item.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

dbhash_item::dbhash_item(const char* item_name) : name(gen_strdup(item_name)) {}

dbhash_item::~dbhash_item() {
    gen_free_and_clear(&name);
    db_delete_followers(next);
}

dbhash_item* dbhash_item_list_append(dbhash_item* head, dbhash_item* item) {
    dbhash_item* last = head;
    while (last->next) last = last->next;
    last->next = item;
    return item;
}

void dbhash_table_init(dbhash_table* table) { std::memset(table->heads, 0, sizeof table->heads); }

uint32_t dbhash_bucket(const char* name) {
    if (!name) gen_assert_failed(0, "name != 0", "dbcore", 74, 0);
    uint32_t hash = 0x811c9dc5u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        unsigned char byte = *p;
        if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 'a' + 'A');
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash % DBHASH_BUCKETS;
}

// Among items of equal name the one inserted last is found first. An item already in the table
// must not go in again: as bucket head it would link to itself.
void dbhash_insert(dbhash_table* table, dbhash_item* item) {
    uint32_t bucket = dbhash_bucket(item->name);
    item->bucket_link = table->heads[bucket];
    table->heads[bucket] = item;
}

void dbhash_insert_list(dbhash_table* table, dbhash_item* first) {
    for (dbhash_item* item = first; item; item = item->next) dbhash_insert(table, item);
}

dbhash_item* dbhash_find(const dbhash_table* table, const char* name) {
    for (dbhash_item* item = table->heads[dbhash_bucket(name)]; item; item = item->bucket_link) {
        if (gen_strequal(item->name, name)) return item;
    }
    return nullptr;
}
