#include "dbserv/dbcore/dbreg.h"

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

dbreg::dbreg(const char* reg_name, uint32_t reg_number, uint32_t reg_size, uint32_t reg_flags)
    : dbhash_item(reg_name), number(reg_number), size(reg_size), flags(reg_flags) {}

dbreg_alias::dbreg_alias(const char* alias_name, const char* target)
    : dbhash_item(alias_name), target_name(gen_strdup(target)) {}

dbreg_alias::~dbreg_alias() { gen_free_hook(target_name); }

namespace {

// Builds a list of count items made by make(i), linked in index order.
template <class Item, class Make>
Item* build_list(uint32_t count, Make make) {
    Item* head = nullptr;
    Item* last = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        Item* item = make(i);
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
