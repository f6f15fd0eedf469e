// Trace configuration items: the ordered list of typed, named settings
// through which the trace server and this server agree on trace options.
//
// The list is the TraceServ1 record TraceConfigItems itself (num, items and
// three texts on the wire, plus the allocation and the allow-new-items flag
// kept beside them), so a list read from a message is used as it is and a
// list put into a reply needs no conversion. Build one with
// traceconfigitems_init and release it with traceconfigitems_destroy.
//
// Values are always text: a Bool is "On" or "Off", a Num "0x%llx", a
// Choice one of its choice texts (optionally mapped to an integer). Names,
// Bool values and choice texts compare without regard to ASCII case; two
// null texts are equal. Every text and array of a list is owned by it and
// comes from gen_calloc_hook; functions copy what they are given.
//
// When several items share a name (addItem warns but adds), find, get and
// set use the first. An item pointer answered here stays valid until the
// next addition to or removal from its list. Main thread only.
#pragma once

#include <cstdint>

#include "protocols/TraceServ1_records.h"

// Item types.
inline constexpr uint32_t TRACE_CONFIG_BOOL = 0;
inline constexpr uint32_t TRACE_CONFIG_STRING = 1;
inline constexpr uint32_t TRACE_CONFIG_NUM = 2;
inline constexpr uint32_t TRACE_CONFIG_CHOICE = 3;
inline constexpr uint32_t TRACE_CONFIG_NO_VALUE = 4;

// -- whole lists ---------------------------------------------------------

// Deep copy of src into dst (items and the three texts); dst's previous
// contents are released and its allow-new-items flag is kept. Assigning a
// list to itself changes nothing.
void TraceConfigItems_assign(TraceConfigItems* dst, const TraceConfigItems* src);
// Constructs dst as a deep copy of src (dst holds nothing yet); like every
// new list it allows new items.
void TraceConfigItems_initCopy(TraceConfigItems* dst, const TraceConfigItems* src);
// Destroys a list made by TraceConfigItems_diff and releases the record.
void TraceConfigItems_free(TraceConfigItems* list);

// 1 when both have the same count and every item of a has an item of the
// same type and name in b (the first such) that does not differ.
int TraceConfigItems_equal(const TraceConfigItems* a, const TraceConfigItems* b);
// Every item of b replaces (deep copy) the item of a of the same name or is
// appended to a.
void TraceConfigItems_merge(TraceConfigItems* a, const TraceConfigItems* b);
// A new list of copies of the items of b that lie beyond a's count or
// differ from a's item at the same position; null when none does. Release
// it with TraceConfigItems_free.
TraceConfigItems* TraceConfigItems_diff(const TraceConfigItems* a, const TraceConfigItems* b, bool ignore_flags);

// -- single items ----------------------------------------------------------

// Deep copy of src into dst (dst holds nothing yet).
void TraceConfigItem_initCopy(TraceConfigItem* dst, const TraceConfigItem* src);
// 1 when (unless ignore_flags) hidden or disabled differ, the values
// differ, or the choices or choice integers differ. Type, name and the
// other texts are not compared.
int TraceConfigItem_differs(const TraceConfigItem* a, const TraceConfigItem* b, bool ignore_flags);

// The element count of a list (0 for a list without an items array).
uint32_t TraceConfigItems_count(const TraceConfigItems* list);

// Adds an item (warning, but adding, when new items are not allowed or the
// name is taken): the name, the value as both default_value and value,
// and with hidden both hidden and temporary set.
TraceConfigItem* TraceConfigItems_addItem(TraceConfigItems* list, uint32_t type, const char* name,
                                          const char* value, bool hidden);
TraceConfigItem* TraceConfigItems_addBool(TraceConfigItems* list, const char* name, bool flag, bool hidden);
TraceConfigItem* TraceConfigItems_addString(TraceConfigItems* list, const char* name, const char* text,
                                            bool hidden);
TraceConfigItem* TraceConfigItems_addNum(TraceConfigItems* list, const char* name, uint64_t value, bool hidden);
// choices has count texts; choice_ints is null or has count integers.
TraceConfigItem* TraceConfigItems_addChoice(TraceConfigItems* list, const char* name, uint32_t count,
                                            const char* const* choices, const char* value,
                                            const uint32_t* choice_ints);
// Appends a deep copy of item (with addItem's warnings).
TraceConfigItem* TraceConfigItems_addItemCopy(TraceConfigItems* list, const TraceConfigItem* item);
// 1 when the first item of that name was removed.
int TraceConfigItems_removeItem(TraceConfigItems* list, const char* name);
// The first item of that name, or null.
TraceConfigItem* TraceConfigItems_findItem(const TraceConfigItems* list, const char* name);

// Getters: 0 or null for an absent item or one of another type (the
// latter with a warning).
int TraceConfigItems_getBool(const TraceConfigItems* list, const char* name);
uint64_t TraceConfigItems_getNum(const TraceConfigItems* list, const char* name);
// The value of a String or Choice item; borrowed from the list.
const char* TraceConfigItems_getString(const TraceConfigItems* list, const char* name);
// A Choice's position among its choices, or the choice integer there.
uint32_t TraceConfigItems_getChoiceInt(const TraceConfigItems* list, const char* name);

// Setters: create the item when absent; answer it, or null when an item of
// another type holds the name (then nothing changes). With hidden, Bool and
// Num setters also set hidden and temporary.
TraceConfigItem* TraceConfigItems_setBool(TraceConfigItems* list, const char* name, bool flag, bool hidden);
TraceConfigItem* TraceConfigItems_setNum(TraceConfigItems* list, const char* name, uint64_t value, bool hidden);
// Also sets a Choice's value, unchecked against its choices.
TraceConfigItem* TraceConfigItems_setString(TraceConfigItems* list, const char* name, const char* text,
                                            bool hidden);
// An absent item is added as a Choice of the given choices (only when
// count is non-zero); an existing Choice takes value when it is one of its
// choices, else warns and answers null.
TraceConfigItem* TraceConfigItems_setChoice(TraceConfigItems* list, const char* name, const char* value,
                                            uint32_t count, const char* const* choices,
                                            const uint32_t* choice_ints);
// Sets a Choice by its integer (its position when it has no choice
// integers); 1 when set.
int TraceConfigItems_setChoiceInt(TraceConfigItems* list, const char* name, uint32_t integer);
// Replaces a Choice's choices (and its choice integers when given); value
// and default_value become value. Warns when value is no choice. Answers
// the item, or null when no Choice holds the name.
TraceConfigItem* TraceConfigItems_replaceChoices(TraceConfigItems* list, const char* name, uint32_t count,
                                                 const char* const* choices, const char* value,
                                                 const uint32_t* choice_ints);
// The same keeping only the choices whose bit (1 << position) is set in
// mask; positions from 64 on have no bit and are dropped.
TraceConfigItem* TraceConfigItems_replaceChoicesMasked(TraceConfigItems* list, const char* name, uint32_t count,
                                                       const char* const* choices, const char* value,
                                                       const uint32_t* choice_ints, uint64_t mask);

// Attributes of the named item; nothing when it is absent.
void TraceConfigItems_setHelpKey(TraceConfigItems* list, const char* name, const char* help_key);
void TraceConfigItems_setConfigName(TraceConfigItems* list, const char* name, const char* config_name);
void TraceConfigItems_setParent(TraceConfigItems* list, const char* name, const char* parent);
void TraceConfigItems_setScope(TraceConfigItems* list, const char* name, uint32_t scope);
void TraceConfigItems_setHidden(TraceConfigItems* list, const char* name, bool hidden);
void TraceConfigItems_setDisabled(TraceConfigItems* list, const char* name, bool disabled);
void TraceConfigItems_setTemporary(TraceConfigItems* list, const char* name, bool temporary);

struct TraceConfigHelpKey {
    const char* name;
    const char* help_key;
};
void TraceConfigItems_setHelpKeys(TraceConfigItems* list, const TraceConfigHelpKey* table, uint32_t count);
// Sets disabled and, when the Bool item "DVis" is On, hidden alike.
void TraceConfigItems_setDisabledVisibility(TraceConfigItems* list, const char* name, bool disabled);

// 0 for a disabled item, 1 without requires_name, else whether the item
// named requires_name has the value requires_value.
int TraceConfigItems_requirementMet(const TraceConfigItems* list, const TraceConfigItem* item);
// 1 when some item is not hidden.
int TraceConfigItems_hasVisibleItem(const TraceConfigItems* list);
// A number text: leading blanks skipped, then a number (as getNum reads
// it) followed only by blanks. A new copy without the blanks, or null.
char* TraceConfigItems_parseNumber(const char* text);

// -- per-core items --------------------------------------------------------
// The item of core n is named "<name> (Core <n>)". The adders use that
// name; getters and setters use the per-core item when the list has one,
// else the plain name.

// New texts (release with gen_free_hook): "%s (Core %d)" and "%s (%s %d)".
char* TraceConfigItems_coreName(const char* name, int32_t core);
char* TraceConfigItems_unitName(const char* name, const char* unit, int32_t number);

TraceConfigItem* TraceConfigItems_addItemCore(TraceConfigItems* list, uint32_t type, const char* name,
                                              int32_t core, const char* value, bool hidden);
TraceConfigItem* TraceConfigItems_addBoolCore(TraceConfigItems* list, const char* name, int32_t core, bool flag,
                                              bool hidden);
TraceConfigItem* TraceConfigItems_addStringCore(TraceConfigItems* list, const char* name, int32_t core,
                                                const char* text, bool hidden);
TraceConfigItem* TraceConfigItems_addNumCore(TraceConfigItems* list, const char* name, int32_t core,
                                             uint64_t value, bool hidden);
TraceConfigItem* TraceConfigItems_addChoiceCore(TraceConfigItems* list, const char* name, int32_t core,
                                                uint32_t count, const char* const* choices, const char* value,
                                                const uint32_t* choice_ints);
int TraceConfigItems_getBoolCore(const TraceConfigItems* list, const char* name, int32_t core);
uint64_t TraceConfigItems_getNumCore(const TraceConfigItems* list, const char* name, int32_t core);
const char* TraceConfigItems_getStringCore(const TraceConfigItems* list, const char* name, int32_t core);
uint32_t TraceConfigItems_getChoiceIntCore(const TraceConfigItems* list, const char* name, int32_t core);
TraceConfigItem* TraceConfigItems_setBoolCore(TraceConfigItems* list, const char* name, int32_t core, bool flag,
                                              bool hidden);
TraceConfigItem* TraceConfigItems_setNumCore(TraceConfigItems* list, const char* name, int32_t core,
                                             uint64_t value, bool hidden);
TraceConfigItem* TraceConfigItems_setStringCore(TraceConfigItems* list, const char* name, int32_t core,
                                                const char* text, bool hidden);
TraceConfigItem* TraceConfigItems_setChoiceCore(TraceConfigItems* list, const char* name, int32_t core,
                                                const char* value, uint32_t count, const char* const* choices,
                                                const uint32_t* choice_ints);
int TraceConfigItems_setChoiceIntCore(TraceConfigItems* list, const char* name, int32_t core, uint32_t integer);
TraceConfigItem* TraceConfigItems_replaceChoicesCore(TraceConfigItems* list, const char* name, int32_t core,
                                                     uint32_t count, const char* const* choices,
                                                     const char* value, const uint32_t* choice_ints);
TraceConfigItem* TraceConfigItems_replaceChoicesMaskedCore(TraceConfigItems* list, const char* name, int32_t core,
                                                           uint32_t count, const char* const* choices,
                                                           const char* value, const uint32_t* choice_ints,
                                                           uint64_t mask);
void TraceConfigItems_setHelpKeyCore(TraceConfigItems* list, const char* name, int32_t core, const char* help_key);
void TraceConfigItems_setConfigNameCore(TraceConfigItems* list, const char* name, int32_t core,
                                        const char* config_name);
void TraceConfigItems_setParentCore(TraceConfigItems* list, const char* name, int32_t core, const char* parent);
void TraceConfigItems_setScopeCore(TraceConfigItems* list, const char* name, int32_t core, uint32_t scope);
void TraceConfigItems_setHiddenCore(TraceConfigItems* list, const char* name, int32_t core, bool hidden);
void TraceConfigItems_setDisabledCore(TraceConfigItems* list, const char* name, int32_t core, bool disabled);
void TraceConfigItems_setTemporaryCore(TraceConfigItems* list, const char* name, int32_t core, bool temporary);
