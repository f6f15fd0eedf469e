// Named items of the server framework and the fixed-size tables that find
// them by name.
//
// Every item kind (register descriptors, register aliases, cached register
// values, configuration items) derives from dbhash_item: an owned name, a
// `next` link that keeps the order in which a list was built, and a bucket
// link for its hash table. Deleting the head of a list deletes the whole
// list along `next`. Names match ASCII letters case-insensitively, so the
// bucket of a name is an FNV-1a hash of its upper-cased bytes. Main thread
// only; items come from new (zero-filled) and names from gen_strdup.
#pragma once

#include <cstdint>

class dbhash_item {
public:
    explicit dbhash_item(const char* name);
    // Frees the name, then deletes every item that follows along next.
    virtual ~dbhash_item();
    dbhash_item(const dbhash_item&) = delete;
    dbhash_item& operator=(const dbhash_item&) = delete;

    char* name = nullptr;
    dbhash_item* next = nullptr;
    dbhash_item* bucket_link = nullptr;
};

// Deletes every object of a list linked through next, starting at *next,
// and clears *next. Iterative, so that a long list cannot exhaust the
// stack: each object is cut loose before its own destructor runs.
template <class T>
void db_delete_followers(T*& next) {
    T* follower = next;
    next = nullptr;
    while (follower) {
        T* after = follower->next;
        follower->next = nullptr;
        delete follower;
        follower = after;
    }
}

inline constexpr uint32_t DBHASH_BUCKETS = 1023;

// Bucket heads; the array has room for one more head that stays unused.
struct dbhash_table {
    dbhash_item* heads[DBHASH_BUCKETS + 1];
};

// Links item after the last item of the list that starts at head; answers
// item.
dbhash_item* dbhash_item_list_append(dbhash_item* head, dbhash_item* item);
void dbhash_table_init(dbhash_table* table);
// 0 .. 1022. A null name is an internal error that ends the program.
uint32_t dbhash_bucket(const char* name);
// Puts first and every item after it along next at the head of its bucket.
void dbhash_insert_list(dbhash_table* table, dbhash_item* first);
// Puts only item at the head of its bucket.
void dbhash_insert(dbhash_table* table, dbhash_item* item);
// The first item of the name's bucket whose name equals name (gen_strequal),
// or null.
dbhash_item* dbhash_find(const dbhash_table* table, const char* name);
