/*
 * Fixes the behaviour of a single entity, of the array that stores entities by value, and of their
 * text form. An entity keeps a separate item list for each value kind, and the tests look straight
 * at counts, slots and pointers, because growth, copying and moving are part of what must hold.
 * The text tests format an array, parse the result and compare it with the original. Since
 * operator== ignores the update flag, that flag gets its own checks. Where messages matter, a
 * MessageRecorder has to exist before the call that reports them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "message_recorder.h"
#include "shared/gen_memory.h"
#include "tcserv/tcs_entity.h"

namespace {

TCS_ID thread_of(uint32_t pid) { return TCS_ID::fromPid(pid); }
TCS_ID space_of(uint64_t n) { return TCS_ID(n, TCS_ENTITY_TYPE_ADDRESS_SPACE, 0, false); }
TCS_ID cpu(uint64_t n) { return TCS_ID(n, TCS_ENTITY_TYPE_CPU, 0, false); }

TCS_ENTITY full(const TCS_ID& id, const TCS_ID& parent = TCS_ID_INVALID) { return TCS_ENTITY(id, parent, false, false); }

// The formatter returns a buffer that the caller releases with gen_free_hook, so the text is
// copied into a string first.
std::string format(const TCS_ENTITY_ARRAY& array) {
    char* text = tcs_entity_array_format(array);
    std::string s = text;
    gen_free_hook(text);
    return s;
}

TEST(TcsEntityTest, SetReplacesWithinOneKindAndKindsAreSeparate) {
    TCS_ENTITY e = full(thread_of(1));
    e.setBoolItem("X", true);
    e.setBoolItem("X", false);
    EXPECT_EQ(e.num_bool_items, 1u);
    EXPECT_EQ(e.bool_items[0].value, 0);
    // The name X is now taken in two kinds: the bool list still has one X after two sets, and the
    // uint32 list adds another, which makes 2 items.
    e.setUint32Item("X", 5);
    EXPECT_EQ(e.getItemCount(), 2u);
    e.setStringItem("S", "one");
    e.setStringItem("S", nullptr);
    e.setStringItem("T", "two");
    e.setStringItem("T", "three");
    // Starts non-null so that the null below proves the getter wrote it. An item with null text
    // still exists, hence the true result.
    const char* text = "unset";
    EXPECT_TRUE(e.getStringItem("S", &text, nullptr, nullptr));
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(e.getStringItem("T", &text, nullptr, nullptr));
    EXPECT_STREQ(text, "three");
    EXPECT_EQ(e.num_string_items, 2u);
}

TEST(TcsEntityTest, ItemListsGrowByDoublingAndTakeAWireListAsFull) {
    TCS_ENTITY e = full(thread_of(1));
    // A full list doubles, starting from 1 slot: items 1, 2, 3 and 5 cause growth, while the
    // fourth fits into the 4 slots already there.
    const uint32_t expected_slots[] = {1, 2, 4, 4, 8};
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        e.setUint64Item(("n" + std::to_string(i)).c_str(), i);
        EXPECT_EQ(e.uint64_item_slots, expected_slots[i]);
    }
    // As a wire reader leaves it: three items, slots field 0.
    TCS_ENTITY wire = full(thread_of(2));
    wire.setBoolItem("a", true);
    wire.setBoolItem("b", true);
    wire.setBoolItem("c", false);
    ASSERT_EQ(wire.bool_item_slots, 4u);
    // Room for exactly three items, so a write to a fourth slot would run past the block. It comes
    // from the gen_ allocator because the entity takes the block over as its own list.
    TCS_BOOL_ITEM* exact = static_cast<TCS_BOOL_ITEM*>(gen_calloc_hook(3, sizeof(TCS_BOOL_ITEM)));
    // Copies the raw bytes and then frees just the old block, so whatever the items own passes to
    // the new block and is not released twice.
    std::memcpy(static_cast<void*>(exact), wire.bool_items, 3 * sizeof(TCS_BOOL_ITEM));
    gen_free_hook(wire.bool_items);
    wire.bool_items = exact;
    // Three items with 0 slots recorded must be read as a full list of three. The next set then
    // doubles 3 to 6 instead of starting again from 1.
    wire.bool_item_slots = 0;
    wire.setBoolItem("d", true);
    EXPECT_EQ(wire.bool_item_slots, 6u);
    EXPECT_EQ(wire.num_bool_items, 4u);
    bool value = false;
    // The items from before the growth must have been carried over into the new block.
    EXPECT_TRUE(wire.getBoolItem("a", &value, false, false));
    EXPECT_TRUE(value);
}

TEST(TcsEntityTest, CopiesAreDeepAndSizedAsTheRulesSay) {
    TCS_ENTITY e = full(thread_of(1), space_of(1));
    e.setStringItem("s", "text");
    for (int i = 0; i < 3; ++i) e.setUint32Item(("u" + std::to_string(i)).c_str(), i);
    ASSERT_EQ(e.uint32_item_slots, 4u);
    TCS_ENTITY copy(e);
    // Copy construction allocates for the 3 items in use, whereas the assignment below keeps the
    // source's 4 slots. A kind without items gets no block at all.
    EXPECT_EQ(copy.uint32_item_slots, 3u);
    EXPECT_EQ(copy.bool_items, nullptr);
    // Different addresses show that the text was duplicated, so changing or destroying one entity
    // leaves the other's text alone.
    EXPECT_NE(copy.string_items[0].value, e.string_items[0].value);
    TCS_ENTITY assigned;
    assigned = e;
    EXPECT_EQ(assigned.uint32_item_slots, 4u);
    // Changed after the assignment, so finding the old text in assigned shows that the two share
    // nothing.
    e.setStringItem("s", "changed");
    const char* text = nullptr;
    assigned.getStringItem("s", &text, nullptr, nullptr);
    EXPECT_STREQ(text, "text");
    const TCS_ENTITY& same = assigned;  // self-assignment, past the compiler's check
    // Releasing the target's items before copying would destroy the source here, so the entity
    // must come through with its contents intact.
    assigned = same;
    EXPECT_EQ(assigned, copy);
}

TEST(TcsEntityTest, AMoveTakesTheItemsAndLeavesAnEmptyEntity) {
    TCS_ENTITY e = full(thread_of(1), space_of(1));
    e.setStringItem("s", "text");
    e.setUint32Item("u", 7);
    const TCS_ENTITY copy(e);
    // The text's address before the move. Finding the same address afterwards shows that the block
    // was handed over and not copied.
    const char* storage = e.string_items[0].value;
    TCS_ENTITY moved(std::move(e));
    EXPECT_EQ(moved, copy);
    EXPECT_EQ(moved.string_items[0].value, storage);
    // The source must be left empty and still destructible: no items, null lists and an invalid
    // id, so nothing is freed twice.
    EXPECT_EQ(e.getItemCount(), 0u);
    EXPECT_EQ(e.string_items, nullptr);
    EXPECT_EQ(e.tcs_id, TCS_ID_INVALID);
    // Assigned over an entity that has items of its own, which go.
    TCS_ENTITY target = full(cpu(2), thread_of(9));
    target.setBoolItem("old", true);
    // The target had another id, another parent and its own item, so equality with copy shows that
    // all three were replaced.
    target = std::move(moved);
    EXPECT_EQ(target, copy);
    EXPECT_FALSE(target.getBoolItem("old", nullptr, false, false));
    EXPECT_EQ(moved.getItemCount(), 0u);
}

TEST(TcsEntityTest, GetDefaultsDependOnTheEntityKind) {
    TCS_ENTITY update(thread_of(1), TCS_ID_INVALID, true, false);
    TCS_ENTITY whole = full(thread_of(1));
    bool value = false;
    // The third argument is the result for an item absent from an update, the fourth for one
    // absent from a full entity. The return value is false in both cases, so a caller can tell a
    // default from a stored value.
    EXPECT_FALSE(update.getBoolItem("absent", &value, true, false));
    EXPECT_TRUE(value);
    EXPECT_FALSE(whole.getBoolItem("absent", &value, true, false));
    EXPECT_FALSE(value);
    uint32_t n = 0;
    // A null output pointer is allowed, which lets a caller ask just whether the item exists.
    EXPECT_FALSE(whole.getUint32Item("absent", nullptr, 1, 2));
    EXPECT_FALSE(update.getUint32Item("absent", &n, 1, 2));
    EXPECT_EQ(n, 1u);
    TCS_ID id;
    EXPECT_FALSE(whole.getTcsIdItem("absent", &id, cpu(1), cpu(2)));
    EXPECT_EQ(id, cpu(2));
}

TEST(TcsEntityTest, EqualityIgnoresUpdateFlagAndItemOrder) {
    TCS_ENTITY a = full(thread_of(1), space_of(1));
    a.setBoolItem("A", true);
    a.setUint32Item("B", 2);
    a.setStringItem("S", nullptr);
    a.setTcsIdItem("I", cpu(3));
    // Same items as a, set in reverse order, with empty text in place of null and with the update
    // flag on. None of this may affect equality.
    TCS_ENTITY b(thread_of(1), space_of(1), true, false);
    b.setTcsIdItem("I", cpu(3));
    b.setStringItem("S", "");
    b.setUint32Item("B", 2);
    b.setBoolItem("A", true);
    EXPECT_EQ(a, b);
    TCS_ENTITY dead(thread_of(1), space_of(1), false, true);
    dead = b;
    // Everything else equals a, so the death flag alone must make the two unequal.
    dead.death = 1;
    EXPECT_NE(a, dead);
    b.setTcsIdItem("I", cpu(4));
    EXPECT_NE(a, b);
    TCS_ENTITY c = a;
    // An item with value 0 is not the same as a missing item, so the extra one breaks equality.
    c.setUint64Item("extra", 0);
    EXPECT_NE(a, c);
}

TEST(TcsEntityTest, IdenticalMeansACopyWouldChangeNothing) {
    // Called once per side so that the two entities share no storage. The null text in n is there
    // for the row that turns it into an empty one.
    auto base = [] {
        TCS_ENTITY e = full(thread_of(1), space_of(1));
        e.setBoolItem("b", true);
        e.setUint32Item("u", 1);
        e.setStringItem("s", "text");
        e.setStringItem("n", nullptr);
        e.setTcsIdItem("id", cpu(1));
        return e;
    };
    struct Case {
        int line;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*change)(TCS_ENTITY&);
        bool identical;
    } cases[] = {
        {__LINE__, [](TCS_ENTITY&) {}, true},
        {__LINE__, [](TCS_ENTITY& e) { e.setUint32Item("u", 2); }, false},
        {__LINE__, [](TCS_ENTITY& e) { e.setStringItem("n", ""); }, false},  // equal, yet a copy shows the text
        {__LINE__, [](TCS_ENTITY& e) { e.update = 1; }, false},
        {__LINE__, [](TCS_ENTITY& e) { e.parent_tcs_id = space_of(2); }, false},
        {__LINE__, [](TCS_ENTITY& e) { e.setTcsIdItem("id", cpu(2)); }, false},
        {__LINE__,
         [](TCS_ENTITY& e) {  // the same items in another order
             // Only s and n change places. operator== would still hold, but tcs_entity_identical
             // also requires the same item order.
             e = full(thread_of(1), space_of(1));
             e.setBoolItem("b", true);
             e.setUint32Item("u", 1);
             e.setStringItem("n", nullptr);
             e.setStringItem("s", "text");
             e.setTcsIdItem("id", cpu(1));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const TCS_ENTITY a = base();
        TCS_ENTITY b = base();
        c.change(b);
        EXPECT_EQ(tcs_entity_identical(a, b), c.identical);
        // Swapping the arguments must not change the answer.
        EXPECT_EQ(tcs_entity_identical(b, a), c.identical);
    }
    // Two ids of type 0 are equal ids, but not the same id.
    const TCS_ENTITY first(TCS_ID(1u, 0, 0, false), TCS_ID_INVALID, false, false);
    // Numbers 1 and 2 differ, yet with type 0 operator== treats them as one id, so the stricter
    // comparison is what tells them apart.
    const TCS_ENTITY second(TCS_ID(2u, 0, 0, false), TCS_ID_INVALID, false, false);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(tcs_entity_identical(first, second));
}

TEST(TcsEntityTest, MergeKeepsFlagsAndUnmentionedItems) {
    TCS_ENTITY target(thread_of(1), space_of(1), false, true);
    target.setUint32Item("keep", 1);
    target.setUint32Item("change", 1);
    // Its parent and items go into the target, its flags do not. The target has keep at 1, change
    // at 2 and the added new, which makes 3 items, and it remains a death.
    TCS_ENTITY update(thread_of(1), space_of(2), true, false);
    update.setUint32Item("change", 2);
    update.setStringItem("new", "n");
    EXPECT_TRUE(target.merge(update));
    EXPECT_TRUE(target.isDeath());
    EXPECT_FALSE(target.isUpdate());
    EXPECT_EQ(target.parent_tcs_id, space_of(2));
    uint32_t v = 0;
    target.getUint32Item("keep", &v, 0, 0);
    EXPECT_EQ(v, 1u);
    target.getUint32Item("change", &v, 0, 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(target.getItemCount(), 3u);

    MessageRecorder rec;
    TCS_ENTITY other(thread_of(2), space_of(1), true, false);
    // The ids differ, so the merge is refused before it touches an item: keep must still be 1, not
    // 9.
    other.setUint32Item("keep", 9);
    EXPECT_FALSE(target.merge(other));
    target.getUint32Item("keep", &v, 0, 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(rec.warnings(), std::vector<std::string>{"Entity id mismatch when merging from one entity into another."});
}

TEST(TcsEntityArrayTest, AppendGrowsBySixteensAndCopies) {
    TCS_ENTITY_ARRAY array;
    for (uint32_t i = 1; i <= 17; ++i) {
        TCS_ENTITY e = full(thread_of(i));
        e.setUint32Item("pid", i);
        array.append(e);
        // Storage grows 16 slots at a time: entities 1 to 16 fit the first block, and the 17th
        // brings it to 32.
        EXPECT_EQ(array.entity_slots, i <= 16 ? 16u : 32u);
    }
    EXPECT_EQ(array.getCount(), 17u);
    TCS_ENTITY_ARRAY copy(array);
    // Unlike a copied entity, whose lists are cut to their count, a copied array keeps its spare
    // slots: 17 entities in 32.
    EXPECT_EQ(copy.entity_slots, 32u);
    ASSERT_NE(copy.find(thread_of(17)), nullptr);
    uint32_t v = 0;
    copy.find(thread_of(17))->getUint32Item("pid", &v, 0, 0);
    EXPECT_EQ(v, 17u);
    // Appending one of its own entities while the storage grows.
    for (uint32_t i = 18; i <= 32; ++i) array.append(array.entities[0]);
    ASSERT_EQ(array.entity_slots, 32u);
    // All 32 slots are used, so storage moves while the argument still lies in the old block. It
    // has to be copied before that block goes. Index 16 holds thread 17, which must turn up again
    // at index 32.
    array.append(array.entities[16]);
    EXPECT_EQ(array.entity_slots, 64u);
    EXPECT_EQ(array.entities[32], array.entities[16]);
    EXPECT_EQ(array.entities[32].tcs_id, thread_of(17));
    array.clear();
    EXPECT_EQ(array.getCount(), 0u);
    EXPECT_EQ(array.entities, nullptr);
    // The copy has its own entities, so clearing the original does not reach it.
    EXPECT_EQ(copy.getCount(), 17u);
}

TEST(TcsEntityArrayTest, AppendAndReplaceCanTakeTheEntityOver) {
    TCS_ENTITY_ARRAY array;
    for (uint32_t i = 1; i <= 16; ++i) {
        TCS_ENTITY e = full(thread_of(i));
        // A text item gives the move something to own, so a shallow copy would end in shared
        // storage.
        e.setStringItem("name", ("core " + std::to_string(i)).c_str());
        array.append(std::move(e));
        EXPECT_EQ(e.getItemCount(), 0u);
    }
    // Kept as a copy, because the append below empties entities[0].
    const TCS_ENTITY first(array.entities[0]);
    // One of its own entities, taken over while the storage grows.
    array.append(std::move(array.entities[0]));
    // The 16 slots were full, so growth to 32 had to preserve both the entity being moved and its
    // neighbours: thread 1 is now at index 16, and core 16 still has its text at index 15.
    ASSERT_EQ(array.getCount(), 17u);
    EXPECT_EQ(array.entity_slots, 32u);
    EXPECT_EQ(array.entities[16], first);
    const char* name = nullptr;
    array.entities[15].getStringItem("name", &name, nullptr, nullptr);
    EXPECT_STREQ(name, "core 16");

    TCS_ENTITY update(thread_of(2), TCS_ID_INVALID, true, false);
    update.setUint32Item("u", 1);
    // replace empties its source on success, so the expected value is copied beforehand.
    const TCS_ENTITY expected(update);
    EXPECT_TRUE(array.replace(&array.entities[1], std::move(update)));
    EXPECT_EQ(array.entities[1], expected);
    EXPECT_TRUE(array.entities[1].isUpdate());
    TCS_ENTITY outside = full(thread_of(99));
    // The target is not an element of this array, so the call is refused, and a refused move must
    // leave its source untouched: entities[2] is still thread 3.
    EXPECT_FALSE(array.replace(&outside, std::move(array.entities[2])));
    EXPECT_EQ(array.entities[2].tcs_id, thread_of(3));
    // A removal moves the last entity into the freed position.
    EXPECT_TRUE(array.remove(&array.entities[0]));
    // 17 - 1 = 16. Index 0, emptied by the earlier move, now holds thread 1 again, taken from the
    // last position.
    EXPECT_EQ(array.getCount(), 16u);
    EXPECT_EQ(array.entities[0], first);
}

TEST(TcsEntityArrayTest, FindSelectReplaceRemove) {
    TCS_ENTITY_ARRAY array;
    array.append(full(thread_of(1)));
    array.append(full(cpu(1)));
    array.append(full(thread_of(3)));
    EXPECT_EQ(array.countByType(TCS_ENTITY_TYPE_THREAD), 2u);
    // The nonzero start shows that n is written, also when nothing matches.
    uint32_t n = 99;
    // Returns a new[] array of pointers into the entity array. The caller frees it with delete[],
    // and the pointers stop being valid once the storage moves.
    TCS_ENTITY** threads = array.selectByType(TCS_ENTITY_TYPE_THREAD, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(threads[0], &array.entities[0]);
    EXPECT_EQ(threads[1], &array.entities[2]);
    delete[] threads;
    // Without a match there is no array to free: the result is null and n is 0.
    EXPECT_EQ(array.selectByType(TCS_ENTITY_TYPE_GROUP, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(array.find(TCS_ID_INVALID), nullptr);

    TCS_ENTITY outside = full(thread_of(9));
    EXPECT_FALSE(array.replace(&outside, &outside));
    EXPECT_FALSE(array.replace(&array.entities[0], nullptr));
    // Three entities occupy the first block of 16 slots, so the address is inside the storage, but
    // replace accepts a target only below the count.
    EXPECT_FALSE(array.replace(&array.entities[3], &outside));  // a slot beyond count
    EXPECT_TRUE(array.replace(&array.entities[0], &outside));
    EXPECT_EQ(array.entities[0].tcs_id, thread_of(9));

    EXPECT_FALSE(array.remove(&outside));
    // The array was thread 9, CPU 1, thread 3. Removing the middle one moves thread 3 to index 1.
    EXPECT_TRUE(array.remove(array.find(cpu(1))));
    ASSERT_EQ(array.getCount(), 2u);
    EXPECT_EQ(array.entities[0].tcs_id, thread_of(9));
    EXPECT_EQ(array.entities[1].tcs_id, thread_of(3));
    EXPECT_TRUE(array.remove(&array.entities[1]));
    EXPECT_TRUE(array.remove(&array.entities[0]));
    EXPECT_EQ(array.getCount(), 0u);
    // The storage stays allocated after the last removal, and the freed slot is reset to an empty
    // entity. Its address no longer names an element, so removing it again fails.
    EXPECT_EQ(array.entities[0].tcs_id, TCS_ID_INVALID);
    EXPECT_FALSE(array.remove(&array.entities[0]));
    TCS_ENTITY_ARRAY empty;
    EXPECT_EQ(empty.selectByType(TCS_ENTITY_TYPE_THREAD, &n), nullptr);
}

TEST(TcsEntityTextTest, TheDocumentedLineRoundTrips) {
    TCS_ENTITY e = full(thread_of(31), space_of(1));
    e.setBoolItem("A", true);
    e.setUint32Item("B", 2);
    TCS_ENTITY_ARRAY array;
    array.append(e);
    std::string text = format(array);
    // Numbers are written in hex, so pid 31 becomes 0x1f. The u32: prefix marks a 32-bit value,
    // and the last item has its comma too.
    EXPECT_EQ(text, "{Thr:0x1f [full] Parent_Adr:0x1 A=true, B=u32:0x2, }\n");
    TCS_ENTITY_ARRAY back;
    ASSERT_TRUE(tcs_entity_array_parse(text.c_str(), back));
    ASSERT_EQ(back.getCount(), 1u);
    EXPECT_EQ(back.entities[0], e);
    EXPECT_FALSE(back.entities[0].isUpdate());
}

TEST(TcsEntityTextTest, EveryKindAndFlagRoundTrips) {
    TCS_ENTITY_ARRAY array;
    TCS_ENTITY a(cpu(2), TCS_ID_INVALID, true, false);
    a.setBoolItem("off", false);
    // The largest and the smallest value, to show that no digit is lost and that zero is written
    // out.
    a.setUint64Item("big", 0xFFFFFFFFFFFFFFFFull);
    a.setUint64Item("zero", 0);
    // Quotes, apostrophes and backslashes come out escaped, while the newline, the tab and the
    // control character are written as they are.
    a.setStringItem("quoted", "say \"hi\"\\ it's\n\ttab\x01 end");
    a.setStringItem("empty", "");
    // The literal is in two pieces because a hex escape would otherwise take the 7 as a further
    // digit.
    a.setStringItem("digits", "\x01" "7\\0\"");
    array.append(a);
    // The third id argument, 3, appears in parentheses after the number, as in App:0x5(0x3).
    TCS_ENTITY d(TCS_ID(5u, TCS_ENTITY_TYPE_APPLICATION, 3, false), cpu(2), false, true);
    array.append(d);
    TCS_ENTITY g = full(TCS_ID(1u, TCS_ENTITY_TYPE_GROUP, 0, false));
    g.setUint32Item("max", 0xFFFFFFFFu);
    g.setTcsIdItem("not_written", cpu(1));
    array.append(g);
    std::string text = format(array);
    // An update has no tag, unlike [full] and [death], and an invalid parent gives no Parent_
    // part.
    EXPECT_NE(text.find("{CPU:0x2 off=false, big=0xffffffffffffffff, zero=0x0, quoted=\"say \\\"hi\\\"\\\\ it\\'s\n\ttab\x01 end\", empty=\"\", digits=\"\x01" "7\\\\0\\\"\", }\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("{App:0x5(0x3) [death] Parent_CPU:0x2 }\n"), std::string::npos) << text;
    TCS_ENTITY_ARRAY back;
    ASSERT_TRUE(tcs_entity_array_parse(text.c_str(), back)) << text;
    ASSERT_EQ(back.getCount(), 3u);
    EXPECT_EQ(back.entities[0], a);
    EXPECT_TRUE(back.entities[0].isUpdate());
    EXPECT_EQ(back.entities[1], d);
    EXPECT_EQ(back.entities[2].getItemCount(), 1u);  // the TCS_ID item is not in the text
}

TEST(TcsEntityTextTest, EntitiesWithoutATextFormAreLeftOut) {
    MessageRecorder rec;
    TCS_ENTITY_ARRAY array;
    // A board id has no text form, so this entity is skipped with one warning, while the thread
    // after it is still written.
    array.append(full(TCS_ID(1u, TCS_ENTITY_TYPE_BOARD, 0, false)));
    array.append(full(thread_of(1)));
    EXPECT_EQ(format(array), "{Thr:0x1 [full] }\n");
    EXPECT_EQ(rec.warnings().size(), 1u);
}

TEST(TcsEntityTextTest, ParseErrorsKeepEarlierEntities) {
    // Put in front of each tail, so a count of 1 after an error shows that the entity parsed
    // before it was kept and the broken one was not added.
    const char* kFirst = "{Thr:0x1 [full] A=true, }\n";
    struct Case {
        int line;
        const char* tail;
        const char* error;  // null: parses
        uint32_t entities;  // in the array afterwards, the first one included
    };
    // How a value starts decides which error is given: fals and tru fail as bool, u33:1 as u32,
    // 0xz as u64, an unclosed quote as string, and xyz fits no type. Parsing stops at the first
    // error, so a failing row expects one message.
    const Case cases[] = {
        {__LINE__, "", nullptr, 1},
        {__LINE__, " \t\r\n\f", nullptr, 1},
        {__LINE__, "{Thr:0x2 A=true, B=0x1,}", nullptr, 2},
        // The character after a value is taken as its comma, even a brace.
        {__LINE__, "{Thr:0x2 A=true}", "Invalid TCS_ENTITY string, no value for name.", 1},
        {__LINE__, "{Thr:0x2 b=u32:0x7", "Invalid TCS_ENTITY string, no value for name.", 1},
        {__LINE__, "{Thr:0x2 b=true", "Invalid TCS_ENTITY string, no value for name.", 1},
        {__LINE__, "\v{Thr:0x2 }", "Invalid TCS_ENTITY string, missing leading '{'.", 1},
        {__LINE__, "{Brd:0x1 }", "Invalid TCS_ENTITY string, TCS_ID not readable.", 1},
        {__LINE__, "{Thr:0x2 Parent_Brd:0x1 }", "Invalid TCS_ENTITY string, TCS_ID not readable.", 1},
        {__LINE__, "{Thr:0x2 a=xyz, }", "Invalid TCS_ENTITY string, unknown value type.", 1},
        {__LINE__, "{Thr:0x2 a=", "Invalid TCS_ENTITY string, NULL value.", 1},
        {__LINE__, "{Thr:0x2 a", "Invalid TCS_ENTITY string, no value for name.", 1},
        {__LINE__, "{Thr:0x2 a=fals, }", "Invalid TCS_ENTITY string, wrong bool type.", 1},
        {__LINE__, "{Thr:0x2 a=tru", "Invalid TCS_ENTITY string, wrong bool type.", 1},
        {__LINE__, "{Thr:0x2 a=u33:1, }", "Invalid TCS_ENTITY string, wrong u32 format.", 1},
        {__LINE__, "{Thr:0x2 a=0xz, }", "Invalid TCS_ENTITY string, wrong u64 format.", 1},
        {__LINE__, "{Thr:0x2 a=\"open, }", "Invalid TCS_ENTITY string, wrong string format.", 1},
        {__LINE__, "{Thr:0x2 a=\"x\" }", "Invalid TCS_ENTITY string, wrong string format.", 1},
        {__LINE__, "{Thr:0x2 a=\"x\\", "Invalid TCS_ENTITY string, wrong string format.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // New for each row, so messages from earlier rows cannot be counted here.
        MessageRecorder rec;
        TCS_ENTITY_ARRAY array;
        std::string text = std::string(kFirst) + c.tail;
        EXPECT_EQ(tcs_entity_array_parse(text.c_str(), array), c.error == nullptr);
        EXPECT_EQ(array.getCount(), c.entities);
        if (c.error) {
            EXPECT_EQ(rec.errors(), std::vector<std::string>{c.error});
        } else {
            EXPECT_TRUE(rec.messages().empty());
        }
    }
}

TEST(TcsEntityTextTest, RepeatedNamesKeepTheLastValue) {
    TCS_ENTITY_ARRAY array;
    // Both items are named n and have the same kind, so the second replaces the first: one item
    // remains, with value 2.
    ASSERT_TRUE(tcs_entity_array_parse("{Thr:0x1 n=u32:0x1, n=u32:0x2, }", array));
    uint32_t v = 0;
    array.entities[0].getUint32Item("n", &v, 0, 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(array.entities[0].getItemCount(), 1u);
}

}  // namespace
