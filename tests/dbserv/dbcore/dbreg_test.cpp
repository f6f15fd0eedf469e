// Register descriptors and aliases: the table builders and the lookup by
// name through a core's tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/dbcore/dbreg.h"
#include "fake_ports.h"

namespace {

// The rows mix zero and nonzero flags and two sizes, so a builder that drops or swaps a column
// shows up in the comparisons by index. A number is not a row position: d0 is row 3 but has number
// 100.
const dbreg_record kRegisters[] = {
    {0, "r0", 4, DBREG_MERGE_ON_WRITE},
    {15, "pc", 4, 0},
    {16, "cpsr", 4, DBREG_READ_ONLY | DBREG_NEVER_CACHED},
    {100, "d0", 8, DBREG_NOT_READABLE},
};

// Each pair is {alias, target}. The three cases let the lookup test tell one alias step from a
// chain of steps and from a target that is not there.
const dbreg_alias_pair kAliases[] = {
    {"ip", "r12"},      // its target is missing
    {"sp_alias", "pc"},
    {"alias2", "sp_alias"},  // an alias of an alias
};

// Follows the next links from the head, so the result shows order as well as content. A null list
// gives an empty vector.
std::vector<std::string> names(const dbhash_item* item) {
    std::vector<std::string> out;
    for (; item; item = item->next) out.push_back(item->name);
    return out;
}

TEST(DbRegTest, BuildersKeepTableOrderAndFlagsOnlyWhenAsked) {
    EXPECT_EQ(dbreg_list_from_table(kRegisters, 0), nullptr);
    EXPECT_EQ(dbreg_list_from_table2(kRegisters, 0), nullptr);
    EXPECT_EQ(dbreg_alias_list_from_pairs(kAliases, 0), nullptr);

    // A list of one row must end after its node. Row 0 has a nonzero flag in the table, so a zero
    // here shows that this builder leaves that column out.
    dbreg* one = dbreg_list_from_table(kRegisters, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->next, nullptr);
    EXPECT_EQ(one->flags, 0u);
    EXPECT_EQ(one->alternate_number, -1);
    delete one;

    dbreg* plain = dbreg_list_from_table(kRegisters, 4);
    dbreg* flagged = dbreg_list_from_table2(kRegisters, 4);
    EXPECT_EQ(names(plain), (std::vector<std::string>{"r0", "pc", "cpsr", "d0"}));
    int i = 0;
    // Both lists are walked in step and the loop ends with the shorter one. The check of i
    // afterwards is what shows that neither ended before the fourth row.
    for (dbreg *p = plain, *f = flagged; p && f; p = p->next_reg(), f = f->next_reg(), ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p->number, kRegisters[i].number);
        EXPECT_EQ(p->size, kRegisters[i].size);
        EXPECT_EQ(p->flags, 0u);
        EXPECT_EQ(f->flags, kRegisters[i].flags);
    }
    EXPECT_EQ(i, 4);
    delete plain;
    delete flagged;

    dbreg_alias* aliases = dbreg_alias_list_from_pairs(kAliases, 3);
    EXPECT_EQ(names(aliases), (std::vector<std::string>{"ip", "sp_alias", "alias2"}));
    EXPECT_STREQ(aliases->next_alias()->target_name, "pc");
    delete aliases;
}

TEST(DbRegTest, CoreLooksNamesUpInItsTablesThenThroughOneAlias) {
    ScopedPorts env;
    FakeCpu core;
    // The core takes both lists over: unlike in the builder test, nothing here deletes them.
    core.set_register_lists(dbreg_list_from_table2(kRegisters, 4), dbreg_alias_list_from_pairs(kAliases, 3));
    // Matching ignores case, and SP_ALIAS takes one step to pc. alias2 would need two steps,
    // through sp_alias to pc, so it gives none. The trailing blank in "D0 " counts as part of the
    // name.
    struct Case {
        // Taken in each row, so a failure inside the shared loop below points at the table line
        // that caused it.
        int line;
        const char* name;
        const char* found;  // null: none
    } cases[] = {
        {__LINE__, "PC", "pc"},       {__LINE__, "Pc", "pc"},       {__LINE__, "CPSR", "cpsr"},
        {__LINE__, "SP_ALIAS", "pc"}, {__LINE__, "ip", nullptr},    {__LINE__, "alias2", nullptr},
        {__LINE__, "r1", nullptr},    {__LINE__, "d0", "d0"},       {__LINE__, "D0 ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dbreg* reg = core.find_register(c.name);
        if (!c.found) {
            EXPECT_EQ(reg, nullptr);
        } else {
            ASSERT_NE(reg, nullptr);
            EXPECT_STREQ(reg->name, c.found);
        }
    }
    dbreg* registers = nullptr;
    dbreg_alias* aliases = nullptr;
    EXPECT_EQ(core.register_lists(&registers, &aliases), dberr_none);
    // The heads are compared by address: the caller gets the core's own lists and not copies to
    // delete.
    EXPECT_EQ(registers, core.register_list);
    EXPECT_EQ(aliases, core.alias_list);

    // New lists replace the old ones and their index entries.
    core.set_register_lists(dbreg_list_from_table(kRegisters + 1, 1), nullptr);
    // kRegisters + 1 with a count of 1 is just the pc row. Its target pc still exists, so finding
    // sp_alias would mean that an old alias entry had survived the change.
    EXPECT_NE(core.find_register("pc"), nullptr);
    EXPECT_EQ(core.find_register("r0"), nullptr);
    EXPECT_EQ(core.find_register("sp_alias"), nullptr);
}

}  // namespace

namespace {

// The bytes go in as given; order is stored beside them as a label and does not reverse them. The
// buffer comes from regbuf_alloc, so the caller has to release it with regbuf_free.
regbuf value_of(std::initializer_list<uint8_t> bytes, int32_t order = REGBUF_LSB_FIRST) {
    regbuf rb;
    regbuf_alloc(&rb, static_cast<uint32_t>(bytes.size()));
    uint32_t i = 0;
    for (uint8_t b : bytes) rb.data[i++] = b;
    rb.byte_order = order;
    return rb;
}

std::vector<uint8_t> bytes_of(const regbuf* rb) { return std::vector<uint8_t>(rb->data, rb->data + rb->length); }

TEST(DbRegCacheTest, StoreKeepsOwnCopiesAndLookupIgnoresCase) {
    dbhash_table cache;
    dbhash_table_init(&cache);
    EXPECT_EQ(dbreg_cache_lookup(&cache, "pc"), nullptr);

    regbuf first = value_of({1, 2, 3, 4});
    dbreg_cache_store(&cache, "pc", &first);
    first.data[0] = 0xff;  // the cache holds its own bytes
    regbuf* cached = dbreg_cache_lookup(&cache, "PC");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(bytes_of(cached), (std::vector<uint8_t>{1, 2, 3, 4}));

    // The byte order differs as well as the bytes, which catches a store that copies the data but
    // keeps the old order.
    regbuf second = value_of({9, 8, 7, 6}, REGBUF_MSB_FIRST);
    dbreg_cache_store(&cache, "Pc", &second);
    EXPECT_EQ(dbreg_cache_lookup(&cache, "pc"), cached);  // the same item, overwritten
    EXPECT_EQ(bytes_of(cached), (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(cached->byte_order, REGBUF_MSB_FIRST);

    // A value of another width replaces the bytes instead of leaving some.
    regbuf narrow = value_of({5, 5});
    // The width goes from 4 to 2 and then to 8 bytes, so both shrinking and growing are covered.
    // From here on the name is looked up afresh instead of using the earlier pointer.
    dbreg_cache_store(&cache, "pc", &narrow);
    EXPECT_EQ(bytes_of(dbreg_cache_lookup(&cache, "pc")), (std::vector<uint8_t>{5, 5}));
    regbuf wide = value_of({1, 2, 3, 4, 5, 6, 7, 8});
    dbreg_cache_store(&cache, "pc", &wide);
    EXPECT_EQ(bytes_of(dbreg_cache_lookup(&cache, "pc")), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    dbreg_cache_store(&cache, "r0", &narrow);
    dbreg_cache_clear(&cache);
    EXPECT_EQ(dbreg_cache_lookup(&cache, "pc"), nullptr);
    EXPECT_EQ(dbreg_cache_lookup(&cache, "r0"), nullptr);
    // The cache was filled with copies, so clearing it leaves these four buffers for the test to
    // release.
    for (regbuf* rb : {&first, &second, &narrow, &wide}) regbuf_free(rb);
}

TEST(DbRegCacheTest, ACoreReleasesItsCacheWithItself) {
    ScopedPorts env;
    auto* core = new FakeCpu;
    regbuf value = value_of({1, 2, 3, 4});
    // One value is stored under two names. As a store copies, the core then holds two buffers of
    // its own, while value still belongs to the test.
    dbreg_cache_store(&core->register_cache, "pc", &value);
    dbreg_cache_store(&core->register_cache, "sp", &value);
    delete core;  // the leak checker of the sanitizer build sees what stays
    regbuf_free(&value);
}

}  // namespace
