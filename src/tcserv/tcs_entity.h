// The entity model that the host link shows the front end: entity ids
// (TCS_ID), entities with their named items (TCS_ENTITY), growable entity
// arrays, the id-keyed stores and sets built from them, the delta step that
// turns outgoing entities into updates, and the target status names.
//
// Everything here is a plain value type used on the main thread only; no
// function takes a lock. Texts that a function hands out are allocated
// through the library's hooks and belong to the caller, who releases them
// with gen_free_hook, unless the function says otherwise.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "shared/libcxxutil/PtrList.h"

// Entity type codes; the names are in tcs_entity_type_names.
enum TCS_ENTITY_TYPE : int32_t {
    TCS_ENTITY_TYPE_INVALID = 0,
    TCS_ENTITY_TYPE_DEBUGGER = 1,
    TCS_ENTITY_TYPE_REMOTE = 2,
    TCS_ENTITY_TYPE_CLUSTER = 3,
    TCS_ENTITY_TYPE_BOARD = 4,
    TCS_ENTITY_TYPE_MEMORY = 5,
    TCS_ENTITY_TYPE_CPU = 6,
    TCS_ENTITY_TYPE_APPLICATION = 7,
    TCS_ENTITY_TYPE_ADDRESS_SPACE = 8,
    TCS_ENTITY_TYPE_THREAD = 9,
    TCS_ENTITY_TYPE_GROUP = 10,
    TCS_ENTITY_TYPE_MAX = 11,  // upper bound, not a type
};

// "INVALID", "Debugger", ... "Group", "MAX/INVALID", indexed by type code.
extern const char* const tcs_entity_type_names[TCS_ENTITY_TYPE_MAX + 1];

// The low 32 bits of an entity number; a pid zero-extended to a number.
constexpr uint32_t numberToPid(uint64_t number) { return static_cast<uint32_t>(number); }
constexpr uint64_t pidToNumber(uint32_t pid) { return pid; }

// Names one entity. A small value, always passed and stored by value.
struct TCS_ID {
    uint64_t number = 0;      // number within the type; for a Thread the pid
    int32_t type = 0;         // a TCS_ENTITY_TYPE code
    int32_t uniquifier = 0;   // tells apart ids of equal type and number
    uint8_t hostOnly = 0;     // never travels; never set in this program

    constexpr TCS_ID() = default;
    // A number of 32 bits or less is zero-extended; a 64-bit one is kept.
    // A set hostOnly flag warns unless host-only ids are permitted, and is
    // kept all the same.
    template <std::integral N>
    constexpr TCS_ID(N num, int32_t type_code, int32_t uniq, bool host_only)
        : TCS_ID(sizeof(N) <= 4 ? static_cast<uint64_t>(static_cast<uint32_t>(num)) : static_cast<uint64_t>(num),
                 type_code, uniq, host_only, Checked{}) {}

    uint64_t getNumber() const { return number; }
    int32_t getType() const { return type; }
    int32_t getUniquifier() const { return uniquifier; }
    bool getHostOnlyFlag() const { return hostOnly != 0; }
    // Asserts that host-only ids are permitted.
    void setHostOnlyFlag();

    static bool isHostOnlyFlagAllowed();
    static void allowHostOnlyFlag();

    // Type 0 ids are all equal; others compare every field.
    bool operator==(const TCS_ID& other) const;
    bool operator!=(const TCS_ID& other) const { return !(*this == other); }
    // Type, number, uniquifier, host-only flag; type 0 is an ordinary type
    // here, so two type-0 ids may be two keys of a set.
    bool operator<(const TCS_ID& other) const;

    // The pid of a Thread id with uniquifier 0; 0 with a warning otherwise.
    uint32_t toPid() const;
    static TCS_ID fromPid(uint32_t pid);
    static TCS_ID threadId(uint32_t pid);
    // The Thread id with this id's number; TCS_ID_THREAD_ZERO for an invalid id.
    static TCS_ID threadIdOf(const TCS_ID& id);
    // Numbers 1, 2, 3 ... per type.
    static TCS_ID nextOfType(int32_t type_code);
    // Uniquifiers 1, 2, 3 ... across the process.
    static TCS_ID withNewUniquifier(uint64_t num, int32_t type_code, bool host_only);

private:
    struct Checked {};
    constexpr TCS_ID(uint64_t num, int32_t type_code, int32_t uniq, bool host_only, Checked)
        : number(num), type(type_code), uniquifier(uniq), hostOnly(host_only ? 1 : 0) {
        if (host_only && !isHostOnlyFlagAllowed()) warnHostOnly();
    }
    static void warnHostOnly();
};

extern const TCS_ID TCS_ID_INVALID;      // every field zero
extern const TCS_ID TCS_ID_THREAD_ZERO;  // Thread id of pid 0

// Strict form: a Thread id gives its pid (with toPid's warnings), another
// valid id 0 with a warning, an invalid id the pid argument.
uint32_t pidFromTcsId(uint32_t pid, const TCS_ID& id);
// Lenient form: a Thread id gives the low 32 bits of its number whatever
// its uniquifier, without a warning; otherwise as pidFromTcsId.
uint32_t pidFromTcsIdAlt(uint32_t pid, const TCS_ID& id);
// A Thread id unchanged; another valid id TCS_ID_INVALID with a warning; an
// invalid id the Thread id of pid.
TCS_ID tcsIdFromPid(uint32_t pid, const TCS_ID& id);

// Whether an entity of type owner may own one of type owned.
bool tcs_entity_type_can_own(int32_t owner, int32_t owned);

// Longest text form of an id, with its terminating NUL.
constexpr size_t TCS_ID_TEXT_SIZE = 48;
// Writes the text form ("Thr:0x1f", "CPU:0x2(0x3)") into buffer; false with
// a warning, and an empty buffer, for a type that has no text form.
bool tcs_id_format_buffer(const TCS_ID& id, char (&buffer)[TCS_ID_TEXT_SIZE]);
// Appends the text form to any text that has append(const char*): a
// SharedString, a TextBuffer or a std::string.
template <class Text>
bool tcs_id_format(const TCS_ID& id, Text& text) {
    char buffer[TCS_ID_TEXT_SIZE];
    if (!tcs_id_format_buffer(id, buffer)) return false;
    text.append(buffer);
    return true;
}
// Reads an id at the start of a NUL-terminated text; on success sets *end
// behind it. On failure reports an error and leaves *id and *end unchanged.
bool tcs_id_parse(const char* text, const char** end, TCS_ID* id);

// ---------------------------------------------------------------------------
// Entities

// Item records: a name and a value, both owned by the item. Storage is
// allocated zero-filled, so a fresh slot holds no name and a zero value.
struct TCS_BOOL_ITEM {
    char* name;
    uint8_t value;
};
struct TCS_UINT32_ITEM {
    char* name;
    uint32_t value;
};
struct TCS_STRING_ITEM {
    char* name;
    char* value;  // may be absent
};
struct TCS_TCS_ID_ITEM {
    char* name;
    TCS_ID value;
};
struct TCS_UINT64_ITEM {
    char* name;
    uint64_t value;
};

// One object of the target tree. An update entity carries only what
// changed; a full one everything it has. Copies are always deep. Item
// storage comes from gen_calloc_hook and goes back to gen_free_hook; a list
// whose slots field is 0 while it holds items (as a wire reader may leave
// it) counts as exactly full.
struct TCS_ENTITY {
    TCS_ID tcs_id;
    TCS_ID parent_tcs_id;
    uint8_t update = 0;
    uint8_t death = 0;
    uint32_t num_bool_items = 0;
    uint32_t bool_item_slots = 0;
    TCS_BOOL_ITEM* bool_items = nullptr;
    uint32_t num_uint32_items = 0;
    uint32_t uint32_item_slots = 0;
    TCS_UINT32_ITEM* uint32_items = nullptr;
    uint32_t num_string_items = 0;
    uint32_t string_item_slots = 0;
    TCS_STRING_ITEM* string_items = nullptr;
    uint32_t num_tcs_id_items = 0;
    uint32_t tcs_id_item_slots = 0;
    TCS_TCS_ID_ITEM* tcs_id_items = nullptr;
    uint32_t num_uint64_items = 0;
    uint32_t uint64_item_slots = 0;
    TCS_UINT64_ITEM* uint64_items = nullptr;

    TCS_ENTITY() = default;
    TCS_ENTITY(const TCS_ID& id, const TCS_ID& parent, bool is_update, bool is_death);
    // Each list gets as many slots as the source has items.
    TCS_ENTITY(const TCS_ENTITY& other);
    // Each list gets as many slots as the source list has (its count when 0).
    TCS_ENTITY& operator=(const TCS_ENTITY& other);
    // Take over the other entity's ids, flags and item storage as they are;
    // the other entity is left a default entity without items.
    TCS_ENTITY(TCS_ENTITY&& other) noexcept;
    TCS_ENTITY& operator=(TCS_ENTITY&& other) noexcept;
    ~TCS_ENTITY();

    const TCS_ID& getTcsId() const { return tcs_id; }
    const TCS_ID& getParentTcsId() const { return parent_tcs_id; }
    int32_t getType() const { return tcs_id.type; }
    bool isUpdate() const { return update != 0; }
    bool isDeath() const { return death != 0; }
    uint32_t getItemCount() const;

    // Adds the item, or replaces the value of the first item of that name
    // in the same list. Names and string values are copied. Always true.
    bool setBoolItem(const char* name, bool value);
    bool setUint32Item(const char* name, uint32_t value);
    bool setUint64Item(const char* name, uint64_t value);
    bool setStringItem(const char* name, const char* value);
    bool setTcsIdItem(const char* name, const TCS_ID& value);

    // Whether the item exists. When it does not and out is given, *out gets
    // update_default for an update entity and full_default for a full one.
    // getStringItem hands out the stored text, valid until the item changes.
    bool getBoolItem(const char* name, bool* out, bool update_default, bool full_default) const;
    bool getUint32Item(const char* name, uint32_t* out, uint32_t update_default, uint32_t full_default) const;
    bool getUint64Item(const char* name, uint64_t* out, uint64_t update_default, uint64_t full_default) const;
    bool getStringItem(const char* name, const char** out, const char* update_default,
                       const char* full_default) const;
    bool getTcsIdItem(const char* name, TCS_ID* out, const TCS_ID& update_default,
                      const TCS_ID& full_default) const;

    // Applies an update entity of the same id: takes its parent and sets its
    // items; keeps this entity's flags. A foreign id warns and answers false.
    bool merge(const TCS_ENTITY& update_entity);
    // Ids, death flag and items (in any order); the update flag is ignored.
    bool operator==(const TCS_ENTITY& other) const;
    bool operator!=(const TCS_ENTITY& other) const { return !(*this == other); }

private:
    void freeItems();
    void copyItems(const TCS_ENTITY& other, bool keep_slots);
    void takeFrom(TCS_ENTITY& other) noexcept;
};

// Whether b is a and could stand for a copy of it: the same ids and flags,
// and in each list the same names and values in the same order (an absent
// text matches only an absent text). Stricter than operator==.
bool tcs_entity_identical(const TCS_ENTITY& a, const TCS_ENTITY& b);

// An ordered, growable array of entities; it owns them. Slots beyond count
// hold default entities or stale copies. Storage comes from new[].
struct TCS_ENTITY_ARRAY {
    uint32_t count = 0;
    uint32_t entity_slots = 0;
    TCS_ENTITY* entities = nullptr;

    TCS_ENTITY_ARRAY() = default;
    TCS_ENTITY_ARRAY(const TCS_ENTITY_ARRAY& other);
    TCS_ENTITY_ARRAY& operator=(const TCS_ENTITY_ARRAY& other);
    ~TCS_ENTITY_ARRAY();

    void clear();
    // Stores a deep copy at the end; slots grow 16, 32, 64 ...
    void append(const TCS_ENTITY& entity);
    // The same, taking the entity over instead of copying it.
    void append(TCS_ENTITY&& entity);
    uint32_t getCount() const { return count; }
    uint32_t countByType(int32_t type_code) const;
    // First entity whose id equals id (TCS_ID equality); linear search.
    TCS_ENTITY* find(const TCS_ID& id) const;
    // A new array (release it with delete[]) of pointers to the entities of
    // that type, in array order, or null when none matched. The pointers
    // stay valid while the array is not changed.
    TCS_ENTITY** selectByType(int32_t type_code, uint32_t* count_out) const;
    // position must point at one of the first count entities.
    bool replace(TCS_ENTITY* position, const TCS_ENTITY* entity);
    // The same, taking the entity over instead of copying it.
    bool replace(TCS_ENTITY* position, TCS_ENTITY&& entity);
    // Moves the last entity into position; the order is not kept.
    bool remove(TCS_ENTITY* position);

private:
    void copyFrom(const TCS_ENTITY_ARRAY& other);
    bool isInUse(const TCS_ENTITY* position) const;
    // A free slot at the end, the storage grown when full.
    TCS_ENTITY& nextSlot();
};

// One line per entity: "{Thr:0x1f [full] Parent_Adr:0x1 A=true, B=u32:0x2, }\n".
// A new text; TCS_ID items are not written.
char* tcs_entity_array_format(const TCS_ENTITY_ARRAY& array);
// Appends the entities that a NUL-terminated text describes; true when the
// whole text was read. On an error the entity being read is dropped and
// those appended before it stay.
bool tcs_entity_array_parse(const char* text, TCS_ENTITY_ARRAY& array);

// ---------------------------------------------------------------------------
// Id collections, entity maps, deltas

// The protocol's id list; count 0 stands for every entity.
struct TCS_ID_ARRAY {
    uint32_t count = 0;
    TCS_ID* data = nullptr;

    static bool contains(const TCS_ID_ARRAY& array, const TCS_ID& id);
};

using TCS_ID_SET = std::set<TCS_ID>;
bool tcs_id_set_erase(TCS_ID_SET& set, const TCS_ID& id);
bool tcs_id_set_contains(const TCS_ID_SET& set, const TCS_ID& id);

// Ids in arrival order, one TCS_ID value per node; an id may appear more
// than once. The list owns its nodes (release them with clear()).
using TCS_ID_LIST = PtrList;
// Empties the list (freeing any nodes it had) and appends the set's ids in
// set order.
void tcs_id_list_from_set(TCS_ID_LIST& list, const TCS_ID_SET& set);
// if_empty for an empty list; otherwise whether a node equals id.
bool tcs_id_list_contains(const TCS_ID_LIST& list, const TCS_ID& id, bool if_empty);
// Unlinks and frees the first node equal to id.
bool tcs_id_list_erase(TCS_ID_LIST& list, const TCS_ID& id);
// In a list whose nodes carry TCS_ENTITY pointers: the first entity with
// that id, or null.
TCS_ENTITY* tcs_entity_list_find(const PtrList& list, const TCS_ID& id);

// Id to an owned heap copy of an entity whose tcs_id is the key. The
// lookups use the order, so only an entry equal in all four fields matches.
using TCS_ENTITY_MAP = std::map<TCS_ID, TCS_ENTITY*>;

TCS_ENTITY* tcs_entity_map_find(const TCS_ENTITY_MAP& map, const TCS_ID& id);
// Stores a copy or updates the stored entity; false only for a full entity
// equal to the stored one. *modified tells whether a stored entity changed.
bool tcs_entity_map_insert(TCS_ENTITY_MAP& map, const TCS_ENTITY* entity, bool* modified);
bool tcs_entity_map_erase(TCS_ENTITY_MAP& map, const TCS_ID& id);
// As tcs_entity_map_erase on a map that may not exist yet.
void tcs_entity_map_remove(TCS_ENTITY_MAP* map, const TCS_ID& id);
void tcs_entity_map_clear(TCS_ENTITY_MAP& map);
// A new map (release it with tcs_entity_map_clear and delete).
TCS_ENTITY_MAP* tcs_entity_map_from_array(const TCS_ENTITY_ARRAY& array);

// Empties list (freeing any nodes it had) and fills it with pointers to
// the stored entities of that type, in key order; the entities stay the map's.
void tcs_entity_map_select_by_type(const TCS_ENTITY_MAP& map, int32_t type_code, PtrList& list);

// Adds to delta the items in which new_entity differs from old_entity;
// false when new_entity cannot be sent as an update of old_entity (another
// parent, a death on either side, an item gone). The caller makes delta an
// update entity with new_entity's ids beforehand.
bool tcs_entity_diff(TCS_ENTITY& delta, const TCS_ENTITY* old_entity, const TCS_ENTITY* new_entity);
// Rewrites an array about to be sent into deltas against *last_sent (made
// when absent), drops unchanged entities when drop_unchanged is set, and
// brings *last_sent up to date.
void tcs_apply_entity_array(TCS_ENTITY_MAP** last_sent, TCS_ENTITY_ARRAY& array, bool drop_unchanged);

// The gen switch "TCSFixDeathEntityLeak" (default on): a death entity
// leaves the last-sent map at once.
bool tcs_fix_death_entity_leak();
void tcs_set_fix_death_entity_leak(bool on);

// ---------------------------------------------------------------------------
// Status names

using TCS_STATUS_CODE = int32_t;
enum : TCS_STATUS_CODE {
    StatNil = -1,
    StatRunning = 0,
    StatExecBreak = 1,
    StatStepped = 2,
    StatException = 3,
    StatHalted = 4,
    StatExited = 5,
    StatTerminated = 6,
    StatNoProcess = 7,
    StatNeedInput = 8,
    StatNeedDirCmd = 9,
    StatHardBreak = 10,
    StatFailure = 11,
    StatExecDone = 12,
    StatSysCall = 13,
    StatNewProcess = 14,
    StatPollAgain = 15,
    StatStepping = 16,
    StatProfFull = 17,
    StatReset = 18,
    StatIllegal1 = 19,
    StatIllegal2 = 20,
    StatPending = 21,
    StatGroupHalted = 22,
    StatSystemHalted = 23,
    StatMappingChanged = 24,
    StatNeedCheckStatus = 25,
    StatSystemResumed = 26,
    StatZombie = 27,
    StatTraceBegin = 28,
    StatTraceEnd = 29,
    StatNoAccess = 30,
    StatPowerOff = 31,
};

// A code's name. A code outside the table gives "Unknown status %d" with
// the code; that text is made once per code and, like the table's names,
// stays valid until the process ends. Any thread may call it.
const char* tcs_status_name(TCS_STATUS_CODE code);
// The code of a full status name ("StatHalted"); -1 for any other text.
TCS_STATUS_CODE tcs_status_from_name(const char* name);
