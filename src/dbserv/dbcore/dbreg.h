// Register descriptors and register aliases of a core, and the builders
// that make their lists from tables.
//
// A core owns its descriptors and aliases in two lists (in the order they
// were defined) and indexes both in 1023-bucket tables by name (ASCII
// letters in any case). Register numbers address 32-bit words of the
// target description. Main thread only; items come from new.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dbhash_item.h"
#include "dbserv/infint/regbuf.h"

// Descriptor flags.
enum : uint32_t {
    DBREG_MERGE_ON_WRITE = 0x1,  // a write by number merges into the current value
    DBREG_READ_ONLY = 0x4,
    DBREG_NOT_READABLE = 0x8,
    DBREG_NEVER_CACHED = 0x10,
};

class dbreg : public dbhash_item {
public:
    dbreg(const char* name, uint32_t number, uint32_t size, uint32_t flags);

    dbreg* next_reg() const { return static_cast<dbreg*>(next); }

    uint32_t number;
    // The number by which the 32-bit word at byte offset 4 is addressed;
    // -1 for none.
    int32_t alternate_number = -1;
    uint32_t size;  // bytes
    uint32_t flags;
};

class dbreg_alias : public dbhash_item {
public:
    dbreg_alias(const char* alias_name, const char* target_name);
    ~dbreg_alias() override;

    dbreg_alias* next_alias() const { return static_cast<dbreg_alias*>(next); }

    char* target_name;  // the register the alias stands for
};

// A core's cached copy of one register's last value. The bytes of value
// are released by dbreg_cache_clear, not by the destructor.
class dbreg_cache_item : public dbhash_item {
public:
    // Keeps a duplicate of value.
    dbreg_cache_item(const char* reg_name, const regbuf* value);

    regbuf value;
};

// Keeps a copy of value under the register's name: into the cached item's
// bytes, or a new item. An item of another length takes a fresh copy.
void dbreg_cache_store(dbhash_table* cache, const char* reg_name, const regbuf* value);
// The cached value of the register, or null.
regbuf* dbreg_cache_lookup(const dbhash_table* cache, const char* reg_name);
// Releases every cached value and item; the table is empty afterwards.
void dbreg_cache_clear(dbhash_table* cache);

// One register of a table; flags are ignored by dbreg_list_from_table.
struct dbreg_record {
    uint32_t number;
    const char* name;
    uint32_t size;
    uint32_t flags;
};

struct dbreg_alias_pair {
    const char* alias_name;
    const char* target_name;
};

// New lists in table order; null for count 0. The caller owns them.
dbreg* dbreg_list_from_table(const dbreg_record* records, uint32_t count);
dbreg* dbreg_list_from_table2(const dbreg_record* records, uint32_t count);
dbreg_alias* dbreg_alias_list_from_pairs(const dbreg_alias_pair* pairs, uint32_t count);
